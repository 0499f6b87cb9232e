// Windows, the inverse filter bank for every window sequence, perfect reconstruction of
// a signal analysed on the test side, and the forward filter bank.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "decoder/dsp/filter_bank.h"
#include "decoder/syntax/ics.h"
#include "tests/unit/dsp_reference.h"

namespace {

using dsp_reference::compare;
using dsp_reference::ErrorStats;
using dsp_reference::MdctKernel;
using dsp_reference::random_signal;

// Compares the decoder's windows and its inverse and forward filter banks with double-precision
// references built here from directly computed windows and direct transforms. ReferenceWindows
// holds the rising halves; long_sequence_window and short_window join them into whole windows,
// which the reference synthesis and the test-side analysis multiply into the signal. State passes
// between frames in two ways, the overlap buffer that the inverse bank rewrites on each call and
// the previous window shape that the caller hands in, so frames must be processed in order. A bank
// has to be set up with filter_bank_init before use and released with filter_bank_free.
constexpr int N0 = 1024;
constexpr OsselObjectType LD = OsselObjectType::LD;
constexpr OsselObjectType LC = OsselObjectType::LC;

struct FilterBankTest : ::testing::Test {
    FilterBank fb{};
    // A fatal failure in SetUp skips the test body, but GoogleTest still runs TearDown, so
    // filter_bank_free must also cope with a bank whose init failed. OtherFrameLengths makes that
    // same sequence of calls.
    void SetUp() override { ASSERT_TRUE(filter_bank_init(&fb, N0)); }
    void TearDown() override { filter_bank_free(&fb); }
};

// Rising halves as the test computes them: [shape] for long (N0), short (N0/8) and
// low-delay (N0/2) windows.
struct ReferenceWindows {
    // The first index is the shape number passed to the filter bank: 0 is sine; 1 is KBD for long
    // and short windows but the low-overlap slope for low delay. Falling halves are not stored,
    // since the helpers read these backwards.
    std::vector<double> long_w[2], short_w[2], ld_w[2];
    ReferenceWindows()
    {
        long_w[0] = dsp_reference::sine_window(N0);
        long_w[1] = dsp_reference::kbd_window(N0, 4.0);
        short_w[0] = dsp_reference::sine_window(N0 / 8);
        short_w[1] = dsp_reference::kbd_window(N0 / 8, 6.0);
        ld_w[0] = dsp_reference::sine_window(N0 / 2);
        // The zeros matter: the loops below write only from index 192 on, so the first 192 values
        // keep what is assigned here.
        ld_w[1].assign(N0 / 2, 0.0);
        // A quarter sine wave over 128 samples. n = 192 gives sin(pi * 0.5 / 256), about 0.006,
        // and n = 319 gives sin(pi * 127.5 / 256), just under 1. Mirrored samples have angles
        // adding up to pi / 2, so their squares add up to 1, which overlap-add needs.
        for (int n = 192; n < 320; ++n) {
            ld_w[1][n] = std::sin(dsp_reference::PI * (n - 192 + 0.5) / 256.0);
        }
        for (int n = 320; n < 512; ++n) ld_w[1][n] = 1.0;
    }
};

const ReferenceWindows& reference_windows()
{
    // Built on the first call and kept for the whole run, so the tests share one set of tables.
    // C++ makes this initialisation safe between threads.
    static const ReferenceWindows w;
    return w;
}

// The whole 2N-sample window of a long-type sequence (ONLY_LONG, LONG_START, LONG_STOP):
// rising part from the previous shape, falling part from the current one.
std::vector<double> long_sequence_window(uint8_t sequence, int shape, int shape_prev, int n,
                                         bool low_delay)
{
    const ReferenceWindows& r = reference_windows();
    // The low-delay tables have N0 / 2 entries and the long ones N0, so n must match low_delay.
    // The short tables exist for N0 / 8 only, so the start and stop branches are valid just for n
    // = N0; the low-delay callers here pass ONLY_LONG_SEQUENCE.
    const std::vector<double>& wl = low_delay ? r.ld_w[shape] : r.long_w[shape];
    const std::vector<double>& wl_prev = low_delay ? r.ld_w[shape_prev] : r.long_w[shape_prev];
    const std::vector<double>& ws = r.short_w[shape];
    const std::vector<double>& ws_prev = r.short_w[shape_prev];
    const int nshort = n / 8;
    // Length of the flat part on either side of a short slope centred in N samples. For n = 1024
    // the slope has 128 samples and nflat is (1024 - 128) / 2 = 448, so the slope covers 448 to
    // 575.
    const int nflat = (n - nshort) / 2;
    std::vector<double> w(2 * size_t(n), 0.0);
    for (int i = 0; i < n; ++i) {
        if (sequence == LONG_STOP_SEQUENCE) {
            // A stop frame follows short windows, so its rise must mirror the last short fall: 0
            // up to 447, the previous shape's short slope up to 575, then 1.
            w[i] = i < nflat ? 0.0 : i < nflat + nshort ? ws_prev[i - nflat] : 1.0;
        } else {
            w[i] = wl_prev[i];
        }
        if (sequence == LONG_START_SEQUENCE) {
            // The mirror image of the stop rise, this time in the current shape: 1 up to 447, a
            // short fall up to 575, then 0. The zeros leave the rest of the second half to the
            // short windows of the next frame.
            w[n + i] = i < nflat ? 1.0 : i < nflat + nshort ? ws[nshort - 1 - (i - nflat)] : 0.0;
        } else {
            w[n + i] = wl[n - 1 - i];
        }
    }
    return w;
}

// Window w (2 nshort samples) of an eight-short frame.
std::vector<double> short_window(int win, int shape, int shape_prev)
{
    const ReferenceWindows& r = reference_windows();
    // Only the first window overlaps the previous frame and so rises in the previous shape.
    // Windows 1 to 7 overlap a neighbour in the same frame and use the current shape on both
    // sides.
    const std::vector<double>& rise = r.short_w[win == 0 ? shape_prev : shape];
    const std::vector<double>& fall = r.short_w[shape];
    const int nshort = N0 / 8;
    std::vector<double> w(2 * size_t(nshort));
    for (int i = 0; i < nshort; ++i) {
        w[i] = rise[i];
        w[nshort + i] = fall[nshort - 1 - i];
    }
    return w;
}

// What the inverse filter bank must output for one frame: the windowed inverse
// transform overlap-added with the previous overlap; 2N values, the second half being
// the new overlap.
std::vector<double> reference_synthesis(uint8_t sequence, int shape, int shape_prev,
                                        const std::vector<float>& spec,
                                        const std::vector<float>& overlap, int n, bool low_delay)
{
    std::vector<double> out(2 * size_t(n), 0.0);
    if (sequence == EIGHT_SHORT_SEQUENCE) {
        const int nshort = n / 8;
        const int nflat = (n - nshort) / 2;
        // Built once because its size is fixed by N0, not by n, so the eight-short branch is valid
        // only for n = N0. The long kernel below is rebuilt on each call since n may be 1024 or
        // 512.
        static const MdctKernel kernel(2 * N0 / 8);
        for (int win = 0; win < 8; ++win) {
            const std::vector<float> x(spec.begin() + win * nshort,
                                       spec.begin() + (win + 1) * nshort);
            const std::vector<double> t = dsp_reference::imdct(x, kernel);
            const std::vector<double> w = short_window(win, shape, shape_prev);
            // Neighbouring windows start 128 samples apart and are 256 long, so each half overlaps
            // the next window. Window 0 starts at 448 and window 7 ends at 448 + 896 + 255 = 1599,
            // which leaves 1600 to 2047 at zero.
            for (int i = 0; i < 2 * nshort; ++i) out[nflat + win * nshort + i] += t[i] * w[i];
        }
        // The previous overlap reaches only up to the first short window's end.
        for (int i = 0; i < nflat + nshort; ++i) out[i] += overlap[i];
        return out;
    }
    const MdctKernel kernel(2 * n);
    const std::vector<double> t = dsp_reference::imdct(spec, kernel);
    const std::vector<double> w = long_sequence_window(sequence, shape, shape_prev, n, low_delay);
    for (int i = 0; i < 2 * n; ++i) out[i] = t[i] * w[i];
    // Only the first half receives the old overlap. The second half stays as windowed output and
    // is what the next frame has to add.
    for (int i = 0; i < n; ++i) out[i] += overlap[i];
    return out;
}

TEST(FilterBankWindows, MatchDirectFormulas)
{
    FilterBank fb{};
    ASSERT_TRUE(filter_bank_init(&fb, N0));
    const ReferenceWindows& r = reference_windows();
    struct Case {
        const char* name;
        const float* got;
        const std::vector<double>* want;
    };
    const Case cases[] = {
        {"long sine", fb.long_window[0], &r.long_w[0]},
        {"long KBD", fb.long_window[1], &r.long_w[1]},
        {"short sine", fb.short_window[0], &r.short_w[0]},
        {"short KBD", fb.short_window[1], &r.short_w[1]},
        {"low-delay sine", fb.ld_window[0], &r.ld_w[0]},
        {"low overlap", fb.ld_window[1], &r.ld_w[1]},
    };
    for (const Case& c : cases) {
        // The bank exposes bare pointers, so the length to compare comes from the reference table.
        const std::vector<float> got(c.got, c.got + c.want->size());
        // Rounded once from double: within half a float step of the exact value.
        EXPECT_LT(compare(got, *c.want).max_error, 6e-8) << c.name;
    }
    // The low-overlap window is exactly zero below 3M/8 and one from 5M/8.
    for (int n = 0; n < 192; ++n) ASSERT_EQ(fb.ld_window[1][n], 0.0f) << n;
    for (int n = 320; n < 512; ++n) ASSERT_EQ(fb.ld_window[1][n], 1.0f) << n;
    // Pins the edge from the other side: the slope must already be above zero at 192, so a table
    // shifted by one sample would fail.
    EXPECT_GT(fb.ld_window[1][192], 0.0f);
    // The falling halves the windowed transform reads: each rising half backwards.
    for (int shape = 0; shape < 2; ++shape) {
        for (int t = 0; t < N0; ++t) {
            ASSERT_EQ(fb.long_falling[shape][t], fb.long_window[shape][N0 - 1 - t]) << t;
        }
        for (int t = 0; t < N0 / 2; ++t) {
            ASSERT_EQ(fb.ld_falling[shape][t], fb.ld_window[shape][N0 / 2 - 1 - t]) << t;
        }
    }
    filter_bank_free(&fb);
    filter_bank_free(&fb);  // a second release does nothing
    EXPECT_EQ(fb.scratch, nullptr);
}

TEST(FilterBankWindows, OtherFrameLengths)
{
    FilterBank fb{};
    ASSERT_TRUE(filter_bank_init(&fb, 960));
    // The plan's n counts the 2N input samples, not the N coefficients: 960 / 8 = 120 gives 240
    // for short, 960 / 2 = 480 gives 960 for low delay, and the long one is 2 * 960 = 1920.
    EXPECT_EQ(fb.mdct_short.n, 240);
    EXPECT_EQ(fb.mdct_ld.n, 960);
    EXPECT_EQ(fb.mdct_long.n, 1920);
    const std::vector<double> kbd = dsp_reference::kbd_window(960, 4.0);
    EXPECT_LT(
        compare(std::vector<float>(fb.long_window[1], fb.long_window[1] + 960), kbd).max_error,
        6e-8);
    filter_bank_free(&fb);
    // Lengths whose transforms cannot be built are refused, and freeing stays safe.
    for (uint16_t n0 : {uint16_t(0), uint16_t(1000), uint16_t(32 * 7)}) {
        EXPECT_FALSE(filter_bank_init(&fb, n0)) << n0;
        filter_bank_free(&fb);
    }
}

// Windows and twiddles are built once per frame length and shared read-only; each filter
// bank has its own work space, and releasing one leaves the others working.
TEST(FilterBankWindows, TablesAreSharedWorkSpaceIsNot)
{
    FilterBank a{};
    FilterBank b{};
    ASSERT_TRUE(filter_bank_init(&a, N0));
    ASSERT_TRUE(filter_bank_init(&b, N0));
    for (int shape = 0; shape < 2; ++shape) {
        EXPECT_EQ(a.long_window[shape], b.long_window[shape]);
        EXPECT_EQ(a.short_window[shape], b.short_window[shape]);
        EXPECT_EQ(a.ld_window[shape], b.ld_window[shape]);
        EXPECT_EQ(a.long_falling[shape], b.long_falling[shape]);
        EXPECT_EQ(a.ld_falling[shape], b.ld_falling[shape]);
    }
    // Pointers to members let the three plans go through the same checks. Equal table addresses
    // prove sharing, null owned pointers show that the plan holds no tables of its own, and
    // differing z and work buffers keep two banks from overwriting each other's intermediate
    // results.
    for (auto plan : {&FilterBank::mdct_short, &FilterBank::mdct_ld, &FilterBank::mdct_long}) {
        EXPECT_EQ((a.*plan).sincos, (b.*plan).sincos);
        // The AVX post-rotation's copy of them too (all three are AVX lengths).
        EXPECT_NE((a.*plan).sincos_avx, nullptr);
        EXPECT_EQ((a.*plan).sincos_avx, (b.*plan).sincos_avx);
        EXPECT_EQ((a.*plan).fft.twiddles, (b.*plan).fft.twiddles);
        EXPECT_EQ((a.*plan).owned_sincos, nullptr);
        EXPECT_EQ((a.*plan).fft.owned_twiddles, nullptr);
        EXPECT_NE((a.*plan).z, (b.*plan).z);
        EXPECT_NE((a.*plan).fft.work, (b.*plan).fft.work);
    }
    EXPECT_NE(a.scratch, b.scratch);
    EXPECT_EQ(a.window_memory, nullptr);

    // The same output from both, and from b after a is released.
    const std::vector<float> spec = random_signal(N0, 41u, 2000.0f);
    // Overlap starts at zero on every run, so no state carries over and the results can be
    // compared for exact equality.
    auto run = [&](FilterBank* fb) {
        std::vector<float> overlap(N0, 0.0f);
        std::vector<float> out(2 * N0);
        inverse_filter_bank(fb, ONLY_LONG_SEQUENCE, 1, 0, spec.data(), overlap.data(), out.data(),
                            LC, N0);
        return out;
    };
    const std::vector<float> from_a = run(&a);
    EXPECT_EQ(run(&b), from_a);
    filter_bank_free(&a);
    // Would fail or crash if releasing a had also released the tables that b still points to.
    EXPECT_EQ(run(&b), from_a);
    filter_bank_free(&b);

    // Threads that set up the first filter banks of a length all get the same tables.
    constexpr uint16_t UNUSED_LENGTH = 1920;  // no other test builds this one
    std::vector<FilterBank> banks(6);
    std::vector<std::thread> threads;
    for (FilterBank& fb : banks) {
        // Each thread keeps a reference to its vector element, so banks must not be resized until
        // the threads are joined.
        threads.emplace_back([&fb] { EXPECT_TRUE(filter_bank_init(&fb, UNUSED_LENGTH)); });
    }
    for (std::thread& t : threads) t.join();
    for (FilterBank& fb : banks) {
        EXPECT_EQ(fb.long_window[1], banks[0].long_window[1]);
        EXPECT_EQ(fb.mdct_long.sincos, banks[0].mdct_long.sincos);
        EXPECT_EQ(fb.mdct_long.n, 2 * UNUSED_LENGTH);
    }
    for (FilterBank& fb : banks) filter_bank_free(&fb);
}

// One frame to synthesise. With zero_overlap the output is the windowed transform alone, as for
// the first frame of a stream; otherwise random overlap is added.
struct SequenceCase {
    const char* name;
    uint8_t sequence;
    int shape;
    int shape_prev;
    bool zero_overlap;
};

TEST_F(FilterBankTest, EachSequenceMatchesTheWindowedDirectTransform)
{
    const SequenceCase cases[] = {
        {"first long frame, sine", ONLY_LONG_SEQUENCE, 0, 0, true},
        {"first long frame, KBD", ONLY_LONG_SEQUENCE, 1, 1, true},
        {"long, KBD after sine", ONLY_LONG_SEQUENCE, 1, 0, false},
        {"long, sine after KBD", ONLY_LONG_SEQUENCE, 0, 1, false},
        {"start", LONG_START_SEQUENCE, 1, 0, false},
        {"eight short, sine after KBD", EIGHT_SHORT_SEQUENCE, 0, 1, false},
        {"eight short, KBD after sine", EIGHT_SHORT_SEQUENCE, 1, 0, false},
        {"stop", LONG_STOP_SEQUENCE, 0, 1, false},
    };
    const int n = N0;
    for (const SequenceCase& c : cases) {
        const std::vector<float> spec = random_signal(n, 11u + c.sequence, 2000.0f);
        std::vector<float> overlap =
            c.zero_overlap ? std::vector<float>(n, 0.0f) : random_signal(n, 99u, 3000.0f);
        const std::vector<double> want =
            reference_synthesis(c.sequence, c.shape, c.shape_prev, spec, overlap, n, false);
        // The call overwrites overlap with the new second half, so the old values are saved for
        // the exact checks below.
        const std::vector<float> previous_overlap = overlap;
        // The filler differs from any expected output, so a sample the filter bank leaves
        // unwritten shows up as a large error.
        std::vector<float> time_out(2 * n, 777.0f);
        inverse_filter_bank(&fb, c.sequence, uint8_t(c.shape), uint8_t(c.shape_prev), spec.data(),
                            overlap.data(), time_out.data(), LC, uint16_t(n));
        const ErrorStats e = compare(time_out, want);
        // The bound is 0.003. Floats near 3000 are about 0.00024 apart, so this allows roughly a
        // dozen steps of accumulated rounding.
        EXPECT_LT(e.max_error, 1e-6 * 3000.0) << c.name;
        EXPECT_EQ(std::memcmp(overlap.data(), time_out.data() + n, sizeof(float) * n), 0)
            << c.name << ": overlap is the second half";

        // The exactly known regions of each sequence.
        const int nflat = 448;
        if (c.sequence == EIGHT_SHORT_SEQUENCE) {
            for (int i = 0; i < nflat; ++i) ASSERT_EQ(time_out[i], previous_overlap[i]) << i;
            for (int i = 1600; i < 2048; ++i) ASSERT_EQ(time_out[i], 0.0f) << i;
        }
        if (c.sequence == LONG_START_SEQUENCE) {
            for (int i = 2048 - nflat; i < 2048; ++i) ASSERT_EQ(time_out[i], 0.0f) << i;
        }
        if (c.sequence == LONG_STOP_SEQUENCE) {
            for (int i = 0; i < nflat; ++i) ASSERT_EQ(time_out[i], previous_overlap[i]) << i;
        }
    }
}

TEST_F(FilterBankTest, LowDelayUsesItsOwnWindowsAndTransform)
{
    const int n = N0 / 2;
    for (int shape : {0, 1}) {
        const std::vector<float> spec = random_signal(n, 5u + shape, 2000.0f);
        std::vector<float> overlap(n, 0.0f);
        const std::vector<double> want =
            reference_synthesis(ONLY_LONG_SEQUENCE, shape, shape, spec, overlap, n, true);
        std::vector<float> time_out(2 * n, 777.0f);
        // The sequence field means nothing for low delay: always long windows.
        inverse_filter_bank(&fb, EIGHT_SHORT_SEQUENCE, uint8_t(shape), uint8_t(shape), spec.data(),
                            overlap.data(), time_out.data(), LD, uint16_t(n));
        EXPECT_LT(compare(time_out, want).max_error, 1e-6 * 3000.0) << shape;
        if (shape == 1) {
            // The low-overlap window is zero over its first 192 samples and, mirrored, over its
            // last 192, from 512 + 320 = 832 to 1023. With zero overlap going in, the output there
            // must be exactly zero.
            for (int i = 0; i < 192; ++i) ASSERT_EQ(time_out[i], 0.0f) << i;
            for (int i = n + 320; i < 2 * n; ++i) ASSERT_EQ(time_out[i], 0.0f) << i;
        }
    }
}

TEST_F(FilterBankTest, UnsupportedFrameLengthGivesSilence)
{
    // A non-low-delay call with half the frame length matches no table.
    const int n = N0 / 2;
    const std::vector<float> spec = random_signal(n, 1u, 100.0f);
    // Starts non-zero because the overlap must be cleared too; stale values would otherwise be
    // added into the next frame.
    std::vector<float> overlap(n, 5.0f);
    std::vector<float> time_out(2 * n, 5.0f);
    inverse_filter_bank(&fb, ONLY_LONG_SEQUENCE, 0, 0, spec.data(), overlap.data(), time_out.data(),
                        LC, uint16_t(n));
    for (float v : time_out) ASSERT_EQ(v, 0.0f);
    for (float v : overlap) ASSERT_EQ(v, 0.0f);
}

// Only the current shape is listed, since the test takes the previous one from the frame before.
struct FrameSpec {
    uint8_t sequence;
    int shape;
};

struct ReconstructionCase {
    const char* name;
    bool low_delay;
    std::vector<FrameSpec> frames;
};

// Analyses a signal frame by frame on the test side (window, then direct MDCT in double)
// and checks that the inverse filter bank's overlap-add gives the signal back: frame i
// covers samples [iN, iN + 2N) and outputs [iN, iN + N) once frame i - 1 exists.
TEST_F(FilterBankTest, PerfectReconstruction)
{
    // Aliasing cancels only if the fall of one frame and the rise of the next have the same slope.
    // In the mixed case the start frame falls with a short KBD slope, and the sine eight-short
    // frame after it rises with KBD in its first window because shape_prev is 1.
    const ReconstructionCase cases[] = {
        {"long, sine",
         false,
         {{ONLY_LONG_SEQUENCE, 0}, {ONLY_LONG_SEQUENCE, 0}, {ONLY_LONG_SEQUENCE, 0}}},
        {"long, KBD",
         false,
         {{ONLY_LONG_SEQUENCE, 1}, {ONLY_LONG_SEQUENCE, 1}, {ONLY_LONG_SEQUENCE, 1}}},
        {"long, shapes changing",
         false,
         {{ONLY_LONG_SEQUENCE, 0}, {ONLY_LONG_SEQUENCE, 1}, {ONLY_LONG_SEQUENCE, 0}}},
        {"long, start, short, stop, long",
         false,
         {{ONLY_LONG_SEQUENCE, 0},
          {LONG_START_SEQUENCE, 1},
          {EIGHT_SHORT_SEQUENCE, 0},
          {EIGHT_SHORT_SEQUENCE, 1},
          {LONG_STOP_SEQUENCE, 0},
          {ONLY_LONG_SEQUENCE, 1}}},
        {"low delay, both shapes",
         true,
         {{ONLY_LONG_SEQUENCE, 0},
          {ONLY_LONG_SEQUENCE, 1},
          {ONLY_LONG_SEQUENCE, 1},
          {ONLY_LONG_SEQUENCE, 0}}},
    };
    for (const ReconstructionCase& c : cases) {
        const int n = c.low_delay ? N0 / 2 : N0;
        const int nshort = n / 8;
        const int nflat = (n - nshort) / 2;
        const int frames = int(c.frames.size());
        // One extra block, because the last frame reads 2N samples. That final block is analysed
        // but never output, so it is not compared.
        const std::vector<float> signal = random_signal(size_t(frames + 1) * n, 3u, 10000.0f);
        const MdctKernel long_kernel(2 * n);
        const MdctKernel short_kernel(2 * nshort);
        std::vector<float> overlap(n, 0.0f), time_out(2 * n);
        double max_error = 0;
        // Need not match the first frame's shape: it affects only that frame's rising half, whose
        // output is not compared.
        int shape_prev = 0;
        for (int f = 0; f < frames; ++f) {
            const FrameSpec& frame = c.frames[f];
            const float* segment = signal.data() + size_t(f) * n;
            std::vector<float> spec(n);
            if (frame.sequence == EIGHT_SHORT_SEQUENCE) {
                for (int win = 0; win < 8; ++win) {
                    const std::vector<double> w = short_window(win, frame.shape, shape_prev);
                    std::vector<double> x(2 * size_t(nshort));
                    for (int i = 0; i < 2 * nshort; ++i) {
                        // Takes the samples at the same offsets at which synthesis adds them back,
                        // 448 to 1599 for the eight windows together.
                        x[i] = segment[nflat + win * nshort + i] * w[i];
                    }
                    const std::vector<double> X = dsp_reference::mdct(x, short_kernel);
                    for (int k = 0; k < nshort; ++k) spec[win * nshort + k] = float(X[k]);
                }
            } else {
                const std::vector<double> w =
                    long_sequence_window(frame.sequence, frame.shape, shape_prev, n, c.low_delay);
                std::vector<double> x(2 * size_t(n));
                for (int i = 0; i < 2 * n; ++i) x[i] = segment[i] * w[i];
                const std::vector<double> X = dsp_reference::mdct(x, long_kernel);
                for (int k = 0; k < n; ++k) spec[k] = float(X[k]);
            }
            inverse_filter_bank(&fb, frame.sequence, uint8_t(frame.shape), uint8_t(shape_prev),
                                spec.data(), overlap.data(), time_out.data(), c.low_delay ? LD : LC,
                                uint16_t(n));
            // Updated after analysis and synthesis have both used the old value, and before the
            // continue, so that the second frame sees the first frame's shape.
            shape_prev = frame.shape;
            if (f == 0) continue;  // its first half had no predecessor to overlap with
            for (int i = 0; i < n; ++i) {
                max_error = std::max(max_error, double(std::fabs(time_out[i] - segment[i])));
            }
        }
        // The bound is 0.02, about twenty float steps for values near 10000.
        EXPECT_LT(max_error, 2e-6 * 10000.0) << c.name;
    }
}

// The forward bank takes a whole 2N block per call and is given no overlap, so the cases are
// independent and can mix frame lengths.
TEST_F(FilterBankTest, ForwardMatchesWindowedDirectTransform)
{
    struct Case {
        uint8_t sequence;
        int shape;
        int shape_prev;
        bool low_delay;
    };
    const Case cases[] = {
        {ONLY_LONG_SEQUENCE, 0, 1, false},  {ONLY_LONG_SEQUENCE, 1, 0, false},
        {LONG_START_SEQUENCE, 1, 0, false}, {LONG_STOP_SEQUENCE, 0, 1, false},
        {ONLY_LONG_SEQUENCE, 1, 0, true},
    };
    for (const Case& c : cases) {
        const int n = c.low_delay ? N0 / 2 : N0;
        const std::vector<float> in = random_signal(2 * size_t(n), 21u + c.sequence, 5000.0f);
        const std::vector<double> w =
            long_sequence_window(c.sequence, c.shape, c.shape_prev, n, c.low_delay);
        std::vector<double> x(2 * size_t(n));
        for (int i = 0; i < 2 * n; ++i) x[i] = in[i] * w[i];
        const std::vector<double> want = dsp_reference::mdct(x, MdctKernel(2 * n));
        std::vector<float> out(2 * size_t(n), 777.0f);
        forward_filter_bank(&fb, c.sequence, uint8_t(c.shape), uint8_t(c.shape_prev), in.data(),
                            out.data(), c.low_delay ? LD : LC, uint16_t(n));
        const ErrorStats e = compare(out, want);
        // Relative to the size of the reference spectrum, so the limit does not depend on the
        // input level or the transform's scaling.
        EXPECT_LT(e.rms_error, 2e-6 * e.rms_reference) << int(c.sequence) << c.low_delay;
        // Tests the pair either side of the middle, where coefficient N must be exactly minus
        // coefficient N - 1.
        EXPECT_EQ(out[n], -out[n - 1]) << "negated mirror above N";
    }
    // No estimate exists for eight short windows: zeros.
    const std::vector<float> in = random_signal(2 * N0, 1u, 5000.0f);
    std::vector<float> out(2 * N0, 777.0f);
    forward_filter_bank(&fb, EIGHT_SHORT_SEQUENCE, 0, 0, in.data(), out.data(), LC, N0);
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

}  // namespace
