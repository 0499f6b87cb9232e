// aligned_calloc over malloc: room for the alignment and, just below the block, the
// pointer malloc returned.
#include "decoder/aligned_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Hands out zeroed, aligned blocks with a hidden pointer slot that ties the two functions
// together: aligned_free reads back what aligned_calloc stored, so only blocks made here may reach
// it.
void* aligned_calloc(size_t count, size_t size)
{
    constexpr size_t EXTRA = BUFFER_ALIGNMENT + sizeof(void*);
    if (size != 0 && count > (SIZE_MAX - EXTRA) / size) return nullptr;
    const size_t bytes = count * size;
    void* raw = std::malloc(bytes + EXTRA);
    if (raw == nullptr) return nullptr;
    const uintptr_t first = reinterpret_cast<uintptr_t>(raw) + sizeof(void*);
    // With 8-byte pointers and raw at 0x1008, first is 0x1010, the block starts at 0x1040 and its
    // slot at 0x1038.
    const uintptr_t aligned = (first + BUFFER_ALIGNMENT - 1) & ~uintptr_t(BUFFER_ALIGNMENT - 1);
    void* block = reinterpret_cast<void*>(aligned);
    std::memcpy(static_cast<char*>(block) - sizeof(void*), &raw, sizeof raw);
    std::memset(block, 0, bytes);
    return block;
}

void aligned_free(void* block)
{
    if (block == nullptr) return;
    void* raw;
    std::memcpy(&raw, static_cast<char*>(block) - sizeof(void*), sizeof raw);
    std::free(raw);
}
