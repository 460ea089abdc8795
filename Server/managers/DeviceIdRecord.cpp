#include "Server/managers/DeviceIdRecord.h"

#include "Server/core/SystemInfo.h"
#include "stack/profiles/device_id.h"

OI_STATUS registerDeviceIdRecord(OI_UINT32* handle) {
    OI_DEVICE_ID_INFO info{};
    info.vendorId = getDeviceIdVendorId();
    info.productId = getDeviceIdProductId();
    info.version = getOSVersionForDeviceId();
    info.primaryRecord = TRUE;
    info.vendorIdSource = 1;  // Bluetooth SIG
    info.value0xAFFF = 1;
    info.value0xA000 = 14020;
    info.clientExecutableUrl = nullptr;
    info.serviceDescription = "PnP Information";
    info.documentationUrl = nullptr;
    return OI_DI_Register(&info, handle);
}

OI_STATUS deregisterDeviceIdRecord(OI_UINT32 handle) {
    return OI_DI_Deregister(handle);
}
