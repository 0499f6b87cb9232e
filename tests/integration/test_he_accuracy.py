#!/usr/bin/env python3
"""Accuracy of ossel-decode on HE-AAC (SBR) streams against ffmpeg's float decoding.

Each stream is decoded to float; the output must have ffmpeg's rate and channel count.
ossel-he-compare finds the one lag per file that aligns the two (ours lacks the first
frame), clips the reference like our output, and reports K (accurate bits after
ISO/IEC 14496-4: rms(d) <= 2^(1-K)/sqrt(12)) and, per band of rate/32 Hz, the
reference's level, our level against it and the band's SNR. Every stream must reach
K >= 14 (the target, 16, is printed), and in every band that carries signal (within 60 dB
of the loudest) our level must be within 1 dB of the reference's. Where a steady tone or a
sweep lies in the replicated band, two decoders' outputs differ in phase there, so those
streams are held to the band levels alone (their K is printed). Prints the table.
"""

import concurrent.futures
import os
import subprocess
import sys

import common

MIN_BITS = 14
TARGET_BITS = 16
MAX_LEVEL_DB = 1.0
# Bands quieter than the loudest by more than this carry no signal worth comparing.
LEVEL_RANGE_DB = 60.0
BANDS = 16

# Streams with a steady tone or a sweep in the replicated band: held to the band levels.
TONAL_IN_SBR_RANGE = {"he_stereo_44100_64k_hightone", "he_stereo_48000_88k_chirp",
                      "he2_stereo_44100_48k_chirp"}

GROUPS = {
    "v1_stereo": ["he_stereo_16000_16k_mix", "he_stereo_24000_32k_mix",
                  "he_stereo_32000_40k_noise", "he_stereo_44100_48k_mix",
                  "he_stereo_44100_48k_voice", "he_stereo_44100_64k_clicks",
                  "he_stereo_44100_128k_noise", "he_stereo_48000_64k_tones",
                  "he_stereo_44100_64k_hightone",
                  "he_stereo_48000_88k_chirp", "he_stereo_48000_96k_mix"],
    "v1_mono_surround": ["he_mono_16000_16k_voice", "he_mono_22050_24k_voice",
                         "he_mono_44100_32k_tones", "he_5.1_48000_128k_mix",
                         "he_5.1_44100_160k_mix"],
    # HE-AAC v2: a mono core with parametric stereo decodes to two channels.
    "v2": ["he2_stereo_22050_16k_voice", "he2_stereo_22050_24k_clicks",
           "he2_stereo_24000_20k_tones", "he2_stereo_32000_16k_tones",
           "he2_stereo_32000_24k_noise", "he2_stereo_44100_24k_noise",
           "he2_stereo_44100_32k_mix", "he2_stereo_44100_40k_clicks",
           "he2_stereo_44100_48k_chirp", "he2_stereo_48000_24k_voice",
           "he2_stereo_48000_48k_mix"],
}


def add_args(p):
    p.add_argument("--group", choices=sorted(GROUPS), action="append",
                   help="stream group(s) to run (default: all)")
    p.add_argument("--compare", required=True, help="path of ossel-he-compare")


def measure(args, name, path):
    """Returns (result dict, list of problems)."""
    out_dir = os.path.join(args.fixtures, "he_accuracy")
    os.makedirs(out_dir, exist_ok=True)
    wav = os.path.join(out_dir, name + ".f32.wav")
    r = common.run_decoder(args.decoder, ["-q", "-f", "f32", "-o", wav, path])
    if r.returncode != 0:
        return None, [f"ossel-decode exited {r.returncode}: {r.stderr.strip()}"]
    w = common.read_wav(wav)
    problems = [f"WAV: {p}" for p in w.problems]
    probe = args.make_fixtures.probe(path)
    if w.channels != int(probe["channels"]):
        problems.append(f"{w.channels} channels, ffmpeg has {probe['channels']}")
    if w.sample_rate != int(probe["sample_rate"]):
        problems.append(f"rate {w.sample_rate}, ffmpeg has {probe['sample_rate']}")
    if problems:
        return None, problems
    raw = os.path.join(out_dir, name + ".ours.f32")
    with open(raw, "wb") as f:
        f.write(w.data)
    p = subprocess.run([args.compare, raw, path + ".ref.f32", str(w.channels),
                        str(w.sample_rate)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, timeout=common.RUN_TIMEOUT)
    if p.returncode != 0:
        return None, [f"ossel-he-compare failed: {p.stderr.strip()}"]
    values = dict(item.split("=", 1) for item in p.stdout.split())
    bands = [tuple(float(x) for x in b.split(":")) for b in values["bands"].split(",")]
    res = dict(channels=w.channels, rate=w.sample_rate, lag=int(values["lag"]),
               k=int(values["K"]), rms=float(values["rms"]), max_lsb=float(values["max_lsb"]),
               bands=bands)
    if res["k"] < MIN_BITS and name not in TONAL_IN_SBR_RANGE:
        problems.append(f"K = {res['k']} (rms {res['rms']:.3g}), need {MIN_BITS}")
    loudest = max(level for level, _, _ in bands)
    for i, (level, diff, _) in enumerate(bands):
        if level > loudest - LEVEL_RANGE_DB and abs(diff) > MAX_LEVEL_DB:
            lo = i * w.sample_rate // (2 * BANDS)
            problems.append(f"band from {lo} Hz: level {diff:+.2f} dB against the reference")
    return res, problems


def main():
    args = common.parse_args(__doc__, add_args)
    common.require_ffmpeg()
    make_fixtures, _ = common.fixture_tools()
    args.make_fixtures = make_fixtures
    names = [n for g in (args.group or sorted(GROUPS)) for n in GROUPS[g]]
    paths = make_fixtures.ensure(names, args.fixtures, ("f32",), args.jobs)

    results = common.Results("HE-AAC accuracy")
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        outcomes = list(pool.map(lambda n: measure(args, n, paths[n]), names))
    print(f"{'stream':28} {'ch':>2} {'rate':>5} {'lag':>5} {'K':>3} {'rms(d)':>9} "
          f"{'max LSB':>8}  SNR (dB) per band of rate/32, from 0 Hz; '.' = no signal")
    for name, (res, problems) in zip(names, outcomes):
        if not res:
            print(f"{name:28} (not measured)")
            continue
        loudest = max(level for level, _, _ in res["bands"])
        snrs = " ".join(f"{snr:5.0f}" if level > loudest - LEVEL_RANGE_DB else "    ."
                        for level, _, snr in res["bands"])
        mark = "" if res["k"] >= TARGET_BITS else f"  (below the target K {TARGET_BITS})"
        if name in TONAL_IN_SBR_RANGE:
            mark += "  (tone or sweep in the replicated band: band levels only)"
        print(f"{name:28} {res['channels']:>2} {res['rate']:>5} {res['lag']:>5} {res['k']:>3} "
              f"{res['rms']:>9.3g} {res['max_lsb']:>8.3f}  {snrs}{mark}")
    for name, (res, problems) in zip(names, outcomes):
        results.check(not problems, name, "; ".join(problems))
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
