// Mid/side and intensity stereo band selection and gains, noise substitution gains and
// the generator sequence.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "decoder/dsp/stereo.h"
#include "tests/unit/dsp_streams.h"

namespace {

using dsp_streams::long_stream;
using dsp_streams::SHORT_OFFSETS_44100;
using dsp_streams::short_stream;

// The expected sequence, computed apart from the decoder: a linear congruential step that wraps
// modulo 2^32 through unsigned arithmetic. From state 1 it gives 1664525 + 1013904223 =
// 1015568748, the first value the last test expects.
uint32_t lcg(uint32_t state)
{
    return state * 1664525u + 1013904223u;
}

// A pair with common window: two long streams of 16 bands of 64 lines, 4 coded.
struct Pair {
    std::unique_ptr<IcStream> first = long_stream(dsp_streams::uniform_long_offsets(), 4);
    std::unique_ptr<IcStream> second = long_stream(dsp_streams::uniform_long_offsets(), 4);
    std::vector<float> l = std::vector<float>(1024);
    std::vector<float> r = std::vector<float>(1024);
    Pair()
    {
        for (int k = 0; k < 1024; ++k) {
            l[k] = float(k + 1);
            r[k] = float(-2 * k - 5);
        }
        // An ordinary codebook everywhere, so that a case has to set noise or intensity itself.
        for (int sfb = 0; sfb < 16; ++sfb) {
            first->sfb_cb[0][sfb] = 1;
            second->sfb_cb[0][sfb] = 1;
        }
    }
};

TEST(MsDecode, BandSelection)
{
    struct Case {
        const char* name;
        uint8_t ms_mask_present;
        uint8_t ms_used;
        uint8_t first_cb;
        uint8_t second_cb;
        bool mixed;
    };
    // Mixing needs permission from the mask and suitable codebooks: intensity in the second
    // channel or noise in the first rules it out, even with mask 2.
    const Case cases[] = {
        {"mask 0", 0, 1, 1, 1, false},
        {"mask 1, flag set", 1, 1, 1, 1, true},
        {"mask 1, flag clear", 1, 0, 1, 1, false},
        {"mask 2 ignores flags", 2, 0, 1, 1, true},
        {"mask 3 is reserved", 3, 1, 1, 1, false},
        {"intensity in second", 1, 1, 1, INTENSITY_HCB, false},
        {"intensity 2 in second", 2, 0, 1, INTENSITY_HCB2, false},
        {"noise in first", 1, 1, NOISE_HCB, 1, false},
        {"noise only in second is mixed", 1, 1, 1, NOISE_HCB, true},
    };
    for (const Case& c : cases) {
        Pair p;
        p.first->ms_mask_present = c.ms_mask_present;
        // Band 1 carries the case; bands 0, 2, 3 stay plain (flag clear, mask 1 or 0).
        p.first->ms_used[0][1] = c.ms_used;
        p.first->sfb_cb[0][1] = c.first_cb;
        p.second->sfb_cb[0][1] = c.second_cb;
        // Works on copies, because the expected values need both unmixed channels.
        std::vector<float> l = p.l, r = p.r;
        ms_decode(p.first.get(), p.second.get(), l.data(), r.data(), 1024);
        for (int k = 0; k < 1024; ++k) {
            const bool band_mixed = (k >= 64 && k < 128 && c.mixed) ||
                                    (c.ms_mask_present == 2 && k < 256 && !(k >= 64 && k < 128));
            const float want_l = band_mixed ? p.l[k] + p.r[k] : p.l[k];
            const float want_r = band_mixed ? p.l[k] - p.r[k] : p.r[k];
            ASSERT_EQ(l[k], want_l) << c.name << " line " << k;
            ASSERT_EQ(r[k], want_r) << c.name << " line " << k;
        }
    }
}

TEST(MsDecode, ShortWindowsTakeTheirGroupsFlags)
{
    // Three groups of 3, 1 and 4 windows fill the eight short windows. The flags are stored once
    // per group, so windows 0 to 2 share flag 0 and window 3 alone takes flag 1.
    const std::vector<int> groups = {3, 1, 4};
    auto first = short_stream(SHORT_OFFSETS_44100, groups, 14);
    auto second = short_stream(SHORT_OFFSETS_44100, groups, 14);
    first->ms_mask_present = 1;
    const uint8_t flags[3] = {1, 0, 1};
    for (int g = 0; g < 3; ++g) {
        for (int sfb = 0; sfb < 14; ++sfb) first->ms_used[g][sfb] = flags[g];
    }
    // Constant channels make the two outcomes easy to tell apart: 3 + 1 = 4 and 3 - 1 = 2 when
    // mixed, 3 and 1 otherwise.
    std::vector<float> l(1024, 3.0f), r(1024, 1.0f);
    ms_decode(first.get(), second.get(), l.data(), r.data(), 1024);
    const int window_group[8] = {0, 0, 0, 1, 2, 2, 2, 2};
    for (int k = 0; k < 1024; ++k) {
        const bool mixed = flags[window_group[k / 128]] != 0;
        ASSERT_EQ(l[k], mixed ? 4.0f : 3.0f) << k;
        ASSERT_EQ(r[k], mixed ? 2.0f : 1.0f) << k;
    }
}

TEST(IsDecode, GainSignAndInversion)
{
    struct Case {
        const char* name;
        uint8_t codebook;
        int16_t position;
        uint8_t ms_mask_present;
        uint8_t ms_used;
        float gain;
    };
    // The gain is 2^(-position / 4), so position 4 halves and -4 doubles. INTENSITY_HCB2 negates
    // it, and so does a set flag under mask 1. Position 8 with both gives 0.25, as the signs
    // cancel.
    const Case cases[] = {
        {"position 0", INTENSITY_HCB, 0, 0, 0, 1.0f},
        {"position 4", INTENSITY_HCB, 4, 0, 0, 0.5f},
        {"negative position", INTENSITY_HCB, -4, 0, 0, 2.0f},
        {"quarter steps", INTENSITY_HCB, 1, 0, 0, float(std::exp2(-0.25))},
        {"out of phase", INTENSITY_HCB2, 4, 0, 0, -0.5f},
        {"inverted by M/S flag", INTENSITY_HCB, 0, 1, 1, -1.0f},
        {"both negations cancel", INTENSITY_HCB2, 8, 1, 1, 0.25f},
        {"mask 1, flag clear", INTENSITY_HCB, 0, 1, 0, 1.0f},
        {"mask 2 never inverts", INTENSITY_HCB, 0, 2, 1, 1.0f},
    };
    for (const Case& c : cases) {
        Pair p;
        p.first->ms_mask_present = c.ms_mask_present;
        p.first->ms_used[0][2] = c.ms_used;
        p.second->sfb_cb[0][2] = c.codebook;
        p.second->scale_factors[0][2] = c.position;
        // Turns prediction on in all bands first, so the test can see that it is switched off in
        // the intensity band and kept elsewhere.
        for (int sfb = 0; sfb < MAX_PRED_SFB; ++sfb) {
            p.first->pred.prediction_used[sfb] = 1;
            p.second->pred.prediction_used[sfb] = 1;
        }
        std::vector<float> r = p.r;
        is_decode(p.first.get(), p.second.get(), p.l.data(), r.data(), 1024);
        for (int k = 0; k < 1024; ++k) {
            const float want = k >= 128 && k < 192 ? p.l[k] * c.gain : p.r[k];
            ASSERT_EQ(r[k], want) << c.name << " line " << k;
        }
        for (int sfb = 0; sfb < 4; ++sfb) {
            EXPECT_EQ(p.first->pred.prediction_used[sfb], sfb == 2 ? 0 : 1) << c.name;
            EXPECT_EQ(p.second->pred.prediction_used[sfb], sfb == 2 ? 0 : 1) << c.name;
        }
    }
}

TEST(PnsDecode, GainFlagsAndDrawOrder)
{
    // Noise bands in two groups of a short frame: draws run group by group, window by
    // window, band by band.
    const std::vector<int> groups = {2, 6};
    auto ics = short_stream(SHORT_OFFSETS_44100, groups, 6);
    ics->sfb_cb[0][0] = NOISE_HCB;  // width 4, energy 0
    ics->scale_factors[0][0] = 0;
    ics->sfb_cb[0][5] = NOISE_HCB;  // width 8, energy -4
    ics->scale_factors[0][5] = -4;
    ics->sfb_cb[1][2] = NOISE_HCB;  // width 4, energy 10
    ics->scale_factors[1][2] = 10;
    // Sets all tool flags, so that those cleared by noise bands stand out. The prediction array is
    // shorter than the other two and needs its own bound.
    for (int sfb = 0; sfb < MAX_SFB; ++sfb) {
        if (sfb < MAX_PRED_SFB) ics->pred.prediction_used[sfb] = 1;
        ics->ltp.ltp_long_used[sfb] = 1;
        ics->ltp2.ltp_long_used[sfb] = 1;
    }
    // The value 9 marks lines that must stay untouched, as only noise bands may be overwritten.
    std::vector<float> spec(1024, 9.0f);

    uint32_t generator = 12345;
    uint32_t state = generator;
    const uint32_t first_draw = lcg(state);
    pns_decode(ics.get(), spec.data(), 1024, &generator);

    struct Band {
        int group, lo, hi, energy;
    };
    // Borders are lines within one window. The bands draw (4 + 8) * 2 = 24 values in group 0 and 4
    // * 6 = 24 in group 1.
    const Band bands[] = {{0, 0, 4, 0}, {0, 20, 28, -4}, {1, 8, 12, 10}};
    const int group_first_window[2] = {0, 2};
    std::vector<float> want(1024, 9.0f);
    for (int g = 0; g < 2; ++g) {
        for (int w = 0; w < groups[g]; ++w) {
            for (const Band& b : bands) {
                if (b.group != g) continue;
                // Dividing by the root of the width keeps a band's total energy independent of its
                // size. Four steps of energy double the gain, so -4 halves it and 10 gives 2^2.5,
                // about 5.66.
                const float gain =
                    float(std::exp2(b.energy / 4.0) / std::sqrt((b.hi - b.lo) * 1.537228e18));
                for (int j = b.lo; j < b.hi; ++j) {
                    // The state advances before it is used, so the first line gets the successor
                    // of the seed. Any other loop order would hand the same numbers to different
                    // lines and fail the comparison.
                    state = lcg(state);
                    want[(group_first_window[g] + w) * 128 + j] = float(int32_t(state)) * gain;
                }
            }
        }
    }
    for (int k = 0; k < 1024; ++k) ASSERT_EQ(spec[k], want[k]) << k;
    EXPECT_EQ(generator, state) << "the state stands after the last value drawn";
    EXPECT_EQ(pns_random(&generator), lcg(state)) << "the sequence continues after the frame";

    // A width-4 band of energy 0 scales each drawn integer by about 4.03e-10.
    EXPECT_NEAR(spec[0] / double(int32_t(first_draw)), 4.0328e-10, 1e-13);
    // The flags exist once per band, not per group, so noise in a single group is enough to clear
    // them: band 2 is noise only in group 1.
    for (int sfb : {0, 2, 5}) {
        EXPECT_EQ(ics->pred.prediction_used[sfb], 0) << sfb;
        EXPECT_EQ(ics->ltp.ltp_long_used[sfb], 0) << sfb;
        EXPECT_EQ(ics->ltp2.ltp_long_used[sfb], 0) << sfb;
    }
    EXPECT_EQ(ics->pred.prediction_used[1], 1);
    EXPECT_EQ(ics->ltp.ltp_long_used[3], 1);
}

TEST(PnsDecode, NegativeEnergyHalvesTheGain)
{
    auto ics = long_stream(dsp_streams::uniform_long_offsets(), 2);
    ics->sfb_cb[0][0] = NOISE_HCB;
    ics->sfb_cb[0][1] = NOISE_HCB;
    ics->scale_factors[0][0] = 0;
    ics->scale_factors[0][1] = -4;
    std::vector<float> spec(1024, 0.0f);
    uint32_t generator = PNS_SEED;
    uint32_t state = generator;
    pns_decode(ics.get(), spec.data(), 1024, &generator);
    const float g0 = float(1.0 / std::sqrt(64 * 1.537228e18));
    for (int k = 0; k < 128; ++k) {
        state = lcg(state);
        const float want = float(int32_t(state)) * (k < 64 ? g0 : g0 * 0.5f);
        ASSERT_EQ(spec[k], want) << k;
    }
}

// A decoder's generator starts at seed 1.
TEST(PnsRandom, FirstValuesFromTheSeed)
{
    uint32_t state = PNS_SEED;
    EXPECT_EQ(int32_t(pns_random(&state)), 1015568748);
    EXPECT_EQ(int32_t(pns_random(&state)), 1586005467);
    // The returned value is the new state itself, read as a signed number.
    EXPECT_EQ(state, 1586005467u);
}

}  // namespace
