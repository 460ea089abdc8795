#!/usr/bin/env bash
# Received ACL packets per second through the USB transport and the receive path, beside the
# same bulk transfers to a bare reader on the same fake bus (the floor), and the ratio.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_stack_hci_usb" --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
s = runs["BM_UsbAclThroughStack"]; f = runs["BM_UsbAclRawFloor"]
print("USB ACL %12.0f packets/s through the stack, %12.0f to a bare reader: %.2fx the floor's time"
      % (s["items_per_second"], f["items_per_second"], f["items_per_second"] / s["items_per_second"]))
summary.add("USB ACL", "%.0f packets/s" % s["items_per_second"], "%.0f packets/s bare reader" % f["items_per_second"],
            f["items_per_second"] / s["items_per_second"])
PY
