// Public interface of the Ossel AAC decoder: a single-precision decoder of raw AAC
// streams (ADTS, ADIF, headerless raw data blocks) for the Main, LC, LTP and the
// error-resilient LC, LTP and Low Delay object types, and HE-AAC (an LC core with
// spectral band replication, output at twice the core's rate).
//
// Calling order: decoder_open; optionally decoder_get_configuration /
// decoder_set_configuration; decoder_init once; decoder_decode once per frame;
// decoder_close. A handle is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// Opaque per-stream decoder state; see decoder_open.
struct DecoderHandle;

// Largest channel number a handle serves (channels are numbered in element order).
constexpr int MAX_CHANNELS = 64;

// Audio object types of ISO/IEC 14496-3 the decoder knows by number.
enum ObjectType : uint8_t {
    MAIN = 0,
    LC = 1,
    SSR = 2,
    LTP = 3,
    // A headerless stream of these is an LC core with spectral band replication (HE-AAC)
    // or with parametric stereo too (HE-AAC v2): decoded at twice the configured rate.
    HE_AAC = 5,
    ER_LC = 17,
    ER_LTP = 19,
    LD = 23,
    HE_AAC_V2 = 29,
};

// PCM formats decoder_decode can return (DecoderConfiguration::output_format).
enum OutputFormat : uint8_t {
    FMT_16BIT = 1,  // signed 16-bit
    FMT_24BIT = 2,  // 24-bit value in a signed 32-bit word
    FMT_32BIT = 3,  // signed 32-bit
    FMT_FLOAT = 4,  // 32-bit float, full scale 1.0
};

// Layout of MPEG-4 (ID 0) ADTS headers: older encoders write a two-bit emphasis
// field after `home`, current ones do not. MPEG-2 headers are the same in both.
enum AdtsLayout : uint8_t {
    ADTS_LAYOUT_EMPHASIS = 0,     // 58-bit MPEG-4 header (the default when a stream cannot tell)
    ADTS_LAYOUT_NO_EMPHASIS = 1,  // 56-bit MPEG-4 header, as written today
};

// Error codes carried in FrameInfo::error; decoder_error_message gives their texts.
enum DecoderError : uint8_t {
    ERR_NONE = 0,
    ERR_GAIN_CONTROL = 1,
    ERR_PULSE_IN_SHORT_BLOCK = 2,
    ERR_INVALID_CODEBOOK = 3,
    ERR_NEGATIVE_SCALEFACTOR = 4,
    ERR_NO_SYNCWORD = 5,
    ERR_COUPLING = 6,
    ERR_ER_CHANNEL_CONFIGURATION = 7,
    ERR_ER_SCALEFACTOR = 8,
    ERR_SCALEFACTOR_HUFFMAN = 9,
    ERR_SPECTRAL_HUFFMAN = 10,
    ERR_NONEXISTENT_CODEBOOK = 11,
    ERR_DATA_EXHAUSTED = 12,
    ERR_TOO_MANY_ELEMENTS = 13,
    ERR_TOO_MANY_CHANNELS = 14,
    ERR_MAX_SFB = 15,
    ERR_SECTION_DATA = 16,
    ERR_PULSE_POSITION = 17,
    ERR_ESCAPE = 18,
    ERR_SAMPLE_RATE_INDEX = 19,
    ERR_OUT_OF_MEMORY = 20,
    ERR_NOT_INITIALISED = 21,
    ERR_LTP_LAG = 22,
    ERR_LAST = ERR_LTP_LAG,
};

// Caller-settable configuration, held inside the handle.
struct DecoderConfiguration {
    uint8_t default_object_type;    // object type of a headerless stream (default MAIN)
    uint32_t default_sample_rate;   // Hz, of a headerless stream's core (default 44100)
    uint8_t output_format;          // an OutputFormat; other values leave the buffer as it was
    uint8_t channel_configuration;  // channel configuration of a headerless stream (default 1)
};

// Result of one decoder_decode call.
struct FrameInfo {
    uint32_t bytes_consumed;  // input bytes taken by the frame, header included; 0 on failure
    uint32_t samples;         // samples over all channels; 0 for the first frame and on failure
    uint8_t channels;         // channels in the PCM (a mono core with SBR gives 2); 0 on failure
    uint8_t error;            // a DecoderError
};

// What decoder_init learnt about the stream; see decoder_get_stream_info.
struct DecoderStreamInfo {
    uint8_t adts_header_present;    // 1: every frame carries an ADTS header
    uint8_t adif_header_present;    // 1: the stream opened with an ADIF header
    uint8_t adts_layout;            // AdtsLayout used for MPEG-4 headers
    uint8_t sf_index;               // sampling frequency index, 0..11
    uint8_t object_type;            // ObjectType
    uint8_t channel_configuration;  // channel count reported by decoder_init
    uint16_t frame_length;          // PCM samples per channel per frame: 1024, 512 for LD,
                                    // 2048 with SBR
    uint32_t frame;                 // frames decoded successfully so far
    // Spectral band replication: 1 when the stream carries it (object type 5 or 29, or
    // found in the first decoded frame of an LC stream). Output is then at twice the core
    // rate, and a mono core gives two equal channels (parametric stereo may start in any
    // frame). Known from decoder_init for headerless streams, otherwise from the first
    // decoded frame on (which yields no samples): open the output after it.
    uint8_t sbr_present;
    uint8_t ps_present;       // 1 once parametric stereo data was seen
    uint8_t output_channels;  // channels of the PCM; 0 until known
    uint32_t sample_rate;     // Hz of the PCM (twice the core rate with SBR); 0 before init
};

// The sampling frequency table, indexed by SampleRateIndex 0..11.
extern const uint32_t sample_rates[12];

// Maps a rate in Hz to the nearest SampleRateIndex (never fails).
uint8_t sample_rate_to_index(uint32_t rate);

// Returns true for the object types the decoder decodes (0, 1, 3, 5, 17, 19, 23, 29).
bool object_type_supported(uint8_t object_type);

// Creates a handle with the default configuration; null when memory runs out.
DecoderHandle* decoder_open();

// Returns the handle's own configuration record (read it, or fill a copy for
// decoder_set_configuration).
DecoderConfiguration* decoder_get_configuration(DecoderHandle* handle);

// Copies the configuration into the handle; always returns 1. Values are checked
// later: an unsupported object type at decoder_init, an unknown output format as
// unconverted output.
uint8_t decoder_set_configuration(DecoderHandle* handle, const DecoderConfiguration* config);

// Reads the first bytes of a stream (buffer may be null, length the bytes readable
// from it) and sets the handle's stream parameters. Reports the sampling rate and
// channel count (of the PCM where known: twice the rate and at least 2 channels for a
// headerless stream of object type 5 or 29; for other streams the core's, until the
// first frame tells whether SBR is present, see DecoderStreamInfo). Returns the header
// bytes to skip before the first frame, or -1
// when the stream's object type or sampling frequency index is not supported, memory
// runs out, or the handle was initialised before (a second call changes nothing).
int32_t decoder_init(DecoderHandle* handle, const uint8_t* buffer, size_t length,
                     uint32_t* sample_rate, uint8_t* channels);

// Decodes one frame starting at buffer, reading at most length bytes. Returns the
// handle's interleaved PCM buffer (valid until the next call or decoder_close), or
// null when the frame failed; info is always filled. A failed frame leaves the
// handle usable for the next one.
void* decoder_decode(DecoderHandle* handle, FrameInfo* info, const uint8_t* buffer, size_t length);

// Frees the handle and everything it owns; a null handle is ignored.
void decoder_close(DecoderHandle* handle);

// Returns the constant English text of an error code; "Unknown error" above the last.
const char* decoder_error_message(uint8_t code);

// Returns the stream parameters decoder_init set (all zero before it ran).
DecoderStreamInfo decoder_get_stream_info(const DecoderHandle* handle);

// Decides the ADTS header layout of the stream whose first header starts at data: the
// layout under which the chain of aac_frame_length values lands on the next syncword (or
// on the end of the data) for more of the first frames within length bytes. MPEG-2
// streams, ties, and data that holds no ADTS header give ADTS_LAYOUT_EMPHASIS.
uint8_t adts_detect_layout(const uint8_t* data, size_t length);

// Returns aac_frame_length of the ADTS header at data under the given layout, or 0
// when length is below 7 bytes or no syncword starts there.
uint32_t adts_frame_length(const uint8_t* data, size_t length, uint8_t layout);

// Where the frame after the ADTS frame at data begins, as an offset from data, given the
// bytes_consumed decoder_decode reported for it and length readable bytes. The header's
// aac_frame_length is taken when it is longer than what the decoder took (padding after
// the raw data) and ends at the end of the data or on the next syncword; otherwise, a
// corrupt length included, the frame ends where the decoder stopped. Returns
// bytes_consumed (0 for a failed frame) whenever the header cannot be trusted. A caller
// that reads through a window must hold at least aac_frame_length + 2 bytes in it while
// more data follows, so that the answer does not depend on the window's size.
uint32_t adts_next_frame_offset(const uint8_t* data, size_t length, uint32_t bytes_consumed,
                                uint8_t layout);

// Output order of decoded channels in the standard speaker order. For channel
// configurations 3 to 7 (element order C, L, R, ...) fills order[i] with the decoder
// channel that goes to output position i and returns the speaker mask; for other
// configurations, or when channels does not match the configuration, fills the
// identity order and returns 0 (mono 0x4, stereo 0x3). order needs channels entries.
uint32_t decoder_speaker_order(uint8_t channel_configuration, uint8_t channels, uint8_t* order);
