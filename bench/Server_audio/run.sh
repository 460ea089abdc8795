#!/usr/bin/env bash
# The audio ring per 608-byte packet (write and read) beside two memcpy calls of the same size.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_server_audio" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
ring = runs["BM_RingPacketRoundTrip"]["ns_per_packet"] * 1e9
floor = runs["BM_MemcpyFloor"]["ns_per_packet"] * 1e9
print("%-44s %8.1f ns  (memcpy in and out %.1f ns, ratio %.2f)" % ("audio ring, 608-byte packet in and out", ring, floor, ring / floor))
summary.add("audio ring, 608-byte packet in and out", "%.1f ns" % ring, "%.1f ns memcpy" % floor, ring / floor)
PY
