// Main-profile prediction: the lattice predictor against a direct computation.
#include "decoder/dsp/prediction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

IcStream long_stream(uint8_t bands, bool predict)
{
    IcStream ics{};
    ics.window_sequence = ONLY_LONG_SEQUENCE;
    ics.num_window_groups = 1;
    ics.window_group_length[0] = 1;
    ics.num_swb = bands;
    ics.max_sfb = bands;
    for (int i = 0; i <= bands; ++i) ics.swb_offset[i] = uint16_t(4 * i);
    ics.predictor_data_present = predict ? 1 : 0;
    ics.pred.limit = bands;
    for (int i = 0; i < bands; ++i) ics.pred.prediction_used[i] = predict ? 1 : 0;
    return ics;
}

float from_bits(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

TEST(Prediction, FirstFramePassesThroughAndAdapts)
{
    const IcStream ics = long_stream(2, false);
    std::vector<PredState> state(8);
    reset_all_predictors(state.data(), 8);
    std::vector<float> spec = {3.0f, -2.0f, 0.5f, 0, 0, 0, 0, 7.0f};
    const auto input = spec;
    ic_prediction(&ics, spec.data(), state.data(), 8);
    EXPECT_EQ(spec, input);
    EXPECT_FLOAT_EQ(state[0].r0, 0.953125f * 3.0f);
    EXPECT_FLOAT_EQ(state[0].r1, 0.0f);
    EXPECT_FLOAT_EQ(state[0].VAR0, 0.5f * 9.0f + 0.90625f);
    EXPECT_FLOAT_EQ(state[0].COR0, 0.0f);
}

TEST(Prediction, PredictsFromTheTwoPreviousFrames)
{
    // Three frames of a constant line: the third adds the lattice estimate computed
    // directly from the recursion.
    IcStream ics = long_stream(1, true);
    std::vector<PredState> state(4);
    reset_all_predictors(state.data(), 4);
    float r0 = 0, r1 = 0, cor0 = 0, cor1 = 0, var0 = 1, var1 = 1;
    for (int frame = 0; frame < 5; ++frame) {
        std::vector<float> spec(4, 100.0f);
        ic_prediction(&ics, spec.data(), state.data(), 4);
        const float k1 = cor0 / var0 * 0.953125f;
        const float k2 = cor1 / var1 * 0.953125f;
        const double pred = double(k2) * r1 + double(k1) * r0;
        // The estimate is rounded to 8 significant bits before it is added.
        EXPECT_NEAR(spec[0], 100.0 + pred, std::fabs(pred) / 128.0 + 1e-4) << frame;
        const float e0 = spec[0];
        const float e1 = e0 - k1 * r0;
        var0 = 0.5f * (r0 * r0 + e0 * e0) + 0.90625f * var0;
        cor0 = r0 * e0 + 0.90625f * cor0;
        var1 = 0.5f * (r1 * r1 + e1 * e1) + 0.90625f * var1;
        cor1 = r1 * e1 + 0.90625f * cor1;
        r1 = 0.953125f * (r0 - k1 * e0);
        r0 = 0.953125f * e0;
    }
}

TEST(Prediction, ResetsAndLimits)
{
    // Short windows reset everything; bands at and above the limit keep their state.
    IcStream ics = long_stream(2, false);
    ics.pred.limit = 1;
    std::vector<PredState> state(8);
    reset_all_predictors(state.data(), 8);
    std::vector<float> spec(8, 5.0f);
    ic_prediction(&ics, spec.data(), state.data(), 8);
    EXPECT_NE(state[0].r0, 0.0f);
    EXPECT_EQ(state[4].r0, 0.0f);
    EXPECT_EQ(state[4].VAR0, 1.0f);

    IcStream shorts = ics;
    shorts.window_sequence = EIGHT_SHORT_SEQUENCE;
    ic_prediction(&shorts, spec.data(), state.data(), 8);
    EXPECT_EQ(state[0].r0, 0.0f);
    EXPECT_EQ(state[0].VAR0, 1.0f);

    // Group reset 30 resets lines 29, 59, ... ; group 0 resets nothing.
    std::vector<PredState> big(1024);
    for (auto& s : big) s.r0 = 9.0f;
    IcStream reset = long_stream(0, true);
    reset.pred.predictor_reset = 1;
    reset.pred.predictor_reset_group_number = 30;
    std::vector<float> none(1024, 0.0f);
    ic_prediction(&reset, none.data(), big.data(), 1024);
    for (int k = 0; k < 1024; ++k) EXPECT_EQ(big[k].r0, (k % 30 == 29) ? 0.0f : 9.0f) << k;
}

TEST(Prediction, SilenceNeverMakesTheStateNonNumeric)
{
    IcStream ics = long_stream(1, true);
    std::vector<PredState> state(4);
    reset_all_predictors(state.data(), 4);
    std::vector<float> spec(4, 1000.0f);
    ic_prediction(&ics, spec.data(), state.data(), 4);
    for (int frame = 0; frame < 3000; ++frame) {
        std::vector<float> zero(4, 0.0f);
        ic_prediction(&ics, zero.data(), state.data(), 4);
        ASSERT_TRUE(std::isfinite(zero[0])) << frame;
    }
    EXPECT_TRUE(std::isfinite(state[0].VAR0));
    EXPECT_TRUE(std::isfinite(state[0].COR0));
}

TEST(Prediction, NoiseBandsAreReset)
{
    IcStream ics = long_stream(2, false);
    ics.sfb_cb[0][1] = NOISE_HCB;
    std::vector<PredState> state(8);
    for (auto& s : state) s.r0 = 2.0f;
    pns_reset_pred_state(&ics, state.data());
    EXPECT_EQ(state[0].r0, 2.0f);
    EXPECT_EQ(state[4].r0, 0.0f);
    EXPECT_EQ(state[7].VAR1, 1.0f);
}

TEST(Prediction, FltRoundKeepsEightSignificantBits)
{
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x3F800000, 0x3F800000},  // 1.0
        {0x3F808000, 0x3F810000},  // 1.00390625 -> 1.0078125
        {0x3F807FFF, 0x3F800000},
        {0xBF808000, 0xBF810000},  // negative: halves away from zero
        {0x3FFF8000, 0x40000000},  // carry into the exponent
    };
    for (auto [in, out] : cases) {
        EXPECT_EQ(flt_round(from_bits(in)), from_bits(out)) << std::hex << in;
    }
}
