#include "plugin/input/device_name.h"

#include <cstddef>

namespace {

// The reserved names of DOS devices; COM and LPT take a digit 1 ... 9 after them.
constexpr const char* DEVICES[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
constexpr const char* NUMBERED_DEVICES[] = {"COM", "LPT"};

template <typename Char>
Char upper(Char c)
{
    return c >= 'a' && c <= 'z' ? Char(c - 'a' + 'A') : c;
}

template <typename Char>
bool is_separator(Char c)
{
    return c == '\\' || c == '/';
}

// Whether text[0 .. n) is word (upper case), without case.
template <typename Char>
bool same_word(const Char* text, size_t n, const char* word)
{
    size_t i = 0;
    for (; i < n && word[i] != '\0'; ++i) {
        if (upper(text[i]) != Char(static_cast<unsigned char>(word[i]))) return false;
    }
    return i == n && word[i] == '\0';
}

// Whether the component c[0 .. n) names a device: its stem (up to a first "." or ":",
// trailing blanks dropped) is a reserved name.
template <typename Char>
bool is_device_component(const Char* c, size_t n)
{
    size_t stem = 0;
    while (stem < n && c[stem] != '.' && c[stem] != ':') ++stem;
    while (stem > 0 && c[stem - 1] == ' ') --stem;
    for (const char* device : DEVICES) {
        if (same_word(c, stem, device)) return true;
    }
    for (const char* device : NUMBERED_DEVICES) {
        if (stem == 4 && same_word(c, 3, device) && c[3] >= '1' && c[3] <= '9') return true;
    }
    return false;
}

template <typename Char>
bool device_name(const Char* name)
{
    if (name == nullptr) return false;
    size_t length = 0;
    while (name[length] != 0) ++length;
    const bool prefixed = length >= 4 && is_separator(name[0]) && is_separator(name[1]) &&
                          (name[2] == '.' || name[2] == '?') && is_separator(name[3]);
    if (prefixed && name[2] == '.') return true;  // the device namespace
    if (prefixed) {
        for (size_t i = 4; i < length; ++i) {
            if (is_separator(name[i])) return false;
        }
        return true;
    }
    // The last component, without trailing separators.
    size_t end = length;
    while (end > 0 && is_separator(name[end - 1])) --end;
    size_t start = end;
    while (start > 0 && !is_separator(name[start - 1])) --start;
    // "C:COM1" names the device too: a drive prefix is no part of the component.
    if (start == 0 && end >= 2 && name[1] == ':') start = 2;
    return is_device_component(name + start, end - start);
}

}  // namespace

bool is_device_name(const char* name)
{
    return device_name(name);
}

bool is_device_name(const wchar_t* name)
{
    return device_name(name);
}
