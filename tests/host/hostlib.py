"""Shared helpers of the host-driven tests: running ossel-host.exe under Wine in a
directory of its own, reading its call log and WAV output, and the references.

Every test script takes the same arguments (see parse_args) and hands the rest of its
command line to unittest.
"""

import argparse
import faulthandler
import itertools
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
import zlib
from dataclasses import dataclass, field

# Seconds one ossel-host run may take before it counts as hung.
RUN_TIMEOUT = 90
# A test still running after this many seconds (several runs' timeouts) prints the stack
# of every thread to stderr, again each time this passes, and goes on: a test that waits on
# something without a timeout then shows where, in the log of a run that timed out.
HANG_REPORT_SECONDS = 240
# A program run (ossel-host or another Wine program) that takes longer than this is named
# on stderr with its duration, in one line whatever its outcome: a test that is slow as a
# whole then shows which runs took its time. Runs take 1 to 5 s (on 2 cores), those that
# play for long on purpose (the lifecycle's cycles) about 25 s; a dialog run in a Wine
# session that made every desktop wait took 15 to 22 s.
SLOW_RUN_SECONDS = 10

# Frames of 1024 samples per channel: what every fixture's frame yields.
FRAME_SAMPLES = 1024
# Sample frames per channel the host's visualisation reads of each block.
VIS_SAMPLES = 576

CONFIG = argparse.Namespace()
_run_counter = itertools.count(1)


def parse_args():
    """Reads the common arguments into CONFIG and returns the arguments left for
    unittest (the program name first)."""
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--host", required=True, help="ossel-host.exe")
    p.add_argument("--plugin", required=True, help="in_ossel.dll")
    p.add_argument("--decoder", required=True, help="ossel-decode(.exe)")
    p.add_argument("--wine-run", required=True, help="runs a win32 program under Wine")
    p.add_argument("--fixtures", required=True, help="fixture directory")
    p.add_argument("--tools", required=True, help="tools/fixtures directory")
    p.add_argument("--work", required=True, help="scratch directory of this test")
    p.add_argument("--artefacts", default=None, help="where a test keeps what it shows")
    args, rest = p.parse_known_args()
    CONFIG.__dict__.update(vars(args))
    sys.path.insert(0, args.tools)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    os.makedirs(args.work, exist_ok=True)
    return [sys.argv[0]] + rest


def require(*programs):
    """Fails the test when a program it needs is not installed (scripts/setup installs
    every one of them)."""
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        print(f"{', '.join(missing)} not installed (scripts/setup installs them)",
              file=sys.stderr)
        sys.exit(1)


def main(*programs):
    argv = parse_args()
    require(*programs)
    unittest.main(argv=argv, verbosity=2)


def fixture(name):
    path = os.path.join(CONFIG.fixtures, name)
    if not os.path.exists(path):
        raise FileNotFoundError(f"fixture {path} is missing (run host_fixtures.py)")
    return path


def win_path(path):
    """The Wine name of a Unix path (drive Z: is the Unix root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# --- The log ----------------------------------------------------------------------------

_TOKEN = re.compile(r'(?:([A-Za-z_]\w*)=)?("(?:[^"\\]|\\.)*"|\S+)')


def _unquote(text):
    if not text.startswith('"'):
        return text
    body = text[1:-1].encode("utf-8")
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c == 0x5C and i + 1 < len(body):
            n = chr(body[i + 1])
            if n == "x":
                out.append(int(body[i + 2:i + 4], 16))
                i += 4
                continue
            out += {"n": b"\n", "r": b"\r", "t": b"\t"}.get(n, n.encode())
            i += 2
            continue
        out.append(c)
        i += 1
    return out.decode("utf-8", errors="surrogateescape")


@dataclass
class Event:
    index: int
    name: str
    args: list = field(default_factory=list)   # positional fields
    fields: dict = field(default_factory=dict)  # key=value fields
    line: str = ""

    def int(self, i):
        return int(self.args[i])


def parse_log(text):
    events = []
    for i, line in enumerate(text.splitlines()):
        if not line:
            continue
        name, _, rest = line.partition(" ")
        e = Event(i, name, line=line)
        for m in _TOKEN.finditer(rest):
            if m.group(1):
                e.fields[m.group(1)] = _unquote(m.group(2))
            else:
                e.args.append(_unquote(m.group(2)))
        events.append(e)
    return events


# --- WAV files --------------------------------------------------------------------------

@dataclass
class Wav:
    rate: int
    channels: int
    bits: int
    data: bytes

    @property
    def frame_bytes(self):
        """Bytes of one sample frame (all channels)."""
        return self.channels * self.bits // 8

    @property
    def block_bytes(self):
        """Bytes of one decoded AAC frame's output."""
        return FRAME_SAMPLES * self.frame_bytes


def read_wav(path):
    with open(path, "rb") as f:
        b = f.read()
    if b[:4] != b"RIFF" or b[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(b):
        tag, size = b[pos:pos + 4], int.from_bytes(b[pos + 4:pos + 8], "little")
        body = b[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = body
        elif tag == b"data":
            data = body
        pos += 8 + size + (size & 1)
    if fmt is None or data is None:
        raise ValueError(f"{path}: no fmt or data chunk")
    return Wav(int.from_bytes(fmt[4:8], "little"), int.from_bytes(fmt[2:4], "little"),
               int.from_bytes(fmt[14:16], "little"), data)


def reference(name, fmt="s16"):
    return read_wav(os.path.join(CONFIG.fixtures, f"{name}.{fmt}.wav"))


def first_difference(a, b, unit):
    """Index (in units of `unit` bytes) of the first difference of two byte strings, or
    None when they are equal."""
    if a == b:
        return None
    n = min(len(a), len(b))
    lo = 0
    # Compare in large slices first, then narrow down.
    step = 1 << 16
    while lo < n and a[lo:lo + step] == b[lo:lo + step]:
        lo += step
    while lo < n and a[lo] == b[lo]:
        lo += 1
    return lo // unit


def vis_bytes_8bit(wide, bits):
    """The visualisation bytes of 24- or 32-bit samples: each sample's top byte XOR 0x80."""
    width = bits // 8
    top = wide[width - 1::width]
    return bytes(x ^ 0x80 for x in top)


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


# --- Running the host -------------------------------------------------------------------

@dataclass
class HostRun:
    args: list
    returncode: int
    stdout: str
    stderr: str
    events: list
    directory: str
    wav_path: str

    def named(self, name):
        return [e for e in self.events if e.name == name]

    def first(self, name):
        for e in self.events:
            if e.name == name:
                return e
        return None

    def count(self, name):
        return sum(1 for e in self.events if e.name == name)

    def boxes(self):
        return [e.fields for e in self.events if e.name == "messagebox"]

    def wav(self):
        return read_wav(self.wav_path)

    def writes(self):
        return [e for e in self.events if e.name == "out_write"]

    def describe(self):
        """The log without the per-frame and polling lines, for failure messages."""
        skip = {"out_write", "spectrum_add_pcm", "vis_add_pcm", "dsp_process",
                "query_output_time"}
        keep = [e.line for e in self.events if e.name not in skip]
        return "\n".join(keep[:200]) + ("\n..." if len(keep) > 200 else "") + (
            f"\nexit {self.returncode}; stderr: {self.stderr[-2000:]}")


def _read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")
    except OSError:
        return ""


def run_program(cmd, directory, timeout=RUN_TIMEOUT, env=None):
    """Runs cmd with its output in directory/stdout.txt and stderr.txt; returns its exit
    status, or "timeout" after killing it; a run slower than SLOW_RUN_SECONDS is named on
    stderr. Output goes to files, not pipes: Wine's own service processes, started by the
    first program of a session, inherit the handles and outlive the program, so a pipe
    would stay open long after it ended."""
    with open(os.path.join(directory, "stdout.txt"), "wb") as out, \
            open(os.path.join(directory, "stderr.txt"), "wb") as err:
        # A session of its own, so that a hung run is killed with every process it started
        # (Wine's loader and the program's own process, which would otherwise live on).
        started = time.monotonic()
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                env=env, start_new_session=True)
        try:
            status = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
            status = "timeout"
    seconds = time.monotonic() - started
    if seconds > SLOW_RUN_SECONDS:
        print(f"hostlib: slow run, {seconds:.1f} s (status {status}): {cmd[1:]}",
              file=sys.stderr, flush=True)
    return status


def run_host(verb, name, *options, settings=None, env=None, out=True, timeout=RUN_TIMEOUT,
             tag="run", words=(), launcher=()):
    """Runs ossel-host.exe VERB NAME with the options, in a fresh directory of its own
    (so its INI file is its own), and returns what it logged and wrote. settings is a
    dict of INI keys written before initialise; name None means a verb without one; a
    name beginning with 'hex:' is passed as it is; other names are local paths (given
    in Wine's form) unless they contain '://'. words follow the name (extinfo's keys).
    launcher: Wine programs that start the host (such as explorer /desktop=...), given
    before it."""
    directory = os.path.join(CONFIG.work, f"{tag}-{next(_run_counter):04d}")
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    exe = os.path.join(directory, "ossel-host.exe")
    dll = os.path.join(directory, "in_ossel.dll")
    for src, dst in ((CONFIG.host, exe), (CONFIG.plugin, dll)):
        try:
            os.link(src, dst)
        except OSError:
            shutil.copyfile(src, dst)
    log = os.path.join(directory, "log.txt")
    wav = os.path.join(directory, "out.wav")
    args = [exe, "--log", win_path(log)]
    if out:
        args += ["--out", win_path(wav)]
    for key, value in (settings or {}).items():
        args += ["--setting", f"{key}={value}"]
    args += [str(o) for o in options]
    args.append(verb)
    if name is not None:
        if name.startswith("hex:") or "://" in name:
            args.append(name)
        else:
            args.append(win_path(name))
    args += [str(w) for w in words]
    run_env = dict(os.environ)
    run_env.update(env or {})
    # A host that Wine gave no window ends before it initialises the plug-in; that is the
    # desktop's start-up in a burst of Wine programs, not the plug-in's doing, so such a
    # run is made once more.
    for attempt in (1, 2):
        returncode = run_program([CONFIG.wine_run, *launcher] + args, directory, timeout,
                                 run_env)
        text = ""
        if os.path.exists(log):
            with open(log, "rb") as f:
                text = f.read().decode("utf-8", errors="replace")
        run = HostRun(args, returncode, _read_text(os.path.join(directory, "stdout.txt")),
                      _read_text(os.path.join(directory, "stderr.txt")), parse_log(text),
                      directory, wav)
        if attempt == 1 and run.events and run.events[-1].name == "no_window":
            print(f"hostlib: ossel-host got no window, run again: {args}", file=sys.stderr)
            continue
        break
    if returncode == "timeout":
        raise AssertionError(f"ossel-host did not finish within {timeout} s: {args}\n"
                             + run.describe())
    if not run.events or run.events[-1].name != "exit":
        raise AssertionError(f"ossel-host ended without finishing its log (status "
                             f"{returncode}): {args}\nstdout: {run.stdout[-2000:]}\n"
                             + run.describe())
    return run


class HostTestCase(unittest.TestCase):
    """Assertions over host runs."""

    maxDiff = 4000

    def setUp(self):
        faulthandler.dump_traceback_later(HANG_REPORT_SECONDS, repeat=True)
        self.addCleanup(faulthandler.cancel_dump_traceback_later)

    def assertStarted(self, run):
        start = run.first("start_playback")
        self.assertIsNotNone(start, run.describe())
        self.assertEqual(start.args[0], "0", run.describe())

    def assertNoBoxes(self, run):
        self.assertEqual(run.boxes(), [], run.describe())

    def assertSamplesEqual(self, got, expected, what=""):
        """Byte-exact equality of two WAV data chunks, reporting the first sample frame
        that differs."""
        self.assertEqual(got.bits, expected.bits, what)
        self.assertEqual(got.channels, expected.channels, what)
        unit = expected.frame_bytes
        diff = first_difference(got.data, expected.data, unit)
        if diff is not None:
            self.fail(f"{what}: samples differ from sample frame {diff} (block "
                      f"{diff // FRAME_SAMPLES}); got {len(got.data) // unit} frames, "
                      f"expected {len(expected.data) // unit}")

    def assertEndedOnce(self, run):
        """Exactly one end-of-stream message, with both parameters 0, after the output
        had played out."""
        messages = run.named("message")
        self.assertEqual(len(messages), 1, run.describe())
        m = messages[0]
        self.assertEqual(m.args[:3], ["1026", "0", "0"], run.describe())
        self.assertEqual(m.fields.get("buffered_ms"), "0", run.describe())
