#!/usr/bin/env bash
# Runs the serial port bridge benchmark and prints bytes per second from a terminal to the
# device through the bridge beside a raw pseudo-terminal copy.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_Server_serial" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
bridge, raw = runs["BM_PtyBridge/real_time"]["bytes_per_second"], runs["BM_RawPtyCopy/real_time"]["bytes_per_second"]
what = "terminal bytes/s through the pty bridge (1007-byte reads, one in flight) vs raw pty copy"
print("%s: %.0f vs %.0f, ratio %.1f" % (what, bridge, raw, raw / bridge))
summary.add(what, "%.0f/s" % bridge, "%.0f/s" % raw, raw / bridge)
PY
