#!/usr/bin/env bash
# LE create-connection to connectionReady between two host stacks beside bare HCI hosts' LE
# Create Connection to LE Connection Complete over the same virtual air; then ATT notification
# goodput from our stack to a peer stack in a second process, and our GATT client's
# write-without-response goodput to it, beside bare HCI hosts' raw LE ACL rate over the same air.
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
"$dir/bench_stack_le_notify" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
raw = runs["BM_BareLeAcl/iterations:3"]["raw_Bps"]
good = runs["BM_StackNotifyGoodput/iterations:3"]
print("%-48s %10.2f MB/s" % ("bare hosts: raw LE ACL (251-byte packets)", raw / 1e6))
summary.add("bare hosts: raw LE ACL (251-byte packets)", "%.2f MB/s" % (raw / 1e6))
print("%-48s %10.2f MB/s  ratio %.3f of the raw LE ACL rate" % (
    "stacks: ATT notification goodput (244-octet values)", good["goodput_Bps"] / 1e6, good["ratio"]))
summary.add("stacks: ATT notification goodput (244-octet values)", "%.2f MB/s" % (good["goodput_Bps"] / 1e6),
            "%.2f MB/s raw LE ACL" % (raw / 1e6), good["ratio"])
writes = runs["BM_StackWriteCommandGoodput/iterations:3"]
print("%-48s %10.2f MB/s  ratio %.3f of the raw LE ACL rate" % (
    "stacks: GATT write-without-response goodput", writes["goodput_Bps"] / 1e6, writes["ratio"]))
summary.add("stacks: GATT write-without-response goodput", "%.2f MB/s" % (writes["goodput_Bps"] / 1e6),
            "%.2f MB/s raw LE ACL" % (raw / 1e6), writes["ratio"])
PY
