#!/usr/bin/env bash
# Runs the messaging benchmarks and prints each send-with-reply beside the raw socket round trip
# of the same bytes, and beside a method call with reply of the same data through a private
# dbus-daemon (bench_tavel_dbus), as ratios.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/peers.py
dir=$1
out=$(mktemp)
bus=$(mktemp)
trap 'rm -f "$out" "$bus"' EXIT
"$dir/bench_tavel" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
"$dir/bench_tavel_dbus" --benchmark_format=json --benchmark_out="$bus" --benchmark_out_format=json >/dev/null
python3 - "$out" "$bus" <<'PY'
import sys
import peers
runs = peers.load(sys.argv[1], whole_names=True)
runs.update(peers.load(sys.argv[2], whole_names=True))
rows = [("BM_TavelSendWithReply/%s" % n, "BM_RawUnixSocketRoundTrip/%s" % n,
         "send-with-reply vs raw round trip, %s-byte data" % n) for n in ("16", "65536")]
rows += [("BM_TavelSendWithReply/%s" % n, "BM_DbusMethodCallWithReply/%s" % n,
          "send-with-reply vs dbus-daemon method call, %s-byte data" % n) for n in ("16", "65536")]
peers.compare(runs, rows, 58, suffix="/real_time")
PY
