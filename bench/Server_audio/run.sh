#!/usr/bin/env bash
# The audio ring per 608-byte packet (write and read) beside two memcpy calls of the same size;
# the timed senders' jitter (A2DP at 2 ms, hands-free at 3750 us) beside a bare absolute-sleep loop;
# the hands-free step's hold of the gateway's lock against a quarter period; allocations per media packet;
# a SCO packet from the stack's callback to the output ring, and the telephony queue's busy time per
# evaluation of the calls, beside one copy and one queue hop;
# a plug-in process's frame to the AVDTP call beside a bare memfd + eventfd hand-over.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_server_audio" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
ring = runs["BM_RingPacketRoundTrip"]["ns_per_packet"] * 1e9
floor = runs["BM_MemcpyFloor"]["ns_per_packet"] * 1e9
print("%-44s %8.1f ns  (memcpy in and out %.1f ns, ratio %.2f)" % ("audio ring, 608-byte packet in and out", ring, floor, ring / floor))
summary.add("audio ring, 608-byte packet in and out", "%.1f ns" % ring, "%.1f ns memcpy" % floor, ring / floor)
PY
"$dir/bench_a2dp_sender" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
def key(name):
    parts = name.split("/")
    return parts[0] + "/" + parts[1] if parts[0] == "BM_BareAbsoluteSleep" else parts[0]
runs = {key(b["name"]): b for b in json.load(open(sys.argv[1]))["benchmarks"]}
sender = runs["BM_TimedSenderLateness"]
bare = runs["BM_BareAbsoluteSleep/2000"]
print("%-44s %8.1f us  (p99 %.1f, max %.1f; bare sleep loop %.1f, p99 %.1f, max %.1f)" % (
    "A2DP timed sender, jitter per 2 ms cycle", sender["mean_us"], sender["p99_us"], sender["max_us"],
    bare["mean_us"], bare["p99_us"], bare["max_us"]))
summary.add("A2DP timed sender, jitter per 2 ms cycle", "%.1f us" % sender["mean_us"],
            "%.1f us bare absolute sleep" % bare["mean_us"], sender["mean_us"] / max(bare["mean_us"], 0.001))
hfp = runs["BM_HFPSenderLateness"]
bare = runs["BM_BareAbsoluteSleep/3750"]
print("%-44s %8.1f us  (p99 %.1f, max %.1f; bare sleep loop %.1f, p99 %.1f, max %.1f)" % (
    "HF sender, jitter per 3750 us cycle", hfp["mean_us"], hfp["p99_us"], hfp["max_us"],
    bare["mean_us"], bare["p99_us"], bare["max_us"]))
summary.add("HF sender, jitter per 3750 us cycle", "%.1f us" % hfp["mean_us"],
            "%.1f us bare absolute sleep" % bare["mean_us"], hfp["mean_us"] / max(bare["mean_us"], 0.001))
name = "HF sender, gateway lock held per step"
print("%-44s %8.1f us  (max %.1f; quarter period %.1f, ratio %.3f)" % (
    name, hfp["hold_mean_us"], hfp["hold_max_us"], hfp["quarter_period_us"], hfp["hold_mean_us"] / hfp["quarter_period_us"]))
summary.add(name, "%.1f us" % hfp["hold_mean_us"], "%.1f us quarter period" % hfp["quarter_period_us"],
            hfp["hold_mean_us"] / hfp["quarter_period_us"])
alloc = runs["BM_MediaPacketAllocations"]["allocations_per_packet"]
print("%-44s %8.2f" % ("A2DP media packet, heap allocations", alloc))
summary.add("A2DP media packet, heap allocations", "%.2f" % alloc, "0", None)
PY
"$dir/bench_hfp_voice" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
copy = runs["BM_OneCopy"]["ns_per_packet"] * 1e9
hop = runs["BM_OneQueueHop"]["ns_per_packet"] * 1e9
receive = runs["BM_ScoReceiveToOutputRing"]["ns_per_packet"] * 1e9
name = "SCO receive, stack callback to output ring"
print("%-44s %8.1f ns  (one copy %.1f ns + one queue hop %.1f ns, ratio %.2f)" % (
    name, receive, copy, hop, receive / (copy + hop)))
summary.add(name, "%.1f ns" % receive, "%.1f ns copy + queue hop" % (copy + hop), receive / (copy + hop))
busy = runs["BM_TelephonyQueueBusyPerEvaluation"]["busy_ns"]
name = "telephony queue busy per call evaluation"
print("%-44s %8.1f ns  (one queue hop %.1f ns, ratio %.3f)" % (name, busy, hop, busy / hop))
summary.add(name, "%.1f ns" % busy, "%.1f ns queue hop" % hop, busy / hop)
PY
"$dir/bench_a2dp_plugin" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
plugin = runs["BM_PluginToAvdtpPacket"]
bare = runs["BM_MemfdEventfdHandover"]
name = "A2DP plug-in frame to AVDTP packet"
print("%-44s %8.1f us  (p99 %.1f, CPU %.1f us/packet; memfd + eventfd %.1f, p99 %.1f, CPU %.1f)" % (
    name, plugin["mean_us"], plugin["p99_us"], plugin["cpu_us_per_packet"],
    bare["mean_us"], bare["p99_us"], bare["cpu_us_per_packet"]))
summary.add(name, "%.1f us" % plugin["mean_us"], "%.1f us memfd + eventfd" % bare["mean_us"],
            plugin["mean_us"] / max(bare["mean_us"], 0.001))
PY
