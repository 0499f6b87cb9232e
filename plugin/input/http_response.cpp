/*
 * Takes apart the raw bytes of an HTTP or ICY response header in place, without allocating or
 * keeping state between calls. read_response looks for the blank line with find_header_end as
 * bytes arrive, then passes the offset it found as the length to the other functions. Everything
 * that looks at a field goes through next_header_field, whose position the caller holds. Lookups
 * of a single value take the first field of that name, while the body length and the chunked test
 * go through all the fields.
 */
#include "plugin/input/http_response.h"

#include <cstring>

#include "plugin/input/http_url.h"
#include "plugin/input/text_cut.h"

namespace {

// Reads the decimal digits at text[0 .. length) into a non-negative int (clamped).
int parse_decimal(const char* text, size_t length)
{
    // Wider than the result: value is at most INT32_MAX before each step, so one more digit cannot
    // overflow it before the clamp. Text without a leading digit gives 0.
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

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Whether a[0 .. n) and the NUL-terminated b are the same text without case.
bool same_nocase(const char* a, size_t n, const char* b)
{
    for (size_t i = 0; i < n; ++i) {
        if (b[i] == '\0' || lower(a[i]) != lower(b[i])) return false;
    }
    // Without this test a name that is only the beginning of b would match, such as "content" for
    // "content-length".
    return b[n] == '\0';
}

// Trims the blanks around text[*start .. *end).
void trim(const char* text, size_t* start, size_t* end)
{
    while (*start < *end && is_blank(text[*start])) ++*start;
    while (*end > *start && is_blank(text[*end - 1])) --*end;
}

// The first field of the header named name; false when there is none.
bool find_field(const char* header, size_t length, const char* name, HeaderField* field)
{
    size_t pos = 0;
    while (next_header_field(header, length, &pos, field)) {
        if (same_nocase(field->name, field->name_length, name)) return true;
    }
    return false;
}

// A value beyond every body length the client counts, so that any larger number
// compares equal to it.
constexpr uint64_t LENGTH_CEILING = uint64_t(INT32_MAX) + 1;

}  // namespace

int find_header_end(const char* data, size_t length)
{
    // Takes LF LF as well as LF CR LF, and returns the offset just past the blank line. For
    // "A\r\n\r\nB" the match starts at i = 2 and the result is 5, the index of B.
    for (size_t i = 0; i + 1 < length; ++i) {
        if (data[i] != '\n') continue;
        if (data[i + 1] == '\n') return int(i + 2);
        if (data[i + 1] == '\r' && i + 2 < length && data[i + 2] == '\n') return int(i + 3);
    }
    return -1;
}

int response_status(const char* header, size_t length)
{
    if (length >= 4 && std::memcmp(header, "ICY ", 4) == 0) {
        return parse_decimal(header + 4, length - 4);
    }
    if (length < 7 || std::memcmp(header, "HTTP/1.", 7) != 0) return -1;
    // Nothing follows "HTTP/1.x " yet; 0 is neither a 2xx nor a redirect, so read_response fails
    // the answer. Otherwise the digits start at offset 9: "HTTP/1.1 200 OK" gives 200.
    if (length <= 9) return 0;
    return parse_decimal(header + 9, length - 9);
}

bool next_header_field(const char* header, size_t length, size_t* pos, HeaderField* field)
{
    // A position of 0 means a fresh walk. Later calls continue at the line after the last field
    // returned, and a finished walk leaves the position at length, so calling again still returns
    // false.
    size_t p = *pos;
    if (p == 0) {
        // The status line is no field.
        while (p < length && header[p] != '\n') ++p;
        if (p < length) ++p;
    }
    while (p < length) {
        size_t end = p;
        while (end < length && header[end] != '\n') ++end;
        const size_t next = end < length ? end + 1 : end;
        if (end > p && header[end - 1] == '\r') --end;
        if (end == p) break;  // the blank line: the header ends
        const char* colon = static_cast<const char*>(std::memchr(header + p, ':', end - p));
        // Lines that start with a blank, have no colon or have nothing before it are skipped, and
        // the walk goes on with the next line.
        if (!is_blank(header[p]) && colon != nullptr && colon > header + p) {
            size_t name_start = p;
            size_t name_end = size_t(colon - header);
            trim(header, &name_start, &name_end);
            size_t value_start = size_t(colon - header) + 1;
            size_t value_end = end;
            trim(header, &value_start, &value_end);
            // Name and value point into the header and have no NUL, so they are used with their
            // lengths and only while the header buffer lives.
            field->name = header + name_start;
            field->name_length = name_end - name_start;
            field->value = header + value_start;
            field->value_length = value_end - value_start;
            *pos = next;
            return true;
        }
        p = next;
    }
    *pos = length;
    return false;
}

bool response_header_value(const char* header, size_t length, const char* name, char* out,
                           size_t out_size)
{
    if (out_size > 0) out[0] = '\0';
    HeaderField field;
    if (!find_field(header, length, name, &field)) return false;
    // With no room even for a NUL only the field's presence is reported; out_size - 1 below would
    // wrap around.
    if (out_size == 0) return true;
    const size_t n = text_cut_length(field.value, field.value_length, out_size - 1);
    std::memcpy(out, field.value, n);
    out[n] = '\0';
    return true;
}

bool response_is_redirect(int status)
{
    // Other 3xx codes, 304 for one, are not followed; read_response ends them as FAILED.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

BodyLength response_body_length(const char* header, size_t length, int64_t* body_length)
{
    if (body_length != nullptr) *body_length = 0;
    bool seen = false;
    uint64_t value = 0;
    size_t pos = 0;
    HeaderField field;
    while (next_header_field(header, length, &pos, &field)) {
        if (!same_nocase(field.name, field.name_length, "content-length")) continue;
        // "42", or a list "42, 42" that some servers send for a length given twice.
        size_t item = 0;
        for (;;) {
            size_t item_end = item;
            while (item_end < field.value_length && field.value[item_end] != ',') ++item_end;
            size_t start = item;
            size_t end = item_end;
            trim(field.value, &start, &end);
            // An empty item spoils the whole field: "42," leaves nothing after its comma and is
            // INVALID, as is an empty value.
            if (start == end) return BodyLength::INVALID;
            uint64_t number = 0;
            for (size_t i = start; i < end; ++i) {
                const char c = field.value[i];
                if (c < '0' || c > '9') return BodyLength::INVALID;
                number = number * 10 + uint64_t(c - '0');
                // Clamping at every digit keeps the product far from overflow, however many digits
                // come. "3000000000, 4000000000" becomes the ceiling twice, so the two agree and
                // the result is TOO_LARGE, not INVALID.
                if (number > LENGTH_CEILING) number = LENGTH_CEILING;
            }
            // seen and value outlive the field, so repeated Content-Length fields must agree just
            // like the items of one list. Numbers are compared, not text: "042, 42" passes.
            if (seen && number != value) return BodyLength::INVALID;
            seen = true;
            value = number;
            if (item_end == field.value_length) break;
            item = item_end + 1;
        }
    }
    if (!seen) return BodyLength::ABSENT;
    // INT32_MAX itself is still GIVEN, so read_response can narrow a given length to int without
    // loss.
    if (value >= LENGTH_CEILING) return BodyLength::TOO_LARGE;
    if (body_length != nullptr) *body_length = int64_t(value);
    return BodyLength::GIVEN;
}

bool response_is_chunked(const char* header, size_t length)
{
    size_t pos = 0;
    HeaderField field;
    while (next_header_field(header, length, &pos, &field)) {
        if (!same_nocase(field.name, field.name_length, "transfer-encoding")) continue;
        // A list of codings, "gzip, chunked": each item with its parameters.
        size_t item = 0;
        // An item may start right at the end of the value, after a trailing comma or in an empty
        // value; it is empty and matches nothing, and the step past item_end then ends the loop.
        while (item <= field.value_length) {
            size_t item_end = item;
            while (item_end < field.value_length && field.value[item_end] != ',') ++item_end;
            size_t start = item;
            // The item is cut at its first semicolon, so "chunked;q=1" compares as "chunked".
            size_t end = item;
            while (end < item_end && field.value[end] != ';') ++end;
            trim(field.value, &start, &end);
            if (same_nocase(field.value + start, end - start, "chunked")) return true;
            item = item_end + 1;
        }
    }
    return false;
}

bool response_location(const char* header, size_t length, const char* base, char* out,
                       size_t out_size, HttpRefusal* refusal)
{
    if (out_size > 0) out[0] = '\0';
    HeaderField field;
    // False means only that there is no Location, and refusal is then left untouched. A Location
    // that cannot be used still returns true, so the caller has to look at refusal before it
    // follows out.
    if (!find_field(header, length, "location", &field)) return false;
    *refusal = resolve_location(base, field.value, field.value_length, out, out_size);
    return true;
}
