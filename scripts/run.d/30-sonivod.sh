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
exec "$BUILD_DIR/media/core/sonivod"
