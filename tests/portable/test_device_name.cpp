// DOS device names among local names, natively, in both character widths.
#include <gtest/gtest.h>

#include <string>

#include "plugin/input/device_name.h"

TEST(DeviceName, DevicesAreToldFromFiles)
{
    struct Case {
        const char* name;
        bool device;
    };
    const Case cases[] = {
        {"COM1", true},
        {"com1", true},
        {"COM1.aac", true},
        {"AUX.aac", true},
        {"aux", true},
        {"NUL", true},
        {"nul.tar.gz", true},
        {"CON", true},
        {"PRN.aac", true},
        {"LPT9.aac", true},
        {"CONIN$", true},
        {"conout$.aac", true},
        {"COM1:", true},
        {"COM1 .aac", true},
        {"C:\\music\\COM1.aac", true},
        {"Z:\\tmp\\dir/aux.aac", true},
        {"C:COM1", true},
        {"C:\\music\\COM1\\", true},
        {"\\\\.\\COM1", true},
        {"\\\\.\\C:\\music\\a.aac", true},  // the device namespace holds no files to play
        {"//./pipe/x", true},
        {"\\\\?\\COM1", true},
        {"\\\\?\\C:\\music\\COM1.aac", false},  // taken as it is: a file of that name
        {"\\\\?\\UNC\\server\\share\\a.aac", false},
        {"COM0", false},
        {"COM10", false},
        {"COM", false},
        {"LPT", false},
        {"COMA.aac", false},
        {"AUXX.aac", false},
        {"xAUX.aac", false},
        {"C:\\COM1dir\\song.aac", false},
        {"C:\\AUX\\song.aac", false},  // a device name as a directory is not the last one
        {"C:\\music\\song.aac", false},
        {"song.aac", false},
        {"", false},
        {"C:", false},
        {"\\\\server\\share\\nul-not.aac", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_device_name(c.name), c.device) << c.name;
        const std::string narrow = c.name;
        const std::wstring wide(narrow.begin(), narrow.end());
        EXPECT_EQ(is_device_name(wide.c_str()), c.device) << c.name;
    }
    EXPECT_FALSE(is_device_name(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(is_device_name(static_cast<const wchar_t*>(nullptr)));
    // A wide character whose low byte spells a letter is no letter.
    EXPECT_FALSE(is_device_name(L"\u0143OM1.aac"));
}
