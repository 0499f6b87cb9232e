// libFuzzer target: an HTTP response as the client receives it. The header reader finds
// the header's end, status, Content-Length and transfer coding; the bytes after the
// header go through the chunked decoder in pieces whose sizes the first input byte sets.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin/input/http_chunked.h"
#include "plugin/input/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const size_t piece = size_t(data[0]) + 1;
    // A copy of exactly the input's bytes, so that a read past them is caught.
    std::vector<char> text(data + 1, data + size);
    const size_t n = text.size();
    const int end = find_header_end(text.data(), n);
    const size_t header = end >= 0 ? size_t(end) : n;
    (void)response_status(text.data(), header);
    (void)response_content_length(text.data(), header);
    (void)response_is_chunked(text.data(), header);

    ChunkDecoder decoder;
    size_t decoded = 0;
    for (size_t pos = header; pos < n; pos += piece) {
        const size_t take = n - pos < piece ? n - pos : piece;
        std::vector<uint8_t> bytes(text.begin() + long(pos), text.begin() + long(pos + take));
        const size_t got = chunked_decode(&decoder, bytes.data(), bytes.size());
        if (got > take) __builtin_trap();  // the decoder never delivers more than it got
        decoded += got;
    }
    if (decoded > n) __builtin_trap();
    return 0;
}
