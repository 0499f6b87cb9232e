#!/usr/bin/env bash
# Time per call of the synthesis transforms (512-point FFT, 2048- and 256-point inverse MDCT,
# the inverse filter bank for long and eight-short frames; /1 the AVX forms, /0 the SSE
# ones), from the native build.
#   tests/bench/bench_dsp.sh [BUILD_DIR]   (default build/native)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="${1:-build/native}/bin/bench_dsp"
if [ ! -x "$bin" ]; then
  echo "bench: no $bin (build it first)" >&2
  exit 1
fi
"$bin" --benchmark_min_time=0.2 --benchmark_format=console 2>/dev/null | sed 's/^/bench: /'
