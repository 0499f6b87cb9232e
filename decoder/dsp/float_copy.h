// Copying and clearing float arrays. On Windows inline, four values per SSE store: a
// library call costs more than the work there (the 32-bit build runs on a C library whose
// memset and memcpy are plain loops, and every call of a few values pays its entry).
// Elsewhere the C library's, whose wider vectors beat the inline loop at every length.
#pragma once

#include <cstring>

#if defined(_WIN32) && defined(__SSE__)
#include <xmmintrin.h>
#define OSSEL_FLOAT_COPY_INLINE 1
#endif

// out[i] = in[i] for i < count, in increasing i: also right when out lies at least four
// values below an overlapping in, as when a history slides down.
inline void copy_floats(float* out, const float* in, int count)
{
#if defined(OSSEL_FLOAT_COPY_INLINE)
    int i = 0;
    for (; i + 4 <= count; i += 4) _mm_storeu_ps(out + i, _mm_loadu_ps(in + i));
    // The last one to three values one by one, not as a loop the compiler would turn
    // back into a library call.
    if (i < count) out[i] = in[i];
    if (i + 1 < count) out[i + 1] = in[i + 1];
    if (i + 2 < count) out[i + 2] = in[i + 2];
#else
    if (count > 0) std::memmove(out, in, sizeof(float) * size_t(count));
#endif
}

// out[i] = 0 for i < count.
inline void clear_floats(float* out, int count)
{
#if defined(OSSEL_FLOAT_COPY_INLINE)
    __m128 zero = _mm_setzero_ps();
#if defined(__GNUC__)
    // Hides that the stores are zeros: the compiler would make the loop a memset call.
    __asm__("" : "+x"(zero));
#endif
    int i = 0;
    // Sixteen values per step, then four: a quarter of the loop overhead on long stretches.
    for (; i + 16 <= count; i += 16) {
        _mm_storeu_ps(out + i, zero);
        _mm_storeu_ps(out + i + 4, zero);
        _mm_storeu_ps(out + i + 8, zero);
        _mm_storeu_ps(out + i + 12, zero);
    }
    for (; i + 4 <= count; i += 4) _mm_storeu_ps(out + i, zero);
    if (i < count) out[i] = 0.0f;
    if (i + 1 < count) out[i + 1] = 0.0f;
    if (i + 2 < count) out[i + 2] = 0.0f;
#else
    if (count > 0) std::memset(out, 0, sizeof(float) * size_t(count));
#endif
}
