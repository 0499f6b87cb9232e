// Local input streams: buffered reads across refills, skipping, seeking, stepping back
// and the ends of the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plugin/input/input_stream.h"
#include "plugin/settings/settings.h"
#include "test_support.h"

namespace {

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t((i * 131 + i / 256) & 0xFF);
    return bytes;
}

class LocalStream : public ::testing::Test {
protected:
    void SetUp() override { settings.local_buffer_kb = 1; }
    InputStream* open(const std::vector<uint8_t>& bytes)
    {
        path_ = test_support::temp_path("stream.bin");
        EXPECT_TRUE(test_support::write_file(path_, bytes));
        stream_ = test_support::open_stream(path_.c_str());
        return stream_;
    }
    void TearDown() override
    {
        stream_close(stream_);
        DeleteFileA(path_.c_str());
        settings.local_buffer_kb = 128;
    }
    std::string path_;
    InputStream* stream_ = nullptr;
};

}  // namespace

TEST_F(LocalStream, ReadsEveryByteAcrossRefillsInAnyMixOfCalls)
{
    const std::vector<uint8_t> bytes = pattern(5000);
    InputStream* s = open(bytes);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->is_http, 0);
    EXPECT_EQ(s->capacity, 1024u);
    EXPECT_EQ(stream_length(s), 5000u);
    std::vector<uint8_t> got;
    uint8_t block[700];
    while (got.size() < bytes.size()) {
        // Alternate single bytes, a block that crosses a refill, and a skip.
        const int b = stream_read_byte(s);
        ASSERT_GE(b, 0);
        got.push_back(uint8_t(b));
        const int n = stream_read(s, block, 700);
        ASSERT_GT(n, 0);
        got.insert(got.end(), block, block + n);
        const size_t before = got.size();
        const uint32_t skipped = stream_skip(s, 300);
        for (size_t i = before; i < before + skipped && i < bytes.size(); ++i)
            got.push_back(bytes[i]);
        EXPECT_EQ(stream_position(s), int(got.size()));
    }
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(stream_read_byte(s), -1);
}

TEST_F(LocalStream, SeekMovesToAnAbsoluteOffset)
{
    const std::vector<uint8_t> bytes = pattern(8000);
    InputStream* s = open(bytes);
    ASSERT_NE(s, nullptr);
    stream_skip(s, 100);
    stream_seek(s, 5000);
    EXPECT_EQ(stream_position(s), 5000);
    EXPECT_EQ(stream_read_byte(s), bytes[5000]);
    stream_seek(s, 10);
    EXPECT_EQ(stream_read_byte(s), bytes[10]);
    EXPECT_EQ(stream_position(s), 11);
}

TEST_F(LocalStream, ShortReadThenEnd)
{
    InputStream* s = open(pattern(14));
    ASSERT_NE(s, nullptr);
    uint8_t block[10];
    EXPECT_EQ(stream_read(s, block, 10), 10);
    EXPECT_EQ(stream_read(s, block, 10), 4);
    EXPECT_EQ(stream_read(s, block, 10), -1);
    EXPECT_EQ(stream_read(s, block, 0), 0);
    EXPECT_EQ(stream_skip(s, 5), 0u);
}

TEST_F(LocalStream, UnreadStaysInsideTheCurrentBuffer)
{
    InputStream* s = open(pattern(1));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(stream_read_byte(s), pattern(1)[0]);
    stream_unread(s, 2);  // only one byte of the buffer has been delivered
    EXPECT_EQ(stream_position(s), 1);
    stream_unread(s, 1);
    EXPECT_EQ(stream_position(s), 0);
    EXPECT_EQ(stream_read_byte(s), pattern(1)[0]);
}

TEST_F(LocalStream, LongReadsLeaveTheBufferAsReadingThroughItWould)
{
    // Reads of more than the 1 KB buffer from its start: the buffer then holds the last
    // 1 KB step the read reached into, so that stepping back works as far into it as the
    // read went, and no further; at the end of the file it is empty.
    struct Case {
        size_t file_bytes;
        int read;       // bytes asked for
        int got;        // bytes stored
        int delivered;  // bytes of the buffer the read delivered: stream_unread's limit
        int left;       // bytes of the buffer not yet delivered
    };
    const Case cases[] = {
        {8000, 1025, 1025, 1, 1023},  {8000, 2048, 2048, 1024, 0}, {8000, 2049, 2049, 1, 1023},
        {8000, 5000, 5000, 904, 120}, {8000, 8000, 8000, 832, 0},  {3000, 5000, 3000, 0, 0},
        {1500, 5000, 1500, 0, 0},     {2048, 2048, 2048, 1024, 0}, {2048, 4096, 2048, 0, 0},
        {8000, 1024, 1024, 1024, 0},  {8000, 700, 700, 700, 324},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = pattern(c.file_bytes);
        InputStream* s = open(bytes);
        ASSERT_NE(s, nullptr);
        std::vector<uint8_t> block(size_t(c.read));
        const std::string what =
            std::to_string(c.read) + " of " + std::to_string(c.file_bytes) + " bytes";
        ASSERT_EQ(stream_read(s, block.data(), c.read), c.got) << what;
        EXPECT_TRUE(std::equal(block.begin(), block.begin() + c.got, bytes.begin())) << what;
        EXPECT_EQ(stream_position(s), c.got) << what;
        EXPECT_EQ(stream_buffered(s), c.left) << what;
        stream_unread(s, c.delivered + 1);  // reaches back past the buffer: nothing moves
        EXPECT_EQ(stream_position(s), c.got) << what;
        stream_unread(s, c.delivered);
        EXPECT_EQ(stream_position(s), c.got - c.delivered) << what;
        EXPECT_EQ(stream_buffered(s), c.delivered + c.left) << what;
        const size_t next = size_t(c.got - c.delivered);
        EXPECT_EQ(stream_read_byte(s), next < bytes.size() ? int(bytes[next]) : -1) << what;
        stream_close(s);
        stream_ = nullptr;
        DeleteFileA(path_.c_str());
    }
}

TEST_F(LocalStream, DirectReadsDeliverTheBufferThenTheFileStraight)
{
    // The playback window's reads: what the 1 KB buffer still holds, then the rest straight
    // from the file, the buffer left empty; mixed with buffered reads and seeks, every byte
    // comes once and in order.
    struct Case {
        size_t file_bytes;
        int before;  // bytes read through the buffer first (0: none)
        int read;    // bytes asked of the direct read
        int got;     // bytes it stores
    };
    const Case cases[] = {
        {8000, 0, 5000, 5000},   {8000, 0, 1024, 1024},    {8000, 0, 100, 100},
        {8000, 300, 5000, 5000}, {8000, 300, 500, 500},    {8000, 300, 724, 724},
        {8000, 300, 725, 725},   {8000, 1024, 3000, 3000}, {8000, 7000, 5000, 1000},
        {3000, 100, 5000, 2900}, {8000, 8000, 10, -1},     {8000, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = pattern(c.file_bytes);
        InputStream* s = open(bytes);
        ASSERT_NE(s, nullptr);
        const std::string what = std::to_string(c.read) + " after " + std::to_string(c.before) +
                                 " of " + std::to_string(c.file_bytes) + " bytes";
        std::vector<uint8_t> first(size_t(c.before) + 1);
        if (c.before > 0) {
            ASSERT_EQ(stream_read(s, first.data(), c.before), c.before) << what;
        }
        const int held = stream_buffered(s);
        std::vector<uint8_t> block(size_t(c.read) + 1);
        ASSERT_EQ(stream_read_direct(s, block.data(), c.read), c.got) << what;
        const int stored = c.got > 0 ? c.got : 0;
        EXPECT_TRUE(std::equal(block.begin(), block.begin() + stored, bytes.begin() + c.before))
            << what;
        EXPECT_EQ(stream_position(s), c.before + stored) << what;
        // A read the buffer holds takes from it; one past it leaves it empty.
        EXPECT_EQ(stream_buffered(s), c.read <= held ? held - c.read : 0) << what;
        const size_t next = size_t(c.before + stored);
        EXPECT_EQ(stream_read_byte(s), next < bytes.size() ? int(bytes[next]) : -1) << what;
        stream_seek(s, 10);
        EXPECT_EQ(stream_read_direct(s, block.data(), 1), 1) << what;
        EXPECT_EQ(block[0], bytes[10]) << what;
        EXPECT_EQ(stream_read_byte(s), int(bytes[11])) << what;
        stream_close(s);
        stream_ = nullptr;
        DeleteFileA(path_.c_str());
    }
}

TEST_F(LocalStream, BufferSizeZeroReadsNothing)
{
    settings.local_buffer_kb = 0;
    InputStream* s = open(pattern(100));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(stream_read_byte(s), -1);
    uint8_t block[4];
    EXPECT_EQ(stream_read(s, block, 4), -1);
    EXPECT_EQ(stream_read_direct(s, block, 4), -1);
}

TEST(InputStream, MissingFilesAndNamesThatAreNotHttpFailToOpen)
{
    test_support::start_network(2000);
    test_support::MessageCapture capture;
    EXPECT_EQ(test_support::open_stream(test_support::temp_path("missing.aac").c_str()), nullptr);
    EXPECT_EQ(test_support::open_stream(nullptr), nullptr);
    // Upper-case scheme: a local name, which does not exist. Were a connection tried, the
    // refused port would show its message box.
    EXPECT_EQ(test_support::open_stream("HTTP://127.0.0.1:1/x.aac"), nullptr);
    EXPECT_TRUE(capture.boxes().empty());
    stream_close(nullptr);
}
