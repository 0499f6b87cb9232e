// The AVX passes: this file alone is compiled with AVX enabled (see decoder/CMakeLists.txt);
// without it (other processors) every pass reports that it has no AVX form.
#include "decoder/dsp/fft_avx.h"

#if defined(__AVX__)
#include "decoder/dsp/fft_avx_steps.h"

namespace {

// The first radix-2 pass of N points (l1 = 1, ido = N / 2).
template <int S, int N>
void pass2_first(const float* in, float* out, const float* twr)
{
    constexpr int IDO = N / 2;
    for (int i = 0; i < IDO; i += 8) {
        const __m256 xr = _mm256_loadu_ps(in + i), xi = _mm256_loadu_ps(in + N + i);
        const __m256 yr = _mm256_loadu_ps(in + IDO + i), yi = _mm256_loadu_ps(in + N + IDO + i);
        _mm256_storeu_ps(out + i, xr + yr);
        _mm256_storeu_ps(out + N + i, xi + yi);
        __m256 dr = xr - yr, di = xi - yi;
        fft_twiddle<S>(dr, di, _mm256_loadu_ps(twr + i), _mm256_loadu_ps(twr + N + i));
        _mm256_storeu_ps(out + IDO + i, dr);
        _mm256_storeu_ps(out + N + IDO + i, di);
    }
}

// The radix-4 pass of N points with IDO a multiple of 8, eight i per step.
template <int S, int N, int IDO>
void pass4_wide(const float* in, float* out, const float* twr)
{
    constexpr int L1 = N / (4 * IDO);
    static_assert(IDO % 8 == 0 && L1 * 4 * IDO == N);
    for (int k = 0; k < L1; ++k) {
        const float* x = in + 4 * IDO * k;
        float* y = out + IDO * k;
        for (int i = 0; i < IDO; i += 8) {
            auto re = [&](int j) { return _mm256_loadu_ps(x + IDO * j + i); };
            auto im = [&](int j) { return _mm256_loadu_ps(x + N + IDO * j + i); };
            auto w = [&](int m, __m256* wr, __m256* wi) {
                *wr = _mm256_loadu_ps(twr + (m - 1) * IDO + i);
                *wi = _mm256_loadu_ps(twr + N + (m - 1) * IDO + i);
            };
            fft_avx_radix4_step<S>(re, im, w, y + i, IDO * L1, N);
        }
    }
}

// The radix-4 pass of N points with ido = 4, two k per step: the four i of block k in the
// low half, those of block k + 1 in the high half (same twiddles); their outputs are
// contiguous.
template <int S, int N>
void pass4_ido4(const float* in, float* out, const float* twr)
{
    constexpr int IDO = 4;
    constexpr int L1 = N / (4 * IDO);
    constexpr int STRIDE = IDO * L1;
    static_assert(L1 % 2 == 0);
    auto re = [in](int k, int j) {
        return fft_avx_load_halves(in + 4 * IDO * k + IDO * j, in + 4 * IDO * (k + 1) + IDO * j);
    };
    auto im = [in](int k, int j) {
        return fft_avx_load_halves(in + N + 4 * IDO * k + IDO * j,
                                   in + N + 4 * IDO * (k + 1) + IDO * j);
    };
#if defined(__i386__)
    // 32-bit x86 has eight vector registers: too few for the six twiddles, and the general
    // step (fft_avx_radix4_step), which reads each input twice, here pays an insert per
    // read. So the twiddles, each repeated in both halves, sit in an aligned array on the
    // stack (addressed from the stack pointer: no register for them; the products read
    // them from memory), each input is read once, and every output is stored as soon as
    // it is complete: the real parts' sums and differences first, then the imaginary
    // parts', then outputs 0 and 2 and the differences' outputs 1 and 3. The operations
    // are fft_butterfly4's and fft_twiddle's.
    alignas(32) float w[3][2][8];
    for (int m = 0; m < 3; ++m) {
        for (int part = 0; part < 2; ++part) {
            _mm256_store_ps(w[m][part], fft_avx_load_halves(twr + part * N + m * IDO,
                                                            twr + part * N + m * IDO));
        }
    }
    for (int k = 0; k < L1; k += 2) {
        float* y = out + IDO * k;
        // Output m (1..3) twiddled and stored.
        auto twiddled_store = [&](int m, __m256 r, __m256 i) {
            fft_twiddle<S>(r, i, _mm256_load_ps(w[m - 1][0]), _mm256_load_ps(w[m - 1][1]));
            _mm256_storeu_ps(y + m * STRIDE, r);
            _mm256_storeu_ps(y + N + m * STRIDE, i);
        };
        __m256 a = re(k, 0), b = re(k, 2);
        const __m256 s02r = a + b, d02r = a - b;
        a = re(k, 1);
        b = re(k, 3);
        const __m256 s13r = a + b, d13r = a - b;
        _mm256_storeu_ps(y, s02r + s13r);
        const __m256 o2r = s02r - s13r;
        a = im(k, 0);
        b = im(k, 2);
        const __m256 s02i = a + b, d02i = a - b;
        a = im(k, 1);
        b = im(k, 3);
        const __m256 s13i = a + b, d13i = a - b;
        _mm256_storeu_ps(y + N, s02i + s13i);
        twiddled_store(2, o2r, s02i - s13i);
        // d02 plus and minus S i d13.
        if constexpr (S > 0) {
            twiddled_store(1, d02r - d13i, d02i + d13r);
            twiddled_store(3, d02r + d13i, d02i - d13r);
        } else {
            twiddled_store(1, d02r + d13i, d02i - d13r);
            twiddled_store(3, d02r - d13i, d02i + d13r);
        }
    }
#else
    __m256 wr[3], wi[3];
    for (int m = 0; m < 3; ++m) {
        wr[m] = fft_avx_load_halves(twr + m * IDO, twr + m * IDO);
        wi[m] = fft_avx_load_halves(twr + N + m * IDO, twr + N + m * IDO);
    }
    auto w = [&](int m, __m256* r, __m256* i) {
        *r = wr[m - 1];
        *i = wi[m - 1];
    };
    for (int k = 0; k < L1; k += 2) {
        fft_avx_radix4_step<S>([&](int j) { return re(k, j); }, [&](int j) { return im(k, j); }, w,
                               out + IDO * k, STRIDE, N);
    }
#endif
}

// The last radix-4 pass of N points (ido = 1), eight k per step: the 32 inputs of eight
// butterflies are contiguous, and a transpose turns them into lanes of k.
template <int S, int N>
void pass4_last(const float* in, float* out)
{
    constexpr int L1 = N / 4;
    static_assert(L1 % 8 == 0);
    for (int k = 0; k < L1; k += 8) {
        __m256 orr[4], oi[4];
        fft_avx_last_step<S, N>(in, k, orr, oi);
        for (int m = 0; m < 4; ++m) {
            _mm256_storeu_ps(out + k + L1 * m, orr[m]);
            _mm256_storeu_ps(out + N + k + L1 * m, oi[m]);
        }
    }
}

}  // namespace

template <int S>
bool fft_avx_pass(int n, int p, int ido, int l1, const float* in, float* out, const float* twr)
{
    if (p == 2) {
        if (n == 512 && l1 == 1 && ido == 256) {
            pass2_first<S, 512>(in, out, twr);
            return true;
        }
        return false;
    }
    if (p != 4) return false;
    switch (n * 1000 + ido) {
        case 512 * 1000 + 64:
            pass4_wide<S, 512, 64>(in, out, twr);
            return true;
        case 512 * 1000 + 16:
            pass4_wide<S, 512, 16>(in, out, twr);
            return true;
        case 512 * 1000 + 4:
            pass4_ido4<S, 512>(in, out, twr);
            return true;
        case 512 * 1000 + 1:
            pass4_last<S, 512>(in, out);
            return true;
        case 64 * 1000 + 16:
            pass4_wide<S, 64, 16>(in, out, twr);
            return true;
        case 64 * 1000 + 4:
            pass4_ido4<S, 64>(in, out, twr);
            return true;
        case 64 * 1000 + 1:
            pass4_last<S, 64>(in, out);
            return true;
        default:
            return false;
    }
}

#else

template <int S>
bool fft_avx_pass(int, int, int, int, const float*, float*, const float*)
{
    return false;
}

#endif

template bool fft_avx_pass<+1>(int, int, int, int, const float*, float*, const float*);
template bool fft_avx_pass<-1>(int, int, int, int, const float*, float*, const float*);
