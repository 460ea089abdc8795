#!/usr/bin/env bash
# Runs the SDP server benchmark (every continued response of a ServiceSearchAttribute over all
# records in 256-byte PDUs beside one single-pass encode of the same attribute lists), the RFCOMM
# and frame-check-sequence benchmarks and the AVCTP reassembly benchmark.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_stack_profiles" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
c, s = runs["BM_ContinuedServiceSearchAttribute"], runs["BM_SinglePassEncode"]
what = "SDP ServiceSearchAttribute, %d PDUs of 256 bytes vs one-pass encode (%d bytes)" % (c["pdus"], s["bytes"])
print("%s: %.1f us vs %.1f us, ratio %.1f" % (what, c["real_time"] / 1e3, s["real_time"] / 1e3, c["real_time"] / s["real_time"]))
summary.add(what, "%.1f us" % (c["real_time"] / 1e3), "%.1f us" % (s["real_time"] / 1e3), c["real_time"] / s["real_time"])
PY
# RFCOMM goodput (credit flow) beside basic-mode L2CAP goodput with SDUs of its frame size, both
# between two stacks over the virtual air; the CRC-8 and CRC-16 frame check sequences beside a
# slicing-by-8 CRC-32 over the same bytes.
"$dir/bench_stack_profiles_rfcomm" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
basic = runs["BM_L2capBasicGoodput/iterations:3"]
rfc = runs["BM_RfcommGoodput/iterations:3"]
what = "RFCOMM goodput, frame size %d, credit flow" % rfc["frame_size"]
print("%s: %.2f MB/s vs basic-mode L2CAP %.2f MB/s (%d-byte SDUs), ratio %.3f" % (
    what, rfc["goodput_Bps"] / 1e6, basic["goodput_Bps"] / 1e6, basic["sdu"], rfc["ratio"]))
summary.add(what, "%.2f MB/s" % (rfc["goodput_Bps"] / 1e6), "%.2f MB/s L2CAP basic" % (basic["goodput_Bps"] / 1e6),
            rfc["ratio"])
floor = runs["BM_SlicingBy8Crc32"]["bytes_per_second"]
for name, label in (("BM_Crc8Fcs", "RFCOMM CRC-8 FCS"), ("BM_Crc16Fcs", "L2CAP CRC-16 FCS")):
    r = runs[name]["bytes_per_second"]
    print("%s: %.0f MB/s vs slicing-by-8 CRC-32 %.0f MB/s, ratio %.3f" % (label, r / 1e6, floor / 1e6, r / floor))
    summary.add(label, "%.0f MB/s" % (r / 1e6), "%.0f MB/s slicing-by-8" % (floor / 1e6), r / floor)
PY

# AVCTP reassembly of a 515-octet message in five packets beside memcpy of the same payloads.
out2=$(mktemp)
trap 'rm -f "$out" "$out2"' EXIT
"$dir/bench_avctp" --benchmark_format=json --benchmark_out="$out2" --benchmark_out_format=json >/dev/null 2>&1
python3 - "$out2" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
r, m = runs["BM_AvctpReassembly"], runs["BM_MemcpyFragments"]
what = "AVCTP reassembly of %d octets in 5 packets vs memcpy of the same payloads" % r["bytes"]
print("%s: %.0f ns vs %.0f ns, ratio %.1f" % (what, r["real_time"], m["real_time"], r["real_time"] / m["real_time"]))
summary.add(what, "%.0f ns" % r["real_time"], "%.0f ns" % m["real_time"], r["real_time"] / m["real_time"])
PY

# The SDP client's carry-over: a ServiceSearchAttribute answer over 32 records in 256-byte
# responses cut inside elements, beside memcpy of the same attribute bytes.
out3=$(mktemp)
trap 'rm -f "$out" "$out2" "$out3"' EXIT
"$dir/bench_sdp_client" --benchmark_format=json --benchmark_out="$out3" --benchmark_out_format=json >/dev/null 2>&1
python3 - "$out3" <<'PY'
import json, sys
import summary
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
c, m = runs["BM_SdpClientCarryOver"], runs["BM_MemcpyAttributeBytes"]
what = "SDP client carry-over, %d attribute bytes in %d responses vs memcpy of the same bytes" % (c["bytes"], c["pdus"])
print("%s: %.1f us vs %.2f us, ratio %.1f" % (what, c["real_time"] / 1e3, m["real_time"] / 1e3, c["real_time"] / m["real_time"]))
summary.add(what, "%.1f us" % (c["real_time"] / 1e3), "%.2f us" % (m["real_time"] / 1e3), c["real_time"] / m["real_time"])
PY
