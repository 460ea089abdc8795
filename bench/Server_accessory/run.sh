#!/usr/bin/env bash
# Runs the accessory events benchmark and prints it beside its floor: 100 accessory events to
# 10 client processes (1,000 deliveries) beside 1,000 bare callback-manager posts.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_Server_accessory" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ms(b):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1e3}[b.get("time_unit", "ns")]
    return b["real_time"] * scale
what = "100 accessory events to 10 client processes vs 1,000 bare callback-manager posts"
a, f = ms(runs["BM_AccessoryEvents"]), ms(runs["BM_BareCallbackMgrPosts"])
print("%s: %.2f ms vs %.2f ms, ratio %.1f" % (what, a, f, a / f))
summary.add(what, "%.2f ms" % a, "%.2f ms" % f, a / f)
PY
