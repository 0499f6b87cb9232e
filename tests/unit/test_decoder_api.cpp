// Handle lifecycle, configuration, error texts and stream recognition by decoder_init.
#include <gtest/gtest.h>
#include <ossel/decoder.h>

#include <cstring>
#include <string>
#include <vector>

#include "bit_writer.h"

namespace {

// Opens a handle when constructed and closes it when the scope ends, so a test that leaves early
// through a failed ASSERT still releases it. Keep it as a local and do not copy it: each copy's
// destructor would close the same handle.
struct Decoder {
    OsselDecoderHandle* h = ossel_decoder_open();
    ~Decoder() { ossel_decoder_close(h); }
};

// An ADTS header without CRC; layout chooses whether MPEG-4 headers carry emphasis.
std::vector<uint8_t> adts_header(int id, int profile, int sf_index, int channel_config,
                                 uint32_t frame_length, bool emphasis,
                                 uint32_t buffer_fullness = 0x7FF)
{
    // The fields before the emphasis bits fill bits 0 to 27, so the frame length starts at bit 30
    // without emphasis and at bit 32 with it. The header then takes 56 bits (7 bytes) or 58 bits,
    // padded to 8 bytes.
    BitWriter w;
    w.put_bits(0xFFF, 12);
    w.put_bits(id, 1);
    w.put_bits(0, 2);
    w.put_bits(1, 1);  // protection_absent
    w.put_bits(profile, 2);
    w.put_bits(sf_index, 4);
    w.put_bits(0, 1);
    w.put_bits(channel_config, 3);
    w.put_bits(0, 2);
    // The two emphasis bits are written only for id 0 (MPEG-4); with id 1 the argument has no
    // effect and the header keeps its 7 bytes.
    if (id == 0 && emphasis) w.put_bits(0, 2);
    w.put_bits(0, 2);
    w.put_bits(frame_length, 13);
    w.put_bits(buffer_fullness, 11);
    w.put_bits(0, 2);
    w.align();
    return w.bytes();
}

// Frames of one size and a buffer fullness below 512, as a constant-rate encoder writes
// them: read two bits late, the length 256 is 1024 and lands on every fourth frame.
std::vector<uint8_t> constant_adts_stream(int frames, bool emphasis)
{
    std::vector<uint8_t> out;
    for (int i = 0; i < frames; ++i) {
        auto frame = adts_header(0, 1, 3, 2, 256, emphasis, 0x100);
        // The length field counts the header too, so padding the frame to exactly 256 bytes puts
        // the next syncword where the chain expects it. With 40 frames, the misread length of 1024
        // also meets a header at each step: 10 hits against 40 for the true length.
        frame.resize(256, 0);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

// A chain of ADTS frames of the given sizes whose payload is zero bytes.
std::vector<uint8_t> adts_stream(std::initializer_list<uint32_t> sizes, bool emphasis, int id = 0)
{
    std::vector<uint8_t> out;
    for (uint32_t size : sizes) {
        // The fullness stays at its default of all ones here, so a length read two bits late takes
        // two set bits at its end: 100 becomes 100 * 4 + 3 = 403, which leads to no header. That
        // makes these streams unambiguous, unlike the constant-rate ones.
        auto frame = adts_header(id, 1, 4, 2, size, emphasis);
        frame.resize(size, 0);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

}  // namespace

TEST(DecoderApi, DefaultsAndConfiguration)
{
    Decoder d;
    ASSERT_NE(d.h, nullptr);
    OsselDecoderConfiguration* config = ossel_decoder_get_configuration(d.h);
    EXPECT_EQ(config->output_format, OsselOutputFormat::S16);
    EXPECT_EQ(config->default_object_type, OsselObjectType::MAIN);
    EXPECT_EQ(config->default_sample_rate, 44100u);
    EXPECT_EQ(config->channel_configuration, 1);

    // The edits are made on a local copy, so they can reach the handle only through the setter.
    // The setter takes values without judging them: it returns 1 for object type 2, which
    // ossel_object_type_supported rejects. An unusable type is refused later, by
    // ossel_decoder_init.
    OsselDecoderConfiguration changed = *config;
    changed.output_format = OsselOutputFormat(9);
    changed.default_object_type = OsselObjectType(2);
    EXPECT_EQ(ossel_decoder_set_configuration(d.h, &changed), 1);
    EXPECT_EQ(ossel_decoder_get_configuration(d.h)->output_format, OsselOutputFormat(9));
    EXPECT_EQ(ossel_decoder_get_configuration(d.h)->default_object_type, OsselObjectType(2));
    ossel_decoder_close(nullptr);  // ignored
}

TEST(DecoderApi, SampleRateIndexAndObjectTypes)
{
    // Any rate maps to the nearest usable index by thresholds, not by exact match. The pairs
    // 46008/46009 and 9391/9390 sit on either side of a threshold, while 200000 and 0 show that
    // rates outside the table end at the first and last index.
    const std::pair<uint32_t, uint8_t> rates[] = {{96000, 0}, {200000, 0}, {48000, 3}, {44100, 4},
                                                  {46008, 4}, {46009, 3},  {45000, 4}, {8000, 11},
                                                  {0, 11},    {9391, 10},  {9390, 11}};
    for (auto [rate, index] : rates) EXPECT_EQ(ossel_sample_rate_to_index(rate), index) << rate;
    for (int t : {0, 1, 3, 5, 17, 19, 23, 29}) {
        EXPECT_TRUE(ossel_object_type_supported(OsselObjectType(t))) << t;
    }
    for (int t : {2, 4, 6, 18, 22, 28, 30, 255}) {
        EXPECT_FALSE(ossel_object_type_supported(OsselObjectType(t))) << t;
    }
}

TEST(DecoderApi, ErrorMessages)
{
    EXPECT_STREQ(ossel_error_message(OsselError(0)), "No error");
    EXPECT_STREQ(ossel_error_message(OsselError(5)), "Unable to find ADTS syncword");
    EXPECT_STREQ(ossel_error_message(OsselError(8)),
                 "Bit error in error resilient scalefactor decoding");
    EXPECT_STREQ(ossel_error_message(OsselError(11)), "Non existent huffman codebook number found");
    // Every code up to the last has a text of its own; above it a fixed one.
    std::vector<std::string> seen;
    // Includes LAST itself and compares each text with all earlier ones, so a new code that has no
    // text, or that shares one with another code, fails here.
    for (int code = 0; code <= int(OsselError::LAST); ++code) {
        const std::string text = ossel_error_message(OsselError(code));
        EXPECT_NE(text, "Unknown error");
        for (const auto& other : seen) EXPECT_NE(text, other);
        seen.push_back(text);
    }
    // Guards the other direction: a text added for a new code without moving LAST makes this line
    // fail.
    EXPECT_STREQ(ossel_error_message(OsselError(int(OsselError::LAST) + 1)), "Unknown error");
    EXPECT_STREQ(ossel_error_message(OsselError(255)), "Unknown error");
}

TEST(DecoderInit, AdtsHeaders)
{
    struct Case {
        int id, sf_index, channel_config;
        uint32_t rate;
        uint8_t channels;
    } cases[] = {
        {0, 4, 2, 44100, 2}, {1, 4, 2, 44100, 2}, {0, 3, 7, 48000, 2},
        {0, 11, 0, 8000, 0}, {1, 0, 6, 96000, 6},
    };
    // Rate and channel configuration lie before bit 28, ahead of the optional emphasis, so these
    // expectations hold whichever layout is chosen. A lone 7-byte header is enough; no payload has
    // to follow.
    for (const auto& c : cases) {
        Decoder d;
        auto bytes = adts_header(c.id, 1, c.sf_index, c.channel_config, 7, false);
        uint32_t rate = 0;
        // Starts at a value no case expects, so the case with configuration 0 passes only if
        // decoder_init really writes the 0.
        uint8_t channels = 99;
        // The result is 0 for ADTS because nothing has to be skipped: each frame carries its
        // header and is decoded from its syncword. For ADIF the result is the length of the
        // header.
        EXPECT_EQ(ossel_decoder_init(d.h, bytes.data(), bytes.size(), &rate, &channels), 0);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(channels, c.channels);
        const OsselStreamInfo info = ossel_decoder_get_stream_info(d.h);
        EXPECT_EQ(info.adts_header_present, 1);
        EXPECT_EQ(info.object_type, OsselObjectType::LC);
        EXPECT_EQ(info.frame_length, 1024);
    }
    // The classic first bytes: MPEG-4, no CRC, LC, 44.1 kHz, two channels.
    Decoder d;
    // 0x50 is 01 0100 0 0: profile 1, frequency index 4, the private bit and the top bit of the
    // channel configuration. The leading 10 of 0x80 completes that configuration as 2. Four bytes
    // thus hold all that is reported, though the frame length is cut off.
    const uint8_t start[] = {0xFF, 0xF1, 0x50, 0x80};
    uint32_t rate = 0;
    uint8_t channels = 0;
    EXPECT_EQ(ossel_decoder_init(d.h, start, sizeof start, &rate, &channels), 0);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(channels, 2);
}

TEST(DecoderInit, RefusesUnsupportedStreams)
{
    // SSR profile, and reserved sampling frequency indices.
    for (auto [profile, sf_index] : {std::pair{2, 4}, std::pair{1, 12}, std::pair{1, 15}}) {
        Decoder d;
        auto bytes = adts_header(0, profile, sf_index, 2, 7, false);
        // Starts at 1 so that the 0 expected for a reserved index must have been written by the
        // failing call.
        uint32_t rate = 1;
        uint8_t channels = 0;
        EXPECT_EQ(ossel_decoder_init(d.h, bytes.data(), bytes.size(), &rate, &channels), -1);
        if (sf_index >= 12) {
            EXPECT_EQ(rate, 0u);
        }
        OsselFrameInfo info;
        // A refused decoder_init leaves the handle open but unusable: decoding gives no samples
        // and reports the reason in info, which the call fills in even when it returns null.
        EXPECT_EQ(ossel_decoder_decode(d.h, &info, bytes.data(), bytes.size()), nullptr);
        EXPECT_EQ(info.error, OsselError::NOT_INITIALISED);
    }
}

TEST(DecoderInit, HeaderlessStreamsUseTheConfiguration)
{
    struct Case {
        uint32_t configured_rate;
        OsselObjectType object_type;
        int32_t result;
        uint32_t rate;
        uint16_t frame_length;
    } cases[] = {
        {44100, OsselObjectType::MAIN, 0, 44100, 1024},
        {47000, OsselObjectType::LC, 0, 48000, 1024},
        {48000, OsselObjectType::LD, 0, 48000, 512},
        {44100, OsselObjectType::SSR, -1, 44100, 1024},
    };
    const uint8_t other[] = {0x12, 0x34, 0x56, 0x78};
    for (const auto& c : cases) {
        // Both ways of having no header must behave alike: a null buffer, even when passed with a
        // nonzero size, and four bytes that begin with neither a syncword nor "ADIF".
        for (bool null_buffer : {true, false}) {
            Decoder d;
            OsselDecoderConfiguration config = *ossel_decoder_get_configuration(d.h);
            config.default_sample_rate = c.configured_rate;
            config.default_object_type = c.object_type;
            ossel_decoder_set_configuration(d.h, &config);
            uint32_t rate = 0;
            uint8_t channels = 0;
            EXPECT_EQ(ossel_decoder_init(d.h, null_buffer ? nullptr : other, sizeof other, &rate,
                                         &channels),
                      c.result);
            // Also checked for the refused SSR case: rate, channels and frame length are reported
            // although the result is -1. The configured 47000 comes back as 48000, since the rate
            // is first mapped to index 3 and then read from the table.
            EXPECT_EQ(rate, c.rate);
            EXPECT_EQ(channels, 1);
            EXPECT_EQ(ossel_decoder_get_stream_info(d.h).frame_length, c.frame_length);
            EXPECT_EQ(ossel_decoder_get_stream_info(d.h).adts_header_present, 0);
        }
    }
}

TEST(DecoderInit, AdifTakesTheLastProgramConfig)
{
    BitWriter w;
    for (char c : std::string("ADIF")) w.put_bits(uint8_t(c), 8);
    w.put_bits(0, 1);  // copyright_id_present
    w.put_bits(0, 2);  // original_copy, home
    w.put_bits(0, 1);  // bitstream_type: constant rate, buffer fullness ahead of each PCE
    w.put_bits(128000, 23);
    // The field holds the number of PCEs minus one, so 1 announces two here and 0 announces one in
    // the next test.
    w.put_bits(1, 4);  // two PCEs
    w.put_bits(0, 20);
    write_pce(w, 1, 4, 1, 0, 0, 0, "");  // stereo, 44.1 kHz
    w.put_bits(0, 20);
    write_pce(w, 1, 3, 0, 1, 0, 0, "x");  // mono, 48 kHz
    w.align();
    // Taken before the 16 zero bytes are added, so the result must be the length of the header and
    // not the size of the buffer.
    const size_t header_bytes = w.bytes().size();
    auto bytes = w.bytes();
    bytes.resize(bytes.size() + 16, 0);

    Decoder d;
    uint32_t rate = 0;
    uint8_t channels = 0;
    EXPECT_EQ(ossel_decoder_init(d.h, bytes.data(), bytes.size(), &rate, &channels),
              int32_t(header_bytes));
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(ossel_decoder_get_stream_info(d.h).adif_header_present, 1);
    EXPECT_EQ(ossel_decoder_get_stream_info(d.h).object_type, OsselObjectType::LC);
}

TEST(DecoderInit, AdifLengthAndChannelCount)
{
    // copyright id, variable rate, one PCE with a CPE, an SCE, an LFE and a coupling
    // element: 2 + 1 + 1 + 2 channels.
    BitWriter w;
    for (char c : std::string("ADIF")) w.put_bits(uint8_t(c), 8);
    w.put_bits(1, 1);
    for (int i = 0; i < 9; ++i) w.put_bits(0x41, 8);
    w.put_bits(0, 2);
    w.put_bits(1, 1);  // bitstream_type: variable rate, no buffer fullness
    w.put_bits(96000, 23);
    w.put_bits(0, 4);
    write_pce(w, 1, 4, 1, 1, 1, 1, "");
    // Counted before the padding to a whole byte, as the expected result rounds up: 161 bits would
    // give (161 + 7) / 8 = 21 bytes.
    const uint32_t bits = w.bit_count;
    auto bytes = w.bytes();
    bytes.resize(bytes.size() + 8, 0);
    Decoder d;
    uint32_t rate = 0;
    uint8_t channels = 0;
    EXPECT_EQ(ossel_decoder_init(d.h, bytes.data(), bytes.size(), &rate, &channels),
              int32_t((bits + 7) / 8));
    EXPECT_EQ(channels, 6);
    EXPECT_EQ(rate, 44100u);

    // A header cut short cannot be trusted.
    Decoder cut;
    // The fields ahead of the PCE take 135 bits and 20 bytes hold 160, so the cut leaves only the
    // first 25 bits of the PCE.
    EXPECT_EQ(ossel_decoder_init(cut.h, bytes.data(), 20, &rate, &channels), -1);
}

std::vector<uint8_t> cut(std::vector<uint8_t> data, size_t length)
{
    data.resize(length);
    return data;
}

std::vector<uint8_t> with_junk_after(std::vector<uint8_t> data, size_t pos)
{
    // The position should be a frame boundary: 220 is 100 + 120, the end of the second frame, so
    // the chain breaks exactly where a third header was due.
    data.insert(data.begin() + long(pos), {0x12, 0x34, 0x56});
    return data;
}

TEST(OsselAdtsLayout, DecidedByTheFrameChain)
{
    // A layout is accepted when its lengths lead to further headers or exactly to the end of the
    // data. Cuts at 224 and 222 leave 4 and 2 bytes of the third header, so the first two frames
    // must decide. Where nothing can be followed, as with a length of 300 in a 7-byte buffer, the
    // answer is EMPHASIS, even though that header was written without it.
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        OsselAdtsLayout layout;
    } cases[] = {
        {"current encoders", adts_stream({100, 120, 90}, false), OsselAdtsLayout::NO_EMPHASIS},
        {"older encoders", adts_stream({100, 120, 90}, true), OsselAdtsLayout::EMPHASIS},
        {"single frame to the end", adts_stream({100}, false), OsselAdtsLayout::NO_EMPHASIS},
        {"cut inside a header", cut(adts_stream({100, 120, 90}, false), 224),
         OsselAdtsLayout::NO_EMPHASIS},
        {"junk between frames", with_junk_after(adts_stream({100, 120, 90}, false), 220),
         OsselAdtsLayout::NO_EMPHASIS},
        {"older encoders, cut", cut(adts_stream({100, 120, 90}, true), 222),
         OsselAdtsLayout::EMPHASIS},
        {"MPEG-2", adts_stream({100, 120}, false, 1), OsselAdtsLayout::EMPHASIS},
        {"constant frames a misread length also chains", constant_adts_stream(40, false),
         OsselAdtsLayout::NO_EMPHASIS},
        {"constant frames, older encoders", constant_adts_stream(40, true),
         OsselAdtsLayout::EMPHASIS},
        {"too short to tell", adts_header(0, 1, 4, 2, 300, false), OsselAdtsLayout::EMPHASIS},
        {"no header", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, OsselAdtsLayout::EMPHASIS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ossel_adts_detect_layout(c.data.data(), c.data.size()), c.layout) << c.name;
    }
    EXPECT_EQ(ossel_adts_detect_layout(nullptr, 0), OsselAdtsLayout::EMPHASIS);

    // The frame length under each layout.
    const auto without = adts_header(0, 1, 4, 2, 0x1ABC, false);
    // 0x1ABC uses the top bit of the 13-bit field and has a mixed pattern, so a shifted reading
    // cannot pass: the header without emphasis, read two bits late, would give 0xAF3.
    const auto with = adts_header(0, 1, 4, 2, 0x1ABC, true);
    EXPECT_EQ(ossel_adts_frame_length(without.data(), without.size(), OsselAdtsLayout::NO_EMPHASIS),
              0x1ABCu);
    EXPECT_EQ(ossel_adts_frame_length(with.data(), with.size(), OsselAdtsLayout::EMPHASIS),
              0x1ABCu);
    // The emphasis layout applies to MPEG-4 headers only; an MPEG-2 header under it still has its
    // length at bit 30.
    const auto mpeg2 = adts_header(1, 1, 4, 2, 0x0123, false);
    EXPECT_EQ(ossel_adts_frame_length(mpeg2.data(), mpeg2.size(), OsselAdtsLayout::EMPHASIS),
              0x0123u);
    // Six bytes do contain the length, which ends at bit 42, but a buffer shorter than the 7-byte
    // header gives 0.
    EXPECT_EQ(ossel_adts_frame_length(without.data(), 6, OsselAdtsLayout::NO_EMPHASIS), 0u);

    // decoder_init keeps the decision for the stream.
    Decoder d;
    auto stream = adts_stream({100, 120, 90}, false);
    uint32_t rate = 0;
    uint8_t channels = 0;
    ASSERT_EQ(ossel_decoder_init(d.h, stream.data(), stream.size(), &rate, &channels), 0);
    EXPECT_EQ(ossel_decoder_get_stream_info(d.h).adts_layout, OsselAdtsLayout::NO_EMPHASIS);
}

// A silent frame of a headerless stream: one single channel element, long window, no
// coded bands; object type 23 frames carry no id_syn_ele and no ID_END.
std::vector<uint8_t> silent_frame(OsselObjectType object_type)
{
    BitWriter w;
    if (object_type != OsselObjectType::LD) w.put_bits(0, 3);  // ID_SCE
    w.put_bits(0, 4);                                          // element_instance_tag
    w.put_bits(100, 8);                                        // global_gain
    // With max_sfb 0 there are no sections, scalefactors or spectral data, so the three flags
    // follow directly. The frame is 32 bits long, or 26 padded to 32 for LD.
    w.put_bits(0, 1 + 2 + 1 + 6 + 1);  // ics_info: long, sine, max_sfb 0, no prediction
    w.put_bits(0, 3);                  // pulse, tns, gain control
    if (object_type != OsselObjectType::LD) w.put_bits(7, 3);  // ID_END
    w.align();
    return w.bytes();
}

// The per-channel buffers are sized by the first stream's frame length, so a second
// decoder_init is refused and the handle goes on with its first stream, in both orders.
TEST(DecoderInit, SecondCallIsRefused)
{
    for (auto [first, second] : {std::pair{OsselObjectType::LC, OsselObjectType::LD},
                                 std::pair{OsselObjectType::LD, OsselObjectType::LC}}) {
        SCOPED_TRACE(first == OsselObjectType::LC ? "LC then LD" : "LD then LC");
        const uint16_t length = first == OsselObjectType::LD ? 512 : 1024;
        Decoder d;
        OsselDecoderConfiguration config = *ossel_decoder_get_configuration(d.h);
        config.default_object_type = first;
        ossel_decoder_set_configuration(d.h, &config);
        uint32_t rate = 0;
        uint8_t channels = 0;
        ASSERT_EQ(ossel_decoder_init(d.h, nullptr, 0, &rate, &channels), 0);
        const auto frame = silent_frame(first);
        OsselFrameInfo info;
        // Only the pointer is checked, as a fresh handle's first frame may carry no samples; the
        // counts are checked on the frames that follow.
        ASSERT_NE(ossel_decoder_decode(d.h, &info, frame.data(), frame.size()), nullptr);

        config.default_object_type = second;
        // The rate changes along with the object type, so a refused call that still stored part of
        // the new setup would show up: 8000 would turn sf_index from 4 into 11.
        config.default_sample_rate = 8000;
        ossel_decoder_set_configuration(d.h, &config);
        rate = 0;
        EXPECT_EQ(ossel_decoder_init(d.h, nullptr, 0, &rate, &channels), -1);
        const OsselStreamInfo info_after = ossel_decoder_get_stream_info(d.h);
        EXPECT_EQ(info_after.object_type, first);
        EXPECT_EQ(info_after.frame_length, length);
        EXPECT_EQ(info_after.sf_index, 4);

        // Frames of the first stream still decode; frames of the second are read as the
        // first stream's syntax and stay inside the buffers (the sanitizer build checks).
        for (int i = 0; i < 3; ++i) {
            ASSERT_NE(ossel_decoder_decode(d.h, &info, frame.data(), frame.size()), nullptr);
            EXPECT_EQ(info.samples, length);
        }
        const auto other = silent_frame(second);
        // The result is left open, since the other syntax is off by the 3 bits of id_syn_ele and
        // may well give an error. What counts is that the next frame of the first stream decodes
        // at full length.
        ossel_decoder_decode(d.h, &info, other.data(), other.size());
        ASSERT_NE(ossel_decoder_decode(d.h, &info, frame.data(), frame.size()), nullptr);
        EXPECT_EQ(info.samples, length);
    }
    // A handle whose first decoder_init failed is not initialised by a second one either.
    Decoder d;
    OsselDecoderConfiguration config = *ossel_decoder_get_configuration(d.h);
    config.default_object_type = OsselObjectType::SSR;
    ossel_decoder_set_configuration(d.h, &config);
    uint32_t rate = 0;
    uint8_t channels = 0;
    EXPECT_EQ(ossel_decoder_init(d.h, nullptr, 0, &rate, &channels), -1);
    // LC is a supported type, so the second refusal comes from the handle having been through
    // decoder_init already and not from the configuration. A caller has to open a new handle to
    // try again.
    config.default_object_type = OsselObjectType::LC;
    ossel_decoder_set_configuration(d.h, &config);
    EXPECT_EQ(ossel_decoder_init(d.h, nullptr, 0, &rate, &channels), -1);
    OsselFrameInfo info;
    const auto frame = silent_frame(OsselObjectType::LC);
    EXPECT_EQ(ossel_decoder_decode(d.h, &info, frame.data(), frame.size()), nullptr);
    EXPECT_EQ(info.error, OsselError::NOT_INITIALISED);
}
