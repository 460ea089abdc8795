#pragma once

// LE roles, the controller's supported LE states, the bondable flag and LE scanning.
//
// Scanning runs in two layers. The scan layer drives the controller (parameters, enable,
// disable, a restart after the local address or the white list changed) and hands each
// advertising report on, with a resolvable private address of a bonded peer replaced by its
// identity address. The GAP scan above it applies the discovery type and turns each report's
// advertising data into a discovered-device record (LE_ADV_REPORT) for its user.
// Everything runs on the stack thread under the stack lock; callbacks run synchronously.

#include "stack/hci/le_host.h"
#include "stack/le/le_uuid.h"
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
// Bits 3 and 4 of a Flags value (LE and BR/EDR at once, controller and host) both set.
OI_BOOL LE_GAP_IsDualMode(OI_UINT8 flags);

// Whether LE pairing offers bonding (SMP's AuthReq bonding flags); on until set. 103 when LE is
// not enabled.
OI_STATUS LE_GAP_SetBondable(OI_UINT8 bondable);
OI_BOOL LE_GAP_IsBondable(void);
// Pairing for the daemon's LE security manager: 103, 4042 without the central or peripheral
// role, else what the LE security layer's start returns.
OI_STATUS LE_GAP_StartBonding(OI_HCI_CONNECTION* connection, OI_UINT8 parameter);

// ---- The scan layer ----------------------------------------------------------------------

// One advertising report as the decoder hands it over: the data buffer belongs to the decoder
// and is freed after the handler returns.
typedef struct {
    OI_UINT8 eventType;
    OI_UINT8 address[7];  // type (0 public, 1 random), then 6 bytes most significant first
    OI_UINT8 dataLength;  // below 32
    const OI_UINT8* data;
    OI_INT8 rssi;
} LE_SCAN_REPORT;

typedef void (*LE_SCAN_STATUS_CB)(OI_STATUS status, void* context);
typedef void (*LE_SCAN_REPORT_CB)(const LE_SCAN_REPORT* report, void* context);

// scanType 0 passive, 1 active; interval and window 4 to 16384 (0.625 ms); filterPolicy 0 all,
// 1 white list; filterDuplicates 0 or 1. Sends the parameters, then the enable: the caller
// hears started(0) or stopped(status) once either ends. 118 while a scan runs, 101 for a bad
// argument, or the status of the parameters command that could not go out.
OI_STATUS LE_Scan_Start(OI_UINT8 scanType, OI_UINT16 interval, OI_UINT16 window, OI_UINT8 filterPolicy,
                        OI_UINT8 filterDuplicates, LE_SCAN_STATUS_CB started, LE_SCAN_REPORT_CB report,
                        LE_SCAN_STATUS_CB stopped, void* context);
// 0 with no scan (or a stop already under way, whose pending restart is dropped); 118 while the
// scan is starting; else the disable goes out and stopped(status) follows.
OI_STATUS LE_Scan_Stop(void);
// Stops the running scan and starts it again with its parameters and the local address of the
// time (the address or the white list changed). Nothing when no scan runs, a restart or a stop
// is under way, or onlyForFilter is 1 and the scan does not filter on the white list.
OI_STATUS LE_Scan_Restart(OI_UINT8 onlyForFilter);
// Forgets the scan without any HCI command (LE GAP termination, controller reset).
void LE_Scan_Reset(void);
// The advertising report decoder's entry.
void LE_Scan_ReportReceived(const LE_SCAN_REPORT* report);
// A scan is between its start request and its stopped callback.
OI_BOOL LE_Scan_IsActive(void);

// ---- The GAP scan ------------------------------------------------------------------------

enum : OI_UINT8 {
    LE_GAP_MAX_AD_UUIDS = 14,
    LE_GAP_MAX_AD_SERVICE_DATA = 7,
    LE_GAP_AD_SERVICE_DATA_SIZE = 27,
    LE_GAP_AD_NAME_SIZE = 30,
    LE_GAP_AD_MANUFACTURER_SIZE = 29,
};

enum : OI_UINT8 {
    LE_GAP_NAME_NONE = 0,
    LE_GAP_NAME_SHORTENED = 1,
    LE_GAP_NAME_COMPLETE = 2,
};

typedef struct {
    LE_UUID uuid;
    OI_UINT8 data[LE_GAP_AD_SERVICE_DATA_SIZE];
    OI_UINT8 length;
} LE_ADV_SERVICE_DATA;

// A discovered device: one advertising report with its data parsed. Built for each delivered
// report and valid only during the found callback.
typedef struct {
    OI_UINT8 eventType;       // low four bits of the report's event type
    const OI_UINT8* address;  // 7 bytes: the identity address when the report's address resolved
    OI_UINT8 flags;           // the Flags value, 0 when absent
    LE_UUID serviceUuids[LE_GAP_MAX_AD_UUIDS];
    OI_UINT8 serviceUuidCount;
    OI_CHAR name[LE_GAP_AD_NAME_SIZE];  // NUL-terminated
    OI_UINT8 nameKind;                  // LE_GAP_NAME_*
    OI_INT8 txPower;
    OI_UINT8 txPowerPresent;
    OI_INT8 rssi;
    OI_UINT16 advertisingInterval;
    OI_UINT16 appearance;
    OI_UINT16 slaveIntervalMin;
    OI_UINT16 slaveIntervalMax;
    LE_UUID solicitedUuids[LE_GAP_MAX_AD_UUIDS];
    OI_UINT8 solicitedUuidCount;
    LE_ADV_SERVICE_DATA serviceData[LE_GAP_MAX_AD_SERVICE_DATA];
    OI_UINT8 serviceDataCount;
    OI_UINT8 manufacturerData[LE_GAP_AD_MANUFACTURER_SIZE];  // company identifier included
    OI_UINT8 manufacturerDataLength;
    OI_UINT8 eventTypeHighBits;  // high four bits of the report's event type, shifted down
} LE_ADV_REPORT;

typedef struct {
    OI_UINT8 passive;           // 0 active, 1 passive
    OI_UINT8 limited;           // 0 general discovery, else limited
    OI_UINT8 filterPolicy;      // 0 all, 1 white list
    OI_UINT8 filterDuplicates;  // 0 or 1
    OI_UINT16 interval;         // 0.625 ms; 0 is 2048 (1.28 s)
    OI_UINT16 window;           // 0.625 ms; 0 is 18 (11.25 ms)
} LE_SCAN_PARAMS;

typedef void (*LE_GAP_FOUND_CB)(const LE_ADV_REPORT* record, void* context);

typedef struct {
    LE_SCAN_STATUS_CB started;
    LE_GAP_FOUND_CB found;
    LE_SCAN_STATUS_CB stopped;
} LE_SCAN_CALLBACKS;

// The discovery type of the running GAP scan.
enum : OI_UINT8 {
    LE_GAP_DISCOVERY_NONE = 0,
    LE_GAP_DISCOVERY_LIMITED = 1,
    LE_GAP_DISCOVERY_GENERAL = 2,
};

// Checks in order: 103 (LE not enabled), 1330 (no active scanning state, for passive scans
// too), 101 (arguments), 132 (neither observer nor central), 4033 (a GAP scan runs), then the
// scan layer's start. The three callbacks are kept until the stopped callback has run.
OI_STATUS LE_GAP_StartScan(const LE_SCAN_PARAMS* params, const LE_SCAN_CALLBACKS* callbacks, void* context);
// 103, else the scan layer's stop.
OI_STATUS LE_GAP_StopScan(void);
OI_UINT8 LE_GAP_GetDiscoveryType(void);

// Parses advertising data (at most 31 bytes are looked at) into the record's AD fields, which
// the caller has cleared. 0, or the reason the whole report is dropped: 4029 a UUID list of
// the wrong length, 4030 service data shorter than its UUID, 4032 an AD structure of length 1
// or one that ends beyond the data or byte 31. Unknown AD types are skipped; nothing is read
// or written beyond the structure, the 31 bytes or the record's arrays.
OI_STATUS LE_GAP_ParseAdvertisingData(const OI_UINT8* data, OI_UINT8 length, LE_ADV_REPORT* record);

void LE_Roles_ResetAll(void);
