#!/usr/bin/env bash
# Runs the HCI benchmarks and prints each against its limit: the command round trip against
# the time its bytes take on a 3 Mbit/s H4 UART (Write Scan Enable, 6 bytes out, Command
# Complete, 7 bytes back, 10 bits per byte), and the packet logger against an empty call of
# the same shape.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_stack_hci" --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ns(name): return runs[name]["real_time"]
print("%-22s %10.1f ns  %12.0f commands/s" % ("command round trip", ns("BM_CommandRoundTrip"), 1e9 / ns("BM_CommandRoundTrip")))
wire = (6 + 7) * 10 / 3e6 * 1e9
print("%-22s %10.1f ns  on the UART; the stack adds %.2f%% of it" % ("", wire, 100 * ns("BM_CommandRoundTrip") / wire))
print("%-22s %10.1f ns per record (empty call %.1f ns, ratio %.2f)" % ("tracing off", ns("BM_TraceOff"), ns("BM_EmptyCall"), ns("BM_TraceOff") / ns("BM_EmptyCall")))
print("%-22s %10.1f ns per record" % ("tracing on (file)", ns("BM_TraceOn")))
summary.add("HCI command round trip", "%.1f ns" % ns("BM_CommandRoundTrip"), "%.1f ns on a 3 Mbit/s UART" % wire,
            ns("BM_CommandRoundTrip") / wire)
summary.add("HCI tracing off", "%.1f ns" % ns("BM_TraceOff"), "%.1f ns empty call" % ns("BM_EmptyCall"),
            ns("BM_TraceOff") / ns("BM_EmptyCall"))
summary.add("HCI tracing on (file)", "%.1f ns" % ns("BM_TraceOn"))
PY
