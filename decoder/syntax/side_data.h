// Side data of an individual channel stream: sections, scale factors, pulses, TNS and
// long-term prediction data.
#pragma once

#include <ossel/decoder.h>

#include <cstdint>

#include "decoder/bitreader.h"
#include "decoder/syntax/ics.h"

// Reads the section data of every group. Returns 0, or ERR_SECTION_DATA when a
// section runs past max_sfb or a group needs more than MAX_SECTIONS sections.
OsselError read_section_data(IcStream* ics, BitReader* r);

// Reads scale factors, intensity positions and noise energies. Returns 0,
// ERR_INVALID_CODEBOOK, ERR_NEGATIVE_SCALEFACTOR or ERR_SCALEFACTOR_HUFFMAN.
OsselError decode_scale_factors(IcStream* ics, BitReader* r);

// Reads pulse data.
void read_pulse_data(PulseInfo* pul, BitReader* r);

// Adds the pulses to a long window's quantised spectrum. Returns 0, or
// ERR_PULSE_POSITION when a pulse lies outside the coded bands' spectrum.
OsselError apply_pulses(const IcStream* ics, int16_t* spectrum);

// Reads TNS data for the stream's window sequence.
void read_tns_data(const IcStream* ics, TnsInfo* tns, BitReader* r);

// Reads long-term prediction data (lag, gain index, band flags) for object_type.
void read_ltp_data(const IcStream* ics, LtpInfo* ltp, BitReader* r, OsselObjectType object_type);
