// The tag a playlist title is built from: the first of a local file's leading ID3v2
// tags that id3lib reads frames from (id3lib 3.8.3 reads versions 2.2 and 2.3, not 2.4),
// found as playback and the scanner find them (plugin/tag_span) and parsed from that
// tag's own bytes.
#pragma once

#include <id3.h>

#include <cstdint>

// Tags larger than this are read only this far for a title (the title frames come
// first in practice; pictures and other large frames behind them are dropped): 16 MiB.
constexpr uint32_t TITLE_TAG_MAX_BYTES = 16u << 20;

// The first leading ID3v2 tag of the named local file with frames id3lib can read,
// parsed; null when the name is null or an "http://" URL, the file cannot be read, none
// of its leading tags has such frames (or it has none), or memory runs out. The caller
// frees the tag with ID3Tag_Delete.
ID3Tag* title_tag_open(const char* name);

// title_tag_open for a file named in UTF-16 (any characters; names the ANSI code page
// holds open as title_tag_open opens them).
ID3Tag* title_tag_open_wide(const wchar_t* name);
