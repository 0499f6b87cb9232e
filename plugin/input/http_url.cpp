#include "plugin/input/http_url.h"

#include <cstring>

namespace {

constexpr char HTTP_PREFIX[] = "http://";
constexpr size_t HTTP_PREFIX_LENGTH = sizeof HTTP_PREFIX - 1;

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool is_alpha(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Whether text[0 .. length) begins with word.
bool starts_with(const char* text, size_t length, const char* word)
{
    const size_t n = std::strlen(word);
    return length >= n && std::memcmp(text, word, n) == 0;
}

// Length of the scheme of text[0 .. length) ("http" of "http://..."): letters, digits,
// "+", "-" and "." after a first letter, followed by ":" before any "/", "?" or "#".
// 0 when text has no scheme (a relative reference).
size_t scheme_length(const char* text, size_t length)
{
    if (length == 0 || !is_alpha(text[0])) return 0;
    for (size_t i = 1; i < length; ++i) {
        const char c = text[i];
        if (c == ':') return i;
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

// Removes the last segment, and the "/" before it, from the path p[0 .. *w).
void drop_last_segment(const char* p, size_t* w)
{
    while (*w > 0 && p[*w - 1] != '/') --*w;
    if (*w > 0) --*w;
}

// Resolves the "." and ".." segments of the path p[0 .. n) in place, as a browser
// does ("/a/b/../c" is "/a/c", "/../x" is "/x"); returns the new length (never more).
size_t remove_dot_segments(char* p, size_t n)
{
    size_t r = 0;  // next input byte
    size_t w = 0;  // end of the output, never past r
    while (r < n) {
        const char* in = p + r;
        const size_t left = n - r;
        if (starts_with(in, left, "../")) {
            r += 3;
        } else if (starts_with(in, left, "./") || starts_with(in, left, "/./")) {
            r += 2;  // "/./x" leaves "/x"
        } else if (left == 2 && starts_with(in, left, "/.")) {
            r += 1;
            p[r] = '/';  // "/." leaves "/"
        } else if (starts_with(in, left, "/../")) {
            r += 3;  // leaves "/x"
            drop_last_segment(p, &w);
        } else if (left == 3 && starts_with(in, left, "/..")) {
            r += 2;
            p[r] = '/';
            drop_last_segment(p, &w);
        } else if ((left == 1 && in[0] == '.') || (left == 2 && in[0] == '.' && in[1] == '.')) {
            r = n;
        } else {
            // Moves one segment, with the "/" before it, to the output.
            size_t k = r + (p[r] == '/' ? 1 : 0);
            while (k < n && p[k] != '/') ++k;
            std::memmove(p + w, p + r, k - r);
            w += k - r;
            r = k;
        }
    }
    return w;
}

// Builds a URL in out piece by piece; a piece that does not fit makes it overflow.
struct UrlBuilder {
    char* out;
    size_t size;
    size_t length = 0;
    bool overflow = false;

    void add(const char* text, size_t n)
    {
        if (overflow || n >= size - length) {
            overflow = true;
            return;
        }
        std::memcpy(out + length, text, n);
        length += n;
    }
};

// Why a URL that resolution built cannot be requested, or NONE: parse_url's rules, a
// host, and nothing but digits between ":" and the path.
HttpRefusal check_resolved(const char* url)
{
    const char* host = url + HTTP_PREFIX_LENGTH;
    const size_t host_length = std::strcspn(host, "/:?");
    if (host_length == 0) return HttpRefusal::LOCATION_UNUSABLE;
    if (host_length > URL_PART_CHARS) return HttpRefusal::LOCATION_TOO_LONG;
    const char* p = host + host_length;
    if (*p == ':') {
        ++p;
        long port = 0;
        size_t digits = 0;
        for (; is_digit(*p); ++p, ++digits) {
            port = port * 10 + (*p - '0');
            if (port > 65535) return HttpRefusal::LOCATION_BAD_PORT;
        }
        if (digits == 0 || port < 1 || (*p != '\0' && *p != '/' && *p != '?')) {
            return HttpRefusal::LOCATION_BAD_PORT;
        }
    }
    if (*p == '?') return HttpRefusal::LOCATION_UNUSABLE;  // a query needs a path to go to
    if (std::strlen(p) > URL_PART_CHARS) return HttpRefusal::LOCATION_TOO_LONG;
    ParsedUrl parsed;
    return parse_url(url, &parsed) ? HttpRefusal::NONE : HttpRefusal::LOCATION_UNUSABLE;
}

}  // namespace

bool parse_url(const char* url, ParsedUrl* out)
{
    if (url == nullptr || std::strncmp(url, HTTP_PREFIX, HTTP_PREFIX_LENGTH) != 0) return false;
    const char* p = url + HTTP_PREFIX_LENGTH;
    const size_t host_length = std::strcspn(p, "/:");
    if (host_length > URL_PART_CHARS) return false;
    std::memcpy(out->host, p, host_length);
    out->host[host_length] = '\0';
    p += host_length;
    out->port = 80;
    if (*p == ':') {
        ++p;
        long port = 0;
        while (*p >= '0' && *p <= '9') {
            port = port * 10 + (*p - '0');
            if (port > 65535) return false;
            ++p;
        }
        if (port < 1) return false;
        out->port = int(port);
    }
    const char* path = std::strchr(p, '/');
    if (path == nullptr) path = "";
    const size_t path_length = std::strlen(path);
    if (path_length > URL_PART_CHARS) return false;
    std::memcpy(out->path, path, path_length + 1);
    return true;
}

HttpRefusal resolve_location(const char* base, const char* location, size_t location_length,
                             char* out, size_t out_size)
{
    if (out_size > 0) out[0] = '\0';
    if (location_length == 0) return HttpRefusal::LOCATION_EMPTY;
    if (out_size <= HTTP_PREFIX_LENGTH) return HttpRefusal::LOCATION_TOO_LONG;
    // The fragment stays with the client: it is never requested.
    const void* hash = std::memchr(location, '#', location_length);
    const size_t n =
        hash != nullptr ? size_t(static_cast<const char*>(hash) - location) : location_length;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(location[i]);
        if (c < 0x20 || c == 0x7F) return HttpRefusal::LOCATION_UNUSABLE;  // no URL holds these
    }
    const char* ref = location;

    // The authority (host and port) the result takes, and where its path begins.
    const char* authority = nullptr;
    size_t authority_length = 0;
    const char* rest = nullptr;  // the reference after its authority
    size_t rest_length = 0;
    const size_t scheme = scheme_length(ref, n);
    if (scheme > 0) {
        static constexpr char HTTP[] = "http";
        bool http = scheme == sizeof HTTP - 1;
        for (size_t i = 0; http && i < scheme; ++i) http = lower(ref[i]) == HTTP[i];
        if (!http) return HttpRefusal::LOCATION_NOT_HTTP;
        if (!starts_with(ref + scheme, n - scheme, "://")) return HttpRefusal::LOCATION_UNUSABLE;
        ref += scheme + 1;  // now at "//"
    }
    const bool own_authority = starts_with(ref, n - size_t(ref - location), "//");
    const size_t ref_length = n - size_t(ref - location);
    if (own_authority) {
        authority = ref + 2;
        authority_length = 0;
        while (authority_length < ref_length - 2 && authority[authority_length] != '/' &&
               authority[authority_length] != '?') {
            ++authority_length;
        }
        rest = authority + authority_length;
        rest_length = ref_length - 2 - authority_length;
    } else {
        if (std::strncmp(base, HTTP_PREFIX, HTTP_PREFIX_LENGTH) != 0) {
            return HttpRefusal::LOCATION_UNUSABLE;
        }
        authority = base + HTTP_PREFIX_LENGTH;
        authority_length = std::strcspn(authority, "/?#");
        rest = ref;
        rest_length = ref_length;
    }

    // The reference's path and query.
    const void* question = std::memchr(rest, '?', rest_length);
    const size_t path_length =
        question != nullptr ? size_t(static_cast<const char*>(question) - rest) : rest_length;
    const char* query = rest + path_length;
    const size_t query_length = rest_length - path_length;

    UrlBuilder url{out, out_size};
    url.add(HTTP_PREFIX, HTTP_PREFIX_LENGTH);
    url.add(authority, authority_length);
    const size_t path_start = url.length;
    if (own_authority) {
        // "//host" alone asks for the host's root.
        url.add(path_length > 0 ? rest : "/", path_length > 0 ? path_length : 1);
    } else if (path_length > 0 && rest[0] == '/') {
        url.add(rest, path_length);
    } else {
        // Relative to the base's path: its directory, or "/" when it has no path; a
        // reference of only a query keeps the base's path itself.
        const char* base_path = authority + authority_length;
        const size_t base_path_length = std::strcspn(base_path, "?#");
        size_t directory = base_path_length;
        if (path_length > 0) {
            while (directory > 0 && base_path[directory - 1] != '/') --directory;
        }
        if (directory == 0) {
            url.add("/", 1);
        } else {
            url.add(base_path, directory);
        }
        url.add(rest, path_length);
    }
    if (url.overflow) {
        out[0] = '\0';
        return HttpRefusal::LOCATION_TOO_LONG;
    }
    url.length = path_start + remove_dot_segments(out + path_start, url.length - path_start);
    url.add(query, query_length);
    if (url.overflow) {
        out[0] = '\0';
        return HttpRefusal::LOCATION_TOO_LONG;
    }
    out[url.length] = '\0';
    const HttpRefusal problem = check_resolved(out);
    if (problem != HttpRefusal::NONE) out[0] = '\0';
    return problem;
}
