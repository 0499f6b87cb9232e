// libFuzzer target: the per-frame records and buffers a handle reuses (element records,
// quantised spectra, coefficients, the sample buffer) carry nothing from one frame into
// the next. Two handles decode the same input (first byte: the configuration, as in
// fuzz_decoder); before each frame the second handle's reused memory is filled with a
// byte pattern, and both must report the same results and the same PCM.
#include <ossel/decoder.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decoder/handle.h"
#include "tests/fuzz/decoder_selector.h"

namespace {

// Frames decoded per input at most, as in fuzz_decoder.
constexpr int MAX_FRAMES = 64;
// Fill bytes, one per frame in turn: all ones (NaN floats, counts of 255), alternating
// bits, small values, sign bits only.
constexpr uint8_t PATTERNS[4] = {0xFF, 0xA5, 0x01, 0x80};

void require(bool condition)
{
    if (!condition) std::abort();
}

// Overwrites everything h made for earlier frames that the next frame must rewrite.
void poison_reused_memory(OsselDecoderHandle* h, uint8_t pattern)
{
    for (SyntaxElement* e : h->frame_elements) {
        if (e != nullptr) std::memset(e, pattern, sizeof *e);
    }
    const size_t n = h->frame_length;
    for (int ch = 0; ch < OSSEL_MAX_CHANNELS; ++ch) {
        if (h->frame_quantised[ch] != nullptr) {
            std::memset(h->frame_quantised[ch], pattern, n * sizeof(int16_t));
        }
        if (h->frame_coefficients[ch] != nullptr) {
            std::memset(h->frame_coefficients[ch], pattern, n * sizeof(float));
        }
    }
    if (h->sample_buffer != nullptr) {
        std::memset(h->sample_buffer, pattern, 4 * size_t(h->sample_buffer_samples));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;

    OsselDecoderHandle* clean = ossel_decoder_open();
    OsselDecoderHandle* poisoned = ossel_decoder_open();
    if (clean != nullptr && poisoned != nullptr) {
        const OsselOutputFormat output_format = configure_from_selector(clean, selector);
        configure_from_selector(poisoned, selector);
        uint32_t rate[2] = {};
        uint8_t channels[2] = {};
        const int32_t skip = ossel_decoder_init(clean, data, size, &rate[0], &channels[0]);
        require(ossel_decoder_init(poisoned, data, size, &rate[1], &channels[1]) == skip);
        require(rate[0] == rate[1] && channels[0] == channels[1]);
        const size_t sample_bytes = output_format == OsselOutputFormat::S16 ? 2 : 4;
        size_t pos = skip >= 0 ? size_t(skip) : size;
        for (int frame = 0; pos < size && frame < MAX_FRAMES; ++frame) {
            poison_reused_memory(poisoned, PATTERNS[frame % 4]);
            OsselFrameInfo a;
            OsselFrameInfo b;
            const void* pcm_a = ossel_decoder_decode(clean, &a, data + pos, size - pos);
            const void* pcm_b = ossel_decoder_decode(poisoned, &b, data + pos, size - pos);
            require(a.error == b.error && a.bytes_consumed == b.bytes_consumed);
            require(a.channels == b.channels && a.samples == b.samples);
            require((pcm_a == nullptr) == (pcm_b == nullptr));
            if (pcm_a != nullptr) {
                require(std::memcmp(pcm_a, pcm_b, a.samples * sample_bytes) == 0);
            }
            if (a.bytes_consumed == 0) break;
            pos += a.bytes_consumed;
        }
    }
    ossel_decoder_close(clean);
    ossel_decoder_close(poisoned);
    return 0;
}
