#!/usr/bin/env bash
# Each daemon idle after start-up under scripts/run: resident memory, threads, and wake-ups per
# second (voluntary and involuntary context switches of all its threads over the window; an
# idle daemon that polls or runs periodic timers wakes up, one that waits for messages does
# not). Goals: no wake-ups at idle for any daemon, tethrad at most 10 MB resident, the others at
# most 6 MB. IDLE_SECONDS (60) is the window, IDLE_SETTLE (5) the seconds left to start-up
# first. The daemons are those of this checkout's scripts/run, which is started here and
# stopped at the end. Usage: bench/idle/run.sh [BUILD_DIR/bench/idle] (the argument is unused)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
export PYTHONPATH="$top/bench${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
window=${IDLE_SECONDS:-60}
settle=${IDLE_SETTLE:-5}
# scripts/run builds its tree before it starts anything, which on a fresh clone takes far longer
# than any start-up: the tree is built here first, and only the daemons' start is waited for.
"$top/scripts/install-deps"
"$top/scripts/build" >/dev/null
log=$(mktemp)
setsid "$top/scripts/run" >"$log" 2>&1 </dev/null &
run=$!
finish() {
  kill -TERM "$run" 2>/dev/null || true
  wait "$run" 2>/dev/null || true
  rm -f "$log"
}
trap finish EXIT
# The daemons of this run: processes whose program is below this checkout's build tree.
daemons=(tethrad sonivod provisd ProvisiaHelperService)
pid_of() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$exe" in "$top"/build/*/"$1") echo "${p#/proc/}"; return 0 ;; esac
  done
  return 1
}
for _ in $(seq 600); do
  up=1
  for d in tethrad sonivod provisd; do pid_of "$d" >/dev/null || up=0; done
  [ $up -eq 1 ] && break
  kill -0 "$run" 2>/dev/null || { cat "$log" >&2; echo "idle: scripts/run ended" >&2; exit 1; }
  sleep 0.5
done
[ $up -eq 1 ] || { tail -n 20 "$log" >&2; echo "idle: the daemons did not start" >&2; exit 1; }
sleep "$settle"
declare -A pids
for d in "${daemons[@]}"; do p=$(pid_of "$d") && pids[$d]=$p || true; done
# "thread switches" for each thread of the process: threads that end or begin within the window
# count with what they did in it.
switches() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v t="${t##*/}" '/^(non)?voluntary_ctxt_switches:/ {n += $2} END {print t, n + 0}' "$t/status" 2>/dev/null || true
  done
}
work=$(mktemp -d)
trap 'finish; rm -rf "$work"' EXIT
for d in "${!pids[@]}"; do switches "${pids[$d]}" >"$work/$d.before"; done
sleep "$window"
for d in "${daemons[@]}"; do
  [ -n "${pids[$d]:-}" ] || { echo "$d: not running (started on demand)"; continue; }
  p=${pids[$d]}
  kill -0 "$p" 2>/dev/null || { echo "$d: ended during the window" >&2; exit 1; }
  switches "$p" >"$work/$d.after"
  rss=$(awk '/^VmRSS:/ {print $2}' /proc/"$p"/status)
  threads=$(awk '/^Threads:/ {print $2}' /proc/"$p"/status)
  python3 - "$d" "$rss" "$threads" "$work/$d.before" "$work/$d.after" "$window" <<'PY'
import sys
import summary
name, rss_kb, threads, window = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[6])
def counts(path):
    return {t: int(n) for t, n in (line.split() for line in open(path) if line.strip())}
before, after = counts(sys.argv[4]), counts(sys.argv[5])
switched = sum(n - before.get(t, 0) for t, n in after.items())
goal_mb = 10 if name == "tethrad" else 6
wakeups = switched / window
print("%s idle %.0f s: %.1f MB resident (goal <= %d MB), %s threads, %.2f wake-ups/s (goal 0)" %
      (name, window, rss_kb / 1024, goal_mb, threads, wakeups))
summary.add("%s idle: resident memory, threads" % name, "%.1f MB, %s threads" % (rss_kb / 1024, threads),
            "%d MB goal" % goal_mb, rss_kb / 1024 / goal_mb)
summary.add("%s idle: wake-ups per second" % name, "%.2f /s" % wakeups, "0 goal")
PY
done
