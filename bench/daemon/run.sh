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
import json, os, shutil, subprocess, sys, time
import summary
work, ours_bin = sys.argv[1], sys.argv[2]
ours = json.load(open(work + "/zip.json"))["benchmarks"][0]["real_time"]  # ms

def run(argv):
    t = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit("%s failed" % argv[0])
    return time.perf_counter() - t, usage.ru_maxrss  # s, KiB

best = float("inf")
for _ in range(3):
    shutil.rmtree(work + "/theirs", ignore_errors=True)
    best = min(best, run(["unzip", "-q", work + "/pkg.zip", "-d", work + "/theirs"])[0])
shutil.rmtree(work + "/theirs", ignore_errors=True)
theirs_rss = run(["unzip", "-q", work + "/pkg.zip", "-d", work + "/theirs"])[1]
ours_rss = run([ours_bin, "--extract", work + "/pkg.zip", work + "/ours"])[1]
if subprocess.run(["diff", "-r", work + "/ours", work + "/theirs"], stdout=subprocess.DEVNULL).returncode:
    sys.exit("the two extractions differ")
floor = best * 1000
print()
print("extract 100 MB zip: %8.1f ms   unzip -q: %8.1f ms   ratio %.2f" % (ours, floor, ours / floor))
print("peak memory:        %8.1f MiB  unzip -q: %8.1f MiB  ratio %.3f" % (ours_rss / 1024, theirs_rss / 1024,
                                                                         ours_rss / theirs_rss))
summary.add("extract 100 MB zip", "%.1f ms" % ours, "%.1f ms unzip -q" % floor, ours / floor)
summary.add("extract 100 MB zip, peak memory", "%.1f MiB" % (ours_rss / 1024),
            "%.1f MiB unzip -q" % (theirs_rss / 1024), ours_rss / theirs_rss)
PY

# provisd through its client API (the helper and the daemon run as processes of the build):
# a whole install of a 1,000-file bundle beside `cp -a` of it, and fetching the records of 200
# installed apps beside reading their 200 Info.plists.
ZELKO_BUILD_DIR="$(cd "${bin%/*}/../.." && pwd)" "${bin%/*}/bench_client" \
  --benchmark_out="$work/client.json" --benchmark_out_format=json >&2
python3 - "$work/client.json" <<'PY'
import json, sys
import summary
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def t(name):
    b = runs.get(name)
    return None if b is None or b.get("error_occurred") else (b["real_time"], b["time_unit"])
print()
for ours, theirs, what in (("BM_InstallThroughClient1000Files", "BM_CpA1000FilesBundle", "install 1,000 files vs cp -a"),
                           ("BM_FetchInstalledApps200", "BM_Read200InfoPlists", "fetch 200 apps vs 200 Info.plists")):
    a, b = t(ours), t(theirs)
    if a is None or b is None:
        print("%-34s skipped" % what)
        continue
    print("%-34s %10.1f %s vs %10.1f %s   ratio %.2f" % (what, a[0], a[1], b[0], b[1], a[0] / b[0]))
    summary.add(what, "%.1f %s" % a, "%.1f %s" % b, a[0] / b[0])
PY
