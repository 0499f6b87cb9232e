// The fixture tools' interface: its forward filter bank against the decoder's synthesis,
// and its raw data block reader over real frames and broken ones.
#include <gtest/gtest.h>
#include <ossel/tool_syntax.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "decoder/dsp/filter_bank.h"
#include "tests/unit/dsp_reference.h"
#include "tests/unit/stream_data.h"

namespace {

// Frames analysed, then synthesised, in a row: every frame but the first gives back the
// signal one frame late (the overlap-add cancels the aliasing of its neighbours).
TEST(ToolSyntax, ForwardFilterBankIsUndoneByTheSynthesis)
{
    const uint8_t L = OSSEL_TOOL_ONLY_LONG_SEQUENCE;
    const uint8_t START = OSSEL_TOOL_LONG_START_SEQUENCE;
    const uint8_t SHORT = OSSEL_TOOL_EIGHT_SHORT_SEQUENCE;
    const uint8_t STOP = OSSEL_TOOL_LONG_STOP_SEQUENCE;
    struct Case {
        const char* name;
        OsselObjectType object_type;
        uint16_t n;
        std::vector<uint8_t> sequences;
        std::vector<uint8_t> shapes;
    };
    // Each row gives one sequence and one shape per frame. The start and stop windows are needed
    // around the short ones: aliasing cancels only when the overlapping halves of neighbouring
    // frames match in form, and a long window next to a short one would leave an error.
    const Case cases[] = {
        {"long windows, both shapes", OsselObjectType::LC, 1024, {L, L, L, L}, {0, 1, 1, 0}},
        {"into eight short windows and back",
         OsselObjectType::LC,
         1024,
         {L, START, SHORT, SHORT, STOP, L},
         {1, 1, 0, 1, 0, 0}},
        {"low delay", OsselObjectType::LD, 512, {L, L, L, L}, {0, 1, 0, 1}},
    };
    OsselToolFilterBank* analysis = ossel_tool_filter_bank_open();
    ASSERT_NE(analysis, nullptr);
    // One bank set up for 1024 serves the 512-line low-delay row too, so the rows must not leave
    // state in it that the next depends on; the overlap buffer is new for each row.
    FilterBank synthesis{};
    ASSERT_TRUE(filter_bank_init(&synthesis, 1024));
    for (const Case& c : cases) {
        const size_t n = c.n;
        const std::vector<float> signal =
            dsp_reference::random_signal(n * (c.sequences.size() + 1), 7u, 1000.0f);
        std::vector<float> block(2 * n), spectrum(n), overlap(n, 0.0f), out(2 * n);
        uint8_t shape_prev = 0;
        double worst = 0.0;
        for (size_t f = 0; f < c.sequences.size(); ++f) {
            for (size_t t = 0; t < 2 * n; ++t) {
                // A block is the previous n samples followed by the current n. For frame 0 the
                // first half is silence; for frame 1 the block starts at signal[0], so consecutive
                // blocks share half their samples.
                block[t] = f * n + t < n ? 0.0f : signal[f * n + t - n];
            }
            ASSERT_TRUE(ossel_tool_forward_filter_bank(analysis, c.sequences[f], c.shapes[f],
                                                       shape_prev, block.data(), spectrum.data(),
                                                       c.object_type, c.n))
                << c.name;
            // The synthesis keeps the second half of its window in overlap for the next call, so
            // the frames must go through in order with the same buffer.
            inverse_filter_bank(&synthesis, c.sequences[f], c.shapes[f], shape_prev,
                                spectrum.data(), overlap.data(), out.data(), c.object_type, c.n);
            // The rising half of a window takes the shape of the frame before it. Analysis and
            // synthesis get the same value, and a stale one would break the cancellation wherever
            // the shape changes.
            shape_prev = c.shapes[f];
            // The first output frame corresponds to the silence ahead of the signal.
            if (f == 0) continue;
            for (size_t t = 0; t < n; ++t) {
                worst = std::max(worst, std::fabs(double(out[t]) - signal[(f - 1) * n + t]));
            }
        }
        EXPECT_LT(worst, 0.01) << c.name;  // of values up to 1000
    }
    // Lengths the bank has no windows for, and short windows in a low-delay frame.
    std::vector<float> block(2048, 1.0f), spectrum(1024, 5.0f);
    EXPECT_FALSE(ossel_tool_forward_filter_bank(analysis, L, 0, 0, block.data(), spectrum.data(),
                                                OsselObjectType::LC, 960));
    EXPECT_FALSE(ossel_tool_forward_filter_bank(analysis, SHORT, 0, 0, block.data(),
                                                spectrum.data(), OsselObjectType::LD, 512));
    // A refused call must leave the output as it was, so a caller never mistakes half-written
    // lines for a spectrum.
    EXPECT_EQ(spectrum, std::vector<float>(1024, 5.0f));
    filter_bank_free(&synthesis);
    ossel_tool_filter_bank_close(analysis);
    ossel_tool_filter_bank_close(nullptr);
}

TEST(ToolSyntax, RawDataBlockPartsFollowOneAnother)
{
    const std::vector<uint8_t> data = stream_data::load("lc_stereo_8_frames.aac");
    const std::vector<size_t> starts = stream_data::adts_frame_starts(data);
    // Eight frames give nine entries, because the last entry is the end of the data and bounds the
    // last frame.
    ASSERT_GE(starts.size(), 9u);
    OsselToolElement elements[8];
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        const uint8_t* frame = data.data() + starts[i];
        const size_t length = starts[i + 1] - starts[i];
        OsselAdtsHeader h{};
        ASSERT_TRUE(ossel_adts_read_header(frame, length, false, &h));
        size_t count = 0;
        uint64_t end = 0;
        // Positions are bits from the start of the frame, header included, so reading begins at
        // header_bits and the results compare directly with 8 * length.
        ASSERT_EQ(
            ossel_tool_read_raw_data_block(frame, length, h.header_bits, h.sampling_frequency_index,
                                           OsselObjectType::LC, elements, 8, &count, &end),
            OsselError::NONE)
            << "frame " << i;
        ASSERT_GE(count, 1u);
        EXPECT_EQ(
            std::count_if(elements, elements + count,
                          [](const OsselToolElement& e) { return e.id == OSSEL_TOOL_ID_CPE; }),
            1)
            << "frame " << i;
        // Carries the end of one element into the next, so a gap or an overlap between elements
        // fails the test.
        uint64_t next = h.header_bits;
        for (size_t k = 0; k < count; ++k) {
            const OsselToolElement& e = elements[k];
            // The 3 bits of the element id come before start.
            EXPECT_EQ(e.start, next + 3) << "frame " << i << " element " << k;
            const bool single = e.id == OSSEL_TOOL_ID_SCE || e.id == OSSEL_TOOL_ID_LFE;
            // A channel pair holds two streams, a single or LFE channel one, and other elements
            // none; for those the loop below does not run and the element must end at body_start.
            EXPECT_EQ(e.stream_count, e.id == OSSEL_TOOL_ID_CPE ? 2 : single ? 1 : 0);
            uint64_t at = e.body_start;
            for (int s = 0; s < e.stream_count; ++s) {
                const OsselToolStreamParts& p = e.stream[s];
                EXPECT_EQ(p.start, at);
                EXPECT_LT(p.start, p.tns_flag_end);
                // Equal when the flag is 0 and no TNS data follows it.
                EXPECT_LE(p.tns_flag_end, p.tns_data_end);
                // The gain control flag is a single bit straight after the TNS data.
                EXPECT_EQ(p.gain_control_flag_end, p.tns_data_end + 1);
                EXPECT_LE(p.gain_control_flag_end, p.end);
                at = p.end;
            }
            EXPECT_EQ(e.end, at) << "frame " << i << " element " << k;
            next = e.end;
        }
        EXPECT_EQ(end, next + 3);  // ID_END
        EXPECT_LE(end, 8 * uint64_t(length));
        // Together with the line above, this allows at most 7 bits of padding: a frame of 100
        // bytes must end between bits 793 and 800.
        EXPECT_GT(end + 8, 8 * uint64_t(length));  // the block fills the frame
    }

    // Broken blocks: each fails with its error, reading only the bytes given.
    const uint8_t* frame = data.data() + starts[0];
    const size_t length = starts[1] - starts[0];
    // 0x40 begins with the bits 010, which is id 2.
    const uint8_t coupling[2] = {0x40, 0x00};  // id_syn_ele 2
    struct Case {
        const char* name;
        const uint8_t* data;
        size_t length;
        uint64_t first_bit;
        size_t capacity;
        OsselError error;
    };
    // 56 is the bit just after a 7-byte header. With 7 bytes of data, bit 56 is exactly the end
    // and bit 57 is beyond it, and both must report exhausted data.
    const Case cases[] = {
        {"coupling channel element", coupling, sizeof coupling, 0, 8, OsselError::COUPLING},
        {"no room for an element", frame, length, 56, 0, OsselError::TOO_MANY_ELEMENTS},
        {"starts past the data", frame, 7, 57, 8, OsselError::DATA_EXHAUSTED},
        {"nothing after the header", frame, 7, 56, 8, OsselError::DATA_EXHAUSTED},
    };
    for (const Case& c : cases) {
        // A value no call would return, so the check for 0 proves that a failing call sets the
        // count.
        size_t count = 99;
        uint64_t end = 0;
        EXPECT_EQ(
            ossel_tool_read_raw_data_block(c.data, c.length, c.first_bit, 4, OsselObjectType::LC,
                                           elements, c.capacity, &count, &end),
            c.error)
            << c.name;
        EXPECT_EQ(count, 0u) << c.name;
    }
    // Every cut of the frame: an error, never a read past the cut (the sanitizer build).
    for (size_t cut = 7; cut < length; ++cut) {
        // A copy of exactly the cut length: a read past the cut leaves the allocation, where
        // reading from the original buffer would find the real next byte.
        std::vector<uint8_t> part(frame, frame + cut);
        size_t count = 0;
        uint64_t end = 0;
        EXPECT_NE(ossel_tool_read_raw_data_block(part.data(), part.size(), 56, 4,
                                                 OsselObjectType::LC, elements, 8, &count, &end),
                  OsselError::NONE)
            << "cut at " << cut;
        // The reported position must also stay within the cut, even when the missing bits were
        // asked for.
        EXPECT_LE(end, 8 * uint64_t(cut));
    }
}

}  // namespace
