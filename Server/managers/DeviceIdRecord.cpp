#include "Server/managers/DeviceIdRecord.h"

// The stack's SDP database has no Device ID layer yet: nothing is registered and handle 0
// stands for "no record".
OI_STATUS registerDeviceIdRecord(OI_UINT32* handle) {
    *handle = 0;
    return OI_OK;
}

OI_STATUS deregisterDeviceIdRecord(OI_UINT32) {
    return OI_OK;
}
