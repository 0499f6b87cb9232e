// Reading an HTTP response header: where it ends, the status line, the body's length and
// its transfer coding. Portable code over bytes, shared by the HTTP client and its fuzz
// target.
#pragma once

#include <cstddef>

// Index just past the first CR LF CR LF in data, or -1 when there is none.
int find_header_end(const char* data, size_t length);

// The status code of a response header that begins "HTTP/1." (read at character 9) or,
// as SHOUTcast servers answer, "ICY " (read at character 4); -1 when it begins otherwise.
int response_status(const char* header, size_t length);

// Copies the value of the first header line named name (compared without case; the
// status line is never one), leading blanks skipped, up to its line's end, into out:
// at most out_size - 1 bytes, NUL-terminated. False (out emptied) when there is none.
bool response_header_value(const char* header, size_t length, const char* name, char* out,
                           size_t out_size);

// Whether the status asks the client to fetch the resource from the Location header's
// URL: 301, 302, 303, 307 or 308.
bool response_is_redirect(int status);

// The URL a redirect's Location value leads to from the URL base ("http://host[:port]/..."):
// an absolute "scheme://..." value as it is, a value beginning "/" on base's host and port.
// False when the value is neither or the result does not fit in out_size with its NUL.
bool resolve_location(const char* base, const char* location, char* out, size_t out_size);

// The number after the first "Content-Length: " in the header, 0 when there is none.
int response_content_length(const char* header, size_t length);

// Whether a "Transfer-Encoding" header line (name in any case) names the chunked coding.
bool response_is_chunked(const char* header, size_t length);
