#pragma once

// The controller's local settings that the host decides (scan modes, class of device, the
// static settings written after every controller start).

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

typedef struct {
    OI_UINT16 connectionAcceptTimeout;  // slots
    OI_UINT16 pageTimeout;              // slots
    OI_UINT16 pageScanInterval;
    OI_UINT16 pageScanWindow;
    OI_UINT16 inquiryScanInterval;
    OI_UINT16 inquiryScanWindow;
    OI_UINT16 voiceSetting;
    OI_UINT8 numBroadcastRetransmissions;
    OI_UINT8 holdModeActivity;
    OI_UINT8 scoFlowControlEnable;
    OI_UINT8 pageScanPeriodMode;
    OI_UINT8 inquiryScanType;
    OI_UINT8 inquiryMode;
    OI_UINT8 pageScanType;
    OI_UINT8 afhChannelAssessmentMode;
} OI_DEVMGR_STATIC_SETTINGS;

typedef void (*OI_DEVMGR_SETTINGS_CB)(OI_STATUS status, const OI_DEVMGR_STATIC_SETTINGS* settings);
typedef void (*OI_DEVMGR_STATUS_CB)(OI_STATUS status);
typedef void (*OI_DEVMGR_CONNECTABLE_CB)(OI_STATUS status, OI_UINT8 connectable);

// The record is kept by pointer (the scan-type operations use it again later).
OI_STATUS OI_DEVMGR_WriteStaticSettings(OI_DEVMGR_SETTINGS_CB callback,
                                        const OI_DEVMGR_STATIC_SETTINGS* settings);
// mode 0 not discoverable, 1 limited (60 s, then general), 2 general.
OI_STATUS OI_DEVMGR_WriteDiscoverability(OI_DEVMGR_STATUS_CB callback, OI_UINT8 mode);
// Reference-counted: page scan goes off when the last user asks for non-connectable.
OI_STATUS _OI_DEVMGR_SetLocalDeviceConnectability(OI_DEVMGR_CONNECTABLE_CB callback, OI_UINT8 connectable);
OI_STATUS OI_DEVMGR_WriteConnectability(OI_DEVMGR_CONNECTABLE_CB callback, OI_UINT8 connectable);
OI_STATUS OI_DEVMGR_SetInquiryScanType(OI_BOOL standard);
OI_STATUS OI_DEVMGR_SetPageScanType(OI_BOOL standard);
OI_STATUS OI_DEVMGR_SetLocalDeviceClass(OI_UINT32 majorClass, OI_UINT32 minorClass);
OI_STATUS OI_DEVMGR_WriteClassOfDevice(void);
// bits: service-class bits 13..23 of the class of device (13..15 accepted and ignored).
OI_STATUS OI_DEVMGR_UpdateServiceClass(OI_UINT32 bits, OI_BOOL add);
OI_STATUS OI_DEVMGR_AddServiceClass(OI_UINT32 bits);
OI_STATUS OI_DEVMGR_RemoveServiceClass(OI_UINT32 bits);
OI_UINT16 OI_DEVMGR_GetVoiceSetting(void);
