#include "plugin/frame_reader/tag_span.h"

#include <cstring>

#include "plugin/frame_reader/frame_reader.h"

namespace {

// Bytes of an ID3v1 tag.
constexpr uint64_t ID3V1_BYTES = 128;
// Bytes of an APE tag's footer, and of its header.
constexpr uint64_t APE_FOOTER_BYTES = 32;
// APE tag flag: the tag has a header in front of its items.
constexpr uint32_t APE_HAS_HEADER = 0x80000000u;
// ID3v2 header flag: the tag ends with a footer (version 2.4).
constexpr uint8_t ID3V2_FOOTER_FLAG = 0x10;

// The size an ID3v2 header gives for the tag behind it (without header and footer), or
// -1 when the ten bytes are no header.
int64_t id3v2_size(const uint8_t* h)
{
    if (h[0] != 'I' || h[1] != 'D' || h[2] != '3') return -1;
    if (h[3] == 0xFF || h[4] == 0xFF) return -1;
    if (((h[6] | h[7] | h[8] | h[9]) & 0x80) != 0) return -1;
    return (int64_t(h[6]) << 21) | (int64_t(h[7]) << 14) | (int64_t(h[8]) << 7) | h[9];
}

uint32_t little_endian_32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

LeadingTags skip_leading_id3v2_tags(const TagSource& source)
{
    LeadingTags t{};
    t.after_count = source.read(source.context, t.after, ID3V2_HEADER_BYTES);
    while (t.after_count == ID3V2_HEADER_BYTES) {
        const int64_t size = id3v2_size(t.after);
        if (size < 0) break;
        const bool footer_flag = (t.after[5] & ID3V2_FOOTER_FLAG) != 0;
        const uint64_t offset = t.tag_bytes;
        uint8_t header[ID3V2_HEADER_BYTES];
        std::memcpy(header, t.after, sizeof header);
        t.tag_bytes += ID3V2_HEADER_BYTES;
        t.after_count = 0;
        const uint64_t skipped = source.skip(source.context, uint64_t(size));
        t.tag_bytes += skipped;
        if (skipped < uint64_t(size)) {
            t.truncated = true;
        } else {
            t.after_count = source.read(source.context, t.after, ID3V2_HEADER_BYTES);
            if (footer_flag && t.after_count >= 3 && std::memcmp(t.after, "3DI", 3) == 0) {
                t.tag_bytes += t.after_count;
                t.after_count = source.read(source.context, t.after, ID3V2_HEADER_BYTES);
            }
        }
        if (source.tag_found != nullptr) {
            source.tag_found(source.context, offset, t.tag_bytes - offset, header);
        }
        if (t.truncated) break;
    }
    return t;
}

uint64_t leading_id3v2_bytes(const uint8_t* data, size_t size)
{
    MemoryCursor cursor;
    const ByteSource m = make_memory_source(&cursor, data, size);
    return skip_leading_id3v2_tags(TagSource{m.context, m.read, m.skip}).tag_bytes;
}

uint64_t trailing_tag_bytes(const uint8_t* tail, size_t tail_size, uint64_t file_size,
                            uint64_t audio_start)
{
    if (tail == nullptr || tail_size > file_size || audio_start > file_size) return 0;
    // end: the offset in the file where the tags found so far begin.
    uint64_t end = file_size;
    const uint64_t tail_start = file_size - tail_size;
    if (tail_size >= ID3V1_BYTES && end - ID3V1_BYTES >= audio_start &&
        std::memcmp(tail + tail_size - ID3V1_BYTES, "TAG", 3) == 0) {
        end -= ID3V1_BYTES;
    }
    if (end - tail_start >= APE_FOOTER_BYTES) {
        const uint8_t* footer = tail + (end - tail_start - APE_FOOTER_BYTES);
        if (std::memcmp(footer, "APETAGEX", 8) == 0) {
            // The size counts the items and the footer, not the header.
            const uint64_t size = little_endian_32(footer + 12);
            const uint32_t flags = little_endian_32(footer + 20);
            const uint64_t total = size + ((flags & APE_HAS_HEADER) != 0 ? APE_FOOTER_BYTES : 0);
            if (size >= APE_FOOTER_BYTES && total <= end - audio_start) end -= total;
        }
    }
    return file_size - end;
}
