#!/usr/bin/env bash
# Restoration file writes with 1, 10 and 50 records beside a plain property-list write of the same
# dictionary; prints the ratios (ours / plain; 1 is parity). Usage: bench/restoration/run.sh
# BUILD_DIR/bench/restoration
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
bin="$1/bench_restoration"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin" --benchmark_out="$work/ours.json" --benchmark_out_format=json >&2
python3 - "$work/ours.json" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
print()
for n in ("1", "10", "50"):
    ours, plain = runs.get("BM_RestorationWrite/" + n), runs.get("BM_PlainPlistWrite/" + n)
    what = "restoration file, %s records" % n
    if not ours or not plain or ours.get("error_occurred") or plain.get("error_occurred"):
        print("%-34s skipped" % what)
        continue
    a, b, unit = ours["real_time"], plain["real_time"], ours["time_unit"]
    print("%-34s %10.1f %s vs %10.1f %s plain   ratio %.2f" % (what, a, unit, b, unit, a / b))
    summary.add(what, "%.1f %s" % (a, unit), "%.1f %s plain plist" % (b, unit), a / b)
PY
