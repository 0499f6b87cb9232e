#!/usr/bin/env python3
"""Perceptual noise substitution: noise bands are random by design, so each channel's
level over the file, and the level of its high frequencies (first difference), must
be within 0.5 dB of ffmpeg's. The fixtures must really use noise substitution: their
sample-wise accuracy has to be far below what coded bands give."""

import math
import os
import sys

import common

FIXTURES = ["pns_stereo_44100", "pns_mono_32000", "pns_mix_48000"]
MAX_LEVEL_DB = 0.5
FRAME_LENGTH = 1024
# Coded bands alone give K >= 18 (the accuracy test); random noise bands make the
# difference about as large as the signal, far below this.
PNS_EVIDENCE_BITS = 12


def db(ratio):
    return 10 * math.log10(ratio) if ratio > 0 else -math.inf


def levels(samples):
    """Mean square of the samples and of their first difference."""
    n = len(samples)
    ms = sum(x * x for x in samples) / n
    hp = sum((b - a) * (b - a) for a, b in zip(samples, samples[1:])) / (n - 1)
    return ms, hp


def main():
    args = common.parse_args(__doc__)
    common.require_ffmpeg()
    make_fixtures, _ = common.fixture_tools()
    paths = make_fixtures.ensure(FIXTURES, args.fixtures, ("f32",), args.jobs)
    results = common.Results("noise substitution")
    out_dir = os.path.join(args.fixtures, "pns")
    os.makedirs(out_dir, exist_ok=True)
    print(f"{'fixture':20} {'ch':>2} {'level dB':>9} {'highs dB':>9} {'K':>3}")
    for name in FIXTURES:
        path = paths[name]
        wav = os.path.join(out_dir, name + ".wav")
        r = common.run_decoder(args.decoder, ["-q", "-f", "f32", "-o", wav, path])
        if not results.check(r.returncode == 0, name, f"exit {r.returncode}: {r.stderr}"):
            continue
        w = common.read_wav(wav)
        ours = common.to_floats(w.data, 32, 3)
        ref = common.read_raw(path + ".ref.f32", "f32")
        channels = w.channels
        frames = min(w.frames, len(ref) // channels - FRAME_LENGTH)
        ss_total = 0.0
        for c in range(channels):
            a = common.channel(ours, c, channels, 0, frames)
            b = common.channel(ref, c, channels, FRAME_LENGTH, frames)
            ss, _, n = common.diff_stats(a, b)
            ss_total += ss
            (ms_a, hp_a), (ms_b, hp_b) = levels(a), levels(b)
            level, highs = db(ms_a / ms_b), db(hp_a / hp_b)
            k = common.accuracy_bits(math.sqrt(ss / n))
            print(f"{name:20} {c:>2} {level:>+9.3f} {highs:>+9.3f} {k:>3}")
            results.check(abs(level) <= MAX_LEVEL_DB, f"{name} channel {c} level",
                          f"{level:+.2f} dB from ffmpeg's")
            results.check(abs(highs) <= MAX_LEVEL_DB, f"{name} channel {c} high frequencies",
                          f"{highs:+.2f} dB from ffmpeg's")
        k_all = common.accuracy_bits(math.sqrt(ss_total / (frames * channels)))
        results.check(k_all < PNS_EVIDENCE_BITS, f"{name} uses noise substitution",
                      f"K = {k_all}: the encoder coded no noise bands, the fixture tests nothing")
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
