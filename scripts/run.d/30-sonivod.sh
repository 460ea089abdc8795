#!/usr/bin/env bash
# log: var/log/sonivod.log
# try: build/tools/tavelctl/tavelctl com.zelko.sonivod.tavel '{"SVTAVEL_MESSAGE_ID_KEY": 3856}'
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
exec "$BUILD_DIR/media/core/sonivod"
