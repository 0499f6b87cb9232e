// ADTS streams for the frame reader's tests: frames with chosen header fields and
// lengths, and the real frames of tests/data rewritten to other lengths.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/adts_writer.h"

namespace adts_stream {

using Bytes = std::vector<uint8_t>;

struct Fields {
    int id = 0;             // 1: MPEG-2, 0: MPEG-4
    bool emphasis = false;  // MPEG-4 only: write the two-bit emphasis field
    int layer = 0;
    int profile = 1;
    int sf_index = 4;
    int channel_configuration = 2;
    bool protection_absent = true;
};

// Appends one ADTS frame of frame_length bytes (header included, crc_check 0xABCD when
// the header carries one); its payload bytes are a counter pattern below 0x80 that never
// forms a syncword.
inline void append_frame(Bytes* out, const Fields& f, uint32_t frame_length)
{
    adts_writer::append_frame(out,
                              {f.id, f.emphasis, f.layer, f.profile, f.sf_index,
                               f.channel_configuration, f.protection_absent, 0xABCD},
                              frame_length);
}

inline Bytes frames(const Fields& f, const std::vector<uint32_t>& lengths)
{
    Bytes out;
    for (uint32_t n : lengths) append_frame(&out, f, n);
    return out;
}

// Junk bytes that hold no syncword (a counter pattern with 0xFF left out).
inline Bytes junk(size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t((i * 37 + 11) % 0xFF);
    return out;
}

inline Bytes read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// aac_frame_length of the MPEG-4 header without emphasis (or MPEG-2) at p.
inline uint32_t frame_length_at(const uint8_t* p)
{
    return (uint32_t(p[3] & 3) << 11) | (uint32_t(p[4]) << 3) | (p[5] >> 5);
}

// The frames of a stream whose headers carry no emphasis field, each padded with zero
// bytes after its raw data to length bytes (never shorter than its own), its header's
// aac_frame_length set to match.
inline Bytes padded(const Bytes& stream, uint32_t length)
{
    Bytes out;
    for (size_t pos = 0; pos + 7 <= stream.size();) {
        const uint32_t own = frame_length_at(&stream[pos]);
        const uint32_t n = own > length ? own : length;
        const size_t at = out.size();
        out.insert(out.end(), stream.begin() + long(pos), stream.begin() + long(pos + own));
        out.resize(at + n, 0);
        out[at + 3] = uint8_t((out[at + 3] & 0xFC) | ((n >> 11) & 3));
        out[at + 4] = uint8_t(n >> 3);
        out[at + 5] = uint8_t((out[at + 5] & 0x1F) | ((n & 7) << 5));
        pos += own;
    }
    return out;
}

}  // namespace adts_stream
