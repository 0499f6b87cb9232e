// libFuzzer target: the tag code over arbitrary bytes (the leading ID3v2 tags, read
// whole and through a source that delivers a few bytes at a time, and the trailing APE
// and ID3v1 tags); the plug-in's frame reader (plugin/tags/id3v2_frames: every frame's
// texts, and the tag rendered anew with its frames kept, which must parse back with the
// same bytes); then id3lib's exported readers over the first leading tag, 8-bit and
// UTF-16, into fixed buffers.
#include <id3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugin/frame_reader/tag_span.h"
#include "plugin/tags/id3v2_frames.h"

namespace {

// A tag text is read into this many characters at most, as the title code does.
constexpr size_t TITLE_TEXT_CHARS = 255;

// A source over the input that hands out at most `step` bytes per call.
struct Trickle {
    const uint8_t* data;
    size_t size;
    size_t position;
    size_t step;
};

size_t trickle_read(void* context, uint8_t* destination, size_t n)
{
    auto* t = static_cast<Trickle*>(context);
    size_t done = 0;
    while (done < n && t->position < t->size) {
        size_t take = t->step;
        if (take > n - done) take = n - done;
        if (take > t->size - t->position) take = t->size - t->position;
        std::memcpy(destination + done, t->data + t->position, take);
        t->position += take;
        done += take;
    }
    return done;
}

uint64_t trickle_skip(void* context, uint64_t n)
{
    auto* t = static_cast<Trickle*>(context);
    const size_t left = t->size - t->position;
    const size_t take = n < left ? size_t(n) : left;
    t->position += take;
    return take;
}

void read_text(const ID3Frame* frame, ID3_FieldID id)
{
    const ID3Field* field = ID3Frame_GetField(frame, id);
    if (field == nullptr) return;
    char ascii[TITLE_TEXT_CHARS + 1];
    unicode_t unicode[TITLE_TEXT_CHARS + 1];
    if (ID3Field_GetASCII(field, ascii, TITLE_TEXT_CHARS) > TITLE_TEXT_CHARS) std::abort();
    if (ID3Field_GetUNICODE(field, unicode, TITLE_TEXT_CHARS) > TITLE_TEXT_CHARS) std::abort();
    const size_t items = ID3Field_GetNumTextItems(field);
    for (size_t i = 0; i < items && i < 4; ++i) {
        if (ID3Field_GetASCIIItem(field, ascii, TITLE_TEXT_CHARS, i) > TITLE_TEXT_CHARS ||
            ID3Field_GetUNICODEItem(field, unicode, TITLE_TEXT_CHARS, i) > TITLE_TEXT_CHARS) {
            std::abort();
        }
    }
    (void)ID3Field_Size(field);
}

void read_titles(const uint8_t* data, size_t size)
{
    if (size < ID3V2_HEADER_BYTES) return;
    // id3lib reads as many bytes as the header's size says: the size is cut to the
    // bytes the input has.
    uint8_t header[ID3V2_HEADER_BYTES];
    std::memcpy(header, data, sizeof header);
    const size_t body = size - ID3V2_HEADER_BYTES;
    const uint32_t declared = (uint32_t(header[6] & 0x7F) << 21) |
                              (uint32_t(header[7] & 0x7F) << 14) |
                              (uint32_t(header[8] & 0x7F) << 7) | (header[9] & 0x7F);
    const uint32_t fits = declared < body ? declared : uint32_t(body);
    header[6] = uint8_t((fits >> 21) & 0x7F);
    header[7] = uint8_t((fits >> 14) & 0x7F);
    header[8] = uint8_t((fits >> 7) & 0x7F);
    header[9] = uint8_t(fits & 0x7F);
    const std::vector<uint8_t> rest(data + ID3V2_HEADER_BYTES, data + ID3V2_HEADER_BYTES + fits);

    ID3Tag* tag = ID3Tag_New();
    if (tag == nullptr) return;
    ID3Tag_Parse(tag, header, rest.data());
    static const ID3_FrameID title_frames[] = {ID3FID_TITLE,  ID3FID_LEADARTIST,  ID3FID_ALBUM,
                                               ID3FID_YEAR,   ID3FID_CONTENTTYPE, ID3FID_TRACKNUM,
                                               ID3FID_COMMENT};
    for (const ID3_FrameID id : title_frames) {
        const ID3Frame* frame = ID3Tag_FindFrameWithID(tag, id);
        if (frame == nullptr) continue;
        read_text(frame, ID3FN_TEXT);
        if (id == ID3FID_COMMENT) read_text(frame, ID3FN_DESCRIPTION);
    }
    ID3Tag_Delete(tag);
}

// The frame reader over the first tag, and a tag rendered from its frames kept and one
// new frame: it must parse back with the kept frames' bytes unchanged.
void read_frames(const uint8_t* data, size_t size)
{
    Id3v2Tag tag;
    if (!id3v2_parse(data, size, &tag)) return;
    std::vector<Id3v2FrameOut> out;
    for (const Id3v2Frame& f : tag.frames) {
        if (f.offset + f.header_size + f.data_size > tag.body.size()) std::abort();
        Id3v2FrameTexts texts;
        id3v2_frame_texts(tag, f, &texts);
        if (texts.text.bytes.size() > ID3V2_CONTENT_MAX_BYTES ||
            texts.text.text.size() > ID3V2_CONTENT_MAX_BYTES)
            std::abort();
        out.push_back(Id3v2FrameOut{&f, {}, {}});
    }
    Id3v2FrameOut fresh{nullptr, {}, std::string("\0New", 4)};
    std::memcpy(fresh.id, tag.version == 2 ? "TT2" : "TIT2", tag.version == 2 ? 4 : 5);
    out.push_back(fresh);
    std::vector<uint8_t> rendered;
    if (!id3v2_render(tag, out, 16, &rendered)) return;
    Id3v2Tag back;
    if (!id3v2_parse(rendered.data(), rendered.size(), &back) || back.truncated) std::abort();
    if (back.frames.size() < tag.frames.size()) std::abort();
    for (size_t i = 0; i < tag.frames.size(); ++i) {
        const Id3v2Frame& a = tag.frames[i];
        const Id3v2Frame& b = back.frames[i];
        const size_t n = a.header_size + a.data_size;
        if (b.header_size + b.data_size != n ||
            std::memcmp(tag.body.data() + a.offset, back.body.data() + b.offset, n) != 0)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint64_t leading = leading_id3v2_bytes(data, size);
    if (leading > size) std::abort();
    Trickle t{data, size, 0, size > 0 ? size_t(data[0] % 7) + 1 : 1};
    const LeadingTags trickled = skip_leading_id3v2_tags(TagSource{&t, trickle_read, trickle_skip});
    if (trickled.tag_bytes != leading || trickled.after_count > ID3V2_HEADER_BYTES ||
        std::memcmp(trickled.after, data + leading, trickled.after_count) != 0) {
        std::abort();
    }
    const size_t probe = size < TRAILING_TAG_PROBE_BYTES ? size : TRAILING_TAG_PROBE_BYTES;
    if (trailing_tag_bytes(data + size - probe, probe, size, leading) > size - leading) {
        std::abort();
    }
    read_frames(data, size);
    read_titles(data, size);
    return 0;
}
