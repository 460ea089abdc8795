#!/usr/bin/env bash
# Companion-link pipe writes between two host stacks over the virtual LE air: CL_SendData (with
# the transport switch's algorithm fed every write) beside bare OI_L2CAP_WriteMBUF on the same
# pipe, for 100- and 600-byte SDUs, in alternating rounds; the goodputs and the ratio of the times.
# Then the pipe's goodput (CL_SendData, enhanced retransmission) beside the basic-mode pipe's on
# the same LE link (bare OI_L2CAP_WriteMBUF), and beside bare HCI hosts' raw LE ACL rate over the
# same kind of air (251-byte packets, as the stacks' link has), which bench/stack_le measures.
# Then the switch's upgrade to classic and downgrade back to LE beside bare HCI hosts' page plus
# authentication and encryption with a shared key over the same kind of air. Last, once the
# switch moved the pipes to classic, the pipe's goodput beside the basic-mode pipe's on that
# same classic link.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The stacks log every link and PDU; only the results matter here.
"$dir/bench_Server_links_companion_pipe" --benchmark_format=json >"$out" 2>/dev/null
raw=$(mktemp)
trap 'rm -f "$out" "$raw"' EXIT
"$dir/../stack_le/bench_stack_le_notify" --benchmark_filter=BM_BareLeAcl --benchmark_format=json >"$raw" 2>/dev/null
python3 - "$out" "$raw" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
raw = json.load(open(sys.argv[2]))["benchmarks"][0]["raw_Bps"]
for size in (100, 600):
    r = runs["BM_PipeSendData/%d/iterations:10" % size]
    floor = r["floor_Bps"]
    name = "companion pipe on LE, CL_SendData, %d-byte SDUs" % size
    print("%-50s %8.2f MB/s  bare WriteMBUF %8.2f MB/s  ratio %.3f of its time" % (
        name, r["goodput_Bps"] / 1e6, floor / 1e6, r["ratio"]))
    summary.add(name, "%.2f MB/s" % (r["goodput_Bps"] / 1e6), "%.2f MB/s bare WriteMBUF" % (floor / 1e6),
                r["ratio"])
print("%-50s %8.2f MB/s" % ("bare hosts: raw LE ACL (251-byte packets)", raw / 1e6))
for size in (600, 2000):
    r = runs["BM_PipeBesideBasic/%d/iterations:10" % size]
    basic, good = r["basic_Bps"], r["goodput_Bps"]
    name = "companion pipe on LE, goodput, %d-byte SDUs" % size
    print("%-50s %8.2f MB/s  basic-mode pipe %8.2f MB/s  ratio %.3f; ratio %.3f of the raw LE ACL rate" % (
        name, good / 1e6, basic / 1e6, r["ratio"], good / raw))
    summary.add(name, "%.2f MB/s" % (good / 1e6), "%.2f MB/s basic mode, same link" % (basic / 1e6), r["ratio"])
    summary.add(name + ", raw floor", "%.2f MB/s" % (good / 1e6), "%.2f MB/s raw LE ACL" % (raw / 1e6), good / raw)
    summary.add("basic-mode pipe on LE, %d-byte SDUs" % size, "%.2f MB/s" % (basic / 1e6),
                "%.2f MB/s raw LE ACL" % (raw / 1e6), basic / raw)
PY
"$dir/bench_Server_links_companion_upgrade" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
floor = runs["BM_BarePageEncrypt/iterations:10"]["seconds"]
r = runs["BM_UpgradeDowngrade/iterations:5"]
print("%-50s %8.2f ms" % ("bare hosts: page plus encryption", floor * 1e3))
for what in ("upgrade", "downgrade"):
    name = "companion link: %s" % {"upgrade": "upgrade LE to classic", "downgrade": "downgrade classic to LE"}[what]
    print("%-50s %8.2f ms  ratio %.2f of the bare page plus encryption" % (name, r[what + "_s"] * 1e3,
                                                                            r[what + "_ratio"]))
    summary.add(name, "%.2f ms" % (r[what + "_s"] * 1e3), "%.2f ms bare page + encryption" % (floor * 1e3),
                r[what + "_ratio"])
PY
"$dir/bench_Server_links_companion_classic" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
for size in (600, 2000):
    r = runs["BM_UpgradedPipeBesideBasic/%d/iterations:10" % size]
    basic, good = r["basic_Bps"], r["goodput_Bps"]
    name = "companion pipe upgraded to classic, goodput, %d-byte SDUs" % size
    print("%-58s %8.2f MB/s  basic-mode pipe %8.2f MB/s  ratio %.3f" % (name, good / 1e6, basic / 1e6, r["ratio"]))
    summary.add(name, "%.2f MB/s" % (good / 1e6), "%.2f MB/s basic mode, same classic link" % (basic / 1e6),
                r["ratio"])
PY
