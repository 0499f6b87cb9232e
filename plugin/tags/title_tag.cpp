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

// Parses the tag whose header is at offset from its bytes, read up to
// TITLE_TAG_MAX_BYTES (the file may hold fewer); null when memory runs out.
Id3v2Tag* parse_tag(InputStream* stream, uint32_t offset, const uint8_t* header)
{
    const uint64_t total = id3v2_tag_total_bytes(header);
    const size_t size = size_t(total < TITLE_TAG_MAX_BYTES ? total : TITLE_TAG_MAX_BYTES);
    auto* bytes = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, size));
    if (bytes == nullptr) return nullptr;
    std::memcpy(bytes, header, ID3V2_HEADER_BYTES);
    int got = ID3V2_HEADER_BYTES;
    stream_seek(stream, offset + uint32_t(ID3V2_HEADER_BYTES));
    if (size > ID3V2_HEADER_BYTES) {
        const int n = stream_read(stream, bytes + got, int(size - ID3V2_HEADER_BYTES));
        if (n > 0) got += n;
    }
    Id3v2Tag* tag = nullptr;
    try {
        tag = new Id3v2Tag;
        if (!id3v2_parse(bytes, size_t(got), tag)) {
            delete tag;
            tag = nullptr;
        }
    } catch (...) {
        delete tag;
        tag = nullptr;
    }
    HeapFree(GetProcessHeap(), 0, bytes);
    return tag;
}

// The first leading tag of the open local stream that holds frames; closes the stream.
// Null for a null stream.
Id3v2Tag* title_tag_from_stream(InputStream* stream)
{
    if (stream == nullptr) return nullptr;
    FoundTags found{};
    stream_leading_tags(stream, nullptr, 0, remember_tag, &found);
    Id3v2Tag* tag = nullptr;
    for (size_t i = 0; i < found.count && tag == nullptr; ++i) {
        tag = parse_tag(stream, found.offset[i], found.header[i]);
        if (tag != nullptr && tag->frames.empty()) {
            delete tag;
            tag = nullptr;
        }
    }
    stream_close(stream);
    return tag;
}

}  // namespace

Id3v2Tag* title_tag_open(const char* name)
{
    if (name == nullptr || std::strncmp(name, "http://", 7) == 0) return nullptr;
    return title_tag_from_stream(stream_open(name, StreamOptions{}));
}

Id3v2Tag* title_tag_open_wide(const wchar_t* name)
{
    if (name == nullptr || std::wcsncmp(name, L"http://", 7) == 0) return nullptr;
    return title_tag_from_stream(stream_open_wide(name, StreamOptions{}));
}

void title_tag_close(Id3v2Tag* tag)
{
    delete tag;
}
