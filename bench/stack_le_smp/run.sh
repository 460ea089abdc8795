#!/usr/bin/env bash
# One Secure Connections pairing's cryptography through SMP's toolbox beside the same
# operations through the library's own calls, and their ratio; then the GATT database at 1600
# attributes (registration with compaction, Read By Type and Find Information walks).
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
smp=$(mktemp)
gatt=$(mktemp)
trap 'rm -f "$smp" "$gatt"' EXIT
"$dir/bench_stack_le_smp" --benchmark_format=json --benchmark_out="$smp" --benchmark_out_format=json >/dev/null 2>&1
"$dir/bench_stack_le_gatt" --benchmark_format=json --benchmark_out="$gatt" --benchmark_out_format=json >/dev/null 2>&1
python3 - "$smp" "$gatt" <<'PY'
import json, sys
import summary
def load(path):
    return {b["name"]: b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
            for b in json.load(open(path))["benchmarks"]}
runs = load(sys.argv[1])
tool, lib = runs["BM_ToolboxScPairing"], runs["BM_LibraryScPairing"]
what = "SC pairing crypto (key pair, DHKey, f4, f5, f6, g2)"
print(f"{what}: toolbox {tool * 1e6:.1f} us, library {lib * 1e6:.1f} us, toolbox/library {tool / lib:.2f}")
summary.add(what, f"{tool * 1e6:.1f} us", f"{lib * 1e6:.1f} us library", tool / lib)
gatt = load(sys.argv[2])
for name, what in [("BM_RegisterAndCompact", "GATT database: register 1600 attributes, remove half, compact"),
                   ("BM_ReadByTypeOver1600", "ATT Read By Type over 1600 attributes (MTU 23)"),
                   ("BM_FindInformationOver1600", "ATT Find Information over 1600 attributes (MTU 23)"),
                   ("BM_ReadByTypeMissingType", "ATT Read By Type, no match in 1600 attributes")]:
    print(f"{what}: {gatt[name] * 1e6:.1f} us")
    summary.add(what, f"{gatt[name] * 1e6:.1f} us")
PY
