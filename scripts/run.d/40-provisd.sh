#!/usr/bin/env bash
# log: var/log/provisd.log
# Starts provisd below $ZELKO_ROOT after ProvisiaHelperService (its registry entry lets it call
# the helper), and entitles the test client to install.
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
top=$(cd "$(dirname "$0")/../.." && pwd)
prog="$BUILD_DIR/daemon/provisd"
client="$BUILD_DIR/daemon/provisd_test_client"
mkdir -p "$ZELKO_ROOT/var/log" "$ZELKO_ROOT/etc/tavel/entitlements.d"
sed "s|/usr/local/libexec/zelko/provisd|$(realpath "$prog")|" \
  "$top/packaging/entitlements.d/provisd.plist" >"$ZELKO_ROOT/etc/tavel/entitlements.d/provisd.plist"
if [ -x "$client" ]; then
  cat >"$ZELKO_ROOT/etc/tavel/entitlements.d/provisd_test_client.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Executable</key><string>$(realpath "$client")</string>
<key>SigningIdentifier</key><string>com.zelko.provisd-test-client</string>
<key>Entitlements</key><dict><key>com.zelko.private.provistal.allowedSPI</key>
<array><string>InstallForOrrivane</string></array></dict></dict></plist>
PLIST
fi
# The helper's socket must be there before the daemon asks it to wipe the staging root.
for _ in $(seq 100); do
  [ -S "$ZELKO_ROOT/var/run/tavel/com.zelko.ProvisiaHelperService" ] && break
  sleep 0.05
done
exec "$prog"
