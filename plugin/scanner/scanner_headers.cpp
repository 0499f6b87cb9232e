/*
 * Turns raw header bits into AacFileInfo fields and works out bitrate and length in integers. The
 * ADTS and ADIF readers fill in the core's values, while SBR and PS show up by decoding one frame
 * in a throwaway decoder. The correction for SBR overwrites the core's rate in place, so whatever
 * is computed from that rate has to be computed before it.
 */
#include "plugin/scanner/scanner_headers.h"

#include <ossel/decoder.h>

#include <cstring>

int32_t scanner_rate_of_index(uint32_t index)
{
    return index < 12 ? int32_t(ossel_sample_rates[index]) : 0;
}

SbrProbe scanner_probe_sbr(const uint8_t* bytes, size_t n)
{
    SbrProbe probe{};
    if (bytes == nullptr || n == 0) return probe;
    OsselDecoderHandle* h = ossel_decoder_open();
    if (h == nullptr) return probe;
    uint32_t rate = 0;
    uint8_t channels = 0;
    const int32_t skip = ossel_decoder_init(h, bytes, n, &rate, &channels);
    // A negative skip is a failed init, and a skip of n or more leaves no frame to decode. Both
    // return the probe with every flag false.
    if (skip >= 0 && size_t(skip) < n) {
        OsselFrameInfo fi{};
        ossel_decoder_decode(h, &fi, bytes + skip, n - size_t(skip));
        const OsselStreamInfo found = ossel_decoder_get_stream_info(h);
        probe.decoded = fi.error == OsselError::NONE && fi.bytes_consumed > 0;
        probe.sbr_present = probe.decoded && found.sbr_present != 0;
        probe.ps_present = probe.decoded && found.ps_present != 0;
    }
    ossel_decoder_close(h);
    return probe;
}

const char* scanner_he_profile_name(const AacFileInfo& info)
{
    if (info.sbr_present == 0) return nullptr;
    return info.ps_present != 0 ? "HE-AAC v2" : "HE-AAC";
}

void scanner_apply_sbr(AacFileInfo* info)
{
    if (info->sbr_present == 0) return;
    // Each call doubles again (22050, 44100, 88200), so this may run only once per scan.
    info->sample_rate *= 2;
    if (info->channels == 1) info->channels = 2;
}

uint32_t scanner_read_first_adts_header(const OsselAdtsHeader& h, AacFileInfo* info)
{
    info->header_type = HEADER_ADTS;
    info->mpeg_version = h.ID != 0 ? 2 : 4;
    info->object_type = h.profile;
    info->channels = h.channel_configuration;
    return h.sampling_frequency_index;
}

void scanner_read_adif_header(const uint8_t* bytes, size_t n, AacFileInfo* info)
{
    info->header_type = HEADER_ADIF;
    uint8_t h[SCAN_ADIF_HEADER_BYTES] = {};
    std::memcpy(h, bytes, n < sizeof h ? n : sizeof h);
    // A copyright_id of 72 bits (nine bytes) keeps every later field at its bit position.
    const int o = (h[0] & 0x80) != 0 ? 9 : 0;
    // The 23 bits are spread as 4 + 8 + 8 + 3: bytes 00 1F 40 00 give 63488 + 512 = 64000 bit/s.
    info->bitrate = ((h[o] & 0x0F) << 19) | (h[o + 1] << 11) | (h[o + 2] << 3) | (h[o + 3] >> 5);
    uint32_t index = 0;
    if ((h[o] & 0x10) != 0) {
        // Variable-rate stream: the program config element follows at once.
        info->object_type = (h[o + 4] >> 3) & 3;
        index = uint32_t(((h[o + 4] & 7) << 1) | (h[o + 5] >> 7));
    } else {
        // Constant rate: 20 bits of adif_buffer_fullness come first.
        info->object_type = ((h[o + 6] & 1) << 1) | (h[o + 7] >> 7);
        index = uint32_t((h[o + 7] >> 3) & 0x0F);
    }
    info->sample_rate = scanner_rate_of_index(index);
}

int32_t scanner_bitrate(int32_t sample_rate, uint32_t avg_frame_bytes)
{
    if (sample_rate <= 0) return 0;
    // floor(rate * avg / 1024 + 0.5), in integers.
    const int64_t byte_rate = (int64_t(sample_rate) * avg_frame_bytes * 2 + 1024) / 2048;
    // Rounding came before this step, so the result is a multiple of 8: 44100 Hz and 372 bytes
    // give 16021 bytes/s, hence 128168.
    const int64_t bits = byte_rate * 8;
    return bits > INT32_MAX ? INT32_MAX : int32_t(bits);
}

int32_t scanner_length_ms(uint32_t frames, int32_t sample_rate)
{
    if (sample_rate <= 0) return 0;
    // Dividing before multiplying by 1000 drops the part second: 100 frames at 44100 Hz give 2000,
    // not 2322.
    const int64_t ms = int64_t(frames) * 1024 / sample_rate * 1000;
    return ms > INT32_MAX ? INT32_MAX : int32_t(ms);
}

int32_t scanner_http_length_ms(uint32_t content_length, int32_t bitrate)
{
    if (bitrate <= 0) return 0;
    // Bitrates below 128 make this 0, hence the check before dividing. 128168 gives 16016, and a
    // body of 1000000 bytes then lasts 62000 ms.
    const int64_t divisor = int64_t(bitrate / 128) * 16;
    if (divisor == 0) return 0;
    const int64_t ms = content_length / divisor * 1000;
    return ms > INT32_MAX ? INT32_MAX : int32_t(ms);
}
