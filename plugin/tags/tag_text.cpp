/*
 * Turns the texts of a parsed tag's frames into length-limited 8-bit or UTF-16 strings and holds
 * the code page conversions this needs. A public getter first finds a frame, by id3lib ID or by
 * user text description, then passes it to frame_ansi or frame_wide, which read its texts and
 * convert them through ansi_from_tag_text or wide_from_tag_text. The genre getters add a lookup of
 * the resulting text. Nothing is kept between calls; results are copies, apart from
 * find_tag_frame's pointer, which points into the tag's own frame list and lasts no longer than
 * that.
 */
#include "plugin/tags/tag_text.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "plugin/tags/frames.h"
#include "plugin/tags/genre.h"

namespace {

// The code page older Japanese taggers wrote into ISO-8859-1 frames.
constexpr UINT SHIFT_JIS_CODE_PAGE = 932;

// The longest start of text (text of the code page) of at most max_bytes bytes that
// ends on a character boundary.
size_t prefix_bytes(const std::string& text, size_t max_bytes, UINT code_page)
{
    size_t i = 0;
    while (i < text.size()) {
        // A lead byte with nothing after it counts as a one-byte character, so the step never
        // passes the end of the text.
        const size_t step =
            IsDBCSLeadByteEx(code_page, static_cast<BYTE>(text[i])) && i + 1 < text.size() ? 2 : 1;
        // With the code page 932 bytes 41 82 A0 and max_bytes 2, the first step reaches 1 and the
        // next would reach 3, so the result is 1 and the pair 82 A0 is left out whole.
        if (i + step > max_bytes) break;
        i += step;
    }
    return i;
}

}  // namespace

std::string ansi_from_wide(const std::wstring& text)
{
    // The API treats a length of 0 as an error, so empty text is answered before the call.
    if (text.empty()) return std::string();
    // The first call only measures. As the length is passed explicitly, n counts no terminator and
    // embedded null characters are converted like others.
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
    // The length -1 makes the API convert the terminator too, so n is 1 for no characters and 0 on
    // failure. For "ab" n is 3, and the resize below cuts the string to 2.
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
    // Without this, the zero-length conversion would return 0 and empty text would count as not
    // holdable.
    if (text.empty()) return true;
    BOOL used_default = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), int(text.size()),
                                      nullptr, 0, nullptr, &used_default);
    // Best fit is switched off so that a lookalike character does not pass as held. The round trip
    // also demands that the converted bytes read back as exactly the same text.
    return n > 0 && !used_default && wide_from_ansi(ansi_from_wide(text)) == text;
}

bool is_latin1(const std::wstring& text)
{
    for (wchar_t c : text) {
        // Surrogates lie above 0xFF, so a character stored as a pair gives false as well. Empty
        // text gives true.
        if (unsigned(c) > 0xFF) return false;
    }
    return true;
}

bool tag_text_is_shift_jis(const std::string& bytes)
{
    if (!id3v2_looks_like_shift_jis(bytes)) return false;
    // MB_ERR_INVALID_CHARS makes the call return 0 on any invalid sequence, which turns the
    // measuring call into a validity check.
    return MultiByteToWideChar(SHIFT_JIS_CODE_PAGE, MB_ERR_INVALID_CHARS, bytes.data(),
                               int(bytes.size()), nullptr, 0) > 0;
}

std::wstring wide_from_tag_text(const Id3v2Text& t, size_t max_chars)
{
    std::wstring out;
    if (t.encoding != ID3V2_LATIN1) {
        out.assign(t.text.begin(), t.text.end());
    } else if (tag_text_is_shift_jis(t.bytes)) {
        const int n = MultiByteToWideChar(SHIFT_JIS_CODE_PAGE, 0, t.bytes.data(),
                                          int(t.bytes.size()), nullptr, 0);
        if (n > 0) {
            out.assign(size_t(n), L'\0');
            MultiByteToWideChar(SHIFT_JIS_CODE_PAGE, 0, t.bytes.data(), int(t.bytes.size()),
                                out.data(), n);
        }
    } else {
        // The cast to unsigned char comes first because a signed char would be sign-extended: byte
        // E9 must become U+00E9, not U+FFE9.
        for (char c : t.bytes) out.push_back(wchar_t(static_cast<unsigned char>(c)));
    }
    if (out.size() > max_chars) out.resize(max_chars);
    return out;
}

std::string ansi_from_tag_text(const Id3v2Text& t, size_t max_bytes)
{
    // These bytes are returned as stored even when the ANSI code page is not 932, so they are also
    // cut by the character boundaries of 932 and not by those of CP_ACP.
    if (t.encoding == ID3V2_LATIN1 && tag_text_is_shift_jis(t.bytes)) {
        return t.bytes.substr(0, prefix_bytes(t.bytes, max_bytes, SHIFT_JIS_CODE_PAGE));
    }
    // No more characters than bytes can be kept, so no more need be converted.
    std::string text = ansi_from_wide(wide_from_tag_text(t, max_bytes));
    // A character may take two bytes, so the converted text can still be too long. With max_bytes
    // 5 and ANSI code page 932, five kana become 10 bytes and are cut to 4.
    text.resize(prefix_bytes(text, max_bytes, CP_ACP));
    return text;
}

namespace {

bool same_ascii_case_blind(const std::wstring& text, const char* key)
{
    // Only A to Z are folded, independent of locale; other characters must match by value.
    auto lower = [](unsigned c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    const size_t n = std::strlen(key);
    if (text.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (lower(unsigned(text[i])) != lower(static_cast<unsigned char>(key[i]))) return false;
    }
    return true;
}

// The texts of the frame; false for a null frame or one whose texts cannot be read.
bool texts_of(const Id3v2Tag* tag, const Id3v2Frame* frame, Id3v2FrameTexts* out)
{
    return tag != nullptr && frame != nullptr && id3v2_frame_texts(*tag, *frame, out);
}

// The first TXXX frame of the tag with the description, or null.
const Id3v2Frame* find_user_text(const Id3v2Tag* tag, const char* description)
{
    if (tag == nullptr || description == nullptr) return nullptr;
    const char* user_text = tag->version == 2 ? "TXX" : "TXXX";
    // Descriptions are short keys: what is longer than any key cannot match.
    constexpr size_t DESCRIPTION_CHARS = 64;
    for (const Id3v2Frame& f : tag->frames) {
        if (std::strcmp(f.id, user_text) != 0) continue;
        Id3v2FrameTexts texts;
        // A frame whose texts cannot be read is passed over and the search goes on to later ones.
        if (texts_of(tag, &f, &texts) &&
            same_ascii_case_blind(wide_from_tag_text(texts.description, DESCRIPTION_CHARS),
                                  description))
            return &f;
    }
    return nullptr;
}

bool frame_ansi(const Id3v2Tag* tag, const Id3v2Frame* frame, size_t max_bytes, std::string* out)
{
    // Cleared before anything can fail, so a false result leaves out empty. True with an empty out
    // means the frame exists but its text is empty.
    out->clear();
    Id3v2FrameTexts texts;
    if (!texts_of(tag, frame, &texts)) return false;
    *out = ansi_from_tag_text(texts.text, max_bytes);
    return true;
}

bool frame_wide(const Id3v2Tag* tag, const Id3v2Frame* frame, size_t max_chars, std::wstring* out)
{
    out->clear();
    Id3v2FrameTexts texts;
    if (!texts_of(tag, frame, &texts)) return false;
    *out = wide_from_tag_text(texts.text, max_chars);
    return true;
}

}  // namespace

const Id3v2Frame* find_tag_frame(const Id3v2Tag* tag, ID3_FrameID id)
{
    if (tag == nullptr) return nullptr;
    const int wanted = frame_number(id);
    for (const Id3v2Frame& f : tag->frames) {
        // The recording time is matched by its literal ID, bypassing the version's mapping. For
        // other IDs, wanted > 0 keeps one without a positive frame number from matching frames
        // whose own lookup yields that same value.
        if (id == ID3FID_RECORDINGTIME
                ? std::strcmp(f.id, "TDRC") == 0
                : wanted > 0 && frame_number_of_tag_id(f.id, tag->version) == wanted)
            return &f;
    }
    return nullptr;
}

bool frame_text_ansi(const Id3v2Tag* tag, ID3_FrameID id, size_t max_bytes, std::string* out)
{
    // A missing frame needs no check here: the null pointer goes through to texts_of, which
    // answers false.
    return frame_ansi(tag, find_tag_frame(tag, id), max_bytes, out);
}

bool frame_text_wide(const Id3v2Tag* tag, ID3_FrameID id, size_t max_chars, std::wstring* out)
{
    return frame_wide(tag, find_tag_frame(tag, id), max_chars, out);
}

bool user_text_ansi(const Id3v2Tag* tag, const char* description, size_t max_bytes,
                    std::string* out)
{
    return frame_ansi(tag, find_user_text(tag, description), max_bytes, out);
}

bool user_text_wide(const Id3v2Tag* tag, const char* description, size_t max_chars,
                    std::wstring* out)
{
    return frame_wide(tag, find_user_text(tag, description), max_chars, out);
}

bool genre_text_ansi(const Id3v2Tag* tag, size_t max_bytes, std::string* out)
{
    if (!frame_text_ansi(tag, ID3FID_CONTENTTYPE, max_bytes, out)) return false;
    // The lookup sees the text after the cut to max_bytes. A null result means it names no table
    // genre, and the frame's text stays.
    const char* name = genre_lookup(out->c_str());
    if (name != nullptr) *out = std::string(name).substr(0, max_bytes);
    return true;
}

bool genre_text_wide(const Id3v2Tag* tag, size_t max_chars, std::wstring* out)
{
    if (!frame_text_wide(tag, ID3FID_CONTENTTYPE, max_chars, out)) return false;
    // A genre number is ASCII: its start can be looked up in any code page.
    const char* name = genre_lookup(ansi_from_wide(*out).c_str());
    // The table's name is 8-bit, so it is widened before the limit is applied in UTF-16 units.
    if (name != nullptr) *out = wide_from_ansi(name).substr(0, max_chars);
    return true;
}
