#!/usr/bin/env bash
# Starts sonivod in the background below $ZELKO_ROOT (set by scripts/run) and prints its pid.
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
mkdir -p "$ZELKO_ROOT/var/log"
ZELKO_ROOT="$ZELKO_ROOT" "$BUILD_DIR/media/core/sonivod" >>"$ZELKO_ROOT/var/log/sonivod.log" 2>&1 </dev/null &
echo $!
