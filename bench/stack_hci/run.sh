#!/usr/bin/env bash
# Runs the HCI benchmarks and prints each against its floor: the command round trip against
# the transport's bare copy, and the packet logger against an empty call of the same shape.
set -euo pipefail
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_stack_hci" --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ns(name): return runs[name]["real_time"]
print("%-22s %10.1f ns  %12.0f commands/s" % ("command round trip", ns("BM_CommandRoundTrip"), 1e9 / ns("BM_CommandRoundTrip")))
print("%-22s %10.1f ns  (floor: transport copy, ratio %.1f)" % ("", ns("BM_TransportCopyOnly"), ns("BM_CommandRoundTrip") / ns("BM_TransportCopyOnly")))
print("%-22s %10.1f ns per record (empty call %.1f ns, ratio %.2f)" % ("tracing off", ns("BM_TraceOff"), ns("BM_EmptyCall"), ns("BM_TraceOff") / ns("BM_EmptyCall")))
print("%-22s %10.1f ns per record" % ("tracing on (file)", ns("BM_TraceOn")))
PY
