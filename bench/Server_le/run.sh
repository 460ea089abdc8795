#!/usr/bin/env bash
# Runs the LE device database benchmarks and prints each beside its floor: 1,000 and 5,000
# device writes and reads beside a plain prepared INSERT and SELECT in a WAL database; then the
# device manager's 250 in-memory records, looked up and evicted, beside a bare map-and-list LRU.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_Server_le" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"].split("/iterations")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale
for n in (1000, 5000):
    for name, floor, what in [
        ("BM_WriteDevices", "BM_PlainInsert", "write %d LE devices vs plain prepared INSERT" % n),
        ("BM_ReadDevices", "BM_PlainSelect", "read %d LE devices vs plain prepared SELECT" % n),
    ]:
        a, f = ns(runs["%s/%d" % (name, n)]), ns(runs["%s/%d" % (floor, n)])
        print("%s: %.1f ms vs %.1f ms, ratio %.1f" % (what, a / 1e6, f / 1e6, a / f))
        summary.add(what, "%.1f ms" % (a / 1e6), "%.1f ms" % (f / 1e6), a / f)
for name, floor, what in [
    ("BM_ManagerLookup", "BM_BareLruLookup", "look up 250 in-memory LE devices by id and address vs bare LRU"),
    ("BM_ManagerEvict", "BM_BareLruEvict", "track 250 new LE devices evicting as many vs bare LRU"),
]:
    a, f = ns(runs[name]), ns(runs[floor])
    print("%s: %.1f us vs %.1f us, ratio %.1f" % (what, a / 1e3, f / 1e3, a / f))
    summary.add(what, "%.1f us" % (a / 1e3), "%.1f us" % (f / 1e3), a / f)
PY
