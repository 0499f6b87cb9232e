// InputStream: the plug-in's buffered, forward-reading byte source over a local file or
// the body of an HTTP response. Local streams can be moved to an absolute offset.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "plugin/input/http_client.h"
#include "plugin/input/radio/icy_metadata.h"
#include "plugin/input/stream_options.h"

// Bytes kept of a station's name and of its song title, with the NUL.
constexpr size_t STATION_TEXT_BYTES = STATION_NAME_BYTES;

struct InputStream {
    HANDLE file;           // local streams
    HttpConnection* http;  // HTTP streams: the connection the body comes from; null: none
    uint8_t* buffer;       // capacity bytes, in the same allocation, right after the record
    int is_http;           // 1 for HTTP, 0 for a local file
    int cursor;            // index of the next byte to deliver
    int fill;              // valid bytes in buffer
    int position;          // absolute offset of the next byte
    int content_length;    // HTTP: the "Content-Length: " value, 0 when absent
    uint32_t capacity;     // buffer size, fixed at open
    // Internet radio (Icecast, SHOUTcast): set from the response header.
    int station;                            // an "ICY" status or an icy-* header came
    int icy_bitrate_kbps;                   // icy-br; 0 when absent
    char icy_name[STATION_TEXT_BYTES];      // icy-name, as sent; empty when absent
    IcyDemuxer icy;                         // takes the metadata blocks out of the body
    char stream_title[STATION_TEXT_BYTES];  // the last StreamTitle, as sent (UTF-8 or Latin-1)
    uint32_t title_changes;                 // counts the changes of stream_title
};

// Why stream_open failed: nothing to show for a local file, or the HTTP client's
// reason (shown by the top layer, see show_stream_failure).
struct StreamFailure {
    HttpFailure http;
};

// Opens a local file, or an HTTP stream when the name begins with "http://", with the
// buffer sizes and cancel event of options. Returns null when the file cannot be opened
// or is no disk file (see disk_file_open), the HTTP request fails or memory runs out,
// with the reason in *failure (may be null).
// Shows no message.
InputStream* stream_open(const char* name, const StreamOptions& options,
                         StreamFailure* failure = nullptr);

// Copies a wide name into out as ANSI code page text when every character of it has an
// exact form there (no best-fit replacement); false when one has not or out is too small.
bool ansi_name_of(const wchar_t* name, char* out, size_t out_size);

// stream_open for a wide name: an "http://" URL opens as stream_open opens it; every
// local name (of any length, "\\?\" ones too) through the wide file functions. Returns
// null when the file cannot be opened (a device is never opened: see disk_file_open) or
// memory runs out.
InputStream* stream_open_wide(const wchar_t* name, const StreamOptions& options,
                              StreamFailure* failure = nullptr);

// Returns the next byte (0 ... 255), or -1 at the end of the data or on a read error.
int stream_read_byte(InputStream* stream);

// Stores up to n bytes at destination. Returns the count stored: n unless the data
// ended, 0 for n <= 0, and -1 when not even the first byte could be read.
int stream_read(InputStream* stream, uint8_t* destination, int n);

// stream_read for a reader that keeps a large window of its own: a local stream delivers
// the bytes its buffer still holds, then reads the rest of the n straight from the file
// into destination, not through the buffer (the bytes are copied once, by the file
// read). The buffer is empty afterwards, so stream_unread has nothing to step back into.
// HTTP streams, and a local stream with no buffer, read as stream_read does. Returns the
// count stored: n unless the data ended, 0 for n <= 0, -1 when not one byte came.
int stream_read_direct(InputStream* stream, uint8_t* destination, int n);

// The bytes a read delivers at once: those of the buffer not yet delivered, which need
// neither a file read nor a wait on the network.
int stream_buffered(const InputStream* stream);

// Skips up to n bytes; returns how many were skipped (fewer when the data ended).
uint32_t stream_skip(InputStream* stream, uint32_t n);

// Steps back count bytes inside the current buffer; does nothing when fewer than count
// bytes of it have been delivered.
void stream_unread(InputStream* stream, int count);

// Local streams: moves to an absolute byte offset and discards the buffer. HTTP
// streams: does nothing.
void stream_seek(InputStream* stream, uint32_t offset);

// The file size, or the HTTP content length (0 when the server sent none).
uint32_t stream_length(const InputStream* stream);

// Absolute offset of the next byte.
int stream_position(const InputStream* stream);

// Closes the file or the connection and frees the stream; null is ignored.
void stream_close(InputStream* stream);
