#!/usr/bin/env python3
"""Damaged and hostile input: truncated files, flipped bits, random bytes and absurd
header values. ossel-decode must end with status 0 or 1 within the time limit, never
by a signal or a sanitizer report, say what went wrong when it returns 1, and leave a
well-formed WAV file whenever it wrote one. A file cut inside a frame (every cut point of
a few frames, in the ADTS, ADIF and headerless forms) must end with that frame failing as
"data ends". Pass the ossel-decode of any build (the sanitizer build too)."""

import concurrent.futures
import os
import random
import re
import shutil
import sys
import tempfile

import common

SEED = 20240607
SINGLE_FLIPS = 300
MANY_FLIP_FILES = 8
FLIPS_PER_FILE = 200
FRAME_MESSAGE = re.compile(r"^frame (\d+) at byte (\d+): \S.*$", re.M)
# What a frame cut short by the end of the file reports, whatever its syntax made of the
# missing bytes.
EXHAUSTED = "Frame data ends before the frame's syntax does"
# Frames of the dense corpus: every cut point inside frames 1 .. CUT_FRAMES.
CUT_FRAMES = 3


class Case:
    def __init__(self, group, name, data, opts=(), expect=None, message=None, info=True):
        self.group = group
        self.name = name
        self.data = data
        self.opts = list(opts)
        self.expect = expect    # required exit status, or None for "0 or 1"
        self.message = message  # regular expression stderr must match
        self.info = info        # also run --info over the file


def check_case(args, work, case, index):
    path = os.path.join(work, f"case{index}.aac")
    wav = os.path.join(work, f"case{index}.wav")
    with open(path, "wb") as f:
        f.write(case.data)
    problems = []
    r = common.run_decoder(args.decoder, ["-q"] + case.opts + ["-o", wav, path])
    if r.crashed():
        tail = r.stderr.strip().splitlines()[-3:]
        problems.append(f"{'timed out' if r.timed_out else f'status {r.returncode}'}: {tail}")
    elif case.expect is not None and r.returncode != case.expect:
        problems.append(f"status {r.returncode}, expected {case.expect}: {r.stderr.strip()}")
    elif r.returncode not in (0, 1):
        problems.append(f"status {r.returncode}: {r.stderr.strip()}")
    elif r.returncode == 1 and not r.stderr.strip():
        problems.append("status 1 without a message")
    if case.message and not re.search(case.message, r.stderr, re.M):
        problems.append(f"message {r.stderr.strip()!r} does not match {case.message!r}")
    if os.path.exists(wav) and not r.crashed():
        try:
            bad = common.read_wav(wav).problems
        except ValueError as e:
            bad = [str(e)]
        if bad:
            problems.append(f"malformed WAV: {bad}")
    if case.info:
        info = common.run_decoder(args.decoder, ["--info"] + case.opts + [path])
        if info.crashed():
            problems.append(f"--info: status {info.returncode}: {info.stderr.strip()[-300:]}")
    for p in (path, wav):
        if os.path.exists(p):
            os.remove(p)
    return problems


def frame_offsets(rw, data):
    offsets, pos = [], 0
    for frame in rw.parse_adts(data):
        offsets.append(pos)
        pos += frame.fields["aac_frame_length"]
    return offsets


def truncation_cases(rw, adts, adif, raw, rate):
    cases = []
    offsets = frame_offsets(rw, adts)
    ends = set(offsets[1:]) | {len(adts)}
    cuts = sorted(set([0, 1, 2, 3, 6, 7, 8, 9, 12]
                      + [len(adts) * k // 40 for k in range(1, 40)]
                      + [o + d for o in offsets[2:6] for d in (-1, 1)]
                      + offsets[3:5] + [len(adts) - 1]))
    for cut in cuts:
        data = adts[:cut]
        if cut in ends and cut > offsets[1]:
            cases.append(Case("truncated", f"ADTS cut at {cut} (frame boundary)", data, expect=0))
        elif cut > offsets[1]:
            # Cut inside a frame: that frame fails, and is named with its offset.
            start = max(o for o in offsets if o < cut)
            n = offsets.index(start)
            cases.append(Case("truncated", f"ADTS cut at {cut}", data, expect=1,
                              message=rf"^frame {n} at byte {start}: {EXHAUSTED}$"))
        else:
            cases.append(Case("truncated", f"ADTS cut at {cut}", data))
    raw_opts = ["--sample-rate", str(rate), "--object-type", "1"]
    for k in range(1, 25):
        cases.append(Case("truncated", f"ADIF cut at {len(adif) * k // 25}",
                          adif[:len(adif) * k // 25]))
        cases.append(Case("truncated", f"raw cut at {len(raw) * k // 25}",
                          raw[:len(raw) * k // 25], raw_opts))
    for cut in (0, 3, 4, 5, 8, 12, 20):
        cases.append(Case("truncated", f"ADIF header cut at {cut}", adif[:cut]))
    return cases


def every_cut_cases(rw, adts, adif, raw, rate):
    """Every cut point inside frames 1 .. CUT_FRAMES of the three forms: the frames before
    decode, and the cut frame ends the file with EXHAUSTED."""
    blocks = rw.raw_blocks(adts)
    sizes = [frame.fields["aac_frame_length"] for frame in rw.parse_adts(adts)]
    header = len(adif) - len(raw)
    raw_opts = ["--sample-rate", str(rate), "--object-type", "1"]
    forms = [("ADTS", adts, 0, sizes, []), ("ADIF", adif, header, [len(b) for b in blocks], []),
             ("raw", raw, 0, [len(b) for b in blocks], raw_opts)]
    cases = []
    for form, data, first, lengths, opts in forms:
        start = first + lengths[0]
        for n in range(1, CUT_FRAMES + 1):
            for cut in range(start + 1, start + lengths[n]):
                cases.append(Case("cut inside a frame", f"{form} cut at {cut}", data[:cut], opts,
                                  expect=1, message=rf"^frame {n} at byte {start}: {EXHAUSTED}$",
                                  info=False))
            start += lengths[n]
    return cases


def flip(data, rng, count):
    b = bytearray(data)
    for _ in range(count):
        pos = rng.randrange(len(b) * 8)
        b[pos >> 3] ^= 0x80 >> (pos & 7)
    return bytes(b)


def bit_flip_cases(adts, adif, raw, rate):
    rng = random.Random(SEED)
    raw_opts = ["--sample-rate", str(rate), "--object-type", "1"]
    cases = []
    for i in range(SINGLE_FLIPS):
        cases.append(Case("bit flips", f"ADTS single flip #{i}", flip(adts, rng, 1)))
    for i in range(SINGLE_FLIPS // 3):
        cases.append(Case("bit flips", f"ADIF single flip #{i}", flip(adif, rng, 1)))
        cases.append(Case("bit flips", f"raw single flip #{i}", flip(raw, rng, 1), raw_opts))
    for i in range(MANY_FLIP_FILES):
        cases.append(Case("bit flips", f"ADTS {FLIPS_PER_FILE} flips #{i}",
                          flip(adts, rng, FLIPS_PER_FILE)))
        cases.append(Case("bit flips", f"raw {FLIPS_PER_FILE} flips #{i}",
                          flip(raw, rng, FLIPS_PER_FILE), raw_opts))
    return cases


def random_cases():
    rng = random.Random(SEED + 1)
    prefixes = {"plain": b"", "ADTS sync": b"\xff\xf1", "MPEG-2 sync": b"\xff\xf9",
                "ADIF": b"ADIF", "ID3": b"ID3\x03\x00\x00\x00\x00\x02\x00"}
    cases = []
    for label, prefix in prefixes.items():
        for size in (0, 1, 2, 7, 9, 64, 1000, 20000):
            data = prefix + bytes(rng.randrange(256) for _ in range(size))
            cases.append(Case("random bytes", f"{label} + {size} random bytes", data))
    # Random data read as headerless streams of every object type the decoder knows.
    for ot in ("main", "lc", "ltp", "er-lc", "er-ltp", "ld"):
        for ch in ("1", "2", "6", "7", "0"):
            data = bytes(rng.randrange(256) for _ in range(6000))
            cases.append(Case("random bytes", f"raw {ot} channels {ch}", data,
                              ["--object-type", ot, "--channels", ch]))
    # Runs of one byte value.
    for value in (0x00, 0xFF, 0x55):
        cases.append(Case("random bytes", f"20000 bytes of {value:#04x}", bytes([value]) * 20000))
        cases.append(Case("random bytes", f"raw lc 20000 bytes of {value:#04x}",
                          bytes([value]) * 20000, ["--object-type", "lc"]))
    return cases


def adif_with_pce(rw, sf_index, front, side, back, lfes, body=b"\x00" * 64):
    w = rw.BitWriter()
    for c in b"ADIF":
        w.put(c, 8)
    w.put(0, 3)
    w.put(1, 1)  # bitstream_type: variable rate
    w.put(128000, 23)
    w.put(0, 4)
    rw.write_pce(w, 0, 1, sf_index, front, side, back, lfes)
    w.align()
    return w.to_bytes() + body


def header_cases(rw, adts, raw):
    s = rw.set_fields
    cases = []
    for length in (0, 7, 8, 8191):
        cases.append(Case("absurd headers", f"aac_frame_length {length} in every frame",
                          s(adts, {"aac_frame_length": length})))
        cases.append(Case("absurd headers", f"aac_frame_length {length} in frame 3",
                          s(adts, {"aac_frame_length": length}, 3)))
        cases.append(Case("absurd headers", f"aac_frame_length {length} in frame 0",
                          s(adts, {"aac_frame_length": length}, 0)))
    for index in (12, 13, 14, 15):
        cases.append(Case("absurd headers", f"sampling_frequency_index {index}",
                          s(adts, {"sampling_frequency_index": index}), expect=1,
                          message="sampling frequency index"))
        cases.append(Case("absurd headers", f"sampling_frequency_index {index} in frame 5",
                          s(adts, {"sampling_frequency_index": index}, 5)))
    cases.append(Case("absurd headers", "channel_configuration 0 without a PCE",
                      s(adts, {"channel_configuration": 0})))
    cases.append(Case("absurd headers", "channel_configuration 7 for a stereo stream",
                      s(adts, {"channel_configuration": 7})))
    cases.append(Case("absurd headers", "profile 2 (SSR)", s(adts, {"profile": 2}), expect=1,
                      message=r"unsupported object type 2 \(SSR\)"))
    cases.append(Case("absurd headers", "profile 0 (Main) over LC data", s(adts, {"profile": 0})))
    cases.append(Case("absurd headers", "profile 3 (LTP) over LC data", s(adts, {"profile": 3})))
    cases.append(Case("absurd headers", "three raw data blocks per frame",
                      s(adts, {"number_of_raw_data_blocks_in_frame": 3})))
    cases.append(Case("absurd headers", "layer 3", s(adts, {"layer": 3})))
    big = [1] * 15
    cases.append(Case("absurd headers", "ADIF PCE of 123 channels",
                      adif_with_pce(rw, 4, big, big, big, 3, raw[:4000])))
    cases.append(Case("absurd headers", "ADIF PCE without channels",
                      adif_with_pce(rw, 4, [], [], [], 0, raw[:4000])))
    cases.append(Case("absurd headers", "ADIF PCE sampling_frequency_index 15",
                      adif_with_pce(rw, 15, [1], [], [], 0, raw[:4000]), expect=1,
                      message="sampling frequency index"))
    tag = b"ID3\x03\x00\x00" + bytes([0x7F, 0x7F, 0x7F, 0x7F])
    cases.append(Case("absurd headers", "ID3v2 size past the end of the file", tag + adts,
                      expect=1))
    cases.append(Case("absurd headers", "ID3v2 tag and nothing else",
                      rw.make_id3v2(padding=100), expect=1))
    return cases


def main():
    args = common.parse_args(__doc__)
    common.require_ffmpeg()
    make_fixtures, rw = common.fixture_tools()
    path = make_fixtures.ensure(["robust_stereo"], args.fixtures, (), args.jobs)["robust_stereo"]
    with open(path, "rb") as f:
        adts = f.read()
    adif = rw.make_adif(adts)
    raw = b"".join(rw.raw_blocks(adts))
    rate = 44100

    cases = (truncation_cases(rw, adts, adif, raw, rate) + every_cut_cases(rw, adts, adif, raw, rate)
             + bit_flip_cases(adts, adif, raw, rate)
             + random_cases() + header_cases(rw, adts, raw))
    results = common.Results("bad input")
    work = tempfile.mkdtemp(prefix="bad-input-", dir=args.fixtures)
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            outcomes = list(pool.map(lambda ic: check_case(args, work, ic[1], ic[0]),
                                     enumerate(cases)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    groups = {}
    for case, problems in zip(cases, outcomes):
        groups.setdefault(case.group, [0, 0])[0 if not problems else 1] += 1
        results.check(not problems, f"{case.group}: {case.name}", "; ".join(problems))
    for group, (ok, bad) in groups.items():
        print(f"  {group}: {ok} passed, {bad} failed")
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
