#!/usr/bin/env bash
# The LE security manager's synchronised-keychain reload at 10, 100 and 1000 paired devices
# beside plain SecItemCopySecret of the same items, as ratios.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The manager logs every key it reads; only the results matter here.
"$dir/bench_Server_pairing" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>&1
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"].split("/iterations")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ms(b):
    return b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1e3}[b.get("time_unit", "ns")]
for n in (10, 100, 1000):
    a, f = ms(runs["BM_ReloadSynchronizedKeychain/%d" % n]), ms(runs["BM_PlainCopySecret/%d" % n])
    what = "reloadSynchronizedKeychain at %d paired devices vs plain SecItemCopySecret" % n
    print("%s: %.1f ms vs %.1f ms, ratio %.1f" % (what, a, f, a / f))
    summary.add(what, "%.1f ms" % a, "%.1f ms" % f, a / f)
PY
