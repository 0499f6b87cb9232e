// libFuzzer target: the parametric stereo payload reader (ps_read_data) over a run of
// frames of arbitrary bits, each followed by the processing with whatever parameters it
// left, with the properties every answer has.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "decoder/sbr/ps.h"

namespace {

void require(bool condition)
{
    if (!condition) std::abort();
}

struct Matrices {
    float left[PS_MAX_TIME_SLOTS + PS_HYBRID_LOOKAHEAD][PS_QMF_BANDS][2];
    float right[PS_MAX_TIME_SLOTS][PS_QMF_BANDS][2];
};

}  // namespace

// Input: a byte choosing the slot count (bit 0: 30 or 32), then frames of a length byte (the
// payload's bit limit is that many bytes, less the low 3 bits of the next byte, whose top 5
// bits take twice their value off the 64 bands carrying signal) and the payload. Each frame's
// matrix is filled from a counter so the processing sees a signal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const int slots = (data[0] & 1) ? 30 : 32;
    size_t pos = 1;
    static PsData ps;
    static PsState st;
    static Matrices m;
    ps_data_reset(&ps);
    ps_state_reset(&st);
    uint32_t seed = 1;
    while (pos + 2 <= size) {
        const size_t length = data[pos];
        const uint32_t cut = data[pos + 1] & 7u;
        const int top = 64 - 2 * (data[pos + 1] >> 3);  // QMF bands carrying signal, 2..64
        pos += 2;
        const size_t n = length < size - pos ? length : size - pos;
        // The payload in a buffer of its own, so reads past it would be seen by the sanitizer.
        std::unique_ptr<uint8_t[]> payload(new uint8_t[n > 0 ? n : 1]);
        if (n > 0) std::memcpy(payload.get(), data + pos, n);
        pos += n;
        const uint32_t bits = uint32_t(8 * n) > cut ? uint32_t(8 * n) - cut : 0;
        BitReader r;
        bitreader_init(&r, payload.get(), n);
        const int read = ps_read_data(&ps, &r, bits, slots);
        require(read == -1 || (read >= 0 && uint32_t(read) <= bits));
        require(ps.num_env >= 1 && ps.num_env <= PS_MAX_ENVELOPES);
        require(ps.border_position[0] == -1 && ps.border_position[ps.num_env] == slots - 1);
        for (int e = 0; e < ps.num_env; ++e) {
            require(ps.border_position[e] < ps.border_position[e + 1]);
        }
        for (int t = 0; t < slots + PS_HYBRID_LOOKAHEAD; ++t) {
            for (int b = 0; b < PS_QMF_BANDS; ++b) {
                seed = seed * 1664525u + 1013904223u;
                m.left[t][b][0] = float(int32_t(seed) >> 16);
                m.left[t][b][1] = float(int32_t(seed << 8) >> 16);
            }
        }
        ps_apply(&st, &ps, m.left, m.right, slots, top);
        for (int t = 0; t < slots; ++t) {
            for (int b = 0; b < PS_QMF_BANDS; ++b) {
                require(std::isfinite(m.left[t][b][0]) && std::isfinite(m.left[t][b][1]));
                require(std::isfinite(m.right[t][b][0]) && std::isfinite(m.right[t][b][1]));
                if (b >= top && b >= PS_HYBRID_QMF_BANDS) {
                    require(m.left[t][b][0] == 0 && m.left[t][b][1] == 0);
                    require(m.right[t][b][0] == 0 && m.right[t][b][1] == 0);
                }
            }
        }
    }
    return 0;
}
