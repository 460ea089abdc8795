#!/usr/bin/env bash
# Runs the accessory control benchmark: a report from the scripted accessory to the profile's
# handler beside a bare L2CAP SDU of the same size on the same link.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/peers.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_Server_accessory_hxlp" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>&1
python3 - "$out" <<'PY'
import sys
import peers
runs = peers.load(sys.argv[1], whole_names=True)
rows = [("BM_HxlpReportToHandler/iterations:500", "BM_L2capRoundTrip/iterations:500",
         "accessory report to the profile's handler vs bare L2CAP SDU, same link")]
peers.compare(runs, rows, 72, suffix="/real_time")
PY
