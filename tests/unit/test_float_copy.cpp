// The inline float copy and clear: exactly the values asked for at every length and
// alignment, the neighbours untouched, and a history sliding down in place.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decoder/dsp/float_copy.h"

namespace {

// Lengths around each step of the loops (16, then 4, then one by one) and a frame's.
const int LENGTHS[] = {0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 19, 20, 31, 32, 33, 35, 36, 1023, 1024};
constexpr int GUARD = 8;  // values checked on each side
constexpr float SENTINEL = -7.0f;

float value(int i)
{
    return float(i) * 0.5f + 1.0f;
}

}  // namespace

TEST(FloatCopy, ClearsExactlyTheRange)
{
    for (int count : LENGTHS) {
        for (int offset = 0; offset < 4; ++offset) {
            std::vector<float> buffer(size_t(count + offset + 2 * GUARD), SENTINEL);
            float* out = buffer.data() + GUARD + offset;
            clear_floats(out, count);
            for (int i = -GUARD - offset; i < count + GUARD; ++i) {
                const float want = i >= 0 && i < count ? 0.0f : SENTINEL;
                ASSERT_EQ(out[i], want) << "count " << count << " offset " << offset << " at " << i;
            }
        }
    }
}

TEST(FloatCopy, CopiesExactlyTheRange)
{
    for (int count : LENGTHS) {
        for (int out_offset = 0; out_offset < 4; ++out_offset) {
            for (int in_offset = 0; in_offset < 4; ++in_offset) {
                std::vector<float> source(size_t(count + in_offset + 1));
                for (size_t i = 0; i < source.size(); ++i) source[i] = value(int(i));
                std::vector<float> buffer(size_t(count + out_offset + 2 * GUARD), SENTINEL);
                float* out = buffer.data() + GUARD + out_offset;
                copy_floats(out, source.data() + in_offset, count);
                for (int i = -GUARD - out_offset; i < count + GUARD; ++i) {
                    const float want = i >= 0 && i < count ? value(i + in_offset) : SENTINEL;
                    ASSERT_EQ(out[i], want) << "count " << count << " offsets " << out_offset
                                            << ", " << in_offset << " at " << i;
                }
            }
        }
    }
}

TEST(FloatCopy, SlidesAHistoryDown)
{
    // out at least four values below in, as the long-term predictor's history moves.
    for (int count : LENGTHS) {
        for (int distance : {4, 5, 7, 16, 17, 1024}) {
            std::vector<float> buffer(size_t(count + distance + GUARD));
            for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = value(int(i));
            std::vector<float> want = buffer;
            std::memmove(want.data(), want.data() + distance, sizeof(float) * size_t(count));
            copy_floats(buffer.data(), buffer.data() + distance, count);
            ASSERT_EQ(buffer, want) << "count " << count << " distance " << distance;
        }
    }
}
