#!/usr/bin/env bash
# role: helper
# log: var/log/lehelper.log
# The LE helper service "com.zelko.Kavrix.le" that carries tethrad's traffic to the companion:
# here the stand-in build/Server/core/tethrad_le_helper in its companion form. Its registry
# entry gives it the signing identifier tethrad listens to. It prints every message tethrad
# sends ("msg JSON", link keys as their length only), answers pair-state and link-key requests
# as the companion does ("answered ..."; an all-zero key prints "unpaired ADDRESS"), prints
# connect requests ("connect ADDRESS quick N"), and takes commands from the FIFO
# /var/run/lehelper.control: `send JSON` sends a message to tethrad (such as
# DevMgmtPipeConnected), `paired ADDRESS` makes the companion hold a key for an address.
# Started before tethrad, which links to it once at its start (20-tethrad.sh waits for it).
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
program="$BUILD_DIR/Server/core/tethrad_le_helper"
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/run.d/grant.bash"
grant lehelper "$program" com.zelko.Kavrix.le
control="$ZELKO_ROOT/var/run/lehelper.control"
mkdir -p "$(dirname "$control")"
[ -p "$control" ] || { rm -f "$control"; mkfifo -m 0600 "$control"; }
exec "$program" com.zelko.Kavrix.le "$control" companion
