#!/usr/bin/env bash
# Advertising reports per second through the decoder, resolution against 0, 10 and 100 IRKs and
# AD parsing, beside a plain AES-128 loop of as many blocks as IRKs; ratios from the same run.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_stack_le_scan" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>&1
python3 - "$out" <<'PY'
import json, sys
import summary
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
runs = {b["name"]: b["real_time"] * scale[b["time_unit"]] for b in json.load(open(sys.argv[1]))["benchmarks"]}
t0 = runs["BM_ReportThroughTheScan/0"]
what = "advertising reports through decode and AD parsing, no IRK"
print(f"{what}: {1 / t0:,.0f} reports/s ({t0 * 1e9:.0f} ns each)")
summary.add(what, f"{1 / t0:,.0f} reports/s")
for n in (10, 100):
    t, aes = runs[f"BM_ReportThroughTheScan/{n}"], runs[f"BM_PlainAes/{n}"]
    what = f"advertising reports through decode, resolution with {n} IRKs and AD parsing"
    print(f"{what}: {1 / t:,.0f} reports/s, {n} plain AES blocks {aes * 1e6:.2f} us, report/AES {t / aes:.2f}")
    summary.add(what, f"{1 / t:,.0f} reports/s", f"{aes * 1e6:.2f} us for {n} AES blocks", t / aes)
PY
