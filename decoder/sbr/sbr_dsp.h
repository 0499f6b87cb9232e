// The signal stages of SBR inside the decoder: QMF analysis and synthesis, high band
// generation and adjustment. Buffer slot i of SbrChannel::x_low / y and SbrScratch::x_high
// is QMF slot i - SBR_HF_ADJ of the SBR frame (slots 0..7 hold the previous frame's last
// eight).
#pragma once

#include "decoder/sbr/sbr.h"

// 32-band analysis of 32 slots of 32 core samples each into x_low slots 8..39 (the
// state's input history in channel->analysis).
void sbr_qmf_analysis(SbrChannel* channel, SbrScratch* scratch, const float* core);

// 64-band synthesis of slots slots: row l of x holds slot l's bands (re, im), the first
// `bands` of them used and the rest taken as zero; out receives 64 samples per slot (the
// state's v in channel->synthesis).
void sbr_qmf_synthesis(SbrChannel* channel, const SbrScratch* scratch,
                       const float (*x)[SBR_BANDS][2], int slots, int bands, float* out);

// High band of the frame's envelopes (buffer slots 2 t_E(0) + 2 .. 2 t_E(L) + 1) from
// the low band through the patches, with the chirp factors of the frame's inverse
// filtering modes (updating the channel's previous modes and factors).
void sbr_hf_generate(SbrChannel* channel, SbrScratch* scratch, const SbrFrequencyTables& t,
                     const SbrChannelData& d, bool reset);

// The covariance sums of the HF generation for low bands lo, lo + 4, ... four at a time
// (AVX; only where the processor has it): for each band k done, over n = 0 .. 37,
// r22[k] = sum |X(n)|^2, r12 + i i12 = sum X(n+1) X*(n), r02 + i i02 = sum X(n+2) X*(n),
// in double, summed in slot order. Returns the first band not done (lo when the build
// has no AVX form).
int sbr_covariance_avx(const SbrComplex (*x_low)[32], int lo, int hi, double* r22, double* r12,
                       double* i12, double* r02, double* i02);

// Envelope adjustment of the generated high band into channel->y over the same slots.
void sbr_hf_adjust(SbrChannel* channel, const SbrScratch* scratch, const SbrElement& element,
                   const SbrChannelData& d);
