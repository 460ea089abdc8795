#!/usr/bin/env bash
# role: helper
# log: var/log/peer.log
# A second device on the virtual air: build/testing/peerhost/peerhost, a host stack of ours on
# the virtual controller's second controller, "Peer Watch" (02:00:5E:00:00:02). It is
# discoverable and connectable (its name also in its extended inquiry response), advertises
# over LE (again after every disconnection), scans when told (`peerhost ctl le scan on`, then
# `le scanned`: each advertiser's data and the spacing of its reports), answers classic and LE pairing as its control
# socket /var/run/peer.control tells it, and serves an SDP record. `peerhost ctl help` lists
# its commands. It keeps its own files below /peer of the scratch root.
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
line="$ZELKO_ROOT/dev/uart.peer"
for _ in $(seq 100); do
  [ -e "$line" ] && break
  sleep 0.05
done
control="$ZELKO_ROOT/var/run/peer.control"
own="$ZELKO_ROOT/peer"
mkdir -p "$own/home"
ZELKO_ROOT="$own" HOME="$own/home" exec "$BUILD_DIR/testing/peerhost/peerhost" \
  --transport "H4:POSIX:$line" --control "$control"
