// Dynamic range control: the most recent dynamic_range_info of the stream and its
// application to a channel's spectrum.
#pragma once

#include <cstdint>

struct DrcInfo {
    uint8_t present;  // 1 once any fill element carried dynamic range data
    uint8_t num_bands;
    uint8_t pce_instance_tag;
    uint8_t excluded_chns_present;
    uint8_t band_top[17];
    uint8_t prog_ref_level;
    uint8_t dyn_rng_sgn[17];
    uint8_t dyn_rng_ctl[17];
    uint8_t exclude_mask[64];
    uint8_t additional_excluded_chns[64];
    float cut_factor;
    float boost_factor;
};

// Sets the defaults: nothing present, one band over the whole spectrum.
void drc_init(DrcInfo* drc, float cut_factor, float boost_factor);

// Multiplies the frame_length coefficients of spec band by band by their gains.
void drc_apply(DrcInfo* drc, float* spec, uint16_t frame_length);
