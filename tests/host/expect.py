"""What the plug-in should report for a fixture, worked out from the file's bytes: its
ADTS frames, the scanner's figures (header type, bitrate, length, seek points) and the
running bitrate display."""

import math

SAMPLE_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025,
                8000]
HEADER_RAW, HEADER_ADIF, HEADER_ADTS = 0, 1, 2
SEEK_POINT_INTERVAL = 43
HTTP_SCAN_FRAME_LIMIT = 215
# The duration the bitrate display takes for every frame.
DISPLAY_FRAME_SECONDS = 0.023218017181332713


def id3v2_size(data):
    if len(data) >= 10 and data[:3] == b"ID3":
        return (((data[6] * 128 + data[7]) * 128 + data[8]) * 128 + data[9]) + 10
    return 0


def is_sync(data, pos):
    return pos + 1 < len(data) and data[pos] == 0xFF and (data[pos + 1] & 0xF6) == 0xF0


def frame_length(header, layout):
    if layout == "emphasis":
        return (header[4] << 5) | (header[5] >> 3)
    return ((header[3] & 3) << 11) | (header[4] << 3) | (header[5] >> 5)


def adts_layout(data, pos):
    """'mpeg2', or for MPEG-4 headers the layout ('mpeg4' without the emphasis field,
    'emphasis' with it) whose frame length leads to the next header or the end."""
    if data[pos + 1] & 0x08:
        return "mpeg2"
    for layout in ("mpeg4", "emphasis"):
        n = frame_length(data[pos:pos + 7], layout)
        end = pos + n
        if n >= 7 and (end == len(data) or is_sync(data, end)):
            return layout
    return "mpeg4"


def adts_frames(data, start=0, limit=None):
    """(offset, length) of the ADTS frames from start, walked as the scanner walks them:
    every header needs ten bytes and a syncword; the first header decides the layout."""
    frames = []
    pos = start
    layout = None
    while pos + 10 <= len(data) and is_sync(data, pos):
        if limit is not None and len(frames) >= limit:
            break
        if layout is None:
            layout = adts_layout(data, pos)
        n = frame_length(data[pos:pos + 7], layout)
        frames.append((pos, n))
        if n <= 10:
            pos += 10
        else:
            pos += n
    return frames


def scan(data, http_content_length=None):
    """The scanner's AacFileInfo fields and seek table for a file's bytes; with
    http_content_length set (0: none sent) as for an HTTP stream."""
    info = dict(mpeg_version=0, channels=0, sample_rate=0, bitrate=0, length_ms=0,
                object_type=0, header_type=HEADER_RAW, seek_points=[])
    start = id3v2_size(data)
    head = data[start:start + 4]
    if head[:2] == b"AD":
        if head != b"ADIF":
            return info
        h = data[start + 4:start + 34]
        s = 9 if h[0] & 0x80 else 0
        info["header_type"] = HEADER_ADIF
        info["bitrate"] = ((h[s] & 0x0F) << 19) | (h[s + 1] << 11) | (h[s + 2] << 3) | (
            h[s + 3] >> 5)
        if h[s] & 0x10:
            info["object_type"] = (h[s + 4] >> 3) & 3
            index = ((h[s + 4] & 7) << 1) | (h[s + 5] >> 7)
        else:
            info["object_type"] = ((h[s + 6] & 1) << 1) | (h[s + 7] >> 7)
            index = (h[s + 7] >> 3) & 0x0F
        info["sample_rate"] = SAMPLE_RATES[index] if index < 12 else 0
        return info
    if not is_sync(data, start):
        info.update(mpeg_version=2, channels=2, sample_rate=44100, bitrate=128000,
                    object_type=1)
        return info
    info["header_type"] = HEADER_ADTS
    limit = HTTP_SCAN_FRAME_LIMIT if http_content_length is not None else None
    frames = adts_frames(data, start, limit)
    if not frames:
        return info
    b = data[start:start + 4]
    info["mpeg_version"] = 2 if b[1] & 0x08 else 4
    info["object_type"] = b[2] >> 6
    index = (b[2] >> 2) & 0x0F
    info["channels"] = ((b[2] & 1) << 2) | (b[3] >> 6)
    rate = SAMPLE_RATES[index] if index < 12 else 0
    info["sample_rate"] = rate
    total = sum(n for _, n in frames)
    avg = total // len(frames)
    info["bitrate"] = math.floor(rate * avg / 1024 + 0.5) * 8
    if http_content_length is None:
        info["length_ms"] = math.floor(len(frames) / (rate / 1024)) * 1000 if rate else 0
        info["seek_points"] = [frames[k][0] for k in range(0, len(frames), SEEK_POINT_INTERVAL)]
    elif http_content_length:
        divisor = (info["bitrate"] * 8 // 1024) * 16
        info["length_ms"] = (http_content_length // divisor) * 1000 if divisor else 0
    return info


def bitrate_displays(frame_lengths):
    """The kbps figures the running display shows while frames of these lengths are
    decoded by the playback thread (the first frame of the file is decoded at the start,
    not by the thread): one every 43 frames, averaged from the start."""
    shown = []
    total = 0
    for k, n in enumerate(frame_lengths, start=1):
        total += n
        if k % SEEK_POINT_INTERVAL == 0:
            shown.append(math.floor(total * 8 / (k * DISPLAY_FRAME_SECONDS)) // 1000)
    return shown
