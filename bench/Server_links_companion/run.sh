#!/usr/bin/env bash
# Companion-link pipe writes between two host stacks over the virtual LE air: CL_SendData (with
# the transport switch's algorithm fed every write) beside bare OI_L2CAP_WriteMBUF on the same
# pipe, for 100- and 600-byte SDUs, in alternating rounds; the goodputs and the ratio of the times.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The stacks log every link and PDU; only the results matter here.
"$dir/bench_Server_links_companion_pipe" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
for size in (100, 600):
    r = runs["BM_PipeSendData/%d/iterations:10" % size]
    floor = r["floor_Bps"]
    name = "companion pipe on LE, CL_SendData, %d-byte SDUs" % size
    print("%-50s %8.2f MB/s  bare WriteMBUF %8.2f MB/s  ratio %.3f of its time" % (
        name, r["goodput_Bps"] / 1e6, floor / 1e6, r["ratio"]))
    summary.add(name, "%.2f MB/s" % (r["goodput_Bps"] / 1e6), "%.2f MB/s bare WriteMBUF" % (floor / 1e6),
                r["ratio"])
PY
