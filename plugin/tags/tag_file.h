// Rewriting a file's tags so that the file on disk is at every moment either the old
// file or the complete new one, with its audio bytes unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "plugin/tags/frames.h"

// Why a rewrite left the file as it was.
enum class TagSaveError {
    none,
    file,                  // read-only, unreadable, or the new file could not be written or
                           // put in place (as while another program holds the file open)
    tag_beyond_file,       // a leading tag claims more bytes than the file holds: the audio
                           // cannot be told from it
    frame_not_in_version,  // a new frame has no ID in the tag's version (2.2)
};

// Rewrites the file's tags. With keep_tag, the edited tag (tag_to_edit) becomes a tag of
// its own version (2.3 for a file without one) holding the rows' frames in order, then
// every frame of that tag the rows cannot show (pictures, objects, counters, ...); a
// row that stands for its source frame unchanged keeps that frame's bytes, and so do
// the frames the rows cannot show. A tag left without frames is dropped. The other
// leading tags stay as they are; without keep_tag every leading tag goes. Either way a
// trailing ID3v1 tag and a Lyrics3 tag in front of it are dropped, and the bytes between
// the leading tags and those are kept as they are. The new file is written beside the
// old one, given its attributes and creation time, and then put in its place. Returns
// false, leaving the file as it was and telling why (error may be null), when it cannot.
bool rewrite_tags(const char* path, const std::vector<FrameEntry>& rows, bool keep_tag,
                  TagSaveError* error = nullptr);

// The tag of the file the file information dialog edits, as rewrite_tags finds it: the
// first leading tag that holds frames, else the first leading tag. Null when the file
// has no leading tag or cannot be read; free it with delete.
Id3v2Tag* tag_to_edit(const char* path);

// The audio bytes of a file: the offsets of its first byte after every leading ID3v2
// tag and of the first byte of the trailing ID3v1 and Lyrics3 tags a rewrite drops (the
// file size when it has none); a trailing tag counts only when it lies wholly after the
// leading tags and, for Lyrics3, when its fields fill it exactly. False when the file
// cannot be read.
bool audio_range(const char* path, uint64_t* start, uint64_t* end);

// The bytes at the end of a file whose audio starts at audio_start that a trailing
// ID3v1 tag and a Lyrics3 (version 1 or 2) tag in front of it take, from the file's last
// bytes (tail, tail_size of them: the whole stretch from audio_start to the end, or its
// last LYRICS3_PROBE_BYTES). 0 when there is no ID3v1 tag.
constexpr uint64_t LYRICS3_PROBE_BYTES = 128 + 15 + 999999 + 11;
uint64_t dropped_trailing_bytes(const uint8_t* tail, size_t tail_size, uint64_t file_size,
                                uint64_t audio_start);
