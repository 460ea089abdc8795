#pragma once

// LE roles, the controller's supported LE states and the scan layer. What is here is what the
// connection layer needs today: the role bits, the initiating state, and a scan layer that
// hands advertising reports to its user.

#include "stack/hci/le_host.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

enum : OI_UINT8 {
    LE_ROLE_BROADCASTER = 0x01,
    LE_ROLE_OBSERVER = 0x02,
    LE_ROLE_PERIPHERAL = 0x04,
    LE_ROLE_CENTRAL = 0x08,
};

OI_STATUS LE_GAP_SetRole(OI_UINT8 roleBits);
OI_STATUS LE_GAP_ClearRole(OI_UINT8 roleBits);
OI_UINT8 LE_GAP_GetRoles(void);
// Behind LE_GAP_SetSupportedStates (le_host.h): the controller's 8 bytes.
void LE_GAP_StoreSupportedStates(const OI_UINT8 states[8]);
const OI_UINT8* LE_GAP_GetSupportedStates(void);
// The controller supports LE and LE GAP is enabled.
OI_BOOL LE_GAP_IsEnabled(void);

// One advertising report as the decoder hands it over: the data buffer belongs to the decoder
// and is freed after the handler returns.
typedef struct {
    OI_UINT8 eventType;
    OI_UINT8 address[7];  // type (0 public, 1 random), then 6 bytes most significant first
    OI_UINT8 dataLength;  // below 32
    const OI_UINT8* data;
    OI_INT8 rssi;
} LE_ADV_REPORT;

typedef void (*LE_SCAN_STATUS_CB)(OI_STATUS status, void* context);
typedef void (*LE_SCAN_REPORT_CB)(const LE_ADV_REPORT* report, void* context);

// Sets the scan parameters, then enables scanning; started(status) ends the start.
OI_STATUS LE_Scan_Start(OI_UINT8 scanType, OI_UINT16 interval, OI_UINT16 window, OI_UINT8 filterPolicy,
                        OI_UINT8 filterDuplicates, LE_SCAN_STATUS_CB started, LE_SCAN_REPORT_CB report,
                        LE_SCAN_STATUS_CB stopped, void* context);
OI_STATUS LE_Scan_Stop(void);
OI_STATUS LE_Scan_Restart(OI_UINT8 onlyForFilter);
void LE_Scan_Reset(void);
void LE_Scan_ReportReceived(const LE_ADV_REPORT* report);

// Whether LE pairing offers bonding (SMP's AuthReq bonding flags); on until set. 103 when LE is
// not enabled.
OI_STATUS LE_GAP_SetBondable(OI_UINT8 bondable);
OI_BOOL LE_GAP_IsBondable(void);

void LE_Roles_ResetAll(void);
