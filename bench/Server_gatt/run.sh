#!/usr/bin/env bash
# Runs the GATT cache benchmark and prints it beside its floor: a discovery of 50 cached services
# answered from the cache beside a deep copy of the same tree.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_Server_gatt" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale
what = "cache-hit discovery of 50 services vs deep copy of the tree"
a, f = ns(runs["BM_CachedDiscovery"]), ns(runs["BM_DeepCopy"])
print("%s: %.1f us vs %.1f us, ratio %.1f" % (what, a / 1e3, f / 1e3, a / f))
summary.add(what, "%.1f us" % (a / 1e3), "%.1f us" % (f / 1e3), a / f)
PY
