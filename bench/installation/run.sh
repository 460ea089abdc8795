#!/usr/bin/env bash
# Times the signature-agnostic hash of a 256 MiB executable beside sha1sum of the same file
# (the floor: one SHA-1 pass over the bytes), then the full verification of a signed bundle.
# Usage: bench/installation/run.sh BUILD_DIR/bench/installation
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
bin="$1/bench_installation"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin" --write-executable "$work/exe" 256
BENCH_EXECUTABLE="$work/exe" "$bin" --benchmark_out="$work/ours.json" --benchmark_out_format=json
python3 - "$work" <<'PY'
import json, os, subprocess, sys, time
import summary
work = sys.argv[1]
runs = {b["name"]: b for b in json.load(open(work + "/ours.json"))["benchmarks"]}
size = os.path.getsize(work + "/exe")
best = float("inf")
for _ in range(5):
    t = time.perf_counter()
    subprocess.run(["sha1sum", work + "/exe"], check=True, stdout=subprocess.DEVNULL)
    best = min(best, time.perf_counter() - t)
ours = runs["BM_SignatureAgnosticHash"]["bytes_per_second"] / 1e6
floor = size / 1e6 / best
print()
print("signature-agnostic hash: %8.1f MB/s   sha1sum: %8.1f MB/s   ratio %.2f" % (ours, floor, ours / floor))
summary.add("signature-agnostic hash", "%.1f MB/s" % ours, "%.1f MB/s sha1sum" % floor, ours / floor)
for name in ("BM_FullBundleVerification/resources:0", "BM_FullBundleVerification/resources:1"):
    if name in runs:
        print("%-40s %8.2f ms" % (name, runs[name]["real_time"]))
        summary.add(name, "%.2f ms" % runs[name]["real_time"])
PY
