// Interleaving of the channels' float time signals into the requested PCM format.
#include "decoder/pcm_output.h"

#include <cmath>
#include <cstring>

#include "decoder/decoder.h"

namespace {

// 2^24 - 2^15: adding it to a sample in -32768.5..32767.5 lands where floats are exactly
// the integers, so the sum's bit pattern minus this constant's is the rounded sample
// (halves to even under the default rounding mode).
constexpr float ROUNDING_BIAS = 16744448.0f;
constexpr int32_t ROUNDING_BIAS_BITS = 0x4B7F8000;

inline float clip_sample(float x)
{
    if (x > 32767.0f) return 32767.0f;
    if (!(x >= -32768.0f)) return -32768.0f;  // also catches NaN
    return x;
}

inline int16_t to_pcm16(float x)
{
    // Clipping first keeps the sum inside the exact-integer range for any input.
    const float s = clip_sample(x) + ROUNDING_BIAS;
    int32_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    return int16_t(bits - ROUNDING_BIAS_BITS);
}

// Scales a clipped sample and rounds halves away from zero; the scaled value needs more
// than a float's 24 mantissa bits, so the rounding is done in double.
inline int32_t to_pcm_scaled(float x, double scale)
{
    const double y = double(clip_sample(x)) * scale;
    return int32_t(y >= 0.0 ? std::floor(y + 0.5) : std::ceil(y - 0.5));
}

}  // namespace

void* output_to_pcm(float* const* channel_data, void* out, uint8_t channels,
                    uint16_t frame_length, uint8_t output_format)
{
    for (int ch = 0; ch < channels; ++ch) {
        const float* in = channel_data[ch];
        switch (output_format) {
        case FMT_16BIT: {
            int16_t* o = static_cast<int16_t*>(out) + ch;
            for (int i = 0; i < frame_length; ++i) o[i * channels] = to_pcm16(in[i]);
            break;
        }
        case FMT_24BIT: {
            int32_t* o = static_cast<int32_t*>(out) + ch;
            for (int i = 0; i < frame_length; ++i) o[i * channels] = to_pcm_scaled(in[i], 256.0);
            break;
        }
        case FMT_32BIT: {
            int32_t* o = static_cast<int32_t*>(out) + ch;
            for (int i = 0; i < frame_length; ++i)
                o[i * channels] = to_pcm_scaled(in[i], 65536.0);
            break;
        }
        case FMT_FLOAT: {
            float* o = static_cast<float*>(out) + ch;
            for (int i = 0; i < frame_length; ++i)
                o[i * channels] = clip_sample(in[i]) * (1.0f / 32768.0f);
            break;
        }
        default:
            return out;
        }
    }
    return out;
}
