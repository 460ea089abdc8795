#!/usr/bin/env bash
# role: helper
# log: var/log/coexmanager.log
# try: build/tools/tavelctl/tavelctl com.zelko.Feldspire.control '{"received": {"$uint64": 506}}'
# A test coexistence manager serving "com.zelko.Feldspire" to tethrad, driven through
# "com.zelko.Feldspire.control". Its registry entry gives it the coexistence entitlement, without
# which tethrad ignores what it asks; the root-owned configuration key QRBEnabled tells tethrad
# that the platform runs a coexistence manager (off unless set).
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
manager="$BUILD_DIR/testing/coexmanager/test_coex_manager"
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/run.d/grant.bash"
grant test_coex_manager "$manager" com.zelko.Feldspire com.zelko.server.bluetooth.coexistence
mkdir -p "$ZELKO_ROOT/etc/tethrad"
cat >"$ZELKO_ROOT/etc/tethrad/Coexistence.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>QRBEnabled</key><true/></dict></plist>
PLIST
chmod 644 "$ZELKO_ROOT/etc/tethrad/Coexistence.plist"
exec "$manager"
