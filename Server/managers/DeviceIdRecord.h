#pragma once

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// The local Device ID record as the stack manager registers it at stack start (vendor id 76
// from source 1, the model's product id, the OS version, primary record, "PnP Information").
// Called with the stack lock held; the description text is static, as the record requires.
OI_STATUS registerDeviceIdRecord(OI_UINT32* handle);
OI_STATUS deregisterDeviceIdRecord(OI_UINT32 handle);
