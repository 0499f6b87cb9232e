// Extended read: decoding a file to PCM for a host's converters and scanners, without
// playing it. Each reader has its own stream, decoder and buffers, so any number run at
// once, each independent of a running playback.
#pragma once

#include <cstdint>

// Opens a reader of the named file (or "http://" URL). Output is 16-bit PCM, or packed
// 24-bit when *bps is 24 on entry; channels in the standard speaker order. Stores the
// bits per sample, channels and sampling rate, and in *size the PCM byte count when it
// is known (a local ADTS file whose frames run whole to its end), -1 otherwise; any of
// the outputs may be null. Returns the reader's handle, or 0 when the file cannot be
// opened or holds no stream the decoder takes (nothing is stored then).
extern "C" intptr_t __cdecl winampGetExtendedRead_open(const char* file, int* size, int* bps,
                                                       int* nch, int* srate);

// The same for a file named in UTF-16.
extern "C" intptr_t __cdecl winampGetExtendedRead_openW(const wchar_t* file, int* size, int* bps,
                                                        int* nch, int* srate);

// Copies the next PCM bytes into dest, up to len, decoding as needed; samples may be
// split between calls. Returns the count copied: len unless the stream ended, or
// *killswitch (read before every frame) became nonzero, or the handle was closed on
// another thread meanwhile. 0 for an unknown or closed handle, a null dest or a len
// below 1. Calls on one handle from several threads take turns.
extern "C" intptr_t __cdecl winampGetExtendedRead_getData(intptr_t handle, char* dest, int len,
                                                          int* killswitch);

// Closes the reader and frees everything it holds; an unknown or already closed handle
// is refused (nothing happens). The handle is invalid from the call on; a getData
// under way on another thread ends at its next frame, and close returns after it.
extern "C" void __cdecl winampGetExtendedRead_close(intptr_t handle);
