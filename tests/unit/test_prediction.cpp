// Main-profile prediction: the lattice predictor against a direct computation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "decoder/dsp/prediction.h"

namespace {

// Sampling frequency index 4 (44100 Hz): prediction band limit 40.
constexpr uint8_t SF_44100 = 4;
// Index 0 (96000 Hz): prediction band limit 33.
constexpr uint8_t SF_96000 = 0;

// A long window of `bands` bands of 4 lines, all coded, each predicted when predict is set.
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
    ics.pred.limit = bands < MAX_PRED_SFB ? bands : MAX_PRED_SFB;
    for (int i = 0; i < ics.pred.limit; ++i) ics.pred.prediction_used[i] = predict ? 1 : 0;
    return ics;
}

float from_bits(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

float truncate16(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return from_bits(bits & 0xFFFF0000u);
}

bool is_reset(const PredState& s)
{
    return s.r0 == 0 && s.r1 == 0 && s.COR0 == 0 && s.COR1 == 0 && s.VAR0 == 1 && s.VAR1 == 1;
}

}  // namespace

TEST(Prediction, FirstFramePassesThroughAndAdapts)
{
    const IcStream ics = long_stream(2, false);
    std::vector<PredState> state(8);
    reset_all_predictors(state.data(), 8);
    std::vector<float> spec = {3.0f, -2.0f, 0.5f, 0, 0, 0, 0, 7.0f};
    const auto input = spec;
    ic_prediction(&ics, spec.data(), state.data(), SF_44100, 8);
    EXPECT_EQ(spec, input);
    EXPECT_FLOAT_EQ(state[0].r0, 0.953125f * 3.0f);
    EXPECT_FLOAT_EQ(state[0].r1, 0.0f);
    EXPECT_FLOAT_EQ(state[0].VAR0, 0.5f * 9.0f + 0.90625f);
    EXPECT_FLOAT_EQ(state[0].COR0, 0.0f);
}

TEST(Prediction, MatchesTheLatticeRecursionToTheBit)
{
    // A decaying line, predicted in every frame: each output equals the recursion with
    // the state truncated to 16 bits, the quotient B / VAR and the estimate rounded to
    // 16 bits (flt_round), computed here step by step.
    IcStream ics = long_stream(1, true);
    std::vector<PredState> state(4);
    reset_all_predictors(state.data(), 4);
    float r0 = 0, r1 = 0, cor0 = 0, cor1 = 0, var0 = 1, var1 = 1;
    const auto coefficient = [](float cor, float var) {
        return var > 1.0f ? cor * flt_round(0.953125f / var) : 0.0f;
    };
    for (int frame = 0; frame < 12; ++frame) {
        const float x = 1000.0f * std::pow(0.8f, float(frame)) - 300.0f;
        std::vector<float> spec(4, x);
        ic_prediction(&ics, spec.data(), state.data(), SF_44100, 4);
        const float k1 = coefficient(cor0, var0);
        const float k2 = coefficient(cor1, var1);
        const float e0 = x + flt_round(k2 * r1 + k1 * r0);
        ASSERT_EQ(spec[0], e0) << frame;
        if (frame >= 2) {
            EXPECT_NE(spec[0], x) << "frame " << frame << " was not predicted";
        }
        const float e1 = e0 - k1 * r0;
        var0 = truncate16(0.5f * (r0 * r0 + e0 * e0) + 0.90625f * var0);
        cor0 = truncate16(r0 * e0 + 0.90625f * cor0);
        var1 = truncate16(0.5f * (r1 * r1 + e1 * e1) + 0.90625f * var1);
        cor1 = truncate16(r1 * e1 + 0.90625f * cor1);
        r1 = truncate16(0.953125f * (r0 - k1 * e0));
        r0 = truncate16(0.953125f * e0);
        EXPECT_EQ(state[0].VAR0, var0);
        EXPECT_EQ(state[0].COR1, cor1);
        EXPECT_EQ(state[0].r1, r1);
    }
}

TEST(Prediction, WhichLinesAdaptAndWhichArePredicted)
{
    // One frame on trained predictors (three earlier frames of 100 on every line), then
    // a frame of 100 again: a line that is predicted comes out above 100; a line that
    // adapts changes its state.
    struct Case {
        const char* name;
        bool predictor_data_present;
        int max_sfb;     // coded bands (of 36)
        int pred_limit;  // bands with a prediction_used flag
        int band;        // band looked at
        bool intensity;  // the band uses an intensity codebook in this stream
        bool predicted;
        bool adapts;
    };
    const Case cases[] = {
        {"predicted band", true, 36, 33, 5, false, true, true},
        {"no predictor data: adapts only", false, 36, 33, 5, false, false, true},
        {"above the flags: adapts only", true, 36, 3, 5, false, false, true},
        {"above max_sfb: adapts to zero", true, 4, 4, 5, false, false, true},
        {"intensity band: adapts to zero", true, 36, 33, 5, true, false, true},
        {"at the band limit: untouched", true, 36, 33, 33, false, false, false},
    };
    for (const Case& c : cases) {
        IcStream train = long_stream(36, false);
        std::vector<PredState> state(36 * 4);
        reset_all_predictors(state.data(), uint16_t(state.size()));
        for (int frame = 0; frame < 3; ++frame) {
            std::vector<float> spec(state.size(), 100.0f);
            ic_prediction(&train, spec.data(), state.data(), SF_96000, uint16_t(state.size()));
        }
        IcStream ics = long_stream(36, true);
        ics.predictor_data_present = c.predictor_data_present;
        ics.max_sfb = uint8_t(c.max_sfb);
        ics.pred.limit = uint8_t(c.pred_limit);
        if (c.intensity) ics.sfb_cb[0][c.band] = INTENSITY_HCB;
        const PredState before = state[4 * c.band];
        std::vector<float> spec(state.size(), 100.0f);
        if (c.max_sfb <= c.band) {
            for (size_t k = 4 * size_t(c.max_sfb); k < spec.size(); ++k) spec[k] = 0.0f;
        }
        const float input = spec[4 * c.band];
        ic_prediction(&ics, spec.data(), state.data(), SF_96000, uint16_t(state.size()));
        const PredState after = state[4 * c.band];
        EXPECT_EQ(spec[4 * c.band] != input, c.predicted) << c.name;
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before) != 0, c.adapts) << c.name;
        if (c.intensity || c.max_sfb <= c.band) {
            // Adapted to an empty line: the new r0 is A x 0.
            EXPECT_EQ(after.r0, 0.0f) << c.name;
        }
    }
}

TEST(Prediction, Resets)
{
    // Short windows reset everything.
    IcStream ics = long_stream(2, true);
    std::vector<PredState> state(8);
    reset_all_predictors(state.data(), 8);
    std::vector<float> spec(8, 5.0f);
    ic_prediction(&ics, spec.data(), state.data(), SF_44100, 8);
    EXPECT_FALSE(is_reset(state[0]));
    IcStream shorts = ics;
    shorts.window_sequence = EIGHT_SHORT_SEQUENCE;
    ic_prediction(&shorts, spec.data(), state.data(), SF_44100, 8);
    for (const PredState& s : state) EXPECT_TRUE(is_reset(s));

    // Group reset g resets lines g - 1, g - 1 + 30, ...; group 0 resets nothing; without
    // predictor data no group reset happens.
    const struct {
        bool predictor_data_present;
        uint8_t group;
        int first_reset;  // -1: none
    } groups[] = {{true, 30, 29}, {true, 1, 0}, {true, 0, -1}, {false, 30, -1}};
    for (const auto& g : groups) {
        std::vector<PredState> big(1024);
        for (auto& s : big) s = PredState{9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f};
        IcStream reset = long_stream(0, true);
        reset.predictor_data_present = g.predictor_data_present;
        reset.pred.predictor_reset = 1;
        reset.pred.predictor_reset_group_number = g.group;
        std::vector<float> none(1024, 0.0f);
        ic_prediction(&reset, none.data(), big.data(), SF_44100, 1024);
        for (int k = 0; k < 1024; ++k) {
            const bool expect = g.first_reset >= 0 && k % 30 == g.first_reset;
            EXPECT_EQ(is_reset(big[k]), expect) << int(g.group) << " line " << k;
        }
    }
}

TEST(Prediction, SilenceNeverMakesTheStateNonNumeric)
{
    IcStream ics = long_stream(1, true);
    std::vector<PredState> state(4);
    reset_all_predictors(state.data(), 4);
    std::vector<float> spec(4, 1000.0f);
    ic_prediction(&ics, spec.data(), state.data(), SF_44100, 4);
    for (int frame = 0; frame < 3000; ++frame) {
        std::vector<float> zero(4, 0.0f);
        ic_prediction(&ics, zero.data(), state.data(), SF_44100, 4);
        ASSERT_TRUE(std::isfinite(zero[0])) << frame;
    }
    EXPECT_TRUE(std::isfinite(state[0].VAR0));
    EXPECT_TRUE(std::isfinite(state[0].COR0));
    EXPECT_TRUE(std::isfinite(state[0].r1));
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
        {0x3F800000, 0x3F800000},                            // 1.0
        {0x3F808000, 0x3F810000},                            // 1.00390625 -> 1.0078125
        {0x3F807FFF, 0x3F800000}, {0xBF808000, 0xBF810000},  // negative: halves away from zero
        {0x3FFF8000, 0x40000000},                            // carry into the exponent
    };
    for (auto [in, out] : cases) {
        EXPECT_EQ(flt_round(from_bits(in)), from_bits(out)) << std::hex << in;
    }
}
