// Storage forms of the Huffman codebooks, defined in the generated huffman_tables.cpp
// (tools/gen_tables.py). Used by the Huffman decoder only.
#pragma once

#include <cstdint>

// Two-step codebooks: the first lookup takes first_step_bits of the stream; an entry with
// extra_bits 0 is the codeword's second-step entry, otherwise index is the start of a block
// of 2^extra_bits entries selected by the bits that follow.
struct FirstStepEntry {
    uint16_t index;  // 16 bits: codebook 11 has more than 255 second-step entries
    uint8_t extra_bits;
};

// Second-step entries: codeword length in bits and the decoded values.
struct QuadEntry {
    uint8_t length;
    int8_t values[4];
};
struct PairEntry {
    uint8_t length;
    int8_t values[2];
};

struct TwoStepCodebook {
    const FirstStepEntry* first_step;  // 2^first_step_bits entries
    const QuadEntry* quads;            // codebooks 1, 2, 4; null otherwise
    const PairEntry* pairs;            // codebooks 6, 8, 10, 11; null otherwise
    uint16_t entries;                  // second-step entries
    uint8_t first_step_bits;
};

// Binary trees, root at node 0. Each node is node_bytes bytes: a leaf flag (1 leaf, 0
// internal), then for an internal node the forward distances to the children of a 0 and a
// 1 bit, for a leaf the values (four for codebook 3, two for the pair codebooks).
struct TreeCodebook {
    const int8_t* nodes;
    uint16_t node_count;
    uint8_t node_bytes;
};

// All indexed by codebook number 0..11; entries of codebooks stored the other way are empty.
extern const uint8_t first_step_bits[12];
extern const TwoStepCodebook two_step_codebooks[12];
extern const TreeCodebook tree_codebooks[12];

// Scale factor code tree: an internal node (second byte non-zero) holds the forward
// distances of its 0 and 1 children; a leaf (second byte 0) holds the codeword index 0..120.
extern const uint16_t scale_factor_tree_nodes;
extern const uint8_t scale_factor_tree[][2];

// Lookup tables, the form the decoder reads: entries indexed by the next primary_bits of the
// stream resolve a codeword (length > 0) or point at a subtable (length 0) of
// 2^subtable_bits entries starting at next, indexed by the bits that follow. A codeword entry
// holds the decoded values (pairs in the first two; the codeword index for the scale factor
// code). The tables of unsigned codebooks are indexed by each codeword followed by its sign
// bits (one per non-zero value): their entries hold the signed values, and length counts
// the sign bits too.
// A spectral codeword's next is the index of its signed values in a table of value vectors
// (see spectral_vector_index), so that the float decoding takes them scaled in one step.
struct HuffmanEntry {
    int8_t values[4];
    uint8_t length;         // codeword bits (with sign bits); 0 for a subtable pointer
    uint8_t subtable_bits;  // a subtable pointer's index width; 0 for a codeword
    uint16_t next;          // a subtable pointer's first entry; a spectral codeword's vector
};

// The value vector tables (tools/gen_tables.py's PAIR_VECTOR_LIMIT, QUAD_VECTOR_LIMIT and
// ESCAPE_VECTOR): pairs of values in -15..15, quads in -2..2. A vector's index has a digit
// (value + limit) of base 2 * limit + 1 per value, the first value's the most significant.
// A pair with codebook 11's escape value (16 or -16) names ESCAPE_VECTOR, outside the table.
constexpr int PAIR_VECTOR_LIMIT = 15;
constexpr int QUAD_VECTOR_LIMIT = 2;
constexpr uint16_t ESCAPE_VECTOR = 0xFFFF;
constexpr int PAIR_VECTORS = (2 * PAIR_VECTOR_LIMIT + 1) * (2 * PAIR_VECTOR_LIMIT + 1);
constexpr int QUAD_VECTORS = (2 * QUAD_VECTOR_LIMIT + 1) * (2 * QUAD_VECTOR_LIMIT + 1) *
                             (2 * QUAD_VECTOR_LIMIT + 1) * (2 * QUAD_VECTOR_LIMIT + 1);

// The index in its table of a vector of Step (2 or 4) values (ESCAPE_VECTOR for a pair
// with an escape value).
template <int Step>
constexpr int spectral_vector_index(const int8_t* values)
{
    constexpr int limit = Step == 2 ? PAIR_VECTOR_LIMIT : QUAD_VECTOR_LIMIT;
    if (Step == 2 && (values[0] == limit + 1 || values[0] == -limit - 1 || values[1] == limit + 1 ||
                      values[1] == -limit - 1)) {
        return ESCAPE_VECTOR;
    }
    int index = 0;
    for (int i = 0; i < Step; ++i) index = index * (2 * limit + 1) + values[i] + limit;
    return index;
}

struct HuffmanLookup {
    const HuffmanEntry* entries;
    uint16_t size;
    uint8_t primary_bits;
    uint8_t longest;  // longest codeword (with its sign bits)
};

// Indexed by codebook 1..11 (entry 0 is empty).
extern const HuffmanLookup spectral_lookup[12];
// spectral_lookup's entries of codebooks 1..11 by name, for code that takes a table's
// address as a constant.
extern const HuffmanEntry lookup_1[], lookup_2[], lookup_3[], lookup_4[], lookup_5[], lookup_6[],
    lookup_7[], lookup_8[], lookup_9[], lookup_10[], lookup_11[];
// The first-lookup widths of spectral_lookup (tools/gen_tables.py's LOOKUP_BITS and
// UNSIGNED_LOOKUP_BITS), as constants for the decoding loops; a unit test checks them.
constexpr uint8_t SPECTRAL_LOOKUP_BITS[12] = {0, 9, 9, 10, 10, 9, 9, 10, 10, 10, 10, 11};
// spectral_lookup's longest entries (a codeword with its sign bits) of the codebooks the
// decoding loops share, 1 and 2, 3 and 4, ...: at least each table's longest; checked too.
constexpr uint8_t SPECTRAL_LONGEST_ENTRY[12] = {0, 11, 11, 19, 19, 13, 13, 14, 14, 17, 17, 14};
extern const HuffmanLookup scale_factor_lookup;
// scale_factor_lookup's entries by name and its first-lookup width (tools/gen_tables.py's
// LOOKUP_BITS; a unit test checks it), constants for the scale factor loop.
extern const HuffmanEntry lookup_sf[];
constexpr uint8_t SCALE_FACTOR_LOOKUP_BITS = 9;
