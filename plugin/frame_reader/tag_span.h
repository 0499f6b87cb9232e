// Where the audio of a file lies between the tags around it: the ID3v2 tags in front of
// it and the APE and ID3v1 tags behind it. Portable code, shared by the plug-in (playback,
// scanner, titles) and ossel-decode, so that they all agree on every file.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of an ID3v2 header, and of the footer an ID3v2.4 tag may end with.
constexpr size_t ID3V2_HEADER_BYTES = 10;
// Bytes at the end of a file that trailing_tag_bytes looks at: an APE tag's 32-byte
// footer in front of a 128-byte ID3v1 tag.
constexpr size_t TRAILING_TAG_PROBE_BYTES = 32 + 128;

// A forward-only byte source. read stores up to n bytes at destination and returns how
// many it stored (fewer only at the end of the data); skip passes over up to n bytes and
// returns how many it passed over. tag_found, when set, is told of every tag found: its
// offset from the first byte, its length (header and footer included) and its header.
struct TagSource {
    void* context;
    size_t (*read)(void* context, uint8_t* destination, size_t n);
    uint64_t (*skip)(void* context, uint64_t n);
    void (*tag_found)(void* context, uint64_t offset, uint64_t length,
                      const uint8_t* header) = nullptr;
};

// What skip_leading_id3v2_tags found.
struct LeadingTags {
    uint64_t tag_bytes;                 // bytes the leading tags take, from the first byte
    uint8_t after[ID3V2_HEADER_BYTES];  // bytes it read past the tags: the data's first
    size_t after_count;                 // after_count bytes, to be taken before the rest
    bool truncated;                     // the last tag runs past the end of the data
};

// Reads every ID3v2 tag at the start of source: a header "ID3" with version and revision
// below 0xFF and four size bytes below 0x80 (a syncsafe size), the size's bytes, and the
// 10-byte footer when the header's footer flag is set and the footer ("3DI") is there;
// then the next tag, if one follows. A header with a size byte of 0x80 or more is no tag.
// A tag that runs past the end of the data takes what there is. Never fails.
LeadingTags skip_leading_id3v2_tags(const TagSource& source);

// The same for size bytes at data: the bytes the leading tags take (at most size).
uint64_t leading_id3v2_bytes(const uint8_t* data, size_t size);

// Bytes the tags at the end of a file of file_size bytes take: an ID3v1 tag (the last
// 128 bytes, beginning "TAG") and an APE tag in front of it or at the very end (its
// footer "APETAGEX" with its size, and the header its flags announce). tail holds the
// file's last tail_size bytes (TRAILING_TAG_PROBE_BYTES are enough). The tags lie at or
// after audio_start (where the leading tags end): a tag that would reach in front of it,
// or an APE size smaller than its footer, is no tag. 0 when there are none.
uint64_t trailing_tag_bytes(const uint8_t* tail, size_t tail_size, uint64_t file_size,
                            uint64_t audio_start);
