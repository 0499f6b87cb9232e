// libFuzzer target: an HTTP response as the client receives it. The header reader finds
// the header's end, status, every field, the body's length, its transfer coding and
// where a redirect leads; the bytes after the header go through the chunked decoder in
// pieces whose sizes the first input byte sets.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin/input/http_chunked.h"
#include "plugin/input/http_response.h"
#include "plugin/input/http_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const size_t piece = size_t(data[0]) + 1;
    // A copy of exactly the input's bytes, so that a read past them is caught.
    std::vector<char> text(data + 1, data + size);
    const size_t n = text.size();
    const int end = find_header_end(text.data(), n);
    if (end > int(n)) __builtin_trap();
    const size_t header = end >= 0 ? size_t(end) : n;
    (void)response_status(text.data(), header);
    (void)response_is_chunked(text.data(), header);

    size_t pos = 0;
    HeaderField field;
    while (next_header_field(text.data(), header, &pos, &field)) {
        if (pos > header || field.name < text.data() || field.value < text.data() ||
            field.name + field.name_length > text.data() + header ||
            field.value + field.value_length > text.data() + header || field.name_length == 0) {
            __builtin_trap();
        }
    }
    int64_t length = -1;
    const BodyLength form = response_body_length(text.data(), header, &length);
    if (length < 0 || length > INT32_MAX || (form != BodyLength::GIVEN && length != 0)) {
        __builtin_trap();
    }

    // The Location, resolved into a buffer as small as the first byte says.
    std::vector<char> url(size_t(data[0] % 64) + 1);
    HttpRefusal refusal = HttpRefusal::NONE;
    if (response_location(text.data(), header, "http://host:8000/dir/a.aac", url.data(), url.size(),
                          &refusal)) {
        if (std::memchr(url.data(), '\0', url.size()) == nullptr) __builtin_trap();
        ParsedUrl parsed;
        if (refusal == HttpRefusal::NONE && !parse_url(url.data(), &parsed)) __builtin_trap();
    }

    ChunkDecoder decoder;
    size_t decoded = 0;
    for (size_t at = header; at < n; at += piece) {
        const size_t take = n - at < piece ? n - at : piece;
        std::vector<uint8_t> bytes(text.begin() + long(at), text.begin() + long(at + take));
        const size_t got = chunked_decode(&decoder, bytes.data(), bytes.size());
        if (got > take) __builtin_trap();  // the decoder never delivers more than it got
        decoded += got;
    }
    if (decoded > n) __builtin_trap();
    return 0;
}
