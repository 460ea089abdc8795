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
mkdir -p "$ZELKO_ROOT/etc/tavel/entitlements.d" "$ZELKO_ROOT/etc/tethrad"
cat >"$ZELKO_ROOT/etc/tavel/entitlements.d/test_coex_manager.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Executable</key><string>$(realpath "$manager")</string>
<key>SigningIdentifier</key><string>com.zelko.Feldspire</string>
<key>Entitlements</key><dict><key>com.zelko.server.bluetooth.coexistence</key><true/></dict></dict></plist>
PLIST
cat >"$ZELKO_ROOT/etc/tethrad/Coexistence.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>QRBEnabled</key><true/></dict></plist>
PLIST
chmod 644 "$ZELKO_ROOT/etc/tethrad/Coexistence.plist"
exec "$manager"
