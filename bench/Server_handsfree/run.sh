#!/usr/bin/env bash
# Runs the AT benchmark and prints AT lines per second through the AT layer beside the stack's
# parser alone on the same line, and a phonebook read by AT+CPBR beside a walk of its list.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_Server_handsfree" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
layer, parser = runs["BM_ATLayer"]["items_per_second"], runs["BM_ParserAlone"]["items_per_second"]
what = "AT lines/s through copy, factory, execute, response vs parser alone"
print("%s: %.0f vs %.0f, ratio %.1f" % (what, layer, parser, parser / layer))
summary.add(what, "%.0f/s" % layer, "%.0f/s" % parser, parser / layer)
sweep, walk = runs["BM_PhonebookSweep"]["items_per_second"], runs["BM_PhonebookWalk"]["items_per_second"]
what = "contacts/s read by 51-entry AT+CPBR over 1000 vs one walk of the list"
print("%s: %.0f vs %.0f, ratio %.1f" % (what, sweep, walk, walk / sweep))
summary.add(what, "%.0f/s" % sweep, "%.0f/s" % walk, walk / sweep)
PY
