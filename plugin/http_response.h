// Reading an HTTP response header: where it ends, the status line, the body's length and
// its transfer coding. Portable code over bytes, shared by the HTTP client and its fuzz
// target.
#pragma once

#include <cstddef>

// Index just past the first CR LF CR LF in data, or -1 when there is none.
int find_header_end(const char* data, size_t length);

// The status code of a response header that begins "HTTP/1.", read at character 9;
// -1 when the header does not begin so.
int response_status(const char* header, size_t length);

// The number after the first "Content-Length: " in the header, 0 when there is none.
int response_content_length(const char* header, size_t length);

// Whether a "Transfer-Encoding" header line (name in any case) names the chunked coding.
bool response_is_chunked(const char* header, size_t length);
