#!/usr/bin/env bash
# Runs the HID host benchmark: a keyboard's input report from the second stack to the reader of
# the virtual HID device beside a bare L2CAP SDU of the same size on the same link.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/peers.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_Server_handsfree_hid" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>&1
python3 - "$out" <<'PY'
import sys
import peers
runs = peers.load(sys.argv[1], whole_names=True)
rows = [("BM_HidReportToReader/iterations:500", "BM_L2capDelivery/iterations:500",
         "HID input report air to the virtual device's reader vs bare L2CAP SDU, same link")]
peers.compare(runs, rows, 82, suffix="/real_time")
PY
