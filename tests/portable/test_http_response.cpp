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
        // The last piece is cut to what is left, so pos lands exactly on body.size(). The sizes
        // must not be 0, or pos would stop moving and the loop would never end.
        if (n > body.size() - pos) n = body.size() - pos;
        // chunked_decode writes the decoded bytes over the front of its input, so each piece is a
        // copy of its own and body stays as it was.
        std::vector<uint8_t> piece(body.begin() + long(pos), body.begin() + long(pos + n));
        const size_t got = chunked_decode(d, piece.data(), piece.size());
        // Decoding only takes framing out, so a call can't give back more bytes than it was
        // handed. Checking this first also keeps the append below within piece.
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
        // The last chunk shrinks to the data left: with sizes 1000, 1, 70000 and 50000 bytes of
        // data, the third chunk carries the remaining 48999.
        if (n > data.size() - pos) n = data.size() - pos;
        char line[64];
        std::snprintf(line, sizeof line, i % 3 == 0 ? "%zX;name=value\r\n" : "%zx\r\n", n);
        out += line;
        out += data.substr(pos, n);
        out += "\r\n";
        pos += n;
    }
    // The chunk of size 0 ends the data, then come one trailer field and the blank line that
    // closes the body. Empty data gives this ending alone.
    return out + "0\r\nX-Trailer: yes\r\n\r\n";
}

}  // namespace

TEST(HttpResponse, StatusCodingAndHeaderEnd)
{
    struct Case {
        const char* header;
        int status;
        bool chunked;
    };
    // Each header stops right at its blank line, which lets the loop expect its full length as the
    // header's end. "chunked" counts only as a whole item of the field's value: after "gzip, " or
    // before ";x=1" it does, as "chunkedx" it does not. A first line starting with neither HTTP
    // nor ICY gives status -1.
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length: 1234\r\n\r\n", 200, false},
        {"HTTP/1.1 206 Partial\r\n\r\n", 206, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200, true},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, Chunked\r\n\r\n", 200, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked;x=1\r\n\r\n", 200, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n", 200, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedx\r\n\r\n", 200, false},
        {"HTTP/1.1 200 OK\r\nX-Note: Transfer-Encoding: chunked\r\n\r\n", 200, false},
        {"HTTP/1.1 200 Transfer-Encoding: chunked\r\n\r\n", 200, false},  // the status line
        {"HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n", 200, true},   // bare LF
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\n\r\n", 200, true},
        {"ICY 200 OK\r\n\r\n", 200, false},  // a SHOUTcast server's answer
        {"ICY 401 Service Unavailable\r\n\r\n", 401, false},
        {"ICE 200 OK\r\n\r\n", -1, false},
    };
    for (const Case& c : cases) {
        const size_t n = std::strlen(c.header);
        // The end is the index just past the blank line, so it is also the length of the header.
        EXPECT_EQ(find_header_end(c.header, n), int(n)) << c.header;
        EXPECT_EQ(response_status(c.header, n), c.status) << c.header;
        EXPECT_EQ(response_is_chunked(c.header, n), c.chunked) << c.header;
    }
    // The first blank line ends the header, whatever follows.
    EXPECT_EQ(find_header_end("HTTP/1.0 200 OK\n\nbody\r\n\r\n", 25), 17);
    // -1 means that the header is not complete yet. At 18 bytes the blank line has its CR but
    // still lacks its LF; at 17 only the status line has ended. A lone LF, with no line before it,
    // is no header end either.
    EXPECT_EQ(find_header_end("HTTP/1.0 200 OK\r\n\r", 18), -1);
    EXPECT_EQ(find_header_end("HTTP/1.0 200 OK\r\n", 17), -1);
    EXPECT_EQ(find_header_end("\n", 1), -1);
}

TEST(HttpResponse, ContentLengthIsTheRightFieldsNumber)
{
    struct Case {
        const char* what;
        const char* header;
        BodyLength form;
        // 0 for every form but GIVEN.
        int64_t length;
    };
    // The largest length accepted is 2147483647; one more is TOO_LARGE, not INVALID, as it is
    // still a well-formed number. Repeated values are fine while they agree: "8, 8,8" is 8, while
    // "8, 9" is INVALID, just like two fields that differ.
    const Case cases[] = {
        {"as sent by most", "HTTP/1.0 200 OK\r\nContent-Length: 1234\r\n\r\n", BodyLength::GIVEN,
         1234},
        {"lower case", "HTTP/1.0 200 OK\r\ncontent-length: 5\r\n\r\n", BodyLength::GIVEN, 5},
        {"upper case", "HTTP/1.0 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\n", BodyLength::GIVEN, 5},
        {"no space", "HTTP/1.0 200 OK\r\nContent-Length:5\r\n\r\n", BodyLength::GIVEN, 5},
        {"a tab and blanks after", "HTTP/1.0 200 OK\r\nContent-Length:\t5 \t\r\n\r\n",
         BodyLength::GIVEN, 5},
        {"blank before the colon", "HTTP/1.0 200 OK\r\nContent-Length : 5\r\n\r\n",
         BodyLength::GIVEN, 5},
        {"bare LF", "HTTP/1.0 200 OK\nX: y\nContent-Length: 5\n\n", BodyLength::GIVEN, 5},
        {"zero", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", BodyLength::GIVEN, 0},
        {"largest", "HTTP/1.0 200 OK\r\nContent-Length: 2147483647\r\n\r\n", BodyLength::GIVEN,
         INT32_MAX},
        {"inside another field's value",
         "HTTP/1.0 200 OK\r\nX-Note: see Content-Length: 3000\r\nContent-Length: 7\r\n\r\n",
         BodyLength::GIVEN, 7},
        {"inside the status line", "HTTP/1.0 200 Content-Length: 3000\r\nContent-Length: 7\r\n\r\n",
         BodyLength::GIVEN, 7},
        {"only inside another value", "HTTP/1.0 200 OK\r\nX-Note: Content-Length: 3000\r\n\r\n",
         BodyLength::ABSENT, 0},
        {"a folded line is no field", "HTTP/1.0 200 OK\r\nX-Note: a\r\n Content-Length: 9\r\n\r\n",
         BodyLength::ABSENT, 0},
        {"a longer name", "HTTP/1.0 200 OK\r\nContent-Lengths: 9\r\n\r\n", BodyLength::ABSENT, 0},
        {"after the header", "HTTP/1.0 200 OK\r\n\r\nContent-Length: 9\r\n\r\n", BodyLength::ABSENT,
         0},
        {"twice the same", "HTTP/1.0 200 OK\r\nContent-Length: 8\r\ncontent-length: 8\r\n\r\n",
         BodyLength::GIVEN, 8},
        {"a list of the same", "HTTP/1.0 200 OK\r\nContent-Length: 8, 8,8\r\n\r\n",
         BodyLength::GIVEN, 8},
        {"leading zeros", "HTTP/1.0 200 OK\r\nContent-Length: 0008\r\n\r\n", BodyLength::GIVEN, 8},
        {"beyond the counts", "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999\r\n\r\n",
         BodyLength::TOO_LARGE, 0},
        {"just beyond", "HTTP/1.0 200 OK\r\nContent-Length: 2147483648\r\n\r\n",
         BodyLength::TOO_LARGE, 0},
        {"conflicting fields", "HTTP/1.0 200 OK\r\nContent-Length: 8\r\nContent-Length: 9\r\n\r\n",
         BodyLength::INVALID, 0},
        {"conflicting list", "HTTP/1.0 200 OK\r\nContent-Length: 8, 9\r\n\r\n", BodyLength::INVALID,
         0},
        {"empty", "HTTP/1.0 200 OK\r\nContent-Length:\r\n\r\n", BodyLength::INVALID, 0},
        {"not a number", "HTTP/1.0 200 OK\r\nContent-Length: 12abc\r\n\r\n", BodyLength::INVALID,
         0},
        {"negative", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n", BodyLength::INVALID, 0},
        {"an empty list item", "HTTP/1.0 200 OK\r\nContent-Length: 8,\r\n\r\n", BodyLength::INVALID,
         0},
    };
    for (const Case& c : cases) {
        // The cast needs a header that has its blank line, as each case does; -1 would turn into a
        // huge size. In the "after the header" case n is 19, so the Content-Length behind the
        // blank line lies outside the bytes passed on.
        const size_t n = static_cast<size_t>(find_header_end(c.header, std::strlen(c.header)));
        // No case expects -1, so the function has to store a length for every form, also when it
        // finds none.
        int64_t length = -1;
        EXPECT_EQ(response_body_length(c.header, n, &length), c.form) << c.what;
        EXPECT_EQ(length, c.length) << c.what;
    }
}

TEST(HttpResponse, HeaderValues)
{
    // The whole string is handed over, icy-genre included, so the search itself has to stop at the
    // blank line. X-icy-br ends in another field's name and must not be taken for it.
    const std::string header =
        "ICY 200 OK\r\nicy-name: Radio \xE6\x97\xA5  \r\nICY-METAINT:8192\r\n"
        "icy-br:  128, 128\r\nX-icy-br: 1\r\nLocation: http://a/b\r\nEmpty:\r\n"
        "icy-url: x: y\r\n\r\nicy-genre: after\r\n";
    struct Case {
        const char* name;
        bool found;
        const char* value;
    };
    const Case cases[] = {
        {"icy-name", true, "Radio \xE6\x97\xA5"},  // the blanks around the value dropped
        {"icy-metaint", true, "8192"},             // the name in any case, no blank after the colon
        {"icy-br", true, "128, 128"},              // the first line of that name, blanks skipped
        {"location", true, "http://a/b"},
        {"empty", true, ""},
        {"icy-url", true, "x: y"},
        {"icy", false, ""},  // a prefix of a name is no name
        {"ICY 200 OK", false, ""},
        {"icy-genre", false, ""},  // past the blank line
    };
    for (const Case& c : cases) {
        char out[64];
        // With no NUL left in the buffer, the string comparison holds only if the function
        // terminates its result, which it must also do when the field is not found.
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
    // A UTF-8 value is cut between characters; a Latin-1 one at the limit.
    char name[9];
    // name holds 8 bytes and the NUL. "Radio " is 6 bytes and the character after it 3, so a cut
    // at 8 would split that character; the value ends after 6 instead.
    EXPECT_TRUE(response_header_value(header.data(), header.size(), "icy-name", name, sizeof name));
    EXPECT_STREQ(name, "Radio ");
    // This value has 9 bytes and is not UTF-8, so there is no character boundary to step back to
    // and exactly 8 bytes are kept.
    const std::string latin1 = "ICY 200 OK\r\nicy-name: Caf\xE9s \xE9t\xE9\r\n\r\n";
    EXPECT_TRUE(response_header_value(latin1.data(), latin1.size(), "icy-name", name, sizeof name));
    EXPECT_STREQ(name, "Caf\xE9s \xE9t");
}

TEST(HttpResponse, FieldsOfEveryLineForm)
{
    // Fields of a header with every kind of line: each is found once, in order.
    const std::string header =
        "HTTP/1.1 200 OK\r\nA: 1\nB:2\r\n\tfolded\r\nno colon\r\n: no name\r\nC  :  3  \r\n\r\n";
    std::vector<std::string> got;
    // pos is the reader's place in the header: it starts at 0 and each call moves it on, so the
    // loop must not change it.
    size_t pos = 0;
    HeaderField f;
    while (next_header_field(header.data(), header.size(), &pos, &f)) {
        // The name and value point into the header and have no NUL of their own, so they are
        // copied by their lengths. The blanks around both are already gone: "C  :  3  " gives
        // "C=3".
        got.push_back(std::string(f.name, f.name_length) + "=" +
                      std::string(f.value, f.value_length));
        ASSERT_LE(pos, header.size());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"A=1", "B=2", "C=3"}));
    // A header cut anywhere is read without going past its end.
    for (size_t n = 0; n <= header.size(); ++n) {
        // Each cut is copied into a buffer of just n bytes, so nothing of the full header follows
        // it in memory. With n = 0 there is no byte to read at all.
        std::vector<char> cut(header.begin(), header.begin() + long(n));
        // A new header has to be read from its start; the old pos may lie beyond a short cut.
        pos = 0;
        while (next_header_field(cut.data(), cut.size(), &pos, &f)) {
            ASSERT_LE(f.value + f.value_length, cut.data() + cut.size());
        }
    }
}

TEST(HttpResponse, RedirectsAndTheirLocations)
{
    for (int status : {301, 302, 303, 307, 308}) EXPECT_TRUE(response_is_redirect(status));
    // 300, 304, 305 and 306 are 3xx statuses too but not treated as redirects; -1 is what
    // response_status gives for a line it does not know.
    for (int status : {200, 300, 304, 305, 306, 309, -1})
        EXPECT_FALSE(response_is_redirect(status));
    struct Case {
        const char* header;
        // Tells whether the field is there, not whether it is usable: an empty Location is found
        // and refused as LOCATION_EMPTY, while a missing one is not found and leaves the refusal
        // at NONE.
        bool found;
        HttpRefusal refusal;
        const char* url;
    };
    const Case cases[] = {
        {"HTTP/1.1 302 Found\r\nLocation: real.aac\r\n\r\n", true, HttpRefusal::NONE,
         "http://h:8000/a/real.aac"},
        {"HTTP/1.1 302 Found\nlocation:/x\n\n", true, HttpRefusal::NONE, "http://h:8000/x"},
        {"HTTP/1.1 302 Found\r\nX-Location: /x\r\nLOCATION:  ../y  \r\n\r\n", true,
         HttpRefusal::NONE, "http://h:8000/y"},
        {"HTTP/1.1 302 Found\r\nLocation:\r\n\r\n", true, HttpRefusal::LOCATION_EMPTY, ""},
        {"HTTP/1.1 302 Found\r\nLocation:   \r\n\r\n", true, HttpRefusal::LOCATION_EMPTY, ""},
        {"HTTP/1.1 302 Found\r\nX-Note: Location: /x\r\n\r\n", false, HttpRefusal::NONE, ""},
        {"HTTP/1.1 302 Location: /x\r\n\r\n", false, HttpRefusal::NONE, ""},
    };
    for (const Case& c : cases) {
        // The "z" has to be gone afterwards: without a usable Location the URL is emptied, not
        // left alone.
        char out[64] = "z";
        HttpRefusal refusal = HttpRefusal::NONE;
        EXPECT_EQ(response_location(c.header, std::strlen(c.header), "http://h:8000/a/b", out,
                                    sizeof out, &refusal),
                  c.found)
            << c.header;
        EXPECT_EQ(refusal, c.refusal) << c.header;
        EXPECT_STREQ(out, c.url) << c.header;
    }
}

TEST(HttpChunked, DecodesEveryChunkingInEverySplit)
{
    std::string data;
    // The pattern runs through all values from 0 to 250, so the data itself holds CR, LF, ';' and
    // hex digits. A decoder that looked for framing inside a chunk's data, and not at its counted
    // end, would fail here.
    for (int i = 0; i < 50000; ++i) data.push_back(char(i * 7 % 251));
    const std::vector<std::vector<size_t>> chunkings = {
        {1}, {2, 3, 7}, {16, 100, 4095}, {50000}, {1000, 1, 70000}};
    // Pieces of one byte put a border at every place, also between a CR and its LF or within a
    // size. 65536 takes the body made of a single 50000-byte chunk in one call.
    const std::vector<std::vector<size_t>> splits = {{1}, {2, 5}, {3, 1000}, {65536}, {7, 4096}};
    for (const auto& c : chunkings) {
        const std::string body = chunk(data, c);
        for (const auto& s : splits) {
            // The decoder carries its place from piece to piece, so each pairing needs a new one.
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
    // Bytes after the end of the body are not delivered. Data decoded before the framing breaks
    // still is: "abcX" gives "abc" and then BAD. In the last case the chunk's one byte has come
    // and its line end has not, which is a state to go on from, not an error.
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
        // A writable copy, as decoding is done in place; the first got bytes are the result.
        std::vector<uint8_t> bytes(body.begin(), body.end());
        const size_t got = chunked_decode(&d, bytes.data(), bytes.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.data()), got), c.delivered) << c.body;
        EXPECT_EQ(d.state, c.state) << c.body;
    }
    // A size line that never ends is broken once it passes the limit.
    ChunkDecoder d;
    // A good size, "1", followed by blanks and no line end. Without a limit the decoder would wait
    // for the LF for as long as bytes kept coming.
    std::vector<uint8_t> line(CHUNK_LINE_LIMIT + 10, ' ');
    line[0] = '1';
    EXPECT_EQ(chunked_decode(&d, line.data(), line.size()), 0u);
    EXPECT_EQ(d.state, ChunkState::BAD);
}
