// The frames the file information dialog lists and edits: their kinds, their English
// descriptions, and FrameEntry, the model of one list row.
#pragma once

#include <id3.h>

#include <string>
#include <vector>

#include "plugin/tags/id3v2_frames.h"

// Texts typed into the dialogs and read from a tag for the list are taken up to this
// many characters.
constexpr size_t FRAME_TEXT_CHARS = 1023;

enum class FrameKind {
    described_text,  // COMM, TXXX, USLT: label = description, data = text
    text,            // TALB ... TSSE, TYER: label = the frame's description, data = text
    url,             // WCOM ... WPUB: label = the frame's description, data = URL
    described_url,   // WXXX: label = description, data = URL
    other,           // not listed; carried over unchanged on save
};

// The kind of a frame number.
FrameKind frame_kind(int frame_id);

// Frame numbers are those of frame_descriptions; these convert them to and from the
// frames of the id3lib release we link. library_frame gives ID3FID_NOFRAME outside
// 0 ... 76, frame_number -1 for a frame the numbering lacks (frames of later tag
// versions, which are never listed).
ID3_FrameID library_frame(int frame_id);
int frame_number(ID3_FrameID frame);

// True when the list shows frames of this id3lib frame.
bool frame_is_listed(ID3_FrameID frame);

// 77 English descriptions indexed by id3lib frame number 0 ... 76.
constexpr int FRAME_DESCRIPTION_COUNT = 77;
extern const char* const frame_descriptions[FRAME_DESCRIPTION_COUNT];

// The frame ID of a frame number in a tag of the version (2, 3 or 4), or null when the
// version has none ("TDRC" is the year of version 2.4).
const char* frame_tag_id(int frame_id, int version);

// The frame number of a frame ID in a tag of the version, or -1 (frames of later
// versions that the numbering lacks); a version 2.4 tag's IDs of version 2.3 count too.
int frame_number_of_tag_id(const char* tag_id, int version);

// The description of a frame number; "" outside 0 ... 76.
const char* frame_description(int frame_id);

struct FrameEntry {
    int frame_id;         // frame number (index of frame_descriptions)
    std::wstring label;   // first column
    std::wstring data;    // second column
    bool unicode;         // the file held the frame's text as UTF-16: it is saved so again
    int source = -1;      // index of the frame it was read from in its tag; -1 for a new row
    bool edited = false;  // label or data changed since it was read: the frame is made anew
};

// True when the list shows the tag's frame: a frame of a listed kind whose texts can be
// read (an encrypted one cannot). Frames that are not are kept as they are by a save.
bool frame_is_listed_in(const Id3v2Tag& tag, const Id3v2Frame& frame);

// The listed frames of a tag in tag order, as rows: texts up to FRAME_TEXT_CHARS
// characters, a TCON by genre name, source the frame's index. A null tag gives none.
std::vector<FrameEntry> entries_from_tag(const Id3v2Tag* tag);

// The frames of the tag the list does not show.
size_t unlisted_frame_count(const Id3v2Tag* tag);

// A new frame for the entry, in a tag of tag's version (2.2 to 2.4) over whose frames
// it is made: frame ID and content by its kind. The text encoding is the source frame's
// (entry.source in tag) when that holds any text, else ISO-8859-1 when every text is
// Latin-1 (converted as Latin-1), else UTF-16; a comment or lyrics frame keeps its
// source's language ("eng" for a new one). A version 2.4 tag takes a frame of version
// 2.3 that 2.4 lacks under its 2.3 ID. False for a kind that is not listed, or a frame
// the version has no ID for (2.2).
bool frame_from_entry(const FrameEntry& entry, const Id3v2Tag& tag, Id3v2FrameOut* out);

// True when the entry's row stands for its source frame in tag unchanged, so that a save
// keeps that frame byte for byte.
bool entry_keeps_source(const FrameEntry& entry, const Id3v2Tag& tag);
