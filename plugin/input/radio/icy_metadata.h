// Taking the in-stream metadata blocks of an Icecast or SHOUTcast stream out of its
// bytes, whatever way they are split across receives, and reading the song title from a
// block. Portable code over bytes, shared by the input stream, its tests and a fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest metadata block: its length byte counts 16-byte units (255 * 16).
constexpr uint32_t ICY_BLOCK_LIMIT = 255 * 16;

struct IcyDemuxer {
    uint32_t metaint = 0;                  // audio bytes between two blocks; 0: the stream has none
    uint32_t audio_left = 0;               // audio bytes before the next block's length byte
    uint32_t block_size = 0;               // bytes of the block being read
    uint32_t block_fill = 0;               // of those, the bytes read so far
    bool in_block = false;                 // reading a block's bytes (after its length byte)
    uint32_t blocks = 0;                   // non-empty blocks completed
    char block[ICY_BLOCK_LIMIT + 1] = {};  // the last block read, NUL-terminated
};

// Told of each complete non-empty block: its bytes (NUL-terminated at length).
using IcyBlockFound = void (*)(void* context, const char* block, size_t length);

// Sets the demuxer up for a stream whose blocks come every metaint audio bytes (0 for a
// stream without metadata, whose bytes all pass).
void icy_demux_start(IcyDemuxer* demuxer, uint32_t metaint);

// Takes the metadata out of n received bytes at data, in place: the audio among them is
// moved to the front. Returns the count of audio bytes now at data. found (may be null)
// is called with context for every non-empty block completed.
size_t icy_demux(IcyDemuxer* demuxer, uint8_t* data, size_t n, IcyBlockFound found, void* context);

// Copies the StreamTitle of a block ("StreamTitle='...';", the text between the quotes,
// which may hold quotes itself) into out, at most out_size - 1 bytes (a UTF-8 title cut
// on a character boundary), NUL-terminated.
// False (out emptied when out_size > 0) when the block has no StreamTitle.
bool icy_stream_title(const char* block, size_t length, char* out, size_t out_size);
