/*
 * Strips chunked framing with a state machine whose whole position is kept in the ChunkDecoder, so
 * input may stop at any byte and the next call resumes there. A size line leads to data, its line
 * end and the next size line; a zero size leads to the trailer and then DONE. Each body needs a
 * fresh decoder and its bytes in the order received. No transition leaves DONE or BAD.
 */
#include "plugin/input/http_chunked.h"

#include <cstring>

namespace {

// A chunk larger than this is taken as a broken size: 2^40 bytes is beyond any stream.
constexpr uint64_t CHUNK_SIZE_LIMIT = uint64_t(1) << 40;

int hex_value(uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Ends the size line: a zero size starts the trailer, any other the chunk's data.
void size_line_done(ChunkDecoder* d)
{
    // A line without digits leaves remaining at 0 and would otherwise pass for the last chunk.
    if (!d->digits) {
        d->state = ChunkState::BAD;
        return;
    }
    d->line = 0;
    d->state = d->remaining == 0 ? ChunkState::TRAILER : ChunkState::DATA;
}

}  // namespace

size_t chunked_decode(ChunkDecoder* d, uint8_t* data, size_t n)
{
    size_t out = 0;
    size_t i = 0;
    while (i < n) {
        const uint8_t c = data[i];
        switch (d->state) {
            case ChunkState::HEX_SIZE: {
                const int v = hex_value(c);
                if (v >= 0) {
                    // The highest digit comes first: "1A" gives 1, then 1 * 16 + 10 = 26. Testing
                    // the limit after each digit keeps the 64-bit value from overflowing.
                    d->remaining = d->remaining * 16 + uint64_t(v);
                    d->digits = true;
                    if (d->remaining > CHUNK_SIZE_LIMIT) d->state = ChunkState::BAD;
                } else if (c == ';' || c == ' ' || c == '\t') {
                    d->state = ChunkState::EXTENSION;
                } else if (c == '\r') {
                    d->state = ChunkState::SIZE_LF;
                } else if (c == '\n') {
                    size_line_done(d);
                } else {
                    d->state = ChunkState::BAD;
                }
                ++i;
                // Leading zeros never reach the size limit, so this count is what stops an endless
                // run of them.
                if (d->state == ChunkState::HEX_SIZE || d->state == ChunkState::EXTENSION) {
                    if (++d->line > CHUNK_LINE_LIMIT) d->state = ChunkState::BAD;
                }
                break;
            }
            case ChunkState::EXTENSION:
                if (c == '\r') {
                    d->state = ChunkState::SIZE_LF;
                } else if (c == '\n') {
                    size_line_done(d);
                } else if (++d->line > CHUNK_LINE_LIMIT) {
                    d->state = ChunkState::BAD;
                }
                ++i;
                break;
            case ChunkState::SIZE_LF:
                if (c == '\n') {
                    size_line_done(d);
                } else {
                    d->state = ChunkState::BAD;
                }
                ++i;
                break;
            case ChunkState::DATA: {
                size_t take = n - i;
                if (take > d->remaining) take = size_t(d->remaining);
                // Dropped framing leaves out behind i and the two ranges may overlap, hence
                // memmove: in "3\r\nabc" the data moves from index 3 to 0.
                if (out != i) std::memmove(data + out, data + i, take);
                out += take;
                i += take;
                d->remaining -= take;
                if (d->remaining == 0) d->state = ChunkState::DATA_CR;
                break;
            }
            case ChunkState::DATA_CR:
                if (c == '\r') {
                    d->state = ChunkState::DATA_LF;
                    ++i;
                    break;
                }
                // A bare LF ends the chunk's data as well.
                [[fallthrough]];
            case ChunkState::DATA_LF:
                if (c == '\n') {
                    // DATA has already run remaining down to 0, so the next size starts from
                    // nothing.
                    d->state = ChunkState::HEX_SIZE;
                    d->digits = false;
                    d->line = 0;
                } else {
                    d->state = ChunkState::BAD;
                }
                ++i;
                break;
            case ChunkState::TRAILER:
                // Trailer lines end with an empty line; a CR is taken as part of its line end.
                if (c == '\n') {
                    // A CR is not counted, so line is still 0 at the LF of an empty line:
                    // "0\r\n\r\n" ends the body here.
                    if (d->line == 0) d->state = ChunkState::DONE;
                    d->line = 0;
                } else if (c != '\r' && ++d->line > CHUNK_LINE_LIMIT) {
                    d->state = ChunkState::BAD;
                }
                ++i;
                break;
            case ChunkState::DONE:
            case ChunkState::BAD:
                // Data decoded earlier in this call is still returned.
                return out;
        }
    }
    return out;
}

bool chunked_finished(const ChunkDecoder& d)
{
    return d.state == ChunkState::DONE || d.state == ChunkState::BAD;
}
