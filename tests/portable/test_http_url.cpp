// URL splitting and the resolution of a redirect's Location, natively.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin/input/http_url.h"

namespace {

// Resolves location against base into a buffer of out_size bytes.
HttpRefusal resolve(const char* base, const std::string& location, std::string* url,
                    size_t out_size = 2100)
{
    std::string out(out_size, 'z');
    const HttpRefusal r =
        resolve_location(base, location.data(), location.size(), out.data(), out.size());
    *url = out.c_str();
    return r;
}

}  // namespace

TEST(HttpUrl, LocationsResolveAgainstTheRequestUrl)
{
    struct Case {
        const char* base;
        const char* location;
        const char* url;
    };
    const Case cases[] = {
        // Absolute URLs, the scheme in any case.
        {"http://h:8000/a/b", "http://other/x", "http://other/x"},
        {"http://h:8000/a/b", "HTTP://Other:81/x", "http://Other:81/x"},
        {"http://h:8000/a/b", "Http://other", "http://other/"},
        // Scheme-relative: the scheme of the request, the host of the Location.
        {"http://h:8000/a/b", "//other:9/x?y", "http://other:9/x?y"},
        {"http://h:8000/a/b", "//other", "http://other/"},
        // An absolute path on the request's host and port.
        {"http://h:8000/a/b", "/c?d=1", "http://h:8000/c?d=1"},
        {"http://h", "/c", "http://h/c"},
        {"http://h/a", "/x://y", "http://h/x://y"},
        // Relative paths, from the request's directory.
        {"http://h:8000/a/b", "real.aac", "http://h:8000/a/real.aac"},
        {"http://h:8000/a/b/", "real.aac", "http://h:8000/a/b/real.aac"},
        {"http://h:8000/a/b", "../real.aac", "http://h:8000/real.aac"},
        {"http://h:8000/a/b/c", "../real.aac", "http://h:8000/a/real.aac"},
        {"http://h:8000/a/b", "../../../real.aac", "http://h:8000/real.aac"},
        {"http://h:8000/a/b", "./x/./y/../z", "http://h:8000/a/x/z"},
        {"http://h:8000/a/b", ".", "http://h:8000/a/"},
        {"http://h:8000/a/b", "..", "http://h:8000/"},
        {"http://h:8000", "real.aac", "http://h:8000/real.aac"},
        {"http://h/a/b?q=1", "c", "http://h/a/c"},
        {"http://h/a:b/c", "./d:e", "http://h/a:b/d:e"},  // "d:e" alone has a scheme, "d"
        // A query alone keeps the request's path.
        {"http://h:8000/a/b", "?x=1", "http://h:8000/a/b?x=1"},
        {"http://h:8000/a/b?old", "?x=1", "http://h:8000/a/b?x=1"},
        {"http://h", "?x=1", "http://h/?x=1"},
        // Dots in the query are not segments; the fragment is dropped.
        {"http://h/a/b", "/c/../d?e=../f", "http://h/d?e=../f"},
        {"http://h/a/b", "real.aac#part", "http://h/a/real.aac"},
        {"http://h/a/b", "#part", "http://h/a/b"},
    };
    for (const Case& c : cases) {
        std::string url;
        EXPECT_EQ(resolve(c.base, c.location, &url), HttpRefusal::NONE)
            << c.base << " + " << c.location;
        EXPECT_EQ(url, c.url) << c.base << " + " << c.location;
        ParsedUrl parsed;
        EXPECT_TRUE(parse_url(url.c_str(), &parsed)) << url;
    }
}

TEST(HttpUrl, UnusableLocationsAreRefusedWithTheirReason)
{
    const std::string long_path = "/" + std::string(3000, 'x');
    const std::string long_host = "http://" + std::string(1024, 'h') + "/";
    const std::string path_1024 = "/" + std::string(1023, 'p');
    struct Case {
        std::string location;
        HttpRefusal refusal;
    };
    const Case cases[] = {
        {"", HttpRefusal::LOCATION_EMPTY},
        {"https://h/x", HttpRefusal::LOCATION_NOT_HTTP},
        {"HTTPS://h/x", HttpRefusal::LOCATION_NOT_HTTP},
        {"ftp://h/x", HttpRefusal::LOCATION_NOT_HTTP},
        {"mailto:a@b", HttpRefusal::LOCATION_NOT_HTTP},
        {"http:x", HttpRefusal::LOCATION_UNUSABLE},
        {"http://", HttpRefusal::LOCATION_UNUSABLE},
        {"http:///x", HttpRefusal::LOCATION_UNUSABLE},
        {"//", HttpRefusal::LOCATION_UNUSABLE},
        {"http://h:99999/x", HttpRefusal::LOCATION_BAD_PORT},
        {"http://h:0/x", HttpRefusal::LOCATION_BAD_PORT},
        {"http://h:/x", HttpRefusal::LOCATION_BAD_PORT},
        {"http://h:80x/x", HttpRefusal::LOCATION_BAD_PORT},
        {"//h:65536", HttpRefusal::LOCATION_BAD_PORT},
        {long_path, HttpRefusal::LOCATION_TOO_LONG},
        {"http://h" + long_path, HttpRefusal::LOCATION_TOO_LONG},
        {long_host, HttpRefusal::LOCATION_TOO_LONG},
        {path_1024, HttpRefusal::LOCATION_TOO_LONG},  // fits the buffer, not the path
        {"/a\tb", HttpRefusal::LOCATION_UNUSABLE},
        {std::string("/a\0b", 4), HttpRefusal::LOCATION_UNUSABLE},
    };
    for (const Case& c : cases) {
        std::string url = "z";
        EXPECT_EQ(resolve("http://h:8000/a/b", c.location, &url), c.refusal)
            << c.location.substr(0, 40);
        EXPECT_EQ(url, "") << c.location.substr(0, 40);
    }
    // A base that is no http:// URL has nothing a relative Location can go from.
    std::string url;
    EXPECT_EQ(resolve("ftp://h/a", "b", &url), HttpRefusal::LOCATION_UNUSABLE);
    EXPECT_EQ(resolve("ftp://h/a", "//h/b", &url), HttpRefusal::NONE);
    // The result fits the buffer with its NUL, or is refused.
    EXPECT_EQ(resolve("http://h/a", "http://longer/x", &url, 16), HttpRefusal::NONE);
    EXPECT_EQ(url, "http://longer/x");
    EXPECT_EQ(resolve("http://h/a", "http://longer/xy", &url, 16), HttpRefusal::LOCATION_TOO_LONG);
    EXPECT_EQ(resolve("http://host/a", "/abcdefg", &url, 8), HttpRefusal::LOCATION_TOO_LONG);
    EXPECT_EQ(resolve("http://host/a", "/", &url, 0), HttpRefusal::LOCATION_TOO_LONG);
}

TEST(HttpUrl, SplitsHostPortAndPath)
{
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* path;
    };
    const Case cases[] = {
        {"http://example.org/a/b.aac", true, "example.org", 80, "/a/b.aac"},
        {"http://example.org", true, "example.org", 80, ""},
        {"http://example.org:8000/live", true, "example.org", 8000, "/live"},
        {"http://h:65535", true, "h", 65535, ""},
        {"http://h:0/x", false, "", 0, ""},
        {"http://h:65536/x", false, "", 0, ""},
        {"HTTP://h/x", false, "", 0, ""},  // the user's own URL: exactly "http://"
        {"ftp://h/x", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        ParsedUrl u;
        ASSERT_EQ(parse_url(c.url, &u), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_STREQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_STREQ(u.path, c.path) << c.url;
    }
}
