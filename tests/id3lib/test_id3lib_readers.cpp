// id3lib's field readers, the ones in_ossel.dll exports among them, over hostile tags:
// long UTF-16 and Latin-1 texts, odd UTF-16 lengths, texts with and without a byte order
// mark, zero-size and oversized frames, compressed frames whose declared size is wrong,
// and a v2.4 extended header with too many flag bytes. Every reader is called on every
// field with buffers of exactly the size it is given, so that a read or write past either
// side shows: natively under AddressSanitizer, under Wine with its heap checks.
#include <gtest/gtest.h>
#include <id3.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using TagPtr = std::unique_ptr<ID3Tag, decltype(&ID3Tag_Delete)>;

// The texts the long-text cases carry: long enough that reading twice the text leaves
// the heap block by far (100000 characters).
constexpr size_t LONG_TEXT_CHARS = 100000;

void append(Bytes* b, const Bytes& more)
{
    b->insert(b->end(), more.begin(), more.end());
}

Bytes be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

Bytes syncsafe(uint32_t v)
{
    return {uint8_t((v >> 21) & 0x7F), uint8_t((v >> 14) & 0x7F), uint8_t((v >> 7) & 0x7F),
            uint8_t(v & 0x7F)};
}

// A version 2.3 frame (or 2.4: a syncsafe size) with its data as given.
Bytes frame(const char* id, const Bytes& data, int version = 3, uint16_t flags = 0,
            uint32_t declared_size = UINT32_MAX)
{
    const uint32_t size = declared_size != UINT32_MAX ? declared_size : uint32_t(data.size());
    Bytes f(id, id + 4);
    append(&f, version == 4 ? syncsafe(size) : be32(size));
    f.push_back(uint8_t(flags >> 8));
    f.push_back(uint8_t(flags));
    append(&f, data);
    return f;
}

Bytes tag(const Bytes& body, int version = 3, uint8_t flags = 0)
{
    Bytes t = {'I', 'D', '3', uint8_t(version), 0, flags};
    append(&t, syncsafe(uint32_t(body.size())));
    append(&t, body);
    return t;
}

Bytes latin1(const std::string& text)
{
    Bytes b = {0};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// UTF-16 text field data: encoding byte 1, then the bytes as given.
Bytes utf16(const Bytes& bytes)
{
    Bytes b = {1};
    append(&b, bytes);
    return b;
}

// The big-endian bytes of n characters 'A', 'B', ... (the order id3lib keeps them in).
Bytes be_text(size_t n)
{
    Bytes b;
    for (size_t i = 0; i < n; ++i) {
        b.push_back(0);
        b.push_back(uint8_t('A' + i % 26));
    }
    return b;
}

Bytes swapped(const Bytes& be)
{
    Bytes le(be);
    for (size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
    return le;
}

Bytes with_bom(const Bytes& bom, const Bytes& text)
{
    Bytes b(bom);
    append(&b, text);
    return b;
}

Bytes compressed_frame_data(const Bytes& plain, uint32_t declared)
{
    uLongf length = compressBound(uLong(plain.size()));
    Bytes z(length);
    EXPECT_EQ(compress(z.data(), &length, plain.data(), uLong(plain.size())), Z_OK);
    z.resize(length);
    Bytes data = be32(declared);
    append(&data, z);
    return data;
}

// What a reader must give back for the case's TIT2 frame, when it has one.
struct Expect {
    bool has_title = false;
    ID3_TextEnc encoding = ID3TE_ASCII;
    Bytes text;  // Latin-1 bytes, or UTF-16 big-endian bytes
};

struct HostileTag {
    const char* name;
    Bytes tag;
    Expect title;
};

void PrintTo(const HostileTag& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<HostileTag> hostile_tags()
{
    std::vector<HostileTag> cases;
    const std::string long_latin1(LONG_TEXT_CHARS, 'x');
    const Bytes long_be = be_text(LONG_TEXT_CHARS);
    const Bytes bom_be = {0xFE, 0xFF};
    const Bytes bom_le = {0xFF, 0xFE};

    cases.push_back({"long_latin1",
                     tag(frame("TIT2", latin1(long_latin1))),
                     {true, ID3TE_ASCII, Bytes(long_latin1.begin(), long_latin1.end())}});
    cases.push_back({"long_utf16_big_endian_bom",
                     tag(frame("TIT2", utf16(with_bom(bom_be, long_be)))),
                     {true, ID3TE_UNICODE, long_be}});
    cases.push_back({"long_utf16_little_endian_bom",
                     tag(frame("TIT2", utf16(with_bom(bom_le, swapped(long_be))))),
                     {true, ID3TE_UNICODE, long_be}});
    cases.push_back({"utf16_without_bom",
                     tag(frame("TIT2", utf16(be_text(7)))),
                     {true, ID3TE_UNICODE, be_text(7)}});
    {
        // Five bytes of text after the mark: two characters and a byte that is none.
        Bytes odd = with_bom(bom_be, be_text(2));
        odd.push_back('Z');
        Bytes stored = be_text(2);
        stored.push_back('Z');
        cases.push_back(
            {"utf16_odd_length", tag(frame("TIT2", utf16(odd))), {true, ID3TE_UNICODE, stored}});
    }
    cases.push_back({"utf16_only_a_bom", tag(frame("TIT2", utf16(bom_le))), {}});
    cases.push_back({"utf16_one_byte", tag(frame("TIT2", utf16({0x41}))), {}});
    {
        // A comment with UTF-16 description and text, and a second frame after it.
        Bytes comm = {1, 'e', 'n', 'g'};
        append(&comm, with_bom(bom_le, swapped(be_text(3))));
        append(&comm, {0, 0});
        append(&comm, with_bom(bom_le, swapped(be_text(300))));
        Bytes body = frame("COMM", comm);
        append(&body, frame("TPE1", utf16(with_bom(bom_be, be_text(5)))));
        cases.push_back({"utf16_comment_and_artist", tag(body), {}});
    }
    {
        // A text that is several UTF-16 strings separated by a NUL character.
        Bytes list = with_bom(bom_be, be_text(4));
        append(&list, {0, 0});
        append(&list, with_bom(bom_be, be_text(3)));
        cases.push_back({"utf16_two_strings", tag(frame("TCOM", utf16(list), 3)), {}});
    }
    cases.push_back({"zero_size_frame", tag(frame("TIT2", {})), {}});
    {
        Bytes body = frame("TIT2", latin1("short"), 3, 0, 5000);
        cases.push_back({"frame_larger_than_tag", tag(body), {}});
    }
    {
        const Bytes plain = latin1(std::string(3000, 'c'));
        cases.push_back({"compressed_declared_too_small",
                         tag(frame("TIT2", compressed_frame_data(plain, 100), 3, 0x0080)),
                         {}});
        cases.push_back({"compressed_declared_too_large",
                         tag(frame("TIT2", compressed_frame_data(plain, 0xFFFFFFF0u), 3, 0x0080)),
                         {}});
        cases.push_back(
            {"compressed_declared_exactly",
             tag(frame("TIT2", compressed_frame_data(plain, uint32_t(plain.size())), 3, 0x0080)),
             {true, ID3TE_ASCII, Bytes(3000, 'c')}});
        Bytes garbage = be32(5000);
        append(&garbage, Bytes(64, 0x5A));
        cases.push_back({"compressed_garbage", tag(frame("TIT2", garbage, 3, 0x0080)), {}});
        cases.push_back(
            {"compressed_without_size", tag(frame("TIT2", {0x00, 0x01}, 3, 0x0080)), {}});
    }
    {
        // v2.4 extended header claiming 200 flag bytes.
        Bytes body = syncsafe(6);
        body.push_back(200);
        append(&body, Bytes(200, 0x70));
        append(&body, frame("TIT2", latin1("after the header"), 4));
        cases.push_back({"v24_extended_header_200_flag_bytes", tag(body, 4, 0x40), {}});
        Bytes none = syncsafe(6);
        none.push_back(0);
        append(&none, frame("TIT2", latin1("no flag bytes"), 4));
        cases.push_back({"v24_extended_header_no_flag_bytes", tag(none, 4, 0x40), {}});
    }
    {
        // Found by fuzzing. A v2.2 frame of compressed frames (CDM), whose field list had
        // no end marker.
        Bytes inner = {'T', 'T', '2', 0, 0, 6, 0, 'i', 'n', 'n', 'e', 'r'};
        uLongf length = compressBound(uLong(inner.size()));
        Bytes z(length);
        compress(z.data(), &length, inner.data(), uLong(inner.size()));
        z.resize(length);
        Bytes cdm = {'z'};
        append(&cdm, be32(uint32_t(inner.size())));
        append(&cdm, z);
        Bytes body = {'C', 'D', 'M', 0, uint8_t(cdm.size() >> 8), uint8_t(cdm.size())};
        append(&body, cdm);
        cases.push_back({"v22_compressed_frames", tag(body, 2), {}});
        // A UTF-16 text list (involved people) ending in an odd byte, read forever.
        Bytes people = {1, 0xFF, 0xFE, 'a', 0, 0, 0, 0xFF, 0xFE, 'b', 0, 0};
        cases.push_back({"utf16_list_odd_end", tag(frame("IPLS", people)), {}});
        // An encoding byte that names no encoding.
        Bytes odd_encoding = {67, 'x', 'y'};
        cases.push_back({"encoding_byte_67", tag(frame("TIT2", odd_encoding)), {}});
    }
    return cases;
}

class Id3libReaders : public ::testing::TestWithParam<HostileTag> {};

// Calls every field reader on a field with buffers of exactly max characters (bytes for
// binary data), for max 1, 16 and the field's size and one more; every count returned
// stays within what was asked.
void read_field(const ID3Field* field)
{
    const size_t size = ID3Field_Size(field);
    const size_t items = ID3Field_GetNumTextItems(field);
    (void)ID3Field_GetINT(field);
    for (const size_t max : {size_t(1), size_t(16), size + 1, size}) {
        if (max == 0) continue;
        std::vector<char> ascii(max);
        EXPECT_LE(ID3Field_GetASCII(field, ascii.data(), max), max);
        std::vector<unicode_t> unicode(max);
        EXPECT_LE(ID3Field_GetUNICODE(field, unicode.data(), max), max);
        std::vector<uchar> binary(max);
        ID3Field_GetBINARY(field, binary.data(), max);
        for (size_t item = 0; item <= items; ++item) {
            EXPECT_LE(ID3Field_GetASCIIItem(field, ascii.data(), max, item), max);
            EXPECT_LE(ID3Field_GetUNICODEItem(field, unicode.data(), max, item), max);
        }
    }
}

TEST_P(Id3libReaders, EveryReaderStaysInsideItsBuffers)
{
    const HostileTag& c = GetParam();
    TagPtr t(ID3Tag_New(), &ID3Tag_Delete);
    ASSERT_NE(t, nullptr);
    ASSERT_GE(c.tag.size(), size_t(ID3_TAGHEADERSIZE));
    ID3Tag_Parse(t.get(), c.tag.data(), c.tag.data() + ID3_TAGHEADERSIZE);

    ID3TagIterator* it = ID3Tag_CreateIterator(t.get());
    ASSERT_NE(it, nullptr);
    size_t frames = 0;
    for (ID3Frame* f = ID3TagIterator_GetNext(it); f != nullptr; f = ID3TagIterator_GetNext(it)) {
        ++frames;
        for (int id = ID3FN_NOFIELD + 1; id < ID3FN_LASTFIELDID; ++id) {
            const ID3Field* field = ID3Frame_GetField(f, ID3_FieldID(id));
            if (field != nullptr) read_field(field);
        }
    }
    ID3TagIterator_Delete(it);
    EXPECT_LE(frames, ID3Tag_NumFrames(t.get()));

    // The lookups by content compare against fields of either encoding.
    const unicode_t wanted[] = {0x4100, 0x4200, 0};
    (void)ID3Tag_FindFrameWithASCII(t.get(), ID3FID_TITLE, ID3FN_TEXT, "ABC");
    (void)ID3Tag_FindFrameWithUNICODE(t.get(), ID3FID_TITLE, ID3FN_TEXT, wanted);
    (void)ID3Tag_FindFrameWithINT(t.get(), ID3FID_TITLE, ID3FN_TEXTENC, 1);
}

// The cases with a readable title.
std::vector<HostileTag> titled_tags()
{
    std::vector<HostileTag> titled;
    for (const HostileTag& c : hostile_tags()) {
        if (c.title.has_title) titled.push_back(c);
    }
    return titled;
}

class Id3libTitles : public ::testing::TestWithParam<HostileTag> {};

TEST_P(Id3libTitles, TitleReadsBackWhole)
{
    const HostileTag& c = GetParam();
    TagPtr t(ID3Tag_New(), &ID3Tag_Delete);
    ASSERT_NE(t, nullptr);
    ID3Tag_Parse(t.get(), c.tag.data(), c.tag.data() + ID3_TAGHEADERSIZE);
    const ID3Frame* f = ID3Tag_FindFrameWithID(t.get(), ID3FID_TITLE);
    ASSERT_NE(f, nullptr);
    const ID3Field* text = ID3Frame_GetField(f, ID3FN_TEXT);
    ASSERT_NE(text, nullptr);
    const Bytes& want = c.title.text;
    if (c.title.encoding == ID3TE_ASCII) {
        EXPECT_EQ(ID3Field_Size(text), want.size());
        std::vector<char> buffer(want.size() + 1, '?');
        ASSERT_EQ(ID3Field_GetASCII(text, buffer.data(), buffer.size()), want.size());
        EXPECT_EQ(std::memcmp(buffer.data(), want.data(), want.size()), 0);
        EXPECT_EQ(buffer[want.size()], '\0');
        EXPECT_EQ(ID3Field_GetUNICODE(text, reinterpret_cast<unicode_t*>(buffer.data()), 1), 0u);
        return;
    }
    // UTF-16: Size counts characters, and the characters come back in the byte order
    // id3lib keeps them in (big-endian in memory, whatever the file's mark said).
    const size_t chars = want.size() / 2;
    EXPECT_EQ(ID3Field_Size(text), chars);
    std::vector<unicode_t> buffer(chars + 1, 0x3F3F);
    ASSERT_EQ(ID3Field_GetUNICODE(text, buffer.data(), buffer.size()), chars);
    EXPECT_EQ(std::memcmp(buffer.data(), want.data(), chars * 2), 0);
    EXPECT_EQ(buffer[chars], 0);
    ASSERT_EQ(ID3Field_GetUNICODEItem(text, buffer.data(), buffer.size(), 0), chars);
    EXPECT_EQ(std::memcmp(buffer.data(), want.data(), chars * 2), 0);
    // A buffer smaller than the text takes what fits, without a terminator.
    std::vector<unicode_t> small(3, 0x3F3F);
    EXPECT_EQ(ID3Field_GetUNICODE(text, small.data(), small.size()), std::min<size_t>(3, chars));
    std::vector<char> ascii(16);
    EXPECT_EQ(ID3Field_GetASCII(text, ascii.data(), ascii.size()), 0u);
}

std::string case_name(const ::testing::TestParamInfo<HostileTag>& p)
{
    return p.param.name;
}

INSTANTIATE_TEST_SUITE_P(Tags, Id3libReaders, ::testing::ValuesIn(hostile_tags()), case_name);
INSTANTIATE_TEST_SUITE_P(Tags, Id3libTitles, ::testing::ValuesIn(titled_tags()), case_name);

// Items of a UTF-16 text list, built through the library's own interface: each item is
// found within the text, counted and copied whole.
TEST(Id3libUnicodeItems, ItemsOfATextListComeBackWhole)
{
    ID3Frame* f = ID3Frame_NewID(ID3FID_INVOLVEDPEOPLE);
    ASSERT_NE(f, nullptr);
    ID3Field* enc = ID3Frame_GetField(f, ID3FN_TEXTENC);
    ID3Field* list = ID3Frame_GetField(f, ID3FN_TEXT);
    ASSERT_NE(list, nullptr);
    if (enc != nullptr) ID3Field_SetINT(enc, ID3TE_UNICODE);
    ASSERT_TRUE(ID3Field_SetEncoding(list, ID3TE_UNICODE));
    const unicode_t first[] = {'a', 'b', 'c', 0};
    const unicode_t second[] = {'d', 'e', 0};
    ID3Field_AddUNICODE(list, first);
    ID3Field_AddUNICODE(list, second);
    ASSERT_EQ(ID3Field_GetNumTextItems(list), 2u);
    unicode_t buffer[8] = {};
    ASSERT_EQ(ID3Field_GetUNICODEItem(list, buffer, 8, 0), 3u);
    EXPECT_EQ(std::memcmp(buffer, first, 4 * sizeof(unicode_t)), 0);
    ASSERT_EQ(ID3Field_GetUNICODEItem(list, buffer, 8, 1), 2u);
    EXPECT_EQ(std::memcmp(buffer, second, 3 * sizeof(unicode_t)), 0);
    EXPECT_EQ(ID3Field_GetUNICODEItem(list, buffer, 8, 2), 0u);
    // Size counts the characters of both items and the NUL between them.
    EXPECT_EQ(ID3Field_Size(list), 3u + 1u + 2u);
    ID3Frame_Delete(f);
}

}  // namespace
