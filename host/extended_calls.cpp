/*
 * Looks up the plug-in's extended info and extended read exports, calls them in set ways and logs
 * what came back. run_extended_info asks for each key with a guarded buffer, and log_answer judges
 * the result. run_extended_read does one of three things: race a close against a reading thread,
 * repeat open, read and close while watching handles, or run one thread per reader until the data
 * ends. In that last mode the main thread opens and closes the handles, and each thread works on
 * its own Reader.
 */
#include "extended_calls.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "call_log.h"
#include "process_probe.h"
#include "wav_file.h"

namespace {

using ExtendedInfoA = int(__cdecl*)(const char*, const char*, char*, int);
using ExtendedInfoW = int(__cdecl*)(const wchar_t*, const char*, wchar_t*, int);
using ExtendedOpenA = intptr_t(__cdecl*)(const char*, int*, int*, int*, int*);
using ExtendedOpenW = intptr_t(__cdecl*)(const wchar_t*, int*, int*, int*, int*);
using ExtendedGetData = intptr_t(__cdecl*)(intptr_t, char*, int, int*);
using ExtendedClose = void(__cdecl*)(intptr_t);

// Units after outlen that are watched for writes the plug-in should not make.
constexpr int GUARD_UNITS = 64;
// What the buffers hold before a call: a value no answer contains.
constexpr unsigned char FILL_BYTE = 0x7f;
// Bytes a cycle reads before it closes the reader.
constexpr int CYCLE_READ_BYTES = 4096;

// Gives null when the DLL lacks the export, so callers test the result before using it.
template <typename F>
F entry(HMODULE dll, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

std::wstring wide_from_utf8(const std::string& text)
{
    // With length -1 the count includes the terminator: "abc" gives n = 4, and the resize below
    // brings the string back to 3.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, w.data(), n);
    w.resize(size_t(n - 1));
    return w;
}

// Logs one answer held in buffer (outlen units given, GUARD_UNITS watched after them).
template <typename Char>
void log_answer(const std::string& key, int result, const Char* buffer, int outlen, int64_t us)
{
    // Index of the first terminator within the outlen units, or -1 when there is none. It is
    // logged as units, so the answer "320" gives units=3.
    int nul = -1;
    for (int i = 0; i < outlen; ++i) {
        if (buffer[i] == Char(0)) {
            nul = i;
            break;
        }
    }
    bool overrun = false;
    for (int i = outlen; i < outlen + GUARD_UNITS; ++i) {
        // The guard units still have to hold the fill pattern from before the call, 0x7f for char
        // and 0x7f7f for wchar_t. Any other value means the plug-in wrote beyond the length it was
        // given.
        if (buffer[i] != Char(sizeof(Char) == 1 ? FILL_BYTE : FILL_BYTE | (FILL_BYTE << 8))) {
            overrun = true;
        }
    }
    std::string value;
    // The converters read up to a terminator, so an unterminated answer is logged with an empty
    // value and is not converted.
    if (nul >= 0) {
        if constexpr (sizeof(Char) == 1) {
            value = utf8_from_ansi(reinterpret_cast<const char*>(buffer));
        } else {
            value = utf8_from_wide(reinterpret_cast<const wchar_t*>(buffer));
        }
    }
    log_event(cat("extinfo key=", log_quote(key), " result=", result, " value=", log_quote(value),
                  " units=", nul, " terminated=", nul >= 0 ? 1 : 0, " overrun=", overrun ? 1 : 0,
                  " us=", us));
}

// The counter has no fixed origin, so only differences between two results are meaningful.
int64_t now_us()
{
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return int64_t(double(t.QuadPart) * 1e6 / double(f.QuadPart));
}

// The main thread fills in the upper fields and opens the handle before the thread starts, then
// reads the results after the thread has ended. That order is why no lock is needed. The thread
// doesn't close the handle.
struct Reader {
    int index = 0;
    intptr_t handle = 0;
    int size = 0, bps = 0, nch = 0, srate = 0;
    std::string out_path;
    ExtendedGetData get_data = nullptr;
    const ExtendedOptions* options = nullptr;
    // Results.
    long long bytes = 0;
    long long calls = 0;
    long long short_calls = 0;  // calls that gave fewer bytes than asked, the last excluded
    // Stays -1 when no call was made with the killswitch set.
    long long after_kill = -1;  // bytes a call gave with the killswitch set
    bool wav_failed = false;
    int64_t us = 0;
};

// Drains one handle, cycling through the chunk sizes, until a call gives nothing, gives an
// impossible count, or has run with the killswitch set.
DWORD WINAPI read_all(LPVOID argument)
{
    auto* r = static_cast<Reader*>(argument);
    const ExtendedOptions& o = *r->options;
    // One buffer serves all sizes, so it is made as large as the largest chunk.
    int largest = 1;
    for (int c : o.chunks) largest = c > largest ? c : largest;
    std::unique_ptr<char[]> buffer(new char[size_t(largest)]);
    WavFile wav;
    const bool writing = !r->out_path.empty();
    // A WAV failure is only recorded; reading goes on, so the counts and times still describe the
    // plug-in.
    if (writing && !wav_create(&wav, r->out_path, r->srate, r->nch, r->bps)) r->wav_failed = true;
    int killswitch = 0;
    bool last_short = false;
    const int64_t t0 = now_us();
    for (size_t i = 0;; ++i) {
        // The list repeats: sizes 100,4096 ask for 100, 4096, 100 and so on. It must not be empty,
        // because its size is the divisor.
        const int want = o.chunks[i % o.chunks.size()];
        const intptr_t got = r->get_data(r->handle, buffer.get(), want, &killswitch);
        ++r->calls;
        // The switch is set at the end of a round, so exactly one further call sees it. What that
        // call gives goes into after_kill and not into bytes.
        if (killswitch != 0) {
            r->after_kill = got;
            break;
        }
        // Stops before the count is used, since a count above want would make wav_append read data
        // the call was never asked for.
        if (got < 0 || got > want) {
            log_event(cat("extread_bad_count reader=", r->index, " asked=", want, " got=", got));
            break;
        }
        // A short call counts only once a later call gives data. Asking for 4096 and getting 1000,
        // then 4096, adds one; getting 1000, then 0, adds none, as that was simply the end.
        if (last_short && got > 0) ++r->short_calls;
        last_short = got < want;
        if (got == 0) break;
        r->bytes += got;
        if (writing && !wav_append(&wav, buffer.get(), size_t(got))) r->wav_failed = true;
        // A negative kill_after turns this off; 0 sets the switch after the first call that gives
        // data.
        if (o.kill_after >= 0 && r->bytes >= o.kill_after) killswitch = 1;
    }
    // Includes the WAV writes between calls, but not closing the file.
    r->us = now_us() - t0;
    if (writing && !wav_close(&wav)) r->wav_failed = true;
    return 0;
}

// The racing reader: getData in small calls until one gives nothing.
struct RaceReader {
    ExtendedGetData get_data = nullptr;
    intptr_t handle = 0;
    volatile LONG closed = 0;   // set by the main thread once close has returned
    long long after_close = 0;  // bytes calls begun after close returned still gave
    long long calls = 0;
};

DWORD WINAPI race_read(LPVOID argument)
{
    auto* r = static_cast<RaceReader*>(argument);
    char buffer[512];
    int killswitch = 0;
    for (;;) {
        // Sampled before the call, so a call already under way when close returns is not held
        // against the plug-in. Only calls begun afterwards add to after_close.
        const bool closed_before = r->closed != 0;
        const intptr_t got = r->get_data(r->handle, buffer, int(sizeof buffer), &killswitch);
        ++r->calls;
        if (closed_before && got > 0) r->after_close += got;
        if (got <= 0) break;
    }
    return 0;
}

// Each round opens the file, starts a reader thread and closes the handle under it. Only failed
// opens affect the return value; bytes given after close are just logged.
int race_close(ExtendedOpenA open_a, ExtendedGetData get_data, ExtendedClose close,
               const std::string& file, int rounds)
{
    int failures = 0;
    long long after_close = 0;
    long long calls = 0;
    for (int round = 0; round < rounds; ++round) {
        int size = 0, bps = 16, nch = 0, srate = 0;
        RaceReader r;
        r.get_data = get_data;
        r.handle = open_a(file.c_str(), &size, &bps, &nch, &srate);
        if (r.handle == 0) {
            ++failures;
            continue;
        }
        HANDLE t = CreateThread(nullptr, 0, race_read, &r, 0, nullptr);
        // Closes at varying moments: at once, or after a few frames were read.
        if (round % 4 != 0) Sleep(DWORD(round % 3));
        // Rounds 0 to 5 wait as follows before this: no sleep, 1 ms, 2 ms, Sleep(0), no sleep, 2
        // ms.
        close(r.handle);
        // Must follow close: set any earlier, it would also count bytes from calls that began
        // while close was still running.
        InterlockedExchange(&r.closed, 1);
        if (t != nullptr) {
            // The thread holds a pointer to r, which lives on this round's stack, so the round
            // can't end before the thread does.
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
        }
        after_close += r.after_close;
        calls += r.calls;
    }
    log_event(cat("extread_race rounds=", rounds, " failed_opens=", failures,
                  " bytes_after_close=", after_close, " calls=", calls));
    return failures == 0 ? 0 : 1;
}

// Reader 0 keeps the given path and the others get their index: out.wav becomes out-2.wav for
// reader 2. An empty path stays empty, which means no file is written.
std::string reader_out_path(const std::string& base, int index)
{
    if (base.empty() || index == 0) return base;
    const size_t dot = base.find_last_of('.');
    const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
    return cat(stem, "-", index, ".wav");
}

}  // namespace

// Reads decimal sizes separated by commas, so "4096,100" gives 4096 and 100. On a false return
// sizes may already hold the entries before the bad one.
bool parse_chunk_list(const char* text, std::vector<int>* sizes)
{
    if (text == nullptr || *text == '\0') return false;
    sizes->clear();
    const char* p = text;
    while (*p != '\0') {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        // end == p means no digits were found. The 64 MiB limit keeps the value within int and
        // also rejects the LONG_MAX that strtol gives on overflow.
        if (end == p || v < 1 || v > 64 * 1024 * 1024) return false;
        sizes->push_back(int(v));
        p = end;
        if (*p == ',')
            ++p;
        else if (*p != '\0')
            return false;
    }
    return !sizes->empty();
}

int run_extended_info(HMODULE dll, const std::string& file, const std::vector<std::string>& keys,
                      const ExtendedOptions& o)
{
    // The plug-in is told only outlen; the extra units are the guard area. An outlen of 256 makes
    // a buffer of 320 units.
    const int total = o.outlen + GUARD_UNITS;
    if (o.wide) {
        auto call = entry<ExtendedInfoW>(dll, "winampGetExtendedFileInfoW");
        if (call == nullptr) {
            log_event("extinfo_missing winampGetExtendedFileInfoW");
            return 1;
        }
        const std::wstring name = wide_from_utf8(file);
        std::vector<wchar_t> buffer(static_cast<size_t>(total));
        for (const std::string& key : keys) {
            // Refilled for every key, so neither an earlier answer nor an earlier overrun can show
            // up in this one.
            std::fill(buffer.begin(), buffer.end(), wchar_t(FILL_BYTE | (FILL_BYTE << 8)));
            const int64_t t0 = now_us();
            const int r = call(name.c_str(), key.c_str(), buffer.data(), o.outlen);
            // The elapsed time is worked out as an argument, before log_answer runs, so logging is
            // not part of it.
            log_answer(key, r, buffer.data(), o.outlen, now_us() - t0);
        }
        return 0;
    }
    auto call = entry<ExtendedInfoA>(dll, "winampGetExtendedFileInfo");
    if (call == nullptr) {
        log_event("extinfo_missing winampGetExtendedFileInfo");
        return 1;
    }
    std::vector<char> buffer(static_cast<size_t>(total));
    for (const std::string& key : keys) {
        std::fill(buffer.begin(), buffer.end(), char(FILL_BYTE));
        const int64_t t0 = now_us();
        const int r = call(file.c_str(), key.c_str(), buffer.data(), o.outlen);
        log_answer(key, r, buffer.data(), o.outlen, now_us() - t0);
    }
    return 0;
}

int run_extended_read(HMODULE dll, const std::string& file, const ExtendedOptions& o)
{
    auto open_a = entry<ExtendedOpenA>(dll, "winampGetExtendedRead_open");
    auto open_w = entry<ExtendedOpenW>(dll, "winampGetExtendedRead_openW");
    auto get_data = entry<ExtendedGetData>(dll, "winampGetExtendedRead_getData");
    auto close = entry<ExtendedClose>(dll, "winampGetExtendedRead_close");
    // All four exports are required, even though a run opens with just one of the two variants.
    if (open_a == nullptr || open_w == nullptr || get_data == nullptr || close == nullptr) {
        log_event("extread_missing");
        return 1;
    }
    // The race takes precedence over cycles and parallel readers.
    if (o.race_rounds > 0) return race_close(open_a, get_data, close, file, o.race_rounds);
    const std::wstring wide = wide_from_utf8(file);
    auto open = [&](Reader* r) {
        // bps goes in as the requested depth and is logged again after the call, so a value the
        // plug-in stored there shows up.
        r->bps = o.bps;
        r->size = r->nch = r->srate = -7;  // what an open that stores nothing leaves
        const int64_t t0 = now_us();
        r->handle = o.wide ? open_w(wide.c_str(), &r->size, &r->bps, &r->nch, &r->srate)
                           : open_a(file.c_str(), &r->size, &r->bps, &r->nch, &r->srate);
        log_event(cat("extread_open reader=", r->index, " handle=", r->handle != 0 ? 1 : 0,
                      " size=", r->size, " bps=", r->bps, " nch=", r->nch, " srate=", r->srate,
                      " us=", now_us() - t0));
        return r->handle != 0;
    };

    if (o.cycles > 1) {
        log_resources("before");
        std::set<uintptr_t> handles_after_first;
        std::vector<char> buffer(CYCLE_READ_BYTES);
        int failures = 0;
        for (int cycle = 1; cycle <= o.cycles; ++cycle) {
            Reader r;
            const intptr_t h = o.wide ? open_w(wide.c_str(), &r.size, &r.bps, &r.nch, &r.srate)
                                      : open_a(file.c_str(), &r.size, &r.bps, &r.nch, &r.srate);
            if (h == 0) {
                ++failures;
                continue;
            }
            int kill = 0;
            get_data(h, buffer.data(), CYCLE_READ_BYTES, &kill);
            close(h);
            // The baseline is taken after the first cycle, so what the plug-in sets up once on
            // first use doesn't appear as new handles at the end.
            if (cycle == 1) {
                log_resources("after_first");
                handles_after_first = handle_values();
            }
        }
        log_resources("after_last");
        log_event(cat("new_handles ", new_handles(handles_after_first)));
        log_event(cat("extread_cycles ", o.cycles, " failed_opens=", failures));
        return failures == 0 ? 0 : 1;
    }

    // At least one reader runs. The vector must keep its size from here on, because the threads
    // are given pointers to its elements.
    std::vector<Reader> readers(size_t(o.readers < 1 ? 1 : o.readers));
    for (size_t i = 0; i < readers.size(); ++i) {
        Reader& r = readers[i];
        r.index = int(i);
        r.out_path = reader_out_path(o.read_out, r.index);
        r.get_data = get_data;
        r.options = &o;
        if (!open(&r)) {
            // The failed reader and those not yet opened have handle 0, so only handles that were
            // really opened are closed.
            for (Reader& other : readers) {
                if (other.handle != 0) close(other.handle);
            }
            return 1;
        }
    }
    // Threads start only after every open has succeeded, so the readers work on handles that are
    // open at the same time.
    std::vector<HANDLE> threads;
    for (Reader& r : readers) {
        threads.push_back(CreateThread(nullptr, 0, read_all, &r, 0, nullptr));
    }
    for (HANDLE t : threads) {
        if (t == nullptr) continue;
        // Messages are handled meanwhile: a playback may be posting to the host window.
        while (MsgWaitForMultipleObjects(1, &t, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
            MSG msg;
            // The queue is emptied completely, since the wait wakes for new input and not for
            // messages an earlier peek has already seen.
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
        }
        CloseHandle(t);
    }
    // By now the waits are over, so results can be read and handles closed without a thread still
    // using them.
    for (Reader& r : readers) {
        log_event(cat("extread_done reader=", r.index, " bytes=", r.bytes, " calls=", r.calls,
                      " short_calls=", r.short_calls, " after_kill=", r.after_kill,
                      " wav_failed=", r.wav_failed ? 1 : 0, " ms=", r.us / 1000));
        close(r.handle);
        log_event(cat("extread_close reader=", r.index));
    }
    if (o.close_twice) {
        // This handle was already closed in the loop above. The second close and the read after it
        // record how the plug-in treats a stale handle; each log line appears only if the call
        // came back.
        const intptr_t h = readers[0].handle;
        close(h);
        log_event("extread_close_again");
        char byte = 0;
        int kill = 0;
        log_event(cat("extread_get_closed ", get_data(h, &byte, 1, &kill)));
    }
    return 0;
}
