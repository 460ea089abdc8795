#!/usr/bin/env bash
# Runs the messaging benchmarks and prints each send-with-reply beside the raw socket round trip
# of the same bytes as a ratio.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/peers.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_tavel" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import sys
import peers
rows = [("BM_TavelSendWithReply/%s" % n, "BM_RawUnixSocketRoundTrip/%s" % n,
         "send-with-reply vs raw round trip, %s-byte data" % n) for n in ("16", "65536")]
peers.compare(peers.load(sys.argv[1], whole_names=True), rows, 50, suffix="/real_time")
PY
