#!/usr/bin/env bash
# log: var/log/tethrad.log
# try: build/tools/tethradctl/tethradctl BTLocalDeviceGetPowerState @device 0
# Starts tethrad beside the virtual controller of 10-vcontroller.sh once its serial line exists;
# its host stack opens that line as an H4 transport.
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
link="$ZELKO_ROOT/dev/uart.bluetooth"
vexlo="$ZELKO_ROOT/var/run/tavel/com.zelko.Vexlo"
for _ in $(seq 100); do
  [ -e "$link" ] && [ -S "$vexlo" ] && break
  sleep 0.05
done
# tethradctl is this run's test client: its registry entry gives it the controller entitlement
# (discoverable, connectable, blacklisting, services), the discovery one (scans) and the devices
# one (connect, disconnect), so the local device, discovery and connections can be driven by hand.
ctl="$BUILD_DIR/tools/tethradctl/tethradctl"
mkdir -p "$ZELKO_ROOT/etc/tavel/entitlements.d"
if [ -x "$ctl" ]; then
  cat >"$ZELKO_ROOT/etc/tavel/entitlements.d/tethradctl.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Executable</key><string>$(realpath "$ctl")</string>
<key>SigningIdentifier</key><string>com.zelko.tethradctl</string>
<key>Entitlements</key><dict><key>com.zelko.server.bluetooth.controller</key><true/>
<key>com.zelko.server.bluetooth.discovery</key><true/>
<key>com.zelko.server.bluetooth.devices</key><true/></dict></dict></plist>
PLIST
fi
# The device is one of the maker's own controller family: the chipset factory picks it from
# the device property "BluetoothChipsetGroup10", which scripts/run writes with the others.
# HCI traces on (a customer build would keep them off): trlgdump reads them from
# /var/mobile/Library/Logs/Bluetooth. Debug lines show each vendor command sent and completed.
prefs="$ZELKO_ROOT/var/mobile/Library/Preferences"
mkdir -p "$prefs"
[ -e "$prefs/com.zelko.Harbolt.debug.plist" ] || cat >"$prefs/com.zelko.Harbolt.debug.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>HCITraces</key><dict><key>StackDebugEnabled</key><true/></dict></dict></plist>
PLIST
export ZELKO_LOG_LEVEL=${ZELKO_LOG_LEVEL:-debug}
export BT_DEVICE_ADDRESS=02:00:5E:00:00:01
export BT_HCI_TRANSPORT=H4:POSIX:uart.bluetooth
exec "$BUILD_DIR/Server/core/tethrad"
