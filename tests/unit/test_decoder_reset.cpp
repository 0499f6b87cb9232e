// ossel_decoder_reset: a handle reset after some frames and fed another frame decodes like
// a fresh handle started there (LC, noise substitution too), and an HE-AAC handle rebuilds
// the high band from the frame after the reset, where a fresh handle waits for a header.
#include <gtest/gtest.h>
#include <ossel/decoder.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "stream_data.h"

namespace {

using Frames = std::vector<std::vector<float>>;

OsselDecoderHandle* open_f32(const std::vector<uint8_t>& data)
{
    OsselDecoderHandle* h = ossel_decoder_open();
    OsselDecoderConfiguration config = *ossel_decoder_get_configuration(h);
    config.output_format = OsselOutputFormat::F32;
    ossel_decoder_set_configuration(h, &config);
    uint32_t rate = 0;
    uint8_t channels = 0;
    EXPECT_GE(ossel_decoder_init(h, data.data(), data.size(), &rate, &channels), 0);
    return h;
}

// Decodes frames first .. last - 1; one entry per frame (empty when it gave no samples).
Frames decode(OsselDecoderHandle* h, const std::vector<uint8_t>& data,
              const std::vector<size_t>& starts, size_t first, size_t last)
{
    Frames out;
    for (size_t i = first; i < last; ++i) {
        OsselFrameInfo info{};
        const void* pcm =
            ossel_decoder_decode(h, &info, data.data() + starts[i], starts[i + 1] - starts[i]);
        EXPECT_EQ(info.error, OsselError::NONE) << "frame " << i;
        const auto* p = static_cast<const float*>(pcm);
        out.emplace_back(p == nullptr ? p : p, p == nullptr ? p : p + info.samples);
    }
    return out;
}

double snr_db(const std::vector<float>& got, const std::vector<float>& want)
{
    double signal = 0, noise = 0;
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
        signal += double(want[i]) * want[i];
        noise += double(got[i] - want[i]) * (got[i] - want[i]);
    }
    if (noise == 0) return 200;
    return 10 * std::log10(signal / noise);
}

float peak(const std::vector<float>& v)
{
    float p = 0;
    for (float x : v) p = std::fmax(p, std::fabs(x));
    return p;
}

TEST(DecoderReset, RefusesNullAndUninitialisedHandles)
{
    EXPECT_EQ(ossel_decoder_reset(nullptr), OsselError::NOT_INITIALISED);
    OsselDecoderHandle* h = ossel_decoder_open();
    EXPECT_EQ(ossel_decoder_reset(h), OsselError::NOT_INITIALISED);
    // Refused without a change: the handle still initialises and decodes.
    const std::vector<uint8_t> data = stream_data::load("lc_stereo_8_frames.aac");
    uint32_t rate = 0;
    uint8_t channels = 0;
    ASSERT_GE(ossel_decoder_init(h, data.data(), data.size(), &rate, &channels), 0);
    EXPECT_EQ(ossel_decoder_reset(h), OsselError::NONE);
    EXPECT_EQ(ossel_decoder_reset(h), OsselError::NONE);  // twice is harmless
    ossel_decoder_close(h);
}

TEST(DecoderReset, LcDecodesLikeAFreshHandleFromTheFrameAfter)
{
    // Reset after decoding up to frame `before`, then frames from `at`: a seek back, to the
    // next frame, and forward; the PNS stream checks the noise generator starts over.
    struct Case {
        const char* file;
        size_t before;
        size_t at;
    };
    const Case cases[] = {
        {"lc_stereo_8_frames.aac", 6, 1}, {"lc_stereo_8_frames.aac", 3, 3},
        {"lc_stereo_8_frames.aac", 2, 5}, {"lc_pns_8_frames.aac", 6, 2},
        {"lc_pns_8_frames.aac", 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " before " << c.before << " at " << c.at);
        const std::vector<uint8_t> data = stream_data::load(c.file);
        const std::vector<size_t> starts = stream_data::adts_frame_starts(data);
        const size_t frames = starts.size() - 1;
        ASSERT_EQ(frames, 8u);
        OsselDecoderHandle* reset = open_f32(data);
        decode(reset, data, starts, 0, c.before);
        ASSERT_EQ(ossel_decoder_reset(reset), OsselError::NONE);
        const Frames after = decode(reset, data, starts, c.at, frames);
        OsselDecoderHandle* fresh = open_f32(data);
        const Frames from = decode(fresh, data, starts, c.at, frames);
        // The first frame after a reset gives its samples (joining the last frame's
        // overlap); a fresh handle's first gives none. From the next on the two agree to
        // the bit.
        EXPECT_FALSE(after[0].empty());
        EXPECT_TRUE(from[0].empty());
        for (size_t k = 1; k < after.size(); ++k) {
            ASSERT_EQ(after[k].size(), from[k].size()) << k;
            EXPECT_EQ(std::memcmp(after[k].data(), from[k].data(), after[k].size() * 4), 0)
                << "frame " << c.at + k;
        }
        ossel_decoder_close(reset);
        ossel_decoder_close(fresh);
    }
}

// The continuous decode of every frame, in float.
Frames continuous_decode(const std::vector<uint8_t>& data, const std::vector<size_t>& starts)
{
    OsselDecoderHandle* whole = open_f32(data);
    const Frames frames = decode(whole, data, starts, 0, starts.size() - 1);
    ossel_decoder_close(whole);
    return frames;
}

// The least SNR (dB) against the continuous decode of the frames from the third after the
// reset on (measured: 11.3 to 200 dB; the second frame, whose QMF histories hold the joined
// first one, 5.7 to 18.7), where a fresh handle without a header gives 2 to 7 dB for six
// frames; the peaks of the frames from the second on lie within 0.7 to 1.4 times the
// continuous decode's (measured 0.84 to 1.15 over the first eight).
constexpr double HE_SETTLED_SNR_DB = 10;

TEST(DecoderReset, HeAacRebuildsTheHighBandFromTheFrameAfter)
{
    for (const char* file : {"he_stereo_3s.aac", "he_mono_3s.aac", "he2_stereo_3s.aac"}) {
        SCOPED_TRACE(file);
        const std::vector<uint8_t> data = stream_data::load(file);
        const std::vector<size_t> starts = stream_data::adts_frame_starts(data);
        const size_t frames = starts.size() - 1;
        ASSERT_GE(frames, 60u);
        const Frames continuous = continuous_decode(data, starts);
        // Forward from frame 10 to the seek entry at 43, and back from the end to 20.
        const size_t seeks[][2] = {{10, 43}, {frames, 20}};
        for (const auto& s : seeks) {
            SCOPED_TRACE(testing::Message() << "before " << s[0] << " at " << s[1]);
            OsselDecoderHandle* h = open_f32(data);
            decode(h, data, starts, 0, s[0]);
            ASSERT_EQ(ossel_decoder_reset(h), OsselError::NONE);
            const Frames after = decode(h, data, starts, s[1], frames);
            OsselDecoderHandle* fresh = open_f32(data);
            const Frames from = decode(fresh, data, starts, s[1], frames);
            ossel_decoder_close(fresh);
            ossel_decoder_close(h);
            EXPECT_FALSE(after[0].empty());
            std::vector<double> snr, ratio, fresh_snr;
            for (size_t k = 1; k < after.size(); ++k) {
                const std::vector<float>& want = continuous[s[1] + k];
                ASSERT_EQ(after[k].size(), want.size()) << k;
                snr.push_back(snr_db(after[k], want));
                ratio.push_back(peak(after[k]) / std::fmax(peak(want), 1e-6f));
                fresh_snr.push_back(snr_db(from[k], want));
            }
            // Figures of the first frames: SNR/peak ratio (a fresh handle's SNR).
            std::printf("%s %zu->%zu:", file, s[0], s[1]);
            for (size_t k = 0; k < 8 && k < snr.size(); ++k) {
                std::printf(" %.1f/%.2f (%.1f)", snr[k], ratio[k], fresh_snr[k]);
            }
            std::printf("\n");
            for (size_t k = 0; k < snr.size(); ++k) {
                if (k >= 1) {
                    EXPECT_GT(snr[k], HE_SETTLED_SNR_DB) << "frame " << s[1] + 1 + k;
                }
                EXPECT_TRUE(ratio[k] >= 0.7 && ratio[k] <= 1.4)
                    << "frame " << s[1] + 1 + k << " x" << ratio[k];
            }
        }
    }
}

}  // namespace

namespace {

// The frames the plug-in decodes, their samples dropped, from the reset to a seek entry.
constexpr size_t PREROLL_FRAMES = 12;

// SNR (dB) per frame against the continuous decode, and peak ratios, of count frames from
// the entry at on, after frames 0 .. before - 1, a reset and `preroll` frames before at.
struct AfterSeek {
    std::vector<double> snr;
    std::vector<double> ratio;
};
AfterSeek after_preroll(const std::vector<uint8_t>& data, const std::vector<size_t>& starts,
                        const Frames& continuous, size_t before, size_t at, size_t preroll,
                        size_t count)
{
    OsselDecoderHandle* h = open_f32(data);
    decode(h, data, starts, 0, before);
    EXPECT_EQ(ossel_decoder_reset(h), OsselError::NONE);
    decode(h, data, starts, at - preroll, at);
    const size_t last = std::min(starts.size() - 1, at + count);
    const Frames after = decode(h, data, starts, at, last);
    ossel_decoder_close(h);
    AfterSeek r;
    for (size_t k = 0; k < after.size(); ++k) {
        const std::vector<float>& want = continuous[at + k];
        EXPECT_EQ(after[k].size(), want.size()) << "frame " << at + k;
        r.snr.push_back(snr_db(after[k], want));
        r.ratio.push_back(peak(after[k]) / std::fmax(peak(want), 1e-6f));
    }
    return r;
}

TEST(DecoderReset, LcPreRollOfOneFrameGivesTheContinuousDecode)
{
    // Without a pre-roll the first frame after the reset joins the last frame before it
    // (measured -2.2 and 0.6 dB); one frame decoded before the entry makes it, and every
    // frame after it, the continuous decode's to the bit.
    const std::vector<uint8_t> data = stream_data::load("lc_stereo_8_frames.aac");
    const std::vector<size_t> starts = stream_data::adts_frame_starts(data);
    const Frames continuous = continuous_decode(data, starts);
    const size_t seeks[][2] = {{6, 4}, {8, 3}, {2, 5}};
    for (const auto& s : seeks) {
        for (size_t preroll : {size_t(1), size_t(2)}) {
            SCOPED_TRACE(testing::Message()
                         << "before " << s[0] << " at " << s[1] << " pre-roll " << preroll);
            const AfterSeek r = after_preroll(data, starts, continuous, s[0], s[1], preroll, 8);
            ASSERT_FALSE(r.snr.empty());
            for (size_t k = 0; k < r.snr.size(); ++k) EXPECT_EQ(r.snr[k], 200) << "frame " << k;
        }
    }
}

// Bounds (dB) of the frames after the pre-rolled seeks below against the continuous decode.
// Measured with the plug-in's 12 frames: the first two 14.7 to 200 dB (without a pre-roll
// -3.0 to 18.4), the next six 14.5 to 200 (without 1.0 to 200); peaks 0.92 to 1.04 times
// the continuous decode's.
constexpr double HE_PREROLL_FIRST_SNR_DB = 12;
constexpr double HE_PREROLL_SETTLED_SNR_DB = 12;

TEST(DecoderReset, HeAacPreRollBeforeTheEntryGivesNearTheContinuousDecode)
{
    for (const char* file : {"he_stereo_3s.aac", "he_mono_3s.aac", "he2_stereo_3s.aac"}) {
        SCOPED_TRACE(file);
        const std::vector<uint8_t> data = stream_data::load(file);
        const std::vector<size_t> starts = stream_data::adts_frame_starts(data);
        const size_t frames = starts.size() - 1;
        ASSERT_GE(frames, 60u);
        const Frames continuous = continuous_decode(data, starts);
        // Forward to the seek entry at 43 from the start and from frame 10, and back from
        // the end to 20 (a v2 seek from frame 1 kept values that never let it settle
        // with a pre-roll of two).
        const size_t seeks[][2] = {{1, 43}, {10, 43}, {frames, 20}};
        for (const auto& s : seeks) {
            SCOPED_TRACE(testing::Message() << "before " << s[0] << " at " << s[1]);
            const AfterSeek without = after_preroll(data, starts, continuous, s[0], s[1], 0, 8);
            const AfterSeek with =
                after_preroll(data, starts, continuous, s[0], s[1], PREROLL_FRAMES, 8);
            ASSERT_EQ(with.snr.size(), 8u);
            // Figures of the first frames: SNR without / with the pre-roll (peak ratio).
            std::printf("%s %zu->%zu:", file, s[0], s[1]);
            for (size_t k = 0; k < with.snr.size(); ++k) {
                std::printf(" %.1f/%.1f (%.2f)", without.snr[k], with.snr[k], with.ratio[k]);
            }
            std::printf("\n");
            for (size_t k = 0; k < with.snr.size(); ++k) {
                EXPECT_GT(with.snr[k], k < 2 ? HE_PREROLL_FIRST_SNR_DB : HE_PREROLL_SETTLED_SNR_DB)
                    << "frame " << s[1] + k;
                EXPECT_TRUE(with.ratio[k] >= 0.7 && with.ratio[k] <= 1.4)
                    << "frame " << s[1] + k << " x" << with.ratio[k];
            }
        }
    }
}

}  // namespace
