#!/usr/bin/env bash
# role: helper
# log: var/log/cloudbroker.log
# The cloud pairing daemon and its cloud, on this machine only: build/platform/cloud/cloudbroker
# serves "com.zelko.Kavrix.cloudpairing" in the roots /etc/zelko/CloudBroker.conf lists (here
# the run's own, as device "watch" of the account "run@local", and phone/ below it, as the
# account's second device "phone", which build/platform/cloud/cloud_peer can be) and keeps each account's master
# keys, earbud device list and cloud pairing keys in /var/db/cloudbroker/cloud.sqlite. build/platform/cloud/cloudctl
# scripts its events (sign-in, reachability, pushes, another device's upload). Its registry entry
# gives it "com.zelko.server.bluetooth.cloudpairing", without which tethrad takes none of its
# events; it asks the same of whoever uses a device's services (they speak as that device, and
# their sockets are open to this user alone): tethrad's entry (18-callservice.sh) and
# cloud_peer's, below, carry it.
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/run.d/grant.bash"
grant cloudbroker "$BUILD_DIR/platform/cloud/cloudbroker" com.zelko.cloudbroker com.zelko.server.bluetooth.cloudpairing
grant cloud_peer "$BUILD_DIR/platform/cloud/cloud_peer" com.zelko.cloud_peer com.zelko.server.bluetooth.cloudpairing
mkdir -p "$ZELKO_ROOT/etc/zelko"
conf="$ZELKO_ROOT/etc/zelko/CloudBroker.conf"
[ -e "$conf" ] || printf 'device run@local watch %s\ndevice run@local phone %s\n' "$ZELKO_ROOT" "$ZELKO_ROOT/phone" >"$conf"
mkdir -p "$ZELKO_ROOT/phone/var/run/tavel"
# The daemon writes its own log, to the same file, so that it can rotate it (cloudbroker.log.1 and
# older beside it); only what it prints to its standard error goes through the run's redirection.
ZELKO_LOG_FILE=/var/log/cloudbroker.log exec "$BUILD_DIR/platform/cloud/cloudbroker" </dev/null
