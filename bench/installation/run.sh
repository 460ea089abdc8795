#!/usr/bin/env bash
# Times the signature-agnostic hash of a 256 MiB executable beside sha1sum of the same file
# (the floor: one SHA-1 pass over the bytes), then the full verification of a signed bundle,
# then the application of a bsdiff patch to a 50 MB file beside bspatch (time and peak memory).
# Usage: bench/installation/run.sh BUILD_DIR/bench/installation
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py, bench/peers.py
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

# A 50 MB old file, a new one with scattered edits, an insertion and a moved block, and the
# patch between them made by bsdiff (slow: it sorts the whole old file).
python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
rng = random.Random(5)
old = bytearray(rng.randbytes(50 * 1000 * 1000))
new = bytearray(old)
for i in range(0, len(new), 100000):
    new[i] ^= 0x5A
new[1000000:1000000] = rng.randbytes(300000)
new = new[:20000000] + new[30000000:35000000] + new[20000000:30000000] + new[35000000:]
open(work + "/old", "wb").write(old)
open(work + "/new", "wb").write(new)
PY
bsdiff "$work/old" "$work/new" "$work/patch"
BENCH_OLD="$work/old" BENCH_PATCH="$work/patch" "${bin%/*}/bench_patch" \
  --benchmark_out="$work/patch.json" --benchmark_out_format=json
python3 - "$work" "${bin%/*}/bench_patch" <<'PY'
import json, sys
import peers
work, ours_bin = sys.argv[1], sys.argv[2]
ours = json.load(open(work + "/patch.json"))["benchmarks"][0]["real_time"]  # ms
bspatch = ["bspatch", work + "/old", work + "/theirs", work + "/patch"]
best = peers.best_time(bspatch, 3)
theirs_rss = peers.run(bspatch)[1]
ours_rss = peers.run([ours_bin, "--apply", work + "/old", work + "/patch", work + "/ours"])[1]
if open(work + "/ours", "rb").read() != open(work + "/theirs", "rb").read():
    sys.exit("the two appliers disagree")
peers.time_and_memory("patch 50 MB", "patch 50 MB file", "bspatch", ours, best * 1000, ours_rss, theirs_rss)
PY
