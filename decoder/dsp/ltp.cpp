// Long-term prediction: a scaled block of the channel's recent output, transformed by
// the forward filter bank and shaped by the frame's TNS filters, is added to the
// selected bands of the decoded spectrum.
#include "decoder/dsp/ltp.h"

#include "decoder/dsp/float_copy.h"
#include "decoder/dsp/tns.h"

namespace {

// Gain of each 3-bit ltp_coef index.
constexpr float ltp_codebook[8] = {0.570829f, 0.696616f, 0.813004f, 0.911304f,
                                   0.984900f, 1.067894f, 1.194601f, 1.369533f};

// Largest transform the estimate needs: 2 x 1024 samples.
constexpr int MAX_ESTIMATE = 2048;

}  // namespace

void lt_prediction(const IcStream* ics, const LtpInfo* ltp, float* spec, const float* history,
                   FilterBank* fb, uint8_t window_shape, uint8_t window_shape_prev,
                   uint8_t sf_index, OsselObjectType object_type, uint16_t frame_length)
{
    if (ics->window_sequence == EIGHT_SHORT_SEQUENCE || !ltp->ltp_data_present) return;
    const int n = frame_length;
    // The lag fields (11 bits, 10 for low delay) never reach below the history's start
    // for these frame lengths; a larger lag would, so it predicts nothing.
    if (ltp->ltp_lag > 2 * n) return;
    float x_est[MAX_ESTIMATE];
    float X_est[MAX_ESTIMATE];
    const float gain = ltp_codebook[ltp->ltp_coef & 7];
    const float* from = history + 2 * n - ltp->ltp_lag;
    for (int i = 0; i < 2 * n; ++i) x_est[i] = from[i] * gain;
    forward_filter_bank(fb, ics->window_sequence, window_shape, window_shape_prev, x_est, X_est,
                        object_type, frame_length);
    tns_encode_frame(ics, &ics->tns, sf_index, object_type, X_est, frame_length);
    const int last_band = ltp->last_band < ics->num_swb ? ltp->last_band : ics->num_swb;
    for (int sfb = 0; sfb < last_band; ++sfb) {
        if (!ltp->ltp_long_used[sfb]) continue;
        for (int k = ics->swb_offset[sfb]; k < ics->swb_offset[sfb + 1]; ++k) spec[k] += X_est[k];
    }
}

void lt_update_state(float* history, const float* time_out, const float* overlap,
                     uint16_t frame_length, OsselObjectType object_type)
{
    // The history slides down by a whole frame (n >= 4 values).
    const int n = frame_length;
    if (object_type == OsselObjectType::LD) {
        copy_floats(history, history + n, 2 * n);
        copy_floats(history + 2 * n, time_out, n);
        copy_floats(history + 3 * n, overlap, n);
    } else {
        copy_floats(history, history + n, n);
        copy_floats(history + n, time_out, n);
        copy_floats(history + 2 * n, overlap, n);
    }
}
