// ADTS headers at the byte level: the syncword, the header fields, the frame length under
// either MPEG-4 header layout, the layout decision and the next frame's offset. The
// decoder reads every frame's header through these; so do the plug-in's frame reader and
// scanner, so that all of them agree on every stream. Plain functions over bytes: any
// thread, no state; every call reads only the length bytes it is given.
// Named values are scoped enumerations of one byte, as in <ossel/decoder.h> (see its top).
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of an ADTS header without its CRC field (56 bits, 58 with emphasis, rounded up
// the shorter way: the frame length lies within them). Also the shortest frame.
constexpr size_t OSSEL_ADTS_HEADER_BYTES = 7;
// Byte positions ossel_decoder_decode searches for a frame's syncword before it fails the
// frame with OsselError::NO_SYNCWORD: trailing bytes no longer than this that hold no
// frame (padding, a tag) end an ADTS stream.
constexpr size_t OSSEL_ADTS_SYNC_SEARCH_BYTES = 768;
// Largest aac_frame_length the 13-bit field can give.
constexpr uint32_t OSSEL_ADTS_MAX_FRAME_BYTES = 8191;

// Layout of MPEG-4 (ID 0) ADTS headers: older encoders write a two-bit emphasis
// field after `home`, current ones do not. MPEG-2 headers are the same in both.
enum class OsselAdtsLayout : uint8_t {
    EMPHASIS = 0,     // 58-bit MPEG-4 header (the default when a stream cannot tell)
    NO_EMPHASIS = 1,  // 56-bit MPEG-4 header, as written today
};

// The fields of one ADTS header, in stream order, with the standard's names.
struct OsselAdtsHeader {
    uint8_t ID;  // 0 MPEG-4, 1 MPEG-2
    uint8_t layer;
    uint8_t protection_absent;  // 0: a 16-bit crc_check follows the header
    uint8_t profile;            // object type numbers 0..3 (see OsselObjectType)
    uint8_t sampling_frequency_index;
    uint8_t private_bit;
    uint8_t channel_configuration;
    uint8_t original_copy;
    uint8_t home;
    uint8_t emphasis;  // read only when the header carries the field
    uint8_t copyright_identification_bit;
    uint8_t copyright_identification_start;
    uint16_t aac_frame_length;
    uint16_t adts_buffer_fullness;
    uint8_t number_of_raw_data_blocks_in_frame;
    uint16_t crc_check;   // read only when protection_absent is 0
    uint8_t header_bits;  // bits from the syncword to the raw data: 56 or 58, +16 for the CRC
};

// Returns true when the 12-bit syncword 0xFFF starts at data (at least 2 bytes readable).
bool ossel_adts_sync_at(const uint8_t* data, size_t length);

// Returns true when the header starting with the bytes at data carries the two-bit
// emphasis field under layout: an MPEG-4 header (ID 0) in OsselAdtsLayout::EMPHASIS.
// data needs 2 bytes.
bool ossel_adts_emphasis_field(const uint8_t* data, OsselAdtsLayout layout);

// Reads the ADTS header at data into header; emphasis_field says whether it carries the
// emphasis field (ossel_adts_emphasis_field, or a caller's own rule). Bytes at or past
// length read as zero. Returns false (header untouched) when no syncword starts at data.
bool ossel_adts_read_header(const uint8_t* data, size_t length, bool emphasis_field,
                            OsselAdtsHeader* header);

// Returns aac_frame_length of the ADTS header at data under the given layout, or 0
// when length is below 7 bytes or no syncword starts there.
uint32_t ossel_adts_frame_length(const uint8_t* data, size_t length, OsselAdtsLayout layout);

// Decides the ADTS header layout of the stream whose first header starts at data: the
// layout under which the chain of aac_frame_length values lands on the next syncword (or
// on the end of the data) for more of the first frames within length bytes. MPEG-2
// streams, ties, and data that holds no ADTS header give OsselAdtsLayout::EMPHASIS.
OsselAdtsLayout ossel_adts_detect_layout(const uint8_t* data, size_t length);

// Where the frame after the ADTS frame at data begins, as an offset from data, given the
// bytes_consumed ossel_decoder_decode reported for it and length readable bytes. The
// header's aac_frame_length is taken when it is longer than what the decoder took (padding
// after the raw data) and ends at the end of the data or on the next syncword; otherwise,
// a corrupt length included, the frame ends where the decoder stopped. Returns
// bytes_consumed (0 for a failed frame) whenever the header cannot be trusted. A caller
// that reads through a window must hold at least aac_frame_length + 2 bytes in it while
// more data follows, so that the answer does not depend on the window's size.
uint32_t ossel_adts_next_frame_offset(const uint8_t* data, size_t length, uint32_t bytes_consumed,
                                      OsselAdtsLayout layout);
