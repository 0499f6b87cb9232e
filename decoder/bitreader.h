// Most-significant-bit-first reader over a byte buffer of known length. A read of up to 32
// bits is one unaligned load at the byte holding the next bit (64 bits wide, or 32 on 32-bit
// targets for reads of up to 25 bits), swapped to big-endian order and shifted: no refill
// step and no branch but the one that keeps loads inside the buffer. Bytes past the end of
// the buffer read as zero; bitreader_overrun tells whether the syntax consumed any of them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

struct BitReader {
    const uint8_t* start;  // start of the buffer
    size_t length;         // readable bytes from start
    size_t bit;            // bits consumed since bitreader_init
};

// The sizeof(Word) * 8 bits starting at bit offset bit of the buffer, first bit in the top
// bit; bytes at or past length read as zero. All but the lowest bit % 8 bits are the
// stream's (those are zero). Never reads outside the buffer.
template <typename Word>
inline Word bitreader_peek(const uint8_t* start, size_t length, size_t bit)
{
    const size_t byte = bit >> 3;
    Word w = 0;
    if (byte < length && length - byte >= sizeof w) {
        std::memcpy(&w, start + byte, sizeof w);
        if constexpr (std::endian::native == std::endian::little) {
            if constexpr (sizeof w == 8) {
                w = __builtin_bswap64(w);
            } else {
                w = __builtin_bswap32(w);
            }
        }
    } else {
        for (size_t i = 0; i < sizeof w; ++i) {
            w = Word(w << 8) | Word(byte + i < length ? start[byte + i] : 0u);
        }
    }
    return Word(w << (bit & 7));
}

// 64 bits at bit (at least 57 of them the stream's).
inline uint64_t bitreader_peek64(const uint8_t* start, size_t length, size_t bit)
{
    return bitreader_peek<uint64_t>(start, length, bit);
}

// 32 bits at bit (at least 25 of them the stream's).
inline uint32_t bitreader_peek32(const uint8_t* start, size_t length, size_t bit)
{
    return bitreader_peek<uint32_t>(start, length, bit);
}

// The widest word a single register holds: 64-bit shifts on a 32-bit target take several
// instructions, so readers there work on 32-bit words where 25 bits are enough.
using BitWord = std::conditional_t<(sizeof(void*) >= 8), uint64_t, uint32_t>;
constexpr uint32_t BIT_WORD_BITS = 8 * sizeof(BitWord);
// Stream bits a peeked BitWord is sure to hold: a peek starts at the byte holding the next
// bit, so up to 7 of its top bits are already consumed.
constexpr uint32_t BIT_WORD_VALID = BIT_WORD_BITS - 7;

// The BitWord starting at bit offset bit of the buffer.
inline BitWord bitreader_peek_word(const uint8_t* start, size_t length, size_t bit)
{
    return bitreader_peek<BitWord>(start, length, bit);
}

// The BitWord whose bytes start at p, first byte in the top bits, for callers that made
// sure the word lies inside their buffer (no test, no branch).
inline BitWord bitreader_word_at(const uint8_t* p)
{
    BitWord w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::little) {
        if constexpr (sizeof w == 8) {
            w = BitWord(__builtin_bswap64(w));
        } else {
            w = BitWord(__builtin_bswap32(uint32_t(w)));
        }
    }
    return w;
}

// Attaches the reader to length bytes at buffer (which may be null when length is 0).
inline void bitreader_init(BitReader* r, const uint8_t* buffer, size_t length)
{
    r->start = buffer;
    r->length = buffer == nullptr ? 0 : length;
    r->bit = 0;
}

// Returns the next n bits (1..32) right-aligned without consuming them; 0 for n = 0.
inline uint32_t bitreader_show_bits(const BitReader* r, uint32_t n)
{
    if (n == 0) return 0;
    if constexpr (BIT_WORD_BITS < 64) {
        if (n <= BIT_WORD_VALID) return bitreader_peek32(r->start, r->length, r->bit) >> (32 - n);
    }
    return uint32_t(bitreader_peek64(r->start, r->length, r->bit) >> (64 - n));
}

// Consumes n bits, 0..32.
inline void bitreader_flush_bits(BitReader* r, uint32_t n)
{
    r->bit += n;
}

// Reads n bits (0..32); n = 0 returns 0 and consumes nothing.
inline uint32_t bitreader_get_bits(BitReader* r, uint32_t n)
{
    const uint32_t value = bitreader_show_bits(r, n);
    bitreader_flush_bits(r, n);
    return value;
}

// Reads one bit.
inline uint8_t bitreader_get_bit(BitReader* r)
{
    return uint8_t(bitreader_get_bits(r, 1));
}

// Skips to the next byte boundary counted from the start of the buffer; returns the
// number of bits skipped (0..7).
inline uint8_t bitreader_byte_align(BitReader* r)
{
    const uint32_t rest = uint32_t(r->bit & 7);
    if (rest == 0) return 0;
    bitreader_flush_bits(r, 8 - rest);
    return uint8_t(8 - rest);
}

// Bits consumed since bitreader_init.
inline uint32_t bitreader_bits_consumed(const BitReader* r)
{
    return uint32_t(r->bit);
}

// Moves the reader to bits consumed from the start of the buffer, as if it had read them.
inline void bitreader_seek(BitReader* r, size_t bits)
{
    r->bit = bits;
}

// True once more bits were consumed than the buffer holds.
inline bool bitreader_overrun(const BitReader* r)
{
    return uint64_t(r->bit) > 8 * uint64_t(r->length);
}
