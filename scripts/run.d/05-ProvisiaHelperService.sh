#!/usr/bin/env bash
# log: var/log/ProvisiaHelperService.log
# own-log: private/var/containers/Shared/SystemGroup/*/Library/Logs/ProvisiaHelperService.log.0
# try: build/installation/helper/pvh_test_client wipe-staging-root
# Starts ProvisiaHelperService below $ZELKO_ROOT (set by scripts/run). It must be up before
# provisd, its only client, which sorts after it.
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
top=$(cd "$(dirname "$0")/../.." && pwd)
prog="$BUILD_DIR/installation/helper/ProvisiaHelperService"
client="$BUILD_DIR/installation/helper/pvh_test_client"

# The installation user and the mobile user: 33 and 501 when run as root; otherwise the
# user running this for both (a thread may always "switch" to its own user).
if [ "$(id -u)" -eq 0 ]; then
  inst=33 instg=33 mobile=501
else
  inst=$(id -u) instg=$(id -g) mobile=$(id -u)
fi
mkdir -p "$ZELKO_ROOT/var/log" "$ZELKO_ROOT/etc/tavel/entitlements.d" "$ZELKO_ROOT/Library/Preferences" \
         "$ZELKO_ROOT/private/var/provisd/Library/Caches" "$ZELKO_ROOT/private/var/mobile"
chmod 0755 "$ZELKO_ROOT"
touch "$ZELKO_ROOT/etc/passwd"
grep -q '^mobile:' "$ZELKO_ROOT/etc/passwd" ||
  echo "mobile:x:$mobile:$mobile::/private/var/mobile:/usr/sbin/nologin" >>"$ZELKO_ROOT/etc/passwd"
chown -R "$inst:$instg" "$ZELKO_ROOT/private/var/provisd"
chown "$mobile" "$ZELKO_ROOT/private/var/mobile" 2>/dev/null || true
python3 - "$ZELKO_ROOT/Library/Preferences/com.zelko.provisia.core.plist" "$inst" "$instg" <<'PY'
import os, plistlib, sys
path, uid, gid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
prefs = plistlib.load(open(path, "rb")) if os.path.exists(path) else {}
prefs.update({"InstallationUserID": uid, "InstallationGroupID": gid})
with open(path, "wb") as f:
    plistlib.dump(prefs, f, fmt=plistlib.FMT_BINARY)
PY

# Its own registry entry, and one for its test client, which calls it directly as provisd
# would (the entitlement below is what admits a caller).
# (An entry without "User" counts for root, or for this script's user when it is not root.)
. "$top/scripts/run.d/grant.bash"
sed "s|/usr/local/libexec/zelko/ProvisiaHelperService|$(realpath "$prog")|" \
  "$top/packaging/entitlements.d/ProvisiaHelperService.plist" | write_entry ProvisiaHelperService
if [ -x "$client" ]; then
  write_entry pvh_test_client <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Executable</key><string>$(realpath "$client")</string>
<key>SigningIdentifier</key><string>com.zelko.pvh-test-client</string>
<key>Entitlements</key><dict><key>com.zelko.private.ProvisiaHelperService.allowed</key><true/></dict></dict></plist>
PLIST
fi
# The daemon writes its own log, to the same file, so that it can rotate it (ProvisiaHelperService.log.1 and
# older beside it); only what it prints to its standard error goes through the run's redirection.
ZELKO_LOG_FILE=/var/log/ProvisiaHelperService.log exec "$prog"
