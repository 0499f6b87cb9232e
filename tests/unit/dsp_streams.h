// Stream info records for the spectral tool tests, filled the way the stream reader
// fills them for long windows and for grouped eight-short windows.
#pragma once

#include <memory>
#include <vector>

#include "decoder/syntax/ics.h"

namespace dsp_streams {

// Band starts of a short window at 44100 Hz (entry [14] is the window length).
inline const std::vector<uint16_t> SHORT_OFFSETS_44100 = {0,  4,  8,  12, 16, 20,  28, 36,
                                                          44, 56, 68, 80, 96, 112, 128};

// A long window of frame_length lines with band starts offsets (the last entry ends the
// window) and max_sfb coded bands.
inline std::unique_ptr<IcStream> long_stream(const std::vector<uint16_t>& offsets, int max_sfb,
                                             uint8_t sequence = ONLY_LONG_SEQUENCE)
{
    auto ics = std::make_unique<IcStream>();
    ics->window_sequence = sequence;
    ics->num_windows = 1;
    ics->num_window_groups = 1;
    ics->window_group_length[0] = 1;
    ics->num_swb = uint8_t(offsets.size() - 1);
    ics->max_sfb = uint8_t(max_sfb);
    for (size_t i = 0; i < offsets.size(); ++i) {
        ics->swb_offset[i] = offsets[i];
        ics->sect_sfb_offset[0][i] = offsets[i];
    }
    return ics;
}

// Eight short windows grouped by group_lengths (summing to 8), band starts offsets.
inline std::unique_ptr<IcStream> short_stream(const std::vector<uint16_t>& offsets,
                                              const std::vector<int>& group_lengths, int max_sfb)
{
    auto ics = std::make_unique<IcStream>();
    ics->window_sequence = EIGHT_SHORT_SEQUENCE;
    ics->num_windows = 8;
    ics->num_window_groups = uint8_t(group_lengths.size());
    ics->num_swb = uint8_t(offsets.size() - 1);
    ics->max_sfb = uint8_t(max_sfb);
    for (size_t i = 0; i < offsets.size(); ++i) ics->swb_offset[i] = offsets[i];
    for (size_t g = 0; g < group_lengths.size(); ++g) {
        ics->window_group_length[g] = uint8_t(group_lengths[g]);
        ics->sect_sfb_offset[g][0] = 0;
        for (size_t i = 0; i + 1 < offsets.size(); ++i) {
            ics->sect_sfb_offset[g][i + 1] = uint16_t(
                ics->sect_sfb_offset[g][i] + (offsets[i + 1] - offsets[i]) * group_lengths[g]);
        }
    }
    return ics;
}

// Long band starts for a 1024-line window: 16 bands of 64 lines.
inline std::vector<uint16_t> uniform_long_offsets()
{
    std::vector<uint16_t> offsets;
    for (int i = 0; i <= 16; ++i) offsets.push_back(uint16_t(64 * i));
    return offsets;
}

}  // namespace dsp_streams
