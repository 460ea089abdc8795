#!/usr/bin/env bash
# role: helper
# log: var/log/audioplugin.log
# Stands in for the audio system's Bluetooth plug-in: build/tools/audioplugin/audioplugin
# serves "com.zelko.audio.bluetooth-plugin"; every audio device tethrad publishes gets its
# rings at once and a 440 Hz tone in them (--auto); a hands-free device's voice waits for a
# call at the call service (--follow-calls: the HCI route for a call while one is active) or a
# "sco" command written to var/run/audioplugin.in, and its downlink goes to
# var/run/sco-downlink.raw. Its registry entry gives it
# "com.zelko.bluetooth.audio-plugin", without which tethrad does not talk to it, and
# "com.zelko.private.telephony.allowed", without which the call service does not answer it.
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/run.d/grant.bash"
grant audioplugin "$BUILD_DIR/tools/audioplugin/audioplugin" com.zelko.audio.plugin com.zelko.bluetooth.audio-plugin \
  com.zelko.private.telephony.allowed
in="$ZELKO_ROOT/var/run/audioplugin.in"
mkdir -p "$ZELKO_ROOT/var/run"
[ -p "$in" ] || mkfifo "$in"
# Opened for reading and writing, so that the plug-in never sees the end of its input.
exec "$BUILD_DIR/tools/audioplugin/audioplugin" --auto --follow-calls --sco-out "$ZELKO_ROOT/var/run/sco-downlink.raw" <>"$in"
