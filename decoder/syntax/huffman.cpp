// Huffman decoding of scale factor codewords and of the quantised spectrum.
//
// This is the decoder's innermost loop. The spectral reader decodes one section at a time
// with a loop specialised for the codebook's storage form, working on a local copy of the
// bit reader, and bounds every section against the spectrum once before decoding it
// instead of checking every value.
#include "decoder/syntax/huffman.h"

#include <bit>
#include <cstring>

#include "decoder/decoder.h"
#include "decoder/syntax/huffman_tables.h"

namespace {

// An escape prefix of at most this many one bits: with 8 the escape word has 12 bits and
// the largest magnitude is 2^12 + 4095 = 8191, the largest quantised value there is.
constexpr uint32_t MAX_ESCAPE_PREFIX = 8;
// Magnitude that announces an escape sequence in codebook 11.
constexpr int ESCAPE_VALUE = 16;
// Every tree path is shorter than this, so one 32-bit peek covers a whole codeword.
constexpr uint32_t MAX_TREE_DEPTH = 32;

// Works on a copy of a bit reader and writes the position back when it goes out of scope,
// so that a decoding loop keeps the reader's words in registers.
struct LocalReader {
    explicit LocalReader(BitReader* r) : target(r), reader(*r) {}
    ~LocalReader() { *target = reader; }
    LocalReader(const LocalReader&) = delete;
    LocalReader& operator=(const LocalReader&) = delete;
    BitReader* target;
    BitReader reader;
};

// Reads an escape sequence for *value when its magnitude is 16; false when the prefix is
// too long.
inline bool read_escape(BitReader* r, int16_t* value)
{
    if (*value != ESCAPE_VALUE && *value != -ESCAPE_VALUE) return true;
    // Peek one bit more than the longest allowed prefix: nine ones mean a bad prefix.
    const uint32_t peek = bitreader_show_bits(r, MAX_ESCAPE_PREFIX + 1);
    const uint32_t ones = uint32_t(std::countl_one(peek << (31 - MAX_ESCAPE_PREFIX)));
    if (ones > MAX_ESCAPE_PREFIX) return false;
    bitreader_flush_bits(r, ones + 1);
    const uint32_t n = 4 + ones;
    const int magnitude = int((1u << n) + bitreader_get_bits(r, n));
    *value = int16_t(*value < 0 ? -magnitude : magnitude);
    return true;
}

// Reads the sign bits of the non-zero values of one codeword (first value first) at once.
template <int Step>
inline void read_signs(BitReader* r, int16_t* out)
{
    uint32_t nonzero = 0;
    for (int i = 0; i < Step; ++i) nonzero += out[i] != 0;
    if (nonzero == 0) return;
    const uint32_t signs = bitreader_get_bits(r, nonzero);
    for (int i = 0; i < Step; ++i) {
        if (out[i] == 0) continue;
        --nonzero;
        if ((signs >> nonzero) & 1u) out[i] = int16_t(-out[i]);
    }
}

// Decodes count codewords of a two-step codebook into out (Step values each).
template <int Step, bool Unsigned, bool Escape>
uint8_t decode_two_step(BitReader* reader, const TwoStepCodebook& book, int16_t* out,
                        uint32_t count)
{
    LocalReader local(reader);
    BitReader* const r = &local.reader;
    const uint32_t n = book.first_step_bits;
    const uint32_t entries = book.entries;
    for (uint32_t c = 0; c < count; ++c, out += Step) {
        const FirstStepEntry first = book.first_step[bitreader_show_bits(r, n)];
        uint32_t index = first.index;
        uint32_t skip = 0;  // bits already consumed of this codeword
        if (first.extra_bits != 0) {
            bitreader_flush_bits(r, n);
            index += bitreader_show_bits(r, first.extra_bits);
            skip = n;
        }
        if (index >= entries) return ERR_SPECTRAL_HUFFMAN;
        const int8_t* values;
        uint32_t length;
        if constexpr (Step == 4) {
            length = book.quads[index].length;
            values = book.quads[index].values;
        } else {
            length = book.pairs[index].length;
            values = book.pairs[index].values;
        }
        bitreader_flush_bits(r, length - skip);
        for (int i = 0; i < Step; ++i) out[i] = values[i];
        if constexpr (Unsigned) read_signs<Step>(r, out);
        if constexpr (Escape) {
            if (!read_escape(r, &out[0]) || !read_escape(r, &out[1])) return ERR_ESCAPE;
        }
    }
    return ERR_NONE;
}

// Decodes count codewords of a binary-tree codebook into out (Step values each).
template <int Step, bool Unsigned>
uint8_t decode_tree(BitReader* reader, const TreeCodebook& book, int16_t* out, uint32_t count)
{
    LocalReader local(reader);
    BitReader* const r = &local.reader;
    constexpr uint32_t node_bytes = Step + 1;
    const int8_t* const nodes = book.nodes;
    const uint32_t node_count = book.node_count;
    for (uint32_t c = 0; c < count; ++c, out += Step) {
        uint32_t window = bitreader_show_bits(r, 32);
        uint32_t used = 0;
        uint32_t index = 0;
        const int8_t* node = nodes;
        while (node[0] == 0) {
            if (used == MAX_TREE_DEPTH) return ERR_SPECTRAL_HUFFMAN;
            index += uint32_t(node[1 + (window >> 31)]);
            window <<= 1;
            ++used;
            if (index >= node_count) return ERR_SPECTRAL_HUFFMAN;
            node = nodes + index * node_bytes;
        }
        bitreader_flush_bits(r, used);
        for (int i = 0; i < Step; ++i) out[i] = node[1 + i];
        if constexpr (Unsigned) read_signs<Step>(r, out);
    }
    return ERR_NONE;
}

// Decodes count codewords of spectral codebook cb (1..11) into out.
uint8_t decode_section(BitReader* r, uint8_t cb, int16_t* out, uint32_t count)
{
    switch (cb) {
        case 1:
            return decode_two_step<4, false, false>(r, two_step_codebooks[1], out, count);
        case 2:
            return decode_two_step<4, false, false>(r, two_step_codebooks[2], out, count);
        case 3:
            return decode_tree<4, true>(r, tree_codebooks[3], out, count);
        case 4:
            return decode_two_step<4, true, false>(r, two_step_codebooks[4], out, count);
        case 5:
            return decode_tree<2, false>(r, tree_codebooks[5], out, count);
        case 6:
            return decode_two_step<2, false, false>(r, two_step_codebooks[6], out, count);
        case 7:
            return decode_tree<2, true>(r, tree_codebooks[7], out, count);
        case 8:
            return decode_two_step<2, true, false>(r, two_step_codebooks[8], out, count);
        case 9:
            return decode_tree<2, true>(r, tree_codebooks[9], out, count);
        case 10:
            return decode_two_step<2, true, false>(r, two_step_codebooks[10], out, count);
        case 11:
            return decode_two_step<2, true, true>(r, two_step_codebooks[11], out, count);
        default:
            return ERR_NONEXISTENT_CODEBOOK;
    }
}

uint8_t read_sections(const IcStream* ics, BitReader* r, int16_t* spectrum, uint16_t frame_length)
{
    const uint32_t window_length = frame_length / 8u;
    uint32_t window = 0;  // first window of the current group
    for (uint32_t g = 0; g < ics->num_window_groups && g < MAX_WINDOW_GROUPS; ++g) {
        uint32_t p = window * window_length;
        window += ics->window_group_length[g];
        const uint32_t sections = ics->num_sec[g] < MAX_SECTIONS ? ics->num_sec[g] : MAX_SECTIONS;
        for (uint32_t i = 0; i < sections; ++i) {
            const uint8_t cb = ics->sect_cb[g][i];
            const uint32_t first_band = ics->sect_start[g][i];
            const uint32_t last_band = ics->sect_end[g][i];
            if (first_band > last_band || last_band >= MAX_SECTIONS) return ERR_SECTION_DATA;
            const uint32_t start = ics->sect_sfb_offset[g][first_band];
            const uint32_t end = ics->sect_sfb_offset[g][last_band];
            if (start > end) return ERR_SECTION_DATA;
            const uint32_t width = end - start;
            if (cb == ZERO_HCB || (cb >= NOISE_HCB && cb <= INTENSITY_HCB)) {
                p += width;
                continue;
            }
            if (cb == 12) return ERR_NONEXISTENT_CODEBOOK;
            const uint32_t step = cb < 5 ? 4 : 2;
            const uint32_t count = cb < 5 ? (width + 3) / 4 : (width + 1) / 2;
            if (p + count * step > frame_length) return ERR_SECTION_DATA;
            const uint8_t error = decode_section(r, cb, spectrum + p, count);
            if (error != ERR_NONE) return error;
            p += count * step;
        }
    }
    return ERR_NONE;
}

}  // namespace

int decode_scale_factor_codeword(BitReader* r)
{
    uint32_t window = bitreader_show_bits(r, 32);
    uint32_t used = 0;
    uint32_t index = 0;
    while (scale_factor_tree[index][1] != 0) {
        if (used == MAX_TREE_DEPTH) return -1;
        index += scale_factor_tree[index][window >> 31];
        window <<= 1;
        ++used;
        if (index >= scale_factor_tree_nodes) return -1;
    }
    bitreader_flush_bits(r, used);
    const int8_t leaf = int8_t(scale_factor_tree[index][0]);
    return leaf < 0 ? -1 : leaf;
}

uint8_t read_spectral_data(const IcStream* ics, BitReader* r, int16_t* spectrum,
                           uint16_t frame_length)
{
    std::memset(spectrum, 0, sizeof(int16_t) * frame_length);
    return read_sections(ics, r, spectrum, frame_length);
}

bool decode_escape(BitReader* r, int16_t* value)
{
    return read_escape(r, value);
}

HuffmanTableSizes huffman_table_sizes()
{
    HuffmanTableSizes sizes{};
    for (int cb = 0; cb < 12; ++cb) {
        sizes.second_step_entries[cb] = two_step_codebooks[cb].entries;
        sizes.tree_nodes[cb] = tree_codebooks[cb].node_count;
    }
    sizes.scale_factor_nodes = scale_factor_tree_nodes;
    return sizes;
}
