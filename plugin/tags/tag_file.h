// Rewriting a file's tags so that the file on disk is at every moment either the old
// file or the complete new one, with its audio bytes unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "plugin/tags/frames.h"

// Rewrites the file's tags. With keep_tag the file gets one ID3v2 tag of the rows'
// frames in order, followed by every frame of its present ID3v2 tag that the rows
// cannot show (pictures, objects, counters, ...), unchanged; without keep_tag, or when
// that tag would have no frames, it gets no tag. Every leading ID3v2 tag and any
// trailing ID3v1 or Lyrics3 tag are dropped; the bytes between them are kept as they
// are. The new file is written beside the old one and then put in its place. Returns
// false, leaving the file as it was, when the file is read-only, cannot be read, or the
// new file cannot be written or put in place (as while another program holds it open).
bool rewrite_tags(const char* path, const std::vector<FrameEntry>& rows, bool keep_tag);

// The audio bytes of a file: the offsets of its first byte after every leading ID3v2
// tag and of the first byte of its trailing ID3v1 and Lyrics3 tags (the file size when
// it has none). False when the file cannot be read.
bool audio_range(const char* path, uint64_t* start, uint64_t* end);
