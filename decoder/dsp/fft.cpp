// Mixed-radix complex FFT: self-sorting passes of radix 2, 3, 4 and 5 that alternate
// between the caller's array and the plan's work array.
#include "decoder/dsp/fft.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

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

inline Complex add(Complex a, Complex b)
{
    return {a.re + b.re, a.im + b.im};
}

inline Complex sub(Complex a, Complex b)
{
    return {a.re - b.re, a.im - b.im};
}

// a * (w.re + S i w.im): the stored twiddle for S = +1, its conjugate for S = -1.
template <int S>
inline Complex twiddle(Complex a, Complex w)
{
    return {a.re * w.re - float(S) * a.im * w.im, a.im * w.re + float(S) * a.re * w.im};
}

// S i a: a rotated by a quarter turn in the transform's direction.
template <int S>
inline Complex rotate(Complex a)
{
    return {-float(S) * a.im, float(S) * a.re};
}

// One pass of each radix reads in(i, j, k) = in[i + ido (j + p k)] and writes
// out(i, k, m) = out[i + ido (k + l1 m)], the length-p DFT over j multiplied by twiddle
// entry i of block m. tw points at the factor's first block (ido entries per block).

template <int S>
void pass2(int ido, int l1, const Complex* in, Complex* out, const Complex* tw)
{
    if (ido == 1) {
        for (int k = 0; k < l1; ++k) {
            const Complex a0 = in[2 * k];
            const Complex a1 = in[2 * k + 1];
            out[k] = add(a0, a1);
            out[k + l1] = sub(a0, a1);
        }
        return;
    }
    for (int k = 0; k < l1; ++k) {
        const Complex* a0 = in + ido * (2 * k);
        const Complex* a1 = a0 + ido;
        Complex* o0 = out + ido * k;
        Complex* o1 = o0 + ido * l1;
        for (int i = 0; i < ido; ++i) {
            o0[i] = add(a0[i], a1[i]);
            o1[i] = twiddle<S>(sub(a0[i], a1[i]), tw[i]);
        }
    }
}

template <int S>
void pass3(int ido, int l1, const Complex* in, Complex* out, const Complex* tw)
{
    // cos and sin of 120 degrees.
    constexpr float C = -0.5f;
    constexpr float D = float(S) * 0.8660254037844386f;
    const Complex* tw1 = tw;
    const Complex* tw2 = tw + ido;
    for (int k = 0; k < l1; ++k) {
        const Complex* a0 = in + ido * (3 * k);
        const Complex* a1 = a0 + ido;
        const Complex* a2 = a1 + ido;
        Complex* o0 = out + ido * k;
        Complex* o1 = o0 + ido * l1;
        Complex* o2 = o1 + ido * l1;
        for (int i = 0; i < ido; ++i) {
            const Complex s = add(a1[i], a2[i]);
            const Complex d = sub(a1[i], a2[i]);
            const Complex c = {a0[i].re + C * s.re, a0[i].im + C * s.im};
            const Complex r = {-D * d.im, D * d.re};
            o0[i] = add(a0[i], s);
            if (ido == 1) {
                o1[i] = add(c, r);
                o2[i] = sub(c, r);
            } else {
                o1[i] = twiddle<S>(add(c, r), tw1[i]);
                o2[i] = twiddle<S>(sub(c, r), tw2[i]);
            }
        }
    }
}

template <int S>
void pass4(int ido, int l1, const Complex* in, Complex* out, const Complex* tw)
{
    if (ido == 1) {
        for (int k = 0; k < l1; ++k) {
            const Complex* a = in + 4 * k;
            const Complex s02 = add(a[0], a[2]);
            const Complex d02 = sub(a[0], a[2]);
            const Complex s13 = add(a[1], a[3]);
            const Complex r13 = rotate<S>(sub(a[1], a[3]));
            out[k] = add(s02, s13);
            out[k + l1] = add(d02, r13);
            out[k + 2 * l1] = sub(s02, s13);
            out[k + 3 * l1] = sub(d02, r13);
        }
        return;
    }
    const Complex* tw1 = tw;
    const Complex* tw2 = tw + ido;
    const Complex* tw3 = tw + 2 * ido;
    for (int k = 0; k < l1; ++k) {
        const Complex* a0 = in + ido * (4 * k);
        const Complex* a1 = a0 + ido;
        const Complex* a2 = a1 + ido;
        const Complex* a3 = a2 + ido;
        Complex* o0 = out + ido * k;
        Complex* o1 = o0 + ido * l1;
        Complex* o2 = o1 + ido * l1;
        Complex* o3 = o2 + ido * l1;
        for (int i = 0; i < ido; ++i) {
            const Complex s02 = add(a0[i], a2[i]);
            const Complex d02 = sub(a0[i], a2[i]);
            const Complex s13 = add(a1[i], a3[i]);
            const Complex r13 = rotate<S>(sub(a1[i], a3[i]));
            o0[i] = add(s02, s13);
            o1[i] = twiddle<S>(add(d02, r13), tw1[i]);
            o2[i] = twiddle<S>(sub(s02, s13), tw2[i]);
            o3[i] = twiddle<S>(sub(d02, r13), tw3[i]);
        }
    }
}

template <int S>
void pass5(int ido, int l1, const Complex* in, Complex* out, const Complex* tw)
{
    // cos and sin of 72 and 144 degrees.
    constexpr float C1 = 0.30901699437494745f;
    constexpr float S1 = float(S) * 0.9510565162951535f;
    constexpr float C2 = -0.8090169943749475f;
    constexpr float S2 = float(S) * 0.5877852522924731f;
    for (int k = 0; k < l1; ++k) {
        const Complex* a0 = in + ido * (5 * k);
        const Complex* a1 = a0 + ido;
        const Complex* a2 = a1 + ido;
        const Complex* a3 = a2 + ido;
        const Complex* a4 = a3 + ido;
        Complex* o[5];
        for (int m = 0; m < 5; ++m) o[m] = out + ido * (k + l1 * m);
        for (int i = 0; i < ido; ++i) {
            const Complex s14 = add(a1[i], a4[i]);
            const Complex d14 = sub(a1[i], a4[i]);
            const Complex s23 = add(a2[i], a3[i]);
            const Complex d23 = sub(a2[i], a3[i]);
            const Complex c1 = {a0[i].re + C1 * s14.re + C2 * s23.re,
                                a0[i].im + C1 * s14.im + C2 * s23.im};
            const Complex c2 = {a0[i].re + C2 * s14.re + C1 * s23.re,
                                a0[i].im + C2 * s14.im + C1 * s23.im};
            // i (S1 d14 + S2 d23) and i (S2 d14 - S1 d23).
            const Complex r1 = {-(S1 * d14.im + S2 * d23.im), S1 * d14.re + S2 * d23.re};
            const Complex r2 = {-(S2 * d14.im - S1 * d23.im), S2 * d14.re - S1 * d23.re};
            Complex t[5];
            t[0] = add(a0[i], add(s14, s23));
            t[1] = add(c1, r1);
            t[2] = add(c2, r2);
            t[3] = sub(c2, r2);
            t[4] = sub(c1, r1);
            o[0][i] = t[0];
            for (int m = 1; m < 5; ++m) {
                o[m][i] = ido == 1 ? t[m] : twiddle<S>(t[m], tw[(m - 1) * ido + i]);
            }
        }
    }
}

template <int S>
void transform(FftPlan* plan, Complex* d)
{
    const int n = plan->n;
    const int nf = plan->factors[1];
    Complex* in = d;
    Complex* out = plan->work;
    const Complex* tw = plan->twiddles;
    int l1 = 1;
    for (int f = 0; f < nf; ++f) {
        const int p = plan->factors[2 + f];
        const int ido = n / (l1 * p);
        switch (p) {
            case 2:
                pass2<S>(ido, l1, in, out, tw);
                break;
            case 3:
                pass3<S>(ido, l1, in, out, tw);
                break;
            case 4:
                pass4<S>(ido, l1, in, out, tw);
                break;
            default:
                pass5<S>(ido, l1, in, out, tw);
                break;
        }
        tw += (p - 1) * ido;
        l1 *= p;
        Complex* swap = in;
        in = out;
        out = swap;
    }
    if (in != d) std::memcpy(d, in, sizeof(Complex) * size_t(n));
}

}  // namespace

bool cfft_init(FftPlan* plan, uint16_t n)
{
    *plan = FftPlan{};
    uint16_t factors[15] = {};
    if (n == 0 || !factorise(n, factors)) return false;
    plan->work = static_cast<Complex*>(std::malloc(sizeof(Complex) * n));
    plan->owned_twiddles = static_cast<Complex*>(std::malloc(sizeof(Complex) * n));
    if (plan->work == nullptr || plan->owned_twiddles == nullptr) {
        cfft_free(plan);
        return false;
    }
    plan->twiddles = plan->owned_twiddles;
    std::memcpy(plan->factors, factors, sizeof factors);
    plan->n = n;

    // Blocks of ido twiddles per factor and j = 1..p-1: entry m is e^(+2 pi i m j l1 / n),
    // computed in double and rounded once. The blocks add up to n - 1 entries.
    const double two_pi = 6.283185307179586476925286766559;
    Complex* tw = plan->owned_twiddles;
    int l1 = 1;
    for (int f = 0; f < factors[1]; ++f) {
        const int p = factors[2 + f];
        const int ido = n / (l1 * p);
        for (int j = 1; j < p; ++j) {
            for (int m = 0; m < ido; ++m) {
                // Reduce the product modulo n first: the angle stays exact.
                const long step = (long(m) * j * l1) % n;
                const double angle = two_pi * double(step) / double(n);
                tw->re = float(std::cos(angle));
                tw->im = float(std::sin(angle));
                ++tw;
            }
        }
        l1 *= p;
    }
    plan->owned_twiddles[n - 1] = Complex{1.0f, 0.0f};  // unused last entry, kept defined
    return true;
}

bool cfft_init_shared(FftPlan* plan, const FftPlan* tables)
{
    *plan = FftPlan{};
    if (tables->n == 0 || tables->twiddles == nullptr) return false;
    plan->work = static_cast<Complex*>(std::malloc(sizeof(Complex) * tables->n));
    if (plan->work == nullptr) return false;
    plan->twiddles = tables->twiddles;
    std::memcpy(plan->factors, tables->factors, sizeof plan->factors);
    plan->n = tables->n;
    return true;
}

void cfft_free(FftPlan* plan)
{
    std::free(plan->work);
    std::free(plan->owned_twiddles);
    plan->work = nullptr;
    plan->owned_twiddles = nullptr;
    plan->twiddles = nullptr;
    plan->n = 0;
    plan->factors[0] = 0;
    plan->factors[1] = 0;
}

void cfft_backward(FftPlan* plan, Complex* d)
{
    transform<+1>(plan, d);
}

void cfft_forward(FftPlan* plan, Complex* d)
{
    transform<-1>(plan, d);
}
