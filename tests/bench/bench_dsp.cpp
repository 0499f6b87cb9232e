// Speed of the synthesis transforms: the 512-point FFT, the 2048-point inverse MDCT and
// the inverse filter bank for long and eight-short frames.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "decoder/dsp/fft.h"
#include "decoder/dsp/filter_bank.h"
#include "decoder/dsp/mdct.h"
#include "decoder/syntax/ics.h"

namespace {

std::vector<float> noise(size_t n)
{
    // The fixed seed gives the same values on every run, so timings of different builds compare
    // like with like.
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

void bm_cfft_backward_512(benchmark::State& state)
{
    FftPlan plan;
    cfft_init(&plan, 512);
    // 1024 floats are viewed below as 512 complex values of two floats each, so this size must
    // stay twice the plan's length.
    std::vector<float> data = noise(1024);
    for (auto _ : state) {
        cfft_backward(&plan, reinterpret_cast<Complex*>(data.data()));
        // Makes the result count as used, so the compiler cannot drop the transform being timed.
        benchmark::DoNotOptimize(data.data());
    }
    // Setting up and freeing the plan stay outside the loop, which is the only part timed.
    cfft_free(&plan);
}
BENCHMARK(bm_cfft_backward_512);

void bm_mdct_inverse_2048(benchmark::State& state)
{
    MdctPlan plan;
    mdct_init(&plan, 2048);
    // The inverse transform takes half as many coefficients as it gives samples: 1024 in, 2048
    // out.
    const std::vector<float> X = noise(1024);
    std::vector<float> x(2048);
    for (auto _ : state) {
        mdct_inverse(&plan, X.data(), x.data());
        benchmark::DoNotOptimize(x.data());
    }
    mdct_free(&plan);
}
BENCHMARK(bm_mdct_inverse_2048);

void bm_inverse_filter_bank(benchmark::State& state)
{
    // Holds the value given to Arg at registration, so one function serves both window sequences.
    const auto sequence = uint8_t(state.range(0));
    FilterBank fb{};
    filter_bank_init(&fb, 1024);
    const std::vector<float> spec = noise(1024);
    std::vector<float> overlap(1024, 0.0f), time_out(2048);
    for (auto _ : state) {
        inverse_filter_bank(&fb, sequence, 1, 0, spec.data(), overlap.data(), time_out.data(),
                            OsselObjectType::LC, 1024);
        benchmark::DoNotOptimize(time_out.data());
    }
    filter_bank_free(&fb);
}
// Each Arg registers a separate run with its own result line.
BENCHMARK(bm_inverse_filter_bank)->Arg(ONLY_LONG_SEQUENCE)->Arg(EIGHT_SHORT_SEQUENCE);

}  // namespace

BENCHMARK_MAIN();
