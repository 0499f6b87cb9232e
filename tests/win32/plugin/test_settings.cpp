// Settings loaded from and saved to INI files through the real private-profile functions.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <ostream>
#include <string>

#include "plugin/settings/settings.h"
#include "test_support.h"

using test_support::read_text_file;
using test_support::temp_path;

namespace {

// Each make_ini call takes the next number, so two calls in one process never share a file;
// temp_path adds the process ID, which keeps processes running at the same time apart.
int ini_counter = 0;

// A fresh INI path, with the given section body written into it unless body is null.
std::string make_ini(const char* body)
{
    const std::string path = temp_path("settings_" + std::to_string(++ini_counter) + ".ini");
    // A file left by an earlier process with the same ID would otherwise be read. With a null body
    // the path must name no file, or the test of the defaults would load old values.
    DeleteFileA(path.c_str());
    if (body != nullptr) {
        const std::string text = std::string("[Tellmar AAC Player]\r\n") + body;
        test_support::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
    }
    return path;
}

}  // namespace

TEST(Settings, DefaultsWithoutIniFile)
{
    // The numeric fields start at values other than the expected defaults, so a load that skipped
    // a missing key would leave the old number and fail the check.
    settings.vbr_display = 0;
    settings.priority_index = 0;
    std::strcpy(settings.title_format, "%1 - %2");
    settings.memmap_file = 1;
    settings.local_buffer_kb = 1;
    settings.stream_buffer_kb = 1;
    settings.resolution_index = 2;
    settings_load_from(make_ini(nullptr).c_str());
    EXPECT_EQ(settings.vbr_display, 1);
    EXPECT_EQ(settings.priority_index, 4);
    EXPECT_STREQ(settings.title_format, "%1 - %2");
    EXPECT_EQ(settings.memmap_file, 0);
    EXPECT_EQ(settings.local_buffer_kb, 128);
    EXPECT_EQ(settings.stream_buffer_kb, 64);
    EXPECT_EQ(settings.resolution_index, 0);
}

struct ResolutionCase {
    const char* stored;
    int index;
    const char* saved;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ResolutionCase; elsewhere a failure would print the struct as raw bytes.
void PrintTo(const ResolutionCase& c, std::ostream* os)
{
    *os << "output_resolution=" << c.stored;
}

class SettingsResolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(SettingsResolution, LoadsAsIndexAndSavesAsBits)
{
    const ResolutionCase& c = GetParam();
    const std::string body = std::string("output_resolution=") + c.stored + "\r\n";
    const std::string path = make_ini(body.c_str());
    settings_load_from(path.c_str());
    EXPECT_EQ(settings.resolution_index, c.index);
    // The save takes no path and is expected to write to the file last loaded, so
    // settings_load_from has to run first.
    settings_save();
    char text[16] = "";
    // The empty default makes a missing key read as "", which matches none of the saved texts.
    GetPrivateProfileStringA("Tellmar AAC Player", "output_resolution", "", text, sizeof text,
                             path.c_str());
    EXPECT_STREQ(text, c.saved);
}

// The expected indices fit bits / 8 - 2 in whole numbers, with a result outside 0 to 2 becoming 0.
// 31 gives 3 - 2 = 1 and is saved as 24; 40 gives 3, so index 0 and 16; 12 gives -1 and ends the
// same way, as does text without digits.
INSTANTIATE_TEST_SUITE_P(
    Bits, SettingsResolution,
    ::testing::Values(ResolutionCase{"16", 0, "16"}, ResolutionCase{"24", 1, "24"},
                      ResolutionCase{"32", 2, "32"}, ResolutionCase{"31", 1, "24"},
                      ResolutionCase{"40", 0, "16"}, ResolutionCase{"12", 0, "16"},
                      ResolutionCase{"8", 0, "16"}, ResolutionCase{"bits", 0, "16"}),
    [](const ::testing::TestParamInfo<ResolutionCase>& p) {
        // GoogleTest accepts only letters, digits and underscores in these names and wants them
        // unique, so a stored value such as "-8" would need another way of naming.
        return std::string("stored_") + p.param.stored;
    });

TEST(Settings, SaveWritesTheSevenKeysInOrderAsDecimalText)
{
    const std::string path = make_ini(nullptr);
    // Loading from the missing file sets the defaults and makes this path the one settings_save
    // writes to.
    settings_load_from(path.c_str());
    settings.vbr_display = 0;
    settings.priority_index = 5;
    std::strcpy(settings.title_format, "%7 [%6]");
    settings.memmap_file = 1;
    // Zero and 9999 must reach the file as they are; stream_options turns a size into a usable one
    // without touching the record.
    settings.local_buffer_kb = 0;
    settings.stream_buffer_kb = 9999;
    settings.resolution_index = 1;
    settings_save();
    const std::string text = read_text_file(path);
    const char* expected[] = {
        "variable_bitrate_display=0", "priority=5",
        "m_format_string=%7 [%6]",    "memmap_file=1",
        "local_buffer_size=0",        "stream_buffer_size=9999",
        "output_resolution=24",
    };
    // Each search starts where the previous match ended, so a key written too early is not found
    // again and fails as out of order. Starting at the section header rules out keys placed before
    // it.
    size_t at = text.find("[Tellmar AAC Player]");
    ASSERT_NE(at, std::string::npos) << text;
    for (const char* line : expected) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " missing or out of order in\n" << text;
        at = found + std::strlen(line);
    }

    // And the same values come back.
    settings_load_from(path.c_str());
    EXPECT_EQ(settings.vbr_display, 0);
    EXPECT_EQ(settings.priority_index, 5);
    EXPECT_STREQ(settings.title_format, "%7 [%6]");
    EXPECT_EQ(settings.memmap_file, 1);
    EXPECT_EQ(settings.local_buffer_kb, 0);
    EXPECT_EQ(settings.stream_buffer_kb, 9999);
    EXPECT_EQ(settings.resolution_index, 1);
}

TEST(Settings, NonNumericValuesReadAsZeroAndLongFormatsAreCut)
{
    const std::string long_format(80, 'x');
    // A number is read from its leading digits: "12kb" gives 12, and "on" has none and gives 0.
    // That differs from a missing key, which would give the default of 1 for
    // variable_bitrate_display.
    const std::string body =
        "variable_bitrate_display=on\r\npriority=9\r\nlocal_buffer_size=12kb\r\n"
        "m_format_string=" +
        long_format + "\r\n";
    settings_load_from(make_ini(body.c_str()).c_str());
    EXPECT_EQ(settings.vbr_display, 0);
    EXPECT_EQ(settings.priority_index, 9);  // kept as read; playback treats it as normal
    EXPECT_EQ(settings.local_buffer_kb, 12);
    // The cut length excludes the terminating NUL, so title_format needs room for
    // TITLE_FORMAT_CHARS + 1 bytes. The 80 characters above must stay longer than the constant for
    // anything to be cut.
    EXPECT_EQ(std::strlen(settings.title_format), size_t(TITLE_FORMAT_CHARS));
}

TEST(Settings, LoadUsesTheHostExecutablesIniFile)
{
    char executable[MAX_PATH + 1] = "";
    // A null module means the running executable, which here is the test program.
    GetModuleFileNameA(nullptr, executable, MAX_PATH);
    std::string expected = executable;
    // The dot is kept and what follows it replaced. Without a dot, npos + 1 wraps to 0 and leaves
    // just "ini", the result the next test expects for such a path.
    expected = expected.substr(0, expected.rfind('.') + 1) + "ini";
    settings_load();
    EXPECT_EQ(std::string(settings_ini_path()), expected);
}

TEST(Settings, IniPathReplacesEverythingAfterTheLastDot)
{
    struct Case {
        const char* executable;
        const char* ini;
    };
    // The last dot decides, so "a.b.exe" keeps "a.b."; a name ending in a dot gets the extension
    // appended, and a path without a dot is replaced as a whole.
    const Case cases[] = {
        {"C:\\Program Files\\Player\\player.exe", "C:\\Program Files\\Player\\player.ini"},
        {"C:\\x\\a.b.exe", "C:\\x\\a.b.ini"},
        {"player.", "player.ini"},
        {"C:\\player", "ini"},
    };
    for (const Case& c : cases) {
        char out[64];
        ASSERT_TRUE(ini_path_for(c.executable, out, sizeof out)) << c.executable;
        EXPECT_STREQ(out, c.ini) << c.executable;
    }
    // The result "C:\players\p.ini" needs 16 characters and a NUL, so 8 bytes cannot hold it and
    // the call must report failure.
    char small[8];
    EXPECT_FALSE(ini_path_for("C:\\players\\p.exe", small, sizeof small));
}

TEST(Settings, PriorityTableWithOutOfRangeIndicesAsNormal)
{
    // Index 0 and index 3 both mean normal; 1 to 5 rise from lowest to highest. The default index
    // 4 is therefore above normal.
    const int expected[] = {THREAD_PRIORITY_NORMAL,       THREAD_PRIORITY_LOWEST,
                            THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                            THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST};
    for (int i = 0; i <= 5; ++i) EXPECT_EQ(thread_priority_for(i), expected[i]) << i;
    for (int i : {-1, 6, 100}) {
        EXPECT_EQ(thread_priority_for(i), THREAD_PRIORITY_NORMAL) << i;
        EXPECT_STREQ(priority_label(i), "") << i;
    }
    // The comparison is byte for byte, so this literal and the label in the settings code must be
    // compiled to the same encoding.
    EXPECT_STREQ(priority_label(4), "高");
}

// A buffer size as the streams are given it: what was read or typed, made a size that
// works.
TEST(Settings, BufferSizesAreUsedAsWorkingValues)
{
    struct Case {
        int local_kb, stream_kb;  // as read or typed
        int local_used, http_used;
    };
    // Zero and negative sizes fall back to the defaults of 128 and 64, 1 is the smallest size
    // kept, and anything above 9999 is held at 9999, up to the largest int.
    const Case cases[] = {
        {128, 64, 128, 64},       {1, 1, 1, 1},
        {0, 0, 128, 64},          {-5, -1, 128, 64},
        {9999, 9999, 9999, 9999}, {10000, 2147483647, 9999, 9999},
    };
    // The settings record is shared by the tests of this process, so both sizes are put back at
    // the end. The loop uses EXPECT rather than ASSERT, which would return before the restore.
    const int saved_local = settings.local_buffer_kb;
    const int saved_stream = settings.stream_buffer_kb;
    for (const Case& c : cases) {
        settings.local_buffer_kb = c.local_kb;
        settings.stream_buffer_kb = c.stream_kb;
        const StreamOptions options = stream_options(settings);
        EXPECT_EQ(options.local_buffer_kb, c.local_used) << c.local_kb;
        EXPECT_EQ(options.http_buffer_kb, c.http_used) << c.stream_kb;
        EXPECT_EQ(options.cancel, nullptr);
        // The record keeps what it was given.
        EXPECT_EQ(settings.local_buffer_kb, c.local_kb);
    }
    settings.local_buffer_kb = saved_local;
    settings.stream_buffer_kb = saved_stream;
}
