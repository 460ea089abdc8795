#!/usr/bin/env bash
# Runs the L2CAP benchmarks: the TxLoop's urgent-packet latency under bulk load, and the SDU
# goodput of enhanced retransmission (window 63) at 0, 1 and 5 % frame loss beside the virtual
# link's raw ACL rate.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_stack_l2cap_txloop" --benchmark_out="$out" --benchmark_out_format=json
python3 -m summary json "$out"
# The engines log every recovery; only the results matter here.
"$dir/bench_stack_l2cap_ertm" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
raw = runs["BM_ErtmGoodput/0"]["raw_Bps"]
print("%-40s %10.2f MB/s" % ("virtual link, raw ACL (208-byte packets)", raw / 1e6))
summary.add("virtual link, raw ACL (208-byte packets)", "%.2f MB/s" % (raw / 1e6))
for loss in (0, 10, 50):
    r = runs["BM_ErtmGoodput/%d" % loss]
    print("%-40s %10.2f MB/s  ratio %.3f of the link's raw rate (%d of %d frames lost)" % (
        "ERTM goodput, %.0f %% frame loss" % (loss / 10.0), r["goodput_Bps"] / 1e6, r["ratio"], r["lost"], r["frames"]))
    summary.add("ERTM goodput, %.0f %% frame loss" % (loss / 10.0), "%.2f MB/s" % (r["goodput_Bps"] / 1e6),
                "%.2f MB/s raw ACL" % (raw / 1e6), r["ratio"])
PY
# Basic mode between two host stacks (the peer in a second process): SDU goodput through
# OI_L2CAP_Write beside the virtual link's raw ACL rate (bare HCI hosts, full buffers).
"$dir/bench_stack_l2cap_basic" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
raw = runs["BM_BasicRawAcl/iterations:3"]["raw_Bps"]
print("%-40s %10.2f MB/s" % ("virtual link, raw ACL (full buffers)", raw / 1e6))
summary.add("virtual link, raw ACL (full buffers)", "%.2f MB/s" % (raw / 1e6))
for size in (100, 672, 2048):
    r = runs["BM_BasicSduGoodput/%d/iterations:3" % size]
    print("%-40s %10.2f MB/s  ratio %.3f of the link's raw rate" % (
        "basic-mode goodput, %d-byte SDUs" % size, r["goodput_Bps"] / 1e6, r["ratio"]))
    summary.add("basic-mode goodput, %d-byte SDUs" % size, "%.2f MB/s" % (r["goodput_Bps"] / 1e6),
                "%.2f MB/s raw ACL" % (raw / 1e6), r["ratio"])
PY
