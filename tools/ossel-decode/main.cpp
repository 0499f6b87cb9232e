// ossel-decode: decodes a raw AAC file (ADTS, ADIF or headerless raw data blocks) to WAV,
// or describes it with --info.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
// The Windows runtime spells these two with a leading underscore; with the macros the progress
// check in run_decode reads the same on both platforms.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include <ossel/decoder.h>

#include "ossel_version.h"
#include "plugin/frame_reader/frame_reader.h"
#include "tools/ossel-decode/wav_writer.h"

namespace {

// Exit statuses.
constexpr int EXIT_DECODE_FAILED = 1;  // a frame failed, or the stream is not supported
constexpr int EXIT_USAGE = 2;          // bad arguments, unreadable input, unwritable output

// Inputs at least this long (seconds) show progress on a terminal.
constexpr double PROGRESS_MIN_SECONDS = 5.0;
// Frames between progress updates.
constexpr uint32_t PROGRESS_INTERVAL = 64;
// FrameInfo::channels is a byte.
constexpr size_t CHANNEL_MAP_SIZE = 256;
// Frames --info tries at most to learn an ADTS stream's channel count by decoding.
constexpr size_t INFO_PROBE_FRAMES = 8;

const char* const USAGE =
    "usage: ossel-decode [-o OUT.wav] [-f s16|s24|s32|f32] [-q] [--sample-rate HZ]\n"
    "                    [--object-type N] [--channels N] IN.aac\n"
    "       ossel-decode --info [--sample-rate HZ] [--object-type N] [--channels N] IN.aac\n"
    "\n"
    "Decodes a raw AAC stream (ADTS, ADIF or headerless raw data blocks, optionally\n"
    "behind ID3v2 tags, before APE and ID3v1 tags) to a WAV file.\n"
    "\n"
    "  -o OUT.wav         output file (default: IN with its extension replaced by .wav;\n"
    "                     '-' writes to standard output)\n"
    "  -f FORMAT          s16 (default), s24 (packed 24-bit), s32, f32 (IEEE float)\n"
    "  -q                 no progress display\n"
    "  --sample-rate HZ   sampling rate of a headerless stream (default 44100); for\n"
    "                     HE-AAC the core's, half the output rate\n"
    "  --object-type N    object type of a headerless stream: a number or main, lc, ltp,\n"
    "                     er-lc, er-ltp, ld, he-aac (5), he-aac-v2 (29) (default main)\n"
    "  --channels N       channel configuration of a headerless stream (0..15); it also\n"
    "                     picks the speaker order of a headerless stream's WAV file\n"
    "  --info             print what the stream is instead of decoding it\n"
    "  -h, --help         this text\n"
    "  --version          the version of this program\n"
    "\n"
    "More than two channels are written as WAVE_FORMAT_EXTENSIBLE, in the standard\n"
    "speaker order with its channel mask for channel configurations 1 to 7, otherwise\n"
    "in the stream's element order with mask 0.\n"
    "\n"
    "A frame that fails is reported as 'frame N at byte B: MESSAGE' (N and B count from\n"
    "0, B is the offset in the file). An ADTS stream then goes on at the next frame\n"
    "header; other streams stop there.\n"
    "\n"
    "--info prints one 'key: value' line each:\n"
    "  id3v2_tag              bytes of the leading ID3v2 tags (only when there are any)\n"
    "  header                 ADTS, ADIF or RAW\n"
    "  mpeg_version           MPEG-4 or MPEG-2 (ADTS: the ID bit)\n"
    "  layout                 with emphasis, without emphasis (MPEG-4 ADTS), or MPEG-2\n"
    "  crc                    yes or no (ADTS: protection_absent clear or set)\n"
    "  channel_configuration  the first ADTS header's channel_configuration\n"
    "  adif_bitrate           the ADIF header's bitrate, in bit/s (0: not given)\n"
    "  adif_bitstream_type    constant or variable (ADIF)\n"
    "  object_type            Main, LC, SSR, LTP, ER LC, ER LTP, LD, HE-AAC, HE-AAC v2\n"
    "                         (or the number)\n"
    "  profile                HE-AAC when the stream carries spectral band replication,\n"
    "                         HE-AAC v2 with parametric stereo too, else the object type\n"
    "  sample_rate            Hz of the decoded output (twice the core's for HE-AAC)\n"
    "  channels               channels of the first decoded frame (or of the header)\n"
    "  frames                 frames in the stream (ADTS: the chain of frame lengths;\n"
    "                         ADIF, RAW: decoded)\n"
    "  bitrate                average, in kb/s\n"
    "  duration               seconds\n"
    "\n"
    "Exit status: 0 every frame decoded, 1 a frame failed or the stream is not\n"
    "supported, 2 usage error or a file that cannot be read or written.\n";

// The have_ flags tell an option that was not given from one given as 0, since --channels 0 is
// valid. open_decoder overrides a decoder default only where the flag is set.
struct Options {
    std::string input;
    // "-" stands for standard output. Stays empty with --info unless -o names a file, because no
    // default is derived then.
    std::string output;
    SampleFormat format = SampleFormat::S16;
    bool quiet = false;
    bool info = false;
    bool have_sample_rate = false;
    uint32_t sample_rate = 0;
    bool have_object_type = false;
    OsselObjectType object_type = OsselObjectType::MAIN;
    bool have_channels = false;
    uint8_t channels = 0;
};

// The whole file, for --info.
struct WholeInput {
    std::vector<uint8_t> bytes;
    size_t start = 0;  // first byte after the leading ID3v2 tags
    size_t end = 0;    // first byte of the trailing APE and ID3v1 tags, or the file size
};

// The file decoding reads forward through the frame window, so that its memory stays the
// same for any length of input.
struct FileSource {
    std::FILE* file = nullptr;
    bool regular = false;  // a regular file: its size is known and it can be read at offsets
    uint64_t size = 0;     // of a regular file
    // Set by the read functions and not cleared again. The decoding loop sees a failed read only
    // as the end of the data, so main has to look at this flag to tell the two apart.
    bool read_failed = false;
};

// fmt is used as a format string and has to consume exactly one string argument. Text from the
// command line belongs in arg, not in fmt.
int usage_error(const char* fmt, const char* arg)
{
    std::fprintf(stderr, "ossel-decode: ");
    std::fprintf(stderr, fmt, arg);
    std::fprintf(stderr, "\n\n%s", USAGE);
    return EXIT_USAGE;
}

// strtoul itself would skip blanks and accept a sign, turning "-1" into a huge value, hence the
// test for a leading digit. On overflow it returns the largest value and reports that only through
// errno, which therefore has to be cleared first. *value changes only on success.
bool parse_uint(const char* s, unsigned long max, unsigned long* value)
{
    if (s == nullptr || *s < '0' || *s > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(s, &end, 10);
    if (errno != 0 || *end != '\0' || v > max) return false;
    *value = v;
    return true;
}

// Tries the names first, then a plain number 0..255. Whether the decoder supports the type is not
// checked here: an unsupported one is turned down by ossel_decoder_init and explained by
// init_failure_text.
bool parse_object_type(const char* s, OsselObjectType* type)
{
    struct Name {
        const char* name;
        OsselObjectType type;
    };
    static const Name names[] = {{"main", OsselObjectType::MAIN},
                                 {"lc", OsselObjectType::LC},
                                 {"ssr", OsselObjectType::SSR},
                                 {"ltp", OsselObjectType::LTP},
                                 {"er-lc", OsselObjectType::ER_LC},
                                 {"er-ltp", OsselObjectType::ER_LTP},
                                 {"ld", OsselObjectType::LD},
                                 {"he-aac", OsselObjectType::HE_AAC},
                                 {"he-aac-v2", OsselObjectType::HE_AAC_V2}};
    for (const Name& n : names) {
        if (std::strcmp(s, n.name) == 0) {
            *type = n.type;
            return true;
        }
    }
    unsigned long v = 0;
    if (!parse_uint(s, 255, &v)) return false;
    *type = OsselObjectType(v);
    return true;
}

// Parses the command line; returns -1 to go on, else the exit status.
int parse_arguments(int argc, char** argv, Options* o)
{
    // The default output name depends on the input name, which may come after any option, so it is
    // derived behind the loop and only when -o was not seen.
    bool have_output = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // The argument of an option that takes one; null when it is missing.
        const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        // Help and version end the program as soon as they are met. Wrong arguments before them
        // are still reported; those after them are not looked at.
        if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (std::strcmp(a, "--version") == 0) {
            std::puts("ossel-decode " OSSEL_VERSION_TEXT "\n" OSSEL_COPYRIGHT_TEXT);
            return 0;
        } else if (std::strcmp(a, "-q") == 0) {
            o->quiet = true;
        } else if (std::strcmp(a, "--info") == 0) {
            o->info = true;
        } else if (std::strcmp(a, "-o") == 0) {
            const char* v = value();
            if (v == nullptr) return usage_error("%s needs a file name", a);
            o->output = v;
            have_output = true;
        } else if (std::strcmp(a, "-f") == 0) {
            const char* v = value();
            if (v == nullptr) return usage_error("%s needs a format", a);
            if (std::strcmp(v, "s16") == 0) {
                o->format = SampleFormat::S16;
            } else if (std::strcmp(v, "s24") == 0) {
                o->format = SampleFormat::S24;
            } else if (std::strcmp(v, "s32") == 0) {
                o->format = SampleFormat::S32;
            } else if (std::strcmp(v, "f32") == 0) {
                o->format = SampleFormat::F32;
            } else {
                return usage_error("unknown sample format '%s' (s16, s24, s32 or f32)", v);
            }
        } else if (std::strcmp(a, "--sample-rate") == 0) {
            const char* v = value();
            unsigned long rate = 0;
            if (v == nullptr || !parse_uint(v, 1000000, &rate) || rate == 0) {
                // value() returns null when the argument is missing, and null must not reach a %s
                // conversion.
                return usage_error("--sample-rate needs a rate in Hz (1..1000000), got '%s'",
                                   v ? v : "");
            }
            o->sample_rate = uint32_t(rate);
            o->have_sample_rate = true;
        } else if (std::strcmp(a, "--object-type") == 0) {
            const char* v = value();
            if (v == nullptr || !parse_object_type(v, &o->object_type)) {
                return usage_error("--object-type needs a number 0..255 or a name, got '%s'",
                                   v ? v : "");
            }
            o->have_object_type = true;
        } else if (std::strcmp(a, "--channels") == 0) {
            const char* v = value();
            unsigned long c = 0;
            if (v == nullptr || !parse_uint(v, 15, &c)) {
                return usage_error("--channels needs a channel configuration 0..15, got '%s'",
                                   v ? v : "");
            }
            o->channels = uint8_t(c);
            o->have_channels = true;
        } else if (a[0] == '-' && a[1] != '\0') {
            // A lone "-" is not an option: it falls through to become the input name, meaning
            // standard input.
            return usage_error("unknown option '%s'", a);
        } else if (!o->input.empty()) {
            return usage_error("more than one input file ('%s')", a);
        } else {
            o->input = a;
        }
    }
    // usage_error formats one argument in every case, so a message without one takes an empty
    // string through %s.
    if (o->input.empty()) return usage_error("%sno input file", "");
    if (!have_output && !o->info) {
        if (o->input == "-") {
            o->output = "-";
        } else {
            // IN with its extension replaced by .wav.
            const size_t slash = o->input.find_last_of("/\\");
            // The dot counts only behind the last slash of either kind. "a/clip.aac" becomes
            // "a/clip.wav", while "dir.v2/clip" has its dot in the directory name and becomes
            // "dir.v2/clip.wav".
            const size_t dot = o->input.find_last_of('.');
            const bool has_ext =
                dot != std::string::npos && (slash == std::string::npos || dot > slash);
            o->output = (has_ext ? o->input.substr(0, dot) : o->input) + ".wav";
        }
    }
    // Mainly for an input that already ends in .wav: its default output is the same name, and
    // opening it for writing would empty the input. "-" is exempt because standard input and
    // standard output are different streams.
    if (!o->info && o->output != "-" && o->output == o->input) {
        return usage_error("the output would overwrite the input '%s'; name one with -o",
                           o->input.c_str());
    }
    return -1;
}

bool read_file(const std::string& path, std::vector<uint8_t>* bytes)
{
    std::FILE* f = nullptr;
    if (path == "-") {
#ifdef _WIN32
        // In text mode the Windows runtime would turn CR LF pairs into LF and take a 0x1A byte for
        // the end of the file, which would corrupt compressed data.
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        f = stdin;
    } else {
        f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return false;
    }
    uint8_t chunk[65536];
    bool ok = true;
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, f);
        bytes->insert(bytes->end(), chunk, chunk + n);
        // A short read means either the end of the input or an error, and only ferror tells which.
        if (n < sizeof chunk) {
            ok = std::ferror(f) == 0;
            break;
        }
    }
    // Standard input was not opened here, so it is left open.
    if (f != stdin) std::fclose(f);
    return ok;
}

// The audio lies between the leading ID3v2 tags and the trailing APE and ID3v1 tags.
void locate_audio(WholeInput* in)
{
    MemoryCursor cursor;
    // The cursor is a local that the memory source works through, so the source must not outlive
    // this call. Both offsets lie inside the buffer, which is why they fit size_t.
    const AudioSpan span =
        find_audio_span(make_memory_source(&cursor, in->bytes.data(), in->bytes.size()));
    in->start = size_t(span.start);
    in->end = size_t(span.end);
}

// Null for a type without a name. object_type_text relies on that and prints the number, for
// example "unknown (200)".
const char* object_type_name(OsselObjectType type)
{
    switch (type) {
        case OsselObjectType::MAIN:
            return "Main";
        case OsselObjectType::LC:
            return "LC";
        case OsselObjectType::SSR:
            return "SSR";
        case OsselObjectType::LTP:
            return "LTP";
        case OsselObjectType::ER_LC:
            return "ER LC";
        case OsselObjectType::ER_LTP:
            return "ER LTP";
        case OsselObjectType::LD:
            return "LD";
        case OsselObjectType::HE_AAC:
            return "HE-AAC";
        case OsselObjectType::HE_AAC_V2:
            return "HE-AAC v2";
        default:
            return nullptr;
    }
}

std::string object_type_text(OsselObjectType type)
{
    const char* name = object_type_name(type);
    return name ? std::string(name) : "unknown (" + std::to_string(int(type)) + ")";
}

// RAW is what remains when the decoder reported neither header, so it is also the answer for a
// stream in which none was recognised.
HeaderType header_type(const OsselStreamInfo& s)
{
    if (s.adts_header_present) return HEADER_ADTS;
    if (s.adif_header_present) return HEADER_ADIF;
    return HEADER_RAW;
}

// The frame window: blocks of this size, read on when fewer bytes than the reach remain
// after the current frame. The reach is far above the largest frame (an ADTS frame has at
// most 8191 bytes) and leaves room for a resynchronisation search.
constexpr uint32_t READ_BLOCK_BYTES = 1 << 20;
constexpr uint32_t LOOKAHEAD_BYTES = 256 * 1024;

// ByteSource functions over the input file.
size_t file_read(void* context, uint8_t* destination, size_t n)
{
    auto* f = static_cast<FileSource*>(context);
    const size_t got = std::fread(destination, 1, n, f->file);
    if (got < n && std::ferror(f->file)) f->read_failed = true;
    return got;
}

// Skips by reading and discarding, because a pipe cannot seek. A skip of 150000 bytes takes reads
// of 65536, 65536 and 18928. Returns less than n when the input ends first.
uint64_t file_skip(void* context, uint64_t n)
{
    auto* f = static_cast<FileSource*>(context);
    uint8_t chunk[65536];
    uint64_t done = 0;
    while (done < n) {
        const size_t want = size_t(std::min<uint64_t>(n - done, sizeof chunk));
        // Goes through file_read so that an error during a skip sets read_failed too.
        const size_t got = file_read(f, chunk, want);
        done += got;
        if (got < want) break;
    }
    return done;
}

// Reads at an offset without disturbing the sequential reads: file_read goes on from the stream's
// own position, so that position is saved first and restored afterwards.
size_t file_read_at(void* context, uint64_t offset, uint8_t* destination, size_t n)
{
    auto* f = static_cast<FileSource*>(context);
    const long at = std::ftell(f->file);
    size_t got = 0;
    if (at >= 0 && std::fseek(f->file, long(offset), SEEK_SET) == 0) {
        got = std::fread(destination, 1, n, f->file);
    }
    // Unlike in file_read, a short count is a failure here: the size of the file is known, so the
    // bytes asked for should exist. The position is restored only after a full read; in the other
    // cases read_failed makes main end with an error.
    if (got != n || at < 0 || std::fseek(f->file, at, SEEK_SET) != 0) f->read_failed = true;
    return got;
}

// Opens path ("-": standard input) for streaming. Returns false when the file cannot be
// opened.
bool open_file(const std::string& path, FileSource* f)
{
    if (path == "-") {
#ifdef _WIN32
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        // Standard input is handled as a pipe even when it is redirected from a file: regular
        // stays false, so no size and no read_at are offered for it.
        f->file = stdin;
        return true;
    }
    f->file = std::fopen(path.c_str(), "rb");
    if (f->file == nullptr) return false;
    // The position at the end gives the size. If the seek fails or the size is 0, regular stays
    // false and the file is read strictly forwards.
    if (std::fseek(f->file, 0, SEEK_END) == 0) {
        const long size = std::ftell(f->file);
        if (size > 0) {
            f->size = uint64_t(size);
            f->regular = true;
        }
    }
    // The size probe left the position at the end, so it has to go back before the first read. A
    // path that cannot seek, such as a named pipe, is refused here; such input has to come through
    // "-".
    if (std::fseek(f->file, 0, SEEK_SET) != 0) {
        std::fclose(f->file);
        // A null file is how main recognises a failed open, and it keeps main from closing the
        // file a second time.
        f->file = nullptr;
        return false;
    }
    return true;
}

// The source keeps the pointer to f, so f has to live as long as the window that reads through it.
// The read_at function and the size are set only for a regular file.
ByteSource file_source(FileSource* f)
{
    ByteSource s;
    s.context = f;
    s.read = file_read;
    s.skip = file_skip;
    if (f->regular) {
        s.read_at = file_read_at;
        s.size = f->size;
    }
    return s;
}

// Sets the window up on the audio of the file: passes over the leading ID3v2 tags (however
// long), finds the trailing tags of a regular file from its last bytes (of a pipe at its
// end), and reads the first block.
void open_window(FileSource* f, FrameWindow* w, std::vector<uint8_t>* bytes)
{
    const ByteSource source = file_source(f);
    const AudioSpan span = find_audio_span(source);
    // 1048576 + 262144 = 1310720 bytes of window, plus padding that is zeroed here and not counted
    // in the length given to frame_window_init. The window works inside this vector, so the caller
    // keeps both alive together and must not resize it.
    bytes->assign(size_t(READ_BLOCK_BYTES) + LOOKAHEAD_BYTES + FRAME_WINDOW_PADDING, 0);
    frame_window_init(w, source, bytes->data(), READ_BLOCK_BYTES + LOOKAHEAD_BYTES, LOOKAHEAD_BYTES,
                      span.start, span.end);
    w->tags_at_end = !f->regular;
    // Finding the tags may already have read past them, and a pipe cannot go back. The bytes left
    // in span.tags.after go into the window before the first top-up, which keeps them ahead of
    // what is read from the file next.
    frame_window_take(w, span.tags.after, span.tags.after_count);
    frame_window_top_up(w);
}

// Why decoder_init refused the stream.
std::string init_failure_text(const OsselStreamInfo& s)
{
    // ossel_decoder_init only gives a negative number, so the cause is worked out from the stream
    // info. The first check that applies wins; when none does, the header itself is blamed.
    if (!ossel_object_type_supported(s.object_type)) {
        return "unsupported object type " + std::to_string(int(s.object_type)) + " (" +
               object_type_text(s.object_type) + ")";
    }
    if (s.sf_index >= 12) {
        return "unsupported sampling frequency index " + std::to_string(s.sf_index);
    }
    if (s.channel_configuration > OSSEL_MAX_CHANNELS) {
        return "unsupported channel count " + std::to_string(s.channel_configuration);
    }
    return "cannot read the stream header (damaged or truncated)";
}

// Starts from the decoder's own configuration and replaces only what the command line gave. Has to
// run before ossel_decoder_init, which works from these defaults when the stream has no header.
// The caller closes the handle; null means that it could not be created.
OsselDecoderHandle* open_decoder(const Options& o, OsselOutputFormat output_format)
{
    OsselDecoderHandle* h = ossel_decoder_open();
    if (h == nullptr) return nullptr;
    OsselDecoderConfiguration config = *ossel_decoder_get_configuration(h);
    if (o.have_sample_rate) config.default_sample_rate = o.sample_rate;
    if (o.have_object_type) config.default_object_type = o.object_type;
    if (o.have_channels) config.channel_configuration = o.channels;
    config.output_format = output_format;
    ossel_decoder_set_configuration(h, &config);
    return h;
}

// Maps each file format to the decoder format of the same name, so wav_pack_samples only reorders
// or fits channels and does not have to change the sample type. The return behind the switch
// satisfies the compiler, since an enum could hold another value.
OsselOutputFormat decoder_format_for(SampleFormat f)
{
    switch (f) {
        case SampleFormat::S16:
            return OsselOutputFormat::S16;
        case SampleFormat::S24:
            return OsselOutputFormat::S24;
        case SampleFormat::S32:
            return OsselOutputFormat::S32;
        case SampleFormat::F32:
            return OsselOutputFormat::F32;
    }
    return OsselOutputFormat::S16;
}

// Channel configuration whose speaker order the WAV file uses.
uint8_t layout_configuration(const Options& o, const FrameRules& rules, size_t first_bytes)
{
    switch (rules.type) {
        case HEADER_ADTS:
            // channel_configuration straddles bytes 2 and 3 of an ADTS header, so fewer than 4
            // bytes cannot give it. 0 means element order with no speaker mask.
            if (first_bytes < 4) return 0;
            return frame_rules_channel_configuration(rules);
        case HEADER_ADIF:
            return 0;  // the PCE's own layout: element order
        case HEADER_RAW:
            // A headerless stream says nothing about its layout, so only --channels can choose a
            // speaker order.
            return o.have_channels ? o.channels : 0;
    }
    return 0;
}

// shown means that an unfinished line stands on the terminal; whoever prints a message next has to
// end it with a newline first. total_bytes is 0 when the size of the input is unknown.
struct Progress {
    bool enabled = false;
    size_t total_bytes = 0;
    double seconds_per_frame = 0;
    bool shown = false;
};

void show_progress(Progress* p, size_t done_bytes, uint32_t frames)
{
    if (!p->enabled) return;
    const double percent =
        p->total_bytes ? 100.0 * double(done_bytes) / double(p->total_bytes) : 100.0;
    // The carriage return without a newline makes each update overwrite the last. The time is that
    // of the audio decoded so far: at 1024 samples and 44100 Hz, 64 frames are about 1.49 s.
    std::fprintf(stderr, "\rdecoding %5.1f%%  %9.1f s", percent, frames * p->seconds_per_frame);
    p->shown = true;
}

// Expects a window that open_window has filled. Finds the first frame, sets the decoder up, then
// decodes frame by frame; the first good frame fixes the WAV format. Returns the exit status and
// closes the decoder on each path, but leaves the input file to main, which may replace the status
// after a read error.
int run_decode(const Options& o, FileSource* file, FrameWindow* w)
{
    const OsselOutputFormat decoder_format = decoder_format_for(o.format);
    OsselDecoderHandle* h = open_decoder(o, decoder_format);
    if (h == nullptr) {
        std::fprintf(stderr, "ossel-decode: out of memory\n");
        return EXIT_DECODE_FAILED;
    }
    // Behind junk, or a tag whose size lies, the stream starts at its first run of frames.
    const StreamStart begin = find_stream_start(frame_window_next(*w), frame_window_valid(*w),
                                                frame_window_at_end(*w), StartRule::FILE_START);
    // The advance is followed by a top-up so that the decoder sees as much lookahead as there is,
    // and the pointer is asked for anew instead of being kept from before.
    frame_window_advance(w, begin.offset);
    frame_window_top_up(w);
    uint32_t rate = 0;
    uint8_t init_channels = 0;
    const int32_t skip =
        ossel_decoder_init(h, frame_window_next(*w), frame_window_valid(*w), &rate, &init_channels);
    // Fetched before skip is checked, because the failure message is made from it.
    const OsselStreamInfo stream = ossel_decoder_get_stream_info(h);
    if (skip < 0) {
        std::fprintf(stderr, "ossel-decode: %s: %s\n", o.input.c_str(),
                     init_failure_text(stream).c_str());
        ossel_decoder_close(h);
        return EXIT_DECODE_FAILED;
    }
    // skip counts the bytes in front of the first frame, such as an ADIF header.
    frame_window_advance(w, uint64_t(skip));
    frame_window_top_up(w);
    // The first ADTS header, which resynchronisation compares frames with.
    const FrameRules rules = frame_rules_for(header_type(stream), stream.adts_layout,
                                             frame_window_next(*w), frame_window_valid(*w));
    // The base for progress, so that tags, junk and the stream header do not count as decoded
    // data.
    const uint64_t first_offset = frame_window_offset(*w);

    WavWriter wav;
    // Opened before the first frame is decoded, so that an unwritable path fails at once. The
    // header waits for wav_begin, when the rate and the channel count are certain.
    if (!wav_open(&wav, o.output.c_str())) {
        std::fprintf(stderr, "ossel-decode: cannot write %s: %s\n", o.output.c_str(),
                     std::strerror(errno));
        ossel_decoder_close(h);
        return EXIT_USAGE;
    }
    // Provisional values: the first decoded frame replaces the channel count, the mask and, if the
    // decoder reports one, the rate.
    WavFormat format{rate, uint16_t(init_channels ? init_channels : 1), o.format, 0};
    // Channel maps for any channel count a frame can report.
    std::vector<uint8_t> order(CHANNEL_MAP_SIZE);
    std::vector<uint8_t> identity(CHANNEL_MAP_SIZE);
    for (size_t i = 0; i < CHANNEL_MAP_SIZE; ++i) identity[i] = uint8_t(i);
    // Taken once from the first frame, so the speaker order of the file stays the same even if
    // later headers differ.
    const uint8_t config = layout_configuration(o, rules, frame_window_valid(*w));

    Progress progress;
    const double seconds_per_frame = rate ? double(stream.frame_length) / rate : 0;
    progress.seconds_per_frame = seconds_per_frame;
    // A pipe has size 0, which makes the total and the estimate below 0 and so leaves progress
    // off.
    progress.total_bytes = file->size > first_offset ? size_t(file->size - first_offset) : 0;
    if (!o.quiet && isatty(fileno(stderr))) {
        // Estimate the length from the first ADTS frame, or from a 128 kb/s guess.
        double frame_bytes = 128000.0 / 8 * seconds_per_frame;
        if (rules.type == HEADER_ADTS) {
            const uint32_t len = ossel_adts_frame_length(
                frame_window_next(*w), frame_window_valid(*w), stream.adts_layout);
            // A length shorter than a header cannot be a frame, so the guess stays in use.
            if (len >= OSSEL_ADTS_HEADER_BYTES) frame_bytes = len;
        }
        const double estimate =
            frame_bytes > 0 ? double(progress.total_bytes) / frame_bytes * seconds_per_frame : 0;
        progress.enabled = estimate >= PROGRESS_MIN_SECONDS;
    }

    // A frame failure leads to status 1 and decoding may go on. A write failure ends the loop and
    // leads to status 2, which takes precedence.
    bool failed = false;
    bool write_failed = false;
    bool warned_channels = false;
    bool ordered_by_decoder = false;  // the decoder applies the file's channel order
    // Counts failed frames too and numbers the messages; decoded counts only the good ones and
    // drives the progress time and the final check.
    uint32_t frame_index = 0;
    uint32_t decoded = 0;
    std::vector<uint8_t> packed;
    // One pass tops the window up, decodes one frame, writes it and advances. The loop ends when
    // no bytes are left, on a write failure, or on a bad frame with no place to go on from.
    for (;;) {
        frame_window_top_up(w);
        const uint32_t valid = frame_window_valid(*w);
        if (valid == 0) break;
        const uint8_t* frame = frame_window_next(*w);
        const uint64_t at = frame_window_offset(*w);
        OsselFrameInfo fi{};
        const void* pcm = ossel_decoder_decode(h, &fi, frame, valid);
        // A frame that consumed nothing counts as failed as well: without a length in the stream,
        // the next frame would start at the same byte and the loop would not move.
        if (pcm == nullptr || fi.error != OsselError::NONE || fi.bytes_consumed == 0) {
            // Ends the progress line so that the message starts on a line of its own. Clearing
            // shown prevents a second newline after the loop.
            if (progress.shown) std::fputc('\n', stderr);
            progress.shown = false;
            std::fprintf(stderr, "frame %" PRIu32 " at byte %" PRIu64 ": %s\n", frame_index, at,
                         ossel_error_message(fi.error));
            failed = true;
            ++frame_index;
            // Only ADTS frames have a header to search for. On success the window stands at the
            // next frame, so the pass restarts without the advance below.
            if (rules.type != HEADER_ADTS || !frame_window_resynchronise(w, rules)) break;
            continue;
        }
        ++decoded;
        // This frame's channels are in element order, the file's order map; from the next
        // frame on the decoder delivers frames of the file's channel count in the file's
        // order, and the map is the identity.
        const uint8_t* map = ordered_by_decoder ? identity.data() : order.data();
        // Runs once, at the first good frame with channels; wav_begin marks the file as started.
        if (!wav.started && fi.channels > 0) {
            // After the first frame the decoder knows the output rate (twice the core's
            // with SBR).
            const OsselStreamInfo now = ossel_decoder_get_stream_info(h);
            if (now.sample_rate != 0) format.sample_rate = now.sample_rate;
            // From here on the file has this many channels, whatever the stream header promised;
            // frames that differ are fitted to it.
            format.channels = fi.channels;
            format.channel_mask = ossel_speaker_order(config, fi.channels, order.data());
            if (!wav_begin(&wav, format)) write_failed = true;
            // If the decoder accepts the order, it applies to the frames after this one. This
            // frame is already decoded in element order, so map keeps pointing at order, which has
            // just been filled. If the decoder refuses, the flag stays false and each later frame
            // is mapped here.
            ordered_by_decoder = ossel_decoder_set_channel_order(h, order.data(), fi.channels) == 1;
        }
        if (fi.samples > 0 && fi.channels > 0 && !write_failed) {
            if (fi.channels != format.channels) {
                // A frame with another channel count: keep the file's layout, drop or
                // silence the channels that do not fit.
                map = identity.data();
                if (!warned_channels) {
                    std::fprintf(stderr,
                                 "ossel-decode: frame %" PRIu32 " at byte %" PRIu64
                                 " has %u channels, "
                                 "the file %u; fitted to the file\n",
                                 frame_index, at, unsigned(fi.channels), unsigned(format.channels));
                    warned_channels = true;
                }
            }
            // fi.samples counts all channels together: 2048 samples in stereo are 1024 per
            // channel.
            const uint32_t frames = fi.samples / fi.channels;
            const uint8_t* data = wav_pack_samples(pcm, decoder_format, frames, fi.channels, map,
                                                   format.channels, o.format, &packed);
            // Uses the file's channel count, not the frame's, because the packed data is already
            // fitted. 1024 stereo samples in s16 make 1024 * 2 * 2 = 4096 bytes.
            const size_t bytes = size_t(frames) * format.channels * sample_format_bytes(o.format);
            if (!wav_write(&wav, data, bytes)) write_failed = true;
        }
        if (write_failed) break;
        // The step is worked out with the rules of the first header and not taken from
        // bytes_consumed alone. frame and valid describe the window before the advance and are
        // fetched again in the next pass.
        frame_window_advance(w, next_frame_offset(rules, frame, valid, fi.bytes_consumed));
        ++frame_index;
        if (frame_index % PROGRESS_INTERVAL == 0) {
            show_progress(&progress, size_t(frame_window_offset(*w) - first_offset), decoded);
        }
    }
    // Brings the line up to the final position, since the last update may be up to 63 frames old,
    // and then ends it.
    if (progress.shown) {
        show_progress(&progress, size_t(frame_window_offset(*w) - first_offset), decoded);
        std::fputc('\n', stderr);
    }
    ossel_decoder_close(h);
    // wav_finish is the left operand so that it runs after a failed write too.
    if (!wav_finish(&wav) || write_failed) {
        std::fprintf(stderr, "ossel-decode: cannot write %s\n", o.output.c_str());
        return EXIT_USAGE;
    }
    // Covers an input with no audio bytes at all, for which the loop ended at once without setting
    // failed.
    if (decoded == 0) {
        std::fprintf(stderr, "ossel-decode: %s: no frame decoded\n", o.input.c_str());
        return EXIT_DECODE_FAILED;
    }
    return failed ? EXIT_DECODE_FAILED : 0;
}

// The 23-bit bitrate and the bitstream_type of an ADIF header.
void adif_fields(const WholeInput& in, size_t first, uint32_t* bitrate, uint8_t* bitstream_type)
{
    // Bit offsets after "ADIF": copyright_id_present, [72 bits], original_copy, home,
    // bitstream_type, bitrate.
    const auto bit = [&](size_t n) -> uint32_t {
        // Bit n counts from the first byte of the header, most significant bit first: n = 32 is
        // the top bit of the fifth byte. Bits beyond the audio read as 0, so a header cut short
        // yields zeros and no access past the end.
        const size_t byte = first + n / 8;
        if (byte >= in.end) return 0;
        return (in.bytes[byte] >> (7 - n % 8)) & 1u;
    };
    size_t n = 32;
    const uint32_t copyright_id_present = bit(n++);
    if (copyright_id_present) n += 72;
    n += 2;
    *bitstream_type = uint8_t(bit(n++));
    uint32_t v = 0;
    for (int i = 0; i < 23; ++i) v = (v << 1) | bit(n++);
    *bitrate = v;
}

// Needs the bounds that locate_audio sets. Prints each fact as soon as it is known: header fields
// first, then the figures that need counted or decoded frames. A stream the decoder refuses
// therefore still gets its header lines, followed by status 1.
int run_info(const Options& o, WholeInput& in)
{
    OsselDecoderHandle* h = open_decoder(o, OsselOutputFormat::S16);
    if (h == nullptr) {
        std::fprintf(stderr, "ossel-decode: out of memory\n");
        return EXIT_DECODE_FAILED;
    }
    // Behind junk, or a tag whose size lies, the stream starts at its first run of frames.
    const size_t begin = in.start + find_stream_start(in.bytes.data() + in.start, in.end - in.start,
                                                      true, StartRule::FILE_START)
                                        .offset;
    uint32_t rate = 0;
    uint8_t channels = 0;
    const int32_t skip =
        ossel_decoder_init(h, in.bytes.data() + begin, in.end - begin, &rate, &channels);
    const OsselStreamInfo stream = ossel_decoder_get_stream_info(h);
    const HeaderType type = header_type(stream);
    // A negative skip counts as 0, so that the header of a refused stream can still be described.
    // Limiting the result to in.end keeps the unsigned in.end - first below from wrapping.
    const size_t first = std::min(begin + (skip > 0 ? size_t(skip) : 0), in.end);
    const FrameRules rules =
        frame_rules_for(type, stream.adts_layout, in.bytes.data() + first, in.end - first);
    int status = 0;

    if (in.start > 0) std::printf("id3v2_tag: %zu bytes\n", in.start);
    static const char* const type_names[] = {"ADTS", "ADIF", "RAW"};
    std::printf("header: %s\n", type_names[type == HEADER_ADTS ? 0 : type == HEADER_ADIF ? 1 : 2]);
    // The fields are read only when a complete header lies before the end of the audio.
    if (type == HEADER_ADTS && first + OSSEL_ADTS_HEADER_BYTES <= in.end) {
        const uint8_t* p = &in.bytes[first];
        OsselAdtsHeader fields{};
        ossel_adts_read_header(p, in.end - first, false, &fields);
        const bool mpeg2 = fields.ID != 0;
        std::printf("mpeg_version: %s\n", mpeg2 ? "MPEG-2" : "MPEG-4");
        std::printf("layout: %s\n", mpeg2 ? "MPEG-2"
                                    : stream.adts_layout == OsselAdtsLayout::EMPHASIS
                                        ? "with emphasis"
                                        : "without emphasis");
        std::printf("crc: %s\n", fields.protection_absent ? "no" : "yes");
        std::printf("channel_configuration: %u\n",
                    unsigned(layout_configuration(o, rules, in.end - first)));
    }
    if (type == HEADER_ADIF) {
        uint32_t bitrate = 0;
        uint8_t bitstream_type = 0;
        // Takes begin, not first: first already lies behind the ADIF header.
        adif_fields(in, begin, &bitrate, &bitstream_type);
        std::printf("adif_bitrate: %" PRIu32 "\n", bitrate);
        std::printf("adif_bitstream_type: %s\n", bitstream_type ? "variable" : "constant");
    }
    std::printf("object_type: %s\n", object_type_text(stream.object_type).c_str());
    if (skip < 0) {
        // Standard output is buffered and standard error is not, so without the flush the message
        // could appear ahead of the lines printed before it.
        std::fflush(stdout);
        std::fprintf(stderr, "ossel-decode: %s: %s\n", o.input.c_str(),
                     init_failure_text(stream).c_str());
        ossel_decoder_close(h);
        return EXIT_DECODE_FAILED;
    }
    uint64_t frames = 0;
    uint64_t frame_bytes = 0;
    uint8_t frame_channels = 0;
    std::string problem;
    // ADTS frames carry their length, so they are counted by stepping from header to header, which
    // needs no decoding. The other formats have none, so in the branch below each frame has to be
    // decoded to find the next.
    if (type == HEADER_ADTS) {
        size_t pos = first;
        // The walk keeps state from one frame to the next, so the frames have to be given to it in
        // stream order.
        AdtsWalk walk = adts_walk_start(DECODER_WALK, stream.adts_layout);
        while (pos < in.end) {
            const uint32_t len = adts_walk_take(&walk, &in.bytes[pos], in.end - pos, nullptr);
            if (len < OSSEL_ADTS_HEADER_BYTES) {
                problem = "no ADTS frame at byte " + std::to_string(pos);
                break;
            }
            // A last frame that claims more bytes than are left is reported and not counted, so it
            // affects neither the duration nor the bitrate.
            if (pos + len > in.end) {
                problem = "frame at byte " + std::to_string(pos) + " is cut short";
                break;
            }
            ++frames;
            frame_bytes += len;
            pos += len;
        }
        // The channel count of the first frame that decodes.
        size_t at = first;
        // Gives up after 8 tries or at the first frame that reports channels. These decodes also
        // let the decoder notice SBR and parametric stereo, which the profile and the sample rate
        // below depend on.
        for (size_t i = 0; i < INFO_PROBE_FRAMES && at < in.end && frame_channels == 0; ++i) {
            OsselFrameInfo fi{};
            if (ossel_decoder_decode(h, &fi, &in.bytes[at], in.end - at) != nullptr) {
                frame_channels = fi.channels;
                at += next_frame_offset(rules, &in.bytes[at], in.end - at, fi.bytes_consumed);
            } else {
                // Searches from the byte after the failed frame's start, as the same header would
                // otherwise be found again.
                at = find_next_frame(rules, in.bytes.data(), in.end, at + 1, true);
            }
        }
    } else {
        size_t pos = first;
        while (pos < in.end) {
            OsselFrameInfo fi{};
            // A frame that consumes no bytes ends the count, because pos would stay where it is
            // and the loop would not end.
            if (ossel_decoder_decode(h, &fi, &in.bytes[pos], in.end - pos) == nullptr ||
                fi.bytes_consumed == 0) {
                problem = "frame " + std::to_string(frames) + " at byte " + std::to_string(pos) +
                          ": " + ossel_error_message(fi.error);
                break;
            }
            // Keeps the first count that is not 0; later changes in the stream are not shown.
            if (frame_channels == 0) frame_channels = fi.channels;
            ++frames;
            frame_bytes += fi.bytes_consumed;
            pos += fi.bytes_consumed;
        }
    }
    // The first frames tell whether the stream carries SBR (and so its output rate).
    const OsselStreamInfo decoded = ossel_decoder_get_stream_info(h);
    ossel_decoder_close(h);
    // Falls back on the rate from ossel_decoder_init when the decoder reports none.
    if (decoded.sample_rate != 0) rate = decoded.sample_rate;
    // Parametric stereo is tested first, because such a stream carries SBR as well and would
    // otherwise be shown as plain HE-AAC.
    std::printf("profile: %s\n", decoded.ps_present ? "HE-AAC v2"
                                 : decoded.sbr_present
                                     ? "HE-AAC"
                                     : object_type_text(stream.object_type).c_str());
    std::printf("sample_rate: %" PRIu32 "\n", rate);

    // Uses the frame length and the rate reported after decoding, which belong together. 430
    // frames of 1024 samples at 44100 Hz last 440320 / 44100 = 9.985 s. A rate of 0 gives 0
    // seconds, and the bitrate is then printed as 0.0.
    const double seconds = rate ? double(frames) * decoded.frame_length / rate : 0;
    // When no frame gave a channel count, the one from ossel_decoder_init is printed.
    std::printf("channels: %u\n", unsigned(frame_channels ? frame_channels : channels));
    std::printf("frames: %" PRIu64 "\n", frames);
    // Counts frame bytes only, without tags, junk or an ADIF header, and 1000 bits to the kb:
    // 160000 bytes in 10 s are 128.0 kb/s.
    std::printf("bitrate: %.1f kb/s\n",
                seconds > 0 ? double(frame_bytes) * 8 / seconds / 1000 : 0.0);
    std::printf("duration: %.3f s\n", seconds);
    // Reported last, after the figures for the frames before the problem have been printed.
    if (!problem.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "ossel-decode: %s: %s\n", o.input.c_str(), problem.c_str());
        status = EXIT_DECODE_FAILED;
    }
    return status;
}

}  // namespace

// With --info the whole input is loaded, because run_info jumps about in it by offset. Decoding
// streams through the window instead, so its memory does not grow with the file.
int main(int argc, char** argv)
{
    Options o;
    const int parsed = parse_arguments(argc, argv, &o);
    // -1 means go on. Help and version return 0 and also stop here.
    if (parsed >= 0) return parsed;

    if (o.info) {
        WholeInput in;
        if (!read_file(o.input, &in.bytes)) {
            std::fprintf(stderr, "ossel-decode: cannot read %s: %s\n", o.input.c_str(),
                         std::strerror(errno));
            return EXIT_USAGE;
        }
        locate_audio(&in);
        return run_info(o, in);
    }
    FileSource file;
    FrameWindow window;
    std::vector<uint8_t> window_bytes;
    // The window is set up only for a file that opened. Setting it up already reads from the file,
    // so the check below covers a failed open and a failed first read together.
    if (open_file(o.input, &file)) open_window(&file, &window, &window_bytes);
    if (file.file == nullptr || file.read_failed) {
        std::fprintf(stderr, "ossel-decode: cannot read %s: %s\n", o.input.c_str(),
                     std::strerror(errno));
        if (file.file != nullptr && file.file != stdin) std::fclose(file.file);
        return EXIT_USAGE;
    }
    const int status = run_decode(o, &file, &window);
    if (file.file != stdin) std::fclose(file.file);
    // run_decode takes a read error for the end of the input and may return 0, so its status is
    // replaced here. The WAV file then holds the frames decoded up to that point.
    if (file.read_failed) {
        std::fprintf(stderr, "ossel-decode: cannot read %s\n", o.input.c_str());
        return EXIT_USAGE;
    }
    return status;
}
