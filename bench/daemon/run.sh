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
import sys
import peers
peers.compare(peers.load(sys.argv[1]),
              (("BM_LockUnlockOneIdentifier", "BM_PthreadRwlockOne", "lock+unlock, one identifier"),
               ("BM_LockUnlock64Identifiers", "BM_PthreadRwlock64", "lock+unlock, 8 threads, 64 ids"),
               ("BM_PreflightToFinalize1000Files", "BM_CpA1000Files", "preflight..finalize vs cp -a")), 34)
PY

# A 100 MB bundle (2,000 files: half random bytes, half text that compresses) zipped by
# Info-ZIP's zip, extracted by ours beside unzip -q (time and peak memory); trees compared.
python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
rng = random.Random(7)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(500)]
for i in range(2000):
    d = os.path.join(work, "src", "Payload", "A.app", "dir%02d" % (i % 40))
    os.makedirs(d, exist_ok=True)
    size = 50000
    data = rng.randbytes(size) if i % 2 else b" ".join(rng.choice(words) for _ in range(size // 6))[:size]
    with open(os.path.join(d, "file%04d" % i), "wb") as f:
        f.write(data)
PY
(cd "$work/src" && zip -q -r -y "$work/pkg.zip" .)
BENCH_ZIP="$work/pkg.zip" "${bin%/*}/bench_zip" --benchmark_out="$work/zip.json" --benchmark_out_format=json >&2
python3 - "$work" "${bin%/*}/bench_zip" <<'PY'
import json, shutil, subprocess, sys
import peers
work, ours_bin = sys.argv[1], sys.argv[2]
ours = json.load(open(work + "/zip.json"))["benchmarks"][0]["real_time"]  # ms
unzip = ["unzip", "-q", work + "/pkg.zip", "-d", work + "/theirs"]
clear = lambda: shutil.rmtree(work + "/theirs", ignore_errors=True)
best = peers.best_time(unzip, 3, before=clear)
clear()
theirs_rss = peers.run(unzip)[1]
ours_rss = peers.run([ours_bin, "--extract", work + "/pkg.zip", work + "/ours"])[1]
if subprocess.run(["diff", "-r", work + "/ours", work + "/theirs"], stdout=subprocess.DEVNULL).returncode:
    sys.exit("the two extractions differ")
peers.time_and_memory("extract 100 MB zip", "extract 100 MB zip", "unzip -q", ours, best * 1000, ours_rss, theirs_rss)
PY

# provisd through its client API (the helper and the daemon run as processes of the build):
# a whole install of a 1,000-file bundle beside `cp -a` of it, and fetching the records of 200
# installed apps beside reading their 200 Info.plists.
ZELKO_BUILD_DIR="$(cd "${bin%/*}/../.." && pwd)" "${bin%/*}/bench_client" \
  --benchmark_out="$work/client.json" --benchmark_out_format=json >&2
python3 - "$work/client.json" <<'PY'
import sys
import peers
peers.compare(peers.load(sys.argv[1]),
              (("BM_InstallThroughClient1000Files", "BM_CpA1000FilesBundle", "install 1,000 files vs cp -a"),
               ("BM_FetchInstalledApps200", "BM_Read200InfoPlists", "fetch 200 apps vs 200 Info.plists")), 34)
PY
