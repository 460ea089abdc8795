#!/usr/bin/env bash
# Runs the network-flood benchmark and prints a local client's ping and a paired remote's
# request through sonivod during each flood of its network service (connections opened and
# closed at once; unpaired remotes sending device info without reading) beside the same on a
# quiet daemon, with the ratio flooded / quiet (near 1 when a flood costs others nothing).
# Usage: bench/sonivod_network/run.sh BUILD_DIR/bench/sonivod_network
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$1/bench_sonivod_network" --benchmark_out="$work/out.json" --benchmark_out_format=json
python3 - "$work/out.json" <<'PY'
import json, sys
import summary
benchmarks = json.load(open(sys.argv[1]))["benchmarks"]
def us(b):
    return b["real_time"] * {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
runs = {b["name"].split("/real_time")[0]: b for b in benchmarks if b.get("run_type") != "aggregate"}
floods = {1: "a connect-and-close loop", 2: "a device-info flood"}
print()
print("%-56s %12s %12s %8s" % ("", "us", "quiet us", "ratio"))
for base, what in (("BM_LocalPing", "a local client's ping"), ("BM_PairedRemoteRequest", "a paired remote's request")):
    quiet = runs.get("%s/0" % base)
    if not quiet:
        continue
    for kind, flood in floods.items():
        b = runs.get("%s/%d" % (base, kind))
        if not b:
            continue
        label = "%s during %s" % (what, flood)
        if b.get("error_occurred"):
            print("%-56s %s" % (label, b.get("error_message", "error")))
            summary.add(label, b.get("error_message", "error"), "%.1f us quiet" % us(quiet))
            continue
        ratio = us(b) / us(quiet)
        print("%-56s %12.1f %12.1f %8.2f" % (label, us(b), us(quiet), ratio))
        summary.add(label, "%.1f us (%.0f flood connections/s)" % (us(b), b.get("flood_connections_per_s", 0)),
                    "%.1f us quiet" % us(quiet), ratio)
PY
