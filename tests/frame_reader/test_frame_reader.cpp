// The frame reader's rules over tables of streams: ADTS header fields, the stream's start
// behind junk and lying tags, the next frame's offset, resynchronisation, the end of the
// data, the frame window over sources that deliver their bytes in any pieces (every frame
// length through the playback's and the extended reader's window sizes), the ADTS walk
// and the extended reader's PCM size.
#include <gtest/gtest.h>
#include <ossel/decoder.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/frame_reader/frame_reader.h"
#include "tests/frame_reader/adts_stream.h"

namespace {

using adts_stream::Bytes;
using adts_stream::Fields;

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes id3v2_tag(uint32_t size_field, uint32_t body, uint8_t bad_size_byte = 0)
{
    Bytes t = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0};
    t[6] = uint8_t((size_field >> 21) & 0x7F);
    t[7] = uint8_t((size_field >> 14) & 0x7F);
    t[8] = uint8_t((size_field >> 7) & 0x7F);
    t[9] = uint8_t(size_field & 0x7F);
    if (bad_size_byte != 0) t[8] = bad_size_byte;
    Bytes frames(body, 'x');
    if (body >= 4) std::memcpy(frames.data(), "TIT2", 4);
    return concat({t, frames});
}

// A source over bytes that tells buffered as an input stream whose buffer holds piece
// bytes would (0: all of them), so that the window reads in pieces of that size.
struct PieceSource {
    const Bytes* data;
    size_t position = 0;
    size_t piece = 0;
    size_t reads = 0;
};

size_t piece_read(void* context, uint8_t* destination, size_t n)
{
    auto* s = static_cast<PieceSource*>(context);
    ++s->reads;
    const size_t take = std::min(n, s->data->size() - s->position);
    std::memcpy(destination, s->data->data() + s->position, take);
    s->position += take;
    return take;
}

uint64_t piece_skip(void* context, uint64_t n)
{
    auto* s = static_cast<PieceSource*>(context);
    const size_t take = size_t(std::min<uint64_t>(n, s->data->size() - s->position));
    s->position += take;
    return take;
}

size_t piece_buffered(void* context)
{
    auto* s = static_cast<PieceSource*>(context);
    const size_t left = s->data->size() - s->position;
    return s->piece > 0 ? std::min(left, s->piece) : left;
}

ByteSource piece_source(PieceSource* s, bool buffered)
{
    ByteSource b;
    b.context = s;
    b.read = piece_read;
    b.skip = piece_skip;
    if (buffered) b.buffered = piece_buffered;
    return b;
}

TEST(AdtsHeader, FieldsOfEachLayout)
{
    struct Case {
        const char* name;
        Fields fields;
        OsselAdtsLayout layout;
        uint8_t header_bits;
    };
    const Case cases[] = {
        {"MPEG-4 without emphasis", Fields{}, OsselAdtsLayout::NO_EMPHASIS, 56},
        {"MPEG-4 with emphasis", Fields{0, true}, OsselAdtsLayout::EMPHASIS, 58},
        {"MPEG-2 (no emphasis field in either layout)", Fields{1, false}, OsselAdtsLayout::EMPHASIS,
         56},
        {"MPEG-4 with CRC", Fields{0, false, 0, 1, 4, 2, false}, OsselAdtsLayout::NO_EMPHASIS, 72},
        {"MPEG-4 with emphasis and CRC", Fields{0, true, 0, 3, 11, 6, false},
         OsselAdtsLayout::EMPHASIS, 74},
        {"layer 1, Main, 96 kHz, mono", Fields{0, false, 1, 0, 0, 1, true},
         OsselAdtsLayout::NO_EMPHASIS, 56},
    };
    for (const Case& c : cases) {
        Bytes b;
        adts_stream::append_frame(&b, c.fields, 300);
        OsselAdtsHeader h{};
        ASSERT_TRUE(ossel_adts_read_header(b.data(), b.size(),
                                           ossel_adts_emphasis_field(b.data(), c.layout), &h))
            << c.name;
        EXPECT_EQ(h.ID, c.fields.id) << c.name;
        EXPECT_EQ(h.layer, c.fields.layer) << c.name;
        EXPECT_EQ(h.protection_absent, c.fields.protection_absent ? 1 : 0) << c.name;
        EXPECT_EQ(h.profile, c.fields.profile) << c.name;
        EXPECT_EQ(h.sampling_frequency_index, c.fields.sf_index) << c.name;
        EXPECT_EQ(h.channel_configuration, c.fields.channel_configuration) << c.name;
        EXPECT_EQ(h.aac_frame_length, 300) << c.name;
        EXPECT_EQ(h.adts_buffer_fullness, 0x7FF) << c.name;
        EXPECT_EQ(h.crc_check, c.fields.protection_absent ? 0 : 0xABCD) << c.name;
        EXPECT_EQ(h.header_bits, c.header_bits) << c.name;
        EXPECT_EQ(ossel_adts_frame_length(b.data(), b.size(), c.layout), 300u) << c.name;
    }
    // No syncword, or too few bytes: no header.
    Bytes b;
    adts_stream::append_frame(&b, Fields{}, 300);
    OsselAdtsHeader h{};
    EXPECT_FALSE(ossel_adts_read_header(b.data() + 1, b.size() - 1, false, &h));
    EXPECT_FALSE(ossel_adts_read_header(b.data(), 1, false, &h));
    EXPECT_FALSE(ossel_adts_sync_at(nullptr, 0));
    EXPECT_EQ(ossel_adts_frame_length(b.data(), 6, OsselAdtsLayout::NO_EMPHASIS), 0u);
    // A header cut short reads its missing bytes as zero.
    ASSERT_TRUE(ossel_adts_read_header(b.data(), 4, false, &h));
    EXPECT_EQ(h.aac_frame_length, 0);
}

TEST(FrameRules, NextFrameFollowsTheAdtsFrameLength)
{
    // A 315-byte frame (MPEG-4 header without emphasis) whose raw data the decoder
    // finished after 314 bytes: the next frame starts where the header says.
    std::vector<uint8_t> frame;
    adts_stream::append_frame(&frame, Fields{}, 315);
    const OsselAdtsLayout layout = OsselAdtsLayout::NO_EMPHASIS;
    struct Case {
        uint32_t valid;
        uint32_t consumed;
        bool adts;
        uint32_t next;
    };
    const Case cases[] = {
        {315, 314, true, 315},   // padding after the raw data
        {315, 315, true, 315},   // exact
        {400, 320, true, 320},   // the decoder took more (it searched for the syncword)
        {300, 290, true, 290},   // the header's length lies beyond the valid bytes
        {315, 314, false, 314},  // ADIF and raw streams: what the decoder took
        {315, 0, true, 0},       // a failed frame
    };
    frame.resize(400, 0);
    for (const Case& c : cases) {
        const FrameRules rules =
            frame_rules_for(c.adts ? HEADER_ADTS : HEADER_RAW, layout, frame.data(), c.valid);
        EXPECT_EQ(next_frame_offset(rules, frame.data(), c.valid, c.consumed), c.next)
            << c.valid << " " << c.consumed << " " << c.adts;
    }
    frame[0] = 0;  // no syncword at the start: what the decoder took
    const FrameRules rules = frame_rules_for(HEADER_ADTS, layout, frame.data(), 315);
    EXPECT_EQ(next_frame_offset(rules, frame.data(), 315, 314), 314u);
}

// adts_same_format compares the two fields in place: it must decide as the fields read
// through the header reader do, for headers of every layout whose other fields differ.
TEST(FrameRules, SameFormatAsTheHeaderFieldsTell)
{
    const Fields variants[] = {
        Fields{},
        Fields{0, true},
        Fields{1, false},
        Fields{0, false, 3, 0, 4, 2, false},
        Fields{0, true, 1, 3, 4, 2, false},
        Fields{1, false, 2, 2, 4, 2, true},
    };
    std::vector<Bytes> headers;
    for (const Fields& v : variants) {
        for (int sf = 0; sf < 16; ++sf) {
            for (int ch = 0; ch < 8; ++ch) {
                Fields f = v;
                f.sf_index = sf;
                f.channel_configuration = ch;
                Bytes b;
                adts_stream::append_frame(&b, f, 300 + uint32_t(sf * 8 + ch));
                b.resize(OSSEL_ADTS_HEADER_BYTES);
                headers.push_back(b);
            }
        }
    }
    Bytes no_sync = headers[5];
    no_sync[1] &= 0x0F;
    headers.push_back(no_sync);
    int same = 0;
    for (const Bytes& a : headers) {
        for (const Bytes& b : headers) {
            OsselAdtsHeader x{};
            OsselAdtsHeader y{};
            const bool expected = ossel_adts_read_header(a.data(), a.size(), false, &x) &&
                                  ossel_adts_read_header(b.data(), b.size(), false, &y) &&
                                  x.sampling_frequency_index == y.sampling_frequency_index &&
                                  x.channel_configuration == y.channel_configuration;
            ASSERT_EQ(adts_same_format(a.data(), b.data()), expected)
                << int(x.sampling_frequency_index) << "/" << int(x.channel_configuration) << " "
                << int(y.sampling_frequency_index) << "/" << int(y.channel_configuration);
            same += expected ? 1 : 0;
        }
    }
    // Each header agrees with the six of its format (its own included).
    EXPECT_EQ(same, 6 * 6 * 16 * 8);
}

Bytes adif_then_junk()
{
    Bytes b = adts_stream::junk(104);
    std::memcpy(b.data(), "ADIF", 4);
    return b;
}

TEST(StreamStart, FoundBehindJunkAndLyingTags)
{
    const Fields f;
    const Bytes audio = adts_stream::frames(f, std::vector<uint32_t>(12, 371));
    const Bytes two = adts_stream::frames(f, {371, 371});
    Bytes other = adts_stream::frames(Fields{0, false, 0, 1, 3, 2, true}, {371});  // 48 kHz
    struct Case {
        const char* name;
        Bytes data;
        StartRule rule;
        HeaderType type;
        size_t offset;
    };
    const Case cases[] = {
        {"frames at the start", audio, StartRule::FILE_START, HEADER_ADTS, 0},
        {"ADIF at the start", adif_then_junk(), StartRule::FILE_START, HEADER_ADIF, 0},
        {"one byte of junk", concat({adts_stream::junk(1), audio}), StartRule::FILE_START,
         HEADER_ADTS, 1},
        {"4000 bytes of junk", concat({adts_stream::junk(4000), audio}), StartRule::FILE_START,
         HEADER_ADTS, 4000},
        {"junk up to the search's last offset",
         concat({adts_stream::junk(STREAM_START_SEARCH_BYTES - 1), audio}), StartRule::FILE_START,
         HEADER_ADTS, STREAM_START_SEARCH_BYTES - 1},
        {"junk beyond the search: raw",
         concat({adts_stream::junk(STREAM_START_SEARCH_BYTES), audio}), StartRule::FILE_START,
         HEADER_RAW, 0},
        {"a tag of size 0 followed by its frames", concat({id3v2_tag(0, 2000), audio}),
         StartRule::FILE_START, HEADER_ADTS, 2010},
        {"a tag whose size byte is 0x80 or more (no tag)",
         concat({id3v2_tag(990, 1000, 0x85), audio}), StartRule::FILE_START, HEADER_ADTS, 1010},
        {"two frames that end the data behind junk", concat({adts_stream::junk(50), two}),
         StartRule::FILE_START, HEADER_ADTS, 50},
        {"one frame that ends the data behind junk: raw",
         concat({adts_stream::junk(50), Bytes(audio.begin(), audio.begin() + 371)}),
         StartRule::FILE_START, HEADER_RAW, 0},
        {"a frame that disagrees with the next one is passed over",
         concat({adts_stream::junk(10), Bytes(audio.begin(), audio.begin() + 371), other,
                 Bytes(audio.begin(), audio.begin() + 742)}),
         StartRule::FILE_START, HEADER_ADTS, 10 + 371 + 371},
        {"raw data with no syncword", adts_stream::junk(20000), StartRule::FILE_START, HEADER_RAW,
         0},
        {"a station joined inside a frame", Bytes(audio.begin() + 100, audio.end()),
         StartRule::JOINED_STREAM, HEADER_ADTS, 271},
        {"a station joined on a frame", audio, StartRule::JOINED_STREAM, HEADER_ADTS, 0},
    };
    for (const Case& c : cases) {
        const StreamStart s = find_stream_start(c.data.data(), c.data.size(), true, c.rule);
        EXPECT_EQ(s.type, c.type) << c.name;
        EXPECT_EQ(s.offset, c.offset) << c.name;
    }
    // A station's window ends inside the run: the frames seen so far count when more data
    // follows, not when the data ends there.
    const Bytes cut(audio.begin() + 100, audio.begin() + 900);
    EXPECT_EQ(find_stream_start(cut.data(), cut.size(), false, StartRule::JOINED_STREAM).offset,
              271u);
    EXPECT_EQ(find_stream_start(cut.data(), cut.size(), true, StartRule::JOINED_STREAM).type,
              HEADER_RAW);
    EXPECT_EQ(find_stream_start(nullptr, 0, true, StartRule::FILE_START).type, HEADER_RAW);
}

TEST(FrameRules, ResynchronisationAndTheEndOfTheData)
{
    const Fields f;
    const Bytes a = adts_stream::frames(f, {400, 400});
    const Bytes b = adts_stream::frames(f, {300, 300, 300});
    const Bytes stream = concat({a, adts_stream::junk(777), b});
    const FrameRules rules =
        frame_rules_for(HEADER_ADTS, OsselAdtsLayout::NO_EMPHASIS, stream.data(), stream.size());
    EXPECT_EQ(frame_rules_channel_configuration(rules), 2);
    struct Case {
        const char* name;
        size_t from;
        bool ends;
        size_t found;
    };
    const Case cases[] = {
        {"at a frame", 0, true, 0},
        {"a frame that runs into junk is passed over", 1, true, 800 + 777},
        {"the last frame ends the data", 800 + 777 + 301, true, 800 + 777 + 600},
        {"not judged while more data follows", 800 + 777 + 301, false, stream.size()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_next_frame(rules, stream.data(), stream.size(), c.from, c.ends), c.found)
            << c.name;
    }
    // A frame of another stream (another rate) is not plausible.
    Bytes other = adts_stream::frames(Fields{0, false, 0, 1, 3, 2, true}, {300, 300});
    EXPECT_FALSE(plausible_frame(rules, other.data(), other.size(), true));

    // Failed frames that are only the end of the data.
    struct End {
        const char* name;
        OsselError error;
        Bytes data;
        bool ends;
        bool quiet;
    };
    const Bytes frame = adts_stream::frames(f, {314});
    const End ends[] = {
        {"a tag's bytes within the syncword search", OsselError::NO_SYNCWORD,
         adts_stream::junk(128), true, true},
        {"junk longer than the search", OsselError::NO_SYNCWORD, adts_stream::junk(769), true,
         false},
        {"the data ends inside the frame", OsselError::DATA_EXHAUSTED, frame, true, true},
        {"a frame cut inside its first bytes (any error)", OsselError::SECTION_DATA,
         Bytes(frame.begin(), frame.begin() + 19), true, true},
        {"a frame cut at 199 of 314 bytes", OsselError::SPECTRAL_HUFFMAN,
         Bytes(frame.begin(), frame.begin() + 199), true, true},
        {"a whole frame that fails", OsselError::SECTION_DATA, frame, true, false},
        {"more data follows", OsselError::DATA_EXHAUSTED, frame, false, false},
        {"nothing left", OsselError::NO_SYNCWORD, Bytes{}, true, true},
    };
    for (const End& e : ends) {
        EXPECT_EQ(failure_is_end_of_data(rules, e.error, e.data.data(), e.data.size(), e.ends),
                  e.quiet)
            << e.name;
    }
    const FrameRules raw = frame_rules_for(HEADER_RAW, OsselAdtsLayout::EMPHASIS, nullptr, 0);
    EXPECT_FALSE(failure_is_end_of_data(raw, OsselError::SECTION_DATA, frame.data(), 19, true));
}

// Walks a stream through a frame window of the given geometry fed in pieces, the way the
// playback and the extended reader step over frames: at each frame the window must hold
// the reach (or the rest of the input), and the frames must be those of the whole input.
void walk_window(const Bytes& stream, uint32_t capacity, uint32_t reach, size_t piece,
                 bool buffered, const std::string& name)
{
    PieceSource src{&stream, 0, piece};
    std::vector<uint8_t> bytes(capacity + FRAME_WINDOW_PADDING, 0xEE);
    FrameWindow w;
    frame_window_init(&w, piece_source(&src, buffered), bytes.data(), capacity, reach, 0,
                      stream.size());
    frame_window_restart(&w, 0);
    const FrameRules rules =
        frame_rules_for(HEADER_ADTS, OsselAdtsLayout::NO_EMPHASIS, stream.data(), stream.size());
    size_t expected = 0;
    int frames = 0;
    for (;;) {
        frame_window_top_up(&w);
        const uint32_t valid = frame_window_valid(w);
        if (valid == 0) break;
        ASSERT_EQ(frame_window_offset(w), expected) << name << " frame " << frames;
        ASSERT_GE(valid, std::min<size_t>(reach, stream.size() - expected)) << name;
        ASSERT_EQ(std::memcmp(frame_window_next(w), stream.data() + expected, valid), 0) << name;
        for (uint32_t i = 0; i < FRAME_WINDOW_PADDING; ++i)
            ASSERT_EQ(w.bytes[w.fill + i], 0) << name;
        const uint32_t length = ossel_adts_frame_length(
            stream.data() + expected, size_t(stream.size() - expected), rules.layout);
        // The decoder's count is the header's for these frames; the rule must agree with it
        // over the window as over the whole input.
        ASSERT_EQ(next_frame_offset(rules, frame_window_next(w), valid, length),
                  next_frame_offset(rules, stream.data() + expected,
                                    size_t(stream.size() - expected), length))
            << name;
        frame_window_advance(&w, length);
        expected += length;
        ++frames;
    }
    EXPECT_EQ(expected, stream.size()) << name;
}

TEST(FrameWindow, EveryFrameLengthThroughTheWindowsOfPlaybackAndExtendedRead)
{
    // Frames of every length from the header's own to the longest, in a row: the window
    // moves, reads and stops at every possible place relative to a frame.
    std::vector<uint32_t> lengths;
    for (uint32_t n = 7; n <= OSSEL_ADTS_MAX_FRAME_BYTES; n += 1) lengths.push_back(n);
    const Bytes stream = adts_stream::frames(Fields{}, lengths);
    struct Geometry {
        const char* name;
        uint32_t capacity;
        uint32_t reach;
        size_t piece;
        bool buffered;
    };
    const Geometry geometries[] = {
        {"playback, a 128 KiB read buffer", 2 * FRAME_READER_REACH, FRAME_READER_REACH, 128 * 1024,
         true},
        {"playback, a network that trickles", 2 * FRAME_READER_REACH, FRAME_READER_REACH, 1000,
         true},
        {"playback of 16 channels", 2 * 768 * 16, 768 * 16, 4096, true},
        // A local file, read straight into a window of its 128 KiB buffer and a reach.
        {"playback, a local file read into the window", 128 * 1024 + FRAME_READER_REACH,
         FRAME_READER_REACH, 0, false},
        {"playback, a local file with a small buffer", 2 * FRAME_READER_REACH, FRAME_READER_REACH,
         0, false},
        {"extended read", 128 * 1024, 64 * 1024, 65536, true},
        {"ossel-decode", (1 << 20) + 256 * 1024, 256 * 1024, 0, false},
    };
    for (const Geometry& g : geometries) {
        walk_window(stream, g.capacity, g.reach, g.piece, g.buffered, g.name);
    }
}

// The real frames of tests/data padded to every length up to the longest, decoded through
// the playback's window in pieces and whole from memory: the same samples, frame by frame.
TEST(FrameWindow, DecodesTheSameOverTheWindowAsOverTheWholeInput)
{
    const Bytes own = adts_stream::read_file(OSSEL_TEST_DATA_DIR "/lc_stereo_8_frames.aac");
    ASSERT_GT(own.size(), 1000u) << "tests/data/lc_stereo_8_frames.aac is missing";
    uint32_t longest_own = 0;
    for (size_t p = 0; p + 7 <= own.size(); p += adts_stream::frame_length_at(&own[p])) {
        longest_own = std::max(longest_own, adts_stream::frame_length_at(&own[p]));
    }
    for (uint32_t length = longest_own; length < OSSEL_ADTS_MAX_FRAME_BYTES; length += 97) {
        const Bytes stream = adts_stream::padded(own, length);
        const auto decode_all = [&](bool windowed) {
            std::vector<std::vector<int16_t>> out;
            OsselDecoderHandle* h = ossel_decoder_open();
            PieceSource src{&stream, 0, 3000};
            std::vector<uint8_t> bytes(2 * FRAME_READER_REACH + FRAME_WINDOW_PADDING);
            FrameWindow w;
            if (windowed) {
                frame_window_init(&w, piece_source(&src, true), bytes.data(),
                                  2 * FRAME_READER_REACH, FRAME_READER_REACH, 0, stream.size());
                frame_window_restart(&w, 0);
            } else {
                Bytes copy = stream;
                copy.resize(stream.size() + FRAME_WINDOW_PADDING, 0);
                bytes = copy;
                frame_window_init_image(&w, bytes.data(), uint32_t(stream.size()));
            }
            uint32_t rate = 0;
            uint8_t channels = 0;
            EXPECT_EQ(ossel_decoder_init(h, frame_window_next(w), frame_window_valid(w), &rate,
                                         &channels),
                      0);
            const OsselStreamInfo info = ossel_decoder_get_stream_info(h);
            const FrameRules rules = frame_rules_for(HEADER_ADTS, info.adts_layout,
                                                     frame_window_next(w), frame_window_valid(w));
            for (;;) {
                frame_window_top_up(&w);
                const uint32_t valid = frame_window_valid(w);
                if (valid == 0) break;
                OsselFrameInfo fi{};
                const auto* pcm = static_cast<const int16_t*>(
                    ossel_decoder_decode(h, &fi, frame_window_next(w), valid));
                if (pcm == nullptr) {
                    out.push_back({int16_t(-1), int16_t(fi.error)});
                    break;
                }
                out.emplace_back(pcm, pcm + fi.samples);
                frame_window_advance(
                    &w, next_frame_offset(rules, frame_window_next(w), valid, fi.bytes_consumed));
            }
            ossel_decoder_close(h);
            return out;
        };
        const auto whole = decode_all(false);
        EXPECT_EQ(whole.size(), 8u) << length;
        EXPECT_EQ(decode_all(true), whole) << "frames padded to " << length;
    }
}

TEST(AdtsWalk, ScannerAndDecoderRules)
{
    // MPEG-2 first frame, then an MPEG-4 frame with emphasis: the scanner reads every
    // frame in the first frame's layout, the decoder each frame in its own.
    Bytes s = adts_stream::frames(Fields{1, false}, {200});
    adts_stream::append_frame(&s, Fields{0, true}, 300);
    AdtsWalk scanner = adts_walk_start(SCANNER_WALK, OsselAdtsLayout::EMPHASIS);
    AdtsWalk decoder = adts_walk_start(DECODER_WALK, OsselAdtsLayout::EMPHASIS);
    EXPECT_EQ(adts_walk_take(&scanner, s.data(), s.size(), nullptr), 200u);
    EXPECT_EQ(adts_walk_take(&decoder, s.data(), s.size(), nullptr), 200u);
    EXPECT_NE(adts_walk_take(&scanner, s.data() + 200, s.size() - 200, nullptr), 300u);
    EXPECT_EQ(adts_walk_take(&decoder, s.data() + 200, s.size() - 200, nullptr), 300u);
    // Layer 1: the scanner takes no such header, the decoder does.
    const Bytes layer1 = adts_stream::frames(Fields{0, false, 1}, {100});
    AdtsWalk w1 = adts_walk_start(SCANNER_WALK, OsselAdtsLayout::NO_EMPHASIS);
    AdtsWalk w2 = adts_walk_start(DECODER_WALK, OsselAdtsLayout::NO_EMPHASIS);
    EXPECT_EQ(adts_walk_take(&w1, layer1.data(), layer1.size(), nullptr), 0u);
    EXPECT_EQ(adts_walk_take(&w2, layer1.data(), layer1.size(), nullptr), 100u);
    // A frame shorter than its header ends a walk.
    const Bytes short_frame = adts_stream::frames(Fields{}, {7});
    Bytes zero = short_frame;
    zero[4] = 0;
    zero[5] = 0;
    EXPECT_EQ(adts_walk_take(&w2, zero.data(), zero.size(), nullptr), 0u);
    EXPECT_EQ(adts_walk_take(&w2, short_frame.data(), 6, nullptr), 0u);
}

namespace {

std::vector<uint32_t> header_fields(const OsselAdtsHeader& h)
{
    return {h.ID,
            h.layer,
            h.protection_absent,
            h.profile,
            h.sampling_frequency_index,
            h.private_bit,
            h.channel_configuration,
            h.original_copy,
            h.home,
            h.emphasis,
            h.copyright_identification_bit,
            h.copyright_identification_start,
            h.aac_frame_length,
            h.adts_buffer_fullness,
            h.number_of_raw_data_blocks_in_frame,
            h.crc_check,
            h.header_bits};
}

}  // namespace

TEST(AdtsWalk, TakesWhatTheDecodersHeaderReadingGives)
{
    // Headers of every bit pattern after the syncword, under both rules and layouts,
    // first frames of either ID, and every count of bytes held around the header's size:
    // the walk's length, fields and frame count are those of ossel_adts_read_header with
    // the emphasis field as the rule decides it.
    uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 23);
    };
    for (const AdtsWalkRule rule : {SCANNER_WALK, DECODER_WALK}) {
        for (const OsselAdtsLayout layout :
             {OsselAdtsLayout::EMPHASIS, OsselAdtsLayout::NO_EMPHASIS}) {
            for (const int first_id : {0, 1}) {
                AdtsWalk walk = adts_walk_start(rule, layout);
                const bool first_emphasis = first_id == 0 && layout == OsselAdtsLayout::EMPHASIS;
                const Bytes first = adts_stream::frames(Fields{first_id, first_emphasis}, {100});
                ASSERT_EQ(adts_walk_take(&walk, first.data(), first.size(), nullptr), 100u);
                for (int i = 0; i < 20000; ++i) {
                    uint8_t h[10];
                    for (uint8_t& b : h) b = next();
                    h[0] = 0xFF;
                    h[1] = uint8_t(h[1] | (i % 7 == 0 ? 0x00 : 0xF0));  // some without a syncword
                    const size_t n = 5 + size_t(i % 7);
                    const bool id0 = (walk.first_id == 0 || !rule.layout_from_first_frame) &&
                                     (rule.layout_from_first_frame || (h[1] & 0x08) == 0);
                    const bool emphasis = id0 && layout == OsselAdtsLayout::EMPHASIS;
                    OsselAdtsHeader want{};
                    const bool sync = ossel_adts_read_header(h, n, emphasis, &want);
                    const bool taken = n >= OSSEL_ADTS_HEADER_BYTES && sync &&
                                       (!rule.require_layer_zero || want.layer == 0) &&
                                       want.aac_frame_length >= OSSEL_ADTS_HEADER_BYTES;
                    const uint32_t frames = walk.frames;
                    OsselAdtsHeader got{};
                    const uint32_t length = adts_walk_take(&walk, h, n, &got);
                    ASSERT_EQ(length, taken ? want.aac_frame_length : 0u) << i;
                    ASSERT_EQ(walk.frames, frames + (taken ? 1 : 0)) << i;
                    if (taken) {
                        ASSERT_EQ(header_fields(got), header_fields(want)) << i;
                    }
                    ASSERT_EQ(adts_walk_take(&walk, h, n, nullptr), length) << i;
                }
            }
        }
    }
}

TEST(AdtsWalk, ExtendedReadSizes)
{
    const Fields f;
    const Bytes whole = adts_stream::frames(f, {400, 371, 8191, 7, 512});
    struct Case {
        const char* name;
        Bytes data;
        uint64_t audio_end;
        int64_t frames;
    };
    const Case cases[] = {
        {"a chain that ends with the audio", whole, whole.size(), 5},
        {"the audio ends inside a frame", whole, whole.size() - 1, -1},
        {"the audio ends before a whole header", whole, 400 + 371 + 8191 + 7 + 3, -1},
        {"junk in the chain",
         concat({Bytes(whole.begin(), whole.begin() + 771), adts_stream::junk(20)}), 771 + 20, -1},
        {"the data ends before the audio", Bytes(whole.begin(), whole.begin() + 771), 900, -1},
        {"no audio", Bytes{}, 0, 0},
        {"one frame", adts_stream::frames(f, {300}), 300, 1},
    };
    for (const Case& c : cases) {
        MemoryCursor cursor;
        const ByteSource src = make_memory_source(&cursor, c.data.data(), c.data.size());
        EXPECT_EQ(count_adts_frames(src, 0, c.audio_end, OsselAdtsLayout::NO_EMPHASIS), c.frames)
            << c.name;
    }
}

TEST(AudioSpan, TheTagsAroundTheAudioFromEverySource)
{
    const Bytes audio = adts_stream::frames(Fields{}, {400, 400, 400});
    Bytes id3v1(128, ' ');
    std::memcpy(id3v1.data(), "TAG", 3);
    const Bytes file = concat({id3v2_tag(990, 990), audio, id3v1});
    // From memory (random access): both tags.
    MemoryCursor cursor;
    const AudioSpan m = find_audio_span(make_memory_source(&cursor, file.data(), file.size()));
    EXPECT_EQ(m.start, 1000u);
    EXPECT_EQ(m.end, 1000u + 1200u);
    // A forward-only source (a pipe, an HTTP body): the leading tags; the trailing ones
    // are found in the window's last bytes once the data ends.
    PieceSource src{&file, 0, 777};
    const ByteSource forward = piece_source(&src, false);
    const AudioSpan p = find_audio_span(forward);
    EXPECT_EQ(p.start, 1000u);
    EXPECT_EQ(p.end, FRAME_READER_UNKNOWN);
    std::vector<uint8_t> bytes(64 * 1024 + FRAME_WINDOW_PADDING);
    FrameWindow w;
    frame_window_init(&w, forward, bytes.data(), 64 * 1024, FRAME_READER_REACH, p.start, p.end);
    w.tags_at_end = true;
    frame_window_take(&w, p.tags.after, p.tags.after_count);
    frame_window_top_up(&w);
    EXPECT_TRUE(w.input_ended);
    EXPECT_EQ(w.audio_end, 2200u);
    EXPECT_EQ(frame_window_valid(w), 1200u);
    EXPECT_EQ(std::memcmp(frame_window_next(w), audio.data(), audio.size()), 0);
    // Nothing but tags.
    const Bytes tags_only = concat({id3v2_tag(90, 90), id3v1});
    const AudioSpan t =
        find_audio_span(make_memory_source(&cursor, tags_only.data(), tags_only.size()));
    EXPECT_EQ(t.start, 100u);
    EXPECT_EQ(t.end, 100u);
}

}  // namespace
