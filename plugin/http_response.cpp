/*
 * Picks facts out of an HTTP response header held as bytes with an explicit length, so no
 * terminating NUL is needed. The caller finds the end with find_header_end first and hands that
 * length to the other functions, each of which scans the text again from its start. Nothing is
 * kept between calls.
 */
#include "plugin/http_response.h"

#include <cstdint>
#include <cstring>

namespace {

// Reads the decimal digits at text[0 .. length) into a non-negative int (clamped).
int parse_decimal(const char* text, size_t length)
{
    // Clamping inside the loop keeps the 64-bit value from overflowing however many digits follow:
    // 2147483648 gives 2147483647. Text with no leading digit gives 0.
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
    // Keeps the loop from reading past length. Only text is folded, so word must already be lower
    // case.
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
    if (length < 7 || std::memcmp(header, "HTTP/1.", 7) != 0) return -1;
    // In "HTTP/1.1 200 OK" the code starts at index 9; a header that ends before it gives 0.
    if (length <= 9) return 0;
    return parse_decimal(header + 9, length - 9);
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
        // Trying each offset of the value finds the coding behind others, as in "gzip, chunked".
        for (size_t j = start + sizeof NAME - 1; j < end; ++j) {
            if (starts_with_nocase(header + j, end - j, "chunked")) return true;
        }
    }
    return false;
}
