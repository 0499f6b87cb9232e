// The HTTP response header reader and the chunked body decoder, natively.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/input/http_chunked.h"
#include "plugin/input/http_response.h"

namespace {

// Decodes body (chunked) delivered in pieces of the given sizes, cycling; returns the
// decoded bytes and the decoder's final state.
std::string decode_in_pieces(const std::string& body, const std::vector<size_t>& sizes,
                             ChunkDecoder* d)
{
    std::string out;
    size_t pos = 0;
    for (size_t i = 0; pos < body.size(); ++i) {
        size_t n = sizes[i % sizes.size()];
        if (n > body.size() - pos) n = body.size() - pos;
        std::vector<uint8_t> piece(body.begin() + long(pos), body.begin() + long(pos + n));
        const size_t got = chunked_decode(d, piece.data(), piece.size());
        EXPECT_LE(got, n);
        out.append(reinterpret_cast<const char*>(piece.data()), got);
        pos += n;
    }
    return out;
}

// The chunked coding of data in chunks of the given sizes (cycling), with an extension on
// every third chunk size line and a trailer.
std::string chunk(const std::string& data, const std::vector<size_t>& sizes)
{
    std::string out;
    size_t pos = 0;
    for (size_t i = 0; pos < data.size(); ++i) {
        size_t n = sizes[i % sizes.size()];
        if (n > data.size() - pos) n = data.size() - pos;
        char line[64];
        std::snprintf(line, sizeof line, i % 3 == 0 ? "%zX;name=value\r\n" : "%zx\r\n", n);
        out += line;
        out += data.substr(pos, n);
        out += "\r\n";
        pos += n;
    }
    return out + "0\r\nX-Trailer: yes\r\n\r\n";
}

}  // namespace

TEST(HttpResponse, StatusLengthCodingAndHeaderEnd)
{
    struct Case {
        const char* header;
        int status;
        int content_length;
        bool chunked;
    };
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length: 1234\r\n\r\n", 200, 1234, false},
        {"HTTP/1.1 206 Partial\r\n\r\n", 206, 0, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200, 0, true},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, Chunked\r\n\r\n", 200, 0, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n", 200, 0, false},
        {"HTTP/1.1 200 OK\r\nX-Note: Transfer-Encoding: chunked\r\n\r\n", 200, 0, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 200, INT32_MAX, false},
        {"ICY 200 OK\r\n\r\n", 200, 0, false},  // a SHOUTcast server's answer
        {"ICY 401 Service Unavailable\r\n\r\n", 401, 0, false},
        {"ICE 200 OK\r\n\r\n", -1, 0, false},
    };
    for (const Case& c : cases) {
        const size_t n = std::strlen(c.header);
        EXPECT_EQ(find_header_end(c.header, n), int(n)) << c.header;
        EXPECT_EQ(response_status(c.header, n), c.status) << c.header;
        EXPECT_EQ(response_content_length(c.header, n), c.content_length) << c.header;
        EXPECT_EQ(response_is_chunked(c.header, n), c.chunked) << c.header;
    }
}

TEST(HttpResponse, HeaderValues)
{
    const std::string header =
        "ICY 200 OK\r\nicy-name: Radio \xE6\x97\xA5\r\nICY-METAINT:8192\r\n"
        "icy-br:  128, 128\r\nX-icy-br: 1\r\nLocation: http://a/b\r\nEmpty:\r\n\r\n";
    struct Case {
        const char* name;
        bool found;
        const char* value;
    };
    const Case cases[] = {
        {"icy-name", true, "Radio \xE6\x97\xA5"},
        {"icy-metaint", true, "8192"},  // the name in any case, no blank after the colon
        {"icy-br", true, "128, 128"},   // the first line of that name, blanks skipped
        {"location", true, "http://a/b"},
        {"empty", true, ""},
        {"icy", false, ""},  // a prefix of a name is no name
        {"ICY 200 OK", false, ""},
    };
    for (const Case& c : cases) {
        char out[64];
        std::memset(out, 'z', sizeof out);
        EXPECT_EQ(response_header_value(header.data(), header.size(), c.name, out, sizeof out),
                  c.found)
            << c.name;
        EXPECT_STREQ(out, c.value) << c.name;
    }
    char small[4];
    EXPECT_TRUE(
        response_header_value(header.data(), header.size(), "location", small, sizeof small));
    EXPECT_STREQ(small, "htt");
}

TEST(HttpResponse, RedirectsAndTheirLocations)
{
    for (int status : {301, 302, 303, 307, 308}) EXPECT_TRUE(response_is_redirect(status));
    for (int status : {200, 300, 304, 305, 306, 309, -1})
        EXPECT_FALSE(response_is_redirect(status));
    struct Case {
        const char* base;
        const char* location;
        bool ok;
        const char* url;
    };
    const Case cases[] = {
        {"http://h:8000/a/b", "http://other/x", true, "http://other/x"},
        {"http://h:8000/a/b", "https://other/x", true, "https://other/x"},
        {"http://h:8000/a/b", "/c?d=1", true, "http://h:8000/c?d=1"},
        {"http://h", "/c", true, "http://h/c"},
        {"http://h/a", "c", false, ""},      // relative to the path: not taken
        {"http://h/a", "//x/y", false, ""},  // scheme-relative: not taken
        {"http://h/a", "/x://y", true, "http://h/x://y"},
    };
    for (const Case& c : cases) {
        char out[64] = "";
        EXPECT_EQ(resolve_location(c.base, c.location, out, sizeof out), c.ok) << c.location;
        if (c.ok) {
            EXPECT_STREQ(out, c.url) << c.location;
        }
    }
    char tiny[8];
    EXPECT_FALSE(resolve_location("http://h/a", "http://longer/x", tiny, sizeof tiny));
    EXPECT_FALSE(resolve_location("http://host/a", "/abc", tiny, sizeof tiny));
}

TEST(HttpChunked, DecodesEveryChunkingInEverySplit)
{
    std::string data;
    for (int i = 0; i < 50000; ++i) data.push_back(char(i * 7 % 251));
    const std::vector<std::vector<size_t>> chunkings = {
        {1}, {2, 3, 7}, {16, 100, 4095}, {50000}, {1000, 1, 70000}};
    const std::vector<std::vector<size_t>> splits = {{1}, {2, 5}, {3, 1000}, {65536}, {7, 4096}};
    for (const auto& c : chunkings) {
        const std::string body = chunk(data, c);
        for (const auto& s : splits) {
            ChunkDecoder d;
            EXPECT_EQ(decode_in_pieces(body, s, &d), data) << c[0] << " " << s[0];
            EXPECT_EQ(d.state, ChunkState::DONE);
            EXPECT_TRUE(chunked_finished(d));
        }
    }
}

TEST(HttpChunked, StopsAtTheLastChunkAndAtBrokenFraming)
{
    struct Case {
        const char* body;
        const char* delivered;
        ChunkState state;
    };
    const Case cases[] = {
        {"3\r\nabc\r\n0\r\n\r\nextra", "abc", ChunkState::DONE},
        {"3\nabc\n0\n\n", "abc", ChunkState::DONE},
        {"3\r\nabcX\r\n", "abc", ChunkState::BAD},          // no line end after the data
        {"zz\r\nabc\r\n", "", ChunkState::BAD},             // not a size
        {"\r\nabc\r\n", "", ChunkState::BAD},               // an empty size
        {"fffffffffff\r\n", "", ChunkState::BAD},           // beyond any stream
        {"2\r\nab\r\n1\r\nc", "abc", ChunkState::DATA_CR},  // the body goes on
    };
    for (const Case& c : cases) {
        ChunkDecoder d;
        std::string body = c.body;
        std::vector<uint8_t> bytes(body.begin(), body.end());
        const size_t got = chunked_decode(&d, bytes.data(), bytes.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.data()), got), c.delivered) << c.body;
        EXPECT_EQ(d.state, c.state) << c.body;
    }
    // A size line that never ends is broken once it passes the limit.
    ChunkDecoder d;
    std::vector<uint8_t> line(CHUNK_LINE_LIMIT + 10, ' ');
    line[0] = '1';
    EXPECT_EQ(chunked_decode(&d, line.data(), line.size()), 0u);
    EXPECT_EQ(d.state, ChunkState::BAD);
}
