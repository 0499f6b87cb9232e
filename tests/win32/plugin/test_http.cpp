// The HTTP client: URL parsing, path escaping, the request bytes, the response header,
// and http_open against a loopback server of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ossel_version.h"
#include "plugin/input/http_client.h"
#include "plugin/input/input_stream.h"
#include "plugin/settings/settings.h"
#include "test_support.h"

using test_support::LoopbackServer;
using test_support::MessageCapture;
using test_support::ServerScript;

namespace {

// Reads the whole remaining body of a stream.
std::string read_body(InputStream* s)
{
    std::string body;
    // The byte is held in an int, so that 0xFF in the body stays apart from the negative end
    // value; it becomes a char only once it is stored. The end of the data, a time-out and a
    // cancelled wait all end the loop alike.
    for (int b = stream_read_byte(s); b >= 0; b = stream_read_byte(s)) body.push_back(char(b));
    return body;
}

// Reads n bytes of a stream's body.
std::string read_body_prefix(InputStream* s, size_t n)
{
    std::string body;
    for (size_t i = 0; i < n; ++i) {
        const int b = stream_read_byte(s);
        // An early end gives a shorter string, which then fails the caller's comparison.
        if (b < 0) break;
        body.push_back(char(b));
    }
    return body;
}

// Thread procedure for the cancel test: the test's own thread is blocked in a read at that time,
// so another one has to set the event.
DWORD WINAPI signal_after_100_ms(LPVOID event)
{
    Sleep(100);
    SetEvent(static_cast<HANDLE>(event));
    return 0;
}

// Repeats a to z, so byte 26 is 'a' again. A lost or doubled byte shifts everything after it and
// shows in a comparison; a loss of exactly 26 would show only in the length.
std::string body_bytes(size_t n)
{
    std::string body(n, '\0');
    for (size_t i = 0; i < n; ++i) body[i] = char('a' + i % 26);
    return body;
}

class HttpOpen : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The argument is the network time-out in ms. The time limits in the tests below are
        // chosen against these 3 s.
        test_support::start_network(3000);
        // The settings are global, so the size is set afresh for each test; one of them lowers it
        // to 1 KB.
        settings.stream_buffer_kb = 64;
    }
    // Some tests shorten the time-out to 300 or 500 ms; this puts back 3 s for whatever runs next.
    void TearDown() override { test_support::start_network(3000); }
};

}  // namespace

TEST(HttpUrl, SplitsHostPortAndPath)
{
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* path;
    };
    // Without a port the result is 80. A missing path stays empty here; the "/" appears only in
    // the request line. A port is read up to its first non-digit, so "81x" gives 81.
    const Case cases[] = {
        {"http://example.org/a/b.aac", "example.org", 80, "/a/b.aac"},
        {"http://example.org", "example.org", 80, ""},
        {"http://example.org:8000/live", "example.org", 8000, "/live"},
        {"http://192.168.0.1:8000", "192.168.0.1", 8000, ""},
        {"http://h:81x/p", "h", 81, "/p"},
    };
    for (const Case& c : cases) {
        ParsedUrl u;
        ASSERT_TRUE(parse_url(c.url, &u)) << c.url;
        EXPECT_STREQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_STREQ(u.path, c.path) << c.url;
    }
}

TEST(HttpUrl, RefusesOverlongPartsBadPortsAndOtherSchemes)
{
    // Host and path may each have up to 1023 bytes. Both at that limit are accepted together, and
    // one byte more in either one is refused. The path's count includes its leading slash: 1 +
    // 1022.
    const std::string host_1023(1023, 'h');
    const std::string path_1023 = std::string(1, '/').append(1022, 'p');
    ParsedUrl u;
    EXPECT_TRUE(parse_url(("http://" + host_1023 + path_1023).c_str(), &u));
    EXPECT_FALSE(parse_url(("http://" + host_1023 + "h/").c_str(), &u));
    EXPECT_FALSE(parse_url(("http://h" + path_1023 + "p").c_str(), &u));
    EXPECT_FALSE(parse_url("http://h:0/x", &u));
    EXPECT_FALSE(parse_url("http://h:65536/x", &u));
    EXPECT_FALSE(parse_url("http://h:/x", &u));
    EXPECT_FALSE(parse_url("HTTP://h/x", &u));
    EXPECT_FALSE(parse_url("ftp://h/x", &u));
}

TEST(HttpEscape, EscapesEveryByteOutsideTheSafeSet)
{
    struct Case {
        const char* path;
        const char* escaped;
    };
    // An escaped byte becomes '%' and two upper-case hex digits. '%' is itself escaped, so a path
    // that already holds %20 goes out as %2520. '?', '=' and '&' pass unchanged, which keeps a
    // query string working.
    const Case cases[] = {
        {"/a b.aac", "/a%20b.aac"},
        {"/caf\xE9.aac", "/caf%E9.aac"},
        {"/x\ny", "/x%0Ay"},
        {"/100%", "/100%25"},
        {"/%20", "/%2520"},
        {"/AZaz09!$&'()*+,-./:;=?@_", "/AZaz09!$&'()*+,-./:;=?@_"},
        {"/\"#<>[\\]^`{|}~\x7F\x80\xFF", "/%22%23%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%7E%7F%80%FF"},
    };
    for (const Case& c : cases) {
        char out[128];
        // The result is the escaped length without the NUL. It is a fatal check, so that out is
        // compared only after a successful call.
        ASSERT_EQ(escape_path(c.path, out, sizeof out), int(std::strlen(c.escaped))) << c.path;
        EXPECT_STREQ(out, c.escaped);
    }
    char small[6];
    EXPECT_EQ(escape_path("/a b", small, sizeof small), -1);  // needs 7 with the NUL
    EXPECT_EQ(escape_path("/ab", small, sizeof small), 3);
}

TEST(HttpRequest, IsAnHttp10GetWithHostAgentAndClose)
{
    struct Case {
        const char* url;
        const char* request;
    };
    // The Host line names the port only when it is not 80, even if the URL spells out ":80". The
    // version text is joined in as a string literal, so these expectations follow a version change
    // by themselves.
    const Case cases[] = {
        {"http://example.org",
         "GET / HTTP/1.0\r\nHost: example.org\r\nUser-Agent: Ossel/" OSSEL_VERSION_TEXT
         " (in_ossel)\r\n"
         "Icy-MetaData: 1\r\nConnection: close\r\n\r\n"},
        {"http://example.org:8000/my song.aac",
         "GET /my%20song.aac HTTP/1.0\r\nHost: example.org:8000\r\n"
         "User-Agent: Ossel/" OSSEL_VERSION_TEXT
         " (in_ossel)\r\nIcy-MetaData: 1\r\nConnection: close\r\n\r\n"},
        {"http://example.org:80/a",
         "GET /a HTTP/1.0\r\nHost: example.org\r\nUser-Agent: Ossel/" OSSEL_VERSION_TEXT
         " (in_ossel)\r\n"
         "Icy-MetaData: 1\r\nConnection: close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        ParsedUrl u;
        ASSERT_TRUE(parse_url(c.url, &u));
        char out[REQUEST_BUFFER_SIZE];
        ASSERT_GT(format_request(u, out, sizeof out), 0) << c.url;
        EXPECT_STREQ(out, c.request);
    }
    // The longest host with a path of 1023 bytes that all need escaping does not fit;
    // the request is not cut.
    ParsedUrl u;
    std::string url = "http://";
    // Host and path are both exactly 1023 bytes, so parsing still succeeds and the failure comes
    // from formatting alone. The 1022 spaces grow to 3 bytes each: a path of 1 + 3066 = 3067
    // bytes, 4090 with the host, before any fixed header text.
    url.append(1023, 'h').append(1, '/').append(1022, ' ');
    ASSERT_TRUE(parse_url(url.c_str(), &u));
    char out[REQUEST_BUFFER_SIZE];
    EXPECT_EQ(format_request(u, out, sizeof out), -1);
}

TEST(HttpResponse, StatusContentLengthAndHeaderEnd)
{
    struct Case {
        const char* header;
        int status;
        int content_length;
    };
    // A content length of 0 stands for none given. Header names match in any case, but the
    // protocol name does not: "http/1.1" gives status -1.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 1600000\r\n\r\n", 200, 1600000},
        {"HTTP/1.1 206 Partial Content\r\n\r\n", 206, 0},
        {"HTTP/1.0 302 Found\r\nLocation: x\r\n\r\n", 302, 0},
        {"HTTP/1.0 404 Not Found\r\n\r\n", 404, 0},
        {"ICY 200 OK\r\n\r\n", 200, 0},  // a SHOUTcast station's answer
        {"http/1.1 200 OK\r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", 200, 5},
        // A length beyond every count is ignored: the body runs until the close.
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 200, 0},
    };
    for (const Case& c : cases) {
        const size_t n = std::strlen(c.header);
        // The header end is the offset just past the blank line, which here is the whole text
        // since no body follows.
        EXPECT_EQ(find_header_end(c.header, n), int(n)) << c.header;
        EXPECT_EQ(response_status(c.header, n), c.status) << c.header;
        // Starts at -1, so that an expected 0 proves the function stored a value.
        int64_t length = -1;
        (void)response_body_length(c.header, n, &length);
        EXPECT_EQ(length, c.content_length) << c.header;
    }
    // These 18 bytes lack only the last "\n" of the blank line, so the header is not complete yet.
    EXPECT_EQ(find_header_end("HTTP/1.0 200 OK\r\n\r", 18), -1);
}

TEST_F(HttpOpen, SendsTheRequestAndDeliversTheBodyAfterAHeaderInSeveralPieces)
{
    const std::string body = body_bytes(5000);
    // The header arrives in pieces (the blank line split between them) with the first
    // body bytes in the same piece as the header's end.
    std::string end_and_body = "\n";
    // This piece finishes the blank line and carries body bytes 0 to 399; the last piece brings
    // the other 4600.
    end_and_body.append(body, 0, 400);
    LoopbackServer server({{{"HTTP/1.1 200 OK\r\nServer: t\r", "\nContent-Length: 5000\r\n\r",
                             end_and_body, body.substr(400)}}});
    // The raw newline would break the request line in two if it were sent as it is; it must arrive
    // as %0A.
    const std::string url = server.url("/dir/my song\xE9\n%.aac");
    InputStream* s = test_support::open_stream(url.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->is_http, 1);
    EXPECT_EQ(stream_length(s), 5000u);
    // The cast makes a negative fill a huge number, so this one check covers both ends of the
    // range.
    EXPECT_LE(uint32_t(s->fill), s->capacity);
    EXPECT_EQ(read_body(s), body);
    stream_close(s);
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "GET /dir/my%20song%E9%0A%25.aac HTTP/1.0\r\nHost: 127.0.0.1:" +
                               std::to_string(server.port()) +
                               "\r\nUser-Agent: Ossel/" OSSEL_VERSION_TEXT
                               " (in_ossel)\r\nIcy-MetaData: 1\r\n"
                               "Connection: close\r\n\r\n");
}

TEST_F(HttpOpen, BodyWithoutContentLengthRunsUntilTheConnectionCloses)
{
    // More than the 64 KB stream buffer (65536 bytes), so the body cannot be held in one fill.
    const std::string body = body_bytes(70000);
    LoopbackServer server({{{"HTTP/1.0 206 Partial Content\r\n\r\n" + body}}});
    InputStream* s = test_support::open_stream(server.url("").c_str());
    ASSERT_NE(s, nullptr);
    // A length of 0 means unknown. The reader then has only the closing of the connection to tell
    // it where the body ends.
    EXPECT_EQ(stream_length(s), 0u);
    EXPECT_EQ(read_body(s), body);
    EXPECT_EQ(stream_read_byte(s), -1);
    stream_close(s);
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].substr(0, 16), "GET / HTTP/1.0\r\n");
}

TEST_F(HttpOpen, SmallStreamBuffersKeepEveryBodyByte)
{
    // The body of 3000 bytes is sent in one piece with the header and is almost three times this 1
    // KB buffer, so bytes that do not fit at once must not be dropped.
    settings.stream_buffer_kb = 1;
    const std::string body = body_bytes(3000);
    LoopbackServer server({{{"HTTP/1.0 200 OK\r\nContent-Length: 3000\r\n\r\n" + body}}});
    InputStream* s = test_support::open_stream(server.url("/x").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(read_body(s), body);
    stream_close(s);
}

TEST_F(HttpOpen, StatusesOutside2xxAndBadAnswersFailQuietly)
{
    // The padding alone is as long as the limit, so the whole header exceeds it whatever the
    // limit's value.
    const std::string huge_header =
        "HTTP/1.0 200 OK\r\nX-Padding: " + std::string(RESPONSE_HEADER_LIMIT, 'p') + "\r\n\r\n";
    const std::vector<std::string> answers = {
        "HTTP/1.0 302 Found\r\n\r\n",  // a redirect without a Location
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 500 Internal Server Error\r\n\r\n",
        "ICY 401 Service Unavailable\r\n\r\nbody",
        "HTTP/1.0 200 OK\r\nno blank line follows",
        huge_header,
    };
    // One script per answer, used up in order, so that the nth open below meets the nth answer.
    std::vector<ServerScript> scripts;
    for (const std::string& a : answers) scripts.push_back({{a}});
    LoopbackServer server(scripts);
    MessageCapture capture;
    for (const std::string& a : answers) {
        EXPECT_EQ(test_support::open_stream(server.url("/a.aac").c_str()), nullptr)
            << a.substr(0, 40);
    }
    EXPECT_TRUE(capture.boxes().empty());
    EXPECT_EQ(server.requests().size(), answers.size());
}

TEST_F(HttpOpen, StationAnswersAndRedirectsOpen)
{
    // A redirect (relative Location), then a SHOUTcast answer whose body carries a block
    // with a title after every 4 bytes of audio, the first block cut across two sends.
    const std::string block =
        std::string(1, '\x02') + "StreamTitle='Ab';" + std::string(32 - 17, '\0');
    // A block's first byte counts units of 16 bytes: 2 means 32, the 17 of the title text and 15
    // NULs. The first send ends after that byte and "Stre". After "efgh" a zero byte is an empty
    // block, and "ij" is audio cut off by the close before a full interval of 4.
    LoopbackServer server({
        {{"HTTP/1.0 302 Found\r\nLocation: /station\r\n\r\n"}},
        {{"ICY 200 OK\r\nicy-name: Radio X\r\nicy-br: 64\r\nicy-metaint: 4\r\n\r\nabcd" +
              block.substr(0, 5),
          block.substr(5) + "efgh" + std::string(1, '\0') + "ij"}},
    });
    MessageCapture capture;
    InputStream* s = test_support::open_stream(server.url("/a.aac").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(read_body(s), "abcdefghij");
    EXPECT_EQ(s->station, 1);
    EXPECT_EQ(s->icy_bitrate_kbps, 64);
    EXPECT_STREQ(s->icy_name, "Radio X");
    EXPECT_STREQ(s->stream_title, "Ab");
    // The empty second block keeps the title and does not count as a change.
    EXPECT_EQ(s->title_changes, 1u);
    stream_close(s);
    EXPECT_TRUE(capture.boxes().empty());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The relative Location was resolved against the first URL: the second request reached the
    // same server with the new path.
    EXPECT_EQ(requests[1].substr(0, 17), "GET /station HTTP");
}

TEST_F(HttpOpen, RefusedConnectionShowsItsBox)
{
    // A port nobody listens on: bind one, then close it.
    int port = 0;
    {
        // The server lives only in this inner block, while its port number is kept outside for the
        // URL.
        LoopbackServer server({});
        port = server.port();
    }
    MessageCapture capture;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/a.aac";
    EXPECT_EQ(test_support::open_stream(url.c_str()), nullptr);
    const auto boxes = capture.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Error connecting to remote server");
    EXPECT_EQ(boxes[0].caption, "Ossel Plugin");
    EXPECT_EQ(boxes[0].owner, nullptr);
    // MB_OK is a signed long; the cast gives both sides one type and avoids a signed/unsigned
    // comparison.
    EXPECT_EQ(boxes[0].flags, UINT(MB_OK));
}

TEST_F(HttpOpen, OverlongUrlsFailWithoutConnecting)
{
    MessageCapture capture;
    const std::string long_host = "http://" + std::string(1024, 'h') + "/a.aac";
    // Port 1 is a witness: had a connection been tried and refused, its message box would have
    // been captured below.
    const std::string long_path = "http://127.0.0.1:1/" + std::string(1100, 'p');
    EXPECT_EQ(test_support::open_stream(long_host.c_str()), nullptr);
    EXPECT_EQ(test_support::open_stream(long_path.c_str()), nullptr);
    EXPECT_TRUE(capture.boxes().empty());
}

TEST_F(HttpOpen, AStalledServerEndsTheDataAtTheTimeOut)
{
    // Shortened from 3 s, since this test has to sit through the time-out once.
    test_support::start_network(300);
    const std::string body = body_bytes(2000);
    // 2000 of the 100000 announced bytes are sent; the true keeps the connection open, so neither
    // the length nor a close can end the read.
    LoopbackServer server({{{"HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + body}, true}});
    InputStream* s = test_support::open_stream(server.url("/stall.aac").c_str());
    ASSERT_NE(s, nullptr);
    // What arrived before the stall is still delivered in full; the time-out only ends the data
    // after it.
    EXPECT_EQ(read_body(s), body);
    EXPECT_EQ(stream_read_byte(s), -1);  // and stays at the end without waiting again
    stream_close(s);
    server.release();
}

TEST_F(HttpOpen, ABodyEndsAtItsContentLengthOnAConnectionKeptOpen)
{
    const std::string body = body_bytes(3000);
    // The whole body and then nothing, the connection held open; one byte beyond the
    // announced length proves the reader stops at the length and not at what came.
    LoopbackServer server(
        {{{"HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body + "X"}, true}});
    InputStream* s = test_support::open_stream(server.url("/k.aac").c_str());
    ASSERT_NE(s, nullptr);
    // Taken after the open, so only reading is timed. The unsigned difference stays right even if
    // the tick count wraps to 0 in between.
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(read_body(s), body);
    EXPECT_EQ(stream_read_byte(s), -1);
    EXPECT_LT(GetTickCount() - t0, DWORD(1000));  // the time-out is 3 s
    stream_close(s);
    server.release();
}

TEST_F(HttpOpen, ChunkedBodiesAreDecodedAcrossReceives)
{
    std::string data = body_bytes(20000);
    std::string coded;
    size_t pos = 0;
    const size_t sizes[] = {1, 5, 300, 4096, 17, 9000};
    // The sizes add up to 13419, so a second round starts; its last chunk is cut from 9000 to the
    // 2162 bytes left, which makes 12 chunks in all.
    for (size_t i = 0; pos < data.size(); ++i) {
        const size_t n = std::min(sizes[i % 6], data.size() - pos);
        char line[32];
        // Chunk sizes are written in hex, 300 as "12c". Every second one carries an extension,
        // which the decoder has to skip up to the line's end.
        std::snprintf(line, sizeof line, "%zx%s\r\n", n, i % 2 ? ";ext=1" : "");
        coded += line + data.substr(pos, n) + "\r\n";
        pos += n;
    }
    coded += "0\r\n\r\n";
    // The header, its blank line and the first chunk's size line split across pieces.
    std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1",
                                       "\r"};
    // The pieces above already hold the first two coded bytes, "1" and "\r", so this goes on at
    // offset 2 with the "\n". Steps of 777 cut size lines and data without regard to the chunk
    // borders.
    for (size_t at = 2; at < coded.size(); at += 777) pieces.push_back(coded.substr(at, 777));
    // The connection is held open, so the end of the body has to be recognised by the chunk of
    // size 0 and not by a close.
    LoopbackServer server({{pieces, true, 2}});
    InputStream* s = test_support::open_stream(server.url("/c.aac").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(stream_length(s), 0u);
    const std::string got = read_body(s);
    EXPECT_EQ(got.size(), data.size());
    // A plain comparison under EXPECT_TRUE, so that a failure does not print two strings of 20000
    // bytes.
    EXPECT_TRUE(got == data);
    stream_close(s);
    server.release();
}

TEST_F(HttpOpen, ADrippedHeaderIsTimedOutAsAWhole)
{
    test_support::start_network(500);
    std::vector<std::string> pieces;
    // Forty pieces of one byte: indexing the literal gives a char, and adding an empty string
    // makes it a std::string. Index 21 is the literal's closing NUL, after which the text starts
    // over. No blank line ever occurs in it.
    for (int i = 0; i < 40; ++i)
        pieces.push_back("HTTP/1.0 200 OK\r\nX: y"[i % 22] + std::string());
    // Each piece comes in time for a receive of its own, but the header never completes
    // within one time-out.
    ServerScript drip{pieces, true};
    // 40 pieces at 50 ms take about 2 s. Each gap is far below the 500 ms time-out, so a limit
    // that began anew with each receive would never strike.
    drip.gap_ms = 50;
    LoopbackServer server({drip});
    MessageCapture capture;
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(test_support::open_stream(server.url("/d.aac").c_str()), nullptr);
    // Lies between the 500 ms time-out and the 2 s the server needs to send everything, so waiting
    // for all the pieces would fail here.
    EXPECT_LT(GetTickCount() - t0, DWORD(1500));
    EXPECT_TRUE(capture.boxes().empty());
    server.release();
}

TEST_F(HttpOpen, TheCancelEventEndsAWaitAtOnce)
{
    LoopbackServer server({{{"HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\nabc"}, true}});
    // Manual reset and not yet signalled: once set it stays set, so a later wait on it would end
    // at once too.
    HANDLE cancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    InputStream* s = test_support::open_stream(server.url("/s.aac").c_str(), cancel);
    ASSERT_NE(s, nullptr);
    // Uses up all the server sent, so that the next read has nothing buffered and must wait.
    EXPECT_EQ(read_body_prefix(s, 3), "abc");
    HANDLE signaller = CreateThread(nullptr, 0, signal_after_100_ms, cancel, 0, nullptr);
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(stream_read_byte(s), -1);
    const DWORD waited = GetTickCount() - t0;
    // Shows that the read really waited. The bound is below the thread's 100 ms because the thread
    // starts before t0 is taken and the tick count moves in coarse steps.
    EXPECT_GE(waited, DWORD(50));
    EXPECT_LT(waited, DWORD(1000));  // the time-out is 3 s
    // The thread must be done with the event before the handle is closed.
    WaitForSingleObject(signaller, INFINITE);
    CloseHandle(signaller);
    // The stream was given the event, so it is closed before the event's handle is.
    stream_close(s);
    CloseHandle(cancel);
    server.release();
}

TEST_F(HttpOpen, AnIpv6AddressIsRefusedWithABox)
{
    MessageCapture capture;
    EXPECT_EQ(test_support::open_stream("http://[::1]:8000/x.aac"), nullptr);
    const auto boxes = capture.boxes();
    // Exactly one box: the refusal is not followed by a second one about a failed connection.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "IPv6 addresses are not supported");
    EXPECT_EQ(boxes[0].caption, "Ossel Plugin");
    EXPECT_EQ(boxes[0].owner, nullptr);
}
