/*
 * Checks how the decoder parses stream info, side data and whole elements by building bit streams
 * by hand and reading them back. A typical test writes fields through a BitWriter, wraps its bytes
 * with reader(), runs one parsing function, then compares the error, the parsed fields and the
 * number of bits consumed. The bit count matters as much as the values, because a field read too
 * wide or too narrow shifts everything after it. Tests that skip the stream info parse call
 * stream() first, so that the parser finds its window groups, band offsets and max_sfb in place.
 * The last test reads no bit stream and compares the band tables with a data file.
 */
#include <gtest/gtest.h>
#include <ossel/decoder.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "decoder/syntax/band_tables.h"
#include "decoder/syntax/elements.h"
#include "decoder/syntax/side_data.h"

namespace {

// The low-delay cases pass 512 themselves instead of using this constant.
constexpr uint16_t FRAME_LENGTH = 1024;
constexpr uint8_t SF_44100 = 4;  // 49 long bands, 14 short bands

// One bit field of a test stream: the value and the width it is written with. A list of these
// spells out a stream in reading order.
struct Field {
    uint32_t value;
    int bits;
};

// Builds a stream from a fixed list of fields, in list order. Tests whose stream ends in repeated
// flags keep the returned writer and append the rest in a loop.
BitWriter write(std::initializer_list<Field> fields)
{
    BitWriter w;
    for (const Field& f : fields) w.put_bits(f.value, f.bits);
    return w;
}

// Writes a codeword as a string of '0' and '1', leftmost character first, one bit each. Adjacent
// string literals in the case tables join into one such string, so each codeword can stand on its
// own line.
void put_code(BitWriter& w, const std::string& bits)
{
    for (char c : bits) w.put_bits(c == '1', 1);
}

// A reader over the writer's bytes; the writer must outlive it.
BitReader reader(const BitWriter& w)
{
    BitReader r;
    // The size is given in whole bytes, so the padding bits of a partly filled last byte are
    // readable too: 37 written bits give a reader of 40.
    bitreader_init(&r, w.bytes().data(), w.bytes().size());
    return r;
}

// A stream whose stream info is set as read_ics_info would set it.
IcStream stream(uint8_t window_sequence, uint8_t max_sfb, uint8_t grouping = 0)
{
    IcStream ics{};
    ics.window_sequence = window_sequence;
    ics.scale_factor_grouping = grouping;
    // Must run after window_sequence and scale_factor_grouping are set, since the grouping is
    // derived from them. It also provides num_swb and the band offsets that the tests index.
    compute_window_grouping(&ics, SF_44100, OsselObjectType::LC, FRAME_LENGTH);
    // Assigned directly, without the bound check that read_ics_info makes, so a caller has to pass
    // a count that fits the band table.
    ics.max_sfb = max_sfb;
    return ics;
}

// An expected section: codebook cb over bands start up to but not including end. An empty section
// has start equal to end.
struct Section {
    uint8_t cb;
    uint16_t start;
    uint16_t end;
};

// A section is a 4-bit codebook followed by a length in pieces of 5 bits for long windows or 3
// bits for short ones. A piece with all bits set adds its value and asks for another piece, so 31
// then 3 gives 34 bands and 31 then 0 gives exactly 31. Reading stops once the sections reach
// max_sfb; in the first case the second section runs from 34 to 34 + 6 = 40.
TEST(SectionData, LengthsEscapesAndLimits)
{
    const struct {
        const char* name;
        uint8_t window_sequence;
        uint8_t max_sfb;
        std::vector<Field> fields;
        OsselError error;
        std::vector<Section> sections;  // of group 0
    } cases[] = {
        {"escape 31 then 3 is 34 bands",
         ONLY_LONG_SEQUENCE,
         40,
         {{1, 4}, {31, 5}, {3, 5}, {0, 4}, {6, 5}},
         OsselError::NONE,
         {{1, 0, 34}, {0, 34, 40}}},
        {"escape 31 then 0 is 31 bands",
         ONLY_LONG_SEQUENCE,
         31,
         {{2, 4}, {31, 5}, {0, 5}},
         OsselError::NONE,
         {{2, 0, 31}}},
        {"empty section takes no band",
         ONLY_LONG_SEQUENCE,
         3,
         {{5, 4}, {0, 5}, {2, 4}, {3, 5}},
         OsselError::NONE,
         {{5, 0, 0}, {2, 0, 3}}},
        {"short windows escape 7 then 1",
         EIGHT_SHORT_SEQUENCE,
         8,
         {{11, 4}, {7, 3}, {1, 3}},
         OsselError::NONE,
         {{11, 0, 8}}},
        {"section past max_sfb",
         ONLY_LONG_SEQUENCE,
         3,
         {{1, 4}, {4, 5}},
         OsselError::SECTION_DATA,
         {}},
        {"escape past max_sfb",
         ONLY_LONG_SEQUENCE,
         20,
         {{1, 4}, {31, 5}},
         OsselError::SECTION_DATA,
         {}},
        {"endless empty sections on zero data",
         ONLY_LONG_SEQUENCE,
         1,
         {},
         OsselError::SECTION_DATA,
         {}},
        {"max_sfb 0 reads nothing", ONLY_LONG_SEQUENCE, 0, {}, OsselError::NONE, {}},
    };
    // The case without fields and max_sfb 1 meets only zeros, that is, sections of codebook 0 and
    // length 0 that never advance the band. It must end in an error and not loop forever.
    for (const auto& c : cases) {
        BitWriter w;
        for (const Field& f : c.fields) w.put_bits(f.value, f.bits);
        w.put_bits(0, 8);  // zeros after the data, as a reader sees past its end
        // Grouping mask 127 joins all eight short windows into one group, so checking group 0
        // covers the short case as well. The long cases have a single group anyway.
        IcStream ics = stream(c.window_sequence, c.max_sfb, 127);
        BitReader r = reader(w);
        ASSERT_EQ(read_section_data(&ics, &r), c.error) << c.name;
        // After an expected error neither the position nor the sections are compared.
        if (c.error != OsselError::NONE) continue;
        uint32_t bits = 0;
        // The widths add up to the exact position where reading must stop, for example 4 + 5 + 5 +
        // 4 + 5 = 23 for the first case. The trailing zero byte must not be counted.
        for (const Field& f : c.fields) bits += uint32_t(f.bits);
        EXPECT_EQ(bitreader_bits_consumed(&r), bits) << c.name;
        // An ASSERT, because the loop below uses the expected count to index the parsed sections.
        ASSERT_EQ(ics.num_sec[0], c.sections.size()) << c.name;
        for (size_t i = 0; i < c.sections.size(); ++i) {
            const Section& s = c.sections[i];
            EXPECT_EQ(ics.sect_cb[0][i], s.cb) << c.name;
            EXPECT_EQ(ics.sect_start[0][i], s.start) << c.name;
            EXPECT_EQ(ics.sect_end[0][i], s.end) << c.name;
            // The codebook is also spread over the bands, so each band can be looked up without
            // searching the sections. An empty section leaves no trace here.
            for (uint32_t b = s.start; b < s.end; ++b) EXPECT_EQ(ics.sfb_cb[0][b], s.cb) << c.name;
        }
    }
}

// Sections of 1 to 9 bands in a row: each band gets its section's codebook, and no byte
// past the last band is written.
TEST(SectionData, BandCodebooksOfEverySectionLength)
{
    constexpr uint32_t LONGEST = 9;
    // 1 + 2 + ... + 9 = 45 bands, which fits the 49 long bands of this sampling rate.
    constexpr uint32_t BANDS = LONGEST * (LONGEST + 1) / 2;
    IcStream ics = stream(ONLY_LONG_SEQUENCE, uint8_t(BANDS));
    // Done after stream(), which returns a zeroed structure. 0xEE differs from the codebooks 1 to
    // 9 written below, so an entry that was never written can be told from one that was.
    std::memset(ics.sfb_cb, 0xEE, sizeof ics.sfb_cb);
    BitWriter w;
    for (uint32_t length = 1; length <= LONGEST; ++length) {
        w.put_bits(length, 4);  // codebook: the length
        // Lengths up to 9 stay below the escape value 31, so one 5-bit piece is enough for each
        // section.
        w.put_bits(length, 5);
    }
    BitReader r = reader(w);
    ASSERT_EQ(read_section_data(&ics, &r), OsselError::NONE);
    ASSERT_EQ(ics.num_sec[0], LONGEST);
    uint32_t band = 0;
    for (uint32_t length = 1; length <= LONGEST; ++length) {
        // band runs on across the sections: length 1 covers band 0, length 2 bands 1 and 2, length
        // 3 bands 3 to 5. As the codebook equals the length, length is also the expected value.
        for (uint32_t i = 0; i < length; ++i, ++band) {
            EXPECT_EQ(ics.sfb_cb[0][band], length) << "band " << band;
        }
    }
    // Looks for writes past the end in two places: the rest of group 0 after band 44, and the
    // whole row of group 1, which a single-group stream must leave alone.
    for (uint32_t b = BANDS; b < MAX_SECTIONS; ++b) EXPECT_EQ(ics.sfb_cb[0][b], 0xEE) << b;
    for (uint32_t b = 0; b < MAX_SECTIONS; ++b) EXPECT_EQ(ics.sfb_cb[1][b], 0xEE) << b;
}

TEST(SectionData, EveryGroupIsRead)
{
    // Mask 0: eight groups, each with one section of its own codebook over both bands.
    IcStream ics = stream(EIGHT_SHORT_SEQUENCE, 2, 0);
    BitWriter w;
    for (uint32_t g = 0; g < 8; ++g) {
        // Codebooks 1 to 8 differ from group to group and from the zeroed start value, so a
        // skipped or repeated group shows up.
        w.put_bits(g + 1, 4);
        w.put_bits(2, 3);
    }
    BitReader r = reader(w);
    ASSERT_EQ(read_section_data(&ics, &r), OsselError::NONE);
    for (int g = 0; g < 8; ++g) {
        EXPECT_EQ(ics.num_sec[g], 1);
        // Checks band 1, the last of the two, so the section must have been spread over its full
        // length.
        EXPECT_EQ(ics.sfb_cb[g][1], g + 1);
    }
}

// Scale factor codewords: "0" codes difference 0, "100" -1, "1010" +1.
TEST(ScaleFactors, RunningValuesPerCodebook)
{
    const struct {
        const char* name;
        uint8_t global_gain;
        std::vector<uint8_t> cbs;
        const char* bits;
        OsselError error;
        std::vector<int16_t> expected;
    } cases[] = {
        {"scale factors start at global_gain",
         100,
         {1, 1, ZERO_HCB, 11},
         "0"
         "1010"
         "100",
         OsselError::NONE,
         {100, 101, 0, 100}},
        {"first noise band 9-bit 256",
         100,
         {NOISE_HCB, NOISE_HCB},
         "100000000"
         "100",
         OsselError::NONE,
         {10, 9}},
        {"first noise band 9-bit 0", 100, {NOISE_HCB}, "000000000", OsselError::NONE, {10 - 256}},
        {"first noise band 9-bit 511", 100, {NOISE_HCB}, "111111111", OsselError::NONE, {10 + 255}},
        {"intensity starts at 0 and goes negative",
         200,
         {INTENSITY_HCB, INTENSITY_HCB2, 1},
         "100"
         "100"
         "0",
         OsselError::NONE,
         {-1, -2, 200}},
        {"negative scale factor", 0, {1}, "100", OsselError::NEGATIVE_SCALEFACTOR, {}},
        {"codebook 12", 100, {1, 12}, "0", OsselError::INVALID_CODEBOOK, {}},
    };
    for (const auto& c : cases) {
        // One band per listed codebook. The codebooks are stored straight into sfb_cb, standing in
        // for a read_section_data call that has to come first in a real stream.
        IcStream ics = stream(ONLY_LONG_SEQUENCE, uint8_t(c.cbs.size()));
        ics.global_gain = c.global_gain;
        for (size_t i = 0; i < c.cbs.size(); ++i) ics.sfb_cb[0][i] = c.cbs[i];
        BitWriter w;
        put_code(w, c.bits);
        // Puts readable ones behind the codewords, so that a decoder reading one codeword too many
        // finds data and is caught by the bit count.
        put_code(w, "11111111");
        BitReader r = reader(w);
        ASSERT_EQ(decode_scale_factors(&ics, &r), c.error) << c.name;
        if (c.error != OsselError::NONE) continue;
        // Each character of the string is one bit, so its length is the expected position.
        EXPECT_EQ(bitreader_bits_consumed(&r), std::string(c.bits).size()) << c.name;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(ics.scale_factors[0][i], c.expected[i]) << c.name << " band " << i;
        }
    }
}

TEST(Pulses, ReadAndApplied)
{
    // Two pulses from band 2 (line 8 at 44.1 kHz): offsets 1 and 2 give lines 9 and 11.
    const BitWriter w = write({{1, 2}, {2, 6}, {1, 5}, {5, 4}, {2, 5}, {3, 4}});
    BitReader r = reader(w);
    IcStream ics = stream(ONLY_LONG_SEQUENCE, 10);
    read_pulse_data(&ics.pul, &r);
    EXPECT_EQ(bitreader_bits_consumed(&r), 26u);
    // number_pulse holds the number of pulses less one, so 1 stands for the two pulses written
    // above. The fields take 2 + 6 + 2 * (5 + 4) = 26 bits.
    EXPECT_EQ(ics.pul.number_pulse, 1);
    EXPECT_EQ(ics.pul.pulse_start_sfb, 2);

    const struct {
        int16_t at9, at11;
        int16_t expected9, expected11;
    } cases[] = {
        {3, 0, 8, -3},  // a zero value becomes negative
        {-2, 4, -7, 7},
        {0, -1, -5, -4},
    };
    for (const auto& c : cases) {
        // A fresh spectrum for each case, since apply_pulses changes it in place, while the pulse
        // data parsed once above is used again.
        std::vector<int16_t> spectrum(FRAME_LENGTH, 0);
        spectrum[9] = c.at9;
        spectrum[11] = c.at11;
        ASSERT_EQ(apply_pulses(&ics, spectrum.data()), OsselError::NONE);
        EXPECT_EQ(spectrum[9], c.expected9);
        EXPECT_EQ(spectrum[11], c.expected11);
    }
}

TEST(Pulses, OutsideTheSpectrumRejected)
{
    const struct {
        const char* name;
        uint8_t start_sfb;
        std::vector<uint8_t> offsets;
    } cases[] = {
        {"start band past the table", 49, {0}},
        {"start band far past the table", 63, {0}},
        {"offsets past the last line", 48, {31, 31, 31, 31}},  // 928 + 124 >= 1024
    };
    for (const auto& c : cases) {
        IcStream ics = stream(ONLY_LONG_SEQUENCE, 49);
        // Stored as the count less one: four offsets give 3.
        ics.pul.number_pulse = uint8_t(c.offsets.size() - 1);
        ics.pul.pulse_start_sfb = c.start_sfb;
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            ics.pul.pulse_offset[i] = c.offsets[i];
            ics.pul.pulse_amp[i] = 1;
        }
        std::vector<int16_t> spectrum(FRAME_LENGTH, 0);
        EXPECT_EQ(apply_pulses(&ics, spectrum.data()), OsselError::PULSE_POSITION) << c.name;
        // A rejected set leaves the spectrum untouched, even where its earlier pulses were in
        // range, as the first three of the last case are.
        EXPECT_EQ(spectrum, std::vector<int16_t>(FRAME_LENGTH, 0)) << c.name;
    }
}

// The 7-bit mask has one bit for each of windows 1 to 7, highest bit first; a set bit joins the
// window to the one before it, a clear bit starts a new group. 0x15 is 0010101, so windows 3, 5
// and 7 join their predecessors and the groups have 1, 1, 2, 2 and 2 windows.
TEST(WindowGrouping, GroupsAndOffsets)
{
    const struct {
        uint8_t mask;
        std::vector<uint8_t> lengths;
    } cases[] = {
        {0, {1, 1, 1, 1, 1, 1, 1, 1}},
        {127, {8}},
        {0x60, {3, 1, 1, 1, 1, 1}},  // windows 1 and 2 join window 0
        {0x15, {1, 1, 2, 2, 2}},
    };
    for (const auto& c : cases) {
        IcStream ics = stream(EIGHT_SHORT_SEQUENCE, 0, c.mask);
        ASSERT_EQ(ics.num_windows, 8);
        ASSERT_EQ(ics.num_window_groups, c.lengths.size()) << int(c.mask);
        ASSERT_EQ(ics.num_swb, short_band_counts[SF_44100]);
        // The offsets have one entry more than there are bands. The extra one is the end of the
        // last band, here 1024 / 8 = 128 lines for a short window.
        EXPECT_EQ(ics.swb_offset[ics.num_swb], 128);
        for (size_t g = 0; g < c.lengths.size(); ++g) {
            EXPECT_EQ(ics.window_group_length[g], c.lengths[g]) << int(c.mask);
            // Offsets inside a group scale with its window count.
            for (uint32_t i = 0; i <= ics.num_swb; ++i) {
                // For example, the first group of mask 0x60 has three windows, so its last offset
                // is 128 * 3 = 384.
                EXPECT_EQ(ics.sect_sfb_offset[g][i], ics.swb_offset[i] * c.lengths[g])
                    << int(c.mask) << " group " << g << " band " << i;
            }
        }
    }
}

// Sampling rate index, object type and frame length together choose the band table. Any sequence
// other than the eight short windows is one window in one group, which LONG_START_SEQUENCE stands
// for here.
TEST(WindowGrouping, LongAndLowDelayTables)
{
    const struct {
        uint8_t sf_index;
        OsselObjectType object_type;
        uint16_t frame_length;
        uint8_t num_swb;
        uint16_t offset5;
    } cases[] = {
        {SF_44100, OsselObjectType::LC, 1024, 49, 20}, {5, OsselObjectType::LC, 1024, 51, 20},
        {11, OsselObjectType::LC, 1024, 40, 60},       {3, OsselObjectType::LD, 512, 36, 20},
        {5, OsselObjectType::LD, 512, 37, 20},         {7, OsselObjectType::LD, 512, 31, 20},
        {8, OsselObjectType::LD, 512, 0, 0},  // no low-delay table at 16 kHz
        {2, OsselObjectType::LD, 512, 0, 0},
    };
    for (const auto& c : cases) {
        IcStream ics{};
        ics.window_sequence = LONG_START_SEQUENCE;
        compute_window_grouping(&ics, c.sf_index, c.object_type, c.frame_length);
        EXPECT_EQ(ics.num_windows, 1);
        EXPECT_EQ(ics.num_window_groups, 1);
        ASSERT_EQ(ics.num_swb, c.num_swb) << int(c.sf_index);
        // Holds for the cases without a table too: num_swb is 0 there, so entry 0 itself must be
        // the frame length.
        EXPECT_EQ(ics.swb_offset[ics.num_swb], c.frame_length);
        EXPECT_EQ(ics.sect_sfb_offset[0][ics.num_swb], c.frame_length);
        // Without a table there is no band 5 to compare.
        if (c.num_swb > 5) {
            EXPECT_EQ(ics.swb_offset[5], c.offset5);
            EXPECT_EQ(ics.sect_sfb_offset[0][5], c.offset5);
        }
    }
    // Every low-delay band start is used: the top bands of 48 kHz are 428..460 and 460..512.
    IcStream ld{};
    compute_window_grouping(&ld, 3, OsselObjectType::LD, 512);
    EXPECT_EQ(ld.swb_offset[34], 428);
    EXPECT_EQ(ld.swb_offset[35], 460);
    EXPECT_EQ(ld.swb_offset[36], 512);
}

// max_sfb may equal the number of bands in the chosen table but not exceed it: 49 passes and 50
// fails at 44.1 kHz. Where low delay has no table the count is 0, so only max_sfb 0 passes.
TEST(IcsInfo, MaxSfbBoundedByTheBandTable)
{
    const struct {
        const char* name;
        uint8_t window_sequence;
        uint8_t max_sfb;
        uint8_t sf_index;
        OsselObjectType object_type;
        uint16_t frame_length;
        OsselError error;
    } cases[] = {
        {"long, all bands", ONLY_LONG_SEQUENCE, 49, SF_44100, OsselObjectType::LC, 1024,
         OsselError::NONE},
        {"long, one band too many", ONLY_LONG_SEQUENCE, 50, SF_44100, OsselObjectType::LC, 1024,
         OsselError::MAX_SFB_TOO_LARGE},
        {"short, all bands", EIGHT_SHORT_SEQUENCE, 12, 0, OsselObjectType::LC, 1024,
         OsselError::NONE},
        {"short, one band too many", EIGHT_SHORT_SEQUENCE, 13, 0, OsselObjectType::LC, 1024,
         OsselError::MAX_SFB_TOO_LARGE},
        {"low delay without table", ONLY_LONG_SEQUENCE, 1, 8, OsselObjectType::LD, 512,
         OsselError::MAX_SFB_TOO_LARGE},
        {"low delay without table, no bands", ONLY_LONG_SEQUENCE, 0, 8, OsselObjectType::LD, 512,
         OsselError::NONE},
        {"low delay, all bands", ONLY_LONG_SEQUENCE, 31, 6, OsselObjectType::LD, 512,
         OsselError::NONE},
        {"low delay, one band too many", ONLY_LONG_SEQUENCE, 32, 6, OsselObjectType::LD, 512,
         OsselError::MAX_SFB_TOO_LARGE},
    };
    for (const auto& c : cases) {
        BitWriter w;
        w.put_bits(0, 1);
        w.put_bits(c.window_sequence, 2);
        // The window shape bit is set, so that the check at the end can tell it from the zeroed
        // start value.
        w.put_bits(1, 1);
        // Short windows carry a 4-bit max_sfb and a 7-bit grouping mask, 15 bits in all with the
        // four before them. Long windows carry a 6-bit max_sfb and one prediction flag, 11 bits in
        // all.
        if (c.window_sequence == EIGHT_SHORT_SEQUENCE) {
            w.put_bits(c.max_sfb, 4);
            w.put_bits(0x55, 7);
        } else {
            w.put_bits(c.max_sfb, 6);
            w.put_bits(0, 1);
        }
        IcStream ics{};
        BitReader r = reader(w);
        EXPECT_EQ(read_ics_info(&ics, &r, 0, c.sf_index, c.object_type, c.frame_length), c.error)
            << c.name;
        // Checked for the failing cases as well: a max_sfb that is too large is reported only
        // after the whole stream info has been read.
        EXPECT_EQ(bitreader_bits_consumed(&r), w.bit_count) << c.name;
        EXPECT_EQ(ics.window_shape, 1) << c.name;
    }
}

TEST(IcsInfo, MainPredictionData)
{
    // max_sfb 45 at 44.1 kHz: 40 prediction_used flags; reset group 17.
    BitWriter w =
        write({{0, 1}, {ONLY_LONG_SEQUENCE, 2}, {0, 1}, {45, 6}, {1, 1}, {1, 1}, {17, 5}});
    // A pattern with period 3 shows flags that are shifted by one or two places, which equal flags
    // would hide. Reading 45 flags instead of 40 would also break the bit count.
    for (int i = 0; i < 40; ++i) w.put_bits(i % 3 == 0, 1);
    IcStream ics{};
    BitReader r = reader(w);
    ASSERT_EQ(read_ics_info(&ics, &r, 0, SF_44100, OsselObjectType::MAIN, FRAME_LENGTH),
              OsselError::NONE);
    EXPECT_EQ(bitreader_bits_consumed(&r), w.bit_count);
    EXPECT_EQ(ics.pred.limit, 40);
    EXPECT_EQ(ics.pred.predictor_reset, 1);
    EXPECT_EQ(ics.pred.predictor_reset_group_number, 17);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(ics.pred.prediction_used[i], i % 3 == 0);
}

TEST(IcsInfo, LongTermPredictionData)
{
    // Common window: LTP data for both channels. max_sfb 45: only 40 ltp_long_used flags.
    BitWriter w = write({{0, 1}, {ONLY_LONG_SEQUENCE, 2}, {0, 1}, {45, 6}, {1, 1}});
    w.put_bits(1, 1);  // ltp_data_present
    w.put_bits(1500, 11);
    w.put_bits(5, 3);
    // Alternating flags make the last one, index 39, a 1. Entry 40 must then stay 0, which shows
    // that storing stopped at the limit.
    for (int i = 0; i < 40; ++i) w.put_bits(i & 1, 1);
    w.put_bits(1, 1);  // second channel
    w.put_bits(7, 11);
    w.put_bits(2, 3);
    for (int i = 0; i < 40; ++i) w.put_bits(1, 1);
    IcStream ics{};
    BitReader r = reader(w);
    // The third argument, 1, marks a common window; with it the data of the second channel follows
    // directly and lands in ltp2.
    ASSERT_EQ(read_ics_info(&ics, &r, 1, SF_44100, OsselObjectType::LTP, FRAME_LENGTH),
              OsselError::NONE);
    EXPECT_EQ(bitreader_bits_consumed(&r), w.bit_count);
    EXPECT_EQ(ics.ltp.ltp_lag, 1500);
    EXPECT_EQ(ics.ltp.ltp_coef, 5);
    EXPECT_EQ(ics.ltp.last_band, 40);
    EXPECT_EQ(ics.ltp.ltp_long_used[39], 1);
    EXPECT_EQ(ics.ltp.ltp_long_used[40], 0);
    EXPECT_EQ(ics.ltp2.ltp_data_present, 1);
    EXPECT_EQ(ics.ltp2.ltp_lag, 7);
    EXPECT_EQ(ics.ltp2.ltp_coef, 2);

    // Low delay: a 10-bit lag only when ltp_lag_update is set.
    const struct {
        uint8_t update;
        uint16_t lag;
        uint32_t bits;
    } ld_cases[] = {{1, 700, 1 + 10 + 3 + 2}, {0, 0, 1 + 3 + 2}};
    for (const auto& c : ld_cases) {
        BitWriter l;
        l.put_bits(c.update, 1);
        if (c.update) l.put_bits(c.lag, 10);
        l.put_bits(3, 3);
        l.put_bits(3, 2);
        // read_ltp_data is called directly, so max_sfb is set by hand. With two bands below the
        // limit of 40, two flags are read and last_band is 2.
        IcStream two_bands{};
        two_bands.max_sfb = 2;
        // Zeroed for each case, so without an update the lag is expected to stay 0.
        LtpInfo ltp{};
        BitReader lr = reader(l);
        read_ltp_data(&two_bands, &ltp, &lr, OsselObjectType::LD);
        EXPECT_EQ(bitreader_bits_consumed(&lr), c.bits);
        EXPECT_EQ(ltp.ltp_lag_update, c.update);
        EXPECT_EQ(ltp.ltp_lag, c.lag);
        EXPECT_EQ(ltp.ltp_coef, 3);
        EXPECT_EQ(ltp.last_band, 2);
    }
}

// A long window uses 2 bits for the filter count, 6 for a length and 5 for an order; a short one
// uses 1, 4 and 3. A coefficient has 3 bits, plus one if coef_res is set, less one with
// compression: 3 + 1 - 1 = 3 in the long stream and 3 + 0 - 0 = 3 in the short one.
TEST(TnsData, FieldWidthsPerWindowSequence)
{
    // Long window: n_filt 2; filter 0 order 2 with compression (3-bit coefficients at
    // coef_res 1); filter 1 of order 0 reads nothing more.
    const BitWriter lw =
        write({{2, 2}, {1, 1}, {20, 6}, {2, 5}, {1, 1}, {1, 1}, {5, 3}, {6, 3}, {9, 6}, {0, 5}});
    IcStream ics = stream(ONLY_LONG_SEQUENCE, 10);
    TnsInfo tns{};
    BitReader r = reader(lw);
    read_tns_data(&ics, &tns, &r);
    EXPECT_EQ(bitreader_bits_consumed(&r), lw.bit_count);
    EXPECT_EQ(tns.n_filt[0], 2);
    EXPECT_EQ(tns.coef_res[0], 1);
    EXPECT_EQ(tns.length[0][0], 20);
    EXPECT_EQ(tns.direction[0][0], 1);
    // Coefficients are stored as the raw bits read; 5 and 6 come back unchanged, with no sign
    // applied.
    EXPECT_EQ(tns.coef[0][0][0], 5);
    EXPECT_EQ(tns.coef[0][0][1], 6);
    EXPECT_EQ(tns.length[0][1], 9);
    EXPECT_EQ(tns.order[0][1], 0);

    // Short windows: window 0 has no filter and reads no coef_res; window 1 one filter of
    // order 1 with 3-bit coefficients (coef_res 0, no compression); windows 2-7 none.
    BitWriter sw = write({{0, 1}, {1, 1}, {0, 1}, {11, 4}, {1, 3}, {0, 1}, {0, 1}, {4, 3}});
    for (int i = 2; i < 8; ++i) sw.put_bits(0, 1);
    IcStream short_ics = stream(EIGHT_SHORT_SEQUENCE, 10);
    TnsInfo short_tns{};
    BitReader sr = reader(sw);
    read_tns_data(&short_ics, &short_tns, &sr);
    EXPECT_EQ(bitreader_bits_consumed(&sr), sw.bit_count);
    EXPECT_EQ(short_tns.n_filt[0], 0);
    EXPECT_EQ(short_tns.n_filt[1], 1);
    EXPECT_EQ(short_tns.length[1][0], 11);
    EXPECT_EQ(short_tns.order[1][0], 1);
    EXPECT_EQ(short_tns.coef[1][0][0], 4);
}

// The tail of a channel stream after its section data for max_sfb 0: no scale factors,
// then pulse, TNS and gain control flags.
void put_empty_tail(BitWriter& w, uint32_t pulse, uint32_t tns, uint32_t gain)
{
    w.put_bits(pulse, 1);
    w.put_bits(tns, 1);
    w.put_bits(gain, 1);
}

// Writes the 11 bits of a long-window stream info: window shape 0, no grouping mask, and no
// prediction data. read_ics_info would read the same layout, so a change there has to be matched
// here.
void put_long_ics_info(BitWriter& w, uint32_t max_sfb)
{
    w.put_bits(0, 1);
    w.put_bits(ONLY_LONG_SEQUENCE, 2);
    w.put_bits(0, 1);
    w.put_bits(max_sfb, 6);
    w.put_bits(0, 1);
}

// With max_sfb 0 there are no section, scale factor or spectral bits, so the element is 4 + 8 + 11
// + 3 = 26 bits long.
TEST(Elements, SingleChannelWithoutBands)
{
    BitWriter w;
    w.put_bits(9, 4);    // element_instance_tag
    w.put_bits(120, 8);  // global_gain
    put_long_ics_info(w, 0);
    put_empty_tail(w, 0, 0, 0);
    SyntaxElement element{};
    // Filled with 5, so the check at the end proves that the reader clears the lines it has no
    // data for.
    std::vector<int16_t> spectrum(FRAME_LENGTH, 5);
    BitReader r = reader(w);
    ASSERT_EQ(read_single_channel_element(&element, &r, spectrum.data(), SF_44100,
                                          OsselObjectType::LC, FRAME_LENGTH),
              OsselError::NONE);
    EXPECT_EQ(bitreader_bits_consumed(&r), w.bit_count);
    EXPECT_EQ(element.element_instance_tag, 9);
    EXPECT_EQ(element.ics[0].global_gain, 120);
    EXPECT_EQ(element.ics[0].num_swb, 49);
    EXPECT_EQ(spectrum, std::vector<int16_t>(FRAME_LENGTH, 0));
}

TEST(Elements, StreamErrorsAndTnsPosition)
{
    // One band of codebook 1 with scale factor difference 0 ("0") and one codeword
    // of zeros ("0") per quad: band 0 at 44.1 kHz has 4 lines.
    const struct {
        const char* name;
        OsselObjectType object_type;
        uint8_t window_sequence;
        uint32_t pulse, tns, gain;
        OsselError error;
    } cases[] = {
        {"plain", OsselObjectType::LC, ONLY_LONG_SEQUENCE, 0, 0, 0, OsselError::NONE},
        {"gain control", OsselObjectType::LC, ONLY_LONG_SEQUENCE, 0, 0, 1,
         OsselError::GAIN_CONTROL},
        {"pulse in short blocks", OsselObjectType::LC, EIGHT_SHORT_SEQUENCE, 1, 0, 0,
         OsselError::PULSE_IN_SHORT_BLOCK},
        {"pulse in long blocks", OsselObjectType::LC, ONLY_LONG_SEQUENCE, 1, 0, 0,
         OsselError::NONE},
        {"tns before gain flag", OsselObjectType::LC, ONLY_LONG_SEQUENCE, 0, 1, 0,
         OsselError::NONE},
        {"tns after gain flag", OsselObjectType::ER_LC, ONLY_LONG_SEQUENCE, 0, 1, 0,
         OsselError::NONE},
    };
    for (const auto& c : cases) {
        const bool is_short = c.window_sequence == EIGHT_SHORT_SEQUENCE;
        BitWriter w;
        w.put_bits(100, 8);
        w.put_bits(0, 1);
        w.put_bits(c.window_sequence, 2);
        w.put_bits(0, 1);
        if (is_short) {
            w.put_bits(1, 4);
            // With a single group, the section and the scale factor below are written once for all
            // eight windows.
            w.put_bits(127, 7);  // one group of eight windows
        } else {
            w.put_bits(1, 6);
            w.put_bits(0, 1);
        }
        w.put_bits(1, 4);  // sect_cb
        w.put_bits(1, is_short ? 3 : 5);
        put_code(w, "0");  // scale factor
        w.put_bits(c.pulse, 1);
        if (c.pulse) {
            w.put_bits(0, 2);
            w.put_bits(0, 6);
            w.put_bits(3, 5);
            w.put_bits(2, 4);
        }
        w.put_bits(c.tns, 1);
        // One filter of order 0; written where the object type expects it.
        const bool late_tns = c.object_type >= OsselObjectType::ER_LC;
        // The 14 bits are the filter count 1, coef_res 0, length 1 and order 0, in the long-window
        // widths of 2, 1, 6 and 5 bits.
        if (c.tns && !late_tns) w.put_bits(0b01'0'000001'00000, 14);
        w.put_bits(c.gain, 1);
        if (c.tns && late_tns) w.put_bits(0b01'0'000001'00000, 14);
        const uint32_t quads = is_short ? 8 : 1;  // 4 lines per window
        for (uint32_t q = 0; q < quads; ++q) put_code(w, "0");
        // Gain control is refused before the spectral data, so the codewords, one bit per quad,
        // remain unread in that case.
        const uint32_t expected_bits = c.gain ? w.bit_count - quads : w.bit_count;

        SyntaxElement element{};
        std::vector<int16_t> spectrum(FRAME_LENGTH, 0);
        BitReader r = reader(w);
        EXPECT_EQ(read_individual_channel_stream(&element, &r, &element.ics[0], spectrum.data(),
                                                 SF_44100, c.object_type, FRAME_LENGTH),
                  c.error)
            << c.name;
        // Every case reads the whole stream before its error, except gain control.
        EXPECT_EQ(bitreader_bits_consumed(&r), expected_bits) << c.name;
        if (c.tns) {
            EXPECT_EQ(element.ics[0].tns.length[0][0], 1) << c.name;
        }
        if (c.pulse && !is_short) {
            EXPECT_EQ(spectrum[3], -2) << c.name;
        }
    }
}

// With a common window the stream info and the mid/side mask are written once, and both channels
// must end up with them. Only mask value 1 is followed by one flag per band, here off for band 0
// and on for band 1. Value 2 has no flags and leaves ms_used at 0, so users of the mask must look
// at ms_mask_present as well.
TEST(Elements, ChannelPairWithCommonWindow)
{
    const struct {
        uint32_t ms_mask_present;
        uint8_t ms_used1;
    } cases[] = {{1, 1}, {2, 0}, {0, 0}};
    for (const auto& c : cases) {
        BitWriter w;
        w.put_bits(3, 4);  // element_instance_tag
        w.put_bits(1, 1);  // common_window
        put_long_ics_info(w, 2);
        w.put_bits(c.ms_mask_present, 2);
        if (c.ms_mask_present == 1) {
            w.put_bits(0, 1);
            w.put_bits(1, 1);
        }
        for (uint32_t gain : {90u, 91u}) {
            w.put_bits(gain, 8);  // no stream info of its own
            w.put_bits(0, 4);     // ZERO_HCB over both bands
            w.put_bits(2, 5);
            put_empty_tail(w, 0, 0, 0);
        }
        SyntaxElement element{};
        std::vector<int16_t> s1(FRAME_LENGTH), s2(FRAME_LENGTH);
        BitReader r = reader(w);
        ASSERT_EQ(read_channel_pair_element(&element, &r, s1.data(), s2.data(), SF_44100,
                                            OsselObjectType::LC, FRAME_LENGTH),
                  OsselError::NONE);
        EXPECT_EQ(bitreader_bits_consumed(&r), w.bit_count);
        EXPECT_EQ(element.common_window, 1);
        // Runs over both channels: the second has no stream info in the bit stream, so its max_sfb
        // and num_swb can only come from the shared one.
        for (const IcStream& ics : element.ics) {
            EXPECT_EQ(ics.max_sfb, 2);
            EXPECT_EQ(ics.num_swb, 49);
            EXPECT_EQ(ics.ms_mask_present, c.ms_mask_present);
            EXPECT_EQ(ics.ms_used[0][1], c.ms_used1);
        }
        EXPECT_EQ(element.ics[0].global_gain, 90);
        EXPECT_EQ(element.ics[1].global_gain, 91);
    }
}

// Here each channel has its own stream info and no mid/side field is written, so ms_mask_present
// must stay 0. The different max_sfb values show that the first channel's info does not spill into
// the second.
TEST(Elements, ChannelPairWithoutCommonWindow)
{
    BitWriter w;
    w.put_bits(0, 4);
    w.put_bits(0, 1);  // no common window: two complete streams
    for (uint32_t max_sfb : {0u, 1u}) {
        w.put_bits(100, 8);
        put_long_ics_info(w, max_sfb);
        // Section data exists only if there is a band to cover; writing it for max_sfb 0 would
        // shift the flags that follow.
        if (max_sfb) {
            w.put_bits(0, 4);
            w.put_bits(1, 5);
        }
        put_empty_tail(w, 0, 0, 0);
    }
    SyntaxElement element{};
    std::vector<int16_t> s1(FRAME_LENGTH), s2(FRAME_LENGTH);
    BitReader r = reader(w);
    ASSERT_EQ(read_channel_pair_element(&element, &r, s1.data(), s2.data(), SF_44100,
                                        OsselObjectType::LC, FRAME_LENGTH),
              OsselError::NONE);
    EXPECT_EQ(bitreader_bits_consumed(&r), w.bit_count);
    EXPECT_EQ(element.ics[0].ms_mask_present, 0);
    EXPECT_EQ(element.ics[0].max_sfb, 0);
    EXPECT_EQ(element.ics[1].max_sfb, 1);
    EXPECT_EQ(element.ics[1].ltp2.ltp_data_present, 0);
}

// The 4-bit count is in bytes. At 15 another 8 bits follow and the total is 15 + esc - 1, so esc 0
// gives 14 and esc 255 gives 269.
TEST(FillElement, CountsAndSkipping)
{
    const struct {
        const char* name;
        uint32_t count;
        uint32_t esc;
        uint32_t bytes;  // payload bytes
    } cases[] = {
        {"count 3", 3, 0, 3},
        {"count 15 + esc 0 is 14 bytes", 15, 0, 14},
        {"count 15 + esc 255 is 269 bytes", 15, 255, 269},
    };
    for (const auto& c : cases) {
        BitWriter w;
        w.put_bits(c.count, 4);
        if (c.count == 15) w.put_bits(c.esc, 8);
        w.put_bits(1, 4);  // EXT_FILL_DATA
        w.put_bits(0, 4);  // fill_nibble
        // Starts at 1 because the 4-bit type and the 4-bit nibble already make up the first
        // payload byte.
        for (uint32_t i = 1; i < c.bytes; ++i) w.put_bits(0xA5, 8);
        const uint32_t expected = w.bit_count;
        // One more byte behind the element, outside the expected count, catches a reader that
        // skips too far.
        w.put_bits(0xFF, 8);
        DrcInfo drc{};
        BitReader r = reader(w);
        EXPECT_EQ(read_fill_element(&r, &drc), OsselError::NONE);
        EXPECT_EQ(bitreader_bits_consumed(&r), expected) << c.name;
        EXPECT_EQ(drc.present, 0) << c.name;
    }
}

TEST(FillElement, DynamicRangePayload)
{
    BitWriter w;
    w.put_bits(10, 4);  // fill count: the payload's 10 bytes
    w.put_bits(11, 4);  // EXT_DYNAMIC_RANGE
    w.put_bits(1, 1);   // pce_tag_present
    w.put_bits(6, 4);
    w.put_bits(0, 4);
    w.put_bits(1, 1);  // excluded_chns_present
    // The first bit of a mask is the lowest channel, so this one excludes channel 1. The second
    // group starts at channel 7, and its last bit is 7 + 6 = 13.
    w.put_bits(0b0100000, 7);
    w.put_bits(1, 1);  // additional_excluded_chns
    w.put_bits(0b0000001, 7);
    w.put_bits(0, 1);
    w.put_bits(1, 1);  // drc_bands_present
    w.put_bits(1, 4);  // drc_band_incr: two bands
    w.put_bits(0, 4);
    w.put_bits(7, 8);
    w.put_bits(255, 8);
    w.put_bits(1, 1);  // prog_ref_level_present
    w.put_bits(80, 7);
    w.put_bits(0, 1);
    // Each band has a sign bit and a 7-bit gain, in band order: sign 1 with 24, then sign 0 with
    // 48.
    w.put_bits(1, 1);
    w.put_bits(24, 7);
    w.put_bits(0, 1);
    w.put_bits(48, 7);
    const uint32_t expected = w.bit_count;
    // Guards the hand-built stream itself: 4 count bits and 10 payload bytes. If a field is added
    // or widened, the fill count has to change with it.
    ASSERT_EQ(expected, 4u + 80u);
    w.put_bits(0xFF, 8);

    DrcInfo drc{};
    BitReader r = reader(w);
    EXPECT_EQ(read_fill_element(&r, &drc), OsselError::NONE);
    EXPECT_EQ(bitreader_bits_consumed(&r), expected);
    EXPECT_EQ(drc.present, 1);
    EXPECT_EQ(drc.pce_instance_tag, 6);
    EXPECT_EQ(drc.excluded_chns_present, 1);
    EXPECT_EQ(drc.exclude_mask[1], 1);
    EXPECT_EQ(drc.exclude_mask[0], 0);
    EXPECT_EQ(drc.exclude_mask[13], 1);
    EXPECT_EQ(drc.additional_excluded_chns[0], 1);
    EXPECT_EQ(drc.additional_excluded_chns[1], 0);
    EXPECT_EQ(drc.num_bands, 2);
    EXPECT_EQ(drc.band_top[0], 7);
    EXPECT_EQ(drc.band_top[1], 255);
    EXPECT_EQ(drc.prog_ref_level, 80);
    EXPECT_EQ(drc.dyn_rng_sgn[0], 1);
    EXPECT_EQ(drc.dyn_rng_ctl[0], 24);
    EXPECT_EQ(drc.dyn_rng_sgn[1], 0);
    EXPECT_EQ(drc.dyn_rng_ctl[1], 48);
}

TEST(FillElement, PayloadLongerThanTheCountEndsTheElement)
{
    // Count 1, but the dynamic range payload takes 2 bytes (one band plus its gain).
    BitWriter w = write({{1, 4}, {11, 4}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}, {10, 7}});
    const uint32_t expected = w.bit_count;
    w.put_bits(0xFFFF, 16);
    DrcInfo drc{};
    BitReader r = reader(w);
    EXPECT_EQ(read_fill_element(&r, &drc), OsselError::NONE);
    // The payload is read to its end although it exceeds the count. The remaining count, 1 - 2,
    // must be taken as nothing left, or reading would go on into the ones behind it.
    EXPECT_EQ(bitreader_bits_consumed(&r), expected);
    EXPECT_EQ(drc.num_bands, 1);
    EXPECT_EQ(drc.dyn_rng_ctl[0], 10);
}

TEST(FillElement, ExcludedChannelsPastSixtyFourAreReadNotStored)
{
    // Twelve groups of seven mask bits (84 channels), every one excluded.
    BitWriter w;
    w.put_bits(0x7F, 7);
    // Each flag of 1 announces another group of seven, so eleven of them after the first group
    // make twelve; the closing 0 ends the list.
    for (int i = 0; i < 11; ++i) {
        w.put_bits(1, 1);
        w.put_bits(0x7F, 7);
    }
    w.put_bits(0, 1);
    const uint32_t expected = w.bit_count;
    w.put_bits(0xFF, 8);
    DrcInfo drc{};
    drc.cut_factor = 0.5f;  // the field after the arrays must stay untouched
    BitReader r = reader(w);
    // Each group takes 7 mask bits and one flag, so twelve groups are 96 bits or 12 bytes, and the
    // result is 12 in either unit.
    EXPECT_EQ(read_excluded_channels(&r, &drc), 12u);
    EXPECT_EQ(bitreader_bits_consumed(&r), expected);
    // Only 64 of the 84 channels are stored. The other 20 still have to be consumed to keep the
    // reader in step.
    for (int ch = 0; ch < 64; ++ch) EXPECT_EQ(drc.exclude_mask[ch], 1) << ch;
    EXPECT_EQ(drc.additional_excluded_chns[10], 1);
    EXPECT_EQ(drc.additional_excluded_chns[11], 0);
    EXPECT_EQ(drc.cut_factor, 0.5f);
}

// The tag, align flag and count take 4 + 1 + 8 = 13 bits, which alignment rounds up to 16. The
// escape is added in full, 255 + 10 = 265, unlike the fill element, which takes one off.
TEST(DataStreamElement, CountsAlignmentAndEndOfBuffer)
{
    const struct {
        const char* name;
        uint32_t align;
        uint32_t count;
        uint32_t esc;
        uint32_t written;  // data bytes actually in the buffer
        uint32_t expected_bits;
    } cases[] = {
        {"unaligned", 0, 2, 0, 2, 13 + 16},
        {"aligned", 1, 2, 0, 2, 16 + 16},
        {"escaped count", 0, 255, 10, 265, 21 + 265 * 8},
        {"stops at the end of the buffer", 0, 200, 0, 3, 40},  // 37 bits written in 5 bytes
    };
    for (const auto& c : cases) {
        BitWriter w;
        w.put_bits(5, 4);
        w.put_bits(c.align, 1);
        w.put_bits(c.count, 8);
        if (c.count == 255) w.put_bits(c.esc, 8);
        if (c.align) w.align();
        for (uint32_t i = 0; i < c.written; ++i) w.put_bits(0x3C, 8);
        BitReader r = reader(w);
        // The declared count is returned even when the buffer ends early: 200 in the last case,
        // with 3 bytes present.
        EXPECT_EQ(read_data_stream_element(&r), c.count + c.esc) << c.name;
        EXPECT_EQ(bitreader_bits_consumed(&r), c.expected_bits) << c.name;
        // Skipping stops at the last bit of the buffer, so running short of data does not count as
        // an overrun.
        EXPECT_FALSE(bitreader_overrun(&r)) << c.name;
    }
}

}  // namespace

// The generated band tables hold the checked data beside the repository, row by row.
TEST(BandTables, MatchTheTableData)
{
    // OSSEL_SHARED_TABLES_DIR has to be defined by the build as the directory of the table data. A
    // missing file fails the test instead of skipping it.
    const std::string path = std::string(OSSEL_SHARED_TABLES_DIR) + "/swb_offsets.tsv";
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << "table data missing: " << path;
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        // Skips blank lines, comments and the header row, which begins with the word index.
        if (line.empty() || line[0] == '#' || line.rfind("index", 0) == 0) continue;
        std::istringstream fields(line);
        int index = 0;
        int bands = 0;
        std::string rate, window;
        fields >> index >> rate >> window >> bands;
        std::vector<int> offsets;
        // Reads the rest of the row; the loop ends when no further number can be read.
        for (int v; fields >> v;) offsets.push_back(v);
        // Must come before the lookups below, which use index on tables of 12 sampling rates.
        ASSERT_TRUE(index >= 0 && index < 12) << line;
        // One offset more than bands, since the end of the last band is listed too.
        ASSERT_EQ(int(offsets.size()), bands + 1) << line;
        const bool long_window = window == "long";
        ASSERT_TRUE(long_window || window == "short") << line;
        const uint8_t count = long_window ? long_band_counts[index] : short_band_counts[index];
        const uint16_t* table = long_window ? long_band_offsets[index] : short_band_offsets[index];
        ASSERT_EQ(int(count), bands) << line;
        for (int b = 0; b <= bands; ++b)
            ASSERT_EQ(int(table[b]), offsets[size_t(b)]) << line << " " << b;
        ++rows;
    }
    // 12 sampling rates with a long and a short table each. Without this check an empty or
    // shortened file would pass, as the loop compares only the rows it finds.
    EXPECT_EQ(rows, 24);
}
