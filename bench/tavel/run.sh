#!/usr/bin/env bash
# Runs the messaging benchmarks and prints each send-with-reply beside the raw socket round trip
# of the same bytes as a ratio.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_tavel" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
for size in ("16", "65536"):
    a = f"BM_TavelSendWithReply/{size}/real_time"
    b = f"BM_RawUnixSocketRoundTrip/{size}/real_time"
    if a in runs and b in runs:
        what = f"send-with-reply vs raw round trip, {size}-byte data"
        print(f"{what}: {runs[a] / 1000:.1f} us vs {runs[b] / 1000:.1f} us, ratio {runs[a] / runs[b]:.2f}")
        summary.add(what, f"{runs[a] / 1000:.1f} us", f"{runs[b] / 1000:.1f} us raw socket", runs[a] / runs[b])
PY
