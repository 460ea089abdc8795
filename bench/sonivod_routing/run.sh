#!/usr/bin/env bash
# Runs the hosted-routing purge over 100 and 1,000 hosted endpoints and prints it beside one pass
# building the two device-group tables it starts from, with the ratio purge / tables.
# Usage: bench/sonivod_routing/run.sh BUILD_DIR/bench/sonivod_routing
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$1/bench_sonivod_routing" --benchmark_out="$work/out.json" --benchmark_out_format=json
python3 - "$work/out.json" <<'PY'
import json, sys
import summary
benchmarks = json.load(open(sys.argv[1]))["benchmarks"]
def us(b):
    return b["real_time"] * {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
runs = {b["name"]: b for b in benchmarks}
print()
print("%-34s %12s %12s %8s" % ("", "purge us", "tables us", "ratio"))
for n in (100, 1000):
    purge, tables = runs["BM_Purge/%d" % n], runs["BM_GroupTables/%d" % n]
    ratio = us(purge) / us(tables)
    print("%-34s %12.1f %12.1f %8.2f" % ("purge over %d hosted endpoints" % n, us(purge), us(tables), ratio))
    summary.add("hosted-routing purge over %d endpoints" % n, "%.1f us" % us(purge),
                "%.1f us building the group tables" % us(tables), ratio)
PY
