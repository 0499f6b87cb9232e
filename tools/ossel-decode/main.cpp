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
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include <ossel/decoder.h>

#include "ossel_version.h"
#include "plugin/tag_span/tag_span.h"
#include "tools/ossel-decode/wav_writer.h"

namespace {

// Exit statuses.
constexpr int EXIT_DECODE_FAILED = 1;  // a frame failed, or the stream is not supported
constexpr int EXIT_USAGE = 2;          // bad arguments, unreadable input, unwritable output

// Shortest ADTS frame: the 7-byte header alone.
constexpr size_t ADTS_HEADER_BYTES = 7;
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

struct Options {
    std::string input;
    std::string output;
    SampleFormat format = SampleFormat::S16;
    bool quiet = false;
    bool info = false;
    bool have_sample_rate = false;
    uint32_t sample_rate = 0;
    bool have_object_type = false;
    uint8_t object_type = 0;
    bool have_channels = false;
    uint8_t channels = 0;
};

enum class HeaderType { ADTS, ADIF, RAW };

// The input, with what surrounds the audio. --info reads the whole file; decoding
// streams it through a window of bytes (read in blocks, the bytes before the current
// frame dropped), so that its memory stays the same for any length of input.
struct Input {
    std::vector<uint8_t> bytes;  // the whole file, or the window: file bytes from base on
    size_t start = 0;            // first byte after the leading ID3v2 tags
    size_t end = 0;              // first byte of the trailing APE and ID3v1 tags, the file size, or
                     // (while the window has not reached the audio's end) the window's end
    std::FILE* file = nullptr;  // open while more of the file remains to be read
    bool read_failed = false;
    uint64_t base = 0;                // file offset of bytes[0]
    uint64_t file_size = 0;           // when the input is a regular file
    uint64_t audio_start = 0;         // file offset where the leading tags end
    uint64_t audio_end = UINT64_MAX;  // file offset of the trailing tags, once known
};

int usage_error(const char* fmt, const char* arg)
{
    std::fprintf(stderr, "ossel-decode: ");
    std::fprintf(stderr, fmt, arg);
    std::fprintf(stderr, "\n\n%s", USAGE);
    return EXIT_USAGE;
}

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

bool parse_object_type(const char* s, uint8_t* type)
{
    struct Name {
        const char* name;
        uint8_t type;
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
    *type = uint8_t(v);
    return true;
}

// Parses the command line; returns -1 to go on, else the exit status.
int parse_arguments(int argc, char** argv, Options* o)
{
    bool have_output = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // The argument of an option that takes one; null when it is missing.
        const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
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
            return usage_error("unknown option '%s'", a);
        } else if (!o->input.empty()) {
            return usage_error("more than one input file ('%s')", a);
        } else {
            o->input = a;
        }
    }
    if (o->input.empty()) return usage_error("%sno input file", "");
    if (!have_output && !o->info) {
        if (o->input == "-") {
            o->output = "-";
        } else {
            // IN with its extension replaced by .wav.
            const size_t slash = o->input.find_last_of("/\\");
            const size_t dot = o->input.find_last_of('.');
            const bool has_ext =
                dot != std::string::npos && (slash == std::string::npos || dot > slash);
            o->output = (has_ext ? o->input.substr(0, dot) : o->input) + ".wav";
        }
    }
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
        if (n < sizeof chunk) {
            ok = std::ferror(f) == 0;
            break;
        }
    }
    if (f != stdin) std::fclose(f);
    return ok;
}

// The audio lies between the leading ID3v2 tags and the trailing APE and ID3v1 tags.
void locate_audio(Input* in)
{
    const size_t size = in->bytes.size();
    in->start = size_t(leading_id3v2_bytes(in->bytes.data(), size));
    const size_t probe = std::min(size - in->start, TRAILING_TAG_PROBE_BYTES);
    const uint64_t trailing =
        trailing_tag_bytes(in->bytes.data() + size - probe, probe, size, in->start);
    in->end = size - size_t(trailing);
}

const char* object_type_name(uint8_t type)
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

std::string object_type_text(uint8_t type)
{
    const char* name = object_type_name(type);
    return name ? std::string(name) : "unknown (" + std::to_string(type) + ")";
}

HeaderType header_type(const OsselStreamInfo& s)
{
    if (s.adts_header_present) return HeaderType::ADTS;
    if (s.adif_header_present) return HeaderType::ADIF;
    return HeaderType::RAW;
}

// Window reads: blocks of this size, refilled when fewer bytes than the look-ahead
// remain after the current frame. The look-ahead is far above the largest frame (an
// ADTS frame has at most 8191 bytes) and leaves room for a resynchronisation search.
constexpr size_t READ_BLOCK_BYTES = 1 << 20;
constexpr size_t LOOKAHEAD_BYTES = 256 * 1024;
// An ADTS frame's 13-bit length.
constexpr size_t ADTS_MAX_FRAME_BYTES = 8191;

// Where the window's usable data ends: at the audio's end once it is known, else at the
// window's end.
void set_window_end(Input* in)
{
    in->end = in->bytes.size();
    if (in->audio_end != UINT64_MAX) {
        const uint64_t end = in->audio_end > in->base ? in->audio_end - in->base : 0;
        if (end < in->end) in->end = size_t(end);
    }
}

// Appends up to one block; at the end of the file closes it and, when the trailing tags
// are not known yet (standard input), finds them in the window's last bytes.
void read_block(Input* in)
{
    if (in->file == nullptr) return;
    const size_t old = in->bytes.size();
    in->bytes.resize(old + READ_BLOCK_BYTES);
    const size_t n = std::fread(in->bytes.data() + old, 1, READ_BLOCK_BYTES, in->file);
    in->bytes.resize(old + n);
    if (n < READ_BLOCK_BYTES) {
        if (std::ferror(in->file)) in->read_failed = true;
        if (in->file != stdin) std::fclose(in->file);
        in->file = nullptr;
        if (in->audio_end == UINT64_MAX) {
            const uint64_t size = in->base + in->bytes.size();
            const size_t probe = std::min(in->bytes.size(), TRAILING_TAG_PROBE_BYTES);
            in->audio_end = size - trailing_tag_bytes(in->bytes.data() + in->bytes.size() - probe,
                                                      probe, size, in->audio_start);
        }
    }
    set_window_end(in);
}

// TagSource callbacks over the input file.
size_t file_read(void* context, uint8_t* destination, size_t n)
{
    return std::fread(destination, 1, n, static_cast<std::FILE*>(context));
}

uint64_t file_skip(void* context, uint64_t n)
{
    auto* f = static_cast<std::FILE*>(context);
    uint8_t chunk[65536];
    uint64_t done = 0;
    while (done < n) {
        const size_t want = size_t(std::min<uint64_t>(n - done, sizeof chunk));
        const size_t got = std::fread(chunk, 1, want, f);
        done += got;
        if (got < want) break;
    }
    return done;
}

// Opens path ("-": standard input) for streaming: passes over the leading ID3v2 tags
// (however long), finds the trailing tags of a regular file from its last bytes, and
// reads the first block. Returns false when the file cannot be opened.
bool open_stream(const std::string& path, Input* in)
{
    if (path == "-") {
#ifdef _WIN32
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        in->file = stdin;
    } else {
        in->file = std::fopen(path.c_str(), "rb");
        if (in->file == nullptr) return false;
        if (std::fseek(in->file, 0, SEEK_END) == 0) {
            const long size = std::ftell(in->file);
            if (size > 0) in->file_size = uint64_t(size);
        }
        if (std::fseek(in->file, 0, SEEK_SET) != 0) {
            std::fclose(in->file);
            in->file = nullptr;
            return false;
        }
    }
    const LeadingTags tags = skip_leading_id3v2_tags(TagSource{in->file, file_read, file_skip});
    in->audio_start = tags.tag_bytes;
    in->base = tags.tag_bytes;
    in->bytes.assign(tags.after, tags.after + tags.after_count);
    if (in->file_size > in->audio_start) {
        // A regular file: its trailing tags from its last bytes, then back to the audio.
        const size_t probe =
            size_t(std::min<uint64_t>(in->file_size - in->audio_start, TRAILING_TAG_PROBE_BYTES));
        uint8_t tail[TRAILING_TAG_PROBE_BYTES];
        const long at = std::ftell(in->file);
        if (at >= 0 && std::fseek(in->file, -long(probe), SEEK_END) == 0 &&
            std::fread(tail, 1, probe, in->file) == probe &&
            std::fseek(in->file, at, SEEK_SET) == 0) {
            in->audio_end =
                in->file_size - trailing_tag_bytes(tail, probe, in->file_size, in->audio_start);
        } else {
            in->read_failed = true;
        }
    }
    read_block(in);
    return true;
}

// Keeps at least the look-ahead after *pos in the window: drops the bytes before *pos
// (moving *pos with them), all but the last few that trailing tags may need, and reads
// the next block.
void refill(Input* in, size_t* pos)
{
    if (in->file == nullptr || in->bytes.size() - *pos >= LOOKAHEAD_BYTES) return;
    const size_t drop = *pos - std::min(*pos, TRAILING_TAG_PROBE_BYTES);
    in->bytes.erase(in->bytes.begin(), in->bytes.begin() + std::ptrdiff_t(drop));
    in->base += drop;
    in->start = 0;
    *pos -= drop;
    read_block(in);
}

bool adts_sync_at(const Input& in, size_t pos)
{
    return pos + 2 <= in.end && in.bytes[pos] == 0xFF && (in.bytes[pos + 1] & 0xF0) == 0xF0;
}

// Whether an ADTS frame that agrees with the stream's first header f (version, profile,
// sampling frequency index) starts at pos, and ends at the end of the data or on the
// next syncword.
bool plausible_adts_frame(const Input& in, size_t pos, const uint8_t* f, uint8_t layout)
{
    if (pos + ADTS_HEADER_BYTES > in.end || !adts_sync_at(in, pos)) return false;
    const uint8_t* p = &in.bytes[pos];
    if ((p[1] & 0x0E) != (f[1] & 0x0E)) return false;  // ID and layer
    if ((p[2] & 0xFC) != (f[2] & 0xFC)) return false;  // profile, sampling frequency index
    const uint32_t length = ossel_adts_frame_length(p, in.end - pos, layout);
    if (length < ADTS_HEADER_BYTES || pos + length > in.end) return false;
    return pos + length == in.end || adts_sync_at(in, pos + length);
}

size_t find_adts_frame(const Input& in, size_t from, const uint8_t* first, uint8_t layout)
{
    for (size_t pos = from; pos + ADTS_HEADER_BYTES <= in.end; ++pos) {
        if (plausible_adts_frame(in, pos, first, layout)) return pos;
    }
    return in.end;
}

// The next plausible ADTS frame at or after from, searching on through the rest of a
// streamed file: a frame starting in a window's last ADTS_MAX_FRAME_BYTES may only be
// recognised once the bytes after it are read. Returns in.end when there is none.
size_t resync(Input* in, size_t from, const uint8_t* first, uint8_t layout)
{
    for (;;) {
        const size_t found = find_adts_frame(*in, from, first, layout);
        if (found < in->end || in->file == nullptr) return found;
        from = std::max(from, in->end > ADTS_MAX_FRAME_BYTES ? in->end - ADTS_MAX_FRAME_BYTES : 0);
        refill(in, &from);
    }
}

// Where the frame after the one decoded at pos starts: the decoder library's rule, the
// same one the plug-in follows in both its input modes.
size_t next_frame_position(const Input& in, size_t pos, uint32_t bytes_consumed, HeaderType type,
                           uint8_t layout)
{
    if (type != HeaderType::ADTS) return pos + bytes_consumed;
    return pos + ossel_adts_next_frame_offset(&in.bytes[pos], in.end - pos, bytes_consumed, layout);
}

// Why decoder_init refused the stream.
std::string init_failure_text(const OsselStreamInfo& s)
{
    if (!ossel_object_type_supported(s.object_type)) {
        return "unsupported object type " + std::to_string(s.object_type) + " (" +
               object_type_text(s.object_type) + ")";
    }
    if (s.sf_index >= 12) {
        return "unsupported sampling frequency index " + std::to_string(s.sf_index);
    }
    return "cannot read the stream header (damaged or truncated)";
}

OsselDecoderHandle* open_decoder(const Options& o, uint8_t output_format)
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

uint8_t decoder_format_for(SampleFormat f)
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
uint8_t layout_configuration(const Options& o, const Input& in, HeaderType type, size_t first)
{
    switch (type) {
        case HeaderType::ADTS:
            if (first + 4 > in.end) return 0;
            return uint8_t(((in.bytes[first + 2] & 1) << 2) | (in.bytes[first + 3] >> 6));
        case HeaderType::ADIF:
            return 0;  // the PCE's own layout: element order
        case HeaderType::RAW:
            return o.have_channels ? o.channels : 0;
    }
    return 0;
}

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
    std::fprintf(stderr, "\rdecoding %5.1f%%  %9.1f s", percent, frames * p->seconds_per_frame);
    p->shown = true;
}

int run_decode(const Options& o, Input& in)
{
    const uint8_t decoder_format = decoder_format_for(o.format);
    OsselDecoderHandle* h = open_decoder(o, decoder_format);
    if (h == nullptr) {
        std::fprintf(stderr, "ossel-decode: out of memory\n");
        return EXIT_DECODE_FAILED;
    }
    uint32_t rate = 0;
    uint8_t init_channels = 0;
    const int32_t skip =
        ossel_decoder_init(h, in.bytes.data() + in.start, in.end - in.start, &rate, &init_channels);
    const OsselStreamInfo stream = ossel_decoder_get_stream_info(h);
    if (skip < 0) {
        std::fprintf(stderr, "ossel-decode: %s: %s\n", o.input.c_str(),
                     init_failure_text(stream).c_str());
        ossel_decoder_close(h);
        return EXIT_DECODE_FAILED;
    }
    const HeaderType type = header_type(stream);
    const size_t first = std::min(in.start + size_t(skip), in.end);
    // The first ADTS header, which resynchronisation compares frames with.
    uint8_t first_header[ADTS_HEADER_BYTES] = {};
    std::memcpy(first_header, in.bytes.data() + first,
                std::min<size_t>(ADTS_HEADER_BYTES, in.end - first));
    const uint64_t first_offset = in.base + first;

    WavWriter wav;
    if (!wav_open(&wav, o.output.c_str())) {
        std::fprintf(stderr, "ossel-decode: cannot write %s: %s\n", o.output.c_str(),
                     std::strerror(errno));
        ossel_decoder_close(h);
        return EXIT_USAGE;
    }
    WavFormat format{rate, uint16_t(init_channels ? init_channels : 1), o.format, 0};
    // Channel maps for any channel count a frame can report.
    std::vector<uint8_t> order(CHANNEL_MAP_SIZE);
    std::vector<uint8_t> identity(CHANNEL_MAP_SIZE);
    for (size_t i = 0; i < CHANNEL_MAP_SIZE; ++i) identity[i] = uint8_t(i);
    const uint8_t config = layout_configuration(o, in, type, first);

    Progress progress;
    const double seconds_per_frame = rate ? double(stream.frame_length) / rate : 0;
    progress.seconds_per_frame = seconds_per_frame;
    progress.total_bytes = in.file_size > first_offset ? size_t(in.file_size - first_offset) : 0;
    if (!o.quiet && isatty(fileno(stderr))) {
        // Estimate the length from the first ADTS frame, or from a 128 kb/s guess.
        double frame_bytes = 128000.0 / 8 * seconds_per_frame;
        if (type == HeaderType::ADTS) {
            const uint32_t len = ossel_adts_frame_length(in.bytes.data() + first, in.end - first,
                                                         stream.adts_layout);
            if (len >= ADTS_HEADER_BYTES) frame_bytes = len;
        }
        const double estimate =
            frame_bytes > 0 ? double(progress.total_bytes) / frame_bytes * seconds_per_frame : 0;
        progress.enabled = estimate >= PROGRESS_MIN_SECONDS;
    }

    bool failed = false;
    bool write_failed = false;
    bool warned_channels = false;
    uint32_t frame_index = 0;
    uint32_t decoded = 0;
    size_t pos = first;
    std::vector<uint8_t> packed;
    for (;;) {
        refill(&in, &pos);
        if (pos >= in.end) break;
        OsselFrameInfo fi{};
        const void* pcm = ossel_decoder_decode(h, &fi, in.bytes.data() + pos, in.end - pos);
        if (pcm == nullptr || fi.error != OsselError::NONE || fi.bytes_consumed == 0) {
            if (progress.shown) std::fputc('\n', stderr);
            progress.shown = false;
            std::fprintf(stderr, "frame %" PRIu32 " at byte %" PRIu64 ": %s\n", frame_index,
                         in.base + pos, ossel_error_message(fi.error));
            failed = true;
            ++frame_index;
            if (type != HeaderType::ADTS) break;
            pos = resync(&in, pos + 1, first_header, stream.adts_layout);
            continue;
        }
        ++decoded;
        if (!wav.started && fi.channels > 0) {
            // After the first frame the decoder knows the output rate (twice the core's
            // with SBR).
            const OsselStreamInfo now = ossel_decoder_get_stream_info(h);
            if (now.sample_rate != 0) format.sample_rate = now.sample_rate;
            format.channels = fi.channels;
            format.channel_mask = ossel_speaker_order(config, fi.channels, order.data());
            if (!wav_begin(&wav, format)) write_failed = true;
        }
        if (fi.samples > 0 && fi.channels > 0 && !write_failed) {
            const uint8_t* map = order.data();
            if (fi.channels != format.channels) {
                // A frame with another channel count: keep the file's layout, drop or
                // silence the channels that do not fit.
                map = identity.data();
                if (!warned_channels) {
                    std::fprintf(stderr,
                                 "ossel-decode: frame %" PRIu32 " at byte %" PRIu64
                                 " has %u channels, "
                                 "the file %u; fitted to the file\n",
                                 frame_index, in.base + pos, unsigned(fi.channels),
                                 unsigned(format.channels));
                    warned_channels = true;
                }
            }
            const uint32_t frames = fi.samples / fi.channels;
            const uint8_t* data = wav_pack_samples(pcm, decoder_format, frames, fi.channels, map,
                                                   format.channels, o.format, &packed);
            const size_t bytes = size_t(frames) * format.channels * sample_format_bytes(o.format);
            if (!wav_write(&wav, data, bytes)) write_failed = true;
        }
        if (write_failed) break;
        pos = next_frame_position(in, pos, fi.bytes_consumed, type, stream.adts_layout);
        ++frame_index;
        if (frame_index % PROGRESS_INTERVAL == 0) {
            show_progress(&progress, size_t(in.base + pos - first_offset), decoded);
        }
    }
    if (progress.shown) {
        show_progress(&progress, size_t(in.base + pos - first_offset), decoded);
        std::fputc('\n', stderr);
    }
    ossel_decoder_close(h);
    if (!wav_finish(&wav) || write_failed) {
        std::fprintf(stderr, "ossel-decode: cannot write %s\n", o.output.c_str());
        return EXIT_USAGE;
    }
    if (decoded == 0) {
        std::fprintf(stderr, "ossel-decode: %s: no frame decoded\n", o.input.c_str());
        return EXIT_DECODE_FAILED;
    }
    return failed ? EXIT_DECODE_FAILED : 0;
}

// The 23-bit bitrate and the bitstream_type of an ADIF header.
void adif_fields(const Input& in, size_t first, uint32_t* bitrate, uint8_t* bitstream_type)
{
    // Bit offsets after "ADIF": copyright_id_present, [72 bits], original_copy, home,
    // bitstream_type, bitrate.
    const auto bit = [&](size_t n) -> uint32_t {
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

int run_info(const Options& o, Input& in)
{
    OsselDecoderHandle* h = open_decoder(o, OsselOutputFormat::S16);
    if (h == nullptr) {
        std::fprintf(stderr, "ossel-decode: out of memory\n");
        return EXIT_DECODE_FAILED;
    }
    uint32_t rate = 0;
    uint8_t channels = 0;
    const int32_t skip =
        ossel_decoder_init(h, in.bytes.data() + in.start, in.end - in.start, &rate, &channels);
    const OsselStreamInfo stream = ossel_decoder_get_stream_info(h);
    const HeaderType type = header_type(stream);
    const size_t first = std::min(in.start + (skip > 0 ? size_t(skip) : 0), in.end);
    int status = 0;

    if (in.start > 0) std::printf("id3v2_tag: %zu bytes\n", in.start);
    static const char* const type_names[] = {"ADTS", "ADIF", "RAW"};
    std::printf("header: %s\n", type_names[int(type)]);
    if (type == HeaderType::ADTS && first + ADTS_HEADER_BYTES <= in.end) {
        const uint8_t* p = &in.bytes[first];
        const bool mpeg2 = (p[1] & 0x08) != 0;
        std::printf("mpeg_version: %s\n", mpeg2 ? "MPEG-2" : "MPEG-4");
        std::printf("layout: %s\n", mpeg2 ? "MPEG-2"
                                    : stream.adts_layout == OsselAdtsLayout::EMPHASIS
                                        ? "with emphasis"
                                        : "without emphasis");
        std::printf("crc: %s\n", (p[1] & 1) ? "no" : "yes");
        std::printf("channel_configuration: %u\n",
                    unsigned(layout_configuration(o, in, type, first)));
    }
    if (type == HeaderType::ADIF) {
        uint32_t bitrate = 0;
        uint8_t bitstream_type = 0;
        adif_fields(in, in.start, &bitrate, &bitstream_type);
        std::printf("adif_bitrate: %" PRIu32 "\n", bitrate);
        std::printf("adif_bitstream_type: %s\n", bitstream_type ? "variable" : "constant");
    }
    std::printf("object_type: %s\n", object_type_text(stream.object_type).c_str());
    if (skip < 0) {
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
    if (type == HeaderType::ADTS) {
        size_t pos = first;
        while (pos < in.end) {
            const uint32_t len =
                ossel_adts_frame_length(&in.bytes[pos], in.end - pos, stream.adts_layout);
            if (len < ADTS_HEADER_BYTES) {
                problem = "no ADTS frame at byte " + std::to_string(pos);
                break;
            }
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
        for (size_t i = 0; i < INFO_PROBE_FRAMES && at < in.end && frame_channels == 0; ++i) {
            OsselFrameInfo fi{};
            if (ossel_decoder_decode(h, &fi, &in.bytes[at], in.end - at) != nullptr) {
                frame_channels = fi.channels;
                at = next_frame_position(in, at, fi.bytes_consumed, type, stream.adts_layout);
            } else {
                at = find_adts_frame(in, at + 1, &in.bytes[first], stream.adts_layout);
            }
        }
    } else {
        size_t pos = first;
        while (pos < in.end) {
            OsselFrameInfo fi{};
            if (ossel_decoder_decode(h, &fi, &in.bytes[pos], in.end - pos) == nullptr ||
                fi.bytes_consumed == 0) {
                problem = "frame " + std::to_string(frames) + " at byte " + std::to_string(pos) +
                          ": " + ossel_error_message(fi.error);
                break;
            }
            if (frame_channels == 0) frame_channels = fi.channels;
            ++frames;
            frame_bytes += fi.bytes_consumed;
            pos += fi.bytes_consumed;
        }
    }
    // The first frames tell whether the stream carries SBR (and so its output rate).
    const OsselStreamInfo decoded = ossel_decoder_get_stream_info(h);
    ossel_decoder_close(h);
    if (decoded.sample_rate != 0) rate = decoded.sample_rate;
    std::printf("profile: %s\n", decoded.ps_present ? "HE-AAC v2"
                                 : decoded.sbr_present
                                     ? "HE-AAC"
                                     : object_type_text(stream.object_type).c_str());
    std::printf("sample_rate: %" PRIu32 "\n", rate);

    const double seconds = rate ? double(frames) * decoded.frame_length / rate : 0;
    std::printf("channels: %u\n", unsigned(frame_channels ? frame_channels : channels));
    std::printf("frames: %" PRIu64 "\n", frames);
    std::printf("bitrate: %.1f kb/s\n",
                seconds > 0 ? double(frame_bytes) * 8 / seconds / 1000 : 0.0);
    std::printf("duration: %.3f s\n", seconds);
    if (!problem.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "ossel-decode: %s: %s\n", o.input.c_str(), problem.c_str());
        status = EXIT_DECODE_FAILED;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    const int parsed = parse_arguments(argc, argv, &o);
    if (parsed >= 0) return parsed;

    Input in;
    const bool opened = o.info ? read_file(o.input, &in.bytes) : open_stream(o.input, &in);
    if (!opened || in.read_failed) {
        std::fprintf(stderr, "ossel-decode: cannot read %s: %s\n", o.input.c_str(),
                     std::strerror(errno));
        if (in.file != nullptr && in.file != stdin) std::fclose(in.file);
        return EXIT_USAGE;
    }
    if (o.info) {
        locate_audio(&in);
        return run_info(o, in);
    }
    const int status = run_decode(o, in);
    if (in.file != nullptr && in.file != stdin) std::fclose(in.file);
    if (in.read_failed) {
        std::fprintf(stderr, "ossel-decode: cannot read %s\n", o.input.c_str());
        return EXIT_USAGE;
    }
    return status;
}
