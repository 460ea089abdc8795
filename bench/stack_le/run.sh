#!/usr/bin/env bash
# LE create-connection to connectionReady between two host stacks beside bare HCI hosts' LE
# Create Connection to LE Connection Complete over the same virtual air.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The stacks log every link; only the results matter here.
"$dir/bench_stack_le_connect" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
bare = runs["BM_BareLeConnect/iterations:20"]["seconds"]
stack = runs["BM_StackLeConnectReady/iterations:20"]
print("%-48s %10.2f ms" % ("bare hosts: LE Create Connection to Complete", bare * 1e3))
summary.add("bare hosts: LE Create Connection to Complete", "%.2f ms" % (bare * 1e3))
print("%-48s %10.2f ms  ratio %.2f of the bare hosts' time" % (
    "stacks: create-connection to connectionReady", stack["seconds"] * 1e3, stack["ratio"]))
summary.add("stacks: create-connection to connectionReady", "%.2f ms" % (stack["seconds"] * 1e3),
            "%.2f ms bare hosts" % (bare * 1e3), stack["ratio"])
PY
