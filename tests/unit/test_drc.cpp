/*
 * Checks the factors that dynamic range control multiplies into a spectrum. The gain tests start
 * from drc_init with both arguments 1.0, override single fields, then compare chosen spectral
 * lines with hand-computed factors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "decoder/drc.h"

namespace {

// Every line starts at 1.0, so each returned value is the gain applied there.
std::vector<float> apply(DrcInfo* drc, uint16_t n = 1024)
{
    std::vector<float> spec(n, 1.0f);
    drc_apply(drc, spec.data(), n);
    return spec;
}

}  // namespace

TEST(Drc, DefaultsSpanTheWholeSpectrum)
{
    DrcInfo drc;
    drc_init(&drc, 1.0f, 1.0f);
    EXPECT_EQ(drc.present, 0);
    EXPECT_EQ(drc.num_bands, 1);
    EXPECT_EQ(drc.band_top[0], 255);
    EXPECT_EQ(drc.dyn_rng_sgn[0], 1);
}

TEST(Drc, SingleBandGains)
{
    // The factor is 2^((ref - 80 ± ctl) / 24), minus when sgn is 1: ref 56 with ctl 0 gives 2^-1 =
    // 0.5.
    struct Case {
        uint8_t sgn, ctl, ref;
        float factor;
    } cases[] = {
        {1, 24, 80, 0.5f},  // cut by 6 dB
        {0, 48, 80, 4.0f},  // boost by 12 dB
        {1, 0, 56, 0.5f},
        {1, 0, 0, float(std::pow(2.0, -80.0 / 24.0))},
    };
    for (const auto& c : cases) {
        DrcInfo drc;
        drc_init(&drc, 1.0f, 1.0f);
        drc.dyn_rng_sgn[0] = c.sgn;
        drc.dyn_rng_ctl[0] = c.ctl;
        drc.prog_ref_level = c.ref;
        drc.band_top[0] = 7;  // ignored with one band: it always spans the spectrum
        const auto spec = apply(&drc);
        EXPECT_FLOAT_EQ(spec[0], c.factor);
        EXPECT_FLOAT_EQ(spec[1023], c.factor);
    }
}

TEST(Drc, BandsSplitTheSpectrumAndStayInsideIt)
{
    DrcInfo drc;
    drc_init(&drc, 1.0f, 1.0f);
    drc.prog_ref_level = 80;
    drc.num_bands = 3;
    // Tops count groups of four lines, inclusive: 7 ends the band before line (7 + 1) * 4 = 32.
    drc.band_top[0] = 7;
    drc.band_top[1] = 255;
    drc.band_top[2] = 100;  // not above the previous top: multiplies nothing
    drc.dyn_rng_sgn[0] = 1;
    drc.dyn_rng_ctl[0] = 24;
    drc.dyn_rng_sgn[1] = 0;
    drc.dyn_rng_ctl[1] = 24;
    drc.dyn_rng_sgn[2] = 0;
    drc.dyn_rng_ctl[2] = 96;
    const auto spec = apply(&drc);
    EXPECT_FLOAT_EQ(spec[31], 0.5f);
    EXPECT_FLOAT_EQ(spec[32], 2.0f);
    EXPECT_FLOAT_EQ(spec[1023], 2.0f);

    // A 512-line spectrum: the bands end with it.
    DrcInfo one;
    drc_init(&one, 1.0f, 1.0f);
    one.prog_ref_level = 80;
    std::vector<float> spec512(512 + 16, 1.0f);
    one.dyn_rng_ctl[0] = 24;
    drc_apply(&one, spec512.data(), 512);
    EXPECT_FLOAT_EQ(spec512[511], 0.5f);
    EXPECT_FLOAT_EQ(spec512[512], 1.0f);
}
