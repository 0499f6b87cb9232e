// The playback thread's per-frame arithmetic and the small module operations: 24/32-bit
// conversion, seek table lookup, speaker order, bitrate display, output room, claims.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/module/module.h"
#include "plugin/playback/playback_state.h"
#include "plugin/playback/playback_thread.h"
#include "test_support.h"

// The visualisation byte is the sample's most significant byte with its top bit flipped, which
// turns signed into unsigned. For 24-bit 0x00123456 that byte is 0x12, giving 0x92; for 32-bit
// 0x7FFFFF00 it is 0x7F, giving 0xFF.
TEST(WideSamples, PackedBytesAndVisualisationBytes)
{
    struct Case {
        int bits;
        // A 32-bit sample fills the word. A 24-bit one sits in the low three bytes, sign-extended,
        // so the most negative value is 0xFF800000 and packs little-endian as 00 00 80.
        uint32_t word;
        std::vector<uint8_t> packed;  // 24-bit only
        uint8_t vis;
    };
    const Case cases[] = {
        {32, 0x7FFFFF00u, {}, 0xFF},
        {32, 0x80000000u, {}, 0x00},
        {32, 0x00000000u, {}, 0x80},
        {32, 0xFFFFFFFFu, {}, 0x7F},
        {24, 0xFF800000u, {0x00, 0x00, 0x80}, 0x00},
        {24, 0x007FFFFFu, {0xFF, 0xFF, 0x7F}, 0xFF},
        {24, 0x00123456u, {0x56, 0x34, 0x12}, 0x92},
        {24, 0xFFFFFFFFu, {0xFF, 0xFF, 0xFF}, 0x7F},
    };
    for (const Case& c : cases) {
        // Two samples: the case's word after a zero, so offsets are checked too.
        const int32_t words[2] = {0, int32_t(c.word)};
        // No expected byte is 0xEE, so one that the conversion fails to write shows up as a
        // mismatch.
        uint8_t pack[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        uint8_t vis[2] = {0xEE, 0xEE};
        // The 2 counts samples, not bytes. The 32-bit cases pass a null pack pointer, because only
        // the 24-bit ones produce packed output.
        convert_wide_samples(words, 2, c.bits, c.bits == 24 ? pack : nullptr, vis);
        EXPECT_EQ(vis[0], 0x80);
        EXPECT_EQ(vis[1], c.vis) << std::hex << c.word;
        if (c.bits == 24) {
            EXPECT_EQ(std::vector<uint8_t>(pack, pack + 3), (std::vector<uint8_t>{0, 0, 0}));
            EXPECT_EQ(std::vector<uint8_t>(pack + 3, pack + 6), c.packed) << std::hex << c.word;
        }
    }
}

// Entries are one second apart, so 12000 ms gives index 12. Times past the end take the last
// entry, negative times take entry 0, and an empty table gives -1.
TEST(SeekTable, IndexIsClampedToTheTable)
{
    struct Case {
        int time_ms;
        int count;
        int index;
    };
    const Case cases[] = {
        {12000, 101, 12},   {0, 101, 0},   {100000, 101, 100}, {101000, 101, 100},
        {500000, 101, 100}, {-1000, 5, 0}, {3000, 1, 0},       {1000, 0, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(seek_table_index(c.time_ms, c.count), c.index) << c.time_ms << " " << c.count;
    }
}

TEST(SpeakerOrder, FivePointOneGoesToTheStandardOrder)
{
    // Element order C, L, R, Ls, Rs, LFE becomes L, R, C, LFE, Ls, Rs: the order playback
    // and extended read hand the decoder, which takes the channels in it as it converts
    // them (the host tests compare the output with ossel-decode's).
    uint8_t order[6];
    // This has to be an assertion that stops the test, since order is uninitialised until the call
    // fills it.
    ASSERT_NE(ossel_speaker_order(6, 6, order), 0u);
    // Each position is an output channel and its value is the element channel to take: output 0
    // (L) comes from element 1, and output 3 (LFE) from element 5.
    const uint8_t expected[6] = {1, 2, 0, 5, 3, 4};
    EXPECT_EQ(std::memcmp(order, expected, 6), 0);
    OsselDecoderHandle* h = ossel_decoder_open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ossel_decoder_set_channel_order(h, order, 6), 1);
    ossel_decoder_close(h);
}

TEST(PlaybackArithmetic, BitrateDisplayRoomAndAdvance)
{
    // 43 frames of 371 bytes are 15953 bytes, or 127624 bits; the display drops the fraction and
    // shows 127.
    EXPECT_EQ(bitrate_display_kbps(43 * 371, 43), 127);
    EXPECT_EQ(bitrate_display_kbps(0, 0), 0);
    // Room is samples times channels times bytes per sample, 1024 * 2 * 2 = 4096 here. A true
    // third argument doubles it.
    EXPECT_EQ(output_room_needed(16, 2, false), 4096);
    EXPECT_EQ(output_room_needed(16, 2, true), 8192);
    EXPECT_EQ(output_room_needed(24, 2, false), 6144);
    EXPECT_EQ(output_room_needed(32, 6, false), 24576);
    // 1024 samples at 44100 Hz last 23.2 ms, cut to whole milliseconds. A rate of 0 must give 0
    // instead of dividing by it.
    EXPECT_EQ(frame_advance_ms(44100), 23);
    EXPECT_EQ(frame_advance_ms(48000), 21);
    EXPECT_EQ(frame_advance_ms(8000), 128);
    EXPECT_EQ(frame_advance_ms(0), 0);
    // HE-AAC frames of 2048 samples: twice the room and time, half the bitrate per byte.
    EXPECT_EQ(bitrate_display_kbps(43 * 371, 43, HE_AAC_FRAME_SAMPLES), 63);
    EXPECT_EQ(output_room_needed(16, 2, false, HE_AAC_FRAME_SAMPLES), 8192);
    EXPECT_EQ(output_room_needed(16, 2, true, HE_AAC_FRAME_SAMPLES), 16384);
    EXPECT_EQ(output_room_needed(32, 2, false, HE_AAC_FRAME_SAMPLES), 16384);
    EXPECT_EQ(frame_advance_ms(44100, HE_AAC_FRAME_SAMPLES), 46);
    EXPECT_EQ(frame_advance_ms(48000, HE_AAC_FRAME_SAMPLES), 42);
    EXPECT_EQ(frame_advance_ms(32000, HE_AAC_FRAME_SAMPLES), 64);
}

TEST(SeekTable, HeAacEntriesLieAboutTwoSecondsApart)
{
    // 43 frames of 2048 samples: 1996 ms at 44100 Hz, 1834 ms at 48000 Hz.
    struct Case {
        int time_ms;
        int count;
        int index;
        uint32_t rate;
        int entry_ms;
    };
    // The expected indexes round to the nearest two seconds, halves upwards: 1000 ms gives 1 and
    // 4000 ms gives 2. Entry times are truncated only after multiplying, so entry 2 at 44100 Hz is
    // 3993 ms, not twice 1996.
    const Case cases[] = {
        {0, 10, 0, 44100, 0},       {1000, 10, 1, 44100, 1996},   {2000, 10, 1, 44100, 1996},
        {3000, 10, 2, 44100, 3993}, {12000, 10, 6, 44100, 11981}, {60000, 10, 9, 44100, 17972},
        {4000, 10, 2, 48000, 3669}, {5000, 0, -1, 44100, 0},
    };
    for (const Case& c : cases) {
        const int index = seek_table_index(c.time_ms, c.count, HE_AAC_FRAME_SAMPLES);
        EXPECT_EQ(index, c.index) << c.time_ms;
        // An empty table yields -1, which is no entry to ask a time for, so that row's entry_ms
        // goes unused.
        if (index >= 0) {
            EXPECT_EQ(seek_entry_ms(index, HE_AAC_FRAME_SAMPLES, c.rate), c.entry_ms) << c.time_ms;
        }
    }
    // LC entries are whole seconds, whatever the rate.
    EXPECT_EQ(seek_entry_ms(12), 12000);
    EXPECT_EQ(seek_entry_ms(3, FRAME_SAMPLES, 48000), 3000);
}

TEST(Module, ClaimsNamesEndingInLowerCaseAac)
{
    struct Case {
        const char* name;
        int claimed;
    };
    // The match is on the last three characters, exact in case. No dot is needed, so "aac" and
    // "song.maac" are claimed, while a trailing space or query text defeats it.
    const Case cases[] = {
        {"C:\\music\\a.aac", 1},
        {"http://example.org/live.aac", 1},
        {"aac", 1},
        {"x.AAC", 0},
        {"x.aac ", 0},
        {"x.aac?x", 0},
        {"ac", 0},
        {"", 0},
        {"song.maac", 1},
    };
    for (const Case& c : cases) {
        // The copy provides a writable buffer, with the extra 1 keeping the terminating zero.
        std::vector<char> name(c.name, c.name + std::strlen(c.name) + 1);
        EXPECT_EQ(claims_file(name.data()), c.claimed) << c.name;
    }
    EXPECT_EQ(claims_file(nullptr), 0);
}

TEST(Module, RecordAndTheEntryPoint)
{
    InputModule* m = winampGetInModule2();
    ASSERT_EQ(m, &input_module);
    EXPECT_EQ(m->interface_version, 0x100);
    EXPECT_STREQ(m->description, "Tellmar AAC Player + Ferrant v.3");
    // The list has embedded zeros, so a string compare would stop after the first "AAC". The 22
    // bytes include the literal's own terminator, and so check the double zero that ends the list.
    EXPECT_EQ(std::memcmp(m->extension_list, "AAC\0AAC File (*.AAC)\0", 22), 0);
    EXPECT_EQ(m->uses_output_module, 1);
    EXPECT_EQ(m->claims_file, &claims_file);
    EXPECT_NE(m->equaliser_set, nullptr);
    const std::string about = about_text();
    EXPECT_EQ(about.substr(0, about.find('\n')), "Tellmar AAC Player");
    EXPECT_NE(about.find(std::string("\nCompiled on: ") + __DATE__ + "\n\n"), std::string::npos);
}

namespace {

// The output module holds plain function pointers, which can't carry state, so the fakes read
// their values from these variables.
int fake_played = 0;
int fake_written = 0;
int fake_played_ms()
{
    return fake_played;
}
int fake_written_ms()
{
    return fake_written;
}

}  // namespace

TEST(Module, SeekRequestsAndOutputTime)
{
    OutputModule out = {};
    out.out_played_ms = fake_played_ms;
    out.out_written_ms = fake_written_ms;
    // out lives on this test's stack, so the shared module must get its old pointer back before
    // the test returns.
    OutputModule* saved = input_module.output;
    input_module.output = &out;

    playback.info.header_type = HEADER_ADIF;
    request_seek(5000);
    // A seek in an ADIF file is dropped, leaving the field at -1, the value for no pending
    // request. The check relies on it being -1 beforehand.
    EXPECT_EQ(playback.seek_request_ms, -1);
    playback.info.header_type = HEADER_ADTS;
    request_seek(5000);
    EXPECT_EQ(playback.seek_request_ms, 5000);
    playback.seek_request_ms = -1;

    // Right after a seek to 60000 ms the output was flushed there: played = written.
    playback.decode_position_ms = 60000;
    fake_played = fake_written = 60000;
    EXPECT_EQ(query_output_time(), 60000);
    fake_written = 61000;
    // The time is the decode position less what is written but not yet played: 60000 - (61000 -
    // 60000) = 59000.
    EXPECT_EQ(query_output_time(), 59000);

    // playback is shared by the whole program, so the position and file info are cleared to keep
    // them out of other tests.
    playback.decode_position_ms = 0;
    playback.info = AacFileInfo{};
    input_module.output = saved;
}
