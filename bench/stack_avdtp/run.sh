#!/usr/bin/env bash
# AVDTP media packets between two host stacks beside L2CAP basic-mode SDUs of the same size,
# measured in the same run: rates, their ratio, the stack lock's hold per packet and the
# allocations per packet.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_stack_avdtp" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
l2 = runs["BM_L2capBasicSdus/iterations:3"]
av = runs["BM_AvdtpMediaPackets/iterations:3"]
print("%-44s %10.0f /s  %d allocations each" % ("L2CAP basic mode, 608-byte SDUs", l2["sdus_per_s"], l2["allocations_per_sdu"]))
print("%-44s %10.0f /s  ratio %.3f, lock held %.0f ns, %d allocations each (L2CAP's queue)" % (
    "AVDTP media packets, 608 bytes (SBC-sized)", av["packets_per_s"], av.get("ratio", 0), av["lock_ns_per_packet"],
    av["allocations_per_packet"]))
summary.add("L2CAP basic mode, 608-byte SDUs", "%.0f /s" % l2["sdus_per_s"])
summary.add("AVDTP media packets, 608 bytes", "%.0f /s" % av["packets_per_s"], "%.0f /s L2CAP SDUs" % l2["sdus_per_s"],
            av.get("ratio", 0))
summary.add("AVDTP stack-lock hold per media packet", "%.0f ns" % av["lock_ns_per_packet"])
PY
