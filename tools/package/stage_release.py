#!/usr/bin/env python3
"""Puts the release archive's files into a folder of their own and zips it; also writes
every licence text into one file, which the installer shows.

The manifest (written by cmake/package.cmake) has one line per file,
KIND|SOURCE|PATH[|TITLE]: PATH is the file's place in the archive; KIND is
  file     copied as it is
  text     copied with CR LF line ends, for Windows' editors
  licence  as text, and appended to the combined licence file under TITLE
"""

import argparse
import os
import shutil
import subprocess
import sys

BOM = b"\xef\xbb\xbf"


def crlf(data):
    """The text with CR LF line ends (and an ending one), without a UTF-8 BOM."""
    if data.startswith(BOM):
        data = data[len(BOM):]
    lines = data.replace(b"\r\n", b"\n").split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join(line + b"\r\n" for line in lines)


def read_manifest(path):
    entries = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            parts = line.split("|")
            if parts[0] not in ("file", "text", "licence") or len(parts) < 3 or (
                    parts[0] == "licence") != (len(parts) == 4) or len(parts) > 4:
                sys.exit(f"{path}:{number}: not KIND|SOURCE|PATH[|TITLE]: {line}")
            entries.append(parts)
    return entries


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--manifest", required=True)
    p.add_argument("--stage", required=True, help="the folder the archive holds (remade)")
    p.add_argument("--licences", required=True, help="the combined licence file to write")
    p.add_argument("--heading", required=True, help="first line of the combined file")
    p.add_argument("--zip", help="the archive to write")
    p.add_argument("--zip-program", default="zip")
    args = p.parse_args()

    entries = read_manifest(args.manifest)
    shutil.rmtree(args.stage, ignore_errors=True)
    combined = [crlf(f"{args.heading}\n\nin_ossel.dll contains the following, linked in "
                     "statically; README.txt of the release archive says where their "
                     "sources are.\n".encode())]
    for kind, source, path, *title in entries:
        with open(source, "rb") as f:
            data = f.read()
        target = os.path.join(args.stage, *path.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data if kind == "file" else crlf(data))
        shutil.copymode(source, target)
        if kind == "licence":
            rule = "=" * 60
            combined.append(crlf(f"\n{rule}\n{title[0]}\n{rule}\n\n".encode()) + crlf(data))

    os.makedirs(os.path.dirname(os.path.abspath(args.licences)), exist_ok=True)
    with open(args.licences, "wb") as f:
        f.write(BOM + b"".join(combined))

    if args.zip:
        parent, name = os.path.split(os.path.abspath(args.stage))
        partial = os.path.abspath(args.zip) + ".partial"
        if os.path.exists(partial):
            os.remove(partial)
        # -X: no extra attributes (owner, times beyond the DOS one); paths begin with the
        # folder's name.
        subprocess.run([args.zip_program, "-q", "-r", "-X", partial, name], cwd=parent,
                       check=True)
        os.replace(partial, args.zip)


if __name__ == "__main__":
    main()
