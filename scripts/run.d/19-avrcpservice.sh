#!/usr/bin/env bash
# role: helper
# log: var/log/avrcpservice.log
# try: build/tools/avrcpservice/avrcpctl status
# The media system's AVRCP service ("com.zelko.Kavrix.avrcp"): a small player (a playlist, play
# state, repeat, shuffle) that tethrad's AVRCP target asks for the track, the play status and
# settings, sends the controllers' commands to, and hears changes from. Its user is
# build/tools/avrcpservice/avrcpctl (avrcpctl --help); its log shows each request and command.
# Each side believes only an entitled peer: the service holds "com.zelko.private.avrcp.service"
# (below) and answers only a client with "com.zelko.private.avrcp.allowed", which tethrad's
# registry entry (written by 18-callservice.sh, one entry per program) carries.
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/run.d/grant.bash"
grant avrcpservice "$BUILD_DIR/tools/avrcpservice/avrcpservice" com.zelko.avrcpservice com.zelko.private.avrcp.service
exec "$BUILD_DIR/tools/avrcpservice/avrcpservice" </dev/null
