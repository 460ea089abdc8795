#!/usr/bin/env bash
# role: helper
# log: var/log/buds.log
# An earbud accessory on the virtual air: build/testing/peerhost/peerhost --role accessory,
# "Peer Buds" (02:00:5E:00:00:03) on the virtual controller's third controller. It is
# discoverable and connectable, answers classic pairing, publishes the accessory control
# service's SDP record (PSM 0x1001), answers its transport and sends the control messages its
# control socket /var/run/buds.control is told to (`peerhost ctl --control ... help`). It keeps
# its own files below /buds of the scratch root.
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
line="$ZELKO_ROOT/dev/uart.buds"
for _ in $(seq 100); do
  [ -e "$line" ] && break
  sleep 0.05
done
control="$ZELKO_ROOT/var/run/buds.control"
own="$ZELKO_ROOT/buds"
mkdir -p "$own/home"
ZELKO_ROOT="$own" HOME="$own/home" exec "$BUILD_DIR/testing/peerhost/peerhost" \
  --transport "H4:POSIX:$line" --control "$control" --role accessory
