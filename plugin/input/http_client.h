// A minimal HTTP/1.0 GET client behind HTTP input streams, and the start and stop of
// Windows Sockets for the plug-in. A connection is a record of its own, owned by the
// stream that reads its body; the client shows no message boxes: it names its failures,
// and the plug-in's top layer shows them.
#pragma once

#include <windows.h>
#include <winsock2.h>

#include <cstddef>
#include <cstdint>

#include "plugin/input/http_chunked.h"
#include "plugin/input/http_refusal.h"
#include "plugin/input/http_response.h"
#include "plugin/input/http_url.h"
#include "plugin/input/radio/icy_metadata.h"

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

// Why an open failed. The quiet ones are shown to nobody; the top layer shows the others
// in boxes (show_stream_failure).
enum class HttpError {
    NONE,
    NOT_STARTED,        // Windows Sockets was not started (quiet)
    BAD_URL,            // not a URL the client takes, or its request does not fit (quiet)
    NO_MEMORY,          // (quiet)
    IPV6,               // a bracketed host
    SOCKET_FAILED,      // socket creation
    RESOLVE,            // host lookup: two boxes, the first naming the host
    CONNECT,            // connect failed or timed out
    NO_ANSWER,          // send, receive, header or status failed (quiet)
    CANCELLED,          // the cancel event ended a wait (quiet)
    REDIRECT_TOO_MANY,  // a sixth redirect
    REDIRECT_LOOP,      // a redirect back to a URL of this open
    REFUSED,            // an answer the client does not take: why in refusal
};

struct HttpFailure {
    HttpError error = HttpError::NONE;
    HttpRefusal refusal = HttpRefusal::NONE;  // REFUSED: why
    char host[URL_PART_CHARS + 1] = "";       // RESOLVE: the host that was not found
};

// Bytes kept of a station's name, with the NUL.
constexpr size_t STATION_NAME_BYTES = 256;

// What a response header said about its body, for the stream that reads it.
struct HttpAnswer {
    int content_length;                 // Content-Length; 0 when absent, and for chunked bodies
    int station;                        // an "ICY" status or an icy-* header came
    uint32_t icy_metaint;               // audio bytes between two metadata blocks; 0 for none
    int icy_bitrate_kbps;               // icy-br; 0 when absent
    char icy_name[STATION_NAME_BYTES];  // icy-name, as sent; empty when absent
};

// One open connection: the socket with its event, and where its body stands.
struct HttpConnection {
    SOCKET socket;
    HANDLE net_event;   // the socket's network event
    HANDLE cancel;      // ends every wait once signalled; null for none
    int64_t body_left;  // body bytes still to receive by Content-Length; -1 unknown
    int chunked;        // the body comes in the chunked transfer coding
    ChunkDecoder chunks;
    int at_end;  // nothing more is received: closed, failed, timed out or complete
};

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
// following up to REDIRECT_LIMIT redirects to http:// URLs; every wait ends early once
// cancel (an event; null for none) is signalled. Returns the connection (the caller
// closes it with http_close), with the answer's fields in *answer and the body bytes
// that came with the header (chunk framing taken off, at most the body's length and
// body_capacity bytes) at body, their count in *body_count. Null on failure, with the
// reason in *failure (may be null). Shows nothing.
HttpConnection* http_open(const char* url, HANDLE cancel, uint8_t* body, size_t body_capacity,
                          size_t* body_count, HttpAnswer* answer, HttpFailure* failure);

// Receives the next body bytes of the connection into buffer, at most n: never beyond the
// Content-Length, with the chunked coding taken off, each receive waiting at most the
// time-out. Returns the count, 0 at the end of the body (the connection then stays at
// its end).
int http_read_body(HttpConnection* connection, uint8_t* buffer, int n);

// Closes the connection (gracefully) and frees it; null is ignored.
void http_close(HttpConnection* connection);

// Receives up to n bytes on the socket, waiting at most timeout_ms for them; returns
// early, with -1, once cancel (may be null) is signalled. net_event is the socket's
// event (see http_open). Returns the count, 0 when the server closed the connection, or
// -1 on an error, the time-out or the cancel.
int http_receive(SOCKET socket, HANDLE net_event, HANDLE cancel, char* buffer, int n,
                 DWORD timeout_ms);

// Resolves host (a name, or a dotted IPv4 address) into address with the port; returns
// -1 when the host cannot be resolved.
int resolve_host(const char* host, sockaddr_in* address, int port);

// Shuts the socket down for sending, drains what has already arrived and closes it,
// without waiting for the server.
void close_socket_gracefully(SOCKET socket);
