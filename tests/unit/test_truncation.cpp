// Streams cut short: at every cut point inside a frame, the frames before the cut decode
// and the frame the cut falls in fails with ERR_DATA_EXHAUSTED, whatever its syntax made
// of the missing bytes. Each cut stream is copied into a buffer of exactly its length, so
// the sanitizer build also sees any read past it.
#include <gtest/gtest.h>
#include <ossel/decoder.h>

#include <cstring>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "stream_data.h"

namespace {

struct Form {
    const char* name;
    bool adts;
    std::vector<uint8_t> data;
    std::vector<size_t> starts;  // frame starts, then the end
};

std::vector<Form> forms_of(const std::string& file)
{
    const std::vector<uint8_t> adts = stream_data::load(file);
    std::vector<Form> forms;
    forms.push_back({"ADTS", true, adts, stream_data::adts_frame_starts(adts)});
    Form raw{"raw", false, {}, {}};
    raw.data = stream_data::raw_blocks(adts, &raw.starts);
    forms.push_back(raw);
    return forms;
}

// Decodes the form frame by frame with one handle; before each frame from the second on,
// offers the handle that frame cut at every byte inside it. A failed frame leaves the
// handle as it was, so the whole frame then decodes as usual.
void check_every_cut(const Form& form)
{
    ASSERT_GE(form.starts.size(), 4u);
    ASSERT_EQ(form.starts.back(), form.data.size());
    if (form.adts) {
        for (size_t i = 0; i + 1 < form.starts.size(); ++i) {
            ASSERT_EQ(form.data[form.starts[i] + 1] & 1, 1) << "frames without CRC";
        }
    }
    OsselDecoderHandle* h = ossel_decoder_open();
    OsselDecoderConfiguration config = *ossel_decoder_get_configuration(h);
    config.default_object_type = OsselObjectType::LC;
    config.default_sample_rate = 44100;
    config.channel_configuration = 2;
    ossel_decoder_set_configuration(h, &config);
    uint32_t rate = 0;
    uint8_t channels = 0;
    ASSERT_EQ(ossel_decoder_init(h, form.data.data(), form.data.size(), &rate, &channels), 0);
    size_t cuts = 0;
    for (size_t frame = 0; frame + 1 < form.starts.size(); ++frame) {
        const auto begin = form.data.begin() + long(form.starts[frame]);
        const size_t length = form.starts[frame + 1] - form.starts[frame];
        OsselFrameInfo info;
        for (size_t cut = frame == 0 ? length : 1; cut < length; ++cut, ++cuts) {
            const std::vector<uint8_t> bytes(begin, begin + long(cut));
            EXPECT_EQ(ossel_decoder_decode(h, &info, bytes.data(), bytes.size()), nullptr);
            ASSERT_EQ(info.error, OsselError::DATA_EXHAUSTED)
                << "frame " << frame << " cut after " << cut << " of its " << length
                << " bytes: " << ossel_error_message(info.error);
            ASSERT_EQ(info.bytes_consumed, 0u);
        }
        const std::vector<uint8_t> whole(begin, begin + long(length));
        ASSERT_NE(ossel_decoder_decode(h, &info, whole.data(), whole.size()), nullptr)
            << "frame " << frame << ": " << ossel_error_message(info.error);
        ASSERT_EQ(info.bytes_consumed, length) << "frame " << frame;
    }
    ossel_decoder_close(h);
    EXPECT_EQ(cuts, form.data.size() - form.starts[1] - (form.starts.size() - 2));
}

TEST(Truncation, EveryCutInsideAFrameIsDataExhausted)
{
    for (const char* file : {"lc_stereo_8_frames.aac", "lc_pns_8_frames.aac"}) {
        for (const Form& form : forms_of(file)) {
            SCOPED_TRACE(std::string(file) + ", " + form.name);
            check_every_cut(form);
        }
    }
}

// The error-resilient layouts have no ID_END: a cut anywhere inside their elements.
TEST(Truncation, ErrorResilientFramesCutShort)
{
    for (OsselObjectType object_type : {OsselObjectType::ER_LC, OsselObjectType::LD}) {
        SCOPED_TRACE(object_type == OsselObjectType::LD ? "LD" : "ER LC");
        // Channel configuration 2: one channel pair without common window, each channel
        // with one coded band of codebook 1 ("10000" is (1, 0, 0, 0)).
        BitWriter w;
        w.put_bits(0, 4);  // element_instance_tag
        w.put_bits(0, 1);  // common_window
        for (int ch = 0; ch < 2; ++ch) {
            w.put_bits(100, 8);   // global_gain
            w.put_bits(0, 1);     // ics_reserved_bit
            w.put_bits(0, 2);     // ONLY_LONG_SEQUENCE
            w.put_bits(0, 1);     // sine window
            w.put_bits(1, 6);     // max_sfb
            w.put_bits(0, 1);     // predictor_data_present
            w.put_bits(1, 4);     // section: codebook 1
            w.put_bits(1, 5);     // one band
            w.put_bits(0, 1);     // scale factor difference 0 ("0")
            w.put_bits(0, 3);     // pulse, tns, gain control
            w.put_bits(0x10, 5);  // (1, 0, 0, 0)
        }
        w.align();
        const std::vector<uint8_t> frame = w.bytes();
        for (size_t cut = 0; cut <= frame.size(); ++cut) {
            OsselDecoderHandle* h = ossel_decoder_open();
            OsselDecoderConfiguration config = *ossel_decoder_get_configuration(h);
            config.default_object_type = object_type;
            config.channel_configuration = 2;
            ossel_decoder_set_configuration(h, &config);
            uint32_t rate = 0;
            uint8_t channels = 0;
            ASSERT_EQ(ossel_decoder_init(h, nullptr, 0, &rate, &channels), 0);
            OsselFrameInfo info;
            ASSERT_NE(ossel_decoder_decode(h, &info, frame.data(), frame.size()), nullptr);
            const std::vector<uint8_t> bytes(frame.begin(), frame.begin() + long(cut));
            ossel_decoder_decode(h, &info, bytes.data(), bytes.size());
            EXPECT_EQ(info.error,
                      cut == frame.size() ? OsselError::NONE : OsselError::DATA_EXHAUSTED)
                << "cut at " << cut << ": " << ossel_error_message(info.error);
            ossel_decoder_close(h);
        }
    }
}

// An ADTS stream whose last byte is the first of a syncword.
TEST(Truncation, CutInsideTheSyncword)
{
    std::vector<uint8_t> data = stream_data::load("lc_stereo_8_frames.aac");
    const std::vector<size_t> starts = stream_data::adts_frame_starts(data);
    ASSERT_GE(starts.size(), 3u);
    OsselDecoderHandle* h = ossel_decoder_open();
    uint32_t rate = 0;
    uint8_t channels = 0;
    ASSERT_EQ(ossel_decoder_init(h, data.data(), data.size(), &rate, &channels), 0);
    const std::vector<uint8_t> tail = {data[starts[1]]};
    OsselFrameInfo info;
    EXPECT_EQ(ossel_decoder_decode(h, &info, tail.data(), tail.size()), nullptr);
    EXPECT_EQ(info.error, OsselError::DATA_EXHAUSTED);
    // A byte that cannot start one is no frame at all.
    const std::vector<uint8_t> junk = {0x54};
    ossel_decoder_decode(h, &info, junk.data(), junk.size());
    EXPECT_EQ(info.error, OsselError::NO_SYNCWORD);
    ossel_decoder_close(h);
}

}  // namespace
