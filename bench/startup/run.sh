#!/usr/bin/env bash
# From `scripts/run` to each daemon answering its first message (tethrad, sonivod, provisd and
# the helper, each asked by its own client until it answers), printed beside the stack's own
# start-to-ready time from tethrad's log (the "Stack: STACK_OFF -> STACK_BUSY" line to the
# "Stack: STACK_BUSY -> STACK_READY" one). The clock starts when scripts/run is started, so the
# figures include its build check, as a user's would; the tree is built before, so that the check
# finds it up to date (on a fresh clone it would build the whole tree inside the
# STARTUP_TIMEOUT). scripts/run allows one run per root: this
# uses the checkout's own root and stops with scripts/run's refusal while another run holds it.
# STARTUP_TIMEOUT (120) is the seconds to wait for every answer.
# Usage: bench/startup/run.sh [BUILD_DIR/bench/startup] (the argument is unused)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
export PYTHONPATH="$top/bench${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
timeout=${STARTUP_TIMEOUT:-120}
root="$top/.scratch/run"
build="$top/build"
work=$(mktemp -d)
"$top/scripts/install-deps"
"$top/scripts/build" >/dev/null
# Lines that tethrad's earlier runs left in its log are not this run's.
tlog="$root/var/log/tethrad.log"
skip=$( (wc -l <"$tlog") 2>/dev/null || echo 0)
now_ms() { date +%s%3N; }
start=$(now_ms)
setsid "$top/scripts/run" >"$work/run.log" 2>&1 </dev/null &
run=$!
finish() {
  kill -TERM "$run" 2>/dev/null || true
  wait "$run" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

# Each client is asked again every 50 ms until it exits 0; its milliseconds since the start go to
# a file of its own.
ask() {
  local name=$1
  shift
  until ZELKO_ROOT="$root" "$@" >/dev/null 2>&1; do
    kill -0 "$run" 2>/dev/null || return 0
    sleep 0.05
  done
  echo $(($(now_ms) - start)) >"$work/$name.ms"
}
# The run builds first: the clients are those it builds.
askers=()
ask tethrad "$build/tools/tethradctl/tethradctl" BTLocalDeviceGetPowerState @device 0 &
askers+=($!)
ask sonivod "$build/tools/tavelctl/tavelctl" com.zelko.sonivod.tavel '{"SVTAVEL_MESSAGE_ID_KEY": 3856}' &
askers+=($!)
ask provisd "$build/tools/provisctl/provisctl" list &
askers+=($!)
ask ProvisiaHelperService "$build/installation/helper/pvh_test_client" wipe-staging-root &
askers+=($!)
daemons=(tethrad sonivod provisd ProvisiaHelperService)
deadline=$(($(now_ms) + timeout * 1000))
while :; do
  done_all=1
  for d in "${daemons[@]}"; do [ -e "$work/$d.ms" ] || done_all=0; done
  ready=$(tail -n +"$((skip + 1))" "$tlog" 2>/dev/null | grep -c 'Stack: STACK_BUSY -> STACK_READY' || true)
  [ "$done_all" = 1 ] && [ "$ready" -gt 0 ] && break
  if ! kill -0 "$run" 2>/dev/null || [ "$(now_ms)" -gt "$deadline" ]; then
    kill "${askers[@]}" 2>/dev/null || true
    tail -n 20 "$work/run.log" >&2
    for d in "${daemons[@]}"; do [ -e "$work/$d.ms" ] || echo "startup: $d did not answer" >&2; done
    [ "$ready" -gt 0 ] || echo "startup: tethrad's log shows no STACK_READY" >&2
    exit 1
  fi
  sleep 0.1
done
wait "${askers[@]}" 2>/dev/null || true
tail -n +"$((skip + 1))" "$tlog" >"$work/tethrad.log"
python3 - "$work" "${daemons[@]}" <<'PY'
import datetime, re, sys
import summary
work, daemons = sys.argv[1], sys.argv[2:]
def stamp(pattern):
    for line in open(work + "/tethrad.log", errors="replace"):
        if pattern in line:
            t = re.match(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})Z", line)
            if t:
                return datetime.datetime.strptime(t.group(1), "%Y-%m-%d %H:%M:%S.%f")
    sys.exit("startup: no %r line in tethrad's log" % pattern)
ready_ms = (stamp("Stack: STACK_BUSY -> STACK_READY") - stamp("Stack: STACK_OFF -> STACK_BUSY")).total_seconds() * 1e3
print("tethrad's stack, start to ready (its log): %.0f ms" % ready_ms)
for d in daemons:
    ms = int(open("%s/%s.ms" % (work, d)).read())
    print("scripts/run to %s answering its first message: %d ms (stack start to ready %.0f ms)" % (d, ms, ready_ms))
    summary.add("scripts/run to %s answering its first message" % d, "%d ms" % ms,
                "%.0f ms stack start-to-ready" % ready_ms, ms / ready_ms if ready_ms > 0 else None)
PY
