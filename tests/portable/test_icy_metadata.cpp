// Taking a station's metadata blocks out of its bytes, and reading titles from them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/input/radio/icy_metadata.h"
#include "plugin/input/text_cut.h"

namespace {

// A station's body: audio split every metaint bytes by the blocks in turn (each a text
// padded to 16-byte units behind its length byte; "" is a block of length 0).
std::string interleave(const std::string& audio, uint32_t metaint,
                       const std::vector<std::string>& blocks)
{
    std::string out;
    size_t b = 0;
    // substr shortens the last stretch of audio by itself when less than metaint is left.
    for (size_t pos = 0; pos < audio.size(); pos += metaint) {
        out += audio.substr(pos, metaint);
        // A block follows only a full stretch: 20 bytes at an interval of 8 get blocks after bytes
        // 8 and 16, and the last 4 bytes none. Audio that ends exactly on the interval still gets
        // its block.
        if (pos + metaint > audio.size()) break;
        const std::string& text = blocks[b++ % blocks.size()];
        // Rounded up to whole units: a text of 30 bytes takes 2 units, so 2 NULs pad it to 32. An
        // empty text takes 0 units and leaves just the length byte.
        const size_t units = (text.size() + 15) / 16;
        // One byte holds at most 255 units, so a text may not be longer than 4080 bytes.
        out += char(units);
        out += text;
        out.append(units * 16 - text.size(), '\0');
    }
    return out;
}

std::string some_audio(size_t n)
{
    std::string audio(n, '\0');
    // The i / 7 term keeps the pattern from repeating every 256 bytes, so audio that is lost or
    // moved shows up in the comparison.
    for (size_t i = 0; i < n; ++i) audio[i] = char((i * 131 + i / 7) & 0xFF);
    return audio;
}

struct Seen {
    std::vector<std::string> blocks;
};

void remember(void* context, const char* block, size_t length)
{
    // The text is copied during the call, by its length, so Seen does not depend on how long the
    // demuxer keeps the block.
    static_cast<Seen*>(context)->blocks.emplace_back(block, length);
}

// Demuxes body delivered in pieces of the given sizes (cycling).
std::string demux_in_pieces(const std::string& body, uint32_t metaint,
                            const std::vector<size_t>& sizes, Seen* seen)
{
    // One demuxer serves all pieces, since an interval or a block may begin in one and end in
    // another. It has to be started with the interval before its first bytes.
    IcyDemuxer d;
    icy_demux_start(&d, metaint);
    std::string out;
    size_t pos = 0;
    for (size_t i = 0; pos < body.size(); ++i) {
        size_t n = sizes[i % sizes.size()];
        if (n > body.size() - pos) n = body.size() - pos;
        // icy_demux moves the audio to the front of the buffer it is given and returns its length,
        // so it works on a copy and body is kept.
        std::vector<uint8_t> piece(body.begin() + long(pos), body.begin() + long(pos + n));
        const size_t got = icy_demux(&d, piece.data(), piece.size(), remember, seen);
        EXPECT_LE(got, n);
        out.append(reinterpret_cast<const char*>(piece.data()), got);
        pos += n;
    }
    return out;
}

std::string title_block(const std::string& title)
{
    // The text around the title is 28 bytes long. Quotes in the title are not escaped.
    return "StreamTitle='" + title + "';StreamUrl='';";
}

}  // namespace

TEST(IcyMetadata, AudioComesOutWholeAtEveryIntervalAndBlockSize)
{
    // With those 28 bytes the block ends 2 bytes below the limit, so it needs the largest length
    // byte and still has some padding.
    const std::string largest = title_block(std::string(ICY_BLOCK_LIMIT - 30, 'x'));
    ASSERT_LE(largest.size(), ICY_BLOCK_LIMIT);
    ASSERT_GT(largest.size(), ICY_BLOCK_LIMIT - 16);  // takes all 255 units
    const std::vector<std::string> blocks = {"", title_block("One"), largest, "",
                                             title_block("Two")};
    struct Case {
        uint32_t metaint;
        size_t audio;
    };
    // An interval of 1 puts a block after every audio byte. The others leave a tail without a
    // block: 100000 bytes at 16000 make 6 full intervals and 4000 bytes more.
    const Case cases[] = {{1, 300}, {8192, 100000}, {16000, 100000}, {7, 5000}};
    // From single bytes, which also cut inside a block, up to 1 MiB, which takes each of these
    // bodies in one call.
    const std::vector<std::vector<size_t>> splits = {{1}, {3, 1, 4096}, {1500}, {1u << 20}};
    for (const Case& c : cases) {
        const std::string audio = some_audio(c.audio);
        const std::string body = interleave(audio, c.metaint, blocks);
        for (const auto& sizes : splits) {
            SCOPED_TRACE(testing::Message()
                         << "metaint " << c.metaint << " first piece " << sizes[0]);
            Seen seen;
            EXPECT_EQ(demux_in_pieces(body, c.metaint, sizes, &seen), audio);
            // The non-empty blocks, in order, as sent (the padding stops at their text).
            const size_t count = audio.size() / c.metaint;
            ASSERT_GE(seen.blocks.size(), 1u);
            // k counts the blocks reported and b those sent. They drift apart because a block of
            // length 0 is not reported: of 6 blocks sent in turn, only "One", the largest and
            // "Two" arrive.
            size_t k = 0;
            for (size_t b = 0; b < count; ++b) {
                const std::string& sent = blocks[b % blocks.size()];
                if (sent.empty()) continue;
                ASSERT_LT(k, seen.blocks.size());
                EXPECT_EQ(seen.blocks[k++], sent);
            }
            // Nothing may be reported beyond the blocks that were sent.
            EXPECT_EQ(k, seen.blocks.size());
        }
    }
}

TEST(IcyMetadata, EverySplitOfASmallStream)
{
    // A title block and an empty one in 20 bytes of audio: every way of cutting the body
    // in three pieces.
    const std::string audio = some_audio(20);
    // 54 bytes: 8 of audio, a block of 1 + 32, 8 of audio, the empty block's single byte and the
    // last 4 of audio.
    const std::string body = interleave(audio, 8, {title_block("Ab"), ""});
    for (size_t cut = 0; cut <= body.size(); ++cut) {
        // cut2 starts at cut, so empty pieces occur at the front, in the middle and at the end;
        // they must not disturb the demuxer's count.
        for (size_t cut2 = cut; cut2 <= body.size(); ++cut2) {
            IcyDemuxer d;
            icy_demux_start(&d, 8);
            Seen seen;
            std::string out;
            for (auto [from, to] : {std::pair{size_t(0), cut}, {cut, cut2}, {cut2, body.size()}}) {
                std::vector<uint8_t> piece(body.begin() + long(from), body.begin() + long(to));
                const size_t got = icy_demux(&d, piece.data(), piece.size(), remember, &seen);
                out.append(reinterpret_cast<const char*>(piece.data()), got);
            }
            ASSERT_EQ(out, audio) << "cuts " << cut << " " << cut2;
            ASSERT_EQ(seen.blocks.size(), 1u);
            EXPECT_EQ(seen.blocks[0], title_block("Ab"));
        }
    }
}

TEST(IcyMetadata, WithoutAnIntervalEveryBytePasses)
{
    IcyDemuxer d;
    // An interval of 0 stands for a stream without blocks. No callback is needed then, and the 1
    // and 0 in the data stay audio instead of being read as length bytes.
    icy_demux_start(&d, 0);
    std::vector<uint8_t> data = {1, 0, 255, 3};
    EXPECT_EQ(icy_demux(&d, data.data(), data.size(), nullptr, nullptr), 4u);
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 0, 255, 3}));
}

TEST(IcyMetadata, StreamTitles)
{
    struct Case {
        std::string block;
        bool found;
        std::string title;
    };
    // The title ends at a quote followed by a semicolon, so the one in "Don't" does not end it. If
    // that pair is missing, the title runs to the end of the block, less a closing quote. The
    // field's name has to match in case.
    const Case cases[] = {
        {"StreamTitle='Artist - Song';StreamUrl='http://x/';", true, "Artist - Song"},
        {"StreamTitle='';", true, ""},
        {"StreamTitle='Don't Stop';", true, "Don't Stop"},  // a quote inside the title
        {"StreamUrl='u';StreamTitle='Late';", true, "Late"},
        {"StreamTitle='No end", true, "No end"},
        {"StreamTitle='Quote at end'", true, "Quote at end"},
        {"StreamUrl='only';", false, ""},
        {"streamtitle='case';", false, ""},
        {"", false, ""},
        {"StreamTitle='\xE6\x97\xA5\xE6\x9C\xAC';", true, "\xE6\x97\xA5\xE6\x9C\xAC"},
    };
    for (const Case& c : cases) {
        char out[64];
        // Without a NUL in the buffer beforehand, the comparison needs the function to terminate
        // out, also when there is no title.
        std::memset(out, 'z', sizeof out);
        EXPECT_EQ(icy_stream_title(c.block.data(), c.block.size(), out, sizeof out), c.found)
            << c.block;
        EXPECT_EQ(std::string(out), c.title) << c.block;
    }
    // A title longer than out is cut to fit, terminated.
    const std::string block = title_block(std::string(100, 'q'));
    char small[10];
    EXPECT_TRUE(icy_stream_title(block.data(), block.size(), small, sizeof small));
    EXPECT_EQ(std::string(small), std::string(9, 'q'));
}

TEST(IcyMetadata, LongTitlesAreCutBetweenCharacters)
{
    // Titles of 300 bytes and more cut to 255 bytes: UTF-8 ones on the boundary before the
    // character the cut falls in, so that they stay UTF-8; Latin-1 ones at the limit.
    const std::string e_acute = "\xC3\xA9";
    const std::string nichi = "\xE6\x97\xA5";
    const std::string note = "\xF0\x9F\x8E\xB5";
    std::string two, three, four, latin1;
    for (int i = 0; i < 150; ++i) two += e_acute;
    for (int i = 0; i < 100; ++i) three += nichi;
    for (int i = 0; i < 80; ++i) four += note;
    for (int i = 0; i < 300; ++i) latin1 += '\xE9';
    struct Case {
        const char* what;
        std::string title;
        // How many bytes of the title are left in a buffer of 255 and the NUL.
        size_t kept;
    };
    // The 255 bytes are filled with whole characters: 127 of 2 bytes make 254, and "a" with 84 of
    // 3 bytes makes 253. "abc" with 63 of 4 bytes comes to exactly 255, so nothing is given up
    // there.
    const Case cases[] = {
        {"2-byte characters", two, 254},
        {"3-byte characters after one byte", "a" + three, 253},
        {"3-byte characters ending at the limit", three, 255},
        {"4-byte characters after one byte", "a" + four, 253},
        {"4-byte characters after three bytes", "abc" + four, 255},
        {"Latin-1", latin1, 255},
        {"ASCII", std::string(300, 'q'), 255},
    };
    for (const Case& c : cases) {
        const std::string block = title_block(c.title);
        char out[256];
        ASSERT_TRUE(icy_stream_title(block.data(), block.size(), out, sizeof out)) << c.what;
        EXPECT_EQ(std::string(out), c.title.substr(0, c.kept)) << c.what;
        // Latin-1 titles are left out, as they were not UTF-8 before the cut either.
        if (is_utf8(c.title.data(), c.title.size())) {
            EXPECT_TRUE(is_utf8(out, std::strlen(out))) << c.what;
        }
    }
}

TEST(TextCut, Utf8IsTold)
{
    struct Case {
        std::string text;
        bool utf8;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9", true},
        {"\xE6\x97\xA5", true},
        {"\xF0\x9F\x8E\xB5", true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xE9", false},              // Latin-1 e acute
        {"caf\xE9 del mar", false},   // Latin-1 among ASCII
        {"\xC3", false},              // cut
        {"\xE6\x97", false},          // cut
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\xF8\x88\x80\x80\x80", false},
        {"\x80", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_utf8(c.text.data(), c.text.size()), c.utf8) << c.text;
    }
    // The arguments are the text, its length and the limit. At a limit of 3 the cut would fall
    // inside the 2-byte character, so 2 bytes stay; at 4 all fits. The same limit on Latin-1 text
    // keeps 3. A first character that does not fit leaves nothing.
    EXPECT_EQ(text_cut_length("ab\xC3\xA9", 4, 3), 2u);
    EXPECT_EQ(text_cut_length("ab\xC3\xA9", 4, 4), 4u);
    EXPECT_EQ(text_cut_length("ab\xE9\xE9", 4, 3), 3u);
    EXPECT_EQ(text_cut_length("\xE6\x97\xA5", 3, 2), 0u);
    EXPECT_EQ(text_cut_length("\xE6\x97\xA5", 3, 0), 0u);
}
