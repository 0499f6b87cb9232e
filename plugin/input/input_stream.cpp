#include "plugin/input/input_stream.h"

#include <climits>
#include <cstring>
#include <cwchar>

#include "plugin/input/http_client.h"
#include "plugin/settings/settings.h"

namespace {

// Longest name, in bytes with its NUL, the wide open hands to stream_open: room for a
// URL of the longest host and path the HTTP client takes. Longer local names open
// through the wide file functions, which take long paths.
constexpr size_t MAX_PATH_CHARS = 4096;

// Largest read buffer a setting can ask for: the dialog's edits take four digits.
constexpr uint32_t MAX_BUFFER_KB = 9999;

InputStream* allocate_stream(int buffer_kb)
{
    uint32_t kb = buffer_kb < 0 ? 0 : uint32_t(buffer_kb);
    if (kb > MAX_BUFFER_KB) kb = MAX_BUFFER_KB;
    const uint32_t capacity = kb * 1024;
    auto* s = static_cast<InputStream*>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(InputStream) + capacity));
    if (s == nullptr) return nullptr;
    s->file = INVALID_HANDLE_VALUE;
    s->buffer = reinterpret_cast<uint8_t*>(s + 1);
    s->capacity = capacity;
    return s;
}

void free_stream(InputStream* s)
{
    HeapFree(GetProcessHeap(), 0, s);
}

// A stream over a local file just opened (or INVALID_HANDLE_VALUE when it could not be);
// null, with the file closed, when there is no file or no memory.
InputStream* local_stream(HANDLE file)
{
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    InputStream* s = allocate_stream(settings.local_buffer_kb);
    if (s == nullptr) {
        CloseHandle(file);
        return nullptr;
    }
    s->file = file;
    return s;
}

// Receives the next body bytes of an HTTP stream into the buffer: never beyond the
// Content-Length, and with the chunked coding taken off. False at the end of the body.
bool refill_http(InputStream* s)
{
    for (;;) {
        if (s->at_end || s->socket == 0) return false;
        if (s->chunked && chunked_finished(s->chunks)) break;
        int want = int(s->capacity);
        if (!s->chunked && s->body_left >= 0) {
            if (s->body_left == 0) break;
            if (s->body_left < want) want = int(s->body_left);
        }
        int got = http_receive(s->socket, s->net_event, s->cancel,
                               reinterpret_cast<char*>(s->buffer), want, DWORD(http_timeout_ms()));
        // A closed connection, an error, a receive time-out and a stop all end the data.
        if (got <= 0) break;
        if (s->chunked) {
            got = int(chunked_decode(&s->chunks, s->buffer, size_t(got)));
            if (got == 0) continue;  // only chunk framing arrived
        } else if (s->body_left > 0) {
            s->body_left -= got;
        }
        got = int(stream_take_metadata(s, s->buffer, size_t(got)));
        if (got == 0) continue;  // only metadata arrived
        s->fill = got;
        return true;
    }
    s->at_end = 1;
    return false;
}

// Refills the buffer with one read; false (buffer empty) when it yields nothing.
bool refill(InputStream* s)
{
    s->cursor = 0;
    s->fill = 0;
    if (s->capacity == 0) return false;
    if (s->is_http) return refill_http(s);
    DWORD got = 0;
    if (!ReadFile(s->file, s->buffer, s->capacity, &got, nullptr) || got == 0) return false;
    s->fill = int(got);
    return true;
}

// A local read of more than a buffer's worth, with the buffer used up: all but the last
// buffer's worth of it goes from the file straight to destination, so that the buffer is
// left as reading through it would leave it. Returns the bytes stored, 0 for a read too
// short for this, -1 at the end of the file or on a read error (buffer emptied, as a
// refill that yields nothing leaves it).
int read_past_buffer(InputStream* s, uint8_t* destination, int n)
{
    if (s->is_http || s->capacity == 0 || uint32_t(n) <= s->capacity) return 0;
    const DWORD direct = DWORD(n - 1) / s->capacity * s->capacity;
    DWORD got = 0;
    if (!ReadFile(s->file, destination, direct, &got, nullptr) || got == 0) {
        s->cursor = 0;
        s->fill = 0;
        return -1;
    }
    s->position += int(got);
    return int(got);
}

// A metadata block of the stream: its StreamTitle, when it has one that differs from the
// last, becomes the stream's title.
void block_found(void* context, const char* block, size_t length)
{
    auto* s = static_cast<InputStream*>(context);
    char title[STATION_TEXT_BYTES];
    if (!icy_stream_title(block, length, title, sizeof title)) return;
    if (std::strcmp(title, s->stream_title) == 0) return;
    std::memcpy(s->stream_title, title, sizeof title);
    s->title_changes += 1;
}

}  // namespace

size_t stream_take_metadata(InputStream* s, uint8_t* data, size_t n)
{
    return icy_demux(&s->icy, data, n, block_found, s);
}

InputStream* stream_open(const char* name)
{
    return stream_open_cancellable(name, nullptr);
}

InputStream* stream_open_cancellable(const char* name, HANDLE cancel)
{
    if (name == nullptr) return nullptr;
    if (std::strncmp(name, "http://", 7) == 0) {
        InputStream* s = allocate_stream(settings.stream_buffer_kb);
        if (s == nullptr) return nullptr;
        s->is_http = 1;
        s->cancel = cancel;
        s->body_left = -1;
        if (http_open(name, s) != 0) {
            free_stream(s);
            return nullptr;
        }
        return s;
    }
    return local_stream(CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

bool ansi_name_of(const wchar_t* name, char* out, size_t out_size)
{
    if (name == nullptr || out == nullptr || out_size == 0 || out_size > size_t(INT_MAX)) {
        return false;
    }
    BOOL lossy = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, -1, out, int(out_size),
                                      nullptr, &lossy);
    if (n <= 0 || lossy) return false;
    // A name that comes back different (a character the code page has no form for that
    // was not reported) does not name the same file.
    wchar_t back[MAX_PATH_CHARS];
    const int m = MultiByteToWideChar(CP_ACP, 0, out, -1, back, int(MAX_PATH_CHARS));
    return m > 0 && std::wcscmp(back, name) == 0;
}

InputStream* stream_open_wide(const wchar_t* name)
{
    if (name == nullptr) return nullptr;
    char ansi[MAX_PATH_CHARS];
    if (ansi_name_of(name, ansi, sizeof ansi)) return stream_open(ansi);
    if (std::wcsncmp(name, L"http://", 7) == 0) return nullptr;  // a URL is ASCII text
    return local_stream(CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

int stream_read_byte(InputStream* s)
{
    if (s->cursor >= s->fill && !refill(s)) return -1;
    s->position += 1;
    return s->buffer[s->cursor++];
}

int stream_read(InputStream* s, uint8_t* destination, int n)
{
    int stored = 0;
    while (stored < n) {
        if (s->cursor >= s->fill) {
            const int direct = read_past_buffer(s, destination + stored, n - stored);
            if (direct < 0) break;
            stored += direct;
            if (direct > 0) continue;
            if (!refill(s)) break;
        }
        int take = s->fill - s->cursor;
        if (take > n - stored) take = n - stored;
        std::memcpy(destination + stored, s->buffer + s->cursor, size_t(take));
        s->cursor += take;
        s->position += take;
        stored += take;
    }
    return stored == 0 && n > 0 ? -1 : stored;
}

int stream_buffered(const InputStream* s)
{
    return s->fill > s->cursor ? s->fill - s->cursor : 0;
}

uint32_t stream_skip(InputStream* s, uint32_t n)
{
    uint32_t skipped = 0;
    while (skipped < n) {
        if (s->cursor >= s->fill && !refill(s)) break;
        uint32_t take = uint32_t(s->fill - s->cursor);
        if (take > n - skipped) take = n - skipped;
        s->cursor += int(take);
        s->position += int(take);
        skipped += take;
    }
    return skipped;
}

void stream_unread(InputStream* s, int count)
{
    if (count < 0 || s->cursor < count) return;
    s->cursor -= count;
    s->position -= count;
}

void stream_seek(InputStream* s, uint32_t offset)
{
    if (s->is_http) return;
    LONG high = 0;
    SetFilePointer(s->file, LONG(offset), &high, FILE_BEGIN);
    s->position = int(offset);
    s->fill = 0;
    s->cursor = 0;
}

uint32_t stream_length(const InputStream* s)
{
    if (s->is_http) return s->content_length < 0 ? 0 : uint32_t(s->content_length);
    return GetFileSize(s->file, nullptr);
}

int stream_position(const InputStream* s)
{
    return s->position;
}

void stream_close(InputStream* s)
{
    if (s == nullptr) return;
    if (s->is_http) {
        if (s->socket != 0) close_socket_gracefully(s->socket);
        if (s->net_event != nullptr) WSACloseEvent(s->net_event);
    } else if (s->file != INVALID_HANDLE_VALUE) {
        CloseHandle(s->file);
    }
    free_stream(s);
}
