/*
 * Links three views of a frame: its number in the tables here, its ID text in each tag version and
 * its id3lib enumerator. Everything else goes through that number: frame_kind decides from it
 * whether and how a frame is listed, and the lookups translate it. For display, entries_from_tag
 * turns the parsed tag's readable text and URL frames into rows that remember their frame's index.
 * For saving, entry_keeps_source tells whether a row still stands for that frame, and
 * frame_from_entry builds new content where it does not. The tables are constant and no state is
 * kept between calls, but a row's source index holds only for the tag it was read from.
 */
#include "plugin/tags/frames.h"

#include <cstdio>
#include <cstring>

#include "plugin/tags/genre.h"
#include "plugin/tags/id3_additions.h"
#include "plugin/tags/tag_text.h"

// The position is the frame number, so this table, LIBRARY_FRAMES, TAG_IDS and the number
// constants below must stay in step: entry 24 is "Album title" here, ID3FID_ALBUM there and TALB
// in the IDs. An entry left out would still compile, shift all later ones and leave a null at the
// end.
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

// The frame IDs of each frame number in tag versions 2.2, 2.3 and 2.4; null where the
// version has no such frame. Version 2.4 stores the year as TDRC (a recording time that
// begins with the year) and the original year as TDOR.
struct TagIds {
    // These IDs have three characters, where the later versions use four.
    const char* v22;
    // Also the fallback for version 2.4, both when reading an ID and when choosing one to write.
    const char* v23;
    // Null for the frames 2.4 dropped, such as TDAT, which are then found through v23.
    const char* v24;
};
const TagIds TAG_IDS[FRAME_DESCRIPTION_COUNT] = {
    {nullptr, nullptr, nullptr}, {"CRA", "AENC", "AENC"},   {"PIC", "APIC", "APIC"},
    {"COM", "COMM", "COMM"},     {nullptr, "COMR", "COMR"}, {nullptr, "ENCR", "ENCR"},
    {"EQU", "EQUA", nullptr},    {"ETC", "ETCO", "ETCO"},   {"GEO", "GEOB", "GEOB"},
    {nullptr, "GRID", "GRID"},   {"IPL", "IPLS", nullptr},  {"LNK", "LINK", "LINK"},
    {"MCI", "MCDI", "MCDI"},     {"MLL", "MLLT", "MLLT"},   {nullptr, "OWNE", "OWNE"},
    {nullptr, "PRIV", "PRIV"},   {"CNT", "PCNT", "PCNT"},   {"POP", "POPM", "POPM"},
    {nullptr, "POSS", "POSS"},   {"BUF", "RBUF", "RBUF"},   {"RVA", "RVAD", nullptr},
    {"REV", "RVRB", "RVRB"},     {"SLT", "SYLT", "SYLT"},   {"STC", "SYTC", "SYTC"},
    {"TAL", "TALB", "TALB"},     {"TBP", "TBPM", "TBPM"},   {"TCM", "TCOM", "TCOM"},
    {"TCO", "TCON", "TCON"},     {"TCR", "TCOP", "TCOP"},   {"TDA", "TDAT", nullptr},
    {"TDY", "TDLY", "TDLY"},     {"TEN", "TENC", "TENC"},   {"TXT", "TEXT", "TEXT"},
    {"TFT", "TFLT", "TFLT"},     {"TIM", "TIME", nullptr},  {"TT1", "TIT1", "TIT1"},
    {"TT2", "TIT2", "TIT2"},     {"TT3", "TIT3", "TIT3"},   {"TKE", "TKEY", "TKEY"},
    {"TLA", "TLAN", "TLAN"},     {"TLE", "TLEN", "TLEN"},   {"TMT", "TMED", "TMED"},
    {"TOT", "TOAL", "TOAL"},     {"TOF", "TOFN", "TOFN"},   {"TOL", "TOLY", "TOLY"},
    {"TOA", "TOPE", "TOPE"},     {"TOR", "TORY", "TDOR"},   {nullptr, "TOWN", "TOWN"},
    {"TP1", "TPE1", "TPE1"},     {"TP2", "TPE2", "TPE2"},   {"TP3", "TPE3", "TPE3"},
    {"TP4", "TPE4", "TPE4"},     {"TPA", "TPOS", "TPOS"},   {"TPB", "TPUB", "TPUB"},
    {"TRK", "TRCK", "TRCK"},     {"TRD", "TRDA", nullptr},  {nullptr, "TRSN", "TRSN"},
    {nullptr, "TRSO", "TRSO"},   {"TSI", "TSIZ", nullptr},  {"TRC", "TSRC", "TSRC"},
    {"TSS", "TSSE", "TSSE"},     {"TXX", "TXXX", "TXXX"},   {"TYE", "TYER", "TDRC"},
    {"UFI", "UFID", "UFID"},     {nullptr, "USER", "USER"}, {"ULT", "USLT", "USLT"},
    {"WCM", "WCOM", "WCOM"},     {"WCP", "WCOP", "WCOP"},   {"WAF", "WOAF", "WOAF"},
    {"WAR", "WOAR", "WOAR"},     {"WAS", "WOAS", "WOAS"},   {nullptr, "WORS", "WORS"},
    {nullptr, "WPAY", "WPAY"},   {"WPB", "WPUB", "WPUB"},   {"WXX", "WXXX", "WXXX"},
    {"CRM", nullptr, nullptr},   {"CDM", nullptr, nullptr},
};

// Positions in the tables above. The ranges are inclusive, and GENRE lies inside the text range,
// so a genre is an ordinary text frame except for the name lookup in entries_from_tag.
constexpr int COMMENT = 3, FIRST_TEXT = 24, LAST_TEXT = 60, USER_TEXT = 61, YEAR = 62,
              UNSYNCED_LYRICS = 65, FIRST_URL = 66, LAST_URL = 73, USER_URL = 74, GENRE = 27;
}  // namespace

// Numbers outside the tables, negative ones included, match no test and end as other, so callers
// may pass an unchecked number. Between the two ranges, 61 and 65 are described texts, 62 is plain
// text, and 63 and 64 are other.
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

// The reverse of library_frame by linear search, except for number 0: library_frame(0) gives
// ID3FID_NOFRAME, but that value gives -1 here.
int frame_number(ID3_FrameID frame)
{
    // Without this test the search would find ID3FID_NOFRAME at position 0 and report it as a real
    // frame number.
    if (frame == ID3FID_NOFRAME) return -1;
    for (int id = 0; id < FRAME_DESCRIPTION_COUNT; ++id) {
        if (LIBRARY_FRAMES[id] == frame) return id;
    }
    return -1;
}

// Judges by kind alone; frame_is_listed_in also requires that the texts of the actual frame can be
// read.
bool frame_is_listed(ID3_FrameID frame)
{
    const int id = frame_number(frame);
    return id >= 0 && frame_kind(id) != FrameKind::other;
}

const char* frame_tag_id(int id, int version)
{
    if (id < 0 || id >= FRAME_DESCRIPTION_COUNT) return nullptr;
    const TagIds& t = TAG_IDS[id];
    // A version other than 2 or 4 is answered from the 2.3 column.
    return version == 2 ? t.v22 : version == 4 ? t.v24 : t.v23;
}

// Searches the column of the tag's own version first. In a 2.4 tag "TDRC" is found there as 62,
// while "TYER" is missed and found as 62 by the second search, so both appear as the year.
// Comparison is exact, including case.
int frame_number_of_tag_id(const char* tag_id, int version)
{
    if (tag_id == nullptr) return -1;
    // Starts at 1 because entry 0 has no IDs.
    for (int id = 1; id < FRAME_DESCRIPTION_COUNT; ++id) {
        const char* own = frame_tag_id(id, version);
        if (own != nullptr && std::strcmp(own, tag_id) == 0) return id;
    }
    // Version 2.4 tags also carry frames of 2.3 that 2.4 dropped (TYER, TDAT, ...).
    if (version == 4) {
        for (int id = 1; id < FRAME_DESCRIPTION_COUNT; ++id) {
            const char* older = TAG_IDS[id].v23;
            if (older != nullptr && std::strcmp(older, tag_id) == 0) return id;
        }
    }
    return -1;
}

// Unlike frame_tag_id, this does not return null, so the result can be converted to a wide string
// without a check.
const char* frame_description(int id)
{
    return id >= 0 && id < FRAME_DESCRIPTION_COUNT ? frame_descriptions[id] : "";
}

namespace {

// described_url satisfies both this test and is_url, so code that means a plain URL frame has to
// check both.
bool is_described(FrameKind kind)
{
    return kind == FrameKind::described_text || kind == FrameKind::described_url;
}

bool is_url(FrameKind kind)
{
    return kind == FrameKind::url || kind == FrameKind::described_url;
}

// The frame number of a tag's frame when the list shows it, else -1; texts gets its
// texts then.
int listed_number(const Id3v2Tag& tag, const Id3v2Frame& frame, Id3v2FrameTexts* texts)
{
    // The ID is read by the tag's version, since the same frame has different names: "TT2" in 2.2
    // and "TIT2" in 2.3 are both 36.
    const int id = frame_number_of_tag_id(frame.id, tag.version);
    if (id < 0 || frame_kind(id) == FrameKind::other) return -1;
    return id3v2_frame_texts(tag, frame, texts) ? id : -1;
}

// Copies unit by unit. On Windows wchar_t is a UTF-16 unit, so surrogate pairs come through
// intact.
std::u16string u16(const std::wstring& text)
{
    return std::u16string(text.begin(), text.end());
}

}  // namespace

bool frame_is_listed_in(const Id3v2Tag& tag, const Id3v2Frame& frame)
{
    Id3v2FrameTexts texts;
    return listed_number(tag, frame, &texts) >= 0;
}

// A frame that listed_number rejects is skipped, not reported, so rows and frames do not count
// alike: a tag holding APIC and then TIT2 gives one row, whose source is 1.
std::vector<FrameEntry> entries_from_tag(const Id3v2Tag* tag)
{
    std::vector<FrameEntry> rows;
    if (tag == nullptr) return rows;
    for (size_t i = 0; i < tag->frames.size(); ++i) {
        Id3v2FrameTexts texts;
        const int id = listed_number(*tag, tag->frames[i], &texts);
        if (id < 0) continue;
        const FrameKind kind = frame_kind(id);
        FrameEntry e{id, {}, {}, false};
        // The index into tag->frames, not the row number: entry_keeps_source and frame_from_entry
        // use it to find the frame again.
        e.source = int(i);
        // Described frames carry their own label, which tells several TXXX frames apart; the
        // others show the fixed description of their number.
        e.label = is_described(kind) ? wide_from_tag_text(texts.description, FRAME_TEXT_CHARS)
                                     : wide_from_utf8(frame_description(id));
        e.data = wide_from_tag_text(texts.text, FRAME_TEXT_CHARS);
        // "(17)" becomes "Rock" in the row only. As edited stays false, the row still counts as
        // unchanged and the frame keeps its original "(17)". A text that stands for no known genre
        // is shown as it is.
        if (id == GENRE) {
            const char* name = genre_lookup(ansi_from_wide(e.data).c_str());
            if (name != nullptr) e.data = wide_from_utf8(name);
        }
        // Set for any encoding other than Latin-1, which includes the UTF-8 of version 2.4. The
        // text encoding of a URL is left out because ID3v2 URLs are Latin-1 whatever the encoding
        // byte says; for WXXX only the description counts.
        e.unicode = (is_described(kind) && texts.description.encoding != ID3V2_LATIN1) ||
                    (!is_url(kind) && texts.text.encoding != ID3V2_LATIN1);
        rows.push_back(std::move(e));
    }
    return rows;
}

// Uses the same test as entries_from_tag, so this count and the number of rows add up to the
// number of frames in the tag.
size_t unlisted_frame_count(const Id3v2Tag* tag)
{
    size_t n = 0;
    if (tag == nullptr) return 0;
    for (const Id3v2Frame& f : tag->frames) n += frame_is_listed_in(*tag, f) ? 0 : 1;
    return n;
}

bool entry_keeps_source(const FrameEntry& e, const Id3v2Tag& tag)
{
    // A new row has source -1 and is refused here. The sign is tested before the cast to size_t,
    // which would turn -1 into a huge index.
    if (e.edited || e.source < 0 || size_t(e.source) >= tag.frames.size()) return false;
    Id3v2FrameTexts texts;
    // The frame at that index must still be listed and have the row's number; otherwise the index
    // points at a different frame than the row describes.
    return listed_number(tag, tag.frames[size_t(e.source)], &texts) == e.frame_id;
}

// Content is built in ID3v2 order: encoding byte, language for comments and lyrics, description
// for described kinds, then the text or URL. A plain URL frame consists of the URL alone. *out is
// cleared first, so a false return leaves no half-made frame in it.
bool frame_from_entry(const FrameEntry& e, const Id3v2Tag& tag, Id3v2FrameOut* out)
{
    *out = Id3v2FrameOut{};
    const FrameKind kind = frame_kind(e.frame_id);
    if (kind == FrameKind::other) return false;
    // A version outside 2 to 4 is written as 2.3, the same column frame_tag_id would choose.
    const int version = tag.version >= 2 && tag.version <= 4 ? tag.version : 3;
    const char* id = frame_tag_id(e.frame_id, version);
    // For example, a date row (29) has no 2.4 ID and is written as "TDAT", which
    // frame_number_of_tag_id recognises when the tag is read again. In 2.2 there is no such
    // substitute, so a row such as "TOWN" fails at the next test.
    if (id == nullptr && version == 4) id = frame_tag_id(e.frame_id, 3);
    if (id == nullptr) return false;
    std::snprintf(out->id, sizeof out->id, "%s", id);

    const bool described = is_described(kind);
    const bool url = is_url(kind);
    // The encoding of the frame's source, when it had one and the text came from it.
    Id3v2FrameTexts source{};
    bool has_source = false;
    if (e.source >= 0 && size_t(e.source) < tag.frames.size()) {
        const Id3v2Frame& f = tag.frames[size_t(e.source)];
        // The source serves as a model only if it is the same kind of frame as the row; its
        // encoding or language would otherwise leak into an unrelated frame.
        has_source = frame_number_of_tag_id(f.id, version) == e.frame_id &&
                     id3v2_frame_texts(tag, f, &source);
    }
    const uint8_t source_encoding = described ? source.description.encoding : source.text.encoding;
    // Only the strings governed by the encoding byte are checked: the label of described kinds and
    // the data unless it is a URL.
    const bool latin1 = (!described || is_latin1(e.label)) && (url || is_latin1(e.data));
    uint8_t encoding = latin1 && !e.unicode ? uint8_t(ID3V2_LATIN1) : uint8_t(ID3V2_UTF16);
    // Restores the exact source encoding. If a UTF-8 title in a 2.4 tag is edited to "abc", the
    // row's unicode flag first selects UTF-16, and this puts UTF-8 back. A Latin-1 source is not
    // binding, because the new text may no longer fit it.
    if (has_source && source_encoding != ID3V2_LATIN1 && (!url || described)) {
        encoding = source_encoding;
    }

    std::string& c = out->content;
    // Must return before the encoding byte is added: plain URL frames have none, and a reader
    // would take it as the first character of the URL. A URL that is not Latin-1 is written in the
    // ANSI code page.
    if (url && !described) {
        c = is_latin1(e.data) ? id3v2_encode_text(u16(e.data), ID3V2_LATIN1, false)
                              : ansi_from_wide(e.data);
        return true;
    }
    c.push_back(char(encoding));
    // COMM and USLT have a language field between the encoding byte and the description; TXXX,
    // though of the same kind, has none.
    if (kind == FrameKind::described_text && e.frame_id != USER_TEXT) {
        const bool kept_language = has_source && source.language[0] != '\0';
        // Exactly three bytes, as the field has a fixed width and no terminator.
        c.append(kept_language ? source.language : "eng", 3);
    }
    // The description needs a terminator to part it from what follows, while the last field runs
    // to the end of the frame; hence true here and false below.
    if (described) c += id3v2_encode_text(u16(e.label), encoding, true);
    // The encoding byte of WXXX covers only the description, so the URL is converted without
    // regard to it.
    if (url) {
        c += is_latin1(e.data) ? id3v2_encode_text(u16(e.data), ID3V2_LATIN1, false)
                               : ansi_from_wide(e.data);
    } else {
        c += id3v2_encode_text(u16(e.data), encoding, false);
    }
    return true;
}
