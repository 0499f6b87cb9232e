// The host's visualisation, DSP and info hooks of the InputModule, each of which logs
// its calls.
#pragma once

#include "module_abi.h"

enum class DspMode { off, double_samples, halve_samples };

// Sample frames per channel a visualisation call reads, as a Winamp 2 host's
// visualisation does: the first 576 of each block.
constexpr int VIS_SAMPLES_PER_CHANNEL = 576;

// Fills the visualisation, DSP and info slots of the module; dsp chooses what
// dsp_active answers and what dsp_process does.
void install_host_hooks(InputModule* module, DspMode dsp);

// CRC-32 (the polynomial of zlib and PNG) of the bytes.
unsigned crc32_of(const void* data, size_t count);
