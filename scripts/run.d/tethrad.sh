#!/usr/bin/env bash
# Starts tethrad in the scratch root $ZELKO_ROOT beside a virtual controller whose serial
# line appears there as /dev/uart.bluetooth, and prints tethrad's pid; the controller ends
# with it. Logs go to $ZELKO_ROOT/var/log. The daemon does not open the controller yet: its
# HCI transport is not built.
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
logs="$ZELKO_ROOT/var/log"
link="$ZELKO_ROOT/dev/uart.bluetooth"
mkdir -p "$ZELKO_ROOT/dev" "$logs"
address=02:00:5E:00:00:01
"$BUILD_DIR/testing/vcontroller/vcontroller" "pty:$link,address=$address" >"$logs/vcontroller.log" 2>&1 </dev/null &
vc=$!
for _ in $(seq 100); do
  [ -e "$link" ] && break
  sleep 0.05
done
BT_DEVICE_ADDRESS=$address "$BUILD_DIR/Server/core/tethrad" >>"$logs/tethrad.log" 2>&1 </dev/null &
td=$!
# The controller lives as long as the daemon.
(while kill -0 "$td" 2>/dev/null; do sleep 0.5; done; kill "$vc" 2>/dev/null) </dev/null >/dev/null 2>&1 &
echo "$td"
