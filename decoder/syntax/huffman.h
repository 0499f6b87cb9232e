// Huffman decoding of scale factor differences and quantised spectra.
#pragma once

#include <ossel/decoder.h>

#include <cstdint>

#include "decoder/bitreader.h"
#include "decoder/syntax/ics.h"

struct QuantisationTables;

// Decodes one scale factor codeword; returns its index 0..120, or -1 when the code
// tree walk fails (the caller reports ERR_SCALEFACTOR_HUFFMAN).
int decode_scale_factor_codeword(BitReader* r);

// Clears the frame_length values of spectrum and fills them from the spectral data of
// the stream's sections (grouped, band-interleaved order for short windows). Returns
// 0, ERR_SPECTRAL_HUFFMAN, ERR_NONEXISTENT_CODEBOOK or ERR_ESCAPE.
OsselError read_spectral_data(const IcStream* ics, BitReader* r, int16_t* spectrum,
                              uint16_t frame_length);

// read_spectral_data followed by inverse quantisation and scale factor gains for a long
// window (one window, one group), in one pass: each codeword's values go straight into
// spec (frame_length floats) as sign(q) |q|^(4/3) times their band's gain, and the lines
// of bands without spectral data and above the coded bands are zeroed: the floats
// dequantise_and_scale makes of read_spectral_data's values. Returns the errors of
// read_spectral_data, and OsselError::SECTION_DATA for a stream of short windows.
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
