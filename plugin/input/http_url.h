// URLs of the HTTP client: splitting an "http://" URL into host, port and path, and
// resolving a redirect's Location against the URL that was asked for. Portable code
// over text, shared by the HTTP client, its native tests and a fuzz target.
#pragma once

#include <cstddef>

#include "plugin/input/http_refusal.h"

// Longest host and longest path a URL may carry, in characters.
constexpr size_t URL_PART_CHARS = 1023;

struct ParsedUrl {
    char host[URL_PART_CHARS + 1];
    int port;                       // 80 unless the URL names one
    char path[URL_PART_CHARS + 1];  // empty when the URL has no "/" after the host
};

// Splits an "http://" URL into host, port and path. False when the URL does not begin
// with "http://", the host or the path is longer than URL_PART_CHARS, or the port is
// outside 1 ... 65535.
bool parse_url(const char* url, ParsedUrl* out);

// Resolves a redirect's Location value (location_length bytes at location, no NUL
// needed) against base, the "http://" URL that was asked for, into out (at most
// out_size - 1 bytes and a NUL). Takes an absolute URL, whose scheme may be written in
// any case ("HTTP://" becomes "http://"), a scheme-relative "//host/...", an absolute
// path "/...", a query "?..." and a relative path ("real.aac", "../real.aac"), with the
// "." and ".." segments of the path resolved and any "#fragment" dropped. The result
// is an "http://" URL that parse_url takes, with a host. Returns NONE, or why the value
// is refused: LOCATION_EMPTY, LOCATION_NOT_HTTP (another scheme), LOCATION_BAD_PORT,
// LOCATION_TOO_LONG (it does not fit out_size, or a part is longer than
// URL_PART_CHARS) or LOCATION_UNUSABLE (no host, or base is no "http://" URL); out then
// holds an empty text when out_size > 0.
HttpRefusal resolve_location(const char* base, const char* location, size_t location_length,
                             char* out, size_t out_size);
