// Playlist titles without tags (the file-name fallback and %7) and query_file_info.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/settings/settings.h"
#include "plugin/tags/title.h"
#include "test_support.h"

namespace {

std::string title_of(const std::string& name, const char* format)
{
    std::vector<char> title(TITLE_MAX_BYTES + 64, '#');
    format_title(name.c_str(), title.data(), format);
    const size_t n = std::strlen(title.data());
    EXPECT_LT(n, TITLE_MAX_BYTES);
    return std::string(title.data(), n);
}

}  // namespace

TEST(TitleLastPathComponent, WalksCodePage932Text)
{
    struct Case {
        const char* name;
        const char* component;
    };
    const Case cases[] = {
        {"C:\\music\\a.aac", "a.aac"},
        {"a.aac", "a.aac"},
        {"C:\\music\\", ""},
        {"http://example.org/live.aac", "http://example.org/live.aac"},
        // 0x95 0x5C is one character whose second byte is the code of a backslash.
        {"C:\\\x95\x5C.aac", "\x95\x5C.aac"},
        {"C:\\\x95\x5C\\b.aac", "b.aac"},
        // A lead byte at the very end is a character of its own.
        {"C:\\x\\\x81", "\x81"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(last_path_component(c.name), c.component) << c.name;
    }
}

TEST(TitleFormat, WithoutTagsFallsBackToTheFileName)
{
    struct Case {
        const char* name;
        const char* format;
        const char* title;
    };
    const Case cases[] = {
        {"C:\\m\\song.aac", "%1 - %2", "song"},
        {"C:\\m\\track01.AAC", "%2", "track01"},
        {"C:\\a.aac", "%7 [%6]", "a []"},
        {"x\\y.aac", "%9abc", "y"},
        {"a.Aac", "[%7]", "[a]"},
        {"a.aac", "%7%", "a"},
        {"C:\\m\\a.aac.mp4", "%2", "a.aac.mp4"},
        {"C:\\m\\\x95\x5C.aac", "<%7>", "<\x95\x5C>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(title_of(c.name, c.format), c.title) << c.name << " / " << c.format;
    }
}

TEST(TitleFormat, LongNamesAndTheStepLimit)
{
    const std::string long_name = "C:\\" + std::string(296, 'n') + ".aac";
    // The part is cut to 255 characters before the extension test.
    EXPECT_EQ(title_of(long_name, "%1"), std::string(255, 'n'));
    const std::string name200 = std::string(200, 'n') + ".aac";
    EXPECT_EQ(title_of(name200, "%7%7"), std::string(400, 'n'));
    // The third step would start at 400 characters: it does not.
    EXPECT_EQ(title_of(name200, "%7%7%7"), std::string(400, 'n'));
    // A step may start at 248 characters and append a whole part; at 249 none starts.
    const std::string name247 = std::string(247, 'n') + ".aac";
    EXPECT_EQ(title_of(name247, "%7-%7"), std::string(247, 'n') + "-" + std::string(247, 'n'));
    const std::string name248 = std::string(248, 'n') + ".aac";
    EXPECT_EQ(title_of(name248, "%7-%7"), std::string(248, 'n') + "-");
}

TEST(QueryFileInfo, LengthByScanAndTitleByFormat)
{
    std::strcpy(settings.title_format, "%1 - %2");
    settings.local_buffer_kb = 128;
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 431; ++i)
        test_support::append_adts_frame(&bytes, test_support::AdtsFields{}, 300);
    const std::string path = test_support::temp_path("query.aac");
    ASSERT_TRUE(test_support::write_file(path, bytes));
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    char title[TITLE_MAX_BYTES];
    int length = -1;
    query_file_info(name.data(), title, &length);
    EXPECT_EQ(length, 10000);  // 431 frames: 10.008 s
    std::string expected = last_path_component(path.c_str());
    expected.resize(expected.size() - 4);  // without ".aac"
    EXPECT_EQ(std::string(title), expected);
    DeleteFileA(path.c_str());

    // A file that cannot be scanned has length 0; either output may be left out.
    char missing[] = "C:\\no\\such\\file.aac";
    length = -1;
    query_file_info(missing, nullptr, &length);
    EXPECT_EQ(length, 0);
    query_file_info(missing, title, nullptr);
    EXPECT_STREQ(title, "file");
}
