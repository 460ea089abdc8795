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
import sys
import peers
rows = [("BM_LeServiceRoundTrips/%s" % n, "BM_RawSendWithReply/%s" % n, "LE service, %s clients x 200 round trips" % n)
        for n in ("1", "10", "50")]
rows.append(("BM_LeServiceLatencyUnderFlood", "BM_LeServiceRoundTrips/1", "LE service, 1 client beside 49 flooding"))
peers.compare(peers.load(sys.argv[1], whole_names=True), rows, 42, suffix="/iterations:3/manual_time")
PY
