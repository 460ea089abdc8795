#!/usr/bin/env bash
# log: var/log/tethrad.log
# try: build/tools/tethradctl/tethradctl BTLocalDeviceGetPowerState @device 0
# Starts tethrad beside the virtual controller of 10-vcontroller.sh once its serial line exists.
# The daemon does not open the controller yet.
set -euo pipefail
: "${ZELKO_ROOT:?}" "${BUILD_DIR:?}"
link="$ZELKO_ROOT/dev/uart.bluetooth"
for _ in $(seq 100); do
  [ -e "$link" ] && break
  sleep 0.05
done
export BT_DEVICE_ADDRESS=02:00:5E:00:00:01
exec "$BUILD_DIR/Server/core/tethrad"
