// Raw AAC frame writer for test fixtures; see frame_writer.h.
#include "tools/frame-writer/frame_writer.h"

#include <ossel/decoder.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>

#include "decoder/bitreader.h"
#include "decoder/dsp/filter_bank.h"
#include "decoder/dsp/mdct.h"
#include "decoder/dsp/tns.h"
#include "decoder/headers.h"
#include "decoder/syntax/elements.h"
#include "decoder/syntax/huffman.h"
#include "decoder/syntax/side_data.h"
#include "tools/frame-writer/codebook_tables.h"

namespace frame_writer {

namespace {

// Scale factor codeword indices are differences offset by this value.
constexpr int SF_INDEX_OFFSET = 60;
// Largest difference of consecutive scale factors one codeword carries.
constexpr int SF_MAX_DIFFERENCE = 60;
const double PI = 3.14159265358979323846;
// Magnitude that codebook 11 escapes, and the largest an escape sequence carries.
constexpr int ESCAPE_VALUE = 16;
// This is 2^13 - 1, the top of the range 4096 to 8191 for which put_escape sends 12 low bits. Both
// quantise and write_codeword keep to it.
constexpr int MAX_QUANTISED = 8191;
// Long-term prediction flags exist for the bands below this.
constexpr int LTP_BANDS = 40;

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what);
}

// ---------------------------------------------------------------------------------------
// Huffman codes, from the tables generated from the checked codebook data.

struct Code {
    uint32_t bits = 0;
    uint8_t length = 0;
};

using Values = std::array<int, 4>;

// Pair books use just the first two slots of a key; the other two stay zero, both when the map is
// built and when write_codeword looks a value up. Without that zero filling the lookups would
// miss.
struct SpectralBook {
    int step = 0;  // values per codeword
    bool is_unsigned = false;
    int largest = 0;  // largest magnitude without escape
    // Keys hold magnitudes for the unsigned books and signed values for the others.
    std::map<Values, Code> codes;
};

struct Codebooks {
    Code scale_factor[121];
    SpectralBook spectral[12];
};

// The tables are built once, on the first call, and shared from then on. Entry 0 of the spectral
// books keeps its defaults (step 0, no codes) because codebook 0 has no codewords, so callers must
// skip ZERO_HCB bands before asking for a step.
const Codebooks& codebooks()
{
    static const Codebooks books = [] {
        Codebooks b;
        for (int i = 0; i < 121; ++i) {
            b.scale_factor[i] = Code{scale_factor_codes[i].bits, scale_factor_codes[i].length};
        }
        const struct {
            int step;
            bool is_unsigned;
            int largest;
        } shapes[12] = {{0, false, 0}, {4, false, 1}, {4, false, 1}, {4, true, 2},
                        {4, true, 2},  {2, false, 4}, {2, false, 4}, {2, true, 7},
                        {2, true, 7},  {2, true, 12}, {2, true, 12}, {2, true, 16}};
        for (int cb = 1; cb < 12; ++cb) {
            SpectralBook& book = b.spectral[cb];
            book.step = shapes[cb].step;
            book.is_unsigned = shapes[cb].is_unsigned;
            book.largest = shapes[cb].largest;
            for (int i = 0; i < spectral_code_count[cb]; ++i) {
                const WriterCode& code = spectral_codes[cb][i];
                Values values{};
                for (int k = 0; k < book.step; ++k) values[k] = code.values[k];
                book.codes[values] = Code{code.bits, code.length};
            }
        }
        return b;
    }();
    return books;
}

// ---------------------------------------------------------------------------------------
// Syntax writing.

void put_code(BitWriter& w, const Code& c)
{
    w.put(c.bits, c.length);
}

// The prefix tells the reader how many low bits follow: n - 4 ones, a zero, then the magnitude
// without its leading bit in n bits. For 40, n is 5 because 32 <= 40 < 64, so this writes 1, 0 and
// then 8 in five bits. The magnitude must be at least 16, since n starts at 4.
void put_escape(BitWriter& w, int magnitude)
{
    int n = 4;
    while ((1 << (n + 1)) <= magnitude) ++n;
    for (int i = 4; i < n; ++i) w.put(1, 1);
    w.put(0, 1);
    w.put(uint32_t(magnitude - (1 << n)), n);
}

// Writes one group of values as codeword, sign bits, then escapes, and this order is fixed by the
// format. In book 11 the pair (-20, 3) looks up the key (16, 3), sends the signs 1 and 0, and then
// the escape for 20: a 0 and the value 4 in four bits.
void write_codeword(BitWriter& w, int cb, const int16_t* v)
{
    const SpectralBook& book = codebooks().spectral[cb];
    Values key{};
    for (int i = 0; i < book.step; ++i) {
        const int m = std::abs(int(v[i]));
        if (book.is_unsigned) {
            if (m > book.largest && cb != 11) fail("value too large for its codebook");
            // In book 11 larger magnitudes share the entry for 16, and the real value follows as
            // an escape sequence. In the other unsigned books the check above has already thrown.
            key[i] = std::min(m, book.largest);
        } else {
            if (m > book.largest) fail("value too large for its codebook");
            key[i] = v[i];
        }
    }
    const auto found = book.codes.find(key);
    if (found == book.codes.end()) fail("no codeword for a value");
    put_code(w, found->second);
    // In the signed books the codeword itself carries the signs.
    if (!book.is_unsigned) return;
    for (int i = 0; i < book.step; ++i) {
        // A zero gets no sign bit; sending one would shift the rest of the frame.
        if (v[i] != 0) w.put(v[i] < 0 ? 1 : 0, 1);
    }
    if (cb == 11) {
        for (int i = 0; i < book.step; ++i) {
            const int m = std::abs(int(v[i]));
            // Exactly 16 needs an escape too, because the reader takes 16 in the codeword as the
            // announcement of one.
            if (m >= ESCAPE_VALUE) {
                if (m > MAX_QUANTISED) fail("value beyond the escape range");
                put_escape(w, m);
            }
        }
    }
}

bool long_term_type(OsselObjectType object_type)
{
    return object_type == OsselObjectType::LTP || object_type == OsselObjectType::ER_LTP ||
           object_type == OsselObjectType::LD;
}

// Low delay sends a 10-bit lag behind an update flag, and no lag at all when the flag is 0. The
// other types send 11 bits each time. The caller has already written the flag that says this data
// is present.
void write_ltp(BitWriter& w, const LtpData& l, uint8_t max_sfb, OsselObjectType object_type)
{
    if (object_type == OsselObjectType::LD) {
        w.put(l.lag_update ? 1 : 0, 1);
        if (l.lag_update) {
            if (l.lag > 1023) fail("low-delay lag beyond 10 bits");
            w.put(l.lag, 10);
        }
    } else {
        if (l.lag > 2047) fail("lag beyond 11 bits");
        w.put(l.lag, 11);
    }
    w.put(l.coef & 7u, 3);
    // With max_sfb 49 this sends 40 flags, with max_sfb 12 it sends 12. The count is not
    // transmitted, so it has to follow from max_sfb just as the reader derives it.
    const int last = std::min<int>(max_sfb, LTP_BANDS);
    for (int sfb = 0; sfb < last; ++sfb) w.put(l.long_used[sfb] ? 1 : 0, 1);
}

// ltp2 is the second channel's prediction data when a pair shares this info, and null when a
// channel writes its own. Eight-short frames end after the grouping bits: they have neither the
// predictor flag nor prediction data.
void write_ics_info(BitWriter& w, const Channel& c, const LtpData* ltp2,
                    OsselObjectType object_type)
{
    w.put(0, 1);  // ics_reserved_bit
    w.put(c.window_sequence, 2);
    w.put(c.window_shape, 1);
    if (c.window_sequence == EIGHT_SHORT_SEQUENCE) {
        if (c.max_sfb > 15) fail("max_sfb beyond 4 bits");
        w.put(c.max_sfb, 4);
        w.put(c.scale_factor_grouping, 7);
        return;
    }
    if (c.max_sfb > 63) fail("max_sfb beyond 6 bits");
    w.put(c.max_sfb, 6);
    // One shared bit announces prediction data if either channel has some; each channel then has a
    // flag of its own. If just the second channel predicts, the bits are 1, 0, 1 and then its
    // data.
    const bool present =
        long_term_type(object_type) && (c.ltp.present || (ltp2 != nullptr && ltp2->present));
    w.put(present ? 1 : 0, 1);
    if (!present) return;
    w.put(c.ltp.present ? 1 : 0, 1);
    if (c.ltp.present) write_ltp(w, c.ltp, c.max_sfb, object_type);
    if (ltp2 != nullptr) {
        w.put(ltp2->present ? 1 : 0, 1);
        if (ltp2->present) write_ltp(w, *ltp2, c.max_sfb, object_type);
    }
}

// The field widths depend on the window sequence, so a filter that fits a long window can be too
// large for a short one. Oversized counts, lengths and orders throw, because a truncated field
// would make the reader misplace everything behind it.
void write_tns(BitWriter& w, const Channel& c, int windows)
{
    const bool is_short = c.window_sequence == EIGHT_SHORT_SEQUENCE;
    const int n_filt_bits = is_short ? 1 : 2;
    const int length_bits = is_short ? 4 : 6;
    const int order_bits = is_short ? 3 : 5;
    for (int win = 0; win < windows; ++win) {
        const TnsWindow& t = c.tns[win];
        if (t.n_filt >= (1 << n_filt_bits)) fail("n_filt beyond its field");
        w.put(t.n_filt, n_filt_bits);
        if (t.n_filt == 0) continue;
        w.put(t.coef_res, 1);
        const int base = t.coef_res ? 4 : 3;
        for (int f = 0; f < t.n_filt; ++f) {
            const TnsFilter& filter = t.filter[f];
            if (filter.length >= (1 << length_bits) || filter.order >= (1 << order_bits)) {
                fail("TNS length or order beyond its field");
            }
            w.put(filter.length, length_bits);
            w.put(filter.order, order_bits);
            if (filter.order == 0) continue;
            w.put(filter.direction, 1);
            w.put(filter.coef_compress, 1);
            // Coefficients take 4 or 3 bits by resolution, and one less when compressed. The mask
            // below keeps the two's complement form at that width: -1 in three bits is 7.
            const int bits = base - filter.coef_compress;
            for (int i = 0; i < filter.order; ++i) {
                w.put(filter.coef[i] & ((1u << bits) - 1), bits);
            }
        }
    }
}

// Writes one channel stream in bitstream order. The channel must be consistent beforehand: q holds
// frame_length quantised values in group-interleaved order, and each band's codebook can represent
// its values, otherwise write_codeword throws. With common_window set, write_element has already
// written the stream info.
void write_ics(BitWriter& w, const Channel& c, bool common_window, OsselObjectType object_type,
               uint8_t sf_index, uint16_t frame_length)
{
    auto ics = std::make_unique<IcStream>();
    band_layout(ics.get(), c.window_sequence, c.scale_factor_grouping, sf_index, object_type,
                frame_length);
    if (c.max_sfb > ics->num_swb) fail("max_sfb beyond the band table");
    if (c.q.size() != frame_length) fail("spectrum of the wrong length");
    const bool is_short = c.window_sequence == EIGHT_SHORT_SEQUENCE;

    w.put(c.global_gain, 8);
    if (!common_window) write_ics_info(w, c, nullptr, object_type);

    // Section data: runs of equal codebooks.
    const int length_bits = is_short ? 3 : 5;
    // A full length field means that another one follows. A long-window run of 40 bands is sent as
    // 31 and 9, and a run of exactly 31 as 31 and 0; the loop below therefore uses >= so that the
    // closing field is there even when it is 0.
    const int escape = (1 << length_bits) - 1;
    for (int g = 0; g < ics->num_window_groups; ++g) {
        int k = 0;
        while (k < c.max_sfb) {
            const uint8_t cb = c.sfb_cb[g][k];
            if (cb == 12 || cb > 11) fail("codebook the writer does not code");
            int run = 1;
            while (k + run < c.max_sfb && c.sfb_cb[g][k + run] == cb) ++run;
            w.put(cb, 4);
            int left = run;
            while (left >= escape) {
                w.put(uint32_t(escape), length_bits);
                left -= escape;
            }
            w.put(uint32_t(left), length_bits);
            k += run;
        }
    }

    // Scale factors, differentially from global_gain.
    int running = c.global_gain;
    for (int g = 0; g < ics->num_window_groups; ++g) {
        for (int sfb = 0; sfb < c.max_sfb; ++sfb) {
            // A band without a codebook sends no scale factor and leaves the running value alone,
            // so the next difference refers to the last coded band. From global_gain 120, coded
            // bands of 120 and 117 give the table indices 60 and 57.
            if (c.sfb_cb[g][sfb] == ZERO_HCB) continue;
            const int difference = c.scale_factors[g][sfb] - running;
            if (difference < -SF_MAX_DIFFERENCE || difference > SF_MAX_DIFFERENCE) {
                fail("scale factor step beyond one codeword");
            }
            put_code(w, codebooks().scale_factor[difference + SF_INDEX_OFFSET]);
            running = c.scale_factors[g][sfb];
        }
    }

    w.put(0, 1);  // pulse_data_present
    w.put(c.tns_present ? 1 : 0, 1);
    // The error-resilient types carry the TNS data behind the gain control flag, the others in
    // front of it. The two flags keep their order in both cases; copy_reordered makes the same
    // move on existing bits.
    const bool late_tns = object_type >= OsselObjectType::ER_LC;
    if (c.tns_present && !late_tns) write_tns(w, c, ics->num_windows);
    w.put(0, 1);  // gain_control_data_present
    if (c.tns_present && late_tns) write_tns(w, c, ics->num_windows);

    // Spectral data, section by section, in the group-interleaved order of q.
    const int window_length = is_short ? frame_length / 8 : frame_length;
    int first_window = 0;
    for (int g = 0; g < ics->num_window_groups; ++g) {
        // The offsets in sect_sfb_offset count from the start of a group, so the windows of
        // earlier groups are added here. With 128-value short windows grouped 3 and 5, the second
        // group starts at 384.
        const int base = first_window * window_length;
        first_window += ics->window_group_length[g];
        int k = 0;
        while (k < c.max_sfb) {
            const uint8_t cb = c.sfb_cb[g][k];
            int run = 1;
            while (k + run < c.max_sfb && c.sfb_cb[g][k + run] == cb) ++run;
            // Zero sections have no spectral bits; the reader fills them with zeros by itself.
            if (cb != ZERO_HCB) {
                const int step = codebooks().spectral[cb].step;
                const int start = base + ics->sect_sfb_offset[g][k];
                const int end = base + ics->sect_sfb_offset[g][k + run];
                for (int p = start; p < end; p += step) write_codeword(w, cb, &c.q[p]);
            }
            k += run;
        }
    }
}

// Writes the instance tag and what follows it. The element's type identifier is left to
// write_frame, because the error-resilient types do not send one. Types other than ID_CPE use just
// the first channel.
void write_element(BitWriter& w, const Element& e, OsselObjectType object_type, uint8_t sf_index,
                   uint16_t frame_length)
{
    w.put(e.tag, 4);
    if (e.id != ID_CPE) {
        write_ics(w, e.ch[0], false, object_type, sf_index, frame_length);
        return;
    }
    w.put(e.common_window ? 1 : 0, 1);
    if (e.common_window) {
        const Channel& a = e.ch[0];
        const Channel& b = e.ch[1];
        // Only the first channel's info goes into the stream and the reader applies it to both, so
        // a difference here would make the second channel unreadable. Prediction data may differ
        // and is passed on separately.
        if (a.window_sequence != b.window_sequence || a.window_shape != b.window_shape ||
            a.max_sfb != b.max_sfb || a.scale_factor_grouping != b.scale_factor_grouping) {
            fail("a common window needs equal stream info in both channels");
        }
        write_ics_info(w, a, &b.ltp, object_type);
        w.put(e.ms_mask_present, 2);
        // Per-band flags are sent for mask value 1 alone. Their number depends on the window
        // groups, which is why the band layout is worked out here.
        if (e.ms_mask_present == 1) {
            auto ics = std::make_unique<IcStream>();
            band_layout(ics.get(), a.window_sequence, a.scale_factor_grouping, sf_index,
                        object_type, frame_length);
            for (int g = 0; g < ics->num_window_groups; ++g) {
                for (int sfb = 0; sfb < a.max_sfb; ++sfb) w.put(e.ms_used[g][sfb] ? 1 : 0, 1);
            }
        }
    }
    write_ics(w, e.ch[0], e.common_window, object_type, sf_index, frame_length);
    write_ics(w, e.ch[1], e.common_window, object_type, sf_index, frame_length);
}

// ---------------------------------------------------------------------------------------
// MP4 boxes.

void put_u8(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v));
}
// MP4 stores numbers with the most significant byte first, whatever the host's byte order.
void put_u16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
void put_text(std::vector<uint8_t>& out, const char* s)
{
    while (*s) out.push_back(uint8_t(*s++));
}

// The size field counts its own four bytes and the four of the type, so an empty body gives 8. The
// type must be exactly four characters, as nothing here pads it.
std::vector<uint8_t> box(const char* type, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> out;
    put_u32(out, uint32_t(body.size() + 8));
    put_text(out, type);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The version sits in the top byte of version_flags and the flags in the lower 24 bits; a value of
// 7 is version 0 with the three lowest flags set.
std::vector<uint8_t> full_box(const char* type, uint32_t version_flags,
                              const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> b;
    put_u32(b, version_flags);
    b.insert(b.end(), body.begin(), body.end());
    return box(type, b);
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void put_matrix(std::vector<uint8_t>& out)
{
    // The identity matrix: 0x10000 is 1.0 in 16.16 fixed point, while the last column uses 2.30,
    // where 1.0 is 0x40000000.
    const uint32_t m[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m) put_u32(out, v);
}

// An MPEG-4 descriptor: tag, length in one byte (every descriptor here is short), body.
std::vector<uint8_t> descriptor(uint8_t tag, const std::vector<uint8_t>& body)
{
    // The top bit of a length byte means that another length byte follows, so a single byte can
    // express at most 127.
    if (body.size() > 127) fail("descriptor too long");
    std::vector<uint8_t> out;
    out.reserve(body.size() + 2);
    out.push_back(tag);
    out.push_back(uint8_t(body.size()));
    for (uint8_t b : body) out.push_back(b);
    return out;
}

// ---------------------------------------------------------------------------------------
// Signal analysis for synthesise.

// Quantises one band's values v (count of them) with scale factor sf.
int16_t quantise(float v, int sf)
{
    // Handles a single value. The decoder restores q^(4/3) times this step, so the inverse power
    // 3/4 is taken here. With sf 100 the step is 1 and the value 8 becomes 4.76, rounded to 5;
    // with sf 104 the step is 2 and it becomes 3.
    const double step = std::exp2((sf - 100) / 4.0);
    const double m = std::pow(std::fabs(double(v)) / step, 0.75);
    int q = int(std::lround(m));
    if (q > MAX_QUANTISED) q = MAX_QUANTISED;
    return int16_t(v < 0 ? -q : q);
}

// The smallest scale factor whose quantised values stay at or below target.
int scale_factor_for(double largest, int target)
{
    // Solves the quantiser's formula for the step, then rounds the scale factor up, since a larger
    // step gives smaller values. For largest 1000 and target 8 the step is 1000 / 16 = 62.5, which
    // gives 124 (step 64) and a quantised peak of 8. largest must be above zero for the logarithm;
    // the clamp at 255 can leave the peak above target.
    const double step = largest / std::pow(double(target), 4.0 / 3.0);
    return std::clamp(int(std::ceil(4.0 * std::log2(step))) + 100, 0, 255);
}

// Codebook for a band whose largest magnitude is m (0: no codebook needed).
uint8_t codebook_for(int m, int parity)
{
    // Books 1 to 10 come in pairs with the same range, and parity picks one of the two so that
    // both get used. A magnitude of 5 is first covered by the limit 7 and gives book 7 or 8; 13
    // and above go to the escape book.
    if (m == 0) return ZERO_HCB;
    static const int limits[5] = {1, 2, 4, 7, 12};
    for (int i = 0; i < 5; ++i) {
        if (m <= limits[i]) return uint8_t(1 + 2 * i + (parity & 1));
    }
    return ESC_HCB;
}

// The first half of a block is windowed with the shape of the frame before, so each channel has to
// remember it between frames.
struct ChannelState {
    uint8_t window_shape_prev = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------

void BitWriter::put(uint32_t value, int n)
{
    // Bits go in from the top of each byte downwards. A new zero byte is added as soon as its
    // first bit is written, so data never ends in an unused byte and align has nothing to add on a
    // byte boundary. The fourth bit of a byte, for example, uses the mask 0x80 >> 3 = 0x10.
    for (int i = n - 1; i >= 0; --i) {
        if (bits % 8 == 0) data.push_back(0);
        if ((value >> i) & 1u) data.back() = uint8_t(data.back() | (0x80u >> (bits % 8)));
        ++bits;
    }
}

// Copies the half-open bit range [from, to), counted from the top bit of source[0]. It goes bit by
// bit because source and destination are generally at different positions within their bytes; an
// empty range writes nothing.
void BitWriter::copy(const uint8_t* source, uint64_t from, uint64_t to)
{
    for (uint64_t b = from; b < to; ++b) put((source[b / 8] >> (7 - b % 8)) & 1u, 1);
}

void BitWriter::align()
{
    while (bits % 8 != 0) put(0, 1);
}

// The order matters: error-resilient frames carry no element identifiers, so a decoder knows an
// element by its position in this list. An empty result marks an unsupported configuration, and
// callers test for it.
std::vector<uint8_t> configuration_elements(int channel_configuration)
{
    switch (channel_configuration) {
        case 1:
            return {ID_SCE};
        case 2:
            return {ID_CPE};
        case 3:
            return {ID_SCE, ID_CPE};
        case 4:
            return {ID_SCE, ID_CPE, ID_SCE};
        case 5:
            return {ID_SCE, ID_CPE, ID_CPE};
        case 6:
            return {ID_SCE, ID_CPE, ID_CPE, ID_LFE};
        case 7:
            return {ID_SCE, ID_CPE, ID_CPE, ID_CPE, ID_LFE};
        default:
            return {};
    }
}

// A pair counts as two channels: configuration 6 gives 1 + 2 + 2 + 1 = 6 and configuration 7 gives
// 8. Unsupported configurations give 0.
int configuration_channels(int channel_configuration)
{
    int n = 0;
    for (uint8_t id : configuration_elements(channel_configuration)) n += id == ID_CPE ? 2 : 1;
    return n;
}

// Uses the decoder's own grouping code, so writer and decoder agree on bands and offsets. The
// sequence and grouping must be stored before the call, which reads them from ics. max_sfb is not
// set here.
void band_layout(IcStream* ics, uint8_t window_sequence, uint8_t grouping, uint8_t sf_index,
                 OsselObjectType object_type, uint16_t frame_length)
{
    ics->window_sequence = window_sequence;
    ics->scale_factor_grouping = grouping;
    compute_window_grouping(ics, sf_index, object_type, frame_length);
}

// Types below ER_LC get a 3-bit identifier before each element and ID_END after the last. The
// error-resilient types get neither, so for them the elements must already be in the order of
// configuration_elements.
std::vector<uint8_t> write_frame(const std::vector<Element>& elements, OsselObjectType object_type,
                                 uint8_t sf_index, uint16_t frame_length)
{
    BitWriter w;
    for (const Element& e : elements) {
        if (object_type < OsselObjectType::ER_LC) w.put(e.id, 3);
        write_element(w, e, object_type, sf_index, frame_length);
    }
    if (object_type < OsselObjectType::ER_LC) w.put(ID_END, 3);
    w.align();
    return w.data;
}

std::vector<uint8_t> adts_stream(const std::vector<std::vector<uint8_t>>& frames,
                                 OsselObjectType object_type, uint8_t sf_index,
                                 uint8_t channel_configuration)
{
    constexpr uint32_t HEADER_BYTES = 7;
    std::vector<uint8_t> out;
    for (const auto& payload : frames) {
        const uint32_t length = uint32_t(payload.size()) + HEADER_BYTES;
        // The 13-bit field counts the header as well, so a payload can have at most 8191 - 7 =
        // 8184 bytes.
        if (length >= (1u << 13)) fail("frame too long for ADTS");
        BitWriter h;
        h.put(0xFFF, 12);
        h.put(0, 1);  // ID: MPEG-4
        h.put(0, 2);  // layer
        h.put(1, 1);  // protection_absent
        // The field has two bits, so it can tell only the values 0 to 3 apart; the error-resilient
        // types do not fit in ADTS.
        h.put(uint8_t(object_type), 2);
        h.put(sf_index, 4);
        h.put(0, 1);  // private_bit
        h.put(channel_configuration, 3);
        h.put(0, 4);  // original_copy, home, copyright bits
        h.put(length, 13);
        h.put(0x7FF, 11);  // adts_buffer_fullness: variable rate
        h.put(0, 2);       // one raw data block
        out.insert(out.end(), h.data.begin(), h.data.end());
        out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
}

std::vector<uint8_t> audio_specific_config(OsselObjectType object_type, uint8_t sf_index,
                                           uint8_t channel_configuration)
{
    // Below ER_LC the enumeration follows the ADTS profile numbering, which is one less than the
    // MPEG-4 audio object type: LC is 1 there and 2 here. The error-resilient values are already
    // object types. The result is 16 bits long for the former and 22 bits, padded to three bytes,
    // for the latter.
    const uint32_t aot =
        object_type < OsselObjectType::ER_LC ? uint8_t(object_type) + 1u : uint8_t(object_type);
    const bool error_resilient = object_type >= OsselObjectType::ER_LC;
    BitWriter w;
    w.put(aot, 5);
    w.put(sf_index, 4);
    w.put(channel_configuration, 4);
    w.put(0, 1);                        // frameLengthFlag: 1024 (512 for low delay)
    w.put(0, 1);                        // dependsOnCoreCoder
    w.put(error_resilient ? 1 : 0, 1);  // extensionFlag
    if (error_resilient) {
        w.put(0, 3);  // section, scale factor and spectral data resilience flags
        w.put(0, 1);  // extensionFlag3
        w.put(0, 2);  // epConfig
    }
    w.align();
    return w.data;
}

// Builds ftyp, moov and mdat in that order, with the frames back to back as a single chunk of one
// audio track. The boxes are assembled from the inside out because each one starts with its own
// size.
std::vector<uint8_t> mp4_file(const std::vector<std::vector<uint8_t>>& frames,
                              const std::vector<uint8_t>& asc, uint32_t sample_rate, int channels,
                              uint16_t frame_length)
{
    const uint32_t count = uint32_t(frames.size());
    const uint32_t duration = count * frame_length;
    uint32_t total = 0;
    uint32_t largest = 0;
    for (const auto& f : frames) {
        total += uint32_t(f.size());
        largest = std::max(largest, uint32_t(f.size()));
    }

    std::vector<uint8_t> ftyp_body;
    put_text(ftyp_body, "M4A ");
    put_u32(ftyp_body, 0);
    put_text(ftyp_body, "M4A mp42isom");
    const std::vector<uint8_t> ftyp = box("ftyp", ftyp_body);

    std::vector<uint8_t> mvhd;
    put_u32(mvhd, 0);  // creation_time
    put_u32(mvhd, 0);  // modification_time
    // With the sample rate as the time scale, durations are plain sample counts: ten frames of
    // 1024 give 10240, with no rounding.
    put_u32(mvhd, sample_rate);
    put_u32(mvhd, duration);
    put_u32(mvhd, 0x10000);  // rate 1.0
    put_u16(mvhd, 0x100);    // volume 1.0
    put_u16(mvhd, 0);
    put_u32(mvhd, 0);
    put_u32(mvhd, 0);
    put_matrix(mvhd);
    for (int i = 0; i < 6; ++i) put_u32(mvhd, 0);  // pre_defined
    put_u32(mvhd, 2);                              // next_track_ID

    std::vector<uint8_t> tkhd;
    put_u32(tkhd, 0);
    put_u32(tkhd, 0);
    put_u32(tkhd, 1);  // track_ID
    put_u32(tkhd, 0);
    put_u32(tkhd, duration);
    put_u32(tkhd, 0);
    put_u32(tkhd, 0);
    put_u16(tkhd, 0);      // layer
    put_u16(tkhd, 0);      // alternate_group
    put_u16(tkhd, 0x100);  // volume
    put_u16(tkhd, 0);
    put_matrix(tkhd);
    put_u32(tkhd, 0);  // width
    put_u32(tkhd, 0);  // height

    std::vector<uint8_t> mdhd;
    put_u32(mdhd, 0);
    put_u32(mdhd, 0);
    put_u32(mdhd, sample_rate);
    put_u32(mdhd, duration);
    // Each letter is stored as its code minus 0x60 in five bits: 21, 14 and 4 give 21 * 1024 + 14
    // * 32 + 4 = 0x55C4.
    put_u16(mdhd, 0x55C4);  // language "und"
    put_u16(mdhd, 0);

    std::vector<uint8_t> hdlr;
    put_u32(hdlr, 0);
    put_text(hdlr, "soun");
    for (int i = 0; i < 3; ++i) put_u32(hdlr, 0);
    put_text(hdlr, "SoundHandler");
    put_u8(hdlr, 0);

    std::vector<uint8_t> smhd;
    put_u32(smhd, 0);  // balance, reserved

    std::vector<uint8_t> dref;
    put_u32(dref, 1);
    // Flag 1 says that the media data is in this same file, so the box has no location string.
    const std::vector<uint8_t> url = full_box("url ", 1, {});
    dref.insert(dref.end(), url.begin(), url.end());
    const std::vector<uint8_t> dinf = box("dinf", full_box("dref", 0, dref));

    // esds: ES_Descriptor { ES_ID, flags, DecoderConfigDescriptor { audio, the ASC },
    // SLConfigDescriptor }.
    std::vector<uint8_t> config;
    put_u8(config, 0x40);             // objectTypeIndication: MPEG-4 audio
    put_u8(config, (0x05 << 2) | 1);  // streamType audio, reserved bit
    // bufferSizeDB has 24 bits: the top byte goes here and the lower 16 bits next. The largest
    // frame is used as the buffer size.
    put_u8(config, largest >> 16);
    put_u16(config, largest & 0xFFFF);  // bufferSizeDB
    put_u32(config, 0);                 // maxBitrate
    put_u32(config, 0);                 // avgBitrate
    const std::vector<uint8_t> dsi = descriptor(0x05, asc);
    config.insert(config.end(), dsi.begin(), dsi.end());
    std::vector<uint8_t> es;
    put_u16(es, 1);  // ES_ID
    put_u8(es, 0);   // flags
    const std::vector<uint8_t> dcd = descriptor(0x04, config);
    es.insert(es.end(), dcd.begin(), dcd.end());
    const std::vector<uint8_t> sl = descriptor(0x06, {0x02});
    es.insert(es.end(), sl.begin(), sl.end());
    const std::vector<uint8_t> esds = full_box("esds", 0, descriptor(0x03, es));

    std::vector<uint8_t> mp4a;
    for (int i = 0; i < 6; ++i) put_u8(mp4a, 0);
    put_u16(mp4a, 1);  // data_reference_index
    put_u32(mp4a, 0);
    put_u32(mp4a, 0);
    put_u16(mp4a, uint32_t(channels));
    put_u16(mp4a, 16);  // samplesize
    put_u16(mp4a, 0);
    put_u16(mp4a, 0);
    // The rate is 16.16 fixed point, so 65536 Hz and above do not fit and 0 is stored instead. The
    // actual rate is still in the mdhd time scale.
    put_u32(mp4a, sample_rate < 65536 ? sample_rate << 16 : 0);
    mp4a.insert(mp4a.end(), esds.begin(), esds.end());
    std::vector<uint8_t> stsd;
    put_u32(stsd, 1);
    const std::vector<uint8_t> entry = box("mp4a", mp4a);
    stsd.insert(stsd.end(), entry.begin(), entry.end());

    std::vector<uint8_t> stts;
    put_u32(stts, 1);
    put_u32(stts, count);
    put_u32(stts, frame_length);
    std::vector<uint8_t> stsc;
    // One entry: from chunk 1 on, each chunk holds count samples and uses sample description 1.
    // This matches the single offset in stco.
    put_u32(stsc, 1);
    put_u32(stsc, 1);
    put_u32(stsc, count);
    put_u32(stsc, 1);
    std::vector<uint8_t> stsz;
    // A common size of 0 means that the sizes differ and a table with one entry per frame follows.
    put_u32(stsz, 0);
    put_u32(stsz, count);
    for (const auto& f : frames) put_u32(stsz, uint32_t(f.size()));

    // The chunk offset depends on the size of moov, which holds it: build moov with a
    // placeholder, then patch the offset in.
    auto build_moov = [&](uint32_t chunk_offset) {
        std::vector<uint8_t> stco;
        put_u32(stco, 1);
        put_u32(stco, chunk_offset);
        const std::vector<uint8_t> stbl = box(
            "stbl",
            concat({full_box("stsd", 0, stsd), full_box("stts", 0, stts), full_box("stsc", 0, stsc),
                    full_box("stsz", 0, stsz), full_box("stco", 0, stco)}));
        const std::vector<uint8_t> minf =
            box("minf", concat({full_box("smhd", 0, smhd), dinf, stbl}));
        const std::vector<uint8_t> mdia =
            box("mdia", concat({full_box("mdhd", 0, mdhd), full_box("hdlr", 0, hdlr), minf}));
        const std::vector<uint8_t> trak = box("trak", concat({full_box("tkhd", 7, tkhd), mdia}));
        return box("moov", concat({full_box("mvhd", 0, mvhd), trak}));
    };
    // The offset occupies four bytes whatever its value, so both builds have the same size. The
    // added 8 is the mdat header, which makes the offset point at the first frame byte.
    const size_t moov_size = build_moov(0).size();
    const std::vector<uint8_t> moov = build_moov(uint32_t(ftyp.size() + moov_size + 8));
    std::vector<uint8_t> out = concat({ftyp, moov});
    put_u32(out, total + 8);
    put_text(out, "mdat");
    for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

// ---------------------------------------------------------------------------------------

namespace {

// Bit positions, in the frame buffer, of the parts of one individual channel stream that
// the error-resilient layout reorders.
struct IcsParts {
    // These are bit counts from the first byte of the ADTS frame, header included, and they never
    // decrease. Neighbouring positions bound half-open pieces, so the four pieces together cover
    // the stream without gaps.
    uint64_t start, after_tns_flag, after_tns_data, after_gain_flag, end;
};

// Walks one channel stream with the decoder's reading functions, just to find where its parts
// begin and end. The steps depend on each other: sections need the stream info, and scale factors
// and spectrum need the sections. With common_window set, ics must already hold the shared info. A
// read error throws.
IcsParts parse_ics(BitReader* r, IcStream* ics, bool common_window, uint8_t sf_index,
                   OsselObjectType object_type)
{
    IcsParts p{};
    p.start = bitreader_bits_consumed(r);
    ics->global_gain = uint8_t(bitreader_get_bits(r, 8));
    OsselError error = OsselError::NONE;
    if (!common_window) error = read_ics_info(ics, r, 0, sf_index, object_type, 1024);
    if (error == OsselError::NONE) error = read_section_data(ics, r);
    if (error == OsselError::NONE) error = decode_scale_factors(ics, r);
    if (error != OsselError::NONE)
        fail("unreadable channel stream: error " + std::to_string(int(error)));
    // Pulse data lies in front of the TNS flag, so it travels unchanged in the first copied piece.
    if (bitreader_get_bit(r)) read_pulse_data(&ics->pul, r);
    ics->tns_data_present = bitreader_get_bit(r);
    p.after_tns_flag = bitreader_bits_consumed(r);
    if (ics->tns_data_present) read_tns_data(ics, &ics->tns, r);
    p.after_tns_data = bitreader_bits_consumed(r);
    if (bitreader_get_bit(r)) fail("gain control data");
    p.after_gain_flag = bitreader_bits_consumed(r);
    int16_t spectrum[1024];
    // The end of the spectral data is not stored anywhere; it is found by decoding all the
    // codewords. The values themselves are thrown away.
    error = read_spectral_data(ics, r, spectrum, 1024);
    if (error != OsselError::NONE)
        fail("unreadable spectral data: error " + std::to_string(int(error)));
    p.end = bitreader_bits_consumed(r);
    return p;
}

// The stream in the error-resilient order: TNS data behind the gain control flag.
void copy_reordered(BitWriter& w, const uint8_t* frame, const IcsParts& p)
{
    // The four pieces are swapped, not changed, so the length stays the same. With positions 10,
    // 200, 240, 241 and 900, the ranges go out as 10-200, 240-241, 200-240 and 241-900. Without
    // TNS data the third range is empty and the stream comes out as it went in.
    w.copy(frame, p.start, p.after_tns_flag);
    w.copy(frame, p.after_tns_data, p.after_gain_flag);
    w.copy(frame, p.after_tns_flag, p.after_tns_data);
    w.copy(frame, p.after_gain_flag, p.end);
}

}  // namespace

// Turns each ADTS frame into an error-resilient payload without decoding and re-encoding the
// audio. Element identifiers and the end marker are dropped, as are fill, data stream and program
// configuration elements; the channel streams are copied bit by bit with their TNS data moved. The
// first frame's header sets the configuration used for the whole stream.
Rewritten rewrite_adts(const std::vector<uint8_t>& adts, OsselObjectType object_type)
{
    if (object_type != OsselObjectType::ER_LC && object_type != OsselObjectType::ER_LTP)
        fail("rewrites into 17 or 19 only");
    Rewritten out;
    const OsselAdtsLayout layout = ossel_adts_detect_layout(adts.data(), adts.size());
    size_t pos = 0;
    auto first = std::make_unique<IcStream>();
    auto second = std::make_unique<IcStream>();
    // Fewer than 7 bytes at the end cannot hold a header and are ignored.
    while (pos + 7 <= adts.size()) {
        const uint8_t* frame = adts.data() + pos;
        const size_t left = adts.size() - pos;
        BitReader r;
        // The reader starts at the header, not behind it, so its bit positions can be used
        // directly as offsets into frame when copying.
        bitreader_init(&r, frame, left);
        AdtsHeader h{};
        // The lower bound also guarantees that pos advances with each round; the upper one keeps
        // the copies inside the input.
        if (adts_frame(&h, &r, layout) != OsselError::NONE || h.aac_frame_length < 7 ||
            h.aac_frame_length > left) {
            fail("bad ADTS header at byte " + std::to_string(pos));
        }
        if (out.frames.empty()) {
            out.sf_index = h.sampling_frequency_index;
            out.channel_configuration = h.channel_configuration;
            out.source_object_type = OsselObjectType(h.profile);
            if (out.source_object_type != OsselObjectType::LC &&
                out.source_object_type != OsselObjectType::LTP)
                fail("the source must be LC or LTP");
        }
        const std::vector<uint8_t> expected = configuration_elements(out.channel_configuration);
        if (expected.empty()) fail("channel configuration outside 1..7");
        const OsselObjectType ot = out.source_object_type;
        const uint8_t sf = out.sf_index;
        BitWriter w;
        size_t element = 0;
        for (;;) {
            const uint32_t id = bitreader_get_bits(&r, 3);
            if (id == ID_END) break;
            if (id == ID_FIL) {
                DrcInfo drc{};
                read_fill_element(&r, &drc);
                continue;
            }
            if (id == ID_DSE) {
                read_data_stream_element(&r);
                continue;
            }
            if (id == ID_PCE) {
                ProgramConfig pce{};
                program_config_element(&pce, &r);
                continue;
            }
            if (id == ID_CCE) fail("coupling channel element");
            // The output has no identifiers, so an element in the wrong place would be taken for
            // another type. Throwing is the only way to report that.
            if (element >= expected.size() || expected[element] != id) {
                fail("element " + std::to_string(element) + " of frame " +
                     std::to_string(out.frames.size()) + " breaks the fixed layout");
            }
            ++element;
            *first = IcStream{};
            *second = IcStream{};
            const uint64_t start = bitreader_bits_consumed(&r);
            bitreader_get_bits(&r, 4);  // element_instance_tag
            if (id != ID_CPE) {
                w.copy(frame, start, bitreader_bits_consumed(&r));
                copy_reordered(w, frame, parse_ics(&r, first.get(), false, sf, ot));
                continue;
            }
            const bool common_window = bitreader_get_bit(&r) != 0;
            if (common_window) {
                if (read_ics_info(first.get(), &r, 1, sf, ot, 1024) != OsselError::NONE) {
                    fail("unreadable stream info");
                }
                // The mask flags are read just to move past them. They reach the output as raw
                // bits in the copy below, which runs from the instance tag to the end of the mask.
                first->ms_mask_present = uint8_t(bitreader_get_bits(&r, 2));
                if (first->ms_mask_present == 1) {
                    for (int g = 0; g < first->num_window_groups; ++g) {
                        for (int sfb = 0; sfb < first->max_sfb; ++sfb) bitreader_get_bit(&r);
                    }
                }
                *second = *first;
            }
            w.copy(frame, start, bitreader_bits_consumed(&r));
            // The second stream begins where the first one ends, so both must be parsed in this
            // order. The shared stream info was copied into second above.
            const IcsParts a = parse_ics(&r, first.get(), common_window, sf, ot);
            const IcsParts b = parse_ics(&r, second.get(), common_window, sf, ot);
            copy_reordered(w, frame, a);
            copy_reordered(w, frame, b);
        }
        if (element != expected.size()) fail("a frame lacks elements of the fixed layout");
        // The reader was given the rest of the input, not just this frame, so a damaged frame can
        // be read into the next one. This check catches that before the frame is kept.
        if (bitreader_bits_consumed(&r) > 8 * uint64_t(h.aac_frame_length)) {
            fail("raw data block runs past its frame");
        }
        w.align();
        out.frames.push_back(w.data);
        pos += h.aac_frame_length;
    }
    if (out.frames.empty()) fail("no ADTS frames");
    return out;
}

// ---------------------------------------------------------------------------------------

std::vector<std::vector<Element>> synthesise(const SynthOptions& o)
{
    const OsselObjectType ot = o.object_type;
    const uint16_t n = ot == OsselObjectType::LD ? 512 : 1024;
    const int nshort = n / 8;
    // For 1024 samples this is (1024 - 128) / 2 = 448. The eight overlapping short windows then
    // cover samples 448 to 1599 of the 2048-sample block, with 448 unused on either side.
    const int nflat = (n - nshort) / 2;
    const uint8_t sf_index = ossel_sample_rate_to_index(o.sample_rate);
    const std::vector<uint8_t> kinds = configuration_elements(o.channel_configuration);
    if (kinds.empty()) fail("channel configuration outside 1..7");
    const int channels = configuration_channels(o.channel_configuration);
    // One generator serves the noise and each random choice below. Adding, removing or moving a
    // draw therefore changes everything after it for the same seed, and so do options whose draws
    // are skipped when they are off.
    std::mt19937 rng(o.seed);
    const auto chance = [&](int percent) { return int(rng() % 100) < percent; };
    // Both ends are included, so hi must not be below lo: pick(1, 0) would divide by zero.
    const auto pick = [&](int lo, int hi) { return lo + int(rng() % uint32_t(hi - lo + 1)); };

    FilterBank fb{};
    if (!filter_bank_init(&fb, 1024)) fail("filter bank");
    // Frees the filter bank on a normal return and also when fail throws further down.
    struct Cleanup {
        FilterBank* fb;
        ~Cleanup() { filter_bank_free(fb); }
    } cleanup{&fb};

    // The test signal, per channel on the 16-bit scale: three tones, a little noise and
    // a click every 0.3 s (which is where eight-short frames go).
    const size_t length = size_t(o.frames + 2) * n;
    std::vector<std::vector<float>> signal(static_cast<size_t>(channels));
    for (auto& samples : signal) samples.assign(length, 0.0f);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (int c = 0; c < channels; ++c) {
        const double base = 220.0 * (1.0 + 0.19 * c);
        for (size_t t = 0; t < length; ++t) {
            const double s = double(t) / o.sample_rate;
            double v = 0.5 * std::sin(2 * PI * base * s) +
                       0.3 * std::sin(2 * PI * 2.76 * base * s + c) +
                       0.15 * std::sin(2 * PI * 7.1 * base * s) + 0.03 * noise(rng);
            const double since_click = std::fmod(s, 0.3);
            if (since_click < 0.004) v += 1.2 * std::exp(-800 * since_click) * noise(rng);
            signal[c][t] = float(32768.0 * o.amplitude * v);
        }
    }

    std::vector<ChannelState> state(static_cast<size_t>(channels));
    std::vector<std::vector<Element>> frames;
    auto ics = std::make_unique<IcStream>();
    std::vector<float> block(2 * size_t(n));
    std::vector<float> out(2 * size_t(n));
    std::vector<float> v(2 * size_t(nshort));
    std::vector<float> vout(2 * size_t(nshort));

    for (int f = 0; f < o.frames; ++f) {
        std::vector<Element> elements;
        int ch = 0;
        int tags[4] = {0, 0, 0, 0};
        // Window sequence of the frame (shared by every channel).
        uint8_t sequence = ONLY_LONG_SEQUENCE;
        if (o.switch_windows && ot != OsselObjectType::LD) {
            // The sequence depends on the frame number alone, not on the signal. Long and short
            // windows overlap correctly only through a start and a stop frame, hence the cycle
            // start (4), short (5 and 6), stop (7) and long for the rest.
            const int p = f % 10;
            sequence = p == 4             ? LONG_START_SEQUENCE
                       : p == 5 || p == 6 ? EIGHT_SHORT_SEQUENCE
                       : p == 7           ? LONG_STOP_SEQUENCE
                                          : ONLY_LONG_SEQUENCE;
        }
        const uint8_t grouping = uint8_t(rng() & 0x7F);
        for (uint8_t kind : kinds) {
            Element e;
            e.id = kind;
            // Instances are numbered per type within a frame: configuration 6 gives SCE 0, CPE 0,
            // CPE 1 and LFE 0.
            e.tag = uint8_t(tags[kind]++);
            const int count = kind == ID_CPE ? 2 : 1;
            const bool lfe = kind == ID_LFE;
            e.common_window = kind == ID_CPE && !(o.independent_pairs && chance(30));
            const uint8_t seq = lfe ? uint8_t(ONLY_LONG_SEQUENCE) : sequence;
            const uint8_t shared_shape = o.switch_shapes ? uint8_t(rng() & 1) : 0;
            std::vector<float> spectra[2];
            for (int i = 0; i < count; ++i) {
                Channel& c = e.ch[i];
                ChannelState& s = state[size_t(ch + i)];
                c.window_sequence = seq;
                c.window_shape =
                    (o.switch_shapes && !e.common_window) ? uint8_t(rng() & 1) : shared_shape;
                c.scale_factor_grouping = seq == EIGHT_SHORT_SEQUENCE ? grouping : 0;
                // The analysis block: the frame and the one before it.
                for (int t = 0; t < 2 * n; ++t) {
                    // The block starts one frame back: frame 0 covers samples -1024 to 1023 for n
                    // = 1024, and the part before the signal is taken as silence.
                    const long at = long(f) * n - n + t;
                    block[size_t(t)] = at < 0 ? 0.0f : signal[size_t(ch + i)][size_t(at)];
                }
                std::vector<float>& x = spectra[i];
                x.assign(n, 0.0f);
                if (seq != EIGHT_SHORT_SEQUENCE) {
                    forward_filter_bank(&fb, seq, c.window_shape, s.window_shape_prev, block.data(),
                                        out.data(), ot, n);
                    std::copy(out.begin(), out.begin() + n, x.begin());
                } else {
                    const float* ws = fb.short_window[c.window_shape];
                    const float* ws_prev = fb.short_window[s.window_shape_prev];
                    for (int win = 0; win < 8; ++win) {
                        const float* seg = block.data() + nflat + win * nshort;
                        // Window 0 overlaps the previous frame and must rise with that frame's
                        // shape, or the overlapping halves would not cancel their aliasing.
                        // Windows 1 to 7 overlap within this frame.
                        const float* rising = win == 0 ? ws_prev : ws;
                        for (int t = 0; t < nshort; ++t) {
                            v[size_t(t)] = seg[t] * rising[t];
                            v[size_t(nshort + t)] = seg[nshort + t] * ws[nshort - 1 - t];
                        }
                        mdct_forward(&fb.mdct_short, v.data(), vout.data());
                        // The spectrum is kept window after window here; the group-interleaved
                        // order is produced during quantisation.
                        std::copy(vout.begin(), vout.begin() + nshort, x.begin() + win * nshort);
                    }
                }
                // Updated after both branches have used the old value; moving it up would window
                // the block with the wrong shape.
                s.window_shape_prev = c.window_shape;
            }
            band_layout(ics.get(), seq, e.ch[0].scale_factor_grouping, sf_index, ot, n);
            const bool is_short = seq == EIGHT_SHORT_SEQUENCE;
            // max_sfb_below shortens long frames only. The low-frequency channel is held to 12
            // bands, and the lower bound keeps a large option value from going negative before it
            // is stored in an unsigned byte.
            int max_sfb = is_short ? ics->num_swb : ics->num_swb - o.max_sfb_below;
            if (lfe) max_sfb = std::min(max_sfb, 12);
            max_sfb = std::max(max_sfb, 0);
            const int window_length = is_short ? nshort : n;

            // Mid/side: M = (L + R) / 2, S = (L - R) / 2, which the decoder turns back.
            if (kind == ID_CPE && e.common_window && o.ms) {
                e.ms_mask_present = uint8_t(pick(0, 2));
                int first_window = 0;
                for (int g = 0; g < ics->num_window_groups; ++g) {
                    for (int sfb = 0; sfb < max_sfb; ++sfb) {
                        const bool used =
                            e.ms_mask_present == 2 || (e.ms_mask_present == 1 && chance(60));
                        e.ms_used[g][sfb] = used ? 1 : 0;
                        if (!used) continue;
                        for (int w = 0; w < ics->window_group_length[g]; ++w) {
                            const int base = (first_window + w) * window_length;
                            for (int k = ics->swb_offset[sfb]; k < ics->swb_offset[sfb + 1]; ++k) {
                                // The pair is changed in place, before TNS and quantisation, so
                                // the later steps work on M and S. For l = 6 and r = 2 this gives
                                // 4 and 2, and the decoder gets 4 + 2 = 6 and 4 - 2 = 2 back.
                                float& l = spectra[0][size_t(base + k)];
                                float& r = spectra[1][size_t(base + k)];
                                const float m = 0.5f * (l + r);
                                const float d = 0.5f * (l - r);
                                l = m;
                                r = d;
                            }
                        }
                    }
                    first_window += ics->window_group_length[g];
                }
            }

            for (int i = 0; i < count; ++i) {
                Channel& c = e.ch[i];
                std::vector<float>& x = spectra[i];
                c.max_sfb = uint8_t(max_sfb);
                c.q.assign(n, 0);
                // Each channel gets its own layout because max_sfb and the TNS flag are set in it
                // per channel.
                auto cics = std::make_unique<IcStream>();
                band_layout(cics.get(), c.window_sequence, c.scale_factor_grouping, sf_index, ot,
                            n);
                cics->max_sfb = c.max_sfb;

                // TNS: filters with small coefficients, applied forwards here so that the
                // decoder's inverse filtering gives back the analysed spectrum.
                if (o.tns && !lfe && chance(50)) {
                    c.tns_present = true;
                    for (int w = 0; w < cics->num_windows; ++w) {
                        TnsWindow& t = c.tns[w];
                        // A short window has a one-bit filter count, a long one two bits, so these
                        // ranges fill what write_tns can send.
                        t.n_filt = uint8_t(is_short ? pick(0, 1) : pick(1, 3));
                        t.coef_res = uint8_t(pick(0, 1));
                        for (int k = 0; k < t.n_filt; ++k) {
                            TnsFilter& filter = t.filter[k];
                            filter.length = uint8_t(pick(1, is_short ? 15 : 40));
                            // o.tns_order must be from 1 to 31 to suit both pick and the 5-bit
                            // order field.
                            filter.order = uint8_t(is_short ? pick(1, 7) : pick(1, o.tns_order));
                            filter.direction = uint8_t(pick(0, 1));
                            filter.coef_compress = uint8_t(pick(0, 1));
                            const int bits = (t.coef_res ? 4 : 3) - filter.coef_compress;
                            for (int j = 0; j < filter.order; ++j) {
                                const int q = pick(-1, 1);
                                // The value is stored in the masked form that write_tns sends: -1
                                // at four bits is 15, at two bits 3.
                                filter.coef[j] = uint8_t(q & ((1 << bits) - 1));
                            }
                        }
                    }
                    cics->tns_data_present = 1;
                    // The same filters in the decoder's structure, which tns_encode_frame takes;
                    // c.tns remains the copy that is written to the stream.
                    TnsInfo tns{};
                    for (int w = 0; w < 8; ++w) {
                        tns.n_filt[w] = c.tns[w].n_filt;
                        tns.coef_res[w] = c.tns[w].coef_res;
                        for (int k = 0; k < MAX_TNS_FILTERS; ++k) {
                            const TnsFilter& filter = c.tns[w].filter[k];
                            tns.length[w][k] = filter.length;
                            tns.order[w][k] = filter.order;
                            tns.direction[w][k] = filter.direction;
                            tns.coef_compress[w][k] = filter.coef_compress;
                            std::copy(filter.coef, filter.coef + MAX_TNS_COEFS, tns.coef[w][k]);
                        }
                    }
                    // This has to come before quantisation: the decoder undoes TNS after it has
                    // rescaled the values.
                    tns_encode_frame(cics.get(), &tns, sf_index, ot, x.data(), n);
                }

                // Quantisation band by band, one scale factor per group and band.
                int running = -1;  // scale factor of the previous coded band
                int first_window = 0;
                for (int g = 0; g < cics->num_window_groups; ++g) {
                    const int glen = cics->window_group_length[g];
                    const int base_q = first_window * window_length;
                    for (int sfb = 0; sfb < c.max_sfb; ++sfb) {
                        const int lo = cics->swb_offset[sfb];
                        const int width = cics->swb_offset[sfb + 1] - lo;
                        // The peak is taken over all windows of the group, because they share one
                        // scale factor per band.
                        double largest = 0;
                        for (int w = 0; w < glen; ++w) {
                            for (int k = 0; k < width; ++k) {
                                const float value =
                                    x[size_t((first_window + w) * window_length + lo + k)];
                                largest = std::max(largest, double(std::fabs(value)));
                            }
                        }
                        // The targets spread the bands over different codebooks: peaks of 3 lead
                        // to books 5 and 6, 8 to 9 and 10, 15 to the escape book without an
                        // escape, and 40 to real escape sequences.
                        static const int targets[4] = {3, 8, 15, 40};
                        // Near-silent bands take the coarsest step, which quantises them to zero
                        // and keeps a zero peak away from the logarithm.
                        int sf =
                            largest < 1e-3 ? 255 : scale_factor_for(largest, targets[pick(0, 3)]);
                        // write_ics throws on a step of more than 60 between coded bands. After a
                        // band at 100, a wish for 200 becomes 160. The limit can push values past
                        // their target, so the codebook is chosen from the quantised peak, not
                        // from the target.
                        if (running >= 0) {
                            sf = std::clamp(sf, std::max(running - SF_MAX_DIFFERENCE, 0),
                                            std::min(running + SF_MAX_DIFFERENCE, 255));
                        }
                        int m = 0;
                        std::vector<int16_t> qs(size_t(glen * width));
                        for (int w = 0; w < glen; ++w) {
                            for (int k = 0; k < width; ++k) {
                                const float value =
                                    x[size_t((first_window + w) * window_length + lo + k)];
                                const int16_t q = quantise(value, sf);
                                // Within a band the windows of a group follow one another. For two
                                // windows and a width of 4, values 0 to 3 belong to the first
                                // window and 4 to 7 to the second.
                                qs[size_t(w * width + k)] = q;
                                m = std::max(m, std::abs(int(q)));
                            }
                        }
                        const uint8_t cb = codebook_for(m, sfb + f);
                        c.sfb_cb[g][sfb] = cb;
                        // q was filled with zeros, so nothing has to be stored. running stays as
                        // it is, in step with write_ics, which skips such bands too.
                        if (cb == ZERO_HCB) continue;
                        // global_gain equals the first coded scale factor, so the first difference
                        // written is 0 and cannot exceed the limit.
                        if (running < 0) c.global_gain = uint8_t(sf);
                        running = sf;
                        c.scale_factors[g][sfb] = int16_t(sf);
                        const int at = base_q + cics->sect_sfb_offset[g][sfb];
                        std::copy(qs.begin(), qs.end(), c.q.begin() + at);
                    }
                    first_window += glen;
                }

                // Long-term prediction data for the long sequences.
                if (o.ltp && long_term_type(ot) && !lfe && !is_short && chance(60)) {
                    c.ltp.present = true;
                    c.ltp.lag = uint16_t(ot == OsselObjectType::LD ? pick(0, 1023) : pick(0, 2047));
                    // Only low delay can leave the lag out, in ltp_lag_update_zero percent of the
                    // cases; the other types have no such flag in the stream.
                    c.ltp.lag_update = ot != OsselObjectType::LD || !chance(o.ltp_lag_update_zero);
                    c.ltp.coef = uint8_t(pick(0, 3));
                    for (int sfb = 0; sfb < std::min(max_sfb, LTP_BANDS); ++sfb) {
                        c.ltp.long_used[sfb] = chance(50) ? 1 : 0;
                    }
                }
            }
            // A pair without common window sends LTP data in both channels or in neither:
            // ffmpeg, the reference these frames are checked against, applies the second
            // channel's data only when the first channel has predictor data, and keeps a
            // channel's LTP data from an earlier frame when its frame sends none.
            if (kind == ID_CPE && !e.common_window && e.ch[0].ltp.present != e.ch[1].ltp.present) {
                // The channel without data gets a random lag and coefficient, while its band flags
                // are left as they are.
                LtpData& missing = e.ch[0].ltp.present ? e.ch[1].ltp : e.ch[0].ltp;
                missing.present = true;
                missing.lag = uint16_t(ot == OsselObjectType::LD ? pick(0, 1023) : pick(0, 2047));
                missing.coef = uint8_t(pick(0, 3));
            }
            ch += count;
            elements.push_back(std::move(e));
        }
        frames.push_back(std::move(elements));
    }
    return frames;
}

}  // namespace frame_writer
