#!/usr/bin/env python3
"""The plug-in's speed in ossel-host under Wine, each as a ratio to native ossel-decode
decoding the same 60-minute 128 kb/s stereo file in the same run. The two goals below are
judged on pairs run at the same time: each round starts the Wine program and the native
one together, both pinned to the same processor (the next one each round), and compares
their CPU times; the median of the rounds' ratios is the result, with the best and worst
pair beside it. On a shared virtual machine one processor runs the same program up to 1.7
times slower than another, and the same one changes speed from second to second: runs one
after the other, even back to back on one processor, scattered by a third, while two
programs sharing one processor's time slices see the same speed (the same program twice
that way: within 1 %). The other figures are the best run of each side:

- a length query (query_file_info through `ossel-host info`; the call itself, timed in
  the host, and the whole program run): goal at most 5 % of the native decode;
- playing the file through the host (`ossel-host play --speed 0`, an output that takes
  audio as fast as it comes and keeps none of it) against the native decode into the null
  device: goal at most 1.1 times. The playback's cost is the host process's CPU time from
  the start_playback call to the end-of-stream message (the plug-in's threads, its start
  call's scan of the file included, and the host's; the host's end-of-stream line gives it,
  play_cpu_us, counted by Wine in 10 ms steps), against the native process's less its
  start-up; the native program starts once the playback has, so that the host's start
  runs beside nothing. Neither side writes
  a file: on this kind of virtual machine, writing 600 MB into the page cache costs from
  0.3 to more than 2 s of kernel time by run (fresh pages being set up), which says nothing
  of the plug-in;
- the same playback into a WAV file, against the native decode to WAV: figures only, with
  the whole program run beside it;
- ossel-decode.exe under Wine against the native ossel-decode, both decoding the file to
  16-bit PCM into the null device, in CPU time (the processes and their children) with
  each side's start-up (its median CPU time on the file's first 10 frames) subtracted: the
  decoder's own speed as the DLL builds it; goal at most 1.1 times;
- extended read of the file to a WAV file (`ossel-host extread`, 64 KiB getData calls),
  and the extended file information of every key (the first key scans the file and
  reads the tag, the others are answered from what it learnt): figures only;
- a title query (query_file_info) of a short file whose title frame is compressed: about
  300 kB that inflate to 300 MB, beside the same query with a plain title: figures only
  (the reader inflates no more of a frame than a title can use).

  tests/bench/bench_host.py [--native build/native/bin/ossel-decode]
                            [--win32 build/win32] [--work build/win32/bench]
                            [--runs 7] [--check]

The 60-minute file is six copies of a 10-minute encoding, joined frame by frame
(cached in the work directory). The Wine session is started before the first timed run.
With --check the exit status is 1 when a goal is missed.
"""

import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
QUERY_GOAL = 0.05
PLAY_GOAL = 1.1
DECODE_GOAL = 1.1
MINUTES = 60
PIECE_MINUTES = 10


def win_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def make_file(work):
    """A 60-minute 128 kb/s stereo 44.1 kHz ADTS file (cached)."""
    path = os.path.join(work, f"bench_{MINUTES}min.aac")
    if os.path.exists(path):
        return path
    piece = os.path.join(work, f"piece_{PIECE_MINUTES}min.aac")
    seconds = PIECE_MINUTES * 60
    expr = ("0.2*sin(2*PI*440*t)+0.1*sin(2*PI*(50*t+8*t*t))+0.03*(2*random(0)-1)|"
            "0.2*sin(2*PI*554.37*t)+0.1*sin(2*PI*(9000*t-7*t*t))+0.03*(2*random(1)-1)")
    print(f"bench: encoding {PIECE_MINUTES} minutes (cached in {work}) ...", flush=True)
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"aevalsrc='{expr}':s=44100:d={seconds}:c=stereo", "-c:a", "aac",
                    "-b:a", "128000", "-f", "adts", piece], check=True)
    with open(piece, "rb") as f:
        data = f.read()
    with open(path + ".tmp", "wb") as f:
        for _ in range(MINUTES // PIECE_MINUTES):
            f.write(data)
    os.replace(path + ".tmp", path)
    os.remove(piece)
    return path


def make_compressed_title_files(work):
    """Two 2-second files behind an ID3v2.3 tag: one whose TIT2 frame is compressed
    (300 MB of text in about 300 kB), one with a plain title (cached)."""
    import zlib
    bomb = os.path.join(work, "title_compressed.aac")
    plain = os.path.join(work, "title_plain.aac")
    if os.path.exists(bomb) and os.path.exists(plain):
        return bomb, plain
    audio_path = os.path.join(work, "tone_2s.aac")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=f=440:d=2", "-c:a", "aac", "-f", "adts", audio_path], check=True)
    with open(audio_path, "rb") as f:
        audio = f.read()
    size = 300 << 20
    z = zlib.compressobj(9)
    packed = z.compress(b"\x00Compressed title ")
    chunk = b"x" * (1 << 20)
    for _ in range(size >> 20):
        packed += z.compress(chunk)
    packed += z.flush()

    def tag(frame_data, flags):
        frame = b"TIT2" + len(frame_data).to_bytes(4, "big") + flags + frame_data
        body = frame + bytes(64)
        n = len(body)
        return (b"ID3\x03\x00\x00" + bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F,
                                             n & 0x7F]) + body)

    with open(bomb, "wb") as f:
        f.write(tag((size + 19).to_bytes(4, "big") + packed, b"\x00\x80") + audio)
    with open(plain, "wb") as f:
        f.write(tag(b"\x00Plain title", b"\x00\x00") + audio)
    return bomb, plain


def pinned(cpu):
    """A preexec_fn that keeps the child (and what it starts) on processor cpu; None when
    cpu is None."""
    if cpu is None:
        return None
    return lambda: os.sched_setaffinity(0, {cpu})


def round_cpus(rounds):
    """The processor of each round: this process's processors in turn."""
    cpus = sorted(os.sched_getaffinity(0))
    return [cpus[i % len(cpus)] for i in range(rounds)]


def paired(ratios):
    """The median, best and worst of the rounds' ratios."""
    return statistics.median(ratios), min(ratios), max(ratios)


def timed(cmd, directory, cpu=None):
    """Runs cmd (output to files: Wine's services would hold a pipe open; on processor cpu
    alone, when given) and returns the wall time in seconds."""
    with open(os.path.join(directory, "stdout.txt"), "wb") as out, \
            open(os.path.join(directory, "stderr.txt"), "wb") as err:
        start = time.perf_counter()
        status = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                preexec_fn=pinned(cpu)).returncode
        elapsed = time.perf_counter() - start
    if status != 0:
        with open(os.path.join(directory, "stderr.txt"), "rb") as f:
            message = f.read().decode(errors="replace").strip()
        sys.exit(f"bench: {' '.join(cmd)} failed ({status}): {message}")
    return elapsed


def cpu_timed(cmd, cpu=None):
    """Runs cmd with its output discarded (on processor cpu alone, when given) and returns
    the CPU seconds (user + system) of it and every child it waited for."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    status = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=pinned(cpu)).returncode
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if status != 0:
        sys.exit(f"bench: {' '.join(cmd)} failed ({status})")
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def cpu_timed_together(first, second, cpu, started=None):
    """Runs first and then second at the same time, both on processor cpu alone (their
    output discarded), and returns the CPU seconds (user + system, with the children each
    waited for) of each. They share the processor's time slices, so both run at the same
    processor speed however that changes, which sequential runs on this kind of virtual
    machine do not. started, when given, is called with first's process until it returns
    true before second starts (so that second does not run alone while first starts)."""
    procs = [subprocess.Popen(first, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, preexec_fn=pinned(cpu))]
    if started is not None:
        deadline = time.monotonic() + 120
        while not started(procs[0]):
            if procs[0].poll() is not None or time.monotonic() > deadline:
                procs[0].kill()
                procs[0].wait()
                sys.exit(f"bench: {' '.join(first)} did not start")
            time.sleep(0.002)
    procs.append(subprocess.Popen(second, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, preexec_fn=pinned(cpu)))
    cpu_seconds = {}
    while len(cpu_seconds) < 2:
        pid, status, usage = os.wait4(-1, 0)
        for i, proc in enumerate(procs):
            if proc.pid == pid:
                proc.returncode = os.waitstatus_to_exitcode(status)
                cpu_seconds[i] = usage.ru_utime + usage.ru_stime
    for cmd, proc in zip((first, second), procs):
        if proc.returncode != 0:
            sys.exit(f"bench: {' '.join(cmd)} failed ({proc.returncode})")
    return cpu_seconds[0], cpu_seconds[1]


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--native", default=os.path.join(ROOT, "build/native/bin/ossel-decode"))
    p.add_argument("--win32", default=os.path.join(ROOT, "build/win32"))
    p.add_argument("--work", default=None, help="default: WIN32/bench")
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("--check", action="store_true", help="fail when a goal is missed")
    a = p.parse_args()
    work = os.path.abspath(a.work or os.path.join(a.win32, "bench"))
    host = os.path.join(a.win32, "bin", "ossel-host.exe")
    dll = os.path.join(a.win32, "bin", "in_ossel.dll")
    wine_run = os.path.join(a.win32, "wine-run")
    for path, what in ((a.native, "native ossel-decode"), (host, "ossel-host.exe"),
                       (dll, "in_ossel.dll"), (wine_run, "the Wine runner")):
        if not os.path.exists(path):
            print(f"bench: no {what} at {path} (build it first): skipped")
            return 1 if a.check else 0
    if not shutil.which("ffmpeg"):
        sys.exit("bench: ffmpeg not installed")
    os.makedirs(work, exist_ok=True)
    src = make_file(work)
    # The first program of a new Wine session waits for the session to start: start it
    # here, outside every timed run.
    subprocess.run([wine_run, "--prepare"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

    # The host runs from a directory of its own: no INI file, so the default settings.
    host_dir = os.path.join(work, "host")
    shutil.rmtree(host_dir, ignore_errors=True)
    os.makedirs(host_dir)
    for f in (host, dll):
        shutil.copy(f, host_dir)
    host = os.path.join(host_dir, "ossel-host.exe")
    wav = os.path.join(work, "out.wav")
    log = os.path.join(work, "log.txt")

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from bench_decode import STARTUP_FRAMES, adts_head  # noqa: E402
    head = adts_head(src, os.path.join(work, f"bench_{MINUTES}min.head.aac"), STARTUP_FRAMES)
    exe = os.path.join(a.win32, "bin", "ossel-decode.exe")
    cpus = round_cpus(a.runs)
    native_cpu, native_start, wine_cpu, wine_start = [], [], [], []
    for cpu in cpus:
        w, n = cpu_timed_together(
            [wine_run, exe, "-q", "-f", "s16", "-o", "nul", win_path(src)],
            [a.native, "-q", "-f", "s16", "-o", os.devnull, src], cpu)
        wine_cpu.append(w)
        native_cpu.append(n)
        native_start.append(cpu_timed([a.native, "-q", "-f", "s16", "-o", os.devnull, head],
                                      cpu))
        wine_start.append(cpu_timed([wine_run, exe, "-q", "-f", "s16", "-o", "nul",
                                     win_path(head)], cpu))

    native, query_call, query_run, play, play_run, extread = [], [], [], [], [], []
    info_first, info_rest = [], []
    keys = ["length", "bitrate", "samplerate", "channels", "formatinformation", "title",
            "artist", "album", "year", "genre", "comment", "track", "replaygain_track_gain"]
    def playback_seconds(field="playback_us"):
        with open(log) as f:
            m = re.search(rf"^message 1026 0 0 .*{field}=(\d+)", f.read(), re.M)
        if not m:
            sys.exit(f"bench: the playback did not reach its end (or gave no {field}): "
                     f"see {log}")
        return int(m.group(1)) / 1e6

    def playing(_):
        try:
            with open(log) as f:
                return re.search(r"^start_playback ", f.read(), re.M) is not None
        except FileNotFoundError:
            return False

    native_null, play_null = [], []
    for cpu in cpus:
        # The native decoder starts once the playback has: the host's start-up (Wine's
        # process start, the plug-in's loading) would otherwise run beside native decoding.
        if os.path.exists(log):
            os.remove(log)
        _, n = cpu_timed_together(
            [wine_run, host, "--log", win_path(log), "--no-frame-log", "--speed", "0", "play",
             win_path(src)], [a.native, "-q", "-f", "s16", "-o", os.devnull, src], cpu, playing)
        native_null.append(n)
        play_null.append(playback_seconds("play_cpu_us"))
        native.append(timed([a.native, "-q", "-f", "s16", "-o", wav, src], work))
        os.remove(wav)
        query_run.append(timed([wine_run, host, "--log", win_path(log), "info", win_path(src)],
                               work))
        with open(log) as f:
            m = re.search(r"^query_file_info .* length=(\d+) .* us=(\d+)", f.read(), re.M)
        if not m or int(m.group(1)) < (MINUTES - 1) * 60000:
            sys.exit(f"bench: the length query did not report the file's length: see {log}")
        query_call.append(int(m.group(2)) / 1e6)
        play_run.append(timed([wine_run, host, "--log", win_path(log), "--no-frame-log",
                               "--speed", "0", "--out", win_path(wav), "play", win_path(src)],
                              work))
        play.append(playback_seconds())
        os.remove(wav)
        extread.append(timed([wine_run, host, "--log", win_path(log), "--read-out",
                              win_path(wav), "extread", win_path(src)], work))
        with open(log) as f:
            if not re.search(r"^extread_done .*bytes=[1-9]", f.read(), re.M):
                sys.exit(f"bench: the extended read gave nothing: see {log}")
        os.remove(wav)
        timed([wine_run, host, "--log", win_path(log), "extinfo", win_path(src)] + keys, work)
        with open(log) as f:
            us = [int(x) for x in re.findall(r"^extinfo .* us=(\d+)", f.read(), re.M)]
        if len(us) != len(keys):
            sys.exit(f"bench: the extended information did not answer every key: see {log}")
        info_first.append(us[0] / 1e6)
        info_rest.append(max(us[1:]) / 1e6)

    bomb, plain = make_compressed_title_files(work)
    title_query = {}
    for name, path in (("compressed", bomb), ("plain", plain)):
        calls = []
        for _ in range(a.runs):
            timed([wine_run, host, "--log", win_path(log), "info", win_path(path)], work)
            with open(log) as f:
                m = re.search(r"^query_file_info title=\"([^\"]*)\" .* us=(\d+)", f.read(), re.M)
            if not m:
                sys.exit(f"bench: the title query did not answer: see {log}")
            calls.append(int(m.group(2)) / 1e6)
        title_query[name] = min(calls)
    packed_kb = os.path.getsize(bomb) // 1024

    n, qc, qr, pl, pr = min(native), min(query_call), min(query_run), min(play), min(play_run)
    er, i1, i2 = min(extread), min(info_first), min(info_rest)
    print(f"bench: {MINUTES} min stereo 44.1 kHz 128 kb/s, best of {a.runs}")
    print(f"bench: native ossel-decode to WAV      {n:8.3f} s")
    print(f"bench: length query, query_file_info   {qc:8.3f} s  ratio {qc / n:.3f} "
          f"(goal <= {QUERY_GOAL})")
    print(f"bench: length query, whole host run    {qr:8.3f} s  ratio {qr / n:.3f}")
    # Start-up (a few hundredths of a second): each side's median short run.
    ns, ws = statistics.median(native_start), statistics.median(wine_start)
    nn, pn = min(native_null) - ns, min(play_null)
    play_ratio, play_best, play_worst = paired(
        [p / (q - ns) for p, q in zip(play_null, native_null)])
    print(f"bench: native ossel-decode, no file    {nn:8.3f} s  (CPU, start-up subtracted)")
    print(f"bench: play through the host, no file  {pn:8.3f} s  ratio {play_ratio:.3f} "
          f"(goal <= {PLAY_GOAL}; the host's CPU from start_playback to the end message against "
          f"native's; "
          f"median of {a.runs} pairs, each pair run at the same time on one processor, "
          f"best {play_best:.3f}, worst {play_worst:.3f})")
    print(f"bench: play to WAV through the host    {pl:8.3f} s  ratio {pl / n:.3f} "
          f"(median ratio {statistics.median(play) / statistics.median(native):.3f})")
    print(f"bench: play to WAV, whole host run     {pr:8.3f} s  ratio {pr / n:.3f}")
    nc, wc = min(native_cpu), min(wine_cpu)
    decode_ratio, decode_best, decode_worst = paired(
        [(w - ws) / (n - ns) for w, n in zip(wine_cpu, native_cpu)])
    print(f"bench: ossel-decode.exe under Wine     {wc - ws:8.3f} s  ratio {decode_ratio:.3f} "
          f"(goal <= {DECODE_GOAL}; CPU, start-up subtracted: Wine {ws:.3f} s, native "
          f"{ns:.3f} s; native {nc - ns:.3f} s; median of {a.runs} pairs, each pair run at "
          f"the same time on one processor, best {decode_best:.3f}, worst "
          f"{decode_worst:.3f})")
    print(f"bench: extended read to WAV            {er:8.3f} s  ratio {er / n:.3f}")
    print(f"bench: extended info, first key        {i1:8.3f} s  ratio {i1 / n:.3f}")
    print(f"bench: extended info, slowest other    {i2 * 1e6:8.0f} us")
    print(f"bench: title query, {packed_kb} kB compressed title inflating to 300 MB "
          f"{title_query['compressed'] * 1e3:8.2f} ms")
    print(f"bench: title query, plain title        {title_query['plain'] * 1e3:8.2f} ms")
    missed = qc / n > QUERY_GOAL or play_ratio > PLAY_GOAL or decode_ratio > DECODE_GOAL
    return 1 if a.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
