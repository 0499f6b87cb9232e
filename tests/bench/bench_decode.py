#!/usr/bin/env python3
"""Decoding speed of ossel-decode against ffmpeg's single-threaded decoder on nine kinds
of 600-second stream (three of them HE-AAC, one of those v2), in 16-bit and float output,
plus ossel-decode's peak memory on a 60-minute file and the cost of a decoder handle.
Prints one table.

Each ratio is ours / ffmpeg in CPU time (user + system of the child process, which a
busy machine disturbs less than wall time), the median of --pairs runs of the two
taken alternately. Two ratios per stream and format: the whole process, and the steady
state, where each side's start-up (its CPU time on the stream's first 10 frames, the
median of the same pairs) is subtracted from both runs. Targets: every whole-process
ratio at most 1.0 (stretch: 0.8 for stereo, 0.7 for HE-AAC); the steady state at most 0.7 (stretch 0.5)
on the stereo, 5.1 and 7.1 streams (each with a transient every half second); peak RSS at
most 12 MB on the 60-minute file, open + init + close at most 20 us. With --check the
exit status is 1 when a target is missed.

  tests/bench/bench_decode.py [--build build/native] [--fixtures build/native/fixtures]
                              [--pairs 5] [--check]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RATIO_TARGET = 1.0
STEADY_TARGET = 0.7
RSS_TARGET_MB = 12.0
HANDLE_TARGET_US = 20.0
# (fixture, description, whether the steady-state target applies); the fixtures' recipes
# are in tools/fixtures/make_fixtures.py.
STREAMS = [
    ("bench_10min", "stereo 44.1 kHz 128 kb/s", True),
    ("bench_stereo_260k", "stereo 44.1 kHz 260 kb/s", False),
    ("bench_surround_5.1", "5.1 48 kHz 384 kb/s", True),
    ("bench_surround_7.1", "7.1 48 kHz 640 kb/s", True),
    ("bench_transients", "transients, stereo 128 kb/s", False),
    ("bench_speech_mono", "speech-like mono 22 kHz 36 kb/s", False),
    ("bench_he_stereo_48k", "HE-AAC stereo 44.1 kHz 48 kb/s", False),
    ("bench_he_mono_24k", "HE-AAC speech-like mono 22 kHz 24 kb/s", False),
    ("bench_he2_stereo_32k", "HE-AAC v2 44.1 kHz 32 kb/s", False),
]
# Frames of the start-up file: enough to pass every step of a decoder's set-up and its
# first output, too few to weigh as decoding.
STARTUP_FRAMES = 10
LONG_STREAM = "bench_60min"
FORMATS = {"s16": "s16le", "f32": "f32le"}


def timed(cmd):
    """CPU seconds of one run of cmd (and its peak RSS in KB, which includes this
    process's own memory: see peak_rss for the decoder's)."""
    pid = os.fork()
    if pid == 0:
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.dup2(devnull, 2)
            os.execvp(cmd[0], cmd)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench: {' '.join(cmd)} failed ({os.waitstatus_to_exitcode(status)})")
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def adts_head(src, dst, frames):
    """Writes the first frames ADTS frames of src to dst (cached)."""
    if os.path.exists(dst) and os.path.getmtime(dst) >= os.path.getmtime(src):
        return dst
    with open(src, "rb") as f:
        data = f.read(1 << 20)
    pos = 0
    for _ in range(frames):
        if pos + 7 > len(data) or data[pos] != 0xFF or data[pos + 1] & 0xF6 != 0xF0:
            sys.exit(f"bench: {src}: no ADTS frame at byte {pos}")
        pos += ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
    with open(dst + ".tmp", "wb") as f:
        f.write(data[:pos])
    os.replace(dst + ".tmp", dst)
    return dst


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build/native"))
    p.add_argument("--fixtures", default=None)
    p.add_argument("--pairs", type=int, default=5)
    p.add_argument("--check", action="store_true", help="fail when a target is missed")
    args = p.parse_args()
    decoder = os.path.join(args.build, "bin", "ossel-decode")
    handle_bench = os.path.join(args.build, "bin", "bench_handle")
    peak_rss = os.path.join(args.build, "bin", "peak_rss")
    fixtures = args.fixtures or os.path.join(args.build, "fixtures")
    for exe in (decoder, handle_bench, peak_rss):
        if not os.access(exe, os.X_OK):
            sys.exit(f"bench: no {exe} (build it first)")
    if not shutil.which("ffmpeg"):
        sys.exit("bench: ffmpeg not installed")
    sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
    import make_fixtures  # noqa: E402
    # The HE-AAC streams come from our encoder driver, built beside ossel-decode.
    make_fixtures.HE_AAC_ENCODER = os.path.join(args.build, "bin", "ossel-he-aac-encode")

    names = [s[0] for s in STREAMS] + [LONG_STREAM]
    print(f"bench: encoding the benchmark streams (cached in {fixtures}) ...", flush=True)
    paths = make_fixtures.ensure(names, fixtures)

    missed = []
    print(f"bench: ours / ffmpeg -threads 1, CPU time, median of {args.pairs} alternated pairs; "
          f"steady: start-up ({STARTUP_FRAMES}-frame file) subtracted")
    print(f"bench: {'stream':34} {'s16':>6} {'f32':>6}   {'steady s16':>10} {'f32':>6}   "
          f"ours s16 / ffmpeg s16 (s)   start-up ours / ffmpeg (s)")
    for name, text, steady_goal in STREAMS:
        short = adts_head(paths[name], os.path.join(fixtures, f"{name}.head.aac"),
                          STARTUP_FRAMES)
        ratios, steady, times, startup = {}, {}, {}, {}
        for fmt, ff_fmt in FORMATS.items():
            def commands(path):
                return ([decoder, "-q", "-f", fmt, "-o", os.devnull, path],
                        ["ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", path,
                         "-f", ff_fmt, "-y", os.devnull])
            ours_cmd, ref_cmd = commands(paths[name])
            ours_short, ref_short = commands(short)
            runs = {"a": [], "b": [], "sa": [], "sb": []}
            for _ in range(args.pairs):
                runs["a"].append(timed(ours_cmd)[0])
                runs["b"].append(timed(ref_cmd)[0])
                runs["sa"].append(timed(ours_short)[0])
                runs["sb"].append(timed(ref_short)[0])
            sa = statistics.median(runs["sa"])
            sb = statistics.median(runs["sb"])
            ratios[fmt] = statistics.median(a / b for a, b in zip(runs["a"], runs["b"]))
            steady[fmt] = statistics.median((a - sa) / (b - sb)
                                            for a, b in zip(runs["a"], runs["b"]))
            times[fmt] = (statistics.median(runs["a"]), statistics.median(runs["b"]))
            startup[fmt] = (sa, sb)
            if ratios[fmt] > RATIO_TARGET:
                missed.append(f"{text} {fmt}")
            if steady_goal and steady[fmt] > STEADY_TARGET:
                missed.append(f"{text} {fmt} steady")
        print(f"bench: {text:34} {ratios['s16']:6.2f} {ratios['f32']:6.2f}   "
              f"{steady['s16']:10.2f} {steady['f32']:6.2f}   "
              f"{times['s16'][0]:.3f} / {times['s16'][1]:.3f}{'':13}"
              f"{startup['s16'][0]:.3f} / {startup['s16'][1]:.3f}", flush=True)

    probe = subprocess.run([peak_rss, decoder, "-q", "-f", "s16", "-o", os.devnull,
                            paths[LONG_STREAM]], stdout=subprocess.PIPE, check=True)
    rss_mb = int(probe.stdout.decode().split()[-1]) / 1024
    print(f"bench: ossel-decode peak RSS on the 60-minute file: {rss_mb:.1f} MB "
          f"(target <= {RSS_TARGET_MB:.0f})")
    if rss_mb > RSS_TARGET_MB:
        missed.append("peak RSS")

    out = subprocess.run([handle_bench], stdout=subprocess.PIPE, check=True).stdout
    handle_us = float(out.decode().strip())
    print(f"bench: decoder_open + decoder_init + decoder_close: {handle_us:.1f} us "
          f"(target <= {HANDLE_TARGET_US:.0f})")
    if handle_us > HANDLE_TARGET_US:
        missed.append("handle cost")
    print(f"bench: ratio target <= {RATIO_TARGET} (stretch 0.8 for stereo), steady state "
          f"<= {STEADY_TARGET} (stretch 0.5) on stereo 128 kb/s, 5.1 and 7.1; "
          f"missed: {', '.join(missed) if missed else 'none'}")
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
