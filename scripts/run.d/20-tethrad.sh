#!/usr/bin/env bash
# log: var/log/tethrad.log
# try: build/tools/tethradctl/tethradctl BTLocalDeviceGetPowerState @device 0
# Starts tethrad beside the virtual controller of 10-vcontroller.sh once its serial line exists;
# its host stack opens that line as an H4 transport.
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
link="$ZELKO_ROOT/dev/uart.bluetooth"
for _ in $(seq 100); do
  [ -e "$link" ] && break
  sleep 0.05
done
export BT_DEVICE_ADDRESS=02:00:5E:00:00:01
export BT_HCI_TRANSPORT=H4:POSIX:uart.bluetooth
exec "$BUILD_DIR/Server/core/tethrad"
