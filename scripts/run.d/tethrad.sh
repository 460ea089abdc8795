#!/usr/bin/env bash
# Starts tethrad in the scratch root $ZELKO_ROOT beside a virtual controller whose serial
# line appears there as /dev/uart.bluetooth, and prints the pid that stops both. Logs go to
# $ZELKO_ROOT/var/log. The daemon does not open the controller yet: its HCI transport is
# not built.
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
logs="$ZELKO_ROOT/var/log"
mkdir -p "$ZELKO_ROOT/dev" "$logs"
address=02:00:5E:00:00:01
(
  vc=
  td=
  stop() {
    [ -n "$td" ] && kill "$td" 2>/dev/null
    [ -n "$vc" ] && kill "$vc" 2>/dev/null
    wait
  }
  trap stop EXIT
  trap 'exit 0' TERM INT
  "$BUILD_DIR/testing/vcontroller/vcontroller" "pty:$ZELKO_ROOT/dev/uart.bluetooth,address=$address" \
    >"$logs/vcontroller.log" 2>&1 &
  vc=$!
  for _ in $(seq 100); do
    [ -e "$ZELKO_ROOT/dev/uart.bluetooth" ] && break
    sleep 0.05
  done
  BT_DEVICE_ADDRESS=$address "$BUILD_DIR/Server/core/tethrad" >>"$logs/tethrad.log" 2>&1 &
  td=$!
  wait "$td" || true
  td=
) </dev/null >/dev/null 2>&1 &
echo $!
