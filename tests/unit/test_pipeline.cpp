// decoder_decode over hand-made raw data blocks: element handling, limits, errors and
// the first-frame rule.
#include <gtest/gtest.h>
#include <ossel/decoder.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bit_writer.h"
#include "decoder/syntax/ics.h"
#include "stream_data.h"

namespace {

// A silent individual channel stream: long window, no coded bands.
void put_silent_ics(BitWriter& w, bool with_ics_info = true)
{
    w.put_bits(100, 8);  // global_gain
    if (with_ics_info) {
        w.put_bits(0, 1);  // ics_reserved_bit
        w.put_bits(0, 2);  // ONLY_LONG_SEQUENCE
        w.put_bits(0, 1);  // sine window
        w.put_bits(0, 6);  // max_sfb
        w.put_bits(0, 1);  // predictor_data_present
    }
    w.put_bits(0, 3);  // pulse, tns, gain control
}

void put_sce(BitWriter& w, int id = 0)
{
    w.put_bits(id, 3);
    w.put_bits(0, 4);
    put_silent_ics(w);
}

void put_cpe(BitWriter& w)
{
    w.put_bits(1, 3);
    w.put_bits(0, 4);
    w.put_bits(0, 1);  // common_window
    put_silent_ics(w);
    put_silent_ics(w);
}

std::vector<uint8_t> finish(BitWriter& w)
{
    w.put_bits(7, 3);  // ID_END
    w.align();
    return w.bytes();
}

struct Decoder {
    OsselDecoderHandle* h = ossel_decoder_open();
    explicit Decoder(OsselObjectType object_type = OsselObjectType::LC,
                     uint8_t channel_configuration = 1)
    {
        OsselDecoderConfiguration config = *ossel_decoder_get_configuration(h);
        config.default_object_type = object_type;
        config.channel_configuration = channel_configuration;
        ossel_decoder_set_configuration(h, &config);
        uint32_t rate;
        uint8_t channels;
        EXPECT_EQ(ossel_decoder_init(h, nullptr, 0, &rate, &channels), 0);
    }
    ~Decoder() { ossel_decoder_close(h); }
    OsselFrameInfo decode(const std::vector<uint8_t>& frame, void** out = nullptr)
    {
        OsselFrameInfo info;
        void* pcm = ossel_decoder_decode(h, &info, frame.data(), frame.size());
        if (out != nullptr) *out = pcm;
        EXPECT_EQ(pcm == nullptr, info.error != OsselError::NONE);
        return info;
    }
};

}  // namespace

TEST(Pipeline, EndOnlyBlockConsumesOneByte)
{
    Decoder d;
    BitWriter w;
    const auto frame = finish(w);
    const OsselFrameInfo info = d.decode(frame);
    EXPECT_EQ(info.error, OsselError::NONE);
    EXPECT_EQ(info.bytes_consumed, 1u);
    EXPECT_EQ(info.channels, 0);
    EXPECT_EQ(info.samples, 0u);
}

TEST(Pipeline, FirstFrameReportsNoSamples)
{
    Decoder d;
    BitWriter w;
    put_cpe(w);
    const auto frame = finish(w);
    void* pcm = nullptr;
    OsselFrameInfo info = d.decode(frame, &pcm);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samples, 0u);
    EXPECT_EQ(info.bytes_consumed, frame.size());
    ASSERT_NE(pcm, nullptr);
    info = d.decode(frame, &pcm);
    EXPECT_EQ(info.samples, 2048u);
    const auto* samples = static_cast<const int16_t*>(pcm);
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(samples[i], 0);
    EXPECT_EQ(ossel_decoder_get_stream_info(d.h).frame, 2u);
}

TEST(Pipeline, LowDelayReportsTheFirstFrame)
{
    Decoder d(OsselObjectType::LD, 1);
    BitWriter w;
    w.put_bits(0, 4);  // element_instance_tag
    put_silent_ics(w);
    w.align();
    const OsselFrameInfo info = d.decode(w.bytes());
    EXPECT_EQ(info.error, OsselError::NONE);
    EXPECT_EQ(info.samples, 512u);
}

// One individual channel stream with a single coded band: codebook 1, a line of value 1
// at line 0, and a gain that makes it plainly audible.
void put_coded_ics(BitWriter& w)
{
    w.put_bits(180, 8);   // global_gain
    w.put_bits(0, 1);     // ics_reserved_bit
    w.put_bits(0, 2);     // ONLY_LONG_SEQUENCE
    w.put_bits(0, 1);     // sine window
    w.put_bits(1, 6);     // max_sfb
    w.put_bits(0, 1);     // predictor_data_present
    w.put_bits(1, 4);     // section: codebook 1 ...
    w.put_bits(1, 5);     // ... over one band
    w.put_bits(0, 1);     // scale factor difference 0
    w.put_bits(0, 3);     // pulse, tns, gain control
    w.put_bits(0x10, 5);  // (1, 0, 0, 0)
}

// The channel elements of the test layout: a silent pair, then a single channel and an
// LFE channel with a coded band each (channels 0 and 1 silent, 2 and 3 not).
void put_layout_elements(BitWriter& w)
{
    put_cpe(w);
    w.put_bits(ID_SCE, 3);
    w.put_bits(0, 4);
    put_coded_ics(w);
    w.put_bits(ID_LFE, 3);
    w.put_bits(0, 4);
    put_coded_ics(w);
}

// Decodes frames of a stream whose first bytes carry its header; returns the float PCM of
// every frame after the first and checks the channel count of every frame.
std::vector<float> decode_stream(const std::vector<uint8_t>& stream,
                                 const std::vector<size_t>& frame_sizes, uint8_t channels)
{
    OsselDecoderHandle* h = ossel_decoder_open();
    uint32_t rate = 0;
    uint8_t init_channels = 0;
    const int32_t skip = ossel_decoder_init(h, stream.data(), stream.size(), &rate, &init_channels);
    EXPECT_GE(skip, 0);
    EXPECT_EQ(init_channels, channels);
    EXPECT_EQ(rate, 44100u);
    OsselDecoderConfiguration config = *ossel_decoder_get_configuration(h);
    config.output_format = OsselOutputFormat::F32;
    ossel_decoder_set_configuration(h, &config);
    std::vector<float> pcm;
    size_t pos = size_t(skip < 0 ? 0 : skip);
    for (size_t size : frame_sizes) {
        OsselFrameInfo info;
        const auto* out =
            static_cast<const float*>(ossel_decoder_decode(h, &info, stream.data() + pos, size));
        EXPECT_NE(out, nullptr) << ossel_error_message(info.error);
        if (out == nullptr) break;
        EXPECT_EQ(info.channels, channels);
        EXPECT_EQ(info.bytes_consumed, size);
        pcm.insert(pcm.end(), out, out + info.samples);
        pos += size;
    }
    ossel_decoder_close(h);
    return pcm;
}

// An ADIF stream whose program config element gives a pair, a single channel and an LFE:
// decoder_init reports its four channels and every frame decodes into that layout. A PCE
// and a data stream element inside a frame change nothing but the bytes it takes.
TEST(Pipeline, ProgramConfigGivesTheLayout)
{
    BitWriter header;
    for (char c : std::string("ADIF")) header.put_bits(uint8_t(c), 8);
    header.put_bits(0, 3);  // copyright_id_present, original_copy, home
    header.put_bits(1, 1);  // bitstream_type: variable rate
    header.put_bits(128000, 23);
    header.put_bits(0, 4);  // one PCE
    write_pce(header, uint8_t(OsselObjectType::LC), 4, 1, 1, 1, 0, "ossel");
    header.align();

    BitWriter plain;
    put_layout_elements(plain);
    const std::vector<uint8_t> plain_frame = finish(plain);

    BitWriter extra;
    extra.put_bits(ID_PCE, 3);
    write_pce(extra, uint8_t(OsselObjectType::LC), 3, 0, 1, 0, 0,
              "another layout");  // mono, 48 kHz: forgotten
    extra.put_bits(ID_DSE, 3);
    extra.put_bits(0, 4);
    extra.put_bits(1, 1);  // data_byte_align_flag
    extra.put_bits(3, 8);
    extra.align();
    extra.put_bits(0xABCDEF, 24);
    put_layout_elements(extra);
    const std::vector<uint8_t> extra_frame = finish(extra);
    ASSERT_GT(extra_frame.size(), plain_frame.size() + 10);

    const int frames = 3;
    std::vector<uint8_t> plain_stream = header.bytes();
    std::vector<uint8_t> extra_stream = header.bytes();
    for (int i = 0; i < frames; ++i) {
        plain_stream.insert(plain_stream.end(), plain_frame.begin(), plain_frame.end());
        extra_stream.insert(extra_stream.end(), extra_frame.begin(), extra_frame.end());
    }
    const std::vector<float> pcm =
        decode_stream(plain_stream, std::vector<size_t>(frames, plain_frame.size()), 4);
    ASSERT_EQ(pcm.size(), size_t(frames - 1) * 4 * 1024);
    double energy[4] = {};
    for (size_t i = 0; i < pcm.size(); ++i) energy[i % 4] += double(pcm[i]) * pcm[i];
    EXPECT_EQ(energy[0], 0.0);
    EXPECT_EQ(energy[1], 0.0);
    EXPECT_GT(energy[2], 1e-6);
    EXPECT_GT(energy[3], 1e-6);

    EXPECT_EQ(decode_stream(extra_stream, std::vector<size_t>(frames, extra_frame.size()), 4), pcm);
}

TEST(Pipeline, ErrorsFailTheFrameAndKeepTheHandleUsable)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        OsselError error;
    };
    std::vector<Case> cases;
    {
        BitWriter w;
        put_sce(w);
        w.put_bits(2, 3);  // coupling channel element after a good one
        w.put_bits(0, 32);
        cases.push_back({"coupling", finish(w), OsselError::COUPLING});
    }
    {
        BitWriter w;
        for (int i = 0; i < 49; ++i) put_sce(w);
        cases.push_back({"49 elements", finish(w), OsselError::TOO_MANY_ELEMENTS});
    }
    {
        BitWriter w;
        for (int i = 0; i < 33; ++i) put_cpe(w);
        cases.push_back({"66 channels", finish(w), OsselError::TOO_MANY_CHANNELS});
    }
    {
        BitWriter w;
        put_cpe(w);
        auto frame = finish(w);
        frame.resize(frame.size() / 2);
        cases.push_back({"truncated", frame, OsselError::DATA_EXHAUSTED});
    }
    {
        BitWriter w;
        w.put_bits(0, 3);
        w.put_bits(0, 4);
        w.put_bits(100, 8);
        w.put_bits(0, 4);
        w.put_bits(60, 6);  // max_sfb beyond every long band table
        w.put_bits(0, 1);
        cases.push_back({"max_sfb", finish(w), OsselError::MAX_SFB_TOO_LARGE});
    }
    cases.push_back({"empty", {}, OsselError::DATA_EXHAUSTED});

    BitWriter good_writer;
    put_sce(good_writer);
    const auto good = finish(good_writer);
    for (const auto& c : cases) {
        Decoder d;
        const OsselFrameInfo bad = d.decode(c.frame);
        EXPECT_EQ(bad.error, c.error) << c.name;
        EXPECT_EQ(bad.bytes_consumed, 0u) << c.name;
        EXPECT_EQ(bad.channels, 0) << c.name;
        const OsselFrameInfo next = d.decode(good);
        EXPECT_EQ(next.error, OsselError::NONE) << c.name;
        EXPECT_EQ(next.channels, 1) << c.name;
        EXPECT_EQ(ossel_decoder_get_stream_info(d.h).frame, 1u) << c.name;
    }
}

TEST(Pipeline, MoreChannelsLaterGrowTheOutput)
{
    Decoder d;
    BitWriter mono;
    put_sce(mono);
    d.decode(finish(mono));
    BitWriter many;
    for (int i = 0; i < 4; ++i) put_cpe(many);
    void* pcm = nullptr;
    const OsselFrameInfo info = d.decode(finish(many), &pcm);
    EXPECT_EQ(info.channels, 8);
    EXPECT_EQ(info.samples, 8u * 1024);
    ASSERT_NE(pcm, nullptr);
    const auto* samples = static_cast<const int16_t*>(pcm);
    for (uint32_t i = 0; i < info.samples; ++i) ASSERT_EQ(samples[i], 0);
}

TEST(Pipeline, ErrorResilientLayouts)
{
    const int channels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    for (int config = 1; config <= 7; ++config) {
        Decoder d(OsselObjectType::ER_LC, uint8_t(config));
        static const int elements[8][5] = {{},        {0},       {1},          {0, 1},
                                           {0, 1, 0}, {0, 1, 1}, {0, 1, 1, 3}, {0, 1, 1, 1, 3}};
        static const int counts[8] = {0, 1, 1, 2, 3, 3, 4, 5};
        BitWriter w;
        for (int e = 0; e < counts[config]; ++e) {
            w.put_bits(0, 4);  // element_instance_tag
            if (elements[config][e] == 1) {
                w.put_bits(0, 1);
                put_silent_ics(w);
                put_silent_ics(w);
            } else {
                put_silent_ics(w);
            }
        }
        w.align();
        const OsselFrameInfo info = d.decode(w.bytes());
        EXPECT_EQ(info.error, OsselError::NONE) << config;
        EXPECT_EQ(info.channels, channels[config]) << config;
        EXPECT_EQ(info.bytes_consumed, w.bytes().size()) << config;
    }
    for (int config : {0, 8}) {
        Decoder d(OsselObjectType::ER_LC, uint8_t(config));
        const std::vector<uint8_t> frame(16, 0);
        EXPECT_EQ(d.decode(frame).error, OsselError::ER_CHANNEL_CONFIGURATION) << config;
    }
}

// Float PCM of every frame of an ADTS stream, one frame per step, in a handle of its own.
struct StreamDecoder {
    std::vector<uint8_t> data;
    std::vector<size_t> starts;
    OsselDecoderHandle* h = ossel_decoder_open();
    size_t frame = 0;
    std::vector<float> pcm;

    explicit StreamDecoder(const std::string& file)
        : data(stream_data::load(file)), starts(stream_data::adts_frame_starts(data))
    {
        uint32_t rate;
        uint8_t channels;
        EXPECT_EQ(ossel_decoder_init(h, data.data(), data.size(), &rate, &channels), 0);
        OsselDecoderConfiguration config = *ossel_decoder_get_configuration(h);
        config.output_format = OsselOutputFormat::F32;
        ossel_decoder_set_configuration(h, &config);
    }
    ~StreamDecoder() { ossel_decoder_close(h); }
    bool done() const { return frame + 1 >= starts.size(); }
    void step()
    {
        OsselFrameInfo info;
        const auto* out = static_cast<const float*>(ossel_decoder_decode(
            h, &info, data.data() + starts[frame], data.size() - starts[frame]));
        ASSERT_NE(out, nullptr) << ossel_error_message(info.error);
        pcm.insert(pcm.end(), out, out + info.samples);
        ++frame;
    }
};

std::vector<float> decode_alone(const std::string& file)
{
    StreamDecoder d(file);
    while (!d.done()) d.step();
    return d.pcm;
}

// Noise substitution draws from a generator of each handle's own: a stream decodes to the
// same samples whatever other handles decode meanwhile.
TEST(Pipeline, NoiseDependsOnlyOnItsOwnHandle)
{
    const std::string noisy = "lc_pns_8_frames.aac";  // noise bands in most frames
    const std::vector<float> alone = decode_alone(noisy);
    const std::vector<float> plain = decode_alone("lc_stereo_8_frames.aac");
    ASSERT_FALSE(alone.empty());
    EXPECT_EQ(decode_alone(noisy), alone) << "a second handle starts from the same seed";

    StreamDecoder a(noisy);
    StreamDecoder b(noisy);
    StreamDecoder c("lc_stereo_8_frames.aac");
    // b starts two frames later; each round decodes a frame in every handle not yet done.
    a.step();
    a.step();
    while (!a.done() || !b.done() || !c.done()) {
        for (StreamDecoder* d : {&a, &c, &b}) {
            if (!d->done()) d->step();
        }
    }
    EXPECT_EQ(a.pcm, alone);
    EXPECT_EQ(b.pcm, alone);
    EXPECT_EQ(c.pcm, plain);
}

// Handles on several threads at once share the constant tables and decode exactly what
// each decodes alone.
TEST(Pipeline, ConcurrentHandlesDecodeAsAlone)
{
    const std::vector<float> noisy = decode_alone("lc_pns_8_frames.aac");
    const std::vector<float> plain = decode_alone("lc_stereo_8_frames.aac");
    std::vector<std::vector<float>> results(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] {
            results[i] = decode_alone(i % 2 ? "lc_pns_8_frames.aac" : "lc_stereo_8_frames.aac");
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i], i % 2 ? noisy : plain) << "thread " << i;
    }
}

namespace {

#if defined(__i386__) && defined(__GNUC__)
// Calls fn(arg) with the stack pointer offset bytes below a 16-byte boundary at the call (0:
// the alignment GCC's own calls keep), as a Windows caller that keeps only 4-byte alignment
// may call the library.
__attribute__((naked, noinline)) void call_with_stack_offset(void (*)(void*), void*, uint32_t)
{
    asm("push %ebp\n\t"
        "mov %esp, %ebp\n\t"
        "mov 16(%ebp), %ecx\n\t"
        "and $-16, %esp\n\t"
        "sub %ecx, %esp\n\t"
        "sub $12, %esp\n\t"
        "push 12(%ebp)\n\t"
        "call *8(%ebp)\n\t"
        "leave\n\t"
        "ret");
}
constexpr uint32_t STACK_OFFSETS[] = {0, 4, 8, 12};
#else
void call_with_stack_offset(void (*fn)(void*), void* arg, uint32_t)
{
    fn(arg);
}
constexpr uint32_t STACK_OFFSETS[] = {0};
#endif

struct AlignmentJob {
    std::string file;
    std::vector<float> pcm;
};

void decode_job(void* job)
{
    auto* j = static_cast<AlignmentJob*>(job);
    j->pcm = decode_alone(j->file);
}

}  // namespace

// On 32-bit x86 the library is built for 16-byte stack alignment and its public functions
// realign on entry: called from a stack at each 4-byte offset, streams through the LC,
// SBR and PS paths (vector code throughout) decode to the same samples.
TEST(Pipeline, PublicFunctionsTakeAnyStackAlignment)
{
    for (const char* file : {"lc_stereo_8_frames.aac", "he2_stereo_8_frames.aac"}) {
        const std::vector<float> expected = decode_alone(file);
        ASSERT_FALSE(expected.empty()) << file;
        for (const uint32_t offset : STACK_OFFSETS) {
            AlignmentJob job{file, {}};
            call_with_stack_offset(decode_job, &job, offset);
            EXPECT_EQ(job.pcm, expected) << file << " stack offset " << offset;
        }
    }
}

// ossel_decoder_set_channel_order: frames of the order's channel count come out in that order
// (here the pair swapped), frames of another count in element order, and a map with an
// entry outside the channels is refused without changing the order in use.
TEST(Pipeline, ChannelOrderAppliesToFramesOfItsChannelCount)
{
    const std::vector<float> plain = decode_alone("lc_stereo_8_frames.aac");
    ASSERT_FALSE(plain.empty());
    std::vector<float> swapped = plain;
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);

    const uint8_t swap_pair[2] = {1, 0};
    const uint8_t six[6] = {1, 2, 0, 5, 3, 4};
    const uint8_t outside[2] = {0, 2};
    struct Case {
        const char* name;
        std::vector<std::pair<const uint8_t*, uint8_t>> calls;  // in turn
        std::vector<uint8_t> results;
        const std::vector<float>* expected;
    };
    const std::vector<Case> cases = {
        {"pair swapped", {{swap_pair, 2}}, {1}, &swapped},
        {"another channel count", {{six, 6}}, {1}, &plain},
        {"cleared again", {{swap_pair, 2}, {nullptr, 2}}, {1, 1}, &plain},
        {"entry outside refused", {{swap_pair, 2}, {outside, 2}}, {1, 0}, &swapped},
        {"too many channels refused", {{six, uint8_t(OSSEL_MAX_CHANNELS + 1)}}, {0}, &plain},
    };
    for (const Case& c : cases) {
        StreamDecoder d("lc_stereo_8_frames.aac");
        for (size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(ossel_decoder_set_channel_order(d.h, c.calls[i].first, c.calls[i].second),
                      c.results[i])
                << c.name;
        }
        while (!d.done()) d.step();
        EXPECT_EQ(d.pcm, *c.expected) << c.name;
    }
    EXPECT_EQ(ossel_decoder_set_channel_order(nullptr, swap_pair, 2), 0);
}
