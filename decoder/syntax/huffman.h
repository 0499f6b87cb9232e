// Huffman decoding of scale factor differences and quantised spectra.
#pragma once

#include <ossel/decoder.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "decoder/bitreader.h"
#include "decoder/syntax/huffman_tables.h"
#include "decoder/syntax/ics.h"

struct QuantisationTables;

// Bits of the longest scale factor codeword.
constexpr uint32_t SCALE_FACTOR_LONGEST_BITS = 19;

// Decodes one scale factor codeword; returns its index 0..120, or -1 when the code
// tree walk fails (the caller reports ERR_SCALEFACTOR_HUFFMAN).
// Checked false: the caller made sure that 4 bytes at the reader's byte lie inside the
// buffer, so the load needs no test. Inline: the scale factor loop calls it once per band,
// and the reader stays in registers.
template <bool Checked = true>
inline int decode_scale_factor_codeword(BitReader* r)
{
    // The longest codeword has 19 bits: one peek of them, moved to the top of a word.
    constexpr uint32_t LONGEST = SCALE_FACTOR_LONGEST_BITS;
    uint32_t w;
    if constexpr (Checked) {
        w = bitreader_show_bits(r, LONGEST) << (32 - LONGEST);
    } else {
        std::memcpy(&w, r->start + (r->bit >> 3), sizeof w);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
        // The bits past the longest codeword are left in: no lookup reaches them.
        w <<= r->bit & 7;
    }
    // The table and its width as constants: on 32-bit x86 neither then takes a register or
    // a load from the lookup's record.
    constexpr uint32_t bits = SCALE_FACTOR_LOOKUP_BITS;
    const HuffmanEntry* e = &lookup_sf[w >> (32 - bits)];
    if (e->length == 0) e = &lookup_sf[e->next + ((w << bits) >> (32 - e->subtable_bits))];
    bitreader_flush_bits(r, e->length);
    return e->values[0];
}

// The bits at a reader's position held in a register, for the scale factor loop where the
// caller made sure that every load lies inside the buffer (scale_factor_cache_fits): from
// one codeword to the next the chain is then a table lookup and a shift, not a load at the
// new bit position. cache holds the next bits from its top bit, the top avail of them
// valid; next is the first byte none of whose bits it holds (the bits below the valid
// ones are the stream's or zero, so a refill ORs the word at next in below them).
struct ScaleFactorCache {
    BitWord cache;
    uint32_t avail;
    const uint8_t* next;
};

// True when a ScaleFactorCache at r may read up to most_bits bits: its loads reach up to a
// word's bits (less one) past the position, and a word from there.
inline bool scale_factor_cache_fits(const BitReader* r, uint64_t most_bits)
{
    return (uint64_t(r->bit) + most_bits + BIT_WORD_BITS - 1) / 8 + sizeof(BitWord) <=
           uint64_t(r->length);
}

// The cache at r's position (a word loaded, all but its last byte claimed), and the
// position it reached given back to r.
inline ScaleFactorCache scale_factor_cache_open(const BitReader* r)
{
    const uint32_t skip = uint32_t(r->bit & 7);
    const uint8_t* p = r->start + (r->bit >> 3);
    return {BitWord(bitreader_word_at(p) << skip), BIT_WORD_BITS - 8 - skip,
            p + sizeof(BitWord) - 1};
}
inline void scale_factor_cache_close(const ScaleFactorCache& c, BitReader* r)
{
    r->bit = 8 * size_t(c.next - r->start) - c.avail;
}

// Fills the cache up to at least BIT_WORD_BITS - 8 valid bits (claiming the whole bytes of
// the word at next that fit below the valid ones).
inline void scale_factor_cache_refill(ScaleFactorCache* c)
{
    c->cache |= bitreader_word_at(c->next) >> c->avail;
    c->next += (BIT_WORD_BITS - 1 - c->avail) >> 3;
    c->avail |= BIT_WORD_BITS - 8;
}

// Reads n bits (1..BIT_WORD_BITS - 8).
inline uint32_t scale_factor_cache_bits(ScaleFactorCache* c, uint32_t n)
{
    if (c->avail < n) scale_factor_cache_refill(c);
    const uint32_t value = uint32_t(c->cache >> (BIT_WORD_BITS - n));
    c->cache <<= n;
    c->avail -= n;
    return value;
}

// decode_scale_factor_codeword from the cache.
inline int decode_scale_factor_codeword(ScaleFactorCache* c)
{
    static_assert(BIT_WORD_BITS - 8 >= SCALE_FACTOR_LONGEST_BITS, "a refill gives a codeword");
    // Where a refilled cache holds only one longest codeword (32-bit targets), a refill
    // before each: the test would be due every second codeword or so, and predict badly.
    if (BIT_WORD_BITS < 64 || c->avail < SCALE_FACTOR_LONGEST_BITS) scale_factor_cache_refill(c);
    constexpr uint32_t bits = SCALE_FACTOR_LOOKUP_BITS;
    const BitWord w = c->cache;
    const HuffmanEntry* e = &lookup_sf[w >> (BIT_WORD_BITS - bits)];
    if (e->length == 0) {
        e = &lookup_sf[e->next + uint32_t((w << bits) >> (BIT_WORD_BITS - e->subtable_bits))];
    }
    c->cache <<= e->length;
    c->avail -= e->length;
    return e->values[0];
}

// Clears the frame_length values of spectrum and fills them from the spectral data of
// the stream's sections (grouped, band-interleaved order for short windows). Returns
// 0, ERR_SPECTRAL_HUFFMAN, ERR_NONEXISTENT_CODEBOOK or ERR_ESCAPE.
OsselError read_spectral_data(const IcStream* ics, BitReader* r, int16_t* spectrum,
                              uint16_t frame_length);

// read_spectral_data followed by inverse quantisation and scale factor gains for a long
// window (one window, one group), in one pass: each codeword's values go straight into
// spec (frame_length floats) as sign(q) |q|^(4/3) times their band's gain, and the lines
// of bands without spectral data and above the coded bands are zeroed: the floats
// dequantise_and_scale makes of read_spectral_data's values. tables: the process-wide
// quantisation_tables() (the codewords' values come from vectors built from them at the
// first call). Returns the errors of read_spectral_data, and OsselError::SECTION_DATA for a
// stream of short windows.
OsselError read_spectral_data_dequantised(const IcStream* ics, BitReader* r, float* spec,
                                          const QuantisationTables* tables, uint16_t frame_length);

// Applies the escape sequence of codebook 11 to value (unchanged unless +-16). Returns
// false when the escape prefix is longer than the largest quantised value (8191) allows.
bool decode_escape(BitReader* r, int16_t* value);

// Sizes of the generated tables, for checking them against the codebooks.
struct HuffmanTableSizes {
    uint16_t second_step_entries[12];  // two-step codebooks; 0 for the others
    uint16_t tree_nodes[12];           // binary-tree codebooks; 0 for the others
    uint16_t scale_factor_nodes;
};
HuffmanTableSizes huffman_table_sizes();
