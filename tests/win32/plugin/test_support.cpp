/*
 * Supplies the tests with temporary files, synthetic ADTS and ID3v2 bytes, captured message boxes
 * and a scripted HTTP server. Captured boxes go into one process-wide list behind a mutex, and a
 * new MessageCapture empties it, so captures must not overlap. The server accepts on one thread
 * and answers each connection on another; requests() joins them before it hands out what they
 * recorded. Its constructor creates sockets, so start_network has to be called earlier.
 * open_stream ties the pieces together: it opens a URL or file with the current settings and shows
 * a failure through the message boxes a capture can record.
 */
#include "test_support.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "plugin/input/http_client.h"
#include "plugin/input/input_stream.h"
#include "plugin/module/messages.h"
#include "plugin/settings/settings.h"
#include "tests/support/adts_writer.h"

namespace test_support {

std::string plugin_dll_path()
{
    std::string p = OSSEL_PLUGIN_DLL;
    // A build path such as "/build/in_ossel.dll" becomes "Z:\build\in_ossel.dll", since Wine shows
    // the Unix root as drive Z:. A path without a leading slash is returned unchanged.
    if (!p.empty() && p[0] == '/') {
        for (char& ch : p) ch = ch == '/' ? '\\' : ch;
        p = "Z:" + p;
    }
    return p;
}

namespace {

std::mutex boxes_mutex;
std::vector<RecordedBox> recorded_boxes;

// Runs on whichever thread raises the box, hence the lock. The texts are copied into strings, so
// they must not be null, and IDOK lets the caller go on as if the user had pressed OK.
int record_box(HWND owner, const char* text, const char* caption, UINT flags)
{
    std::lock_guard<std::mutex> lock(boxes_mutex);
    recorded_boxes.push_back({owner, text, caption, flags});
    return IDOK;
}

}  // namespace

std::string temp_path(const std::string& name)
{
    char dir[MAX_PATH + 1] = "";
    // The folder comes back with a trailing backslash, so the file name can be appended directly.
    GetTempPathA(MAX_PATH, dir);
    return std::string(dir) + "ossel_plugin_" + std::to_string(GetCurrentProcessId()) + "_" + name;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return out.good();
}

std::string read_text_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void append_adts_frame(std::vector<uint8_t>* out, const AdtsFields& f, uint32_t frame_length)
{
    // The fields are passed by position, so their order has to follow the struct of the frame
    // writer.
    adts_writer::append_frame(out,
                              {f.id, f.emphasis, 0, f.profile, f.sf_index, f.channel_configuration,
                               f.protection_absent, 0},
                              frame_length);
}

std::vector<uint8_t> id3v2_tag(uint32_t size)
{
    std::vector<uint8_t> tag(size + 10, 0);
    tag[0] = 'I';
    tag[1] = 'D';
    tag[2] = '3';
    tag[3] = 3;
    // Syncsafe means seven bits to a byte, highest first: a size of 300 is 2 * 128 + 44 and is
    // stored as 00 00 02 2C. Sizes of 2^28 and more do not fit.
    for (int i = 0; i < 4; ++i) tag[size_t(6 + i)] = uint8_t((size >> (21 - 7 * i)) & 0x7F);
    return tag;
}

MessageCapture::MessageCapture()
{
    std::lock_guard<std::mutex> lock(boxes_mutex);
    recorded_boxes.clear();
    set_message_recorder(record_box);
}

MessageCapture::~MessageCapture()
{
    // This removes the recorder whoever installed it, another reason for having one capture at a
    // time.
    set_message_recorder(nullptr);
}

std::vector<RecordedBox> MessageCapture::boxes() const
{
    std::lock_guard<std::mutex> lock(boxes_mutex);
    return recorded_boxes;
}

LoopbackServer::LoopbackServer(std::vector<ServerScript> scripts) : scripts_(std::move(scripts))
{
    // The event is manual-reset: one release() wakes all waiting exchanges and stays in force for
    // those that wait later.
    released_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reads back.
    address.sin_port = 0;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    int size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // The thread starts last because run() uses the listener and the event. Clients may connect
    // before it accepts, as the socket is already listening.
    thread_ = CreateThread(nullptr, 0, run, this, 0, nullptr);
}

LoopbackServer::~LoopbackServer()
{
    // Must come before requests(), which would otherwise wait forever for a stalled exchange. The
    // event is closed once no thread can wait on it.
    release();
    requests();
    CloseHandle(released_);
}

std::string LoopbackServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::release()
{
    SetEvent(released_);
}

std::vector<std::string> LoopbackServer::requests()
{
    // No further connections: a server still waiting for one stops waiting.
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    listener_ = INVALID_SOCKET;
    if (thread_ != nullptr) {
        // The threads write into requests_, so it is read only after they have ended. A later call
        // finds no thread and returns the same list.
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    return requests_;
}

DWORD WINAPI LoopbackServer::run(LPVOID self_pointer)
{
    auto* self = static_cast<LoopbackServer*>(self_pointer);
    // Both vectors get their full size before a worker starts: each worker writes its own element
    // and holds a pointer into connections, so neither may grow. connections is local and outlives
    // the workers because they are joined below.
    self->requests_.assign(self->scripts_.size(), std::string());
    std::vector<HANDLE> workers;
    std::vector<Connection> connections(self->scripts_.size());
    for (size_t i = 0; i < self->scripts_.size(); ++i) {
        const SOCKET c = accept(self->listener_, nullptr, nullptr);
        if (c == INVALID_SOCKET) break;
        connections[i] = {self, c, i};
        workers.push_back(CreateThread(nullptr, 0, serve, &connections[i], 0, nullptr));
    }
    for (HANDLE w : workers) {
        WaitForSingleObject(w, INFINITE);
        CloseHandle(w);
    }
    return 0;
}

DWORD WINAPI LoopbackServer::serve(LPVOID connection_pointer)
{
    const Connection& connection = *static_cast<Connection*>(connection_pointer);
    LoopbackServer* self = connection.server;
    const SOCKET c = connection.socket;
    const ServerScript& script = self->scripts_[connection.index];
    std::string request;
    char buffer[1024];
    // The header may arrive in several parts, so reading goes on to the blank line that ends it.
    // If the client closes first, what came so far is recorded.
    while (request.find("\r\n\r\n") == std::string::npos) {
        const int got = recv(c, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, size_t(got));
    }
    self->requests_[connection.index] = request;
    bool sending = true;
    for (size_t i = 0; i < script.pieces.size(); ++i) {
        const std::string& piece = script.pieces[i];
        // A gap before every piece but the first; a release ends the exchange.
        if (i > 0 && script.gap_ms > 0 &&
            WaitForSingleObject(self->released_, DWORD(script.gap_ms)) == WAIT_OBJECT_0) {
            break;
        }
        size_t sent = 0;
        while (sending && sent < piece.size()) {
            // A send may take only part of a piece, so sent marks where the next one continues.
            const int n = send(c, piece.data() + sent, int(piece.size() - sent), 0);
            if (n <= 0) sending = false;  // the client closed early
            if (n > 0) sent += size_t(n);
        }
    }
    if (script.stall) WaitForSingleObject(self->released_, INFINITE);
    // Ending the sending side first lets the client read a normal end of the response.
    shutdown(c, SD_SEND);
    closesocket(c);
    return 0;
}

void start_network(int timeout_ms)
{
    static bool started = false;
    // A failed start leaves the flag false, so the next call tries again; the time-out is set on
    // each call.
    if (!started) started = network_startup() == 0;
    set_http_timeout_ms(timeout_ms);
}

InputStream* open_stream(const char* name, HANDLE cancel)
{
    // The sizes as they stand, not made working values: the input layer's own handling
    // of them is under test.
    StreamOptions options;
    options.local_buffer_kb = settings.local_buffer_kb;
    options.http_buffer_kb = settings.stream_buffer_kb;
    options.cancel = cancel;
    StreamFailure failure;
    InputStream* s = stream_open(name, options, &failure);
    if (s == nullptr) show_stream_failure(failure);
    return s;
}

}  // namespace test_support
