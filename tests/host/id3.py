"""ID3v2.3 (read: and 2.4), ID3v1 and Lyrics3 v2 tags built and read byte by byte, as taggers write them,
for the tests of titles and of the file information dialog."""

import struct


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def unsyncsafe(b):
    return (b[0] << 21) | (b[1] << 14) | (b[2] << 7) | b[3]


def encoded(text, utf16):
    """The encoding byte and the text: ISO-8859-1 (bytes given as they are) or UTF-16
    with a little-endian byte order mark."""
    if utf16:
        return b"\x01", b"\xff\xfe" + text.encode("utf-16-le")
    return b"\x00", text if isinstance(text, bytes) else text.encode("latin-1")


def terminator(utf16):
    return b"\x00\x00" if utf16 else b"\x00"


def frame(fid, body):
    return fid.encode() + struct.pack(">I", len(body)) + b"\x00\x00" + body


def text_frame(fid, text, utf16=False):
    enc, data = encoded(text, utf16)
    return frame(fid, enc + data)


def url_frame(fid, url):
    return frame(fid, url.encode("latin-1"))


def comment_frame(description, text, utf16=False):
    enc, d = encoded(description, utf16)
    _, t = encoded(text, utf16)
    return frame("COMM", enc + b"eng" + d + terminator(utf16) + t)


def picture_frame(data):
    return frame("APIC", b"\x00image/png\x00\x03\x00" + data)


def tag(frames, padding=64):
    body = b"".join(frames) + b"\x00" * padding
    return b"ID3\x03\x00\x00" + syncsafe(len(body)) + body


def id3v1(title):
    t = title.encode("latin-1")[:30].ljust(30, b"\x00")
    return b"TAG" + t + b"\x00" * 30 * 2 + b"2003" + b"\x00" * 30 + b"\x0c"


def lyrics3v2(lyrics):
    field = b"LYR" + b"%05d" % len(lyrics) + lyrics.encode("latin-1")
    body = b"LYRICSBEGIN" + field
    return body + b"%06d" % len(body) + b"LYRICS200"


def leading_tag_bytes(data):
    """Bytes of the ID3v2 tags at the start of data."""
    at = 0
    while data[at:at + 3] == b"ID3" and len(data) >= at + 10:
        at += 10 + unsyncsafe(data[at + 6:at + 10])
    return at


def raw_frames(data):
    """The frames of the ID3v2.3 or 2.4 tag at the start of data: (id, header and body
    bytes) pairs in order; [] without a tag."""
    if data[:3] != b"ID3":
        return []
    end = 10 + unsyncsafe(data[6:10])
    out = []
    at = 10
    while at + 10 <= end and data[at:at + 1] not in (b"\x00", b""):
        fid = data[at:at + 4].decode("latin-1")
        size = (unsyncsafe(data[at + 4:at + 8]) if data[3] == 4
                else struct.unpack(">I", data[at + 4:at + 8])[0])
        out.append((fid, data[at:at + 10 + size]))
        at += 10 + size
    return out


def frames(data):
    """The frames of the ID3v2.3 or 2.4 tag at the start of data: (id, body) pairs in
    order; [] without a tag."""
    return [(fid, raw[10:]) for fid, raw in raw_frames(data)]


def decode_text(body):
    """The text of a text frame's body (encoding byte first)."""
    enc, data = body[0], body[1:]
    if enc == 1:
        return data.decode("utf-16").rstrip("\x00")
    return data.rstrip(b"\x00").decode("latin-1")


def decode_comment(body):
    """(description, text) of a COMM body."""
    enc, data = body[0], body[4:]
    if enc == 1:
        # The terminator ends on an even offset.
        i = 0
        while i + 1 < len(data) and data[i:i + 2] != b"\x00\x00":
            i += 2
        return data[:i].decode("utf-16"), data[i + 2:].decode("utf-16").rstrip("\x00")
    d, _, t = data.partition(b"\x00")
    return d.decode("latin-1"), t.rstrip(b"\x00").decode("latin-1")
