#include "plugin/input/stream_tags.h"

#include <cstring>

#include "plugin/input/input_stream.h"

namespace {

struct PrefixedStream {
    InputStream* stream;
    const uint8_t* prefix;
    size_t prefix_size;
    size_t prefix_pos;
    TagFound tag_found;
    void* context;
};

void prefixed_tag_found(void* context, uint64_t offset, uint64_t length, const uint8_t* header)
{
    auto* p = static_cast<PrefixedStream*>(context);
    if (p->tag_found != nullptr) p->tag_found(p->context, offset, length, header);
}

size_t prefixed_read(void* context, uint8_t* destination, size_t n)
{
    auto* p = static_cast<PrefixedStream*>(context);
    size_t done = p->prefix_size - p->prefix_pos;
    if (done > n) done = n;
    if (done > 0) std::memcpy(destination, p->prefix + p->prefix_pos, done);
    p->prefix_pos += done;
    if (done < n) {
        const int got = stream_read(p->stream, destination + done, int(n - done));
        if (got > 0) done += size_t(got);
    }
    return done;
}

uint64_t prefixed_skip(void* context, uint64_t n)
{
    auto* p = static_cast<PrefixedStream*>(context);
    uint64_t done = p->prefix_size - p->prefix_pos;
    if (done > n) done = n;
    p->prefix_pos += size_t(done);
    // stream_skip counts in 32 bits; a tag's size fits in 28.
    while (done < n) {
        const uint64_t want = n - done < UINT32_MAX ? n - done : UINT32_MAX;
        const uint32_t got = stream_skip(p->stream, uint32_t(want));
        done += got;
        if (got < want) break;
    }
    return done;
}

}  // namespace

LeadingTags stream_leading_tags(InputStream* stream, const uint8_t* prefix, size_t prefix_size,
                                TagFound tag_found, void* context)
{
    PrefixedStream p{stream, prefix, prefix != nullptr ? prefix_size : 0, 0, tag_found, context};
    return skip_leading_id3v2_tags(TagSource{&p, prefixed_read, prefixed_skip, prefixed_tag_found});
}

uint32_t stream_trailing_tag_bytes(InputStream* stream, uint32_t audio_start)
{
    if (stream == nullptr || stream->is_http) return 0;
    const uint32_t length = stream_length(stream);
    const uint32_t probe =
        length < TRAILING_TAG_PROBE_BYTES ? length : uint32_t(TRAILING_TAG_PROBE_BYTES);
    uint8_t tail[TRAILING_TAG_PROBE_BYTES];
    stream_seek(stream, length - probe);
    const int got = stream_read(stream, tail, int(probe));
    if (got != int(probe)) return 0;
    return uint32_t(trailing_tag_bytes(tail, probe, length, audio_start));
}
