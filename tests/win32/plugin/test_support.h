// Helpers of the plug-in's unit tests: temporary files, synthetic ADTS streams, a
// loopback HTTP server and a recorder of the plug-in's message boxes.
#pragma once

#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct InputStream;

namespace test_support {

// A path in the temporary folder, unique to this process, for the given file name.
std::string temp_path(const std::string& name);

// Writes the bytes to the path (replacing the file); false on failure.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// Reads a whole file (empty when it cannot be read).
std::string read_text_file(const std::string& path);

// The built in_ossel.dll as a Windows path (the build's Unix path under drive Z:).
std::string plugin_dll_path();

// The fields of one ADTS header, as the frame writer encodes them.
struct AdtsFields {
    int id = 0;             // 1: MPEG-2, 0: MPEG-4
    bool emphasis = false;  // MPEG-4 only: write the two-bit emphasis field
    int profile = 1;
    int sf_index = 4;
    int channel_configuration = 2;
    bool protection_absent = true;
};

// Appends one ADTS frame of frame_length bytes (header included; payload bytes are a
// counter pattern that never forms a syncword) to out.
void append_adts_frame(std::vector<uint8_t>* out, const AdtsFields& fields, uint32_t frame_length);

// An ID3v2 tag whose size field is size (the tag is size + 10 bytes), syncsafe encoded.
std::vector<uint8_t> id3v2_tag(uint32_t size);

// Records the plug-in's message boxes while it lives instead of showing them.
struct RecordedBox {
    HWND owner;
    std::string text;
    std::string caption;
    UINT flags;
};
class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;
    std::vector<RecordedBox> boxes() const;
};

// One scripted exchange of the loopback server: the response is sent in the given pieces
// (gap_ms apart) after the request header has arrived; then the connection is closed, or
// held open without sending until release() when stall is set.
struct ServerScript {
    std::vector<std::string> pieces;
    bool stall = false;
    int gap_ms = 0;
};

// An HTTP server on 127.0.0.1 (a port of its own) that answers the scripted exchanges
// in the order the connections arrive, one connection each and each on a thread of its
// own (a client may hold one connection open while it makes the next), and records the
// request header of every connection.
class LoopbackServer {
public:
    explicit LoopbackServer(std::vector<ServerScript> scripts);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    int port() const { return port_; }
    std::string url(const std::string& path) const;
    // Ends a stalled exchange.
    void release();
    // Stops accepting connections, waits for the exchanges under way to finish and returns
    // the request header of every connection (empty for scripts no connection reached).
    std::vector<std::string> requests();

private:
    struct Connection {
        LoopbackServer* server;
        SOCKET socket;
        size_t index;
    };
    static DWORD WINAPI run(LPVOID self);
    static DWORD WINAPI serve(LPVOID connection);
    std::vector<ServerScript> scripts_;
    std::vector<std::string> requests_;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    HANDLE thread_ = nullptr;
    HANDLE released_ = nullptr;
};

// Starts Windows Sockets for the plug-in (once) and sets a short HTTP time-out.
void start_network(int timeout_ms);

// Opens a stream as the plug-in's top layer does: the buffer sizes of the settings (as
// they stand), every
// network wait ended by cancel (may be null), the boxes of a failure shown.
::InputStream* open_stream(const char* name, HANDLE cancel = nullptr);

}  // namespace test_support
