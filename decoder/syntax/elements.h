// Readers of the channel-carrying syntax elements (single channel, LFE, channel pair),
// of the individual channel stream and its stream info, and of the data stream and
// fill elements. Each returns 0 or a DecoderError code.
#pragma once

#include <ossel/decoder.h>

#include <cstdint>

#include "decoder/bitreader.h"
#include "decoder/drc.h"
#include "decoder/syntax/ics.h"

struct QuantisationTables;

// Where the readers may put a long-window stream's spectrum: dequantised and scaled floats
// go to spec[i] for the element's stream i, written by the spectral reader as it decodes
// (read_spectral_data_dequantised), the stream's spectrum_dequantised then set. Streams of
// short windows, and those with pulses, go to the quantised spectrum as without it.
struct SpectrumOutput {
    float* spec[2];
    const QuantisationTables* tables;
};

// The element readers fill the quantised spectrum (frame_length values per stream), or
// with out given the float spectrum where it applies (see SpectrumOutput).
OsselError read_single_channel_element(SyntaxElement* element, BitReader* r, int16_t* spectrum,
                                       uint8_t sf_index, OsselObjectType object_type,
                                       uint16_t frame_length, const SpectrumOutput* out = nullptr);

OsselError read_channel_pair_element(SyntaxElement* element, BitReader* r, int16_t* spectrum1,
                                     int16_t* spectrum2, uint8_t sf_index,
                                     OsselObjectType object_type, uint16_t frame_length,
                                     const SpectrumOutput* out = nullptr);

OsselError read_individual_channel_stream(SyntaxElement* element, BitReader* r, IcStream* ics,
                                          int16_t* spectrum, uint8_t sf_index,
                                          OsselObjectType object_type, uint16_t frame_length,
                                          const SpectrumOutput* out = nullptr);

// Reads ics_info; ERR_MAX_SFB when max_sfb exceeds the band table in use.
OsselError read_ics_info(IcStream* ics, BitReader* r, uint8_t common_window, uint8_t sf_index,
                         OsselObjectType object_type, uint16_t frame_length);

// Sets window groups and band offsets from window_sequence and scale_factor_grouping.
OsselError compute_window_grouping(IcStream* ics, uint8_t sf_index, OsselObjectType object_type,
                                   uint16_t frame_length);

// Skips a data stream element; returns its byte count.
uint32_t read_data_stream_element(BitReader* r);

// Reads a fill element, storing dynamic range data in drc; returns 0.
OsselError read_fill_element(BitReader* r, DrcInfo* drc);

// Reads one extension payload of a fill element with bytes_left bytes; returns the
// bytes it consumed.
uint32_t read_extension_payload(BitReader* r, DrcInfo* drc, uint32_t bytes_left);

uint32_t read_dynamic_range_info(BitReader* r, DrcInfo* drc);
uint32_t read_excluded_channels(BitReader* r, DrcInfo* drc);
