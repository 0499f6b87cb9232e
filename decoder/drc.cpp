// Dynamic range control gains.
#include "decoder/drc.h"

#include <cmath>
#include <cstring>

void drc_init(DrcInfo* drc, float cut_factor, float boost_factor)
{
    // Zeroing also leaves prog_ref_level at 0, which drc_apply turns into a gain of 2^(-80/24),
    // about 0.1.
    std::memset(drc, 0, sizeof *drc);
    drc->cut_factor = cut_factor;
    drc->boost_factor = boost_factor;
    drc->num_bands = 1;
    drc->band_top[0] = 255;
    drc->dyn_rng_sgn[0] = 1;
    drc->dyn_rng_ctl[0] = 0;
}

void drc_apply(DrcInfo* drc, float* spec, uint16_t frame_length)
{
    // A lone band ignores its stored top: 255 gives 4 * 256 = 1024 coefficients, clipped to
    // frame_length below.
    if (drc->num_bands == 1) drc->band_top[0] = 255;
    // Gains are in 0.25 dB steps (2^(1/24) each); 80 steps are the 20 dB reference offset.
    constexpr double REFERENCE_LEVEL = 80.0;
    int bottom = 0;
    for (int b = 0; b < drc->num_bands && b < 17; ++b) {
        int top = 4 * (drc->band_top[b] + 1);
        if (top > frame_length) top = frame_length;  // bands end with the spectrum
        // Sign 1 attenuates, any other value amplifies: control 24 with cut_factor 0.5 gives g =
        // -12, a factor of about 0.71 when prog_ref_level is 80.
        const double g = drc->dyn_rng_sgn[b] == 1 ? -(drc->dyn_rng_ctl[b] * double(drc->cut_factor))
                                                  : drc->dyn_rng_ctl[b] * double(drc->boost_factor);
        const float factor = float(std::pow(2.0, g / 24.0) *
                                   std::pow(2.0, -(REFERENCE_LEVEL - drc->prog_ref_level) / 24.0));
        for (int k = bottom; k < top; ++k) spec[k] *= factor;
        bottom = top;
    }
}
