#include "plugin/tags/title_tag.h"

#include <windows.h>

#include <cstring>
#include <cwchar>

#include "plugin/input/input_stream.h"
#include "plugin/input/stream_tags.h"

namespace {

// Leading tags looked at for a title: files carry one or two; a longer run of them is
// not searched to its end.
constexpr size_t TITLE_TAGS_LOOKED_AT = 8;

struct FoundTags {
    uint32_t offset[TITLE_TAGS_LOOKED_AT];
    uint8_t header[TITLE_TAGS_LOOKED_AT][ID3V2_HEADER_BYTES];
    size_t count;
};

void remember_tag(void* context, uint64_t offset, uint64_t /*length*/, const uint8_t* header)
{
    auto* found = static_cast<FoundTags*>(context);
    if (found->count == TITLE_TAGS_LOOKED_AT || offset > UINT32_MAX) return;
    found->offset[found->count] = uint32_t(offset);
    std::memcpy(found->header[found->count], header, ID3V2_HEADER_BYTES);
    ++found->count;
}

// Parses the tag whose header is at offset: reads its bytes after the header into a
// zeroed buffer of its size, cut to TITLE_TAG_MAX_BYTES (the file may hold fewer); null
// when memory runs out.
ID3Tag* parse_tag(InputStream* stream, uint32_t offset, const uint8_t* header)
{
    // The skipper took it for a tag, so its size is syncsafe.
    uint32_t size = (uint32_t(header[6]) << 21) | (uint32_t(header[7]) << 14) |
                    (uint32_t(header[8]) << 7) | header[9];
    if (size > TITLE_TAG_MAX_BYTES) size = TITLE_TAG_MAX_BYTES;
    auto* body = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size + 1));
    if (body == nullptr) return nullptr;
    stream_seek(stream, offset + uint32_t(ID3V2_HEADER_BYTES));
    if (size > 0) stream_read(stream, body, int(size));
    uint8_t h[ID3V2_HEADER_BYTES];
    std::memcpy(h, header, sizeof h);
    h[6] = uint8_t((size >> 21) & 0x7F);
    h[7] = uint8_t((size >> 14) & 0x7F);
    h[8] = uint8_t((size >> 7) & 0x7F);
    h[9] = uint8_t(size & 0x7F);
    ID3Tag* tag = ID3Tag_New();
    if (tag != nullptr) ID3Tag_Parse(tag, h, body);
    HeapFree(GetProcessHeap(), 0, body);
    return tag;
}

// The first leading tag of the open local stream with frames id3lib reads; closes the
// stream. Null for a null stream.
ID3Tag* title_tag_from_stream(InputStream* stream)
{
    if (stream == nullptr) return nullptr;
    FoundTags found{};
    stream_leading_tags(stream, nullptr, 0, remember_tag, &found);
    ID3Tag* tag = nullptr;
    for (size_t i = 0; i < found.count && tag == nullptr; ++i) {
        tag = parse_tag(stream, found.offset[i], found.header[i]);
        if (tag != nullptr && ID3Tag_NumFrames(tag) == 0) {
            ID3Tag_Delete(tag);
            tag = nullptr;
        }
    }
    stream_close(stream);
    return tag;
}

}  // namespace

ID3Tag* title_tag_open(const char* name)
{
    if (name == nullptr || std::strncmp(name, "http://", 7) == 0) return nullptr;
    return title_tag_from_stream(stream_open(name, StreamOptions{}));
}

ID3Tag* title_tag_open_wide(const wchar_t* name)
{
    if (name == nullptr || std::wcsncmp(name, L"http://", 7) == 0) return nullptr;
    return title_tag_from_stream(stream_open_wide(name, StreamOptions{}));
}
