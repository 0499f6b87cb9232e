// The input stream as the frame reader's ByteSource, and the tags around its audio found
// through the frame reader (plugin/frame_reader): the leading ID3v2 tags of any stream
// and the trailing APE and ID3v1 tags of a local file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/frame_reader/frame_reader.h"

struct InputStream;

// The stream as a ByteSource: read, skip and buffered for any stream; read_at and the size
// for a local file (read_at moves the stream and back, discarding its buffer).
ByteSource stream_byte_source(InputStream* stream);

// The same for a window of its own over the stream (the playback's): a local file's reads
// go straight from the file into the window (stream_read_direct) and take any amount, as
// large as the window asks; an HTTP stream's are stream_byte_source's.
ByteSource stream_window_source(InputStream* stream);

// Told of each leading tag found: its offset, its length and its ten header bytes.
using TagFound = void (*)(void* context, uint64_t offset, uint64_t length, const uint8_t* header);

// Reads the leading ID3v2 tags: first from the prefix_size bytes at prefix (bytes the
// caller has already read from the stream's start; null for none), then from the stream
// at its current position. The stream is left somewhere inside or after the tags. When
// tag_found is given, it is called with context for every tag.
LeadingTags stream_leading_tags(InputStream* stream, const uint8_t* prefix, size_t prefix_size,
                                TagFound tag_found = nullptr, void* context = nullptr);
