#include "plugin/input/radio/icy_metadata.h"

#include <cstring>

#include "plugin/input/text_cut.h"

namespace {

// Bytes of the length unit of a block's length byte.
constexpr uint32_t BLOCK_UNIT = 16;

}  // namespace

void icy_demux_start(IcyDemuxer* d, uint32_t metaint)
{
    d->metaint = metaint;
    d->audio_left = metaint;
    d->block_size = 0;
    d->block_fill = 0;
    d->in_block = false;
    d->blocks = 0;
    d->block[0] = '\0';
}

size_t icy_demux(IcyDemuxer* d, uint8_t* data, size_t n, IcyBlockFound found, void* context)
{
    if (d->metaint == 0) return n;
    size_t out = 0;
    size_t i = 0;
    while (i < n) {
        if (d->audio_left > 0) {
            size_t take = n - i;
            if (take > d->audio_left) take = d->audio_left;
            std::memmove(data + out, data + i, take);
            out += take;
            i += take;
            d->audio_left -= uint32_t(take);
            continue;
        }
        if (!d->in_block) {
            // The length byte; a block of length 0 says nothing new.
            d->block_size = uint32_t(data[i++]) * BLOCK_UNIT;
            d->block_fill = 0;
            d->in_block = d->block_size > 0;
            if (!d->in_block) d->audio_left = d->metaint;
            continue;
        }
        size_t take = n - i;
        if (take > d->block_size - d->block_fill) take = d->block_size - d->block_fill;
        std::memcpy(d->block + d->block_fill, data + i, take);
        d->block_fill += uint32_t(take);
        i += take;
        if (d->block_fill == d->block_size) {
            d->block[d->block_size] = '\0';
            d->in_block = false;
            d->audio_left = d->metaint;
            d->blocks += 1;
            // The block is NUL-padded to its 16-byte units: its text ends at the first NUL.
            if (found != nullptr) found(context, d->block, std::strlen(d->block));
        }
    }
    return out;
}

bool icy_stream_title(const char* block, size_t length, char* out, size_t out_size)
{
    static constexpr char KEY[] = "StreamTitle='";
    constexpr size_t key_length = sizeof KEY - 1;
    if (out_size > 0) out[0] = '\0';
    for (size_t i = 0; i + key_length <= length; ++i) {
        if (std::memcmp(block + i, KEY, key_length) != 0) continue;
        const size_t start = i + key_length;
        // The title ends at the first "';" (the field's end); without one, at the last
        // quote of the block, or at its end.
        size_t end = length;
        size_t last_quote = length;
        for (size_t j = start; j < length; ++j) {
            if (block[j] != '\'') continue;
            last_quote = j;
            if (j + 1 < length && block[j + 1] == ';') {
                end = j;
                break;
            }
        }
        if (end == length) end = last_quote;
        if (out_size == 0) return true;
        const size_t n = text_cut_length(block + start, end - start, out_size - 1);
        std::memcpy(out, block + start, n);
        out[n] = '\0';
        return true;
    }
    return false;
}
