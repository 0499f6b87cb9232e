// The QMF banks' transforms eight slots at a time (sbr_qmf_lanes.h). Built with AVX enabled
// on x86; called only where the processor runs AVX. Each lane gets the
// operations of the four-lane form, so the results are the same.
#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "decoder/sbr/sbr_qmf_lanes.h"

namespace {

#if defined(__AVX__)
struct Lanes8 {
    using V = __m256;
    static constexpr int W = 8;
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static V set1(float x) { return _mm256_set1_ps(x); }
    static V reverse(V v)
    {
        const V r = _mm256_permute_ps(v, _MM_SHUFFLE(0, 1, 2, 3));
        return _mm256_permute2f128_ps(r, r, 0x01);
    }
    // Lane layout of eight slots, values j < count (a multiple of 8), into one row per slot
    // (slot l at rows + stride l), eight values per store.
    static void lanes_to_rows(const float* lanes, int count, float* rows, int stride)
    {
        for (int j = 0; j < count; j += 8) {
            for (int g = 0; g < 8; g += 4) {
                __m128 a[4], b[4];
                for (int r = 0; r < 4; ++r) {
                    a[r] = _mm_loadu_ps(lanes + 8 * (j + r) + g);
                    b[r] = _mm_loadu_ps(lanes + 8 * (j + 4 + r) + g);
                }
                _MM_TRANSPOSE4_PS(a[0], a[1], a[2], a[3]);
                _MM_TRANSPOSE4_PS(b[0], b[1], b[2], b[3]);
                for (int r = 0; r < 4; ++r) {
                    _mm256_storeu_ps(rows + stride * (g + r) + j,
                                     _mm256_insertf128_ps(_mm256_castps128_ps256(a[r]), b[r], 1));
                }
            }
        }
    }
};
#endif

}  // namespace

void sbr_qmf_synthesis_group_avx(const SbrQmfTwiddles& t, const float* window,
                                 const float (*x)[SBR_BANDS][2], int count, int bands, float* v,
                                 float* out)
{
#if defined(__AVX__)
    sbr_lanes::synthesis_group<Lanes8>(t, window, x, count, bands, v, out);
#else
    for (int g = 0; g < count; g += 4) {
        sbr_lanes::synthesis_group<sbr_lanes::Lanes4>(
            t, window, x + g, count - g < 4 ? count - g : 4, bands, v - 128 * g, out + 64 * g);
    }
#endif
}

void sbr_qmf_analysis_group_avx(const SbrQmfTwiddles& t, const float* window, const float* core,
                                float* x, int count, SbrComplex (*out)[32])
{
#if defined(__AVX__)
    sbr_lanes::analysis_group<Lanes8>(t, window, core, x, count, out);
#else
    for (int g = 0; g < count; g += 4) {
        sbr_lanes::analysis_group<sbr_lanes::Lanes4>(t, window, core + 32 * g, x - 32 * g,
                                                     count - g < 4 ? count - g : 4, out + g);
    }
#endif
}
