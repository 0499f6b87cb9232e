/*
 * Turns the raw bytes of an ID3v2 tag into a list of frames and back. id3v2_parse copies the tag's
 * bytes into one body buffer and read_frames walks it, recording offsets instead of copying each
 * frame. The content and text readers then go back into that buffer through those offsets, so the
 * tag must stay unchanged while its frames are in use. id3v2_render takes kept frames from the
 * same buffer and encodes headers for new ones. Sizes are checked before they move a position, as
 * they come from the file.
 */
#include "plugin/tags/id3v2_frames.h"

#include <zlib.h>

#include <cstring>

namespace {

// Header flags (byte 5).
constexpr uint8_t TAG_UNSYNCHRONISED = 0x80;
constexpr uint8_t TAG_EXTENDED_HEADER = 0x40;  // version 2.2: the tag is compressed
constexpr uint8_t TAG_FOOTER = 0x10;           // version 2.4
// Frame flags of version 2.3 (second flag byte).
constexpr uint16_t V23_COMPRESSED = 0x0080;
// The two flag bytes are read as one big-endian number, so the second byte is the low one. The
// same bit differs by version: 0x0040 is encryption here but grouping in version 2.4, so the
// version has to be tested before a flag is.
constexpr uint16_t V23_ENCRYPTED = 0x0040;
constexpr uint16_t V23_GROUPED = 0x0020;
// Frame flags of version 2.4 (second flag byte).
constexpr uint16_t V24_GROUPED = 0x0040;
constexpr uint16_t V24_COMPRESSED = 0x0008;
constexpr uint16_t V24_ENCRYPTED = 0x0004;
constexpr uint16_t V24_UNSYNCHRONISED = 0x0002;
constexpr uint16_t V24_DATA_LENGTH = 0x0001;
// The largest size a header's four syncsafe bytes can give.
constexpr uint64_t MAX_SYNCSAFE = (1u << 28) - 1;

uint32_t syncsafe(const uint8_t* p)
{
    // Each byte gives its low seven bits, so 00 00 02 01 is 2 * 128 + 1 = 257. High bits are
    // masked off here, not rejected; is_syncsafe is the test for them.
    return (uint32_t(p[0] & 0x7F) << 21) | (uint32_t(p[1] & 0x7F) << 14) |
           (uint32_t(p[2] & 0x7F) << 7) | (p[3] & 0x7F);
}

bool is_syncsafe(const uint8_t* p)
{
    return ((p[0] | p[1] | p[2] | p[3]) & 0x80) == 0;
}

uint32_t big_endian(const uint8_t* p, size_t n)
{
    // Holds at most four bytes; with n above 4 the first ones would be shifted out.
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

void put_syncsafe(uint8_t* p, uint32_t v)
{
    // The inverse of syncsafe: 200 becomes 00 00 01 48, as 1 * 128 + 72 = 200. Bits above the 28th
    // are lost, so callers first compare the value with MAX_SYNCSAFE.
    p[0] = uint8_t((v >> 21) & 0x7F);
    p[1] = uint8_t((v >> 14) & 0x7F);
    p[2] = uint8_t((v >> 7) & 0x7F);
    p[3] = uint8_t(v & 0x7F);
}

// Undoes unsynchronisation: every 0xFF 0x00 becomes 0xFF.
std::vector<uint8_t> resynchronise(const uint8_t* data, size_t n)
{
    std::vector<uint8_t> out;
    // The result can only be as long as the input or shorter.
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(data[i]);
        // Skips just one zero, so FF 00 00 gives FF 00: the second zero was data. An FF that ends
        // the input has nothing to skip and is kept.
        if (data[i] == 0xFF && i + 1 < n && data[i + 1] == 0x00) ++i;
    }
    return out;
}

// Applies unsynchronisation: a 0x00 after every 0xFF that is followed by 0x00 or by a
// byte of 0xE0 or more, and after a final 0xFF.
std::string unsynchronise(const std::string& data)
{
    std::string out;
    out.reserve(data.size() + data.size() / 16);
    for (size_t i = 0; i < data.size(); ++i) {
        out.push_back(data[i]);
        // Only an FF can need a zero behind it. The bytes FF FE of a byte order mark become FF 00
        // FE, and FF 00 becomes FF 00 00, which resynchronise turns back into FF 00.
        if (uint8_t(data[i]) != 0xFF) continue;
        if (i + 1 == data.size() || uint8_t(data[i + 1]) == 0 || uint8_t(data[i + 1]) >= 0xE0)
            out.push_back('\0');
    }
    return out;
}

bool id_char(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Where a frame of the given size that starts at pos would end, if its bytes lie in the
// body; 0 when they do not.
size_t frame_end(size_t pos, size_t header, uint64_t size, size_t body)
{
    // The size is compared with the room left instead of being added to pos, so a huge size cannot
    // wrap around. The first test must come first, as it keeps the subtraction from going below
    // zero.
    if (pos + header > body || size > body - pos - header) return 0;
    // An end found here is at least the header size, which is why 0 is free to mean failure.
    return pos + header + size_t(size);
}

// True when a frame header (or padding, or the end) can start at pos.
bool frame_can_start(const std::vector<uint8_t>& body, size_t pos, size_t id_bytes)
{
    // The size test guards the access to body[pos]. Callers pass an end from frame_end, which is
    // never beyond the body.
    if (pos == body.size() || body[pos] == 0) return true;
    if (pos + id_bytes > body.size()) return false;
    for (size_t i = 0; i < id_bytes; ++i) {
        if (!id_char(body[pos + i])) return false;
    }
    return true;
}

void read_frames(Id3v2Tag* tag)
{
    const std::vector<uint8_t>& body = tag->body;
    // Version 2.2 headers are a three-byte ID and a three-byte size; later ones are a four-byte
    // ID, a four-byte size and two flag bytes.
    const size_t header = tag->version == 2 ? 6 : 10;
    const size_t id_bytes = tag->version == 2 ? 3 : 4;
    size_t pos = 0;
    // A zero where an ID should start is taken as the beginning of the padding. Each turn moves
    // pos on by at least a header, so frames without data cannot stall the loop.
    while (pos + header <= body.size() && body[pos] != 0) {
        const uint8_t* h = body.data() + pos;
        bool valid = true;
        for (size_t i = 0; i < id_bytes; ++i) valid = valid && id_char(h[i]);
        if (!valid) break;
        size_t end = 0;
        if (tag->version == 2) {
            end = frame_end(pos, header, big_endian(h + 3, 3), body.size());
        } else if (tag->version == 3) {
            end = frame_end(pos, header, big_endian(h + 4, 4), body.size());
        } else {
            // Version 2.4 sizes are syncsafe; some writers put plain sizes there. The
            // syncsafe reading is taken unless only the plain one lands on a frame.
            const size_t safe =
                is_syncsafe(h + 4) ? frame_end(pos, header, syncsafe(h + 4), body.size()) : 0;
            // Below 128 both readings agree. The bytes 00 00 01 01 are 129 as syncsafe and 257 as
            // plain, so what stands at each of the two ends decides. The bytes 00 00 00 C8 are not
            // syncsafe, which leaves only the plain 200.
            const size_t plain = frame_end(pos, header, big_endian(h + 4, 4), body.size());
            end = safe;
            if (plain != 0 && plain != safe &&
                (safe == 0 || !frame_can_start(body, safe, id_bytes)) &&
                frame_can_start(body, plain, id_bytes))
                end = plain;
        }
        // The frame claims more bytes than the body has. pos stays at its header, so the frame
        // becomes part of the remainder.
        if (end == 0) break;
        Id3v2Frame f{};
        std::memcpy(f.id, h, id_bytes);
        f.id[id_bytes] = '\0';
        f.flags = tag->version == 2 ? 0 : uint16_t(big_endian(h + 8, 2));
        // Offsets count from the start of body, after any extended header was removed from it, and
        // not from the start of the tag.
        f.offset = pos;
        f.header_size = header;
        f.data_size = end - pos - header;
        tag->frames.push_back(f);
        pos = end;
    }
    // One non-zero byte from here on makes the whole remainder worth keeping, zeros in front of it
    // included. An empty remainder counts as padding.
    tag->frames_end = pos;
    tag->remainder_is_padding = true;
    for (size_t i = pos; i < body.size(); ++i) {
        if (body[i] != 0) {
            tag->remainder_is_padding = false;
            break;
        }
    }
}

// Inflates at most max_bytes of the zlib stream into out; false when the stream is
// broken before that many bytes or its end.
bool inflate_bounded(const uint8_t* data, size_t n, size_t max_bytes, std::vector<uint8_t>* out)
{
    // The whole bound is allocated up front and cut to the inflated length at the end, so the cost
    // depends on max_bytes and not on what the stream would expand to.
    out->assign(max_bytes, 0);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        out->clear();
        return false;
    }
    // zlib declares its input pointer without const by default, but inflate does not write through
    // it.
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(n);
    z.next_out = out->data();
    z.avail_out = uInt(max_bytes);
    int status = Z_OK;
    while (status == Z_OK && z.avail_out > 0 && z.avail_in > 0) status = inflate(&z, Z_NO_FLUSH);
    const size_t got = max_bytes - z.avail_out;
    inflateEnd(&z);
    out->resize(got);
    // Z_OK also stands for an output that filled up before the stream ended: that is the bound at
    // work, not an error. On a real error the bytes inflated so far stay in out.
    return status == Z_STREAM_END || status == Z_OK || (status == Z_BUF_ERROR && got > 0);
}

// Reads a text of the encoding from content[pos...] up to its terminator (or the end
// when last); moves pos past the terminator.
Id3v2Text read_text(const std::vector<uint8_t>& content, size_t* pos, uint8_t encoding, bool last)
{
    Id3v2Text t{};
    t.encoding = encoding;
    size_t i = *pos;
    const size_t n = content.size();
    if (encoding == ID3V2_LATIN1 || encoding == ID3V2_UTF8) {
        // For the last text the scan runs over NULs to the end, as they may separate several
        // values; join_values deals with those later.
        size_t end = i;
        while (end < n && (last || content[end] != 0)) ++end;
        std::string bytes(reinterpret_cast<const char*>(content.data()) + i, end - i);
        *pos = end < n ? end + 1 : n;
        // Terminators at the end of the last text are not part of it.
        while (last && !bytes.empty() && bytes.back() == '\0') bytes.pop_back();
        if (encoding == ID3V2_LATIN1) {
            t.bytes = bytes;
            return t;
        }
        // UTF-8 to UTF-16; a malformed sequence gives U+FFFD.
        for (size_t k = 0; k < bytes.size();) {
            const auto c = uint8_t(bytes[k]);
            uint32_t cp = 0xFFFD;
            // A byte that cannot start a sequence keeps these defaults: one U+FFFD, one byte
            // consumed.
            size_t len = 1;
            if (c < 0x80) {
                cp = c;
            } else if (c >= 0xC2 && c <= 0xF4) {
                len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
                // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
                // 4. E3 81 82 starts with 3, then gives 0xC1 and finally 0x3042.
                uint32_t v = c & (0x3F >> (len - 1));
                bool ok = k + len <= bytes.size();
                for (size_t j = 1; ok && j < len; ++j) {
                    const auto b = uint8_t(bytes[k + j]);
                    ok = (b & 0xC0) == 0x80;
                    v = (v << 6) | (b & 0x3F);
                }
                // The least value that needs this length. It rejects overlong forms such as E0 80
                // 80, which would otherwise decode to a NUL.
                const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
                if (ok && v >= min && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
                    cp = v;
                } else {
                    // Only the lead byte is consumed, so a valid character directly after a broken
                    // sequence is still read.
                    len = 1;
                }
            }
            if (cp >= 0x10000) {
                // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, whose upper
                // bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
                t.text.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
                t.text.push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            } else {
                t.text.push_back(char16_t(cp));
            }
            k += len;
        }
        return t;
    }
    // UTF-16: pairs up to a pair of NULs at a pair boundary (the last text: to the end);
    // an odd last byte is dropped.
    size_t end = i + (n - i) / 2 * 2;
    // stop is where the next text begins and end is where this one's characters end; they differ
    // by the terminator, or by an odd last byte.
    size_t stop = n;
    if (!last) {
        // Steps by whole pairs, so that the two zeros in 01 00 00 41, which belong to different
        // characters, are not taken for a terminator.
        for (size_t k = i; k + 1 < n; k += 2) {
            if (content[k] == 0 && content[k + 1] == 0) {
                end = k;
                stop = k + 2;
                break;
            }
        }
    }
    // Without a mark the text is read as big-endian, in both UTF-16 encodings. For ID3V2_UTF16BE a
    // leading mark is not looked for and stays in the text.
    bool little = false;
    size_t k = i;
    if (encoding == ID3V2_UTF16 && k + 2 <= end) {
        if (content[k] == 0xFF && content[k + 1] == 0xFE) {
            little = true;
            k += 2;
        } else if (content[k] == 0xFE && content[k + 1] == 0xFF) {
            k += 2;
        }
    }
    for (; k + 2 <= end; k += 2) {
        t.text.push_back(little ? char16_t(content[k] | (content[k + 1] << 8))
                                : char16_t((content[k] << 8) | content[k + 1]));
    }
    // Terminators at the end of the last text are not part of it.
    while (!t.text.empty() && t.text.back() == 0) t.text.pop_back();
    *pos = stop;
    return t;
}

// Several values of one text, NUL-separated (version 2.4), joined for display.
void join_values(Id3v2Text* t)
{
    if (t->encoding == ID3V2_LATIN1) {
        while (!t->bytes.empty() && t->bytes.back() == '\0') t->bytes.pop_back();
        std::string joined;
        for (char c : t->bytes) {
            // A NUL between values becomes the separator: "A", NUL, "B" gives "A / B". The
            // separator is plain ASCII, so each of its characters fits one byte.
            if (c == '\0') {
                for (const char16_t* s = ID3V2_VALUE_SEPARATOR; *s != 0; ++s)
                    joined.push_back(char(*s));
            } else {
                joined.push_back(c);
            }
        }
        t->bytes = joined;
        return;
    }
    std::u16string joined;
    for (char16_t c : t->text) {
        if (c == 0) {
            joined += ID3V2_VALUE_SEPARATOR;
        } else if (c != 0xFEFF && c != 0xFFFE) {
            // Each further value of a UTF-16 text has a byte order mark of its own.
            joined.push_back(c);
        }
    }
    t->text = joined;
}

bool valid_encoding(uint8_t e, int version)
{
    return e <= ID3V2_UTF16 || (version == 4 && e <= ID3V2_UTF8);
}

}  // namespace

uint64_t id3v2_tag_total_bytes(const uint8_t* h)
{
    // Neither version byte may be 0xFF in a real header. Versions this code cannot parse still get
    // a size here; id3v2_parse is what rejects them.
    if (h[0] != 'I' || h[1] != 'D' || h[2] != '3' || h[3] == 0xFF || h[4] == 0xFF) return 0;
    if (!is_syncsafe(h + 6)) return 0;
    return ID3V2_TAG_HEADER_BYTES + syncsafe(h + 6) +
           ((h[3] == 4 && (h[5] & TAG_FOOTER) != 0) ? ID3V2_TAG_HEADER_BYTES : 0);
}

bool id3v2_parse(const uint8_t* data, size_t size, Id3v2Tag* out)
{
    *out = Id3v2Tag{};
    // The size test has to come before id3v2_tag_total_bytes, which reads all ten header bytes
    // unchecked.
    if (data == nullptr || size < ID3V2_TAG_HEADER_BYTES || id3v2_tag_total_bytes(data) == 0)
        return false;
    if (data[3] < 2 || data[3] > 4) return false;
    out->version = data[3];
    out->revision = data[4];
    out->flags = data[5];
    // The claimed size leaves out the header and the footer, so a footer never ends up in body.
    const uint64_t claimed = syncsafe(data + 6);
    const size_t available = size - ID3V2_TAG_HEADER_BYTES;
    out->truncated = claimed > available;
    const size_t n = out->truncated ? available : size_t(claimed);
    const uint8_t* body = data + ID3V2_TAG_HEADER_BYTES;
    // Must come before the extended header is read, since the tag's size counts stored bytes while
    // everything inside is measured after the undoing. Version 2.4 frame sizes count stored bytes
    // instead, so there it waits until a single frame's content is read.
    if (out->version <= 3 && (out->flags & TAG_UNSYNCHRONISED) != 0) {
        out->body = resynchronise(body, n);
    } else {
        out->body.assign(body, body + n);
    }
    // Version 2.2 "compression" was never defined: such a tag's frames cannot be read.
    const bool unreadable = out->version == 2 && (out->flags & TAG_EXTENDED_HEADER) != 0;
    if (!unreadable && out->version >= 3 && (out->flags & TAG_EXTENDED_HEADER) != 0) {
        // Version 2.3: the size does not count its own four bytes; 2.4: a syncsafe size
        // of the whole extended header.
        size_t skip = 0;
        if (out->body.size() >= 4) {
            skip = out->version == 3 ? size_t(big_endian(out->body.data(), 4)) + 4
                                     : size_t(syncsafe(out->body.data()));
        }
        // A size that cannot be right leaves an empty body and so no frames. The lower limit also
        // catches the sum above wrapping around where size_t has 32 bits: 0xFFFFFFFC + 4 is 0.
        if (skip < 4 || skip > out->body.size()) skip = out->body.size();
        out->body.erase(out->body.begin(), out->body.begin() + long(skip));
    }
    if (unreadable) {
        out->frames_end = 0;
        out->remainder_is_padding = out->body.empty();
    } else {
        read_frames(out);
    }
    return true;
}

const uint8_t* id3v2_frame_data(const Id3v2Tag& tag, const Id3v2Frame& frame)
{
    // Points into tag.body, so it holds only while that vector is neither changed nor destroyed.
    return tag.body.data() + frame.offset + frame.header_size;
}

bool id3v2_frame_content(const Id3v2Tag& tag, const Id3v2Frame& frame, size_t max_bytes,
                         std::vector<uint8_t>* out)
{
    out->clear();
    const uint8_t* data = id3v2_frame_data(tag, frame);
    size_t n = frame.data_size;
    if (tag.version == 2) {
        // Version 2.2 frames have no flags, so the stored data is already the content.
        out->assign(data, data + (n < max_bytes ? n : max_bytes));
        return true;
    }
    bool compressed = false;
    // Declared out here because data may point into it until the final copy or inflation.
    std::vector<uint8_t> plain;
    if (tag.version == 3) {
        if ((frame.flags & V23_ENCRYPTED) != 0) return false;
        compressed = (frame.flags & V23_COMPRESSED) != 0;
        // The decompressed size (4 bytes) comes first, then the group byte.
        size_t skip = (compressed ? 4 : 0) + ((frame.flags & V23_GROUPED) != 0 ? 1 : 0);
        if (skip > n) return false;
        data += skip;
        n -= skip;
    } else {
        if ((frame.flags & V24_ENCRYPTED) != 0) return false;
        const bool unsynchronised =
            (frame.flags & V24_UNSYNCHRONISED) != 0 || (tag.flags & TAG_UNSYNCHRONISED) != 0;
        // Comes before the skip below, which counts bytes of the restored data.
        if (unsynchronised) {
            plain = resynchronise(data, n);
            data = plain.data();
            n = plain.size();
        }
        compressed = (frame.flags & V24_COMPRESSED) != 0;
        size_t skip = ((frame.flags & V24_GROUPED) != 0 ? 1 : 0) +
                      ((frame.flags & V24_DATA_LENGTH) != 0 ? 4 : 0);
        if (skip > n) return false;
        data += skip;
        n -= skip;
    }
    if (compressed) return inflate_bounded(data, n, max_bytes, out);
    out->assign(data, data + (n < max_bytes ? n : max_bytes));
    return true;
}

bool id3v2_frame_texts(const Id3v2Tag& tag, const Id3v2Frame& frame, Id3v2FrameTexts* out)
{
    *out = Id3v2FrameTexts{};
    const char* id = frame.id;
    const bool v22 = tag.version == 2;
    const bool user_text = std::strcmp(id, v22 ? "TXX" : "TXXX") == 0;
    const bool user_url = std::strcmp(id, v22 ? "WXX" : "WXXX") == 0;
    const bool described =
        std::strcmp(id, v22 ? "COM" : "COMM") == 0 || std::strcmp(id, v22 ? "ULT" : "USLT") == 0;
    const bool text = id[0] == 'T' && !user_text;
    const bool url = id[0] == 'W' && !user_url;
    if (!user_text && !user_url && !described && !text && !url) return false;
    std::vector<uint8_t> content;
    // A failure that still left some bytes is accepted, so a damaged compressed frame shows the
    // text inflated before the break.
    if (!id3v2_frame_content(tag, frame, ID3V2_CONTENT_MAX_BYTES, &content) && content.empty())
        return false;
    size_t pos = 0;
    // Plain URL frames have no encoding byte; their text starts at the first byte. This is why an
    // empty one is still a success, while the other kinds need at least that byte.
    if (url) {
        out->text = read_text(content, &pos, ID3V2_LATIN1, false);
        return true;
    }
    if (content.empty()) return false;
    uint8_t encoding = content[pos++];
    // An encoding the version does not have is read as 8-bit text.
    if (!valid_encoding(encoding, 4)) encoding = ID3V2_LATIN1;
    if (described) {
        if (content.size() < pos + 3) return false;
        // The fourth byte was zeroed by the reset of out, so the language ends in a NUL.
        std::memcpy(out->language, content.data() + pos, 3);
        pos += 3;
    }
    if (described || user_text || user_url)
        out->description = read_text(content, &pos, encoding, false);
    // The description has to be read first, because it moves pos to where this text begins. The
    // URL of a user URL frame is 8-bit whatever encoding its description has.
    out->text = read_text(content, &pos, user_url ? uint8_t(ID3V2_LATIN1) : encoding, true);
    if (text || user_text) join_values(&out->text);
    if (user_url) {
        // A URL ends at its first NUL.
        const size_t nul = out->text.bytes.find('\0');
        if (nul != std::string::npos) out->text.bytes.resize(nul);
    }
    return true;
}

std::string id3v2_encode_text(const std::u16string& text, uint8_t encoding, bool terminated)
{
    std::string out;
    switch (encoding) {
        case ID3V2_LATIN1:
            for (char16_t c : text) out.push_back(char(c & 0xFF));
            if (terminated) out.push_back('\0');
            break;
        case ID3V2_UTF8:
            for (size_t i = 0; i < text.size(); ++i) {
                uint32_t c = text[i];
                if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                    text[i + 1] <= 0xDFFF) {
                    // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    // The second half is consumed with it; a half without its partner becomes
                    // U+FFFD below.
                    c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                    ++i;
                } else if (c >= 0xD800 && c <= 0xDFFF) {
                    c = 0xFFFD;
                }
                if (c < 0x80) {
                    out.push_back(char(c));
                } else if (c < 0x800) {
                    out.push_back(char(0xC0 | (c >> 6)));
                    out.push_back(char(0x80 | (c & 0x3F)));
                } else if (c < 0x10000) {
                    out.push_back(char(0xE0 | (c >> 12)));
                    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
                    out.push_back(char(0x80 | (c & 0x3F)));
                } else {
                    out.push_back(char(0xF0 | (c >> 18)));
                    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
                    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
                    out.push_back(char(0x80 | (c & 0x3F)));
                }
            }
            if (terminated) out.push_back('\0');
            break;
        case ID3V2_UTF16BE:
            for (char16_t c : text) {
                out.push_back(char(c >> 8));
                out.push_back(char(c & 0xFF));
            }
            if (terminated) out.append(2, '\0');
            break;
        // Takes ID3V2_UTF16 and any other value. The mark is written even for an empty text.
        default:
            out.push_back(char(0xFF));
            out.push_back(char(0xFE));
            for (char16_t c : text) {
                out.push_back(char(c & 0xFF));
                out.push_back(char(c >> 8));
            }
            if (terminated) out.append(2, '\0');
            break;
    }
    return out;
}

bool id3v2_render(const Id3v2Tag& source, const std::vector<Id3v2FrameOut>& frames,
                  size_t padding_bytes, std::vector<uint8_t>* out)
{
    out->clear();
    // A source with any other version, such as an empty Id3v2Tag, is written as version 2.3.
    const int version = source.version >= 2 && source.version <= 4 ? source.version : 3;
    const size_t id_bytes = version == 2 ? 3 : 4;
    const bool all_unsynchronised = version == 4 && (source.flags & TAG_UNSYNCHRONISED) != 0;
    const bool footer = version == 4 && (source.flags & TAG_FOOTER) != 0;
    std::vector<uint8_t> body;
    for (const Id3v2FrameOut& f : frames) {
        if (f.kept != nullptr) {
            // The offset is applied to the source's body, so a kept frame must come from this very
            // tag; a frame of another tag would copy unrelated bytes.
            const uint8_t* start = source.body.data() + f.kept->offset;
            body.insert(body.end(), start, start + f.kept->header_size + f.kept->data_size);
            continue;
        }
        if (std::strlen(f.id) != id_bytes) return false;
        for (size_t i = 0; i < id_bytes; ++i) {
            if (!id_char(uint8_t(f.id[i]))) return false;
        }
        const std::string data = all_unsynchronised ? unsynchronise(f.content) : f.content;
        // Keeps n within 28 bits before it is narrowed and written. Version 2.2 has a tighter
        // limit below, as its size field has three bytes.
        if (data.size() > MAX_SYNCSAFE) return false;
        const auto n = uint32_t(data.size());
        uint8_t h[10] = {};
        std::memcpy(h, f.id, id_bytes);
        if (version == 2) {
            if (n > 0xFFFFFF) return false;
            h[3] = uint8_t(n >> 16);
            h[4] = uint8_t(n >> 8);
            h[5] = uint8_t(n);
        } else if (version == 3) {
            h[4] = uint8_t(n >> 24);
            h[5] = uint8_t(n >> 16);
            h[6] = uint8_t(n >> 8);
            h[7] = uint8_t(n);
        } else {
            put_syncsafe(h + 4, n);
            // The frame carries the flag itself as well, matching the content that was altered
            // above. The size written is the one after the zeros were added.
            if (all_unsynchronised) h[9] = uint8_t(V24_UNSYNCHRONISED);
        }
        body.insert(body.end(), h, h + (version == 2 ? 6 : 10));
        body.insert(body.end(), data.begin(), data.end());
    }
    // The part of the source the frame reader could not read stays behind the frames.
    if (!source.remainder_is_padding) {
        body.insert(body.end(), source.body.begin() + long(source.frames_end), source.body.end());
    }
    // With a footer the tag has to end directly behind its frames, so the requested padding is
    // left out.
    if (!footer) body.resize(body.size() + padding_bytes, 0);
    if (body.size() > MAX_SYNCSAFE) return false;
    uint8_t header[10] = {'I', 'D', '3', uint8_t(version), 0, 0, 0, 0, 0, 0};
    // Only these two flags survive. The extended header was removed while parsing, so its flag
    // must not be written again.
    header[5] = uint8_t(version == 4 ? (source.flags & (TAG_UNSYNCHRONISED | TAG_FOOTER)) : 0);
    put_syncsafe(header + 6, uint32_t(body.size()));
    out->insert(out->end(), header, header + 10);
    out->insert(out->end(), body.begin(), body.end());
    if (footer) {
        // The footer is the header with its three letters reversed. The size stays as it is, since
        // it counts neither of the two; id3v2_tag_total_bytes adds 20 to it for such a tag.
        header[0] = '3';
        header[1] = 'D';
        header[2] = 'I';
        out->insert(out->end(), header, header + 10);
    }
    return true;
}

bool id3v2_looks_like_shift_jis(const std::string& bytes)
{
    bool common_pair = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto c = uint8_t(bytes[i]);
        const bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
        // ASCII and the single bytes 0xA0 to 0xDF prove nothing either way and are passed over.
        if (!lead) continue;
        if (i + 1 == bytes.size()) return false;
        const auto t = uint8_t(bytes[i + 1]);
        if (!((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFC))) return false;
        if (c >= 0xF0 && c <= 0xF9) return false;
        // 82 A0 is enough to say yes, while E9 74, which can also be two Latin-1 letters, is
        // allowed but not counted. Text without a counted pair, pure ASCII included, gives false.
        if (c <= 0x9F) common_pair = true;
        // Passes the trail byte, which may itself lie in the lead range and would otherwise be
        // tested as the start of a pair.
        ++i;
    }
    return common_pair;
}
