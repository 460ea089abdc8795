#!/usr/bin/env bash
# Runs the runtime's benchmarks and prints each one beside its floor as a ratio.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_stack_runtime" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
pairs = [
    ("BM_StackLockUnlock", "BM_PthreadMutexLockUnlock", "stack lock/unlock vs bare pthread mutex"),
    ("BM_DispatchRegisterCancel/95", "BM_DispatchRegisterCancel/0", "dispatcher register+cancel, full vs empty table"),
    ("BM_MbufPullFragments", "BM_MemcpyFragments", "MBUF windowed pulls vs memcpy of a flat packet"),
    ("BM_MbufCopy", "BM_MallocMemcpy", "MBUF deep copy vs malloc+memcpy"),
    ("BM_PrintEngine", "BM_Snprintf", "print engine vs snprintf"),
]
for a, b, what in pairs:
    if a in runs and b in runs:
        print(f"{what}: {runs[a]:.1f} ns vs {runs[b]:.1f} ns, ratio {runs[a] / runs[b]:.2f}")
        summary.add(what, f"{runs[a]:.1f} ns", f"{runs[b]:.1f} ns", runs[a] / runs[b])
for name in ("BM_DispatchRunFullTable", "BM_DebugFormatMessage"):
    if name in runs:
        print(f"{name}: {runs[name]:.1f} ns")
        summary.add(name, f"{runs[name]:.1f} ns")
PY
