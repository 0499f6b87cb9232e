#!/usr/bin/env python3
"""Accuracy of ossel-decode against ffmpeg's decoding of the same fixtures.

Float output is compared sample by sample: with d the difference on a full scale of
1.0, the decoder is accurate to K bits when rms(d) <= 2^(1-K)/sqrt(12); every fixture
must reach K >= 18. 16-bit output may differ from ffmpeg's by at most one LSB. ffmpeg
outputs the first frame, ossel-decode reports none for it, so our sample n is ffmpeg's
sample n + 1024. Prints a table of K and the largest difference per fixture.
"""

import concurrent.futures
import os
import sys

import common

MIN_BITS = 18
MAX_S16_LSB = 1
FRAME_LENGTH = 1024
CLIP_HIGH = 32767 / 32768

# Fixture groups, one CTest test each.
GROUPS = {
    "rates": [f"{layout}_{rate}" for rate in (96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                              22050, 16000, 12000, 11025, 8000)
              for layout in ("mono", "stereo")],
    "short_windows": ["clicks_stereo_44100", "clicks_mono_48000", "clicks_stereo_16000"],
    "multichannel": ["surround_3.0", "surround_5.1", "surround_7.1", "surround_6.1"],
    "bitrates": [f"bitrate_{k}k" for k in (32, 64, 96, 128, 192, 256, 320)]
    + ["tones_stereo_44100", "chirp_stereo_48000", "noise_stereo_44100"],
    "profiles": ["profile_main", "profile_ltp"],
}

# Which ffmpeg output channel each of our WAV channels corresponds to (our WAV channel
# i is ffmpeg channel MAPPING[i]); identity where not listed.
# - Configurations 3 and 6: our WAV order (FL FR FC, and FL FR FC LFE BL BR) is
#   ffmpeg's 3.0 and 5.1 order.
# - Configuration 7: we write FL FR FC LFE BL BR FLC FRC, taking the outer front pair
#   (third element) as FL/FR and the centre pair (second element) as FLC/FRC. ffmpeg
#   reports it as "7.1" (FL FR FC LFE BL BR SL SR) with the second element as FL/FR,
#   the third as SL/SR and the fourth as BL/BR. Found empirically by matching
#   channels (see check_mapping).
# - The 6.1 fixture has no standard configuration (a PCE, channel_configuration 0):
#   we write element order, and ffmpeg's output for it is in element order too.
MAPPING = {
    "surround_7.1": [6, 7, 2, 3, 4, 5, 0, 1],
}


def add_args(p):
    p.add_argument("--group", choices=sorted(GROUPS), action="append",
                   help="fixture group(s) to run (default: all)")
    p.add_argument("--learn", action="store_true",
                   help="print the empirical channel mapping of every fixture")


def decode(decoder, aac, out, fmt):
    return common.run_decoder(decoder, ["-q", "-f", fmt, "-o", out, aac])


def best_mapping(ours, ref, channels, frames):
    """For each of our channels, the reference channel closest to it."""
    mapping = []
    for i in range(channels):
        a = common.channel(ours, i, channels, 0, frames)
        scores = []
        for j in range(channels):
            b = common.channel(ref, j, channels, FRAME_LENGTH, frames)
            ss, _, n = common.diff_stats(a, b)
            scores.append(ss / max(n, 1))
        mapping.append(min(range(channels), key=scores.__getitem__))
    return mapping


def measure(args, name, path):
    """Decodes one fixture both ways and compares; returns (row, list of problems)."""
    problems = []
    out_dir = os.path.join(args.fixtures, "accuracy")
    os.makedirs(out_dir, exist_ok=True)
    wav32 = os.path.join(out_dir, name + ".f32.wav")
    wav16 = os.path.join(out_dir, name + ".s16.wav")
    for out, fmt in ((wav32, "f32"), (wav16, "s16")):
        r = decode(args.decoder, path, out, fmt)
        if r.returncode != 0:
            return None, [f"ossel-decode -f {fmt} exited {r.returncode}: {r.stderr.strip()}"]
    w32, w16 = common.read_wav(wav32), common.read_wav(wav16)
    problems += [f"f32 WAV: {p}" for p in w32.problems] + [f"s16 WAV: {p}" for p in w16.problems]
    probe = args.make_fixtures.probe(path)
    channels = int(probe["channels"])
    if w32.channels != channels or w16.channels != channels:
        problems.append(f"{w32.channels} channels, ffmpeg has {channels}")
        return None, problems
    if w32.sample_rate != int(probe["sample_rate"]):
        problems.append(f"sample rate {w32.sample_rate}, ffmpeg {probe['sample_rate']}")

    ours = common.to_floats(w32.data, 32, 3)
    ref = common.read_raw(path + ".ref.f32", "f32")
    ref_frames = len(ref) // channels
    frames = min(w32.frames, ref_frames - FRAME_LENGTH)
    if frames < max(1, w32.frames - 2 * FRAME_LENGTH):
        problems.append(f"only {frames} of our {w32.frames} frames overlap ffmpeg's")
        return None, problems

    mapping = MAPPING.get(name, list(range(channels)))
    if channels > 2 or args.learn:
        learnt = best_mapping(ours, ref, channels, min(frames, 16384))
        if args.learn:
            print(f"{name}: empirical mapping {learnt}")
        if learnt != mapping:
            problems.append(f"channel mapping {learnt}, expected {mapping}")

    ss_total, peak, count = 0.0, 0.0, 0
    for i in range(channels):
        # Our float output is clipped to the 16-bit range (-1 .. 32767/32768) by design,
        # ffmpeg's is not: compare with the reference clipped the same way.
        b = common.channel(ref, mapping[i], channels, FRAME_LENGTH, frames)
        ss, pk, n = common.diff_stats(common.channel(ours, i, channels, 0, frames),
                                      [min(max(x, -1.0), CLIP_HIGH) for x in b])
        ss_total += ss
        peak = max(peak, pk)
        count += n
    rms_d = (ss_total / count) ** 0.5
    k = common.accuracy_bits(rms_d)

    ours16 = common.ints(w16.data, 16)
    ref16 = common.read_raw(path + ".ref.s16", "s16")
    frames16 = min(w16.frames, len(ref16) // channels - FRAME_LENGTH)
    peak16 = 0
    for i in range(channels):
        a = common.channel(ours16, i, channels, 0, frames16)
        b = common.channel(ref16, mapping[i], channels, FRAME_LENGTH, frames16)
        peak16 = max(peak16, max((abs(x - y) for x, y in zip(a, b)), default=0))

    if k < MIN_BITS:
        problems.append(f"K = {k} bits (rms {rms_d:.3g}), need {MIN_BITS}")
    if peak16 > MAX_S16_LSB:
        problems.append(f"16-bit output differs by {peak16} LSB, at most {MAX_S16_LSB} allowed")
    row = (name, channels, w32.sample_rate, k, rms_d, peak * 32768, peak16, frames)
    return row, problems


def main():
    args = common.parse_args(__doc__, add_args)
    common.require_ffmpeg()
    make_fixtures, _ = common.fixture_tools()
    args.make_fixtures = make_fixtures
    names = [n for g in (args.group or sorted(GROUPS)) for n in GROUPS[g]]
    paths = make_fixtures.ensure(names, args.fixtures, ("f32", "s16"), args.jobs)

    results = common.Results("accuracy")
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        outcomes = list(pool.map(lambda n: measure(args, n, paths[n]), names))
    print(f"{'fixture':24} {'ch':>2} {'rate':>6} {'K':>3} {'rms(d)':>9} {'max LSB':>8} "
          f"{'s16 LSB':>7} {'frames':>7}")
    for name, (row, problems) in zip(names, outcomes):
        if row:
            n, ch, rate, k, rms_d, peak, peak16, frames = row
            print(f"{n:24} {ch:>2} {rate:>6} {k:>3} {rms_d:>9.3g} {peak:>8.3f} {peak16:>7} "
                  f"{frames:>7}")
        else:
            print(f"{name:24} (not measured)")
    for name, (row, problems) in zip(names, outcomes):
        results.check(not problems, name, "; ".join(problems))
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
