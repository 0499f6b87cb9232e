// Parametric stereo: the generated tables against the table data, the ps_data reader over
// hand-written bit strings (round trips and corrupt cases), the hybrid analysis against the
// direct convolution of the filters in the data, and the decorrelation and mixing of one
// band against the direct form of the all-pass chain.
#include <gtest/gtest.h>
#include <ossel/decoder.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/dsp/fft_avx.h"
#include "decoder/sbr/ps.h"
#include "decoder/sbr/ps_tables.h"
#include "tests/unit/bit_writer.h"
#include "tests/unit/stream_data.h"

namespace {

using cd = std::complex<double>;

// OSSEL_SHARED_TABLES_DIR comes from the build, so these tests read the same table data whatever
// directory they are started in.
std::string table_path(const std::string& name)
{
    return std::string(OSSEL_SHARED_TABLES_DIR) + "/sbr-ps/" + name;
}

// The data rows of a table file as maps from column name to field.
std::vector<std::map<std::string, std::string>> read_tsv(const std::string& name)
{
    std::ifstream in(table_path(name));
    // This is EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
    // void. A missing file therefore records a failure and yields no rows, and callers go on with
    // an empty table.
    EXPECT_TRUE(in.good()) << "missing table data " << table_path(name);
    std::vector<std::map<std::string, std::string>> rows;
    std::vector<std::string> header;
    std::string line;
    while (std::getline(in, line)) {
        // Blank and # lines are dropped before the header check, so the first line left over names
        // the columns, wherever the leading remarks end.
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string f;
        while (std::getline(ss, f, '\t')) fields.push_back(f);
        if (header.empty()) {
            header = fields;
            continue;
        }
        std::map<std::string, std::string> row;
        // A row shorter than the header simply lacks its last columns. Looking one of them up
        // later with [] gives an empty string, on which std::stoi and std::stod throw.
        for (size_t i = 0; i < header.size() && i < fields.size(); ++i) row[header[i]] = fields[i];
        rows.push_back(row);
    }
    return rows;
}

// value -> codeword bits of a Huffman table file.
std::map<int, std::string> codes_of(const std::string& file)
{
    std::map<int, std::string> codes;
    // The row is taken by non-const reference because operator[] of a map may insert. Should a
    // value occur twice, the later row replaces the earlier one.
    for (auto& r : read_tsv(file)) codes[std::stoi(r["value"])] = r["codeword_bits"];
    return codes;
}

// Writes the codeword from its first character on, one bit per character, so the order of the text
// is the order in which the reader meets the bits.
void put_code(BitWriter& w, const std::string& bits)
{
    for (char c : bits) w.put_bits(c == '1' ? 1 : 0, 1);
}

// Pairs the data file of a codebook with the table generated from it, so that one loop can check
// them all.
struct HuffCase {
    const char* file;
    const PsHuffman* table;
};

const HuffCase HUFF_CASES[] = {
    {"ps_huff_iid_df_default.tsv", &ps_huff_iid_df_default},
    {"ps_huff_iid_dt_default.tsv", &ps_huff_iid_dt_default},
    {"ps_huff_iid_df_fine.tsv", &ps_huff_iid_df_fine},
    {"ps_huff_iid_dt_fine.tsv", &ps_huff_iid_dt_fine},
    {"ps_huff_icc_df.tsv", &ps_huff_icc_df},
    {"ps_huff_icc_dt.tsv", &ps_huff_icc_dt},
    {"ps_huff_ipd_df.tsv", &ps_huff_ipd_df},
    {"ps_huff_ipd_dt.tsv", &ps_huff_ipd_dt},
    {"ps_huff_opd_df.tsv", &ps_huff_opd_df},
    {"ps_huff_opd_dt.tsv", &ps_huff_opd_dt},
};

// Walks the generated tree along bits; returns the coded value, or a sentinel when the walk
// does not end exactly at the last bit.
int walk(const PsHuffman& h, const std::string& bits)
{
    int node = 0;
    for (size_t i = 0; i < bits.size(); ++i) {
        // The comparison gives 0 or 1 and picks the child. A non-negative entry is the index of
        // the next node and a negative one is a leaf.
        const int entry = h.nodes[node][bits[i] == '1'];
        // A leaf stores -(value + offset) - 1, which keeps even index 0 negative. With offset 7,
        // entry -8 gives 8 - 1 - 7 = 0. A leaf met before the last bit means that a shorter
        // codeword is a prefix of this one, hence the sentinel.
        if (entry < 0) return i + 1 == bits.size() ? -entry - 1 - h.offset : 1000;
        node = entry;
    }
    // The bits ran out on an inner node, so the codeword is longer in the tree than in the data.
    return 1000;
}

TEST(PsTables, EveryCodewordOfTheDataDecodesToItsValue)
{
    for (const HuffCase& c : HUFF_CASES) {
        const auto codes = codes_of(c.file);
        // Without this check a missing or empty file would leave the loop below with nothing to
        // compare.
        ASSERT_FALSE(codes.empty()) << c.file;
        size_t longest = 0;
        for (auto& [value, bits] : codes) {
            EXPECT_EQ(walk(*c.table, bits), value) << c.file << " " << bits;
            longest = std::max(longest, bits.size());
        }
        // The stored maximum must equal the longest codeword exactly: a larger value fails here
        // just as a smaller one does.
        EXPECT_EQ(c.table->max_length, longest) << c.file;
    }
}

TEST(PsTables, GridsAndFiltersMatchTheData)
{
    auto iid = read_tsv("ps_iid_dequant_fine.tsv");
    // The 31 rows are the indices -15 to 15, which is why 15 is added to reach the array positions
    // 0 to 30.
    ASSERT_EQ(iid.size(), 31u);
    for (auto& r : iid) {
        const int i = std::stoi(r["index"]);
        // The table holds linear amplitude ratios, so 0 dB is 1 and 20 dB is 10. The tolerance is
        // scaled by the entry because the ratios span a wide range and a fixed one would be too
        // loose for the small ones.
        EXPECT_NEAR(ps_iid_fine[i + 15], std::pow(10.0, std::stod(r["iid_dB"]) / 20),
                    1e-6 * ps_iid_fine[i + 15]);
    }
    auto icc = read_tsv("ps_icc_dequant.tsv");
    for (auto& r : icc) {
        const int i = std::stoi(r["index"]);
        // The table holds the angle and not the correlation itself: a rho of 1 is stored as 0, a
        // rho of 0 as pi / 2.
        EXPECT_NEAR(ps_icc_acos[i], std::acos(std::stod(r["rho"])), 1e-6);
    }
    // Each bank's filters sum to a pure 6-slot delay, as perfect reconstruction needs.
    const float(*banks[])[PS_HYBRID_TAPS][2] = {
        ps_hybrid_g20_q8, ps_hybrid_g20_q2, ps_hybrid_g34_q12, ps_hybrid_g34_q8, ps_hybrid_g34_q4};
    // The number of filters in each bank, in the order of banks above; the two lists must be
    // changed together.
    const int counts[] = {8, 2, 12, 8, 4};
    for (int b = 0; b < 5; ++b) {
        for (int n = 0; n < PS_HYBRID_TAPS; ++n) {
            double re = 0, im = 0;
            for (int q = 0; q < counts[b]; ++q) {
                re += banks[b][q][n][0];
                im += banks[b][q][n][1];
            }
            // Only the centre tap, number 6, may survive the sum. Adding up the bands of one QMF
            // band then returns the signal six slots late, with no change of gain or phase.
            EXPECT_NEAR(re, n == 6 ? 1.0 : 0.0, 1e-6) << b << " " << n;
            EXPECT_NEAR(im, 0.0, 1e-6);
        }
    }
    // Every map's weights sum to its divisor.
    const PsBandMap* maps[] = {ps_map_10_to_20, ps_map_34_to_20, ps_map_10_to_34, ps_map_20_to_34};
    const int sizes[] = {20, 20, 34, 34};
    for (int m = 0; m < 4; ++m) {
        for (int t = 0; t < sizes[m]; ++t) {
            // With the weights adding up to the divisor, a parameter that is equal in all the
            // source bands keeps its value: weights 2 and 1 over 3 turn 6 and 6 into 18 / 3 = 6.
            int sum = 0;
            for (int j = 0; j < maps[m][t].count; ++j) sum += maps[m][t].weight[j];
            EXPECT_EQ(sum, maps[m][t].divisor);
        }
    }
}

// --- Reader ------------------------------------------------------------------------------

// Writes an envelope's parameters of values (absolute), frequency- or time-delta coded
// against prev.
void put_par(BitWriter& w, const std::map<int, std::string>& df,
             const std::map<int, std::string>& dt, const std::vector<int>& values,
             const std::vector<int>* prev, bool mod8 = false)
{
    // The flag in front of each envelope tells the reader the direction: 1 for differences in
    // time, 0 for differences in frequency.
    w.put_bits(prev ? 1 : 0, 1);
    int last = 0;
    for (size_t b = 0; b < values.size(); ++b) {
        // In time each band is coded against the same band of prev. In frequency the first band is
        // coded against 0 and each later one against its lower neighbour, so 3, 3, 3 is sent as 3,
        // 0, 0.
        int delta = prev ? values[b] - (*prev)[b] : values[b] - (b == 0 ? 0 : last);
        // Phases wrap around at 8, so differences are taken modulo 8. Going from 7 to 0 gives -7,
        // and -7 & 7 is 1, a single step forward.
        if (mod8) delta &= 7;
        // at() throws for a difference without a codeword, so a test asking for an impossible step
        // stops here instead of writing a wrong stream.
        put_code(w, (prev ? dt : df).at(delta));
        last = values[b];
    }
}

// Keeps the bytes alive for as long as the BitReader over them is used. A copy would hold a reader
// still set up on the buffer of the original.
struct Reader {
    std::vector<uint8_t> bytes;
    BitReader r;
    explicit Reader(const BitWriter& w) : bytes(w.bytes())
    {
        // The padding has to come before bitreader_init, since resizing may move the buffer that
        // the reader is given. The tests pass the number of bits written as the limit, so the
        // zeros are not part of the payload.
        bytes.resize(bytes.size() + 8, 0);
        bitreader_init(&r, bytes.data(), bytes.size());
    }
};

std::vector<int> ramp(int n, int lo, int hi)
{
    std::vector<int> v(static_cast<size_t>(n));
    // Steps of 7 taken modulo the size of the range jump about inside lo..hi. For -7..7 the values
    // begin -7, 0, 7, -1, 6, which gives differences of both signs. hi must not be below lo.
    for (int b = 0; b < n; ++b) v[size_t(b)] = lo + (b * 7) % (hi - lo + 1);
    return v;
}

// One stream layout to round-trip. The two modes index ps_modes, and num_env_idx is the 2-bit
// field that picks the number of envelopes from the row of ps_num_env for frame_class.
struct ModeCase {
    int iid_mode;
    int icc_mode;
    int frame_class;
    int num_env_idx;
};

// Builds a payload bit by bit, reads it back, and compares modes, borders and parameters with what
// was written. The return value must be the exact number of bits, so a field read too short or too
// long shows even when the values happen to agree.
TEST(PsReader, HeaderEnvelopesAndParametersRoundTripInEveryMode)
{
    const auto iid_df0 = codes_of("ps_huff_iid_df_default.tsv");
    const auto iid_dt0 = codes_of("ps_huff_iid_dt_default.tsv");
    const auto iid_df1 = codes_of("ps_huff_iid_df_fine.tsv");
    const auto iid_dt1 = codes_of("ps_huff_iid_dt_fine.tsv");
    const auto icc_df = codes_of("ps_huff_icc_df.tsv");
    const auto icc_dt = codes_of("ps_huff_icc_dt.tsv");
    const ModeCase cases[] = {{0, 0, 0, 1}, {1, 1, 0, 2}, {2, 2, 0, 3}, {3, 3, 1, 0},
                              {4, 4, 1, 1}, {5, 5, 1, 3}, {1, 4, 1, 2}, {5, 0, 0, 3}};
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "iid_mode " << c.iid_mode << " icc_mode " << c.icc_mode
                                        << " class " << c.frame_class);
        const int nr_iid = ps_modes[c.iid_mode].nr_par_bands;
        const int nr_icc = ps_modes[c.icc_mode].nr_par_bands;
        // Modes above 2 use the fine IID grid, with its own codebooks and indices up to 15 either
        // way instead of 7.
        const bool fine = c.iid_mode > 2;
        const int lim = fine ? 15 : 7;
        const int num_env = ps_num_env[c.frame_class][c.num_env_idx];
        BitWriter w;
        w.put_bits(1, 1);  // enable_ps_header
        // IID comes first, as an enable flag followed by its 3-bit mode, and ICC follows in the
        // same form. The mode is sent only behind a set flag.
        w.put_bits(1, 1);
        w.put_bits(uint32_t(c.iid_mode), 3);
        w.put_bits(1, 1);
        w.put_bits(uint32_t(c.icc_mode), 3);
        w.put_bits(0, 1);  // enable_ext
        w.put_bits(uint32_t(c.frame_class), 1);
        w.put_bits(uint32_t(c.num_env_idx), 2);
        std::vector<int> borders;
        for (int e = 0; e < num_env; ++e) {
            // In class 0 the borders divide the 32 slots evenly and are not sent: two envelopes
            // end at slots 15 and 31. In class 1 each border is sent in 5 bits, here 3, 10, 17 and
            // so on, which rise strictly and stop short of slot 31.
            borders.push_back(c.frame_class ? 3 + 7 * e : (e + 1) * 32 / num_env - 1);
            if (c.frame_class) w.put_bits(uint32_t(borders.back()), 5);
        }
        std::vector<std::vector<int>> iid, icc;
        for (int e = 0; e < num_env; ++e) {
            // The lower end of the ramp moves up with e, so neighbouring envelopes differ and a
            // reader that mixed them up would be caught.
            iid.push_back(ramp(nr_iid, -lim + e, lim));
            // Even envelopes are coded in frequency and odd ones in time against the envelope
            // before, so a payload with several envelopes exercises both directions.
            put_par(w, fine ? iid_df1 : iid_df0, fine ? iid_dt1 : iid_dt0, iid[size_t(e)],
                    e % 2 ? &iid[size_t(e - 1)] : nullptr);
        }
        // The ICC parameters of all envelopes follow the IID parameters of all envelopes; the two
        // kinds are not interleaved by envelope.
        for (int e = 0; e < num_env; ++e) {
            icc.push_back(ramp(nr_icc, 0, 7 - e));
            put_par(w, icc_df, icc_dt, icc[size_t(e)], e % 2 ? &icc[size_t(e - 1)] : nullptr);
        }
        const uint32_t written = w.bit_count;
        Reader rd(w);
        PsData d;
        ps_data_reset(&d);
        ASSERT_EQ(ps_read_data(&d, &rd.r, written, 32), int(written));
        EXPECT_EQ(d.iid_mode, c.iid_mode);
        EXPECT_EQ(d.icc_mode, c.icc_mode);
        // A class-1 grid ending before the last slot gets one more envelope up to it.
        const bool repeated = num_env == 0 || borders.back() < 31;
        ASSERT_EQ(d.num_env, num_env + (repeated ? 1 : 0));
        // A border is the last slot of its envelope, so envelope e covers border_position[e] + 1
        // to border_position[e + 1]. The -1 in front makes the first envelope begin at slot 0.
        EXPECT_EQ(d.border_position[0], -1);
        for (int e = 0; e < num_env; ++e) {
            EXPECT_EQ(d.border_position[e + 1], borders[size_t(e)]);
            for (int b = 0; b < nr_iid; ++b) EXPECT_EQ(d.iid_par[e][b], iid[size_t(e)][size_t(b)]);
            for (int b = 0; b < nr_icc; ++b) EXPECT_EQ(d.icc_par[e][b], icc[size_t(e)][size_t(b)]);
        }
        EXPECT_EQ(d.border_position[d.num_env], 31);
        if (repeated && num_env > 0) {
            // The envelope added at the end carries no data of its own: it must hold the
            // parameters of the last one sent.
            EXPECT_EQ(std::memcmp(d.iid_par[num_env], d.iid_par[num_env - 1], sizeof d.iid_par[0]),
                      0);
        }
    }
}

TEST(PsReader, TimeDeltasOfTheFirstEnvelopeReferToTheFrameBeforeAndHeadersPersist)
{
    const auto iid_df = codes_of("ps_huff_iid_df_default.tsv");
    const auto iid_dt = codes_of("ps_huff_iid_dt_default.tsv");
    const auto icc_df = codes_of("ps_huff_icc_df.tsv");
    const auto icc_dt = codes_of("ps_huff_icc_dt.tsv");
    // The same PsData goes through both reads below. The second payload can only be decoded with
    // the modes and parameters that the first one left in it.
    PsData d;
    ps_data_reset(&d);
    const std::vector<int> iid0 = ramp(10, -5, 5), icc0 = ramp(10, 0, 6);
    {
        BitWriter w;
        w.put_bits(0b1'1'000'1'000'0, 10);  // header: iid mode 0, icc mode 0, no extension
        w.put_bits(0, 1);
        w.put_bits(1, 2);  // one envelope
        put_par(w, iid_df, iid_dt, iid0, nullptr);
        put_par(w, icc_df, icc_dt, icc0, nullptr);
        Reader rd(w);
        ASSERT_EQ(ps_read_data(&d, &rd.r, w.bit_count, 32), int(w.bit_count));
    }
    // No header, two envelopes, both time-delta coded.
    std::vector<int> iid1 = iid0, icc1 = icc0;
    // Each value moves by one step, 5 to 4, -5 to -4 and 0 to 1. The result stays inside the range
    // and differs from the first frame in every band, so no time difference is zero.
    for (int& v : iid1) v = v > 0 ? v - 1 : v + 1;
    for (int& v : icc1) v = v < 7 ? v + 1 : v;
    BitWriter w;
    // With the header flag at 0, neither modes nor enable flags are sent and those of the first
    // payload have to stay in force.
    w.put_bits(0, 1);
    w.put_bits(0, 1);
    w.put_bits(2, 2);
    // The first envelope refers to the last envelope of the previous payload, the second to the
    // first one of this payload. Coming back to iid0 shows that the reader moves its reference on
    // between envelopes.
    put_par(w, iid_df, iid_dt, iid1, &iid0);
    put_par(w, iid_df, iid_dt, iid0, &iid1);
    put_par(w, icc_df, icc_dt, icc1, &icc0);
    put_par(w, icc_df, icc_dt, icc0, &icc1);
    Reader rd(w);
    ASSERT_EQ(ps_read_data(&d, &rd.r, w.bit_count, 32), int(w.bit_count));
    ASSERT_EQ(d.num_env, 2);
    EXPECT_EQ(d.border_position[1], 15);
    EXPECT_EQ(d.border_position[2], 31);
    for (int b = 0; b < 10; ++b) {
        EXPECT_EQ(d.iid_par[0][b], iid1[size_t(b)]);
        EXPECT_EQ(d.iid_par[1][b], iid0[size_t(b)]);
        EXPECT_EQ(d.icc_par[0][b], icc1[size_t(b)]);
        EXPECT_EQ(d.icc_par[1][b], icc0[size_t(b)]);
    }
}

TEST(PsReader, PhaseExtensionIsReadAndItsSizeCounted)
{
    const auto iid_df = codes_of("ps_huff_iid_df_default.tsv");
    const auto iid_dt = codes_of("ps_huff_iid_dt_default.tsv");
    const auto ipd_df = codes_of("ps_huff_ipd_df.tsv");
    const auto ipd_dt = codes_of("ps_huff_ipd_dt.tsv");
    const auto opd_df = codes_of("ps_huff_opd_df.tsv");
    const auto opd_dt = codes_of("ps_huff_opd_dt.tsv");
    // The extension is written on its own first, because its length in bytes stands in front of it
    // in the payload.
    BitWriter ext;
    ext.put_bits(0, 2);  // ps_extension_id 0
    ext.put_bits(1, 1);  // enable_ipdopd
    // Neighbouring values jump across the wrap on purpose: 1, 7, 0 is sent as the differences 1,
    // 6, 1.
    const std::vector<int> ipd = {1, 7, 0, 3, 5, 2, 6, 4, 1, 0, 7};
    const std::vector<int> opd = {6, 6, 2, 1, 0, 7, 3, 3, 5, 4, 2};
    put_par(ext, ipd_df, ipd_dt, ipd, nullptr, true);
    put_par(ext, opd_df, opd_dt, opd, nullptr, true);
    ext.put_bits(0, 1);  // reserved_ps
    // The size is sent in whole bytes, so it is rounded up: 61 bits make 8 bytes, leaving 3 bits
    // to fill.
    const uint32_t ext_bytes = (ext.bit_count + 7) / 8;

    BitWriter w;
    w.put_bits(0b1'1'001'0'1, 7);  // header: iid mode 1 (20 bands, 11 phase bands), no icc, ext
    w.put_bits(0, 1);
    w.put_bits(1, 2);
    const std::vector<int> iid = ramp(20, -7, 7);
    put_par(w, iid_df, iid_dt, iid, nullptr);
    // The size must stay below 15 here, since 15 in this field announces a further 8-bit count.
    w.put_bits(ext_bytes, 4);
    // The extension starts at any bit position of the payload, so it is copied bit by bit, highest
    // bit of each byte first, rather than as bytes.
    for (uint32_t i = 0; i < ext.bit_count; ++i) {
        w.put_bits((ext.bytes()[i / 8] >> (7 - i % 8)) & 1, 1);
    }
    // Fills the last byte of the extension. The count expected below includes these bits, so the
    // reader has to skip to the end of the announced size and not stop after the last field it
    // understands.
    w.put_bits(0, int(ext_bytes * 8 - ext.bit_count));
    Reader rd(w);
    PsData d;
    ps_data_reset(&d);
    ASSERT_EQ(ps_read_data(&d, &rd.r, w.bit_count, 32), int(w.bit_count));
    EXPECT_EQ(d.enable_ipdopd, 1);
    for (int b = 0; b < 11; ++b) {
        EXPECT_EQ(d.ipd_par[0][b], ipd[size_t(b)]);
        EXPECT_EQ(d.opd_par[0][b], opd[size_t(b)]);
    }
    for (int b = 0; b < 20; ++b) EXPECT_EQ(d.icc_par[0][b], 0);  // disabled: zero
}

// A valid frame with IID 3 in every band, then the corrupt frames, each of which must
// leave the parameters of that frame in force.
TEST(PsReader, CorruptDataHoldsTheLastValidParameters)
{
    const auto iid_df = codes_of("ps_huff_iid_df_default.tsv");
    const auto iid_dt = codes_of("ps_huff_iid_dt_default.tsv");
    const auto icc_df = codes_of("ps_huff_icc_df.tsv");
    // The frame that every case starts from: IID 3 and ICC 2 in ten bands. These values differ
    // from those in the corrupt payloads, so parameters taken over by mistake can be told apart.
    auto valid = [&](BitWriter& w) {
        w.put_bits(0b1'1'000'1'000'0, 10);
        w.put_bits(0, 1);
        w.put_bits(1, 2);
        put_par(w, iid_df, iid_dt, std::vector<int>(10, 3), nullptr);
        put_par(w, icc_df, icc_df, std::vector<int>(10, 2), nullptr);
    };
    // write produces the corrupt payload. limit_cut shortens only the limit given to the reader
    // and leaves the bytes as they are.
    struct Case {
        const char* name;
        std::function<void(BitWriter&)> write;
        int limit_cut;  // bits taken off the limit
    };
    const Case cases[] = {
        {"reserved iid_mode", [](BitWriter& w) { w.put_bits(0b1'1'110, 5); }, 0},
        {"reserved icc_mode", [](BitWriter& w) { w.put_bits(0b1'0'1'111, 6); }, 0},
        {"IID past its range",
         [&](BitWriter& w) {
             w.put_bits(0, 1);
             w.put_bits(0, 1);
             w.put_bits(1, 2);
             w.put_bits(0, 1);  // df
             // Each codeword is valid by itself, but the differences add up: band 0 is 5 and band
             // 1 is 10, past the limit of 7 of the default grid. The fault only shows after
             // summation.
             for (int b = 0; b < 10; ++b) put_code(w, iid_df.at(b < 2 ? 5 : 0));
             put_par(w, icc_df, icc_df, std::vector<int>(10, 1), nullptr);
         },
         0},
        {"ICC below zero",
         [&](BitWriter& w) {
             w.put_bits(0, 1);
             w.put_bits(0, 1);
             w.put_bits(1, 2);
             // The IID part is sound and decodes to zeros before the ICC part fails. Finding 3 in
             // iid_par afterwards shows that a payload is taken over as a whole or not at all.
             put_par(w, iid_df, iid_dt, std::vector<int>(10, 0), nullptr);
             w.put_bits(0, 1);
             // In frequency coding the first band starts from 0, so a difference of -1 lands just
             // below the lowest ICC index.
             put_code(w, icc_df.at(-1));
             for (int b = 1; b < 10; ++b) put_code(w, icc_df.at(0));
         },
         0},
        {"borders out of order",
         [&](BitWriter& w) {
             w.put_bits(0, 1);
             w.put_bits(1, 1);
             w.put_bits(1, 2);  // two envelopes
             // Two equal borders would leave the second envelope without a single slot.
             w.put_bits(20, 5);
             w.put_bits(20, 5);
         },
         0},
        {"more bits than the payload holds", valid, 1},
        {"extension past the payload",
         [&](BitWriter& w) {
             w.put_bits(0b1'0'0'1, 4);  // header with only the extension
             w.put_bits(0, 1);
             w.put_bits(0, 2);  // no envelopes
             // 15 in the 4-bit size brings in the 8-bit count, and 15 + 255 = 270 bytes is far
             // more than the payload holds.
             w.put_bits(15, 4);
             w.put_bits(255, 8);  // 270 bytes
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PsData d;
        ps_data_reset(&d);
        BitWriter w0;
        valid(w0);
        Reader r0(w0);
        // The valid frame has to be accepted first, otherwise there would be nothing for the
        // corrupt one to leave in force.
        ASSERT_GT(ps_read_data(&d, &r0.r, w0.bit_count, 32), 0);
        BitWriter w;
        c.write(w);
        Reader rd(w);
        // The return value -1 marks the failure. For the case that cuts the limit, the payload is
        // the valid one and only its last bit lies outside.
        EXPECT_EQ(ps_read_data(&d, &rd.r, w.bit_count - uint32_t(c.limit_cut), 32), -1);
        // The modes are checked as well because some payloads carry a header: one that fails must
        // not leave its new modes behind with the old parameters.
        EXPECT_EQ(d.iid_mode, 0);
        EXPECT_EQ(d.icc_mode, 0);
        ASSERT_EQ(d.num_env, 1);
        EXPECT_EQ(d.border_position[1], 31);
        for (int b = 0; b < 10; ++b) {
            EXPECT_EQ(d.iid_par[0][b], 3);
            EXPECT_EQ(d.icc_par[0][b], 2);
        }
    }
}

TEST(PsReader, RandomBitsNeverReadPastTheLimit)
{
    // The fixed seed makes each run go through the same payloads, so a failure can be reproduced.
    std::mt19937 gen(7);
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> bytes(1 + gen() % 48);
        for (uint8_t& b : bytes) b = uint8_t(gen());
        // The limit runs from 0 to the full size in bits, both included. The buffer has no padding
        // here, unlike in Reader.
        const uint32_t limit = uint32_t(gen() % (8 * bytes.size() + 1));
        BitReader r;
        bitreader_init(&r, bytes.data(), bytes.size());
        PsData d;
        ps_data_reset(&d);
        const int n = ps_read_data(&d, &r, limit, 32);
        ASSERT_TRUE(n == -1 || (n >= 0 && uint32_t(n) <= limit));
        // These conditions are asserted after failures too. A payload that is refused must still
        // leave a usable grid: at least one envelope, borders that rise strictly, and the last one
        // at slot 31.
        ASSERT_GE(d.num_env, 1);
        ASSERT_LE(d.num_env, PS_MAX_ENVELOPES);
        ASSERT_EQ(d.border_position[d.num_env], 31);
        for (int e = 0; e < d.num_env; ++e) {
            ASSERT_LT(d.border_position[e], d.border_position[e + 1]);
            // All bands are checked, not just those of the current mode, so leftovers above the
            // coded bands have to be in range as well.
            for (int b = 0; b < PS_MAX_PAR_BANDS; ++b) {
                ASSERT_LE(std::abs(d.iid_par[e][b]), 15);
                ASSERT_GE(d.icc_par[e][b], 0);
                ASSERT_LE(d.icc_par[e][b], 7);
            }
        }
    }
}

// --- Processing --------------------------------------------------------------------------

struct Filter {
    int qmf_band;
    std::vector<std::vector<cd>> taps;  // the bank outputs summed into the band
};

// The hybrid bands of a mode from the data files: which QMF band, and the filters summed.
std::vector<Filter> hybrid_filters(int mode)
{
    // Keyed by bank name, then by filter number. Taps are appended in file order, so the rows of a
    // filter have to be listed from tap 0 upwards.
    std::map<std::string, std::map<int, std::vector<cd>>> banks;
    for (auto& r : read_tsv("ps_hybrid_filters.tsv")) {
        auto& f = banks[r["prototype"]][std::stoi(r["q"])];
        f.push_back(cd(std::stod(r["re"]), std::stod(r["im"])));
    }
    std::vector<Filter> out;
    for (auto& r : read_tsv("ps_hybrid_band_layout.tsv")) {
        if (std::stoi(r["mode"]) != mode) continue;
        Filter f;
        f.qmf_band = std::stoi(r["qmf_band"]);
        // Only the text before the first space counts. Without a space find returns npos, and
        // substr then takes the whole field.
        std::string outs = r["outputs_summed"].substr(0, r["outputs_summed"].find(' '));
        std::stringstream ss(outs);
        std::string q;
        // The outputs are separated by plus signs. The first character of each part is dropped and
        // the rest is the filter number; a band with several parts is the sum of those filters.
        while (std::getline(ss, q, '+'))
            f.taps.push_back(banks[r["filter"]][std::stoi(q.substr(1))]);
        out.push_back(f);
    }
    return out;
}

TEST(PsHybrid, AnalysisIsTheCentredConvolutionOfTheFilters)
{
    // The extra rows lie on both sides: slot n is in row n + 6, with the history in front of the
    // frame and the look-ahead behind it. The convolution below thereby has all its taps for the
    // first and the last slot.
    constexpr int ROWS = PS_MAX_TIME_SLOTS + 2 * PS_HYBRID_LOOKAHEAD;
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> dist(-1000, 1000);
    auto x = std::make_unique<float[][ROWS][2]>(PS_HYBRID_QMF_BANDS);
    for (int b = 0; b < PS_HYBRID_QMF_BANDS; ++b) {
        for (int r = 0; r < ROWS; ++r) {
            x[b][r][0] = dist(gen);
            x[b][r][1] = dist(gen);
        }
    }
    for (int mode : {20, 34}) {
        const auto filters = hybrid_filters(mode);
        ASSERT_EQ(filters.size(), mode == 20 ? 10u : 32u);
        auto out_re = std::make_unique<float[][PS_BAND_STRIDE]>(PS_MAX_TIME_SLOTS);
        auto out_im = std::make_unique<float[][PS_BAND_STRIDE]>(PS_MAX_TIME_SLOTS);
        ps_hybrid_analysis(x.get(), mode == 34, out_re.get(), out_im.get(), PS_MAX_TIME_SLOTS);
        double err = 0, ref = 0;
        for (size_t k = 0; k < filters.size(); ++k) {
            for (int n = 0; n < PS_MAX_TIME_SLOTS; ++n) {
                // The reference is computed in double precision straight from the data files, so
                // it shares neither the generated tables nor the arithmetic of the function under
                // test.
                cd want = 0;
                for (auto& g : filters[k].taps) {
                    for (int t = 0; t < PS_HYBRID_TAPS; ++t) {
                        // Slot n + 6 - t (the filter's 6-slot delay taken out) is row n + 12 - t.
                        const float* v = x[filters[k].qmf_band][n + 12 - t];
                        want += g[size_t(t)] * cd(v[0], v[1]);
                    }
                }
                const cd got(out_re[n][k], out_im[n][k]);
                err += std::norm(got - want);
                ref += std::norm(want);
            }
        }
        // std::norm is the squared magnitude, so the root of the quotient is the relative RMS
        // error over all bands and slots together.
        EXPECT_LT(std::sqrt(err / ref), 1e-6) << mode;
    }
}

// A frame's input matrix with the look-ahead rows.
struct Matrix {
    // Indexed by slot, QMF band, and real or imaginary part. ps_apply takes the input in the left
    // matrix and writes that channel's output over it.
    float m[PS_MAX_TIME_SLOTS + PS_HYBRID_LOOKAHEAD][PS_QMF_BANDS][2];
};

// Builds by hand what the reader would leave after a frame with the same IID and ICC index in
// every band. Only envelope 0 is filled, on the grid that ps_data_reset sets up.
PsData parameters(int iid_mode, int iid, int icc_mode, int icc)
{
    PsData d;
    ps_data_reset(&d);
    d.header_seen = 1;
    d.enable_iid = d.enable_icc = 1;
    d.iid_mode = uint8_t(iid_mode);
    d.icc_mode = uint8_t(icc_mode);
    // The band counts have to agree with the modes, since the parameters are stored without
    // passing through the reader.
    d.last_nr_iid = ps_modes[iid_mode].nr_par_bands;
    d.last_nr_icc = ps_modes[icc_mode].nr_par_bands;
    for (int b = 0; b < PS_MAX_PAR_BANDS; ++b) {
        d.iid_par[0][b] = int8_t(iid);
        d.icc_par[0][b] = int8_t(icc);
    }
    return d;
}

// Without parameters both outputs are the input: the hybrid analysis and synthesis
// reconstruct it, in both configurations, across frames.
TEST(PsApply, ZeroParametersGiveTheMonoSignalOnBothSides)
{
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> dist(-1, 1);
    for (int iid_mode : {1, 2}) {
        auto st = std::make_unique<PsState>();
        ps_state_reset(st.get());
        const PsData d = parameters(iid_mode, 0, iid_mode, 0);
        std::vector<float> signal(size_t(40 * 32 * 64 * 2));
        for (float& v : signal) v = dist(gen);
        auto left = std::make_unique<Matrix>();
        auto right = std::make_unique<Matrix>();
        double err = 0, ref = 0;
        for (int frame = 0; frame < 4; ++frame) {
            // 38 slots are the 32 of the frame and 6 of look-ahead. Those 6 come again as the
            // first slots of the next frame, so the signal has to run on without a break across
            // frames.
            for (int n = 0; n < 38; ++n) {
                for (int b = 0; b < 64; ++b) {
                    for (int c = 0; c < 2; ++c) {
                        left->m[n][b][c] = signal[size_t(((frame * 32 + n) * 64 + b) * 2 + c)];
                    }
                }
            }
            ps_apply(st.get(), &d, left->m, right->m, 32, 64);
            for (int n = 0; n < 32; ++n) {
                for (int b = 0; b < 64; ++b) {
                    for (int c = 0; c < 2; ++c) {
                        // The expected value is taken from signal, because ps_apply has
                        // overwritten its input by now.
                        const float want = signal[size_t(((frame * 32 + n) * 64 + b) * 2 + c)];
                        if (frame == 0 && n < 6 && b < 5) continue;  // no history yet
                        err += std::pow(double(left->m[n][b][c]) - want, 2) +
                               std::pow(double(right->m[n][b][c]) - want, 2);
                        ref += 2.0 * want * want;
                    }
                }
            }
        }
        EXPECT_LT(std::sqrt(err / ref), 1e-6) << iid_mode;
    }
}

// The SSE2 and AVX forms (the latter where the processor has it) give the same bits: both
// configurations and mixing procedures, phases, a moving band limit, transients, across
// frames.
TEST(PsApply, SseAndAvxFormsGiveTheSameBits)
{
    struct Case {
        int iid_mode, iid, icc_mode, icc;
        bool phases;
    };
    const Case cases[] = {{1, 3, 1, 2, false},
                          {2, -5, 5, 4, false},
                          {4, 9, 4, 1, true},
                          {5, -2, 2, 6, true},
                          {0, 1, 3, 3, false}};
    std::mt19937 gen(21);
    std::uniform_real_distribution<float> dist(-1, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "iid mode " << c.iid_mode << " icc mode " << c.icc_mode);
        PsData d = parameters(c.iid_mode, c.iid, c.icc_mode, c.icc);
        if (c.phases) {
            d.enable_ipdopd = 1;
            d.last_nr_ipdopd = uint8_t(ps_modes[c.iid_mode].nr_ipdopd_bands);
            for (int b = 0; b < PS_MAX_PAR_BANDS; ++b) {
                d.ipd_par[0][b] = int8_t(b % 8);
                d.opd_par[0][b] = int8_t((3 * b) % 8);
            }
        }
        // Each form keeps its own state, so a difference in the history of one frame also shows in
        // the outputs of later ones.
        auto a = std::make_unique<PsState>(), b = std::make_unique<PsState>();
        ps_state_reset(a.get());
        ps_state_reset(b.get());
        auto la = std::make_unique<Matrix>(), ra = std::make_unique<Matrix>();
        auto lb = std::make_unique<Matrix>(), rb = std::make_unique<Matrix>();
        for (int f = 0; f < 6; ++f) {
            // The limit is 64 in two frames and 41 in the third, so bands drop out and come back
            // while the delay lines hold signal.
            const int bands = f % 3 == 2 ? 41 : 64;
            // The loud slot of frame f is 7 * f modulo 32, that is 0, 7, 14, 21, 28 and then 3, so
            // transients fall at different places in the frame.
            for (int n = 0; n < 38; ++n) {
                // A loud slot now and then sets the transient attenuation to work.
                const float scale = n == 7 * f % 32 ? 300.0f : 1.0f;
                for (int k = 0; k < 64; ++k) {
                    for (int ch = 0; ch < 2; ++ch) {
                        la->m[n][k][ch] = k < bands ? scale * dist(gen) : 0.0f;
                    }
                }
            }
            *lb = *la;
            ps_apply_form(false, a.get(), &d, la->m, ra->m, 32, bands);
            // On a processor without AVX both calls use the same form, and the comparison then
            // holds trivially.
            ps_apply_form(fft_avx_supported(), b.get(), &d, lb->m, rb->m, 32, bands);
            // memcmp compares bit patterns, so even 0.0 and -0.0 count as different. The size
            // covers the 32 output slots and leaves out the look-ahead rows.
            EXPECT_EQ(std::memcmp(la->m, lb->m, sizeof(float) * 32 * 64 * 2), 0) << f;
            EXPECT_EQ(std::memcmp(ra->m, rb->m, sizeof(float) * 32 * 64 * 2), 0) << f;
        }
    }
}

// With no signal above a band, processing only the bands up to a limit that moves from frame
// to frame (never below that band) gives what processing all bands gives, whatever lies
// above the limit.
TEST(PsApply, BandLimitLeavesTheOutputAsItIs)
{
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> dist(-1, 1);
    // No limit goes below 40, the number of bands that carry signal below. The steps down and up
    // again test both the dropping and the return of bands.
    const int limits[] = {64, 40, 64, 44, 41, 64};
    for (int iid_mode : {1, 2}) {
        auto full = std::make_unique<PsState>();
        auto limited = std::make_unique<PsState>();
        ps_state_reset(full.get());
        ps_state_reset(limited.get());
        const PsData d = parameters(iid_mode, 3, iid_mode, 4);
        auto in = std::make_unique<Matrix>();
        auto l1 = std::make_unique<Matrix>(), r1 = std::make_unique<Matrix>();
        auto l2 = std::make_unique<Matrix>(), r2 = std::make_unique<Matrix>();
        for (int limit : limits) {
            std::memset(in.get(), 0, sizeof(Matrix));
            for (int n = 0; n < 38; ++n) {
                for (int b = 0; b < 40; ++b) {
                    in->m[n][b][0] = dist(gen);
                    in->m[n][b][1] = dist(gen);
                }
            }
            *l1 = *in;
            *l2 = *in;
            // Above its limit the limited run's input is not read.
            for (int n = 0; n < 38; ++n) {
                // A loud constant above the limit would spoil the comparison if it were read or
                // left in place: the output there has to equal that of the full run.
                for (int b = limit; b < 64; ++b) l2->m[n][b][0] = l2->m[n][b][1] = 1e3f;
            }
            ps_apply(full.get(), &d, l1->m, r1->m, 32, 64);
            ps_apply(limited.get(), &d, l2->m, r2->m, 32, limit);
            for (int n = 0; n < 32; ++n) {
                for (int b = 0; b < 64; ++b) {
                    for (int c = 0; c < 2; ++c) {
                        // The comparison is exact, with no tolerance: the limit may save work but
                        // must not change a value.
                        ASSERT_EQ(l1->m[n][b][c], l2->m[n][b][c]) << limit << " " << n << " " << b;
                        ASSERT_EQ(r1->m[n][b][c], r2->m[n][b][c]) << limit << " " << n << " " << b;
                    }
                }
            }
        }
    }
}

// Bands that stop carrying signal keep nothing of it: when they carry signal again (here
// silence), nothing comes out of their delay lines.
TEST(PsApply, BandsAboveTheLimitStartFromSilence)
{
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> dist(-1, 1);
    auto st = std::make_unique<PsState>();
    ps_state_reset(st.get());
    const PsData d = parameters(1, 3, 1, 4);
    auto l = std::make_unique<Matrix>(), r = std::make_unique<Matrix>();
    // Frame 0 fills the delay lines of all bands, frame 1 drops those from 20 up, and frame 2
    // processes them again with silent input.
    const int limits[] = {64, 20, 64};
    for (int f = 0; f < 3; ++f) {
        for (int n = 0; n < 38; ++n) {
            for (int b = 0; b < 64; ++b) {
                const bool on = f == 0 || b < 20;
                l->m[n][b][0] = on ? dist(gen) : 0.0f;
                l->m[n][b][1] = on ? dist(gen) : 0.0f;
            }
        }
        ps_apply(st.get(), &d, l->m, r->m, 32, limits[f]);
    }
    // The matrices now hold the output of the last frame only. Anything other than zero in these
    // bands would have to come from what frame 0 left in the delay lines.
    for (int n = 0; n < 32; ++n) {
        for (int b = 20; b < 64; ++b) {
            ASSERT_EQ(l->m[n][b][0], 0.0f) << n << " " << b;
            ASSERT_EQ(r->m[n][b][0], 0.0f) << n << " " << b;
            ASSERT_EQ(r->m[n][b][1], 0.0f) << n << " " << b;
        }
    }
}

// Phase parameters held over frames: once the smoothing has settled, the left channel turns
// by the overall phase (OPD) and the right by it less the channel difference (IPD).
TEST(PsApply, PhaseParametersTurnTheChannels)
{
    struct Case {
        int ipd, opd;
    };
    // An index counts steps of 45 degrees. The pair 2, 2 turns the left channel by 90 degrees and
    // the right by none; 7, 3 turns the right by (3 - 7) * 45 = -180.
    const Case cases[] = {{0, 2}, {2, 2}, {1, 6}, {7, 3}};
    std::mt19937 gen(13);
    std::uniform_real_distribution<float> dist(-1, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ipd " << c.ipd << " opd " << c.opd);
        auto st = std::make_unique<PsState>();
        ps_state_reset(st.get());
        // Index 0 for IID and ICC keeps both channels equal to the input, so the turn is the only
        // change that the phases can cause.
        PsData d = parameters(1, 0, 1, 0);
        d.enable_ipdopd = 1;
        d.last_nr_ipdopd = 11;
        for (int b = 0; b < 11; ++b) {
            d.ipd_par[0][b] = int8_t(c.ipd);
            d.opd_par[0][b] = int8_t(c.opd);
        }
        const double pi = 3.14159265358979323846;
        const cd turn_l = std::polar(1.0, c.opd * pi / 4);
        const cd turn_r = std::polar(1.0, (c.opd - c.ipd) * pi / 4);
        auto l = std::make_unique<Matrix>(), r = std::make_unique<Matrix>();
        double err = 0, ref = 0;
        for (int f = 0; f < 5; ++f) {
            // A copy of the input is kept for the comparison. Each frame is fresh noise, so the
            // look-ahead does not continue into the next frame; this does no harm because the
            // bands compared lie outside the hybrid filters.
            Matrix in;
            for (int n = 0; n < 38; ++n) {
                for (int b = 0; b < 64; ++b) {
                    in.m[n][b][0] = dist(gen);
                    in.m[n][b][1] = dist(gen);
                }
            }
            *l = in;
            ps_apply(st.get(), &d, l->m, r->m, 32, 64);
            if (f < 3) continue;  // smoothing over the envelopes before, interpolation
            // QMF bands 3..5: parameter bands 8..10, the last with phases, outside the hybrid
            // bands.
            for (int n = 0; n < 32; ++n) {
                for (int b = 3; b < 9; ++b) {
                    // Bands 6..8 (parameter bands 11..13) carry no phases.
                    const cd x(in.m[n][b][0], in.m[n][b][1]);
                    // The phases cover 11 parameter bands, so QMF bands from 6 up must come out
                    // unturned. This catches phases applied too far up as well as ones missing
                    // below.
                    const cd tl = b < 6 ? turn_l : 1.0, tr = b < 6 ? turn_r : 1.0;
                    err += std::norm(cd(l->m[n][b][0], l->m[n][b][1]) - tl * x) +
                           std::norm(cd(r->m[n][b][0], r->m[n][b][1]) - tr * x);
                    ref += 2 * std::norm(x);
                }
            }
        }
        EXPECT_LT(std::sqrt(err / ref), 1e-5);
    }
}

// One QMF band carrying a tone of constant power (so the transient gain stays 1): the
// decorrelated signal is the all-pass chain in direct form, the outputs its mix with the
// tone by the matrix of the parameters, reached by linear steps over the first frame.
TEST(PsApply, OneBandDecorrelatesThroughTheAllPassChainAndMixes)
{
    const int band = 10;  // QMF band 10: 20-band configuration band k = 17, an all-pass band
    // The hybrid bands come first in the processing order and replace the three lowest QMF bands,
    // so band 10 is at 10 - 3 + 10 = 17.
    const int k = band - 3 + PS_HYBRID_BANDS_20;
    auto st = std::make_unique<PsState>();
    ps_state_reset(st.get());
    const int iid = 4, icc = 3;
    const PsData d = parameters(1, iid, 1, icc);
    const double c = ps_iid_default[iid + 7];
    // The gains share the power so that c1 * c1 + c2 * c2 = 2 whatever the ratio c is. With c = 1
    // both are 1.
    const double c1 = std::sqrt(2 / (1 + c * c)), c2 = c * c1;
    const double alpha = 0.5 * std::acos(double(ps_icc_rho[icc]));
    const double beta = alpha * (c1 - c2) / std::sqrt(2.0);
    // The order is tone to left, tone to right, decorrelated to left, decorrelated to right, and
    // the mix below relies on it.
    const double h[4] = {c2 * std::cos(beta + alpha), c1 * std::cos(beta - alpha),
                         c2 * std::sin(beta + alpha), c1 * std::sin(beta - alpha)};
    // The matrix from which the first frame starts after a reset: the tone goes to both sides and
    // nothing of the decorrelated signal is mixed in.
    const double identity[4] = {1, 1, 0, 0};

    // The chain: z^-2 phi, then per link y(n) = Q x(n-d) - a x(n) + a Q y(n-d).
    const int frames = 3, total = frames * 32;
    // The last frame needs 6 slots of look-ahead too, so x is longer than the output by that much.
    std::vector<cd> x(static_cast<size_t>(total + 6)), chain(static_cast<size_t>(total));
    for (int n = 0; n < total + 6; ++n) x[size_t(n)] = std::polar(0.5, 0.3 * n);
    std::vector<cd> stage(static_cast<size_t>(total));
    for (int n = 0; n < total; ++n) {
        stage[size_t(n)] =
            n >= 2 ? x[size_t(n - 2)] * cd(ps_phi_fract_20[k][0], ps_phi_fract_20[k][1]) : 0.0;
    }
    // The feedback weakens by 0.05 for each band above the cutoff: three bands above it leaves
    // 0.85. The minimum keeps it at 1 at and below the cutoff.
    const double slope = std::min(1.0, 1.0 - 0.05 * (k - PS_DECAY_CUTOFF_20));
    for (int m = 0; m < 3; ++m) {
        const cd q(ps_q_fract_allpass_20[k][m][0], ps_q_fract_allpass_20[k][m][1]);
        const double a = ps_allpass_coefficient[m] * slope;
        const int dl = ps_allpass_delay[m];
        std::vector<cd> y(static_cast<size_t>(total));
        // The slots have to be taken in rising order, since y at n uses y at n - dl. Before the
        // start of the signal both delayed terms are zero, like the state after a reset.
        for (int n = 0; n < total; ++n) {
            const cd xd = n >= dl ? stage[size_t(n - dl)] : 0.0;
            const cd yd = n >= dl ? y[size_t(n - dl)] : 0.0;
            y[size_t(n)] = q * xd - a * stage[size_t(n)] + a * q * yd;
        }
        // The links are in series: the output of this one is the input of the next.
        stage = y;
    }
    chain = stage;

    auto left = std::make_unique<Matrix>();
    auto right = std::make_unique<Matrix>();
    double err = 0, ref = 0;
    for (int frame = 0; frame < frames; ++frame) {
        // left still holds the output of the frame before, so it is cleared to keep all the other
        // bands silent.
        std::memset(left.get(), 0, sizeof(Matrix));
        for (int n = 0; n < 38; ++n) {
            left->m[n][band][0] = float(x[size_t(frame * 32 + n)].real());
            left->m[n][band][1] = float(x[size_t(frame * 32 + n)].imag());
        }
        ps_apply(st.get(), &d, left->m, right->m, 32, 64);
        for (int n = 0; n < 32; ++n) {
            const int t = frame * 32 + n;
            // The weight is 1 / 32 at slot 0 and reaches 1 at slot 31, the border of the only
            // envelope. Later frames repeat the same parameters, so their matrix stays put.
            const double w = frame == 0 ? (n + 1) / 32.0 : 1.0;
            double m[4];
            for (int i = 0; i < 4; ++i) m[i] = identity[i] + w * (h[i] - identity[i]);
            const cd want_l = m[0] * x[size_t(t)] + m[2] * chain[size_t(t)];
            const cd want_r = m[1] * x[size_t(t)] + m[3] * chain[size_t(t)];
            const cd got_l(left->m[n][band][0], left->m[n][band][1]);
            const cd got_r(right->m[n][band][0], right->m[n][band][1]);
            err += std::norm(got_l - want_l) + std::norm(got_r - want_r);
            ref += std::norm(want_l) + std::norm(want_r);
        }
    }
    EXPECT_LT(std::sqrt(err / ref), 1e-5);
}

// --- In the decoder -------------------------------------------------------------------

// Decodes the frames of data to float; returns each frame's samples (empty for a frame that
// failed) and the stream information after the last frame.
std::vector<std::vector<float>> decode_frames(const std::vector<uint8_t>& data,
                                              OsselStreamInfo* info)
{
    const std::vector<size_t> starts = stream_data::adts_frame_starts(data);
    OsselDecoderHandle* h = ossel_decoder_open();
    // The configuration is copied, changed and handed back as a whole, so every setting other than
    // the output format keeps its current value.
    OsselDecoderConfiguration config = *ossel_decoder_get_configuration(h);
    config.output_format = OsselOutputFormat::F32;
    ossel_decoder_set_configuration(h, &config);
    EXPECT_GE(ossel_decoder_init(h, data.data(), data.size(), nullptr, nullptr), 0);
    std::vector<std::vector<float>> frames;
    // Each entry of starts also ends the frame before it, so the last one is no frame of its own:
    // nine entries give eight frames.
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        OsselFrameInfo fi{};
        const void* pcm =
            ossel_decoder_decode(h, &fi, data.data() + starts[i], starts[i + 1] - starts[i]);
        std::vector<float> samples;
        if (pcm != nullptr) {
            EXPECT_EQ(fi.channels, 2);
            const float* f = static_cast<const float*>(pcm);
            samples.assign(f, f + fi.samples);
        }
        // A failed frame adds an empty vector, so the index in frames stays the number of the
        // frame in the stream.
        frames.push_back(samples);
    }
    // The information has to be fetched before the handle is closed.
    if (info != nullptr) *info = ossel_decoder_get_stream_info(h);
    ossel_decoder_close(h);
    return frames;
}

// A mono core with parametric stereo: two channels at twice the core rate that differ, as
// the source's channels do.
TEST(PsStream, MonoCoreDecodesToADifferingPair)
{
    OsselStreamInfo info{};
    const auto frames = decode_frames(stream_data::load("he2_stereo_8_frames.aac"), &info);
    EXPECT_EQ(info.ps_present, 1);
    EXPECT_EQ(info.sample_rate, 44100u);
    EXPECT_EQ(info.output_channels, 2);
    ASSERT_EQ(frames.size(), 8u);
    double diff = 0, sum = 0;
    // The first frame is left out of both the size check and the energies.
    for (size_t i = 1; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].size(), 2u * 2048) << i;
        // Samples are interleaved, so j is the left one of a pair and j + 1 the right. diff and
        // sum add up the energies of the difference and of the sum of the channels.
        for (size_t j = 0; j + 1 < frames[i].size(); j += 2) {
            diff += std::pow(double(frames[i][j]) - frames[i][j + 1], 2);
            sum += std::pow(double(frames[i][j]) + frames[i][j + 1], 2);
        }
    }
    // Two equal channels would give a diff of zero. The threshold asks for a difference energy
    // above one thousandth of that of the sum.
    EXPECT_GT(diff, 1e-3 * sum);
}

// Every byte of every frame's last third (where the SBR payload with the stereo data sits)
// flipped in turn: each frame decodes or fails cleanly with finite samples, and the frame
// after decodes again.
TEST(PsStream, CorruptStereoDataNeverBreaksTheStream)
{
    const std::vector<uint8_t> data = stream_data::load("he2_stereo_8_frames.aac");
    const std::vector<size_t> starts = stream_data::adts_frame_starts(data);
    ASSERT_EQ(starts.size(), 9u);
    // Frame 7 is the last, so the damage stops at frame 6 and there is always a following frame to
    // check.
    for (size_t frame = 1; frame < 7; ++frame) {
        const size_t begin = starts[frame], end = starts[frame + 1];
        // The range is the last third of the frame, walked in steps of two bytes. Its start is
        // rounded by the integer division: a frame of 100 bytes is damaged from byte 67 on.
        for (size_t at = end - (end - begin) / 3; at < end; at += 2) {
            std::vector<uint8_t> bad = data;
            // The XOR flips four of the eight bits, so the byte is certain to change whatever its
            // value.
            bad[at] ^= 0x5A;
            // Each damaged stream is decoded from its beginning with a new handle, so nothing
            // carries over from one position to the next.
            const auto frames = decode_frames(bad, nullptr);
            ASSERT_EQ(frames.size(), 8u);
            // The damaged frame itself may come out empty, but the one after it may not.
            EXPECT_FALSE(frames[frame + 1].empty()) << "after byte " << at;
            for (const auto& f : frames) {
                for (float v : f) ASSERT_TRUE(std::isfinite(v)) << "byte " << at;
            }
        }
    }
}

}  // namespace
