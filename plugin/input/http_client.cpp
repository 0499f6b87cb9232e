#include "plugin/input/http_client.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ossel_version.h"
#include "plugin/input/http_chunked.h"
#include "plugin/input/input_stream.h"
#include "plugin/module/messages.h"

namespace {

// What close_socket_gracefully reads at most from a connection before closing it: a
// stream stopped in the middle of a long body is not read to its end.
constexpr int DRAIN_LIMIT = 64 * 1024;
// Receives while reading the response header take at most this many bytes, so the body
// bytes that follow the header always fit in a stream buffer of at least this size.
constexpr size_t HEADER_CHUNK = 1024;

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

int network_ready = 0;
int timeout_ms = HTTP_TIMEOUT_MS;

bool sent_as_is(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && std::strchr("!$&'()*+,-./:;=?@_", c) != nullptr;
}

// Network events every HTTP socket reports to its event.
constexpr long SOCKET_EVENTS = FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE;

// Milliseconds left until deadline (a GetTickCount value); 0 once it has passed.
DWORD left_until(DWORD deadline)
{
    const auto left = int32_t(deadline - GetTickCount());
    return left > 0 ? DWORD(left) : 0;
}

// Waits until the socket's event is signalled (and resets it), the deadline passes or
// cancel is signalled; true only for the first.
bool wait_network(SOCKET s, HANDLE net_event, HANDLE cancel, DWORD deadline,
                  WSANETWORKEVENTS* events)
{
    HANDLE handles[2] = {net_event, cancel};
    const DWORD count = cancel != nullptr ? 2 : 1;
    if (WaitForMultipleObjects(count, handles, FALSE, left_until(deadline)) != WAIT_OBJECT_0) {
        return false;
    }
    WSANETWORKEVENTS ignored;
    WSAEnumNetworkEvents(s, net_event, events != nullptr ? events : &ignored);
    return true;
}

// Receives with one deadline for however many waits it takes; see http_receive.
int receive_until(SOCKET s, HANDLE net_event, HANDLE cancel, char* buffer, int n, DWORD deadline)
{
    for (;;) {
        if (cancel != nullptr && WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0) return -1;
        const int got = recv(s, buffer, n, 0);
        if (got >= 0) return got;
        if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
        if (!wait_network(s, net_event, cancel, deadline, nullptr)) return -1;
    }
}

bool connect_with_timeout(SOCKET s, HANDLE net_event, HANDLE cancel, const sockaddr_in& address)
{
    const DWORD deadline = GetTickCount() + DWORD(timeout_ms);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
    for (;;) {
        WSANETWORKEVENTS events = {};
        if (!wait_network(s, net_event, cancel, deadline, &events)) return false;
        if ((events.lNetworkEvents & FD_CONNECT) != 0) {
            return events.iErrorCode[FD_CONNECT_BIT] == 0;
        }
    }
}

bool send_all(SOCKET s, HANDLE net_event, HANDLE cancel, const char* data, int length)
{
    const DWORD deadline = GetTickCount() + DWORD(timeout_ms);
    while (length > 0) {
        const int sent = send(s, data, length, 0);
        if (sent > 0) {
            data += sent;
            length -= sent;
            continue;
        }
        if (sent == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return false;
        if (!wait_network(s, net_event, cancel, deadline, nullptr)) return false;
    }
    return true;
}

// What read_response found.
enum class Answer { FAILED, BODY, REDIRECT };

// The station fields of the stream from the response header.
void read_station_fields(const char* header, size_t end, InputStream* stream)
{
    char value[STATION_TEXT_BYTES];
    stream->station = std::memcmp(header, "ICY ", 4) == 0 ? 1 : 0;
    uint32_t metaint = 0;
    if (response_header_value(header, end, "icy-metaint", value, sizeof value)) {
        stream->station = 1;
        metaint = uint32_t(std::strtoul(value, nullptr, 10));
        // A value beyond any sane interval is no interval: the bytes pass as audio.
        if (metaint > ICY_METAINT_LIMIT) metaint = 0;
    }
    icy_demux_start(&stream->icy, metaint);
    stream->icy_bitrate_kbps = 0;
    if (response_header_value(header, end, "icy-br", value, sizeof value)) {
        stream->station = 1;
        // "128" or, from some servers, "128, 128": the first number.
        const long kbps = std::strtol(value, nullptr, 10);
        if (kbps > 0 && kbps < 100000) stream->icy_bitrate_kbps = int(kbps);
    }
    stream->icy_name[0] = '\0';
    if (response_header_value(header, end, "icy-name", stream->icy_name, sizeof stream->icy_name)) {
        stream->station = 1;
    }
    stream->stream_title[0] = '\0';
    stream->title_changes = 0;
}

// Reads the response header until its blank line, all of it within one time-out; moves
// the body bytes that came with it to the start of the stream's buffer. FAILED when the
// connection ends first, the time runs out, the header exceeds RESPONSE_HEADER_LIMIT, or
// the status is neither a 2xx of HTTP/1.x or ICY nor a redirect with a Location;
// REDIRECT with the Location value in location.
Answer read_response(SOCKET s, InputStream* stream, char* location, size_t location_size)
{
    auto* header = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, RESPONSE_HEADER_LIMIT + 1));
    if (header == nullptr) return Answer::FAILED;
    size_t chunk = HEADER_CHUNK;
    if (stream->capacity > 0 && stream->capacity < chunk) chunk = stream->capacity;
    const DWORD deadline = GetTickCount() + DWORD(timeout_ms);
    size_t have = 0;
    int end = -1;
    while (have < RESPONSE_HEADER_LIMIT) {
        size_t want = RESPONSE_HEADER_LIMIT - have;
        if (want > chunk) want = chunk;
        const int got =
            receive_until(s, stream->net_event, stream->cancel, header + have, int(want), deadline);
        if (got <= 0) break;
        const size_t from = have >= 3 ? have - 3 : 0;
        have += size_t(got);
        const int found = find_header_end(header + from, have - from);
        if (found >= 0) {
            end = int(from) + found;
            break;
        }
    }
    Answer answer = Answer::FAILED;
    const int status = end >= 0 ? response_status(header, size_t(end)) : -1;
    if (response_is_redirect(status) &&
        response_header_value(header, size_t(end), "location", location, location_size) &&
        location[0] != '\0') {
        answer = Answer::REDIRECT;
    } else if (status >= 200 && status <= 299) {
        answer = Answer::BODY;
        stream->content_length = response_content_length(header, size_t(end));
        stream->chunked = response_is_chunked(header, size_t(end)) ? 1 : 0;
        read_station_fields(header, size_t(end), stream);
        size_t body = have - size_t(end);
        if (body > stream->capacity) body = stream->capacity;
        auto* first = reinterpret_cast<uint8_t*>(header + end);
        if (stream->chunked) {
            // The length of a chunked body is the chunks' business.
            stream->content_length = 0;
            body = chunked_decode(&stream->chunks, first, body);
        } else if (stream->content_length > 0) {
            // Bytes beyond the announced body are not part of it.
            if (body > size_t(stream->content_length)) body = size_t(stream->content_length);
            stream->body_left = stream->content_length - int64_t(body);
        }
        body = stream_take_metadata(stream, first, body);
        std::memcpy(stream->buffer, first, body);
        stream->fill = int(body);
        stream->cursor = 0;
    }
    HeapFree(GetProcessHeap(), 0, header);
    return answer;
}

// Closes what one request of http_open left open.
void abandon_request(SOCKET s, InputStream* stream)
{
    close_socket_gracefully(s);
    WSACloseEvent(stream->net_event);
    stream->net_event = nullptr;
}

// One request of http_open: connects, sends it and reads the answer. On REDIRECT the
// Location value is in location and the connection is closed.
Answer request_once(const char* url, InputStream* stream, char* location, size_t location_size)
{
    if (std::strncmp(url, "http://[", 8) == 0) {
        // A bracketed host is an IPv6 literal; the client speaks IPv4 only.
        show_message(nullptr, "IPv6 addresses are not supported", CAPTION_NETWORK, MB_OK);
        return Answer::FAILED;
    }
    ParsedUrl parsed;
    if (!parse_url(url, &parsed)) return Answer::FAILED;
    char request[REQUEST_BUFFER_SIZE];
    const int request_length = format_request(parsed, request, sizeof request);
    if (request_length < 0) return Answer::FAILED;

    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        show_message(nullptr, "Error creating TCP/IP new socket", CAPTION_NETWORK, MB_OK);
        return Answer::FAILED;
    }
    sockaddr_in address;
    if (resolve_host(parsed.host, &address, parsed.port) != 0) {
        show_message(nullptr, "Error resolving host address", CAPTION_NETWORK, MB_OK);
        close_socket_gracefully(s);
        return Answer::FAILED;
    }
    // Every wait on the socket is a wait on its event (the socket is non-blocking from
    // here on), together with the stream's cancel event.
    stream->net_event = WSACreateEvent();
    if (stream->net_event == WSA_INVALID_EVENT ||
        WSAEventSelect(s, stream->net_event, SOCKET_EVENTS) != 0) {
        if (stream->net_event != WSA_INVALID_EVENT) WSACloseEvent(stream->net_event);
        stream->net_event = nullptr;
        closesocket(s);
        return Answer::FAILED;
    }
    const bool cancelled_before =
        stream->cancel != nullptr && WaitForSingleObject(stream->cancel, 0) == WAIT_OBJECT_0;
    if (cancelled_before || !connect_with_timeout(s, stream->net_event, stream->cancel, address)) {
        const bool cancelled =
            stream->cancel != nullptr && WaitForSingleObject(stream->cancel, 0) == WAIT_OBJECT_0;
        // A connection given up because playback is being stopped is no failure to report.
        if (!cancelled) {
            show_message(nullptr, "Error connecting to remote server", CAPTION_NETWORK, MB_OK);
        }
        abandon_request(s, stream);
        return Answer::FAILED;
    }
    Answer answer = Answer::FAILED;
    if (send_all(s, stream->net_event, stream->cancel, request, request_length)) {
        answer = read_response(s, stream, location, location_size);
    }
    if (answer != Answer::BODY) {
        abandon_request(s, stream);
        return answer;
    }
    stream->socket = s;
    return answer;
}

bool is_cancelled(const InputStream* stream)
{
    return stream->cancel != nullptr && WaitForSingleObject(stream->cancel, 0) == WAIT_OBJECT_0;
}

}  // namespace

bool parse_url(const char* url, ParsedUrl* out)
{
    if (url == nullptr || std::strncmp(url, "http://", 7) != 0) return false;
    const char* p = url + 7;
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

int escape_path(const char* path, char* out, size_t out_size)
{
    size_t n = 0;
    for (const char* p = path; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (sent_as_is(c)) {
            if (n + 1 >= out_size) return -1;
            out[n++] = char(c);
        } else {
            if (n + 3 >= out_size) return -1;
            out[n++] = '%';
            out[n++] = HEX_DIGITS[c >> 4];
            out[n++] = HEX_DIGITS[c & 15];
        }
    }
    if (n >= out_size) return -1;
    out[n] = '\0';
    return int(n);
}

int format_request(const ParsedUrl& url, char* out, size_t out_size)
{
    char path[3 * URL_PART_CHARS + 2];
    if (url.path[0] == '\0') {
        std::strcpy(path, "/");
    } else if (escape_path(url.path, path, sizeof path) < 0) {
        return -1;
    }
    char port[8] = "";
    if (url.port != 80) std::snprintf(port, sizeof port, ":%d", url.port);
    const int n = std::snprintf(out, out_size,
                                "GET %s HTTP/1.0\r\n"
                                "Host: %s%s\r\n"
                                "User-Agent: Ossel/" OSSEL_VERSION_TEXT
                                " (in_ossel)\r\n"
                                "Icy-MetaData: 1\r\n"
                                "Connection: close\r\n"
                                "\r\n",
                                path, url.host, port);
    if (n < 0 || size_t(n) >= out_size) return -1;
    return n;
}

int network_startup()
{
    char text[16] = "";
    const DWORD n = GetEnvironmentVariableA("OSSEL_HTTP_TIMEOUT_MS", text, sizeof text);
    timeout_ms = HTTP_TIMEOUT_MS;
    if (n > 0 && n < sizeof text && std::atoi(text) > 0) timeout_ms = std::atoi(text);
    if (network_ready) return 0;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 0), &data) != 0) return -1;
    network_ready = 1;
    return 0;
}

void network_cleanup()
{
    if (!network_ready) return;
    WSACleanup();
    network_ready = 0;
}

int http_timeout_ms()
{
    return timeout_ms;
}

void set_http_timeout_ms(int ms)
{
    timeout_ms = ms > 0 ? ms : HTTP_TIMEOUT_MS;
}

int http_receive(SOCKET socket, HANDLE net_event, HANDLE cancel, char* buffer, int n,
                 DWORD timeout_ms)
{
    return receive_until(socket, net_event, cancel, buffer, n, GetTickCount() + timeout_ms);
}

int http_open(const char* url, InputStream* stream)
{
    if (!network_ready || url == nullptr) return -1;
    // The URLs of this open so far: a redirect back to one of them is a loop.
    auto* urls = static_cast<char(*)[REDIRECT_URL_BYTES]>(
        HeapAlloc(GetProcessHeap(), 0, sizeof(char[REDIRECT_URL_BYTES]) * (REDIRECT_LIMIT + 2)));
    if (urls == nullptr) return -1;
    if (std::strlen(url) >= REDIRECT_URL_BYTES) {
        HeapFree(GetProcessHeap(), 0, urls);
        return -1;
    }
    std::strcpy(urls[0], url);
    int result = -1;
    for (int hop = 0;; ++hop) {
        char location[REDIRECT_URL_BYTES];
        const Answer answer = request_once(urls[hop], stream, location, sizeof location);
        if (answer == Answer::BODY) {
            result = 0;
            break;
        }
        if (answer == Answer::FAILED || is_cancelled(stream)) break;
        char* next = urls[hop + 1];
        const char* problem = nullptr;
        if (!resolve_location(urls[hop], location, next, REDIRECT_URL_BYTES)) {
            problem = TEXT_REDIRECT_UNUSABLE;
        } else if (std::strncmp(next, "http://", 7) != 0) {
            problem = TEXT_REDIRECT_NOT_HTTP;
        } else if (hop + 1 > REDIRECT_LIMIT) {
            problem = TEXT_REDIRECT_TOO_MANY;
        } else {
            for (int k = 0; k <= hop && problem == nullptr; ++k) {
                if (std::strcmp(urls[k], next) == 0) problem = TEXT_REDIRECT_LOOP;
            }
        }
        if (problem != nullptr) {
            show_message(nullptr, problem, CAPTION_NETWORK, MB_OK);
            break;
        }
        // The next request starts on a clean stream.
        stream->fill = 0;
        stream->cursor = 0;
        stream->content_length = 0;
        stream->body_left = -1;
        stream->chunked = 0;
        stream->chunks = ChunkDecoder{};
    }
    HeapFree(GetProcessHeap(), 0, urls);
    return result;
}

int resolve_host(const char* host, sockaddr_in* address, int port)
{
    hostent* entry = nullptr;
    in_addr literal = {};
    bool have_literal = false;
    if (std::isalpha(static_cast<unsigned char>(host[0]))) {
        entry = gethostbyname(host);
    } else {
        const unsigned long a = inet_addr(host);
        if (a != INADDR_NONE) {
            // A dotted address: looked up by address; it is usable as it is even when
            // the lookup finds no name for it.
            have_literal = true;
            literal.s_addr = a;
            entry = gethostbyaddr(reinterpret_cast<const char*>(&a), 4, AF_INET);
        } else {
            entry = gethostbyname(host);
        }
    }
    const bool entry_usable = entry != nullptr && entry->h_addrtype == AF_INET &&
                              entry->h_length == 4 && entry->h_addr_list != nullptr &&
                              entry->h_addr_list[0] != nullptr;
    if (!entry_usable && !have_literal) {
        char text[URL_PART_CHARS + 64];
        std::snprintf(text, sizeof text, "Error resolving host address [%s]!\n", host);
        show_message(nullptr, text, CAPTION_NETWORK, MB_OK);
        return -1;
    }
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = htons(u_short(port));
    if (entry_usable) {
        std::memcpy(&address->sin_addr, entry->h_addr_list[0], 4);
    } else {
        address->sin_addr = literal;
    }
    return 0;
}

void close_socket_gracefully(SOCKET s)
{
    shutdown(s, SD_SEND);
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    char scratch[1024];
    int drained = 0;
    while (drained < DRAIN_LIMIT) {
        const int got = recv(s, scratch, sizeof scratch, 0);
        if (got <= 0) break;
        drained += got;
    }
    closesocket(s);
}
