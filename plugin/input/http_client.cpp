#include "plugin/input/http_client.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ossel_version.h"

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
enum class Answer { FAILED, BODY, REDIRECT, REFUSED };

// The station fields of the answer from the response header.
void read_station_fields(const char* header, size_t end, HttpAnswer* answer)
{
    char value[STATION_NAME_BYTES];
    answer->station = std::memcmp(header, "ICY ", 4) == 0 ? 1 : 0;
    answer->icy_metaint = 0;
    if (response_header_value(header, end, "icy-metaint", value, sizeof value)) {
        answer->station = 1;
        const auto metaint = uint32_t(std::strtoul(value, nullptr, 10));
        // A value beyond any sane interval is no interval: the bytes pass as audio.
        answer->icy_metaint = metaint > ICY_METAINT_LIMIT ? 0 : metaint;
    }
    answer->icy_bitrate_kbps = 0;
    if (response_header_value(header, end, "icy-br", value, sizeof value)) {
        answer->station = 1;
        // "128" or, from some servers, "128, 128": the first number.
        const long kbps = std::strtol(value, nullptr, 10);
        if (kbps > 0 && kbps < 100000) answer->icy_bitrate_kbps = int(kbps);
    }
    answer->icy_name[0] = '\0';
    if (response_header_value(header, end, "icy-name", answer->icy_name, sizeof answer->icy_name)) {
        answer->station = 1;
    }
}

// Where the body bytes that came with the header go.
struct FirstBody {
    uint8_t* bytes;
    size_t capacity;
    size_t count;
};

// Reads the response header until its blank line, all of it within one time-out; copies
// the body bytes that came with it to first. FAILED when the connection ends first, the
// time runs out, the header exceeds RESPONSE_HEADER_LIMIT, or the status is neither a
// 2xx of HTTP/1.x or ICY nor a redirect with a Location; REDIRECT with the URL the
// Location leads to from url in location; REFUSED, with why in refusal, for a Location
// or a Content-Length the client does not take.
Answer read_response(HttpConnection* c, const char* url, HttpAnswer* answer, FirstBody* first,
                     char* location, size_t location_size, HttpRefusal* refusal)
{
    auto* header = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, RESPONSE_HEADER_LIMIT + 1));
    if (header == nullptr) return Answer::FAILED;
    size_t chunk = HEADER_CHUNK;
    if (first->capacity > 0 && first->capacity < chunk) chunk = first->capacity;
    const DWORD deadline = GetTickCount() + DWORD(timeout_ms);
    size_t have = 0;
    int end = -1;
    while (have < RESPONSE_HEADER_LIMIT) {
        size_t want = RESPONSE_HEADER_LIMIT - have;
        if (want > chunk) want = chunk;
        const int got =
            receive_until(c->socket, c->net_event, c->cancel, header + have, int(want), deadline);
        if (got <= 0) break;
        const size_t from = have >= 3 ? have - 3 : 0;
        have += size_t(got);
        const int found = find_header_end(header + from, have - from);
        if (found >= 0) {
            end = int(from) + found;
            break;
        }
    }
    Answer result = Answer::FAILED;
    const int status = end >= 0 ? response_status(header, size_t(end)) : -1;
    int64_t given_length = 0;
    const BodyLength length_form =
        end >= 0 ? response_body_length(header, size_t(end), &given_length) : BodyLength::ABSENT;
    const bool chunked = end >= 0 && response_is_chunked(header, size_t(end));
    if (response_is_redirect(status) &&
        response_location(header, size_t(end), url, location, location_size, refusal)) {
        result = *refusal == HttpRefusal::NONE ? Answer::REDIRECT : Answer::REFUSED;
    } else if (status >= 200 && status <= 299 && !chunked && length_form == BodyLength::INVALID) {
        // The body's end is unknowable: the answer is refused. A chunked body's length is
        // the chunks' business; a length beyond every count is ignored (read to the close).
        *refusal = HttpRefusal::CONTENT_LENGTH_INVALID;
        result = Answer::REFUSED;
    } else if (status >= 200 && status <= 299) {
        result = Answer::BODY;
        answer->content_length = length_form == BodyLength::GIVEN ? int(given_length) : 0;
        c->chunked = chunked ? 1 : 0;
        read_station_fields(header, size_t(end), answer);
        size_t body = have - size_t(end);
        if (body > first->capacity) body = first->capacity;
        auto* bytes = reinterpret_cast<uint8_t*>(header + end);
        if (c->chunked) {
            // The length of a chunked body is the chunks' business.
            answer->content_length = 0;
            body = chunked_decode(&c->chunks, bytes, body);
        } else if (answer->content_length > 0) {
            // Bytes beyond the announced body are not part of it.
            if (body > size_t(answer->content_length)) body = size_t(answer->content_length);
            c->body_left = answer->content_length - int64_t(body);
        }
        std::memcpy(first->bytes, bytes, body);
        first->count = body;
    }
    HeapFree(GetProcessHeap(), 0, header);
    return result;
}

// Closes what one request of http_open left open.
void abandon_request(HttpConnection* c)
{
    close_socket_gracefully(c->socket);
    c->socket = INVALID_SOCKET;
    WSACloseEvent(c->net_event);
    c->net_event = nullptr;
}

bool is_cancelled(const HttpConnection* c)
{
    return c->cancel != nullptr && WaitForSingleObject(c->cancel, 0) == WAIT_OBJECT_0;
}

// One request of http_open: connects, sends it and reads the answer. On BODY the
// connection holds the socket; on REDIRECT the URL it leads to is in location and the
// connection is closed; on FAILED or REFUSED the reason is in failure.
Answer request_once(const char* url, HttpConnection* c, HttpAnswer* answer, FirstBody* first,
                    char* location, size_t location_size, HttpFailure* failure)
{
    if (std::strncmp(url, "http://[", 8) == 0) {
        // A bracketed host is an IPv6 literal; the client speaks IPv4 only.
        failure->error = HttpError::IPV6;
        return Answer::FAILED;
    }
    ParsedUrl parsed;
    char request[REQUEST_BUFFER_SIZE];
    const int request_length =
        parse_url(url, &parsed) ? format_request(parsed, request, sizeof request) : -1;
    if (request_length < 0) {
        failure->error = HttpError::BAD_URL;
        return Answer::FAILED;
    }

    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        failure->error = HttpError::SOCKET_FAILED;
        return Answer::FAILED;
    }
    sockaddr_in address;
    if (resolve_host(parsed.host, &address, parsed.port) != 0) {
        failure->error = HttpError::RESOLVE;
        std::memcpy(failure->host, parsed.host, sizeof failure->host);
        close_socket_gracefully(s);
        return Answer::FAILED;
    }
    // Every wait on the socket is a wait on its event (the socket is non-blocking from
    // here on), together with the cancel event.
    c->net_event = WSACreateEvent();
    if (c->net_event == WSA_INVALID_EVENT || WSAEventSelect(s, c->net_event, SOCKET_EVENTS) != 0) {
        if (c->net_event != WSA_INVALID_EVENT) WSACloseEvent(c->net_event);
        c->net_event = nullptr;
        closesocket(s);
        failure->error = HttpError::NO_ANSWER;
        return Answer::FAILED;
    }
    c->socket = s;
    if (is_cancelled(c) || !connect_with_timeout(s, c->net_event, c->cancel, address)) {
        // A connection given up because playback is being stopped is no failure to report.
        failure->error = is_cancelled(c) ? HttpError::CANCELLED : HttpError::CONNECT;
        abandon_request(c);
        return Answer::FAILED;
    }
    Answer result = Answer::FAILED;
    if (send_all(s, c->net_event, c->cancel, request, request_length)) {
        result = read_response(c, url, answer, first, location, location_size, &failure->refusal);
    }
    if (result != Answer::BODY) {
        if (result == Answer::FAILED) {
            failure->error = is_cancelled(c) ? HttpError::CANCELLED : HttpError::NO_ANSWER;
        } else if (result == Answer::REFUSED) {
            failure->error = HttpError::REFUSED;
        }
        abandon_request(c);
    }
    return result;
}

}  // namespace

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

HttpConnection* http_open(const char* url, HANDLE cancel, uint8_t* body, size_t body_capacity,
                          size_t* body_count, HttpAnswer* answer, HttpFailure* failure)
{
    HttpFailure ignored;
    if (failure == nullptr) failure = &ignored;
    *failure = HttpFailure{};
    *body_count = 0;
    *answer = HttpAnswer{};
    if (!network_ready || url == nullptr) {
        failure->error = network_ready ? HttpError::BAD_URL : HttpError::NOT_STARTED;
        return nullptr;
    }
    if (std::strlen(url) >= REDIRECT_URL_BYTES) {
        failure->error = HttpError::BAD_URL;
        return nullptr;
    }
    auto* c = static_cast<HttpConnection*>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(HttpConnection)));
    // The URLs of this open so far: a redirect back to one of them is a loop.
    auto* urls = static_cast<char(*)[REDIRECT_URL_BYTES]>(
        HeapAlloc(GetProcessHeap(), 0, sizeof(char[REDIRECT_URL_BYTES]) * (REDIRECT_LIMIT + 2)));
    if (c == nullptr || urls == nullptr) {
        if (c != nullptr) HeapFree(GetProcessHeap(), 0, c);
        if (urls != nullptr) HeapFree(GetProcessHeap(), 0, urls);
        failure->error = HttpError::NO_MEMORY;
        return nullptr;
    }
    std::strcpy(urls[0], url);
    bool opened = false;
    for (int hop = 0;; ++hop) {
        // Every request starts on a clean connection.
        *c = HttpConnection{};
        c->socket = INVALID_SOCKET;
        c->cancel = cancel;
        c->body_left = -1;
        FirstBody first = {body, body_capacity, 0};
        char* next = urls[hop + 1];
        const Answer result =
            request_once(urls[hop], c, answer, &first, next, REDIRECT_URL_BYTES, failure);
        if (result == Answer::BODY) {
            *body_count = first.count;
            opened = true;
            break;
        }
        if (result != Answer::REDIRECT) break;  // the reason is in failure
        if (is_cancelled(c)) {
            failure->error = HttpError::CANCELLED;
            break;
        }
        if (hop + 1 > REDIRECT_LIMIT) {
            failure->error = HttpError::REDIRECT_TOO_MANY;
        } else {
            for (int k = 0; k <= hop && failure->error == HttpError::NONE; ++k) {
                if (std::strcmp(urls[k], next) == 0) failure->error = HttpError::REDIRECT_LOOP;
            }
        }
        if (failure->error != HttpError::NONE) break;
        *answer = HttpAnswer{};
    }
    HeapFree(GetProcessHeap(), 0, urls);
    if (!opened) {
        HeapFree(GetProcessHeap(), 0, c);
        return nullptr;
    }
    return c;
}

int http_read_body(HttpConnection* c, uint8_t* buffer, int n)
{
    while (!c->at_end && n > 0) {
        if (c->chunked && chunked_finished(c->chunks)) break;
        int want = n;
        if (!c->chunked && c->body_left >= 0) {
            if (c->body_left == 0) break;
            if (c->body_left < want) want = int(c->body_left);
        }
        int got = http_receive(c->socket, c->net_event, c->cancel, reinterpret_cast<char*>(buffer),
                               want, DWORD(timeout_ms));
        // A closed connection, an error, a receive time-out and a cancel all end the data.
        if (got <= 0) break;
        if (c->chunked) {
            got = int(chunked_decode(&c->chunks, buffer, size_t(got)));
            if (got == 0) continue;  // only chunk framing arrived
        } else if (c->body_left > 0) {
            c->body_left -= got;
        }
        return got;
    }
    c->at_end = 1;
    return 0;
}

void http_close(HttpConnection* c)
{
    if (c == nullptr) return;
    if (c->socket != INVALID_SOCKET) close_socket_gracefully(c->socket);
    if (c->net_event != nullptr) WSACloseEvent(c->net_event);
    HeapFree(GetProcessHeap(), 0, c);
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
    if (!entry_usable && !have_literal) return -1;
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
