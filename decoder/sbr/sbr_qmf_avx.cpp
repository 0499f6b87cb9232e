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
};
#else
// Without AVX in this build: four lanes, twice.
struct Lanes4 {
    using V = __m128;
    static constexpr int W = 4;
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V set1(float x) { return _mm_set1_ps(x); }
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
        sbr_lanes::synthesis_group<Lanes4>(t, window, x + g, count - g < 4 ? count - g : 4, bands,
                                           v - 128 * g, out + 64 * g);
    }
#endif
}

void sbr_qmf_analysis_group_avx(const SbrQmfTwiddles& t, const float* window, const float* x,
                                int count, SbrComplex (*out)[32])
{
#if defined(__AVX__)
    sbr_lanes::analysis_group<Lanes8>(t, window, x, count, out);
#else
    for (int g = 0; g < count; g += 4) {
        sbr_lanes::analysis_group<Lanes4>(t, window, x - 32 * g, count - g < 4 ? count - g : 4,
                                          out + g);
    }
#endif
}
