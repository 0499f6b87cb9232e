// libFuzzer target: a redirect's Location resolved against a request URL. The input is
// the base URL, a NUL, and the Location's bytes (NULs and all); the first byte sets the
// size of the buffer the result goes to. A resolved URL must fit with its NUL, be an
// "http://" URL that parse_url takes, and, as a Location, resolve to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/input/http_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const size_t out_size = size_t(data[0]) * 16 + 1;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;
    const void* nul = std::memchr(text, '\0', n);
    const size_t base_length = nul != nullptr ? size_t(static_cast<const char*>(nul) - text) : n;
    const std::string base(text, base_length);
    // A copy of exactly the Location's bytes, so that a read past them is caught.
    const size_t rest = base_length < n ? base_length + 1 : n;
    std::vector<char> location(text + rest, text + n);

    std::vector<char> out(out_size);
    const HttpRefusal r =
        resolve_location(base.c_str(), location.data(), location.size(), out.data(), out.size());
    if (std::memchr(out.data(), '\0', out.size()) == nullptr) __builtin_trap();
    if (r != HttpRefusal::NONE) {
        if (out[0] != '\0') __builtin_trap();
        return 0;
    }
    if (std::strncmp(out.data(), "http://", 7) != 0) __builtin_trap();
    ParsedUrl parsed;
    if (!parse_url(out.data(), &parsed)) __builtin_trap();
    // A resolved URL has no dot segments left: as a Location it resolves to itself. (Not
    // when the base brought bytes no Location may hold: the request escapes them.)
    const std::string resolved = out.data();
    bool plain = true;
    for (const char c : resolved)
        plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
    std::vector<char> again(resolved.size() + 1);
    if (plain && (resolve_location(base.c_str(), resolved.data(), resolved.size(), again.data(),
                                   again.size()) != HttpRefusal::NONE ||
                  resolved != again.data())) {
        __builtin_trap();
    }
    (void)parse_url(base.c_str(), &parsed);
    return 0;
}
