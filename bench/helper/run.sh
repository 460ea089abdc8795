#!/usr/bin/env bash
# Stages a 10,000-file package through the helper's operation 4 by move and by clone, beside
# rename(2) plus `chown -R` and `cp -al`, and prints the ratios (ours / theirs; 1 is parity).
# Usage: bench/helper/run.sh BUILD_DIR/bench/helper
set -euo pipefail
bin="$1/bench_helper"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin" --benchmark_out="$work/ours.json" --benchmark_out_format=json
python3 - "$work/ours.json" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def t(name):
    return runs[name]["real_time"] if name in runs and not runs[name].get("error_occurred") else None
print()
for ours, theirs, what in (("BM_StageByMove", "BM_RenamePlusChownR", "move  vs rename(2) + chown -R"),
                           ("BM_StageByClone", "BM_CpAl", "clone vs cp -al")):
    a, b = t(ours), t(theirs)
    if a is None or b is None:
        print("%-32s skipped" % what)
    else:
        print("%-32s %8.1f ms vs %8.1f ms   ratio %.2f" % (what, a, b, a / b))
PY
