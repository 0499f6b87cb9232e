// Decoder handle lifecycle, configuration, error texts and the sampling rate table.
#include <ossel/decoder.h>

#include <cstdlib>
#include <cstring>

#include "decoder/aligned_memory.h"
#include "decoder/dsp/stereo.h"
#include "decoder/entry_point.h"
#include "decoder/handle.h"

// The public records keep their sizes: each enumeration field is one byte, as the bytes
// they replaced were.
static_assert(sizeof(OsselDecoderConfiguration) == 12);
static_assert(sizeof(OsselFrameInfo) == 12);
static_assert(sizeof(OsselStreamInfo) == 20);
static_assert(sizeof(OsselAdtsHeader) == 22);

// Indexed by the values ossel_sample_rate_to_index returns, so the two must change together.
const uint32_t ossel_sample_rates[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                         24000, 22050, 16000, 12000, 11025, 8000};

OSSEL_ENTRY_POINT uint8_t ossel_sample_rate_to_index(uint32_t rate)
{
    // Lower edges of the standard's frequency range of each index, from the top.
    static const uint32_t thresholds[11] = {92017, 75132, 55426, 46009, 37566, 27713,
                                            23004, 18783, 13856, 11502, 9391};
    // The edges fall from entry to entry, so the first one the rate reaches gives the index: 44100
    // misses 46009 at 3 and reaches 37566 at 4, where ossel_sample_rates holds 44100.
    for (uint8_t i = 0; i < 11; ++i) {
        if (rate >= thresholds[i]) return i;
    }
    // Rates below 9391, zero included, share the last index, so the result always fits
    // ossel_sample_rates.
    return 11;
}

OSSEL_ENTRY_POINT bool ossel_object_type_supported(OsselObjectType object_type)
{
    switch (object_type) {
        case OsselObjectType::MAIN:
        case OsselObjectType::LC:
        case OsselObjectType::LTP:
        case OsselObjectType::ER_LC:
        case OsselObjectType::ER_LTP:
        case OsselObjectType::LD:
        case OsselObjectType::HE_AAC:
        case OsselObjectType::HE_AAC_V2:
            return true;
        default:
            return false;
    }
}

OSSEL_ENTRY_POINT OsselDecoderHandle* ossel_decoder_open()
{
    // The zeroing matters beyond the defaults below: reset and close tell by a null pointer which
    // buffers exist, and reset refuses the handle until initialised is set.
    auto* h = static_cast<OsselDecoderHandle*>(std::calloc(1, sizeof(OsselDecoderHandle)));
    if (h == nullptr) return nullptr;
    h->config.default_object_type = OsselObjectType::MAIN;
    h->config.default_sample_rate = 44100;
    h->config.output_format = OsselOutputFormat::S16;
    h->config.channel_configuration = 1;
    h->frame_length = 1024;
    drc_init(&h->drc, 1.0f, 1.0f);
    h->pns_state = PNS_SEED;
    // Borrowed, not owned: ossel_decoder_close leaves these tables alone.
    h->quantisation = &quantisation_tables();
    return h;
}

OSSEL_ENTRY_POINT OsselDecoderConfiguration* ossel_decoder_get_configuration(
    OsselDecoderHandle* handle)
{
    // Points into the handle itself, so writes through it change the configuration directly, and
    // it dangles after ossel_decoder_close.
    return &handle->config;
}

OSSEL_ENTRY_POINT uint8_t ossel_decoder_set_configuration(OsselDecoderHandle* handle,
                                                          const OsselDecoderConfiguration* config)
{
    // Nothing is checked here, and both pointers must be non-null. Passing back the record from
    // ossel_decoder_get_configuration just copies each field onto itself.
    handle->config.default_object_type = config->default_object_type;
    handle->config.default_sample_rate = config->default_sample_rate;
    handle->config.output_format = config->output_format;
    handle->config.channel_configuration = config->channel_configuration;
    return 1;
}

OSSEL_ENTRY_POINT uint8_t ossel_decoder_set_channel_order(OsselDecoderHandle* handle,
                                                          const uint8_t* order, uint8_t channels)
{
    if (handle == nullptr || channels > OSSEL_MAX_CHANNELS) return 0;
    // A null order drops the stored one: the count becomes 0 and neither loop runs.
    if (order == nullptr) channels = 0;
    // Every entry is tested before the first is stored, so a refused order leaves the previous one
    // intact. Only the range counts: for two channels {0, 2} fails, while {0, 0} passes.
    for (int i = 0; i < channels; ++i) {
        if (order[i] >= channels) return 0;
    }
    for (int i = 0; i < channels; ++i) handle->channel_order[i] = order[i];
    handle->channel_order_count = channels;
    return 1;
}

// Clears state carried from frame to frame but keeps the configuration, stream parameters and
// buffers. A null or uninitialised handle is refused before anything is touched.
OSSEL_ENTRY_POINT OsselError ossel_decoder_reset(OsselDecoderHandle* handle)
{
    if (handle == nullptr || !handle->initialised) return OsselError::NOT_INITIALISED;
    const uint16_t n = handle->frame_length;
    // The overlap and window shapes stay: the next frame cross-fades from the last one's
    // tail instead of starting from silence.
    for (int ch = 0; ch < OSSEL_MAX_CHANNELS; ++ch) {
        if (handle->pred_state[ch] != nullptr) reset_all_predictors(handle->pred_state[ch], n);
        if (handle->lt_pred_state[ch] != nullptr) {
            // The history spans four frame lengths: 4096 floats for n = 1024.
            std::memset(handle->lt_pred_state[ch], 0, 4 * size_t(n) * sizeof(float));
        }
        if (handle->sbr_channels[ch] != nullptr) sbr_channel_restart(handle->sbr_channels[ch]);
        handle->ltp_lag[ch] = 0;
    }
    handle->pns_state = PNS_SEED;
    if (handle->sbr_ps != nullptr) ps_state_reset(&handle->sbr_ps->state);
    return OsselError::NONE;
}

OSSEL_ENTRY_POINT void ossel_decoder_close(OsselDecoderHandle* handle)
{
    if (handle == nullptr) return;
    for (int ch = 0; ch < OSSEL_MAX_CHANNELS; ++ch) {
        // Blocks from aligned_calloc must go back through aligned_free, since std::free would get
        // an address malloc never returned. Both ignore null, so a handle closed before its
        // buffers exist takes the same path.
        aligned_free(handle->overlap[ch]);
        aligned_free(handle->time_out[ch]);
        std::free(handle->pred_state[ch]);
        aligned_free(handle->lt_pred_state[ch]);
        aligned_free(handle->frame_quantised[ch]);
        aligned_free(handle->frame_coefficients[ch]);
        std::free(handle->sbr_channels[ch]);
        std::free(handle->sbr_out[ch]);
    }
    for (SyntaxElement* element : handle->frame_elements) std::free(element);
    for (SbrElement* e : handle->sbr_elements) std::free(e);
    // Runs before the std::free below, because it still needs the record that call releases.
    if (handle->sbr_scratch != nullptr) sbr_scratch_free(handle->sbr_scratch);
    std::free(handle->sbr_scratch);
    std::free(handle->sbr_ps);
    // The filter bank record lies inside the handle, so it gets no std::free of its own and must
    // be dealt with before the handle goes.
    filter_bank_free(&handle->fb);
    aligned_free(handle->sample_buffer);
    std::free(handle);
}

OSSEL_ENTRY_POINT const char* ossel_error_message(OsselError code)
{
    // The position is the error code, so the strings must follow the order of OsselError. A
    // surplus string stops the build, while a code left without one would return null.
    static const char* const messages[uint8_t(OsselError::LAST) + 1] = {
        "No error",
        "Gain control not yet implemented",
        "Pulse coding not allowed in short blocks",
        "Invalid huffman codebook",
        "Negative scalefactor found, should be impossible",
        "Unable to find ADTS syncword",
        "Channel coupling not yet implemented",
        "Channel configuration not allowed in error resilient frame",
        "Bit error in error resilient scalefactor decoding",
        "Error decoding huffman scalefactor (bitstream error)",
        "Error decoding huffman codeword (bitstream error)",
        "Non existent huffman codebook number found",
        "Frame data ends before the frame's syntax does",
        "More than 48 syntax elements in a frame",
        "More than 64 channels in a frame",
        "Scalefactor band count exceeds the band table",
        "Section data runs past the coded scalefactor bands",
        "Pulse position outside the spectrum",
        "Escape sequence exceeds the largest quantised value",
        "Sampling frequency index not supported",
        "Out of memory",
        "Decoder not initialised",
        "Long term prediction lag beyond the history",
    };
    return code <= OsselError::LAST ? messages[uint8_t(code)] : "Unknown error";
}

OSSEL_ENTRY_POINT OsselStreamInfo ossel_decoder_get_stream_info(const OsselDecoderHandle* handle)
{
    // Starts all zero, so the rate, output channels and SBR fields read 0 until initialisation has
    // supplied a valid index.
    OsselStreamInfo info{};
    info.adts_header_present = handle->adts_header_present;
    info.adif_header_present = handle->adif_header_present;
    info.adts_layout = handle->adts_layout;
    info.sf_index = handle->sf_index;
    info.object_type = handle->signalled_object_type;
    info.channel_configuration = handle->channel_configuration;
    info.frame_length = handle->frame_length;
    info.frame = handle->frame;
    if (handle->init_called && handle->sf_index < 12) {
        const bool sbr = handle->sbr_active != 0;
        info.sbr_present = sbr ? 1 : 0;
        info.ps_present = handle->ps_present;
        // With SBR, index 7 (22050 Hz) reports 44100 Hz, and a core frame of 1024 samples is
        // reported as 2048.
        info.sample_rate = ossel_sample_rates[handle->sf_index] * (sbr ? 2u : 1u);
        if (sbr) info.frame_length = uint16_t(handle->frame_length * 2);
        uint8_t channels = handle->channel_configuration;
        if (sbr && channels == 1) channels = 2;
        // The count stays 0 while SBR is active but sbr_decided is unset; without active SBR it is
        // reported at once.
        if (handle->sbr_decided || !sbr) info.output_channels = channels;
    }
    return info;
}
