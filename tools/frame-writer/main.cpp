// ossel-frame-writer: makes raw AAC test frames that no encoder here writes.
#include <ossel/decoder.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/frame-writer/frame_writer.h"

namespace {

// Covers a failed write and any exception frame_writer throws. Bad arguments and an unreadable
// rewrite input end in EXIT_USAGE instead.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char* const USAGE =
    "usage: ossel-frame-writer rewrite --object-type 17|19 IN.aac OUT\n"
    "       ossel-frame-writer synth [OPTIONS] OUT\n"
    "\n"
    "rewrite: the raw data blocks of an LC or LTP ADTS file in the error-resilient\n"
    "  element layout of object type 17 or 19 (no id_syn_ele, no ID_END, TNS data after\n"
    "  the gain control flag; fill, data stream and program config elements dropped).\n"
    "  Writes OUT.raw (headerless frames) and OUT.mp4 (one sample per frame).\n"
    "\n"
    "synth: frames made from a synthetic signal with chosen tools. Writes OUT.raw and\n"
    "  OUT.mp4; for object types 0..3 also OUT.aac (ADTS), and for 1 and 3 OUT.er.raw and\n"
    "  OUT.er.mp4, the same frames as object type 17 or 19.\n"
    "  --object-type N      0, 1, 3, 17, 19 or 23 (default 23)\n"
    "  --sample-rate HZ     default 48000\n"
    "  --channels C         channel configuration 1..7 (default 1)\n"
    "  --frames N           default 40\n"
    "  --seed S             default 1\n"
    "  --amplitude A        signal peak level, full scale 1 (default 0.1)\n"
    "  --switch-windows     start, eight-short and stop sequences now and then\n"
    "  --switch-shapes      window shape chosen per frame\n"
    "  --tns [ORDER]        TNS filters in some frames, long-window orders up to ORDER (8)\n"
    "  --ms                 mid/side in channel pairs\n"
    "  --independent-pairs  channel pairs without common window now and then\n"
    "  --ltp                long-term prediction data in some long frames\n"
    "  --lag-update-zero P  low delay: P percent of the LTP frames send no lag\n"
    "  --max-sfb-below N    long windows code N bands fewer than the band table has\n";

// Both the fwrite count and the fclose result are checked, because buffered bytes may reach the
// disk only at the close and a full disk can show up there. The close is the left operand of &&,
// so it also runs after a short write.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// Appends to *bytes without clearing it, so the caller passes an empty vector. After a read error
// the bytes read so far stay in it.
bool read_file(const std::string& path, std::vector<uint8_t>* bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    uint8_t chunk[65536];
    size_t got;
    // fread returns 0 at the end of the file and on an error alike, so ferror after the loop tells
    // the two apart.
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Puts no length or separator between the frames, so a reader of the .raw file finds the end of a
// frame only by parsing it.
std::vector<uint8_t> concatenated(const std::vector<std::vector<uint8_t>>& frames)
{
    std::vector<uint8_t> out;
    for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

int usage_error(const std::string& message)
{
    std::fprintf(stderr, "ossel-frame-writer: %s\n\n%s", message.c_str(), USAGE);
    return EXIT_USAGE;
}

// The whole string has to be a decimal number in lo..hi: "12x" fails because end stops at the x. A
// null s fails too, so callers can pass a missing argument straight in. *value changes only on
// success.
bool parse_int(const char* s, long lo, long hi, long* value)
{
    if (s == nullptr) return false;
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || v < lo || v > hi) return false;
    *value = v;
    return true;
}

// Writes OUT.raw and OUT.mp4 for frames of one object type.
bool write_outputs(const std::string& out, const std::vector<std::vector<uint8_t>>& frames,
                   OsselObjectType object_type, uint8_t sf_index, int channel_configuration)
{
    // Has to match the length synth gives write_frame: 512 samples for low delay, 1024 for the
    // other types.
    const uint16_t frame_length = object_type == OsselObjectType::LD ? 512 : 1024;
    const std::vector<uint8_t> asc =
        frame_writer::audio_specific_config(object_type, sf_index, uint8_t(channel_configuration));
    // The track needs a channel count, not a configuration number; the two differ for
    // configuration 7, which decodes 8 channels.
    const std::vector<uint8_t> mp4 = frame_writer::mp4_file(
        frames, asc, ossel_sample_rates[sf_index],
        frame_writer::configuration_channels(channel_configuration), frame_length);
    // When the .raw file fails, && leaves the .mp4 file unwritten.
    return write_file(out + ".raw", concatenated(frames)) && write_file(out + ".mp4", mp4);
}

int rewrite(int argc, char** argv)
{
    long object_type = -1;
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--object-type") == 0) {
            // A missing argument reaches parse_int as null and is turned down there. The range
            // 17..19 still lets 18 through, so the two types are compared by name as well.
            if (!parse_int(i + 1 < argc ? argv[++i] : nullptr, 17, 19, &object_type) ||
                (OsselObjectType(object_type) != OsselObjectType::ER_LC &&
                 OsselObjectType(object_type) != OsselObjectType::ER_LTP)) {
                return usage_error("--object-type takes 17 or 19");
            }
        } else {
            files.push_back(argv[i]);
        }
    }
    // The -1 start value makes --object-type mandatory. Any other argument was collected as a file
    // name, in the order IN, OUT, so the count also catches a stray third word.
    if (object_type < 0 || files.size() != 2) return usage_error("rewrite needs IN and OUT");
    std::vector<uint8_t> adts;
    if (!read_file(files[0], &adts)) return usage_error("cannot read " + files[0]);
    // Throws on a stream it cannot parse, and main reports that. No output has been opened yet, so
    // older output files keep their content.
    const frame_writer::Rewritten r =
        frame_writer::rewrite_adts(adts, OsselObjectType(object_type));
    if (!write_outputs(files[1], r.frames, OsselObjectType(object_type), r.sf_index,
                       r.channel_configuration)) {
        std::fprintf(stderr, "ossel-frame-writer: cannot write %s.*\n", files[1].c_str());
        return EXIT_FAILED;
    }
    std::printf("frames %zu sample_rate %u channel_configuration %u\n", r.frames.size(),
                ossel_sample_rates[r.sf_index], r.channel_configuration);
    return 0;
}

int synth(int argc, char** argv)
{
    // The defaults come from SynthOptions and are repeated in USAGE, so a changed default has to
    // be changed in both.
    frame_writer::SynthOptions o;
    std::string out;
    for (int i = 2; i < argc; ++i) {
        const char* a = argv[i];
        // Only looked at here, not consumed: --tns has to be able to leave the next argument for
        // the following round.
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        long v = 0;
        // Steps i over the argument only when it parsed and lies in range. On failure i stays put,
        // and the callers return a usage error.
        const auto value = [&](long lo, long hi) {
            if (!parse_int(next, lo, hi, &v)) return false;
            ++i;
            return true;
        };
        if (std::strcmp(a, "--object-type") == 0) {
            // The range only bounds the number before the cast; ossel_object_type_supported then
            // picks the types inside it.
            if (!value(0, 23) || !ossel_object_type_supported(OsselObjectType(v))) {
                return usage_error("--object-type takes 0, 1, 3, 17, 19 or 23");
            }
            o.object_type = OsselObjectType(v);
        } else if (std::strcmp(a, "--sample-rate") == 0) {
            if (!value(8000, 96000)) return usage_error("--sample-rate takes 8000..96000");
            o.sample_rate = uint32_t(v);
        } else if (std::strcmp(a, "--channels") == 0) {
            if (!value(1, 7)) return usage_error("--channels takes 1..7");
            o.channel_configuration = int(v);
        } else if (std::strcmp(a, "--frames") == 0) {
            if (!value(1, 100000)) return usage_error("--frames takes 1..100000");
            o.frames = int(v);
        } else if (std::strcmp(a, "--seed") == 0) {
            if (!value(0, 0x7FFFFFFF)) return usage_error("--seed takes a number");
            o.seed = uint32_t(v);
        } else if (std::strcmp(a, "--amplitude") == 0) {
            // atof gives 0 for text that is no number, and a missing argument is set to 0 as well,
            // so both fail the test below. Written as a negated condition, that test also rejects
            // NaN, for which each comparison is false.
            o.amplitude = next ? std::atof(next) : 0.0;
            ++i;
            if (!(o.amplitude > 0.0 && o.amplitude <= 1.0)) {
                return usage_error("--amplitude takes 0 < A <= 1");
            }
        } else if (std::strcmp(a, "--switch-windows") == 0) {
            o.switch_windows = true;
        } else if (std::strcmp(a, "--switch-shapes") == 0) {
            o.switch_shapes = true;
        } else if (std::strcmp(a, "--tns") == 0) {
            o.tns = true;
            // The order is optional. "--tns 12 OUT" takes 12 as the order, while "--tns OUT" fails
            // to parse and leaves OUT to be read as the output name, with the order at its default
            // of 8.
            if (parse_int(next, 1, 31, &v)) {
                o.tns_order = int(v);
                ++i;
            }
        } else if (std::strcmp(a, "--ms") == 0) {
            o.ms = true;
        } else if (std::strcmp(a, "--independent-pairs") == 0) {
            o.independent_pairs = true;
        } else if (std::strcmp(a, "--ltp") == 0) {
            o.ltp = true;
        } else if (std::strcmp(a, "--lag-update-zero") == 0) {
            if (!value(0, 100)) return usage_error("--lag-update-zero takes 0..100");
            o.ltp_lag_update_zero = int(v);
        } else if (std::strcmp(a, "--max-sfb-below") == 0) {
            if (!value(0, 63)) return usage_error("--max-sfb-below takes 0..63");
            o.max_sfb_below = int(v);
        } else if (a[0] == '-') {
            return usage_error(std::string("unknown option ") + a);
        } else if (out.empty()) {
            out = a;
        } else {
            return usage_error("more than one OUT");
        }
    }
    if (out.empty()) return usage_error("synth needs OUT");
    // The lookup alone does not show whether the rate was an exact match. Comparing the table
    // entry with the request turns away a rate such as 44000, which passes the range check but is
    // not a standard rate.
    const uint8_t sf_index = ossel_sample_rate_to_index(o.sample_rate);
    if (ossel_sample_rates[sf_index] != o.sample_rate) {
        return usage_error("--sample-rate must be one of the standard rates");
    }
    const uint16_t frame_length = o.object_type == OsselObjectType::LD ? 512 : 1024;
    // The elements are kept apart from the written frames because they may be serialised twice:
    // once for the chosen type and once in the error-resilient layout, so that both files carry
    // the same spectrum and side data.
    const auto elements = frame_writer::synthesise(o);
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& e : elements) {
        frames.push_back(frame_writer::write_frame(e, o.object_type, sf_index, frame_length));
    }
    bool ok = write_outputs(out, frames, o.object_type, sf_index, o.channel_configuration);
    // Relies on the numeric order of the enum: types 0..3 are the ones the two-bit profile field
    // of an ADTS header can hold.
    if (o.object_type <= OsselObjectType::LTP) {
        ok = ok &&
             write_file(out + ".aac", frame_writer::adts_stream(frames, o.object_type, sf_index,
                                                                uint8_t(o.channel_configuration)));
    }
    // Main profile has no error-resilient counterpart among the types used here, so only LC and
    // LTP get the second set of files.
    if (o.object_type == OsselObjectType::LC || o.object_type == OsselObjectType::LTP) {
        const OsselObjectType er =
            o.object_type == OsselObjectType::LC ? OsselObjectType::ER_LC : OsselObjectType::ER_LTP;
        std::vector<std::vector<uint8_t>> er_frames;
        for (const auto& e : elements) {
            er_frames.push_back(frame_writer::write_frame(e, er, sf_index, frame_length));
        }
        // ok comes first, so no further file is written once one has failed.
        ok = ok && write_outputs(out + ".er", er_frames, er, sf_index, o.channel_configuration);
    }
    if (!ok) {
        std::fprintf(stderr, "ossel-frame-writer: cannot write %s.*\n", out.c_str());
        return EXIT_FAILED;
    }
    std::printf("frames %zu sample_rate %u channel_configuration %d frame_length %u\n",
                frames.size(), o.sample_rate, o.channel_configuration, frame_length);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Has to come before the comparisons below, which read argv[1].
    if (argc < 2) return usage_error("no command");
    try {
        if (std::strcmp(argv[1], "rewrite") == 0) return rewrite(argc, argv);
        if (std::strcmp(argv[1], "synth") == 0) return synth(argc, argv);
        // Help that was asked for goes to standard output with status 0; usage_error prints the
        // same text to standard error with status 2.
        if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ossel-frame-writer: %s\n", e.what());
        return EXIT_FAILED;
    }
    return usage_error(std::string("unknown command ") + argv[1]);
}
