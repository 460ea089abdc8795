#pragma once

// The local SDP database: the stack's own two records and every record a profile registers,
// numbered by 32-bit handles, with the universal attributes every record carries and the
// ServiceDatabaseState counter; the two lookups the SDP server is built on. Records are not
// copied: the attribute arrays stay the caller's and must live until the record is removed.
// Stack thread, under the stack lock.

#include "stack/profiles/sdp_dataelem.h"

typedef struct {
    OI_UINT16 id;
    OI_DATAELEM value;
} OI_SDP_ATTRIBUTE;

// What a profile registers. The main list must hold attribute 0x0001 (ServiceClassIDList) as
// a non-empty sequence; the extra list may be empty.
typedef struct {
    const OI_SDP_ATTRIBUTE* attributes;
    OI_UINT16 numAttributes;
    const OI_SDP_ATTRIBUTE* extraAttributes;
    OI_UINT16 numExtraAttributes;
} OI_SDP_SERVICE_RECORD;

#define OI_SDP_SERVER_RECORD_HANDLE 0x00000000u
#define OI_SDP_STACK_RECORD_HANDLE 0x4F490000u

// Settings of the stack's settings domain (OI_STACK_SETTINGS_DOMAIN) read at initialisation:
// texts of the SDP server's own record that peers may read. Without them the stack's
// copyright text and OI_SDPDB_DEFAULT_URL are used.
#define OI_SDPDB_SETTING_COPYRIGHT "SDPCopyright"
#define OI_SDPDB_SETTING_URL "SDPURL"
#define OI_SDPDB_DEFAULT_URL "http://www.zelko.com"

// Builds the two built-in records and sets the counter to 0. 140 when already done; 106.
OI_STATUS OI_SDPDB_Init(void);
// Forgets every record (stack termination); the callers' arrays are left alone.
void OI_SDPDB_Terminate(void);
OI_BOOL OI_SDPDB_IsInitialized(void);
// Forgets everything without freeing it (OI_Stack_ResetAll, after the zone may be gone).
void OI_SDPDB_ResetAll(void);

// 0 and the new handle; 103 before initialisation; 104 when the entry cannot be allocated;
// 826 when the main list has no ServiceClassIDList sequence.
OI_STATUS OI_SDPDB_AddServiceRecord(const OI_SDP_SERVICE_RECORD* record, OI_UINT32* handle);
// 0; 101 for handle 0; 802 when no registered record has the handle.
OI_STATUS OI_SDPDB_RemoveServiceRecord(OI_UINT32 handle);

// The next record at or after *position (a list index) in which every UUID of the pattern is
// found: 0, its handle, and *position = its index + 1; 823 when none is left.
OI_STATUS OI_SDPDB_ServiceSearch(const OI_DATAELEM* uuids, OI_UINT16 count, OI_UINT16* position,
                                 OI_UINT32* handle);
// The record's next attribute in the identifier list (uint16 ids and uint32 ranges) whose id is
// at least *position: 0 with *position = its id + 1; 802 for an unknown handle; 825 for an
// identifier that is neither; 826 when nothing further matches (*attribute null, *position 0).
OI_STATUS AttributeSearch(OI_UINT32 handle, const OI_DATAELEM* ids, OI_UINT16 count, OI_UINT32* position,
                          const OI_SDP_ATTRIBUTE** attribute);
