// Long-term prediction for the LTP, ER LTP and Low Delay object types.
#pragma once

#include <cstdint>

#include "decoder/dsp/filter_bank.h"
#include "decoder/syntax/ics.h"

void lt_prediction(const IcStream* ics, const LtpInfo* ltp, float* spec, const float* history,
                   FilterBank* fb, uint8_t window_shape, uint8_t window_shape_prev,
                   uint8_t sf_index, OsselObjectType object_type, uint16_t frame_length);

void lt_update_state(float* history, const float* time_out, const float* overlap,
                     uint16_t frame_length, OsselObjectType object_type);
