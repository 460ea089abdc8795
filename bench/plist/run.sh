#!/usr/bin/env bash
# Runs the property-list benchmark, times Python's plistlib and libplist (a C peer, through
# bench_plist_peer) on the same document, and prints each throughput with the ratios ours /
# plistlib and ours / libplist. Usage: bench/plist/run.sh BUILD_DIR/bench/plist
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
bin="$1/bench_plist"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin" --write-document "$work"
"$bin" --benchmark_out="$work/ours.json" --benchmark_out_format=json
"$1/bench_plist_peer" --benchmark_out="$work/libplist.json" --benchmark_out_format=json
python3 - "$work" <<'PY'
import json, plistlib, sys, time
import summary

work = sys.argv[1]
ours = {b["name"]: b["bytes_per_second"] / 1e6 for b in json.load(open(work + "/ours.json"))["benchmarks"]
        if "bytes_per_second" in b}

def best_of(fn, seconds=2.0):
    best, spent = float("inf"), 0.0
    while spent < seconds or best == float("inf"):
        t = time.perf_counter()
        fn()
        dt = time.perf_counter() - t
        best, spent = min(best, dt), spent + dt
    return best

print()
print("%-22s %12s %14s %8s" % ("property lists", "ours MB/s", "plistlib MB/s", "ratio"))
for form, fmt in (("xml", plistlib.FMT_XML), ("binary", plistlib.FMT_BINARY)):
    data = open("%s/document.%s.plist" % (work, form), "rb").read()
    value = plistlib.loads(data)
    mb = len(data) / 1e6
    peer = {
        "BM_Parse/" + form: mb / best_of(lambda: plistlib.loads(data)),
        "BM_Write/" + form: mb / best_of(lambda: plistlib.dumps(value, fmt=fmt, sort_keys=True)),
    }
    for name, theirs in peer.items():
        mine = ours.get(name)
        if mine is None:
            print("%-22s %12s %14.1f %8s" % (name, "missing", theirs, "-"))
        else:
            print("%-22s %12.1f %14.1f %7.1fx" % (name, mine, theirs, mine / theirs))
            summary.add(name, "%.1f MB/s" % mine, "%.1f MB/s plistlib" % theirs, mine / theirs)
libplist = {b["name"].replace("BM_Peer", "BM_"): b["bytes_per_second"] / 1e6
            for b in json.load(open(work + "/libplist.json"))["benchmarks"] if "bytes_per_second" in b}
print()
print("%-22s %12s %14s %8s" % ("property lists", "ours MB/s", "libplist MB/s", "ratio"))
for name in ("BM_Parse/xml", "BM_Parse/binary", "BM_Write/xml", "BM_Write/binary"):
    mine, theirs = ours.get(name), libplist.get(name)
    if mine is None or theirs is None:
        print("%-22s %12s %14s %8s" % (name, mine or "missing", theirs or "missing", "-"))
        continue
    print("%-22s %12.1f %14.1f %7.1fx" % (name, mine, theirs, mine / theirs))
    summary.add(name + " vs libplist", "%.1f MB/s" % mine, "%.1f MB/s libplist" % theirs, mine / theirs)
print("(document: %.1f MB as XML)" % (len(open(work + "/document.xml.plist", "rb").read()) / 1e6))
PY
