// ossel-host: a stand-in for a Winamp 2-compatible player. It loads an input plug-in
// DLL, fills the host's side of its InputModule, drives it with one verb and logs every
// call the plug-in makes (see --help).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "call_log.h"
#include "extended_calls.h"
#include "hold.h"
#include "host_hooks.h"
#include "message_box_recorder.h"
#include "module_abi.h"
#include "output_model.h"
#include "process_probe.h"
#include "ui_driver.h"

namespace {

// Printed to standard output by --help and to standard error after a usage error. A new option
// needs its text here as well as its branch in parse_options.
const char* const USAGE =
    "usage: ossel-host [options] play FILE\n"
    "       ossel-host [options] info FILE\n"
    "       ossel-host [options] claims NAME\n"
    "       ossel-host [options] about\n"
    "       ossel-host [options] config\n"
    "       ossel-host [options] file-info FILE\n"
    "       ossel-host [options] extinfo FILE KEY...\n"
    "       ossel-host [options] extread FILE\n"
    "       ossel-host [options] hold RELEASE\n"
    "\n"
    "Loads the input plug-in, fills the host slots of its module record, calls\n"
    "initialise, runs the verb, calls shut_down and logs every call the plug-in makes,\n"
    "one line each. FILE or NAME beginning with 'hex:' is given as hexadecimal bytes.\n"
    "\n"
    "  play FILE             start playback and run it until the end-of-stream message\n"
    "                        (1026) arrives or a stop option fires, then stop it\n"
    "  info FILE             query_file_info: title and length\n"
    "  claims NAME           claims_file's answer\n"
    "  about                 show_about\n"
    "  config                show_config (the configuration dialog)\n"
    "  file-info FILE        show_file_info (the file information dialog)\n"
    "  extinfo FILE KEY...   winampGetExtendedFileInfo for each key: result, value, where\n"
    "                        its NUL stands, whether anything past outlen was written\n"
    "  extread FILE          winampGetExtendedRead_open, getData to the end, close\n"
    "  hold RELEASE          keep the plug-in loaded until the file RELEASE exists (at\n"
    "                        most 2 minutes; exit status 1 when the time ran out)\n"
    "\n"
    "  --plugin DLL          the plug-in (default: in_ossel.dll beside this program)\n"
    "  --log FILE            write the log to FILE (default: standard output)\n"
    "  --out OUT.wav         write what the output receives to a WAV file\n"
    "  --setting KEY=VALUE   write KEY into the plug-in's INI section before initialise\n"
    "                        (the INI file is this program's path ending in .ini);\n"
    "                        repeatable\n"
    "  --seek-at MS:TARGET   request_seek(TARGET) once the play position reaches MS;\n"
    "                        repeatable, in the order given\n"
    "  --pause-at MS         pause_playback once the play position reaches MS\n"
    "  --resume-after MS     resume_playback MS of real time after pausing (default 200)\n"
    "  --stop-after MS       stop_playback once the play position reaches MS\n"
    "  --stop-when-draining  stop_playback once the plug-in asks whether the output is\n"
    "                        still busy (it does so only after its input has ended)\n"
    "  --hold-boxes          message boxes of the playback thread stay open until a\n"
    "                        WM_QUIT ends them (at most 30 s), as a box nobody clicks\n"
    "  --stop-on-box         stop_playback once the plug-in has shown a message box\n"
    "  --stop-after-real MS  stop_playback MS of real time after start_playback returned\n"
    "  --stop-during-start MS  stop_playback from a thread of its own MS of real time\n"
    "                        after start_playback was called (a start still under way)\n"
    "  --linger MS           after the end-of-stream message keep handling messages for\n"
    "                        MS of real time before stopping (to see a second message)\n"
    "  --dsp double|halve    an active DSP that doubles each sample frame or drops\n"
    "                        every second one\n"
    "  --fail-open           out_open fails\n"
    "  --buffer-ms MS        output buffer length (default 2000)\n"
    "  --speed X             the output plays X times faster than real time\n"
    "                        (default 100; 0: it plays whatever it gets at once)\n"
    "  --realtime            the same as --speed 1\n"
    "  --cycles N            start and stop playback N times and report the process's\n"
    "                        handle count and memory before and after\n"
    "  --no-frame-log        leave out the per-frame events (writes, visualisation, DSP)\n"
    "  --resources-every MS  while playing, log the process's handles and memory every\n"
    "                        MS of real time\n"
    "  --wide                extinfo and extread call the W entry points; FILE's bytes\n"
    "                        are read as UTF-8\n"
    "  --outlen N            extinfo: characters of the value buffer (default 4096)\n"
    "  --bps N               extread: *bps before the open (default 16)\n"
    "  --chunks A,B,...      extread: getData sizes, used in turn (default 65536)\n"
    "  --readers N           extread: N readers open at once, each read on its own thread\n"
    "  --read-out OUT.wav    extread: reader 0's PCM as WAV (reader k: OUT-k.wav)\n"
    "  --kill-after BYTES    extread: set the killswitch once BYTES came and log what the\n"
    "                        next getData gives\n"
    "  --close-twice         extread: close again and call getData on the closed handle\n"
    "  --race-close N        extread: N rounds of getData on one thread while the main\n"
    "                        thread closes the same handle\n"
    "  --while-playing       extread: start playback of FILE first, read while it plays,\n"
    "                        then let it play to its end and stop it\n"
    "  (--cycles N with extread: open, read 4096 bytes and close N times)\n"
    "\n"
    "For the dialog verbs (about, config, file-info):\n"
    "  --during-play FILE    start playing FILE before the verb and stop after it\n"
    "  --ui-script FILE      a user at the dialogs: a thread follows the script's steps,\n"
    "                        one a line (UTF-8; '#' starts a comment):\n"
    "                          wait CAPTION     the window with this caption becomes the\n"
    "                                           current one (waits up to 20 s)\n"
    "                          click ID         a click on button ID\n"
    "                          text ID TEXT     typing TEXT into edit ID (replacing it)\n"
    "                          select ID N      choosing item N of combo box ID\n"
    "                          slide ID N       moving track bar ID to position N\n"
    "                          row ID N         selecting row N of list view ID\n"
    "                          dblclick ID      a double click on list view ID\n"
    "                          key NAME         pressing the key to the focused control:\n"
    "                                           escape, return, delete, space, tab, down, up\n"
    "                          focus            logging the focused control's number\n"
    "                          answer yes|no|cancel  the next message box's answer (else\n"
    "                                           its first button)\n"
    "                          dump             logging every control of the window\n"
    "                          snap NAME        a screenshot of the window, NAME.bmp\n"
    "                          gone             waiting until the window is closed\n"
    "                          priority         logging the playback thread's priority\n"
    "                          sleep MS\n"
    "  --snap-dir DIR        where snap writes (default: this program's folder)\n"
    "  --real-boxes          show the plug-in's message boxes instead of recording them\n"
    "\n"
    "The play position is what query_output_time reports; the host reads it every\n"
    "2 ms of real time while a position option waits, and once after every out_flush\n"
    "(logged with 'after_flush'). Exit status: 0 the verb ran, 1 start_playback failed,\n"
    "2 usage error, 3 the plug-in could not be loaded.\n";

// Longest time a held message box stays open (--hold-boxes): far beyond any prompt stop.
constexpr DWORD HOLD_LIMIT_MS = 30000;

// Real time between two looks at the play position and the message queue.
constexpr DWORD TICK_MS = 2;

// Real time between two looks when the playback is only awaited: nothing is done at a
// position or a time, and the end-of-stream message ends the wait at once. Every look
// costs the playback thread's share of the machine (Wine's server wakes for each).
constexpr DWORD IDLE_TICK_MS = 100;

// Size of the title buffer handed to query_file_info: more than any title the plug-in
// builds (249 characters before its last step plus 255 from that step).
constexpr size_t TITLE_BUFFER_BYTES = 4096;

// lParam of the player's title-update request (WM_USER, wParam 0).
constexpr LPARAM TITLE_UPDATE_LPARAM = 243;

// Window creation is tried this many times, this many ms apart (10 s in all).
constexpr int WINDOW_ATTEMPTS = 100;
constexpr DWORD WINDOW_RETRY_MS = 100;

// The INI section of the plug-in's settings.
const char* const SETTINGS_SECTION = "Tellmar AAC Player";

// One --seek-at option. play_once works through the list in the order given and looks at one entry
// at a time, so an entry with a small at_ms still waits until those before it have been sent.
struct SeekAt {
    int at_ms;
    int target_ms;
};

// What the command line asks for: parse_options fills it and the verbs only read it. For the pause
// and stop times -1 means that the option was not given, which differs from 0: a stop time of 0
// fires at the first look.
struct Options {
    std::string verb;
    std::string file;
    std::string plugin_path;
    std::string log_path;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<SeekAt> seeks;
    int pause_at_ms = -1;
    int resume_after_ms = 200;
    int stop_after_ms = -1;
    bool stop_when_draining = false;
    bool hold_boxes = false;
    bool stop_on_box = false;
    int stop_during_start_ms = -1;
    int stop_after_real_ms = -1;
    // Here 0 switches the option off just as -1 does, because play_once tests for a value above 0.
    int resources_every_ms = -1;
    int linger_ms = 0;
    DspMode dsp = DspMode::off;
    // Used by play directly and by extread through the copy that parse_options puts into
    // extended.cycles.
    int cycles = 1;
    OutputSettings output;
    std::string during_play;
    std::string ui_script;
    std::string snap_dir;
    bool real_boxes = false;
    std::vector<std::string> keys;  // extinfo
    ExtendedOptions extended;
    bool while_playing = false;
};

// Null until main has fetched the plug-in's record. The host window exists before that, so its
// window procedure has to test for null.
InputModule* module = nullptr;
HMODULE plugin_dll = nullptr;
HWND host_window = nullptr;
// Changed in host_window_proc and read by the loops that pump messages. Both run on the main
// thread, so a plain int is enough.
int end_messages = 0;                // end-of-stream messages received during the current playback
int64_t playback_called_us = 0;      // when start_playback of the current playback was called
int64_t playback_called_cpu_us = 0;  // the process's CPU time then (process_cpu_us)

// Returns the exit status itself, so parse_options can report and leave in one statement.
int usage_error(const std::string& message)
{
    std::fprintf(stderr, "ossel-host: %s\n%s", message.c_str(), USAGE);
    return 2;
}

// Takes the text only as a whole: "12" gives 12, while "12x" fails because strtol stops at the x.
// Null, which a missing option value arrives as, fails too, so callers can pass value() on
// unchecked. On failure *out keeps what it held.
bool parse_int(const char* text, int* out)
{
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // A long has 32 bits on Windows, and strtol answers an overflow with the largest or smallest
    // long. Both lie outside this limit (2147483647 is above 2000000000), so an overflow is
    // refused without a look at errno.
    if (*end != '\0' || v < -2000000000L || v > 2000000000L) return false;
    *out = static_cast<int>(v);
    return true;
}

// Decodes "hex:..." into bytes; any other text is returned as it is.
bool decode_name(const std::string& text, std::string* out)
{
    // A backward search from position 0 can match only at the very start, so this is a prefix
    // test.
    if (text.rfind("hex:", 0) != 0) {
        *out = text;
        return true;
    }
    std::string hex = text.substr(4);
    if (hex.size() % 2 != 0) return false;
    out->clear();
    // Two digits make one byte: "hex:c3a9" gives the bytes C3 and A9. A bare "hex:" has no digits
    // and gives an empty name.
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        char* end = nullptr;
        long v = std::strtol(pair, &end, 16);
        if (*end != '\0') return false;
        out->push_back(static_cast<char>(v));
    }
    return true;
}

// Parses the command line into o; returns 0, or the exit status of a usage error
// (-1 after --help).
int parse_options(int argc, char** argv, Options* o)
{
    // Arguments that are not options are collected in their order, so options may stand before,
    // between or after the verb and its names.
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The option's value: the next argument, or null when there is none.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            return -1;
        } else if (a == "--plugin" || a == "--log" || a == "--out" || a == "--during-play" ||
                   a == "--ui-script" || a == "--snap-dir") {
            const char* v = value();
            if (v == nullptr) return usage_error(cat(a, " needs a file name"));
            if (a == "--during-play") o->during_play = v;
            if (a == "--ui-script") o->ui_script = v;
            if (a == "--snap-dir") o->snap_dir = v;
            if (a == "--plugin") o->plugin_path = v;
            if (a == "--log") o->log_path = v;
            if (a == "--out") o->output.wav_path = v;
        } else if (a == "--setting") {
            const char* v = value();
            const char* eq = v != nullptr ? std::strchr(v, '=') : nullptr;
            // The first '=' divides key and value, so a value may contain more of them: "a=b=c"
            // sets a to "b=c". An empty key is refused, an empty value is allowed.
            if (eq == nullptr || eq == v) return usage_error("--setting needs KEY=VALUE");
            o->settings.emplace_back(std::string(v, eq), std::string(eq + 1));
        } else if (a == "--seek-at") {
            const char* v = value();
            const char* colon = v != nullptr ? std::strchr(v, ':') : nullptr;
            SeekAt s{};
            // "1500:4000" gives at_ms 1500 and target_ms 4000. The part before the colon is copied
            // first, since parse_int needs a text that ends after the number.
            if (colon == nullptr || !parse_int(std::string(v, colon).c_str(), &s.at_ms) ||
                !parse_int(colon + 1, &s.target_ms))
                return usage_error("--seek-at needs MS:TARGET");
            o->seeks.push_back(s);
        } else if (a == "--pause-at" || a == "--resume-after" || a == "--stop-after" ||
                   a == "--linger" || a == "--buffer-ms" || a == "--cycles" ||
                   a == "--stop-during-start" || a == "--stop-after-real" ||
                   a == "--resources-every") {
            int n = 0;
            // A missing value and a value that is not a number both fail in parse_int and get the
            // same message.
            if (!parse_int(value(), &n) || n < 0)
                return usage_error(cat(a, " needs a number of 0 or more"));
            if (a == "--pause-at") o->pause_at_ms = n;
            if (a == "--resume-after") o->resume_after_ms = n;
            if (a == "--stop-after") o->stop_after_ms = n;
            if (a == "--linger") o->linger_ms = n;
            if (a == "--buffer-ms") o->output.buffer_ms = n;
            if (a == "--cycles") o->cycles = n;
            if (a == "--stop-during-start") o->stop_during_start_ms = n;
            if (a == "--stop-after-real") o->stop_after_real_ms = n;
            if (a == "--resources-every") o->resources_every_ms = n;
        } else if (a == "--speed") {
            const char* v = value();
            char* end = nullptr;
            double s = v != nullptr ? std::strtod(v, &end) : -1;
            // strtod sets end only when there was a value, so the null test has to come before
            // *end is read.
            if (v == nullptr || *end != '\0' || s < 0) return usage_error("--speed needs X >= 0");
            o->output.speed = s;
        } else if (a == "--realtime") {
            o->output.speed = 1;
        } else if (a == "--stop-when-draining") {
            o->stop_when_draining = true;
        } else if (a == "--hold-boxes") {
            o->hold_boxes = true;
        } else if (a == "--stop-on-box") {
            o->stop_on_box = true;
        } else if (a == "--real-boxes") {
            o->real_boxes = true;
        } else if (a == "--fail-open") {
            o->output.fail_open = true;
        } else if (a == "--wide") {
            o->extended.wide = true;
        } else if (a == "--close-twice") {
            o->extended.close_twice = true;
        } else if (a == "--while-playing") {
            o->while_playing = true;
        } else if (a == "--race-close") {
            int n = 0;
            if (!parse_int(value(), &n) || n < 1) return usage_error("--race-close needs N >= 1");
            o->extended.race_rounds = n;
        } else if (a == "--outlen" || a == "--bps" || a == "--readers" || a == "--kill-after") {
            int n = 0;
            if (!parse_int(value(), &n)) return usage_error(cat(a, " needs a number"));
            if (a == "--outlen") o->extended.outlen = n;
            if (a == "--bps") o->extended.bps = n;
            if (a == "--readers") o->extended.readers = n;
            if (a == "--kill-after") o->extended.kill_after = n;
        } else if (a == "--chunks") {
            if (!parse_chunk_list(value(), &o->extended.chunks))
                return usage_error("--chunks needs sizes of 1 or more, separated by commas");
        } else if (a == "--read-out") {
            const char* v = value();
            if (v == nullptr) return usage_error("--read-out needs a file name");
            o->extended.read_out = v;
        } else if (a == "--no-frame-log") {
            // Acts on the log's own state at once instead of being kept in o; main opens the log
            // later.
            log_set_frame_events(false);
        } else if (a == "--dsp") {
            const char* v = value();
            std::string m = v != nullptr ? v : "";
            if (m == "double") {
                o->dsp = DspMode::double_samples;
            } else if (m == "halve") {
                o->dsp = DspMode::halve_samples;
            } else {
                return usage_error("--dsp needs double or halve");
            }
        } else if (a.size() > 1 && a[0] == '-') {
            // An option's value does not come here even when it begins with '-', because value()
            // has already stepped past it. A lone '-' counts as a word.
            return usage_error(cat("unknown option '", a, "'"));
        } else {
            words.push_back(a);
        }
    }
    if (words.empty()) return usage_error("no verb");
    o->verb = words[0];
    // These verbs work on a file or name. Together with about and config they are the whole set,
    // so a new verb must be added here as well as in run_verb, or it is refused below as unknown.
    const bool needs_name = o->verb == "play" || o->verb == "info" || o->verb == "claims" ||
                            o->verb == "file-info" || o->verb == "extinfo" ||
                            o->verb == "extread" || o->verb == "hold";
    if (o->verb != "about" && o->verb != "config" && !needs_name)
        return usage_error(cat("unknown verb '", o->verb, "'"));
    if (o->verb == "extinfo") {
        if (words.size() < 3) return usage_error("extinfo needs a name and keys");
        // The words after the verb and the file name are all keys, and their order is kept for the
        // calls.
        o->keys.assign(words.begin() + 2, words.end());
    } else if (needs_name && words.size() != 2) {
        return usage_error(cat(o->verb, " needs one name"));
    }
    if (o->extended.outlen < 0 || o->extended.outlen > 1 << 20)
        return usage_error("--outlen needs 0 ... 1048576");
    if (!needs_name && words.size() != 1) return usage_error(cat(o->verb, " takes no name"));
    // The one place where a name is decoded, so the verbs find plain bytes in o.file. The keys of
    // extinfo and the names given to options such as --during-play are used as typed.
    if (needs_name && !decode_name(words[1], &o->file))
        return usage_error(cat("bad hexadecimal name '", words[1], "'"));
    // --cycles 0 passes the check for 0 or more but would make run_play do nothing, so it counts
    // as 1.
    if (o->cycles < 1) o->cycles = 1;
    o->extended.cycles = o->cycles;
    return 0;
}

// Keeps the last separator, so a caller can append a file name directly. With no separator in the
// path the result is empty, which leaves the appended name relative.
std::string module_directory()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p(path, n);
    size_t slash = p.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

// The plug-in's INI file: this program's path with what follows its last '.' replaced
// by "ini", as the plug-in works it out.
std::string settings_path()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p(path, n);
    size_t dot = p.find_last_of('.');
    return cat(dot == std::string::npos ? std::string() : p.substr(0, dot + 1), "ini");
}

int64_t now_us()
{
    // The counter's frequency does not change while the system runs, so one query serves every
    // call. At 10 MHz a tick is 0.1 microseconds, and 25000 ticks give 2500. The product is formed
    // as a double, as a large 64-bit count times a million could overflow.
    static const double us_per_tick = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1e6 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<int64_t>(static_cast<double>(t.QuadPart) * us_per_tick);
}

// CPU time (user and system, every thread) the process has used, in microseconds; 0 when
// the system cannot tell. Wine counts it in clock ticks (10 ms).
int64_t process_cpu_us()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    // Joins the two 32-bit halves into one count. The high half is widened before the shift,
    // because shifting a 32-bit value by 32 is undefined.
    auto units = [](FILETIME t) {
        return (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return (units(kernel) + units(user)) / 10;  // 100 ns units
}

// Marks the start of a playback: its start_playback call comes next.
void playback_starts()
{
    // The clock is read last, so the time that the CPU query itself takes is not counted as part
    // of the playback.
    playback_called_cpu_us = process_cpu_us();
    playback_called_us = now_us();
}

int64_t ms_since(int64_t start_us)
{
    // Whole milliseconds, rounded down: 1999 microseconds give 1.
    return (now_us() - start_us) / 1000;
}

// Runs on the main thread, which made the window: from DispatchMessageA for posted messages, and
// inside a message call for those another thread sends. It handles the end of the stream and the
// title request and leaves the rest to the system.
LRESULT CALLBACK host_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == END_OF_STREAM_MESSAGE) {
        // The loop in play_once looks at this count after each pump and starts the linger time
        // from there, so stopping is left to the loop and not done inside the message.
        ++end_messages;
        // playback_us: the playback's own time, from the start call to this message,
        // without the process start and end around it; play_cpu_us: the CPU time the
        // process used in that time (the plug-in's threads and the host's).
        log_event(cat("message ", message, " ", wparam, " ", lparam, " buffered_ms=",
                      output_buffered_ms(), " playback_us=", now_us() - playback_called_us,
                      " play_cpu_us=", process_cpu_us() - playback_called_cpu_us));
        return 0;
    }
    // In the log sent=1 marks a request that came through SendMessage from another thread, which
    // waits until this returns; a posted request gives sent=0.
    if (message == WM_USER && wparam == 0 && lparam == TITLE_UPDATE_LPARAM) {
        // The player's title-update request: it reads the playing title again.
        const bool sent = InSendMessage() != FALSE;
        // Starts as zeros and gets a NUL in its last byte after the call, so the text that is
        // logged ends within the buffer. If there is no module yet, the title is logged as empty.
        std::vector<char> title(TITLE_BUFFER_BYTES, '\0');
        int length = 0;
        char playing[] = "";
        if (module != nullptr) module->query_file_info(playing, title.data(), &length);
        title.back() = '\0';
        log_event(cat("title_update title=", log_quote(utf8_from_ansi(title.data())),
                      " length=", length, " sent=", sent ? 1 : 0));
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

HWND create_host_window()
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = host_window_proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "OsselHostWindow";
    // A top-level window that is never shown: the plug-in's boxes are owned by it and
    // its end-of-stream message is posted to it. Without a display (Wine without an X
    // server) only a message-only window can be made, which serves the same purpose.
    // The first program of a new Wine session can find the desktop not ready yet: the
    // class registration and the creation fail for a moment, so both are tried again for
    // a while.
    bool registered = false;
    DWORD error = 0;
    for (int attempt = 1; attempt <= WINDOW_ATTEMPTS; ++attempt) {
        if (!registered) {
            // A class that already exists serves as well as a new one. Once this has succeeded,
            // later attempts go straight to the window.
            registered = RegisterClassA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
            if (!registered) {
                error = GetLastError();
                Sleep(WINDOW_RETRY_MS);
                continue;
            }
        }
        HWND w = CreateWindowExA(0, wc.lpszClassName, "ossel-host", WS_OVERLAPPEDWINDOW, 0, 0, 320,
                                 200, nullptr, nullptr, wc.hInstance, nullptr);
        if (w == nullptr)
            w = CreateWindowExA(0, wc.lpszClassName, "ossel-host", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, wc.hInstance, nullptr);
        if (w != nullptr) {
            // Logged only when the first attempt was not enough, so the log of an ordinary start
            // does not change.
            if (attempt > 1) log_event(cat("host_window attempts=", attempt));
            return w;
        }
        error = GetLastError();
        Sleep(WINDOW_RETRY_MS);
    }
    // registered=0 means that no attempt got as far as a window; 1 means that the class was there
    // and the windows failed. The caller gets null, and main ends the run with status 3.
    log_event(cat("host_window_failed registered=", registered ? 1 : 0, " error=", error));
    return nullptr;
}

// Empties the queue without waiting. Messages that other threads send are delivered inside
// PeekMessageA, so this also frees a plug-in thread that is waiting in SendMessage to the host
// window.
void pump_messages()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// Waits up to ms for a message, then handles every message queued.
void wait_and_pump(DWORD ms)
{
    // With no handles to wait for, this returns on new input or after ms. Messages that an earlier
    // look has already seen do not wake it, so the queue has to be emptied after each wait; one
    // left behind could lie there until the timeout.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, QS_ALLINPUT);
    pump_messages();
}

// Logs the priority of each thread that exists now but did not before.
void log_new_threads(const std::set<DWORD>& before)
{
    // The caller takes the set of thread numbers before start_playback, so what is new here
    // appeared during the start. A thread that has ended since cannot be opened and is passed
    // over.
    for (DWORD id : thread_ids()) {
        if (before.count(id) != 0) continue;
        HANDLE t = OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
        if (t == nullptr) continue;
        log_event(cat("playback_thread priority=", GetThreadPriority(t)));
        CloseHandle(t);
    }
}

// The early stop of --stop-during-start, on a thread of its own.
DWORD WINAPI stop_during_start(LPVOID delay_ms)
{
    // The delay travels in the pointer value itself, so there is no memory that has to outlive the
    // thread's creation.
    Sleep(static_cast<DWORD>(reinterpret_cast<uintptr_t>(delay_ms)));
    // Logged before the call as well as after it, so a stop that does not return still leaves a
    // trace.
    log_event("stop_playback_early");
    const int64_t t0 = now_us();
    // May run while the main thread is still inside start_playback; the two calls are meant to
    // overlap.
    module->stop_playback();
    log_event(cat("stop_playback_early ms=", ms_since(t0)));
    return 0;
}

// Logs each reading, so the log shows the positions on which play_once based its seeks, pauses and
// stops. A null why adds nothing to the line; a text such as after_flush marks a reading taken for
// a special reason.
int query_output_time(const char* why)
{
    int t = module->query_output_time();
    log_event(cat("query_output_time ", t, why != nullptr ? " " : "", why != nullptr ? why : ""));
    return t;
}

// One playback: start, drive by the options until the end or a stop option, stop.
// Returns start_playback's result.
int play_once(const Options& o, std::string file)
{
    // A count left from the cycle before would end this playback in its first round.
    end_messages = 0;
    // Taken before anything starts, as the reference by which log_new_threads recognises the
    // playback's threads.
    std::set<DWORD> threads_before = thread_ids();
    HANDLE early_stop = nullptr;
    if (o.stop_during_start_ms >= 0) {
        early_stop =
            CreateThread(nullptr, 0, stop_during_start,
                         reinterpret_cast<LPVOID>(uintptr_t(o.stop_during_start_ms)), 0, nullptr);
    }
    playback_starts();
    int64_t t0 = playback_called_us;
    // The plug-in takes a pointer to writable characters. file is this call's own copy, so a
    // change to it does not reach the options or the next cycle.
    int r = module->start_playback(file.data());
    log_event(cat("start_playback ", r, " ms=", ms_since(t0)));
    if (early_stop != nullptr) {
        // Joined before the new threads are logged, or the host's own stopping thread could pass
        // for one of the plug-in's. It also means that the early stop has returned before the loop
        // below begins.
        WaitForSingleObject(early_stop, INFINITE);
        CloseHandle(early_stop);
    }
    log_event(cat("seekable ", module->seekable));
    if (r != 0) {
        // Handles what the failed start posted first, so that it stands in the log before the
        // stop.
        pump_messages();
        // A failed start has nothing to stop, but a host calls stop anyway.
        t0 = now_us();
        module->stop_playback();
        log_event(cat("stop_playback ms=", ms_since(t0)));
        return r;
    }
    log_new_threads(threads_before);
    log_event(cat("query_length ", module->query_length()));

    // Begins after start_playback has returned, so a slow start does not use up the time of
    // --stop-after-real. The playback_us of the end message counts from the call instead.
    const int64_t started_us = now_us();
    size_t next_seek = 0;
    // pause_done begins as true when no pause was asked for, so one flag covers both "not wanted"
    // and "already done" in the tests below.
    bool paused = false, pause_done = o.pause_at_ms < 0;
    int64_t paused_at_us = 0, ended_at_us = 0;
    // Stays "end" unless a stop option leaves the loop; then it names the cause: time, box,
    // draining or position.
    const char* reason = "end";
    // Only the end is awaited: no seek, pause, stop or resource option acts during the
    // playback.
    const bool awaits_end_only = o.seeks.empty() && pause_done && o.stop_after_ms < 0 &&
                                 o.stop_after_real_ms < 0 && !o.stop_on_box &&
                                 !o.stop_when_draining && o.resources_every_ms <= 0;
    int64_t resources_at_us = started_us;
    // A round handles messages, then the resource log and a waiting flush, then the end of the
    // stream, then the stops that need no position, then the pause, and last what depends on the
    // position. The order matters: an early continue shuts off everything after it.
    for (;;) {
        // The long wait applies only until the first end message. After that the linger time has
        // to be measured, which needs the short one.
        wait_and_pump(awaits_end_only && end_messages == 0 ? IDLE_TICK_MS : TICK_MS);
        if (o.resources_every_ms > 0 &&
            now_us() - resources_at_us >= static_cast<int64_t>(o.resources_every_ms) * 1000) {
            // Counted from now and not from the time the line was due, so a delayed round is
            // followed by a whole interval and not by several lines at once.
            resources_at_us = now_us();
            log_resources(cat("playing position=", query_output_time(nullptr)).c_str());
        }
        // Reads the position first and releases second, since after the release the output may
        // move on and the reading would no longer belong to the flush. It stands before the tests
        // for end and pause, so a flush is also answered while paused or lingering.
        if (output_flush_awaits_host()) {
            query_output_time("after_flush");
            output_release_flush_hold();
        }
        if (end_messages > 0) {
            // 0 means that the end has not been seen yet, so a second end message does not
            // lengthen the wait. With a linger time of 0 the loop ends in this same round. From
            // the first end message on, the stop, seek and pause options no longer act.
            if (ended_at_us == 0) ended_at_us = now_us();
            if (now_us() - ended_at_us >= static_cast<int64_t>(o.linger_ms) * 1000) break;
            continue;
        }
        // This stop and the next two need no position and come before the pause test, so they also
        // fire while the playback is paused.
        if (o.stop_after_real_ms >= 0 &&
            now_us() - started_us >= static_cast<int64_t>(o.stop_after_real_ms) * 1000) {
            reason = "time";
            break;
        }
        if (o.stop_on_box && recorded_message_boxes() > 0) {
            reason = "box";
            break;
        }
        if (o.stop_when_draining && output_busy_calls() > 0) {
            reason = "draining";
            break;
        }
        // While paused the position is not read, so a seek or --stop-after that is due waits until
        // after the resume.
        if (paused) {
            if (now_us() - paused_at_us >= static_cast<int64_t>(o.resume_after_ms) * 1000) {
                module->resume_playback();
                log_event("resume_playback");
                log_event(cat("query_paused ", module->query_paused()));
                paused = false;
            }
            continue;
        }
        // Once the last seek is sent and the pause is done, and no stop position is set, the
        // position is no longer asked for and the log gets no more of these lines.
        const bool wants_position =
            next_seek < o.seeks.size() || !pause_done || o.stop_after_ms >= 0;
        if (!wants_position) continue;
        int position = query_output_time(nullptr);
        // Sends at most one request a round and then reads the position afresh, because a seek
        // makes the old reading useless for the tests below. With --seek-at 1000:5000 --pause-at
        // 3000, a reading of 1002 sends the seek, and the pause follows in a later round that
        // reads 3000 or more.
        if (next_seek < o.seeks.size() && position >= o.seeks[next_seek].at_ms) {
            log_event(cat("seek_request ", o.seeks[next_seek].target_ms));
            module->request_seek(o.seeks[next_seek].target_ms);
            ++next_seek;
            continue;
        }
        if (!pause_done && position >= o.pause_at_ms) {
            module->pause_playback();
            log_event("pause_playback");
            log_event(cat("query_paused ", module->query_paused()));
            paused = true;
            pause_done = true;
            // Taken after pause_playback has returned, so the time until the resume does not
            // include the call itself.
            paused_at_us = now_us();
            continue;
        }
        if (o.stop_after_ms >= 0 && position >= o.stop_after_ms) {
            reason = "position";
            break;
        }
    }
    // The buffer is read before stop_playback, so the line tells what the output still held when
    // the host decided to stop.
    log_event(cat("stop reason=", reason, " buffered_ms=", output_buffered_ms()));
    t0 = now_us();
    module->stop_playback();
    log_event(cat("stop_playback ms=", ms_since(t0)));
    // Whatever the playback thread posted before it ended is in the queue now.
    pump_messages();
    // Logged after the last pump, so late messages are included. 0 is normal for a playback
    // stopped before its end; above 1 means that the message came more than once.
    log_event(cat("end_messages ", end_messages));
    return r;
}

int run_play(const Options& o)
{
    int result = 0;
    std::set<uintptr_t> handles_after_first;
    if (o.cycles > 1) log_resources("before");
    for (int cycle = 1; cycle <= o.cycles; ++cycle) {
        if (o.cycles > 1) log_event(cat("cycle ", cycle));
        // A failed start makes the result 1, but the remaining cycles still run. The same name is
        // used for each of them.
        if (play_once(o, o.file) != 0) result = 1;
        // The first cycle may set up what every later one reuses.
        if (o.cycles > 1 && cycle == 1) {
            log_resources("after_first");
            // The later comparison is made with this set and not with the state before cycle 1:
            // with --cycles 5 the new_handles line covers what cycles 2 to 5 left behind.
            handles_after_first = handle_values();
        }
    }
    if (o.cycles > 1) {
        log_resources("after_last");
        log_event(cat("new_handles ", new_handles(handles_after_first)));
    }
    return result;
}

int run_info(const Options& o)
{
    // Filled with a byte other than NUL, so a title without an end is noticed. In a buffer of
    // zeros the search below would find a NUL that the plug-in had not written.
    std::vector<char> title(TITLE_BUFFER_BYTES, '\x7f');
    // Still -1 in the log if the plug-in does not set a length.
    int length = -1;
    std::string file = o.file;
    int64_t t0 = now_us();
    module->query_file_info(file.data(), title.data(), &length);
    // Taken before the title is searched and converted, so us covers the plug-in's call alone.
    int64_t us = now_us() - t0;
    size_t used = 0;
    while (used < title.size() && title[used] != '\0') ++used;
    // The search reached the end of the buffer without a NUL. One is put into the last byte so
    // that the rest can treat the title as a string; title_bytes then shows the full 4096.
    if (used == title.size()) {
        log_event("query_file_info title_unterminated");
        title.back() = '\0';
    }
    log_event(cat("query_file_info title=", log_quote(utf8_from_ansi(title.data())),
                  " length=", length, " title_bytes=", used, " us=", us));
    return 0;
}

// A dialog verb, optionally with a playback running and a scripted user.
int run_dialog_verb(const Options& o)
{
    bool playing = false;
    if (!o.during_play.empty()) {
        std::set<DWORD> before = thread_ids();
        std::string file = o.during_play;
        playback_starts();
        const int r = module->start_playback(file.data());
        log_event(cat("start_playback ", r));
        // After a failed start the dialog is still shown; only the stop at the end is left out.
        playing = r == 0;
        for (DWORD id : thread_ids()) {
            // Done before the script starts, because its priority step asks about the playback
            // thread.
            if (before.count(id) == 0) ui_set_playback_thread(id);
        }
        log_new_threads(before);
    }
    if (!o.ui_script.empty()) {
        const std::string dir = o.snap_dir.empty() ? module_directory() : o.snap_dir;
        // Started before the verb, since the plug-in's dialog may keep this thread busy until the
        // script's steps close it. A script that cannot be started is logged, and the dialog is
        // shown all the same.
        if (!ui_script_start(o.ui_script, dir)) log_event("ui_error no_script");
    }
    std::string file = o.file;
    if (o.verb == "config") {
        module->show_config(host_window);
        log_event("show_config");
    } else if (o.verb == "file-info") {
        log_event(cat("show_file_info ", module->show_file_info(file.data(), host_window)));
    } else {
        // Every verb other than config and file-info lands here; run_verb relies on that for
        // about.
        module->show_about(host_window);
        log_event("show_about");
    }
    // Comes before the stop, so the script's last steps still meet a running playback.
    ui_script_finish(30000);
    if (playing) {
        module->stop_playback();
        log_event("stop_playback");
    }
    return 0;
}

// extread, optionally while a playback of the same file runs: the playback is started
// first and, once the readers are done, played to its end and stopped.
int run_extread(const Options& o)
{
    if (!o.while_playing) return run_extended_read(plugin_dll, o.file, o.extended);
    end_messages = 0;
    std::string file = o.file;
    playback_starts();
    // A failed start is only logged: the file is still read, and the value returned is that of the
    // readers alone.
    const int started = module->start_playback(file.data());
    log_event(cat("start_playback ", started));
    const int result = run_extended_read(plugin_dll, o.file, o.extended);
    log_event(cat("extread_finished_while_playing ", end_messages == 0 ? 1 : 0));
    // Real time for the rest of the playback to end, at the output's speed.
    constexpr int64_t PLAY_OUT_LIMIT_US = 60 * 1000000LL;
    const int64_t t0 = now_us();
    // The wait has to handle messages, because end_messages changes only in host_window_proc.
    // After a failed start no end is awaited. When the 60 seconds run out, the stop below ends the
    // playback.
    while (started == 0 && end_messages == 0 && now_us() - t0 < PLAY_OUT_LIMIT_US) {
        wait_and_pump(TICK_MS);
    }
    module->stop_playback();
    // Picks up an end message posted shortly before the stop, so the count logged next includes
    // it.
    pump_messages();
    log_event(cat("stop_playback end_messages=", end_messages));
    return result;
}

// parse_options has already refused unknown verbs, so the last return needs no test of its own.
int run_verb(const Options& o)
{
    if (o.verb == "config" || o.verb == "file-info") return run_dialog_verb(o);
    if (o.verb == "extinfo") return run_extended_info(plugin_dll, o.file, o.keys, o.extended);
    if (o.verb == "extread") return run_extread(o);
    if (o.verb == "hold") return run_hold(o.file);
    if (o.verb == "play") return run_play(o);
    if (o.verb == "info") return run_info(o);
    if (o.verb == "claims") {
        // A copy, because claims_file takes writable characters and o is const.
        std::string name = o.file;
        log_event(cat("claims_file ", log_quote(utf8_from_ansi(name.c_str())), " ",
                      module->claims_file(name.data())));
        return 0;
    }
    return run_dialog_verb(o);  // about
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    int status = parse_options(argc, argv, &o);
    // After --help the -1 becomes exit status 0. Nothing can be logged yet, as the log is opened
    // next.
    if (status != 0) return status < 0 ? 0 : status;
    if (!log_open(o.log_path)) {
        std::fprintf(stderr, "ossel-host: cannot create the log %s\n", o.log_path.c_str());
        return 2;
    }
    // Hands over the output's settings before the plug-in is loaded and given the output module.
    output_setup(o.output);

    const std::string ini = settings_path();
    for (const auto& [key, value] : o.settings) {
        // Written before the DLL is loaded, so the values are in place however early the plug-in
        // reads them. They stay in the INI file after the run, and a later run without --setting
        // still finds them.
        WritePrivateProfileStringA(SETTINGS_SECTION, key.c_str(), value.c_str(), ini.c_str());
        log_event(cat("setting ", key, "=", log_quote(value)));
    }
    WritePrivateProfileStringA(nullptr, nullptr, nullptr, ini.c_str());  // flush the cache

    std::string plugin =
        o.plugin_path.empty() ? cat(module_directory(), "in_ossel.dll") : o.plugin_path;
    HMODULE dll = LoadLibraryA(plugin.c_str());
    plugin_dll = dll;
    if (dll == nullptr) {
        log_event(cat("load_failed ", log_quote(plugin), " error=", GetLastError()));
        log_close();
        return 3;
    }
    // Made on the main thread, which is therefore the one that must pump the window's messages. A
    // failure is dealt with below, together with a missing module.
    host_window = create_host_window();
    log_event(cat("code_page acp=", GetACP()));
    if (!o.real_boxes)
        log_event(cat("message_boxes_redirected ", redirect_message_boxes(dll, host_window)));
    // Has no place with --real-boxes, since the boxes are then not redirected.
    if (o.hold_boxes && !o.real_boxes) hold_message_boxes_of_other_threads(HOLD_LIMIT_MS);
    auto get_module = reinterpret_cast<GetInputModuleFunction>(
        reinterpret_cast<void*>(GetProcAddress(dll, "winampGetInModule2")));
    module = get_module != nullptr ? get_module() : nullptr;
    // Both failures come before initialise, so the DLL is freed without a call to shut_down.
    if (module == nullptr || host_window == nullptr) {
        log_event(module == nullptr ? "no_module" : "no_window");
        FreeLibrary(dll);
        log_close();
        return 3;
    }
    std::string extensions;
    // The list is a row of NUL-terminated texts closed by an empty one, so each step skips a text
    // and its NUL. "a", "bc" and the closing empty text are logged as a|bc. A null list gives an
    // empty result.
    for (const char* p = module->extension_list; p != nullptr && *p != '\0';
         p += std::strlen(p) + 1)
        extensions += cat(extensions.empty() ? "" : "|", p);
    char version[16];
    std::snprintf(version, sizeof version, "0x%x", module->interface_version);
    log_event(cat("module version=", version,
                  " description=", log_quote(utf8_from_ansi(module->description)),
                  " extensions=", log_quote(extensions), " seekable=", module->seekable,
                  " uses_output_module=", module->uses_output_module));

    // The window, the instance, the hooks and the output are all set before initialise, because
    // the plug-in may use them from that call on.
    module->host_window = host_window;
    module->module_instance = dll;
    install_host_hooks(module, o.dsp);
    module->output = output_module();

    module->initialise();
    log_event("initialise");
    // The verb's result becomes the exit status, but a failed verb still goes through the ordinary
    // shutdown below.
    status = run_verb(o);
    module->shut_down();
    log_event("shut_down");
    // Has to come before FreeLibrary: a title request still in the queue makes host_window_proc
    // call query_file_info, whose code is gone once the DLL is unloaded.
    pump_messages();
    FreeLibrary(dll);
    DestroyWindow(host_window);
    log_event(cat("exit ", status));
    log_close();
    return status;
}
