// MDCT of length N through an N/4-point complex FFT: the real input is folded into N/4
// complex values, rotated by e^(-i theta_k), transformed, and rotated back.
#include "decoder/dsp/mdct.h"

#include <cmath>
#include <cstdlib>

bool mdct_init(MdctPlan* plan, uint16_t n)
{
    *plan = MdctPlan{};
    if (n < 8 || n % 8 != 0) return false;
    const int n4 = n / 4;
    plan->owned_sincos = static_cast<Complex*>(std::malloc(sizeof(Complex) * size_t(n4)));
    plan->z = static_cast<Complex*>(std::malloc(sizeof(Complex) * size_t(n4)));
    plan->y = static_cast<Complex*>(std::malloc(sizeof(Complex) * size_t(n4)));
    if (plan->owned_sincos == nullptr || plan->z == nullptr || plan->y == nullptr ||
        !cfft_init(&plan->fft, uint16_t(n4))) {
        mdct_free(plan);
        return false;
    }
    const double two_pi = 6.283185307179586476925286766559;
    for (int k = 0; k < n4; ++k) {
        const double theta = two_pi * (k + 0.125) / n;
        plan->owned_sincos[k].re = float(-std::sin(theta));
        plan->owned_sincos[k].im = float(-std::cos(theta));
    }
    plan->sincos = plan->owned_sincos;
    plan->n = n;
    return true;
}

bool mdct_init_shared(MdctPlan* plan, const MdctPlan* tables)
{
    *plan = MdctPlan{};
    if (tables->n == 0 || tables->sincos == nullptr) return false;
    const size_t n4 = tables->n / 4u;
    plan->z = static_cast<Complex*>(std::malloc(sizeof(Complex) * n4));
    plan->y = static_cast<Complex*>(std::malloc(sizeof(Complex) * n4));
    if (plan->z == nullptr || plan->y == nullptr || !cfft_init_shared(&plan->fft, &tables->fft)) {
        mdct_free(plan);
        return false;
    }
    plan->sincos = tables->sincos;
    plan->n = tables->n;
    return true;
}

void mdct_free(MdctPlan* plan)
{
    cfft_free(&plan->fft);
    std::free(plan->y);
    std::free(plan->z);
    std::free(plan->owned_sincos);
    plan->y = nullptr;
    plan->z = nullptr;
    plan->owned_sincos = nullptr;
    plan->sincos = nullptr;
    plan->n = 0;
}

void mdct_inverse(MdctPlan* plan, const float* X, float* x)
{
    const int n = plan->n;
    const int n2 = n / 2;
    const int n4 = n / 4;
    const int n8 = n / 8;
    const Complex* sc = plan->sincos;
    Complex* z = plan->z;
    Complex* y = plan->y;
    // The scale carries the output sign: this ordering of the fold yields -(2/N) sum ...,
    // so -2/N gives x[t] = +(2/N) sum_k X[k] cos(...) (exact for N a power of two).
    const float s = float(-2.0 / n);

    for (int k = 0; k < n4; ++k) {
        const float a = X[n2 - 1 - 2 * k];
        const float b = X[2 * k];
        const float r_re = sc[k].re;
        const float r_im = sc[k].im;
        z[k].re = s * (a * r_im - b * r_re);
        z[k].im = s * (b * r_im + a * r_re);
    }

    cfft_backward(&plan->fft, z);

    for (int k = 0; k < n4; ++k) {
        const float r_re = sc[k].re;
        const float r_im = sc[k].im;
        const Complex v = z[k];
        y[k].re = v.re * r_im - v.im * r_re;
        y[k].im = v.im * r_im + v.re * r_re;
    }

    for (int k = 0; k < n8; ++k) {
        x[2 * k] = -y[n8 + k].im;
        x[2 * k + 1] = y[n8 - 1 - k].re;
        x[n4 + 2 * k] = -y[k].re;
        x[n4 + 2 * k + 1] = y[n4 - 1 - k].im;
        x[n2 + 2 * k] = -y[n8 + k].re;
        x[n2 + 2 * k + 1] = y[n8 - 1 - k].im;
        x[3 * n4 + 2 * k] = y[k].im;
        x[3 * n4 + 2 * k + 1] = -y[n4 - 1 - k].re;
    }
}

void mdct_forward(MdctPlan* plan, const float* x, float* X)
{
    const int n = plan->n;
    const int n2 = n / 2;
    const int n4 = n / 4;
    const int n8 = n / 8;
    const Complex* sc = plan->sincos;
    Complex* z = plan->z;

    // Fold the N inputs into N/4 complex values and rotate each by e^(-i theta).
    for (int k = 0; k < n8; ++k) {
        const int m = 2 * k;
        const float u_re = x[n - n4 + m] + x[n - n4 - 1 - m];
        const float u_im = x[n4 + m] - x[n4 - 1 - m];
        const float r_re = sc[k].re;
        const float r_im = sc[k].im;
        z[k].re = -(r_im * u_re + r_re * u_im);
        z[k].im = r_re * u_re - r_im * u_im;

        const float v_re = x[n2 - 1 - m] - x[m];
        const float v_im = x[n2 + m] + x[n - 1 - m];
        const float q_re = sc[n8 + k].re;
        const float q_im = sc[n8 + k].im;
        z[n8 + k].re = -(q_im * v_re + q_re * v_im);
        z[n8 + k].im = q_re * v_re - q_im * v_im;
    }

    cfft_forward(&plan->fft, z);

    // Rotate back; the sign is chosen for X[k] = +2 sum_t x[t] cos(...), and the upper
    // half is the negated mirror of the lower.
    for (int k = 0; k < n4; ++k) {
        const float r_re = sc[k].re;
        const float r_im = sc[k].im;
        const float a = 2.0f * (r_re * z[k].im + r_im * z[k].re);
        const float b = 2.0f * (r_im * z[k].im - r_re * z[k].re);
        X[2 * k] = a;
        X[n2 - 1 - 2 * k] = -b;
        X[n2 + 2 * k] = b;
        X[n - 1 - 2 * k] = -a;
    }
}
