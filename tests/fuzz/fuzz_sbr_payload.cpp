// libFuzzer target: the SBR payload reader and what follows it. Input: a selector byte
// (bit 0: a channel pair, bits 1-3: the output rate, bit 4: payloads with CRC), then
// payloads, each a length byte and that many bytes. Each payload is read for one element
// (staying inside its bits), and a valid one is decoded and runs one frame of every channel
// through generation, adjustment and the banks over a core of noise: the output must stay
// finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "decoder/sbr/sbr.h"

namespace {

void require(bool condition)
{
    if (!condition) std::abort();
}

constexpr uint32_t RATES[8] = {16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200};

struct State {
    SbrElement element{};
    SbrChannel channels[2];
    SbrScratch scratch;
    float core[1024];
    float out[SBR_OUTPUT_LENGTH];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    const uint8_t channel_count = (selector & 1) ? 2 : 1;
    const uint32_t rate = RATES[(selector >> 1) & 7];
    const uint32_t type = (selector & 0x10) ? EXT_SBR_DATA_CRC : EXT_SBR_DATA;
    auto s = std::make_unique<State>();
    require(sbr_scratch_init(&s->scratch));
    sbr_channel_reset(&s->channels[0]);
    sbr_channel_reset(&s->channels[1]);
    uint32_t seed = 1;
    for (float& x : s->core) {
        seed = seed * 1664525u + 1013904223u;
        x = float(int32_t(seed) >> 16);
    }
    size_t pos = 1;
    while (pos < size) {
        const size_t length = std::min<size_t>(data[pos], size - pos - 1);
        const uint8_t* payload = data + pos + 1;
        pos += 1 + length;
        BitReader r;
        bitreader_init(&r, payload, length);
        const uint32_t bits = uint32_t(8 * length);
        sbr_read_payload(&s->element, &r, bits, type, channel_count, rate);
        require(r.bit <= bits);
        if (s->element.ps.present) require(s->element.ps.reader.bit + s->element.ps.bits <= bits);
        SbrChannel* channels[2] = {&s->channels[0], &s->channels[1]};
        if (s->element.frame_valid) sbr_decode_element(&s->element, channels);
        for (int ch = 0; ch < channel_count; ++ch) {
            sbr_process_channel(channels[ch], &s->scratch, &s->element, ch, s->core, s->out);
            for (float x : s->out) require(std::isfinite(x));
        }
        s->element.reset = 0;
    }
    sbr_scratch_free(&s->scratch);
    return 0;
}
