#!/usr/bin/env bash
# Runs the pipe platform benchmarks: a batch of 256 stack packets through a nexus pipe (bulk and
# isochronous) beside the same bytes through a raw socket pair, and the ring syncs per packet.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/peers.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_Server_links_nexus" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import sys
import peers
import summary
runs = peers.load(sys.argv[1], whole_names=True)
rows = [("BM_NexusPipe%s" % k, "BM_RawSocketPair", "nexus pipe, %s, vs raw socket pair, 256 x 2000 bytes" % k.lower())
        for k in ("Bulk", "Isochronous")]
peers.compare(runs, rows, 62, suffix="/real_time")
for k in ("Bulk", "Isochronous"):
    b = runs.get("BM_NexusPipe%s/real_time" % k)
    if b and not b.get("error_occurred"):
        print("nexus pipe, %s: %.3f ring syncs per packet" % (k.lower(), b["syncs_per_packet"]))
        summary.add("nexus pipe, %s, ring syncs per packet" % k.lower(), "%.3f" % b["syncs_per_packet"])
PY
