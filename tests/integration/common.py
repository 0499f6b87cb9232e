"""Shared helpers of the integration tests: command line, fixture access, running
ossel-decode, reading WAV files and comparing sample arrays."""

import argparse
import array
import math
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass, field

# Seconds one ossel-decode run may take before it counts as hung; generous so that
# sanitizer builds on slow machines pass.
RUN_TIMEOUT = 120


def usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 2


def parse_args(description, extra=None):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--decoder", required=True, help="path of ossel-decode")
    p.add_argument("--fixtures", required=True, help="fixture cache directory")
    p.add_argument("--tools", required=True, help="tools/fixtures directory")
    p.add_argument("--jobs", type=int, default=usable_cpus())
    if extra:
        extra(p)
    args = p.parse_args()
    if not os.access(args.decoder, os.X_OK):
        print(f"no decoder at {args.decoder}", file=sys.stderr)
        sys.exit(1)
    sys.path.insert(0, args.tools)
    global _he_aac_encoder
    encoder = os.path.join(os.path.dirname(os.path.abspath(args.decoder)), "ossel-he-aac-encode")
    if os.access(encoder, os.X_OK):
        _he_aac_encoder = encoder
    return args


def require_ffmpeg():
    """Fails the test when ffmpeg is missing: it makes the fixtures and the reference
    decodes, and scripts/setup installs it, so its absence is a broken machine."""
    if not shutil.which("ffmpeg") or not shutil.which("ffprobe"):
        print("ffmpeg/ffprobe not installed (scripts/setup installs them)", file=sys.stderr)
        sys.exit(1)


# The HE-AAC fixture encoder, built beside ossel-decode (set by parse_args).
_he_aac_encoder = ""


def fixture_tools():
    import adts_rewrite  # noqa: E402  (found through --tools)
    import make_fixtures  # noqa: E402
    if _he_aac_encoder and not make_fixtures.HE_AAC_ENCODER:
        make_fixtures.HE_AAC_ENCODER = _he_aac_encoder
    return make_fixtures, adts_rewrite


def derived(fixtures_dir, name, make, sources=()):
    """A fixture computed by make() -> bytes from the files sources, cached under name
    until one of the sources changes."""
    path = os.path.join(fixtures_dir, name)
    key = " ".join(f"{os.stat(s).st_size}:{os.stat(s).st_mtime_ns}" for s in sources)
    try:
        with open(path + ".key") as f:
            if f.read() == key and os.path.exists(path):
                return path
    except OSError:
        pass
    data = make()
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)
    with open(tmp, "w") as f:
        f.write(key)
    os.replace(tmp, path + ".key")
    return path


@dataclass
class Run:
    returncode: int
    stdout: bytes
    stderr: str
    timed_out: bool = False

    def crashed(self):
        """Ended by a signal or by a sanitizer report, or hung."""
        return (self.timed_out or self.returncode < 0 or self.returncode > 2
                or "Sanitizer" in self.stderr or "runtime error:" in self.stderr)


def run_decoder(decoder, args, timeout=RUN_TIMEOUT, stdin=None):
    try:
        p = subprocess.run([decoder] + list(args), input=stdin, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        return Run(-999, e.stdout or b"", (e.stderr or b"").decode(errors="replace"), True)
    return Run(p.returncode, p.stdout, p.stderr.decode(errors="replace"))


def info(decoder, path, extra=()):
    """ossel-decode --info as a dict, with the run."""
    r = run_decoder(decoder, ["--info"] + list(extra) + [path])
    values = {}
    for line in r.stdout.decode(errors="replace").splitlines():
        key, sep, value = line.partition(": ")
        if sep:
            values[key] = value
    return values, r


@dataclass
class Wav:
    format_tag: int
    channels: int
    sample_rate: int
    byte_rate: int
    block_align: int
    bits: int
    valid_bits: int = 0
    channel_mask: int = 0
    subformat: int = 0
    data: bytes = b""
    riff_size: int = 0
    data_size: int = 0
    fact_frames: int = None
    problems: list = field(default_factory=list)

    @property
    def sample_format(self):
        """1 integer PCM or 3 float, from the tag or the extensible subformat."""
        return self.subformat if self.format_tag == 0xFFFE else self.format_tag

    @property
    def frames(self):
        return len(self.data) // self.block_align if self.block_align else 0


def parse_wav(blob):
    """Reads a WAV file; sizes that disagree with the file go into problems."""
    u16 = lambda o: int.from_bytes(blob[o:o + 2], "little")  # noqa: E731
    u32 = lambda o: int.from_bytes(blob[o:o + 4], "little")  # noqa: E731
    if len(blob) < 12 or blob[0:4] != b"RIFF" or blob[8:12] != b"WAVE":
        raise ValueError("not a RIFF WAVE file")
    w = Wav(0, 0, 0, 0, 0, 0)
    w.riff_size = u32(4)
    if w.riff_size != len(blob) - 8:
        w.problems.append(f"RIFF size {w.riff_size}, file has {len(blob) - 8}")
    pos = 12
    while pos + 8 <= len(blob):
        tag, size = blob[pos:pos + 4], u32(pos + 4)
        body = pos + 8
        if tag == b"fmt ":
            w.format_tag, w.channels, w.sample_rate = u16(body), u16(body + 2), u32(body + 4)
            w.byte_rate, w.block_align, w.bits = u32(body + 8), u16(body + 12), u16(body + 14)
            if w.format_tag == 0xFFFE:
                if size < 40 or u16(body + 16) != 22:
                    w.problems.append("short extensible format chunk")
                w.valid_bits, w.channel_mask = u16(body + 18), u32(body + 20)
                w.subformat = u16(body + 24)
                if blob[body + 26:body + 40] != bytes.fromhex("000000001000800000aa00389b71"):
                    w.problems.append("bad subformat GUID")
        elif tag == b"fact":
            w.fact_frames = u32(body)
        elif tag == b"data":
            w.data_size = size
            w.data = blob[body:body + size]
            if body + size > len(blob):
                w.problems.append(f"data size {size} runs past the end")
        pos = body + size + (size & 1)
    if pos != len(blob):
        w.problems.append("trailing bytes after the last chunk")
    if w.block_align != w.channels * w.bits // 8:
        w.problems.append(f"block_align {w.block_align}")
    if w.byte_rate != w.block_align * w.sample_rate:
        w.problems.append(f"byte rate {w.byte_rate}")
    if w.fact_frames is not None and w.fact_frames != w.frames:
        w.problems.append(f"fact says {w.fact_frames} frames, data has {w.frames}")
    return w


def read_wav(path):
    with open(path, "rb") as f:
        return parse_wav(f.read())


def to_floats(raw, bits, sample_format):
    """Interleaved samples on a full scale of 1.0."""
    if sample_format == 3:
        a = array.array("f")
        a.frombytes(raw[:len(raw) // 4 * 4])
    elif bits == 16:
        a = array.array("h")
        a.frombytes(raw[:len(raw) // 2 * 2])
    elif bits == 32:
        a = array.array("i")
        a.frombytes(raw[:len(raw) // 4 * 4])
    else:
        raise ValueError("use ints_24 for packed 24-bit data")
    if sys.byteorder != "little":
        a.byteswap()
    if sample_format == 3:
        return a
    scale = 1.0 / (1 << (bits - 1))
    return array.array("d", (x * scale for x in a))


def ints(raw, bits):
    """Interleaved integer samples of 16-, 24- (packed) or 32-bit data."""
    if bits == 24:
        n = len(raw) // 3
        return [int.from_bytes(raw[3 * i:3 * i + 3], "little", signed=True) for i in range(n)]
    a = array.array("h" if bits == 16 else "i")
    a.frombytes(raw[:len(raw) // (bits // 8) * (bits // 8)])
    if sys.byteorder != "little":
        a.byteswap()
    return a


def read_raw(path, fmt):
    a = array.array("f" if fmt == "f32" else "h")
    with open(path, "rb") as f:
        a.frombytes(f.read())
    if sys.byteorder != "little":
        a.byteswap()
    return a


def channel(a, c, channels, skip_frames=0, frames=None):
    start = skip_frames * channels + c
    stop = None if frames is None else start + frames * channels
    return a[start:stop:channels]


def diff_stats(ours, ref):
    """(sum of squares, max |d|, count) over two equally long sequences."""
    ss = 0.0
    peak = 0.0
    for a, b in zip(ours, ref):
        d = a - b
        ss += d * d
        if d > peak:
            peak = d
        elif -d > peak:
            peak = -d
    return ss, peak, min(len(ours), len(ref))


def rms(values):
    n = len(values)
    return math.sqrt(sum(v * v for v in values) / n) if n else 0.0


def accuracy_bits(rms_diff):
    """Largest K with rms_diff <= 2^(1-K) / sqrt(12), the ISO/IEC 14496-4 measure."""
    if rms_diff <= 0:
        return 99
    return math.floor(1 - math.log2(rms_diff * math.sqrt(12)))


class Results:
    """Collects case outcomes; prints failures as they come and a summary at the end."""

    def __init__(self, title):
        self.title = title
        self.passed = 0
        self.failed = []

    def check(self, ok, case, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed.append(case)
            print(f"FAIL {case}: {detail}", flush=True)
        return ok

    def finish(self):
        print(f"{self.title}: {self.passed} passed, {len(self.failed)} failed")
        return 1 if self.failed else 0
