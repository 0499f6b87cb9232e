#include "plugin/input/http_response.h"

#include <cstdint>
#include <cstring>

namespace {

// Reads the decimal digits at text[0 .. length) into a non-negative int (clamped).
int parse_decimal(const char* text, size_t length)
{
    int64_t value = 0;
    for (size_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT32_MAX) return INT32_MAX;
    }
    return int(value);
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Whether text[0 .. length) begins with the lower-case word, compared without case.
bool starts_with_nocase(const char* text, size_t length, const char* word)
{
    const size_t n = std::strlen(word);
    if (length < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (lower(text[i]) != word[i]) return false;
    }
    return true;
}

}  // namespace

int find_header_end(const char* data, size_t length)
{
    for (size_t i = 0; i + 4 <= length; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') {
            return int(i + 4);
        }
    }
    return -1;
}

int response_status(const char* header, size_t length)
{
    if (length >= 4 && std::memcmp(header, "ICY ", 4) == 0) {
        return parse_decimal(header + 4, length - 4);
    }
    if (length < 7 || std::memcmp(header, "HTTP/1.", 7) != 0) return -1;
    if (length <= 9) return 0;
    return parse_decimal(header + 9, length - 9);
}

bool response_header_value(const char* header, size_t length, const char* name, char* out,
                           size_t out_size)
{
    if (out_size > 0) out[0] = '\0';
    const size_t name_length = std::strlen(name);
    for (size_t i = 0; i < length; ++i) {
        if (header[i] != '\n') continue;
        size_t p = i + 1;
        if (length - p < name_length + 1) return false;
        bool same = true;
        for (size_t k = 0; k < name_length && same; ++k)
            same = lower(header[p + k]) == lower(name[k]);
        if (!same || header[p + name_length] != ':') continue;
        p += name_length + 1;
        while (p < length && (header[p] == ' ' || header[p] == '\t')) ++p;
        size_t end = p;
        while (end < length && header[end] != '\r' && header[end] != '\n') ++end;
        if (out_size == 0) return true;
        size_t n = end - p;
        if (n > out_size - 1) n = out_size - 1;
        std::memcpy(out, header + p, n);
        out[n] = '\0';
        return true;
    }
    return false;
}

bool response_is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool resolve_location(const char* base, const char* location, char* out, size_t out_size)
{
    const char* scheme_end = std::strstr(location, "://");
    const char* slash = std::strchr(location, '/');
    size_t n = 0;
    if (scheme_end != nullptr && (slash == nullptr || scheme_end < slash)) {
        n = std::strlen(location);
        if (n + 1 > out_size) return false;
        std::memcpy(out, location, n + 1);
        return true;
    }
    if (location[0] != '/' || location[1] == '/') return false;
    const char* host = std::strstr(base, "://");
    if (host == nullptr) return false;
    host += 3;
    const size_t prefix = size_t(host - base) + std::strcspn(host, "/");
    n = std::strlen(location);
    if (prefix + n + 1 > out_size) return false;
    std::memcpy(out, base, prefix);
    std::memcpy(out + prefix, location, n + 1);
    return true;
}

int response_content_length(const char* header, size_t length)
{
    static constexpr char KEY[] = "Content-Length: ";
    constexpr size_t key_length = sizeof KEY - 1;
    for (size_t i = 0; i + key_length <= length; ++i) {
        if (std::memcmp(header + i, KEY, key_length) == 0) {
            return parse_decimal(header + i + key_length, length - i - key_length);
        }
    }
    return 0;
}

bool response_is_chunked(const char* header, size_t length)
{
    static constexpr char NAME[] = "transfer-encoding:";
    // Header lines start after a line feed; the status line is never one of them.
    for (size_t i = 0; i < length; ++i) {
        if (header[i] != '\n') continue;
        const size_t start = i + 1;
        if (!starts_with_nocase(header + start, length - start, NAME)) continue;
        size_t end = start;
        while (end < length && header[end] != '\r' && header[end] != '\n') ++end;
        for (size_t j = start + sizeof NAME - 1; j < end; ++j) {
            if (starts_with_nocase(header + j, end - j, "chunked")) return true;
        }
    }
    return false;
}
