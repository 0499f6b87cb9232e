#include "plugin/tags/frames.h"

#include "plugin/tags/genre.h"
#include "plugin/tags/id3_additions.h"
#include "plugin/tags/tag_text.h"

const char* const frame_descriptions[FRAME_DESCRIPTION_COUNT] = {
    "No known frame",
    "Audio encryption",
    "Attached picture",
    "Comments",
    "Commercial frame",
    "Encryption method registration",
    "Equalization",
    "Event timing codes",
    "General encapsulated object",
    "Group identification registration",
    "Involved people list",
    "Linked information",
    "Music CD identifier",
    "MPEG location lookup table",
    "Ownership frame",
    "Private frame",
    "Play counter",
    "Popularimeter",
    "Position synchronisation frame",
    "Recommended buffer size",
    "Relative volume adjustment",
    "Reverb",
    "Synchronized lyric",
    "Synchronized tempo codes",
    "Album title",
    "BPM (beats per minute)",
    "Composer",
    "Genre",
    "Copyright message",
    "Date",
    "Playlist delay",
    "Encoded by",
    "Lyricist",
    "File type",
    "Time",
    "Content group description",
    "Title",
    "Subtitle",
    "Initial key",
    "Language(s)",
    "Length",
    "Media type",
    "Original album title",
    "Original filename",
    "Original lyricist(s)",
    "Original artist(s)",
    "Original release year",
    "File owner",
    "Lead performer(s)",
    "Band/orchestra/accompaniment",
    "Conductor/performer refinement",
    "Interpreted, remixed, or otherwise modified by",
    "Part of a set",
    "Publisher",
    "Track number",
    "Recording dates",
    "Internet radio station name",
    "Internet radio station owner",
    "Size",
    "ISRC (international standard recording code)",
    "Software/Hardware and settings used for encoding",
    "User defined text information",
    "Year",
    "Unique file identifier",
    "Terms of use",
    "Unsynchronized lyric",
    "Commercial information",
    "Copyright/Legal information",
    "Official audio file webpage",
    "Official artist webpage",
    "Official audio source webpage",
    "Official internet radio station homepage",
    "Payment",
    "Official publisher webpage",
    "User defined URL link",
    "Encrypted meta frame (id3v2.2.x)",
    "Compressed meta frame (id3v2.2.1)",
};

// Frame numbers the kinds are made of.
namespace {

// The id3lib frame of each frame number, in the numbering of frame_descriptions (the
// library's own enumeration also holds frames of later tag versions between them).
const ID3_FrameID LIBRARY_FRAMES[FRAME_DESCRIPTION_COUNT] = {
    ID3FID_NOFRAME,
    ID3FID_AUDIOCRYPTO,
    ID3FID_PICTURE,
    ID3FID_COMMENT,
    ID3FID_COMMERCIAL,
    ID3FID_CRYPTOREG,
    ID3FID_EQUALIZATION,
    ID3FID_EVENTTIMING,
    ID3FID_GENERALOBJECT,
    ID3FID_GROUPINGREG,
    ID3FID_INVOLVEDPEOPLE,
    ID3FID_LINKEDINFO,
    ID3FID_CDID,
    ID3FID_MPEGLOOKUP,
    ID3FID_OWNERSHIP,
    ID3FID_PRIVATE,
    ID3FID_PLAYCOUNTER,
    ID3FID_POPULARIMETER,
    ID3FID_POSITIONSYNC,
    ID3FID_BUFFERSIZE,
    ID3FID_VOLUMEADJ,
    ID3FID_REVERB,
    ID3FID_SYNCEDLYRICS,
    ID3FID_SYNCEDTEMPO,
    ID3FID_ALBUM,
    ID3FID_BPM,
    ID3FID_COMPOSER,
    ID3FID_CONTENTTYPE,
    ID3FID_COPYRIGHT,
    ID3FID_DATE,
    ID3FID_PLAYLISTDELAY,
    ID3FID_ENCODEDBY,
    ID3FID_LYRICIST,
    ID3FID_FILETYPE,
    ID3FID_TIME,
    ID3FID_CONTENTGROUP,
    ID3FID_TITLE,
    ID3FID_SUBTITLE,
    ID3FID_INITIALKEY,
    ID3FID_LANGUAGE,
    ID3FID_SONGLEN,
    ID3FID_MEDIATYPE,
    ID3FID_ORIGALBUM,
    ID3FID_ORIGFILENAME,
    ID3FID_ORIGLYRICIST,
    ID3FID_ORIGARTIST,
    ID3FID_ORIGYEAR,
    ID3FID_FILEOWNER,
    ID3FID_LEADARTIST,
    ID3FID_BAND,
    ID3FID_CONDUCTOR,
    ID3FID_MIXARTIST,
    ID3FID_PARTINSET,
    ID3FID_PUBLISHER,
    ID3FID_TRACKNUM,
    ID3FID_RECORDINGDATES,
    ID3FID_NETRADIOSTATION,
    ID3FID_NETRADIOOWNER,
    ID3FID_SIZE,
    ID3FID_ISRC,
    ID3FID_ENCODERSETTINGS,
    ID3FID_USERTEXT,
    ID3FID_YEAR,
    ID3FID_UNIQUEFILEID,
    ID3FID_TERMSOFUSE,
    ID3FID_UNSYNCEDLYRICS,
    ID3FID_WWWCOMMERCIALINFO,
    ID3FID_WWWCOPYRIGHT,
    ID3FID_WWWAUDIOFILE,
    ID3FID_WWWARTIST,
    ID3FID_WWWAUDIOSOURCE,
    ID3FID_WWWRADIOPAGE,
    ID3FID_WWWPAYMENT,
    ID3FID_WWWPUBLISHER,
    ID3FID_WWWUSER,
    ID3FID_METACRYPTO,
    ID3FID_METACOMPRESSION,
};

constexpr int COMMENT = 3, FIRST_TEXT = 24, LAST_TEXT = 60, USER_TEXT = 61, YEAR = 62,
              UNSYNCED_LYRICS = 65, FIRST_URL = 66, LAST_URL = 73, USER_URL = 74, GENRE = 27;
}  // namespace

FrameKind frame_kind(int id)
{
    if (id == COMMENT || id == USER_TEXT || id == UNSYNCED_LYRICS) return FrameKind::described_text;
    if ((id >= FIRST_TEXT && id <= LAST_TEXT) || id == YEAR) return FrameKind::text;
    if (id >= FIRST_URL && id <= LAST_URL) return FrameKind::url;
    if (id == USER_URL) return FrameKind::described_url;
    return FrameKind::other;
}

ID3_FrameID library_frame(int id)
{
    return id >= 0 && id < FRAME_DESCRIPTION_COUNT ? LIBRARY_FRAMES[id] : ID3FID_NOFRAME;
}

int frame_number(ID3_FrameID frame)
{
    if (frame == ID3FID_NOFRAME) return -1;
    for (int id = 0; id < FRAME_DESCRIPTION_COUNT; ++id) {
        if (LIBRARY_FRAMES[id] == frame) return id;
    }
    return -1;
}

bool frame_is_listed(ID3_FrameID frame)
{
    const int id = frame_number(frame);
    return id >= 0 && frame_kind(id) != FrameKind::other;
}

const char* frame_description(int id)
{
    return id >= 0 && id < FRAME_DESCRIPTION_COUNT ? frame_descriptions[id] : "";
}

std::vector<FrameEntry> entries_from_tag(const ID3Tag* tag)
{
    std::vector<FrameEntry> rows;
    if (tag == nullptr) return rows;
    const size_t count = ID3Tag_NumFrames(tag);
    for (size_t i = 0; i < count; ++i) {
        const ID3Frame* frame = ID3Tag_GetFrameNum(tag, i);
        if (frame == nullptr) break;
        const int id = frame_number(ID3Frame_GetID(frame));
        if (id < 0) continue;
        const FrameKind kind = frame_kind(id);
        if (kind == FrameKind::other) continue;
        FrameEntry e{id, {}, {}, false};
        const bool described =
            kind == FrameKind::described_text || kind == FrameKind::described_url;
        const ID3_FieldID data_field =
            kind == FrameKind::url || kind == FrameKind::described_url ? ID3FN_URL : ID3FN_TEXT;
        bool label_unicode = false, data_unicode = false;
        if (described) {
            read_field_wide(frame, ID3FN_DESCRIPTION, FRAME_TEXT_CHARS, &e.label, &label_unicode);
        } else {
            e.label = wide_from_utf8(frame_description(id));
        }
        read_field_wide(frame, data_field, FRAME_TEXT_CHARS, &e.data, &data_unicode);
        if (id == GENRE) {
            const char* name = genre_lookup(ansi_from_wide(e.data).c_str());
            if (name != nullptr) e.data = wide_from_utf8(name);
        }
        e.unicode = label_unicode || data_unicode;
        rows.push_back(std::move(e));
    }
    return rows;
}

ID3Frame* frame_from_entry(const FrameEntry& e)
{
    const FrameKind kind = frame_kind(e.frame_id);
    if (kind == FrameKind::other) return nullptr;
    ID3Frame* frame = ID3Frame_NewID(library_frame(e.frame_id));
    if (frame == nullptr) return nullptr;
    const bool described = kind == FrameKind::described_text || kind == FrameKind::described_url;
    const bool url = kind == FrameKind::url || kind == FrameKind::described_url;
    // The frame has one text encoding: UTF-16 when any of its texts needs it. URLs are
    // 8-bit text whatever the frame's encoding.
    bool unicode =
        e.unicode || (described && !ansi_can_hold(e.label)) || (!url && !ansi_can_hold(e.data));
    set_frame_encoding(frame, unicode);
    if (described) write_field_text(frame, ID3FN_DESCRIPTION, e.label);
    write_field_text(frame, url ? ID3FN_URL : ID3FN_TEXT, e.data);
    return frame;
}
