// libFuzzer target: the scanner's header reader. Bytes that begin "ADIF" go to the ADIF
// field reader; any other input is walked as ADTS headers the way the scanner walks a
// file (the frame reader's SCANNER_WALK), with the layout the first input byte chooses.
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
    uint64_t total = 0;
    uint32_t index = 0;
    AdtsWalk walk = adts_walk_start(
        SCANNER_WALK, emphasis ? OsselAdtsLayout::EMPHASIS : OsselAdtsLayout::NO_EMPHASIS);
    while (pos < n) {
        OsselAdtsHeader h{};
        const uint32_t length = adts_walk_take(&walk, bytes.data() + pos, n - pos, &h);
        if (length == 0) break;
        if (walk.frames == 1) index = scanner_read_first_adts_header(h, &info);
        total += length;
        if (length > n - pos) break;
        pos += length;
    }
    const uint32_t frames = walk.frames;
    if (frames > 0) {
        info.sample_rate = scanner_rate_of_index(index);
        info.bitrate = scanner_bitrate(info.sample_rate, uint32_t(total / frames));
        info.length_ms = scanner_length_ms(frames, info.sample_rate);
        (void)scanner_http_length_ms(uint32_t(n), info.bitrate);
    }
    return 0;
}
