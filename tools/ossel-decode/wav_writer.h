// WAV file output of ossel-decode: 16-bit, packed 24-bit and 32-bit integer PCM and
// 32-bit IEEE float, WAVE_FORMAT_EXTENSIBLE with a channel mask above two channels.
#pragma once

#include <ossel/decoder.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

enum class SampleFormat : uint8_t { S16, S24, S32, F32 };

// Bytes one sample takes in the file.
unsigned sample_format_bytes(SampleFormat format);

struct WavFormat {
    uint32_t sample_rate;
    uint16_t channels;
    SampleFormat format;
    uint32_t channel_mask;  // speaker mask of the extensible header; 0: none given
};

// An open WAV output. A seekable file gets its header rewritten with the final sizes
// at the end; a pipe gets the whole file at the end, sizes computed from the data held,
// unless the data outgrows what is held (64 MiB): then a header of unknown sizes
// (0xFFFFFFFF) and the data as it comes.
struct WavWriter {
    std::FILE* file = nullptr;
    bool owns_file = false;
    bool seekable = false;
    bool started = false;
    bool failed = false;
    bool streaming = false;  // a pipe whose data outgrew the hold: written as it comes
    WavFormat format{};
    uint64_t data_bytes = 0;
    std::vector<uint8_t> held;     // the data chunk's bytes while the output is a pipe
    std::vector<uint8_t> pending;  // room for a file's sample bytes not yet written
    size_t pending_bytes = 0;      // how many of them there are
};

// Opens path for writing ("-": standard output). Returns false when it cannot be opened.
bool wav_open(WavWriter* w, const char* path);

// Fixes the format and writes a provisional header. Call once, before wav_write.
// Returns false on a write error.
bool wav_begin(WavWriter* w, const WavFormat& format);

// Appends sample bytes, already in the file's format and channel order. Returns false
// on a write error.
bool wav_write(WavWriter* w, const uint8_t* data, size_t bytes);

// Writes the header with the final sizes (and, for a pipe, the data), then closes the
// file. Returns false when anything could not be written.
bool wav_finish(WavWriter* w);

// Converts frames of interleaved decoder PCM (decoder_format is the OsselOutputFormat the
// decoder was asked for, src_channels its channel count, at most 255 out_channels) to
// file samples. Output channel i takes source channel order[i]; positions whose source
// is at or beyond src_channels are written as silence. Returns the frames' file bytes
// (frames x out_channels x sample bytes): pcm itself when it already is in the file's
// layout, otherwise the start of out, which grows as needed and is reused.
const uint8_t* wav_pack_samples(const void* pcm, OsselOutputFormat decoder_format, uint32_t frames,
                                uint8_t src_channels, const uint8_t* order, uint16_t out_channels,
                                SampleFormat format, std::vector<uint8_t>* out);
