#pragma once

// The local Device Identification (PnP Information) service record: published in the SDP
// database when the stack starts, removed when it stops. Stack thread, under the stack lock.

#include "stack/profiles/sdp_db.h"

typedef struct {
    OI_UINT16 vendorId;  // 0xFFFF is invalid
    OI_UINT16 productId;
    OI_UINT16 version;
    OI_BOOL primaryRecord;
    OI_UINT16 vendorIdSource;  // 1 Bluetooth SIG, 2 USB Implementers Forum
    OI_UINT16 value0xAFFF;     // vendor-defined attribute 0xAFFF
    OI_UINT32 value0xA000;     // vendor-defined attribute 0xA000
    // Optional texts (null for none), referenced, not copied: they must outlive the record.
    const OI_CHAR* clientExecutableUrl;
    const OI_CHAR* serviceDescription;
    const OI_CHAR* documentationUrl;
} OI_DEVICE_ID_INFO;

// 0 and the record's handle (when asked for); 101 for no information, vendor id 0xFFFF or a
// source other than 1 or 2; 106; else the database's error.
OI_STATUS OI_DI_Register(const OI_DEVICE_ID_INFO* info, OI_UINT32* handle);
// Removes the record (the database's error is returned) and forgets its arrays; 0.
OI_STATUS OI_DI_Deregister(OI_UINT32 handle);
// Forgets every registered record's arrays (stack termination, after the database is gone).
void OI_DI_Terminate(void);
// Forgets the list without freeing it (OI_Stack_ResetAll, after the zone may be gone).
void OI_DI_ResetAll(void);
