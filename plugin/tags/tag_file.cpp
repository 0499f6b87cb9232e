#include "plugin/tags/tag_file.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <string>

#include "plugin/frame_reader/tag_span.h"
#include "plugin/tags/title.h"

namespace {

// Bytes copied at a time from the old file into the new one.
constexpr DWORD COPY_CHUNK_BYTES = 64 * 1024;
// Zero bytes behind the frames of a new tag, so that a tagger can grow it in place.
constexpr size_t NEW_TAG_PADDING_BYTES = 1024;
// Leading tags a rewrite looks at: files carry one or two.
constexpr size_t LEADING_TAGS_LOOKED_AT = 64;
// Bytes of an ID3v1 tag; Lyrics3 markers.
constexpr uint64_t ID3V1_BYTES = 128;
constexpr char LYRICS_BEGIN[] = "LYRICSBEGIN";
constexpr size_t LYRICS_BEGIN_BYTES = 11;
// Version 2 ends with a six-digit size and "LYRICS200"; version 1 with "LYRICSEND"
// after at most 5100 bytes of text.
constexpr size_t LYRICS200_BYTES = 9;
constexpr size_t LYRICS2_SIZE_DIGITS = 6;
constexpr size_t LYRICS_END_BYTES = 9;
constexpr size_t LYRICS1_MAX_TEXT = 5100;
// A Lyrics3v2 field: a three-character ID and a five-digit size.
constexpr size_t LYRICS2_FIELD_HEADER = 8;

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE value) : h(value) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    void close()
    {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    bool valid() const { return h != INVALID_HANDLE_VALUE; }
};

bool read_at(HANDLE file, uint64_t offset, void* out, DWORD n)
{
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD got = 0;
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
           ReadFile(file, out, n, &got, nullptr) && got == n;
}

bool write_all(HANDLE file, const void* data, DWORD n)
{
    DWORD put = 0;
    return WriteFile(file, data, n, &put, nullptr) && put == n;
}

size_t read_file(void* context, uint8_t* destination, size_t n)
{
    DWORD got = 0;
    if (!ReadFile(*static_cast<HANDLE*>(context), destination, DWORD(n), &got, nullptr)) return 0;
    return got;
}

uint64_t skip_file(void* context, uint64_t n)
{
    HANDLE file = *static_cast<HANDLE*>(context);
    LARGE_INTEGER zero{}, at{}, size{};
    if (!SetFilePointerEx(file, zero, &at, FILE_CURRENT) || !GetFileSizeEx(file, &size)) return 0;
    const uint64_t left = uint64_t(size.QuadPart) > uint64_t(at.QuadPart)
                              ? uint64_t(size.QuadPart) - uint64_t(at.QuadPart)
                              : 0;
    const uint64_t step = n < left ? n : left;
    LARGE_INTEGER move;
    move.QuadPart = LONGLONG(step);
    return SetFilePointerEx(file, move, nullptr, FILE_CURRENT) ? step : 0;
}

struct TagPlace {
    uint64_t offset;
    uint64_t length;
};

// The file's leading tags as playback finds them (plugin/tag_span).
struct Leading {
    TagPlace tags[LEADING_TAGS_LOOKED_AT];
    size_t count;
    uint64_t audio_start;
    bool truncated;
};

void remember_tag(void* context, uint64_t offset, uint64_t length, const uint8_t*)
{
    auto* leading = static_cast<Leading*>(context);
    if (leading->count < LEADING_TAGS_LOOKED_AT) leading->tags[leading->count++] = {offset, length};
}

Leading find_leading_tags(HANDLE file, uint64_t size)
{
    Leading leading{};
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN)) return leading;
    // The source's context carries the file handle and the list the tags go into.
    struct Context {
        HANDLE* file;
        Leading* leading;
    } context{&file, &leading};
    TagSource source{
        &context,
        [](void* c, uint8_t* d, size_t n) {
            return read_file(static_cast<Context*>(c)->file, d, n);
        },
        [](void* c, uint64_t n) { return skip_file(static_cast<Context*>(c)->file, n); },
        [](void* c, uint64_t offset, uint64_t length, const uint8_t* header) {
            remember_tag(static_cast<Context*>(c)->leading, offset, length, header);
        }};
    const LeadingTags tags = skip_leading_id3v2_tags(source);
    leading.audio_start = tags.tag_bytes < size ? tags.tag_bytes : size;
    leading.truncated = tags.truncated;
    return leading;
}

// Reads and parses the tag at the place; false when it cannot be read.
bool read_tag(HANDLE file, const TagPlace& place, Id3v2Tag* tag)
{
    if (place.length > UINT32_MAX) return false;
    try {
        std::vector<uint8_t> bytes(size_t(place.length));
        return read_at(file, place.offset, bytes.data(), DWORD(bytes.size())) &&
               id3v2_parse(bytes.data(), bytes.size(), tag);
    } catch (...) {
        return false;
    }
}

// Index of the tag the dialog edits among the leading ones, or -1 for none; parsed into
// tag.
int pick_tag(HANDLE file, const Leading& leading, Id3v2Tag* tag)
{
    for (size_t i = 0; i < leading.count; ++i) {
        Id3v2Tag t;
        if (read_tag(file, leading.tags[i], &t) && !t.frames.empty()) {
            *tag = std::move(t);
            return int(i);
        }
    }
    if (leading.count > 0 && read_tag(file, leading.tags[0], tag)) return 0;
    return -1;
}

bool all_digits(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
    }
    return true;
}

size_t decimal(const uint8_t* p, size_t n)
{
    size_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + size_t(p[i] - '0');
    return v;
}

// Bytes of a Lyrics3v2 tag that ends at end (an offset in tail), or 0: its size must
// reach back no further than the tail's first byte, land on "LYRICSBEGIN", and its
// fields must fill it exactly.
size_t lyrics3v2_bytes(const uint8_t* tail, size_t end)
{
    if (end < LYRICS200_BYTES + LYRICS2_SIZE_DIGITS ||
        std::memcmp(tail + end - LYRICS200_BYTES, "LYRICS200", LYRICS200_BYTES) != 0)
        return 0;
    const uint8_t* digits = tail + end - LYRICS200_BYTES - LYRICS2_SIZE_DIGITS;
    if (!all_digits(digits, LYRICS2_SIZE_DIGITS)) return 0;
    const size_t size = decimal(digits, LYRICS2_SIZE_DIGITS);
    const size_t fields_end = end - LYRICS200_BYTES - LYRICS2_SIZE_DIGITS;
    if (size < LYRICS_BEGIN_BYTES || size > fields_end) return 0;
    const size_t start = fields_end - size;
    if (std::memcmp(tail + start, LYRICS_BEGIN, LYRICS_BEGIN_BYTES) != 0) return 0;
    for (size_t pos = start + LYRICS_BEGIN_BYTES; pos != fields_end;) {
        if (fields_end - pos < LYRICS2_FIELD_HEADER) return 0;
        const uint8_t* f = tail + pos;
        for (size_t i = 0; i < 3; ++i) {
            if (!((f[i] >= 'A' && f[i] <= 'Z') || (f[i] >= '0' && f[i] <= '9'))) return 0;
        }
        if (!all_digits(f + 3, 5)) return 0;
        const size_t n = decimal(f + 3, 5);
        if (n > fields_end - pos - LYRICS2_FIELD_HEADER) return 0;
        pos += LYRICS2_FIELD_HEADER + n;
    }
    return end - start;
}

// Bytes of a Lyrics3 (version 1) tag that ends at end in tail, or 0: "LYRICSBEGIN", at
// most 5100 bytes of text without NUL or 0xFF bytes, "LYRICSEND".
size_t lyrics3v1_bytes(const uint8_t* tail, size_t end)
{
    if (end < LYRICS_BEGIN_BYTES + LYRICS_END_BYTES ||
        std::memcmp(tail + end - LYRICS_END_BYTES, "LYRICSEND", LYRICS_END_BYTES) != 0)
        return 0;
    const size_t text_end = end - LYRICS_END_BYTES;
    for (size_t text = 0; text <= LYRICS1_MAX_TEXT && text + LYRICS_BEGIN_BYTES <= text_end;
         ++text) {
        const size_t start = text_end - text - LYRICS_BEGIN_BYTES;
        if (std::memcmp(tail + start, LYRICS_BEGIN, LYRICS_BEGIN_BYTES) == 0) return end - start;
        const uint8_t c = tail[text_end - text - 1];
        if (c == 0 || c == 0xFF) return 0;
    }
    return 0;
}

// The whole new file's parts in order: file ranges and the new tag.
struct Part {
    uint64_t from, to;  // a range of the old file, or
    bool new_tag;       // the new tag's bytes
};

bool write_parts(HANDLE out, HANDLE source, const std::vector<Part>& parts,
                 const std::vector<uint8_t>& tag_bytes)
{
    std::string chunk(COPY_CHUNK_BYTES, '\0');
    for (const Part& p : parts) {
        if (p.new_tag) {
            if (!tag_bytes.empty() && !write_all(out, tag_bytes.data(), DWORD(tag_bytes.size())))
                return false;
            continue;
        }
        for (uint64_t at = p.from; at < p.to;) {
            const DWORD n = DWORD(p.to - at < COPY_CHUNK_BYTES ? p.to - at : COPY_CHUNK_BYTES);
            if (!read_at(source, at, chunk.data(), n) || !write_all(out, chunk.data(), n))
                return false;
            at += n;
        }
    }
    return FlushFileBuffers(out) != 0;
}

// The new tag over the edited one (a version 2.3 tag when there is none): the rows'
// frames, then the frames they cannot show. Empty when it would have no frames.
bool render_new_tag(const Id3v2Tag& old_tag, const std::vector<FrameEntry>& rows,
                    std::vector<uint8_t>* out, TagSaveError* error)
{
    out->clear();
    std::vector<Id3v2FrameOut> frames;
    for (const FrameEntry& row : rows) {
        Id3v2FrameOut f{};
        if (entry_keeps_source(row, old_tag)) {
            f.kept = &old_tag.frames[size_t(row.source)];
        } else if (!frame_from_entry(row, old_tag, &f)) {
            if (frame_kind(row.frame_id) == FrameKind::other) continue;
            *error = TagSaveError::frame_not_in_version;
            return false;
        }
        frames.push_back(f);
    }
    for (const Id3v2Frame& f : old_tag.frames) {
        if (!frame_is_listed_in(old_tag, f)) frames.push_back(Id3v2FrameOut{&f, {}, {}});
    }
    if (frames.empty() && old_tag.remainder_is_padding) return true;
    return id3v2_render(old_tag, frames, NEW_TAG_PADDING_BYTES, out);
}

// The folder part of a path ("." when it has none), for a temporary file beside it.
std::string folder_of(const char* path)
{
    const char* last = last_path_component(path);
    // A "/" cannot be the second byte of a two-byte character, so it is searched plainly.
    const char* forward = std::strrchr(last, '/');
    if (forward != nullptr) last = forward + 1;
    if (last == path) return ".";
    return std::string(path, size_t(last - path));
}

// Where the audio ends in the open file: before the ID3v1 and Lyrics3 tags a rewrite
// drops.
uint64_t audio_end(HANDLE file, uint64_t size, uint64_t audio_start)
{
    const uint64_t span = size - audio_start;
    const size_t n = size_t(span < LYRICS3_PROBE_BYTES ? span : LYRICS3_PROBE_BYTES);
    try {
        std::vector<uint8_t> tail(n);
        if (n == 0 || !read_at(file, size - n, tail.data(), DWORD(n))) return size;
        return size - dropped_trailing_bytes(tail.data(), n, size, audio_start);
    } catch (...) {
        return size;
    }
}

}  // namespace

uint64_t dropped_trailing_bytes(const uint8_t* tail, size_t tail_size, uint64_t file_size,
                                uint64_t audio_start)
{
    if (tail == nullptr || tail_size > file_size || audio_start > file_size) return 0;
    if (tail_size < ID3V1_BYTES || file_size - ID3V1_BYTES < audio_start ||
        std::memcmp(tail + tail_size - ID3V1_BYTES, "TAG", 3) != 0)
        return 0;
    // Only bytes at or after audio_start may be taken: the tail is cut there.
    const uint64_t tail_start = file_size - tail_size;
    size_t usable = tail_size;
    if (tail_start < audio_start) usable = size_t(file_size - audio_start);
    const uint8_t* t = tail + (tail_size - usable);
    const size_t end = usable - size_t(ID3V1_BYTES);
    size_t lyrics = lyrics3v2_bytes(t, end);
    if (lyrics == 0) lyrics = lyrics3v1_bytes(t, end);
    return ID3V1_BYTES + lyrics;
}

Id3v2Tag* tag_to_edit(const char* path)
{
    Handle file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size;
    if (!file.valid() || !GetFileSizeEx(file.h, &size)) return nullptr;
    const Leading leading = find_leading_tags(file.h, uint64_t(size.QuadPart));
    try {
        auto tag = std::make_unique<Id3v2Tag>();
        if (pick_tag(file.h, leading, tag.get()) < 0) return nullptr;
        return tag.release();
    } catch (...) {
        return nullptr;
    }
}

bool audio_range(const char* path, uint64_t* start, uint64_t* end)
{
    Handle file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size;
    if (!file.valid() || !GetFileSizeEx(file.h, &size)) return false;
    const uint64_t total = static_cast<uint64_t>(size.QuadPart);
    const Leading leading = find_leading_tags(file.h, total);
    *start = leading.audio_start;
    *end = audio_end(file.h, total, *start);
    return true;
}

bool rewrite_tags(const char* path, const std::vector<FrameEntry>& rows, bool keep_tag,
                  TagSaveError* error)
{
    TagSaveError ignored = TagSaveError::none;
    if (error == nullptr) error = &ignored;
    *error = TagSaveError::file;
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return false;

    std::vector<Part> parts;
    std::vector<uint8_t> tag_bytes;
    FILETIME created{}, accessed{}, written{};
    {
        Handle source(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        LARGE_INTEGER size;
        if (!source.valid() || !GetFileSizeEx(source.h, &size)) return false;
        GetFileTime(source.h, &created, &accessed, &written);
        const uint64_t total = uint64_t(size.QuadPart);
        const Leading leading = find_leading_tags(source.h, total);
        // A tag that claims more than the file holds may hide the audio: what playback
        // skips as its bytes cannot be told from audio, so nothing is rewritten.
        if (leading.truncated) {
            *error = TagSaveError::tag_beyond_file;
            return false;
        }
        const uint64_t start = leading.audio_start;
        const uint64_t end = audio_end(source.h, total, start);
        if (keep_tag) {
            auto edited = std::make_unique<Id3v2Tag>();
            const int index = pick_tag(source.h, leading, edited.get());
            if (index < 0) {
                *edited = Id3v2Tag{};
                edited->version = 3;
                edited->remainder_is_padding = true;
            }
            if (!render_new_tag(*edited, rows, &tag_bytes, error)) {
                if (*error == TagSaveError::none) *error = TagSaveError::file;
                return false;
            }
            *error = TagSaveError::file;
            const uint64_t tag_from = index < 0 ? 0 : leading.tags[index].offset;
            const uint64_t tag_to =
                index < 0 ? 0 : leading.tags[index].offset + leading.tags[index].length;
            parts = {
                {0, tag_from, false}, {0, 0, true}, {tag_to, start, false}, {start, end, false}};
        } else {
            parts = {{start, end, false}};
        }
    }

    char temporary[MAX_PATH + 16];
    if (GetTempFileNameA(folder_of(path).c_str(), "osl", 0, temporary) == 0) return false;
    bool written_ok = false;
    {
        Handle source(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        Handle out(CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
        written_ok = source.valid() && out.valid() &&
                     write_parts(out.h, source.h, parts, tag_bytes) &&
                     SetFileTime(out.h, &created, nullptr, nullptr) != 0;
    }
    // Both handles are closed here: the old file can only be replaced when nobody holds
    // it open.
    if (written_ok &&
        MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
        // The file keeps its attributes (hidden, archive, ...), which the new one lacks.
        SetFileAttributesA(path, attributes);
        *error = TagSaveError::none;
        return true;
    }
    DeleteFileA(temporary);
    return false;
}
