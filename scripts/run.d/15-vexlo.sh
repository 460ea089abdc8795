#!/usr/bin/env bash
# role: helper
# log: var/log/vexlo.log
# The test-tool service "com.zelko.Vexlo" that runs the controller's power scripts: "init" and
# "deepsleep" resume and stop the virtual controller of 10-vcontroller.sh through its control
# socket; every reply names the firmware of /etc/zelko/Vexlo.plist.
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
control="$ZELKO_ROOT/var/run/vcontroller.control"
for _ in $(seq 100); do
  [ -S "$control" ] && break
  sleep 0.05
done
mkdir -p "$ZELKO_ROOT/etc/zelko"
cat >"$ZELKO_ROOT/etc/zelko/Vexlo.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>firmware</key><string>QOB 1.0 (virtual controller)</string>
<key>manufacturer</key><integer>76</integer>
<key>controlSocket</key><string>/var/run/vcontroller.control</string>
<key>controller</key><integer>0</integer>
</dict></plist>
PLIST
exec "$BUILD_DIR/platform/vexlo/vexlo"
