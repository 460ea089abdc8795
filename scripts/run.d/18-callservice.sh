#!/usr/bin/env bash
# role: helper
# log: var/log/callservice.log
# try: build/tools/callservice/callctl incoming +14085550123 Ann
# The device's call service: the calls, the cellular network state and the call history that
# tethrad's telephony reads ("com.zelko.telephony.callservice", "com.zelko.Kavrix.pbap"), with
# /var/run/telephony/Calls.plist for sonivod. build/tools/callservice/callctl is its user: it
# places, answers and ends calls and sets the signal and operator (callctl --help). Each side
# believes only an entitled peer: the registry entries below give the service
# "com.zelko.private.telephony.service" and tethrad "com.zelko.private.telephony.allowed".
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/run.d/grant.bash"
grant callservice "$BUILD_DIR/tools/callservice/callservice" com.zelko.callservice com.zelko.private.telephony.service
# tethrad's one registry entry also carries what the AVRCP service (19-avrcpservice.sh) and the
# cloud broker (17-cloudbroker.sh) ask of it.
grant tethrad "$BUILD_DIR/Server/core/tethrad" com.zelko.tethrad com.zelko.private.telephony.allowed \
  com.zelko.private.avrcp.allowed com.zelko.server.bluetooth.cloudpairing
exec "$BUILD_DIR/tools/callservice/callservice" </dev/null
