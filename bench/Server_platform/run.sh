#!/usr/bin/env bash
# Runs the vendor-command benchmarks and prints each against its peer: a chipset sender's round
# trip against a plain HCI command waited for alike, and four callers at once against one.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_Server_platform" --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ns(name): return runs[name]["real_time"]
sender, plain = ns("BM_SenderRoundTrip"), ns("BM_PlainCommandRoundTrip")
four, one = ns("BM_FourQueues") / 64, ns("BM_OneQueue") / 64
print("%-28s %10.1f ns  (plain HCI command %.1f ns, ratio %.2f)" % ("vendor command sender", sender, plain, sender / plain))
print("%-28s %10.1f ns per command (one caller %.1f ns, ratio %.2f)" % ("four callers at once", four, one, four / one))
summary.add("vendor command sender round trip", "%.1f ns" % sender, "%.1f ns plain HCI command" % plain, sender / plain)
fa_cmd, fa_ev, plain_ev = ns("BM_FamilyACommandRoundTrip"), ns("BM_FamilyAEventDecoded"), ns("BM_PlainEventDecoded")
print("%-28s %10.1f ns  (plain HCI command %.1f ns, ratio %.2f)" % ("family-A command", fa_cmd, plain, fa_cmd / plain))
print("%-28s %10.1f ns  (plain HCI event %.1f ns, ratio %.2f)" % ("family-A event decoded", fa_ev, plain_ev, fa_ev / plain_ev))
summary.add("family-A vendor command round trip", "%.1f ns" % fa_cmd, "%.1f ns plain HCI command" % plain, fa_cmd / plain)
summary.add("family-A vendor event decoded", "%.1f ns" % fa_ev, "%.1f ns plain HCI event" % plain_ev, fa_ev / plain_ev)
summary.add("vendor commands, four callers", "%.1f ns per command" % four, "%.1f ns one caller" % one, four / one)
PY
