#!/usr/bin/env bash
# Runs the external-device benchmarks and prints each beside its floor with the ratio: frames
# through the stream connection / raw loopback socket writes of the same bytes, and touch
# reports into the HID sink / raw record writes, one state change pushed to 1, 10 and 100
# remotes (one of them not reading) / the same frame sent raw on as many loopback sockets, and a
# remote's touches through the server into the HID sink / the same frames on a raw loopback
# socket.
# Usage: bench/sonivod_external/run.sh BUILD_DIR/bench/sonivod_external
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$1/bench_sonivod_external" --benchmark_out="$work/out.json" --benchmark_out_format=json
python3 - "$work/out.json" <<'PY'
import json, sys
import summary
benchmarks = json.load(open(sys.argv[1]))["benchmarks"]
def us(b):
    return b["real_time"] * {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
runs = {b["name"]: b for b in benchmarks}
def name(base, arg):
    for key in runs:
        if key.startswith("%s/%d" % (base, arg)):
            return runs[key]
    raise KeyError(base)
print()
print("%-44s %12s %12s %8s" % ("", "us", "floor us", "ratio"))
for size in (64, 16384):
    conn, raw = name("BM_FramesThroughConnection", size), name("BM_RawSocketWrites", size)
    ratio = us(conn) / us(raw)
    label = "256 frames of %d bytes through the connection" % size
    print("%-44s %12.1f %12.1f %8.2f" % (label, us(conn), us(raw), ratio))
    summary.add(label, "%.1f us" % us(conn), "%.1f us raw loopback writes" % us(raw), ratio)
for remotes in (1, 10, 100):
    push, raw = name("BM_StatePushToRemotes", remotes), name("BM_RawFrameToSockets", remotes)
    ratio = us(push) / us(raw)
    label = "one change pushed to %d remotes" % remotes
    print("%-44s %12.1f %12.1f %8.2f" % (label, us(push), us(raw), ratio))
    summary.add(label + " (one not reading)", "%.1f us" % us(push), "%.1f us raw socket sends" % us(raw), ratio)
touch, raw = runs["BM_TouchReports"], runs["BM_RawReportWrites"]
ratio = us(touch) / us(raw)
per_second = 1e6 / us(touch)
print("%-44s %12.3f %12.3f %8.2f" % ("touch report into the HID sink", us(touch), us(raw), ratio))
summary.add("touch reports into the HID sink", "%.0f per second" % per_second,
            "%.0f raw 23-byte writes per second" % (1e6 / us(raw)), ratio)
remote, raw = runs["BM_RemoteTouchesIntoSink/real_time"], runs["BM_RawTouchFrames/real_time"]
ratio = us(remote) / us(raw)
print("%-44s %12.1f %12.1f %8.2f" % ("256 remote touches into the HID sink", us(remote), us(raw), ratio))
summary.add("256 remote touches into the HID sink", "%.1f us" % us(remote),
            "%.1f us the frames on raw loopback" % us(raw), ratio)
PY
