// Reading an HTTP response header: where it ends, the status line, its fields, the
// body's length and transfer coding, and where a redirect leads. Portable code over
// bytes, shared by the HTTP client, its native tests and the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/input/http_refusal.h"

// Index just past the blank line that ends the header in data: the first line feed
// followed by another, or by CR LF (so CR LF CR LF and bare LF line ends both end it);
// -1 when there is none.
int find_header_end(const char* data, size_t length);

// The status code of a response header that begins "HTTP/1." (read at character 9) or,
// as SHOUTcast servers answer, "ICY " (read at character 4); -1 when it begins otherwise.
int response_status(const char* header, size_t length);

// One field line of a header: its name and its value, both without the white space
// around them, pointing into the header.
struct HeaderField {
    const char* name;
    size_t name_length;
    const char* value;
    size_t value_length;
};

// Steps to the next field of header[0 .. length): *pos is 0 at first (the status line
// is skipped) and is moved past the field's line. A line ends at LF, with or without
// CR; the header ends at an empty line. A line that begins with a blank (a folded
// continuation) or has no ":" after a name is no field. False when no field is left.
bool next_header_field(const char* header, size_t length, size_t* pos, HeaderField* field);

// Copies the value of the first field named name (compared without case) into out: at
// most out_size - 1 bytes (a UTF-8 value cut on a character boundary), NUL-terminated.
// False (out emptied) when there is none.
bool response_header_value(const char* header, size_t length, const char* name, char* out,
                           size_t out_size);

// Whether the status asks the client to fetch the resource from the Location field's
// URL: 301, 302, 303, 307 or 308.
bool response_is_redirect(int status);

// What the Content-Length fields of a header say about the body's length.
enum class BodyLength {
    ABSENT,     // no Content-Length field: the body runs until the connection closes
    GIVEN,      // a length of 0 ... INT32_MAX bytes
    TOO_LARGE,  // a number beyond INT32_MAX: ignored, the body runs until the close
    INVALID,    // a value that is no number, or fields (or list items) that disagree
};

// Reads every Content-Length field (and comma-separated list of them: equal values
// are one length); *length (may be null) is set to the length when GIVEN, else to 0.
BodyLength response_body_length(const char* header, size_t length, int64_t* body_length);

// Whether a Transfer-Encoding field lists the chunked coding (names in any case).
bool response_is_chunked(const char* header, size_t length);

// Where a redirect's header leads from base (the URL asked for): the first Location
// field resolved by resolve_location into out (out_size bytes with the NUL), with
// *refusal NONE or why the value is refused (see resolve_location). False (out
// emptied, *refusal untouched) when the header has no Location field.
bool response_location(const char* header, size_t length, const char* base, char* out,
                       size_t out_size, HttpRefusal* refusal);
