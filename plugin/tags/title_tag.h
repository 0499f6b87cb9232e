// The tag a playlist title is built from: the first of a local file's leading ID3v2
// tags (versions 2.2 to 2.4) that holds frames, found as playback and the scanner find
// them (plugin/frame_reader/tag_span) and parsed from that tag's own bytes
// (plugin/tags/id3v2_frames).
#pragma once

#include <cstdint>

#include "plugin/tags/id3v2_frames.h"

// Tags larger than this are read only this far for a title (the title frames come
// first in practice; pictures and other large frames behind them are dropped): 16 MiB.
constexpr uint32_t TITLE_TAG_MAX_BYTES = 16u << 20;

// The first leading ID3v2 tag of the named local file that holds frames, parsed; null
// when the name is null or an "http://" URL, the file cannot be read, none of its
// leading tags has frames (or it has none), or memory runs out. The caller frees the
// tag with title_tag_close.
Id3v2Tag* title_tag_open(const char* name);

// title_tag_open for a file named in UTF-16 (any characters; names the ANSI code page
// holds open as title_tag_open opens them).
Id3v2Tag* title_tag_open_wide(const wchar_t* name);

// Frees a tag of title_tag_open; null is allowed.
void title_tag_close(Id3v2Tag* tag);
