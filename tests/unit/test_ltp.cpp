// Long-term prediction: the estimate taken from the history at the transmitted lag and
// gain, added in the selected bands, and the history update after each frame.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "decoder/dsp/filter_bank.h"
#include "decoder/dsp/ltp.h"
#include "decoder/syntax/elements.h"
#include "tests/unit/dsp_reference.h"

namespace {

constexpr OsselObjectType LTP_TYPE = OsselObjectType::LTP;
constexpr OsselObjectType ER_LTP_TYPE = OsselObjectType::ER_LTP;
constexpr OsselObjectType LD_TYPE = OsselObjectType::LD;
constexpr uint8_t SF_44100 = 4;
constexpr uint8_t SF_48000 = 3;

// The standard's gains of the eight ltp_coef indices.
constexpr double GAINS[8] = {0.570829, 0.696616, 0.813004, 0.911304,
                             0.984900, 1.067894, 1.194601, 1.369533};

// The one filter bank, initialised for 1024, also serves the low-delay cases, which pass a frame
// length of 512. A failed ASSERT in SetUp skips the test body, but TearDown still runs, so
// filter_bank_free then meets whatever a failed filter_bank_init left in the zeroed struct.
struct LtpTest : ::testing::Test {
    FilterBank fb{};
    void SetUp() override { ASSERT_TRUE(filter_bank_init(&fb, 1024)); }
    void TearDown() override { filter_bank_free(&fb); }
};

// A long-type stream with the decoder's band table, every band coded.
std::unique_ptr<IcStream> stream(uint8_t sequence, uint8_t shape, uint8_t sf_index,
                                 OsselObjectType object_type, uint16_t n)
{
    // make_unique value-initialises the stream, so what is not set here, such as tns_data_present,
    // starts at zero; a case that wants TNS has to switch it on itself.
    auto ics = std::make_unique<IcStream>();
    ics->window_sequence = sequence;
    ics->window_shape = shape;
    // Must come before max_sfb is set, because it fills in num_swb, and also the swb_offset table
    // that the tests walk.
    compute_window_grouping(ics.get(), sf_index, object_type, n);
    ics->max_sfb = ics->num_swb;
    return ics;
}

}  // namespace

// Recomputes the estimate step by step for each case and compares it with what lt_prediction added
// to the spectrum. Selected bands may differ by rounding only, while all other bands must come
// back unchanged.
TEST_F(LtpTest, AddsTheTransformedHistoryAtTheLagInTheSelectedBands)
{
    struct Case {
        const char* name;
        OsselObjectType object_type;
        uint8_t sequence;
        uint8_t shape, shape_prev;
        uint16_t lag;
        uint8_t coef;
        bool tns;  // one order-1 TNS filter over every band
    };
    const Case cases[] = {
        {"lag 0: the last overlap, then zeros", LTP_TYPE, ONLY_LONG_SEQUENCE, 0, 0, 0, 3, false},
        {"lag N: the last output and overlap", LTP_TYPE, ONLY_LONG_SEQUENCE, 1, 0, 1024, 7, false},
        {"largest lag 2047 starts at history[1]", ER_LTP_TYPE, LONG_START_SEQUENCE, 1, 1, 2047, 0,
         false},
        {"long stop sequence", LTP_TYPE, LONG_STOP_SEQUENCE, 0, 1, 700, 5, false},
        {"estimate shaped by the frame's TNS", ER_LTP_TYPE, ONLY_LONG_SEQUENCE, 0, 0, 1500, 2,
         true},
        {"low delay, low-overlap window", LD_TYPE, ONLY_LONG_SEQUENCE, 1, 0, 1023, 4, false},
        {"low delay, sine window", LD_TYPE, ONLY_LONG_SEQUENCE, 0, 1, 300, 1, false},
    };
    for (const Case& c : cases) {
        // Low delay halves the frame, so its lags stay below 2 x 512 where the other cases go up
        // to 2047.
        const bool low_delay = c.object_type == LD_TYPE;
        const uint16_t n = low_delay ? 512 : 1024;
        const uint8_t sf_index = low_delay ? SF_48000 : SF_44100;
        auto ics = stream(c.sequence, c.shape, sf_index, c.object_type, n);
        if (c.tns) {
            // coef_res 1, code 3: k = sin(3 / (7.5 x 2 / pi)); the filter covers every band
            // up to the TNS band limit, upwards.
            ics->tns_data_present = 1;
            ics->tns.n_filt[0] = 1;
            ics->tns.coef_res[0] = 1;
            ics->tns.length[0][0] = ics->num_swb;
            ics->tns.order[0][0] = 1;
            ics->tns.coef[0][0][0] = 3;
        }
        LtpInfo ltp{};
        ltp.ltp_data_present = 1;
        ltp.ltp_lag = c.lag;
        ltp.ltp_coef = c.coef;
        // Where max_sfb exceeds MAX_LTP_SFB, the bands above the limit count as unused in the
        // comparison below, whatever their flags say. The flag pattern selects bands 0, 2, 3, 5, 6
        // and so on, which leaves 1, 4, 7 as gaps between selected ones.
        ltp.last_band = uint8_t(std::min<int>(ics->max_sfb, MAX_LTP_SFB));
        // Flags past last_band (at most 40) are set too: they must not count.
        for (int sfb = 0; sfb < MAX_SFB; ++sfb) ltp.ltp_long_used[sfb] = sfb % 3 != 1;

        const std::vector<float> history = dsp_reference::random_signal(4 * size_t(n), 7, 3000.0f);
        const std::vector<float> input = dsp_reference::random_signal(n, 8, 100.0f);
        // lt_prediction adds in place, so the untouched input is kept for the comparison.
        std::vector<float> spec = input;
        lt_prediction(ics.get(), &ltp, spec.data(), history.data(), &fb, c.shape, c.shape_prev,
                      sf_index, c.object_type, n);

        // The estimate: history from 2N - lag on, times the gain, through the forward
        // filter bank (tested on its own), then the TNS filter y[k] = x[k] + k1 x[k - 1].
        std::vector<float> x(2 * size_t(n));
        for (int i = 0; i < 2 * n; ++i) {
            // The window of 2N samples stays inside the 4N history for lags 0 to 2N. With N =
            // 1024, lag 0 reads entries 2048 to 4095 and lag 2047 reads 1 to 2048; with N = 512,
            // lag 1023 reads 1 to 1024.
            x[size_t(i)] = float(history[size_t(2 * n - c.lag + i)] * GAINS[c.coef]);
        }
        std::vector<float> transformed(2 * size_t(n));
        forward_filter_bank(&fb, c.sequence, c.shape, c.shape_prev, x.data(), transformed.data(),
                            c.object_type, n);
        // The transform buffer has 2N entries, but only the first N are spectral lines.
        std::vector<double> estimate(transformed.begin(), transformed.begin() + n);
        if (c.tns) {
            // The angle is 3 / 4.7746 = 0.6283, so k1 is about 0.5878.
            const double k1 = std::sin(3.0 / (7.5 * 0.6366197723675814));
            const int end = ics->swb_offset[std::min<int>(ics->max_sfb, 42)];
            for (int k = end - 1; k >= 1; --k) estimate[size_t(k)] += k1 * estimate[size_t(k - 1)];
        }
        double error = 0, energy = 0;
        for (int sfb = 0; sfb < ics->num_swb; ++sfb) {
            const bool used = sfb < ltp.last_band && ltp.ltp_long_used[sfb];
            for (int k = ics->swb_offset[sfb]; k < ics->swb_offset[sfb + 1]; ++k) {
                if (!used) {
                    // Exact equality, since nothing may be added to an unused band, not even a
                    // rounding error.
                    ASSERT_EQ(spec[size_t(k)], input[size_t(k)]) << c.name << " line " << k;
                    continue;
                }
                const double want = input[size_t(k)] + estimate[size_t(k)];
                // The error is measured against the energy of the estimate alone, not of the sum,
                // so a large input cannot hide a wrong estimate.
                error += (spec[size_t(k)] - want) * (spec[size_t(k)] - want);
                energy += estimate[size_t(k)] * estimate[size_t(k)];
            }
        }
        // Shows that the case selected some band with a non-zero estimate; otherwise the ratio
        // below would have no meaningful divisor.
        EXPECT_GT(energy, 0.0) << c.name;
        EXPECT_LT(std::sqrt(error / energy), 1e-5) << c.name;
    }
}

// Each case takes away one condition for prediction and keeps the other two, so each reason to
// skip is tested by itself. The spectrum must then equal the input exactly.
TEST_F(LtpTest, FramesWithoutAnEstimateAreLeftAlone)
{
    struct Case {
        const char* name;
        uint8_t sequence;
        uint8_t present;
        bool any_band;
    };
    const Case cases[] = {
        {"eight short windows", EIGHT_SHORT_SEQUENCE, 1, true},
        {"no LTP data", ONLY_LONG_SEQUENCE, 0, true},
        {"every band flag clear", ONLY_LONG_SEQUENCE, 1, false},
    };
    for (const Case& c : cases) {
        auto ics = stream(c.sequence, 0, SF_44100, LTP_TYPE, 1024);
        // ltp_coef stays 0, which is still a real gain (0.570829), so an estimate added by mistake
        // would show up in the spectrum.
        LtpInfo ltp{};
        ltp.ltp_data_present = c.present;
        ltp.ltp_lag = 512;
        ltp.last_band = MAX_LTP_SFB;
        for (int sfb = 0; sfb < MAX_LTP_SFB; ++sfb) ltp.ltp_long_used[sfb] = c.any_band;
        const std::vector<float> history = dsp_reference::random_signal(4096, 3, 3000.0f);
        const std::vector<float> input = dsp_reference::random_signal(1024, 4, 100.0f);
        std::vector<float> spec = input;
        lt_prediction(ics.get(), &ltp, spec.data(), history.data(), &fb, 0, 0, SF_44100, LTP_TYPE,
                      1024);
        EXPECT_EQ(spec, input) << c.name;
    }
}

// Fills the three buffers with values that tell their source and index, then checks every entry of
// the history after one update.
TEST(LtpUpdate, ShiftsTheHistoryByOneFrame)
{
    // Entries are tagged by origin: 1xxxx old history, 2xxxx time_out, 3xxxx overlap.
    struct Case {
        OsselObjectType object_type;
        uint16_t n;
        // For each quarter of the new history: 0..3 an old quarter, 4 the output, 5 the
        // overlap, 6 left as it was.
        int quarter[4];
    };
    // With N = 1024, history[0] becomes 11024 (old entry 1024), history[1024] becomes 20000,
    // history[2048] becomes 30000 and history[3072] keeps 13072. Low delay keeps two old quarters
    // instead: with N = 512, history[0] becomes 10512, history[512] 11024, history[1024] 20000 and
    // history[1536] 30000.
    const Case cases[] = {
        {LTP_TYPE, 1024, {1, 4, 5, 6}},
        {ER_LTP_TYPE, 1024, {1, 4, 5, 6}},
        {LD_TYPE, 512, {1, 2, 4, 5}},
    };
    for (const Case& c : cases) {
        const size_t n = c.n;
        // time_out holds 2N samples, of which only the first N may reach the history; a copy from
        // the second half would show as a tag of 20000 + N or more.
        std::vector<float> history(4 * n), time_out(2 * n), overlap(n);
        // The largest tag, 14095, stays below the 20000 range, and floats hold integers of this
        // size exactly, so the check can use equality.
        for (size_t i = 0; i < 4 * n; ++i) history[i] = float(10000 + i);
        for (size_t i = 0; i < 2 * n; ++i) time_out[i] = float(20000 + i);
        for (size_t i = 0; i < n; ++i) overlap[i] = float(30000 + i);
        // The update shifts history in place, so the old contents are copied first.
        const std::vector<float> old = history;
        lt_update_state(history.data(), time_out.data(), overlap.data(), c.n, c.object_type);
        for (int q = 0; q < 4; ++q) {
            for (size_t i = 0; i < n; ++i) {
                const int from = c.quarter[q];
                const float want = from < 4    ? old[from * n + i]
                                   : from == 4 ? time_out[i]
                                   : from == 5 ? overlap[i]
                                               : old[q * n + i];
                ASSERT_EQ(history[q * n + i], want)
                    << "object type " << int(c.object_type) << " quarter " << q << " entry " << i;
            }
        }
    }
}
