/*
 * Finds where a text can be cut to fit a limit. The whole text is validated first, because
 * stepping back over continuation bytes only makes sense in real UTF-8.
 */
#include "plugin/input/text_cut.h"

#include <cstdint>

namespace {

bool is_continuation(uint8_t c)
{
    return (c & 0xC0) == 0x80;
}

}  // namespace

bool is_utf8(const char* text, size_t length)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    size_t i = 0;
    while (i < length) {
        const uint8_t c = p[i];
        size_t n = 0;
        uint32_t min = 0;
        uint32_t value = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, min = 0x80, value = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, min = 0x800, value = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, min = 0x10000, value = c & 0x07u;
        } else {
            return false;
        }
        // Needs n bytes after the lead byte, which keeps the loop below inside the text.
        if (length - i <= n) return false;
        for (size_t k = 1; k <= n; ++k) {
            if (!is_continuation(p[i + k])) return false;
            value = (value << 6) | (p[i + k] & 0x3Fu);
        }
        // C0 80 decodes to 0, below the two-byte minimum of 0x80, and is refused as overlong.
        if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

size_t text_cut_length(const char* text, size_t length, size_t limit)
{
    if (length <= limit) return length;
    if (!is_utf8(text, length)) return limit;
    // For 61 C3 A9 and limit 2, text[2] is a continuation byte, so the cut moves back to 1.
    // text[cut] is readable because length exceeds limit here.
    size_t cut = limit;
    // Back to the first byte of the character the limit falls in.
    while (cut > 0 && is_continuation(static_cast<uint8_t>(text[cut]))) --cut;
    return cut;
}
