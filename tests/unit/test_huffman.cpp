#include <gtest/gtest.h>
#include <ossel/decoder.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "decoder/dsp/quantization.h"
#include "decoder/syntax/band_tables.h"
#include "decoder/syntax/elements.h"
#include "decoder/syntax/huffman.h"
#include "decoder/syntax/huffman_tables.h"

namespace {

constexpr uint16_t FRAME_LENGTH = 1024;

// Appends a codeword written as a string of '0' and '1'.
void put_code(BitWriter& w, const std::string& bits)
{
    for (char c : bits) w.put_bits(c == '1', 1);
}

// A long-window stream with one section of codebook cb over the first `lines` lines.
IcStream one_section(uint8_t cb, uint16_t lines)
{
    IcStream ics{};
    ics.window_sequence = ONLY_LONG_SEQUENCE;
    ics.num_windows = 1;
    ics.num_window_groups = 1;
    ics.window_group_length[0] = 1;
    ics.max_sfb = 1;
    ics.num_swb = 1;
    ics.sect_sfb_offset[0][1] = lines;
    ics.swb_offset[1] = lines;
    ics.num_sec[0] = 1;
    ics.sect_cb[0][0] = cb;
    ics.sect_start[0][0] = 0;
    ics.sect_end[0][0] = 1;
    ics.sfb_cb[0][0] = cb;
    return ics;
}

struct Decoded {
    OsselError error;
    uint32_t bits;  // bits consumed
    std::vector<int16_t> spectrum;
};

Decoded decode_spectrum(const IcStream& ics, const BitWriter& w)
{
    Decoded d{OsselError::NONE, 0, std::vector<int16_t>(FRAME_LENGTH, 77)};  // 77: must be cleared
    BitReader r;
    bitreader_init(&r, w.bytes().data(), w.bytes().size());
    d.error = read_spectral_data(&ics, &r, d.spectrum.data(), FRAME_LENGTH);
    d.bits = bitreader_bits_consumed(&r);
    return d;
}

std::vector<int16_t> head(const Decoded& d, size_t n)
{
    return std::vector<int16_t>(d.spectrum.begin(), d.spectrum.begin() + long(n));
}

TEST(HuffmanTables, SizesMatchTheCodebooks)
{
    const HuffmanTableSizes sizes = huffman_table_sizes();
    // {codebook, second-step entries, tree nodes}
    const struct {
        int cb;
        uint16_t second_step;
        uint16_t tree;
    } cases[] = {
        {1, 113, 0}, {2, 85, 0}, {3, 0, 162}, {4, 184, 0},  {5, 0, 162},  {6, 125, 0},
        {7, 0, 128}, {8, 83, 0}, {9, 0, 338}, {10, 209, 0}, {11, 374, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sizes.second_step_entries[c.cb], c.second_step) << "codebook " << c.cb;
        EXPECT_EQ(sizes.tree_nodes[c.cb], c.tree) << "codebook " << c.cb;
    }
    EXPECT_EQ(sizes.second_step_entries[0], 0);
    EXPECT_EQ(sizes.tree_nodes[0], 0);
    EXPECT_EQ(sizes.scale_factor_nodes, 241);
}

// The decoding loops take the first-lookup widths and the longest entries as constants:
// they must be the tables'.
TEST(HuffmanTables, LookupWidthsAreTheDecodersConstants)
{
    for (int cb = 0; cb < 12; ++cb) {
        EXPECT_EQ(spectral_lookup[cb].primary_bits, SPECTRAL_LOOKUP_BITS[cb]) << cb;
        EXPECT_GE(SPECTRAL_LONGEST_ENTRY[cb], spectral_lookup[cb].longest) << cb;
        EXPECT_LE(SPECTRAL_LONGEST_ENTRY[cb], 20) << cb;  // a refill's bits on 32-bit x86
    }
    EXPECT_EQ(scale_factor_lookup.primary_bits, SCALE_FACTOR_LOOKUP_BITS);
    EXPECT_EQ(scale_factor_lookup.entries, lookup_sf);
}

// The float decoding takes a codeword's values from the value vector its entry names: the
// generator's index must be the decoder's, for every codeword entry of every codebook.
TEST(HuffmanTables, CodewordEntriesNameTheirValueVectors)
{
    for (int cb = 1; cb < 12; ++cb) {
        const HuffmanLookup& book = spectral_lookup[cb];
        const int step = cb < 5 ? 4 : 2;
        const int limit = step == 4 ? QUAD_VECTOR_LIMIT : PAIR_VECTOR_LIMIT;
        int codewords = 0;
        for (int i = 0; i < book.size; ++i) {
            const HuffmanEntry& e = book.entries[i];
            if (e.length == 0) continue;
            ++codewords;
            // Only codebook 11's escape value lies outside the tables, and names none.
            bool escape = false;
            for (int k = 0; k < step; ++k) {
                const int magnitude = std::abs(e.values[k]);
                escape |= cb == 11 && magnitude == 16;
                ASSERT_LE(magnitude, escape ? 16 : limit) << "codebook " << cb << " entry " << i;
            }
            const int index =
                step == 4 ? spectral_vector_index<4>(e.values) : spectral_vector_index<2>(e.values);
            EXPECT_EQ(e.next, index) << "codebook " << cb << " entry " << i;
            if (escape) {
                EXPECT_EQ(index, ESCAPE_VECTOR);
            } else {
                EXPECT_LT(index, step == 4 ? QUAD_VECTORS : PAIR_VECTORS);
            }
        }
        EXPECT_GT(codewords, 0) << "codebook " << cb;
    }
}

TEST(HuffmanScaleFactor, DecodesCodewordsOfEveryLength)
{
    // Codewords of the scale factor codebook: the shortest, short ones either side of 60,
    // and the longest ones.
    const struct {
        const char* bits;
        int index;
    } cases[] = {
        {"0", 60},
        {"100", 59},
        {"1010", 61},
        {"111111111111101000", 0},
        {"1111111111111110011", 120},
        {"1111111111111010011", 99},
    };
    for (const auto& c : cases) {
        BitWriter w;
        put_code(w, c.bits);
        put_code(w, "1111111111111111111111111");  // what follows must stay unread
        BitReader r;
        bitreader_init(&r, w.bytes().data(), w.bytes().size());
        EXPECT_EQ(decode_scale_factor_codeword(&r), c.index) << c.bits;
        EXPECT_EQ(bitreader_bits_consumed(&r), std::string(c.bits).size()) << c.bits;
    }
}

// The register cache of the scale factor loop (32-bit x86) against the bit reader: random
// runs of codewords and 9-bit values from every bit offset, in buffers of the fewest bytes
// scale_factor_cache_fits allows for the run (so that a load past them shows under the
// address sanitizer): the same values, and the same position once the cache is closed.
TEST(HuffmanScaleFactor, CacheReadsAsTheBitReader)
{
    std::mt19937 rng(31);
    for (uint32_t lead = 0; lead < 72; ++lead) {
        for (int trial = 0; trial < 40; ++trial) {
            const uint32_t reads = 1 + uint32_t(rng() % 24);
            std::vector<bool> is_codeword(reads);
            for (uint32_t i = 0; i < reads; ++i) is_codeword[i] = rng() % 4 != 0;
            const uint64_t most_bits = uint64_t(reads) * SCALE_FACTOR_LONGEST_BITS;
            size_t length = 0;
            BitReader probe{nullptr, 0, lead};
            while (!scale_factor_cache_fits(&probe, most_bits)) probe.length = ++length;
            std::vector<uint8_t> bytes(length);
            for (uint8_t& b : bytes) b = uint8_t(rng());

            BitReader r;
            bitreader_init(&r, bytes.data(), bytes.size());
            bitreader_seek(&r, lead);
            BitReader cached = r;
            ScaleFactorCache c = scale_factor_cache_open(&cached);
            for (uint32_t i = 0; i < reads; ++i) {
                if (is_codeword[i]) {
                    ASSERT_EQ(decode_scale_factor_codeword(&c), decode_scale_factor_codeword(&r))
                        << "lead " << lead << " trial " << trial << " read " << i;
                } else {
                    ASSERT_EQ(scale_factor_cache_bits(&c, 9), bitreader_get_bits(&r, 9))
                        << "lead " << lead << " trial " << trial << " read " << i;
                }
            }
            scale_factor_cache_close(c, &cached);
            EXPECT_EQ(bitreader_bits_consumed(&cached), bitreader_bits_consumed(&r))
                << "lead " << lead << " trial " << trial;
        }
    }
}

TEST(HuffmanSpectrum, DecodesCodewordsOfEachStorageForm)
{
    // Codewords of the standard's tables, with the sign bits of the unsigned codebooks.
    const struct {
        uint8_t cb;
        const char* code;
        const char* signs;
        std::vector<int16_t> values;
    } cases[] = {
        // two-step, first step only / second step
        {1, "0", "", {0, 0, 0, 0}},
        {1, "11111110100", "", {1, 1, 1, 1}},
        {1, "1101011", "", {0, 1, 0, -1}},  // signed codebook: no sign bits
        {2, "11110111", "", {1, -1, 1, -1}},
        {4, "10111", "01", {0, 1, 0, -1}},  // sign bits for the non-zero values only
        {4, "111111111110", "101", {-2, 2, 0, -2}},
        {6, "11111111111", "", {4, -4}},
        {8, "111111010", "1", {0, -6}},
        {10, "111111111111", "11", {-12, -12}},
        {11, "1000100", "00", {3, 5}},
        // binary trees
        {3, "0", "", {0, 0, 0, 0}},
        {3, "111111111111101", "011", {2, 0, -1, -2}},
        {5, "111111111000", "", {-4, 3}},
        {7, "111111111111", "10", {-7, 7}},
        {9, "1111111011010", "01", {12, -5}},
    };
    for (const auto& c : cases) {
        BitWriter w;
        put_code(w, c.code);
        put_code(w, c.signs);
        put_code(w, "1111111111111111");
        const Decoded d = decode_spectrum(one_section(c.cb, uint16_t(c.values.size())), w);
        ASSERT_EQ(d.error, OsselError::NONE) << "codebook " << int(c.cb) << " " << c.code;
        EXPECT_EQ(head(d, c.values.size()), c.values) << "codebook " << int(c.cb) << " " << c.code;
        EXPECT_EQ(d.bits, std::string(c.code).size() + std::string(c.signs).size())
            << "codebook " << int(c.cb) << " " << c.code;
        EXPECT_EQ(d.spectrum[c.values.size()], 0);
    }
}

TEST(HuffmanSpectrum, EscapeSequences)
{
    // Codebook 11 codewords: "111000010" is (16, 0), "00100" is (16, 16).
    const struct {
        const char* name;
        const char* bits;
        std::vector<int16_t> values;
        OsselError error;
    } cases[] = {
        {"single 0 prefix, word 0",
         "111000010"
         "0"
         "0"
         "0000",
         {16, 0},
         OsselError::NONE},
        {"single 0 prefix, word 15",
         "111000010"
         "0"
         "0"
         "1111",
         {31, 0},
         OsselError::NONE},
        {"one 1 bit, word 0",
         "111000010"
         "0"
         "10"
         "00000",
         {32, 0},
         OsselError::NONE},
        {"one 1 bit, word 31",
         "111000010"
         "0"
         "10"
         "11111",
         {63, 0},
         OsselError::NONE},
        {"negative sign kept",
         "111000010"
         "1"
         "0"
         "0101",
         {-21, 0},
         OsselError::NONE},
        {"eight 1 bits: 8191",
         "111000010"
         "0"
         "111111110"
         "111111111111",
         {8191, 0},
         OsselError::NONE},
        {"nine 1 bits rejected",
         "111000010"
         "0"
         "111111111"
         "0000000000000",
         {},
         OsselError::ESCAPE},
        {"two escapes, first value first",
         "00100"
         "01"
         "0"
         "0001"
         "10"
         "00011",
         {17, -35},
         OsselError::NONE},
    };
    for (const auto& c : cases) {
        BitWriter w;
        put_code(w, c.bits);
        const Decoded d = decode_spectrum(one_section(ESC_HCB, 2), w);
        ASSERT_EQ(d.error, c.error) << c.name;
        if (c.error != OsselError::NONE) continue;
        EXPECT_EQ(head(d, 2), c.values) << c.name;
        EXPECT_EQ(d.bits, std::string(c.bits).size()) << c.name;
    }
}

TEST(HuffmanSpectrum, DecodeEscapeLeavesOtherValuesAlone)
{
    const uint8_t ones[] = {0xFF, 0xFF, 0xFF, 0xFF};
    for (int16_t v : {int16_t(0), int16_t(15), int16_t(-15), int16_t(17)}) {
        BitReader r;
        bitreader_init(&r, ones, sizeof ones);
        int16_t value = v;
        EXPECT_TRUE(decode_escape(&r, &value));
        EXPECT_EQ(value, v);
        EXPECT_EQ(bitreader_bits_consumed(&r), 0u);
    }
}

TEST(HuffmanSpectrum, SectionsWithoutSpectralDataReadNothing)
{
    IcStream ics = one_section(ZERO_HCB, 4);
    ics.max_sfb = ics.num_swb = 4;
    const uint8_t cbs[] = {ZERO_HCB, NOISE_HCB, INTENSITY_HCB2, INTENSITY_HCB};
    ics.num_sec[0] = 4;
    for (int i = 0; i < 4; ++i) {
        ics.sect_cb[0][i] = cbs[i];
        ics.sect_start[0][i] = uint16_t(i);
        ics.sect_end[0][i] = uint16_t(i + 1);
        ics.sect_sfb_offset[0][i + 1] = uint16_t(4 * (i + 1));
    }
    BitWriter w;
    w.put_bits(0xFFFFFFFF, 32);
    const Decoded d = decode_spectrum(ics, w);
    EXPECT_EQ(d.error, OsselError::NONE);
    EXPECT_EQ(d.bits, 0u);
    EXPECT_EQ(d.spectrum, std::vector<int16_t>(FRAME_LENGTH, 0));
}

TEST(HuffmanSpectrum, RejectsCodebook12AndSectionsBeyondTheSpectrum)
{
    BitWriter w;
    w.put_bits(0, 32);
    EXPECT_EQ(decode_spectrum(one_section(12, 4), w).error, OsselError::NONEXISTENT_CODEBOOK);
    // A band table that ends beyond the frame must not be written past it.
    IcStream beyond = one_section(1, 1032);
    EXPECT_EQ(decode_spectrum(beyond, w).error, OsselError::SECTION_DATA);
}

TEST(HuffmanSpectrum, FailedSectionsLeaveNoStaleValues)
{
    // Two sections: band 0 (4 lines) decodes, band 1 fails in one of three ways. Every
    // value must still be written (the buffer starts as 77s): the first band's, and zeros
    // above the failed band.
    const struct {
        const char* what;
        uint8_t second_cb;
        uint16_t second_end;  // line after band 1
        const char* second_bits;
        OsselError error;
    } cases[] = {
        {"codebook 12", 12, 8, "", OsselError::NONEXISTENT_CODEBOOK},
        {"band past the frame", 1, 1040, "", OsselError::SECTION_DATA},
        // codebook 11: "1000100" + signs "00" is (3, 5); then "111000010" (16, 0), its
        // sign bit and an escape prefix of nine ones.
        {"escape prefix too long", 11, 12,
         "100010000"
         "111000010"
         "0"
         "111111111",
         OsselError::ESCAPE},
    };
    for (const auto& c : cases) {
        IcStream ics = one_section(1, 4);
        ics.max_sfb = ics.num_swb = 2;
        ics.num_sec[0] = 2;
        ics.sect_cb[0][1] = c.second_cb;
        ics.sect_start[0][1] = 1;
        ics.sect_end[0][1] = 2;
        ics.sect_sfb_offset[0][2] = c.second_end;
        BitWriter w;
        put_code(w, "10000");  // codebook 1: (1, 0, 0, 0)
        put_code(w, c.second_bits);
        w.put_bits(0, 32);
        const Decoded d = decode_spectrum(ics, w);
        EXPECT_EQ(d.error, c.error) << c.what;
        EXPECT_EQ(head(d, 4), (std::vector<int16_t>{1, 0, 0, 0})) << c.what;
        // The failed band may keep what decoded before the failure; nothing else is left.
        const size_t failed_end = std::min<size_t>(c.second_end, FRAME_LENGTH);
        for (size_t i = 4; i < FRAME_LENGTH; ++i) {
            ASSERT_NE(d.spectrum[i], 77) << c.what << " line " << i;
            if (i >= failed_end) {
                ASSERT_EQ(d.spectrum[i], 0) << c.what << " line " << i;
            }
        }
    }
}

TEST(HuffmanSpectrum, ShortWindowGroupsStartAtTheirFirstWindow)
{
    // Two groups of four windows; each codes only band 0 (4 lines x 4 windows = 4 quads).
    IcStream ics{};
    ics.window_sequence = EIGHT_SHORT_SEQUENCE;
    ics.scale_factor_grouping = 0x77;  // windows 1-3 join 0, window 4 starts a group, 5-7 join
    compute_window_grouping(&ics, 4, OsselObjectType::LC, FRAME_LENGTH);
    ASSERT_EQ(ics.num_window_groups, 2);
    ics.max_sfb = 1;
    for (int g = 0; g < 2; ++g) {
        ics.num_sec[g] = 1;
        ics.sect_cb[g][0] = 1;
        ics.sect_end[g][0] = 1;
    }
    // Codebook 1: "0" is (0, 0, 0, 0), "10000" is (1, 0, 0, 0).
    BitWriter w;
    put_code(w,
             "0"
             "0"
             "0"
             "10000");
    put_code(w,
             "10000"
             "0"
             "0"
             "0");
    const Decoded d = decode_spectrum(ics, w);
    ASSERT_EQ(d.error, OsselError::NONE);
    std::vector<int16_t> expected(FRAME_LENGTH, 0);
    expected[12] = 1;   // last quad of group 0
    expected[512] = 1;  // group 1 starts at window 4 x 128
    EXPECT_EQ(d.spectrum, expected);
}

// Every codeword of every codebook, with every pattern of its sign bits, from the checked
// table data beside the repository (independent of the generated tables and of the frame
// writer, which takes its codes from the decoder).
TEST(HuffmanSpectrum, EveryCodewordOfTheTableData)
{
    const std::string path = std::string(OSSEL_SHARED_TABLES_DIR) + "/huffman_codebooks.tsv";
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << "table data missing: " << path;
    const bool unsigned_book[12] = {false, false, false, true, true, false,
                                    false, true,  true,  true, true, true};
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line.rfind("codebook", 0) == 0) continue;
        std::istringstream fields(line);
        std::string book, index, length, code;
        fields >> book >> index >> length >> code;
        std::vector<int16_t> values;
        for (int v; fields >> v;) values.push_back(int16_t(v));
        BitWriter w;
        put_code(w, code);
        if (book == "sf") {
            put_code(w, "1111111111111111111111111");
            BitReader r;
            bitreader_init(&r, w.bytes().data(), w.bytes().size());
            EXPECT_EQ(decode_scale_factor_codeword(&r), std::stoi(index)) << line;
            EXPECT_EQ(bitreader_bits_consumed(&r), code.size()) << line;
            ++checked;
            continue;
        }
        const int cb = std::stoi(book);
        // Unsigned codebooks: every pattern of signs of the non-zero values (their tables
        // hold one entry per pattern); escapes of 16 code 16.
        const int nonzero =
            int(std::count_if(values.begin(), values.end(), [](int16_t v) { return v != 0; }));
        const int patterns = unsigned_book[cb] ? 1 << nonzero : 1;
        for (int pattern = 0; pattern < patterns; ++pattern) {
            BitWriter pw;
            put_code(pw, code);
            std::vector<int16_t> expected = values;
            size_t extra = 0;
            int bit = nonzero - 1;
            for (int16_t& v : expected) {
                if (unsigned_book[cb] && v != 0) {
                    const bool negative = (pattern >> bit--) & 1;
                    put_code(pw, negative ? "1" : "0");
                    if (negative) v = int16_t(-v);
                    ++extra;
                }
            }
            if (cb == ESC_HCB) {
                for (int16_t v : expected) {
                    if (v == 16 || v == -16) {
                        put_code(pw, "00000");
                        extra += 5;
                    }
                }
            }
            put_code(pw, "1111111111111111");
            const Decoded d =
                decode_spectrum(one_section(uint8_t(cb), uint16_t(expected.size())), pw);
            ASSERT_EQ(d.error, OsselError::NONE) << line << " signs " << pattern;
            EXPECT_EQ(head(d, expected.size()), expected) << line << " signs " << pattern;
            EXPECT_EQ(d.bits, code.size() + extra) << line << " signs " << pattern;
        }
        ++checked;
    }
    EXPECT_EQ(checked, 121 + 4 * 81 + 2 * 81 + 2 * 64 + 2 * 169 + 289);
}

}  // namespace

namespace {

// A long-window stream over rate index sf_index's band table (the low-delay one for
// frame lengths below 960): random sections of every codebook kind and random scale
// factors, some far outside the gain table (infinite gains among them) and some negative.
IcStream random_long_stream(std::mt19937& rng, uint8_t sf_index, uint16_t frame_length)
{
    IcStream ics{};
    ics.window_sequence = ONLY_LONG_SEQUENCE;
    ics.global_gain = 100;
    const OsselObjectType object_type =
        frame_length < 960 ? OsselObjectType::LD : OsselObjectType::LC;
    EXPECT_EQ(compute_window_grouping(&ics, sf_index, object_type, frame_length), OsselError::NONE);
    ics.max_sfb = uint8_t(std::uniform_int_distribution<int>(0, ics.num_swb)(rng));
    static const uint8_t codebooks[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11, 11, 13, 14, 15};
    uint32_t band = 0;
    uint32_t i = 0;
    while (band < ics.max_sfb) {
        const uint32_t length = std::min<uint32_t>(
            std::uniform_int_distribution<uint32_t>(0, 6)(rng), ics.max_sfb - band);
        const uint8_t cb = codebooks[rng() % std::size(codebooks)];
        ics.sect_cb[0][i] = cb;
        ics.sect_start[0][i] = uint16_t(band);
        ics.sect_end[0][i] = uint16_t(band + length);
        for (uint32_t b = band; b < band + length; ++b) {
            ics.sfb_cb[0][b] = cb;
            const uint32_t kind = rng() % 16;
            ics.scale_factors[0][b] = int16_t(kind == 0   ? 612 + int(rng() % 100)
                                              : kind == 1 ? -int(rng() % 300)
                                              : kind == 2 ? 200 + int(rng() % 400)
                                                          : int(rng() % 200));
        }
        band += length;
        ++i;
    }
    ics.num_sec[0] = uint8_t(i);
    return ics;
}

}  // namespace

// The one-pass float decoding of long windows against the quantised values through
// dequantise_and_scale, on random bits: the same errors, the same bits consumed and, where
// the data decodes, the same floats bit for bit (infinite gains' zeros and NaNs included).
TEST(HuffmanSpectrum, DequantisedReadingMatchesTheTwoSteps)
{
    const QuantisationTables& q = quantisation_tables();
    std::mt19937 rng(20);
    int decoded = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        static const uint16_t lengths[] = {1024, 960, 512, 480};
        const uint16_t n = lengths[trial % 4];
        const uint8_t sf_index = uint8_t(n < 960 ? 3 + rng() % 5 : rng() % 12);
        const IcStream ics = random_long_stream(rng, sf_index, n);
        std::vector<uint8_t> bytes(1 + rng() % 1500);
        for (uint8_t& b : bytes) b = uint8_t(rng());

        BitReader r1;
        bitreader_init(&r1, bytes.data(), bytes.size());
        std::vector<int16_t> quantised(n, 77);
        const OsselError error1 = read_spectral_data(&ics, &r1, quantised.data(), n);
        std::vector<float> expected(n);
        dequantise_and_scale(&ics, expected.data(), quantised.data(), q.iq_table, q.pow2_sf_table,
                             n);

        BitReader r2;
        bitreader_init(&r2, bytes.data(), bytes.size());
        std::vector<float> spec(n, 77.0f);
        const OsselError error2 = read_spectral_data_dequantised(&ics, &r2, spec.data(), &q, n);
        ASSERT_EQ(error2, error1) << "trial " << trial;
        if (error1 != OsselError::NONE) continue;
        EXPECT_EQ(bitreader_bits_consumed(&r2), bitreader_bits_consumed(&r1)) << "trial " << trial;
        EXPECT_EQ(std::memcmp(spec.data(), expected.data(), sizeof(float) * n), 0)
            << "trial " << trial;
        ++decoded;
    }
    EXPECT_GT(decoded, 300);
}

// The one-pass decoding assumes bands of whole quads: every long and low-delay band
// table's offsets rise in steps of 4.
TEST(HuffmanSpectrum, LongBandsHoldWholeQuads)
{
    for (int i = 0; i < 12; ++i) {
        for (int t = 0; t < 2; ++t) {
            const uint16_t* offsets = t == 0 ? long_band_offsets[i] : ld_band_offsets[i];
            const int count = t == 0 ? long_band_counts[i] : ld_band_counts[i];
            for (int b = 0; offsets != nullptr && b < count; ++b) {
                EXPECT_EQ(offsets[b] % 4, 0) << "rate index " << i << " band " << b;
                if (b > 0) {
                    EXPECT_GT(offsets[b], offsets[b - 1]);
                }
            }
        }
    }
}

namespace {

// A codeword of the table data with the bits that follow it (sign bits, escapes) and the
// values they decode to.
struct CodedValues {
    std::string bits;
    std::vector<int16_t> values;
};

// Per spectral codebook 1..11, its shortest and its longest codeword (signs negative,
// escapes of 16 coded as 16).
std::vector<std::vector<CodedValues>> shortest_and_longest_codewords()
{
    const std::string path = std::string(OSSEL_SHARED_TABLES_DIR) + "/huffman_codebooks.tsv";
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "table data missing: " << path;
    const bool unsigned_book[12] = {false, false, false, true, true, false,
                                    false, true,  true,  true, true, true};
    std::vector<std::vector<CodedValues>> books(12);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line.rfind("codebook", 0) == 0) continue;
        std::istringstream fields(line);
        std::string book, index, length, code;
        fields >> book >> index >> length >> code;
        if (book == "sf") continue;
        const int cb = std::stoi(book);
        CodedValues c{code, {}};
        for (int v; fields >> v;) c.values.push_back(int16_t(v));
        for (int16_t& v : c.values) {
            if (unsigned_book[cb] && v != 0) {
                c.bits += "1";
                v = int16_t(-v);
            }
        }
        for (int16_t v : c.values) {
            if (cb == ESC_HCB && (v == 16 || v == -16)) c.bits += "00000";
        }
        std::vector<CodedValues>& kept = books[size_t(cb)];
        if (kept.empty()) kept = {c, c};
        if (c.bits.size() < kept[0].bits.size()) kept[0] = c;
        if (c.bits.size() > kept[1].bits.size()) kept[1] = c;
    }
    return books;
}

}  // namespace

// The bit cache's refills at every bit position near a word's and the buffer's end: for
// each codebook, a band of its longest and shortest codewords in patterns that move the
// refill points (all longest: the most bits the loads without buffer tests allow for),
// starting at bit offsets 0..71 of buffers that end 0..96 bytes after the band, so that
// the readers meet the buffer's end with and without buffer tests. Both readers give the
// codewords' values and stop right after the band, and the float reader gives the
// floats of the two-step path.
TEST(HuffmanSpectrum, BandsAtEveryBitOffsetNearTheBufferEnd)
{
    const auto books = shortest_and_longest_codewords();
    const QuantisationTables& q = quantisation_tables();
    // Longest (L) and shortest (S) codewords: runs of each, then alternating; all longest.
    const char* const patterns[] = {"LLLLSSSSLSLSSLLSSSLLLSLSSSSSSSSL", "LLLLLLLLLLLLLLLLLLLL"};
    for (const char* const pattern : patterns) {
        for (uint8_t cb = 1; cb <= 11; ++cb) {
            const size_t step = cb < 5 ? 4 : 2;
            std::string bits;
            std::vector<int16_t> expected;
            for (const char* p = pattern; *p != '\0'; ++p) {
                const CodedValues& c = books[cb][*p == 'L' ? 1 : 0];
                bits += c.bits;
                expected.insert(expected.end(), c.values.begin(), c.values.end());
            }
            ASSERT_EQ(expected.size(), std::strlen(pattern) * step);
            const IcStream ics = one_section(cb, uint16_t(expected.size()));
            for (uint32_t lead = 0; lead < 72; ++lead) {
                for (size_t tail = 0; tail <= 96; ++tail) {
                    BitWriter w;
                    for (uint32_t i = 0; i < lead; ++i) w.put_bits(i & 1, 1);
                    put_code(w, bits);
                    std::vector<uint8_t> bytes = w.bytes();
                    bytes.resize(bytes.size() + tail, 0xA5);
                    const std::string where = std::string(pattern) + " codebook " +
                                              std::to_string(cb) + " lead " + std::to_string(lead) +
                                              " tail " + std::to_string(tail);

                    BitReader r1;
                    bitreader_init(&r1, bytes.data(), bytes.size());
                    bitreader_seek(&r1, lead);
                    std::vector<int16_t> quantised(FRAME_LENGTH, 77);
                    ASSERT_EQ(read_spectral_data(&ics, &r1, quantised.data(), FRAME_LENGTH),
                              OsselError::NONE)
                        << where;
                    EXPECT_EQ(bitreader_bits_consumed(&r1), lead + bits.size()) << where;
                    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), quantised.begin()))
                        << where;
                    std::vector<float> two_step(FRAME_LENGTH);
                    dequantise_and_scale(&ics, two_step.data(), quantised.data(), q.iq_table,
                                         q.pow2_sf_table, FRAME_LENGTH);

                    BitReader r2;
                    bitreader_init(&r2, bytes.data(), bytes.size());
                    bitreader_seek(&r2, lead);
                    std::vector<float> spec(FRAME_LENGTH, 77.0f);
                    ASSERT_EQ(
                        read_spectral_data_dequantised(&ics, &r2, spec.data(), &q, FRAME_LENGTH),
                        OsselError::NONE)
                        << where;
                    EXPECT_EQ(bitreader_bits_consumed(&r2), lead + bits.size()) << where;
                    EXPECT_EQ(
                        std::memcmp(spec.data(), two_step.data(), sizeof(float) * FRAME_LENGTH), 0)
                        << where;
                }
            }
        }
    }
}
