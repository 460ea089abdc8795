#!/usr/bin/env bash
# Runs the device-manager benchmarks: the time from Create Connection to the link reported up
# beside the page alone (the virtual controller's page and accept at a tenth of real time),
# and look-ups in a full inquiry cache.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_stack_classic" --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def t(name): return runs[name]["real_time"], runs[name]["time_unit"]
v, u = t("BM_ConnectToLinkUp")
print("%-34s %10.2f %s (page, Connection Complete and 5 post-connect commands)" % ("create connection -> link up", v, u))
summary.add("create connection -> link up", "%.2f %s" % (v, u))
for n, what in (("Newest", "newest entry"), ("Oldest", "oldest entry"), ("Missing", "address not cached")):
    v, u = t("BM_InquiryCacheLookup" + n)
    print("%-34s %10.1f %s" % ("inquiry cache (64), " + what, v, u))
    summary.add("inquiry cache (64), " + what, "%.1f %s" % (v, u))
PY
