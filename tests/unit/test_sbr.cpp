// Spectral band replication: the QMF banks against their direct formulas, the frequency
// tables' invariants and checks, the payload reader over written payloads (grids, CRC,
// faults), and the decoder's signalling of HE-AAC streams.
#include <gtest/gtest.h>
#include <ossel/decoder.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bit_writer.h"
#include "decoder/sbr/sbr.h"
#include "decoder/sbr/sbr_dsp.h"
#include "decoder/sbr/sbr_tables.h"
#include "stream_data.h"

namespace {

// Standard C++ does not define M_PI, so the reference formulas bring their own pi. They run in
// double precision, which keeps their own rounding far below the 1e-5 tolerance the
// single-precision banks are held to.
constexpr double PI = 3.14159265358979323846;

// The filter history lives in the channel, so each QMF test takes a new one and starts from the
// reset state. The caller owns the result.
std::unique_ptr<SbrChannel> new_channel()
{
    auto c = std::make_unique<SbrChannel>();
    sbr_channel_reset(c.get());
    return c;
}

// Ties the init and free of the scratch memory to a test's scope, so an early return from an
// ASSERT still frees it. The constructor uses EXPECT because gtest's fatal assertions return a
// value-less return and cannot stand in a constructor.
struct Scratch {
    std::unique_ptr<SbrScratch> s = std::make_unique<SbrScratch>();
    Scratch() { EXPECT_TRUE(sbr_scratch_init(s.get())); }
    ~Scratch() { sbr_scratch_free(s.get()); }
};

// Uniform values within plus or minus scale. The fixed seed makes a failure repeatable from run to
// run with the same standard library.
std::vector<float> noise(size_t n, unsigned seed, float scale)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

TEST(SbrQmf, AnalysisMatchesDirectFormula)
{
    // The reference recomputes every subband sample of the second frame straight from the input,
    // without a fast transform, and compares it with what the bank left in x_low.
    auto c = new_channel();
    Scratch scratch;
    const std::vector<float> in = noise(2048, 1, 10000.0f);
    // Two frames, so that the second one's history is the first one's samples.
    sbr_qmf_analysis(c.get(), scratch.s.get(), in.data());
    // The call order matters: the bank keeps the tail of the first frame as history, and the
    // reference below reads the same samples from the input. Slot 0 has its newest sample at 1055
    // and its oldest at 1055 - 319 = 736, so 288 of its 320 samples come from the first frame.
    sbr_qmf_analysis(c.get(), scratch.s.get(), in.data() + 1024);
    double worst = 0, peak = 0;
    for (int l = 0; l < SBR_SLOTS; ++l) {
        // x[n] = the input sample n places before the newest of slot l.
        const long newest = 1024 + 32 * l + 31;
        double u[64] = {};
        // Folds 320 windowed samples into 64 sums of five terms each: u[0] takes n = 0, 64, 128,
        // 192 and 256. The window table has 640 taps for the 64-band synthesis, and the 32-band
        // analysis uses every second one, hence the index 2 * n.
        for (int n = 0; n < 320; ++n) {
            const long idx = newest - n;
            const double x = idx >= 0 ? in[size_t(idx)] : 0.0;
            u[n % 64] += x * sbr_qmf_window[2 * n];
        }
        // Modulates the folded sums into 32 complex bands. Band k is centred at k + 0.5, and the
        // -0.5 in the angle sets the phase, so a bank with the right magnitudes but a shifted
        // phase still fails.
        for (int k = 0; k < 32; ++k) {
            double re = 0, im = 0;
            for (int n = 0; n < 64; ++n) {
                const double a = PI * (k + 0.5) * (2 * n - 0.5) / 64;
                re += 2 * u[n] * std::cos(a);
                im += 2 * u[n] * std::sin(a);
            }
            // The new slots start at row SBR_HF_GEN of x_low. The rows before it are kept for
            // slots of the previous frame, as the round trip test shows when it moves them.
            const SbrComplex got = c->x_low[SBR_HF_GEN + l][k];
            worst = std::max({worst, std::fabs(got.re - re), std::fabs(got.im - im)});
            peak = std::max({peak, std::fabs(re), std::fabs(im)});
        }
    }
    // The bound is relative to the largest reference value, because single-precision rounding
    // grows with the signal. An absolute bound would depend on the noise scale chosen above.
    EXPECT_LT(worst, 1e-5 * peak);
}

TEST(SbrQmf, SynthesisMatchesDirectFormula)
{
    auto c = new_channel();
    Scratch scratch;
    // The v history spans 1280 values and each slot adds 128, so it is full from the tenth slot
    // on. Twelve slots cover both the start-up and the state where old values drop out.
    const int slots = 12;
    const std::vector<float> x = noise(size_t(slots) * 128, 2, 1000.0f);
    std::vector<double> v(1280 + 128 * slots, 0.0);  // v of every slot, newest first
    double worst = 0, peak = 0;
    for (int l = 0; l < slots; ++l) {
        // Each slot takes 128 floats of x: 64 real parts, then 64 imaginary parts.
        const float* re = &x[size_t(l) * 128];
        const float* im = re + 64;
        float out[64];
        sbr_qmf_synthesis_slot(c.get(), scratch.s.get(), re, im, 64, out);
        // v of this slot, then the history shifted by 128.
        std::vector<double> vn(1280, 0.0);
        // Ages the history by one slot: what was at 0 moves to 128, and the oldest 128 values fall
        // off the end. Building it in a second vector keeps the source intact while it is read.
        for (int n = 1279; n >= 128; --n) vn[size_t(n)] = v[size_t(n - 128)];
        // The 128 new values are the real part of the complex modulation, re * cos - im * sin,
        // summed over the 64 bands. The division by 64 belongs to the gain the round trip test
        // measures.
        for (int n = 0; n < 128; ++n) {
            double s = 0;
            for (int k = 0; k < 64; ++k) {
                const double a = PI * (k + 0.5) * (2 * n - 255) / 128;
                s += (re[k] * std::cos(a) - im[k] * std::sin(a)) / 64;
            }
            vn[size_t(n)] = s;
        }
        std::copy(vn.begin(), vn.end(), v.begin());
        for (int n = 0; n < 64; ++n) {
            double s = 0;
            // From each block of 256 values only the first 64 and the last 64 are used, each with
            // the next 64 window taps. For i = 1 these are v[256..319] with taps 128..191 and
            // v[448..511] with taps 192..255. Five rounds use all 640 taps.
            for (int i = 0; i < 5; ++i) {
                s += v[size_t(256 * i + n)] * sbr_qmf_window[128 * i + n];
                s += v[size_t(256 * i + 192 + n)] * sbr_qmf_window[128 * i + 64 + n];
            }
            worst = std::max(worst, std::fabs(out[n] - s));
            peak = std::max(peak, std::fabs(s));
        }
    }
    EXPECT_LT(worst, 1e-5 * peak);
}

// Analysis then synthesis with the high band empty: the core signal at twice the rate,
// with the banks' gain of 1.
TEST(SbrQmf, RoundTripUpsamplesAtUnitGain)
{
    auto c = new_channel();
    Scratch scratch;
    // About 0.0454 cycles per sample, so the tone lies in the lowest of the 32 core bands' range
    // and far from the edge where the empty upper half of the synthesis begins.
    const double f = 1000.0 / 22050;  // cycles per core sample
    std::vector<float> core(4096), out(8192);
    for (size_t n = 0; n < core.size(); ++n)
        core[n] = float(1000 * std::sin(2 * PI * f * double(n)));
    for (int frame = 0; frame < 4; ++frame) {
        // Moves the last SBR_HF_GEN slots of the previous frame to the front. This must come
        // before the analysis, which writes rows SBR_HF_GEN onwards and would overwrite them.
        std::memcpy(c->x_low[0], c->x_low[SBR_SLOTS], sizeof(c->x_low[0]) * SBR_HF_GEN);
        sbr_qmf_analysis(c.get(), scratch.s.get(), &core[size_t(frame) * 1024]);
        for (int l = 0; l < SBR_SLOTS; ++l) {
            // Bands 32 to 63 stay zero, and the synthesis is called with 32 in place of the 64
            // used in the test above. Each slot turns 32 core samples into 64 output samples, so a
            // frame of 1024 gives 2048.
            float re[64] = {}, im[64] = {};
            for (int k = 0; k < 32; ++k) {
                re[k] = c->x_low[SBR_HF_GEN + l][k].re;
                im[k] = c->x_low[SBR_HF_GEN + l][k].im;
            }
            sbr_qmf_synthesis_slot(c.get(), scratch.s.get(), re, im, 32,
                                   &out[size_t(frame) * 2048 + 64 * l]);
        }
    }
    // Amplitude of the output's tone at f / 2 per output sample, past the start-up.
    double s = 0, co = 0;
    // Correlates with both a sine and a cosine, so the unknown delay of the two banks changes only
    // the split between the sums and not their hypotenuse. The output runs at twice the core rate,
    // which is why the phase step is PI * f and not 2 * PI * f.
    for (size_t n = 4096; n < 8192; ++n) {
        s += out[n] * std::sin(PI * f * double(n));
        co += out[n] * std::cos(PI * f * double(n));
    }
    // A sine of amplitude A correlated over N samples gives about A * N / 2, hence the factor 2 /
    // 4096. The stretch holds about 92.9 periods, not a whole number, and the tolerance of 0.5
    // percent leaves room for that remainder.
    const double amplitude = 2 * std::hypot(s, co) / 4096;
    EXPECT_NEAR(amplitude, 1000.0, 5.0);
}

// One header at one output rate, with the result sbr_derive_tables must return for it.
struct TableCase {
    uint32_t rate;
    SbrHeader header;
    bool valid;
};

// The arguments are the fields that shape the frequency tables, in the order the cases below list
// them. The limiter gain, interpolation and smoothing fields get fixed values, and the rest of the
// header stays zero.
SbrHeader header(int start, int stop, int xover, int freq_scale, int alter, int noise_bands,
                 int limiter_bands)
{
    SbrHeader h{};
    h.bs_start_freq = uint8_t(start);
    h.bs_stop_freq = uint8_t(stop);
    h.bs_xover_band = uint8_t(xover);
    h.bs_freq_scale = uint8_t(freq_scale);
    h.bs_alter_scale = uint8_t(alter);
    h.bs_noise_bands = uint8_t(noise_bands);
    h.bs_limiter_bands = uint8_t(limiter_bands);
    h.bs_limiter_gains = 2;
    h.bs_interpol_freq = 1;
    h.bs_smoothing_mode = 1;
    return h;
}

// Here n counts bands, not entries. A table of n bands has n + 1 borders, so the search includes
// index n.
bool contains(const uint8_t* table, int n, int value)
{
    for (int i = 0; i <= n; ++i) {
        if (table[i] == value) return true;
    }
    return false;
}

TEST(SbrFrequencyTables, InvariantsAndChecks)
{
    const TableCase cases[] = {
        // Log scale, one and two regions, both warps, every limiter band setting.
        {44100, header(5, 9, 0, 2, 1, 2, 2), true},
        {44100, header(4, 14, 0, 3, 0, 3, 1), true},
        // Twelve bands per octave over a single octave of 8 bands: bands of width 0.
        {44100, header(0, 14, 0, 1, 0, 3, 1), false},
        {48000, header(3, 7, 1, 3, 1, 1, 3), true},
        {32000, header(7, 13, 2, 2, 0, 2, 0), true},
        {22050, header(4, 8, 0, 1, 1, 2, 2), true},
        {16000, header(2, 15, 0, 2, 1, 2, 2), true},
        {24000, header(9, 11, 0, 2, 1, 0, 2), true},
        // Linear scale, steps of 1 and 2.
        {44100, header(5, 9, 0, 0, 0, 2, 2), true},
        {48000, header(6, 7, 0, 0, 1, 2, 2), true},
        // Too wide a high band for the rate, a crossover past the master table, no
        // tables at this rate, a stop band below the start band.
        {48000, header(0, 15, 0, 2, 1, 2, 2), false},
        {44100, header(5, 0, 7, 3, 1, 2, 2), false},
        {8000, header(5, 9, 0, 2, 1, 2, 2), false},
        {44100, header(15, 0, 0, 2, 1, 2, 2), false},
    };
    for (const TableCase& c : cases) {
        const SbrHeader& h = c.header;
        SCOPED_TRACE(testing::Message()
                     << c.rate << " start " << int(h.bs_start_freq) << " stop "
                     << int(h.bs_stop_freq) << " scale " << int(h.bs_freq_scale));
        SbrFrequencyTables t{};
        const bool ok = sbr_derive_tables(&t, h, c.rate);
        // A wrong verdict ends the test here, since the checks below would otherwise read tables
        // that were never derived. Rejected headers have nothing more to check.
        ASSERT_EQ(ok, c.valid);
        if (!ok) continue;
        // The master table must run from k0 to k2 and rise strictly, which rules out bands of
        // width 0.
        EXPECT_EQ(t.f_master[0], t.k0);
        EXPECT_EQ(t.f_master[t.n_master], t.k2);
        for (int k = 0; k < t.n_master; ++k) EXPECT_LT(t.f_master[k], t.f_master[k + 1]);
        // The crossover drops the first bs_xover_band master bands. The high-resolution table is
        // what remains, so its first border is kx and it still ends at k2.
        EXPECT_EQ(t.n_high, t.n_master - h.bs_xover_band);
        EXPECT_EQ(t.kx, t.f_high[0]);
        EXPECT_EQ(t.kx + t.m, t.k2);
        // The core signal fills only the 32 analysis bands, so a high band starting above 32 would
        // leave a gap.
        EXPECT_LE(t.kx, 32);
        // The low-resolution table has half as many bands, rounded up: 5 high bands give 3 low
        // ones.
        EXPECT_EQ(t.n_low, (t.n_high + 1) / 2);
        EXPECT_EQ(t.f_low[0], t.kx);
        EXPECT_EQ(t.f_low[t.n_low], t.k2);
        // Low borders must be a subset of the high borders and, further down, noise borders a
        // subset of the low ones. Energies can then pass between resolutions without splitting a
        // band.
        for (int k = 0; k <= t.n_low; ++k) EXPECT_TRUE(contains(t.f_high, t.n_high, t.f_low[k]));
        // Holds even for the 24 kHz case, which sets bs_noise_bands to 0 and must still get one
        // noise band.
        EXPECT_GE(t.n_q, 1);
        EXPECT_LE(t.n_q, SBR_MAX_NOISE_BANDS);
        EXPECT_EQ(t.f_noise[0], t.kx);
        EXPECT_EQ(t.f_noise[t.n_q], t.k2);
        for (int k = 0; k <= t.n_q; ++k) EXPECT_TRUE(contains(t.f_low, t.n_low, t.f_noise[k]));
        EXPECT_EQ(t.f_lim[0], t.kx);
        EXPECT_EQ(t.f_lim[t.n_lim], t.k2);
        for (int k = 0; k < t.n_lim; ++k) EXPECT_LT(t.f_lim[k], t.f_lim[k + 1]);
        // Setting 0 means one limiter band over the whole high band. The 32 kHz case exercises it.
        if (h.bs_limiter_bands == 0) {
            EXPECT_EQ(t.n_lim, 1);
        }
        // The patches cover the high band exactly, from sources inside the low band.
        int covered = 0;
        for (int p = 0; p < t.num_patches; ++p) {
            EXPECT_GT(t.patch_num_subbands[p], 0);
            // The source bands of a patch must end at or below k0, so that it copies only from the
            // low band.
            EXPECT_LE(t.patch_start_subband[p] + t.patch_num_subbands[p], t.k0);
            covered += t.patch_num_subbands[p];
        }
        EXPECT_LE(covered, t.m);
        EXPECT_GE(covered, t.m - 2);  // a last patch under 3 bands is dropped
    }
}

TEST(SbrFrequencyTables, LinearScaleByHand)
{
    // 44.1 kHz: startMin 12 and offset 2 for start 5 give k0 14; stop 9 gives k2 47
    // (stopMin 23 and the first 9 of its 13 log-spaced steps). 33 bands in steps of 1 make
    // an even count of 32, the last one 2 wide.
    SbrFrequencyTables t{};
    // The limiter setting of 0 keeps the case simple; only k0, k2 and the master table are
    // checked.
    ASSERT_TRUE(sbr_derive_tables(&t, header(5, 9, 0, 0, 0, 2, 0), 44100));
    EXPECT_EQ(t.k0, 14);
    EXPECT_EQ(t.k2, 47);
    ASSERT_EQ(t.n_master, 32);
    // Stops before the last border, where the regular step breaks: f_master[31] is 45 and
    // f_master[32] is 47, so the spare band widens the last one.
    for (int k = 0; k < t.n_master; ++k) EXPECT_EQ(t.f_master[k], t.k0 + k);
    EXPECT_EQ(t.f_master[32], 47);
}

// Writes Huffman codeword of value in table t (found by walking its tree).
bool put_huffman(BitWriter& w, SbrHuffmanTable t, int value)
{
    const SbrHuffman& h = sbr_huffman_tables[t];
    // Children that are 0 or more are indices of inner nodes, and negative ones are leaves. The
    // offset lav makes the values start at 0 before the negation: with a lav of 12, value -12 is
    // leaf -1 and value 0 is leaf -13.
    const int leaf = -(value + h.lav) - 1;
    struct Step {
        int node;
        uint32_t code;
        int bits;
    };
    // Starts at the root, node 0, with an empty code. The order in which the stack visits nodes
    // does not affect the result, because the code depends only on the path.
    std::vector<Step> stack{{0, 0, 0}};
    while (!stack.empty()) {
        const Step s = stack.back();
        stack.pop_back();
        for (int b = 0; b < 2; ++b) {
            const int child = h.nodes[s.node][b];
            // The first branch taken ends up as the highest bit, which is the order put_bits
            // writes and the reader consumes.
            const uint32_t code = (s.code << 1) | uint32_t(b);
            if (child == leaf) {
                w.put_bits(code, s.bits + 1);
                return true;
            }
            if (child >= 0) stack.push_back({child, code, s.bits + 1});
        }
    }
    return false;
}

// A payload for one channel: header (start 5, stop 9, defaults), FIXFIX with one
// envelope at high resolution, frequency deltas of 0 from a start value, noise likewise.
struct PayloadOptions {
    // The test cases below fill this struct by position, so a new or moved field changes their
    // meaning.
    uint32_t extension_type = EXT_SBR_DATA;
    // Has an effect only together with EXT_SBR_DATA_CRC, as no checksum is written otherwise.
    bool corrupt_crc = false;
    // The writer knows two classes: FIXFIX, and for any other value the FIXVAR grid.
    int frame_class = FIXFIX;
    bool ps_extension = false;
};

std::vector<uint8_t> sce_payload(const PayloadOptions& o, uint32_t* bits)
{
    // The number of deltas to write depends on the band counts, so the writer derives the tables
    // from the same header and rate the reader will see. The scale, alter and noise settings are
    // passed explicitly here but left out of the payload, where the reader has to supply its
    // defaults.
    SbrFrequencyTables t{};
    const SbrHeader h = header(5, 9, 0, 2, 1, 2, 2);
    sbr_derive_tables(&t, h, 44100);
    BitWriter body;
    body.put_bits(1, 1);  // bs_header_flag
    body.put_bits(1, 1);  // bs_amp_res (3 dB)
    body.put_bits(5, 4);
    body.put_bits(9, 4);
    body.put_bits(0, 3);
    body.put_bits(0, 2);
    body.put_bits(0, 2);  // no extra header groups: defaults
    body.put_bits(0, 1);  // bs_data_extra
    body.put_bits(uint32_t(o.frame_class), 2);
    int num_env = 1;
    if (o.frame_class == FIXFIX) {
        body.put_bits(0, 2);  // one envelope
        body.put_bits(1, 1);  // high resolution
    } else {                  // FIXVAR: var_bord 1, two relative borders -> 3 envelopes
        // The variable border moves the frame's end from 16 to 17. Two relative borders then split
        // it into three envelopes, each relative border coded as (slots - 2) / 2.
        body.put_bits(1, 2);
        body.put_bits(2, 2);
        body.put_bits(0, 2);  // 2 slots
        body.put_bits(1, 2);  // 4 slots
        num_env = 3;
        body.put_bits(1, 2);  // bs_pointer (2 bits for 3 envelopes)
        for (int e = 0; e < num_env; ++e) body.put_bits(1, 1);
    }
    // A frame with more than one envelope carries two noise floors, and each of them needs its own
    // direction bit and its own values below.
    const int num_noise = num_env > 1 ? 2 : 1;
    for (int e = 0; e < num_env; ++e) body.put_bits(0, 1);    // df_env: frequency
    for (int q = 0; q < num_noise; ++q) body.put_bits(0, 1);  // df_noise
    for (int i = 0; i < t.n_q; ++i) body.put_bits(2, 2);      // invf_mode
    // One-envelope FIXFIX frames code at 1.5 dB whatever the header says.
    const bool fine = o.frame_class == FIXFIX;
    for (int e = 0; e < num_env; ++e) {
        // The start value has 7 bits at 1.5 dB and 6 bits at 3 dB. The value 40 fits both, so the
        // test can expect the same env[0][0] for either grid.
        body.put_bits(40, fine ? 7 : 6);
        // Starts at 1 because the first band holds the absolute value. The zero deltas repeat it
        // over the remaining n_high - 1 bands.
        for (int k = 1; k < t.n_high; ++k) {
            put_huffman(body, fine ? F_HUFFMAN_ENV_1_5DB : F_HUFFMAN_ENV_3_0DB, 0);
        }
    }
    for (int q = 0; q < num_noise; ++q) {
        body.put_bits(10, 5);
        for (int k = 1; k < t.n_q; ++k) put_huffman(body, F_HUFFMAN_ENV_3_0DB, 0);
    }
    body.put_bits(0, 1);  // bs_add_harmonic_flag
    if (o.ps_extension) {
        body.put_bits(1, 1);  // bs_extended_data
        // The size counts the 2-bit id as well: 2 + 14 bits make the two bytes. The reader test
        // therefore expects 14 bits to be left for the stereo data.
        body.put_bits(2, 4);  // two bytes
        body.put_bits(EXTENSION_ID_PS, 2);
        body.put_bits(0x3FFF, 14);
    } else {
        body.put_bits(0, 1);
    }
    // The CRC covers the body bits.
    BitWriter w;
    if (o.extension_type == EXT_SBR_DATA_CRC) {
        // Ten-bit CRC, highest bit first, starting from zero. It stands in front of the data it
        // covers, so the body has to be complete before the final payload can be started.
        uint32_t crc = 0;
        const std::vector<uint8_t>& b = body.bytes();
        for (uint32_t i = 0; i < body.bit_count; ++i) {
            const uint32_t bit = (b[i / 8] >> (7 - i % 8)) & 1;
            const uint32_t top = (crc >> 9) & 1;
            crc = (crc << 1) & 0x3FF;
            if (top ^ bit) crc ^= 0x233;
        }
        // Flipping one bit of the checksum leaves the body intact, so only the comparison itself
        // can reject the frame.
        w.put_bits(o.corrupt_crc ? crc ^ 1 : crc, 10);
    }
    // Copies bit by bit because after a 10-bit CRC the body no longer starts on a byte border.
    for (uint32_t i = 0; i < body.bit_count; ++i) {
        w.put_bits((body.bytes()[i / 8] >> (7 - i % 8)) & 1, 1);
    }
    *bits = w.bit_count;
    // Pads to whole bytes only after the bit count was taken, so the caller gets the exact payload
    // length without the padding.
    w.align();
    return w.bytes();
}

TEST(SbrPayload, ReadsWrittenPayloads)
{
    struct Case {
        const char* name;
        PayloadOptions options;
        bool valid;
        int num_env;
    };
    Case cases[] = {
        {"plain FIXFIX", {}, true, 1},
        {"with CRC", {EXT_SBR_DATA_CRC, false, FIXFIX, false}, true, 1},
        {"bad CRC", {EXT_SBR_DATA_CRC, true, FIXFIX, false}, false, 0},
        {"FIXVAR, three envelopes", {EXT_SBR_DATA, false, FIXVAR, false}, true, 3},
        {"parametric stereo extension", {EXT_SBR_DATA, false, FIXFIX, true}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t bits = 0;
        const std::vector<uint8_t> payload = sce_payload(c.options, &bits);
        // A zeroed element has seen no header, which is why the first valid payload must report
        // both header_seen and reset.
        SbrElement e{};
        BitReader r;
        bitreader_init(&r, payload.data(), payload.size());
        sbr_read_payload(&e, &r, bits, c.options.extension_type, 1, 44100);
        ASSERT_EQ(e.frame_valid, c.valid ? 1 : 0);
        if (!c.valid) continue;
        // The reader must stop exactly at the last written bit; a field read too wide or too
        // narrow shows up here even if the values happen to look right.
        EXPECT_EQ(r.bit, bits);
        EXPECT_EQ(e.header_seen, 1);
        EXPECT_EQ(e.reset, 1);
        const SbrChannelData& d = e.data[0];
        EXPECT_EQ(d.num_env, c.num_env);
        EXPECT_EQ(d.env[0][0], 40);
        EXPECT_EQ(d.noise[0][0], 10);
        EXPECT_EQ(d.t_env[0], c.options.frame_class == FIXVAR ? 0 : 0);
        EXPECT_EQ(d.t_env[d.num_env], c.options.frame_class == FIXVAR ? 17 : 16);
        if (c.options.frame_class == FIXVAR) {
            // Trailing borders 17 - 2 = 15 and 15 - 4 = 11; pointer 1 marks the last
            // envelope as the transient one.
            EXPECT_EQ(d.t_env[2], 15);
            EXPECT_EQ(d.t_env[1], 11);
            EXPECT_EQ(d.l_a, 3);
            EXPECT_EQ(d.num_noise, 2);
        }
        EXPECT_EQ(e.ps.present, c.options.ps_extension ? 1 : 0);
        if (c.options.ps_extension) {
            EXPECT_EQ(e.ps.bits, 14u);
            // Reads through a copy, so the position stored in the element stays at the start of
            // the extension data.
            BitReader ps = e.ps.reader;
            EXPECT_EQ(bitreader_get_bits(&ps, 14), 0x3FFFu);
        }
        // The same payload again, without the header change: no reset.
        bitreader_init(&r, payload.data(), payload.size());
        // The element is reused on purpose. The header is sent again with equal values, and only a
        // comparison with the stored one can tell that nothing needs a reset.
        sbr_read_payload(&e, &r, bits, c.options.extension_type, 1, 44100);
        EXPECT_EQ(e.frame_valid, 1);
        EXPECT_EQ(e.reset, 0);
    }
}

TEST(SbrPayload, TruncatedPayloadsAreInvalidAndStayInside)
{
    uint32_t bits = 0;
    const std::vector<uint8_t> payload = sce_payload({}, &bits);
    // Only the bit limit shrinks while the buffer stays whole, so reading past the limit stays
    // within memory and is caught by the position check. Each cut loses at least the final bit of
    // the payload, so none may count as valid.
    for (uint32_t cut = 0; cut < bits; cut += 3) {
        SbrElement e{};
        BitReader r;
        bitreader_init(&r, payload.data(), payload.size());
        sbr_read_payload(&e, &r, cut, EXT_SBR_DATA, 1, 44100);
        EXPECT_EQ(e.frame_valid, 0) << cut;
        EXPECT_LE(r.bit, cut);
    }
}

struct StreamRun {
    OsselStreamInfo first{};  // after the first frame
    std::vector<OsselFrameInfo> frames;
};

// The default arguments leave the decoder's own settings alone: MAIN, rate 0 and 0 channels all
// mean no override. With raw set, the ADTS headers are removed, and the decoder must rely on the
// configuration.
StreamRun decode_stream(const std::vector<uint8_t>& data,
                        OsselObjectType object_type = OsselObjectType::MAIN, uint32_t rate = 0,
                        uint8_t channels = 0, bool raw = false)
{
    StreamRun run;
    OsselDecoderHandle* h = ossel_decoder_open();
    OsselDecoderConfiguration config = *ossel_decoder_get_configuration(h);
    config.output_format = OsselOutputFormat::F32;
    if (object_type != OsselObjectType::MAIN) config.default_object_type = object_type;
    if (rate) config.default_sample_rate = rate;
    if (channels) config.channel_configuration = channels;
    ossel_decoder_set_configuration(h, &config);
    uint32_t init_rate = 0;
    uint8_t init_channels = 0;
    const std::vector<size_t> starts = stream_data::adts_frame_starts(data);
    std::vector<uint8_t> blocks;
    std::vector<size_t> block_starts{0};
    if (raw) {
        // The list of starts has one entry more than there are frames, the last being the end of
        // the data. Seven bytes is the length of an ADTS header without its optional CRC. Each
        // block's end is pushed as the start of the next.
        for (size_t i = 0; i + 1 < starts.size(); ++i) {
            blocks.insert(blocks.end(), data.begin() + long(starts[i] + 7),
                          data.begin() + long(starts[i + 1]));
            block_starts.push_back(blocks.size());
        }
    }
    const std::vector<uint8_t>& in = raw ? blocks : data;
    const std::vector<size_t>& at = raw ? block_starts : starts;
    // A plain EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_GE(ossel_decoder_init(h, in.data(), in.size(), &init_rate, &init_channels), 0);
    for (size_t i = 0; i + 1 < at.size(); ++i) {
        OsselFrameInfo fi{};
        ossel_decoder_decode(h, &fi, in.data() + at[i], at[i + 1] - at[i]);
        run.frames.push_back(fi);
        // Taken after one frame only, since the tests want to know whether the first frame is
        // enough to announce rate and layout.
        if (i == 0) run.first = ossel_decoder_get_stream_info(h);
    }
    ossel_decoder_close(h);
    return run;
}

TEST(SbrSignalling, FirstFrameTellsRateAndChannels)
{
    struct Case {
        const char* file;
        uint8_t sbr;
        uint32_t rate;
        uint8_t channels;
        uint16_t frame_length;
    };
    // The HE streams report 2048 samples per frame, twice the 1024 of the LC stream, and the mono
    // HE stream is announced with two output channels.
    const Case cases[] = {
        {"he_stereo_8_frames.aac", 1, 44100, 2, 2048},
        {"he_mono_8_frames.aac", 1, 22050, 2, 2048},
        {"lc_stereo_8_frames.aac", 0, 44100, 2, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const StreamRun run = decode_stream(stream_data::load(c.file));
        EXPECT_EQ(run.first.sbr_present, c.sbr);
        EXPECT_EQ(run.first.sample_rate, c.rate);
        EXPECT_EQ(run.first.output_channels, c.channels);
        EXPECT_EQ(run.first.frame_length, c.frame_length);
        ASSERT_EQ(run.frames.size(), 8u);
        // The first frame yields no samples, so the checks of full output start with the second.
        // Samples count all channels together: 2 * 2048 = 4096 for the HE streams.
        EXPECT_EQ(run.frames[0].samples, 0u);
        for (size_t i = 1; i < run.frames.size(); ++i) {
            EXPECT_EQ(run.frames[i].error, OsselError::NONE) << i;
            EXPECT_EQ(run.frames[i].channels, c.channels) << i;
            EXPECT_EQ(run.frames[i].samples, uint32_t(c.channels) * c.frame_length) << i;
        }
    }
}

TEST(SbrSignalling, HeaderlessObjectTypeFive)
{
    // The raw blocks of the mono stream, told as object type 5 at the core rate.
    OsselDecoderHandle* h = ossel_decoder_open();
    OsselDecoderConfiguration config = *ossel_decoder_get_configuration(h);
    config.default_object_type = OsselObjectType::HE_AAC;
    config.default_sample_rate = 11025;
    config.channel_configuration = 1;
    ossel_decoder_set_configuration(h, &config);
    uint32_t rate = 0;
    uint8_t channels = 0;
    // Zero bytes carry no ADTS header, so the rate and channels reported must come from the
    // configuration: 11025 doubles to 22050, and one channel is reported as two.
    const uint8_t block[4] = {};
    ASSERT_EQ(ossel_decoder_init(h, block, sizeof block, &rate, &channels), 0);
    EXPECT_EQ(rate, 22050u);
    EXPECT_EQ(channels, 2);
    const OsselStreamInfo s = ossel_decoder_get_stream_info(h);
    EXPECT_EQ(s.object_type, OsselObjectType::HE_AAC);
    EXPECT_EQ(s.sbr_present, 1);
    EXPECT_EQ(s.sample_rate, 22050u);
    ossel_decoder_close(h);

    const StreamRun run = decode_stream(stream_data::load("he_mono_8_frames.aac"),
                                        OsselObjectType::HE_AAC, 11025, 1, true);
    ASSERT_EQ(run.frames.size(), 8u);
    for (size_t i = 1; i < run.frames.size(); ++i) {
        EXPECT_EQ(run.frames[i].error, OsselError::NONE) << i;
        EXPECT_EQ(run.frames[i].samples, 2u * 2048) << i;
    }
}

}  // namespace

namespace {

// Every byte of every frame's last quarter (where the fill element with the SBR payload
// sits) flipped in turn: each frame decodes or fails cleanly, a decoded one still has
// the stream's layout and finite samples, and the next intact frame decodes again.
TEST(SbrRobustness, CorruptPayloadBytes)
{
    for (const char* file : {"he_stereo_8_frames.aac", "he_mono_8_frames.aac"}) {
        SCOPED_TRACE(file);
        const std::vector<uint8_t> data = stream_data::load(file);
        const std::vector<size_t> starts = stream_data::adts_frame_starts(data);
        // Eight frames and the end of the data. The loops below index starts and rely on this
        // count.
        ASSERT_EQ(starts.size(), 9u);
        // Stops at frame 6 so that an intact frame always follows the damaged one; frame 7 is the
        // last.
        for (size_t frame = 1; frame < 7; ++frame) {
            const size_t begin = starts[frame], end = starts[frame + 1];
            // Every third byte of the last quarter is tried, to limit the run time. In a frame of
            // 400 bytes these are 300, 303 and so on up to 399, or 34 decoder runs.
            for (size_t at = end - (end - begin) / 4; at < end; at += 3) {
                std::vector<uint8_t> bad = data;
                bad[at] ^= 0xA5;
                // A new decoder for each damaged byte, so state left by one run cannot hide or
                // cause a failure in the next.
                OsselDecoderHandle* h = ossel_decoder_open();
                OsselDecoderConfiguration config = *ossel_decoder_get_configuration(h);
                config.output_format = OsselOutputFormat::F32;
                ossel_decoder_set_configuration(h, &config);
                ASSERT_GE(ossel_decoder_init(h, bad.data(), bad.size(), nullptr, nullptr), 0);
                for (size_t i = 0; i + 1 < starts.size(); ++i) {
                    OsselFrameInfo fi{};
                    // The frame borders come from the intact data. They stay right because the
                    // damage changes a byte's value but never the length.
                    const void* pcm = ossel_decoder_decode(h, &fi, bad.data() + starts[i],
                                                           starts[i + 1] - starts[i]);
                    if (i == frame + 1) {
                        EXPECT_NE(pcm, nullptr) << "after byte " << at;
                    }
                    if (pcm == nullptr) continue;
                    EXPECT_EQ(fi.channels, 2);
                    // The cast relies on the F32 output format set above.
                    const float* s = static_cast<const float*>(pcm);
                    for (uint32_t j = 0; j < fi.samples; ++j) {
                        ASSERT_TRUE(std::isfinite(s[j])) << "byte " << at << " frame " << i;
                    }
                }
                ossel_decoder_close(h);
            }
        }
    }
}

}  // namespace
