// libFuzzer target: decoder_init and decoder_decode over arbitrary bytes. The first
// byte picks the configuration a headerless stream is decoded with (object type,
// channel configuration, sampling rate, output format); the rest is the stream. Every
// frame's result must keep the promises of decoder.h, and the whole PCM it reports is
// read, so that a buffer too small for it shows.
#include <ossel/decoder.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tests/fuzz/decoder_selector.h"

namespace {

// Frames decoded per input at most.
constexpr int MAX_FRAMES = 64;

void require(bool condition)
{
    if (!condition) std::abort();
}

// Checks one decoder_decode result over length bytes of input.
void check_frame(const OsselDecoderHandle* h, const OsselFrameInfo& info, const void* pcm,
                 size_t length, OsselOutputFormat output_format)
{
    require(info.error <= OsselError::LAST);
    require((pcm == nullptr) == (info.error != OsselError::NONE));
    if (pcm == nullptr) {
        require(info.bytes_consumed == 0 && info.samples == 0 && info.channels == 0);
        return;
    }
    require(info.bytes_consumed >= 1 && info.bytes_consumed <= length);
    require(info.channels <= OSSEL_MAX_CHANNELS);
    const uint32_t frame_length = ossel_decoder_get_stream_info(h).frame_length;
    require(info.samples == 0 || info.samples == uint32_t(info.channels) * frame_length);
    const size_t sample_bytes = output_format == OsselOutputFormat::S16 ? 2 : 4;
    if (info.samples > 0) {
        const auto* bytes = static_cast<const volatile uint8_t*>(pcm);
        uint8_t sum = 0;
        for (size_t i = 0; i < info.samples * sample_bytes; i += 64) sum += bytes[i];
        sum += bytes[info.samples * sample_bytes - 1];
        (void)sum;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;

    OsselDecoderHandle* h = ossel_decoder_open();
    if (h == nullptr) return 0;
    const OsselOutputFormat output_format = configure_from_selector(h, selector);

    uint32_t rate = 0;
    uint8_t channels = 0;
    const int32_t skip = ossel_decoder_init(h, data, size, &rate, &channels);
    if (skip >= 0 && size_t(skip) <= size) {
        size_t pos = size_t(skip);
        // Bounded: a few dozen frames reach every state a longer input would. A failed
        // frame takes no bytes, and stepping byte by byte past it would only decode the
        // same corrupt data again.
        for (int frames = 0; pos < size && frames < MAX_FRAMES; ++frames) {
            OsselFrameInfo info;
            const void* pcm = ossel_decoder_decode(h, &info, data + pos, size - pos);
            check_frame(h, info, pcm, size - pos, output_format);
            if (info.bytes_consumed == 0) break;
            pos += info.bytes_consumed;
        }
    }
    ossel_decoder_close(h);
    return 0;
}
