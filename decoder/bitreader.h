// Most-significant-bit-first reader over a byte buffer of known length, keeping two
// 32-bit words in hand so that any field of up to 32 bits needs no loop. Bytes past
// the end of the buffer read as zero; bitreader_overrun tells whether the syntax
// consumed any of them.
#pragma once

#include <cstddef>
#include <cstdint>

struct BitReader {
    uint32_t current_word;  // stream word being read, big-endian
    uint32_t next_word;     // the four bytes that follow
    uint32_t bit_position;  // bits of current_word already consumed, 0..31
    size_t next_load;       // offset of the next four bytes to load
    const uint8_t* start;   // start of the buffer
    size_t length;          // readable bytes from start
};

// Loads the big-endian word at offset, taking bytes at or past length as zero.
inline uint32_t bitreader_load_word(const uint8_t* start, size_t length, size_t offset)
{
    if (offset < length && length - offset >= 4) {
        const uint8_t* p = start + offset;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) |
               uint32_t(p[3]);
    }
    uint32_t word = 0;
    for (size_t i = 0; i < 4; ++i) {
        word <<= 8;
        if (offset + i < length) word |= start[offset + i];
    }
    return word;
}

// Attaches the reader to length bytes at buffer (which may be null when length is 0).
inline void bitreader_init(BitReader* r, const uint8_t* buffer, size_t length)
{
    r->start = buffer;
    r->length = buffer == nullptr ? 0 : length;
    r->current_word = bitreader_load_word(buffer, r->length, 0);
    r->next_word = bitreader_load_word(buffer, r->length, 4);
    r->bit_position = 0;
    r->next_load = 8;
}

// Returns the next n bits (1..32) right-aligned without consuming them.
inline uint32_t bitreader_show_bits(const BitReader* r, uint32_t n)
{
    const uint32_t p = r->bit_position;
    const uint32_t rest = p == 0 ? r->current_word : r->current_word & (0xFFFFFFFFu >> p);
    if (p + n > 32) {
        return (rest << (p + n - 32)) | (r->next_word >> (64 - p - n));
    }
    // n + p <= 32 here; a shift by 32 would be undefined, so n == 32 only when p == 0.
    return n == 32 ? rest : rest >> (32 - p - n);
}

// Consumes n bits, 0..32.
inline void bitreader_flush_bits(BitReader* r, uint32_t n)
{
    r->bit_position += n;
    if (r->bit_position >= 32) {
        r->current_word = r->next_word;
        r->next_word = bitreader_load_word(r->start, r->length, r->next_load);
        r->next_load += 4;
        r->bit_position -= 32;
    }
}

// Reads n bits (0..32); n = 0 returns 0 and consumes nothing.
inline uint32_t bitreader_get_bits(BitReader* r, uint32_t n)
{
    if (n == 0) return 0;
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
    const uint32_t rest = r->bit_position & 7;
    if (rest == 0) return 0;
    bitreader_flush_bits(r, 8 - rest);
    return uint8_t(8 - rest);
}

// Bits consumed since bitreader_init.
inline uint32_t bitreader_bits_consumed(const BitReader* r)
{
    return uint32_t(8 * r->next_load - 64 + r->bit_position);
}

// Moves the reader to bits consumed from the start of the buffer, as if it had read them.
inline void bitreader_seek(BitReader* r, size_t bits)
{
    const size_t word = bits / 32;
    r->current_word = bitreader_load_word(r->start, r->length, 4 * word);
    r->next_word = bitreader_load_word(r->start, r->length, 4 * word + 4);
    r->bit_position = uint32_t(bits % 32);
    r->next_load = 4 * word + 8;
}

// True once more bits were consumed than the buffer holds.
inline bool bitreader_overrun(const BitReader* r)
{
    return 8 * uint64_t(r->next_load) - 64 + r->bit_position > 8 * uint64_t(r->length);
}
