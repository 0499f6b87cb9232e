#!/usr/bin/env python3
"""Decoding speed of ossel-decode against ffmpeg (one thread) on a 10-minute 128 kb/s
stereo stream, best of three runs each. Prints both times and the ratio ours/ffmpeg;
the goal is a ratio of at most 2.0. With --check the exit status is 1 above the goal.

  tests/bench/bench_decode.py [--decoder build/native/bin/ossel-decode]
                              [--fixtures build/native/fixtures] [--runs 3] [--check]
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GOAL_RATIO = 2.0
FIXTURE = "bench_10min"


def best_time(cmd, runs):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if p.returncode != 0:
            sys.exit(f"bench: {' '.join(cmd)} failed ({p.returncode}): "
                     f"{p.stderr.decode(errors='replace').strip()}")
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--decoder", default=os.path.join(ROOT, "build/native/bin/ossel-decode"))
    p.add_argument("--fixtures", default=os.path.join(ROOT, "build/native/fixtures"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--check", action="store_true", help=f"fail above a ratio of {GOAL_RATIO}")
    args = p.parse_args()
    if not os.access(args.decoder, os.X_OK):
        sys.exit(f"bench: no decoder at {args.decoder} (build it first)")
    if not shutil.which("ffmpeg"):
        sys.exit("bench: ffmpeg not installed")
    sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
    import make_fixtures  # noqa: E402

    print(f"bench: encoding {FIXTURE} (cached in {args.fixtures}) ...", flush=True)
    src = make_fixtures.encode(FIXTURE, args.fixtures)
    seconds = make_fixtures.RECIPES[FIXTURE]["duration"]

    ours = best_time([args.decoder, "-q", "-f", "s16", "-o", os.devnull, src], args.runs)
    ref = best_time(["ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", src,
                     "-f", "s16le", "-y", os.devnull], args.runs)
    ratio = ours / ref
    print(f"bench: {seconds / 60:.0f} min stereo 44.1 kHz 128 kb/s, best of {args.runs}")
    print(f"bench: ossel-decode {ours:7.3f} s  ({seconds / ours:6.1f}x real time)")
    print(f"bench: ffmpeg       {ref:7.3f} s  ({seconds / ref:6.1f}x real time)")
    print(f"bench: ratio ossel-decode/ffmpeg {ratio:.2f} (goal <= {GOAL_RATIO})")
    return 1 if args.check and ratio > GOAL_RATIO else 0


if __name__ == "__main__":
    sys.exit(main())
