// A minimal HTTP/1.0 GET client behind HTTP input streams, and the start and stop of
// Windows Sockets for the plug-in.
#pragma once

#include <windows.h>
#include <winsock2.h>

#include <cstddef>
#include <cstdint>

#include "plugin/input/http_response.h"

struct InputStream;

// Longest host and longest path a URL may carry, in characters.
constexpr size_t URL_PART_CHARS = 1023;
// The request is formatted into a buffer of this size; a URL whose request does not fit
// fails the open (it is never cut). A path of 1023 bytes escapes to at most 3069.
constexpr size_t REQUEST_BUFFER_SIZE = 4096;
// Most bytes of a response header read while looking for its blank line.
constexpr size_t RESPONSE_HEADER_LIMIT = 16 * 1024;
// Time-out of connect, of the whole response header and of every receive of the body: a
// server that stops sending, or drips its header, ends the data instead of blocking the
// player. OSSEL_HTTP_TIMEOUT_MS in the environment overrides it
// when the network is started (the tests use a shorter one).
constexpr int HTTP_TIMEOUT_MS = 15000;

// Redirects followed at most by one open; the next one ends it with a box.
constexpr int REDIRECT_LIMIT = 5;
// Longest URL a redirect may lead to, with its NUL: a host and a path of URL_PART_CHARS
// each, the scheme and a port.
constexpr size_t REDIRECT_URL_BYTES = 2 * URL_PART_CHARS + 16;
// Largest icy-metaint taken: stations send 8192 or 16000; beyond 1 MiB the value is no
// interval a station uses, and the bytes pass untouched.
constexpr uint32_t ICY_METAINT_LIMIT = 1024 * 1024;

// The boxes of redirects that are not followed.
inline constexpr const char* TEXT_REDIRECT_TOO_MANY = "Too many redirects (more than 5)";
inline constexpr const char* TEXT_REDIRECT_LOOP = "The server's redirects form a loop";
inline constexpr const char* TEXT_REDIRECT_NOT_HTTP =
    "The server redirects to a URL that is not http:// (https:// is not supported)";
inline constexpr const char* TEXT_REDIRECT_UNUSABLE = "The server redirects to an unusable URL";

struct ParsedUrl {
    char host[URL_PART_CHARS + 1];
    int port;                       // 80 unless the URL names one
    char path[URL_PART_CHARS + 1];  // empty when the URL has no "/" after the host
};

// Splits an "http://" URL into host, port and path. False when the URL does not begin
// with "http://", the host or the path is longer than URL_PART_CHARS, or the port is
// outside 1 ... 65535.
bool parse_url(const char* url, ParsedUrl* out);

// Writes the path with every byte outside the letters, digits and ! $ & ' ( ) * + , - .
// / : ; = ? @ _ sent as "%" and two upper-case hex digits. Returns the length written,
// or -1 when out (with its NUL) is too small.
int escape_path(const char* path, char* out, size_t out_size);

// Formats the GET request of the URL: the escaped path ("/" when empty), a Host header
// (with the port when it is not 80), the User-Agent, "Icy-MetaData: 1" (stations then
// send song titles in the stream) and "Connection: close". Returns the
// length, or -1 when it does not fit in out_size bytes with its NUL.
int format_request(const ParsedUrl& url, char* out, size_t out_size);

// Starts Windows Sockets 2.0 and reads the time-out override; 0 or -1.
int network_startup();

// Stops Windows Sockets if network_startup started it.
void network_cleanup();

// The receive and connect time-out now in force, in ms.
int http_timeout_ms();

// Sets the time-out (tests); values below 1 restore HTTP_TIMEOUT_MS.
void set_http_timeout_ms(int ms);

// Connects to the URL's server, sends the request and reads the response header,
// following up to REDIRECT_LIMIT redirects to http:// URLs. On success (0) the stream
// holds the socket with its event, the content length, the body's transfer coding, the
// station's fields and, at the start of its buffer, the body bytes (metadata taken out)
// that came with the header. A sixth redirect, a loop, or one to another scheme shows a
// box and fails. Every wait ends early when the stream's cancel event is signalled. Returns -1
// on any failure; failures of socket creation, lookup and connection, and an IPv6 address,
// are shown in message boxes.
int http_open(const char* url, InputStream* stream);

// Receives up to n bytes on the socket, waiting at most timeout_ms for them; returns
// early, with -1, once cancel (may be null) is signalled. net_event is the socket's
// event (see http_open). Returns the count, 0 when the server closed the connection, or
// -1 on an error, the time-out or the cancel.
int http_receive(SOCKET socket, HANDLE net_event, HANDLE cancel, char* buffer, int n,
                 DWORD timeout_ms);

// Resolves host (a name, or a dotted IPv4 address) into address with the port; shows a
// message box and returns -1 when the host cannot be resolved.
int resolve_host(const char* host, sockaddr_in* address, int port);

// Shuts the socket down for sending, drains what has already arrived and closes it,
// without waiting for the server.
void close_socket_gracefully(SOCKET socket);
