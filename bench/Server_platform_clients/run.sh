#!/usr/bin/env bash
# Runs the metric-record benchmark and prints the cost of a record stored through the metrics
# service beside its bare serialisation and a plain append of the same bytes, as ratios.
# Usage: bench/Server_platform_clients/run.sh BUILD_DIR/bench/Server_platform_clients
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$1/bench_Server_platform_clients" --benchmark_out="$work/out.json" --benchmark_out_format=json
python3 - "$work/out.json" <<'PY'
import json, sys
import summary

ns = {b["name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
store = ns["StoreThroughMetrics"]
print()
print("%-34s %10s %10s %8s" % ("metric record", "ns", "floor ns", "ratio"))
for floor in ("Serialise", "PlainAppend"):
    print("%-34s %10.0f %10.0f %8.2f" % ("stored / " + floor, store, ns[floor], store / ns[floor]))
    summary.add("metric record stored vs " + floor, "%.0f ns" % store, "%.0f ns" % ns[floor], store / ns[floor])
PY
