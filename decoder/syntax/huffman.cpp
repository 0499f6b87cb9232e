// Huffman decoding of scale factor codewords and of the quantised spectrum.
//
// This is the decoder's innermost loop. Every codebook is decoded through a generated
// lookup table (one lookup for most codewords, a second for the long ones) with a loop
// specialised for the codebook's shape, reading through a register-wide bit cache; every
// section is bounded against the spectrum once before decoding it instead of checking
// every value. The unsigned codebooks' tables take each codeword with its sign bits, so a
// lookup gives the signed values and there is no step per sign.
#include "decoder/syntax/huffman.h"

#include <ossel/decoder.h>

#include <bit>
#include <cfloat>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decoder/dsp/float_copy.h"
#include "decoder/dsp/quantization.h"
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

// The spectral loops' position in the reader's buffer, which they read through a BitCache:
// a refill gives at least 24 bits (56 on 64-bit targets), enough for a codeword with its
// sign bits (at most 16 + 4) or an escape (at most 9 + 12). Bytes at or past the buffer's
// length read as zero, as they do through the bit reader.
struct BitCursor {
    const uint8_t* start;
    size_t length;
    size_t bit;  // bits consumed from start
};

// The entry of the codeword at the top of w: one lookup, or two for long codewords.
// Bits is the table's first-lookup width when known at compile time (0: the table's own).
template <uint32_t Bits>
inline const HuffmanEntry* lookup_in(const HuffmanEntry* entries, uint32_t bits, BitWord w)
{
    if constexpr (Bits > 0) bits = Bits;
    const HuffmanEntry* e = &entries[w >> (BIT_WORD_BITS - bits)];
    if (e->length == 0) [[unlikely]] {
        e = &entries[e->next + ((w << bits) >> (BIT_WORD_BITS - e->subtable_bits))];
    }
    return e;
}

template <uint32_t Bits = 0>
inline const HuffmanEntry* lookup(const HuffmanLookup& book, BitWord w)
{
    return lookup_in<Bits>(book.entries, book.primary_bits, w);
}

// The bits at the cursor held in a register: cache holds them from its top bit on, the
// top `avail` of them the ones to read next, and `next` is the offset of the first byte
// none of whose bits the cache holds yet. The bits below those `avail` are the stream's
// too (up to next's byte) or zero, so a refill ORs the word at next in below the valid
// bits and claims the whole bytes that now fit. The refill's load depends only on where
// the previous refill left next, not on the codewords decoded since: it is issued early,
// and the codeword-to-codeword chain is a table lookup and a shift, with a shift and an
// OR at a refill (a load at the bit position instead would put a load, a byte swap and a
// shift into the chain at every refill, which on 32-bit targets comes every second
// codeword or so).
struct BitCache {
    const uint8_t* start;
    size_t length;
    BitWord cache;
    uint32_t avail;
    size_t next;
};

inline size_t cache_position(const BitCache& b)
{
    return 8 * b.next - b.avail;
}

// The cache of the loops whose loads need no buffer test: next as a pointer, so that
// neither the buffer's start nor its length takes a register (32-bit x86 has seven).
struct UncheckedBitCache {
    BitWord cache;
    uint32_t avail;
    const uint8_t* next;
};

// A loop's copy *c of the cache b, and the copy stored back into b.
inline void cache_load(BitCache* c, const BitCache& b)
{
    *c = b;
}
inline void cache_load(UncheckedBitCache* c, const BitCache& b)
{
    *c = {b.cache, b.avail, b.start + b.next};
}
inline void cache_store(BitCache* b, const BitCache& c)
{
    *b = c;
}
inline void cache_store(BitCache* b, const UncheckedBitCache& c)
{
    b->cache = c.cache;
    b->avail = c.avail;
    b->next = size_t(c.next - b->start);
}

// The word at next (a BitCache's byte offset), first byte in the top bits. Checked false
// (an UncheckedBitCache, next a pointer): the caller made sure that it lies inside the
// buffer, so the load needs no test (fewer registers and no branch in the loops, which
// matters on 32-bit x86).
template <bool Checked, typename Cache>
inline BitWord cache_word(const Cache& b)
{
    if constexpr (Checked) {
        return bitreader_peek_word(b.start, b.length, 8 * b.next);
    } else {
        return bitreader_word_at(b.next);
    }
}

// Fewest valid bits a refill leaves: it claims the whole bytes of the word that fit
// below the valid bits while leaving at most BIT_WORD_BITS - 1 valid, which is at least
// BIT_WORD_BITS - 8 (so a refill is allowed in any state, and avail never reaches the
// word's width, a shift by which would be undefined).
constexpr uint32_t CACHE_REFILLED_BITS = BIT_WORD_BITS - 8;

// Fills the cache up to at least CACHE_REFILLED_BITS valid bits.
template <bool Checked = true, typename Cache>
inline void cache_refill(Cache* b)
{
    b->cache |= cache_word<Checked>(*b) >> b->avail;
    b->next += (BIT_WORD_BITS - 1 - b->avail) >> 3;
    b->avail |= CACHE_REFILLED_BITS;
}

// The cache at bit offset position of the buffer (a word loaded, all but its last byte
// claimed).
inline BitCache cache_at(const uint8_t* start, size_t length, size_t position)
{
    BitCache b{start, length, 0, 0, position >> 3};
    b.cache = cache_word<true>(b) << (position & 7);
    b.avail = CACHE_REFILLED_BITS - uint32_t(position & 7);
    b.next += sizeof(BitWord) - 1;
    return b;
}

inline BitCache cache_open(const BitCursor& c)
{
    return cache_at(c.start, c.length, c.bit);
}

template <typename Cache>
inline void cache_consume(Cache* b, uint32_t n)
{
    b->cache <<= n;
    b->avail -= n;
}

// Most bits one codeword with its sign bits takes (16 + 4, the tables' longest entry 19),
// and one escape (9 + 12).
constexpr uint32_t MAX_CODEWORD_BITS = 20;
constexpr uint32_t MAX_ESCAPE_BITS = 21;
static_assert(CACHE_REFILLED_BITS >= MAX_CODEWORD_BITS && CACHE_REFILLED_BITS >= MAX_ESCAPE_BITS,
              "a refill must give a whole codeword or escape");

static_assert(ESCAPE_VALUE == PAIR_VECTOR_LIMIT + 1, "pairs with an escape name no vector");
static_assert(PAIR_VECTOR_LIMIT <= SIGNED_IQ_LIMIT && QUAD_VECTOR_LIMIT <= SIGNED_IQ_LIMIT,
              "the value vectors are built from the signed table");

// Applies an escape sequence to *value when its magnitude is 16; false when the prefix
// is too long.
template <bool Checked = true, typename Cache>
inline bool cache_escape(Cache* b, int16_t* value)
{
    if (*value != ESCAPE_VALUE && *value != -ESCAPE_VALUE) return true;
    if (b->avail < MAX_ESCAPE_BITS) cache_refill<Checked>(b);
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

// Decodes count codewords of one codebook into out (Step values each), each one lookup
// (or two) giving the signed values and the bits to consume.
template <int Step, bool Escape>
OsselError decode_codewords(BitCursor* c, const HuffmanLookup& book, int16_t* out, uint32_t count)
{
    BitCache b = cache_open(*c);
    OsselError error = OsselError::NONE;
    for (uint32_t k = 0; k < count; ++k, out += Step) {
        if (b.avail < MAX_CODEWORD_BITS) cache_refill(&b);
        const HuffmanEntry* e = lookup(book, b.cache);
        for (int i = 0; i < Step; ++i) out[i] = e->values[i];
        cache_consume(&b, e->length);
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
OsselError decode_section(BitCursor* c, uint8_t cb, int16_t* out, uint32_t count)
{
    const HuffmanLookup& book = spectral_lookup[cb < 12 ? cb : 0];
    switch (cb) {
        case 1:
        case 2:
        case 3:
        case 4:
            return decode_codewords<4, false>(c, book, out, count);
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
        case 10:
            return decode_codewords<2, false>(c, book, out, count);
        case 11:
            return decode_codewords<2, true>(c, book, out, count);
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
OsselError read_sections(const IcStream* ics, BitCursor* r, int16_t* spectrum,
                         uint16_t frame_length)
{
    const uint32_t window_length = frame_length / 8u;
    uint32_t window = 0;  // first window of the current group
    uint32_t covered = 0;
    OsselError error = OsselError::NONE;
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

// Where the float decoding finds its tables.
struct ScaledTables {
    const float* iq_table;
    const float* signed_iq;  // centred: signed_iq[q] for |q| <= SIGNED_IQ_LIMIT
    const float* pow2_sf_table;
};

// sign(q) |q|^(4/3) times gain, as inverse quantisation computes it (the sign moved into
// the table's entry as a bit, which is the entry negated). |q| is at most 8191 (an
// escape's largest).
inline float scaled_value(int q, const ScaledTables& t, float gain)
{
    if (q >= -SIGNED_IQ_LIMIT && q <= SIGNED_IQ_LIMIT) return t.signed_iq[q] * gain;
    return (q < 0 ? -t.iq_table[-q] : t.iq_table[q]) * gain;
}

// The longest entry of codebooks 1 and 2 (quads of magnitudes up to 1), which code mostly
// silent quads in a bit or a few: there a refill is seldom due, and a test per codeword
// (well predicted) costs less than a refill per group of codewords.
constexpr uint32_t SPARSE_LONGEST = 11;

// The value vectors: vector k of each table holds sign(q) |q|^(4/3) of the values whose
// spectral_vector_index is k, so that a codeword entry's next gives its values dequantised
// for one multiplication by the band's gain (bit for bit the products of each value).
// Filled once (fill_value_vectors); at fixed addresses, which 32-bit x86 code takes
// without a register.
alignas(16) float pair_vectors[PAIR_VECTORS][2];
alignas(16) float quad_vectors[QUAD_VECTORS][4];

// Fills the value vectors from the process-wide quantisation tables on the first call
// (thread-safe).
void fill_value_vectors()
{
    static const bool filled = [] {
        const float* signed_iq = quantisation_tables().signed_iq_table + SIGNED_IQ_LIMIT;
        constexpr int pair_base = 2 * PAIR_VECTOR_LIMIT + 1;
        for (int k = 0; k < PAIR_VECTORS; ++k) {
            pair_vectors[k][0] = signed_iq[k / pair_base - PAIR_VECTOR_LIMIT];
            pair_vectors[k][1] = signed_iq[k % pair_base - PAIR_VECTOR_LIMIT];
        }
        constexpr int quad_base = 2 * QUAD_VECTOR_LIMIT + 1;
        for (int k = 0; k < QUAD_VECTORS; ++k) {
            int digits = k;
            for (int i = 3; i >= 0; --i, digits /= quad_base) {
                quad_vectors[k][i] = signed_iq[digits % quad_base - QUAD_VECTOR_LIMIT];
            }
        }
        return true;
    }();
    (void)filled;
}

#if defined(__SSE2__)
// A band's gain in every lane.
using VectorGain = __m128;
inline VectorGain vector_gain(float gain)
{
    return _mm_set1_ps(gain);
}

// The Step values of value vector `vector` times the gain into out.
template <int Step>
inline void store_vector(float* out, uint32_t vector, VectorGain gain)
{
    if constexpr (Step == 2) {
        const __m128 v = _mm_castsi128_ps(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pair_vectors[vector])));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_castps_si128(_mm_mul_ps(v, gain)));
    } else {
        _mm_storeu_ps(out, _mm_mul_ps(_mm_load_ps(quad_vectors[vector]), gain));
    }
}
#else
using VectorGain = float;
inline VectorGain vector_gain(float gain)
{
    return gain;
}

template <int Step>
inline void store_vector(float* out, uint32_t vector, VectorGain gain)
{
    const float* v = Step == 2 ? pair_vectors[vector] : quad_vectors[vector];
    for (int i = 0; i < Step; ++i) out[i] = v[i] * gain;
}
#endif

// One codeword's values at the top of the cache, dequantised and scaled by gain into out.
template <int Step, uint32_t Bits, typename Cache>
inline void scaled_codeword(Cache* b, const HuffmanEntry* entries, float* out, VectorGain gain)
{
    const HuffmanEntry* e = lookup_in<Bits>(entries, Bits, b->cache);
    cache_consume(b, e->length);
    store_vector<Step>(out, e->next, gain);
}

// The values of codebook 11's entry e (its codeword consumed) dequantised and scaled by
// gain into out, with the escapes it announces read from the cache; false when an escape
// is bad. Most pairs have no escape: one test for both (a pair with one names no vector),
// and their values come scaled from the vector.
template <bool Checked, typename Cache>
inline bool escape_codeword(Cache* b, const HuffmanEntry* e, float* out, const ScaledTables& t,
                            float gain, VectorGain vgain)
{
    const uint32_t vector = e->next;
    if (vector >= uint32_t(PAIR_VECTORS)) [[unlikely]] {
        int16_t v[2] = {e->values[0], e->values[1]};
        if (!cache_escape<Checked>(b, &v[0]) || !cache_escape<Checked>(b, &v[1])) return false;
        out[0] = scaled_value(v[0], t, gain);
        out[1] = scaled_value(v[1], t, gain);
    } else {
        store_vector<2>(out, vector, vgain);
    }
    return true;
}

// decode_codewords into floats: the values of count codewords dequantised and scaled by a
// finite gain into out. Bits: the table's first-lookup width; Longest: its longest entry;
// Checked as in cache_word; Entries: the table's entries when fixed at compile time (null:
// book's).
//
// The refills come without a test where they are due often: one per group of as many
// codewords as a refilled cache holds at their longest (on 32-bit targets, where that is
// a single one for all but codebooks 1 and 2, one per pair with a test on the second
// codeword that seldom fails, where a test before each would predict badly), and for
// codebook 11 one per codeword where a refilled cache holds only one (escapes refill when
// due).
template <int Step, bool Escape, uint32_t Bits, uint32_t Longest, bool Checked,
          const HuffmanEntry* Entries, typename Cache>
OsselError decode_scaled(Cache* b, const HuffmanLookup& book, float* out, uint32_t count,
                         const ScaledTables& t, float gain)
{
    const VectorGain vgain = vector_gain(gain);
    // In a local: the vector stores may alias anything in memory.
    const HuffmanEntry* const entries = Entries != nullptr ? Entries : book.entries;
    // The loops run on the output pointer alone: a separate counter would not fit in the
    // registers of 32-bit x86 beside the cache and the tables.
    float* const out_end = out + size_t(count) * Step;
    // Codewords of the longest a refilled cache holds.
    constexpr uint32_t GROUP = CACHE_REFILLED_BITS / Longest;
    static_assert(GROUP >= 1, "a refill must give a whole codeword");
    if constexpr (Escape && GROUP == 1) {
        // A refilled cache holds one longest codeword (32-bit targets) but mostly two of the
        // usual lengths: as in the loop of the other codebooks below, the second of each
        // pair takes a refill only when it turns out longer than the bits left (an escape
        // refills when due), which saves a refill per two codewords.
        float* const pairs_end = out + size_t(count / 2) * 2 * Step;
        for (; out != pairs_end; out += 2 * Step) {
            cache_refill<Checked>(b);
            const HuffmanEntry* e = lookup_in<Bits>(entries, Bits, b->cache);
            cache_consume(b, e->length);
            if (!escape_codeword<Checked>(b, e, out, t, gain, vgain)) return OsselError::ESCAPE;
            e = lookup_in<Bits>(entries, Bits, b->cache);
            if (e->length > b->avail) [[unlikely]] {
                cache_refill<Checked>(b);
                e = lookup_in<Bits>(entries, Bits, b->cache);
            }
            cache_consume(b, e->length);
            if (!escape_codeword<Checked>(b, e, out + Step, t, gain, vgain)) {
                return OsselError::ESCAPE;
            }
        }
        if (out != out_end) {
            cache_refill<Checked>(b);
            const HuffmanEntry* e = lookup_in<Bits>(entries, Bits, b->cache);
            cache_consume(b, e->length);
            if (!escape_codeword<Checked>(b, e, out, t, gain, vgain)) return OsselError::ESCAPE;
        }
    } else if constexpr (Escape) {
        for (; out != out_end; out += Step) {
            if (b->avail < Longest) cache_refill<Checked>(b);
            const HuffmanEntry* e = lookup_in<Bits>(entries, Bits, b->cache);
            cache_consume(b, e->length);
            if (!escape_codeword<Checked>(b, e, out, t, gain, vgain)) return OsselError::ESCAPE;
        }
    } else if constexpr (Longest <= SPARSE_LONGEST) {
        for (; out != out_end; out += Step) {
            if (b->avail < Longest) cache_refill<Checked>(b);
            scaled_codeword<Step, Bits>(b, entries, out, vgain);
        }
    } else if constexpr (GROUP == 1) {
        // A refilled cache holds one longest codeword (32-bit targets), but mostly two of
        // the usual lengths: the second of each pair is looked up without a refill, and
        // only one that turns out longer than the bits left takes one (seldom, so the test
        // predicts well). A codeword no longer than the valid bits is the stream's: the
        // lookup's result depends only on the bits of the codeword it gives.
        float* const pairs_end = out + size_t(count / 2) * 2 * Step;
        for (; out != pairs_end; out += 2 * Step) {
            cache_refill<Checked>(b);
            scaled_codeword<Step, Bits>(b, entries, out, vgain);
            const HuffmanEntry* e = lookup_in<Bits>(entries, Bits, b->cache);
            if (e->length > b->avail) [[unlikely]] {
                cache_refill<Checked>(b);
                e = lookup_in<Bits>(entries, Bits, b->cache);
            }
            cache_consume(b, e->length);
            store_vector<Step>(out + Step, e->next, vgain);
        }
        if (out != out_end) {
            cache_refill<Checked>(b);
            scaled_codeword<Step, Bits>(b, entries, out, vgain);
        }
    } else {
        float* const groups_end = out + size_t(count / GROUP) * GROUP * Step;
        for (; out != groups_end; out += GROUP * Step) {
            cache_refill<Checked>(b);
            for (uint32_t k = 0; k < GROUP; ++k) {
                scaled_codeword<Step, Bits>(b, entries, out + k * Step, vgain);
            }
        }
        // Fewer than a group left: one refill gives them all.
        if (out != out_end) {
            cache_refill<Checked>(b);
            for (; out != out_end; out += Step) {
                scaled_codeword<Step, Bits>(b, entries, out, vgain);
            }
        }
    }
    return OsselError::NONE;
}

// The longest band: a long window's whole spectrum.
constexpr uint32_t MAX_BAND_LINES = 1024;

// The bands first_band .. last_band - 1 of one section of codebook cb into spec, each
// band's lines (a multiple of 4 in every band table) with its gain. A band with an
// infinite gain (a corrupt scale factor) takes the quantised values and dequantise_band,
// which keeps the zeros zero.
template <int Step, bool Escape, uint32_t Bits, uint32_t Longest, bool Checked,
          const HuffmanEntry* Entries>
OsselError decode_bands_scaled(BitCache* cache, const HuffmanLookup& book, const IcStream* ics,
                               float* spec, uint32_t first_band, uint32_t last_band,
                               const ScaledTables& t)
{
    // A copy of the cache that never leaves the function, so that it stays in registers
    // (without buffer tests, one that holds a pointer in place of the buffer's bounds).
    using Cache = std::conditional_t<Checked, BitCache, UncheckedBitCache>;
    Cache local;
    cache_load(&local, *cache);
    Cache* b = &local;
    const uint16_t* offsets = ics->sect_sfb_offset[0];
    const int16_t* scale_factors = ics->scale_factors[0];
    OsselError error = OsselError::NONE;
    for (uint32_t band = first_band; band < last_band;
         spec += offsets[band + 1] - offsets[band], ++band) {
        const uint32_t width = uint32_t(offsets[band + 1] - offsets[band]);
        const int sf = scale_factors[band];
        // The table's gains are finite (2^25 at most): only a scale factor outside it needs
        // the test.
        float gain;
        if (sf >= 0 && sf < POW2_SF_TABLE_SIZE) [[likely]] {
            gain = t.pow2_sf_table[sf];
        } else {
            gain = band_gain(sf, t.pow2_sf_table);
            if (!(gain <= FLT_MAX)) {
                if (width > MAX_BAND_LINES) {
                    error = OsselError::SECTION_DATA;
                    break;
                }
                int16_t values[MAX_BAND_LINES];
                cache_store(cache, local);
                BitCursor band_cursor{cache->start, cache->length, cache_position(*cache)};
                error = decode_codewords<Step, Escape>(&band_cursor, book, values, width / Step);
                *cache = cache_at(cache->start, cache->length, band_cursor.bit);
                cache_load(&local, *cache);
                if (error != OsselError::NONE) break;
                dequantise_band(spec, values, int(width), t.iq_table, gain);
                continue;
            }
        }
        error = decode_scaled<Step, Escape, Bits, Longest, Checked, Entries>(b, book, spec,
                                                                             width / Step, t, gain);
        if (error != OsselError::NONE) break;
    }
    cache_store(cache, local);
    return error;
}

// decode_bands_scaled for one codebook, through loads without buffer tests where the most
// bits its codewords can take (every codeword of the longest length, with both escapes
// of the longest) end inside the buffer by a whole word and the cache's bits beyond
// them: a refill loads at the first byte past the cached bits, up to a word's bits
// (less one) past the position.
template <int Step, bool Escape, uint32_t Bits, uint32_t Longest,
          const HuffmanEntry* Entries = nullptr>
OsselError decode_section_bands(BitCursor* c, const HuffmanLookup& book, const IcStream* ics,
                                float* spec, uint32_t first_band, uint32_t last_band,
                                const ScaledTables& t)
{
    constexpr size_t MOST_BITS = MAX_CODEWORD_BITS + (Escape ? 2 * MAX_ESCAPE_BITS : 0);
    const uint16_t* offsets = ics->sect_sfb_offset[0];
    const size_t codewords = size_t(offsets[last_band] - offsets[first_band]) / Step;
    const size_t last_byte =
        (c->bit + codewords * MOST_BITS + BIT_WORD_BITS - 1) / 8 + sizeof(BitWord);
    BitCache b = cache_open(*c);
    const OsselError error = last_byte <= c->length
                                 ? decode_bands_scaled<Step, Escape, Bits, Longest, false, Entries>(
                                       &b, book, ics, spec, first_band, last_band, t)
                                 : decode_bands_scaled<Step, Escape, Bits, Longest, true, Entries>(
                                       &b, book, ics, spec, first_band, last_band, t);
    c->bit = cache_position(b);
    return error;
}

OsselError decode_section_scaled(BitCursor* c, uint8_t cb, const IcStream* ics, float* spec,
                                 uint32_t first_band, uint32_t last_band, const ScaledTables& t)
{
    const HuffmanLookup& book = spectral_lookup[cb < 12 ? cb : 0];
    // The first-lookup width as a constant where it is the one the codebook's table has
    // (always, tools/gen_tables.py making them so; the test of the tables checks).
    const uint32_t bits = cb < 12 ? SPECTRAL_LOOKUP_BITS[cb] : 0;
    const uint32_t longest = cb < 12 ? SPECTRAL_LONGEST_ENTRY[cb] : 0;
    if (bits != book.primary_bits || longest < book.longest) {
        return OsselError::NONEXISTENT_CODEBOOK;
    }
    // And the longest entry of each pair of codebooks (codeword with sign bits): a refill
    // is needed only when fewer bits than that are left.
#define OSSEL_SPECTRAL_CASE(n, step, escape, bits, longest, entries)       \
    case n:                                                                \
        return decode_section_bands<step, escape, bits, longest, entries>( \
            c, book, ics, spec, first_band, last_band, t);
#if defined(__i386__)
    // 32-bit x86: a loop per codebook, its table at a fixed address that each lookup takes
    // as a displacement, so that the table's base needs none of the seven registers (the
    // cache's state stays in them rather than on the stack). x86-64 has registers enough:
    // one loop per pair of codebooks there keeps the code small.
#define OSSEL_SPECTRAL_ENTRIES(n) lookup_##n
#define OSSEL_SPECTRAL_PAIR(a, b, step, escape, bits, longest)                     \
    OSSEL_SPECTRAL_CASE(a, step, escape, bits, longest, OSSEL_SPECTRAL_ENTRIES(a)) \
    OSSEL_SPECTRAL_CASE(b, step, escape, bits, longest, OSSEL_SPECTRAL_ENTRIES(b))
#else
#define OSSEL_SPECTRAL_ENTRIES(n) nullptr
#define OSSEL_SPECTRAL_PAIR(a, b, step, escape, bits, longest) \
    case a:                                                    \
        OSSEL_SPECTRAL_CASE(b, step, escape, bits, longest, nullptr)
#endif
    switch (cb) {
        OSSEL_SPECTRAL_PAIR(1, 2, 4, false, 9, 11)
        OSSEL_SPECTRAL_PAIR(3, 4, 4, false, 10, 19)
        OSSEL_SPECTRAL_PAIR(5, 6, 2, false, 9, 13)
        OSSEL_SPECTRAL_PAIR(7, 8, 2, false, 10, 14)
        OSSEL_SPECTRAL_PAIR(9, 10, 2, false, 10, 17)
        OSSEL_SPECTRAL_CASE(11, 2, true, 11, 14, OSSEL_SPECTRAL_ENTRIES(11))
#undef OSSEL_SPECTRAL_PAIR
#undef OSSEL_SPECTRAL_ENTRIES
#undef OSSEL_SPECTRAL_CASE
        default:
            return OsselError::NONEXISTENT_CODEBOOK;
    }
}

// Zeroes n floats.
inline void zero_floats(float* p, uint32_t n)
{
    clear_floats(p, int(n));
}

// read_sections for one long window straight into floats, with the same checks and errors.
OsselError read_sections_scaled(const IcStream* ics, BitCursor* r, float* spec,
                                const ScaledTables& t, uint16_t frame_length)
{
    const uint16_t* offsets = ics->sect_sfb_offset[0];
    uint32_t p = 0;
    uint32_t covered = 0;
    OsselError error = OsselError::NONE;
    const uint32_t sections = ics->num_sec[0] < MAX_SECTIONS ? ics->num_sec[0] : MAX_SECTIONS;
    for (uint32_t i = 0; i < sections; ++i) {
        const uint8_t cb = ics->sect_cb[0][i];
        const uint32_t first_band = ics->sect_start[0][i];
        const uint32_t last_band = ics->sect_end[0][i];
        if (first_band > last_band || last_band >= MAX_SECTIONS) {
            error = OsselError::SECTION_DATA;
            break;
        }
        const uint32_t start = offsets[first_band];
        const uint32_t end = offsets[last_band];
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
        if (p + width > frame_length) {
            error = OsselError::SECTION_DATA;
            break;
        }
        if (p > covered) zero_floats(spec + covered, p - covered);
        error = decode_section_scaled(r, cb, ics, spec + p, first_band, last_band, t);
        if (error != OsselError::NONE) {
            covered = p;
            break;
        }
        p += width;
        if (p > covered) covered = p;
    }
    if (covered < frame_length) zero_floats(spec + covered, frame_length - covered);
    return error;
}

}  // namespace

OsselError read_spectral_data(const IcStream* ics, BitReader* r, int16_t* spectrum,
                              uint16_t frame_length)
{
    BitCursor c{r->start, r->length, bitreader_bits_consumed(r)};
    const OsselError error = read_sections(ics, &c, spectrum, frame_length);
    bitreader_seek(r, c.bit);
    return error;
}

OsselError read_spectral_data_dequantised(const IcStream* ics, BitReader* r, float* spec,
                                          const QuantisationTables* tables, uint16_t frame_length)
{
    if (ics->num_windows != 1 || ics->num_window_groups != 1) return OsselError::SECTION_DATA;
    fill_value_vectors();
    const ScaledTables t{tables->iq_table, tables->signed_iq_table + SIGNED_IQ_LIMIT,
                         tables->pow2_sf_table};
    BitCursor c{r->start, r->length, bitreader_bits_consumed(r)};
    const OsselError error = read_sections_scaled(ics, &c, spec, t, frame_length);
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
