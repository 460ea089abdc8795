#!/usr/bin/env bash
# log: var/log/sonivod.log
# try: build/tools/tavelctl/tavelctl com.zelko.sonivod.tavel '{"SVTAVEL_MESSAGE_ID_KEY": 3856}'
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
# tavelctl, the run's hand client of the message services, may pick a route (the docs' routing
# example), remove this device's remote pairings and read the diagnostic report (the docs'
# external-remote walk-through), and is a system client of tethrad's general service (the
# docs' antenna-diversity example).
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/run.d/grant.bash"
grant tavelctl "$BUILD_DIR/tools/tavelctl/tavelctl" com.zelko.tavelctl com.zelko.sonivod.route-selection \
  com.zelko.sonivod.external-device-pairing com.zelko.sonivod.diagnostics com.zelko.bluetooth.system
# The test client, installed as the app "com.example.player" and started by hand, is the run's
# media app (it publishes now-playing state and answers commands as its input lines say) and
# its recording app (the docs' remote-microphone example).
if [ -x "$BUILD_DIR/media/core/sonivo_test_client" ]; then
  mkdir -p "$ZELKO_ROOT/Applications"
  cp "$BUILD_DIR/media/core/sonivo_test_client" "$ZELKO_ROOT/Applications/com.example.player"
  # An app's entry names its bundle too; the entry is written whole, in one rename.
  GRANT_BUNDLE=com.example.player grant player "$ZELKO_ROOT/Applications/com.example.player" \
    com.example.player com.zelko.sonivod.voice-input-recording
fi
# dialogctl, run beside the daemons, is the dialog service: presenters take answers only from a
# program with its signing identifier.
grant dialogctl "$BUILD_DIR/tools/dialogctl/dialogctl" com.zelko.dialogs
# External remote control on, with the generic network service: published over mDNS, answered
# unicast on 127.0.0.1 port 5353 (docs/sonivod.md shows it with dig), and remotes find the
# daemon's external-device service. Once per root (the marker says it was done), so later
# starts exec the daemon at once.
marker="$ZELKO_ROOT/var/mobile/Library/Sonivo/.run-remote-control-on"
if [ ! -e "$marker" ]; then
  "$BUILD_DIR/tools/sonivosettings/sonivosettings" deviceSupportsExternalRemoteControl on \
    shouldInitializeGenericLumoskService on >/dev/null && : >"$marker"
fi
# The daemon writes its own log, to the same file, so that it can rotate it (sonivod.log.1 and
# older beside it); only what it prints to its standard error goes through the run's redirection.
ZELKO_LOG_FILE=/var/log/sonivod.log exec "$BUILD_DIR/media/core/sonivod"
