// Temporal noise shaping: coefficient decoding, limits, the filter walk against a direct
// double-precision filter, and encoding followed by decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "decoder/dsp/tns.h"
#include "tests/unit/dsp_reference.h"
#include "tests/unit/dsp_streams.h"

namespace {

using dsp_reference::random_signal;
using dsp_streams::long_stream;
using dsp_streams::SHORT_OFFSETS_44100;
using dsp_streams::short_stream;

// Dividing q by a scale times 2/pi is q * pi / (2 * scale), so the top code lands just short of a
// quarter turn: for 4 bits and q = 7, 7 / (7.5 * 2/pi) is 7 * pi / 15, and its sine is 0.9945.
// Reflection coefficients therefore stay inside (-1, 1), which keeps the all-pole filter stable.
constexpr double TWO_OVER_PI = 0.6366197723675814;

// 4-bit codes of reflection coefficients up to 0.74 in magnitude (q = 1, -2, 3, -3, 2,
// -1, 4, -4): filters of high order stay well conditioned in single precision.
constexpr uint8_t MODERATE_CODES[8] = {1, 14, 3, 13, 2, 15, 4, 12};

TEST(TnsDecodeCoef, CodesToReflectionCoefficients)
{
    struct Case {
        const char* name;
        uint8_t coef_res_bits;
        uint8_t coef_compress;
        uint8_t code;
        double want;  // the single reflection coefficient, lpc[1]
    };
    // Codes with the top bit set are negative and use half + 0.5 as the scale, the others half -
    // 0.5. The scale follows coef_res_bits even when the code is compressed: code 4 of a
    // compressed 4-bit set is -4 over 8.5, while the same code of a plain 3-bit set is -4 over
    // 4.5.
    const Case cases[] = {
        {"4 bits, code 8 is -8", 4, 0, 8, std::sin(-8 / (8.5 * TWO_OVER_PI))},
        {"4 bits, code 7", 4, 0, 7, std::sin(7 / (7.5 * TWO_OVER_PI))},
        {"4 bits, code 15 is -1", 4, 0, 15, std::sin(-1 / (8.5 * TWO_OVER_PI))},
        {"4 bits, code 0", 4, 0, 0, 0.0},
        {"3 bits, code 4 is -4", 3, 0, 4, std::sin(-4 / (4.5 * TWO_OVER_PI))},
        {"3 bits, code 3", 3, 0, 3, std::sin(3 / (3.5 * TWO_OVER_PI))},
        {"4 bits compressed to 3, code 4 is -4", 4, 1, 4, std::sin(-4 / (8.5 * TWO_OVER_PI))},
        {"4 bits compressed to 3, code 3", 4, 1, 3, std::sin(3 / (7.5 * TWO_OVER_PI))},
        {"3 bits compressed to 2, code 2 is -2", 3, 1, 2, std::sin(-2 / (4.5 * TWO_OVER_PI))},
        {"3 bits compressed to 2, code 1", 3, 1, 1, std::sin(1 / (3.5 * TWO_OVER_PI))},
    };
    for (const Case& c : cases) {
        // Room for the leading 1 and the 20 coefficients of the highest order the limits below
        // allow.
        float lpc[21];
        // With order 1 the conversion to direct form has nothing to combine, so lpc[1] is the
        // reflection coefficient itself.
        tns_decode_coef(1, c.coef_res_bits, c.coef_compress, &c.code, lpc);
        EXPECT_EQ(lpc[0], 1.0f) << c.name;
        // Exact equality: the decoder has to give the double-precision sine rounded once to float,
        // not a value near it.
        EXPECT_EQ(lpc[1], float(c.want)) << c.name;
    }
}

TEST(TnsDecodeCoef, EveryCodeIsTheDirectFormula)
{
    // Every code of every resolution and compression against sin(q / iqfac) computed at run
    // time (the volatile keeps the compiler from folding it with its own sin).
    volatile double two_over_pi = TWO_OVER_PI;
    for (uint8_t coef_res_bits = 3; coef_res_bits <= 4; ++coef_res_bits) {
        for (uint8_t coef_compress = 0; coef_compress <= 1; ++coef_compress) {
            // Bits that a code really takes, 2 to 4. Compression drops one bit of the code but not
            // the finer scale.
            const int s = coef_res_bits - coef_compress;
            for (int code = 0; code < (1 << s); ++code) {
                // Sign extension from s bits: with s = 4, code 12 is at least 8 and becomes 12 -
                // 16 = -4; with s = 2, code 2 becomes -2.
                const int q = code >= (1 << (s - 1)) ? code - (1 << s) : code;
                // Taken from coef_res_bits and not from s, because a compressed code keeps the
                // step size of its full resolution: 8 for 4 bits, 4 for 3 bits.
                const double half = std::exp2(coef_res_bits - 1);
                const double iqfac = (q >= 0 ? half - 0.5 : half + 0.5) * two_over_pi;
                const uint8_t c = uint8_t(code);
                float lpc[21];
                tns_decode_coef(1, coef_res_bits, coef_compress, &c, lpc);
                EXPECT_EQ(lpc[1], float(std::sin(q / iqfac)))
                    << int(coef_res_bits) << " bits, compress " << int(coef_compress) << ", code "
                    << code;
            }
        }
    }
}

TEST(TnsDecodeCoef, StepUpToDirectForm)
{
    // Order 3 from reflection coefficients k0, k1, k2:
    // a1 = k0 (1 + k1) + k2 k1, a2 = k1 + k2 k0 (1 + k1), a3 = k2.
    const uint8_t codes[3] = {5, 12, 2};  // 4-bit codes: 5, -4, 2
    const double k0 = std::sin(5 / (7.5 * TWO_OVER_PI));
    const double k1 = std::sin(-4 / (8.5 * TWO_OVER_PI));
    const double k2 = std::sin(2 / (7.5 * TWO_OVER_PI));
    float lpc[21];
    tns_decode_coef(3, 4, 0, codes, lpc);
    EXPECT_EQ(lpc[0], 1.0f);
    // The recursion adds one coefficient at a time. After k1 the set is k0 (1 + k1), k1; k2 then
    // adds k2 times the mirrored set to it. Here k0 = 0.866, k1 = -0.674 and k2 = 0.407, giving
    // about 0.0086, -0.559 and 0.407. Updating the set in place without saving the mirrored value
    // would already spoil a2.
    EXPECT_NEAR(lpc[1], k0 * (1 + k1) + k2 * k1, 1e-6);
    EXPECT_NEAR(lpc[2], k1 + k2 * k0 * (1 + k1), 1e-6);
    // The last coefficient is the last reflection coefficient unchanged, hence the tighter
    // tolerance.
    EXPECT_NEAR(lpc[3], k2, 1e-7);
}

TEST(TnsLimits, MaxOrderAndMaxBands)
{
    auto long_ics = long_stream(dsp_streams::uniform_long_offsets(), 16);
    auto short_ics = short_stream(SHORT_OFFSETS_44100, {8}, 14);
    struct OrderCase {
        uint8_t object_type;
        uint8_t long_order;
    };
    const OrderCase orders[] = {{0, 20}, {1, 12}, {2, 12}, {3, 20}, {17, 12}, {19, 20}, {23, 20}};
    for (const OrderCase& c : orders) {
        EXPECT_EQ(tns_max_order(long_ics.get(), 4, OsselObjectType(c.object_type)), c.long_order)
            << int(c.object_type);
        // With eight short windows the limit is 7 for each object type in the table, whatever its
        // long limit.
        EXPECT_EQ(tns_max_order(short_ics.get(), 4, OsselObjectType(c.object_type)), 7)
            << int(c.object_type);
    }
    struct BandCase {
        uint8_t sf_index;
        uint8_t object_type;
        bool short_windows;
        uint8_t want;
    };
    // The limit depends on the sampling index, the object type and the window length: index 4
    // gives type 1 42 bands for long windows and 14 for short ones, but type 23 only 32. A result
    // of 0, as for indexes 12 and 15, leaves no band to filter.
    const BandCase bands[] = {
        {4, 1, false, 42},  {4, 1, true, 14},  {4, 23, false, 32}, {3, 23, false, 31},
        {5, 23, false, 37}, {5, 0, false, 51}, {0, 1, true, 9},    {11, 1, false, 39},
        {2, 3, false, 34},  {0, 23, false, 0}, {12, 1, false, 0},  {15, 1, true, 0},
    };
    for (const BandCase& c : bands) {
        // The limit functions read the window length from the stream, so the stream selects the
        // long or short column.
        const IcStream* ics = c.short_windows ? short_ics.get() : long_ics.get();
        EXPECT_EQ(max_tns_sfb(ics, c.sf_index, OsselObjectType(c.object_type)), c.want)
            << int(c.sf_index) << " " << int(c.object_type) << " " << c.short_windows;
    }
}

// All-pole (decode) or all-zero (encode) filtering of lines [start, end) of x in
// direction dir, in double precision from the coefficients the decoder would use.
void reference_filter(std::vector<double>& x, int start, int end, int dir, const float* lpc,
                      int order, bool all_pole)
{
    const int size = end - start;
    std::vector<double> in(size), out(size);
    for (int m = 0; m < size; ++m) in[m] = x[dir ? end - 1 - m : start + m];
    for (int m = 0; m < size; ++m) {
        double y = in[m];
        // Stopping at m starts the filter with an empty history: lines outside the range never
        // feed into it, even where they hold signal.
        for (int j = 1; j <= order && j <= m; ++j) {
            // The two forms undo each other. With one coefficient a, encoding gives x[m] + a
            // x[m-1]; decoding subtracts a times its previous output, which is that same x[m-1]
            // recovered.
            y += (all_pole ? -lpc[j] * out[m - j] : lpc[j] * in[m - j]);
        }
        out[m] = y;
    }
    for (int m = 0; m < size; ++m) x[dir ? end - 1 - m : start + m] = out[m];
}

// Fills one filter slot and leaves n_filt, coef_res and coef_compress to the caller. The number of
// codes is not checked against the array, and it may differ from the order, as in the calls that
// pass none or share a longer list.
void set_filter(TnsInfo* tns, int w, int f, int length, int order, int direction,
                const std::vector<uint8_t>& codes)
{
    tns->length[w][f] = uint8_t(length);
    tns->order[w][f] = uint8_t(order);
    tns->direction[w][f] = uint8_t(direction);
    for (size_t i = 0; i < codes.size(); ++i) tns->coef[w][f][i] = codes[i];
}

TEST(TnsFrame, LongWindowFiltersMatchDirectFilter)
{
    // 44100 Hz, LC: max_tns_sfb 42, order limit 12. Sixteen bands of 64 lines, 14 coded.
    auto ics = long_stream(dsp_streams::uniform_long_offsets(), 14);
    // Without this flag the filters below would be ignored, as the "no TNS data" case further down
    // checks.
    ics->tns_data_present = 1;
    TnsInfo& tns = ics->tns;
    tns.n_filt[0] = 3;
    tns.coef_res[0] = 1;
    // Filter 0: bands 10..16, cut to 10..14 by max_sfb, downwards, order 25 -> 12.
    std::vector<uint8_t> codes0(25);
    for (int i = 0; i < 25; ++i) codes0[i] = MODERATE_CODES[i % 8];
    set_filter(&tns, 0, 0, 6, 25, 1, codes0);
    // Filter 1: order 0, skipped, but its bottom (8) still becomes the next top.
    set_filter(&tns, 0, 1, 2, 0, 0, {});
    // Filter 2: length beyond the bottom: bands 0..8, upwards, order 3.
    const std::vector<uint8_t> codes2 = {2, 9, 4};
    set_filter(&tns, 0, 2, 40, 3, 0, codes2);

    const std::vector<float> input = random_signal(1024, 17u, 1000.0f);
    for (bool all_pole : {true, false}) {
        std::vector<float> spec = input;
        if (all_pole) {
            tns_decode_frame(ics.get(), &tns, 4, OsselObjectType::LC, spec.data(), 1024);
        } else {
            tns_encode_frame(ics.get(), &tns, 4, OsselObjectType::LC, spec.data(), 1024);
        }
        std::vector<double> want(input.begin(), input.end());
        float lpc[21];
        // The order is limited before the conversion to direct form, so just the first 12 codes
        // count. Converting all 25 and dropping the tail would give different coefficients, since
        // each step changes the earlier ones.
        tns_decode_coef(12, 4, 0, codes0.data(), lpc);
        reference_filter(want, 640, 896, 1, lpc, 12, all_pole);
        tns_decode_coef(3, 4, 0, codes2.data(), lpc);
        // The two ranges do not overlap, so the reference may apply its filters in either order.
        reference_filter(want, 0, 512, 0, lpc, 3, all_pole);
        const dsp_reference::ErrorStats e = dsp_reference::compare(spec, want);
        EXPECT_LT(e.max_error, 1e-5 * e.rms_reference) << all_pole;
        // Lines outside every range are untouched.
        for (int k = 512; k < 640; ++k) ASSERT_EQ(spec[k], input[k]) << k;
        for (int k = 896; k < 1024; ++k) ASSERT_EQ(spec[k], input[k]) << k;
    }
}

TEST(TnsDecodeFrame, DirectionSetsTheFirstFilteredLine)
{
    // An impulse at the bottom line of the range: filtering upwards spreads it over the
    // range, filtering downwards reaches it last and leaves the rest zero.
    auto ics = long_stream(dsp_streams::uniform_long_offsets(), 16);
    ics->tns_data_present = 1;
    ics->tns.n_filt[0] = 1;
    ics->tns.coef_res[0] = 1;  // code 7: reflection coefficient 0.994, slow decay
    for (int direction : {0, 1}) {
        set_filter(&ics->tns, 0, 0, 2, 1, direction, {7});
        std::vector<float> spec(1024, 0.0f);
        spec[896] = 1.0f;  // band 14, the range's lowest line
        tns_decode_frame(ics.get(), &ics->tns, 4, OsselObjectType::LC, spec.data(), 1024);
        EXPECT_EQ(spec[896], 1.0f) << direction;
        EXPECT_EQ(spec[897] != 0.0f, direction == 0) << direction;
        EXPECT_EQ(spec[1023] != 0.0f, direction == 0) << direction;
    }
}

TEST(TnsDecodeFrame, ShortWindowsFilterEachWindow)
{
    // 44100 Hz short windows: max_tns_sfb 14, order limit 7; window w at w * 128.
    auto ics = short_stream(SHORT_OFFSETS_44100, {3, 5}, 12);
    ics->tns_data_present = 1;
    const std::vector<uint8_t> codes = {1, 14, 3, 13, 2, 15, 4, 12, 3};
    for (int w = 0; w < 8; ++w) {
        // Window 2 still gets filter data below, so the test shows that a count of zero wins over
        // data present in the slot.
        ics->tns.n_filt[w] = w == 2 ? 0 : 1;
        ics->tns.coef_res[w] = 1;
        // Side data belongs to the window, not to its group: windows of one group get different
        // lengths and directions. Nine codes are given but the order limit of 7 ignores the last
        // two.
        set_filter(&ics->tns, w, 0, 6 + w, 9, w % 2, codes);
    }
    const std::vector<float> input = random_signal(1024, 23u, 500.0f);
    std::vector<float> spec = input;
    tns_decode_frame(ics.get(), &ics->tns, 4, OsselObjectType::LC, spec.data(), 1024);

    std::vector<double> want(input.begin(), input.end());
    float lpc[21];
    tns_decode_coef(7, 4, 0, codes.data(), lpc);
    for (int w = 0; w < 8; ++w) {
        if (w == 2) continue;
        // top = 14 bands, bottom = 14 - (6 + w); both cut at max_sfb 12.
        const int bottom = std::max(14 - (6 + w), 0);
        // The band offsets count from the start of a window, so both ends need the window's own
        // base of w * 128.
        reference_filter(want, w * 128 + SHORT_OFFSETS_44100[std::min(bottom, 12)],
                         w * 128 + SHORT_OFFSETS_44100[12], w % 2, lpc, 7, true);
    }
    const dsp_reference::ErrorStats e = dsp_reference::compare(spec, want);
    EXPECT_LT(e.max_error, 1e-5 * e.rms_reference);
    for (int k = 256; k < 384; ++k) ASSERT_EQ(spec[k], input[k]) << "window 2 has no filter";
}

TEST(TnsDecodeFrame, NothingToFilter)
{
    struct Case {
        const char* name;
        uint8_t tns_data_present;
        uint8_t n_filt;
        uint8_t max_sfb;
    };
    // Each row disables the filter by one condition alone. In the last, bands 12 to 16 are both
    // cut to 10, which leaves an empty range.
    const Case cases[] = {
        {"no TNS data", 0, 1, 16},
        {"no filters", 1, 0, 16},
        {"range above max_sfb", 1, 1, 10},
    };
    for (const Case& c : cases) {
        auto ics = long_stream(dsp_streams::uniform_long_offsets(), c.max_sfb);
        ics->tns_data_present = c.tns_data_present;
        ics->tns.n_filt[0] = c.n_filt;
        set_filter(&ics->tns, 0, 0, 4, 5, 0, {3, 3, 3, 3, 3});  // bands 12..16
        const std::vector<float> input = random_signal(1024, 5u, 100.0f);
        std::vector<float> spec = input;
        tns_decode_frame(ics.get(), &ics->tns, 4, OsselObjectType::LC, spec.data(), 1024);
        EXPECT_EQ(spec, input) << c.name;
    }
}

TEST(TnsEncodeFrame, DecodingUndoesEncoding)
{
    for (OsselObjectType object_type :
         {OsselObjectType::MAIN, OsselObjectType::LC, OsselObjectType::LD}) {
        const bool low_delay = object_type == OsselObjectType::LD;
        const int n = low_delay ? 512 : 1024;
        std::vector<uint16_t> offsets;
        // 33 offsets bound 32 equal bands: 32 lines each for 1024, 16 each for 512.
        for (int i = 0; i <= 32; ++i) offsets.push_back(uint16_t(i * n / 32));
        auto ics = long_stream(offsets, 30);
        ics->tns_data_present = 1;
        ics->tns.n_filt[0] = 2;
        ics->tns.coef_res[0] = 1;
        // Order 20 (cut to 12 for LC) with q = 1, -2, 2, -1: |k| up to 0.41.
        const uint8_t mild[4] = {1, 14, 2, 15};
        std::vector<uint8_t> codes(20);
        for (int i = 0; i < 20; ++i) codes[i] = mild[i % 4];
        set_filter(&ics->tns, 0, 0, 12, 20, 0, codes);
        // Filter 0 covers bands 20 to 30 after the cut by max_sfb; this one takes bands 5 to 20
        // below it, using the first 8 of the shared codes.
        set_filter(&ics->tns, 0, 1, 15, 8, 1, codes);
        const std::vector<float> input = random_signal(size_t(n), 31u, 1000.0f);
        std::vector<float> spec = input;
        tns_encode_frame(ics.get(), &ics->tns, 4, object_type, spec.data(), uint16_t(n));
        // Without this check, an encoder and a decoder that both did nothing would pass the round
        // trip.
        EXPECT_NE(spec, input) << int(object_type);
        tns_decode_frame(ics.get(), &ics->tns, 4, object_type, spec.data(), uint16_t(n));
        const dsp_reference::ErrorStats e = dsp_reference::compare(spec, input);
        // Looser than the single-pass tests, as the rounding errors of encoding pass through the
        // recursive decoding filter.
        EXPECT_LT(e.max_error, 1e-4 * e.rms_reference) << int(object_type);
    }
}

TEST(TnsDecodeFrame, CorruptSideDataStaysInsideTheFrame)
{
    auto ics = short_stream(SHORT_OFFSETS_44100, {8}, 15);
    ics->tns_data_present = 1;
    ics->num_swb = MAX_SWB_OFFSETS - 1;
    // Offsets climb past the frame: band 11 already starts at 1100, beyond 1024 lines.
    for (int i = 0; i < MAX_SWB_OFFSETS; ++i) ics->swb_offset[i] = uint16_t(100 * i);
    for (int w = 0; w < 8; ++w) {
        ics->tns.n_filt[w] = 255;
        ics->tns.coef_res[w] = 200;
        for (int f = 0; f < MAX_TNS_FILTERS; ++f) {
            ics->tns.length[w][f] = 255;
            ics->tns.order[w][f] = 255;
            ics->tns.coef_compress[w][f] = 9;
            for (int i = 0; i < MAX_TNS_COEFS; ++i) ics->tns.coef[w][f][i] = 255;
        }
    }
    // Filtered lines may take whatever value the bad data yields, so just the margins on both
    // sides of the frame are checked.
    const int guard = 256;
    std::vector<float> buffer(1024 + 2 * guard, 1.0f);
    tns_decode_frame(ics.get(), &ics->tns, 5, OsselObjectType::MAIN, buffer.data() + guard, 1024);
    // The second pass reads the same bad data as one long window, so the offsets are measured
    // against the whole frame instead of 128 lines.
    ics->num_windows = 1;
    ics->window_sequence = ONLY_LONG_SEQUENCE;
    tns_encode_frame(ics.get(), &ics->tns, 5, OsselObjectType::MAIN, buffer.data() + guard, 1024);
    for (int i = 0; i < guard; ++i) {
        ASSERT_EQ(buffer[i], 1.0f);
        ASSERT_EQ(buffer[guard + 1024 + i], 1.0f);
    }
}

}  // namespace
