/*
 * Gives the plug-in callbacks to call and turns their calls into log lines, so what it passed to
 * the host can be checked from the log. install_host_hooks stores the callbacks in the module's
 * slots and keeps the DSP mode in a variable that dsp_active and dsp_process read on later calls.
 * Sample blocks are too large to log, so log_vis reduces them to their first bytes and a checksum
 * from crc32_of. The lines for visualisation blocks and DSP calls are frame events, which a run
 * can switch off.
 */
#include "host_hooks.h"

#include <cstring>
#include <string>

#include "call_log.h"

namespace {

DspMode dsp_mode = DspMode::off;

// Bytes shown at the front of a logged visualisation block.
constexpr size_t VIS_HEAD_BYTES = 8;

std::string crc_text(unsigned crc)
{
    // Eight hexadecimal digits and the NUL take 9 bytes. Leading zeros keep the width fixed: 0x1a
    // is logged as 0000001a.
    char buf[12];
    std::snprintf(buf, sizeof buf, "%08x", crc);
    return buf;
}

void log_vis(const char* what, void* samples, int channels, int bits, int timestamp_ms)
{
    // Leaves before the block is hashed, so a run without frame events does not pay for the
    // checksum.
    if (!log_frame_events()) return;
    std::string line = cat(what, " ch=", channels, " bits=", bits, " t=", timestamp_ms);
    // The callback is not told the block's size, so it is worked out from the format. A null block
    // or an unexpected format is still logged, without head and crc.
    if (samples != nullptr && channels > 0 && channels <= 64 &&
        (bits == 8 || bits == 16 || bits == 24 || bits == 32)) {
        // 16-bit stereo gives 576 * 2 * 2 = 2304 bytes; the block must hold at least that much.
        size_t bytes = static_cast<size_t>(VIS_SAMPLES_PER_CHANNEL) *
                       static_cast<size_t>(channels) * static_cast<size_t>(bits / 8);
        line += cat(" head=", hex_bytes(samples, VIS_HEAD_BYTES),
                    " crc=", crc_text(crc32_of(samples, bytes)));
    }
    log_frame_event(line);
}

void __cdecl vis_open(int max_latency_ms, int sample_rate)
{
    log_event(cat("vis_open ", max_latency_ms, " ", sample_rate));
}

void __cdecl vis_close()
{
    log_event("vis_close");
}

void __cdecl spectrum_add_pcm(void* samples, int channels, int bits, int timestamp_ms)
{
    log_vis("spectrum_add_pcm", samples, channels, bits, timestamp_ms);
}

void __cdecl vis_add_pcm(void* samples, int channels, int bits, int timestamp_ms)
{
    log_vis("vis_add_pcm", samples, channels, bits, timestamp_ms);
}

int __cdecl unused_28()
{
    log_event("unused_slot 28");
    return 0;
}

void __cdecl unused_29(void*, int, int)
{
    log_event("unused_slot 29");
}

int __cdecl unused_31(int*, int*)
{
    log_event("unused_slot 31");
    return 0;
}

void __cdecl unused_32(void*, int)
{
    log_event("unused_slot 32");
}

void __cdecl vis_set_format(int sample_rate, int channels)
{
    log_event(cat("vis_set_format ", sample_rate, " ", channels));
}

int __cdecl dsp_active()
{
    return dsp_mode == DspMode::off ? 0 : 1;
}

// Doubles (each sample frame twice) or halves (every second frame dropped) the block in
// place; the plug-in's buffer has room for twice the samples it passes.
int __cdecl dsp_process(short* samples, int samples_per_channel, int bits, int channels,
                        int sample_rate)
{
    int result = samples_per_channel;
    if (samples != nullptr && samples_per_channel > 0 && channels > 0) {
        const size_t frame = static_cast<size_t>(channels);
        const size_t n = static_cast<size_t>(samples_per_channel);
        if (dsp_mode == DspMode::double_samples) {
            // Runs from the last frame to the first, so no frame is overwritten before it is
            // copied. Frames a b c: c goes to 4 and 5, b to 2 and 3, a to 0 and 1.
            for (size_t i = n; i-- > 0;) {
                std::memmove(samples + 2 * i * frame, samples + i * frame, frame * sizeof(short));
                std::memmove(samples + (2 * i + 1) * frame, samples + 2 * i * frame,
                             frame * sizeof(short));
            }
            result = samples_per_channel * 2;
        } else if (dsp_mode == DspMode::halve_samples) {
            // Runs forwards, as the source is never before its destination. Five frames keep 0, 2
            // and 4, and the result is (5 + 1) / 2 = 3.
            for (size_t i = 0; 2 * i < n; ++i)
                std::memmove(samples + i * frame, samples + 2 * i * frame, frame * sizeof(short));
            result = (samples_per_channel + 1) / 2;
        }
    }
    if (log_frame_events())
        log_frame_event(cat("dsp_process ", samples_per_channel, " ", bits, " ", channels, " ",
                            sample_rate, " -> ", result));
    return result;
}

void __cdecl show_stream_info(int bitrate_kbps, int sample_rate_khz, int channels, int synched)
{
    log_frequent_event(
        cat("show_stream_info ", bitrate_kbps, " ", sample_rate_khz, " ", channels, " ", synched));
}

}  // namespace

void install_host_hooks(InputModule* module, DspMode dsp)
{
    dsp_mode = dsp;
    module->vis_open = vis_open;
    module->vis_close = vis_close;
    module->spectrum_add_pcm = spectrum_add_pcm;
    module->unused_28 = unused_28;
    module->unused_29 = unused_29;
    module->vis_add_pcm = vis_add_pcm;
    module->unused_31 = unused_31;
    module->unused_32 = unused_32;
    module->vis_set_format = vis_set_format;
    module->dsp_active = dsp_active;
    module->dsp_process = dsp_process;
    module->show_stream_info = show_stream_info;
}

unsigned crc32_of(const void* data, size_t count)
{
    // Built on the first call. The language makes this initialisation thread-safe, so callbacks on
    // different threads may race to be first.
    static const auto table = [] {
        struct Table {
            unsigned v[256];
        } t{};
        for (unsigned i = 0; i < 256; ++i) {
            unsigned c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t.v[i] = c;
        }
        return t;
    }();
    const unsigned char* p = static_cast<const unsigned char*>(data);
    unsigned crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) crc = table.v[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    // Cancels the starting value for an empty block, whose CRC is therefore 0.
    return crc ^ 0xFFFFFFFFu;
}
