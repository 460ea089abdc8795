#!/usr/bin/env bash
# LE attribute service round trips with 1, 10 and 50 client processes beside the same round trips
# on a bare messaging echo service, and one client's latency beside 49 flooding ones; prints
# the ratios (ours / floor; 1 is parity). Usage: bench/le_service/run.sh BUILD_DIR/bench/le_service
set -euo pipefail
bin="$1/bench_le_service"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin" --benchmark_out="$work/ours.json" --benchmark_out_format=json >&2
python3 - "$work/ours.json" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def t(name):
    b = runs.get(name + "/iterations:3/manual_time")
    return None if b is None or b.get("error_occurred") else (b["real_time"], b["time_unit"])
print()
rows = [("BM_LeServiceRoundTrips/%s" % n, "BM_RawSendWithReply/%s" % n, "LE service, %s clients x 200 round trips" % n)
        for n in ("1", "10", "50")]
rows.append(("BM_LeServiceLatencyUnderFlood", "BM_LeServiceRoundTrips/1", "LE service, 1 client beside 49 flooding"))
for ours, theirs, what in rows:
    a, b = t(ours), t(theirs)
    if a is None or b is None:
        print("%-42s skipped" % what)
        continue
    print("%-42s %10.1f %s vs %10.1f %s   ratio %.2f" % (what, a[0], a[1], b[0], b[1], a[0] / b[0]))
    summary.add(what, "%.1f %s" % a, "%.1f %s" % b, a[0] / b[0])
PY
