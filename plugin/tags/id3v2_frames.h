// The frames of one ID3v2 tag (versions 2.2, 2.3 and 2.4) as they are stored, their
// contents with the per-frame formats undone (unsynchronisation, data length indicator,
// grouping, compression with a bound on the inflated size), the text they hold, and new
// tags made of kept and new frames. Portable code: the plug-in reads titles, extended
// information and the file information dialog's rows through it and saves with it.
//
// Every reader here takes a tag of any bytes: a frame that cannot be read is kept as it
// is and skipped by the readers, and nothing reads outside the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One frame as stored in Id3v2Tag::body: its header and data bytes.
struct Id3v2Frame {
    char id[5];          // "TIT2" (version 2.2: three characters, "TT2"), NUL-terminated
    uint16_t flags;      // the header's two flag bytes (0 in version 2.2)
    size_t offset;       // of the frame header in body
    size_t header_size;  // 6 (version 2.2) or 10
    size_t data_size;    // bytes of data after the header
};

struct Id3v2Tag {
    uint8_t version;   // 2, 3 or 4
    uint8_t revision;  // the header's second version byte
    uint8_t flags;     // the header's flag byte
    // The bytes after the header and any extended header, up to the tag's end (or the
    // end of the data given), with a version 2.2 or 2.3 tag's unsynchronisation undone.
    std::vector<uint8_t> body;
    std::vector<Id3v2Frame> frames;  // in tag order
    // Where the frames end in body, and whether what follows is zero padding only; a
    // remainder that is not (a frame whose header cannot be read, or data after the
    // padding) is kept by id3v2_render as it is.
    size_t frames_end;
    bool remainder_is_padding;
    bool truncated;  // the header claims more bytes than the data holds
};

// Bytes of a tag header.
constexpr size_t ID3V2_TAG_HEADER_BYTES = 10;
// Bytes of frame content the readers inflate or copy at most: more than the longest text
// any caller takes (8192 characters of three UTF-8 bytes), so that a compressed frame
// that inflates to hundreds of megabytes costs no more than a small one.
constexpr size_t ID3V2_CONTENT_MAX_BYTES = 64 * 1024;

// The total size (header, body and footer) the ten header bytes at data give, or 0 when
// they are no ID3v2 header.
uint64_t id3v2_tag_total_bytes(const uint8_t* header);

// Parses the tag whose header is at data (size bytes available, the tag's whole bytes
// or fewer). Returns false, leaving out empty, when data holds no tag header or the
// tag's version is not 2, 3 or 4; a tag whose frames cannot be read has none (its body
// is the remainder). out->truncated tells a tag that claims more than size holds.
bool id3v2_parse(const uint8_t* data, size_t size, Id3v2Tag* out);

// The frame's data as stored (flag-dependent bytes and all).
const uint8_t* id3v2_frame_data(const Id3v2Tag& tag, const Id3v2Frame& frame);

// The frame's content: the data with its unsynchronisation undone, the grouping byte
// and data length indicator passed, and a compressed frame inflated, at most max_bytes
// of it. False for an encrypted frame, or one whose compressed data cannot be inflated
// (what could be inflated is kept then); out holds what could be read.
bool id3v2_frame_content(const Id3v2Tag& tag, const Id3v2Frame& frame, size_t max_bytes,
                         std::vector<uint8_t>* out);

// Text encodings of a text field.
enum Id3v2Encoding : uint8_t {
    ID3V2_LATIN1 = 0,   // 8-bit text: ISO-8859-1, or code page 932 by older taggers
    ID3V2_UTF16 = 1,    // UTF-16 behind a byte order mark
    ID3V2_UTF16BE = 2,  // UTF-16, big-endian, no mark (version 2.4)
    ID3V2_UTF8 = 3,     // UTF-8 (version 2.4)
};

// One text of a frame as read: 8-bit text as its bytes, others as UTF-16.
struct Id3v2Text {
    uint8_t encoding;     // an Id3v2Encoding (ID3V2_LATIN1 for a URL)
    std::string bytes;    // the 8-bit text (ID3V2_LATIN1)
    std::u16string text;  // the text (other encodings)
};

// The texts of a frame, by its kind (taken from the content's layout):
// - text frames (T..., not TXXX): description empty, text = the values (several values,
//   NUL-separated, joined by ID3V2_VALUE_SEPARATOR);
// - TXXX, WXXX, COMM, USLT: description = the description, text = the text or URL;
//   language = COMM's and USLT's three language bytes;
// - URL frames (W..., not WXXX): text = the URL (8-bit).
// False when the frame is none of these or its content is too short to hold its fields.
struct Id3v2FrameTexts {
    Id3v2Text description;
    Id3v2Text text;
    char language[4];
};
bool id3v2_frame_texts(const Id3v2Tag& tag, const Id3v2Frame& frame, Id3v2FrameTexts* out);

// What stands between several values of one text frame when they are shown as one text.
constexpr const char16_t* ID3V2_VALUE_SEPARATOR = u" / ";

// The content of a text field in an encoding: the encoded text (UTF-16 behind a
// little-endian byte order mark; for ID3V2_LATIN1 each character's low byte, so the
// caller first makes sure the text is Latin-1), terminated when terminated is set.
std::string id3v2_encode_text(const std::u16string& text, uint8_t encoding, bool terminated);

// A frame for id3v2_render: kept as stored (from the tag's body) or new content.
struct Id3v2FrameOut {
    const Id3v2Frame* kept;  // a frame of the tag being rendered over, or null
    char id[5];              // a new frame's ID
    std::string content;     // a new frame's content
};

// A new tag of the source tag's version with the frames in order: kept frames byte for
// byte, new ones with clear flags (unsynchronised when the source tag's header says all
// of its frames are, in version 2.4); then the source's unread remainder as it is, then
// padding_bytes zero bytes (none behind a footer, which a version 2.4 source with one
// keeps). Version 2.2 and 2.3 tags are written without unsynchronisation and without an
// extended header. Returns false when the tag would exceed the largest size a header can
// give, or a new frame's ID does not fit the version's frame header.
bool id3v2_render(const Id3v2Tag& source, const std::vector<Id3v2FrameOut>& frames,
                  size_t padding_bytes, std::vector<uint8_t>* out);

// True when the 8-bit text reads as code page 932 text written by an older Japanese
// tagger rather than as Latin-1: every byte of 0x81 ... 0x9F and 0xE0 ... 0xFC is the
// lead byte of a pair with a trail byte of 0x40 ... 0x7E or 0x80 ... 0xFC, no pair is of
// the user-defined range (lead bytes 0xF0 ... 0xF9), which taggers never wrote, and at
// least one pair has a lead byte of 0x81 ... 0x9F (symbols, kana and the common kanji;
// Latin-1 text has no such bytes, and its accented small letters 0xE0 ... 0xEF followed
// by a letter are the only pairs it can form). The caller also checks that the code page
// maps every pair.
bool id3v2_looks_like_shift_jis(const std::string& bytes);
