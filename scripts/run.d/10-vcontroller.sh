#!/usr/bin/env bash
# role: helper
# log: var/log/vcontroller.log
# The virtual Bluetooth controller tethrad is given: its serial line appears in the scratch
# root as /dev/uart.bluetooth.
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
mkdir -p "$ZELKO_ROOT/dev"
exec "$BUILD_DIR/testing/vcontroller/vcontroller" "pty:$ZELKO_ROOT/dev/uart.bluetooth,address=02:00:5E:00:00:01"
