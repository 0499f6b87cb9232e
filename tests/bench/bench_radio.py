#!/usr/bin/env python3
"""A long internet-radio run: Debian's icecast2 on 127.0.0.1, fed by ffmpeg with the
benchmark's 128 kb/s stereo file at RATE times real time, played through the plug-in in
ossel-host (an output that takes audio as fast as it comes) while the station's title
changes every few seconds. Prints the process's memory and handles over the run (sampled
every second by the host) and whether the playback ended cleanly when the source
stopped.

  tests/bench/bench_radio.py [--minutes 5] [--rate 30] [--win32 build/win32]
                             [--work build/win32/bench] [--check]

scripts/test runs the default five minutes of audio; `--minutes 60` is the one-hour run.
With --check the exit status is 1 when the memory grows over the run (more than
GROWTH_LIMIT bytes from the first tenth to the end) or the run does not end cleanly.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "host"))
sys.path.insert(0, HERE)

from bench_host import make_file, win_path  # noqa: E402
from servers import Icecast  # noqa: E402

# Committed memory may move by a few heap pages; a leak of a block per frame or per
# title would pass this within minutes.
GROWTH_LIMIT = 512 * 1024
# Real seconds between two title changes.
TITLE_EVERY_SECONDS = 3.0


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--minutes", type=int, default=5)
    p.add_argument("--rate", type=float, default=30.0)
    p.add_argument("--win32", default=os.path.join(ROOT, "build/win32"))
    p.add_argument("--work", default=None, help="default: WIN32/bench")
    p.add_argument("--check", action="store_true")
    a = p.parse_args()
    work = os.path.abspath(a.work or os.path.join(a.win32, "bench"))
    host = os.path.join(a.win32, "bin", "ossel-host.exe")
    dll = os.path.join(a.win32, "bin", "in_ossel.dll")
    wine_run = os.path.join(a.win32, "wine-run")
    for path, what in ((host, "ossel-host.exe"), (dll, "in_ossel.dll"),
                       (wine_run, "the Wine runner")):
        if not os.path.exists(path):
            print(f"bench: no {what} at {path} (build it first): skipped")
            return 1 if a.check else 0
    for program in ("ffmpeg", "icecast2"):
        if not shutil.which(program):
            sys.exit(f"bench: {program} not installed (scripts/setup installs it)")
    os.makedirs(work, exist_ok=True)
    src = make_file(work)
    # The source: the first MINUTES of the file, or the file again and again.
    loops = max(0, (a.minutes - 1) // 60)
    radio_dir = os.path.join(work, "radio")
    shutil.rmtree(radio_dir, ignore_errors=True)
    os.makedirs(radio_dir)
    host_dir = os.path.join(radio_dir, "host")
    os.makedirs(host_dir)
    for f in (host, dll):
        shutil.copy(f, host_dir)
    host = os.path.join(host_dir, "ossel-host.exe")
    log = os.path.join(radio_dir, "log.txt")

    server = Icecast(os.path.join(radio_dir, "icecast")).start()
    done = threading.Event()
    titles = []

    def change_titles():
        n = 0
        while not done.wait(TITLE_EVERY_SECONDS):
            n += 1
            try:
                server.set_title(f"Song {n}")
                titles.append(n)
            except (OSError, RuntimeError):
                pass  # the source has just stopped
    try:
        server.feed(src, rate=a.rate,
                    input_options=["-stream_loop", str(loops), "-t", str(a.minutes * 60)])
        changer = threading.Thread(target=change_titles, daemon=True)
        changer.start()
        start = time.perf_counter()
        cmd = [wine_run, host, "--log", win_path(log), "--no-frame-log", "--speed", "0",
               "--resources-every", "1000", "play", server.url()]
        env = dict(os.environ, OSSEL_HTTP_TIMEOUT_MS="15000")
        with open(os.path.join(radio_dir, "stdout.txt"), "wb") as out, \
                open(os.path.join(radio_dir, "stderr.txt"), "wb") as err:
            status = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    env=env, timeout=a.minutes * 60 / a.rate * 3 + 120).returncode
        elapsed = time.perf_counter() - start
        done.set()
        feeder_status = server.wait_feeder(timeout=30)
    finally:
        done.set()
        server.stop()

    with open(log, encoding="utf-8", errors="replace") as f:
        text = f.read()
    samples = [(int(m.group(1)), int(m.group(2)), int(m.group(3)), int(m.group(4)))
               for m in re.finditer(r"^resources playing position=(-?\d+) handles=(\d+) "
                                    r"handles_by=\S* heap_bytes=(\d+) private_bytes=(\d+)",
                                    text, re.M)]
    boxes = len(re.findall(r"^messagebox ", text, re.M))
    ended = "message 1026 0 0" in text
    updates = len(re.findall(r"^title_update ", text, re.M))
    played_ms = samples[-1][0] if samples else 0
    print(f"bench: radio {a.minutes} min of 128 kb/s stereo from icecast2 at {a.rate:g}x, "
          f"{elapsed:.1f} s; host exit {status}, source exit {feeder_status}")
    print(f"bench: radio played {played_ms / 60000:.1f} min by the last sample; "
          f"ended {'cleanly' if ended and boxes == 0 else 'NOT cleanly'} "
          f"(end message {'yes' if ended else 'no'}, {boxes} boxes); "
          f"{updates} title updates for {len(titles)} titles sent")
    if not samples:
        print("bench: radio took no memory samples")
        return 1 if a.check else 0
    tenth = samples[len(samples) // 10]
    last = samples[-1]
    peak = max(s[3] for s in samples)
    print(f"bench: radio private bytes: first {samples[0][3]}, at a tenth {tenth[3]}, "
          f"peak {peak}, last {last[3]} (growth {last[3] - tenth[3]:+d} after the first tenth)")
    print(f"bench: radio heap bytes: first {samples[0][2]}, at a tenth {tenth[2]}, last "
          f"{last[2]}; handles: first {samples[0][1]}, last {last[1]}; {len(samples)} samples")
    bad = last[3] - tenth[3] > GROWTH_LIMIT or not ended or boxes != 0
    return 1 if a.check and bad else 0


if __name__ == "__main__":
    sys.exit(main())
