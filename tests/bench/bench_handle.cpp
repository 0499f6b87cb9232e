// Cost of a decoder handle: microseconds per decoder_open + decoder_init + decoder_close
// on a stereo 44.1 kHz ADTS header, as the plug-in pays it for every played stream and
// every length query. Prints one line.
#include <ossel/decoder.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

int main()
{
    // An MPEG-4 LC ADTS header, 44.1 kHz, two channels, then an empty raw data block.
    const uint8_t stream[16] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0xE0};
    // Enough rounds for a stable figure, few enough to take well under a second.
    constexpr int ROUNDS = 2000;
    double best = 1e30;
    for (int repeat = 0; repeat < 5; ++repeat) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < ROUNDS; ++i) {
            OsselDecoderHandle* h = ossel_decoder_open();
            uint32_t rate = 0;
            uint8_t channels = 0;
            if (h == nullptr ||
                ossel_decoder_init(h, stream, sizeof stream, &rate, &channels) < 0) {
                std::fprintf(stderr, "bench_handle: decoder_open or decoder_init failed\n");
                return 1;
            }
            ossel_decoder_close(h);
        }
        const std::chrono::duration<double, std::micro> took =
            std::chrono::steady_clock::now() - start;
        if (took.count() / ROUNDS < best) best = took.count() / ROUNDS;
    }
    std::printf("%.1f\n", best);
    return 0;
}
