// The decoder's aligned blocks: aligned, zeroed, whole, and refused when the size
// overflows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "decoder/aligned_memory.h"

namespace {

TEST(AlignedMemory, BlocksAreAlignedZeroedAndWritable)
{
    // Many sizes, kept alive together so that malloc hands out blocks at many offsets.
    std::vector<void*> blocks;
    for (size_t bytes : {size_t(0), size_t(1), size_t(3), size_t(8), size_t(63), size_t(64),
                         size_t(65), size_t(1000), size_t(4096), size_t(8192 + 5)}) {
        for (int repeat = 0; repeat < 8; ++repeat) {
            void* p = aligned_calloc(bytes, 1);
            ASSERT_NE(p, nullptr) << bytes;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % BUFFER_ALIGNMENT, 0u) << bytes;
            const auto* b = static_cast<const uint8_t*>(p);
            for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(b[i], 0) << bytes << " at " << i;
            std::memset(p, 0xA5, bytes);  // the whole block is the caller's
            blocks.push_back(p);
        }
    }
    for (void* p : blocks) aligned_free(p);
    aligned_free(nullptr);
}

TEST(AlignedMemory, OverflowingSizesAreRefused)
{
    EXPECT_EQ(aligned_calloc(SIZE_MAX, 1), nullptr);
    EXPECT_EQ(aligned_calloc(SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(aligned_calloc(2, SIZE_MAX - 8), nullptr);
}

}  // namespace
