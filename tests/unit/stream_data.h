// The small ADTS streams in tests/data: loading them, their frame boundaries, and the
// headerless form of their raw data blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace stream_data {

// The bytes of tests/data/name; fails the calling test when the file is missing.
inline std::vector<uint8_t> load(const std::string& name)
{
    const std::string path = std::string(OSSEL_TEST_DATA_DIR) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "test data missing: " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Start offsets of the ADTS frames of data (56-bit MPEG-4 headers without CRC, as the
// files are), followed by the end of the data.
inline std::vector<size_t> adts_frame_starts(const std::vector<uint8_t>& data)
{
    std::vector<size_t> starts;
    size_t pos = 0;
    while (pos + 7 <= data.size() && data[pos] == 0xFF && (data[pos + 1] & 0xF0) == 0xF0) {
        starts.push_back(pos);
        const size_t length =
            (size_t(data[pos + 3] & 3) << 11) | (size_t(data[pos + 4]) << 3) | (data[pos + 5] >> 5);
        if (length < 7) break;
        pos += length;
    }
    starts.push_back(pos);
    return starts;
}

// The raw data blocks of the frames concatenated (a headerless stream), with the start
// offset of each block followed by the end.
inline std::vector<uint8_t> raw_blocks(const std::vector<uint8_t>& data,
                                       std::vector<size_t>* starts)
{
    const std::vector<size_t> frames = adts_frame_starts(data);
    std::vector<uint8_t> raw;
    starts->clear();
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
        starts->push_back(raw.size());
        raw.insert(raw.end(), data.begin() + long(frames[i] + 7),
                   data.begin() + long(frames[i + 1]));
    }
    starts->push_back(raw.size());
    return raw;
}

}  // namespace stream_data
