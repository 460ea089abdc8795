#!/usr/bin/env bash
# role: helper
# log: var/log/audioplugin.log
# Stands in for the audio system's Bluetooth plug-in: build/tools/audioplugin/audioplugin
# serves "com.zelko.audio.bluetooth-plugin"; every audio device tethrad publishes gets its
# rings at once and a 440 Hz tone in them (--auto). Its registry entry gives it
# "com.zelko.bluetooth.audio-plugin", without which tethrad does not talk to it.
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/run.d/grant.bash"
grant audioplugin "$BUILD_DIR/tools/audioplugin/audioplugin" com.zelko.audio.plugin com.zelko.bluetooth.audio-plugin
exec "$BUILD_DIR/tools/audioplugin/audioplugin" --auto </dev/null
