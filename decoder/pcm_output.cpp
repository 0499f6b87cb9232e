// Interleaving of the channels' float time signals into the requested PCM format. Four
// samples per step with SSE2 where the compiler offers it; the scalar form below gives
// the same values and handles the tail of a frame.
#include "decoder/pcm_output.h"

#include <ossel/decoder.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define OSSEL_PCM_SSE2 1
#endif

namespace {

// 2^24 - 2^15: adding it to a sample in -32768.5..32767.5 lands where floats are exactly
// the integers, so the sum's bit pattern minus this constant's is the rounded sample
// (halves to even under the default rounding mode).
constexpr float ROUNDING_BIAS = 16744448.0f;
constexpr int32_t ROUNDING_BIAS_BITS = 0x4B7F8000;
// Scales of the integer formats: 24 bits hold the 16-bit scale times 2^8, 32 bits 2^16.
constexpr float SCALE_24 = 256.0f;
constexpr float SCALE_32 = 65536.0f;
constexpr float SCALE_FLOAT = 1.0f / 32768.0f;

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

// Scales a clipped sample by a power of two (exact) and rounds halves away from zero.
// |y| < 2^31, so truncation toward zero fits an int32, and y minus its truncation is
// exact: the fraction decides the rounding without double precision.
inline int32_t to_pcm_scaled(float x, float scale)
{
    const float y = clip_sample(x) * scale;
    const int32_t t = int32_t(y);
    const float fraction = y - float(t);
    return t + (fraction >= 0.5f ? 1 : 0) - (fraction <= -0.5f ? 1 : 0);
}

#if OSSEL_PCM_SSE2
// The same operations on four samples. max returns its second operand for a NaN, so
// NaN clips to -32768 as in the scalar form.
inline __m128 clip4(__m128 x)
{
    return _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-32768.0f)), _mm_set1_ps(32767.0f));
}

// Only the lower clip: above 32767 the sum stays a positive float whose bit pattern grows
// with it, so the result exceeds 32767 and the 16-bit packing (saturating) gives 32767, as
// clipping first would. The lower clip keeps the sum positive (and takes NaN).
inline __m128i pcm16_4(const float* in)
{
    const __m128 low = _mm_max_ps(_mm_loadu_ps(in), _mm_set1_ps(-32768.0f));
    const __m128 s = _mm_add_ps(low, _mm_set1_ps(ROUNDING_BIAS));
    return _mm_sub_epi32(_mm_castps_si128(s), _mm_set1_epi32(ROUNDING_BIAS_BITS));
}

inline __m128i scaled4(const float* in, float scale)
{
    const __m128 y = _mm_mul_ps(clip4(_mm_loadu_ps(in)), _mm_set1_ps(scale));
    const __m128i t = _mm_cvttps_epi32(y);
    const __m128 fraction = _mm_sub_ps(y, _mm_cvtepi32_ps(t));
    // Comparison masks are -1 where true.
    const __m128i up = _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f)));
    const __m128i down = _mm_castps_si128(_mm_cmple_ps(fraction, _mm_set1_ps(-0.5f)));
    return _mm_add_epi32(_mm_sub_epi32(t, up), down);
}

inline __m128i float4(const float* in)
{
    return _mm_castps_si128(_mm_mul_ps(clip4(_mm_loadu_ps(in)), _mm_set1_ps(SCALE_FLOAT)));
}

// Four 32-bit results of format for the samples at in.
inline __m128i convert4(const float* in, OsselOutputFormat format)
{
    switch (format) {
        case OsselOutputFormat::S24:
            return scaled4(in, SCALE_24);
        case OsselOutputFormat::S32:
            return scaled4(in, SCALE_32);
        case OsselOutputFormat::F32:
            return float4(in);
        default:
            return pcm16_4(in);
    }
}

// Converts samples [0, end) with end a multiple of 4 into out (elements of 2 or 4 bytes,
// interleaved by channels); returns end. The format is a template argument so that its
// choice and constants stay out of the loops.
template <OsselOutputFormat Format>
int convert_vector(float* const* channel_data, void* out, int channels, int frame_length)
{
    const int end = frame_length & ~3;
    auto* o16 = static_cast<int16_t*>(out);
    auto* o32 = static_cast<int32_t*>(out);
    if (channels == 1 || channels == 2) {
        const float* left = channel_data[0];
        const float* right = channels == 2 ? channel_data[1] : nullptr;
        int i = 0;
        if constexpr (Format == OsselOutputFormat::S16) {
            // Stereo 16-bit, the common case: eight frames per step. The loop of four
            // frames ran at very different speeds by where the linker placed it (up to a
            // third slower in the 32-bit build); two independent halves per step keep it at
            // or below that loop's best time wherever it lands.
            if (right != nullptr) {
                for (; i + 8 <= end; i += 8) {
                    const __m128i l0 = convert4(left + i, Format);
                    const __m128i r0 = convert4(right + i, Format);
                    const __m128i l1 = convert4(left + i + 4, Format);
                    const __m128i r1 = convert4(right + i + 4, Format);
                    _mm_storeu_si128(
                        reinterpret_cast<__m128i*>(o16 + 2 * i),
                        _mm_packs_epi32(_mm_unpacklo_epi32(l0, r0), _mm_unpackhi_epi32(l0, r0)));
                    _mm_storeu_si128(
                        reinterpret_cast<__m128i*>(o16 + 2 * i + 8),
                        _mm_packs_epi32(_mm_unpacklo_epi32(l1, r1), _mm_unpackhi_epi32(l1, r1)));
                }
            }
        }
        for (; i < end; i += 4) {
            const __m128i l = convert4(left + i, Format);
            if constexpr (Format == OsselOutputFormat::S16) {
                if (right == nullptr) {
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(o16 + i), _mm_packs_epi32(l, l));
                } else {
                    const __m128i r = convert4(right + i, Format);
                    _mm_storeu_si128(
                        reinterpret_cast<__m128i*>(o16 + 2 * i),
                        _mm_packs_epi32(_mm_unpacklo_epi32(l, r), _mm_unpackhi_epi32(l, r)));
                }
            } else if (right == nullptr) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o32 + i), l);
            } else {
                const __m128i r = convert4(right + i, Format);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o32 + 2 * i), _mm_unpacklo_epi32(l, r));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o32 + 2 * i + 4),
                                 _mm_unpackhi_epi32(l, r));
            }
        }
        return end;
    }
    if (channels == 6) {
        // 5.1: four frames of six channels are 24 values, six whole vectors (three of
        // 16-bit samples), put together from the channel pairs' interleavings.
        for (int i = 0; i < end; i += 4) {
            __m128i pairs[3][2];  // (a0 b0 a1 b1), (a2 b2 a3 b3) for each pair a, b
            for (int p = 0; p < 3; ++p) {
                const __m128i a = convert4(channel_data[2 * p] + i, Format);
                const __m128i b = convert4(channel_data[2 * p + 1] + i, Format);
                pairs[p][0] = _mm_unpacklo_epi32(a, b);
                pairs[p][1] = _mm_unpackhi_epi32(a, b);
            }
            __m128i v[6];
            for (int h = 0; h < 2; ++h) {
                const __m128i ab = pairs[0][h], cd = pairs[1][h], ef = pairs[2][h];
                v[3 * h] = _mm_unpacklo_epi64(ab, cd);  // frame 2h: a b c d
                // frame 2h: e f, frame 2h + 1: a b
                v[3 * h + 1] =
                    _mm_castpd_si128(_mm_move_sd(_mm_castsi128_pd(ab), _mm_castsi128_pd(ef)));
                v[3 * h + 2] = _mm_unpackhi_epi64(cd, ef);  // frame 2h + 1: c d e f
            }
            if constexpr (Format == OsselOutputFormat::S16) {
                for (int j = 0; j < 3; ++j) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(o16 + 6 * size_t(i) + 8 * j),
                                     _mm_packs_epi32(v[2 * j], v[2 * j + 1]));
                }
            } else {
                for (int j = 0; j < 6; ++j) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(o32 + 6 * size_t(i) + 4 * j), v[j]);
                }
            }
        }
        return end;
    }
    // More channels: pairs of channels interleaved in registers, each frame's pair stored
    // as one 32-bit (16-bit samples) or 64-bit word; an odd last channel alone.
    const size_t stride = size_t(channels);
    int ch = 0;
    for (; ch + 1 < channels; ch += 2) {
        const float* a = channel_data[ch];
        const float* b = channel_data[ch + 1];
        for (int i = 0; i < end; i += 4) {
            const __m128i va = convert4(a + i, Format);
            const __m128i vb = convert4(b + i, Format);
            const __m128i lo = _mm_unpacklo_epi32(va, vb);  // a0 b0 a1 b1
            const __m128i hi = _mm_unpackhi_epi32(va, vb);  // a2 b2 a3 b3
            if constexpr (Format == OsselOutputFormat::S16) {
                alignas(16) int32_t pairs[4];
                _mm_store_si128(reinterpret_cast<__m128i*>(pairs), _mm_packs_epi32(lo, hi));
                for (int j = 0; j < 4; ++j) {
                    std::memcpy(o16 + size_t(i + j) * stride + ch, &pairs[j], sizeof pairs[j]);
                }
            } else {
                int32_t* o = o32 + size_t(i) * stride + ch;
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o), lo);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o + stride), _mm_srli_si128(lo, 8));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 2 * stride), hi);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 3 * stride), _mm_srli_si128(hi, 8));
            }
        }
    }
    for (; ch < channels; ++ch) {
        const float* in = channel_data[ch];
        for (int i = 0; i < end; i += 4) {
            alignas(16) int32_t v[4];
            __m128i c = convert4(in + i, Format);
            if constexpr (Format == OsselOutputFormat::S16) {
                // Saturated to 16 bits and sign-extended again, as the packing does.
                const __m128i p = _mm_packs_epi32(c, c);
                c = _mm_srai_epi32(_mm_unpacklo_epi16(p, p), 16);
            }
            _mm_store_si128(reinterpret_cast<__m128i*>(v), c);
            for (int j = 0; j < 4; ++j) {
                const size_t at = size_t(i + j) * stride + size_t(ch);
                if constexpr (Format == OsselOutputFormat::S16) {
                    o16[at] = int16_t(v[j]);
                } else {
                    o32[at] = v[j];
                }
            }
        }
    }
    return end;
}
#endif

}  // namespace

void* output_to_pcm(float* const* channel_data, void* out, uint8_t channels, uint16_t frame_length,
                    OsselOutputFormat output_format)
{
    if (output_format < OsselOutputFormat::S16 || output_format > OsselOutputFormat::F32)
        return out;
    int begin = 0;
#if OSSEL_PCM_SSE2
    switch (output_format) {
        case OsselOutputFormat::S16:
            begin =
                convert_vector<OsselOutputFormat::S16>(channel_data, out, channels, frame_length);
            break;
        case OsselOutputFormat::S24:
            begin =
                convert_vector<OsselOutputFormat::S24>(channel_data, out, channels, frame_length);
            break;
        case OsselOutputFormat::S32:
            begin =
                convert_vector<OsselOutputFormat::S32>(channel_data, out, channels, frame_length);
            break;
        default:
            begin =
                convert_vector<OsselOutputFormat::F32>(channel_data, out, channels, frame_length);
            break;
    }
#endif
    for (int ch = 0; ch < channels; ++ch) {
        const float* in = channel_data[ch];
        switch (output_format) {
            case OsselOutputFormat::S16: {
                int16_t* o = static_cast<int16_t*>(out) + ch;
                for (int i = begin; i < frame_length; ++i) o[i * channels] = to_pcm16(in[i]);
                break;
            }
            case OsselOutputFormat::S24: {
                int32_t* o = static_cast<int32_t*>(out) + ch;
                for (int i = begin; i < frame_length; ++i)
                    o[i * channels] = to_pcm_scaled(in[i], SCALE_24);
                break;
            }
            case OsselOutputFormat::S32: {
                int32_t* o = static_cast<int32_t*>(out) + ch;
                for (int i = begin; i < frame_length; ++i)
                    o[i * channels] = to_pcm_scaled(in[i], SCALE_32);
                break;
            }
            default: {  // FMT_FLOAT
                float* o = static_cast<float*>(out) + ch;
                for (int i = begin; i < frame_length; ++i)
                    o[i * channels] = clip_sample(in[i]) * SCALE_FLOAT;
                break;
            }
        }
    }
    return out;
}
