// Huffman decoding of scale factor codewords and of the quantised spectrum.
//
// This is the decoder's innermost loop. Every codebook is decoded through a generated
// lookup table (one lookup for most codewords, a second for the long ones) with a loop
// specialised for the codebook's shape, reading through 64-bit peeks at a bit offset; every
// section is bounded against the spectrum once before decoding it instead of checking
// every value.
#include "decoder/syntax/huffman.h"

#include <ossel/decoder.h>

#include <bit>
#include <cstring>

#include "decoder/syntax/huffman_tables.h"

namespace {

// An escape prefix of at most this many one bits: with 8 the escape word has 12 bits and
// the largest magnitude is 2^12 + 4095 = 8191, the largest quantised value there is.
constexpr uint32_t MAX_ESCAPE_PREFIX = 8;
// Magnitude that announces an escape sequence in codebook 11.
constexpr int ESCAPE_VALUE = 16;
// Reads an escape sequence for *value when its magnitude is 16; false when the prefix is
// too long.
inline bool read_escape(BitReader* r, int16_t* value)
{
    if (*value != ESCAPE_VALUE && *value != -ESCAPE_VALUE) return true;
    // Peek one bit more than the longest allowed prefix: nine ones mean a bad prefix.
    const uint32_t peek = bitreader_show_bits(r, MAX_ESCAPE_PREFIX + 1);
    const uint32_t ones = uint32_t(std::countl_one(peek << (31 - MAX_ESCAPE_PREFIX)));
    if (ones > MAX_ESCAPE_PREFIX) return false;
    bitreader_flush_bits(r, ones + 1);
    const uint32_t n = 4 + ones;
    const int magnitude = int((1u << n) + bitreader_get_bits(r, n));
    *value = int16_t(*value < 0 ? -magnitude : magnitude);
    return true;
}

// The spectral loops read through a bit offset into the reader's buffer and word-wide
// peeks at it: one unaligned load gives at least 25 bits (57 on 64-bit targets), enough
// for a codeword with its sign bits (at most 16 + 4) or an escape (at most 9 + 12). Bytes
// at or past the buffer's length read as zero, as they do through the bit reader.
struct BitCursor {
    const uint8_t* start;
    size_t length;
    size_t bit;  // bits consumed from start
};

// The entry of the codeword at the top of w: one lookup, or two for long codewords.
inline const HuffmanEntry* lookup(const HuffmanLookup& book, BitWord w)
{
    const uint32_t bits = book.primary_bits;
    const HuffmanEntry* e = &book.entries[w >> (BIT_WORD_BITS - bits)];
    if (e->length == 0) {
        e = &book.entries[e->next + ((w << bits) >> (BIT_WORD_BITS - e->sign_bits))];
    }
    return e;
}

// The bits at the cursor held in a register: cache holds them from its top bit on, at
// least `avail` of them valid, and `end` is the stream position just past the valid ones,
// so the position itself needs no update per codeword. A refill (one peek) happens only
// when fewer remain than the next step may take, so the codeword-to-codeword chain is a
// table lookup and a shift.
struct BitCache {
    const uint8_t* start;
    size_t length;
    BitWord cache;
    uint32_t avail;
    size_t end;
};

inline size_t cache_position(const BitCache& b)
{
    return b.end - b.avail;
}

inline void cache_load(BitCache* b)
{
    const size_t position = cache_position(*b);
    b->cache = bitreader_peek_word(b->start, b->length, position);
    b->avail = BIT_WORD_BITS - uint32_t(position & 7);
    b->end = position + b->avail;
}

inline BitCache cache_open(const BitCursor& c)
{
    BitCache b{c.start, c.length, 0, 0, c.bit};
    cache_load(&b);
    return b;
}

inline void cache_consume(BitCache* b, uint32_t n)
{
    b->cache <<= n;
    b->avail -= n;
}

// Most bits one codeword with its sign bits takes (16 + 4), and one escape (9 + 12).
constexpr uint32_t MAX_CODEWORD_BITS = 20;
constexpr uint32_t MAX_ESCAPE_BITS = 21;
static_assert(BIT_WORD_VALID >= MAX_CODEWORD_BITS && BIT_WORD_VALID >= MAX_ESCAPE_BITS,
              "a refill must give a whole codeword or escape");

// Applies an escape sequence to *value when its magnitude is 16; false when the prefix
// is too long.
inline bool cache_escape(BitCache* b, int16_t* value)
{
    if (*value != ESCAPE_VALUE && *value != -ESCAPE_VALUE) return true;
    if (b->avail < MAX_ESCAPE_BITS) cache_load(b);
    const BitWord w = b->cache;
    const uint32_t ones = uint32_t(std::countl_one(w));
    if (ones > MAX_ESCAPE_PREFIX) return false;
    const uint32_t n = 4 + ones;
    const uint32_t word = uint32_t((w << (ones + 1)) >> (BIT_WORD_BITS - n));
    cache_consume(b, ones + 1 + n);
    const int magnitude = int((1u << n) + word);
    *value = int16_t(*value < 0 ? -magnitude : magnitude);
    return true;
}

// Decodes count codewords of one codebook into out (Step values each). Sign bits of an
// unsigned codebook come from the same bits: each non-zero value takes the next bit, a 1
// negating it, applied without branches on the (unpredictable) signs.
template <int Step, bool Unsigned, bool Escape>
uint8_t decode_codewords(BitCursor* c, const HuffmanLookup& book, int16_t* out, uint32_t count)
{
    BitCache b = cache_open(*c);
    uint8_t error = OsselError::NONE;
    for (uint32_t k = 0; k < count; ++k, out += Step) {
        if (b.avail < MAX_CODEWORD_BITS) cache_load(&b);
        const BitWord w = b.cache;
        const HuffmanEntry* e = lookup(book, w);
        const uint32_t length = e->length;
        if constexpr (Unsigned) {
            BitWord signs = w << length;
            for (int i = 0; i < Step; ++i) {
                const int v = e->values[i];
                const uint32_t nonzero = v != 0;
                const int negate = -int(uint32_t(signs >> (BIT_WORD_BITS - 1)) & nonzero);
                out[i] = int16_t((v ^ negate) - negate);
                signs <<= nonzero;
            }
            cache_consume(&b, length + e->sign_bits);
        } else {
            for (int i = 0; i < Step; ++i) out[i] = e->values[i];
            cache_consume(&b, length);
        }
        if constexpr (Escape) {
            if (!cache_escape(&b, &out[0]) || !cache_escape(&b, &out[1])) {
                error = OsselError::ESCAPE;
                break;
            }
        }
    }
    c->bit = cache_position(b);
    return error;
}

// Decodes count codewords of spectral codebook cb (1..11) into out.
uint8_t decode_section(BitCursor* c, uint8_t cb, int16_t* out, uint32_t count)
{
    const HuffmanLookup& book = spectral_lookup[cb < 12 ? cb : 0];
    switch (cb) {
        case 1:
        case 2:
            return decode_codewords<4, false, false>(c, book, out, count);
        case 3:
        case 4:
            return decode_codewords<4, true, false>(c, book, out, count);
        case 5:
        case 6:
            return decode_codewords<2, false, false>(c, book, out, count);
        case 7:
        case 8:
        case 9:
        case 10:
            return decode_codewords<2, true, false>(c, book, out, count);
        case 11:
            return decode_codewords<2, true, true>(c, book, out, count);
        default:
            return OsselError::NONEXISTENT_CODEBOOK;
    }
}

// Zeroes n quantised values.
inline void zero_values(int16_t* p, uint32_t n)
{
    std::memset(p, 0, sizeof(int16_t) * n);
}

// Decodes the sections of every window group into spectrum. Values no section writes
// (bands without spectral data, lines above the coded bands) are zeroed as the decoding
// passes them, so every value is written once: covered is the line below which all are.
uint8_t read_sections(const IcStream* ics, BitCursor* r, int16_t* spectrum, uint16_t frame_length)
{
    const uint32_t window_length = frame_length / 8u;
    uint32_t window = 0;  // first window of the current group
    uint32_t covered = 0;
    uint8_t error = OsselError::NONE;
    for (uint32_t g = 0; g < ics->num_window_groups && g < MAX_WINDOW_GROUPS; ++g) {
        uint32_t p = window * window_length;
        window += ics->window_group_length[g];
        const uint32_t sections = ics->num_sec[g] < MAX_SECTIONS ? ics->num_sec[g] : MAX_SECTIONS;
        for (uint32_t i = 0; i < sections; ++i) {
            const uint8_t cb = ics->sect_cb[g][i];
            const uint32_t first_band = ics->sect_start[g][i];
            const uint32_t last_band = ics->sect_end[g][i];
            if (first_band > last_band || last_band >= MAX_SECTIONS) {
                error = OsselError::SECTION_DATA;
                break;
            }
            const uint32_t start = ics->sect_sfb_offset[g][first_band];
            const uint32_t end = ics->sect_sfb_offset[g][last_band];
            if (start > end) {
                error = OsselError::SECTION_DATA;
                break;
            }
            const uint32_t width = end - start;
            if (cb == ZERO_HCB || (cb >= NOISE_HCB && cb <= INTENSITY_HCB)) {
                p += width;
                continue;
            }
            if (cb == 12) {
                error = OsselError::NONEXISTENT_CODEBOOK;
                break;
            }
            const uint32_t step = cb < 5 ? 4 : 2;
            const uint32_t count = cb < 5 ? (width + 3) / 4 : (width + 1) / 2;
            if (p + count * step > frame_length) {
                error = OsselError::SECTION_DATA;
                break;
            }
            if (p > covered) zero_values(spectrum + covered, p - covered);
            error = decode_section(r, cb, spectrum + p, count);
            if (error != OsselError::NONE) {
                // The failed section's values from the failing codeword on are unwritten.
                covered = p;
                break;
            }
            p += count * step;
            if (p > covered) covered = p;
        }
        if (error != OsselError::NONE) break;
    }
    if (covered < frame_length) zero_values(spectrum + covered, frame_length - covered);
    return error;
}

}  // namespace

int decode_scale_factor_codeword(BitReader* r)
{
    // The longest codeword has 19 bits: one peek of them, moved to the top of a word.
    constexpr uint32_t LONGEST = 19;
    const HuffmanLookup& book = scale_factor_lookup;
    const uint32_t w = bitreader_show_bits(r, LONGEST) << (32 - LONGEST);
    const uint32_t bits = book.primary_bits;
    const HuffmanEntry* e = &book.entries[w >> (32 - bits)];
    if (e->length == 0) e = &book.entries[e->next + ((w << bits) >> (32 - e->sign_bits))];
    bitreader_flush_bits(r, e->length);
    return e->values[0];
}

uint8_t read_spectral_data(const IcStream* ics, BitReader* r, int16_t* spectrum,
                           uint16_t frame_length)
{
    BitCursor c{r->start, r->length, bitreader_bits_consumed(r)};
    const uint8_t error = read_sections(ics, &c, spectrum, frame_length);
    bitreader_seek(r, c.bit);
    return error;
}

bool decode_escape(BitReader* r, int16_t* value)
{
    return read_escape(r, value);
}

HuffmanTableSizes huffman_table_sizes()
{
    HuffmanTableSizes sizes{};
    for (int cb = 0; cb < 12; ++cb) {
        sizes.second_step_entries[cb] = two_step_codebooks[cb].entries;
        sizes.tree_nodes[cb] = tree_codebooks[cb].node_count;
    }
    sizes.scale_factor_nodes = scale_factor_tree_nodes;
    return sizes;
}
