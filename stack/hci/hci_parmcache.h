#pragma once

// The HCI parameter cache: the last value the stack wrote for each controller setting it
// keeps, taken from the outgoing command packets, and written back after a controller reset.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

typedef struct {
    OI_UINT16 connectionAcceptTimeout;
    OI_UINT16 voiceSetting;
    OI_UINT16 pageTimeout;
    OI_UINT16 pageScanInterval;
    OI_UINT16 pageScanWindow;
    OI_UINT16 inquiryScanInterval;
    OI_UINT16 inquiryScanWindow;
    OI_UINT16 defaultLinkPolicySettings;
    OI_UINT8 scanEnable;
    OI_UINT8 authenticationEnable;
    OI_UINT8 encryptionMode;
    OI_UINT8 numBroadcastRetransmissions;
    OI_UINT8 holdModeActivity;
    OI_UINT8 syncFlowControlEnable;
    OI_UINT8 pageScanPeriodMode;
    OI_UINT8 pageScanMode;
    OI_UINT8 inquiryScanType;
    OI_UINT8 inquiryMode;
    OI_UINT8 pageScanType;
    OI_UINT8 afhChannelAssessmentMode;
    OI_UINT8 afhHostChannelClassification[10];
    OI_UINT8 simplePairingMode;
    OI_UINT8 defaultErroneousDataReporting;
    OI_UINT8 eirFecRequired;
    OI_UINT8 eirData[240];
    OI_UINT8 classOfDeviceValid;
    OI_UINT32 classOfDevice;
    OI_UINT8 pinTypeValid;
    OI_UINT8 pinType;
    OI_UINT8 inquiryTxPowerValid;
    OI_UINT8 inquiryTxPowerLevel;
} OI_HCI_PARM_CACHE_VALUES;

// Caches the parameters of one cached command packet (type byte, opcode, length, params).
// 0 when cached; 101 when the length is not the parameter length plus 4; 105 for an opcode the
// cache does not keep.
OI_STATUS OI_HCIParmCache(const OI_BYTE* packet, OI_UINT16 length);
// Back to the defaults; no restore running.
OI_STATUS OI_HCIParmCache_Init(void);
// Writes every cached setting back to the controller; the completion gets the outcome.
OI_STATUS OI_HCIParmCache_Restore(void (*completion)(OI_STATUS status));
// Ends a running restore with `status`.
void OI_HCIParmCache_AbortRestore(OI_STATUS status);
OI_BOOL OI_HCIParmCache_RestoreRunning(void);
const OI_HCI_PARM_CACHE_VALUES* OI_HCIParmCache_Values(void);

// Hooks the cache into command sending and the HCI layer's initialisation and reset (before
// OI_HCIAPI_Init); OI_HCIParmCache_Uninstall takes it out again.
void OI_HCIParmCache_Install(void);
void OI_HCIParmCache_Uninstall(void);
