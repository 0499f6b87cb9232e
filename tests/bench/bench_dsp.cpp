// Speed of the synthesis transforms: the 512-point FFT, the 2048- and 256-point inverse MDCT
// and the inverse filter bank for long and eight-short frames. The argument /1 runs the AVX
// forms where the processor has them, /0 the SSE forms (the 32-bit DLL's baseline); on a
// processor without AVX both run the SSE forms.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "decoder/dsp/fft.h"
#include "decoder/dsp/fft_avx.h"
#include "decoder/dsp/filter_bank.h"
#include "decoder/dsp/mdct.h"
#include "decoder/syntax/ics.h"

namespace {

std::vector<float> noise(size_t n)
{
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
    plan.use_avx = state.range(0) != 0 && fft_avx_supported();
    std::vector<float> data = noise(1024);
    for (auto _ : state) {
        cfft_backward(&plan, reinterpret_cast<Complex*>(data.data()));
        benchmark::DoNotOptimize(data.data());
    }
    cfft_free(&plan);
}
BENCHMARK(bm_cfft_backward_512)->Arg(1)->Arg(0);

// state.range(0): N; range(1): AVX forms or not.
void bm_mdct_inverse(benchmark::State& state)
{
    const auto n = uint16_t(state.range(0));
    MdctPlan plan;
    mdct_init(&plan, n);
    plan.fft.use_avx = state.range(1) != 0 && fft_avx_supported();
    const std::vector<float> X = noise(n / 2u);
    std::vector<float> x(n);
    for (auto _ : state) {
        mdct_inverse(&plan, X.data(), x.data());
        benchmark::DoNotOptimize(x.data());
    }
    mdct_free(&plan);
}
BENCHMARK(bm_mdct_inverse)->Args({2048, 1})->Args({2048, 0})->Args({256, 1})->Args({256, 0});

void bm_inverse_filter_bank(benchmark::State& state)
{
    const auto sequence = uint8_t(state.range(0));
    FilterBank fb{};
    filter_bank_init(&fb, 1024);
    const bool avx = state.range(1) != 0 && fft_avx_supported();
    fb.mdct_long.fft.use_avx = avx;
    fb.mdct_short.fft.use_avx = avx;
    const std::vector<float> spec = noise(1024);
    std::vector<float> overlap(1024, 0.0f), time_out(2048);
    for (auto _ : state) {
        inverse_filter_bank(&fb, sequence, 1, 0, spec.data(), overlap.data(), time_out.data(),
                            OsselObjectType::LC, 1024);
        benchmark::DoNotOptimize(time_out.data());
    }
    filter_bank_free(&fb);
}
BENCHMARK(bm_inverse_filter_bank)
    ->Args({ONLY_LONG_SEQUENCE, 1})
    ->Args({ONLY_LONG_SEQUENCE, 0})
    ->Args({EIGHT_SHORT_SEQUENCE, 1})
    ->Args({EIGHT_SHORT_SEQUENCE, 0});

}  // namespace

BENCHMARK_MAIN();
