// A WAV file of integer PCM as the output module receives it: 16-bit, 24-bit packed in
// three bytes, or 32-bit; WAVE_FORMAT_EXTENSIBLE above two channels or 16 bits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct WavFile {
    std::FILE* file = nullptr;
    int sample_rate = 0;
    int channels = 0;
    int bits_per_sample = 0;
    uint32_t data_bytes = 0;
    bool failed = false;
    std::vector<uint8_t> pending;  // sample bytes gathered for the next write
};

// Creates (or truncates) path and writes a header for the format; the sizes are filled
// in by wav_close. Returns false when the file cannot be created or the format has no
// WAV form (bits other than 8, 16, 24, 32; channels outside 1 to 18).
bool wav_create(WavFile* wav, const std::string& path, int sample_rate, int channels,
                int bits_per_sample);

// Appends sample bytes. Returns false once any write has failed.
bool wav_append(WavFile* wav, const void* data, size_t bytes);

// Writes the final sizes into the header and closes the file; nothing when not open.
// Returns false when anything could not be written.
bool wav_close(WavFile* wav);
