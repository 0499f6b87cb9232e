// Direct double-precision formulas that the spectral and synthesis tests compare the
// decoder's single-precision code with.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace dsp_reference {

constexpr double PI = 3.14159265358979323846;

inline std::vector<float> random_signal(size_t n, unsigned seed, float amplitude)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

struct ErrorStats {
    double rms_error;
    double rms_reference;
    double max_error;
};

// Compares the first want.size() values of got with want.
template <typename A, typename B>
ErrorStats compare(const A& got, const B& want)
{
    double se = 0, sr = 0, me = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const double e = double(got[i]) - double(want[i]);
        se += e * e;
        sr += double(want[i]) * double(want[i]);
        me = std::max(me, std::fabs(e));
    }
    const double count = want.empty() ? 1.0 : double(want.size());
    return {std::sqrt(se / count), std::sqrt(sr / count), me};
}

// The MDCT kernel cos(2 pi / N (t + n0)(k + 1/2)) with n0 = N/4 + 1/2. Its argument is
// 2 pi ((4t + N + 2)(2k + 1) mod 8N) / 8N, so one table of 8N cosines serves every pair
// with an exactly reduced angle.
struct MdctKernel {
    int n;
    std::vector<double> cosines;
    explicit MdctKernel(int n_) : n(n_), cosines(8 * size_t(n_))
    {
        for (int i = 0; i < 8 * n; ++i) cosines[i] = std::cos(2 * PI * i / (8.0 * n));
    }
    double operator()(int t, int k) const
    {
        return cosines[(long(4 * t + n + 2) * (2 * k + 1)) % (8 * long(n))];
    }
};

// x[t] = (2/N) sum_{k < N/2} X[k] cos(...), t < N.
template <typename V>
std::vector<double> imdct(const V& X, const MdctKernel& c)
{
    std::vector<double> x(size_t(c.n));
    for (int t = 0; t < c.n; ++t) {
        double sum = 0;
        for (int k = 0; k < c.n / 2; ++k) sum += double(X[k]) * c(t, k);
        x[t] = 2.0 / c.n * sum;
    }
    return x;
}

// X[k] = 2 sum_{t < N} x[t] cos(...), k < N/2.
template <typename V>
std::vector<double> mdct(const V& x, const MdctKernel& c)
{
    std::vector<double> X(size_t(c.n / 2));
    for (int k = 0; k < c.n / 2; ++k) {
        double sum = 0;
        for (int t = 0; t < c.n; ++t) sum += double(x[t]) * c(t, k);
        X[k] = 2.0 * sum;
    }
    return X;
}

// Rising half (L values) of the sine window.
inline std::vector<double> sine_window(int half_length)
{
    std::vector<double> w(static_cast<size_t>(half_length));
    for (int n = 0; n < half_length; ++n) w[n] = std::sin(PI / (2.0 * half_length) * (n + 0.5));
    return w;
}

// I0 from its integral (1/pi) int_0^pi e^(x cos theta) d theta; the trapezoidal rule is
// exact to rounding here because the integrand is smooth and periodic.
inline double bessel_i0_integral(double x)
{
    const int steps = 256;
    double sum = 0;
    for (int i = 0; i < steps; ++i) sum += std::exp(x * std::cos(PI * (i + 0.5) / steps));
    return sum / steps;
}

// Rising half (L values) of the Kaiser-Bessel-derived window of 2L samples.
inline std::vector<double> kbd_window(int half_length, double alpha)
{
    std::vector<double> kernel(size_t(half_length) + 1);
    for (int p = 0; p <= half_length; ++p) {
        const double r = (p - half_length / 2.0) / (half_length / 2.0);
        kernel[p] = bessel_i0_integral(PI * alpha * std::sqrt(std::max(0.0, 1.0 - r * r)));
    }
    double total = 0;
    for (double k : kernel) total += k;
    std::vector<double> w(static_cast<size_t>(half_length));
    double running = 0;
    for (int n = 0; n < half_length; ++n) {
        running += kernel[n];
        w[n] = std::sqrt(running / total);
    }
    return w;
}

}  // namespace dsp_reference
