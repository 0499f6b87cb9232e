// The FFT's butterflies and twiddle products, shared by its SSE and AVX passes so that
// every lane of every form gets the same operations in the same order (and so the same
// results on every processor).
#pragma once

// (re + i im) times (wr + S i wi): the stored twiddle for S = +1, its conjugate for -1.
template <int S, typename T>
inline void fft_twiddle(T& re, T& im, T wr, T wi)
{
    const T r = S > 0 ? re * wr - im * wi : re * wr + im * wi;
    const T i = S > 0 ? im * wr + re * wi : im * wr - re * wi;
    re = r;
    im = i;
}

// Length-4 DFT with exponent sign S of (ar[j], ai[j]), j = 0..3.
template <int S, typename T>
inline void fft_butterfly4(const T* ar, const T* ai, T* orr, T* oi)
{
    const T s02r = ar[0] + ar[2], s02i = ai[0] + ai[2];
    const T d02r = ar[0] - ar[2], d02i = ai[0] - ai[2];
    const T s13r = ar[1] + ar[3], s13i = ai[1] + ai[3];
    const T d13r = ar[1] - ar[3], d13i = ai[1] - ai[3];
    orr[0] = s02r + s13r;
    oi[0] = s02i + s13i;
    orr[2] = s02r - s13r;
    oi[2] = s02i - s13i;
    // d02 plus and minus S i d13.
    if constexpr (S > 0) {
        orr[1] = d02r - d13i;
        oi[1] = d02i + d13r;
        orr[3] = d02r + d13i;
        oi[3] = d02i - d13r;
    } else {
        orr[1] = d02r + d13i;
        oi[1] = d02i - d13r;
        orr[3] = d02r - d13i;
        oi[3] = d02i + d13r;
    }
}
