// libFuzzer target: decoder_init and decoder_decode over arbitrary bytes. The first
// byte picks the configuration a headerless stream is decoded with (object type,
// channel configuration, sampling rate, output format); the rest is the stream.
#include <cstddef>
#include <cstdint>

#include "decoder/decoder.h"

// Frames decoded per input at most.
constexpr int MAX_FRAMES = 64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    static const uint8_t object_types[8] = {MAIN, LC, LTP, ER_LC, ER_LTP, LD, LC, LC};
    static const uint32_t rates[4] = {44100, 48000, 22050, 8000};
    const uint8_t selector = data[0];
    ++data;
    --size;

    DecoderHandle* h = decoder_open();
    if (h == nullptr) return 0;
    DecoderConfiguration config = *decoder_get_configuration(h);
    config.default_object_type = object_types[selector & 7];
    config.channel_configuration = uint8_t(((selector >> 3) & 7) + 1);
    config.default_sample_rate = rates[(selector >> 6) & 3];
    config.output_format = uint8_t(1 + ((selector >> 6) & 3));
    decoder_set_configuration(h, &config);

    uint32_t rate = 0;
    uint8_t channels = 0;
    const int32_t skip = decoder_init(h, data, size, &rate, &channels);
    if (skip >= 0 && size_t(skip) <= size) {
        size_t pos = size_t(skip);
        // Bounded: a few dozen frames reach every state a longer input would. A failed
        // frame takes no bytes, and stepping byte by byte past it would only decode the
        // same corrupt data again.
        for (int frames = 0; pos < size && frames < MAX_FRAMES; ++frames) {
            FrameInfo info;
            decoder_decode(h, &info, data + pos, size - pos);
            if (info.bytes_consumed == 0) break;
            pos += info.bytes_consumed;
        }
    }
    decoder_close(h);
    return 0;
}
