#include "plugin/tags/tag_text.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "plugin/tags/genre.h"

namespace {

// id3lib keeps UTF-16 text as big-endian byte pairs and hands them out (and takes them)
// as unicode_t values in memory order; on this little-endian platform each value is the
// character with its bytes swapped.
wchar_t swap_bytes(unicode_t c)
{
    return static_cast<wchar_t>(((c & 0xFF) << 8) | ((c >> 8) & 0xFF));
}

bool is_unicode(const ID3Field* field)
{
    return ID3Field_GetEncoding(field) == ID3TE_UTF16;
}

// Reads a UTF-16 field: at most max_chars characters, of what id3lib reports it stored.
// The reader is never asked for more characters than the field holds (its size counts
// characters), so it copies nothing from beyond the stored text.
std::wstring read_unicode(const ID3Field* field, size_t max_chars)
{
    const size_t stored = ID3Field_Size(field);
    if (max_chars > stored) max_chars = stored;
    if (max_chars == 0) return std::wstring();
    std::vector<unicode_t> buffer(max_chars + 1, 0);
    size_t n = ID3Field_GetUNICODE(field, buffer.data(), max_chars);
    if (n > max_chars) n = max_chars;
    std::wstring text;
    text.reserve(n);
    for (size_t i = 0; i < n && buffer[i] != 0; ++i) text.push_back(swap_bytes(buffer[i]));
    return text;
}

// Reads an ISO-8859-1 field: at most max_bytes bytes of what id3lib reports it stored.
std::string read_ascii(const ID3Field* field, size_t max_bytes)
{
    std::vector<char> buffer(max_bytes + 1, '\0');
    size_t n = ID3Field_GetASCII(field, buffer.data(), max_bytes);
    if (n > max_bytes) n = max_bytes;
    buffer[n] = '\0';
    return std::string(buffer.data());
}

// The longest start of text (an ANSI code page text) of at most max_bytes bytes that
// ends on a character boundary.
size_t ansi_prefix_bytes(const std::string& text, size_t max_bytes)
{
    size_t i = 0;
    while (i < text.size()) {
        const size_t step =
            IsDBCSLeadByte(static_cast<BYTE>(text[i])) && i + 1 < text.size() ? 2 : 1;
        if (i + step > max_bytes) break;
        i += step;
    }
    return i;
}

}  // namespace

std::string ansi_from_wide(const std::wstring& text)
{
    if (text.empty()) return std::string();
    const int n =
        WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring wide_from_ansi(const std::string& text)
{
    if (text.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), out.data(), n);
    return out;
}

std::wstring wide_from_utf8(const char* text)
{
    if (text == nullptr || *text == '\0') return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n <= 1) return std::wstring();
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    out.resize(size_t(n) - 1);
    return out;
}

std::string utf8_from_wide(const std::wstring& text)
{
    if (text.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

bool ansi_can_hold(const std::wstring& text)
{
    if (text.empty()) return true;
    BOOL used_default = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), int(text.size()),
                                      nullptr, 0, nullptr, &used_default);
    return n > 0 && !used_default && wide_from_ansi(ansi_from_wide(text)) == text;
}

bool read_field_ansi(const ID3Frame* frame, ID3_FieldID field_id, size_t max_bytes,
                     std::string* out)
{
    out->clear();
    const ID3Field* field = frame != nullptr ? ID3Frame_GetField(frame, field_id) : nullptr;
    if (field == nullptr) return false;
    if (!is_unicode(field)) {
        *out = read_ascii(field, max_bytes);
        return true;
    }
    // No more characters than bytes can be kept, so no more need be read.
    std::string text = ansi_from_wide(read_unicode(field, max_bytes));
    text.resize(ansi_prefix_bytes(text, max_bytes));
    *out = text;
    return true;
}

bool read_field_wide(const ID3Frame* frame, ID3_FieldID field_id, size_t max_chars,
                     std::wstring* out, bool* unicode)
{
    out->clear();
    if (unicode != nullptr) *unicode = false;
    const ID3Field* field = frame != nullptr ? ID3Frame_GetField(frame, field_id) : nullptr;
    if (field == nullptr) return false;
    if (is_unicode(field)) {
        if (unicode != nullptr) *unicode = true;
        *out = read_unicode(field, max_chars);
        return true;
    }
    *out = wide_from_ansi(read_ascii(field, max_chars));
    if (out->size() > max_chars) out->resize(max_chars);
    return true;
}

void set_frame_encoding(ID3Frame* frame, bool unicode)
{
    ID3Field* encoding = ID3Frame_GetField(frame, ID3FN_TEXTENC);
    if (encoding != nullptr) ID3Field_SetINT(encoding, unicode ? ID3TE_UTF16 : ID3TE_ISO8859_1);
    for (ID3_FieldID id : {ID3FN_TEXT, ID3FN_DESCRIPTION}) {
        ID3Field* field = ID3Frame_GetField(frame, id);
        if (field != nullptr) ID3Field_SetEncoding(field, unicode ? ID3TE_UTF16 : ID3TE_ISO8859_1);
    }
}

bool write_field_text(ID3Frame* frame, ID3_FieldID field_id, const std::wstring& text)
{
    ID3Field* field = ID3Frame_GetField(frame, field_id);
    if (field == nullptr) return false;
    if (is_unicode(field)) {
        std::vector<unicode_t> swapped;
        swapped.reserve(text.size() + 1);
        for (wchar_t c : text) swapped.push_back(static_cast<unicode_t>(swap_bytes(c)));
        swapped.push_back(0);
        ID3Field_SetUNICODE(field, swapped.data());
    } else {
        ID3Field_SetASCII(field, ansi_from_wide(text).c_str());
    }
    return true;
}

namespace {

bool same_ascii_case_blind(const std::wstring& text, const char* key)
{
    auto lower = [](unsigned c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    const size_t n = std::strlen(key);
    if (text.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (lower(unsigned(text[i])) != lower(static_cast<unsigned char>(key[i]))) return false;
    }
    return true;
}

// The first TXXX frame of the tag with the description, or null.
const ID3Frame* find_user_text(const ID3Tag* tag, const char* description)
{
    if (tag == nullptr || description == nullptr) return nullptr;
    ID3TagConstIterator* it = ID3Tag_CreateConstIterator(tag);
    if (it == nullptr) return nullptr;
    const ID3Frame* found = nullptr;
    for (const ID3Frame* f = ID3TagConstIterator_GetNext(it); f != nullptr && found == nullptr;
         f = ID3TagConstIterator_GetNext(it)) {
        if (ID3Frame_GetID(f) != ID3FID_USERTEXT) continue;
        std::wstring name;
        // Descriptions are short keys: what is longer than any key cannot match.
        constexpr size_t DESCRIPTION_CHARS = 64;
        if (read_field_wide(f, ID3FN_DESCRIPTION, DESCRIPTION_CHARS, &name, nullptr) &&
            same_ascii_case_blind(name, description)) {
            found = f;
        }
    }
    ID3TagConstIterator_Delete(it);
    return found;
}

const ID3Frame* find_frame(const ID3Tag* tag, ID3_FrameID id)
{
    return tag != nullptr ? ID3Tag_FindFrameWithID(tag, id) : nullptr;
}

}  // namespace

bool frame_text_ansi(const ID3Tag* tag, ID3_FrameID id, size_t max_bytes, std::string* out)
{
    out->clear();
    return read_field_ansi(find_frame(tag, id), ID3FN_TEXT, max_bytes, out);
}

bool frame_text_wide(const ID3Tag* tag, ID3_FrameID id, size_t max_chars, std::wstring* out)
{
    out->clear();
    return read_field_wide(find_frame(tag, id), ID3FN_TEXT, max_chars, out, nullptr);
}

bool user_text_ansi(const ID3Tag* tag, const char* description, size_t max_bytes, std::string* out)
{
    out->clear();
    return read_field_ansi(find_user_text(tag, description), ID3FN_TEXT, max_bytes, out);
}

bool user_text_wide(const ID3Tag* tag, const char* description, size_t max_chars, std::wstring* out)
{
    out->clear();
    return read_field_wide(find_user_text(tag, description), ID3FN_TEXT, max_chars, out, nullptr);
}

bool genre_text_ansi(const ID3Tag* tag, size_t max_bytes, std::string* out)
{
    if (!frame_text_ansi(tag, ID3FID_CONTENTTYPE, max_bytes, out)) return false;
    const char* name = genre_lookup(out->c_str());
    if (name != nullptr) *out = std::string(name).substr(0, max_bytes);
    return true;
}

bool genre_text_wide(const ID3Tag* tag, size_t max_chars, std::wstring* out)
{
    if (!frame_text_wide(tag, ID3FID_CONTENTTYPE, max_chars, out)) return false;
    // A genre number is ASCII: its start can be looked up in any code page.
    const char* name = genre_lookup(ansi_from_wide(*out).c_str());
    if (name != nullptr) *out = wide_from_ansi(name).substr(0, max_chars);
    return true;
}
