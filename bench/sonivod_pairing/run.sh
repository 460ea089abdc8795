#!/usr/bin/env bash
# Runs the pairing benchmarks and prints sealed frames beside raw libcrypto AES-256-GCM with the
# ratio, and the time of one pair verify.
# Usage: bench/sonivod_pairing/run.sh BUILD_DIR/bench/sonivod_pairing
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$1/bench_sonivod_pairing" --benchmark_out="$work/out.json" --benchmark_out_format=json
python3 - "$work/out.json" <<'PY'
import json, sys
import summary
benchmarks = json.load(open(sys.argv[1]))["benchmarks"]
def us(b):
    return b["real_time"] * {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
runs = {b["name"]: b for b in benchmarks}
print()
print("%-44s %12s %12s %8s" % ("", "us", "floor us", "ratio"))
for size in (64, 16384):
    sealed, raw = runs["BM_SealedFrames/%d" % size], runs["BM_RawGCM/%d" % size]
    ratio = us(sealed) / us(raw)
    label = "sealed frame of %d bytes, sealed and opened" % size
    print("%-44s %12.3f %12.3f %8.2f" % (label, us(sealed), us(raw), ratio))
    summary.add(label, "%.3f us" % us(sealed), "%.3f us raw AES-256-GCM" % us(raw), ratio)
verify = runs["BM_PairVerify"]
print("%-44s %12.1f" % ("pair verify between two sessions", us(verify)))
PY
