#!/usr/bin/env bash
# LE attribute service round trips with 1, 10 and 50 client processes beside the same round trips
# on a bare messaging echo service, and one client's latency beside 49 flooding ones (each with
# one request in flight, or 64) beside its own alone, beside 50 clients alike and beside the bare
# echo service under the same flood; prints the ratios (ours / floor; 1 is parity).
# Usage: bench/le_service/run.sh BUILD_DIR/bench/le_service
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
# Its fair share: the same round trips while 50 clients alike make theirs.
rows.append(("BM_LeServiceLatencyUnderFlood", "BM_LeServiceRoundTrips/50",
             "LE service, 1 client beside 49 flooding vs 50 alike"))
# The bare echo service beside the same flood, against its own single client: the messaging's floor.
rows.append(("BM_RawLatencyUnderFlood", "BM_RawSendWithReply/1", "bare echo service, 1 client beside 49 flooding"))
rows.append(("BM_LeServiceLatencyUnderFlood", "BM_RawLatencyUnderFlood",
             "LE service, 1 client beside 49 flooding vs bare echo alike"))
rows.append(("BM_LeServiceLatencyUnderPipelinedFlood/64", "BM_LeServiceRoundTrips/50",
             "LE service, 1 client beside 49 with 64 in flight vs 50 alike"))
peers.compare(peers.load(sys.argv[1], whole_names=True), rows, 62, suffix="/iterations:3/manual_time")
PY
