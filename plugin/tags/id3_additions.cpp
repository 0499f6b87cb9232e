#include "plugin/tags/id3_additions.h"

#include <id3/tag.h>

extern "C" ID3Frame* ID3Tag_GetFrameNum(const ID3Tag* tag, size_t index)
{
    if (tag == nullptr) return nullptr;
    // The iterator interface takes a tag it may change; walking it changes nothing.
    ID3TagIterator* it = ID3Tag_CreateIterator(const_cast<ID3Tag*>(tag));
    if (it == nullptr) return nullptr;
    ID3Frame* frame = ID3TagIterator_GetNext(it);
    for (size_t i = 0; frame != nullptr && i < index; ++i) frame = ID3TagIterator_GetNext(it);
    ID3TagIterator_Delete(it);
    return frame;
}

extern "C" void ID3Tag_SetCompression(ID3Tag* tag, bool comp)
{
    if (tag == nullptr) return;
    try {
        reinterpret_cast<ID3_Tag*>(tag)->SetCompression(comp);
    } catch (...) {
        // Like the library's other C functions, exceptions do not cross the C interface.
    }
}
