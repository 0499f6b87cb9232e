// Windows, the synthesis filter bank (inverse MDCT, windowing, overlap-add) for the four
// window sequences, and the forward filter bank of long-term prediction.
#include "decoder/dsp/filter_bank.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "decoder/aligned_memory.h"
#include "decoder/dsp/float_copy.h"
#include "decoder/syntax/ics.h"

namespace {

// Object type whose frames are N0/2 lines with their own windows and no short blocks.
constexpr OsselObjectType LOW_DELAY = OsselObjectType::LD;

const double PI = 3.14159265358979323846;

// Zeroth-order modified Bessel function of the first kind, from its power series
// sum_k ((x/2)^k / k!)^2; converges quickly for the arguments used (up to 6 pi).
double bessel_i0(double x)
{
    const double q = x * x / 4.0;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 500 && term > sum * 1e-18; ++k) {
        term *= q / (double(k) * double(k));
        sum += term;
    }
    return sum;
}

// Rising half of the Kaiser-Bessel-derived window of 2L samples with parameter alpha:
// w[n] = sqrt(sum_{p<=n} K(p) / sum_{p<=L} K(p)), K(p) = I0(pi alpha sqrt(1 - (2p/L - 1)^2)).
void make_kbd_window(float* w, int half_length, double alpha)
{
    const double half = half_length / 2.0;
    auto kernel = [&](int p) {
        const double r = (p - half) / half;
        return bessel_i0(PI * alpha * std::sqrt(std::fmax(0.0, 1.0 - r * r)));
    };
    double total = 0.0;
    for (int p = 0; p <= half_length; ++p) total += kernel(p);
    double running = 0.0;
    for (int n = 0; n < half_length; ++n) {
        running += kernel(n);
        w[n] = float(std::sqrt(running / total));
    }
}

// Rising half of the sine window of 2L samples: sin(pi / 2L (n + 1/2)).
void make_sine_window(float* w, int half_length)
{
    for (int n = 0; n < half_length; ++n) {
        w[n] = float(std::sin(PI / (2.0 * half_length) * (n + 0.5)));
    }
}

// Low-overlap window of the low-delay frames, M values: zero for the first 3M/8, a
// quarter sine period over the next M/4, then one.
void make_low_overlap_window(float* w, int m)
{
    const int zeros = 3 * m / 8;
    const int rise = m / 4;
    for (int n = 0; n < m; ++n) {
        if (n < zeros) {
            w[n] = 0.0f;
        } else if (n < zeros + rise) {
            w[n] = float(std::sin(PI * (n - zeros + 0.5) / (m / 2.0)));
        } else {
            w[n] = 1.0f;
        }
    }
}

// The vector steps of the filter bank; every length is a multiple of 4, and these plain
// loops are left to the compiler's vectoriser.

// out[n] = a[n] * w[n]
inline void mul_forward(float* out, const float* a, const float* w, int len)
{
    for (int n = 0; n < len; ++n) out[n] = a[n] * w[n];
}

// out[n] = a[n] * w[len - 1 - n]: the falling half of a window from its rising table.
inline void mul_backward(float* out, const float* a, const float* w, int len)
{
    for (int n = 0; n < len; ++n) out[n] = a[n] * w[len - 1 - n];
}

// out[n] = b[n] + a[n] * w[n]
inline void mul_add(float* out, const float* b, const float* a, const float* w, int len)
{
    for (int n = 0; n < len; ++n) out[n] = b[n] + a[n] * w[n];
}

// out[n] = keep[n] = a[n] * w[len - 1 - n]: a falling half written to the output and to
// the next frame's overlap in one pass.
inline void mul_backward_twice(float* out, float* keep, const float* a, const float* w, int len)
{
    for (int n = 0; n < len; ++n) {
        const float v = a[n] * w[len - 1 - n];
        out[n] = v;
        keep[n] = v;
    }
}

inline void add(float* out, const float* a, const float* b, int len)
{
    for (int n = 0; n < len; ++n) out[n] = a[n] + b[n];
}

struct Windows {
    const float* wl;
    const float* wl_fall;  // wl backwards (the falling half in output order)
    const float* wl_prev;
    const float* ws;
    const float* ws_prev;
};

// Checks that a call's frame length fits the filter bank's tables and picks the windows.
// Low-delay frames (N0/2 lines) only know long windows; the others have N0 lines.
bool select_windows(const FilterBank* fb, uint8_t window_shape, uint8_t window_shape_prev,
                    OsselObjectType object_type, uint16_t frame_length, Windows* w)
{
    if (fb->scratch == nullptr) return false;
    const int shape = window_shape & 1;
    const int shape_prev = window_shape_prev & 1;
    if (object_type == LOW_DELAY) {
        if (2 * int(frame_length) != fb->frame_length) return false;
        *w = {fb->ld_window[shape], fb->ld_falling[shape], fb->ld_window[shape_prev], nullptr,
              nullptr};
        return true;
    }
    if (frame_length != fb->frame_length) return false;
    *w = {fb->long_window[shape], fb->long_falling[shape], fb->long_window[shape_prev],
          fb->short_window[shape], fb->short_window[shape_prev]};
    return true;
}

MdctPlan* long_plan(FilterBank* fb, OsselObjectType object_type)
{
    return object_type == LOW_DELAY ? &fb->mdct_ld : &fb->mdct_long;
}

// Frame lengths a filter bank can have: multiples of 32 up to this.
constexpr int MAX_FRAME_LENGTH = 16384;
constexpr int FRAME_LENGTH_STEP = 32;

// Builds the windows and the plans (with their twiddles) for n0 into fb, which owns them
// and has no work space; false when memory runs out or the FFT cannot do the lengths.
bool build_tables(FilterBank* fb, uint16_t n0)
{
    *fb = FilterBank{};
    const int nshort = n0 / 8;
    const int nld = n0 / 2;
    const size_t window_floats = 4 * size_t(n0) + 2 * size_t(nshort) + 4 * size_t(nld);
    fb->window_memory = static_cast<float*>(aligned_calloc(window_floats, sizeof(float)));
    if (fb->window_memory == nullptr) return false;

    float* w = fb->window_memory;
    float* sine_long = w;
    float* kbd_long = sine_long + n0;
    float* sine_short = kbd_long + n0;
    float* kbd_short = sine_short + nshort;
    float* sine_ld = kbd_short + nshort;
    float* low_overlap = sine_ld + nld;
    make_sine_window(sine_long, n0);
    make_kbd_window(kbd_long, n0, 4.0);
    make_sine_window(sine_short, nshort);
    make_kbd_window(kbd_short, nshort, 6.0);
    make_sine_window(sine_ld, nld);
    make_low_overlap_window(low_overlap, nld);
    // The long and low-delay windows backwards, for the transform's windowed form (which
    // then reads every window forwards).
    float* falling = low_overlap + nld;
    for (int shape = 0; shape < 2; ++shape) {
        const float* rising = shape == 0 ? sine_long : kbd_long;
        for (int t = 0; t < n0; ++t) falling[t] = rising[n0 - 1 - t];
        fb->long_falling[shape] = falling;
        falling += n0;
    }
    for (int shape = 0; shape < 2; ++shape) {
        const float* rising = shape == 0 ? sine_ld : low_overlap;
        for (int t = 0; t < nld; ++t) falling[t] = rising[nld - 1 - t];
        fb->ld_falling[shape] = falling;
        falling += nld;
    }
    fb->long_window[0] = sine_long;
    fb->long_window[1] = kbd_long;
    fb->short_window[0] = sine_short;
    fb->short_window[1] = kbd_short;
    fb->ld_window[0] = sine_ld;
    fb->ld_window[1] = low_overlap;
    fb->frame_length = n0;

    return mdct_init(&fb->mdct_short, uint16_t(2 * nshort)) && mdct_init(&fb->mdct_ld, n0) &&
           mdct_init(&fb->mdct_long, uint16_t(2 * n0));
}

// The process-wide tables for n0, built by the first caller; null when they cannot be
// built. They live until the process ends.
const FilterBank* shared_tables(uint16_t n0)
{
    constexpr int lengths = MAX_FRAME_LENGTH / FRAME_LENGTH_STEP;
    static std::once_flag built[lengths];
    static FilterBank* tables[lengths];
    const int i = n0 / FRAME_LENGTH_STEP - 1;
    std::call_once(built[i], [n0, i] {
        auto* t = static_cast<FilterBank*>(std::malloc(sizeof(FilterBank)));
        if (t == nullptr) return;
        if (!build_tables(t, n0)) {
            filter_bank_free(t);
            std::free(t);
            return;
        }
        tables[i] = t;
    });
    return tables[i];
}

}  // namespace

bool filter_bank_init(FilterBank* fb, uint16_t n0)
{
    *fb = FilterBank{};
    if (n0 < FRAME_LENGTH_STEP || n0 % FRAME_LENGTH_STEP != 0 || n0 > MAX_FRAME_LENGTH) {
        return false;
    }
    const FilterBank* tables = shared_tables(n0);
    if (tables == nullptr) return false;
    for (int shape = 0; shape < 2; ++shape) {
        fb->long_window[shape] = tables->long_window[shape];
        fb->long_falling[shape] = tables->long_falling[shape];
        fb->short_window[shape] = tables->short_window[shape];
        fb->ld_window[shape] = tables->ld_window[shape];
        fb->ld_falling[shape] = tables->ld_falling[shape];
    }
    fb->frame_length = n0;
    fb->scratch = static_cast<float*>(aligned_calloc(4 * size_t(n0), sizeof(float)));
    return fb->scratch != nullptr && mdct_init_shared(&fb->mdct_short, &tables->mdct_short) &&
           mdct_init_shared(&fb->mdct_ld, &tables->mdct_ld) &&
           mdct_init_shared(&fb->mdct_long, &tables->mdct_long);
}

void filter_bank_free(FilterBank* fb)
{
    mdct_free(&fb->mdct_short);
    mdct_free(&fb->mdct_ld);
    mdct_free(&fb->mdct_long);
    aligned_free(fb->scratch);
    aligned_free(fb->window_memory);
    *fb = FilterBank{};
}

void inverse_filter_bank(FilterBank* fb, uint8_t window_sequence, uint8_t window_shape,
                         uint8_t window_shape_prev, const float* spec, float* overlap,
                         float* time_out, OsselObjectType object_type, uint16_t frame_length)
{
    const int n = frame_length;
    Windows w;
    if (!select_windows(fb, window_shape, window_shape_prev, object_type, frame_length, &w)) {
        // Not a frame length this filter bank was made for: silence instead of a guess.
        clear_floats(time_out, 2 * n);
        clear_floats(overlap, n);
        return;
    }
    const int nshort = n / 8;
    const int nflat = (n - nshort) / 2;
    float* t = fb->scratch;
    // Low-delay frames have long windows only, whatever the sequence field says.
    const uint8_t sequence =
        object_type == LOW_DELAY ? uint8_t(ONLY_LONG_SEQUENCE) : window_sequence;

    switch (sequence) {
        case LONG_START_SEQUENCE:
            mdct_inverse(long_plan(fb, object_type), spec, t);
            mul_add(time_out, overlap, t, w.wl_prev, n);
            copy_floats(time_out + n, t + n, nflat);
            mul_backward(time_out + n + nflat, t + n + nflat, w.ws, nshort);
            clear_floats(time_out + n + nflat + nshort, nflat);
            break;
        case EIGHT_SHORT_SEQUENCE: {
            // Eight short windows starting at nflat, each overlap-added with the one before;
            // the first with the previous frame's overlap, whose first nflat samples pass
            // through and whose part beyond nflat + nshort is not used.
            MdctPlan* plan = &fb->mdct_short;
            float* u = time_out + nflat;
            copy_floats(time_out, overlap, nflat);
            for (int win = 0; win < 8; ++win) {
                mdct_inverse(plan, spec + win * nshort, t);
                const float* rising = win == 0 ? w.ws_prev : w.ws;
                const float* previous = win == 0 ? overlap + nflat : u + win * nshort;
                mul_add(u + win * nshort, previous, t, rising, nshort);
                mul_backward(u + (win + 1) * nshort, t + nshort, w.ws, nshort);
            }
            clear_floats(time_out + nflat + 9 * nshort, 2 * n - nflat - 9 * nshort);
            break;
        }
        case LONG_STOP_SEQUENCE:
            mdct_inverse(long_plan(fb, object_type), spec, t);
            copy_floats(time_out, overlap, nflat);
            mul_add(time_out + nflat, overlap + nflat, t + nflat, w.ws_prev, nshort);
            add(time_out + nflat + nshort, overlap + nflat + nshort, t + nflat + nshort,
                n - nflat - nshort);
            mul_backward_twice(time_out + n, overlap, t + n, w.wl, n);
            return;
        default:  // ONLY_LONG_SEQUENCE: windowed and overlap-added by the transform
            mdct_inverse_overlap(long_plan(fb, object_type), spec, w.wl_prev, w.wl_fall, overlap,
                                 time_out);
            return;
    }
    copy_floats(overlap, time_out + n, n);
}

void forward_filter_bank(FilterBank* fb, uint8_t window_sequence, uint8_t window_shape,
                         uint8_t window_shape_prev, const float* in, float* out,
                         OsselObjectType object_type, uint16_t frame_length)
{
    const int n = frame_length;
    Windows w;
    const uint8_t sequence =
        object_type == LOW_DELAY ? uint8_t(ONLY_LONG_SEQUENCE) : window_sequence;
    if (!select_windows(fb, window_shape, window_shape_prev, object_type, frame_length, &w) ||
        sequence == EIGHT_SHORT_SEQUENCE || sequence > LONG_STOP_SEQUENCE) {
        // No long-window estimate exists for these: an all-zero spectrum adds nothing.
        clear_floats(out, 2 * n);
        return;
    }
    const int nshort = n / 8;
    const int nflat = (n - nshort) / 2;
    float* v = fb->scratch;
    switch (sequence) {
        case LONG_START_SEQUENCE:
            mul_forward(v, in, w.wl_prev, n);
            copy_floats(v + n, in + n, nflat);
            mul_backward(v + n + nflat, in + n + nflat, w.ws, nshort);
            clear_floats(v + n + nflat + nshort, nflat);
            break;
        case LONG_STOP_SEQUENCE:
            clear_floats(v, nflat);
            mul_forward(v + nflat, in + nflat, w.ws_prev, nshort);
            copy_floats(v + nflat + nshort, in + nflat + nshort, n - nflat - nshort);
            mul_backward(v + n, in + n, w.wl, n);
            break;
        default:  // ONLY_LONG_SEQUENCE
            mul_forward(v, in, w.wl_prev, n);
            mul_backward(v + n, in + n, w.wl, n);
            break;
    }
    mdct_forward(long_plan(fb, object_type), v, out);
}
