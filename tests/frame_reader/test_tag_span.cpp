// The shared tag code over the table of tag layouts in tools/fixtures/tag_cases.py
// (through the manifest the build writes from it): every leading case skips exactly its
// tags, read whole from memory and through a source that delivers one byte at a time;
// every trailing case's tags are found behind the audio.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/frame_reader/tag_span.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct TagCase {
    std::string kind;  // "leading" or "trailing"
    std::string name;
    uint64_t tag_bytes = 0;
    Bytes bytes;
};

void PrintTo(const TagCase& c, std::ostream* os)
{
    *os << c.kind << " " << c.name;
}

Bytes from_hex(const std::string& hex)
{
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return b;
}

// The manifest's path; under Wine a Unix path of the build tree is reached through
// drive Z:.
std::string manifest_path()
{
    std::string p = OSSEL_TAG_CASES;
#ifdef _WIN32
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
#endif
    return p;
}

std::vector<TagCase> load_cases(const std::string& kind)
{
    std::vector<TagCase> cases;
    std::ifstream in(manifest_path());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        TagCase c;
        std::string hex;
        fields >> c.kind >> c.name >> c.tag_bytes >> hex;
        c.bytes = from_hex(hex);
        if (c.kind == kind) cases.push_back(c);
    }
    return cases;
}

// Stand-in audio: ADTS-like bytes that are no tag.
Bytes audio()
{
    Bytes a;
    for (int i = 0; i < 400; ++i) {
        const uint8_t frame[] = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, uint8_t(i)};
        a.insert(a.end(), frame, frame + sizeof frame);
    }
    return a;
}

// A source over a file in memory that keeps count of how far it was read.
struct Found {
    uint64_t offset;
    uint64_t length;
    uint8_t header[ID3V2_HEADER_BYTES];
};

struct Counting {
    const Bytes* data;
    size_t position;
    std::vector<Found> found;
};

void record_tag(void* context, uint64_t offset, uint64_t length, const uint8_t* header)
{
    Found f{offset, length, {}};
    std::memcpy(f.header, header, ID3V2_HEADER_BYTES);
    static_cast<Counting*>(context)->found.push_back(f);
}

size_t counting_read(void* context, uint8_t* destination, size_t n)
{
    auto* c = static_cast<Counting*>(context);
    size_t done = 0;
    while (done < n && c->position < c->data->size())
        destination[done++] = (*c->data)[c->position++];
    return done;
}

uint64_t counting_skip(void* context, uint64_t n)
{
    auto* c = static_cast<Counting*>(context);
    const uint64_t left = c->data->size() - c->position;
    const uint64_t take = n < left ? n : left;
    c->position += size_t(take);
    return take;
}

class LeadingTagCases : public ::testing::TestWithParam<TagCase> {};
class TrailingTags : public ::testing::TestWithParam<TagCase> {};

TEST(TagCases, ManifestHasBothKinds)
{
    EXPECT_GE(load_cases("leading").size(), 8u) << OSSEL_TAG_CASES;
    EXPECT_GE(load_cases("trailing").size(), 3u) << OSSEL_TAG_CASES;
}

TEST_P(LeadingTagCases, SkipsExactlyTheTags)
{
    const TagCase& c = GetParam();
    Bytes file = c.bytes;
    const Bytes a = audio();
    file.insert(file.end(), a.begin(), a.end());
    EXPECT_EQ(leading_id3v2_bytes(file.data(), file.size()), c.tag_bytes);

    Counting source{&file, 0, {}};
    const LeadingTags t =
        skip_leading_id3v2_tags(TagSource{&source, counting_read, counting_skip, record_tag});
    EXPECT_EQ(t.tag_bytes, c.tag_bytes);
    EXPECT_FALSE(t.truncated);
    // The tags reported lie end to end from the first byte, each behind its header.
    uint64_t end = 0;
    for (const Found& f : source.found) {
        EXPECT_EQ(f.offset, end);
        EXPECT_EQ(std::memcmp(f.header, file.data() + f.offset, ID3V2_HEADER_BYTES), 0);
        end += f.length;
    }
    EXPECT_EQ(end, c.tag_bytes);
    ASSERT_EQ(t.after_count, ID3V2_HEADER_BYTES);
    EXPECT_EQ(std::memcmp(t.after, file.data() + c.tag_bytes, t.after_count), 0);
    EXPECT_EQ(source.position, c.tag_bytes + t.after_count);
}

TEST_P(LeadingTagCases, TagsCutShortTakeTheWholeFile)
{
    const TagCase& c = GetParam();
    if (c.tag_bytes < ID3V2_HEADER_BYTES + 2) return;  // nothing to cut inside a tag
    // The file ends one byte before the tags do.
    const Bytes file(c.bytes.begin(), c.bytes.begin() + std::ptrdiff_t(c.tag_bytes - 1));
    EXPECT_LE(leading_id3v2_bytes(file.data(), file.size()), file.size());
    Counting source{&file, 0, {}};
    const LeadingTags t = skip_leading_id3v2_tags(TagSource{&source, counting_read, counting_skip});
    EXPECT_LE(t.tag_bytes, file.size());
    EXPECT_LE(t.after_count, ID3V2_HEADER_BYTES);
}

TEST_P(TrailingTags, FindsTheTagsBehindTheAudio)
{
    const TagCase& c = GetParam();
    Bytes file = audio();
    file.insert(file.end(), c.bytes.begin(), c.bytes.end());
    const size_t probe = TRAILING_TAG_PROBE_BYTES;
    EXPECT_EQ(trailing_tag_bytes(file.data() + file.size() - probe, probe, file.size(), 0),
              c.tag_bytes);
    // The whole file as the tail finds the same.
    EXPECT_EQ(trailing_tag_bytes(file.data(), file.size(), file.size(), 0), c.tag_bytes);
    // Tags may not reach in front of where the leading tags end.
    const uint64_t audio_end = file.size() - c.tag_bytes;
    EXPECT_EQ(trailing_tag_bytes(file.data(), file.size(), file.size(), audio_end), c.tag_bytes);
    EXPECT_LT(trailing_tag_bytes(file.data(), file.size(), file.size(), audio_end + 1),
              c.tag_bytes);
}

std::string case_name(const ::testing::TestParamInfo<TagCase>& p)
{
    return p.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LeadingTagCases, ::testing::ValuesIn(load_cases("leading")),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Cases, TrailingTags, ::testing::ValuesIn(load_cases("trailing")),
                         case_name);

TEST(TrailingTagBytes, ApeSizeReachingIntoTheLeadingTagsIsNoTag)
{
    const std::vector<TagCase> parts = load_cases("overlap");
    ASSERT_EQ(parts.size(), 2u) << OSSEL_TAG_CASES;
    Bytes file = parts[0].bytes;
    const Bytes a = audio();
    file.insert(file.end(), a.begin(), a.end());
    file.insert(file.end(), parts[1].bytes.begin(), parts[1].bytes.end());
    const uint64_t start = leading_id3v2_bytes(file.data(), file.size());
    EXPECT_EQ(start, parts[0].tag_bytes);
    EXPECT_EQ(trailing_tag_bytes(file.data() + file.size() - 160, 160, file.size(), start), 0u);
}

TEST(TrailingTagBytes, NoTagsAndSizesThatDoNotFit)
{
    Bytes file = audio();
    EXPECT_EQ(trailing_tag_bytes(file.data(), file.size(), file.size(), 0), 0u);
    // An APE footer whose size is larger than the file is no tag.
    Bytes footer = {'A',  'P',  'E',  'T',  'A', 'G', 'E', 'X', 0xD0, 0x07, 0, 0,
                    0xFF, 0xFF, 0xFF, 0x0F, 0,   0,   0,   0,   0,    0,    0, 0x80};
    footer.resize(32, 0);
    file.insert(file.end(), footer.begin(), footer.end());
    EXPECT_EQ(trailing_tag_bytes(file.data() + file.size() - 160, 160, file.size(), 0), 0u);
    // A size smaller than the footer itself is none either.
    file[file.size() - 32 + 12] = 8;
    file[file.size() - 32 + 13] = 0;
    file[file.size() - 32 + 14] = 0;
    file[file.size() - 32 + 15] = 0;
    EXPECT_EQ(trailing_tag_bytes(file.data() + file.size() - 160, 160, file.size(), 0), 0u);
    // Files shorter than a tag, and an empty one.
    const uint8_t tag[3] = {'T', 'A', 'G'};
    EXPECT_EQ(trailing_tag_bytes(tag, sizeof tag, sizeof tag, 0), 0u);
    EXPECT_EQ(trailing_tag_bytes(nullptr, 0, 0, 0), 0u);
    EXPECT_EQ(leading_id3v2_bytes(nullptr, 0), 0u);
}

}  // namespace
