#!/usr/bin/env bash
# Installation locks beside a bare pthread reader/writer lock (one identifier; 8 threads over 64
# identifiers), and preflight to finalize of a 1,000-file bundle beside `cp -a` of it; prints
# the ratios (ours / theirs; 1 is parity). Usage: bench/daemon/run.sh BUILD_DIR/bench/daemon
set -euo pipefail
bin="$1/bench_daemon"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin" --benchmark_out="$work/ours.json" --benchmark_out_format=json >&2
python3 - "$work/ours.json" <<'PY'
import json, sys
import summary
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def t(name):
    b = runs.get(name)
    return None if b is None or b.get("error_occurred") else (b["real_time"], b["time_unit"])
print()
for ours, theirs, what in (("BM_LockUnlockOneIdentifier", "BM_PthreadRwlockOne", "lock+unlock, one identifier"),
                           ("BM_LockUnlock64Identifiers", "BM_PthreadRwlock64", "lock+unlock, 8 threads, 64 ids"),
                           ("BM_PreflightToFinalize1000Files", "BM_CpA1000Files", "preflight..finalize vs cp -a")):
    a, b = t(ours), t(theirs)
    if a is None or b is None:
        print("%-34s skipped" % what)
        continue
    print("%-34s %10.1f %s vs %10.1f %s   ratio %.2f" % (what, a[0], a[1], b[0], b[1], a[0] / b[0]))
    summary.add(what, "%.1f %s" % a, "%.1f %s" % b, a[0] / b[0])
PY
