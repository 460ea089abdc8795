#!/usr/bin/env bash
# Advertising reports per second through the LE observer with 1, 8 and 32 scanning sessions
# beside the stack's own report decoding and AD parsing (bench/stack_le_scan's program, no IRK);
# the heap held after 10,000 rotating advertisers beside after 100; a counter's worth of Quasp
# ratchet steps beside the same AES-128 ECB chain through the crypto library. One run each.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
ours=$(mktemp)
stack=$(mktemp)
trap 'rm -f "$ours" "$stack"' EXIT
"$dir/bench_le_observer" --benchmark_format=json --benchmark_out="$ours" --benchmark_out_format=json >/dev/null 2>&1
"$dir/../stack_le_scan/bench_stack_le_scan" --benchmark_filter='^BM_ReportThroughTheScan/0$' \
  --benchmark_format=json --benchmark_out="$stack" --benchmark_out_format=json >/dev/null 2>&1
python3 - "$ours" "$stack" <<'PY'
import json, sys
import summary
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
def load(path):
    out = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit("%s: %s" % (b["name"], b.get("error_message", "failed")))
        out[b["name"].split("/real_time")[0].split("/iterations")[0]] = b
    return out
ours, stack = load(sys.argv[1]), load(sys.argv[2])
sec = lambda b: b["real_time"] * scale[b["time_unit"]]
floor = sec(stack["BM_ReportThroughTheScan/0"])
for n in (1, 8, 32):
    t = sec(ours[f"BM_ReportsThroughTheObserver/{n}"])
    what = f"advertising reports through the LE observer to {n} scanning session{'s' if n > 1 else ''}"
    print(f"{what}: {1 / t:,.0f} reports/s, the stack's decoding {1 / floor:,.0f} reports/s, ratio {t / floor:.2f}")
    summary.add(what, f"{1 / t:,.0f} reports/s", f"{1 / floor:,.0f} reports/s stack decoding", t / floor)
small = ours["BM_RotatingAddresses/100"]["heap_bytes"]
large = ours["BM_RotatingAddresses/10000"]["heap_bytes"]
what = "LE observer and device manager heap after 10,000 rotating advertisers"
print(f"{what}: {large / 1024:,.0f} KiB, after 100 {small / 1024:,.0f} KiB, ratio {large / max(small, 1):.2f}")
summary.add(what, f"{large / 1024:,.0f} KiB", f"{small / 1024:,.0f} KiB after 100", large / max(small, 1))
r, aes = sec(ours["BM_RatchetSteps"]), sec(ours["BM_PlainAesEcbChain"])
what = "1024 Quasp ratchet steps"
print(f"{what}: {r * 1e6:.1f} us, the library's AES-128 ECB chain {aes * 1e6:.1f} us, ratio {r / aes:.2f}")
summary.add(what, f"{r * 1e6:.1f} us", f"{aes * 1e6:.1f} us AES-128 ECB chain", r / aes)
PY
