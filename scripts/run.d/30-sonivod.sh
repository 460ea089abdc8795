#!/usr/bin/env bash
# log: var/log/sonivod.log
# try: build/tools/tavelctl/tavelctl com.zelko.sonivod.tavel '{"SVTAVEL_MESSAGE_ID_KEY": 3856}'
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
# tavelctl, the run's hand client of the message services, may pick a route (the docs' routing
# example).
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/run.d/grant.bash"
grant tavelctl "$BUILD_DIR/tools/tavelctl/tavelctl" com.zelko.tavelctl com.zelko.sonivod.route-selection
# External remote control on, with the generic network service: remotes find the daemon's
# external-device service (the docs' remote example). Once per root (the marker says it was
# done), so later starts exec the daemon at once.
peer="$BUILD_DIR/media/routing/sonivo_external_device_peer"
marker="$ZELKO_ROOT/var/mobile/Library/Sonivo/.run-remote-control-on"
if [ -x "$peer" ] && [ ! -e "$marker" ]; then
  printf 'setting deviceSupportsExternalRemoteControl 1\nsetting shouldInitializeGenericLumoskService 1\n' |
    "$peer" >/dev/null && : >"$marker"
fi
exec "$BUILD_DIR/media/core/sonivod"
