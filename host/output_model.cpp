/*
 * Offers a table of audio output functions with no sound device behind it: written bytes are
 * counted, stored in a WAV file if a path is set, and played by a calculated clock. All of this
 * lives in one state object guarded by output_lock. Functions that depend on the playing position
 * first call advance_clock(), then derive free space, busy state or times from the bytes written
 * and played. The settings belong in place before out_open, which takes buffer size and file path
 * from them. After a flush, free space stays 0 until the host releases the hold or the output is
 * opened or closed.
 */
#include "output_model.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "call_log.h"
#include "host_lock.h"
#include "wav_file.h"

namespace {

// A flush of an open output sets flushed, and the next out_free_space() call turns it into seen:
// the writer has asked and been told there is no room.
enum class FlushHold { none, flushed, seen };

struct OutputState {
    OutputSettings settings;
    bool open = false;
    int sample_rate = 0;
    int channels = 0;
    int bits_per_sample = 0;
    int64_t byte_rate = 0;  // bytes per second of the opened format
    int64_t capacity = 0;   // bytes the buffer holds
    int base_ms = 0;        // position of the last flush (0 at open)
    int64_t written = 0;    // bytes written since the base
    double played = 0;      // bytes played since the base
    bool paused = false;
    int64_t last_tick = 0;  // performance counter at the last clock update
    int last_free = 0;      // what out_free_space last answered
    int busy_calls = 0;
    FlushHold hold = FlushHold::none;
    WavFile wav;
};

HostLock output_lock;
OutputState state;

int64_t now_ticks()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

double tick_seconds()
{
    static const double seconds = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1.0 / static_cast<double>(f.QuadPart);
    }();
    return seconds;
}

// Advances the played position by the time since the last update; the caller holds the
// lock. Playback never runs ahead of what was written (an output that runs dry waits).
// An output that plays at once has played all it was given and reads no clock: under
// Wine each counter read is a call into the host system, made twice per frame here.
void advance_clock()
{
    if (state.settings.speed <= 0) {
        if (state.open && !state.paused) state.played = static_cast<double>(state.written);
        return;
    }
    int64_t now = now_ticks();
    if (state.open && !state.paused) {
        double seconds = static_cast<double>(now - state.last_tick) * tick_seconds();
        // Half a second at speed 1 and 176400 bytes per second is worth 88200 bytes, but if only
        // 50000 were written since the base, played stops at 50000.
        state.played = std::min(
            static_cast<double>(state.written),
            state.played + seconds * state.settings.speed * static_cast<double>(state.byte_rate));
    }
    // Moves on while paused or closed too, so that this time is not counted as played later.
    state.last_tick = now;
}

int64_t buffered_bytes()
{
    return state.written - static_cast<int64_t>(state.played);
}

int bytes_to_ms(int64_t bytes)
{
    if (state.byte_rate <= 0) return 0;
    return static_cast<int>(bytes * 1000 / state.byte_rate);
}

int __cdecl out_open(int sample_rate, int channels, int bits_per_sample, int buffer_ms,
                     int prebuffer_ms)
{
    HostLockGuard lock(output_lock);
    log_event(cat("out_open ", sample_rate, " ", channels, " ", bits_per_sample, " ", buffer_ms,
                  " ", prebuffer_ms));
    if (state.settings.fail_open) return -1;
    // Whole bytes per sample and at least one channel keep block above 0, which the capacity
    // calculation divides by.
    if (sample_rate <= 0 || channels <= 0 || bits_per_sample <= 0 || bits_per_sample % 8 != 0) {
        log_event("out_open_failed format");
        return -1;
    }
    if (!state.settings.wav_path.empty() &&
        !wav_create(&state.wav, state.settings.wav_path, sample_rate, channels, bits_per_sample)) {
        log_event(cat("out_open_failed wav ", log_quote(state.settings.wav_path)));
        return -1;
    }
    state.open = true;
    state.sample_rate = sample_rate;
    state.channels = channels;
    state.bits_per_sample = bits_per_sample;
    state.byte_rate = static_cast<int64_t>(sample_rate) * channels * (bits_per_sample / 8);
    const int64_t block = channels * (bits_per_sample / 8);
    // Rounded down to whole sample frames: 333 ms of 44100 Hz, 2 channels, 16 bits is 58741 bytes,
    // which becomes 58740 with a block of 4.
    state.capacity = state.byte_rate * state.settings.buffer_ms / 1000 / block * block;
    state.base_ms = 0;
    state.written = 0;
    state.played = 0;
    state.paused = false;
    state.last_tick = now_ticks();
    state.last_free = 0;
    state.busy_calls = 0;
    state.hold = FlushHold::none;
    return state.settings.buffer_ms;
}

void __cdecl out_close()
{
    HostLockGuard lock(output_lock);
    log_event("out_close");
    if (!wav_close(&state.wav)) log_event("wav_write_failed");
    state.open = false;
    state.hold = FlushHold::none;
}

int __cdecl out_write(char* buffer, int length)
{
    HostLockGuard lock(output_lock);
    if (log_frame_events()) log_frame_event(cat("out_write ", length, " free=", state.last_free));
    if (!state.open) {
        log_event(cat("out_write_closed ", length));
        return 1;
    }
    if (length <= 0 || buffer == nullptr) return 0;
    // Must run before written grows. Otherwise the time an output had already run dry would be
    // charged to the new bytes, and they would count as played on arrival.
    advance_clock();
    state.written += length;
    if (state.wav.file != nullptr) wav_append(&state.wav, buffer, static_cast<size_t>(length));
    return 0;
}

int __cdecl out_free_space()
{
    HostLockGuard lock(output_lock);
    advance_clock();
    int free_bytes = 0;
    if (state.hold != FlushHold::none) {
        state.hold = FlushHold::seen;
    } else if (state.open && !state.paused) {
        // out_write() does not compare length with the capacity, so more can be buffered than
        // fits; the result is then 0, not negative.
        free_bytes = static_cast<int>(std::max<int64_t>(0, state.capacity - buffered_bytes()));
    }
    state.last_free = free_bytes;
    return free_bytes;
}

int __cdecl out_busy()
{
    HostLockGuard lock(output_lock);
    advance_clock();
    ++state.busy_calls;
    int busy = state.open && buffered_bytes() > 0 ? 1 : 0;
    log_event(cat("out_busy ", busy, " buffered_ms=", bytes_to_ms(buffered_bytes())));
    return busy;
}

int __cdecl out_pause(int pause)
{
    HostLockGuard lock(output_lock);
    log_event(cat("out_pause ", pause));
    // Settles the time up to now under the old state: it counts as played when pausing and is
    // dropped when resuming.
    advance_clock();
    int was = state.paused ? 1 : 0;
    state.paused = pause != 0;
    return was;
}

void __cdecl out_volume(int volume)
{
    log_event(cat("out_volume ", volume));
}

void __cdecl out_pan(int pan)
{
    log_event(cat("out_pan ", pan));
}

void __cdecl out_flush(int time_ms)
{
    HostLockGuard lock(output_lock);
    advance_clock();
    log_event(cat("out_flush ", time_ms, " buffered_ms=", bytes_to_ms(buffered_bytes())));
    // Positions count from here: after a flush to 30000, playing 88200 bytes at 176400 bytes per
    // second gives 30500 ms.
    state.base_ms = time_ms;
    state.written = 0;
    state.played = 0;
    if (state.open) state.hold = FlushHold::flushed;
}

int __cdecl out_played_ms()
{
    HostLockGuard lock(output_lock);
    advance_clock();
    return state.base_ms + bytes_to_ms(static_cast<int64_t>(state.played));
}

int __cdecl out_written_ms()
{
    HostLockGuard lock(output_lock);
    // Needs no clock update, since written changes only through calls.
    return state.base_ms + bytes_to_ms(state.written);
}

OutputModule output_record = [] {
    OutputModule m{};
    m.version = 0x10;
    m.description = const_cast<char*>("Ossel host output (WAV file, modelled clock)");
    m.id = 65536;
    m.out_open = out_open;
    m.out_close = out_close;
    m.out_write = out_write;
    m.out_free_space = out_free_space;
    m.out_busy = out_busy;
    m.out_pause = out_pause;
    m.out_volume = out_volume;
    m.out_pan = out_pan;
    m.out_flush = out_flush;
    m.out_played_ms = out_played_ms;
    m.out_written_ms = out_written_ms;
    return m;
}();

}  // namespace

// On an open output a new speed applies from the next clock update, while buffer size and WAV path
// wait for the next out_open().
void output_setup(const OutputSettings& settings)
{
    HostLockGuard lock(output_lock);
    state.settings = settings;
    // A clock that was not read while the output played at once starts from now.
    state.last_tick = now_ticks();
}

OutputModule* output_module()
{
    return &output_record;
}

int output_buffered_ms()
{
    HostLockGuard lock(output_lock);
    advance_clock();
    // The byte counts survive out_close(), hence the check for an open output.
    return state.open ? bytes_to_ms(buffered_bytes()) : 0;
}

int output_busy_calls()
{
    HostLockGuard lock(output_lock);
    return state.busy_calls;
}

// Stays false after a flush until the writer has asked for free space, so the host can tell when
// the writer has met the hold.
bool output_flush_awaits_host()
{
    HostLockGuard lock(output_lock);
    return state.hold == FlushHold::seen;
}

// Also drops a hold the writer has not met yet; output_flush_awaits_host() then never turns true
// for that flush.
void output_release_flush_hold()
{
    HostLockGuard lock(output_lock);
    state.hold = FlushHold::none;
}
