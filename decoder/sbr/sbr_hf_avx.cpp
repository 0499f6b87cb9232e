// The HF generation's covariance sums four bands at a time in double (AVX). Built with AVX
// enabled on x86; called only where the processor runs AVX. Each band gets the operations
// of the two-band SSE2 form in the same order, so the results are the same.
#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "decoder/sbr/sbr_dsp.h"

int sbr_covariance_avx(const SbrComplex (*x_low)[32], int lo, int hi, double* r22, double* r12,
                       double* i12, double* r02, double* i02)
{
    int k = lo;
#if defined(__AVX__)
    constexpr int N = SBR_SLOTS + 6;
    // Four bands of a row split into real and imaginary parts, in double.
    auto load = [](const SbrComplex* row, __m256d* re, __m256d* im) {
        const __m128 a = _mm_loadu_ps(&row[0].re), b = _mm_loadu_ps(&row[2].re);
        *re = _mm256_cvtps_pd(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        *im = _mm256_cvtps_pd(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    };
    for (; k + 4 <= hi; k += 4) {
        __m256d s22 = _mm256_setzero_pd(), s12 = s22, t12 = s22, s02 = s22, t02 = s22;
        __m256d x2r, x2i, x1r, x1i, x0r, x0i;
        load(x_low[0] + k, &x2r, &x2i);
        load(x_low[1] + k, &x1r, &x1i);
        for (int n = 0; n < N; ++n) {
            load(x_low[n + 2] + k, &x0r, &x0i);
            s02 =
                _mm256_add_pd(s02, _mm256_add_pd(_mm256_mul_pd(x0r, x2r), _mm256_mul_pd(x0i, x2i)));
            t02 =
                _mm256_add_pd(t02, _mm256_sub_pd(_mm256_mul_pd(x0i, x2r), _mm256_mul_pd(x0r, x2i)));
            s12 =
                _mm256_add_pd(s12, _mm256_add_pd(_mm256_mul_pd(x1r, x2r), _mm256_mul_pd(x1i, x2i)));
            t12 =
                _mm256_add_pd(t12, _mm256_sub_pd(_mm256_mul_pd(x1i, x2r), _mm256_mul_pd(x1r, x2i)));
            s22 =
                _mm256_add_pd(s22, _mm256_add_pd(_mm256_mul_pd(x2r, x2r), _mm256_mul_pd(x2i, x2i)));
            x2r = x1r;
            x2i = x1i;
            x1r = x0r;
            x1i = x0i;
        }
        _mm256_storeu_pd(r22 + k, s22);
        _mm256_storeu_pd(r12 + k, s12);
        _mm256_storeu_pd(i12 + k, t12);
        _mm256_storeu_pd(r02 + k, s02);
        _mm256_storeu_pd(i02 + k, t02);
    }
#else
    (void)x_low, (void)hi, (void)r22, (void)r12, (void)i12, (void)r02, (void)i02;
#endif
    return k;
}
