#!/usr/bin/env python3
"""ossel-decode's command line: exit statuses and messages, the WAV formats it writes
(16/24/32-bit integer, float, extensible headers with channel masks, standard output),
default output names, and how it reports a failed frame and goes on."""

import os
import shutil
import sys
import tempfile

import common

FRAME_LENGTH = 1024


def usage_cases(f, work):
    """(name, arguments, exit status, text expected in stderr (stdout for status 0),
    whether the usage text follows)."""
    missing = os.path.join(work, "missing.aac")
    return [
        ("no arguments", [], 2, "no input file", True),
        ("unknown option", ["--bogus", f], 2, "unknown option '--bogus'", True),
        ("unknown sample format", ["-f", "s8", f], 2, "unknown sample format 's8'", True),
        ("-o without a file name", [f, "-o"], 2, "-o needs a file name", True),
        ("-f without a format", [f, "-f"], 2, "-f needs a format", True),
        ("sample rate not a number", ["--sample-rate", "fast", f], 2, "--sample-rate", True),
        ("sample rate 0", ["--sample-rate", "0", f], 2, "--sample-rate", True),
        ("object type unknown name", ["--object-type", "usac", f], 2, "--object-type", True),
        ("object type above 255", ["--object-type", "256", f], 2, "--object-type", True),
        ("channels above 15", ["--channels", "16", f], 2, "--channels", True),
        ("two inputs", [f, f], 2, "more than one input file", True),
        ("input missing", [missing], 2, "cannot read " + missing, False),
        ("input is a directory", [work], 2, "cannot read " + work, False),
        ("output directory missing", ["-o", os.path.join(work, "no", "x.wav"), f], 2,
         "cannot write", False),
        ("output is a directory", ["-o", work, f], 2, "cannot write", False),
        ("-h", ["-h"], 0, "usage: ossel-decode", False),
        ("--help", ["--help"], 0, "--info prints", False),
    ]


def check_usage(args, results, f, work):
    for name, argv, status, text, shows_usage in usage_cases(f, work):
        r = common.run_decoder(args.decoder, argv)
        where = r.stdout.decode(errors="replace") if status == 0 else r.stderr
        ok = r.returncode == status and text in where and (not shows_usage or "usage:" in where)
        results.check(ok, f"usage: {name}",
                      f"status {r.returncode} (want {status}), output {where.strip()[:300]!r}")


def check_unsupported(args, results, rw, adts, raw, work):
    ssr = common.derived(work, "ssr.aac", lambda: rw.set_fields(adts, {"profile": 2}))
    rawf = common.derived(work, "raw.aac", lambda: raw)
    cases = [
        ("SSR ADTS stream", [ssr], "unsupported object type 2 (SSR)"),
        ("SSR headerless stream", ["--object-type", "2", rawf], "unsupported object type 2 (SSR)"),
        ("object type 4", ["--object-type", "4", rawf], "unsupported object type 4"),
        ("SSR --info", ["--info", ssr], "unsupported object type 2 (SSR)"),
    ]
    for name, argv, text in cases:
        out = os.path.join(work, "unsupported.wav")
        extra = [] if "--info" in argv else ["-o", out]
        r = common.run_decoder(args.decoder, extra + argv)
        results.check(r.returncode == 1 and text in r.stderr, f"unsupported: {name}",
                      f"status {r.returncode}, stderr {r.stderr.strip()!r}")
        if "--info" in argv:
            results.check("object_type: SSR" in r.stdout.decode(), f"unsupported: {name} names it",
                          r.stdout.decode())
        else:
            results.check(not os.path.exists(out), f"unsupported: {name} writes no file", out)


def decode_to(args, src, fmt, out, extra=()):
    r = common.run_decoder(args.decoder, ["-q", "-f", fmt, "-o", out] + list(extra) + [src])
    return r, (common.read_wav(out) if r.returncode == 0 else None)


def check_formats(args, results, paths, work):
    """Header fields of each sample format and layout, and the same audio in each."""
    # (fixture, channels, extensible mask or None for a plain header)
    layouts = [("forms_mono", 1, None), ("forms_stereo", 2, None), ("surround_3.0", 3, 0x7),
               ("surround_5.1", 6, 0x3F), ("surround_7.1", 8, 0xFF), ("surround_6.1", 7, 0)]
    formats = [("s16", 16, 1), ("s24", 24, 1), ("s32", 32, 1), ("f32", 32, 3)]
    for name, channels, mask in layouts:
        decoded = {}
        for fmt, bits, kind in formats:
            case = f"format: {name} {fmt}"
            out = os.path.join(work, f"{name}.{fmt}.wav")
            r, w = decode_to(args, paths[name], fmt, out)
            if not results.check(w is not None, case, f"status {r.returncode}: {r.stderr}"):
                continue
            want_tag = 0xFFFE if mask is not None else kind
            wrong = []
            if w.problems:
                wrong.append(f"problems {w.problems}")
            if (w.format_tag, w.channels, w.bits, w.sample_format) != (want_tag, channels, bits,
                                                                       kind):
                wrong.append(f"tag {w.format_tag:#x} channels {w.channels} bits {w.bits} "
                             f"kind {w.sample_format}")
            if mask is not None and (w.channel_mask != mask or w.valid_bits != bits):
                wrong.append(f"mask {w.channel_mask:#x} (want {mask:#x}) valid bits {w.valid_bits}")
            if kind == 3 and w.fact_frames is None:
                wrong.append("float file without a fact chunk")
            results.check(not wrong, case, "; ".join(wrong))
            decoded[fmt] = (w, bits, kind)
        if len(decoded) != len(formats):
            continue
        # The same audio at each resolution: every format within its rounding of s16.
        s16 = common.ints(decoded["s16"][0].data, 16)
        for fmt, (w, bits, kind) in decoded.items():
            if fmt == "s16":
                continue
            if kind == 3:
                values = [x * 32768 for x in common.to_floats(w.data, 32, 3)]
            else:
                values = [x / (1 << (bits - 16)) for x in common.ints(w.data, bits)]
            worst = max((abs(a - b) for a, b in zip(values, s16)), default=0)
            results.check(len(values) == len(s16) and worst <= 0.51,
                          f"format: {name} {fmt} matches s16",
                          f"{len(values)} vs {len(s16)} samples, largest difference {worst}")


def check_outputs(args, results, paths, work):
    src = paths["forms_stereo"]
    ref = os.path.join(work, "ref.wav")
    decode_to(args, src, "s16", ref)
    with open(ref, "rb") as f:
        ref_bytes = f.read()
    # Standard output through a pipe, and standard input.
    for name, argv, stdin in [("-o - (pipe)", ["-q", "-o", "-", src], None),
                              ("input - (pipe)", ["-q", "-o", "-", "-"], open(src, "rb").read())]:
        r = common.run_decoder(args.decoder, argv, stdin=stdin)
        results.check(r.returncode == 0 and r.stdout == ref_bytes, f"output: {name}",
                      f"status {r.returncode}, {len(r.stdout)} bytes vs {len(ref_bytes)}")
    # A pipe whose data outgrows what the writer holds (64 MiB): the same data, behind a header
    # whose sizes read unknown (0xFFFFFFFF); the file keeps its exact sizes.
    hold = 64 << 20
    data_offset = ref_bytes.index(b"data") + 8
    repeats = hold // (len(ref_bytes) - data_offset) + 2
    long_src = os.path.join(work, "long.aac")
    with open(long_src, "wb") as f:
        f.write(open(src, "rb").read() * repeats)
    long_file = os.path.join(work, "long.wav")
    r_file = common.run_decoder(args.decoder, ["-q", "-o", long_file, long_src])
    r_pipe = common.run_decoder(args.decoder, ["-q", "-o", "-", long_src])
    file_bytes = open(long_file, "rb").read() if r_file.returncode == 0 else b""
    pipe = r_pipe.stdout
    sizes = (pipe[4:8], pipe[data_offset - 4:data_offset]) if len(pipe) > data_offset else ()
    results.check(r_file.returncode == 0 and r_pipe.returncode == 0 and
                  len(file_bytes) - data_offset > hold and
                  pipe[data_offset:] == file_bytes[data_offset:] and
                  pipe[8:data_offset - 4] == file_bytes[8:data_offset - 4] and
                  sizes == (b"\xff\xff\xff\xff", b"\xff\xff\xff\xff"),
                  "output: a long pipe streams behind a header of unknown sizes",
                  f"status {r_file.returncode}/{r_pipe.returncode}, {len(pipe)} bytes vs "
                  f"{len(file_bytes)}, sizes {sizes}")
    # Default output names.
    for given, expected in [("song.aac", "song.wav"), ("song", "song.wav"),
                            ("dir.v2/song", "dir.v2/song.wav"), ("a.b.adts", "a.b.wav")]:
        target = os.path.join(work, "names", given)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(src, target)
        r = common.run_decoder(args.decoder, ["-q", target])
        out = os.path.join(work, "names", expected)
        results.check(r.returncode == 0 and os.path.exists(out), f"output: default name of {given}",
                      f"status {r.returncode}, {out} missing: {r.stderr}")
    victim = os.path.join(work, "names", "keep.wav")
    shutil.copyfile(src, victim)
    r = common.run_decoder(args.decoder, ["-q", victim])
    with open(victim, "rb") as f:
        intact = f.read() == open(src, "rb").read()
    results.check(r.returncode == 2 and intact, "output: never overwrites the input",
                  f"status {r.returncode}")
    # Odd data size (mono, packed 24-bit): padded chunk, sizes still right.
    r, w = decode_to(args, paths["forms_mono"], "s24", os.path.join(work, "odd.wav"))
    results.check(w is not None and not w.problems, "output: mono s24 chunk sizes",
                  f"{w.problems if w else r.stderr}")


def check_frame_errors(args, results, rw, adts, raw, work):
    """A frame that fails is named; ADTS goes on at the next header, raw stops."""
    frames = rw.parse_adts(adts)
    offsets = [0]
    for fr in frames:
        offsets.append(offsets[-1] + fr.fields["aac_frame_length"])
    bad = 10

    def with_coupling(blocks, index):
        # The block's first element becomes a coupling channel element (id 2), which
        # the decoder refuses.
        b = bytearray(blocks[index])
        b[0] = (b[0] & 0x1F) | (2 << 5)
        return bytes(b)

    blocks = [fr.payload_bytes() for fr in frames]
    broken_block = with_coupling(blocks, bad)
    adts_broken = bytearray(adts)
    header = offsets[bad + 1] - offsets[bad] - len(blocks[bad])
    adts_broken[offsets[bad] + header:offsets[bad + 1]] = broken_block
    raw_broken = b"".join(blocks[:bad] + [broken_block] + blocks[bad + 1:])
    raw_offset = sum(len(b) for b in blocks[:bad])
    message = "Channel coupling not yet implemented"
    # Zeros between two frames (after the first few, from which the decoder tells the
    # header layout): the decoder's syncword search steps over them.
    padded = adts[:offsets[20]] + bytes(300) + adts[offsets[20]:]
    long_gap = adts[:offsets[20]] + bytes(3 << 20) + adts[offsets[20]:]
    tag_size = 5 << 19
    long_tag = (b"ID3\x03\x00\x00" + bytes((tag_size >> s) & 0x7F for s in (21, 14, 7, 0))
                + bytes(tag_size))
    cases = [
        ("ADTS frame fails, decoding goes on", bytes(adts_broken), [], 1,
         f"frame {bad} at byte {offsets[bad]}: {message}", len(frames) - 2),
        ("raw frame fails, decoding stops", raw_broken,
         ["--sample-rate", "44100", "--object-type", "1"], 1,
         f"frame {bad} at byte {raw_offset}: {message}", bad - 1),
        ("ADTS with zeros between frames", padded, [], 0, "", len(frames) - 1),
        # The input is read in blocks of 1 MB: a gap longer than a few blocks, and a
        # leading tag longer than a block, are crossed like short ones.
        ("ADTS with 3 MB of zeros between frames", long_gap, [], 1,
         f"frame 20 at byte {offsets[20]}: Unable to find ADTS syncword", len(frames) - 1),
        ("ID3v2 tag of 2.5 MB", long_tag + adts, [], 0, "", len(frames) - 1),
    ]
    ref_wav = os.path.join(work, "frames_ref.wav")
    _, ref = decode_to(args, common.derived(work, "frames_ref.aac", lambda: adts), "s16", ref_wav)
    for i, (name, data, opts, status, text, frames_out) in enumerate(cases):
        src = common.derived(work, f"frames{i}.aac", lambda: data)
        out = os.path.join(work, f"frames{i}.wav")
        r, _ = decode_to(args, src, "s16", out, opts)
        w = common.read_wav(out) if os.path.exists(out) else None
        got = w.frames // FRAME_LENGTH if w else None
        # One message for the failed frame (none when nothing fails), whatever it skips.
        errors = [line for line in r.stderr.splitlines() if line.startswith("frame ")]
        results.check(r.returncode == status and text in r.stderr and got == frames_out
                      and len(errors) == (1 if text else 0),
                      f"frame errors: {name}",
                      f"status {r.returncode}, {got} frames of output (want {frames_out}), "
                      f"stderr {r.stderr.strip()!r}")
        if ref and w and name.startswith("ADTS frame fails"):
            # Everything before the bad frame is the same as in the intact stream.
            n = (bad - 1) * FRAME_LENGTH * w.block_align
            results.check(w.data[:n] == ref.data[:n], f"frame errors: {name}, audio before it",
                          "differs")


def check_he_aac(args, results, rw, paths, work):
    """HE-AAC: output at twice the core rate, a mono core as two equal channels, the
    headerless form through --object-type 5 (or he-aac) at the core's rate decoding to the
    same samples, and --info naming the profile."""
    mono, stereo = paths["he_mono_22050_24k_voice"], paths["he_stereo_44100_48k_mix"]
    out = os.path.join(work, "he_mono.wav")
    r = common.run_decoder(args.decoder, ["-q", "-o", out, mono])
    w = common.read_wav(out) if r.returncode == 0 else None
    results.check(w is not None and (w.channels, w.sample_rate) == (2, 22050),
                  "HE-AAC mono: two channels at twice the core rate",
                  f"status {r.returncode}, {w and (w.channels, w.sample_rate)}")
    if w:
        # 16-bit samples, two channels: bytes 0-1 left, 2-3 right.
        equal = w.data[0::4] == w.data[2::4] and w.data[1::4] == w.data[3::4]
        results.check(equal, "HE-AAC mono: the two channels are equal", "they differ")
    with open(mono, "rb") as f:
        raw = b"".join(rw.raw_blocks(f.read()))
    rawf = common.derived(work, "he_mono.raw", lambda: raw)
    for name in ("5", "he-aac"):
        out_raw = os.path.join(work, f"he_mono_raw_{name}.wav")
        r = common.run_decoder(args.decoder, ["-q", "--object-type", name, "--sample-rate",
                                              "11025", "--channels", "1", "-o", out_raw, rawf])
        wr = common.read_wav(out_raw) if r.returncode == 0 else None
        results.check(wr is not None and w is not None and wr.data == w.data
                      and wr.sample_rate == 22050,
                      f"HE-AAC headerless, --object-type {name}: the ADTS stream's samples",
                      f"status {r.returncode} {r.stderr.strip()[:200]}")
    cases = [
        ("ADTS stereo", [stereo], {"profile": "HE-AAC", "sample_rate": "44100",
                                   "channels": "2", "object_type": "LC"}),
        ("ADTS mono", [mono], {"profile": "HE-AAC", "sample_rate": "22050", "channels": "2"}),
        ("headerless, object type 29", ["--object-type", "29", "--sample-rate", "11025",
                                        "--channels", "1", rawf],
         {"object_type": "HE-AAC v2", "sample_rate": "22050"}),
        ("LC", [paths["forms_stereo"]], {"profile": "LC", "sample_rate": "44100"}),
    ]
    for name, argv, want in cases:
        values, r = common.info(args.decoder, argv[-1], argv[:-1])
        got = {k: values.get(k) for k in want}
        results.check(got == want, f"--info of HE-AAC: {name}", f"{got}, want {want}")


def main():
    args = common.parse_args(__doc__)
    common.require_ffmpeg()
    make_fixtures, rw = common.fixture_tools()
    names = ["forms_stereo", "forms_mono", "surround_3.0", "surround_5.1", "surround_7.1",
             "surround_6.1", "robust_stereo", "he_mono_22050_24k_voice",
             "he_stereo_44100_48k_mix"]
    paths = make_fixtures.ensure(names, args.fixtures, (), args.jobs)
    with open(paths["robust_stereo"], "rb") as f:
        adts = f.read()
    raw = b"".join(rw.raw_blocks(adts))
    results = common.Results("command line")
    work = tempfile.mkdtemp(prefix="cli-", dir=args.fixtures)
    try:
        check_usage(args, results, paths["forms_stereo"], work)
        check_unsupported(args, results, rw, adts, raw, work)
        check_formats(args, results, paths, work)
        check_outputs(args, results, paths, work)
        check_frame_errors(args, results, rw, adts, raw, work)
        check_he_aac(args, results, rw, paths, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
