#include "plugin/input/input_stream.h"

#include <climits>
#include <cstring>
#include <cwchar>

#include "plugin/input/disk_file.h"

namespace {

// Longest URL, in bytes with its NUL, the wide open hands to stream_open: room for the
// longest host and path the HTTP client takes.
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
InputStream* local_stream(HANDLE file, const StreamOptions& options)
{
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    InputStream* s = allocate_stream(options.local_buffer_kb);
    if (s == nullptr) {
        CloseHandle(file);
        return nullptr;
    }
    s->file = file;
    return s;
}

// Takes the metadata blocks out of n body bytes at data in place (see icy_demux), noting
// each new StreamTitle in the stream; returns the audio bytes left at data.
size_t take_metadata(InputStream* s, uint8_t* data, size_t n);

// Receives the next body bytes of an HTTP stream into the buffer, its metadata blocks
// taken out. False at the end of the body.
bool refill_http(InputStream* s)
{
    if (s->http == nullptr) return false;
    for (;;) {
        const int got = http_read_body(s->http, s->buffer, int(s->capacity));
        if (got <= 0) return false;
        const auto audio = int(take_metadata(s, s->buffer, size_t(got)));
        if (audio == 0) continue;  // only metadata arrived
        s->fill = audio;
        return true;
    }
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

size_t take_metadata(InputStream* s, uint8_t* data, size_t n)
{
    return icy_demux(&s->icy, data, n, block_found, s);
}

// An HTTP stream of the URL: the connection, the answer's fields and the body bytes that
// came with the header; null when it cannot be opened.
InputStream* http_stream(const char* url, const StreamOptions& options, StreamFailure* failure)
{
    InputStream* s = allocate_stream(options.http_buffer_kb);
    if (s == nullptr) {
        if (failure != nullptr) failure->http.error = HttpError::NO_MEMORY;
        return nullptr;
    }
    s->is_http = 1;
    HttpAnswer answer;
    size_t first = 0;
    s->http = http_open(url, static_cast<HANDLE>(options.cancel), s->buffer, s->capacity, &first,
                        &answer, failure != nullptr ? &failure->http : nullptr);
    if (s->http == nullptr) {
        free_stream(s);
        return nullptr;
    }
    s->content_length = answer.content_length;
    s->station = answer.station;
    s->icy_bitrate_kbps = answer.icy_bitrate_kbps;
    std::memcpy(s->icy_name, answer.icy_name, sizeof s->icy_name);
    icy_demux_start(&s->icy, answer.icy_metaint);
    s->fill = int(take_metadata(s, s->buffer, first));
    return s;
}

}  // namespace

InputStream* stream_open(const char* name, const StreamOptions& options, StreamFailure* failure)
{
    if (failure != nullptr) *failure = StreamFailure{};
    if (name == nullptr) return nullptr;
    if (std::strncmp(name, "http://", 7) == 0) return http_stream(name, options, failure);
    return local_stream(disk_file_open(name), options);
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

InputStream* stream_open_wide(const wchar_t* name, const StreamOptions& options,
                              StreamFailure* failure)
{
    if (failure != nullptr) *failure = StreamFailure{};
    if (name == nullptr) return nullptr;
    if (std::wcsncmp(name, L"http://", 7) == 0) {
        // A URL is ASCII text, which the HTTP client takes as bytes.
        char url[MAX_PATH_CHARS];
        return ansi_name_of(name, url, sizeof url) ? stream_open(url, options, failure) : nullptr;
    }
    // Every local name goes to the wide file functions, whatever it holds: the ANSI ones
    // stop at MAX_PATH.
    return local_stream(disk_file_open(name), options);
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

int stream_read_direct(InputStream* s, uint8_t* destination, int n)
{
    if (s->is_http || s->capacity == 0) return stream_read(s, destination, n);
    int stored = 0;
    if (n > 0 && s->cursor < s->fill) {
        stored = s->fill - s->cursor < n ? s->fill - s->cursor : n;
        std::memcpy(destination, s->buffer + s->cursor, size_t(stored));
        s->cursor += stored;
        s->position += stored;
    }
    if (stored < n) {
        s->cursor = 0;
        s->fill = 0;
        // A disk file gives fewer bytes than asked only at its end; the loop makes sure.
        while (stored < n) {
            DWORD got = 0;
            if (!ReadFile(s->file, destination + stored, DWORD(n - stored), &got, nullptr) ||
                got == 0) {
                break;
            }
            stored += int(got);
            s->position += int(got);
        }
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
        http_close(s->http);
    } else if (s->file != INVALID_HANDLE_VALUE) {
        CloseHandle(s->file);
    }
    free_stream(s);
}
