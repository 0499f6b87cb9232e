// ossel-he-compare: compares our float decoding of an HE-AAC stream with the reference's,
// for the accuracy test (test_he_accuracy.py). Both inputs are raw interleaved float
// samples on a full scale of 1.0.
//
//   ossel-he-compare OURS.f32 REF.f32 CHANNELS RATE [MAX_LAG]
//
// Finds the one lag (ours[n] against ref[n + lag], 0 <= lag <= MAX_LAG, default 8192)
// with the largest correlation, clips the reference like our output (-1 .. 32767/32768),
// and prints one line of key=value pairs: lag, frames compared, K (accurate bits after
// rms(d) <= 2^(1-K)/sqrt(12)), rms and largest |d| in 16-bit steps, and per band of
// RATE/32 Hz (16 bands, 0 .. RATE/2) the reference's level in dB, our level minus the
// reference's in dB, and the band's SNR in dB, from Hann-windowed 1024-point spectra.
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::vector<float> read_raw(const char* path)
{
    std::vector<float> v;
    FILE* f = std::fopen(path, "rb");
    if (!f) return v;
    float buf[4096];
    size_t n;
    while ((n = std::fread(buf, sizeof(float), 4096, f)) > 0) v.insert(v.end(), buf, buf + n);
    std::fclose(f);
    return v;
}

void fft(std::vector<std::complex<double>>& a)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = -2 * M_PI / double(len);
        const std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t j = 0; j < len / 2; ++j) {
                const auto u = a[i + j], v = a[i + j + len / 2] * w;
                a[i + j] = u + v;
                a[i + j + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: ossel-he-compare OURS.f32 REF.f32 CHANNELS RATE [MAX_LAG]\n");
        return 2;
    }
    const std::vector<float> ours = read_raw(argv[1]);
    std::vector<float> ref = read_raw(argv[2]);
    const long ch = std::atol(argv[3]);
    const long rate = std::atol(argv[4]);
    const long max_lag = argc > 5 ? std::atol(argv[5]) : 8192;
    if (ch <= 0 || ours.empty() || ref.empty()) {
        std::fprintf(stderr, "ossel-he-compare: no data\n");
        return 2;
    }
    const long n_ours = long(ours.size()) / ch, n_ref = long(ref.size()) / ch;
    const float clip_high = 32767.0f / 32768.0f;
    for (float& x : ref) x = std::fmin(std::fmax(x, -1.0f), clip_high);

    // Lag by correlation of the channel sums over up to 2 seconds.
    const long span = std::min(n_ours, 2 * rate);
    long best_lag = 0;
    double best = -1e300;
    for (long lag = 0; lag <= max_lag && lag + span <= n_ref; ++lag) {
        double s = 0, e = 0;
        for (long n = 0; n < span; ++n) {
            double a = 0, b = 0;
            for (long c = 0; c < ch; ++c) {
                a += ours[size_t(n * ch + c)];
                b += ref[size_t((n + lag) * ch + c)];
            }
            s += a * b;
            e += b * b;
        }
        const double score = e > 0 ? s / std::sqrt(e) : 0;
        if (score > best) {
            best = score;
            best_lag = lag;
        }
    }
    const long frames = std::min(n_ours, n_ref - best_lag);
    double ss = 0, peak = 0;
    for (long n = 0; n < frames; ++n) {
        for (long c = 0; c < ch; ++c) {
            const double d =
                double(ours[size_t(n * ch + c)]) - ref[size_t((n + best_lag) * ch + c)];
            ss += d * d;
            peak = std::fmax(peak, std::fabs(d));
        }
    }
    const double rms = std::sqrt(ss / double(frames * ch));
    // rms <= 2^(1-K) / sqrt(12)  =>  K = floor(1 - log2(rms * sqrt(12))).
    const int k = rms > 0 ? int(std::floor(1 - std::log2(rms * std::sqrt(12.0)))) : 99;

    constexpr int N = 1024, BANDS = 16;
    double p_ref[BANDS] = {}, p_ours[BANDS] = {}, p_diff[BANDS] = {};
    std::vector<std::complex<double>> a(N), b(N), d(N);
    for (long c = 0; c < ch; ++c) {
        for (long start = 0; start + N <= frames; start += N / 2) {
            for (int i = 0; i < N; ++i) {
                const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / N);
                const double x = ours[size_t((start + i) * ch + c)];
                const double y = ref[size_t((start + i + best_lag) * ch + c)];
                a[i] = x * w;
                b[i] = y * w;
                d[i] = (x - y) * w;
            }
            fft(a);
            fft(b);
            fft(d);
            for (int i = 0; i < N / 2; ++i) {
                const int band = i * BANDS / (N / 2);
                p_ours[band] += std::norm(a[i]);
                p_ref[band] += std::norm(b[i]);
                p_diff[band] += std::norm(d[i]);
            }
        }
    }
    std::printf("lag=%ld frames=%ld K=%d rms=%.4g max_lsb=%.3f bands=", best_lag, frames, k, rms,
                peak * 32768);
    for (int i = 0; i < BANDS; ++i) {
        const double tiny = 1e-30;
        std::printf("%s%.1f:%.2f:%.1f", i ? "," : "", 10 * std::log10(p_ref[i] + tiny),
                    10 * std::log10((p_ours[i] + tiny) / (p_ref[i] + tiny)),
                    10 * std::log10((p_ref[i] + tiny) / (p_diff[i] + tiny)));
    }
    std::printf("\n");
    return 0;
}
