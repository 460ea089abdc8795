#!/usr/bin/env bash
# log: var/log/tethrad.log
# try: build/tools/tethradctl/tethradctl BTLocalDeviceGetPowerState @device 0
# Starts tethrad beside the virtual controller of 10-vcontroller.sh once its serial line exists;
# its host stack opens that line as an H4 transport. It also waits for the LE helper service of
# 15-lehelper.sh: tethrad links to that service once, at its start.
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
link="$ZELKO_ROOT/dev/uart.bluetooth"
vexlo="$ZELKO_ROOT/var/run/tavel/com.zelko.Vexlo"
helper="$ZELKO_ROOT/var/run/tavel/com.zelko.Kavrix.le"
for _ in $(seq 100); do
  [ -e "$link" ] && [ -S "$vexlo" ] && [ -S "$helper" ] && break
  sleep 0.05
done
# tethradctl is this run's test client: its registry entry gives it what the docs' examples
# use: power (module power, reset), the controller (discoverable, connectable, blacklisting,
# services), discovery (scans), devices (names, connect, disconnect), pairing (the agent) and
# accessory (the accessory manager: registering, plugging, settings, test data).
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/run.d/grant.bash"
grant tethradctl "$BUILD_DIR/tools/tethradctl/tethradctl" com.zelko.tethradctl \
  com.zelko.server.bluetooth.power com.zelko.server.bluetooth.controller \
  com.zelko.server.bluetooth.discovery com.zelko.server.bluetooth.devices \
  com.zelko.server.bluetooth.pairing com.zelko.server.bluetooth.accessory
# tethrad_le_client is the run's LE app: it may pair programmatically (as the pairing agent it
# is shown the numbers and passkeys and answers them).
grant tethrad_le_client "$BUILD_DIR/Server/core/tethrad_le_client" com.example.app \
  com.zelko.Kavrix.programmaticPairing com.zelko.server.bluetooth.pipes
# The device is one of the maker's own controller family (unless `scripts/run family A` chose
# an outside vendor's chip, below): the chipset factory picks it from the device property
# "BluetoothChipsetGroup10", which scripts/run writes with the others.
# HCI traces on (a customer build would keep them off): trlgdump reads them from
# /var/mobile/Library/Logs/Bluetooth. Debug lines show each vendor command sent and completed.
# The hands-free gateway, the phonebook of its AT commands and the braille service are on: this
# device class's service set lacks them.
# Signposts are on: a plain file below the root stands in for tracefs's marker.
prefs="$ZELKO_ROOT/var/mobile/Library/Preferences"
mkdir -p "$prefs" "$ZELKO_ROOT/sys/kernel/tracing"
[ -e "$ZELKO_ROOT/sys/kernel/tracing/trace_marker" ] || : >"$ZELKO_ROOT/sys/kernel/tracing/trace_marker"
# The PIN docked accessories are answered with is provisioned here; nothing is built in. The file
# is the run's user's alone (tethrad keeps it so whenever it writes it).
[ -e "$prefs/com.zelko.Harbolt.debug.plist" ] || (umask 077 && cat >"$prefs/com.zelko.Harbolt.debug.plist") <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>HCITraces</key><dict><key>StackDebugEnabled</key><true/></dict><key>Pairing</key><dict><key>DefaultPincode</key><string>7391</string></dict>
<key>ServiceSettings</key><dict><key>handsfree</key><true/><key>phonebook</key><true/><key>braille</key><true/></dict><key>Signposts</key><dict><key>Enabled</key><true/></dict></dict></plist>
PLIST
# The controller's chip family (`scripts/run family A|B`, default B), applied at every start:
# the virtual controller answers that family's vendor commands and the device properties name
# its chip. Family A is chip 10 (group 11) on an internal build with antenna diversity; going
# back to B gives those properties the values they had before.
family=$(cat "$ZELKO_ROOT/etc/zelko/controller-family" 2>/dev/null || echo B)
control="$ZELKO_ROOT/var/run/vcontroller.control"
for _ in $(seq 100); do
  [ -S "$control" ] && break
  sleep 0.05
done
vcontrol() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall((sys.argv[2]+"\n").encode()); r=s.makefile().readline().strip(); sys.exit(0 if r.startswith("ok") else r)' "$control" "$1"
}
if [ "$family" = A ]; then
  vcontrol "family-b 0 off" && vcontrol "family-a 0 on"
else
  vcontrol "family-a 0 off" && vcontrol "family-b 0 on"
fi
python3 - "$ZELKO_ROOT/etc/zelko/DeviceProperties.plist" "$family" <<'PY'
import json, os, plistlib, sys
path, family = sys.argv[1], sys.argv[2]
# What the properties held before family A set its keys (absent: family B is in force).
saved = os.path.join(os.path.dirname(path), '.controller-family.saved')
with open(path, 'rb') as f:
    d = plistlib.load(f)
keys = {'BluetoothChipsetGroup10': False, 'BluetoothChipsetGroup11': True, 'InternalBuild': True,
        'antenna-diversity': True}
if family == 'A' and not os.path.exists(saved):
    with open(saved, 'w') as f:
        json.dump({k: d[k] for k in keys if k in d}, f)
    d.update(keys)
elif family != 'A' and os.path.exists(saved):
    with open(saved) as f:
        before = json.load(f)
    for k in keys:
        d.pop(k, None)
    d.update(before)
    os.remove(saved)
else:
    sys.exit(0)
with open(path + '.new', 'wb') as f:
    plistlib.dump(d, f)
os.replace(path + '.new', path)
PY
echo "tethrad starts on controller family $family"
export ZELKO_LOG_LEVEL=${ZELKO_LOG_LEVEL:-debug}
export BT_DEVICE_ADDRESS=02:00:5E:00:00:01
export BT_HCI_TRANSPORT=H4:POSIX:uart.bluetooth
# The daemon writes its own log, to the same file, so that it can rotate it (tethrad.log.1 and
# older beside it); only what it prints to its standard error goes through the run's redirection.
ZELKO_LOG_FILE=/var/log/tethrad.log exec "$BUILD_DIR/Server/core/tethrad"
