// Mixed-radix complex FFT: self-sorting passes of radix 2, 3, 4 and 5 over split real and
// imaginary arrays, alternating between two buffers. The radix-2 and radix-4 passes run
// four values per step with SSE where the compiler offers it: over i when a pass has
// ido of 4 or more, over k (after a 4 x 4 transpose) in the last pass, where ido is 1.
// Where the processor runs AVX, the passes of the filter banks' lengths run eight values per
// step instead (fft_avx.cpp). Every value gets exactly the additions and multiplications of
// the scalar butterflies, in the same order, so every form gives identical results.
#include "decoder/dsp/fft.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "decoder/aligned_memory.h"
#include "decoder/dsp/fft_avx.h"
#include "decoder/dsp/fft_butterflies.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#define OSSEL_FFT_SSE 1
#endif

namespace {

// Factors fit in factors[2..14].
constexpr int MAX_FACTORS = 13;

// Splits n into pass factors: trial divisors 3, 4, 2, 5, then odd numbers from 7, each
// divided out as often as it goes; a 2 found after other factors moves to the front so
// that the single radix-2 pass runs first. Returns false when n has a factor other than
// 2, 3, 4 and 5 (no butterfly exists for it).
bool factorise(uint16_t n, uint16_t* factors)
{
    static const int first_divisors[4] = {3, 4, 2, 5};
    int count = 0;
    int remaining = n;
    for (int trial = 0; remaining > 1; ++trial) {
        const int divisor = trial < 4 ? first_divisors[trial] : 7 + 2 * (trial - 4);
        if (divisor > 5) return false;
        while (remaining % divisor == 0) {
            if (count == MAX_FACTORS) return false;
            remaining /= divisor;
            if (divisor == 2 && count > 0) {
                std::memmove(&factors[3], &factors[2], sizeof(uint16_t) * size_t(count));
                factors[2] = 2;
            } else {
                factors[2 + count] = uint16_t(divisor);
            }
            ++count;
        }
    }
    factors[0] = n;
    factors[1] = uint16_t(count);
    return true;
}

// Split complex arrays: n real parts and n imaginary parts.
struct Split {
    float* re;
    float* im;
};

// Loads and stores of one lane (float) or four (__m128).
template <typename T>
inline T load(const float* p);
template <>
inline float load<float>(const float* p)
{
    return *p;
}
inline void store(float* p, float v)
{
    *p = v;
}
#if OSSEL_FFT_SSE
template <>
inline __m128 load<__m128>(const float* p)
{
    return _mm_loadu_ps(p);
}
inline void store(float* p, __m128 v)
{
    _mm_storeu_ps(p, v);
}
#endif

template <int S, typename T>
inline void twiddle(T& re, T& im, T wr, T wi)
{
    fft_twiddle<S>(re, im, wr, wi);
}

template <int S, typename T>
inline void butterfly4(const T* ar, const T* ai, T* orr, T* oi)
{
    fft_butterfly4<S>(ar, ai, orr, oi);
}

// One pass of each radix reads in(i, j, k) = in[i + ido (j + p k)] and writes
// out(i, k, m) = out[i + ido (k + l1 m)], the length-p DFT over j multiplied by twiddle
// entry i of block m. twr and twi point at the factor's first block (ido entries per
// block). The i loop takes Lanes values per step (ido is then a multiple of Lanes).

// FixedIdo other than 0: ido known in advance, l1 = 1, and the imaginary parts 2 ido
// values after the real ones (as transform lays them out): constant offsets, which
// need fewer pointers (see pass4_fixed).
template <int S, typename T, int Lanes, int FixedIdo = 0>
void pass2(int ido, int l1, Split in, Split out, const float* twr, const float* twi)
{
    if constexpr (FixedIdo > 0) {
        ido = FixedIdo;
        l1 = 1;
        in.im = in.re + 2 * FixedIdo;
        out.im = out.re + 2 * FixedIdo;
        twi = twr + 2 * FixedIdo;
    }
    for (int k = 0; k < l1; ++k) {
        const int a0 = ido * (2 * k);
        const int a1 = a0 + ido;
        const int o0 = ido * k;
        const int o1 = o0 + ido * l1;
        for (int i = 0; i < ido; i += Lanes) {
            const T xr = load<T>(in.re + a0 + i), xi = load<T>(in.im + a0 + i);
            const T yr = load<T>(in.re + a1 + i), yi = load<T>(in.im + a1 + i);
            store(out.re + o0 + i, xr + yr);
            store(out.im + o0 + i, xi + yi);
            T dr = xr - yr, di = xi - yi;
            if (ido > 1) twiddle<S>(dr, di, load<T>(twr + i), load<T>(twi + i));
            store(out.re + o1 + i, dr);
            store(out.im + o1 + i, di);
        }
    }
}

template <int S, typename T, int Lanes>
void pass4(int ido, int l1, Split in, Split out, const float* twr, const float* twi)
{
    for (int k = 0; k < l1; ++k) {
        const int a = ido * (4 * k);
        for (int i = 0; i < ido; i += Lanes) {
            T ar[4], ai[4], orr[4], oi[4];
            for (int j = 0; j < 4; ++j) {
                ar[j] = load<T>(in.re + a + ido * j + i);
                ai[j] = load<T>(in.im + a + ido * j + i);
            }
            butterfly4<S>(ar, ai, orr, oi);
            for (int m = 0; m < 4; ++m) {
                if (m > 0 && ido > 1) {
                    twiddle<S>(orr[m], oi[m], load<T>(twr + (m - 1) * ido + i),
                               load<T>(twi + (m - 1) * ido + i));
                }
                const int o = ido * (k + l1 * m) + i;
                store(out.re + o, orr[m]);
                store(out.im + o, oi[m]);
            }
        }
    }
}

#if OSSEL_FFT_SSE
// The radix-4 pass with ido = 1 and l1 a multiple of 4, four k per step: the 16 inputs
// of four butterflies are contiguous and a transpose turns them into lanes of k.
template <int S>
void pass4_last(int l1, Split in, Split out)
{
    for (int k = 0; k < l1; k += 4) {
        __m128 ar[4], ai[4], orr[4], oi[4];
        for (int j = 0; j < 4; ++j) {
            ar[j] = _mm_loadu_ps(in.re + 4 * (k + j));
            ai[j] = _mm_loadu_ps(in.im + 4 * (k + j));
        }
        _MM_TRANSPOSE4_PS(ar[0], ar[1], ar[2], ar[3]);
        _MM_TRANSPOSE4_PS(ai[0], ai[1], ai[2], ai[3]);
        butterfly4<S>(ar, ai, orr, oi);
        for (int m = 0; m < 4; ++m) {
            _mm_storeu_ps(out.re + k + l1 * m, orr[m]);
            _mm_storeu_ps(out.im + k + l1 * m, oi[m]);
        }
    }
}
#endif

#if OSSEL_FFT_SSE
// pass4 over four i per step for a transform of N points with IDO fixed, the imaginary
// parts of in, out and the twiddles N values after the real ones (as transform lays
// them out): every address is a base plus the loop index plus a constant, so the pass
// needs few pointers, which keeps it inside the registers of 32-bit x86.
template <int S, int N, int IDO>
void pass4_fixed(const float* in, float* out, const float* twr)
{
    constexpr int L1 = N / (4 * IDO);
    static_assert(IDO % 4 == 0 && L1 * 4 * IDO == N);
    for (int k = 0; k < L1; ++k) {
        const float* x = in + 4 * IDO * k;
        float* y = out + IDO * k;
        for (int i = 0; i < IDO; i += 4) {
            __m128 ar[4], ai[4], orr[4], oi[4];
            for (int j = 0; j < 4; ++j) {
                ar[j] = _mm_loadu_ps(x + IDO * j + i);
                ai[j] = _mm_loadu_ps(x + N + IDO * j + i);
            }
            butterfly4<S>(ar, ai, orr, oi);
            for (int m = 0; m < 4; ++m) {
                if (m > 0) {
                    twiddle<S>(orr[m], oi[m], _mm_loadu_ps(twr + (m - 1) * IDO + i),
                               _mm_loadu_ps(twr + N + (m - 1) * IDO + i));
                }
                _mm_storeu_ps(y + IDO * L1 * m + i, orr[m]);
                _mm_storeu_ps(y + N + IDO * L1 * m + i, oi[m]);
            }
        }
    }
}

// pass4_fixed for the transform lengths of the filter banks' powers of four (the long and
// short windows of 1024-line frames, and low delay's 512 lines); false for other lengths.
template <int S>
bool pass4_known_length(int n, int ido, const float* in, float* out, const float* twr)
{
    switch (n * 1000 + ido) {
        case 512 * 1000 + 64:
            pass4_fixed<S, 512, 64>(in, out, twr);
            return true;
        case 512 * 1000 + 16:
            pass4_fixed<S, 512, 16>(in, out, twr);
            return true;
        case 512 * 1000 + 4:
            pass4_fixed<S, 512, 4>(in, out, twr);
            return true;
        case 256 * 1000 + 64:
            pass4_fixed<S, 256, 64>(in, out, twr);
            return true;
        case 256 * 1000 + 16:
            pass4_fixed<S, 256, 16>(in, out, twr);
            return true;
        case 256 * 1000 + 4:
            pass4_fixed<S, 256, 4>(in, out, twr);
            return true;
        case 64 * 1000 + 16:
            pass4_fixed<S, 64, 16>(in, out, twr);
            return true;
        case 64 * 1000 + 4:
            pass4_fixed<S, 64, 4>(in, out, twr);
            return true;
        default:
            return false;
    }
}
#endif

template <int S>
void pass3(int ido, int l1, Split in, Split out, const float* twr, const float* twi)
{
    // cos and sin of 120 degrees.
    constexpr float C = -0.5f;
    constexpr float D = float(S) * 0.8660254037844386f;
    for (int k = 0; k < l1; ++k) {
        for (int i = 0; i < ido; ++i) {
            float ar[3], ai[3];
            for (int j = 0; j < 3; ++j) {
                ar[j] = in.re[i + ido * (j + 3 * k)];
                ai[j] = in.im[i + ido * (j + 3 * k)];
            }
            const float sr = ar[1] + ar[2], si = ai[1] + ai[2];
            const float dr = ar[1] - ar[2], di = ai[1] - ai[2];
            const float cr = ar[0] + C * sr, ci = ai[0] + C * si;
            const float rr = -D * di, ri = D * dr;
            float tr[3] = {ar[0] + sr, cr + rr, cr - rr};
            float ti[3] = {ai[0] + si, ci + ri, ci - ri};
            for (int m = 0; m < 3; ++m) {
                if (m > 0 && ido > 1) {
                    twiddle<S>(tr[m], ti[m], twr[(m - 1) * ido + i], twi[(m - 1) * ido + i]);
                }
                out.re[i + ido * (k + l1 * m)] = tr[m];
                out.im[i + ido * (k + l1 * m)] = ti[m];
            }
        }
    }
}

template <int S>
void pass5(int ido, int l1, Split in, Split out, const float* twr, const float* twi)
{
    // cos and sin of 72 and 144 degrees.
    constexpr float C1 = 0.30901699437494745f;
    constexpr float S1 = float(S) * 0.9510565162951535f;
    constexpr float C2 = -0.8090169943749475f;
    constexpr float S2 = float(S) * 0.5877852522924731f;
    for (int k = 0; k < l1; ++k) {
        for (int i = 0; i < ido; ++i) {
            float ar[5], ai[5];
            for (int j = 0; j < 5; ++j) {
                ar[j] = in.re[i + ido * (j + 5 * k)];
                ai[j] = in.im[i + ido * (j + 5 * k)];
            }
            const float s14r = ar[1] + ar[4], s14i = ai[1] + ai[4];
            const float d14r = ar[1] - ar[4], d14i = ai[1] - ai[4];
            const float s23r = ar[2] + ar[3], s23i = ai[2] + ai[3];
            const float d23r = ar[2] - ar[3], d23i = ai[2] - ai[3];
            const float c1r = ar[0] + C1 * s14r + C2 * s23r;
            const float c1i = ai[0] + C1 * s14i + C2 * s23i;
            const float c2r = ar[0] + C2 * s14r + C1 * s23r;
            const float c2i = ai[0] + C2 * s14i + C1 * s23i;
            // i (S1 d14 + S2 d23) and i (S2 d14 - S1 d23).
            const float r1r = -(S1 * d14i + S2 * d23i), r1i = S1 * d14r + S2 * d23r;
            const float r2r = -(S2 * d14i - S1 * d23i), r2i = S2 * d14r - S1 * d23r;
            float tr[5] = {ar[0] + (s14r + s23r), c1r + r1r, c2r + r2r, c2r - r2r, c1r - r1r};
            float ti[5] = {ai[0] + (s14i + s23i), c1i + r1i, c2i + r2i, c2i - r2i, c1i - r1i};
            for (int m = 0; m < 5; ++m) {
                if (m > 0 && ido > 1) {
                    twiddle<S>(tr[m], ti[m], twr[(m - 1) * ido + i], twi[(m - 1) * ido + i]);
                }
                out.re[i + ido * (k + l1 * m)] = tr[m];
                out.im[i + ido * (k + l1 * m)] = ti[m];
            }
        }
    }
}

// Runs passes first to end - 1 (the earlier ones already run; end beyond the last pass
// means up to the last) from data (2n floats, split) through other and back; returns the
// buffer holding the result.
template <int S>
float* transform(const FftPlan* plan, float* data, float* other, int first = 0,
                 int end = MAX_FACTORS)
{
    const int n = plan->n;
    const int nf = end < plan->factors[1] ? end : plan->factors[1];
    float* in = data;
    float* out = other;
    const float* twr = plan->twiddles;
    const float* twi = plan->twiddles + n;
    int l1 = 1;
    for (int f = 0; f < nf; ++f) {
        const int p = plan->factors[2 + f];
        const int ido = n / (l1 * p);
        if (f < first) {
            twr += (p - 1) * ido;
            twi += (p - 1) * ido;
            l1 *= p;
            continue;
        }
        const Split a{in, in + n};
        const Split b{out, out + n};
        switch (plan->use_avx && fft_avx_pass<S>(n, p, ido, l1, in, out, twr) ? 0 : p) {
            case 0:
                break;  // done by the AVX form
            case 2:
#if OSSEL_FFT_SSE
                if (ido % 4 == 0) {
                    // The first pass of 512 points, the long window's.
                    if (ido == 256 && l1 == 1) {
                        pass2<S, __m128, 4, 256>(ido, l1, a, b, twr, twi);
                    } else {
                        pass2<S, __m128, 4>(ido, l1, a, b, twr, twi);
                    }
                    break;
                }
#endif
                pass2<S, float, 1>(ido, l1, a, b, twr, twi);
                break;
            case 3:
                pass3<S>(ido, l1, a, b, twr, twi);
                break;
            case 4:
#if OSSEL_FFT_SSE
                if (ido % 4 == 0) {
                    if (pass4_known_length<S>(n, ido, in, out, twr)) break;
                    pass4<S, __m128, 4>(ido, l1, a, b, twr, twi);
                    break;
                }
                if (ido == 1 && l1 % 4 == 0) {
                    pass4_last<S>(l1, a, b);
                    break;
                }
#endif
                pass4<S, float, 1>(ido, l1, a, b, twr, twi);
                break;
            default:
                pass5<S>(ido, l1, a, b, twr, twi);
                break;
        }
        twr += (p - 1) * ido;
        twi += (p - 1) * ido;
        l1 *= p;
        float* swap = in;
        in = out;
        out = swap;
    }
    return in;
}

// The interleaved form through the split one, in the plan's two work buffers.
template <int S>
void transform_interleaved(FftPlan* plan, Complex* d)
{
    const int n = plan->n;
    float* split = plan->work + 2 * n;
    for (int i = 0; i < n; ++i) {
        split[i] = d[i].re;
        split[n + i] = d[i].im;
    }
    const float* result = transform<S>(plan, split, plan->work);
    for (int i = 0; i < n; ++i) d[i] = Complex{result[i], result[n + i]};
}

}  // namespace

bool fft_avx_supported()
{
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
    // Also checks that the operating system saves the AVX registers.
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    return supported;
#else
    return false;
#endif
}

bool cfft_init(FftPlan* plan, uint16_t n)
{
    *plan = FftPlan{};
    uint16_t factors[15] = {};
    if (n == 0 || !factorise(n, factors)) return false;
    plan->work = static_cast<float*>(aligned_calloc(4 * size_t(n), sizeof(float)));
    plan->owned_twiddles = static_cast<float*>(aligned_calloc(2 * size_t(n), sizeof(float)));
    if (plan->work == nullptr || plan->owned_twiddles == nullptr) {
        cfft_free(plan);
        return false;
    }
    plan->twiddles = plan->owned_twiddles;
    std::memcpy(plan->factors, factors, sizeof factors);
    plan->n = n;
    plan->use_avx = fft_avx_supported();

    // Blocks of ido twiddles per factor and j = 1..p-1: entry m is e^(+2 pi i m j l1 / n),
    // computed in double and rounded once. The blocks add up to n - 1 entries.
    const double two_pi = 6.283185307179586476925286766559;
    float* twr = plan->owned_twiddles;
    float* twi = plan->owned_twiddles + n;
    int at = 0;
    int l1 = 1;
    for (int f = 0; f < factors[1]; ++f) {
        const int p = factors[2 + f];
        const int ido = n / (l1 * p);
        for (int j = 1; j < p; ++j) {
            for (int m = 0; m < ido; ++m, ++at) {
                // Reduce the product modulo n first: the angle stays exact.
                const long step = (long(m) * j * l1) % n;
                const double angle = two_pi * double(step) / double(n);
                twr[at] = float(std::cos(angle));
                twi[at] = float(std::sin(angle));
            }
        }
        l1 *= p;
    }
    twr[n - 1] = 1.0f;  // unused last entry, kept defined
    twi[n - 1] = 0.0f;
    return true;
}

bool cfft_init_shared(FftPlan* plan, const FftPlan* tables)
{
    *plan = FftPlan{};
    if (tables->n == 0 || tables->twiddles == nullptr) return false;
    plan->work = static_cast<float*>(aligned_calloc(4 * size_t(tables->n), sizeof(float)));
    if (plan->work == nullptr) return false;
    plan->twiddles = tables->twiddles;
    std::memcpy(plan->factors, tables->factors, sizeof plan->factors);
    plan->n = tables->n;
    plan->use_avx = tables->use_avx;
    return true;
}

void cfft_free(FftPlan* plan)
{
    aligned_free(plan->work);
    aligned_free(plan->owned_twiddles);
    plan->work = nullptr;
    plan->owned_twiddles = nullptr;
    plan->twiddles = nullptr;
    plan->n = 0;
    plan->factors[0] = 0;
    plan->factors[1] = 0;
}

void cfft_backward(FftPlan* plan, Complex* d)
{
    transform_interleaved<+1>(plan, d);
}

void cfft_forward(FftPlan* plan, Complex* d)
{
    transform_interleaved<-1>(plan, d);
}

float* cfft_backward_split(FftPlan* plan, float* data)
{
    return transform<+1>(plan, data, plan->work);
}

float* cfft_backward_split_passes(FftPlan* plan, float* data, int first, int end)
{
    return transform<+1>(plan, data, plan->work, first, end);
}

float* cfft_forward_split(FftPlan* plan, float* data)
{
    return transform<-1>(plan, data, plan->work);
}
