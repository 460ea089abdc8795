#!/usr/bin/env bash
# role: helper
# log: var/log/vcontroller.log
# The virtual Bluetooth controllers: tethrad's, whose serial line appears in the scratch root as
# /dev/uart.bluetooth, and on the same air a peer's, whose serial line is /dev/uart.peer
# (15-peer.sh runs the peer's host on it), and an earbud accessory's, /dev/uart.buds (15-buds.sh). tethrad's (controller 0) answers the vendor commands
# of the maker's controller family (the device properties of 20-tethrad.sh name such a device;
# 20-tethrad.sh switches it to the outside vendor's family when `scripts/run family A` asked);
# control commands are taken on /var/run/vcontroller.control (the controller platform's power
# scripts use it).
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
mkdir -p "$ZELKO_ROOT/dev" "$ZELKO_ROOT/var/run"
rm -f "$ZELKO_ROOT/dev/peer.sock"
exec "$BUILD_DIR/testing/vcontroller/vcontroller" --control "$ZELKO_ROOT/var/run/vcontroller.control" \
  "pty:$ZELKO_ROOT/dev/uart.bluetooth,address=02:00:5E:00:00:01,family-b" \
  "pty:$ZELKO_ROOT/dev/uart.peer,address=02:00:5E:00:00:02" \
  "pty:$ZELKO_ROOT/dev/uart.buds,address=02:00:5E:00:00:03"
