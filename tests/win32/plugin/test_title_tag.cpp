// The tag titles are read from: for every leading case of the tag table
// (tools/fixtures/tag_cases.py, through the build's manifest) the first tag that holds
// frames is found where playback finds the tags, and a file whose first bytes are
// no tag has none.
#include <gtest/gtest.h>
#include <id3.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/tags/tag_text.h"
#include "plugin/tags/title_tag.h"
#include "test_support.h"

namespace {

struct LeadingCase {
    std::string name;
    size_t tag_bytes;
    std::vector<uint8_t> prefix;
};

std::vector<LeadingCase> leading_cases()
{
    std::string path = OSSEL_TAG_CASES;
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    std::ifstream in(path);
    std::vector<LeadingCase> cases;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, hex;
        LeadingCase c;
        fields >> kind >> c.name >> c.tag_bytes >> hex;
        if (kind != "leading") continue;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            c.prefix.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        cases.push_back(c);
    }
    return cases;
}

std::string title_of(const Id3v2Tag* tag)
{
    std::string text;
    frame_text_ansi(tag, ID3FID_TITLE, 255, &text);
    return text;
}

}  // namespace

TEST(TitleTag, FirstLeadingTagOfEveryCase)
{
    const std::vector<LeadingCase> cases = leading_cases();
    ASSERT_GE(cases.size(), 8u) << OSSEL_TAG_CASES;
    // The title of the first tag with frames (versions 2.3 and 2.4), or null for none.
    const std::map<std::string, const char*> titles = {
        {"v23_padding", "Leading tag"},
        {"v24_footer", "Version 2.4"},
        {"v24_footer_flag_without_footer", "Version 2.4"},
        {"two_tags", "Leading tag"},
        {"footer_then_tag", "Version 2.4"},
        {"three_tags_last_empty", "Version 2.4"},
        {"size_zero", nullptr},
        {"size_byte_bit7", nullptr},
        {"version_ff", nullptr},
        {"tag_then_bit7_header", "Leading tag"},
    };
    const std::string path = test_support::temp_path("title_tag.aac");
    for (const LeadingCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> file = c.prefix;
        const uint8_t audio[] = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0x21, 0x00};
        file.insert(file.end(), audio, audio + sizeof audio);
        ASSERT_TRUE(test_support::write_file(path, file));
        Id3v2Tag* tag = title_tag_open(path.c_str());
        const auto want = titles.find(c.name);
        ASSERT_NE(want, titles.end()) << "no expected title for " << c.name;
        if (want->second == nullptr) {
            EXPECT_EQ(tag, nullptr);
            title_tag_close(tag);
            continue;
        }
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(title_of(tag), want->second);
        title_tag_close(tag);
    }
    std::remove(path.c_str());
    EXPECT_EQ(title_tag_open(nullptr), nullptr);
    EXPECT_EQ(title_tag_open("http://127.0.0.1:9/x.aac"), nullptr);
    EXPECT_EQ(title_tag_open(test_support::temp_path("no such file.aac").c_str()), nullptr);
}
