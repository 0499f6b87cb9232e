#!/usr/bin/env python3
"""The host tests' fixtures: raw AAC files in every stream form, encoded by ffmpeg from
synthetic signals or built frame by frame, and ossel-decode's decoding of each as the
reference the plug-in's output must equal.

  host_fixtures.py --fixtures DIR --tools TOOLS_DIR --decoder OSSEL_DECODE [--wine-run W]

Everything is cached: a file is made again only when its recipe changed. Only the
standard library is used; the functions are importable.
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys

SAMPLE_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025,
                8000]
LAYOUTS = {1: "mono", 2: "stereo", 6: "5.1", 8: "7.1"}


def tone_source(rate, channels, seconds):
    """An aevalsrc source: a different tone pair per channel plus a slow sweep, well
    below full scale, so every channel and most of the spectrum carry signal."""
    exprs = []
    for c in range(channels):
        f = [440.0, 554.37, 659.25, 783.99, 987.77, 1174.66][c % 6]
        exprs.append(f"0.3*sin(2*PI*{f}*t)+0.1*sin(2*PI*{3 * f + 17}*t)"
                     f"+0.05*sin(2*PI*(100*t+{rate / 5 / seconds}*t*t))")
    return (f"aevalsrc='{'|'.join(exprs)}':s={rate}:d={seconds}"
            f":c={LAYOUTS[channels]}")


# Encoded fixtures: name -> (rate, channels, seconds, bitrate, extra ffmpeg options).
# Noise substitution is off: after a seek the decoder's noise generator goes on from where
# it stood, so noise bands decode differently from a playback that starts there.
ENCODED = {
    "tone44_20s": (44100, 2, 20.0, 128000, []),
    "tone44_4s": (44100, 2, 4.0, 128000, []),
    "tone44_2s": (44100, 2, 2.0, 128000, []),
    "tone44_mpeg2_4s": (44100, 2, 4.0, 128000, ["-write_mpeg2", "1"]),
    "tone48_6s": (48000, 2, 6.0, 128000, []),
    "mono22_4s": (22050, 1, 4.0, 48000, []),
    "surround51_2s": (48000, 6, 2.0, 320000, []),
    "main44_4s": (44100, 2, 4.0, 128000, ["-profile:a", "aac_main", "-aac_pred", "1"]),
}


def dense_source(rate, channels, seconds):
    """Independent noise plus a tone in every channel: nothing for stereo coding to share,
    so the encoder spends every bit it is allowed."""
    exprs = [f"0.4*(random({c})-0.5)+0.2*sin(2*PI*{300 + 110 * c}*t)" for c in range(channels)]
    return f"aevalsrc='{'|'.join(exprs)}':s={rate}:d={seconds}:c={LAYOUTS[channels]}"


# The densest streams the encoder writes: 5.1 and 7.1 at 48 kHz with a bitrate far above
# its limit, which it clamps to the most bits a frame may carry (6144 per channel); their
# frames run to several KB.
DENSE = {"dense51_2s": 6, "dense71_2s": 8}
for _name, _channels in DENSE.items():
    ENCODED[_name] = (48000, _channels, 2.0, 20000000, [])


def encode_command(name, out_path):
    rate, channels, seconds, bitrate, extra = ENCODED[name]
    source = dense_source if name in DENSE else tone_source
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi",
           "-i", source(rate, channels, seconds), "-c:a", "aac"]
    if "-profile:a" not in extra:
        cmd += ["-profile:a", "aac_low"]
    return cmd + ["-aac_pns", "0", "-b:a", str(bitrate)] + extra + ["-f", "adts", out_path]


def _fresh(path, key):
    try:
        with open(path + ".key") as f:
            return os.path.exists(path) and f.read() == key
    except OSError:
        return False


def _store(path, data, key):
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)
    with open(tmp, "w") as f:
        f.write(key)
    os.replace(tmp, path + ".key")


def _source_key(paths):
    return " ".join(f"{os.stat(p).st_size}:{os.stat(p).st_mtime_ns}" for p in paths)


def encode(fixtures, name):
    path = os.path.join(fixtures, name + ".aac")
    cmd = encode_command(name, path + ".tmp.aac")
    key = " ".join(cmd[:-1])
    if not _fresh(path, key):
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if proc.returncode != 0:
            raise RuntimeError(f"ffmpeg failed for {name}: {proc.stderr.decode(errors='replace')}")
        with open(path + ".tmp.aac", "rb") as f:
            data = f.read()
        os.remove(path + ".tmp.aac")
        _store(path, data, key)
    return path


def derive(fixtures, name, sources, make):
    """A fixture computed by make(source bytes...) -> bytes, cached until a source
    changes."""
    path = os.path.join(fixtures, name)
    key = _source_key(sources)
    if not _fresh(path, key):
        blobs = []
        for s in sources:
            with open(s, "rb") as f:
                blobs.append(f.read())
        _store(path, make(*blobs), key)
    return path


# --- Frames of known length -------------------------------------------------------------

class Bits:
    """Most significant bit first."""

    def __init__(self):
        self.value = 0
        self.count = 0

    def put(self, value, width):
        assert 0 <= value < (1 << width)
        self.value = (self.value << width) | value
        self.count += width

    def to_bytes(self):
        pad = (8 - self.count % 8) % 8
        return (self.value << pad).to_bytes((self.count + pad) // 8, "big")


def adts_header_bits(w, layout, frame_length, sf_index=4, channel_configuration=2, profile=1):
    """An ADTS header without CRC in one of the layouts 'mpeg2', 'mpeg4' (no emphasis
    field, as current encoders write) or 'emphasis' (MPEG-4 with the emphasis field)."""
    w.put(0xFFF, 12)
    w.put(1 if layout == "mpeg2" else 0, 1)  # ID
    w.put(0, 2)  # layer
    w.put(1, 1)  # protection_absent
    w.put(profile, 2)
    w.put(sf_index, 4)
    w.put(0, 1)  # private_bit
    w.put(channel_configuration, 3)
    w.put(0, 1)  # original_copy
    w.put(0, 1)  # home
    if layout == "emphasis":
        w.put(0, 2)
    w.put(0, 1)  # copyright_identification_bit
    w.put(0, 1)  # copyright_identification_start
    w.put(frame_length, 13)
    w.put(0x7FF, 11)  # adts_buffer_fullness: variable rate
    w.put(0, 2)  # number_of_raw_data_blocks_in_frame


def silent_ics(w):
    """An individual channel stream of a long window with no scale factor bands."""
    w.put(100, 8)  # global_gain
    w.put(0, 1)  # ics_reserved_bit
    w.put(0, 2)  # window_sequence: ONLY_LONG_SEQUENCE
    w.put(0, 1)  # window_shape
    w.put(0, 6)  # max_sfb
    w.put(0, 1)  # predictor_data_present
    w.put(0, 1)  # pulse_data_present
    w.put(0, 1)  # tns_data_present
    w.put(0, 1)  # gain_control_data_present


def fill_element(w, count):
    """A fill element of count payload bytes (15 <= count <= 269): fill extension."""
    assert 15 <= count <= 269
    w.put(6, 3)
    w.put(15, 4)
    w.put(count - 14, 8)  # esc_count
    w.put(0, 4)  # extension_type: fill
    w.put(0, 4)  # fill_nibble
    for _ in range(count - 1):
        w.put(0xA5, 8)


def silent_frame(layout, frame_length):
    """One ADTS frame of exactly frame_length bytes: a channel pair of silent channels,
    padded with fill elements, then END."""
    header = 58 if layout == "emphasis" else 56
    # Header, pair element (3 + 4 + 1 + 2 x 22 bits), two fill element heads (15 bits
    # each) and END (3 bits), then the fill bytes.
    fixed = header + 52 + 30 + 3
    fill = frame_length - (fixed + 7) // 8
    first = fill // 2
    w = Bits()
    adts_header_bits(w, layout, frame_length)
    w.put(1, 3)  # ID_CPE
    w.put(0, 4)  # element_instance_tag
    w.put(0, 1)  # common_window
    silent_ics(w)
    silent_ics(w)
    fill_element(w, first)
    fill_element(w, fill - first)
    w.put(7, 3)  # ID_END
    data = w.to_bytes()
    assert len(data) == frame_length, (len(data), frame_length)
    return data


# The scanner's reference file: 4307 frames of 416 bytes at 44100 Hz (1791712 bytes).
SCAN_FRAMES = 4307
SCAN_FRAME_BYTES = 416


def silent_stream(layout, frames=SCAN_FRAMES, frame_length=SCAN_FRAME_BYTES):
    frame = silent_frame(layout, frame_length)
    return frame * frames


def id3v2_tag(size_field, title="Ossel host fixture"):
    """An ID3v2.3 tag whose size field is size_field (the tag takes size_field + 10
    bytes): a TIT2 frame and zero padding."""
    text = b"\x00" + title.encode("latin-1")
    frame = b"TIT2" + len(text).to_bytes(4, "big") + b"\x00\x00" + text
    padding = size_field - len(frame)
    assert padding >= 0
    body = frame + bytes(padding)
    size = bytes([(size_field >> 21) & 0x7F, (size_field >> 14) & 0x7F,
                  (size_field >> 7) & 0x7F, size_field & 0x7F])
    return b"ID3\x03\x00\x00" + size + body


# --- Tags of several text encodings ------------------------------------------------------

# Text encodings of ID3v2.3 frames as the tag builder below takes them.
LATIN1, UTF16_LE, UTF16_BE = "latin-1", "utf-16-le", "utf-16-be"


def _encoded(text, encoding, terminated=False):
    """The encoding byte's value and the text's bytes (UTF-16 behind its byte order
    mark), with a terminating NUL when asked."""
    if encoding == LATIN1:
        return 0, text.encode("latin-1") + (b"\x00" if terminated else b"")
    bom = b"\xff\xfe" if encoding == UTF16_LE else b"\xfe\xff"
    return 1, bom + text.encode(encoding) + (b"\x00\x00" if terminated else b"")


def id3v23_frame(frame_id, body):
    return frame_id.encode() + len(body).to_bytes(4, "big") + b"\x00\x00" + body


def text_frame(frame_id, text, encoding=LATIN1):
    enc, data = _encoded(text, encoding)
    return id3v23_frame(frame_id, bytes([enc]) + data)


def user_text_frame(description, value, encoding=LATIN1):
    enc, desc = _encoded(description, encoding, terminated=True)
    _, data = _encoded(value, encoding)
    return id3v23_frame("TXXX", bytes([enc]) + desc + data)


def comment_frame(text, encoding=LATIN1, language=b"eng", description=""):
    enc, desc = _encoded(description, encoding, terminated=True)
    _, data = _encoded(text, encoding)
    return id3v23_frame("COMM", bytes([enc]) + language + desc + data)


def id3v23_tag(frames, padding=64):
    body = b"".join(frames) + bytes(padding)
    n = len(body)
    size = bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])
    return b"ID3\x03\x00\x00" + size + body


# The tagged fixture's frames and the value each extended information key gives for
# them (in the wide form; the ANSI form gives the same in the ANSI code page).
TAGGED_VALUES = {
    "title": "\u591c\u660e\u3051\u306e\u6b4c \U0001F3B5 Dawn",  # UTF-16, a surrogate pair
    "artist": "Beyonc\u00e9 Ensemble",          # ISO-8859-1
    "album": "\u00dcn\u00efcode Album",          # UTF-16, big-endian
    "year": "2024",
    "genre": "Rock",                            # "(17)"
    "comment": "A comment \u00e0 la fin",
    "track": "3/12",
    "composer": "Composer \u4f5c\u66f2",
    "publisher": "Ossel Records",
    "albumartist": "Various Artists",
    "disc": "1/2",
    "replaygain_track_gain": "-6.50 dB",
    "replaygain_track_peak": "0.988250",
    "replaygain_album_gain": "-7.10 dB",
    "replaygain_album_peak": "1.000000",
}


def tagged_tag():
    v = TAGGED_VALUES
    return id3v23_tag([
        text_frame("TIT2", v["title"], UTF16_LE),
        text_frame("TPE1", v["artist"]),
        text_frame("TALB", v["album"], UTF16_BE),
        text_frame("TYER", v["year"]),
        text_frame("TCON", "(17)"),
        comment_frame(v["comment"]),
        text_frame("TRCK", v["track"]),
        text_frame("TCOM", v["composer"], UTF16_LE),
        text_frame("TPUB", v["publisher"]),
        text_frame("TPE2", v["albumartist"]),
        text_frame("TPOS", v["disc"]),
        user_text_frame("replaygain_track_gain", v["replaygain_track_gain"]),
        # Descriptions are matched without regard to case.
        user_text_frame("REPLAYGAIN_TRACK_PEAK", v["replaygain_track_peak"]),
        user_text_frame("replaygain_album_gain", v["replaygain_album_gain"], UTF16_LE),
        user_text_frame("Replaygain_Album_Peak", v["replaygain_album_peak"]),
    ])


def set_first_element(data, frame_index, element_id):
    """The stream with the first syntax element of one frame (its three id bits right
    after a 7-byte ADTS header without CRC) replaced by element_id."""
    out = bytearray(data)
    pos = 0
    for _ in range(frame_index):
        pos += ((out[pos + 3] & 3) << 11) | (out[pos + 4] << 3) | (out[pos + 5] >> 5)
    out[pos + 7] = (out[pos + 7] & 0x1F) | (element_id << 5)
    return bytes(out)


# --- Frames around the streamed window's moves ------------------------------------------

# The plug-in's streamed window (plugin/playback/playback_state.h): the bytes it keeps readable from
# the next frame on while the input has them (the reach) and its capacity, two reaches;
# and the read buffer of a local file's stream at the default local_buffer_size.
WINDOW_REACH = 8192 + 16
WINDOW_CAPACITY = 2 * WINDOW_REACH
LOCAL_BUFFER_BYTES = 128 * 1024
# Padded frames of this length end exactly at the reach and at every move's read end.
WINDOW_FIXED_FRAME = WINDOW_REACH // 8
# Bytes a cut keeps away from a frame's header and from the end of its raw data, so that
# the frame is cut inside its syntax.
CUT_MARGIN = 16


def window_moves(frame_lengths, file_length, buffer_bytes=LOCAL_BUFFER_BYTES):
    """Where the streamed playback of a local file of these frames moves its window:
    (offset of the frame the window then starts at, offset where the window's bytes end
    after the read that follows). Before each frame, when fewer bytes than the reach
    are left from it on, the window reads on: at least up to the reach, and beyond, up
    to its capacity, as far as the stream's buffer (refilled in buffer_bytes steps from
    offset 0) still holds bytes; it moves first when the reach does not fit behind the
    frame."""
    start, pos, moves = 0, 0, []
    end = min(WINDOW_REACH, file_length)
    for n in frame_lengths:
        if pos >= file_length:
            break
        if end - pos < WINDOW_REACH:
            moved = start + WINDOW_CAPACITY - pos < WINDOW_REACH
            if moved:
                start = pos
            least = WINDOW_REACH - (end - pos)
            room = start + WINDOW_CAPACITY - end
            buffered = min(-end % buffer_bytes, file_length - end)
            want = min(room, buffered) if buffered > least else least
            end = min(end + want, file_length)
            if moved:
                moves.append((pos, end))
        pos += n
    return moves


def frame_lengths(data):
    """aac_frame_length of every frame of an ADTS stream without CRC words (MPEG-4
    headers without emphasis)."""
    lengths, pos = [], 0
    while pos + 7 <= len(data):
        n = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
        lengths.append(n)
        pos += n
    return lengths


def mixed_lengths(own, longest):
    """Frame lengths from each frame's own to longest, spread by a fixed generator;
    every third frame keeps its own length."""
    x, out = 12345, []
    for k, n in enumerate(own):
        x = (x * 1103515245 + 12345) % (1 << 31)
        out.append(n if k % 3 == 0 else n + x % (longest - n + 1))
    return out


def cut_inside_syntax(own, frame, cut):
    """Whether offset cut of a stream of frames all frame bytes long falls inside a
    frame's raw data, CUT_MARGIN bytes away from its header and from its end."""
    j, o = divmod(cut, frame)
    return j < len(own) and CUT_MARGIN <= o <= own[j] - CUT_MARGIN


def odd_frame(own, longest):
    """The shortest padded length above WINDOW_FIXED_FRAME (up to longest) at which both
    the reach and the end of the first move's read fall inside a frame's raw data."""
    for frame in range(WINDOW_FIXED_FRAME + 1, longest + 1):
        length = frame * len(own)
        moves = window_moves([frame] * len(own), length)
        if moves and cut_inside_syntax(own, frame, WINDOW_REACH) and \
                cut_inside_syntax(own, frame, moves[0][1]):
            return frame
    raise ValueError("no padded length puts both cuts inside a frame")


def first_move_end(data):
    """Where the read after the first move of the window over a whole file data ends."""
    return window_moves(frame_lengths(data), len(data))[0][1]


def window_forms(tools):
    """name -> (source fixture, function of the source bytes) for the streamed window's
    cases: frames of the longest length, of lengths spread over every length, padded to
    end exactly at the reach and at each move's read end, and padded so that those two
    points fall inside a frame; and the last two cut at those points."""
    sys.path.insert(0, tools)
    import adts_rewrite as rw  # noqa: E402

    longest = rw.LONGEST_FRAME

    def padded(d, frame):
        return rw.pad_frames(d, [frame] * len(frame_lengths(d)))

    def fixed(d):
        return padded(d, WINDOW_FIXED_FRAME)

    def odd(d):
        return padded(d, odd_frame(frame_lengths(d), longest))

    return {
        # One byte short of the longest: with the length field all ones, and the
        # buffer fullness all ones as the encoder writes it, the header reads the same
        # in the layout with the emphasis field, and a stream of nothing else is taken
        # to have it.
        "window_longest.aac": ("tone44_4s", lambda d: padded(d, longest - 1)),
        "window_mixed.aac": ("tone44_4s",
                             lambda d: rw.pad_frames(d, mixed_lengths(frame_lengths(d), longest))),
        "window_fixed.aac": ("tone44_4s", fixed),
        "window_fixed_reach.aac": ("tone44_4s", lambda d: fixed(d)[:WINDOW_REACH]),
        "window_fixed_move.aac": ("tone44_4s", lambda d: fixed(d)[:first_move_end(fixed(d))]),
        "window_odd.aac": ("tone44_4s", odd),
        "window_odd_reach.aac": ("tone44_4s", lambda d: odd(d)[:WINDOW_REACH]),
        "window_odd_move.aac": ("tone44_4s", lambda d: odd(d)[:first_move_end(odd(d))]),
    }


# The window cases cut inside a frame: ossel-decode reports the cut frame, so they are
# compared with the first frames of the stream they were cut from.
WINDOW_CUT = {"window_odd_reach.aac", "window_odd_move.aac"}


# --- The whole set ----------------------------------------------------------------------

def forms(tools):
    """name -> (source fixture, function of the source bytes) for the rewritten forms."""
    sys.path.insert(0, tools)
    import adts_rewrite as rw  # noqa: E402

    return {
        "form_mpeg4.aac": ("tone44_4s", lambda d: d),
        "form_mpeg2.aac": ("tone44_mpeg2_4s", lambda d: d),
        "form_emphasis.aac": ("tone44_4s", lambda d: rw.rewrite_adts(d, emphasis=True)),
        "form_mpeg2_rewritten.aac": ("tone44_4s", lambda d: rw.rewrite_adts(d, mpeg2=True)),
        "form_crc.aac": ("tone44_4s", lambda d: rw.rewrite_adts(d, crc=True)),
        "form_adif.aac": ("tone44_4s", lambda d: rw.make_adif(d)),
        "form_adif_type0.aac": ("tone44_4s", lambda d: rw.make_adif(d, bitstream_type=0)),
        "form_raw.aac": ("tone44_4s", lambda d: b"".join(rw.raw_blocks(d))),
        "form_id3.aac": ("tone44_4s", lambda d: id3v2_tag(1990) + d),
        "form_id3_emphasis.aac": ("tone44_4s",
                                  lambda d: id3v2_tag(300) + rw.rewrite_adts(d, emphasis=True)),
        # Gain control (SSR) is refused by the decoder at its start.
        "form_ssr.aac": ("tone44_2s", lambda d: rw.set_fields(d, {"profile": 2})),
        "seek_id3.aac": ("tone44_20s", lambda d: id3v2_tag(1000) + d),
        "seek_adif.aac": ("tone44_20s", lambda d: rw.make_adif(d)),
        "tagged.aac": ("tone44_2s", lambda d: tagged_tag() + d),
        "tagged_adif.aac": ("tone44_2s", lambda d: tagged_tag() + rw.make_adif(d)),
        # A header whose aac_frame_length is corrupt: longer than its frame, the longest
        # the field holds, and shorter than its frame.
        "corrupt_long.aac": ("tone44_4s",
                             lambda d: rw.set_fields(d, {"aac_frame_length": 5000}, 20)),
        "corrupt_max.aac": ("tone44_4s",
                            lambda d: rw.set_fields(d, {"aac_frame_length": 8191}, 30)),
        "corrupt_short.aac": ("tone44_4s",
                              lambda d: rw.set_fields(d, {"aac_frame_length": 9}, 40)),
        # Frame 40 opens with a coupling channel element, which the decoder refuses.
        "decode_error.aac": ("tone44_4s", lambda d: set_first_element(d, 40, 2)),
        "decode_error_first.aac": ("tone44_4s", lambda d: set_first_element(d, 0, 2)),
    }


def tag_forms(tools):
    """name -> (function of the source bytes, whether the leading bytes are all tags,
    whether ossel-decode decodes it without an error) for the tag layouts of
    tools/fixtures/tag_cases.py around tone44_4s: the leading cases ("tags_lead_"), the
    trailing ones ("tags_trail_"), and an APE footer whose size reaches back into the
    leading tag (no tag: its bytes are trailing data, which ossel-decode reports)."""
    sys.path.insert(0, tools)
    import tag_cases  # noqa: E402

    table = {}
    for name, prefix, tag_bytes in tag_cases.leading_cases():
        valid = tag_bytes == len(prefix)
        table[f"tags_lead_{name}.aac"] = (lambda d, p=prefix: p + d, valid, valid)
    for name, suffix in tag_cases.trailing_cases():
        table[f"tags_trail_{name}.aac"] = (lambda d, t=suffix: d + t, True, True)
    prefix, footer = tag_cases.overlapping_ape_case()
    table["tags_overlapping_ape.aac"] = (lambda d: prefix + d + footer, True, False)
    return table


def tag_forms_without_reference(tools):
    """The tag fixtures ossel-decode reports an error for: they get no reference."""
    return {n for n, (_, _, clean) in tag_forms(tools).items() if not clean}


SYNTHETIC = {
    "scan_mpeg4.aac": lambda: silent_stream("mpeg4"),
    "scan_mpeg2.aac": lambda: silent_stream("mpeg2"),
    "scan_emphasis.aac": lambda: silent_stream("emphasis"),
    "scan_id3.aac": lambda: id3v2_tag(1000) + silent_stream("mpeg4"),
    "not_adif.aac": lambda: b"ADxx" + bytes(200),
    "no_header.aac": lambda: bytes(range(256)) * 4,
    "sync_only.aac": lambda: b"\xff\xf1\x50",
    "empty.aac": lambda: b"",
}


# HE-AAC streams, committed in tests/data (their encoder builds natively only): name here ->
# file there. v1 stereo, v1 with a mono core (played as two equal channels) and v2 (a mono
# core with parametric stereo), all 44.1 kHz output from a 22050 Hz core, about 3 s.
HE_AAC = {"he_stereo.aac": "he_stereo_3s.aac", "he_mono.aac": "he_mono_3s.aac",
          "he2_stereo.aac": "he2_stereo_3s.aac"}


def he_aac_forms(tools):
    """name -> (HE_AAC fixture, function of its bytes): the HE-AAC streams as ADIF (v1
    stereo, and v2 with its mono core). (Headerless, they would need the core's rate,
    22050 Hz, which the plug-in has no setting for: it reads raw data blocks at 44100.)"""
    sys.path.insert(0, tools)
    import adts_rewrite as rw  # noqa: E402

    return {
        "he_adif.aac": ("he_stereo.aac", lambda d: rw.make_adif(d)),
        "he2_adif.aac": ("he2_stereo.aac", lambda d: rw.make_adif(d)),
    }


def committed_path(tools, name):
    """Where a committed stream lies: tests/data beside tools/fixtures."""
    return os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(tools))), "tests",
                        "data", name)


# The references: (fixture, ossel-decode sample format). Every fixture gets s16.
WIDE_REFERENCES = [("form_mpeg4.aac", "s24"), ("form_mpeg4.aac", "s32"),
                   ("form_adif.aac", "s24"), ("form_adif.aac", "s32"),
                   ("form_id3.aac", "s24")] + [(n, "s32") for n in HE_AAC]
# Files no test compares samples of: not decodable, or the scanner's silent files.
NO_REFERENCE = {"not_adif.aac", "no_header.aac", "sync_only.aac", "empty.aac", "form_ssr.aac",
                "decode_error.aac", "decode_error_first.aac",
                "scan_mpeg4.aac", "scan_mpeg2.aac", "scan_emphasis.aac",
                "scan_id3.aac"} | WINDOW_CUT


def reference_path(fixtures, name, fmt="s16"):
    return os.path.join(fixtures, f"{name}.{fmt}.wav")


def decode_reference(fixtures, name, fmt, decoder, wine_run):
    src = os.path.join(fixtures, name)
    out = reference_path(fixtures, name, fmt)
    key = _source_key([src, decoder]) + " " + fmt
    if _fresh(out, key):
        return out
    tmp = f"{out}.tmp{os.getpid()}.wav"
    cmd = ([wine_run] if decoder.endswith(".exe") and wine_run else []) + [
        decoder, "-q", "-f", fmt, "-o", tmp, src]
    # Output to a file, not a pipe: Wine's service processes would hold a pipe open.
    with open(tmp + ".err", "w+b") as err:
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=err, timeout=600)
        err.seek(0)
        message = err.read().decode(errors="replace")
    os.remove(tmp + ".err")
    if proc.returncode != 0 or not os.path.exists(tmp):
        raise RuntimeError(f"{' '.join(cmd)} failed ({proc.returncode}): {message}")
    with open(tmp, "rb") as f:
        data = f.read()
    os.remove(tmp)
    _store(out, data, key)
    return out


def make_all(fixtures, tools, decoder, wine_run, jobs=4):
    os.makedirs(fixtures, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(lambda n: encode(fixtures, n), ENCODED))
    names = [n + ".aac" for n in ENCODED]
    for name, (source, make) in forms(tools).items():
        derive(fixtures, name, [os.path.join(fixtures, source + ".aac")], make)
        names.append(name)
    # The window's cases are made again when their recipes here or the padding change.
    recipes = [os.path.abspath(__file__), os.path.join(tools, "adts_rewrite.py")]
    for name, (source, make) in window_forms(tools).items():
        derive(fixtures, name, [os.path.join(fixtures, source + ".aac")] + recipes,
               lambda d, _a, _b, m=make: m(d))
        names.append(name)
    tag_source = os.path.join(fixtures, "tone44_4s.aac")
    tag_table = os.path.join(tools, "tag_cases.py")
    for name, (make, _, _) in tag_forms(tools).items():
        derive(fixtures, name, [tag_source, tag_table], lambda d, _t, m=make: m(d))
        names.append(name)
    for name, source in HE_AAC.items():
        src = committed_path(tools, source)
        if not os.path.exists(src):
            raise RuntimeError(f"{src}: committed HE-AAC stream missing")
        derive(fixtures, name, [src], lambda d: d)
        names.append(name)
    for name, (source, make) in he_aac_forms(tools).items():
        derive(fixtures, name, [os.path.join(fixtures, source)], make)
        names.append(name)
    no_reference = NO_REFERENCE | tag_forms_without_reference(tools)
    for name, make in SYNTHETIC.items():
        path = os.path.join(fixtures, name)
        key = "synthetic v1"
        if not _fresh(path, key):
            _store(path, make(), key)
        names.append(name)
    # Extended read compares every decodable form at 16 and 24 bits.
    jobs_list = [(n, fmt) for n in names if n not in no_reference for fmt in ("s16", "s24")]
    jobs_list += [j for j in WIDE_REFERENCES if j not in jobs_list]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(lambda j: decode_reference(fixtures, j[0], j[1], decoder, wine_run),
                      jobs_list))
    return names


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--fixtures", required=True)
    p.add_argument("--tools", required=True, help="tools/fixtures directory")
    p.add_argument("--decoder", required=True, help="ossel-decode or ossel-decode.exe")
    p.add_argument("--wine-run", default="", help="runs a win32 program under Wine")
    p.add_argument("--jobs", type=int, default=4)
    a = p.parse_args()
    if shutil.which("ffmpeg") is None:
        print("ffmpeg not installed (scripts/setup installs it)", file=sys.stderr)
        return 1
    names = make_all(a.fixtures, a.tools, a.decoder, a.wine_run, a.jobs)
    print(f"{len(names)} fixtures in {a.fixtures}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
