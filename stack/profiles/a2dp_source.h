#pragma once

// The SDP record that announces this device as an audio source, with the matching service
// class bit of the local class of device. Stack thread, under the stack lock.

#include "stack/profiles/sdp_db.h"

#define OI_A2DP_SOURCE_SERVICE_CLASS_BIT 0x80000u

// The extra attributes (ServiceName, for one) stay the caller's while the record is
// registered. 119 while a record is registered; 106; database errors as they come.
OI_STATUS OI_A2DP_RegisterSource(OI_UINT16 features, const OI_SDP_ATTRIBUTE* extra, OI_UINT16 extraCount);
// 103 unless registered.
OI_STATUS OI_A2DP_DeregisterSource(void);
// The record's handle while registered, else 0.
OI_UINT32 OI_A2DP_SourceRecordHandle(void);
// Forgets the registration without freeing it (OI_Stack_ResetAll).
void OI_A2DP_ResetAll(void);
