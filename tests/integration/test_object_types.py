#!/usr/bin/env python3
"""Accuracy of the Main, LTP, error-resilient LC and LTP, and low-delay object types
against ffmpeg.

Groups (--group, one CTest test each):
  main_ltp         ffmpeg's Main (with prediction) and LTP encodes, mono and stereo,
                   44.1 and 48 kHz, 64 to 192 kb/s, with short-window content; and LTP
                   streams of ossel-frame-writer that carry LTP data (ffmpeg's encoder
                   writes none), in ADTS.
  error_resilient  ffmpeg LC encodes in every channel configuration 1..7, rewritten into
                   the error-resilient layout as object types 17 and 19 and compared with
                   ffmpeg's decoding of the type 17 frames wrapped in MP4; this ffmpeg has
                   no ER LTP, so type 19 is compared with the type 17 decoding (frames
                   without LTP data) and, for frames with LTP data, with ffmpeg's decoding
                   of the same frames as an AAC LTP ADTS stream.
  low_delay        low-delay frames of ossel-frame-writer at 48, 44.1, 32, 24 and 22.05
                   kHz in MP4. Frames with LTP data (ltp_lag_update 0 included) ffmpeg
                   does not decode; they must decode here without error, and their
                   samples are checked against a direct computation in the unit tests
                   (LowDelay.*).

Every case must reach K >= 16 bits: rms(d) <= 2^(1-K)/sqrt(12) with d the difference of
the float outputs on a full scale of 1.0. ffmpeg's output is clipped to [-1, 1] first,
as ours is. ffmpeg outputs the first frame of 1024-sample streams, ours reports none, so
our sample n is ffmpeg's n + 1024; low-delay frames are reported from the first one.
Prints a table of K, rms(d) and the largest difference in 16-bit LSBs.
"""

import concurrent.futures
import os
import re
import subprocess
import sys
import threading

import common

MIN_BITS = 16
# Our WAV channel i is ffmpeg's channel MAPPING[config][i] (identity where not listed);
# see test_accuracy.py for configuration 7.
MAPPING = {7: [6, 7, 2, 3, 4, 5, 0, 1]}
CONFIG_LAYOUTS = {1: "mono", 2: "stereo", 3: "3.0", 4: "4.0", 5: "5.0", 6: "5.1", 7: "7.1"}
CONFIG_CHANNELS = {1: 1, 2: 2, 3: 3, 4: 4, 5: 5, 6: 6, 7: 8}
CONFIG_BITRATES = {1: 96000, 2: 128000, 3: 192000, 4: 192000, 5: 256000, 6: 320000, 7: 384000}


def add_args(p):
    p.add_argument("--writer", required=True, help="path of ossel-frame-writer")
    p.add_argument("--group", choices=["main_ltp", "error_resilient", "low_delay"],
                   action="append", help="case group(s) to run (default: all)")


class Case:
    """One comparison: make() builds the inputs and returns (our decode arguments, the
    reference file, its ffmpeg input) or raises; offset is the frame delay of ours."""

    def __init__(self, group, name, config, rate, make, offset=1024, expect_reference=True):
        self.group, self.name, self.config, self.rate = group, name, config, rate
        self.make, self.offset, self.expect_reference = make, offset, expect_reference


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.returncode, p.stderr.decode(errors="replace").strip()


_locks = {}
_locks_guard = threading.Lock()


def lock_for(path):
    with _locks_guard:
        return _locks.setdefault(path, threading.Lock())


def ffmpeg_encode(args, name, signal, rate, channels, bitrate, profile, extra):
    """An ffmpeg encode in ADTS, cached by its command line; cases sharing one wait for
    each other."""
    path = os.path.join(args.work, name + ".aac")
    with lock_for(path):
        return _ffmpeg_encode(args, path, signal, rate, channels, bitrate, profile, extra)


def _ffmpeg_encode(args, path, signal, rate, channels, bitrate, profile, extra):
    mf = args.make_fixtures
    rc = mf.recipe(signal, rate, channels, bitrate, duration=2.0, profile=profile,
                   extra=extra)
    cmd = mf.encode_command(rc, path)
    key = " ".join(cmd)
    try:
        with open(path + ".cmd") as f:
            if f.read() == key and os.path.exists(path):
                return path
    except OSError:
        pass
    tmp = f"{path}.tmp{os.getpid()}.aac"
    code, err = run(cmd[:-1] + [tmp])
    if code != 0:
        raise RuntimeError(f"ffmpeg encode failed: {err}")
    os.replace(tmp, path)
    with open(path + ".cmd", "w") as f:
        f.write(key)
    return path


def ffmpeg_decode(src, out):
    """ffmpeg's float decoding of src; None when ffmpeg refuses it (with its message)."""
    code, err = run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src, "-f", "f32le",
                     "-acodec", "pcm_f32le", out])
    if code != 0 or not os.path.exists(out) or os.path.getsize(out) == 0:
        return None, err
    return out, err


def writer(args, *argv):
    code, err = run([args.writer] + [str(a) for a in argv])
    if code != 0:
        raise RuntimeError(f"ossel-frame-writer {' '.join(map(str, argv))}: {err}")


def headerless(object_type, rate, config):
    return ["--object-type", str(object_type), "--sample-rate", str(rate),
            "--channels", str(config)]


def build_cases(args):
    w = args.work
    cases = []

    # Main and LTP from ffmpeg, with clicks for short windows; and tonal and mixed
    # content, where Main prediction matters most.
    profiles = {"main": ("aac_main", ["-aac_pred", "1"]),
                "ltp": ("aac_ltp", ["-strict", "-2", "-aac_ltp", "1"])}
    encodes = [(p, "clicks", ch, rate, kbps) for p in profiles for ch in (1, 2)
               for rate in (44100, 48000) for kbps in (64, 128, 192)]
    encodes += [("main", "tones", 1, 48000, 96), ("main", "mix", 2, 44100, 128),
                ("main", "chirp", 2, 48000, 160), ("ltp", "tones", 2, 44100, 96)]
    for profile, signal, ch, rate, kbps in encodes:
        name = f"{profile}_{signal}_{ch}ch_{rate}_{kbps}k"

        def make(name=name, profile=profile, signal=signal, ch=ch, rate=rate, kbps=kbps):
            prof, extra = profiles[profile]
            src = ffmpeg_encode(args, name, signal, rate, ch, kbps * 1000, prof,
                                ["-aac_pns", "0"] + extra)
            return [src], src
        cases.append(Case("main_ltp", name, ch, rate, make))

    # AAC LTP streams that use LTP: random lags over the whole 11-bit range, gains,
    # band flags, window sequences and shapes, TNS and M/S.
    for config, rate, opts in ((1, 44100, []),
                               (2, 48000, ["--ms", "--switch-windows", "--switch-shapes",
                                           "--tns", "12", "--independent-pairs"])):
        name = f"writer_ltp_{config}_{rate}"

        def make(name=name, config=config, rate=rate, opts=opts):
            out = os.path.join(w, name)
            writer(args, "synth", "--object-type", 3, "--sample-rate", rate, "--channels",
                   config, "--frames", 60, "--ltp", "--seed", config, *opts, out)
            return [out + ".aac"], out + ".aac"
        cases.append(Case("main_ltp", name, config, rate, make))

    # Error-resilient LC and LTP in every channel configuration.
    for config in range(1, 8):
        rate = 44100 if config in (1, 3) else 48000
        ch = CONFIG_CHANNELS[config]
        lc_name = f"lc_{CONFIG_LAYOUTS[config]}_{rate}"

        def lc_source(lc_name=lc_name, ch=ch, rate=rate, config=config):
            return ffmpeg_encode(args, lc_name, "mix", rate, ch, CONFIG_BITRATES[config],
                                 "aac_low", ["-aac_pns", "0"])

        def make17(lc_name=lc_name, lc_source=lc_source, rate=rate, config=config):
            out = os.path.join(w, lc_name + ".er17")
            writer(args, "rewrite", "--object-type", 17, lc_source(), out)
            return headerless(17, rate, config) + [out + ".raw"], out + ".mp4"

        def make19(lc_name=lc_name, lc_source=lc_source, rate=rate, config=config):
            out17 = os.path.join(w, lc_name + ".er19ref")
            out19 = os.path.join(w, lc_name + ".er19")
            writer(args, "rewrite", "--object-type", 17, lc_source(), out17)
            writer(args, "rewrite", "--object-type", 19, lc_source(), out19)
            return headerless(19, rate, config) + [out19 + ".raw"], out17 + ".mp4"

        def make19_ltp(rate=rate, config=config):
            out = os.path.join(w, f"writer_er_ltp_{config}_{rate}")
            writer(args, "synth", "--object-type", 3, "--sample-rate", rate, "--channels",
                   config, "--frames", 40, "--ltp", "--ms", "--switch-windows",
                   "--switch-shapes", "--tns", "12", "--seed", 10 + config, out)
            return headerless(19, rate, config) + [out + ".er.raw"], out + ".aac"

        cases.append(Case("error_resilient", f"er_lc_config{config}", config, rate, make17))
        cases.append(Case("error_resilient", f"er_ltp_config{config}_no_ltp_data", config,
                          rate, make19))
        cases.append(Case("error_resilient", f"er_ltp_config{config}_ltp_data", config, rate,
                          make19_ltp))

    def make_er_lc_tns():
        out = os.path.join(w, "writer_er_lc_tns")
        writer(args, "synth", "--object-type", 1, "--sample-rate", 44100, "--channels", 2,
               "--frames", 40, "--ms", "--switch-windows", "--switch-shapes", "--tns", "12",
               "--seed", 3, out)
        return headerless(17, 44100, 2) + [out + ".er.raw"], out + ".er.mp4"
    cases.append(Case("error_resilient", "er_lc_tns_order_12", 2, 44100, make_er_lc_tns))

    def make_er_ltp_from_ffmpeg():
        src = ffmpeg_encode(args, "ltp_mix_2ch_44100_128k", "mix", 44100, 2, 128000,
                            "aac_ltp", ["-aac_pns", "0", "-strict", "-2", "-aac_ltp", "1"])
        out = os.path.join(w, "ltp_mix_2ch_44100_128k.er19")
        writer(args, "rewrite", "--object-type", 19, src, out)
        return headerless(19, 44100, 2) + [out + ".raw"], src
    cases.append(Case("error_resilient", "er_ltp_from_ffmpeg_ltp", 2, 44100,
                      make_er_ltp_from_ffmpeg))

    # Low delay.
    ld = [(rate, 1, ["--switch-shapes", "--tns", "12"]) for rate in
          (48000, 44100, 32000, 24000, 22050)]
    ld += [(rate, 2, ["--switch-shapes", "--tns", "12", "--ms", "--independent-pairs"])
           for rate in (48000, 44100, 32000, 24000, 22050)]
    ld += [(48000, 6, ["--switch-shapes", "--ms"]), (44100, 7, ["--ms", "--tns"])]
    for rate, config, opts in ld:
        name = f"ld_config{config}_{rate}"

        def make(name=name, rate=rate, config=config, opts=opts):
            out = os.path.join(w, name)
            writer(args, "synth", "--object-type", 23, "--sample-rate", rate, "--channels",
                   config, "--frames", 80, "--seed", rate + config, *opts, out)
            return headerless(23, rate, config) + [out + ".raw"], out + ".mp4"
        cases.append(Case("low_delay", name, config, rate, make, offset=0))
    for rate, config, lag_update_zero in ((48000, 1, 0), (22050, 2, 50), (32000, 1, 100)):
        name = f"ld_ltp_config{config}_{rate}_no_lag_{lag_update_zero}pct"

        def make(name=name, rate=rate, config=config, zero=lag_update_zero):
            out = os.path.join(w, name)
            writer(args, "synth", "--object-type", 23, "--sample-rate", rate, "--channels",
                   config, "--frames", 60, "--ltp", "--lag-update-zero", zero,
                   "--switch-shapes", "--seed", 5, out)
            return headerless(23, rate, config) + [out + ".raw"], out + ".mp4"
        cases.append(Case("low_delay", name, config, rate, make, offset=0,
                          expect_reference=False))
    return cases


def measure(args, case):
    """Returns (row, problems); row is None when nothing was compared."""
    try:
        decode_args, reference_input = case.make()
    except RuntimeError as e:
        return None, [str(e)]
    wav = os.path.join(args.work, case.name + ".f32.wav")
    r = common.run_decoder(args.decoder, ["-q", "-f", "f32", "-o", wav] + decode_args)
    if r.returncode != 0 or r.crashed():
        return None, [f"ossel-decode exited {r.returncode}: {r.stderr.strip()}"]
    ours_wav = common.read_wav(wav)
    channels = CONFIG_CHANNELS[case.config]
    problems = [f"WAV: {p}" for p in ours_wav.problems]
    if ours_wav.channels != channels or ours_wav.sample_rate != case.rate:
        problems.append(f"{ours_wav.channels} channels at {ours_wav.sample_rate} Hz")
        return None, problems
    ref_path, err = ffmpeg_decode(reference_input, os.path.join(args.work,
                                                                 case.name + ".ref.f32"))
    ref = []
    if ref_path is not None:
        ref = [min(1.0, max(-1.0, x)) for x in common.read_raw(ref_path, "f32")]
    if len(ref) // channels < ours_wav.frames + case.offset:
        if case.expect_reference:
            return None, problems + [f"ffmpeg decodes {len(ref) // channels} samples of the "
                                     f"reference: {err}"]
        # ffmpeg refuses these frames: decoded here in full, and the samples are checked
        # against a direct computation by the unit tests.
        reason = re.sub(r"^\[[^]]*\] ", "", err.splitlines()[0]) if err else "frames missing"
        return (case.name, channels, case.rate, None, None, None, ours_wav.frames,
                f"ffmpeg: {reason}"[:70]), problems
    ours = common.to_floats(ours_wav.data, 32, 3)
    frames = min(ours_wav.frames, len(ref) // channels - case.offset)
    if frames < ours_wav.frames - 2048:
        problems.append(f"only {frames} of our {ours_wav.frames} samples overlap ffmpeg's")
    mapping = MAPPING.get(case.config, list(range(channels)))
    ss_total, peak, count = 0.0, 0.0, 0
    for i in range(channels):
        ss, pk, n = common.diff_stats(
            common.channel(ours, i, channels, 0, frames),
            common.channel(ref, mapping[i], channels, case.offset, frames))
        ss_total += ss
        peak = max(peak, pk)
        count += n
    rms_d = (ss_total / max(count, 1)) ** 0.5
    k = common.accuracy_bits(rms_d)
    if k < MIN_BITS:
        problems.append(f"K = {k} bits (rms {rms_d:.3g}), need {MIN_BITS}")
    return (case.name, channels, case.rate, k, rms_d, peak * 32768, frames, ""), problems


def main():
    args = common.parse_args(__doc__, add_args)
    common.require_ffmpeg()
    if not os.access(args.writer, os.X_OK):
        print(f"no frame writer at {args.writer}", file=sys.stderr)
        return 1
    args.make_fixtures, _ = common.fixture_tools()
    args.work = os.path.join(args.fixtures, "object_types")
    os.makedirs(args.work, exist_ok=True)
    groups = args.group or ["main_ltp", "error_resilient", "low_delay"]
    cases = [c for c in build_cases(args) if c.group in groups]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        outcomes = list(pool.map(lambda c: measure(args, c), cases))

    results = common.Results("object types")
    print(f"{'case':44} {'ch':>2} {'rate':>6} {'K':>3} {'rms(d)':>9} {'max LSB':>8} "
          f"{'samples':>8}")
    for case, (row, problems) in zip(cases, outcomes):
        if row is None:
            print(f"{case.name:44} (not measured)")
        else:
            name, ch, rate, k, rms_d, peak, frames, note = row
            if k is None:
                print(f"{name:44} {ch:>2} {rate:>6} {'-':>3} {'-':>9} {'-':>8} {frames:>8} "
                      f"{note}")
            else:
                print(f"{name:44} {ch:>2} {rate:>6} {k:>3} {rms_d:>9.3g} {peak:>8.3f} "
                      f"{frames:>8}")
        results.check(not problems, case.name, "; ".join(problems))
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
