// Decoding the chunked transfer coding of an HTTP body, in place, whatever way the bytes
// are split across receives. Portable code, shared by the input stream and a fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest chunk-size line (size digits, extensions) taken before the body counts as bad.
constexpr uint32_t CHUNK_LINE_LIMIT = 4096;

enum class ChunkState : uint8_t {
    HEX_SIZE,   // reading the hexadecimal chunk size
    EXTENSION,  // skipping ";..." up to the end of the size line
    SIZE_LF,    // the LF of the size line
    DATA,       // chunk data, `remaining` bytes left
    DATA_CR,    // the CR after a chunk's data
    DATA_LF,    // the LF after a chunk's data
    TRAILER,    // trailer lines after the last chunk, up to an empty line
    DONE,       // the last chunk and its trailer have been read
    BAD,        // the coding is broken: nothing more is delivered
};

struct ChunkDecoder {
    ChunkState state = ChunkState::HEX_SIZE;
    uint64_t remaining = 0;  // DATA: bytes left in the chunk; HEX_SIZE: the size read so far
    uint32_t line = 0;       // bytes of the current size or trailer line
    bool digits = false;     // HEX_SIZE: at least one hexadecimal digit was read
};

// Decodes n received bytes at data in place: the chunk data among them is moved to the
// front (it never moves forward). Returns the count of body bytes now at data. Bytes after
// the end of the body are dropped; after a framing error the decoder stays BAD and
// returns 0 for everything that follows.
size_t chunked_decode(ChunkDecoder* decoder, uint8_t* data, size_t n);

// Whether the body is complete (DONE) or can never be (BAD).
bool chunked_finished(const ChunkDecoder& decoder);
