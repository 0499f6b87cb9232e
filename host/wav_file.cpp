#include "wav_file.h"

namespace {

// Sample bytes gathered before a write: an output write is a few KB, and each C library
// write costs a copy and a lock (under Wine, a noticeable share of a fast playback's time).
// Small enough to stay in the second-level cache.
constexpr size_t WRITE_BYTES = 256 << 10;

bool write_bytes(WavFile* wav, const void* data, size_t bytes)
{
    if (bytes != 0 && std::fwrite(data, 1, bytes, wav->file) != bytes) wav->failed = true;
    return !wav->failed;
}

bool write_pending(WavFile* wav)
{
    const bool ok = write_bytes(wav, wav->pending.data(), wav->pending.size());
    wav->pending.clear();
    return ok;
}

// Speaker masks of the standard channel layouts by channel count (front left and right,
// centre, LFE, then back and side pairs), in the bit order of the Windows speaker mask.
uint32_t speaker_mask(int channels)
{
    switch (channels) {
        case 1:
            return 0x4;
        case 2:
            return 0x3;
        case 3:
            return 0x7;
        case 4:
            return 0x107;
        case 5:
            return 0x37;
        case 6:
            return 0x3F;
        case 7:
            return 0x13F;
        case 8:
            return 0x63F;
        default:
            return 0;
    }
}

// The header being built: at most 68 bytes (RIFF, WAVE, an extensible fmt chunk, data).
struct Header {
    uint8_t bytes[68];
    size_t size = 0;

    void put16(uint32_t v)
    {
        bytes[size++] = static_cast<uint8_t>(v);
        bytes[size++] = static_cast<uint8_t>(v >> 8);
    }
    void put32(uint32_t v)
    {
        put16(v & 0xFFFF);
        put16(v >> 16);
    }
    void put_tag(const char* tag)
    {
        for (int i = 0; i < 4; ++i) bytes[size++] = static_cast<uint8_t>(tag[i]);
    }
};

Header header(const WavFile& w)
{
    const bool extensible = w.channels > 2 || w.bits_per_sample > 16;
    const uint32_t block_align = static_cast<uint32_t>(w.channels * w.bits_per_sample / 8);
    const uint32_t fmt_bytes = extensible ? 40 : 16;
    Header h;
    h.put_tag("RIFF");
    h.put32(4 + 8 + fmt_bytes + 8 + w.data_bytes + (w.data_bytes & 1));
    h.put_tag("WAVE");
    h.put_tag("fmt ");
    h.put32(fmt_bytes);
    h.put16(extensible ? 0xFFFE : 1);
    h.put16(static_cast<uint32_t>(w.channels));
    h.put32(static_cast<uint32_t>(w.sample_rate));
    h.put32(static_cast<uint32_t>(w.sample_rate) * block_align);
    h.put16(block_align);
    h.put16(static_cast<uint32_t>(w.bits_per_sample));
    if (extensible) {
        h.put16(22);
        h.put16(static_cast<uint32_t>(w.bits_per_sample));
        h.put32(speaker_mask(w.channels));
        // KSDATAFORMAT_SUBTYPE_PCM
        static const uint8_t pcm_guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        for (uint8_t b : pcm_guid) h.bytes[h.size++] = b;
    }
    h.put_tag("data");
    h.put32(w.data_bytes);
    return h;
}

}  // namespace

bool wav_create(WavFile* wav, const std::string& path, int sample_rate, int channels,
                int bits_per_sample)
{
    wav_close(wav);
    if (channels < 1 || channels > 18) return false;
    if (bits_per_sample != 8 && bits_per_sample != 16 && bits_per_sample != 24 &&
        bits_per_sample != 32)
        return false;
    wav->file = std::fopen(path.c_str(), "wb");
    if (wav->file == nullptr) return false;
    std::setvbuf(wav->file, nullptr, _IONBF, 0);
    wav->pending.reserve(WRITE_BYTES);
    wav->sample_rate = sample_rate;
    wav->channels = channels;
    wav->bits_per_sample = bits_per_sample;
    wav->data_bytes = 0;
    wav->failed = false;
    Header h = header(*wav);
    if (std::fwrite(h.bytes, 1, h.size, wav->file) != h.size) wav->failed = true;
    return !wav->failed;
}

bool wav_append(WavFile* wav, const void* data, size_t bytes)
{
    if (wav->file == nullptr || wav->failed) return false;
    wav->data_bytes += static_cast<uint32_t>(bytes);
    if (wav->pending.size() + bytes > WRITE_BYTES && !write_pending(wav)) return false;
    if (bytes >= WRITE_BYTES) return write_bytes(wav, data, bytes);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    wav->pending.insert(wav->pending.end(), p, p + bytes);
    return true;
}

bool wav_close(WavFile* wav)
{
    if (wav->file == nullptr) return true;
    write_pending(wav);
    if ((wav->data_bytes & 1) != 0 && std::fputc(0, wav->file) == EOF) wav->failed = true;
    Header h = header(*wav);
    if (std::fseek(wav->file, 0, SEEK_SET) != 0 ||
        std::fwrite(h.bytes, 1, h.size, wav->file) != h.size)
        wav->failed = true;
    if (std::fclose(wav->file) != 0) wav->failed = true;
    wav->file = nullptr;
    return !wav->failed;
}
