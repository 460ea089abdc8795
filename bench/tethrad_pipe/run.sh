#!/usr/bin/env bash
# A scalable pipe through tethrad: the virtual controller, the peer (the companion, its echoing
# service "com.example.echo") and tethrad run as processes below a
# scratch root, as scripts/run starts them, but without HCI traces or debug lines; the pairing
# agent answers the classic pairing of the upgrade. bench_tethrad_pipe is the application: the
# round trip of a 64-byte message and the echoed goodput of 32 KiB in 1000-byte writes, on LE
# (the peer's transport switch still off), then, reconnected with it on, the upgrade a 200 pps
# requirement asks for and the same on classic; beside a raw socket pair; and beside them the in-stack figures of the same pipe between two stacks
# (bench/Server_links_companion: goodput of 2000-byte SDUs on LE and upgraded, the upgrade).
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$dir/../.." && pwd)
root=$(mktemp -d)
out=$(mktemp)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "${BENCH_KEEP_LOGS:-}" ] || cp -r "$root/var/log" "$BENCH_KEEP_LOGS"
  rm -rf "$root" "$out"
}
trap cleanup EXIT
export ZELKO_ROOT=$root BUILD_DIR=$build ZELKO_LOG_LEVEL=default
mkdir -p "$root/etc/zelko" "$root/var/log" "$root/var/mobile/Library/Preferences"
cp "$top/scripts/run.d/DeviceProperties.plist" "$root/etc/zelko/"
echo '<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict/></plist>' \
  >"$root/var/mobile/Library/Preferences/com.zelko.Harbolt.debug.plist"
. "$top/scripts/run.d/grant.bash"
grant bench_tethrad_pipe "$dir/bench_tethrad_pipe" com.example.app com.zelko.Kavrix.programmaticPairing \
  com.zelko.server.bluetooth.pipes
start() {
  "$top/scripts/run.d/$1.sh" >"$root/var/log/$2.log" 2>&1 &
  pids+=($!)
}
start 10-vcontroller vcontroller
start 12-coexmanager coexmanager
start 15-vexlo vexlo
start 15-peer peer
start 20-tethrad tethrad
for _ in $(seq 300); do
  [ -S "$root/var/run/tavel/com.zelko.server.bluetooth.le.pipe.tavel" ] && [ -S "$root/var/run/peer.control" ] && break
  sleep 0.1
done
python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall((sys.argv[2]+"\n").encode()); s.makefile().readline()' \
  "$root/var/run/vcontroller.control" "version 1 9 9 76 1"
P="$build/testing/peerhost/peerhost ctl --control $root/var/run/peer.control"
$P pairing justworks >/dev/null
$P companion clreg com.example.echo 2 2 0 z >/dev/null
$P companion clecho com.example.echo on >/dev/null
"$build/tools/tethradctl/tethradctl" agent accept >"$root/var/log/agent.log" 2>&1 &
pids+=($!)
# Pipe requests pass once the stack is on.
until "$build/tools/tethradctl/tethradctl" BTLocalDeviceGetName @device 248 2>/dev/null | grep -q '^BTLocalDeviceGetName: 0 '; do
  sleep 0.2
done
# First on LE with the peer's transport switch off (the echoed traffic would otherwise move the
# pipe to classic by itself); then, the link taken down, with the switch on: the upgrade.
"$dir/bench_tethrad_pipe" --link=le --benchmark_format=json >"$out" 2>"$root/var/log/bench.log" || {
  tail -n 20 "$root/var/log/bench.log" >&2
  exit 1
}
$P le disconnect >/dev/null 2>&1 || true
$P companion tsinit 1 >/dev/null
out2="$root/classic.json"
"$dir/bench_tethrad_pipe" --link=classic --benchmark_format=json >"$out2" 2>>"$root/var/log/bench.log" || {
  tail -n 20 "$root/var/log/bench.log" >&2
  exit 1
}
stack=$(mktemp)
trap 'cleanup; rm -f "$stack"' EXIT
{
  "$dir/../Server_links_companion/bench_Server_links_companion_pipe" --benchmark_filter='BM_PipeBesideBasic/2000' --benchmark_format=json
} >"$stack" 2>/dev/null
stack2=$(mktemp)
"$dir/../Server_links_companion/bench_Server_links_companion_classic" --benchmark_filter='BM_UpgradedPipeBesideBasic/2000' \
  --benchmark_format=json >"$stack2" 2>/dev/null
stack3=$(mktemp)
"$dir/../Server_links_companion/bench_Server_links_companion_upgrade" --benchmark_format=json >"$stack3" 2>/dev/null
python3 - "$out" "$stack" "$stack2" "$stack3" "$out2" <<'PY'
import json, sys
import summary
def load(p):
    return {b["name"]: b for b in json.load(open(p))["benchmarks"]}
ours = load(sys.argv[1])
ours.update(load(sys.argv[5]))
le_stack = load(sys.argv[2])["BM_PipeBesideBasic/2000/iterations:10"]["goodput_Bps"]
bt_stack = load(sys.argv[3])["BM_UpgradedPipeBesideBasic/2000/iterations:10"]["goodput_Bps"]
up_stack = load(sys.argv[4])["BM_UpgradeDowngrade/iterations:5"]["upgrade_s"]
def get(name):
    for k, b in ours.items():
        if k.startswith(name + "/iterations") and not b.get("error_occurred"):
            return b
    return None
pair_rtt = get("BM_SocketPairRoundTrip")["rtt_us"]
pair_good = get("BM_SocketPairGoodput")["goodput_Bps"]
print("%-58s %10.1f us   %8.2f MB/s" % ("raw socket pair, echo thread: round trip, goodput", pair_rtt, pair_good / 1e6))
for link, stack in (("le", le_stack), ("classic", bt_stack)):
    what = {"le": "LE", "classic": "upgraded to classic"}[link]
    r = get("BM_TethradPipeRoundTrip/" + link)
    g = get("BM_TethradPipeGoodput/" + link)
    if not r or not g:
        print("pipe through tethrad on %s: skipped (see the bench log)" % what)
        continue
    name = "pipe through tethrad, %s, 64-byte round trip" % what
    print("%-58s %10.1f us   ratio %.1f of the socket pair's" % (name, r["rtt_us"], r["rtt_us"] / pair_rtt))
    summary.add(name, "%.1f us" % r["rtt_us"], "%.1f us raw socket pair" % pair_rtt, r["rtt_us"] / pair_rtt)
    name = "pipe through tethrad, %s, echoed goodput" % what
    good = g["goodput_Bps"]
    print("%-58s %8.3f MB/s  in-stack pipe %8.3f MB/s  ratio %.3f; ratio %.4f of the socket pair's" % (
        name, good / 1e6, stack / 1e6, good / stack, good / pair_good))
    summary.add(name, "%.3f MB/s" % (good / 1e6), "%.3f MB/s in-stack pipe, 2000-byte SDUs" % (stack / 1e6),
                good / stack)
    summary.add(name + ", socket-pair floor", "%.3f MB/s" % (good / 1e6), "%.2f MB/s raw socket pair" % (pair_good / 1e6),
                good / pair_good)
u = get("BM_TethradPipeUpgrade")
if u:
    s = u["real_time"] / {"ns": 1e9, "us": 1e6, "ms": 1e3, "s": 1}[u["time_unit"]]
    name = "pipe through tethrad: upgrade to classic (message 7 to the log)"
    print("%-58s %8.2f ms  in-stack upgrade %8.2f ms  ratio %.2f" % (name, s * 1e3, up_stack * 1e3, s / up_stack))
    summary.add(name, "%.2f ms" % (s * 1e3), "%.2f ms in-stack upgrade" % (up_stack * 1e3), s / up_stack)
PY
rm -f "$stack2" "$stack3"
