#!/usr/bin/env bash
# Runs the sonivod benchmark and prints messages per second and round-trip latency of a ping
# and of a command to a player through the daemon beside the raw messaging round trip, with the
# ratios daemon / raw; and one now-playing change fanned out to 100 and 1,000 subscriber processes,
# time per subscriber beside the raw round trip; voice packets relayed to 1 and 10 recording
# endpoints, time per packet beside the raw round trip.
# Usage: bench/sonivod/run.sh BUILD_DIR/bench/sonivod
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$1/bench_sonivod" --benchmark_out="$work/out.json" --benchmark_out_format=json
python3 - "$work/out.json" <<'PY'
import json, sys
import summary
benchmarks = json.load(open(sys.argv[1]))["benchmarks"]
runs = {b["name"].split("/")[0]: b for b in benchmarks if not b["name"].startswith(("BM_FanOut", "BM_VoiceRelay"))}
voices = [b for b in benchmarks if b["name"].startswith("BM_VoiceRelay")]
fanouts = [b for b in benchmarks if b["name"].startswith("BM_FanOut")]
raw, daemon, command = runs["BM_RawTavelRoundTrip"], runs["BM_DaemonPing"], runs["BM_CommandRoundTrip"]
def us(b):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
    return b["real_time"] * scale
print()
print("%-24s %14s %14s" % ("", "messages/s", "latency us"))
print("%-24s %14.0f %14.1f" % ("raw tavel round trip", raw["items_per_second"], us(raw)))
print("%-24s %14.0f %14.1f" % ("ping through sonivod", daemon["items_per_second"], us(daemon)))
print("%-24s %14.0f %14.1f" % ("command to a player", command["items_per_second"], us(command)))
print("ratio command / raw: latency %.2f" % (us(command) / us(raw)))
print("ratio sonivod / raw: throughput %.2f, latency %.2f" %
      (daemon["items_per_second"] / raw["items_per_second"], us(daemon) / us(raw)))
summary.add("ping through sonivod", "%.0f messages/s" % daemon["items_per_second"],
            "%.0f messages/s raw round trip" % raw["items_per_second"],
            daemon["items_per_second"] / raw["items_per_second"])
summary.add("ping through sonivod, latency", "%.1f us" % us(daemon), "%.1f us raw round trip" % us(raw),
            us(daemon) / us(raw))
for b in fanouts:
    clients = int(b["clients"])
    per = us(b) / clients
    print("%-24s %14s %14.1f" % ("fan-out, per client of %d" % clients, "", per))
    summary.add("one change fanned out to %d clients, per client" % clients, "%.1f us" % per,
                "%.1f us raw round trip" % us(raw), per / us(raw))
for b in voices:
    endpoints = int(b["endpoints"])
    print("%-24s %14.0f %14.1f" % ("voice to %d endpoints" % endpoints, b["items_per_second"], us(b)))
    summary.add("voice packet relayed to %d endpoints" % endpoints, "%.1f us" % us(b),
                "%.1f us raw round trip" % us(raw), us(b) / us(raw))
summary.add("command client -> sonivod -> player -> back, latency", "%.1f us" % us(command),
            "%.1f us raw round trip" % us(raw), us(command) / us(raw))
PY
