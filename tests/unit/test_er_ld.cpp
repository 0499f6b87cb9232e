// Error-resilient LTP and low-delay streams through decoder_decode, against a direct
// double-precision computation of what they must decode to: inverse quantisation,
// long-term prediction from the history at the (remembered) lag, inverse MDCT, windows
// and overlap-add, all from their formulas.
#include <gtest/gtest.h>
#include <ossel/decoder.h>

#include <cmath>
#include <vector>

#include "bit_writer.h"
#include "decoder/syntax/ics.h"
#include "tests/unit/dsp_reference.h"

namespace {

using dsp_reference::MdctKernel;
using dsp_reference::PI;

constexpr double GAINS[8] = {0.570829, 0.696616, 0.813004, 0.911304,
                             0.984900, 1.067894, 1.194601, 1.369533};
// Coded bands of the test frames: the first 8 bands are 4 lines wide in the long tables
// of 44100 Hz and in the low-delay tables of 48000 Hz.
constexpr int BANDS = 8;
constexpr int BAND_WIDTH = 4;

// Long-term prediction data of one channel of a test frame.
struct Ltp {
    bool present = false;
    bool lag_update = true;  // low delay only
    int lag = 0;
    int coef = 0;
    unsigned used = 0;  // bit b: band b predicted
};

// One channel of a test frame: window shape, gain, +-1 values at chosen lines.
struct ChannelSpec {
    int shape = 0;
    int global_gain = 180;
    std::vector<std::pair<int, int>> lines;  // (line < 32, +1 or -1)
    Ltp ltp;
};

void put_ltp(BitWriter& w, const Ltp& l, OsselObjectType object_type)
{
    w.put_bits(l.present, 1);  // ltp_data_present
    if (!l.present) return;
    if (object_type == OsselObjectType::LD) {
        w.put_bits(l.lag_update, 1);
        if (l.lag_update) w.put_bits(uint32_t(l.lag), 10);
    } else {
        w.put_bits(uint32_t(l.lag), 11);
    }
    w.put_bits(uint32_t(l.coef), 3);
    for (int b = 0; b < BANDS; ++b) w.put_bits((l.used >> b) & 1u, 1);
}

// ics_info of a long window with BANDS coded bands; ltp2 for a pair with common window.
void put_ics_info(BitWriter& w, const ChannelSpec& c, OsselObjectType object_type,
                  const Ltp* ltp2 = nullptr)
{
    w.put_bits(0, 1);  // ics_reserved_bit
    w.put_bits(ONLY_LONG_SEQUENCE, 2);
    w.put_bits(uint32_t(c.shape), 1);
    w.put_bits(BANDS, 6);  // max_sfb
    const bool present = c.ltp.present || (ltp2 != nullptr && ltp2->present);
    w.put_bits(present, 1);  // predictor_data_present
    if (!present) return;
    put_ltp(w, c.ltp, object_type);
    if (ltp2 != nullptr) put_ltp(w, *ltp2, object_type);
}

// Codewords of codebook 11 for value pairs of magnitude 0 or 1 (sign bits follow).
void put_pair(BitWriter& w, int a, int b)
{
    static const char* const codes[2][2] = {{"0000", "00110"}, {"00101", "0001"}};
    for (const char* p = codes[a != 0][b != 0]; *p; ++p) w.put_bits(*p == '1', 1);
    if (a != 0) w.put_bits(a < 0, 1);
    if (b != 0) w.put_bits(b < 0, 1);
}

// The rest of an individual channel stream: one codebook-11 section over the BANDS
// bands, every scale factor equal to global_gain, optional TNS data (error-resilient
// position, after the gain control flag), then the spectrum.
void put_ics_body(BitWriter& w, const ChannelSpec& c, bool tns = false)
{
    w.put_bits(11, 4);                                 // sect_cb
    w.put_bits(BANDS, 5);                              // sect_len
    for (int b = 0; b < BANDS; ++b) w.put_bits(0, 1);  // scale factor difference 0
    w.put_bits(0, 1);                                  // pulse_data_present
    w.put_bits(tns, 1);                                // tns_data_present
    w.put_bits(0, 1);                                  // gain_control_data_present
    if (tns) {
        w.put_bits(1, 2);   // n_filt
        w.put_bits(1, 1);   // coef_res
        w.put_bits(63, 6);  // length: from the top band table entry down to band 0
        w.put_bits(2, 5);   // order
        w.put_bits(0, 1);   // direction
        w.put_bits(0, 1);   // coef_compress
        w.put_bits(3, 4);
        w.put_bits(13, 4);
    }
    int values[BANDS * BAND_WIDTH] = {};
    for (auto [line, value] : c.lines) values[line] = value;
    for (int k = 0; k < BANDS * BAND_WIDTH; k += 2) put_pair(w, values[k], values[k + 1]);
}

std::vector<uint8_t> single_channel_frame(const ChannelSpec& c, OsselObjectType object_type,
                                          bool tns = false)
{
    BitWriter w;
    w.put_bits(0, 4);  // element_instance_tag
    w.put_bits(uint32_t(c.global_gain), 8);
    put_ics_info(w, c, object_type);
    put_ics_body(w, c, tns);
    w.align();
    return w.bytes();
}

std::vector<uint8_t> pair_frame(const ChannelSpec& a, const ChannelSpec& b,
                                OsselObjectType object_type)
{
    BitWriter w;
    w.put_bits(0, 4);  // element_instance_tag
    w.put_bits(1, 1);  // common_window
    put_ics_info(w, a, object_type, &b.ltp);
    w.put_bits(0, 2);  // ms_mask_present
    w.put_bits(uint32_t(a.global_gain), 8);
    put_ics_body(w, a);
    w.put_bits(uint32_t(b.global_gain), 8);
    put_ics_body(w, b);
    w.align();
    return w.bytes();
}

// Rising half of the window of a shape: sine or KBD (alpha 4) for 1024-line frames;
// sine or low-overlap for 512-line low-delay frames.
std::vector<double> rising_window(int shape, int n, bool low_delay)
{
    if (shape == 0) return dsp_reference::sine_window(n);
    if (!low_delay) return dsp_reference::kbd_window(n, 4.0);
    std::vector<double> w(static_cast<size_t>(n), 0.0);
    for (int i = 3 * n / 8; i < 5 * n / 8; ++i)
        w[i] = std::sin(PI * (i - 3 * n / 8 + 0.5) / (n / 2));
    for (int i = 5 * n / 8; i < n; ++i) w[i] = 1.0;
    return w;
}

// The channel as the standard's formulas decode it, in double precision.
struct ReferenceChannel {
    int n;
    bool low_delay;
    MdctKernel kernel;
    std::vector<double> overlap, history;
    int shape_prev = 0;
    int remembered_lag = 0;

    explicit ReferenceChannel(bool ld)
        : n(ld ? 512 : 1024),
          low_delay(ld),
          kernel(2 * n),
          overlap(size_t(n)),
          history(4 * size_t(n))
    {
    }

    // One frame's output samples on the 16-bit scale.
    std::vector<double> decode(const ChannelSpec& c)
    {
        std::vector<double> spec(static_cast<size_t>(n), 0.0);
        const double gain = std::exp2((c.global_gain - 100) / 4.0);
        for (auto [line, value] : c.lines) spec[size_t(line)] = value * gain;  // |1|^(4/3) = 1
        const std::vector<double> rise = rising_window(shape_prev, n, low_delay);
        const std::vector<double> fall = rising_window(c.shape, n, low_delay);
        if (c.ltp.present) {
            int lag = c.ltp.lag;
            if (low_delay) {
                if (c.ltp.lag_update) {
                    remembered_lag = lag;
                } else {
                    lag = remembered_lag;
                }
            }
            std::vector<double> v(2 * size_t(n));
            for (int i = 0; i < 2 * n; ++i) {
                const double x = history[size_t(2 * n - lag + i)] * GAINS[c.ltp.coef];
                v[size_t(i)] = x * (i < n ? rise[size_t(i)] : fall[size_t(2 * n - 1 - i)]);
            }
            const std::vector<double> estimate = dsp_reference::mdct(v, kernel);
            for (int b = 0; b < BANDS; ++b) {
                if (!((c.ltp.used >> b) & 1u)) continue;
                for (int k = b * BAND_WIDTH; k < (b + 1) * BAND_WIDTH; ++k) {
                    spec[size_t(k)] += estimate[size_t(k)];
                }
            }
        }
        const std::vector<double> t = dsp_reference::imdct(spec, kernel);
        std::vector<double> out(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            out[size_t(i)] = overlap[size_t(i)] + t[size_t(i)] * rise[size_t(i)];
            overlap[size_t(i)] = t[size_t(n + i)] * fall[size_t(n - 1 - i)];
        }
        // History: low delay keeps three outputs and the overlap, the others two
        // outputs and the overlap (the last quarter stays zero).
        const size_t m = size_t(n);
        if (low_delay) {
            std::copy(history.begin() + long(m), history.begin() + long(3 * m), history.begin());
            std::copy(out.begin(), out.end(), history.begin() + long(2 * m));
            std::copy(overlap.begin(), overlap.end(), history.begin() + long(3 * m));
        } else {
            std::copy(history.begin() + long(m), history.begin() + long(2 * m), history.begin());
            std::copy(out.begin(), out.end(), history.begin() + long(m));
            std::copy(overlap.begin(), overlap.end(), history.begin() + long(2 * m));
        }
        shape_prev = c.shape;
        return out;
    }
};

struct Decoder {
    OsselDecoderHandle* h = ossel_decoder_open();
    Decoder(OsselObjectType object_type, uint8_t channel_configuration, uint32_t rate)
    {
        OsselDecoderConfiguration config = *ossel_decoder_get_configuration(h);
        config.default_object_type = object_type;
        config.channel_configuration = channel_configuration;
        config.default_sample_rate = rate;
        config.output_format = OsselOutputFormat::F32;
        ossel_decoder_set_configuration(h, &config);
        uint32_t sample_rate;
        uint8_t channels;
        EXPECT_EQ(ossel_decoder_init(h, nullptr, 0, &sample_rate, &channels), 0);
    }
    ~Decoder() { ossel_decoder_close(h); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    // Decodes one frame; returns the interleaved float samples (full scale 1.0).
    std::vector<float> decode(const std::vector<uint8_t>& frame, OsselFrameInfo* info)
    {
        const auto* pcm =
            static_cast<const float*>(ossel_decoder_decode(h, info, frame.data(), frame.size()));
        if (pcm == nullptr) return {};
        const OsselStreamInfo s = ossel_decoder_get_stream_info(h);
        return std::vector<float>(pcm, pcm + size_t(s.frame_length) * info->channels);
    }
};

// Largest difference between a decoded channel and the reference (on full scale 1.0).
double largest_difference(const std::vector<float>& pcm, int channel, int channels,
                          const std::vector<double>& want)
{
    double d = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        d = std::max(d, std::fabs(pcm[i * size_t(channels) + size_t(channel)] - want[i] / 32768.0));
    }
    return d;
}

double peak(const std::vector<double>& v)
{
    double p = 0;
    for (double x : v) p = std::max(p, std::fabs(x) / 32768.0);
    return p;
}

// Accuracy bar: a difference below 2^-17 of full scale everywhere is well inside K = 16.
constexpr double TOLERANCE = 1.0 / (1 << 17);

}  // namespace

TEST(LowDelay, LongTermPredictionWithRememberedLags)
{
    // Frames 0-1 fill the history; then prediction with new lags, with lags kept from
    // the last frame that sent one (ltp_lag_update 0), the largest 10-bit lag, both
    // window shapes and a frame without LTP data in between.
    std::vector<ChannelSpec> frames(10);
    frames[0] = {0, 182, {{1, 1}, {6, -1}, {13, 1}}, {}};
    frames[1] = {1, 184, {{2, -1}, {9, 1}, {30, 1}}, {}};
    frames[2] = {1, 178, {{3, 1}}, {true, true, 700, 3, 0xFF}};
    frames[3] = {0, 176, {{5, 1}}, {true, false, 0, 2, 0x5A}};  // lag 700 again
    frames[4] = {0, 180, {{7, -1}}, {}};
    frames[5] = {1, 170, {}, {true, false, 0, 1, 0xF0}};  // still 700
    frames[6] = {1, 180, {{11, 1}}, {true, true, 1023, 0, 0x0F}};
    frames[7] = {0, 176, {{4, 1}}, {true, false, 0, 3, 0xFF}};  // 1023 again
    frames[8] = {0, 180, {{8, 1}}, {true, true, 5, 2, 0x3C}};
    frames[9] = {1, 181, {{17, -1}}, {true, false, 0, 1, 0xC3}};  // 5 again

    Decoder d(OsselObjectType::LD, 1, 48000);
    ReferenceChannel ref(true);
    for (size_t f = 0; f < frames.size(); ++f) {
        const std::vector<uint8_t> frame = single_channel_frame(frames[f], OsselObjectType::LD);
        OsselFrameInfo info;
        const std::vector<float> pcm = d.decode(frame, &info);
        ASSERT_EQ(info.error, OsselError::NONE) << f;
        EXPECT_EQ(info.bytes_consumed, frame.size()) << f;
        EXPECT_EQ(info.samples, 512u) << "every low-delay frame reports its samples, " << f;
        const std::vector<double> want = ref.decode(frames[f]);
        EXPECT_GT(peak(want), 0.01) << f;
        EXPECT_LT(largest_difference(pcm, 0, 1, want), TOLERANCE) << "frame " << f;
    }
}

TEST(LowDelay, FirstPredictionWithoutALagUsesZero)
{
    // No lag was ever sent: ltp_lag_update 0 predicts with lag 0 (the last overlap).
    std::vector<ChannelSpec> frames(3);
    frames[0] = {0, 182, {{1, 1}, {10, -1}}, {}};
    frames[1] = {0, 180, {{3, 1}}, {true, false, 0, 3, 0xFF}};
    frames[2] = {1, 180, {{6, 1}}, {true, false, 0, 2, 0xAA}};
    Decoder d(OsselObjectType::LD, 1, 48000);
    ReferenceChannel ref(true);
    for (size_t f = 0; f < frames.size(); ++f) {
        OsselFrameInfo info;
        const std::vector<float> pcm =
            d.decode(single_channel_frame(frames[f], OsselObjectType::LD), &info);
        ASSERT_EQ(info.error, OsselError::NONE) << f;
        EXPECT_LT(largest_difference(pcm, 0, 1, ref.decode(frames[f])), TOLERANCE) << f;
    }
}

TEST(ErrorResilientLtp, ChannelPairUsesEachChannelsLtpData)
{
    // Common window: the first channel's LTP data, then the second's (ltp2), each with
    // its own lag, gain and bands, including the largest 11-bit lag.
    struct FramePair {
        ChannelSpec a, b;
    };
    std::vector<FramePair> frames(6);
    frames[0] = {{0, 184, {{1, 1}, {9, -1}}, {}}, {0, 183, {{4, 1}, {20, 1}}, {}}};
    frames[1] = {{0, 182, {{2, 1}}, {}}, {0, 184, {{7, -1}}, {}}};
    frames[2] = {{0, 178, {{5, 1}}, {true, true, 1024, 3, 0xFF}}, {0, 180, {}, {}}};
    frames[3] = {{0, 180, {}, {}}, {0, 176, {{3, 1}}, {true, true, 2047, 7, 0x33}}};
    frames[4] = {{0, 176, {{12, -1}}, {true, true, 300, 1, 0x0F}},
                 {0, 176, {{12, 1}}, {true, true, 1900, 2, 0xF0}}};
    frames[5] = {{0, 180, {{6, 1}}, {true, true, 0, 4, 0xFF}}, {0, 180, {}, {}}};
    Decoder d(OsselObjectType::ER_LTP, 2, 44100);
    ReferenceChannel ref_a(false), ref_b(false);
    for (size_t f = 0; f < frames.size(); ++f) {
        const std::vector<uint8_t> frame =
            pair_frame(frames[f].a, frames[f].b, OsselObjectType::ER_LTP);
        OsselFrameInfo info;
        const std::vector<float> pcm = d.decode(frame, &info);
        ASSERT_EQ(info.error, OsselError::NONE) << f;
        EXPECT_EQ(info.bytes_consumed, frame.size()) << f;
        const std::vector<double> want_a = ref_a.decode(frames[f].a);
        const std::vector<double> want_b = ref_b.decode(frames[f].b);
        // The first frame is returned but reported as holding no samples.
        EXPECT_EQ(info.samples, f == 0 ? 0u : 2048u) << f;
        EXPECT_LT(largest_difference(pcm, 0, 2, want_a), TOLERANCE) << "first channel, frame " << f;
        EXPECT_LT(largest_difference(pcm, 1, 2, want_b), TOLERANCE)
            << "second channel, frame " << f;
    }
}

TEST(ErrorResilientLtp, WithoutLtpDataItDecodesLikeErLc)
{
    // The same bytes, TNS data behind the gain control flag, as ER LC and as ER LTP.
    std::vector<ChannelSpec> frames(4);
    frames[0] = {0, 182, {{1, 1}, {6, -1}}, {}};
    frames[1] = {1, 184, {{2, -1}, {30, 1}}, {}};
    frames[2] = {1, 178, {{3, 1}, {17, 1}}, {}};
    frames[3] = {0, 180, {{5, -1}}, {}};
    Decoder lc(OsselObjectType::ER_LC, 1, 44100), ltp(OsselObjectType::ER_LTP, 1, 44100);
    for (size_t f = 0; f < frames.size(); ++f) {
        const std::vector<uint8_t> frame =
            single_channel_frame(frames[f], OsselObjectType::ER_LC, true);
        OsselFrameInfo a, b;
        const std::vector<float> pcm_lc = lc.decode(frame, &a);
        const std::vector<float> pcm_ltp = ltp.decode(frame, &b);
        ASSERT_EQ(a.error, OsselError::NONE) << f;
        ASSERT_EQ(b.error, OsselError::NONE) << f;
        EXPECT_EQ(a.bytes_consumed, frame.size()) << f;
        EXPECT_EQ(b.bytes_consumed, frame.size()) << f;
        EXPECT_EQ(pcm_lc, pcm_ltp) << f;
    }
}

TEST(ErrorResilientAndLowDelay, BadInputFailsCleanly)
{
    struct Case {
        const char* name;
        OsselObjectType object_type;
        uint8_t channel_configuration;
        uint32_t rate;
        size_t keep;       // bytes of the frame passed (0: all)
        OsselError error;  // ANY: some error (a cut frame reads zeros until the syntax breaks)
    };
    constexpr OsselError ANY = OsselError(0xFF);
    const Case cases[] = {
        {"low delay at a rate without band tables", OsselObjectType::LD, 1, 16000, 0,
         OsselError::MAX_SFB_TOO_LARGE},
        {"low-delay frame cut inside its LTP data", OsselObjectType::LD, 1, 48000, 3, ANY},
        {"ER LTP frame cut inside its spectrum", OsselObjectType::ER_LTP, 1, 44100, 8, ANY},
        {"ER LTP with channel configuration 0", OsselObjectType::ER_LTP, 0, 44100, 0,
         OsselError::ER_CHANNEL_CONFIGURATION},
    };
    const ChannelSpec c{1, 180, {{2, 1}, {29, -1}}, {true, true, 1000, 5, 0xFF}};
    for (const Case& k : cases) {
        Decoder d(k.object_type, k.channel_configuration, k.rate);
        std::vector<uint8_t> frame = single_channel_frame(c, k.object_type);
        if (k.keep > 0) frame.resize(k.keep);
        OsselFrameInfo info;
        const std::vector<float> pcm = d.decode(frame, &info);
        if (k.error == ANY) {
            EXPECT_NE(info.error, OsselError::NONE) << k.name;
        } else {
            EXPECT_EQ(info.error, k.error) << k.name;
        }
        EXPECT_TRUE(pcm.empty()) << k.name;
        EXPECT_EQ(info.bytes_consumed, 0u) << k.name;
        // The handle decodes the next, whole frame.
        if (k.keep > 0) {
            const std::vector<float> next = d.decode(single_channel_frame(c, k.object_type), &info);
            EXPECT_EQ(info.error, OsselError::NONE) << k.name;
        }
    }
}
