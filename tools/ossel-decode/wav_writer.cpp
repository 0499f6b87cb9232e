// WAV writer: RIFF header, format chunk (plain or extensible), fact chunk for
// non-PCM formats, data chunk.
#include "tools/ossel-decode/wav_writer.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <ossel/decoder.h>

namespace {

constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
// Largest RIFF size field; longer outputs keep this value (the file is then only
// readable by programs that ignore the sizes).
constexpr uint64_t RIFF_SIZE_LIMIT = 0xFFFFFFFFu;
// Sample data a file's writer gathers before it writes: large writes, few system calls
// and C library calls (one per frame cost several times the copy under Windows' C
// library), in a buffer small enough to stay in the processor's second-level cache.
constexpr size_t OUTPUT_BUFFER_BYTES = 256 << 10;
// Sample data held for a pipe so that its header can give the exact sizes: several minutes
// of stereo (6 min at 16-bit 44.1 kHz). Longer data goes out as it comes behind a header of
// unknown sizes, so the memory stays bounded (a 60-minute float file is 1.3 GB, more than a
// 32-bit process can hold).
constexpr size_t PIPE_HOLD_BYTES = size_t(64) << 20;
// A data size past the format's limit: the header's sizes read 0xFFFFFFFF, as streamed WAV
// data of unknown length is marked.
constexpr uint64_t UNKNOWN_DATA_BYTES = uint64_t(1) << 40;

// The KSDATAFORMAT_SUBTYPE GUIDs of PCM and float: the format tag as the first
// 16 bits, then these 14 bytes (the rest of {0000xxxx-0000-0010-8000-00AA00389B71}).
constexpr uint8_t SUBTYPE_GUID_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                           0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Little-endian header bytes, built in place (the largest header is 80 bytes).
struct HeaderBytes {
    uint8_t data[96];
    size_t size = 0;

    void put16(uint32_t v)
    {
        data[size++] = uint8_t(v);
        data[size++] = uint8_t(v >> 8);
    }
    void put32(uint32_t v)
    {
        put16(v & 0xFFFF);
        put16(v >> 16);
    }
    void put_bytes(const void* p, size_t n)
    {
        std::memcpy(data + size, p, n);
        size += n;
    }
    void put_tag(const char* tag) { put_bytes(tag, 4); }
};

uint32_t clamp32(uint64_t v)
{
    return v > RIFF_SIZE_LIMIT ? uint32_t(RIFF_SIZE_LIMIT) : uint32_t(v);
}

bool extensible(const WavFormat& f)
{
    return f.channels > 2;
}

uint16_t format_tag(const WavFormat& f)
{
    return f.format == SampleFormat::F32 ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
}

// The header for data_bytes of sample data.
HeaderBytes build_header(const WavFormat& f, uint64_t data_bytes)
{
    const uint16_t bytes = uint16_t(sample_format_bytes(f.format));
    const uint16_t block_align = uint16_t(bytes * f.channels);
    const bool ext = extensible(f);
    const bool has_fact = ext || format_tag(f) != WAVE_FORMAT_PCM;
    const uint32_t fmt_size = ext ? 40 : (format_tag(f) == WAVE_FORMAT_PCM ? 16 : 18);
    const uint64_t pad = data_bytes & 1;
    const uint64_t riff = 4 + (8 + fmt_size) + (has_fact ? 12 : 0) + 8 + data_bytes + pad;

    HeaderBytes h;
    h.put_tag("RIFF");
    h.put32(clamp32(riff));
    h.put_tag("WAVE");
    h.put_tag("fmt ");
    h.put32(fmt_size);
    h.put16(ext ? WAVE_FORMAT_EXTENSIBLE : format_tag(f));
    h.put16(f.channels);
    h.put32(f.sample_rate);
    h.put32(f.sample_rate * block_align);
    h.put16(block_align);
    h.put16(uint16_t(bytes * 8));
    if (ext) {
        h.put16(22);  // size of the extension below
        h.put16(uint16_t(bytes * 8));
        h.put32(f.channel_mask);
        h.put16(format_tag(f));
        h.put_bytes(SUBTYPE_GUID_TAIL, sizeof SUBTYPE_GUID_TAIL);
    } else if (fmt_size == 18) {
        h.put16(0);
    }
    if (has_fact) {
        h.put_tag("fact");
        h.put32(4);
        h.put32(clamp32(block_align ? data_bytes / block_align : 0));
    }
    h.put_tag("data");
    h.put32(clamp32(data_bytes));
    return h;
}

bool write_all(WavWriter* w, const uint8_t* data, size_t bytes)
{
    if (bytes == 0) return true;
    if (std::fwrite(data, 1, bytes, w->file) != bytes) w->failed = true;
    return !w->failed;
}

// Writes the gathered sample data.
bool write_pending(WavWriter* w)
{
    const bool ok = write_all(w, w->pending.data(), w->pending_bytes);
    w->pending_bytes = 0;
    return ok;
}

// Copies a frame's sample bytes (a few KB) behind the gathered ones. On 32-bit x86 with
// the string move, which current processors run in whole cache lines: the 32-bit Windows
// C library's memcpy (an SSE2 loop) takes longer per frame. Elsewhere the C library's
// memcpy, which already does the same.
void copy_bytes(uint8_t* out, const uint8_t* in, size_t n)
{
#if defined(__GNUC__) && defined(__i386__)
    __asm__ volatile("rep movsb" : "+D"(out), "+S"(in), "+c"(n) : : "memory");
#else
    if (n > 0) std::memcpy(out, in, n);
#endif
}

template <typename T>
T load(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Stores the low bytes of v little-endian (on a little-endian machine all four: the
// caller keeps room for them).
void store_le(uint8_t* p, uint32_t v, unsigned bytes)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 4);
    } else {
        for (unsigned i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
    }
}

// Writes frames of Sample words (the decoder's interleaved buffer at src) to dst in the
// file's channel order: output channel i takes source[i] (src_channels: silence), each
// sample stored as its low OutBytes bytes, little-endian. Whole words are stored and the
// write position advances by OutBytes, so packed 24-bit output needs 4 - 3 spare bytes
// behind the last sample.
template <typename Sample, unsigned OutBytes, int FixedChannels>
void reorder_frames(const uint8_t* src, uint32_t frames, uint8_t src_channels,
                    const uint16_t* source, uint16_t out_channels, bool silence, uint8_t* dst)
{
    // A channel count known at compile time lets the inner loop unroll.
    if constexpr (FixedChannels > 0) out_channels = FixedChannels;
    Sample frame[256 + 1];
    frame[src_channels] = 0;
    for (uint32_t n = 0; n < frames; ++n) {
        const uint8_t* in = src + size_t(n) * src_channels * sizeof(Sample);
        if (silence) std::memcpy(frame, in, src_channels * sizeof(Sample));
        for (uint16_t i = 0; i < out_channels; ++i, dst += OutBytes) {
            Sample v;
            if (silence) {
                v = frame[source[i]];
            } else {
                std::memcpy(&v, in + size_t(source[i]) * sizeof(Sample), sizeof v);
            }
            if constexpr (OutBytes == 3) {
                store_le(dst, uint32_t(v), 4);
            } else if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(dst, &v, sizeof v);
            } else {
                store_le(dst, uint32_t(v), OutBytes);
            }
        }
    }
}

#if defined(__SSE2__)
// The 5.1 map of the standard channel configuration (the decoder's C L R Ls Rs LFE to
// the file's L R C LFE Ls Rs) for 4-byte samples: two frames, three vectors, per step
// by shuffles that move the bits unchanged. Returns the frames done (an even count; the
// caller does a last odd one), or 0 for another map.
uint32_t reorder_51_words(const uint8_t* src, uint32_t frames, const uint16_t* source, uint8_t* dst)
{
    static const uint16_t map[6] = {1, 2, 0, 5, 3, 4};
    if (std::memcmp(source, map, sizeof map) != 0) return 0;
    const uint32_t pairs = frames / 2;
    for (uint32_t i = 0; i < pairs; ++i) {
        const auto* in = reinterpret_cast<const __m128i*>(src + 48 * size_t(i));
        auto* out = reinterpret_cast<__m128i*>(dst + 48 * size_t(i));
        // a: frame 2i, b: frame 2i + 1.
        const __m128 a0a3 = _mm_castsi128_ps(_mm_loadu_si128(in));
        const __m128 a4b1 = _mm_castsi128_ps(_mm_loadu_si128(in + 1));
        const __m128 b2b5 = _mm_castsi128_ps(_mm_loadu_si128(in + 2));
        const __m128 a0a5 = _mm_shuffle_ps(a0a3, a4b1, _MM_SHUFFLE(1, 1, 0, 0));
        const __m128 a3a4 = _mm_shuffle_ps(a0a3, a4b1, _MM_SHUFFLE(0, 0, 3, 3));
        const __m128 b1b2 = _mm_shuffle_ps(a4b1, b2b5, _MM_SHUFFLE(0, 0, 3, 3));
        const __m128 b0b5 = _mm_shuffle_ps(a4b1, b2b5, _MM_SHUFFLE(3, 3, 2, 2));
        // a1 a2 a0 a5 | a3 a4 b1 b2 | b0 b5 b3 b4
        _mm_storeu_si128(out,
                         _mm_castps_si128(_mm_shuffle_ps(a0a3, a0a5, _MM_SHUFFLE(2, 0, 2, 1))));
        _mm_storeu_si128(out + 1,
                         _mm_castps_si128(_mm_shuffle_ps(a3a4, b1b2, _MM_SHUFFLE(2, 0, 2, 0))));
        _mm_storeu_si128(out + 2,
                         _mm_castps_si128(_mm_shuffle_ps(b0b5, b2b5, _MM_SHUFFLE(2, 1, 2, 0))));
    }
    return 2 * pairs;
}
#endif

// reorder_frames with the common channel counts unrolled.
template <typename Sample, unsigned OutBytes>
void reorder_any(const uint8_t* src, uint32_t frames, uint8_t src_channels, const uint16_t* source,
                 uint16_t out_channels, bool silence, uint8_t* dst)
{
    switch (out_channels) {
        case 2:
            return reorder_frames<Sample, OutBytes, 2>(src, frames, src_channels, source, 2,
                                                       silence, dst);
        case 6:
            return reorder_frames<Sample, OutBytes, 6>(src, frames, src_channels, source, 6,
                                                       silence, dst);
        case 8:
            return reorder_frames<Sample, OutBytes, 8>(src, frames, src_channels, source, 8,
                                                       silence, dst);
        default:
            return reorder_frames<Sample, OutBytes, 0>(src, frames, src_channels, source,
                                                       out_channels, silence, dst);
    }
}

}  // namespace

unsigned sample_format_bytes(SampleFormat format)
{
    switch (format) {
        case SampleFormat::S16:
            return 2;
        case SampleFormat::S24:
            return 3;
        case SampleFormat::S32:
        case SampleFormat::F32:
            return 4;
    }
    return 2;
}

bool wav_open(WavWriter* w, const char* path)
{
    *w = WavWriter{};
    if (std::strcmp(path, "-") == 0) {
#ifdef _WIN32
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        w->file = stdout;
        w->owns_file = false;
        // Standard output may be a pipe: hold the data and write it with exact sizes.
        w->seekable = false;
        return true;
    }
    w->file = std::fopen(path, "wb");
    if (w->file == nullptr) return false;
    // The writer gathers the samples itself (a frame of samples is only a few KB).
    std::setvbuf(w->file, nullptr, _IONBF, 0);
    w->owns_file = true;
    w->seekable = true;
    return true;
}

bool wav_begin(WavWriter* w, const WavFormat& format)
{
    w->format = format;
    w->started = true;
    if (!w->seekable) return true;
    const HeaderBytes header = build_header(format, 0);
    return write_all(w, header.data, header.size);
}

bool wav_write(WavWriter* w, const uint8_t* data, size_t bytes)
{
    if (w->failed) return false;
    w->data_bytes += bytes;
    if (!w->seekable && !w->streaming) {
        if (w->held.size() + bytes <= PIPE_HOLD_BYTES) {
            w->held.insert(w->held.end(), data, data + bytes);
            return true;
        }
        // Too long to hold: the header of unknown sizes, the held data, then the rest as
        // a file's.
        const HeaderBytes header = build_header(w->format, UNKNOWN_DATA_BYTES);
        const bool ok =
            write_all(w, header.data, header.size) && write_all(w, w->held.data(), w->held.size());
        std::vector<uint8_t>().swap(w->held);
        w->streaming = true;
        if (!ok) return false;
    }
    if (w->pending_bytes + bytes > OUTPUT_BUFFER_BYTES && !write_pending(w)) return false;
    if (bytes >= OUTPUT_BUFFER_BYTES) return write_all(w, data, bytes);
    if (w->pending.size() < OUTPUT_BUFFER_BYTES) w->pending.resize(OUTPUT_BUFFER_BYTES);
    copy_bytes(w->pending.data() + w->pending_bytes, data, bytes);
    w->pending_bytes += bytes;
    return true;
}

bool wav_finish(WavWriter* w)
{
    if (w->file == nullptr) return false;
    if (!w->started) wav_begin(w, w->format);
    const HeaderBytes header = build_header(w->format, w->data_bytes);
    const uint8_t pad = 0;
    if (w->seekable) {
        write_pending(w);
        if (w->data_bytes & 1) write_all(w, &pad, 1);
        if (std::fseek(w->file, 0, SEEK_SET) != 0) w->failed = true;
        write_all(w, header.data, header.size);
    } else if (w->streaming) {
        write_pending(w);  // no pad byte: the reader takes the data to the end
    } else {
        write_all(w, header.data, header.size);
        write_all(w, w->held.data(), w->held.size());
        if (w->data_bytes & 1) write_all(w, &pad, 1);
        w->held.clear();
    }
    if (std::fflush(w->file) != 0) w->failed = true;
    if (w->owns_file && std::fclose(w->file) != 0) w->failed = true;
    w->file = nullptr;
    return !w->failed;
}

const uint8_t* wav_pack_samples(const void* pcm, OsselOutputFormat decoder_format, uint32_t frames,
                                uint8_t src_channels, const uint8_t* order, uint16_t out_channels,
                                SampleFormat format, std::vector<uint8_t>* out)
{
    const unsigned out_bytes = sample_format_bytes(format);
    const size_t total = size_t(frames) * out_channels * out_bytes;
    const auto* src = static_cast<const uint8_t*>(pcm);
    const bool src16 = decoder_format == OsselOutputFormat::S16;
    bool identity = src_channels == out_channels;
    for (uint16_t i = 0; identity && i < out_channels; ++i) identity = order[i] == i;

    // Same layout, same sample width and a little-endian machine: the decoder's buffer
    // is already the file's data.
    if (identity && std::endian::native == std::endian::little &&
        (format == SampleFormat::S16 || format == SampleFormat::S32 ||
         format == SampleFormat::F32)) {
        return src;
    }
    // Room for one more 32-bit word: packed 24-bit samples are stored four bytes at a
    // time, each store overwriting the spare top byte of the one before.
    if (out->size() < total + 4) out->resize(total + 4);
    uint8_t* dst = out->data();
    constexpr uint16_t MAX_OUT_CHANNELS = 256;
    if (out_channels > MAX_OUT_CHANNELS) {
        std::memset(dst, 0, total);  // no channel map reaches this far
        return dst;
    }
    // Per output channel the source sample to take, or src_channels for silence.
    uint16_t source[MAX_OUT_CHANNELS];
    bool silence = false;
    for (uint16_t i = 0; i < out_channels; ++i) {
        source[i] = order[i] < src_channels ? order[i] : src_channels;
        silence = silence || order[i] >= src_channels;
    }
    if (src16) {
        reorder_any<int16_t, 2>(src, frames, src_channels, source, out_channels, silence, dst);
    } else if (out_bytes == 3) {
        reorder_any<int32_t, 3>(src, frames, src_channels, source, out_channels, silence, dst);
    } else {
        uint32_t done = 0;
#if defined(__SSE2__)
        if (src_channels == 6 && out_channels == 6 && !silence) {
            done = reorder_51_words(src, frames, source, dst);
        }
#endif
        reorder_any<int32_t, 4>(src + 24 * size_t(done), frames - done, src_channels, source,
                                out_channels, silence, dst + 24 * size_t(done));
    }
    return out->data();
}
