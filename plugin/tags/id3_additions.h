// Two functions of the plain-function tag interface the plug-in exports that the id3lib
// release we link declares incompletely: ID3Tag_GetFrameNum is not part of its C
// interface any more, and ID3Tag_SetCompression is declared but not defined. The
// plug-in provides both over the library's own interface.
#pragma once

#include <id3.h>

#include <cstddef>

// The frame at position index (0 first) of the tag's frames, or null when the tag is null
// or has no frame there.
extern "C" ID3Frame* ID3Tag_GetFrameNum(const ID3Tag* tag, size_t index);

// ID3Tag_SetCompression (tag, comp) is declared by id3.h: it forwards to the tag's own
// SetCompression (which the library keeps for compatibility; compression is chosen per
// frame).
