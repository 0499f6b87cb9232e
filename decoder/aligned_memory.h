// Blocks aligned to a cache line for the decoder's sample and transform buffers. The
// vector loops load 16 and 32 bytes at a time; from blocks of malloc's alignment (8 bytes
// on 32-bit Windows) many of those loads would straddle two cache lines.
#pragma once

#include <cstddef>

// Alignment of every block: a cache line of current x86 processors.
constexpr size_t BUFFER_ALIGNMENT = 64;

// Returns a block of count * size bytes, all zero, aligned to BUFFER_ALIGNMENT; null when
// memory runs out or the size overflows. Free it with aligned_free only.
void* aligned_calloc(size_t count, size_t size);

// Frees a block of aligned_calloc; null is ignored.
void aligned_free(void* block);
