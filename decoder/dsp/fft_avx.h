// AVX forms (eight values per step) of the FFT passes the filter banks' transforms spend
// their time in: 512 points (the long window) and 64 (the short one). Each lane gets the
// operations of the SSE and scalar passes in the same order, so results are identical.
// Built with AVX enabled on x86 only; called only where fft_avx_supported says so.
#pragma once

// Whether the processor and the operating system run AVX code (checked once).
bool fft_avx_supported();

// Runs one pass of radix p (2 or 4) over ido and l1 of an n-point transform with exponent
// sign S, from in to out (split arrays: the imaginary parts n values after the real ones,
// the twiddles' too), when an AVX form of it exists; returns false otherwise, writing
// nothing.
template <int S>
bool fft_avx_pass(int n, int p, int ido, int l1, const float* in, float* out, const float* twr);
