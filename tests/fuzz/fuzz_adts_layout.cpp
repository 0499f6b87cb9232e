// libFuzzer target: the ADTS layout decision (adts_detect_layout) and the frame length
// reader (adts_frame_length) over arbitrary bytes, with the properties every answer has.
#include <ossel/decoder.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace {

// Largest value of the 13-bit aac_frame_length field.
constexpr uint32_t MAX_FRAME_LENGTH = 8191;

void require(bool condition)
{
    if (!condition) std::abort();
}

bool syncword_at(const uint8_t* data, size_t size)
{
    return size >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const OsselAdtsLayout layout = ossel_adts_detect_layout(data, size);
    require(layout == OsselAdtsLayout::EMPHASIS || layout == OsselAdtsLayout::NO_EMPHASIS);
    // Data without a first header, and MPEG-2 headers (ID 1), keep the default layout.
    if (!syncword_at(data, size) || (data[1] & 0x08) != 0)
        require(layout == OsselAdtsLayout::EMPHASIS);
    // The newer layout wins only when its first frame lands on the next syncword or on
    // the end of the data (a stray byte at most).
    if (layout == OsselAdtsLayout::NO_EMPHASIS) {
        const uint32_t length = ossel_adts_frame_length(data, size, layout);
        require(length >= 7 && length <= size);
        require(size - length < 2 || syncword_at(data + length, size - length));
    }
    for (OsselAdtsLayout l : {OsselAdtsLayout::EMPHASIS, OsselAdtsLayout::NO_EMPHASIS}) {
        const uint32_t length = ossel_adts_frame_length(data, size, l);
        require(length <= MAX_FRAME_LENGTH);
        if (size < 7 || !syncword_at(data, size)) require(length == 0);
        // Both layouts read MPEG-2 headers alike.
        if (syncword_at(data, size) && (data[1] & 0x08) != 0 && size >= 7) {
            require(length == ossel_adts_frame_length(data, size,
                                                      l == OsselAdtsLayout::EMPHASIS
                                                          ? OsselAdtsLayout::NO_EMPHASIS
                                                          : OsselAdtsLayout::EMPHASIS));
        }
    }
    // Walk the chain of the chosen layout the way a reader of the stream does.
    size_t pos = 0;
    for (int frames = 0; frames < 64 && pos < size; ++frames) {
        const uint32_t length = ossel_adts_frame_length(data + pos, size - pos, layout);
        if (length < 7) break;
        pos += length;
    }
    return 0;
}
