#!/usr/bin/env bash
# Runs the SDP server benchmark: every continued response of a ServiceSearchAttribute over all
# records in 256-byte PDUs beside one single-pass encode of the same attribute lists.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_stack_profiles" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
c, s = runs["BM_ContinuedServiceSearchAttribute"], runs["BM_SinglePassEncode"]
what = "SDP ServiceSearchAttribute, %d PDUs of 256 bytes vs one-pass encode (%d bytes)" % (c["pdus"], s["bytes"])
print("%s: %.1f us vs %.1f us, ratio %.1f" % (what, c["real_time"] / 1e3, s["real_time"] / 1e3, c["real_time"] / s["real_time"]))
summary.add(what, "%.1f us" % (c["real_time"] / 1e3), "%.1f us" % (s["real_time"] / 1e3), c["real_time"] / s["real_time"])
PY
