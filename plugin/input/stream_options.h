// What the opener of an InputStream chooses for it: the read buffer of each kind of
// stream and the event that ends its network waits. Filled by the caller (from the
// settings, for playback and titles); the input layer reads no settings of its own.
#pragma once

// Read buffer sizes a stream takes when the caller names none, in KB.
constexpr int DEFAULT_LOCAL_BUFFER_KB = 128;
constexpr int DEFAULT_HTTP_BUFFER_KB = 64;

struct StreamOptions {
    int local_buffer_kb = DEFAULT_LOCAL_BUFFER_KB;  // read buffer of a local file, KB
    int http_buffer_kb = DEFAULT_HTTP_BUFFER_KB;    // read buffer of an HTTP body, KB
    // An event (a HANDLE) that, once signalled, ends every network wait of the stream;
    // null for none.
    void* cancel = nullptr;
};
