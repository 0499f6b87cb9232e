#!/usr/bin/env python3
"""Stream forms: every rewrite of an ADTS fixture (MPEG-2 and MPEG-4 headers with and
without the emphasis field, with and without CRC, ADIF with one or several PCEs,
headerless raw blocks, a leading ID3v2 tag) must decode to exactly the samples of the
original, and ossel-decode --info must name its header type and layout."""

import os
import sys

import common

# (base fixture, sampling rate, channel configuration).
BASES = {
    "forms_stereo": (44100, 2),
    "forms_mono": (22050, 1),
    "forms_5.1": (48000, 6),
    "forms_mpeg2": (44100, 2),
}

# Output position i of a configuration's speaker-ordered WAV holds element channel
# SPEAKER_ORDER[config][i]; files in element order (ADIF) are compared through it.
SPEAKER_ORDER = {1: [0], 2: [0, 1], 6: [1, 2, 0, 5, 3, 4]}


def forms(rw, base, rate, config):
    """(form, bytes maker, ossel-decode options, expected --info values, element order)."""
    mpeg2_base = base == "forms_mpeg2"
    adts = {"header": "ADTS"}
    m4 = dict(adts, mpeg_version="MPEG-4")
    m2 = dict(adts, mpeg_version="MPEG-2", layout="MPEG-2")
    raw_opts = ["--sample-rate", str(rate), "--object-type", "1"]
    if config > 2:
        raw_opts += ["--channels", str(config)]
    ident = lambda d: d  # noqa: E731
    table = [
        ("original", ident, [], dict(m2 if mpeg2_base else m4, crc="no",
                                     **({} if mpeg2_base else {"layout": "without emphasis"})),
         False),
        ("mpeg4-crc", lambda d: rw.rewrite_adts(d, crc=True), [],
         dict(m4, layout="without emphasis", crc="yes"), False),
        ("mpeg4-emphasis", lambda d: rw.rewrite_adts(d, emphasis=True), [],
         dict(m4, layout="with emphasis", crc="no"), False),
        ("mpeg4-emphasis-crc", lambda d: rw.rewrite_adts(d, emphasis=True, crc=True), [],
         dict(m4, layout="with emphasis", crc="yes"), False),
        ("mpeg2", lambda d: rw.rewrite_adts(d, mpeg2=True), [], dict(m2, crc="no"), False),
        ("mpeg2-crc", lambda d: rw.rewrite_adts(d, mpeg2=True, crc=True), [],
         dict(m2, crc="yes"), False),
        ("adif", lambda d: rw.make_adif(d), [],
         {"header": "ADIF", "adif_bitstream_type": "variable"}, True),
        ("adif-constant-rate", lambda d: rw.make_adif(d, bitstream_type=0), [],
         {"header": "ADIF", "adif_bitstream_type": "constant"}, True),
        ("adif-3-pces", lambda d: rw.make_adif(d, pces=3), [], {"header": "ADIF"}, True),
        ("raw", lambda d: b"".join(rw.raw_blocks(d)), raw_opts, {"header": "RAW"}, False),
        ("id3v23", lambda d: rw.make_id3v2() + d, [],
         dict(m2 if mpeg2_base else m4, id3v2_tag=f"{len(rw.make_id3v2())} bytes"), False),
        ("id3v24-footer-emphasis-crc",
         lambda d: rw.make_id3v2(v24_footer=True) + rw.rewrite_adts(d, emphasis=True, crc=True),
         [], dict(m4, layout="with emphasis", crc="yes",
                  id3v2_tag=f"{len(rw.make_id3v2(v24_footer=True))} bytes"), False),
        ("id3-adif", lambda d: rw.make_id3v2(padding=300) + rw.make_adif(d, pces=2), [],
         {"header": "ADIF"}, True),
        ("id3-raw", lambda d: rw.make_id3v2() + b"".join(rw.raw_blocks(d)), raw_opts,
         {"header": "RAW"}, False),
    ]
    if mpeg2_base:
        # The MPEG-2 original rewritten the other way round.
        table += [
            ("to-mpeg4", lambda d: rw.rewrite_adts(d), [],
             dict(m4, layout="without emphasis"), False),
            ("to-mpeg4-emphasis", lambda d: rw.rewrite_adts(d, emphasis=True), [],
             dict(m4, layout="with emphasis"), False),
        ]
    return table


def reorder(data, channels, order, width=2):
    """Interleaved frames with output channel i taken from input channel order[i]."""
    frame = channels * width
    out = bytearray(len(data))
    for pos in range(0, len(data) - frame + 1, frame):
        for i, c in enumerate(order):
            out[pos + i * width:pos + (i + 1) * width] = data[pos + c * width:pos + (c + 1) * width]
    return bytes(out)


def main():
    args = common.parse_args(__doc__)
    common.require_ffmpeg()
    make_fixtures, rw = common.fixture_tools()
    paths = make_fixtures.ensure(list(BASES), args.fixtures, (), args.jobs)
    out_dir = os.path.join(args.fixtures, "forms")
    os.makedirs(out_dir, exist_ok=True)
    results = common.Results("stream forms")

    for base, (rate, config) in BASES.items():
        with open(paths[base], "rb") as f:
            original = f.read()
        ref_wav = os.path.join(out_dir, base + ".original.wav")
        r = common.run_decoder(args.decoder, ["-q", "-o", ref_wav, paths[base]])
        if not results.check(r.returncode == 0, f"{base} original decodes",
                             f"exit {r.returncode}: {r.stderr.strip()}"):
            continue
        with open(ref_wav, "rb") as f:
            ref_bytes = f.read()
        ref = common.parse_wav(ref_bytes)
        ref_frames = common.info(args.decoder, paths[base])[0].get("frames")

        for form, make, opts, expected, element_order in forms(rw, base, rate, config):
            case = f"{base} {form}"
            path = common.derived(out_dir, f"{base}.{form}.aac", lambda: make(original),
                                  [paths[base]])
            wav = os.path.join(out_dir, f"{base}.{form}.wav")
            r = common.run_decoder(args.decoder, ["-q"] + opts + ["-o", wav, path])
            if not results.check(r.returncode == 0, f"{case} decodes",
                                 f"exit {r.returncode}: {r.stderr.strip()}"):
                continue
            with open(wav, "rb") as f:
                got_bytes = f.read()
            if element_order and config > 2:
                got = common.parse_wav(got_bytes)
                same = (got.channels == ref.channels and got.channel_mask == 0
                        and reorder(got.data, got.channels, SPEAKER_ORDER[config]) == ref.data)
                detail = "samples differ from the original's (in speaker order)"
            else:
                same = got_bytes == ref_bytes
                detail = (f"output differs from the original's ({len(got_bytes)} vs "
                          f"{len(ref_bytes)} bytes)")
            results.check(same, f"{case} same samples", detail)

            values, r = common.info(args.decoder, path, opts)
            want = dict(expected, sample_rate=str(rate), channels=str(ref.channels),
                        frames=ref_frames)
            wrong = {k: (values.get(k), v) for k, v in want.items() if values.get(k) != v}
            results.check(r.returncode == 0 and not wrong, f"{case} --info",
                          f"exit {r.returncode}, (got, expected): {wrong} {r.stderr.strip()}")
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
