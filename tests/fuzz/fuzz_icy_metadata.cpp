// libFuzzer target: a station's response as the client receives it. The header reader
// takes the header's values (icy-metaint, icy-name, icy-br, Location) and resolves the
// Location; the body goes through the metadata demuxer in pieces whose sizes the first
// input byte sets, at the interval the second sets, and every block's StreamTitle is read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin/input/http_response.h"
#include "plugin/input/radio/icy_metadata.h"

namespace {

void read_title(void* context, const char* block, size_t length)
{
    if (length > ICY_BLOCK_LIMIT) __builtin_trap();
    // A copy of exactly the block's bytes, so that a read past them is caught.
    std::vector<char> copy(block, block + length);
    char title[256];
    if (icy_stream_title(copy.data(), copy.size(), title, sizeof title) &&
        std::strlen(title) >= sizeof title) {
        __builtin_trap();
    }
    *static_cast<size_t*>(context) += 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const size_t piece = size_t(data[0]) + 1;
    const uint32_t metaint = uint32_t(data[1]) + 1;
    std::vector<char> text(data + 2, data + size);
    const size_t n = text.size();
    const int end = find_header_end(text.data(), n);
    const size_t header = end >= 0 ? size_t(end) : n;
    char value[256];
    for (const char* name : {"icy-metaint", "icy-name", "icy-br", "location"}) {
        if (response_header_value(text.data(), header, name, value, sizeof value) &&
            std::strlen(value) >= sizeof value) {
            __builtin_trap();
        }
    }
    char url[64];
    HttpRefusal refusal = HttpRefusal::NONE;
    if (response_location(text.data(), header, "http://host:8000/a", url, sizeof url, &refusal) &&
        std::strlen(url) >= sizeof url) {
        __builtin_trap();
    }

    IcyDemuxer demuxer;
    icy_demux_start(&demuxer, metaint);
    size_t audio = 0;
    size_t blocks = 0;
    for (size_t pos = header; pos < n; pos += piece) {
        const size_t take = n - pos < piece ? n - pos : piece;
        std::vector<uint8_t> bytes(text.begin() + long(pos), text.begin() + long(pos + take));
        const size_t got = icy_demux(&demuxer, bytes.data(), bytes.size(), read_title, &blocks);
        if (got > take) __builtin_trap();  // the demuxer never delivers more than it got
        audio += got;
    }
    if (audio > n - header) __builtin_trap();
    return 0;
}
