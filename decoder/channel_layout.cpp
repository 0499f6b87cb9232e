// Speaker order of the standard channel configurations.
#include <ossel/decoder.h>

#include <cstddef>

#include "decoder/entry_point.h"

namespace {

// Speaker position bits of a WAVE_FORMAT_EXTENSIBLE channel mask.
constexpr uint32_t FRONT_LEFT = 0x1;
constexpr uint32_t FRONT_RIGHT = 0x2;
constexpr uint32_t FRONT_CENTER = 0x4;
constexpr uint32_t LOW_FREQUENCY = 0x8;
constexpr uint32_t BACK_LEFT = 0x10;
constexpr uint32_t BACK_RIGHT = 0x20;
constexpr uint32_t FRONT_LEFT_OF_CENTER = 0x40;
constexpr uint32_t FRONT_RIGHT_OF_CENTER = 0x80;
constexpr uint32_t BACK_CENTER = 0x100;

struct SpeakerLayout {
    uint8_t channels;
    uint32_t mask;
    // order[i]: the decoder channel (element order) that plays at output position i,
    // the positions being the mask's bits from the lowest up.
    uint8_t order[8];
};

// Indexed by channel_configuration. Element order of the configurations:
//   1: C              (SCE)
//   2: L R            (CPE)
//   3: C, L R         (SCE, CPE)
//   4: C, L R, Cs     (SCE, CPE, SCE)
//   5: C, L R, Ls Rs  (SCE, CPE, CPE)
//   6: C, L R, Ls Rs, LFE
//   7: C, Lc Rc, L R (outer front), Ls Rs, LFE
// The surround pair goes to the back positions; configuration 7's centre-front pair
// goes to the left/right-of-centre positions and its outer pair to front left/right.
constexpr SpeakerLayout LAYOUTS[8] = {
    {0, 0, {}},
    {1, FRONT_CENTER, {0}},
    {2, FRONT_LEFT | FRONT_RIGHT, {0, 1}},
    {3, FRONT_LEFT | FRONT_RIGHT | FRONT_CENTER, {1, 2, 0}},
    {4, FRONT_LEFT | FRONT_RIGHT | FRONT_CENTER | BACK_CENTER, {1, 2, 0, 3}},
    {5, FRONT_LEFT | FRONT_RIGHT | FRONT_CENTER | BACK_LEFT | BACK_RIGHT, {1, 2, 0, 3, 4}},
    {6,
     FRONT_LEFT | FRONT_RIGHT | FRONT_CENTER | LOW_FREQUENCY | BACK_LEFT | BACK_RIGHT,
     {1, 2, 0, 5, 3, 4}},
    {8,
     FRONT_LEFT | FRONT_RIGHT | FRONT_CENTER | LOW_FREQUENCY | BACK_LEFT | BACK_RIGHT |
         FRONT_LEFT_OF_CENTER | FRONT_RIGHT_OF_CENTER,
     {3, 4, 0, 7, 5, 6, 1, 2}},
};

}  // namespace

OSSEL_ENTRY_POINT uint32_t ossel_speaker_order(uint8_t channel_configuration, uint8_t channels,
                                               uint8_t* order)
{
    if (order == nullptr) return 0;
    const bool known = channel_configuration >= 1 && channel_configuration <= 7 &&
                       LAYOUTS[channel_configuration].channels == channels;
    if (!known) {
        for (size_t i = 0; i < channels; ++i) order[i] = uint8_t(i);
        return 0;
    }
    const SpeakerLayout& layout = LAYOUTS[channel_configuration];
    for (size_t i = 0; i < channels; ++i) order[i] = layout.order[i];
    return layout.mask;
}
