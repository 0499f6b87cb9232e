// The decoder configuration that the first byte of a decoder fuzz input selects for a
// headerless stream: bits 0-2 the object type (MAIN, LC, LTP, ER_LC, ER_LTP, LD, LC, LC),
// bits 3-5 the channel configuration minus one, bits 6-7 the sampling rate (44100, 48000,
// 22050, 8000) and the output format (16, 24, 32 bits, float).
#pragma once

#include <ossel/decoder.h>

#include <cstdint>

// Sets h's configuration from selector; returns the output format it chose.
inline OsselOutputFormat configure_from_selector(OsselDecoderHandle* h, uint8_t selector)
{
    static const OsselObjectType object_types[8] = {
        OsselObjectType::MAIN,   OsselObjectType::LC, OsselObjectType::LTP, OsselObjectType::ER_LC,
        OsselObjectType::ER_LTP, OsselObjectType::LD, OsselObjectType::LC,  OsselObjectType::LC};
    static const uint32_t rates[4] = {44100, 48000, 22050, 8000};
    OsselDecoderConfiguration config = *ossel_decoder_get_configuration(h);
    config.default_object_type = object_types[selector & 7];
    config.channel_configuration = uint8_t(((selector >> 3) & 7) + 1);
    config.default_sample_rate = rates[(selector >> 6) & 3];
    config.output_format = OsselOutputFormat(1 + ((selector >> 6) & 3));
    ossel_decoder_set_configuration(h, &config);
    return config.output_format;
}
