// The frames the file information dialog lists and edits: their kinds, their English
// descriptions, and FrameEntry, the model of one list row.
#pragma once

#include <id3.h>

#include <string>
#include <vector>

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

// The description of a frame number; "" outside 0 ... 76.
const char* frame_description(int frame_id);

struct FrameEntry {
    int frame_id;        // frame number (index of frame_descriptions)
    std::wstring label;  // first column
    std::wstring data;   // second column
    bool unicode;        // the file held the frame's text as UTF-16: it is saved so again
};

// The listed frames of a tag in tag order, as rows: text fields up to FRAME_TEXT_CHARS
// characters, a TCON by genre name. A null tag gives none.
std::vector<FrameEntry> entries_from_tag(const ID3Tag* tag);

// A new id3lib frame filled from the entry by its kind, or null for a kind that is not
// listed (or when id3lib cannot make the frame). Text that the ANSI code page cannot
// hold, or that the file held as UTF-16, is written as UTF-16. The caller owns the frame.
ID3Frame* frame_from_entry(const FrameEntry& entry);
