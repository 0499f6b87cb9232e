/*
 * Turns the frames of an ID3 tag into rows of label and text, and a single row back into a new
 * id3lib frame. Both directions ask frame_kind first: the kind decides which field holds the text,
 * and whether the label is the frame's own description or a fixed name from the table. Frames of
 * kind other get neither a row nor a new frame. Nothing is remembered between calls, but the table
 * and the number ranges must both follow id3lib's frame numbering.
 */
#include "plugin/ui/frames.h"

#include "plugin/id3_additions.h"
#include "plugin/ui/genre.h"
#include "plugin/ui/tag_text.h"

// Indexed directly by frame number, so the order is fixed: "Genre" stands at 27 and "Year" at 62,
// matching the constants below. A string inserted or dropped in the middle would misname every
// later frame.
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

// id3lib frame numbers the kinds are made of.
namespace {
// Both ranges include their ends. 61 is left out of the text run because that frame also has a
// description, which is why 62 is named on its own.
constexpr int COMMENT = 3, FIRST_TEXT = 24, LAST_TEXT = 60, USER_TEXT = 61, YEAR = 62,
              UNSYNCED_LYRICS = 65, FIRST_URL = 66, LAST_URL = 73, USER_URL = 74, GENRE = 27;
}  // namespace

// The tested sets don't overlap, so their order doesn't matter. For example, 36 is text, 61
// described_text, 70 url and 74 described_url, while 2, 63 and 64 match no test and end as other.
FrameKind frame_kind(int id)
{
    if (id == COMMENT || id == USER_TEXT || id == UNSYNCED_LYRICS) return FrameKind::described_text;
    if ((id >= FIRST_TEXT && id <= LAST_TEXT) || id == YEAR) return FrameKind::text;
    if (id >= FIRST_URL && id <= LAST_URL) return FrameKind::url;
    if (id == USER_URL) return FrameKind::described_url;
    return FrameKind::other;
}

const char* frame_description(int id)
{
    // An id outside the table gives an empty string rather than null, so the result can be
    // converted without a check.
    return id >= 0 && id < FRAME_DESCRIPTION_COUNT ? frame_descriptions[id] : "";
}

std::vector<FrameEntry> entries_from_tag(const ID3Tag* tag)
{
    std::vector<FrameEntry> rows;
    if (tag == nullptr) return rows;
    const size_t count = ID3Tag_NumFrames(tag);
    for (size_t i = 0; i < count; ++i) {
        const ID3Frame* frame = ID3Tag_GetFrameNum(tag, i);
        // A null frame ends the walk, and the rows gathered so far are still returned.
        if (frame == nullptr) break;
        const int id = ID3Frame_GetID(frame);
        const FrameKind kind = frame_kind(id);
        // Skipped frames leave no gap, so a row's index can be lower than its frame's index in the
        // tag.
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
            // Frames without a description field are labelled with the table's name for their
            // number.
            e.label = wide_from_utf8(frame_description(id));
        }
        read_field_wide(frame, data_field, FRAME_TEXT_CHARS, &e.data, &data_unicode);
        if (id == GENRE) {
            const char* name = genre_lookup(ansi_from_wide(e.data).c_str());
            if (name != nullptr) e.data = wide_from_utf8(name);
        }
        // The row has one flag for both texts, so either of them is enough to set it.
        e.unicode = label_unicode || data_unicode;
        rows.push_back(std::move(e));
    }
    return rows;
}

// Nothing here attaches the frame to a tag, so it belongs to the caller, who must also expect
// null.
ID3Frame* frame_from_entry(const FrameEntry& e)
{
    const FrameKind kind = frame_kind(e.frame_id);
    if (kind == FrameKind::other) return nullptr;
    ID3Frame* frame = ID3Frame_NewID(static_cast<ID3_FrameID>(e.frame_id));
    if (frame == nullptr) return nullptr;
    const bool described = kind == FrameKind::described_text || kind == FrameKind::described_url;
    const bool url = kind == FrameKind::url || kind == FrameKind::described_url;
    // The frame has one text encoding: UTF-16 when any of its texts needs it. URLs are
    // 8-bit text whatever the frame's encoding.
    bool unicode =
        e.unicode || (described && !ansi_can_hold(e.label)) || (!url && !ansi_can_hold(e.data));
    // Set before the texts are written, as write_field_text is passed no encoding. For a plain URL
    // only e.unicode counts; a described URL can also need UTF-16 for its label.
    set_frame_encoding(frame, unicode);
    // For the other kinds the label is only a display name and is not stored in the frame.
    if (described) write_field_text(frame, ID3FN_DESCRIPTION, e.label);
    write_field_text(frame, url ? ID3FN_URL : ID3FN_TEXT, e.data);
    return frame;
}
