#!/usr/bin/env bash
# role: helper
# log: var/log/vcontroller.log
# The virtual Bluetooth controllers: tethrad's, whose serial line appears in the scratch root as
# /dev/uart.bluetooth, and on the same air a peer's, served on /dev/peer.sock (15-peer.sh is its
# host).
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
mkdir -p "$ZELKO_ROOT/dev"
rm -f "$ZELKO_ROOT/dev/peer.sock"
exec "$BUILD_DIR/testing/vcontroller/vcontroller" "pty:$ZELKO_ROOT/dev/uart.bluetooth,address=02:00:5E:00:00:01" \
  "socket:$ZELKO_ROOT/dev/peer.sock,address=02:00:5E:00:00:02"
