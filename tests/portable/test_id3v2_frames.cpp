// The ID3v2 frame reader and writer over tags of every version and the hostile layouts
// taggers produce: syncsafe and plain version 2.4 sizes, per-frame unsynchronisation and
// data length indicators, tag-level unsynchronisation, extended headers, odd-length
// UTF-16, several values in one frame, compressed frames (the inflated size bounded),
// truncated tags, and tags rendered anew with their kept frames byte for byte.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "plugin/tags/id3v2_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

void append(Bytes* out, const Bytes& more)
{
    out->insert(out->end(), more.begin(), more.end());
}

Bytes syncsafe(uint32_t n)
{
    return {uint8_t((n >> 21) & 0x7F), uint8_t((n >> 14) & 0x7F), uint8_t((n >> 7) & 0x7F),
            uint8_t(n & 0x7F)};
}

Bytes big_endian(uint32_t n)
{
    return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}

// A frame of the version; size_bytes overrides the size field (plain sizes in 2.4).
Bytes frame(int version, const char* id, const Bytes& data, uint16_t flags = 0,
            const Bytes* size_bytes = nullptr)
{
    Bytes f;
    for (size_t i = 0; i < (version == 2 ? 3u : 4u) && id[i] != '\0'; ++i)
        f.push_back(uint8_t(id[i]));
    const auto n = uint32_t(data.size());
    if (version == 2) {
        append(&f, {uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    } else {
        append(&f, size_bytes != nullptr ? *size_bytes
                   : version == 4        ? syncsafe(n)
                                         : big_endian(n));
        f.push_back(uint8_t(flags >> 8));
        f.push_back(uint8_t(flags));
    }
    append(&f, data);
    return f;
}

Bytes tag(int version, const std::vector<Bytes>& frames, uint8_t flags = 0, size_t padding = 16,
          const Bytes& before_frames = {})
{
    Bytes body = before_frames;
    for (const Bytes& f : frames) append(&body, f);
    body.resize(body.size() + padding, 0);
    Bytes t = {'I', 'D', '3', uint8_t(version), 0, flags};
    append(&t, syncsafe(uint32_t(body.size())));
    append(&t, body);
    return t;
}

Bytes latin1(const std::string& text)
{
    Bytes b{0};
    append(&b, bytes_of(text));
    return b;
}

Id3v2Tag parsed(const Bytes& t)
{
    Id3v2Tag out;
    EXPECT_TRUE(id3v2_parse(t.data(), t.size(), &out));
    return out;
}

// The texts of the frames: 8-bit texts as their bytes, others as UTF-8 of their UTF-16.
std::string shown(const Id3v2Text& t)
{
    if (t.encoding == ID3V2_LATIN1) return t.bytes;
    std::string out = id3v2_encode_text(t.text, ID3V2_UTF8, false);
    return out;
}

std::vector<std::string> texts_of(const Id3v2Tag& t)
{
    std::vector<std::string> out;
    for (const Id3v2Frame& f : t.frames) {
        Id3v2FrameTexts texts;
        out.push_back(std::string(f.id) + "=" +
                      (id3v2_frame_texts(t, f, &texts)
                           ? (texts.description.bytes.empty() && texts.description.text.empty()
                                  ? ""
                                  : shown(texts.description) + "|") +
                                 shown(texts.text)
                           : "?"));
    }
    return out;
}

Bytes compress(const Bytes& plain)
{
    uLongf n = compressBound(uLong(plain.size()));
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, plain.data(), uLong(plain.size()), 9), Z_OK);
    out.resize(n);
    return out;
}

}  // namespace

TEST(Id3v2Frames, TextsOfEveryVersionAndLayout)
{
    const std::string long_text(200, 'x');  // a size above 127: syncsafe and plain differ
    Bytes utf16_odd = {1, 0xFF, 0xFE, 'O', 0, 'd', 0, 'd', 0, 0x41};
    Bytes utf16_be = {2, 0x65, 0xE5, 0x67, 0x2C};  // 日本
    Bytes utf8 = {3};
    append(&utf8, bytes_of("Caf\xc3\xa9"));
    Bytes values = latin1(std::string("Rock\0Jazz\0", 10));
    Bytes comment = {0, 'j', 'p', 'n'};
    append(&comment, bytes_of(std::string("desc\0text", 9)));
    const Bytes plain_size = big_endian(uint32_t(long_text.size() + 1));
    // Unsynchronised content (2.4 per frame): FF E0 is stored as FF 00 E0.
    Bytes unsynced = {0, 'a', 0xFF, 0x00, 0xE0, 'b'};
    Bytes with_length = syncsafe(4);  // data length indicator, then the content
    append(&with_length, latin1("abc"));
    struct Case {
        const char* name;
        Bytes tag;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {"v22",
         tag(2, {frame(2, "TT2", latin1("Song")), frame(2, "TP1", latin1("Artist"))}),
         {"TT2=Song", "TP1=Artist"}},
        {"v23",
         tag(3, {frame(3, "TIT2", latin1(long_text)), frame(3, "COMM", comment)}),
         {"TIT2=" + long_text, "COMM=desc|text"}},
        {"v24 syncsafe sizes",
         tag(4, {frame(4, "TIT2", latin1(long_text)), frame(4, "TPE1", latin1("A"))}),
         {"TIT2=" + long_text, "TPE1=A"}},
        {"v24 plain sizes",
         tag(4, {frame(4, "TIT2", latin1(long_text), 0, &plain_size),
                 frame(4, "TPE1", latin1("A"), 0, nullptr)}),
         {"TIT2=" + long_text, "TPE1=A"}},
        {"v24 encodings and values",
         tag(4, {frame(4, "TIT2", utf8), frame(4, "TPE1", utf16_be), frame(4, "TCON", values)}),
         {"TIT2=Caf\xc3\xa9", "TPE1=\xe6\x97\xa5\xe6\x9c\xac", "TCON=Rock / Jazz"}},
        {"v24 unsynchronised frame and data length",
         tag(4, {frame(4, "TIT2", unsynced, 0x0002), frame(4, "TPE1", with_length, 0x0001)}),
         {"TIT2=a\xff\xe0"
          "b",
          "TPE1=abc"}},
        // The odd last byte of a UTF-16 text is dropped; the frames after it stay.
        {"odd utf16",
         tag(3, {frame(3, "TPE1", utf16_odd), frame(3, "TIT2", latin1("Title"))}),
         {"TPE1=Odd", "TIT2=Title"}},
        {"encrypted",
         tag(3, {frame(3, "TIT2", latin1("x"), 0x0040), frame(3, "TALB", latin1("B"))}),
         {"TIT2=?", "TALB=B"}},
        {"extended header v23",
         tag(3, {frame(3, "TIT2", latin1("E"))}, 0x40, 16, Bytes{0, 0, 0, 6, 0, 0, 0, 0, 0, 0}),
         {"TIT2=E"}},
        {"extended header v24",
         tag(4, {frame(4, "TIT2", latin1("E"))}, 0x40, 16, Bytes{0, 0, 0, 6, 1, 0}),
         {"TIT2=E"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Id3v2Tag t = parsed(c.tag);
        EXPECT_EQ(texts_of(t), c.texts);
        EXPECT_TRUE(t.remainder_is_padding);
        EXPECT_FALSE(t.truncated);
    }
}

TEST(Id3v2Frames, TagLevelUnsynchronisationOfVersion23)
{
    // Frame data FF E0 stored as FF 00 E0 in a tag whose header flag says so.
    Bytes data = {0, 'x', 0xFF, 0x00, 0xE0};
    // The size field counts the frame as it is after resynchronisation.
    Bytes stored = {'T', 'I', 'T', '2', 0, 0, 0, 4, 0, 0};
    append(&stored, data);
    const Id3v2Tag t = parsed(tag(3, {stored}, 0x80));
    EXPECT_EQ(texts_of(t), (std::vector<std::string>{"TIT2=x\xff\xe0"}));
}

TEST(Id3v2Frames, BrokenLayoutsAreKeptAndNeverReadPast)
{
    // A frame header that cannot be read ends the frames; what follows is kept.
    Bytes garbage = {'T', 'I', 0x01, '2', 0, 0, 0, 1, 0, 0, 'q'};
    Id3v2Tag t = parsed(tag(3, {frame(3, "TIT2", latin1("A")), garbage}));
    EXPECT_EQ(t.frames.size(), 1u);
    EXPECT_FALSE(t.remainder_is_padding);
    // A size that runs past the tag's end.
    Bytes huge = {'T', 'I', 'T', '2', 0, 0x10, 0, 0, 0, 0, 0, 'a'};
    t = parsed(tag(3, {huge}, 0, 0));
    EXPECT_TRUE(t.frames.empty());
    EXPECT_FALSE(t.remainder_is_padding);
    // A tag that claims more than there is.
    Bytes truncated = tag(3, {frame(3, "TIT2", latin1("A"))});
    truncated[6] = 0x7F;
    t = parsed(truncated);
    EXPECT_TRUE(t.truncated);
    EXPECT_EQ(texts_of(t), (std::vector<std::string>{"TIT2=A"}));
    // Every prefix of a tag parses without reading past it.
    const Bytes whole = tag(4, {frame(4, "TIT2", latin1("Title")), frame(4, "COMM", {0, 'e'})});
    for (size_t n = 0; n <= whole.size(); ++n) {
        Bytes prefix(whole.begin(), whole.begin() + long(n));
        prefix.shrink_to_fit();
        Id3v2Tag p;
        if (id3v2_parse(prefix.data(), prefix.size(), &p)) {
            for (const Id3v2Frame& f : p.frames) {
                Id3v2FrameTexts texts;
                id3v2_frame_texts(p, f, &texts);
            }
        }
    }
    EXPECT_FALSE(id3v2_parse(whole.data(), 9, &t));
    Bytes version5 = whole;
    version5[3] = 5;
    EXPECT_FALSE(id3v2_parse(version5.data(), version5.size(), &t));
}

TEST(Id3v2Frames, CompressedFramesInflateAtMostTheBound)
{
    // A small compressed title, as version 2.3 and 2.4 store it.
    const Bytes title = latin1("Packed");
    Bytes v23 = big_endian(uint32_t(title.size()));
    append(&v23, compress(title));
    Bytes v24 = syncsafe(uint32_t(title.size()));
    append(&v24, compress(title));
    EXPECT_EQ(texts_of(parsed(tag(3, {frame(3, "TIT2", v23, 0x0080)}))),
              (std::vector<std::string>{"TIT2=Packed"}));
    EXPECT_EQ(texts_of(parsed(tag(4, {frame(4, "TIT2", v24, 0x0009)}))),
              (std::vector<std::string>{"TIT2=Packed"}));
    // A frame that would inflate to 32 MiB gives the bound's bytes.
    Bytes big = latin1(std::string(32u << 20, 'z'));
    Bytes packed = big_endian(uint32_t(big.size()));
    append(&packed, compress(big));
    const Id3v2Tag t = parsed(tag(3, {frame(3, "TIT2", packed, 0x0080)}));
    std::vector<uint8_t> content;
    EXPECT_TRUE(id3v2_frame_content(t, t.frames[0], ID3V2_CONTENT_MAX_BYTES, &content));
    EXPECT_EQ(content.size(), ID3V2_CONTENT_MAX_BYTES);
    // Data that is no zlib stream gives nothing.
    Bytes broken = big_endian(100);
    append(&broken, {1, 2, 3, 4, 5});
    const Id3v2Tag b = parsed(tag(3, {frame(3, "TIT2", broken, 0x0080)}));
    EXPECT_FALSE(id3v2_frame_content(b, b.frames[0], 100, &content));
}

TEST(Id3v2Frames, RenderKeepsFramesByteForByte)
{
    Bytes picture = {0};
    append(&picture, bytes_of(std::string("image/png\0\x03\0", 12)));
    for (int i = 0; i < 300; ++i) picture.push_back(uint8_t(i * 7));
    struct Case {
        const char* name;
        int version;
        uint8_t flags;
        bool footer;
    };
    const Case cases[] = {
        {"v22", 2, 0, false},          {"v23", 3, 0, false},
        {"v24", 4, 0, false},          {"v24 unsynchronised", 4, 0x80, false},
        {"v24 footer", 4, 0x10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* pic = c.version == 2 ? "PIC" : "APIC";
        const char* title = c.version == 2 ? "TT2" : "TIT2";
        Bytes source = tag(c.version,
                           {frame(c.version, title, latin1("Old")),
                            frame(c.version, pic, picture, c.version == 4 ? 0x0002 : 0)},
                           c.flags, c.footer ? 0 : 32);
        if (c.footer) {
            append(&source, {'3', 'D', 'I'});
            append(&source, Bytes(source.begin() + 3, source.begin() + 10));
        }
        const Id3v2Tag t = parsed(source);
        ASSERT_EQ(t.frames.size(), 2u);
        Id3v2FrameOut kept{&t.frames[1], {}, {}};
        Id3v2FrameOut fresh{nullptr, {}, std::string("\0New\xff", 5)};
        std::snprintf(fresh.id, sizeof fresh.id, "%s", title);
        std::vector<uint8_t> out;
        ASSERT_TRUE(id3v2_render(t, {fresh, kept}, 64, &out));
        const Id3v2Tag back = parsed(out);
        EXPECT_EQ(back.version, c.version);
        ASSERT_EQ(back.frames.size(), 2u);
        // The kept frame: its header and data as they were.
        const Id3v2Frame& k = back.frames[1];
        EXPECT_EQ(Bytes(back.body.begin() + long(k.offset),
                        back.body.begin() + long(k.offset + k.header_size + k.data_size)),
                  Bytes(t.body.begin() + long(t.frames[1].offset),
                        t.body.begin() + long(t.frames[1].offset + t.frames[1].header_size +
                                              t.frames[1].data_size)));
        EXPECT_EQ(texts_of(back)[0], std::string(title) + "=New\xff");
        EXPECT_EQ(id3v2_tag_total_bytes(out.data()), out.size());
        EXPECT_EQ(c.footer, out.size() >= 10 && out[out.size() - 10] == '3');
    }
    // A new frame's ID must fit the version.
    const Id3v2Tag t = parsed(tag(2, {frame(2, "TT2", latin1("x"))}));
    Id3v2FrameOut four{nullptr, "TIT2", "x"};
    std::vector<uint8_t> out;
    EXPECT_FALSE(id3v2_render(t, {four}, 0, &out));
}

TEST(Id3v2Frames, RenderKeepsAnUnreadRemainder)
{
    Bytes garbage = {'T', 'I', 0x01, '2', 0, 0, 0, 1, 0, 0, 'q', 0, 0};
    const Id3v2Tag t = parsed(tag(3, {frame(3, "TIT2", latin1("A")), garbage}, 0, 0));
    std::vector<uint8_t> out;
    ASSERT_TRUE(id3v2_render(t, {Id3v2FrameOut{&t.frames[0], {}, {}}}, 0, &out));
    EXPECT_EQ(out, tag(3, {frame(3, "TIT2", latin1("A")), garbage}, 0, 0));
}

TEST(Id3v2Frames, EncodedTextsReadBack)
{
    const std::u16string text = u"Caf\u00e9 \u65e5\u672c \U0001F3B5";
    for (uint8_t e : {uint8_t(ID3V2_UTF16), uint8_t(ID3V2_UTF16BE), uint8_t(ID3V2_UTF8)}) {
        SCOPED_TRACE(int(e));
        std::string content(1, char(e));
        content += id3v2_encode_text(text, e, false);
        const Id3v2Tag t = parsed(tag(4, {frame(4, "TIT2", bytes_of(content))}));
        Id3v2FrameTexts texts;
        ASSERT_TRUE(id3v2_frame_texts(t, t.frames[0], &texts));
        EXPECT_EQ(texts.text.text, text);
    }
}

TEST(Id3v2Frames, ShiftJisOrLatin1)
{
    struct Case {
        const char* bytes;
        bool shift_jis;
    };
    const Case cases[] = {
        {"\x93\xfa\x96\x7b\x8c\xea", true},          // 日本語
        {"\x83\x41\x83\x8b\x83\x6f\x83\x80", true},  // アルバム
        {"Live \x82\xa0", true},
        {"Caf\xe9 au lait", false},  // é before a space
        {"Caf\xe9", false},          // a lead byte at the end
        {"Bj\xf6rk", false},         // user-defined range
        {"Cr\xe8me", false},         // an accented letter before a letter only
        {"\xc7"
         "a va",
         false},  // a single byte of half-width katakana only
        {"plain", false},
        {"", false},
        {"\xf0\x40", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(id3v2_looks_like_shift_jis(c.bytes), c.shift_jis) << c.bytes;
}
