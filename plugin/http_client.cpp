#include "plugin/http_client.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/http_chunked.h"
#include "plugin/input_stream.h"
#include "plugin/messages.h"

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

// Reads the response header until its blank line, all of it within one time-out; moves
// the body bytes that came with it to the start of the stream's buffer. False when the
// connection ends first, the time runs out, the header exceeds RESPONSE_HEADER_LIMIT, or
// the status is not a 2xx of HTTP/1.x.
bool read_response(SOCKET s, InputStream* stream)
{
    auto* header = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, RESPONSE_HEADER_LIMIT + 1));
    if (header == nullptr) return false;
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
    bool ok = false;
    if (end >= 0) {
        const int status = response_status(header, size_t(end));
        if (status >= 200 && status <= 299) {
            ok = true;
            stream->content_length = response_content_length(header, size_t(end));
            stream->chunked = response_is_chunked(header, size_t(end)) ? 1 : 0;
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
            std::memcpy(stream->buffer, first, body);
            stream->fill = int(body);
            stream->cursor = 0;
        }
    }
    HeapFree(GetProcessHeap(), 0, header);
    return ok;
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
                                "User-Agent: Ossel/0.1 (in_ossel)\r\n"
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
    if (!network_ready) return -1;
    if (url != nullptr && std::strncmp(url, "http://[", 8) == 0) {
        // A bracketed host is an IPv6 literal; the client speaks IPv4 only.
        show_message(nullptr, "IPv6 addresses are not supported", CAPTION_NETWORK, MB_OK);
        return -1;
    }
    ParsedUrl parsed;
    if (!parse_url(url, &parsed)) return -1;
    char request[REQUEST_BUFFER_SIZE];
    const int request_length = format_request(parsed, request, sizeof request);
    if (request_length < 0) return -1;

    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        show_message(nullptr, "Error creating TCP/IP new socket", CAPTION_NETWORK, MB_OK);
        return -1;
    }
    sockaddr_in address;
    if (resolve_host(parsed.host, &address, parsed.port) != 0) {
        show_message(nullptr, "Error resolving host address", CAPTION_NETWORK, MB_OK);
        close_socket_gracefully(s);
        return -1;
    }
    // Every wait on the socket is a wait on its event (the socket is non-blocking from
    // here on), together with the stream's cancel event.
    stream->net_event = WSACreateEvent();
    if (stream->net_event == WSA_INVALID_EVENT ||
        WSAEventSelect(s, stream->net_event, SOCKET_EVENTS) != 0) {
        if (stream->net_event != WSA_INVALID_EVENT) WSACloseEvent(stream->net_event);
        stream->net_event = nullptr;
        closesocket(s);
        return -1;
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
        close_socket_gracefully(s);
        WSACloseEvent(stream->net_event);
        stream->net_event = nullptr;
        return -1;
    }
    if (!send_all(s, stream->net_event, stream->cancel, request, request_length) ||
        !read_response(s, stream)) {
        close_socket_gracefully(s);
        WSACloseEvent(stream->net_event);
        stream->net_event = nullptr;
        return -1;
    }
    stream->socket = s;
    return 0;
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
