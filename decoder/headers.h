// ADTS, ADIF and program config element readers.
#pragma once

#include <ossel/decoder.h>

#include <cstdint>

#include "decoder/bitreader.h"

struct AdtsHeader {
    uint16_t syncword;
    uint8_t ID;  // 0 MPEG-4, 1 MPEG-2
    uint8_t layer;
    uint8_t protection_absent;
    uint8_t profile;
    uint8_t sampling_frequency_index;
    uint8_t private_bit;
    uint8_t channel_configuration;
    uint8_t original_copy;
    uint8_t home;
    uint8_t emphasis;  // MPEG-4 headers of ADTS_LAYOUT_EMPHASIS only
    uint8_t copyright_identification_bit;
    uint8_t copyright_identification_start;
    uint16_t aac_frame_length;
    uint16_t adts_buffer_fullness;
    uint8_t number_of_raw_data_blocks_in_frame;
    uint16_t crc_check;
};

struct ProgramConfig {
    uint8_t element_instance_tag;
    uint8_t object_type;
    uint8_t sampling_frequency_index;
    uint8_t num_front_channel_elements;
    uint8_t num_side_channel_elements;
    uint8_t num_back_channel_elements;
    uint8_t num_lfe_channel_elements;
    uint8_t num_assoc_data_elements;
    uint8_t num_valid_cc_elements;
    uint8_t mono_mixdown_present;
    uint8_t mono_mixdown_element_number;
    uint8_t stereo_mixdown_present;
    uint8_t stereo_mixdown_element_number;
    uint8_t matrix_mixdown_idx_present;
    uint8_t pseudo_surround_enable;
    uint8_t matrix_mixdown_idx;
    uint8_t front_element_is_cpe[16];
    uint8_t front_element_tag_select[16];
    uint8_t side_element_is_cpe[16];
    uint8_t side_element_tag_select[16];
    uint8_t back_element_is_cpe[16];
    uint8_t back_element_tag_select[16];
    uint8_t lfe_element_tag_select[16];
    uint8_t assoc_data_element_tag_select[16];
    uint8_t cc_element_is_ind_sw[16];
    uint8_t valid_cc_element_tag_select[16];
    uint8_t channels;
    uint8_t comment_field_bytes;
    uint8_t comment_field_data[256];
};

struct AdifHeader {
    uint8_t copyright_id_present;
    uint8_t copyright_id[10];
    uint8_t original_copy;
    uint8_t home;
    uint8_t bitstream_type;
    uint32_t bitrate;
    uint8_t num_program_config_elements;
    uint32_t adif_buffer_fullness;
    ProgramConfig pce;  // the last PCE of the header
};

// Searches up to 768 byte positions for a syncword, then reads the header in the
// given layout. Returns 0, ERR_NO_SYNCWORD, or ERR_DATA_EXHAUSTED when the data ends
// inside a syncword.
OsselError adts_frame(AdtsHeader* header, BitReader* r, OsselAdtsLayout layout);

// Reads the whole ADIF header, its PCEs included (the reader stands on "ADIF").
void adif_header(AdifHeader* header, BitReader* r);

// Reads one program config element; returns 0.
OsselError program_config_element(ProgramConfig* pce, BitReader* r);
