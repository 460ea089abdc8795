#!/usr/bin/env bash
# Runs the L2CAP benchmarks: the TxLoop's urgent-packet latency under bulk load, the SDU goodput
# of enhanced retransmission (TxWindow 63 and 32) at 0, 1 and 5 % frame loss and of basic mode, each
# beside the virtual link's raw ACL rate, and the peak memory of the 2048-byte and ERTM runs.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py, bench/peers.py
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
raw = runs["BM_ErtmGoodput/loss:0/window:63"]["raw_Bps"]
print("%-40s %10.2f MB/s" % ("virtual link, raw ACL (208-byte packets)", raw / 1e6))
summary.add("virtual link, raw ACL (208-byte packets)", "%.2f MB/s" % (raw / 1e6))
# Window 63 beside window 32: in both, lost requests and retransmissions are asked for again
# without waiting for the retransmission time-out (in 63 a gap is asked for frame by frame, and
# the second answer to a request asked twice is told from a new frame by what was asked).
for loss in (0, 10, 50):
    for window in (63, 32):
        r = runs["BM_ErtmGoodput/loss:%d/window:%d" % (loss, window)]
        name = "ERTM goodput, %.0f %% frame loss, TxWindow %d" % (loss / 10.0, window)
        print("%-46s %10.2f MB/s  ratio %.3f of the link's raw rate (%d of %d frames lost)" % (
            name, r["goodput_Bps"] / 1e6, r["ratio"], r["lost"], r["frames"]))
        summary.add(name, "%.2f MB/s" % (r["goodput_Bps"] / 1e6), "%.2f MB/s raw ACL" % (raw / 1e6), r["ratio"])
PY
# Basic mode between two host stacks (the peer in a second process): SDU goodput through
# OI_L2CAP_Write beside the floor of the same SDU size (bare HCI hosts sending the same ACL
# packets with the same controller buffers, the receiver on its own thread), with the channel's
# default transmit queue and with one asked 16 packets deep.
"$dir/bench_stack_l2cap_basic" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
for size in (100, 672, 2048):
    raw = runs["BM_BasicRawAcl/%d/iterations:20" % size]["raw_Bps"]
    name = "virtual link, raw ACL (%d-byte SDUs' packets)" % size
    print("%-54s %10.2f MB/s" % (name, raw / 1e6))
    summary.add(name, "%.2f MB/s" % (raw / 1e6))
for queue, label in ((0, ""), (16, ", 16-packet queue")):
    for size in (100, 672, 2048):
        raw = runs["BM_BasicRawAcl/%d/iterations:20" % size]["raw_Bps"]
        r = runs["BM_BasicSduGoodput/%d/%d/iterations:10" % (size, queue)]
        name = "basic-mode goodput, %d-byte SDUs%s" % (size, label)
        print("%-54s %10.2f MB/s  ratio %.3f of the same packets' best raw rate (best round %.3f)"
              % (name, r["goodput_Bps"] / 1e6, r["ratio"], r["best_ratio"]))
        summary.add(name, "%.2f MB/s" % (r["goodput_Bps"] / 1e6), "%.2f MB/s raw ACL" % (raw / 1e6), r["ratio"])
PY
# Peak memory (ru_maxrss) of a process that runs only the 2048-byte basic-mode runs (beside one
# that runs only the same binary's raw-link floor: bare HCI hosts, no host stack), and of one
# that runs only the ERTM runs (the engines back to back; no floor of the same kind).
python3 - "$dir" <<'PY'
import sys
import peers, summary
d = sys.argv[1]

def peak(binary, pattern):
    return peers.run([d + "/" + binary, "--benchmark_filter=" + pattern])[1]  # KiB

ours, bare = peak("bench_stack_l2cap_basic", "BM_BasicSduGoodput/2048/"), peak("bench_stack_l2cap_basic", "BM_BasicRawAcl/2048")
print("%-54s %8.1f MiB  raw-link run: %8.1f MiB  ratio %.3f" % ("basic-mode 2048-byte SDUs, peak memory", ours / 1024,
                                                                 bare / 1024, ours / bare))
summary.add("basic-mode 2048-byte SDUs, peak memory", "%.1f MiB" % (ours / 1024), "%.1f MiB raw-link run" % (bare / 1024),
            ours / bare)
ertm = peak("bench_stack_l2cap_ertm", "BM_ErtmGoodput")
print("%-54s %8.1f MiB" % ("ERTM goodput runs, peak memory", ertm / 1024))
summary.add("ERTM goodput runs, peak memory", "%.1f MiB" % (ertm / 1024))
PY
