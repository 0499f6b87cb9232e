#!/usr/bin/env python3
"""Tags around the audio (the table of tools/fixtures/tag_cases.py): ossel-decode skips
exactly the leading ID3v2 tags of every case, so that a tagged file decodes to the same
samples as the file without its tags, and --info gives the tags' size; trailing APE and
ID3v1 tags whose bytes look like ADTS frames end the stream quietly."""

import os
import sys

import common

BASE = "forms_stereo"


def decode(decoder, path, wav):
    """ossel-decode's result and its WAV file's bytes (empty when it wrote none)."""
    if os.path.exists(wav):
        os.remove(wav)
    r = common.run_decoder(decoder, ["-q", "-o", wav, path])
    if not os.path.exists(wav):
        return r, b""
    with open(wav, "rb") as f:
        return r, f.read()


def main():
    args = common.parse_args(__doc__)
    common.require_ffmpeg()
    make_fixtures, _ = common.fixture_tools()
    import tag_cases  # noqa: E402  (found through --tools)
    paths = make_fixtures.ensure([BASE], args.fixtures, (), args.jobs)
    out_dir = os.path.join(args.fixtures, "tags")
    os.makedirs(out_dir, exist_ok=True)
    results = common.Results("tags")
    with open(paths[BASE], "rb") as f:
        original = f.read()

    def run(name, data):
        path = common.derived(out_dir, f"{name}.aac", lambda: data, [paths[BASE]])
        r, out = decode(args.decoder, path, os.path.join(out_dir, f"{name}.wav"))
        return path, r, out

    _, r, reference = run("untagged", original)
    if not results.check(r.returncode == 0, "untagged original decodes", r.stderr.strip()):
        return results.finish()

    for name, prefix, tag_bytes in tag_cases.leading_cases():
        # The same file without the bytes every reader takes for tags.
        _, r_plain, plain = run(f"{name}.untagged", prefix[tag_bytes:] + original)
        path, r, got = run(f"leading.{name}", prefix + original)
        results.check(r.returncode == r_plain.returncode and got == plain,
                      f"{name}: decodes as the file without its {tag_bytes} tag bytes",
                      f"exit {r.returncode} vs {r_plain.returncode}, {len(got)} vs "
                      f"{len(plain)} bytes: {r.stderr.strip()}")
        if prefix[tag_bytes:] == b"":
            results.check(got == reference, f"{name}: same samples as the untagged file",
                          f"{len(got)} vs {len(reference)} bytes")
        values, r = common.info(args.decoder, path)
        want = f"{tag_bytes} bytes" if tag_bytes else None
        results.check(values.get("id3v2_tag") == want, f"{name}: --info id3v2_tag",
                      f"got {values.get('id3v2_tag')!r}, expected {want!r}")

    for name, suffix in tag_cases.trailing_cases():
        _, r, got = run(f"trailing.{name}", original + suffix)
        results.check(r.returncode == 0 and r.stderr.strip() == "" and got == reference,
                      f"{name}: ends quietly with the untagged file's samples",
                      f"exit {r.returncode}, {len(got)} vs {len(reference)} bytes: "
                      f"{r.stderr.strip()}")
    prefix, footer = tag_cases.overlapping_ape_case()
    _, r, got = run("overlapping_ape", prefix + original + footer)
    # The footer's bytes are then data without a frame, which ossel-decode reports.
    results.check(got == reference and f"at byte {len(prefix + original)}:" in r.stderr,
                  "APE size reaching into the leading tag: no tag, the audio is kept",
                  f"exit {r.returncode}, {len(got)} vs {len(reference)} bytes: "
                  f"{r.stderr.strip()}")
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
