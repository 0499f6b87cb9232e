// Playback through the module record with fake host hooks and output: files and HTTP
// streams in both input modes give the decoder's samples, at 16, 24 and 32 bits, in the
// standard speaker order, with seeking, DSP, the bitrate display, the end-of-stream
// notice and stopping at any moment.
#include <gtest/gtest.h>
#include <ossel/decoder.h>
#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "plugin/module/module.h"
#include "plugin/playback/playback.h"
#include "plugin/playback/playback_state.h"
#include "plugin/scanner/scanner.h"
#include "plugin/settings/settings.h"
#include "test_support.h"

namespace {

// How long a test waits for something the plug-in must do before it gives up; only a
// guard against a hang, never a measure.
constexpr DWORD SAFETY_MS = 120000;

std::string data_file(const char* name)
{
    std::string p = std::string(OSSEL_PLUGIN_TEST_DATA) + "/" + name;
    if (!p.empty() && p[0] == '/') {
        // A Unix path of the build tree, reached through Wine's drive Z:.
        for (char& c : p) c = c == '/' ? '\\' : c;
        p = "Z:" + p;
    }
    return p;
}

std::vector<uint8_t> read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// What the fake host and its output saw.
struct HostLog {
    std::mutex mutex;
    std::vector<uint8_t> written;
    std::vector<int> open_args;
    std::vector<int> flushes;
    std::vector<int> volumes;
    std::vector<int> vis_times;
    std::vector<int> vis_bits;
    std::vector<std::vector<int>> stream_info;
    int spectrum_calls = 0;
    int out_closes = 0;
    int vis_opens = 0;
    int vis_closes = 0;
    std::atomic<int> writes{0};
    std::atomic<int> free_space{1 << 20};
    std::atomic<int> busy{0};
    std::atomic<int> dsp{0};
    bool fail_open = false;
};

HostLog* host_log = nullptr;

int __cdecl fake_out_open(int rate, int channels, int bits, int buffer_ms, int prebuffer_ms)
{
    std::lock_guard<std::mutex> lock(host_log->mutex);
    host_log->open_args = {rate, channels, bits, buffer_ms, prebuffer_ms};
    return host_log->fail_open ? -1 : 100;
}
void __cdecl fake_out_close()
{
    ++host_log->out_closes;
}
int __cdecl fake_out_write(char* buffer, int length)
{
    std::lock_guard<std::mutex> lock(host_log->mutex);
    host_log->written.insert(host_log->written.end(), buffer, buffer + length);
    ++host_log->writes;
    return 0;
}
int __cdecl fake_out_free_space()
{
    return host_log->free_space;
}
int __cdecl fake_out_busy()
{
    return host_log->busy;
}
int __cdecl fake_out_pause(int)
{
    return 0;
}
void __cdecl fake_out_volume(int volume)
{
    std::lock_guard<std::mutex> lock(host_log->mutex);
    host_log->volumes.push_back(volume);
}
void __cdecl fake_out_pan(int) {}
void __cdecl fake_out_flush(int time_ms)
{
    std::lock_guard<std::mutex> lock(host_log->mutex);
    host_log->flushes.push_back(time_ms);
}
int __cdecl fake_out_ms()
{
    return 0;
}
void __cdecl fake_vis_open(int, int)
{
    ++host_log->vis_opens;
}
void __cdecl fake_vis_close()
{
    ++host_log->vis_closes;
}
void __cdecl fake_spectrum_add_pcm(void*, int, int, int)
{
    std::lock_guard<std::mutex> lock(host_log->mutex);
    ++host_log->spectrum_calls;
}
void __cdecl fake_vis_add_pcm(void*, int, int bits, int time_ms)
{
    std::lock_guard<std::mutex> lock(host_log->mutex);
    host_log->vis_times.push_back(time_ms);
    host_log->vis_bits.push_back(bits);
}
void __cdecl fake_vis_set_format(int, int) {}
int __cdecl fake_dsp_active()
{
    return host_log->dsp;
}
// Doubles the samples: every sample frame is written twice.
int __cdecl fake_dsp_process(short* samples, int per_channel, int, int channels, int)
{
    for (int i = per_channel - 1; i >= 0; --i) {
        for (int ch = 0; ch < channels; ++ch) {
            const short v = samples[i * channels + ch];
            samples[(2 * i) * channels + ch] = v;
            samples[(2 * i + 1) * channels + ch] = v;
        }
    }
    return 2 * per_channel;
}
void __cdecl fake_show_stream_info(int kbps, int khz, int channels, int synched)
{
    std::lock_guard<std::mutex> lock(host_log->mutex);
    host_log->stream_info.push_back({kbps, khz, channels, synched});
}

OutputModule fake_output()
{
    OutputModule out = {};
    out.out_open = fake_out_open;
    out.out_close = fake_out_close;
    out.out_write = fake_out_write;
    out.out_free_space = fake_out_free_space;
    out.out_busy = fake_out_busy;
    out.out_pause = fake_out_pause;
    out.out_volume = fake_out_volume;
    out.out_pan = fake_out_pan;
    out.out_flush = fake_out_flush;
    out.out_played_ms = fake_out_ms;
    out.out_written_ms = fake_out_ms;
    return out;
}

// The decoder's own output for a stream, as the plug-in must hand it on. Like the
// plug-in, it decodes the first frame (which gives no samples) on the calling thread and
// the rest on a thread of its own: with x87 floating point a new thread starts with
// another precision setting than the main thread, and the last bits of 24- and 32-bit
// output depend on it. After the first frame decoding continues at resume_at when that is
// not 0 (a seek), the samples of the first drop frames from there left out (a seek's
// pre-roll). 24- and 32-bit output are the decoder's 32-bit words.
struct ReferenceJob {
    const std::vector<uint8_t>* bytes;
    int bits;
    OsselDecoderHandle* handle;
    size_t pos;
    int drop;
    std::vector<uint8_t> out;
};

DWORD WINAPI reference_thread(LPVOID job_pointer)
{
    auto* job = static_cast<ReferenceJob*>(job_pointer);
    const std::vector<uint8_t>& bytes = *job->bytes;
    while (job->pos < bytes.size()) {
        OsselFrameInfo fi{};
        void* pcm = ossel_decoder_decode(job->handle, &fi, bytes.data() + job->pos,
                                         bytes.size() - job->pos);
        if (fi.error != OsselError::NONE || fi.bytes_consumed == 0) break;
        const size_t n = size_t(fi.samples) * (job->bits == 16 ? 2 : 4);
        const auto* p = static_cast<const uint8_t*>(pcm);
        if (job->drop > 0) {
            job->drop -= 1;
        } else if (pcm != nullptr) {
            job->out.insert(job->out.end(), p, p + n);
        }
        job->pos += fi.bytes_consumed;
    }
    return 0;
}

std::vector<uint8_t> reference_output(const std::vector<uint8_t>& bytes, int bits,
                                      uint32_t resume_at = 0, int drop = 0)
{
    OsselDecoderHandle* h = ossel_decoder_open();
    uint32_t rate = 0;
    uint8_t channels = 0;
    const int32_t skip = ossel_decoder_init(h, bytes.data(), bytes.size(), &rate, &channels);
    EXPECT_GE(skip, 0);
    OsselDecoderConfiguration config = *ossel_decoder_get_configuration(h);
    config.output_format = bits == 16   ? OsselOutputFormat::S16
                           : bits == 24 ? OsselOutputFormat::S24
                                        : OsselOutputFormat::S32;
    ossel_decoder_set_configuration(h, &config);
    ReferenceJob job{&bytes, bits, h, size_t(skip < 0 ? bytes.size() : skip), 0, {}};
    if (job.pos < bytes.size()) {
        OsselFrameInfo fi{};
        ossel_decoder_decode(h, &fi, bytes.data() + job.pos, bytes.size() - job.pos);
        EXPECT_EQ(fi.samples, 0u);
        job.pos = resume_at != 0 ? resume_at : job.pos + fi.bytes_consumed;
        if (resume_at != 0) job.drop = drop;
    }
    HANDLE thread = CreateThread(nullptr, 0, reference_thread, &job, 0, nullptr);
    EXPECT_NE(thread, nullptr);
    if (thread != nullptr) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    ossel_decoder_close(h);
    EXPECT_FALSE(job.out.empty());
    return job.out;
}

// Equal byte sequences; otherwise their sizes and where they first differ.
::testing::AssertionResult same_bytes(const std::vector<uint8_t>& actual,
                                      const std::vector<uint8_t>& expected)
{
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
    auto result = ::testing::AssertionFailure()
                  << actual.size() << " bytes written, " << expected.size()
                  << " expected; first difference at byte " << i << ":";
    for (size_t k = i; k < i + 8 && k < actual.size() && k < expected.size(); ++k) {
        result << " " << int(actual[k]) << "/" << int(expected[k]);
    }
    return result;
}

// The plug-in's 24-bit output as 32-bit words (sign-extended), for comparison with the
// decoder's words.
std::vector<uint8_t> unpack_24(const std::vector<uint8_t>& packed)
{
    std::vector<uint8_t> words;
    for (size_t i = 0; i + 2 < packed.size(); i += 3) {
        words.insert(words.end(), {packed[i], packed[i + 1], packed[i + 2],
                                   uint8_t((packed[i + 2] & 0x80) ? 0xFF : 0x00)});
    }
    return words;
}

// Zero crossings per second of one channel of 16-bit interleaved samples: twice the
// frequency of a pure tone.
double crossing_rate(const std::vector<uint8_t>& bytes, int channels, int channel, int rate)
{
    const auto* s = reinterpret_cast<const int16_t*>(bytes.data());
    const size_t frames = bytes.size() / 2 / size_t(channels);
    int crossings = 0;
    for (size_t i = 1; i < frames; ++i) {
        const int a = s[(i - 1) * size_t(channels) + size_t(channel)];
        const int b = s[i * size_t(channels) + size_t(channel)];
        if ((a < 0) != (b < 0)) ++crossings;
    }
    return crossings / 2.0 * rate / double(frames);
}

// Window creation is tried this many times, this many ms apart (10 s in all).
constexpr int WINDOW_ATTEMPTS = 100;
constexpr DWORD WINDOW_RETRY_MS = 100;

class Playback : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_log = new HostLog;
        // The first program of a new Wine session can find the desktop not ready yet:
        // window creation then fails for a moment, so it is tried again for a while.
        for (int attempt = 0; attempt < WINDOW_ATTEMPTS && window_ == nullptr; ++attempt) {
            window_ = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      nullptr, nullptr);
            if (window_ == nullptr) Sleep(WINDOW_RETRY_MS);
        }
        ASSERT_NE(window_, nullptr);
        output_ = fake_output();
        input_module.host_window = window_;
        input_module.module_instance = GetModuleHandleA(nullptr);
        input_module.vis_open = fake_vis_open;
        input_module.vis_close = fake_vis_close;
        input_module.spectrum_add_pcm = fake_spectrum_add_pcm;
        input_module.vis_add_pcm = fake_vis_add_pcm;
        input_module.vis_set_format = fake_vis_set_format;
        input_module.dsp_active = fake_dsp_active;
        input_module.dsp_process = fake_dsp_process;
        input_module.show_stream_info = fake_show_stream_info;
        input_module.output = &output_;
        initialise();
        settings.vbr_display = 0;
        settings.priority_index = 3;
        settings.memmap_file = 0;
        settings.resolution_index = 0;
        settings.local_buffer_kb = 128;
        settings.stream_buffer_kb = 64;
        test_support::start_network(5000);
    }

    void TearDown() override
    {
        stop_playback();
        shut_down();
        input_module.output = nullptr;
        DestroyWindow(window_);
        delete host_log;
        host_log = nullptr;
    }

    bool start(const std::string& name)
    {
        std::vector<char> n(name.begin(), name.end());
        n.push_back('\0');
        return start_playback(n.data()) == 0;
    }

    // Counts the end-of-stream messages waiting in the queue.
    int take_end_messages()
    {
        int count = 0;
        MSG msg;
        while (PeekMessageA(&msg, window_, 0, 0, PM_REMOVE)) {
            if (msg.message == END_OF_STREAM_MESSAGE) {
                EXPECT_EQ(msg.wParam, 0u);
                EXPECT_EQ(msg.lParam, 0);
                ++count;
            }
        }
        return count;
    }

    // Waits for the end-of-stream message, then stops; returns how many were posted.
    int wait_for_end_and_stop()
    {
        const DWORD start_tick = GetTickCount();
        int count = 0;
        while (count == 0 && GetTickCount() - start_tick < SAFETY_MS) {
            count += take_end_messages();
            if (count == 0) MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLPOSTMESSAGE);
        }
        stop_playback();
        return count + take_end_messages();
    }

    // Plays the input to its end; returns the end messages posted.
    int play(const std::string& name)
    {
        if (!start(name)) return -1;
        return wait_for_end_and_stop();
    }

    static void wait_until(const std::atomic<int>& value, int at_least)
    {
        const DWORD start_tick = GetTickCount();
        while (value < at_least && GetTickCount() - start_tick < SAFETY_MS) Sleep(5);
    }

    HWND window_ = nullptr;
    OutputModule output_ = {};
};

std::string stereo_file()
{
    return data_file("stereo_44k.aac");
}

// The fixtures are encoded by ffmpeg at build time; scripts/setup installs it.
#define REQUIRE_FIXTURE(path)                                                     \
    if (GetFileAttributesA((path).c_str()) == INVALID_FILE_ATTRIBUTES) {          \
        FAIL() << "fixture " << (path) << " missing (ffmpeg not found at build)"; \
    }

struct ModeCase {
    bool memory;
    int bits;
};

void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << (c.memory ? "memory" : "streamed") << c.bits;
}

class PlaybackModes : public Playback, public ::testing::WithParamInterface<ModeCase> {};

}  // namespace

TEST_P(PlaybackModes, FileGivesTheDecodersSamples)
{
    const std::string file = stereo_file();
    REQUIRE_FIXTURE(file);
    const ModeCase c = GetParam();
    settings.memmap_file = c.memory;
    settings.resolution_index = c.bits == 16 ? 0 : c.bits == 24 ? 1 : 2;
    EXPECT_EQ(play(file), 1);
    EXPECT_EQ(host_log->open_args, (std::vector<int>{44100, 2, c.bits, -1, -1}));
    EXPECT_EQ(host_log->volumes, (std::vector<int>{-666}));
    EXPECT_EQ(input_module.seekable, 1);
    const std::vector<uint8_t> expected = reference_output(read_bytes(file), c.bits);
    ASSERT_FALSE(expected.empty());
    if (c.bits == 24) {
        EXPECT_EQ(host_log->written.size() % 3, 0u);
        EXPECT_TRUE(same_bytes(unpack_24(host_log->written), expected));
    } else {
        EXPECT_TRUE(same_bytes(host_log->written, expected));
    }
    // One visualisation call of each kind per written frame, 23 ms apart from 0.
    const int frames = host_log->writes;
    ASSERT_EQ(host_log->vis_times.size(), size_t(frames));
    EXPECT_EQ(host_log->spectrum_calls, frames);
    for (int i = 0; i < frames; ++i) ASSERT_EQ(host_log->vis_times[size_t(i)], 23 * i);
    EXPECT_EQ(host_log->vis_bits[0], c.bits == 16 ? 16 : 8);
    EXPECT_EQ(host_log->out_closes, 1);
    EXPECT_EQ(host_log->vis_opens, 1);
    EXPECT_EQ(host_log->vis_closes, 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, PlaybackModes,
                         ::testing::Values(ModeCase{false, 16}, ModeCase{true, 16},
                                           ModeCase{false, 24}, ModeCase{true, 24},
                                           ModeCase{false, 32}, ModeCase{true, 32}),
                         [](const ::testing::TestParamInfo<ModeCase>& p) {
                             return std::string(p.param.memory ? "memory" : "streamed") +
                                    std::to_string(p.param.bits);
                         });

TEST_F(Playback, Id3TaggedFileSkipsTheTagInBothModes)
{
    const std::string file = stereo_file();
    REQUIRE_FIXTURE(file);
    const std::vector<uint8_t> audio = read_bytes(file);
    std::vector<uint8_t> tagged = test_support::id3v2_tag(1990);
    tagged.insert(tagged.end(), audio.begin(), audio.end());
    const std::string path = test_support::temp_path("tagged.aac");
    ASSERT_TRUE(test_support::write_file(path, tagged));
    const std::vector<uint8_t> expected = reference_output(audio, 16);
    for (bool memory : {false, true}) {
        settings.memmap_file = memory;
        host_log->written.clear();
        EXPECT_EQ(play(path), 1) << memory;
        EXPECT_TRUE(same_bytes(host_log->written, expected)) << "memory " << memory;
    }
    DeleteFileA(path.c_str());
}

TEST_F(Playback, TheEndOfTheDataIsNoError)
{
    // Trailing bytes without a frame (an ID3v1 tag) and a last frame cut short end the
    // playback quietly; more data than the syncword search covers is a real error.
    const std::string file = stereo_file();
    REQUIRE_FIXTURE(file);
    const std::vector<uint8_t> audio = read_bytes(file);
    std::vector<uint8_t> with_tag = audio;
    const char tag[3] = {'T', 'A', 'G'};
    with_tag.insert(with_tag.end(), tag, tag + 3);
    with_tag.resize(with_tag.size() + 125, 0);
    ASSERT_GT(audio.size(), 1000u);
    const std::vector<uint8_t> cut(audio.begin(), audio.end() - 100);
    std::vector<uint8_t> junk = audio;
    junk.resize(audio.size() + 2000, 0x11);
    const struct {
        const char* name;
        const std::vector<uint8_t>* bytes;
        size_t boxes;
    } cases[] = {{"id3v1", &with_tag, 0}, {"cut", &cut, 0}, {"junk", &junk, 1}};
    for (const auto& c : cases) {
        const std::string path = test_support::temp_path("tail.aac");
        ASSERT_TRUE(test_support::write_file(path, *c.bytes));
        for (bool memory : {false, true}) {
            settings.memmap_file = memory;
            test_support::MessageCapture capture;
            EXPECT_EQ(play(path), 1) << c.name << " memory " << memory;
            const auto boxes = capture.boxes();
            ASSERT_EQ(boxes.size(), c.boxes) << c.name << " memory " << memory;
            if (!boxes.empty()) {
                EXPECT_EQ(boxes[0].text, "Unable to find ADTS syncword");
            }
        }
        DeleteFileA(path.c_str());
    }
}

TEST_F(Playback, EveryTruncatedFileEndsQuietly)
{
    // A file cut anywhere ends with its last frame cut short: the frame's syntax runs past
    // the data, which is the end of the input and never an error box, whatever part of the
    // frame the cut falls in (header, side data, spectrum).
    const std::string file = stereo_file();
    REQUIRE_FIXTURE(file);
    const std::vector<uint8_t> audio = read_bytes(file);
    constexpr size_t CUTS = 24;
    ASSERT_GT(audio.size(), 4 * CUTS);
    const std::string path = test_support::temp_path("truncated.aac");
    for (size_t k = 1; k <= CUTS; ++k) {
        // Cut points spread over the file, each at a different offset within its frame.
        const size_t length = audio.size() * k / (CUTS + 1) + k * 37;
        const std::vector<uint8_t> cut(audio.begin(), audio.begin() + std::ptrdiff_t(length));
        ASSERT_TRUE(test_support::write_file(path, cut));
        for (bool memory : {false, true}) {
            settings.memmap_file = memory;
            test_support::MessageCapture capture;
            EXPECT_EQ(play(path), 1) << "cut at " << length << " memory " << memory;
            const auto boxes = capture.boxes();
            EXPECT_TRUE(boxes.empty()) << "cut at " << length << " memory " << memory << ": "
                                       << (boxes.empty() ? "" : boxes[0].text);
        }
    }
    DeleteFileA(path.c_str());
}

TEST_F(Playback, SurroundChannelsLeaveInTheStandardSpeakerOrder)
{
    const std::string file = data_file("surround_48k.aac");
    REQUIRE_FIXTURE(file);
    // FL 440, FR 550, FC 660, LFE 60, BL 770, BR 880 Hz.
    const double tones[6] = {440, 550, 660, 60, 770, 880};
    for (bool memory : {false, true}) {
        settings.memmap_file = memory;
        host_log->written.clear();
        EXPECT_EQ(play(file), 1);
        EXPECT_EQ(host_log->open_args, (std::vector<int>{48000, 6, 16, -1, -1}));
        for (int ch = 0; ch < 6; ++ch) {
            EXPECT_NEAR(crossing_rate(host_log->written, 6, ch, 48000), tones[ch], tones[ch] * 0.05)
                << "output channel " << ch << (memory ? " (memory)" : " (streamed)");
        }
    }
}

TEST_F(Playback, SeekFlushesAtTheOldPositionAndResumesAtTheTableEntry)
{
    const std::string file = stereo_file();
    REQUIRE_FIXTURE(file);
    AacFileInfo info;
    SeekPoint* table = nullptr;
    int count = 0;
    ASSERT_EQ(scan_aac_file(file.c_str(), &info, &table, &count), 0);
    ASSERT_GT(count, 12);
    const SeekPoint entry12 = table[12];
    seek_table_free(&table, &count);
    ASSERT_LT(entry12.preroll_offset, entry12.offset);
    // The frames of the pre-roll are decoded after the one before the seek, their samples
    // dropped: the output from the entry on is the continuous decode's.
    const std::vector<uint8_t> expected =
        reference_output(read_bytes(file), 16, entry12.preroll_offset, SEEK_PREROLL_FRAMES);
    {
        // That is the continuous decode's from the entry's frame on (an LC stream): the
        // samples decoding frame 12 x 43 gives, 1024 stereo 16-bit samples a frame.
        const std::vector<uint8_t> whole = reference_output(read_bytes(file), 16);
        const size_t from = size_t(12 * SEEK_POINT_INTERVAL - 1) * 4096;
        ASSERT_LT(from, whole.size());
        EXPECT_TRUE(
            same_bytes(expected, std::vector<uint8_t>(whole.begin() + long(from), whole.end())));
    }
    for (bool memory : {false, true}) {
        settings.memmap_file = memory;
        host_log->written.clear();
        host_log->flushes.clear();
        host_log->vis_times.clear();
        host_log->writes = 0;
        host_log->free_space = 0;  // nothing is decoded until the seek has been taken
        ASSERT_TRUE(start(file));
        request_seek(12700);
        const DWORD start_tick = GetTickCount();
        while (playback.seek_request_ms != -1 && GetTickCount() - start_tick < SAFETY_MS) Sleep(5);
        Sleep(20);
        {
            std::lock_guard<std::mutex> lock(host_log->mutex);
            EXPECT_EQ(host_log->flushes, (std::vector<int>{0}));
        }
        EXPECT_EQ(query_output_time(), 12000);
        host_log->free_space = 1 << 20;
        EXPECT_EQ(wait_for_end_and_stop(), 1);
        EXPECT_TRUE(same_bytes(host_log->written, expected)) << "memory " << memory;
        ASSERT_FALSE(host_log->vis_times.empty());
        EXPECT_EQ(host_log->vis_times[0], 12000);
    }
}

TEST_F(Playback, DoublingDspWritesEverySampleFrameTwice)
{
    const std::string file = stereo_file();
    REQUIRE_FIXTURE(file);
    host_log->dsp = 1;
    EXPECT_EQ(play(file), 1);
    const std::vector<uint8_t> single = reference_output(read_bytes(file), 16);
    std::vector<uint8_t> doubled;
    for (size_t i = 0; i + 3 < single.size(); i += 4) {
        doubled.insert(doubled.end(), single.begin() + long(i), single.begin() + long(i + 4));
        doubled.insert(doubled.end(), single.begin() + long(i), single.begin() + long(i + 4));
    }
    EXPECT_TRUE(same_bytes(host_log->written, doubled));
}

TEST_F(Playback, BitrateDisplayEvery43Frames)
{
    const std::string file = stereo_file();
    REQUIRE_FIXTURE(file);
    AacFileInfo info;
    ASSERT_EQ(scan_aac_file(file.c_str(), &info, nullptr, nullptr), 0);
    settings.vbr_display = 1;
    EXPECT_EQ(play(file), 1);
    const int decoded = host_log->writes;  // every frame after the first gives samples
    ASSERT_GT(decoded, 86);
    ASSERT_EQ(host_log->stream_info.size(), size_t(1 + decoded / 43));
    EXPECT_EQ(host_log->stream_info[0], (std::vector<int>{info.bitrate / 1000, 44, 2, 1}));
    for (size_t i = 1; i < host_log->stream_info.size(); ++i) {
        EXPECT_GT(host_log->stream_info[i][0], 100);
        EXPECT_LT(host_log->stream_info[i][0], 160);
        EXPECT_EQ(host_log->stream_info[i][1], 44);
    }
    host_log->stream_info.clear();
    settings.vbr_display = 0;
    EXPECT_EQ(play(file), 1);
    EXPECT_EQ(host_log->stream_info.size(), 1u);
}

TEST_F(Playback, StopReturnsWhilePlayingAndWhileDrainingAndPostsNothing)
{
    const std::string file = stereo_file();
    REQUIRE_FIXTURE(file);
    host_log->busy = 1;  // the output never plays out
    ASSERT_TRUE(start(file));
    wait_until(host_log->writes, 5);
    stop_playback();
    EXPECT_EQ(take_end_messages(), 0);

    host_log->writes = 0;
    ASSERT_TRUE(start(file));
    const int frames = int(reference_output(read_bytes(file), 16).size() / 4096);
    wait_until(host_log->writes, frames);
    Sleep(50);  // draining: the thread polls out_busy
    stop_playback();
    EXPECT_EQ(take_end_messages(), 0);
    EXPECT_EQ(host_log->writes, frames);
}

TEST_F(Playback, StartStopCyclesLeaveNoHandleOpen)
{
    const std::string file = stereo_file();
    REQUIRE_FIXTURE(file);
    host_log->free_space = 0;
    DWORD before = 0;
    const bool counted = GetProcessHandleCount(GetCurrentProcess(), &before) != 0 && before > 0;
    for (int i = 0; i < 60; ++i) {
        settings.memmap_file = i % 2;
        ASSERT_TRUE(start(file)) << i;
        stop_playback();
    }
    DWORD after = 0;
    if (counted && GetProcessHandleCount(GetCurrentProcess(), &after) != 0) {
        EXPECT_EQ(after, before);
    }
    EXPECT_EQ(host_log->out_closes, 60);
    EXPECT_EQ(take_end_messages(), 0);
}

TEST_F(Playback, FailedStartsReleaseWhatTheyTook)
{
    test_support::MessageCapture capture;
    EXPECT_FALSE(start(test_support::temp_path("missing.aac")));
    EXPECT_FALSE(start(std::string(1024, 'n')));
    EXPECT_TRUE(capture.boxes().empty());

    const std::string file = stereo_file();
    REQUIRE_FIXTURE(file);
    host_log->fail_open = true;
    EXPECT_FALSE(start(file));
    host_log->fail_open = false;
    stop_playback();
    EXPECT_EQ(host_log->out_closes, 0);

    // A stream the decoder does not take: a reserved sampling frequency index.
    std::vector<uint8_t> bytes;
    test_support::AdtsFields f;
    f.sf_index = 13;
    for (int i = 0; i < 20; ++i) test_support::append_adts_frame(&bytes, f, 200);
    const std::string path = test_support::temp_path("reserved.aac");
    ASSERT_TRUE(test_support::write_file(path, bytes));
    for (bool memory : {false, true}) {
        settings.memmap_file = memory;
        EXPECT_FALSE(start(path));
    }
    const auto boxes = capture.boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "Error opening input file\n");
    EXPECT_EQ(boxes[0].caption, "Ossel Error");
    EXPECT_EQ(boxes[0].owner, window_);
    DeleteFileA(path.c_str());
}

struct HttpCase {
    const char* name;
    bool memory;
    bool content_length;
    bool tagged;
    size_t connections;
};

void PrintTo(const HttpCase& c, std::ostream* os)
{
    *os << c.name;
}

class PlaybackHttp : public Playback, public ::testing::WithParamInterface<HttpCase> {};

TEST_P(PlaybackHttp, StreamGivesTheFilesSamples)
{
    const std::string file = stereo_file();
    REQUIRE_FIXTURE(file);
    const HttpCase& c = GetParam();
    const std::vector<uint8_t> audio = read_bytes(file);
    std::vector<uint8_t> body;
    if (c.tagged) body = test_support::id3v2_tag(1990);
    body.insert(body.end(), audio.begin(), audio.end());
    std::string answer = "HTTP/1.1 200 OK\r\n";
    if (c.content_length) answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    answer += "\r\n";
    answer.append(body.begin(), body.end());
    std::vector<test_support::ServerScript> scripts(4, test_support::ServerScript{{answer}});
    test_support::LoopbackServer server(scripts);
    settings.memmap_file = c.memory;
    const std::string url = server.url("/stream.aac");
    ASSERT_TRUE(start(url));
    EXPECT_EQ(input_module.seekable, 0);
    request_seek(5000);  // no seek table: ignored
    EXPECT_EQ(wait_for_end_and_stop(), 1);
    EXPECT_TRUE(same_bytes(host_log->written, reference_output(audio, 16)));
    EXPECT_TRUE(host_log->flushes.empty());
    size_t connections = 0;
    for (const std::string& r : server.requests()) {
        if (r.empty()) continue;
        ++connections;
        EXPECT_EQ(r.substr(0, 24), "GET /stream.aac HTTP/1.0");
    }
    EXPECT_EQ(connections, c.connections);
}

INSTANTIATE_TEST_SUITE_P(
    Http, PlaybackHttp,
    ::testing::Values(HttpCase{"streamed_with_length", false, true, false, 2},
                      HttpCase{"streamed_without_length", false, false, false, 2},
                      HttpCase{"memory_with_length", true, true, false, 2},
                      HttpCase{"memory_without_length", true, false, false, 2},
                      HttpCase{"streamed_tagged", false, true, true, 3},
                      HttpCase{"memory_tagged", true, true, true, 2}),
    [](const ::testing::TestParamInfo<HttpCase>& p) { return std::string(p.param.name); });

namespace {

// Blocks each churning thread allocates and frees, and how many it holds at a time:
// enough for an unserialised heap to hand out one block twice, or break, under three
// threads, few enough to stay quick.
constexpr int CHURN_BLOCKS = 10000;
constexpr int CHURN_HELD = 32;

// Allocates blocks of the private heap, fills each with a byte of its own, and checks
// every byte before freeing it CHURN_HELD allocations later; counts blocks that came back
// changed (another thread was given the same memory) and failed allocations.
DWORD WINAPI churn_private_heap(LPVOID damaged)
{
    auto* count = static_cast<std::atomic<int>*>(damaged);
    struct Held {
        uint8_t* p = nullptr;
        SIZE_T n = 0;
        uint8_t mark = 0;
    };
    Held held[CHURN_HELD];
    const auto tag = uint8_t(GetCurrentThreadId() * 31);
    for (int i = 0; i < CHURN_BLOCKS + CHURN_HELD; ++i) {
        Held& h = held[i % CHURN_HELD];
        if (h.p != nullptr) {
            for (SIZE_T k = 0; k < h.n; ++k) {
                if (h.p[k] != h.mark) {
                    ++*count;
                    break;
                }
            }
            HeapFree(playback.heap, 0, h.p);
            h.p = nullptr;
        }
        if (i >= CHURN_BLOCKS) continue;
        h.n = SIZE_T(16 + (i * 37) % 3000);
        h.mark = uint8_t(tag + i);
        h.p = static_cast<uint8_t*>(HeapAlloc(playback.heap, 0, h.n));
        if (h.p == nullptr) {
            ++*count;
            continue;
        }
        std::memset(h.p, h.mark, h.n);
    }
    return 0;
}

}  // namespace

TEST_F(Playback, ThePrivateHeapServesBothThreadsAtOnce)
{
    // The host's thread and the playback thread both allocate from it.
    ASSERT_NE(playback.heap, nullptr);
    std::atomic<int> damaged{0};
    HANDLE threads[3];
    for (HANDLE& t : threads)
        t = CreateThread(nullptr, 0, churn_private_heap, &damaged, 0, nullptr);
    WaitForMultipleObjects(3, threads, TRUE, INFINITE);
    for (HANDLE t : threads) CloseHandle(t);
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_TRUE(HeapValidate(playback.heap, 0, nullptr));
}
