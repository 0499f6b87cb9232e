// Tag texts by frame ID, user texts by description and genres by name, over tags parsed
// from bytes; and the cutting of extended information values to the host's buffer.
#include <gtest/gtest.h>
#include <id3.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugin/tags/extended_info.h"
#include "plugin/tags/tag_text.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both UTF-16 kinds share the encoding byte 1 in a frame; the byte order mark alone tells them
// apart.
enum class Enc { latin1, utf16_le, utf16_be };

// The text's bytes in the encoding (UTF-16 behind its byte order mark), with a NUL when
// terminated; the text is given as UTF-16 code units.
Bytes encode(const std::u16string& text, Enc enc, bool terminated = false)
{
    Bytes out;
    if (enc == Enc::latin1) {
        // Keeps just the low byte, so Latin-1 text must stay within U+00FF.
        for (char16_t c : text) out.push_back(uint8_t(c));
        if (terminated) out.push_back(0);
        return out;
    }
    const bool le = enc == Enc::utf16_le;
    // The letter A becomes FF FE 41 00 in little-endian order and FE FF 00 41 in big-endian order.
    out.push_back(le ? 0xFF : 0xFE);
    out.push_back(le ? 0xFE : 0xFF);
    for (char16_t c : text) {
        const auto lo = uint8_t(c & 0xFF), hi = uint8_t(c >> 8);
        out.push_back(le ? lo : hi);
        out.push_back(le ? hi : lo);
    }
    // The terminator is a whole code unit of two zero bytes, since a single zero byte is half of
    // many ordinary characters.
    if (terminated) out.resize(out.size() + 2, 0);
    return out;
}

Bytes frame(const char* id, const Bytes& body)
{
    Bytes out;
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(id[i]));
    const auto n = uint32_t(body.size());
    // A version 2.3 frame size is a plain big-endian number that leaves out the ten header bytes:
    // 300 is stored as 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(n >> shift));
    out.push_back(0);  // flags
    out.push_back(0);
    for (uint8_t b : body) out.push_back(b);
    return out;
}

Bytes text_frame(const char* id, const std::u16string& text, Enc enc = Enc::latin1)
{
    // The first body byte names the encoding. No terminator follows the text, so the end of the
    // frame ends it.
    Bytes body{uint8_t(enc == Enc::latin1 ? 0 : 1)};
    const Bytes t = encode(text, enc);
    body.insert(body.end(), t.begin(), t.end());
    return frame(id, body);
}

Bytes user_frame(const std::u16string& description, const std::u16string& value,
                 Enc enc = Enc::latin1)
{
    Bytes body{uint8_t(enc == Enc::latin1 ? 0 : 1)};
    // The terminator separates the description from the value. In UTF-16 each of the two strings
    // carries its own byte order mark.
    const Bytes d = encode(description, enc, true);
    const Bytes v = encode(value, enc);
    body.insert(body.end(), d.begin(), d.end());
    body.insert(body.end(), v.begin(), v.end());
    return frame("TXXX", body);
}

// An ID3v2.3 tag holding the frames, parsed from its bytes.
struct ParsedTag {
    Id3v2Tag parsed;
    // Points into this same object, which is why copying is deleted: a copy would keep pointing at
    // the tag of the original.
    const Id3v2Tag* tag = &parsed;
    explicit ParsedTag(const std::vector<Bytes>& frames)
    {
        Bytes body;
        for (const Bytes& f : frames) body.insert(body.end(), f.begin(), f.end());
        // The zero bytes count towards the tag size, and the parser has to stop at them rather
        // than read a further frame.
        body.resize(body.size() + 32);  // padding
        const auto n = uint32_t(body.size());
        // Unlike the frame sizes, the tag size is syncsafe: 200 bytes of body are stored as 00 00
        // 01 48. It leaves out these ten header bytes.
        Bytes bytes = {'I',
                       'D',
                       '3',
                       3,
                       0,
                       0,
                       uint8_t((n >> 21) & 0x7F),
                       uint8_t((n >> 14) & 0x7F),
                       uint8_t((n >> 7) & 0x7F),
                       uint8_t(n & 0x7F)};
        bytes.insert(bytes.end(), body.begin(), body.end());
        // EXPECT is used because the ASSERT macros return a value-less result, which a constructor
        // does not allow.
        EXPECT_TRUE(id3v2_parse(bytes.data(), bytes.size(), &parsed));
    }
    ParsedTag(const ParsedTag&) = delete;
    ParsedTag& operator=(const ParsedTag&) = delete;
};

std::wstring w(const std::u16string& s)
{
    // Copies code unit by code unit, which is right because wchar_t has 16 bits on Windows; a
    // surrogate pair stays two units.
    return std::wstring(s.begin(), s.end());
}

}  // namespace

TEST(TagText, FrameTextByIdInEveryEncoding)
{
    const std::u16string japanese = u"\u591c\u660e\u3051 \U0001F3B5";
    ParsedTag t({text_frame("TIT2", japanese, Enc::utf16_le),
                 text_frame("TALB", u"\u00dcn\u00efcode", Enc::utf16_be),
                 text_frame("TPE1", u"Latin \u00e9"), text_frame("TRCK", u"", Enc::utf16_le)});
    struct Case {
        ID3_FrameID id;
        size_t max_chars;
        bool found;
        std::u16string text;
    };
    // An empty frame and a missing one differ: TRCK is present and gives true with empty text,
    // while the composer frame is absent and gives false.
    const Case cases[] = {
        {ID3FID_TITLE, 100, true, japanese},  // nothing after the stored text
        {ID3FID_TITLE, 3, true, japanese.substr(0, 3)},
        {ID3FID_ALBUM, 100, true, u"\u00dcn\u00efcode"},
        {ID3FID_LEADARTIST, 100, true, u"Latin \u00e9"},
        {ID3FID_LEADARTIST, 5, true, u"Latin"},
        {ID3FID_TRACKNUM, 100, true, u""},
        {ID3FID_COMPOSER, 100, false, u""},
    };
    for (const Case& c : cases) {
        // The old content must be gone afterwards even when no frame is found, so callers never
        // see text from an earlier call.
        std::wstring out = L"old";
        EXPECT_EQ(frame_text_wide(t.tag, c.id, c.max_chars, &out), c.found) << c.id;
        EXPECT_EQ(out, w(c.text)) << c.id << " max " << c.max_chars;
    }
    std::string ansi = "old";
    EXPECT_TRUE(frame_text_ansi(t.tag, ID3FID_LEADARTIST, 100, &ansi));
    // Latin-1 text in the ANSI code page (code page 932 has no "é": its best fit).
    EXPECT_EQ(ansi, ansi_from_wide(L"Latin \xe9"));
    // A null tag counts as one without frames: the result is false and the output is emptied.
    EXPECT_FALSE(frame_text_ansi(nullptr, ID3FID_TITLE, 100, &ansi));
    EXPECT_EQ(ansi, "");
}

TEST(TagText, UserTextByDescriptionIgnoringCase)
{
    ParsedTag t({user_frame(u"other", u"no"), user_frame(u"REPLAYGAIN_TRACK_GAIN", u"-6.50 dB"),
                 user_frame(u"replaygain_album_gain", u"-7.10 dB", Enc::utf16_le),
                 user_frame(u"replaygain_track_gain", u"second")});
    struct Case {
        const char* description;
        bool found;
        const wchar_t* text;
    };
    // The whole description has to match apart from case, so the shorter "replaygain_track" finds
    // nothing. Of the two track gains the first in the tag wins, though it is written in capitals.
    const Case cases[] = {
        {"replaygain_track_gain", true, L"-6.50 dB"},  // the first match
        {"Replaygain_Album_Gain", true, L"-7.10 dB"}, {"replaygain_track", false, L""},
        {"replaygain_album_peak", false, L""},        {"", false, L""},
    };
    for (const Case& c : cases) {
        std::wstring out;
        EXPECT_EQ(user_text_wide(t.tag, c.description, 100, &out), c.found) << c.description;
        EXPECT_EQ(out, c.text) << c.description;
    }
}

TEST(TagText, GenreByName)
{
    struct Case {
        std::u16string stored;
        Enc enc;
        const wchar_t* genre;
    };
    // A number is looked up as such in brackets: "(17)" is Rock, whereas a bare "17" is expected
    // to give Hip-Hop, which ID3v1 numbers 7. A number without a name, such as 200, leaves the
    // stored text as it is, and so does text that is no number.
    const Case cases[] = {
        {u"(17)", Enc::latin1, L"Rock"},   {u"(17)Rock", Enc::latin1, L"Rock"},
        {u"(13)", Enc::utf16_le, L"Pop"},  {u"Jazzy", Enc::latin1, L"Jazzy"},
        {u"(200)", Enc::latin1, L"(200)"}, {u"(255)", Enc::utf16_be, L"Not Set"},
        {u"17", Enc::latin1, L"Hip-Hop"},  {u"\u65e5\u672c", Enc::utf16_le, L"\u65e5\u672c"},
    };
    for (const Case& c : cases) {
        ParsedTag t({text_frame("TCON", c.stored, c.enc)});
        std::wstring out;
        EXPECT_TRUE(genre_text_wide(t.tag, 100, &out));
        EXPECT_EQ(out, c.genre);
        std::string ansi;
        EXPECT_TRUE(genre_text_ansi(t.tag, 100, &ansi));
        // Widening byte by byte is valid for ASCII alone, and the bytes of the Japanese genre
        // depend on the ANSI code page, so that case is checked only in its wide form.
        if (c.genre[0] < 0x80) {
            EXPECT_EQ(std::wstring(ansi.begin(), ansi.end()), c.genre);
        }
    }
    ParsedTag none({text_frame("TIT2", u"x")});
    std::wstring out;
    EXPECT_FALSE(genre_text_wide(none.tag, 100, &out));
}

TEST(ExtendedInfoFit, ValuesAreCutWithoutSplittingACharacter)
{
    const std::wstring pair = L"ab\U0001F3B5c";  // a, b, high, low, c
    struct Case {
        size_t out_size;
        size_t units;
    };
    // The size counts the terminating NUL, so at most out_size - 1 units fit. Size 4 has room for
    // a, b and the high surrogate, but that would split the pair, so 2 units remain; size 5 takes
    // the pair whole and gives 4. Size 0 must give 0 and not wrap around.
    const Case wide_cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {6, 5}, {99, 5}};
    for (const Case& c : wide_cases) {
        EXPECT_EQ(fit_wide(pair.data(), pair.size(), c.out_size), c.units) << c.out_size;
    }
    // A lone high surrogate at the very end is the value's own last unit: kept.
    const std::wstring lone = L"a\xD83C";
    // Size 3 holds both units and the NUL, so nothing is cut and the surrogate rule does not
    // apply.
    EXPECT_EQ(fit_wide(lone.data(), lone.size(), 3), 2u);
    const std::string text = "abcdef";
    EXPECT_EQ(fit_ansi(text.data(), text.size(), 1), 0u);
    // Three bytes and the NUL fill a buffer of 4; the full six need 7.
    EXPECT_EQ(fit_ansi(text.data(), text.size(), 4), 3u);
    EXPECT_EQ(fit_ansi(text.data(), text.size(), 7), 6u);
}

// ISO-8859-1 frames: Latin-1 text reads as Latin-1 and the code page 932 text older
// Japanese taggers wrote reads as Japanese, decided per frame, under every ANSI code page.
TEST(TagText, Latin1OrShiftJisPerFrame)
{
    struct Case {
        std::string stored;
        std::wstring wide;
    };
    // Bytes that could be code page 932 are not enough to count as Japanese: F6 72 in "Björk" and
    // E8 6D in "Crème" both lie in its lead and trail ranges, yet must read as Latin-1. The
    // literals are split before the last e because a hex escape takes in each hex digit that
    // follows.
    const Case cases[] = {
        {"Caf\xe9", L"Caf\xe9"},
        {"Bj\xf6rk", L"Bj\xf6rk"},
        {"Caf\xe9 au lait", L"Caf\xe9 au lait"},
        {"Cr\xe8me br\xfbl\xe9"
         "e",
         L"Cr\xe8me br\xfbl\xe9"
         "e"},
        {"\x93\xfa\x96\x7b\x8c\xea", L"\x65e5\x672c\x8a9e"},
        {"\x83\x41\x83\x8b\x83\x6f\x83\x80 2", L"\x30a2\x30eb\x30d0\x30e0 2"},
        {"plain", L"plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // The frame claims ISO-8859-1 in both kinds of case, so the decision can rest only on the
        // text bytes.
        Bytes body{0};
        body.insert(body.end(), c.stored.begin(), c.stored.end());
        ParsedTag t({frame("TIT2", body)});
        std::wstring wide;
        EXPECT_TRUE(frame_text_wide(t.tag, ID3FID_TITLE, 100, &wide));
        EXPECT_EQ(wide, c.wide);
        std::string ansi;
        EXPECT_TRUE(frame_text_ansi(t.tag, ID3FID_TITLE, 100, &ansi));
        // Code page 932 text keeps its bytes; Latin-1 text is converted.
        EXPECT_EQ(ansi, tag_text_is_shift_jis(c.stored) ? c.stored : ansi_from_wide(c.wide));
    }
}

// A version 2.4 tag: sync-safe sizes, UTF-8 and UTF-16BE text, several values in one
// frame, the year from TDRC.
TEST(TagText, Version24Frames)
{
    // Builds the version 2.3 frame and then overwrites its size, bytes 4 to 7, with the syncsafe
    // form that version 2.4 uses.
    auto v24_frame = [](const char* id, const Bytes& body) {
        Bytes f = frame(id, body);
        const auto n = uint32_t(body.size());
        f[4] = uint8_t((n >> 21) & 0x7F);
        f[5] = uint8_t((n >> 14) & 0x7F);
        f[6] = uint8_t((n >> 7) & 0x7F);
        f[7] = uint8_t(n & 0x7F);
        return f;
    };
    Bytes utf8{3};
    // The length is chosen to tell the two size forms apart, which are equal below 128. With
    // encoding byte, 150 letters, two bytes for é and a NUL, the body has 154 bytes: 00 00 01 1A
    // syncsafe, but 00 00 00 9A as a plain number.
    const std::string long_title = std::string(150, 'a') + "\xc3\xa9";
    utf8.insert(utf8.end(), long_title.begin(), long_title.end());
    utf8.push_back(0);
    // A NUL separates the values in one frame. They are expected back joined as "Rock / Jazz", and
    // the final NUL must not add an empty third value.
    Bytes values{3, 'R', 'o', 'c', 'k', 0, 'J', 'a', 'z', 'z', 0};
    Bytes year{0, '2', '0', '0', '3', '-', '0', '5'};
    // Encoding 2 is big-endian UTF-16 without a byte order mark, so 65 E5 is U+65E5.
    Bytes be{2, 0x65, 0xE5, 0x67, 0x2C};
    Bytes body;
    for (const Bytes& f : {v24_frame("TIT2", utf8), v24_frame("TCON", values),
                           v24_frame("TDRC", year), v24_frame("TPE1", be)})
        body.insert(body.end(), f.begin(), f.end());
    body.resize(body.size() + 16);
    const auto n = uint32_t(body.size());
    Bytes bytes = {'I',
                   'D',
                   '3',
                   4,
                   0,
                   0,
                   uint8_t((n >> 21) & 0x7F),
                   uint8_t((n >> 14) & 0x7F),
                   uint8_t((n >> 7) & 0x7F),
                   uint8_t(n & 0x7F)};
    bytes.insert(bytes.end(), body.begin(), body.end());
    Id3v2Tag tag;
    ASSERT_TRUE(id3v2_parse(bytes.data(), bytes.size(), &tag));
    std::wstring out;
    EXPECT_TRUE(frame_text_wide(&tag, ID3FID_TITLE, 300, &out));
    EXPECT_EQ(out, std::wstring(150, L'a') + L"\xe9");
    EXPECT_TRUE(frame_text_wide(&tag, ID3FID_CONTENTTYPE, 300, &out));
    EXPECT_EQ(out, L"Rock / Jazz");
    // Asking for the year finds TDRC, the version 2.4 recording time, and returns its whole text
    // with the month.
    EXPECT_TRUE(frame_text_wide(&tag, ID3FID_YEAR, 300, &out));
    EXPECT_EQ(out, L"2003-05");
    EXPECT_TRUE(frame_text_wide(&tag, ID3FID_LEADARTIST, 300, &out));
    EXPECT_EQ(out, L"\x65e5\x672c");
}

// The code page 932 run of these tests (cp932.*) is one: a run asked for Japanese gets it.
TEST(TagText, RunsUnderTheCodePageAskedFor)
{
    const char* locale = std::getenv("LC_ALL");
    // Searching backwards from position 0 tests for a prefix, so "ja_JP.UTF-8" counts too. Without
    // such a locale the code page must not be 932, so a system that uses 932 by itself passes only
    // with LC_ALL set to Japanese.
    if (locale != nullptr && std::string(locale).rfind("ja_JP", 0) == 0) {
        EXPECT_EQ(GetACP(), 932u);
    } else {
        EXPECT_NE(GetACP(), 932u);
    }
}
