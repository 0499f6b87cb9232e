// Public interface of the Ossel AAC decoder: a single-precision decoder of raw AAC
// streams (ADTS, ADIF, headerless raw data blocks) for the Main, LC, LTP and the
// error-resilient LC, LTP and Low Delay object types, and HE-AAC (an LC core with
// spectral band replication, output at twice the core's rate).
//
// Every name here starts with ossel_ / Ossel / OSSEL_. Named values are scoped
// enumerations with a one-byte underlying type (OsselError::NO_SYNCWORD), and the records'
// fields carry those types. Being a byte, a field can still hold a value no name covers
// (an output format of 9, which leaves the PCM unconverted; an error code of a later
// version): such values are made, and printed or used as an index, through an explicit
// cast to or from uint8_t.
//
// Calling order: ossel_decoder_open; optionally ossel_decoder_get_configuration /
// ossel_decoder_set_configuration; ossel_decoder_init once; ossel_decoder_decode once
// per frame (ossel_decoder_reset before the first frame after a jump in the stream);
// ossel_decoder_close. A handle is used by one thread at a time; different
// handles may be used on different threads at once.
//
// Ownership: the caller owns the handle from ossel_decoder_open to ossel_decoder_close
// and every input buffer (read only during the call that receives it); the handle owns
// the PCM buffer ossel_decoder_decode returns.
#pragma once

#include <ossel/adts.h>

#include <cstddef>
#include <cstdint>

// Opaque per-stream decoder state; see ossel_decoder_open.
struct OsselDecoderHandle;

// Largest channel number a handle serves (channels are numbered in element order).
constexpr int OSSEL_MAX_CHANNELS = 64;

// The decoder's object type numbers. Two numberings meet here, as the streams bring
// them: MAIN to LTP are the two-bit `profile` of ADTS and ADIF headers (the audio object
// type of ISO/IEC 14496-3 minus one: profile 1, LC, is audio object type 2); the
// error-resilient ones, which no ADTS or ADIF header can announce and which a caller
// sets through default_object_type, keep their audio object type numbers (17, 19, 23).
enum class OsselObjectType : uint8_t {
    MAIN = 0,  // profile 0, audio object type 1
    LC = 1,    // profile 1, audio object type 2
    SSR = 2,   // profile 2, audio object type 3 (not decoded)
    LTP = 3,   // profile 3, audio object type 4
    // An LC core with spectral band replication (HE-AAC), and with parametric stereo
    // too (HE-AAC v2): a headerless stream of these decodes at twice the configured
    // rate. Audio object type numbers, like the error-resilient ones.
    HE_AAC = 5,
    ER_LC = 17,
    ER_LTP = 19,
    LD = 23,
    HE_AAC_V2 = 29,
};

// PCM formats ossel_decoder_decode can return (OsselDecoderConfiguration::output_format).
enum class OsselOutputFormat : uint8_t {
    S16 = 1,  // signed 16-bit
    S24 = 2,  // 24-bit value in a signed 32-bit word
    S32 = 3,  // signed 32-bit
    F32 = 4,  // 32-bit float, full scale 1.0
};

// Error codes carried in OsselFrameInfo::error; ossel_error_message gives their texts.
enum class OsselError : uint8_t {
    NONE = 0,
    GAIN_CONTROL = 1,
    PULSE_IN_SHORT_BLOCK = 2,
    INVALID_CODEBOOK = 3,
    NEGATIVE_SCALEFACTOR = 4,
    NO_SYNCWORD = 5,
    COUPLING = 6,
    ER_CHANNEL_CONFIGURATION = 7,
    ER_SCALEFACTOR = 8,
    SCALEFACTOR_HUFFMAN = 9,
    SPECTRAL_HUFFMAN = 10,
    NONEXISTENT_CODEBOOK = 11,
    DATA_EXHAUSTED = 12,
    TOO_MANY_ELEMENTS = 13,
    TOO_MANY_CHANNELS = 14,
    MAX_SFB_TOO_LARGE = 15,
    SECTION_DATA = 16,
    PULSE_POSITION = 17,
    ESCAPE = 18,
    SAMPLE_RATE_INDEX = 19,
    OUT_OF_MEMORY = 20,
    NOT_INITIALISED = 21,
    LTP_LAG = 22,
    LAST = LTP_LAG,
};

// Caller-settable configuration, held inside the handle.
struct OsselDecoderConfiguration {
    OsselObjectType default_object_type;  // of a headerless stream (default MAIN)
    uint32_t default_sample_rate;         // Hz, of a headerless stream's core (default 44100)
    OsselOutputFormat output_format;      // a value no name covers leaves the buffer as it was
    uint8_t channel_configuration;  // channel configuration of a headerless stream (default 1)
};

// Result of one ossel_decoder_decode call.
struct OsselFrameInfo {
    uint32_t bytes_consumed;  // input bytes taken by the frame, header included; 0 on failure
    uint32_t samples;         // samples over all channels; 0 for the first frame and on failure
    uint8_t channels;         // channels in the PCM (a mono core with SBR gives 2); 0 on failure
    OsselError error;
};

// What ossel_decoder_init learnt about the stream; see ossel_decoder_get_stream_info.
struct OsselStreamInfo {
    uint8_t adts_header_present;  // 1: every frame carries an ADTS header
    uint8_t adif_header_present;  // 1: the stream opened with an ADIF header
    OsselAdtsLayout adts_layout;  // used for MPEG-4 headers
    uint8_t sf_index;             // sampling frequency index, 0..11
    OsselObjectType object_type;
    uint8_t channel_configuration;  // the core's channel count (from the header or the
                                    // configuration)
    uint16_t frame_length;          // PCM samples per channel per frame: 1024, 512 for LD,
                                    // 2048 with SBR
    uint32_t frame;                 // frames decoded successfully so far
    // Spectral band replication: 1 when the stream carries it (object type 5 or 29, or
    // found in the first decoded frame of an LC stream). The PCM is then at twice the
    // core rate, and a mono core gives two equal channels (parametric stereo may start in
    // any frame). Known from ossel_decoder_init for headerless streams, otherwise from the
    // first decoded frame on (which yields no samples): open the output after it.
    uint8_t sbr_present;
    uint8_t ps_present;       // 1 once parametric stereo data was seen
    uint8_t output_channels;  // channels of the PCM; 0 until known
    uint32_t sample_rate;     // Hz of the PCM (twice the core rate with SBR); 0 before init
};

// The sampling frequency table, indexed by sampling frequency index 0..11.
extern const uint32_t ossel_sample_rates[12];

// Maps a rate in Hz to the nearest sampling frequency index (never fails).
uint8_t ossel_sample_rate_to_index(uint32_t rate);

// Returns true for the object types the decoder decodes (0, 1, 3, 5, 17, 19, 23, 29).
bool ossel_object_type_supported(OsselObjectType object_type);

// Creates a handle with the default configuration; null when memory runs out.
OsselDecoderHandle* ossel_decoder_open();

// Returns the handle's own configuration record (read it, or fill a copy for
// ossel_decoder_set_configuration).
OsselDecoderConfiguration* ossel_decoder_get_configuration(OsselDecoderHandle* handle);

// Copies the configuration into the handle; always returns 1. Values are checked
// later: an unsupported object type at ossel_decoder_init, an unknown output format as
// unconverted output.
uint8_t ossel_decoder_set_configuration(OsselDecoderHandle* handle,
                                        const OsselDecoderConfiguration* config);

// Reads the first bytes of a stream (buffer may be null, length the bytes readable
// from it) and sets the handle's stream parameters. Reports the sampling rate and
// channel count (of the PCM where known: twice the rate and at least 2 channels for a
// headerless stream of object type 5 or 29; for other streams the core's, until the first
// frame tells whether SBR is present, see OsselStreamInfo). Returns the header bytes to
// skip before the first frame, or -1
// when the stream's object type or sampling frequency index is not supported, memory
// runs out, or the handle was initialised before (a second call changes nothing).
int32_t ossel_decoder_init(OsselDecoderHandle* handle, const uint8_t* buffer, size_t length,
                           uint32_t* sample_rate, uint8_t* channels);

// Decodes one frame starting at buffer, reading at most length bytes. Returns the
// handle's interleaved PCM buffer (valid until the next call or ossel_decoder_close), or
// null when the frame failed; info is always filled. A failed frame leaves the
// handle usable for the next one.
void* ossel_decoder_decode(OsselDecoderHandle* handle, OsselFrameInfo* info, const uint8_t* buffer,
                           size_t length);

// Sets the order of the channels in the PCM ossel_decoder_decode returns for frames of
// exactly channels channels: output channel i carries decoder channel order[i] (element
// order), e.g. the order ossel_speaker_order fills. The conversion to PCM takes the
// channels in that order, so reordering costs nothing. Frames of another channel count,
// and every frame after a call with channels 0 (or order null), keep element order.
// Returns 1, or 0 (changing nothing) for a null handle, channels above OSSEL_MAX_CHANNELS
// or an entry not below channels. May be called at any time; applies from the next frame.
uint8_t ossel_decoder_set_channel_order(OsselDecoderHandle* handle, const uint8_t* order,
                                        uint8_t channels);

// Prepares an initialised handle for a frame that does not follow the last one decoded
// (a seek). Keeps the stream parameters ossel_decoder_init set, the configuration, the
// channel order, the dynamic range data last received, whether the stream carries SBR and
// parametric stereo, and each element's last valid SBR header with its frequency tables,
// so the high band is rebuilt from the next frame on without waiting for a header. Keeps
// too the last envelope, noise floor and stereo parameter values, which the next frames'
// differences in time refer to (near the true ones, where zeros would leave the levels
// wrong until a frame coded in frequency), and the filter bank's overlap: the next decoded
// frame yields its samples (unlike a fresh handle's first frame), its first half a
// cross-fade from the last frame's tail. Clears prediction and long-term prediction state,
// the noise substitution generator (back to its start), SBR's QMF histories, high band
// buffers, chirp, smoothing, noise and sinusoid state, and the parametric stereo filters
// and mixing history. The frames after the next equal a fresh handle's (HE-AAC: near the
// continuous decode's, as the QMF banks fill). Returns OsselError::NONE, or
// OsselError::NOT_INITIALISED (changing nothing) for a null handle or one
// ossel_decoder_init has not set up. Same thread rule as ossel_decoder_decode.
OsselError ossel_decoder_reset(OsselDecoderHandle* handle);

// Frees the handle and everything it owns; a null handle is ignored.
void ossel_decoder_close(OsselDecoderHandle* handle);

// Returns the constant English text of an error code; "Unknown error" above the last.
const char* ossel_error_message(OsselError code);

// Returns the stream parameters ossel_decoder_init set (all zero before it ran).
OsselStreamInfo ossel_decoder_get_stream_info(const OsselDecoderHandle* handle);

// Output order of decoded channels in the standard speaker order. For channel
// configurations 3 to 7 (element order C, L, R, ...) fills order[i] with the decoder
// channel that goes to output position i and returns the speaker mask; for other
// configurations, or when channels does not match the configuration, fills the
// identity order and returns 0 (mono 0x4, stereo 0x3). order needs channels entries.
uint32_t ossel_speaker_order(uint8_t channel_configuration, uint8_t channels, uint8_t* order);
