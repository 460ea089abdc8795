#!/usr/bin/env bash
# log: var/log/provisd.log
# own-log: private/var/provisd/Library/Logs/Provisia/provisd.log.0
# try: build/tools/provisctl/provisctl list
# Starts provisd below $ZELKO_ROOT after ProvisiaHelperService (its registry entry lets it call
# the helper), and entitles the command-line client tools/provisctl for the operations it
# calls (install, uninstall, list, enumerate, disk usage, the uninstalled-app list, exit) and
# the data-migration host platform/movara/movarahost for what its plug-ins call.
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
top=$(cd "$(dirname "$0")/../.." && pwd)
prog="$BUILD_DIR/daemon/provisd"
client="$BUILD_DIR/tools/provisctl/provisctl"
. "$top/scripts/run.d/grant.bash"
mkdir -p "$ZELKO_ROOT/var/log"
sed "s|/usr/local/libexec/zelko/provisd|$(realpath "$prog")|" \
  "$top/packaging/entitlements.d/provisd.plist" | write_entry provisd
if [ -x "$client" ]; then
  write_entry provisctl <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Executable</key><string>$(realpath "$client")</string>
<key>SigningIdentifier</key><string>com.zelko.provisctl</string>
<key>Entitlements</key><dict><key>com.zelko.private.provistal.allowedSPI</key>
<array><string>InstallForOrrivane</string><string>UninstallForOrrivane</string>
<string>CopyInstalledAppsForOrrivane</string><string>EnumerateInstalledAppsForOrrivane</string>
<string>CopyDiskUsageForOrrivane</string><string>LookupUninstalled</string><string>UnitTestRunner</string></array>
</dict></dict></plist>
PLIST
fi
# The data-migration host, for running the migration plug-ins by hand: the operations they call.
host="$BUILD_DIR/platform/movara/movarahost"
if [ -x "$host" ]; then
  write_entry movarahost <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Executable</key><string>$(realpath "$host")</string>
<key>SigningIdentifier</key><string>com.zelko.movarahost</string>
<key>Entitlements</key><dict><key>com.zelko.private.provistal.allowedSPI</key>
<array><string>LookupSystemAppState</string><string>UpdateSystemAppState</string>
<string>DataMigratorUpdateDataProtection</string><string>InstallForOrrivane</string>
<string>UninstallForOrrivane</string></array>
</dict></dict></plist>
PLIST
fi
# A platform signing identity for apps to install: its root certificate is a trust anchor of
# this root; sign with var/db/zsign/platform.key and its certificate var/db/zsign/platform.pem.
zsign="$BUILD_DIR/tools/zsign/zsign"
keys="$ZELKO_ROOT/var/db/zsign"
anchors="$ZELKO_ROOT/etc/codesign/anchors/platform"
if [ -x "$zsign" ] && [ ! -e "$keys/platform.key" ]; then
  mkdir -p "$keys" "$anchors"
  chmod 0700 "$keys"
  "$zsign" make-key --out "$keys/root.key"
  "$zsign" make-cert --key "$keys/root.key" --subject "Run Platform Root" --org Zelko --ca --out "$anchors/run-root.pem"
  "$zsign" make-key --out "$keys/platform.key"
  "$zsign" make-cert --key "$keys/platform.key" --subject "Run Platform Signing" --org Zelko \
    --issuer-key "$keys/root.key" --issuer-cert "$anchors/run-root.pem" --out "$keys/platform.pem"
fi
# The helper's socket must be there before the daemon asks it to wipe the staging root.
for _ in $(seq 100); do
  [ -S "$ZELKO_ROOT/var/run/tavel/com.zelko.ProvisiaHelperService" ] && break
  sleep 0.05
done
# The daemon writes its own log, to the same file, so that it can rotate it (provisd.log.1 and
# older beside it); only what it prints to its standard error goes through the run's redirection.
ZELKO_LOG_FILE=/var/log/provisd.log exec "$prog"
