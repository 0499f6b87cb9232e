// libFuzzer target: the scanner's header reader. Bytes that begin "ADIF" go to the ADIF
// field reader; any other input is walked as ADTS headers the way the scanner walks a
// file, with the layout the first input byte chooses.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin/scanner/scanner_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const bool emphasis = (data[0] & 1) != 0;
    // A copy of exactly the input's bytes, so that a read past them is caught.
    const std::vector<uint8_t> bytes(data + 1, data + size);
    const size_t n = bytes.size();
    AacFileInfo info = {};
    if (n >= 4 && std::memcmp(bytes.data(), "ADIF", 4) == 0) {
        scanner_read_adif_header(bytes.data() + 4, n - 4, &info);
        return 0;
    }
    size_t pos = 0;
    uint32_t frames = 0;
    uint64_t total = 0;
    bool mpeg2 = false;
    uint32_t index = 0;
    while (n - pos >= SCAN_ADTS_HEADER_BYTES) {
        const uint8_t* h = bytes.data() + pos;
        if (!scanner_adts_sync(h)) break;
        if (frames == 0) mpeg2 = (h[1] & 0x08) != 0;
        const uint32_t length = scanner_adts_frame_length(h, mpeg2, emphasis);
        if (length < SCAN_ADTS_HEADER_BYTES) break;
        if (frames == 0) index = scanner_read_first_adts_header(h, &info);
        total += length;
        ++frames;
        if (length > n - pos) break;
        pos += length;
    }
    if (frames > 0) {
        info.sample_rate = scanner_rate_of_index(index);
        info.bitrate = scanner_bitrate(info.sample_rate, uint32_t(total / frames));
        info.length_ms = scanner_length_ms(frames, info.sample_rate);
        (void)scanner_http_length_ms(uint32_t(n), info.bitrate);
    }
    return 0;
}
