/*
 * Checks output_to_pcm, which turns one float buffer per channel, in 16-bit sample units, into
 * interleaved PCM of a chosen format. A table of hand-computed values fixes clipping and rounding
 * one sample at a time through convert_one. Two small tests pin down the interleaved order and
 * that an unknown format writes nothing. The last test sweeps formats, channel counts and lengths
 * over a shared pool of awkward and pseudo-random values, comparing each sample with
 * direct_conversion or, for F32, with a formula written in the loop.
 */
#include <gtest/gtest.h>
#include <ossel/decoder.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "decoder/pcm_output.h"

namespace {

struct ConversionCase {
    OsselOutputFormat format;
    float in;
    // A double holds any 16-bit or 32-bit integer and any float exactly, so one column serves all
    // the formats and can be compared for equality.
    double expected;
};

// Converts x as the first of eight mono samples, the rest being zero, and widens the first output
// sample to double. The buffer has four bytes per sample, the widest size used, so S16 fills only
// half of it and its result is copied from the first two bytes.
double convert_one(OsselOutputFormat format, float x)
{
    std::vector<float> samples(8, 0.0f);
    samples[0] = x;
    float* channels[1] = {samples.data()};
    uint32_t out[8] = {};
    output_to_pcm(channels, out, 1, 8, format);
    switch (format) {
        case OsselOutputFormat::S16: {
            int16_t v;
            std::memcpy(&v, out, sizeof v);
            return v;
        }
        case OsselOutputFormat::F32: {
            float v;
            std::memcpy(&v, out, sizeof v);
            return v;
        }
        // S24 and S32 both come back as a signed integer filling a 32-bit word. S24 is not packed
        // into three bytes.
        default:
            return int32_t(out[0]);
    }
}

}  // namespace

TEST(PcmOutput, ConvertsAndClipsEachFormat)
{
    const ConversionCase cases[] = {
        {OsselOutputFormat::S16, 0.5f, 0},
        {OsselOutputFormat::S16, 1.5f, 2},
        {OsselOutputFormat::S16, 2.5f, 2},
        {OsselOutputFormat::S16, -0.5f, 0},
        {OsselOutputFormat::S16, -1.5f, -2},
        {OsselOutputFormat::S16, 32767.4f, 32767},
        {OsselOutputFormat::S16, 32767.6f, 32767},
        {OsselOutputFormat::S16, -32768.4f, -32768},
        {OsselOutputFormat::S16, -32768.6f, -32768},
        {OsselOutputFormat::S16, 100000.0f, 32767},
        {OsselOutputFormat::S16, -100000.0f, -32768},
        {OsselOutputFormat::S16, -1e30f, -32768},
        {OsselOutputFormat::S16, -16744448.5f, -32768},
        // Far above the range: the sum with the rounding bias leaves the exact-integer range.
        {OsselOutputFormat::S16, 32767.5f, 32767},
        {OsselOutputFormat::S16, 16777216.0f, 32767},
        {OsselOutputFormat::S16, 1e30f, 32767},
        {OsselOutputFormat::S16, std::numeric_limits<float>::infinity(), 32767},
        {OsselOutputFormat::S16, -std::numeric_limits<float>::infinity(), -32768},
        {OsselOutputFormat::S24, 1.0f, 256},
        {OsselOutputFormat::S24, -1.0f, -256},
        {OsselOutputFormat::S24, 1.0f / 512, 1},
        {OsselOutputFormat::S24, -1.0f / 512, -1},
        {OsselOutputFormat::S24, -0.3f / 256, 0},
        {OsselOutputFormat::S24, 40000.0f, 8388352},
        {OsselOutputFormat::S24, -40000.0f, -8388608},
        // Scaled values above 2^23 still round exactly.
        {OsselOutputFormat::S24, 32767.0f - 1.0f / 256, 8388351},
        {OsselOutputFormat::S32, 32767.0f, 2147418112.0},
        {OsselOutputFormat::S32, -32768.0f, -2147483648.0},
        {OsselOutputFormat::S32, 0.25f, 16384},
        {OsselOutputFormat::F32, 16384.0f, 0.5},
        {OsselOutputFormat::F32, -32768.0f, -1.0},
        {OsselOutputFormat::F32, 40000.0f, 0.999969482421875},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert_one(c.format, c.in), c.expected)
            << "format " << int(c.format) << " input " << c.in;
    }
    // NaN must land on the lower clip point in both formats: -32768, which F32 scales to -1.0.
    EXPECT_EQ(convert_one(OsselOutputFormat::F32, std::numeric_limits<float>::quiet_NaN()), -1.0);
    EXPECT_EQ(convert_one(OsselOutputFormat::S16, std::numeric_limits<float>::quiet_NaN()), -32768);
}

TEST(PcmOutput, InterleavesChannels)
{
    std::vector<float> left(1024), right(1024);
    // Opposite signs tell the channels apart: frame i must hold i at index 2 * i and -i at 2 * i +
    // 1, so index 2047 is the right channel of frame 1023.
    for (int i = 0; i < 1024; ++i) {
        left[i] = float(i);
        right[i] = float(-i);
    }
    float* channels[2] = {left.data(), right.data()};
    std::vector<int16_t> out16(4096, 77);
    output_to_pcm(channels, out16.data(), 2, 1024, OsselOutputFormat::S16);
    EXPECT_EQ(out16[0], 0);
    EXPECT_EQ(out16[2], 1);
    EXPECT_EQ(out16[3], -1);
    EXPECT_EQ(out16[2047], -1023);
    EXPECT_EQ(out16[2048], 77);  // 16-bit output fills only the first half

    std::vector<int32_t> out32(2048);
    output_to_pcm(channels, out32.data(), 2, 1024, OsselOutputFormat::S32);
    EXPECT_EQ(out32[2046], 1023 * 65536);
    EXPECT_EQ(out32[2047], -1023 * 65536);
}

TEST(PcmOutput, UnknownFormatLeavesTheBufferAlone)
{
    // The nonzero input and the 0xAB fill make either a conversion or a clearing of the buffer
    // show up. 32 bytes is room for eight samples at four bytes each.
    std::vector<float> samples(8, 1000.0f);
    float* channels[1] = {samples.data()};
    for (OsselOutputFormat format :
         {OsselOutputFormat(0), OsselOutputFormat(5), OsselOutputFormat(9)}) {
        std::vector<uint8_t> out(32, 0xAB);
        output_to_pcm(channels, out.data(), 1, 8, format);
        EXPECT_EQ(out, std::vector<uint8_t>(32, 0xAB));
    }
}

namespace {

// The conversions as written: round halves to even for 16 bits, halves away from zero
// in double for 24 and 32 bits.
int64_t direct_conversion(OsselOutputFormat format, float x)
{
    // The lower test is negated so that NaN, for which every ordered comparison is false, takes
    // the -32768 branch.
    const double c = x > 32767.0f ? 32767.0 : !(x >= -32768.0f) ? -32768.0 : double(x);
    // nearbyint follows the current rounding mode, so ties go to even only while the default mode
    // is in force.
    if (format == OsselOutputFormat::S16) return int64_t(std::nearbyint(c));
    const double y = c * (format == OsselOutputFormat::S24 ? 256.0 : 65536.0);
    // Adding or subtracting a half before truncating towards zero moves ties outwards: for S32,
    // -3/131072 * 65536 = -1.5 becomes ceil(-2.0) = -2.
    return int64_t(y >= 0.0 ? std::floor(y + 0.5) : std::ceil(y - 0.5));
}

}  // namespace

TEST(PcmOutput, EveryChannelCountAndLengthMatchesTheDirectFormula)
{
    // Halves at several scales, values near the clip points, NaN and noise: the vector
    // steps and the scalar tail must agree with the formulas sample for sample.
    std::vector<float> pool = {0.5f,
                               1.5f,
                               2.5f,
                               -0.5f,
                               -1.5f,
                               -2.5f,
                               1.0f / 512,
                               -1.0f / 512,
                               3.0f / 512,
                               -5.0f / 512,
                               1.0f / 131072,
                               -3.0f / 131072,
                               32767.4f,
                               32767.6f,
                               -32768.4f,
                               -32768.6f,
                               100000.0f,
                               -100000.0f,
                               std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               32767.5f,
                               -32768.5f,
                               1e30f,
                               -16744449.0f,
                               -2e7f,
                               0.0f,
                               -0.0f,
                               12345.678f,
                               -23456.789f};
    uint32_t seed = 12345;
    while (pool.size() < 4096) {
        seed = seed * 1664525u + 1013904223u;
        // The fixed seed repeats the same noise on each run. Values reach about 68359 either way,
        // so some fall beyond both clip points, and the steps of 1/1024 give fractions to round.
        pool.push_back(float(int32_t(seed) % 70000000) / 1024.0f);
    }
    for (OsselOutputFormat format : {OsselOutputFormat::S16, OsselOutputFormat::S24,
                                     OsselOutputFormat::S32, OsselOutputFormat::F32}) {
        for (int channels : {1, 2, 3, 6}) {
            // 1 and 7 fall short of eight samples, 8 is exactly eight, and 1024 is a long run.
            for (int length : {1, 7, 8, 1024}) {
                std::vector<std::vector<float>> data(channels);
                std::vector<float*> pointers;
                // The starting point shifts with the block size, so different shapes see different
                // values. Three channels of 1024 start at 3072 and wrap past 4096, which brings in
                // the special values at the front of the pool.
                size_t next = size_t(channels) * size_t(length) % pool.size();
                for (auto& d : data) {
                    for (int i = 0; i < length; ++i) d.push_back(pool[next++ % pool.size()]);
                    pointers.push_back(d.data());
                }
                std::vector<uint32_t> out(size_t(channels) * length, 0);
                output_to_pcm(pointers.data(), out.data(), uint8_t(channels), uint16_t(length),
                              format);
                for (int i = 0; i < length; ++i) {
                    for (int ch = 0; ch < channels; ++ch) {
                        // Interleaved position, counted in samples: with 6 channels, frame 2 of
                        // channel 3 is 2 * 6 + 3 = 15, which for S16 is byte 30.
                        const size_t at = size_t(i) * channels + ch;
                        const float x = data[ch][i];
                        if (format == OsselOutputFormat::S16) {
                            int16_t v;
                            std::memcpy(&v, reinterpret_cast<const uint8_t*>(out.data()) + 2 * at,
                                        sizeof v);
                            ASSERT_EQ(v, direct_conversion(format, x)) << x;
                        } else if (format == OsselOutputFormat::F32) {
                            float v;
                            std::memcpy(&v, &out[at], sizeof v);
                            // Clipping NaN to -32768 also keeps the comparison below meaningful,
                            // since NaN equals nothing, itself included.
                            const float c = x > 32767.0f        ? 32767.0f
                                            : !(x >= -32768.0f) ? -32768.0f
                                                                : x;
                            // Dividing these values by a power of two is exact in float, so
                            // equality needs no tolerance. It does not tell -0.0 from 0.0.
                            ASSERT_EQ(v, c / 32768.0f) << x;
                        } else {
                            ASSERT_EQ(int32_t(out[at]), direct_conversion(format, x))
                                << x << " format " << int(format);
                        }
                    }
                }
            }
        }
    }
}
