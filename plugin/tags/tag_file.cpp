#include "plugin/tags/tag_file.h"

#include <id3/tag.h>
#include <id3/writer.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "plugin/frame_reader/tag_span.h"
#include "plugin/tags/id3_additions.h"
#include "plugin/tags/title.h"

namespace {

// Bytes copied at a time from the old file into the new one.
constexpr DWORD COPY_CHUNK_BYTES = 64 * 1024;
// The tags behind the audio that a rewrite drops.
constexpr flags_t APPENDED_TAGS = ID3TT_ID3V1 | ID3TT_LYRICS3 | ID3TT_LYRICS3V2;

// An id3lib writer that collects what it is given.
class BytesWriter : public ID3_Writer {
public:
    explicit BytesWriter(std::string* out) : out_(out) {}
    using ID3_Writer::writeChars;
    void close() override {}
    void flush() override {}
    pos_type getCur() override { return static_cast<pos_type>(out_->size()); }
    size_type writeChars(const char_type buf[], size_type len) override
    {
        out_->append(reinterpret_cast<const char*>(buf), len);
        return len;
    }

private:
    std::string* out_;
};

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

// Offset of the first byte after every ID3v2 tag at the start of the file.
uint64_t skip_leading_tags(HANDLE file, uint64_t size)
{
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN)) return 0;
    const LeadingTags tags = skip_leading_id3v2_tags(TagSource{&file, read_file, skip_file});
    return tags.tag_bytes < size ? tags.tag_bytes : size;
}

// Bytes of the ID3v1 and Lyrics3 tags at the end of the file, as id3lib finds them.
uint64_t appended_tag_bytes(const char* path)
{
    ID3Tag* tag = ID3Tag_New();
    if (tag == nullptr) return 0;
    ID3Tag_LinkWithFlags(tag, path, APPENDED_TAGS);
    const uint64_t n = reinterpret_cast<ID3_Tag*>(tag)->GetAppendedBytes();
    ID3Tag_Delete(tag);
    return n;
}

// The new ID3v2 tag as bytes: the rows' frames, then the unlisted frames of the file's
// present tag. Empty when it would have no frames.
bool render_new_tag(const char* path, const std::vector<FrameEntry>& rows, std::string* out)
{
    out->clear();
    ID3Tag* tag = ID3Tag_New();
    ID3Tag* old_tag = ID3Tag_New();
    bool ok = tag != nullptr && old_tag != nullptr;
    if (ok) {
        for (const FrameEntry& row : rows) {
            ID3Frame* frame = frame_from_entry(row);
            if (frame != nullptr && !ID3Tag_AttachFrame(tag, frame)) ID3Frame_Delete(frame);
        }
        ID3Tag_LinkWithFlags(old_tag, path, ID3TT_ID3V2);
        const size_t count = ID3Tag_NumFrames(old_tag);
        for (size_t i = 0; i < count; ++i) {
            const ID3Frame* frame = ID3Tag_GetFrameNum(old_tag, i);
            if (frame == nullptr) break;
            if (!frame_is_listed(ID3Frame_GetID(frame))) ID3Tag_AddFrame(tag, frame);
        }
        if (ID3Tag_NumFrames(tag) > 0) {
            try {
                BytesWriter writer(out);
                reinterpret_cast<ID3_Tag*>(tag)->Render(writer, ID3TT_ID3V2);
            } catch (...) {
                ok = false;
            }
            ok = ok && !out->empty();
        }
    }
    if (old_tag != nullptr) ID3Tag_Delete(old_tag);
    if (tag != nullptr) ID3Tag_Delete(tag);
    return ok;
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

// Writes tag_bytes and the audio bytes of source into the new file; false on any error.
bool write_new_file(HANDLE out, HANDLE source, const std::string& tag_bytes, uint64_t start,
                    uint64_t end)
{
    if (!tag_bytes.empty() && !write_all(out, tag_bytes.data(), DWORD(tag_bytes.size())))
        return false;
    std::string chunk(COPY_CHUNK_BYTES, '\0');
    for (uint64_t at = start; at < end;) {
        const DWORD n = DWORD(end - at < COPY_CHUNK_BYTES ? end - at : COPY_CHUNK_BYTES);
        if (!read_at(source, at, chunk.data(), n) || !write_all(out, chunk.data(), n)) return false;
        at += n;
    }
    return FlushFileBuffers(out) != 0;
}

}  // namespace

bool audio_range(const char* path, uint64_t* start, uint64_t* end)
{
    Handle file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size;
    if (!file.valid() || !GetFileSizeEx(file.h, &size)) return false;
    const uint64_t total = static_cast<uint64_t>(size.QuadPart);
    *start = skip_leading_tags(file.h, total);
    const uint64_t appended = appended_tag_bytes(path);
    *end = appended <= total - *start ? total - appended : *start;
    return true;
}

bool rewrite_tags(const char* path, const std::vector<FrameEntry>& rows, bool keep_tag)
{
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return false;
    uint64_t start = 0, end = 0;
    if (!audio_range(path, &start, &end)) return false;
    std::string tag_bytes;
    if (keep_tag && !render_new_tag(path, rows, &tag_bytes)) return false;

    char temporary[MAX_PATH + 16];
    if (GetTempFileNameA(folder_of(path).c_str(), "osl", 0, temporary) == 0) return false;
    bool written = false;
    {
        Handle source(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        Handle out(CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
        written =
            source.valid() && out.valid() && write_new_file(out.h, source.h, tag_bytes, start, end);
    }
    // Both handles are closed here: the old file can only be replaced when nobody holds
    // it open.
    if (written &&
        MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
        return true;
    DeleteFileA(temporary);
    return false;
}
