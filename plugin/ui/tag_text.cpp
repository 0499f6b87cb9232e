#include "plugin/ui/tag_text.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <new>

#include "plugin/input_stream.h"
#include "plugin/scanner.h"
#include "plugin/ui/genre.h"

namespace {

// Bytes of an ID3v2 tag header.
constexpr size_t TAG_HEADER_BYTES = 10;
// Largest leading tag the wide reader loads (cover pictures make tags of a few MB).
constexpr uint32_t TAG_LOAD_LIMIT = 64u * 1024 * 1024;
// Longest ANSI name handed to tag_open: CreateFile's path limit, two bytes a character.
constexpr size_t ANSI_NAME_BYTES = 2 * MAX_PATH;

// A frame text as id3lib stores it: 8-bit (ISO-8859-1) bytes, or UTF-16 code units.
struct FieldText {
    std::unique_ptr<char[]> bytes;
    std::unique_ptr<wchar_t[]> units;
    size_t length = 0;  // characters, up to the first NUL
    bool wide = false;
};

// Reads the text of a frame's field into text; false when the field is missing or its
// encoding is neither ISO-8859-1 nor UTF-16. The readers are given sizes in characters
// no larger than the field holds, so they never copy past the stored text.
bool read_field(const ID3Frame* frame, ID3_FieldID id, FieldText* text)
{
    if (frame == nullptr) return false;
    ID3Field* field = ID3Frame_GetField(frame, id);
    if (field == nullptr) return false;
    ID3Field* encoding_field = ID3Frame_GetField(frame, ID3FN_TEXTENC);
    const uint32_t encoding =
        encoding_field != nullptr ? ID3Field_GetINT(encoding_field) : uint32_t(ID3TE_ISO8859_1);
    const size_t stored = ID3Field_Size(field);  // bytes of the stored text
    if (encoding == uint32_t(ID3TE_ISO8859_1)) {
        size_t chars = stored < TAG_TEXT_CHARS ? stored : TAG_TEXT_CHARS;
        text->bytes.reset(new (std::nothrow) char[chars + 1]);
        if (text->bytes == nullptr) return false;
        size_t got = chars > 0 ? ID3Field_GetASCII(field, text->bytes.get(), chars) : 0;
        if (got > chars) got = chars;
        text->bytes[got] = '\0';
        text->length = std::strlen(text->bytes.get());
        text->wide = false;
        return true;
    }
    if (encoding == uint32_t(ID3TE_UTF16)) {
        // id3lib keeps UTF-16 text as big-endian code units, two bytes each.
        const size_t units = stored / 2;
        const size_t chars = units < TAG_TEXT_CHARS ? units : TAG_TEXT_CHARS;
        auto raw = std::unique_ptr<unicode_t[]>(new (std::nothrow) unicode_t[chars + 1]);
        text->units.reset(new (std::nothrow) wchar_t[chars + 1]);
        if (raw == nullptr || text->units == nullptr) return false;
        size_t got = chars > 0 ? ID3Field_GetUNICODE(field, raw.get(), chars) : 0;
        if (got > chars) got = chars;
        size_t n = 0;
        for (; n < got; ++n) {
            const auto u = uint16_t(raw[n]);
            const auto c = wchar_t(uint16_t((u >> 8) | (u << 8)));
            if (c == L'\0') break;
            text->units[n] = c;
        }
        text->units[n] = L'\0';
        text->length = n;
        text->wide = true;
        return true;
    }
    return false;
}

// Copies at most out_size - 1 units of text and a NUL.
template <typename Char>
void copy_cut(const Char* text, size_t length, Char* out, size_t out_size)
{
    if (out_size == 0) return;
    const size_t n = length < out_size - 1 ? length : out_size - 1;
    std::memcpy(out, text, n * sizeof(Char));
    out[n] = Char(0);
}

void put(const FieldText& text, wchar_t* out, size_t out_size)
{
    if (out_size == 0) return;
    if (text.wide) {
        copy_cut(text.units.get(), text.length, out, out_size);
        return;
    }
    // ISO-8859-1: every byte is the character of the same number.
    const size_t n = text.length < out_size - 1 ? text.length : out_size - 1;
    for (size_t i = 0; i < n; ++i) out[i] = wchar_t(static_cast<unsigned char>(text.bytes[i]));
    out[n] = L'\0';
}

void put(const FieldText& text, char* out, size_t out_size)
{
    if (out_size == 0) return;
    if (!text.wide) {
        copy_cut(text.bytes.get(), text.length, out, out_size);
        return;
    }
    out[0] = '\0';
    if (text.length == 0) return;
    const int need = WideCharToMultiByte(CP_ACP, 0, text.units.get(), int(text.length), nullptr,
                                         0, nullptr, nullptr);
    if (need <= 0) return;
    std::unique_ptr<char[]> ansi(new (std::nothrow) char[size_t(need)]);
    if (ansi == nullptr) return;
    WideCharToMultiByte(CP_ACP, 0, text.units.get(), int(text.length), ansi.get(), need, nullptr,
                        nullptr);
    copy_cut(ansi.get(), size_t(need), out, out_size);
}

template <typename Char>
void clear(Char* out, size_t out_size)
{
    if (out != nullptr && out_size > 0) out[0] = Char(0);
}

template <typename Char>
bool frame_text(const ID3Tag* tag, ID3_FrameID id, Char* out, size_t out_size)
{
    clear(out, out_size);
    if (tag == nullptr || out == nullptr) return false;
    FieldText text;
    if (!read_field(ID3Tag_FindFrameWithID(tag, id), ID3FN_TEXT, &text)) return false;
    put(text, out, out_size);
    return true;
}

bool same_ascii_case_blind(const FieldText& text, const char* description)
{
    const size_t n = std::strlen(description);
    if (text.length != n) return false;
    auto lower = [](unsigned c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    for (size_t i = 0; i < n; ++i) {
        const unsigned c = text.wide ? unsigned(text.units[i])
                                     : unsigned(static_cast<unsigned char>(text.bytes[i]));
        if (lower(c) != lower(static_cast<unsigned char>(description[i]))) return false;
    }
    return true;
}

template <typename Char>
bool user_text(const ID3Tag* tag, const char* description, Char* out, size_t out_size)
{
    clear(out, out_size);
    if (tag == nullptr || out == nullptr || description == nullptr) return false;
    ID3TagConstIterator* it = ID3Tag_CreateConstIterator(tag);
    if (it == nullptr) return false;
    bool found = false;
    for (const ID3Frame* frame = ID3TagConstIterator_GetNext(it); frame != nullptr;
         frame = ID3TagConstIterator_GetNext(it)) {
        if (ID3Frame_GetID(frame) != ID3FID_USERTEXT) continue;
        FieldText name;
        if (!read_field(frame, ID3FN_DESCRIPTION, &name) ||
            !same_ascii_case_blind(name, description)) {
            continue;
        }
        FieldText text;
        found = read_field(frame, ID3FN_TEXT, &text);
        if (found) put(text, out, out_size);
        break;
    }
    ID3TagConstIterator_Delete(it);
    return found;
}

template <typename Char>
bool genre(const ID3Tag* tag, Char* out, size_t out_size)
{
    clear(out, out_size);
    if (tag == nullptr || out == nullptr) return false;
    FieldText text;
    if (!read_field(ID3Tag_FindFrameWithID(tag, ID3FID_CONTENTTYPE), ID3FN_TEXT, &text)) {
        return false;
    }
    const long n =
        text.wide ? genre_number(text.units.get()) : genre_number(text.bytes.get());
    const char* name = n >= 0 && n <= 255 ? genre_lookup(unsigned(n)) : nullptr;
    if (name == nullptr) {
        put(text, out, out_size);
        return true;
    }
    FieldText named;
    named.length = std::strlen(name);
    named.bytes.reset(new (std::nothrow) char[named.length + 1]);
    if (named.bytes == nullptr) return false;
    std::memcpy(named.bytes.get(), name, named.length + 1);
    put(named, out, out_size);
    return true;
}

// Reads the leading ID3v2 tag of the stream into tag; a stream without one leaves the
// tag empty.
void parse_leading_tag(InputStream* stream, ID3Tag* tag)
{
    uint8_t header[TAG_HEADER_BYTES];
    if (stream_read(stream, header, int(TAG_HEADER_BYTES)) != int(TAG_HEADER_BYTES)) return;
    if (std::memcmp(header, "ID3", 3) != 0) return;
    for (int i = 6; i < 10; ++i) {
        if (header[i] & 0x80) return;  // the size is not syncsafe: no tag
    }
    const uint32_t body = id3v2_tag_size(header) - uint32_t(TAG_HEADER_BYTES);
    if (body == 0 || body > TAG_LOAD_LIMIT) return;
    // ID3Tag_Parse reads the header's size plus ten bytes from the body buffer: the ten
    // are zeroes after the body.
    const size_t bytes = size_t(body) + TAG_HEADER_BYTES;
    auto* buffer = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes));
    if (buffer == nullptr) return;
    const int got = stream_read(stream, buffer, int(body));
    if (got == int(body)) ID3Tag_Parse(tag, header, buffer);
    HeapFree(GetProcessHeap(), 0, buffer);
}

}  // namespace

ID3Tag* tag_open(const char* name)
{
    ID3Tag* tag = ID3Tag_New();
    if (tag != nullptr && name != nullptr) ID3Tag_Link(tag, name);
    return tag;
}

ID3Tag* tag_open_wide(const wchar_t* name)
{
    char ansi[ANSI_NAME_BYTES];
    if (name == nullptr) return ID3Tag_New();
    if (ansi_name_of(name, ansi, sizeof ansi)) return tag_open(ansi);
    ID3Tag* tag = ID3Tag_New();
    if (tag == nullptr) return nullptr;
    InputStream* stream = stream_open_wide(name);
    if (stream != nullptr && !stream->is_http) parse_leading_tag(stream, tag);
    stream_close(stream);
    return tag;
}

void tag_close(ID3Tag* tag)
{
    if (tag != nullptr) ID3Tag_Delete(tag);
}

bool tag_frame_text(const ID3Tag* tag, ID3_FrameID id, wchar_t* out, size_t out_size)
{
    return frame_text(tag, id, out, out_size);
}

bool tag_frame_text(const ID3Tag* tag, ID3_FrameID id, char* out, size_t out_size)
{
    return frame_text(tag, id, out, out_size);
}

bool tag_user_text(const ID3Tag* tag, const char* description, wchar_t* out, size_t out_size)
{
    return user_text(tag, description, out, out_size);
}

bool tag_user_text(const ID3Tag* tag, const char* description, char* out, size_t out_size)
{
    return user_text(tag, description, out, out_size);
}

bool tag_genre(const ID3Tag* tag, wchar_t* out, size_t out_size)
{
    return genre(tag, out, out_size);
}

bool tag_genre(const ID3Tag* tag, char* out, size_t out_size)
{
    return genre(tag, out, out_size);
}
