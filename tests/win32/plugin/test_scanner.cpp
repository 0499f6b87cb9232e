// The AAC file scanner on generated files (ADTS frames of known lengths, ADIF headers,
// ID3v2 tags) and on an HTTP stream from a loopback server.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "plugin/frame_reader/tag_span.h"
#include "plugin/scanner/scanner.h"
#include "plugin/settings/settings.h"
#include "test_support.h"
#include "tests/support/adts_writer.h"

using test_support::AdtsFields;
using test_support::append_adts_frame;

namespace {

struct ScanResult {
    int result;
    AacFileInfo info;
    std::vector<uint32_t> seek_table;
    std::vector<uint32_t> preroll;  // each entry's pre-roll start
};

ScanResult scan_bytes(const std::vector<uint8_t>& bytes, bool want_table = true)
{
    const std::string path = test_support::temp_path("scan.aac");
    EXPECT_TRUE(test_support::write_file(path, bytes));
    ScanResult r{};
    SeekPoint* table = nullptr;
    int count = 0;
    r.result = want_table ? scan_aac_file(path.c_str(), &r.info, &table, &count)
                          : scan_aac_file(path.c_str(), &r.info, nullptr, nullptr);
    for (int k = 0; table != nullptr && k < count; ++k) {
        r.seek_table.push_back(table[k].offset);
        r.preroll.push_back(table[k].preroll_offset);
    }
    seek_table_free(&table, &count);
    DeleteFileA(path.c_str());
    return r;
}

std::vector<int32_t> fields(const AacFileInfo& i)
{
    return {i.mpeg_version, i.channels,    i.sample_rate, i.bitrate,
            i.length_ms,    i.object_type, i.header_type};
}

// 4307 frames at 44.1 kHz of 1791712 bytes in all: lengths 417 and 415 alternating
// (average 416), the last one 416.
std::vector<uint8_t> hundred_seconds(const AdtsFields& f, std::vector<uint32_t>* starts)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 4307; ++i) {
        if (starts != nullptr) starts->push_back(uint32_t(bytes.size()));
        const uint32_t length = i == 4306 ? 416 : (i % 2 == 0 ? 417 : 415);
        append_adts_frame(&bytes, f, length);
    }
    return bytes;
}

class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override { settings.local_buffer_kb = 128; }
};

}  // namespace

struct LayoutCase {
    const char* name;
    AdtsFields fields;
    int mpeg_version;
};

void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class ScannerLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ScannerLayouts, HundredSecondFile)
{
    const LayoutCase& c = GetParam();
    std::vector<uint32_t> starts;
    const std::vector<uint8_t> bytes = hundred_seconds(c.fields, &starts);
    ASSERT_EQ(bytes.size(), 1791712u);
    const ScanResult r = scan_bytes(bytes);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(fields(r.info),
              (std::vector<int32_t>{c.mpeg_version, 2, 44100, 143328, 100000, 1, HEADER_ADTS}));
    ASSERT_EQ(r.seek_table.size(), 101u);
    ASSERT_EQ(r.preroll.size(), 101u);
    for (size_t k = 0; k < r.seek_table.size(); ++k) {
        EXPECT_EQ(r.seek_table[k], starts[k * 43]) << "entry " << k;
        // The pre-roll starts SEEK_PREROLL_FRAMES frames before the entry; entry 0 has none.
        EXPECT_EQ(r.preroll[k], starts[k == 0 ? 0 : k * 43 - SEEK_PREROLL_FRAMES]) << "entry " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Adts, ScannerLayouts,
    ::testing::Values(LayoutCase{"mpeg2", {1, false, 1, 4, 2, true}, 2},
                      LayoutCase{"mpeg4_without_emphasis", {0, false, 1, 4, 2, true}, 4},
                      LayoutCase{"mpeg4_with_emphasis", {0, true, 1, 4, 2, true}, 4},
                      LayoutCase{"mpeg2_with_crc", {1, false, 1, 4, 2, false}, 2}),
    [](const ::testing::TestParamInfo<LayoutCase>& p) { return std::string(p.param.name); });

TEST_F(ScannerTest, SeekOffsetsCountFromTheFilesFirstByteAfterAnId3Tag)
{
    std::vector<uint8_t> bytes = test_support::id3v2_tag(1000);
    AdtsFields f;
    for (int i = 0; i < 100; ++i) append_adts_frame(&bytes, f, 400);
    const ScanResult r = scan_bytes(bytes);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.info.header_type, HEADER_ADTS);
    EXPECT_EQ(r.seek_table, (std::vector<uint32_t>{1010, 1010 + 43 * 400, 1010 + 86 * 400}));
    constexpr uint32_t P = SEEK_PREROLL_FRAMES;
    EXPECT_EQ(r.preroll,
              (std::vector<uint32_t>{1010, 1010 + (43 - P) * 400, 1010 + (86 - P) * 400}));
    EXPECT_EQ(r.info.length_ms, 2000);  // 100 frames: 2.32 s
}

TEST_F(ScannerTest, FirstFrameIdBitDecidesTheLayoutOfEveryFrame)
{
    // An MPEG-2 first frame, then frames whose own ID bit says MPEG-4 but whose lengths
    // stand where MPEG-2 headers have them. Read with the emphasis layout (the stream's
    // layout decision for an MPEG-2 start) they would give other lengths.
    std::vector<uint8_t> bytes;
    append_adts_frame(&bytes, {1, false, 1, 4, 2, true}, 300);
    for (int i = 1; i < 100; ++i) append_adts_frame(&bytes, {0, false, 1, 4, 2, true}, 300);
    const ScanResult r = scan_bytes(bytes);
    EXPECT_EQ(r.info.mpeg_version, 2);
    EXPECT_EQ(r.info.bitrate, scanner_bitrate(44100, 300));
    EXPECT_EQ(r.seek_table, (std::vector<uint32_t>{0, 43 * 300, 86 * 300}));
}

TEST_F(ScannerTest, TruncatedLastFrameStillCountsButACutHeaderDoesNot)
{
    // 47 frames at 8 kHz last 6.016 s, 46 frames 5.888 s.
    std::vector<uint8_t> bytes;
    AdtsFields f;
    f.sf_index = 11;
    for (int i = 0; i < 47; ++i) append_adts_frame(&bytes, f, 500);
    bytes.resize(bytes.size() - 300);
    const ScanResult r = scan_bytes(bytes);
    EXPECT_EQ(r.info.length_ms, 6000);
    EXPECT_EQ(r.info.bitrate, scanner_bitrate(8000, 500));
    EXPECT_EQ(r.seek_table.size(), 2u);
    bytes.resize(46 * 500 + 5);
    EXPECT_EQ(scan_bytes(bytes).info.length_ms, 5000);
}

TEST_F(ScannerTest, ReservedSamplingIndexAndNoCompleteFrameGiveZeros)
{
    for (int index : {12, 13, 15}) {
        std::vector<uint8_t> bytes;
        AdtsFields f;
        f.sf_index = index;
        for (int i = 0; i < 10; ++i) append_adts_frame(&bytes, f, 200);
        const ScanResult r = scan_bytes(bytes);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(fields(r.info), (std::vector<int32_t>{4, 2, 0, 0, 0, 1, HEADER_ADTS})) << index;
    }
    // A syncword and nothing after it: no frame counted, nothing divided by it.
    const ScanResult r = scan_bytes({0xFF, 0xF1, 0x50});
    EXPECT_EQ(fields(r.info), (std::vector<int32_t>{0, 0, 0, 0, 0, 0, HEADER_ADTS}));
    EXPECT_TRUE(r.seek_table.empty());
}

TEST_F(ScannerTest, FilesWithoutAnAdtsHeader)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<int32_t> fields;
    };
    const std::vector<int32_t> defaults = {2, 2, 44100, 128000, 0, 1, HEADER_RAW};
    const Case cases[] = {
        {"AD but not ADIF", {'A', 'D', 'X', 'Y', 1, 2, 3}, {0, 0, 0, 0, 0, 0, HEADER_RAW}},
        {"other bytes", {0x12, 0x34, 0x56, 0x78}, defaults},
        {"layer bits set", {0xFF, 0xF3, 0x50, 0x80}, defaults},
        {"empty", {}, defaults},
    };
    for (const Case& c : cases) {
        const ScanResult r = scan_bytes(c.bytes);
        EXPECT_EQ(r.result, 0) << c.name;
        EXPECT_EQ(fields(r.info), c.fields) << c.name;
    }
}

TEST_F(ScannerTest, AdifHeaders)
{
    // Bit layout after "ADIF": copyright_id_present (1) [copyright_id (72)],
    // original_copy (1), home (1), bitstream_type (1), bitrate (23), num_pce (4),
    // [adif_buffer_fullness (20) when bitstream_type is 0], then the first PCE:
    // element_instance_tag (4), object_type (2), sampling_frequency_index (4).
    struct Case {
        bool copyright;
        int bitstream_type;
    };
    for (const Case c : {Case{false, 0}, Case{false, 1}, Case{true, 0}, Case{true, 1}}) {
        std::vector<uint8_t> out;
        adts_writer::BitWriter b{&out};
        for (char ch : std::string("ADIF")) b.put(uint8_t(ch), 8);
        b.put(c.copyright, 1);
        if (c.copyright) {
            for (int i = 0; i < 9; ++i) b.put(0xA5, 8);
        }
        b.put(0, 2);
        b.put(uint32_t(c.bitstream_type), 1);
        b.put(192000, 23);
        b.put(0, 4);
        if (c.bitstream_type == 0) b.put(0xFFFFF, 20);
        b.put(0, 4);
        b.put(3, 2);  // LTP
        b.put(3, 4);  // 48000
        for (int i = 0; i < 200; ++i) b.put(0, 8);
        const ScanResult r = scan_bytes(out);
        EXPECT_EQ(fields(r.info), (std::vector<int32_t>{0, 0, 48000, 192000, 0, 3, HEADER_ADIF}))
            << "copyright " << c.copyright << " bitstream_type " << c.bitstream_type;
        EXPECT_TRUE(r.seek_table.empty());
    }
}

TEST_F(ScannerTest, UnreadableTagsAndMissingFilesFail)
{
    // A tag that claims more bytes than the file has.
    std::vector<uint8_t> bytes = test_support::id3v2_tag(100);
    bytes[6] = 0x7F;
    ScanResult r = scan_bytes(bytes);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(fields(r.info), (std::vector<int32_t>(7, 0)));
    AacFileInfo info;
    std::memset(&info, 0x55, sizeof info);
    EXPECT_EQ(scan_aac_file(test_support::temp_path("none.aac").c_str(), &info, nullptr, nullptr),
              -1);
    EXPECT_EQ(fields(info), (std::vector<int32_t>(7, 0)));
}

TEST_F(ScannerTest, HeAacIsSeenInTheFirstFrame)
{
    // 8-frame streams: LC, and HE-AAC v1 stereo (core 22050 Hz), v1 mono (core 11025 Hz)
    // and v2 (a mono core 22050 Hz with parametric stereo). With SBR the rate and channels
    // are the output's; the bitrate is the core frames' at the core's rate.
    struct Case {
        const char* file;
        int32_t core_rate;
        int32_t sample_rate;
        int32_t channels;
        int32_t sbr;
        int32_t ps;
        const char* profile;
    };
    const Case cases[] = {
        {"lc_stereo_8_frames.aac", 44100, 44100, 2, 0, 0, nullptr},
        {"he_stereo_8_frames.aac", 22050, 44100, 2, 1, 0, "HE-AAC"},
        {"he_mono_8_frames.aac", 11025, 22050, 2, 1, 0, "HE-AAC"},
        {"he2_stereo_8_frames.aac", 22050, 44100, 2, 1, 1, "HE-AAC v2"},
    };
    for (const Case& c : cases) {
        std::ifstream in(std::string(OSSEL_TEST_DATA_DIR) + "/" + c.file, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        ASSERT_FALSE(bytes.empty()) << c.file;
        const ScanResult r = scan_bytes(bytes);
        EXPECT_EQ(r.result, 0) << c.file;
        EXPECT_EQ(r.info.sample_rate, c.sample_rate) << c.file;
        EXPECT_EQ(r.info.channels, c.channels) << c.file;
        EXPECT_EQ(r.info.sbr_present, c.sbr) << c.file;
        EXPECT_EQ(r.info.ps_present, c.ps) << c.file;
        EXPECT_EQ(r.info.object_type, 1) << c.file;
        EXPECT_EQ(r.info.bitrate, scanner_bitrate(c.core_rate, uint32_t(bytes.size() / 8)))
            << c.file;
        // The probe the scanner and playback share, on the first frame alone.
        const SbrProbe probe = scanner_probe_sbr(bytes.data(), bytes.size());
        EXPECT_TRUE(probe.decoded) << c.file;
        EXPECT_EQ(probe.sbr_present, c.sbr != 0) << c.file;
        EXPECT_EQ(probe.ps_present, c.ps != 0) << c.file;
        const char* profile = scanner_he_profile_name(r.info);
        EXPECT_EQ(profile == nullptr ? std::string("(none)") : std::string(profile),
                  c.profile == nullptr ? std::string("(none)") : std::string(c.profile))
            << c.file;
    }
}

// A file of long and short frames (8191 bytes down to 7) over several of the walk's
// windows, so that frames and headers straddle every window boundary, around the ways a
// walk starts and ends. The walk takes every frame up to the first that is no frame (a
// damaged header, a header the file's end cuts, a tag), whatever the stream's read
// buffer; the seek table holds every 43rd frame's start and its pre-roll.
struct WalkCase {
    const char* name;
    std::vector<uint8_t> before;  // a tag, junk, or a tag whose size lies
    enum Damage { NONE, SYNCWORD, SHORT_LENGTH, LAYER, CUT_FRAME, CUT_HEADER, TAG_AFTER } damage;
    size_t at;  // the frame damaged (or cut: the last frame kept)
};

class ScannerWalk : public ::testing::TestWithParam<int> {};

TEST_P(ScannerWalk, TakesEveryFrameUpToTheFirstThatIsNone)
{
    std::vector<uint8_t> lying = test_support::id3v2_tag(100);
    lying.insert(lying.end(), 2900, 'x');  // the tag's body runs on past its size
    const WalkCase cases[] = {
        {"plain", {}, WalkCase::NONE, 0},
        {"after a tag", test_support::id3v2_tag(5000), WalkCase::NONE, 0},
        {"after a tag whose size lies", lying, WalkCase::NONE, 0},
        {"after junk", std::vector<uint8_t>(20000, 'j'), WalkCase::NONE, 0},
        {"a damaged syncword", {}, WalkCase::SYNCWORD, 1500},
        {"a frame shorter than its header", {}, WalkCase::SHORT_LENGTH, 900},
        {"layer bits set", {}, WalkCase::LAYER, 1201},
        {"the end cuts the last frame", {}, WalkCase::CUT_FRAME, 1999},
        {"the end cuts the last header", {}, WalkCase::CUT_HEADER, 1999},
        {"a trailing tag", test_support::id3v2_tag(300), WalkCase::TAG_AFTER, 1999},
    };
    for (const WalkCase& c : cases) {
        std::vector<uint8_t> bytes = c.before;
        std::vector<uint32_t> starts;
        std::vector<uint32_t> lengths;
        uint32_t seed = 7;
        AdtsFields f;
        for (int i = 0; i < 2000; ++i) {
            seed = seed * 1103515245u + 12345u;
            const uint32_t r = seed >> 8;
            const uint32_t length = i % 3 == 0 ? 7 + r % 8185 : 100 + r % 400;
            starts.push_back(uint32_t(bytes.size()));
            lengths.push_back(length);
            append_adts_frame(&bytes, f, length);
        }
        size_t walked = starts.size();
        uint8_t* h = c.at < starts.size() ? bytes.data() + starts[c.at] : nullptr;
        switch (c.damage) {
            case WalkCase::NONE:
                break;
            case WalkCase::SYNCWORD:
                h[1] = 0x0F;
                walked = c.at;
                break;
            case WalkCase::SHORT_LENGTH:
                // aac_frame_length 3: bits 30 ... 42 of the header.
                h[3] = uint8_t(h[3] & ~3);
                h[4] = 0;
                h[5] = uint8_t(0x60 | (h[5] & 0x1F));
                walked = c.at;
                break;
            case WalkCase::LAYER:
                h[1] = uint8_t(h[1] | 0x02);
                walked = c.at;
                break;
            case WalkCase::CUT_FRAME:
                bytes.resize(starts[c.at] + 100);
                break;
            case WalkCase::CUT_HEADER:
                bytes.resize(starts[c.at] + 5);
                walked = c.at;
                break;
            case WalkCase::TAG_AFTER: {
                const std::vector<uint8_t> tag = test_support::id3v2_tag(300);
                bytes.insert(bytes.end(), tag.begin(), tag.end());
                bytes.insert(bytes.end(), {'T', 'A', 'G'});
                bytes.resize(bytes.size() + 125, 0);
                break;
            }
        }
        ASSERT_GT(bytes.size(), 3u << 20) << c.name;
        // A frame the end cuts counts with the length its header gives.
        uint64_t total = 0;
        for (size_t i = 0; i < walked; ++i) total += lengths[i];
        const std::string path = test_support::temp_path("walk.aac");
        ASSERT_TRUE(test_support::write_file(path, bytes));
        StreamOptions options;
        options.local_buffer_kb = GetParam();
        AacFileInfo info;
        SeekPoint* table = nullptr;
        int count = 0;
        ASSERT_EQ(scan_aac_file(path.c_str(), &info, &table, &count, options), 0) << c.name;
        DeleteFileA(path.c_str());
        EXPECT_EQ(fields(info), (std::vector<int32_t>{
                                    4, 2, 44100, scanner_bitrate(44100, uint32_t(total / walked)),
                                    scanner_length_ms(uint32_t(walked), 44100), 1, HEADER_ADTS}))
            << c.name;
        ASSERT_EQ(size_t(count), (walked + 42) / 43) << c.name;
        for (int k = 0; k < count; ++k) {
            EXPECT_EQ(table[k].offset, starts[size_t(k) * 43]) << c.name << " entry " << k;
            EXPECT_EQ(table[k].preroll_offset,
                      starts[k == 0 ? 0 : size_t(k) * 43 - SEEK_PREROLL_FRAMES])
                << c.name << " entry " << k;
        }
        seek_table_free(&table, &count);
    }
}

// Read buffers of 1 KB (every read goes past it), the default, and one larger than the file.
INSTANTIATE_TEST_SUITE_P(Buffers, ScannerWalk, ::testing::Values(1, 128, 4096),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return std::to_string(p.param) + "kb";
                         });

TEST(ScannerProbe, NothingOrDamagedBytesFindNothing)
{
    EXPECT_FALSE(scanner_probe_sbr(nullptr, 100).decoded);
    const uint8_t header[7] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC};
    EXPECT_FALSE(scanner_probe_sbr(header, 0).decoded);
    // A header whose frame is cut after it.
    const SbrProbe cut = scanner_probe_sbr(header, sizeof header);
    EXPECT_FALSE(cut.decoded);
    EXPECT_FALSE(cut.sbr_present);
}

TEST(ScannerArithmetic, BitrateLengthAndTagSize)
{
    EXPECT_EQ(scanner_bitrate(44100, 416), 143328);  // 17915.625 bytes/s rounds to 17916
    EXPECT_EQ(scanner_bitrate(32000, 512), 128000);
    EXPECT_EQ(scanner_bitrate(0, 416), 0);
    EXPECT_EQ(scanner_length_ms(4307, 44100), 100000);
    EXPECT_EQ(scanner_length_ms(4307, 48000), 91000);
    EXPECT_EQ(scanner_length_ms(100, 0), 0);
    EXPECT_EQ(scanner_http_length_ms(1600000, 128000), 100000);
    EXPECT_EQ(scanner_http_length_ms(1600000, 127), 0);  // byte-rate divisor 0
    EXPECT_EQ(scanner_http_length_ms(1600000, 0), 0);
    // The scanner's tag skipping: a tag of size 1000 takes 1010 bytes.
    std::vector<uint8_t> tagged(1010 + 16, 0);
    const uint8_t tag[10] = {'I', 'D', '3', 4, 0, 0, 0, 0, 7, 0x68};
    std::memcpy(tagged.data(), tag, sizeof tag);
    EXPECT_EQ(leading_id3v2_bytes(tagged.data(), tagged.size()), 1000u + 10u);
    tagged[2] = '4';
    EXPECT_EQ(leading_id3v2_bytes(tagged.data(), tagged.size()), 0u);
}

TEST(ScannerHttp, WalksAtMost215FramesAndBuildsNoSeekTable)
{
    test_support::start_network(3000);
    settings.stream_buffer_kb = 64;
    // 215 frames of 512 bytes at 32 kHz (128000 bit/s), then larger frames that would
    // change the average if they were walked.
    std::vector<uint8_t> body;
    AdtsFields f;
    f.sf_index = 5;
    for (int i = 0; i < 215; ++i) append_adts_frame(&body, f, 512);
    for (int i = 0; i < 50; ++i) append_adts_frame(&body, f, 2000);
    const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 1600000\r\n\r\n" +
                               std::string(body.begin(), body.end());
    test_support::LoopbackServer server({{{answer}}});
    AacFileInfo info;
    SeekPoint* table = nullptr;
    int count = -1;
    ASSERT_EQ(scan_aac_file(server.url("/live.aac").c_str(), &info, &table, &count), 0);
    EXPECT_EQ(fields(info), (std::vector<int32_t>{4, 2, 32000, 128000, 100000, 1, HEADER_ADTS}));
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(count, 0);
    // Without "Content-Length: " the length is unknown.
    test_support::LoopbackServer unsized(
        {{{"HTTP/1.0 200 OK\r\n\r\n" + std::string(body.begin(), body.end())}}});
    ASSERT_EQ(scan_aac_file(unsized.url("/live.aac").c_str(), &info, nullptr, nullptr), 0);
    EXPECT_EQ(info.length_ms, 0);
    EXPECT_EQ(info.bitrate, 128000);
}
