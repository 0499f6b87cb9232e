#!/usr/bin/env python3
"""Checks that code outside decoder/ includes the decoder only through <ossel/...> and
that the public headers declare only prefixed names.

Allowed to include the internals: the decoder's own tests of its parts (tests/unit, the
transform benchmark, the frame-record, SBR payload and parametric stereo fuzz targets).
Fixture tools use <ossel/tool_syntax.h>."""
import os
import re
import sys

root = sys.argv[1]
INTERNAL_USERS = ("tests/unit/", "tests/bench/bench_dsp.cpp", "tests/fuzz/fuzz_frame_records.cpp",
                  "tests/fuzz/fuzz_sbr_payload.cpp", "tests/fuzz/fuzz_ps_data.cpp")
include = re.compile(r'^\s*#\s*include\s*[<"](decoder/[^">]+)[">]', re.M)
failures = []
for dirpath, dirnames, filenames in os.walk(root):
    dirnames[:] = [d for d in dirnames if d not in (".git", "build")]
    rel_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
    if rel_dir == "decoder" or rel_dir.startswith("decoder/"):
        continue
    for name in filenames:
        if not name.endswith((".cpp", ".h")):
            continue
        rel = f"{rel_dir}/{name}".lstrip("./")
        if rel.startswith(INTERNAL_USERS):
            continue
        with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
            for m in include.finditer(f.read()):
                failures.append(f"{rel}: includes {m.group(1)}")

# Every name a public header declares at file scope carries the prefix.
declared = re.compile(
    r"^(?:struct|enum(?:\s+class)?|constexpr\s+\w+|extern\s+const\s+\w+)\s+(\w+)|^[\w:<>*\s]+?\b(\w+)\s*\(", re.M)
include_dir = os.path.join(root, "decoder", "include", "ossel")
public_functions = []
for name in sorted(os.listdir(include_dir)):
    text = open(os.path.join(include_dir, name), encoding="utf-8").read()
    text = re.sub(r"//[^\n]*", "", text)
    depth = 0
    top = []
    for line in text.splitlines():
        if depth == 0:
            top.append(line)
        depth += line.count("{") - line.count("}")
    for m in declared.finditer("\n".join(top)):
        ident = m.group(1) or m.group(2)
        if not re.match(r"(ossel_|Ossel|OSSEL_)", ident):
            failures.append(f"decoder/include/ossel/{name}: unprefixed public name {ident}")
        if m.group(2):
            public_functions.append((name, ident))

# The library is built for a 16-byte aligned stack on 32-bit x86, and Windows callers keep
# only 4 bytes: every public function is defined with OSSEL_ENTRY_POINT, which realigns.
sources = ""
for dirpath, dirnames, filenames in os.walk(os.path.join(root, "decoder")):
    for name in filenames:
        if name.endswith(".cpp"):
            with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                sources += f.read()
for header, ident in public_functions:
    if not re.search(r"^OSSEL_ENTRY_POINT\b[^;{}]*?\b" + ident + r"\s*\(", sources, re.M):
        failures.append(f"decoder/include/ossel/{header}: {ident} is not defined with OSSEL_ENTRY_POINT")

for f in failures:
    print(f)
print(f"{len(failures)} problem(s)")
sys.exit(1 if failures else 0)
