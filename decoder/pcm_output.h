// Conversion of the channels' time signals (16-bit scale floats) to interleaved PCM.
#pragma once

#include <ossel/decoder.h>

#include <cstdint>

// Interleaves frame_length samples of each of channels channels into out in
// output_format; an unknown format writes nothing. Returns out.
void* output_to_pcm(float* const* channel_data, void* out, uint8_t channels, uint16_t frame_length,
                    OsselOutputFormat output_format);
