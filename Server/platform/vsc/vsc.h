#pragma once

// The vendor command layer: the chip family chosen by chip id, the 110-slot table of its
// command builders, the one parameter buffer, sending through the HCI layer's vendor command,
// the family's hooks into command completion, and the filter that hands every vendor event
// (0xFF) to the family's decoder. Host-stack code: stack thread, stack lock held.

#include "stack/hci/hci_connection.h"
#include "stack/hci/hci_expev.h"
#include "stack/runtime/bytestream.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

#define BT_VSC_SLOT_COUNT 110
#define BT_VSC_HIGH_PRIORITY_UNCHANGED ((OI_STATUS)3603)

// What a completion hands back: the status and, for reading commands, the values.
typedef struct {
    OI_UINT8 byte;       // byte and instance handlers
    OI_UINT16 handle;    // raw RSSI
    OI_INT16 rssi;       // raw RSSI
    const OI_BYTE* data;  // data handler: the return bytes after the status (valid in the call)
    OI_UINT16 length;
    OI_UINT32 values[14];  // detailed profile (14), transport-switch statistics (4)
} BT_VSC_RESULT;
typedef void (*BT_VSC_CB)(OI_STATUS status, const BT_VSC_RESULT* result);

// The vendor-event callbacks, in table order.
typedef struct {
    void (*connectionFlag)(OI_HCI_CONNECTION* connection, OI_UINT8 flag);
    void (*subEventA3)(OI_UINT16 a, OI_UINT8 b);
    void (*lostDevices)(const OI_BYTE* a, OI_UINT16 aLength, const OI_BYTE* b, OI_UINT16 bLength);
    void (*rssiProximity)(OI_HCI_CONNECTION* connection, OI_UINT8 alert, OI_INT8 rssi);
    void (*leSubEvent11)(OI_UINT32 a, OI_UINT32 b);
    void (*transportSwitchFailed)(OI_UINT16 handle, OI_UINT8 status);
    void (*subEventA2)(OI_UINT16 a, OI_UINT16 b, OI_UINT16 c, OI_UINT16 d);
    void (*subEvent80)(OI_UINT16 a, OI_UINT8 b, OI_UINT8 c);
    void (*audioLinkRecord)(const OI_BYTE* record251);
    void (*companionLinkRecord)(const OI_BYTE* record236);
    void (*linkQualityRecord)(const OI_BYTE* record179);
} VscVendorEventCallbacks;

typedef void (*BT_VSC_TRANSPORT_SWITCH_CB)(OI_UINT16 handle, OI_UINT8 status);

// ---- the layer ----
void BT_VSC_SelectFamily(OI_UINT32 chipId, const VscVendorEventCallbacks* callbacks);
OI_STATUS BT_VSC_Init(OI_UINT32 chipId, const VscVendorEventCallbacks* callbacks);
OI_UINT32 BT_VSC_GetChipsetId(void);
void BT_VSC_SetTransportSwitchCallback(BT_VSC_TRANSPORT_SWITCH_CB callback);
OI_STATUS BT_VSC_CreateCommand(OI_BYTE_STREAM* stream);
// The stream's bytes (position bytes) as the parameters of opcode 0xFC00 | ocf.
OI_STATUS BT_VSC_SendCommand(OI_UINT16 ocf, const OI_BYTE* params, OI_UINT8 length, BT_VSC_CB callback,
                             OI_HCI_CMD_PARSER handler);
void BT_VSC_FilterEvent(const OI_BYTE* event, OI_UINT16 length, OI_UINT32 context);
// 0 idle, 1 sending.
OI_UINT32 BT_VSC_LayerState(void);
// Returns the layer to its load-time state (the stack's reset).
void BT_VSC_Reset(void);
// Gives (or takes back from) the LE advertising manager the family's advertising-instance
// commands, for a controller that runs several advertising instances.
void BT_VSC_InstallMultiAdvertising(OI_BOOL install);

// ---- the slot wrappers (each answers 3601 for a slot its family leaves empty) ----
OI_STATUS BT_VSC_ReadBtSettings(BT_VSC_CB cb);
OI_STATUS BT_VSC_ChangeLeSettings(OI_UINT8 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_ReadLeSettings(BT_VSC_CB cb);
OI_STATUS BT_VSC_LeNumOfCompltPkt(OI_UINT8 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_SetMaxTxrxPairs(OI_UINT8 pairs, BT_VSC_CB cb);
OI_STATUS BT_VSC_A2dpAclSimultaneous(OI_UINT8 on, OI_UINT8 flag, BT_VSC_CB cb);
OI_STATUS BT_VSC_300khzDevSelect(OI_UINT16 handle, OI_UINT8 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_NumCmpltPktThresh(OI_UINT8 threshold, BT_VSC_CB cb);
OI_STATUS BT_VSC_RssiThresh(OI_UINT32 first, OI_UINT32 second, BT_VSC_CB cb);
OI_STATUS BT_VSC_IgnoreFec(OI_UINT8 value, OI_UINT16 handle, BT_VSC_CB cb);
OI_STATUS BT_VSC_CountryCodeSelection(OI_UINT8 a, OI_UINT8 b, OI_UINT8 c, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaSetZoneRssi(OI_UINT8 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_WriteHiPrioConn(OI_UINT32 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeSetDataLength(OI_UINT16 handle, OI_UINT16 a, OI_UINT16 b, OI_UINT16 c, OI_UINT16 d, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeFennixSuspendEnable(OI_UINT8 enable, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaEnaFeatures(OI_UINT32 mask, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaAddIrkToList(OI_UINT8 addressType, const BD_ADDR* address, const OI_BYTE* irk,
                                    OI_UINT8 irkLength, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaRemvIrkFromList(OI_UINT8 addressType, const BD_ADDR* address, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaClearIrkList(BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaAdvPcfFeatureSelClear(BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaAdvPcfServiceUuidClear(BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaAdvPcfServiceUuid(const OI_BYTE* uuid, OI_UINT8 length, OI_UINT8 add, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaGetZoneMonitorCap(BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaAddZoneMonitorEntry(const OI_BYTE* pattern, OI_UINT8 length, OI_UINT8 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaRemvZoneMonitorEntry(const OI_BYTE* pattern, OI_UINT8 length, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaResetZoneMonitorFeat(BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaAdvMatchingRule(const OI_BYTE* first, OI_UINT8 firstLength, const OI_BYTE* second,
                                       OI_UINT8 secondLength, OI_UINT8 firstValue, OI_UINT8 secondValue,
                                       OI_UINT8 flagA, OI_UINT8 flagB, OI_UINT8 unused, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaResetAdvMatchingRules(BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaEnableAsymmetricLatency(OI_UINT8 value, BT_VSC_CB cb);
// addressType, address, then twelve parameter bytes.
typedef struct {
    OI_UINT8 addressType;
    BD_ADDR address;
    OI_BYTE params[12];
} BT_VSC_WHITELIST_RECORD;
OI_STATUS BT_VSC_LeMetaAddToWhitelist(const BT_VSC_WHITELIST_RECORD* record, BT_VSC_CB cb);
OI_STATUS BT_VSC_RemoteApWriteLocalState(OI_UINT8 state, BT_VSC_CB cb);
// Keeps the link's high-priority requester mask; 3603 when the link's priority does not change.
OI_STATUS BT_VSC_WriteHiPrioConnByAddr(const BD_ADDR* address, OI_UINT32 requester, OI_UINT8 enable,
                                       OI_UINT32* mask, BT_VSC_CB cb);
OI_STATUS BT_VSC_GetPowerConsumption(BT_VSC_CB cb);
OI_STATUS BT_VSC_LteVsc(OI_UINT8 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_EnaWbs(OI_UINT8 enable, OI_UINT16 handle, BT_VSC_CB cb);
OI_STATUS BT_VSC_WritePcmParam(OI_UINT8 mode, BT_VSC_CB cb);
OI_STATUS BT_VSC_SetScoPath(const OI_BYTE* block, OI_UINT8 length, BT_VSC_CB cb);
OI_STATUS BT_VSC_ReadRawRssi(OI_UINT16 handle, BT_VSC_CB cb);
OI_STATUS BT_VSC_WriteI2spcmIntf(OI_UINT8 mode, OI_UINT8 length, BT_VSC_CB cb);
OI_STATUS BT_VSC_DynVoiceRouteChange(OI_UINT16 handle, BT_VSC_CB cb);
OI_STATUS BT_VSC_LinkQualStats(OI_UINT16 handle, OI_UINT8 mode, OI_UINT16 a, OI_UINT16 b, OI_UINT16 c, OI_UINT16 d,
                               BT_VSC_CB cb);
OI_STATUS BT_VSC_OpDelayedHostWake(OI_UINT16 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_FactoryCalReadTable(OI_UINT8 tableId, BT_VSC_CB cb);
OI_STATUS BT_VSC_CoreDump(BT_VSC_CB cb);
OI_STATUS BT_VSC_WriteConnectionParams(OI_UINT16 handle, OI_UINT8 a, OI_UINT8 b, OI_UINT8 c, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeCreateExtAdvInstance(OI_UINT8 instance, const BD_ADDR* address, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeRemoveExtAdvInstance(OI_UINT8 instance, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeSetExtAdvInstParams(OI_UINT8 instance, OI_UINT16 first, OI_UINT16 second, OI_UINT8 a, OI_UINT8 b,
                                       OI_UINT8 c, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeSetExtAdvInstData(OI_UINT8 instance, OI_UINT8 length, const OI_BYTE* data, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeSetExtScanRspData(OI_UINT8 instance, OI_UINT8 length, const OI_BYTE* data, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeSetExtAdvInstEnable(OI_UINT8 instance, OI_UINT8 enable, OI_UINT32 value, OI_UINT8 last,
                                       BT_VSC_CB cb);
OI_STATUS BT_VSC_LeSetExtAdvInstRandomAddr(OI_UINT8 instance, OI_UINT8 type, const BD_ADDR* address, BT_VSC_CB cb);
OI_STATUS BT_VSC_EnableExtendedDuplicateFilter(OI_UINT8 flag, OI_UINT16 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_EnableLmpRouting(OI_UINT8 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_HpBtClassic(OI_UINT16 handle, OI_UINT8 mode, OI_UINT8 a, OI_UINT8 b, OI_UINT8 c, BT_VSC_CB cb);
OI_STATUS BT_VSC_HpEdrAccessory(OI_UINT16 handle, OI_UINT8 first, OI_UINT8 level, OI_UINT8 last, BT_VSC_CB cb);
// The high-priority RSSI threshold: no family of this system has a builder for it (3601).
OI_STATUS BT_VSC_SetHiPrioRssi(OI_UINT8 threshold, BT_VSC_CB cb);
OI_STATUS BT_VSC_GetAnalyticsData(BT_VSC_CB cb);
OI_STATUS BT_VSC_ReadDetailedProfileStats(BT_VSC_CB cb);
OI_STATUS BT_VSC_ClearDetailedProfileStats(BT_VSC_CB cb);
OI_STATUS BT_VSC_ReadTransportSwitchStats(BT_VSC_CB cb);
OI_STATUS BT_VSC_ClearTransportSwitchStats(BT_VSC_CB cb);
OI_STATUS BT_VSC_EnableHighPower(const BD_ADDR* address, OI_UINT8 first, OI_UINT8 a, OI_UINT8 b, OI_UINT8 c,
                                 BT_VSC_CB cb);
OI_STATUS BT_VSC_ConfigPageScanResponse(OI_UINT8 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_SetTraceMode(OI_UINT8 mode, BT_VSC_CB cb);
OI_STATUS BT_VSC_SetTraceLevel(OI_UINT8 level, BT_VSC_CB cb);
OI_STATUS BT_VSC_SetPhyTraceLevel(OI_UINT8 level, BT_VSC_CB cb);
OI_STATUS BT_VSC_SetTraceMask(const OI_BYTE* mask32, BT_VSC_CB cb);
OI_STATUS BT_VSC_SetPhyTraceMask(const OI_BYTE* mask32, BT_VSC_CB cb);
OI_STATUS BT_VSC_SetCaptureTimeout(OI_UINT32 timeout, BT_VSC_CB cb);
OI_STATUS BT_VSC_TriggerCapture(OI_UINT32 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_EnableTapToFixlog(OI_UINT8 enable, BT_VSC_CB cb);
OI_STATUS BT_VSC_GeneralDebug(OI_UINT16 opcode, const OI_BYTE* block, OI_UINT8 length, BT_VSC_CB cb);

// Slots no family of this system fills yet (each answers 3601 until one does).
OI_STATUS BT_VSC_LeAudio(OI_UINT16 handle, OI_UINT8 flagA, OI_UINT8 flagB, BT_VSC_CB cb);
OI_STATUS BT_VSC_ReadProfilingStats(OI_UINT8 reset, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeCountryPwrSelect(OI_UINT8 value, OI_UINT16 handle, BT_VSC_CB cb);
// handle u16, then four bytes.
OI_STATUS BT_VSC_AntennaPrefB(const OI_BYTE* block6, BT_VSC_CB cb);
OI_STATUS BT_VSC_SetTxPowerCap(OI_UINT8 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_AdvDuplicateFilterBypassConfig(OI_UINT32 typeMask, BT_VSC_CB cb);
OI_STATUS BT_VSC_CoexMultiHidLeConfig(OI_UINT32 first, OI_UINT32 second, BT_VSC_CB cb);
OI_STATUS BT_VSC_SetMinAfhLeChannels(OI_UINT8 count, BT_VSC_CB cb);
OI_STATUS BT_VSC_SetSarLocation(OI_UINT8 first, OI_UINT8 second, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaAdvPcfFeatureSel(BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaConnRssiHistory(OI_UINT16 handle, OI_UINT8 enable, OI_UINT16 interval, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaMonitorRssiForProx(OI_UINT16 handle, const OI_BYTE* levels, OI_UINT8 count, BT_VSC_CB cb);
// record7: the address type, then the six address bytes.
OI_STATUS BT_VSC_LeMetaConfigAdvMatchingAddressListAdd(const OI_BYTE* record7, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaConfigAdvMatchingAddressListRemove(const OI_BYTE* record7, BT_VSC_CB cb);
OI_STATUS BT_VSC_LeMetaConfigAdvMatchingAddressListClear(BT_VSC_CB cb);
OI_STATUS BT_VSC_WriteLeRemotePublicAddr(OI_UINT8 addressType, const BD_ADDR* address, BT_VSC_CB cb);
OI_STATUS BT_VSC_LteEnaWci2(const OI_BYTE* block, OI_UINT8 length, BT_VSC_CB cb);
OI_STATUS BT_VSC_LteTriggerWci2(const OI_BYTE* block, OI_UINT8 length, BT_VSC_CB cb);
OI_STATUS BT_VSC_LteCoexLinkQualMetrics(OI_UINT16 handle, const OI_BYTE* block, OI_UINT8 length, BT_VSC_CB cb);
OI_STATUS BT_VSC_EnhancedLinkQualStats(OI_UINT16 handle, OI_UINT8 flagA, OI_UINT8 flagB, OI_UINT8 flagC,
                                       OI_UINT8 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_WriteSleepmodeParam(OI_UINT8 enable, BT_VSC_CB cb);
OI_STATUS BT_VSC_OpPowerLdoDuringSleep(OI_UINT8 enable, BT_VSC_CB cb);
OI_STATUS BT_VSC_OpAntennaDiversity(const OI_BYTE* record, OI_UINT8 length, BT_VSC_CB cb);
// The leading byte, then four 12-byte maps.
OI_STATUS BT_VSC_OpDiversityAfhMaps(const OI_BYTE* block49, BT_VSC_CB cb);
OI_STATUS BT_VSC_OpDiversityCellCoex(const OI_BYTE* block, OI_UINT8 length, BT_VSC_CB cb);
OI_STATUS BT_VSC_OpBtSync(OI_UINT16 handle, OI_UINT16 period, BT_VSC_CB cb);
OI_STATUS BT_VSC_OpCompanionDeviceDetected(OI_UINT16 handle, OI_UINT8 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_ReadFwMemoryStatistics(BT_VSC_CB cb);
OI_STATUS BT_VSC_WriteHiPrioLeConn(OI_UINT16 handle, OI_UINT8 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_EnableEpaVse(OI_UINT8 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_SetPrioritizationThreshold(OI_UINT16 handle, OI_UINT8 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_SetMaximumConnectionUpdateInstant(OI_UINT16 handle, OI_UINT8 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_EnableDisableFwLogStreaming(OI_UINT8 enable, OI_UINT16 interval, BT_VSC_CB cb);
OI_STATUS BT_VSC_EnableCoexDebugCounters(OI_UINT8 enable, BT_VSC_CB cb);

// Slots whose commands have no name and no caller in the daemon: four u16 (21), nothing (22),
// a byte (56, family A only), a handle and two u16 (89, family B only).
OI_STATUS BT_VSC_Slot21(OI_UINT16 a, OI_UINT16 b, OI_UINT16 c, OI_UINT16 d, BT_VSC_CB cb);
OI_STATUS BT_VSC_Slot22(BT_VSC_CB cb);
OI_STATUS BT_VSC_Slot56(OI_UINT8 value, BT_VSC_CB cb);
OI_STATUS BT_VSC_Slot89(OI_UINT16 handle, OI_UINT16 a, OI_UINT16 b, BT_VSC_CB cb);

// Family B's switch for the controller's tap-to-report event (slot 108).
OI_BOOL BT_VSC_TapToFixlogEnabled(void);
