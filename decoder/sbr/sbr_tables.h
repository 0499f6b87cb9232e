// Spectral band replication tables, generated from the checked table data by
// tools/gen_sbr_tables.py into sbr_tables.cpp.
#pragma once

#include <cstdint>

// A Huffman decoding tree: from node 0, child nodes[i][bit]; a child >= 0 is the next
// node, a child < 0 the leaf -(value + lav) - 1.
struct SbrHuffman {
    const int16_t (*nodes)[2];
    int16_t lav;
};

// The tables in the order of sbr_huffman_tables.
enum SbrHuffmanTable : uint8_t {
    T_HUFFMAN_ENV_1_5DB,
    F_HUFFMAN_ENV_1_5DB,
    T_HUFFMAN_ENV_BAL_1_5DB,
    F_HUFFMAN_ENV_BAL_1_5DB,
    T_HUFFMAN_ENV_3_0DB,
    F_HUFFMAN_ENV_3_0DB,
    T_HUFFMAN_ENV_BAL_3_0DB,
    F_HUFFMAN_ENV_BAL_3_0DB,
    T_HUFFMAN_NOISE_3_0DB,
    T_HUFFMAN_NOISE_BAL_3_0DB,
    SBR_HUFFMAN_TABLES,
};

extern const SbrHuffman sbr_huffman_tables[SBR_HUFFMAN_TABLES];
// QMF bank window c[i] (with the sign flips of its second and fourth quarters).
extern const float sbr_qmf_window[640];
// Noise table V (re, im).
extern const float sbr_noise_table[512][2];
// Gain smoothing filter, by age in slots (0: the current slot).
extern const float sbr_h_smooth[5];
// Limiter's largest gain per bs_limiter_gains.
extern const float sbr_limiter_gains[4];
// k0 offset per output rate group (16, 22.05, 24, 32, 44.1..64, above 64 kHz) and
// bs_start_freq.
extern const int8_t sbr_start_freq_offset[6][16];
