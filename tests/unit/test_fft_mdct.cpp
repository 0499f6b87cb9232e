// The complex FFT and the MDCT against their direct O(n^2) formulas in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "decoder/dsp/fft.h"
#include "decoder/dsp/fft_avx.h"
#include "decoder/dsp/mdct.h"
#include "tests/unit/dsp_reference.h"

namespace {

using dsp_reference::compare;
using dsp_reference::ErrorStats;
using dsp_reference::MdctKernel;
using dsp_reference::PI;
using dsp_reference::random_signal;

// D[m] = sum_j d[j] e^(sign 2 pi i j m / n), angles reduced exactly before the cosine.
std::vector<double> direct_dft(const std::vector<float>& d, int n, int sign)
{
    std::vector<double> out(2 * size_t(n));
    for (int m = 0; m < n; ++m) {
        double re = 0, im = 0;
        for (int j = 0; j < n; ++j) {
            const double a = sign * 2 * PI * double((long(j) * m) % n) / n;
            re += d[2 * j] * std::cos(a) - d[2 * j + 1] * std::sin(a);
            im += d[2 * j] * std::sin(a) + d[2 * j + 1] * std::cos(a);
        }
        out[2 * m] = re;
        out[2 * m + 1] = im;
    }
    return out;
}

struct FactorCase {
    uint16_t n;
    std::vector<uint16_t> factors;
};

TEST(CfftPlan, FactorsInPassOrder)
{
    const FactorCase cases[] = {
        {64, {4, 4, 4}}, {256, {4, 4, 4, 4}}, {512, {2, 4, 4, 4, 4}},
        {60, {3, 4, 5}}, {240, {3, 4, 4, 5}}, {480, {2, 3, 4, 4, 5}},
        {2, {2}},        {8, {2, 4}},         {30, {2, 3, 5}},
    };
    for (const FactorCase& c : cases) {
        FftPlan plan;
        ASSERT_TRUE(cfft_init(&plan, c.n)) << c.n;
        EXPECT_EQ(plan.n, c.n);
        EXPECT_EQ(plan.factors[0], c.n);
        ASSERT_EQ(plan.factors[1], c.factors.size()) << c.n;
        std::vector<uint16_t> got(plan.factors + 2, plan.factors + 2 + c.factors.size());
        EXPECT_EQ(got, c.factors) << c.n;
        cfft_free(&plan);
        cfft_free(&plan);  // a second release does nothing
        EXPECT_EQ(plan.work, nullptr);
    }
}

TEST(CfftPlan, RejectsLengthsWithoutButterflies)
{
    for (uint16_t n : {uint16_t(0), uint16_t(7), uint16_t(14), uint16_t(44), uint16_t(1022)}) {
        FftPlan plan;
        EXPECT_FALSE(cfft_init(&plan, n)) << n;
        EXPECT_EQ(plan.work, nullptr);
        EXPECT_EQ(plan.twiddles, nullptr);
        cfft_free(&plan);
    }
}

TEST(Cfft, MatchesDirectDftBothDirections)
{
    for (int n : {64, 256, 512, 60, 240, 480, 8, 30}) {
        FftPlan plan;
        ASSERT_TRUE(cfft_init(&plan, uint16_t(n)));
        const std::vector<float> input = random_signal(2 * size_t(n), n, 1000.0f);
        for (int sign : {+1, -1}) {
            std::vector<float> data = input;
            auto* d = reinterpret_cast<Complex*>(data.data());
            if (sign > 0) {
                cfft_backward(&plan, d);
            } else {
                cfft_forward(&plan, d);
            }
            const ErrorStats e = compare(data, direct_dft(input, n, sign));
            EXPECT_LT(e.rms_error, 1e-6 * e.rms_reference) << "n " << n << " sign " << sign;
            EXPECT_LT(e.max_error, 5e-6 * e.rms_reference) << "n " << n << " sign " << sign;
        }
        cfft_free(&plan);
    }
}

// Both forms of every plan, direct DFT included above: with the AVX passes (where the
// processor has them) and without, the results are the same to the bit, in both
// directions, for every length (the filter banks' 64 and 512 have AVX passes).
TEST(Cfft, AvxAndSsePassesGiveTheSameBits)
{
    FftPlan probe;
    ASSERT_TRUE(cfft_init(&probe, 512));
    EXPECT_EQ(probe.use_avx, fft_avx_supported());
    cfft_free(&probe);
    for (int n : {64, 256, 512, 60, 480}) {
        FftPlan plan;
        ASSERT_TRUE(cfft_init(&plan, uint16_t(n)));
        const std::vector<float> input = random_signal(2 * size_t(n), 31u + n, 1000.0f);
        for (int sign : {+1, -1}) {
            std::vector<float> result[2];
            for (int avx = 0; avx < 2; ++avx) {
                plan.use_avx = avx == 1 && fft_avx_supported();
                std::vector<float> data = input;
                const float* out = sign > 0 ? cfft_backward_split(&plan, data.data())
                                            : cfft_forward_split(&plan, data.data());
                result[avx].assign(out, out + 2 * n);
            }
            EXPECT_EQ(result[0], result[1]) << "n " << n << " sign " << sign;
        }
        cfft_free(&plan);
    }
}

// The transform run in two parts (passes before and from a split point, with the first
// part's result copied out as a caller that runs passes of its own would hold it) gives
// the whole transform's bits, at every split point, with and without the AVX passes.
TEST(Cfft, PassesRunInPartsGiveTheWholeTransform)
{
    for (int n : {64, 256, 512, 60, 480}) {
        FftPlan plan;
        ASSERT_TRUE(cfft_init(&plan, uint16_t(n)));
        const std::vector<float> input = random_signal(2 * size_t(n), 43u + n, 1000.0f);
        for (int avx = 0; avx < 2; ++avx) {
            plan.use_avx = avx == 1 && fft_avx_supported();
            std::vector<float> data = input;
            const float* whole = cfft_backward_split(&plan, data.data());
            const std::vector<float> want(whole, whole + 2 * n);
            for (int split = 0; split <= plan.factors[1]; ++split) {
                std::vector<float> part = input;
                const float* first = cfft_backward_split_passes(&plan, part.data(), 0, split);
                std::vector<float> held(first, first + 2 * n);
                const float* rest =
                    cfft_backward_split_passes(&plan, held.data(), split, plan.factors[1]);
                EXPECT_EQ(std::vector<float>(rest, rest + 2 * n), want)
                    << "n " << n << " split " << split << " avx " << avx;
            }
        }
        cfft_free(&plan);
    }
}

TEST(Cfft, BackwardThenForwardScalesByN)
{
    for (int n : {64, 512, 480}) {
        FftPlan plan;
        ASSERT_TRUE(cfft_init(&plan, uint16_t(n)));
        const std::vector<float> input = random_signal(2 * size_t(n), 7u + n, 1.0f);
        std::vector<float> data = input;
        auto* d = reinterpret_cast<Complex*>(data.data());
        cfft_backward(&plan, d);
        cfft_forward(&plan, d);
        std::vector<double> want(input.begin(), input.end());
        for (double& v : want) v *= n;
        const ErrorStats e = compare(data, want);
        EXPECT_LT(e.max_error, 2e-6 * n) << n;
        cfft_free(&plan);
    }
}

class MdctLength : public ::testing::TestWithParam<uint16_t> {};

TEST_P(MdctLength, InverseMatchesDirectFormula)
{
    const uint16_t n = GetParam();
    MdctPlan plan;
    ASSERT_TRUE(mdct_init(&plan, n));
    const MdctKernel kernel(n);
    const std::vector<float> X = random_signal(n / 2, n, 3000.0f);
    std::vector<float> x(n, 12345.0f);
    mdct_inverse(&plan, X.data(), x.data());
    const ErrorStats e = compare(x, dsp_reference::imdct(X, kernel));
    EXPECT_LT(e.rms_error, 1e-6 * e.rms_reference);
    EXPECT_LT(e.max_error, 5e-6 * e.rms_reference);

    // A single coefficient gives the basis function (2/N) cos(pi (t + n0) / N) for k = 0,
    // with the standard's positive sign.
    std::vector<float> unit(n / 2, 0.0f);
    unit[0] = 1.0f;
    mdct_inverse(&plan, unit.data(), x.data());
    for (int t = 0; t < n; t += 37) {
        EXPECT_NEAR(x[t], 2.0 / n * kernel(t, 0), 1e-8) << t;
    }
    mdct_free(&plan);
    mdct_free(&plan);
}

TEST_P(MdctLength, ForwardMatchesDirectFormulaWithNegatedMirror)
{
    const uint16_t n = GetParam();
    MdctPlan plan;
    ASSERT_TRUE(mdct_init(&plan, n));
    const MdctKernel kernel(n);
    const std::vector<float> x = random_signal(n, 3u * n, 3000.0f);
    std::vector<float> X(n, 12345.0f);
    mdct_forward(&plan, x.data(), X.data());
    const std::vector<float> lower(X.begin(), X.begin() + n / 2);
    const ErrorStats e = compare(lower, dsp_reference::mdct(x, kernel));
    EXPECT_LT(e.rms_error, 1e-6 * e.rms_reference);
    EXPECT_LT(e.max_error, 5e-6 * e.rms_reference);
    for (int j = 0; j < n / 2; ++j) {
        ASSERT_EQ(X[n / 2 + j], -X[n / 2 - 1 - j]) << j;
    }
    mdct_free(&plan);
}

TEST_P(MdctLength, ForwardThenInverseGivesTheAliasedInput)
{
    // IMDCT(MDCT(x)) = x minus its mirror in the first half and plus it in the second:
    // y[t] = x[t] - x[N/2 - 1 - t] for t < N/2, y[t] = x[t] + x[3N/2 - 1 - t] above.
    const uint16_t n = GetParam();
    MdctPlan plan;
    ASSERT_TRUE(mdct_init(&plan, n));
    const std::vector<float> x = random_signal(n, 5u * n, 1000.0f);
    std::vector<float> X(n), y(n);
    mdct_forward(&plan, x.data(), X.data());
    mdct_inverse(&plan, X.data(), y.data());
    std::vector<double> want(n);
    for (int t = 0; t < n / 2; ++t) want[t] = double(x[t]) - x[n / 2 - 1 - t];
    for (int t = n / 2; t < n; ++t) want[t] = double(x[t]) + x[3 * n / 2 - 1 - t];
    const ErrorStats e = compare(y, want);
    EXPECT_LT(e.max_error, 2e-5 * e.rms_reference);
    mdct_free(&plan);
}

TEST_P(MdctLength, WindowedInverseMatchesDirectFormulaAndTheUnwindowedTransform)
{
    // out[t] = overlap[t] + x[t] rise[t], out[h + t] = new overlap[t] = x[h + t] fall[t],
    // x the inverse transform (h = N/2): against the direct formula in double, and value
    // for value against mdct_inverse windowed in single precision.
    const uint16_t n = GetParam();
    const int h = n / 2;
    MdctPlan plan;
    ASSERT_TRUE(mdct_init(&plan, n));
    const MdctKernel kernel(n);
    const std::vector<float> X = random_signal(h, 11u * n, 3000.0f);
    const std::vector<float> rise = random_signal(h, 13u * n, 1.0f);
    const std::vector<float> fall = random_signal(h, 17u * n, 1.0f);
    const std::vector<float> old_overlap = random_signal(h, 19u * n, 500.0f);
    std::vector<float> overlap = old_overlap;
    std::vector<float> out(n, 12345.0f);
    mdct_inverse_overlap(&plan, X.data(), rise.data(), fall.data(), overlap.data(), out.data());

    const std::vector<double> x = dsp_reference::imdct(X, kernel);
    std::vector<double> want(n);
    for (int t = 0; t < h; ++t) {
        want[t] = old_overlap[t] + x[t] * rise[t];
        want[h + t] = x[h + t] * fall[t];
    }
    const ErrorStats e = compare(out, want);
    EXPECT_LT(e.rms_error, 1e-6 * e.rms_reference);
    EXPECT_LT(e.max_error, 5e-6 * e.rms_reference);

    std::vector<float> xf(n);
    mdct_inverse(&plan, X.data(), xf.data());
    for (int t = 0; t < h; ++t) {
        ASSERT_EQ(out[t], old_overlap[t] + xf[t] * rise[t]) << t;
        ASSERT_EQ(out[h + t], xf[h + t] * fall[t]) << t;
        ASSERT_EQ(overlap[t], out[h + t]) << t;
    }
    mdct_free(&plan);
}

TEST_P(MdctLength, AvxAndSseStepsGiveTheSameBits)
{
    // Both inverse forms with and without the AVX steps (where the processor has them).
    const uint16_t n = GetParam();
    const int h = n / 2;
    MdctPlan plan;
    ASSERT_TRUE(mdct_init(&plan, n));
    const std::vector<float> X = random_signal(h, 23u * n, 3000.0f);
    const std::vector<float> rise = random_signal(h, 29u * n, 1.0f);
    const std::vector<float> fall = random_signal(h, 37u * n, 1.0f);
    const std::vector<float> old_overlap = random_signal(h, 41u * n, 500.0f);
    std::vector<float> x[2], out[2], overlap[2];
    for (int avx = 0; avx < 2; ++avx) {
        plan.fft.use_avx = avx == 1 && fft_avx_supported();
        x[avx].assign(n, 0.0f);
        mdct_inverse(&plan, X.data(), x[avx].data());
        out[avx].assign(n, 0.0f);
        overlap[avx] = old_overlap;
        mdct_inverse_overlap(&plan, X.data(), rise.data(), fall.data(), overlap[avx].data(),
                             out[avx].data());
    }
    EXPECT_EQ(x[0], x[1]);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(overlap[0], overlap[1]);
    mdct_free(&plan);
}

TEST_P(MdctLength, InverseIsItsScalarStepsBitForBit)
{
    // The vector forms (which run the FFT's first and last passes inside the rotations)
    // give the bits of the plain steps in single precision: z = s (a r_im - b r_re) +
    // i s (b r_im + a r_re) with a = X[N/2 - 1 - 2k], b = X[2k], s = -2/N, r the plan's
    // twiddles; the FFT; y = f rotated likewise; x reordered from y. So every processor,
    // with or without vectors, gives the same samples.
    const uint16_t n = GetParam();
    const int n2 = n / 2, n4 = n / 4, n8 = n / 8;
    MdctPlan plan;
    ASSERT_TRUE(mdct_init(&plan, n));
    const std::vector<float> X = random_signal(n2, 47u * n, 3000.0f);
    const float* r_re = plan.sincos;
    const float* r_im = plan.sincos + n4;
    const float s = float(-2.0 / n);
    std::vector<float> z(2 * size_t(n4));
    for (int k = 0; k < n4; ++k) {
        const float a = X[n2 - 1 - 2 * k];
        const float b = X[2 * k];
        z[k] = s * (a * r_im[k] - b * r_re[k]);
        z[n4 + k] = s * (b * r_im[k] + a * r_re[k]);
    }
    FftPlan fft;
    ASSERT_TRUE(cfft_init(&fft, uint16_t(n4)));
    const float* f = cfft_backward_split(&fft, z.data());
    std::vector<float> y_re(n4), y_im(n4);
    for (int k = 0; k < n4; ++k) {
        y_re[k] = f[k] * r_im[k] - f[n4 + k] * r_re[k];
        y_im[k] = f[n4 + k] * r_im[k] + f[k] * r_re[k];
    }
    std::vector<float> want(n);
    for (int k = 0; k < n8; ++k) {
        want[2 * k] = -y_im[n8 + k];
        want[2 * k + 1] = y_re[n8 - 1 - k];
        want[n4 + 2 * k] = -y_re[k];
        want[n4 + 2 * k + 1] = y_im[n4 - 1 - k];
        want[n2 + 2 * k] = -y_re[n8 + k];
        want[n2 + 2 * k + 1] = y_im[n8 - 1 - k];
        want[3 * n4 + 2 * k] = y_im[k];
        want[3 * n4 + 2 * k + 1] = -y_re[n4 - 1 - k];
    }
    for (int avx = 0; avx < 2; ++avx) {
        plan.fft.use_avx = avx == 1 && fft_avx_supported();
        std::vector<float> x(n, 12345.0f);
        mdct_inverse(&plan, X.data(), x.data());
        EXPECT_EQ(x, want) << "avx " << avx;
    }
    cfft_free(&fft);
    mdct_free(&plan);
}

INSTANTIATE_TEST_SUITE_P(Lengths, MdctLength,
                         ::testing::Values(uint16_t(256), uint16_t(1024), uint16_t(2048),
                                           uint16_t(240), uint16_t(1920)));

TEST(MdctPlan, RejectsLengthsNotMultipleOfEight)
{
    for (uint16_t n : {uint16_t(0), uint16_t(4), uint16_t(100), uint16_t(1028)}) {
        MdctPlan plan;
        EXPECT_FALSE(mdct_init(&plan, n)) << n;
        EXPECT_EQ(plan.sincos, nullptr);
        mdct_free(&plan);
    }
}

}  // namespace
