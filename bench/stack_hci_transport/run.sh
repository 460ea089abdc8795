#!/usr/bin/env bash
# Received ACL packets and events per second through the virtual controller's pipes, the
# transport, the receive path and flow control, beside the same bytes through the same pipes
# to a bare reader (the floor), and the ratio; with the process CPU time per packet.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_stack_hci_transport" --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
for kind in ("Acl", "Events"):
    s = runs["BM_%sThroughStack" % kind]; f = runs["BM_%sRawFloor" % kind]
    print("%-7s %12.0f packets/s through the stack, %12.0f through the pipes alone: %.2fx the floor's time; %.0f ns CPU per packet"
          % (kind, s["items_per_second"], f["items_per_second"], f["items_per_second"] / s["items_per_second"], s["cpu_ns_per_packet"]))
    summary.add("HCI transport, %s" % kind, "%.0f packets/s" % s["items_per_second"],
                "%.0f packets/s pipes alone" % f["items_per_second"], f["items_per_second"] / s["items_per_second"])
PY
