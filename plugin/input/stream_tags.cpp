/*
 * Wraps an InputStream in the callback tables the frame reader works with: a ByteSource for the
 * audio and a TagSource for the leading tags. Each callback gets its object back through the
 * untyped context pointer and passes on the stream's counts in the reader's types, with a failed
 * read turned into 0 bytes. stream_window_source starts from stream_byte_source and replaces only
 * what differs for a local file.
 */
#include "plugin/input/stream_tags.h"

#include <cstring>

#include "plugin/input/input_stream.h"

namespace {

// Joins bytes already taken from the stream and the stream's remaining bytes into one sequence.
// prefix_pos never passes prefix_size, and the stream is touched only for what the prefix can't
// supply.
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

// With 10 prefix bytes of which 6 are used, a request for 10 copies the last 4 and asks the stream
// for 6. The stream is asked once, so the count may fall short of n.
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
        // A short skip means the stream could go no further; asking again could loop without end.
        if (got < want) break;
    }
    return done;
}

size_t source_read(void* context, uint8_t* destination, size_t n)
{
    const int got = stream_read(static_cast<InputStream*>(context), destination, int(n));
    return got > 0 ? size_t(got) : 0;
}

uint64_t source_skip(void* context, uint64_t n)
{
    auto* s = static_cast<InputStream*>(context);
    uint64_t done = 0;
    while (done < n) {
        const uint64_t want = n - done < UINT32_MAX ? n - done : UINT32_MAX;
        const uint32_t got = stream_skip(s, uint32_t(want));
        done += got;
        if (got < want) break;
    }
    return done;
}

// Restores the position afterwards, so sequential reads go on where they were.
size_t source_read_at(void* context, uint64_t offset, uint8_t* destination, size_t n)
{
    auto* s = static_cast<InputStream*>(context);
    const int back = stream_position(s);
    stream_seek(s, uint32_t(offset));
    const int got = stream_read(s, destination, int(n));
    stream_seek(s, uint32_t(back));
    return got > 0 ? size_t(got) : 0;
}

size_t source_read_direct(void* context, uint8_t* destination, size_t n)
{
    const int got = stream_read_direct(static_cast<InputStream*>(context), destination, int(n));
    return got > 0 ? size_t(got) : 0;
}

size_t source_buffered(void* context)
{
    const int n = stream_buffered(static_cast<InputStream*>(context));
    return n > 0 ? size_t(n) : 0;
}

}  // namespace

ByteSource stream_byte_source(InputStream* stream)
{
    ByteSource s;
    s.context = stream;
    s.read = source_read;
    s.skip = source_skip;
    s.buffered = source_buffered;
    // Reading at an offset relies on seeking, so an HTTP stream keeps the ByteSource defaults for
    // these two fields.
    if (stream != nullptr && !stream->is_http) {
        s.read_at = source_read_at;
        s.size = stream_length(stream);
    }
    return s;
}

LeadingTags stream_leading_tags(InputStream* stream, const uint8_t* prefix, size_t prefix_size,
                                TagFound tag_found, void* context)
{
    // A null prefix counts as empty whatever prefix_size says. p lives on this stack frame, so the
    // callbacks may use it only during the call.
    PrefixedStream p{stream, prefix, prefix != nullptr ? prefix_size : 0, 0, tag_found, context};
    return skip_leading_id3v2_tags(TagSource{&p, prefixed_read, prefixed_skip, prefixed_tag_found});
}

ByteSource stream_window_source(InputStream* stream)
{
    ByteSource s = stream_byte_source(stream);
    if (stream != nullptr && !stream->is_http) {
        // Direct reads bypass the stream's buffer, so its fill says nothing about them and the
        // query is withdrawn.
        s.read = source_read_direct;
        s.buffered = nullptr;
    }
    return s;
}
