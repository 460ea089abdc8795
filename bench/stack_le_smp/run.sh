#!/usr/bin/env bash
# One side's cryptography of a Secure Connections and of a legacy pairing through SMP's toolbox
# beside the same operations through the library's own calls, and their ratios; whole pairings
# between two host stacks (SC Just Works, SC numeric comparison, legacy Just Works) beside both
# sides' cryptography through the library's calls, as ratios; then the GATT database at 1600
# attributes (registration with compaction, Read By Type and Find Information walks); LE
# reconnections to encrypted through the daemon's LE security manager beside the test owner.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
smp=$(mktemp)
gatt=$(mktemp)
pairing=$(mktemp)
reconnect=$(mktemp)
trap 'rm -f "$smp" "$gatt" "$pairing" "$reconnect"' EXIT
"$dir/bench_stack_le_smp" --benchmark_format=json --benchmark_out="$smp" --benchmark_out_format=json >/dev/null 2>&1
# The stacks log every pairing; only the results matter here.
"$dir/bench_stack_le_pairing" --benchmark_format=json >"$pairing" 2>/dev/null
"$dir/bench_stack_le_gatt" --benchmark_format=json --benchmark_out="$gatt" --benchmark_out_format=json >/dev/null 2>&1
# LE reconnections to encrypted: the daemon's LE security manager beside the stack's test owner.
"$dir/bench_stack_le_reconnect" --benchmark_format=json >"$reconnect" 2>/dev/null
python3 - "$smp" "$gatt" "$pairing" "$reconnect" <<'PY'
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
ltool, llib = runs["BM_ToolboxLegacyPairing"], runs["BM_LibraryLegacyPairing"]
what = "legacy pairing crypto (c1 twice, s1, dm, d1)"
print(f"{what}: toolbox {ltool * 1e9:.0f} ns, library {llib * 1e9:.0f} ns, toolbox/library {ltool / llib:.2f}")
summary.add(what, f"{ltool * 1e9:.0f} ns", f"{llib * 1e9:.0f} ns library", ltool / llib)
pairs = {b["name"].split("/")[0]: b["seconds"] for b in json.load(open(sys.argv[3]))["benchmarks"]}
for name, what, floor in [("BM_PairScJustWorks", "pairing between two stacks: SC Just Works", 2 * lib),
                          ("BM_PairScNumericComparison", "pairing between two stacks: SC numeric comparison", 2 * lib),
                          ("BM_PairLegacyJustWorks", "pairing between two stacks: legacy Just Works", 2 * llib)]:
    t = pairs[name]
    print(f"{what}: {t * 1e3:.2f} ms, both sides' crypto through the library {floor * 1e6:.1f} us, ratio {t / floor:.0f}")
    summary.add(what, f"{t * 1e3:.2f} ms", f"{floor * 1e6:.1f} us library crypto", t / floor)
again = {b["name"].split("/")[0]: b["seconds"] for b in json.load(open(sys.argv[4]))["benchmarks"]}
m, o = again["BM_ReconnectEncryptedManager"], again["BM_ReconnectEncryptedOwner"]
what = "LE reconnection to encrypted through the LE security manager"
print(f"{what}: {m * 1e3:.2f} ms, the stack's test owner {o * 1e3:.2f} ms, ratio {m / o:.2f}")
summary.add(what, f"{m * 1e3:.2f} ms", f"{o * 1e3:.2f} ms test owner", m / o)
gatt = load(sys.argv[2])
for name, what in [("BM_RegisterAndCompact", "GATT database: register 1600 attributes, remove half, compact"),
                   ("BM_ReadByTypeOver1600", "ATT Read By Type over 1600 attributes (MTU 23)"),
                   ("BM_FindInformationOver1600", "ATT Find Information over 1600 attributes (MTU 23)"),
                   ("BM_ReadByTypeMissingType", "ATT Read By Type, no match in 1600 attributes")]:
    print(f"{what}: {gatt[name] * 1e6:.1f} us")
    summary.add(what, f"{gatt[name] * 1e6:.1f} us")
PY
