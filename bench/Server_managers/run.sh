#!/usr/bin/env bash
# Runs the device benchmarks and prints each beside its floor: saving and loading 1,000 devices
# beside a plain write and read of the same file, an inquiry result among 10,000 known devices
# beside a bare hash look-up, and a defaults look-up beside stepping a prepared SELECT.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_Server_managers" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale
for name, floor, what in [
    ("BM_SaveDevices", "BM_PlainWrite", "save 1,000 devices (%d-byte file) vs plain write" % runs["BM_SaveDevices"].get("bytes", 0)),
    ("BM_LoadDevices", "BM_PlainRead", "load 1,000 devices vs plain read of the file"),
    ("BM_DeviceFound", "BM_IndexLookup", "deviceFound among 10,000 devices vs hash look-up"),
    ("BM_DefaultsLookup", "BM_PreparedSelect", "defaults look-up vs prepared SELECT"),
]:
    a, f = ns(runs[name]), ns(runs[floor])
    print("%s: %.1f us vs %.1f us, ratio %.1f" % (what, a / 1e3, f / 1e3, a / f))
    summary.add(what, "%.1f us" % (a / 1e3), "%.1f us" % (f / 1e3), a / f)
PY
