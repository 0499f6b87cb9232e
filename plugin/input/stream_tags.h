// The tags around the audio of an InputStream, found with the shared tag code
// (plugin/tag_span): the leading ID3v2 tags of any stream and the trailing APE and ID3v1
// tags of a local file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/tag_span/tag_span.h"

struct InputStream;

// Told of each leading tag found: its offset, its length and its ten header bytes.
using TagFound = void (*)(void* context, uint64_t offset, uint64_t length, const uint8_t* header);

// Reads the leading ID3v2 tags: first from the prefix_size bytes at prefix (bytes the
// caller has already read from the stream's start; null for none), then from the stream
// at its current position. The stream is left somewhere inside or after the tags. When
// tag_found is given, it is called with context for every tag.
LeadingTags stream_leading_tags(InputStream* stream, const uint8_t* prefix, size_t prefix_size,
                                TagFound tag_found = nullptr, void* context = nullptr);

// A local file whose leading tags end at audio_start: the bytes its trailing tags take
// (0 for none, and for HTTP streams). The stream is left at an undefined position: the
// caller moves it where it needs it.
uint32_t stream_trailing_tag_bytes(InputStream* stream, uint32_t audio_start);
