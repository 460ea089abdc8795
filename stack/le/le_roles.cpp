/*
 * Keeps the LE role bits, the controller's supported states and the bondable flag, and runs LE
 * scanning as a small state machine over HCI commands. A GAP scan checks roles and arguments, then
 * starts the scan layer with the relays gapStarted, gapReport and gapStopped, which pass events on
 * to the user's callbacks. In the layer below, the parameters command leads to the enable command
 * and a stop sends the disable; each completion function moves the flags in g.scan one step.
 * Reports travel the other way, from LE_Scan_ReportReceived through gapReport and the advertising
 * data parser to the found callback. All state sits in g, and a layer counts as busy for as long
 * as its callbacks are set there.
 */
#include "stack/le/le_roles.h"

#include <string.h>

#include "stack/hci/hci_cmd.h"
#include "stack/le/le_adv.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_multiadv.h"
#include "stack/le/le_security.h"
#include "stack/runtime/debug.h"

namespace {

// 0x01 | 0x04 = 0x05. LE_GAP_ClearRole stops advertising when the last of these bits goes.
constexpr OI_UINT8 kAdvertisingRoles = LE_ROLE_BROADCASTER | LE_ROLE_PERIPHERAL;
// 0x02 | 0x08 = 0x0A. One of these bits is needed to start a GAP scan, and losing the last one
// stops the scan.
constexpr OI_UINT8 kScanningRoles = LE_ROLE_OBSERVER | LE_ROLE_CENTRAL;
// 0x04 | 0x08 = 0x0C: the two roles that can hold a connection, and so can pair.
constexpr OI_UINT8 kPairingRoles = LE_ROLE_PERIPHERAL | LE_ROLE_CENTRAL;
// Used where LE_SCAN_PARAMS holds 0. Both lie within the 4 to 16384 that LE_Scan_Start accepts.
constexpr OI_UINT16 kDefaultInterval = 2048, kDefaultWindow = 18;
// The most advertising data a report carries.
constexpr int kMaxAdvertisingData = 31;

// One scan of the controller. The zeroed struct is the idle state; the callbacks are set together
// at the start and cleared together at the end, so they double as the running mark.
struct ScanLayer {
    LE_SCAN_STATUS_CB started;
    LE_SCAN_REPORT_CB report;
    LE_SCAN_STATUS_CB stopped;
    void* context;
    OI_UINT8 scanType;
    OI_UINT16 interval;
    OI_UINT16 window;
    OI_UINT8 filterPolicy;
    OI_UINT8 filterDuplicates;
    // Set from the start request, or from a restart, until the enable command completes.
    // Completions that find it clear are ignored.
    OI_UINT8 starting;
    // Set once the disable command is out, until scanDisabled runs.
    OI_UINT8 stopping;
    // Tells scanDisabled to start again with the kept parameters instead of ending the scan.
    OI_UINT8 restartPending;
};

// The user's side of a GAP scan. Any callback set here means a GAP scan exists, so it is cleared
// as a whole when the scan ends.
struct GapScan {
    OI_UINT8 discoveryType;
    LE_SCAN_STATUS_CB started;
    LE_GAP_FOUND_CB found;
    LE_SCAN_STATUS_CB stopped;
    void* context;
};

// The member initializers are the reset state: assigning RolesState{} gives no roles, no supported
// states, bonding on and both scan structs idle.
struct RolesState {
    OI_UINT8 LeRoles = 0;
    OI_UINT8 supportedStates[8] = {};
    OI_UINT8 gLeBondable = 1;
    ScanLayer scan{};
    GapScan gap{};
} g;

// True from the accepted start to the end of the stop, so also while the scan is starting,
// stopping or restarting.
bool scanRunning() {
    return g.scan.started || g.scan.report || g.scan.stopped;
}

// Ends a scan attempt: the callbacks are forgotten before the stopped callback hears why.
void endScan(OI_STATUS status) {
    // Copied first because the reset wipes them. The callback then finds the layer idle and may
    // start a new scan from inside.
    LE_SCAN_STATUS_CB stopped = g.scan.stopped;
    void* context = g.scan.context;
    g.scan = ScanLayer{};
    if (stopped) stopped(status, context);
}

// Completion of the enable command, the last step of a start. A restart passes here too, so the
// user hears started again after each successful restart.
void scanEnabled(OI_STATUS s) {
    // LE_Scan_Reset may have run while the command was out; the late answer then has no scan to
    // act on.
    if (!g.scan.starting) return;
    g.scan.starting = 0;
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, s, "Could not start LE scan : %!", s);
        endScan(s);
        return;
    }
    if (g.scan.started) g.scan.started(OI_OK, g.scan.context);
}

// Second step of a start. The enable waits for the parameters to complete, and a refusal by the
// controller and a failed send of the enable share one error path.
void scanParametersSet(OI_STATUS s) {
    if (!g.scan.starting) return;
    if (s == OI_OK) s = OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_SCAN_ENABLE, scanEnabled, 1, g.scan.filterDuplicates);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, s, "Could not start LE scan : %!", s);
        endScan(s);
    }
}

// Needs g.scan filled in beforehand. The local address is read at each call, which is how a
// restart picks up a changed address type; own[0] is the type byte.
OI_STATUS sendScanParameters() {
    OI_UINT8 own[7];
    LE_GAP_GetLocalAddress(own);
    return OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_SCAN_PARAMETERS, scanParametersSet, g.scan.scanType,
                              g.scan.interval, g.scan.window, own[0], g.scan.filterPolicy);
}

// Completion of the disable command: either the scan ends here or, with a restart pending, the
// same scan goes round again with its callbacks and parameters kept.
void scanDisabled(OI_STATUS s) {
    if (!g.scan.stopping) return;
    if (g.scan.restartPending) {
        // The flags change before the command goes out, since scanParametersSet drops its answer
        // unless starting is set.
        g.scan.restartPending = 0;
        g.scan.stopping = 0;
        g.scan.starting = 1;
        const OI_STATUS r = sendScanParameters();
        if (r != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_LE, r, "Could not restart a LE scan %!", r);
            // The scan is gone: its user hears so, as after any failed start.
            endScan(r);
        }
        return;
    }
    endScan(s);
}

// ---- The GAP scan's relays ---------------------------------------------------------------

void gapStarted(OI_STATUS status, void*) {
    // The layer's context argument is unused, as LE_GAP_StartScan passes nullptr there; the user's
    // own context comes from g.gap.
    if (g.gap.started) g.gap.started(status, g.gap.context);
}

// Clears g.gap before calling the user, so that LE_GAP_StartScan works from inside the stopped
// callback.
void gapStopped(OI_STATUS status, void*) {
    LE_SCAN_STATUS_CB stopped = g.gap.stopped;
    void* context = g.gap.context;
    g.gap = GapScan{};
    if (stopped) stopped(status, context);
}

// Turns one report into a record and decides whether the user sees it. A report whose data does
// not parse is dropped whole.
void gapReport(const LE_SCAN_REPORT* report, void*) {
    if (!g.gap.found) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NONE, "No callbacks defined.");
        return;
    }
    LE_ADV_REPORT record;
    memset(&record, 0, sizeof record);
    // The event type byte is split in two: 0x13 gives eventType 3 here and eventTypeHighBits 1
    // below.
    record.eventType = (OI_UINT8)(report->eventType & 0x0F);
    // A pointer, not a copy: it leads into the report that LE_Scan_ReportReceived holds on its
    // stack.
    record.address = report->address;
    record.rssi = report->rssi;
    record.eventTypeHighBits = (OI_UINT8)(report->eventType >> 4);
    // Limited discovery wants bit 0 of the Flags field, so a report without data cannot qualify.
    // General discovery does not look at the flags and delivers an empty report with its address
    // and signal strength.
    const bool limited = g.gap.discoveryType == LE_GAP_DISCOVERY_LIMITED;
    if (report->dataLength == 0 || !report->data) {
        if (limited) return;
    } else if (LE_GAP_ParseAdvertisingData(report->data, report->dataLength, &record) != OI_OK) {
        return;
    }
    if (limited && !(record.flags & 0x01)) return;
    g.gap.found(&record, g.gap.context);
}

// ---- Advertising data --------------------------------------------------------------------

OI_UINT16 le16(const OI_UINT8* p) {
    // Least significant byte first: the bytes 0x40 0x06 give 0x0640, or 1600.
    return (OI_UINT16)(p[0] | p[1] << 8);
}

// A list of UUIDs of one size appended to a record's array; what does not fit is left out.
OI_STATUS appendUuids(LE_UUID* list, OI_UINT8* count, const OI_UINT8* p, int n, OI_UINT8 size) {
    // The list must divide evenly: 6 bytes of size 2 are three UUIDs, while 5 bytes leave a
    // remainder of 1 and fail the whole report.
    if (n % size != 0) {
        OI_LOG_ERROR(OI_MODULE_LE, LE_GAP_PARSE_UUID_ERROR, "Invalid UUID list length: (%u %% %u) != 0", n, size);
        return LE_GAP_PARSE_UUID_ERROR;
    }
    for (int at = 0; at < n; at += size) {
        // The count carries on over several fields and sizes. With 2 bytes of header, 31 bytes
        // hold at most 29 / 2 = 14 short UUIDs, which is the size of the array.
        if (*count >= LE_GAP_MAX_AD_UUIDS) {
            OI_DBGPRINT(OI_MODULE_LE, "No room for more UUIDs in the record");
            break;
        }
        LE_GAP_UuidFromBytes(&list[(*count)++], p + at, size, 1);
    }
    return OI_OK;
}

// A UUID followed by its data. A field of just the UUID is valid and gives length 0; a full array
// is no error, so the rest of the report still counts.
OI_STATUS addServiceData(LE_ADV_REPORT* r, const OI_UINT8* p, int n, OI_UINT8 size) {
    if (n < size) {
        OI_LOG_ERROR(OI_MODULE_LE, LE_GAP_PARSE_ADSERVICE_ERROR, "Invalid service data length: %d < %d (UUID size=%d)",
                     n, size, size);
        return LE_GAP_PARSE_ADSERVICE_ERROR;
    }
    if (r->serviceDataCount >= LE_GAP_MAX_AD_SERVICE_DATA) {
        OI_DBGPRINT(OI_MODULE_LE, "No room for more service data in the record");
        return OI_OK;
    }
    LE_ADV_SERVICE_DATA& entry = r->serviceData[r->serviceDataCount++];
    LE_GAP_UuidFromBytes(&entry.uuid, p, size, 1);
    // At most 31 - 2 header bytes - 2 UUID bytes = 27 remain, the size of entry.data; the clamp
    // keeps the copy inside it for any other n.
    int length = n - size;
    if (length > LE_GAP_AD_SERVICE_DATA_SIZE) length = LE_GAP_AD_SERVICE_DATA_SIZE;
    memcpy(entry.data, p + size, (size_t)length);
    entry.length = (OI_UINT8)length;
    return OI_OK;
}

// A fixed-size field shorter than its size says nothing: it is left out of the record.
bool fieldFits(OI_UINT8 type, int n, int size) {
    // More bytes than needed also pass; the callers read just the first ones.
    if (n >= size) return true;
    OI_DBGPRINT(OI_MODULE_LE, "AD type 0x%02x has %d bytes, expecting %d: ignored", type, n, size);
    return false;
}

// Stores one AD structure in the record. n is at least 1, because LE_GAP_ParseAdvertisingData
// turns away shorter structures; the cases that read p[0] without a check rely on that.
OI_STATUS parseField(OI_UINT8 type, const OI_UINT8* p, int n, LE_ADV_REPORT* r) {
    switch (type) {
        case 0x01:
            r->flags = p[0];
            return OI_OK;
        // Incomplete and complete lists share one array, and the record does not tell them apart.
        case 0x02:
        case 0x03:
            return appendUuids(r->serviceUuids, &r->serviceUuidCount, p, n, 2);
        case 0x04:
        case 0x05:
            return appendUuids(r->serviceUuids, &r->serviceUuidCount, p, n, 4);
        case 0x06:
        case 0x07:
            return appendUuids(r->serviceUuids, &r->serviceUuidCount, p, n, 16);
        case 0x14:
            return appendUuids(r->solicitedUuids, &r->solicitedUuidCount, p, n, 2);
        case 0x1F:
            return appendUuids(r->solicitedUuids, &r->solicitedUuidCount, p, n, 4);
        case 0x15:
            return appendUuids(r->solicitedUuids, &r->solicitedUuidCount, p, n, 16);
        case 0x16:
            return addServiceData(r, p, n, 2);
        case 0x20:
            return addServiceData(r, p, n, 4);
        case 0x21:
            return addServiceData(r, p, n, 16);
        case 0x08:
        case 0x09: {
            // If both name types occur, the later one in the data wins.
            r->nameKind = type == 0x08 ? LE_GAP_NAME_SHORTENED : LE_GAP_NAME_COMPLETE;
            // One byte is kept for the terminator: 30 - 1 = 29 characters, as many as one
            // structure in 31 bytes can carry.
            const int length = n < LE_GAP_AD_NAME_SIZE - 1 ? n : LE_GAP_AD_NAME_SIZE - 1;
            memcpy(r->name, p, (size_t)length);
            r->name[length] = '\0';
            return OI_OK;
        }
        case 0x0A:
            // Signed dBm: 0xF4 becomes -12. As 0 dBm is a real value, a separate flag marks the
            // presence.
            r->txPower = (OI_INT8)p[0];
            r->txPowerPresent = 1;
            return OI_OK;
        case 0x12:
            if (fieldFits(type, n, 4)) {
                r->slaveIntervalMin = le16(p);
                r->slaveIntervalMax = le16(p + 2);
            }
            return OI_OK;
        case 0x19:
            if (fieldFits(type, n, 2)) r->appearance = le16(p);
            return OI_OK;
        case 0x1A:
            if (fieldFits(type, n, 2)) r->advertisingInterval = le16(p);
            return OI_OK;
        case 0xFF: {
            const int length = n < LE_GAP_AD_MANUFACTURER_SIZE ? n : LE_GAP_AD_MANUFACTURER_SIZE;
            memcpy(r->manufacturerData, p, (size_t)length);
            r->manufacturerDataLength = (OI_UINT8)length;
            return OI_OK;
        }
        case 0x10:
            return OI_OK;
        default:
            // Any advertiser nearby may send types this stack does not know: not a fault here.
            OI_DBGPRINT(OI_MODULE_LE, "AD type 0x%02x skipped", type);
            return OI_OK;
    }
}

}  // namespace

// Walks the length, type, value structures. For 02 01 06 03 03 0F 18, offset 0 stores flags 0x06,
// offset 3 adds the UUID 0x180F, and offset 7 is the end. On an error, the fields already parsed
// stay in the record, so the caller must discard it.
OI_STATUS LE_GAP_ParseAdvertisingData(const OI_UINT8* data, OI_UINT8 length, LE_ADV_REPORT* record) {
    if (!record) return OI_STATUS_INVALID_PARAMETERS;
    if (!data) return OI_OK;
    const int limit = length < kMaxAdvertisingData ? length : kMaxAdvertisingData;
    // A structure needs its length and type bytes inside the 31: none starts after byte 29.
    for (int at = 0; at < limit && at <= kMaxAdvertisingData - 2;) {
        const int size = data[at];
        // A zero length ends the data early; what follows is padding.
        if (size == 0) break;
        if (size == 1) {
            OI_LOG_ERROR(OI_MODULE_LE, LE_GAP_PARSE_AD_RSP_SIZE_ERROR, "AD structure of length 1 at offset %d", at);
            return LE_GAP_PARSE_AD_RSP_SIZE_ERROR;
        }
        // Also covers the type byte: with limit 10, a length of 2 at offset 9 would end at 12 and
        // is refused before data[10] is read.
        if (at + 1 + size > limit) {
            OI_LOG_ERROR(OI_MODULE_LE, LE_GAP_PARSE_AD_RSP_SIZE_ERROR,
                         "AD structure at offset %d ends at %d, beyond the %d bytes", at, at + 1 + size, limit);
            return LE_GAP_PARSE_AD_RSP_SIZE_ERROR;
        }
        const OI_STATUS s = parseField(data[at + 1], data + at + 2, size - 1, record);
        if (s != OI_OK) return s;
        at += 1 + size;
    }
    return OI_OK;
}

// ---- Roles -------------------------------------------------------------------------------

OI_STATUS LE_GAP_SetRole(OI_UINT8 roleBits) {
    // Adds the bits all together or not at all: with 0x04 set, asking for 0x0C fails and leaves
    // 0x04.
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    if (g.LeRoles & roleBits) {
        OI_LOG_ERROR(OI_MODULE_LE, LE_GAP_ROLE_ALREADY_SET_ERROR, "LE Role 0x%x already set.", roleBits);
        return LE_GAP_ROLE_ALREADY_SET_ERROR;
    }
    g.LeRoles |= roleBits;
    return OI_OK;
}

// Clears the bits all together or not at all, and ends the activities that depended on them. With
// just 0x04 set, clearing 0x0C changes nothing and returns OI_OK.
OI_STATUS LE_GAP_ClearRole(OI_UINT8 roleBits) {
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    if ((g.LeRoles & roleBits) != roleBits) {
        OI_DBGPRINT(OI_MODULE_LE, "LE Role 0x%x not set.", roleBits);
        return OI_OK;
    }
    // Kept to tell the loss of the last role of a kind from a role that was not there: 0x05
    // without 0x04 leaves 0x01, which still allows advertising that is not connectable.
    const OI_UINT8 before = g.LeRoles;
    g.LeRoles &= (OI_UINT8)~roleBits;
    const bool advertisingRoleGone = (before & kAdvertisingRoles) && !(g.LeRoles & kAdvertisingRoles);
    // A connectable instance 0 cannot go on without the peripheral role.
    if (advertisingRoleGone || ((roleBits & LE_ROLE_PERIPHERAL) && LE_IsConnectableAdvertising()))
        LE_GAP_StopAdvertising();
    if ((before & kScanningRoles) && !(g.LeRoles & kScanningRoles)) LE_Scan_Stop();
    if (roleBits & LE_ROLE_CENTRAL) LE_GAP_CancelCreateConnection(0);
    return OI_OK;
}

OI_UINT8 LE_GAP_GetRoles(void) {
    return g.LeRoles;
}

// A null pointer leaves the stored bytes as they are.
void LE_GAP_StoreSupportedStates(const OI_UINT8 states[8]) {
    if (states) memcpy(g.supportedStates, states, sizeof g.supportedStates);
}

// Points into g, so a later store or reset shows through it.
const OI_UINT8* LE_GAP_GetSupportedStates(void) {
    return g.supportedStates;
}

// Both bits are needed: 0x1A qualifies, 0x0A does not.
OI_BOOL LE_GAP_IsDualMode(OI_UINT8 flags) {
    return (flags & 0x18) == 0x18 ? TRUE : FALSE;
}

// Any nonzero value is stored as 1.
OI_STATUS LE_GAP_SetBondable(OI_UINT8 value) {
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    g.gLeBondable = value ? 1 : 0;
    return OI_OK;
}

OI_BOOL LE_GAP_IsBondable(void) {
    return g.gLeBondable ? TRUE : FALSE;
}

// Checks the role, then leaves pairing to the security layer with the parameter unchanged. The
// bondable flag is not consulted here.
OI_STATUS LE_GAP_StartBonding(OI_HCI_CONNECTION* connection, OI_UINT8 parameter) {
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    if (!(g.LeRoles & kPairingRoles)) {
        OI_LOG_ERROR(OI_MODULE_LE, LE_GAP_START_BONDING_ERROR, "We can only pair in Central or peripheral role.");
        return LE_GAP_START_BONDING_ERROR;
    }
    OI_DBGPRINT(OI_MODULE_LE, "LE_GAP is Asking to pair... because someone called StartBonding.");
    return LE_Security_StartPairing(connection, parameter);
}

// ---- The scan layer ----------------------------------------------------------------------

OI_STATUS LE_Scan_Start(OI_UINT8 scanType, OI_UINT16 interval, OI_UINT16 window, OI_UINT8 filterPolicy,
                        OI_UINT8 filterDuplicates, LE_SCAN_STATUS_CB started, LE_SCAN_REPORT_CB report,
                        LE_SCAN_STATUS_CB stopped, void* context) {
    // While a stop is under way the callbacks are still set, so such a start is captured here and
    // then refused as busy below.
    if (g.scan.stopping) OI_AssertCapture();
    if (scanRunning()) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_BUSY_FAIL, "LE scan already in progress.");
        return OI_BUSY_FAIL;
    }
    // All the argument checks come before g.scan is touched, so a refused call leaves the layer
    // idle.
    if (!started || !report || !stopped) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid callback functions");
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (scanType > 1) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid scan type parameters : %d", scanType);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (interval < 4 || interval > 16384 || window < 4 || window > 16384) {
        // Logs the value at fault: the interval if it is out of range, else the window.
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid scan interval parameters : %d",
                     interval < 4 || interval > 16384 ? interval : window);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (filterPolicy > 1) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid scan filter : %d", filterPolicy);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (filterDuplicates > 1) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid scan filter duplicate setting : %d",
                     filterDuplicates);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    // Filled in before the send, because sendScanParameters reads the parameters from g.scan and
    // scanParametersSet expects starting to be set.
    g.scan.starting = 1;
    g.scan.started = started;
    g.scan.report = report;
    g.scan.stopped = stopped;
    g.scan.context = context;
    g.scan.scanType = scanType;
    g.scan.interval = interval;
    g.scan.window = window;
    g.scan.filterPolicy = filterPolicy;
    g.scan.filterDuplicates = filterDuplicates;
    const OI_STATUS s = sendScanParameters();
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, s, "Could not start a LE scan %!", s);
        // Here the caller learns of the failure from the return value, so the callbacks are
        // dropped without calling stopped.
        g.scan = ScanLayer{};
    }
    return s;
}

// Ends the scan in two steps: the disable goes out here, and scanDisabled calls stopped once it
// completes.
OI_STATUS LE_Scan_Stop(void) {
    if (g.scan.stopping) {
        // Without the pending restart, the disable already sent ends the scan for good.
        g.scan.restartPending = 0;
        return OI_OK;
    }
    if (g.scan.starting) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_BUSY_FAIL, "Scan is starting, can't stop it.");
        return OI_BUSY_FAIL;
    }
    if (!scanRunning()) return OI_OK;
    const OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_SCAN_ENABLE, scanDisabled, 0, g.scan.filterDuplicates);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, s, "Could not stop the LE scan : %!", s);
        return s;
    }
    // Set after a successful send: if the disable could not go out, the scan carries on with its
    // callbacks in place.
    g.scan.stopping = 1;
    g.scan.restartPending = 0;
    return OI_OK;
}

// A stop with a mark that makes scanDisabled start again. While the scan is still starting, the
// busy status of LE_Scan_Stop comes back.
OI_STATUS LE_Scan_Restart(OI_UINT8 onlyForFilter) {
    if (!scanRunning() || g.scan.restartPending || g.scan.stopping) return OI_OK;
    if (onlyForFilter == 1 && g.scan.filterPolicy == 0) return OI_OK;
    const OI_STATUS s = LE_Scan_Stop();
    if (s != OI_OK) return s;
    // Must follow LE_Scan_Stop, which clears this flag.
    g.scan.restartPending = 1;
    return OI_OK;
}

// No callback is called. Answers to commands still out find starting and stopping clear and do
// nothing.
void LE_Scan_Reset(void) {
    g.scan = ScanLayer{};
    g.gap = GapScan{};
}

OI_BOOL LE_Scan_IsActive(void) {
    return scanRunning() ? TRUE : FALSE;
}

// Drops reports with an all-zero address, swaps in the identity of a known peer and hands the
// report on. Reports still get through while a stop is under way, until endScan clears the
// callbacks.
void LE_Scan_ReportReceived(const LE_SCAN_REPORT* report) {
    static const OI_UINT8 kZero[7] = {};
    if (!report || memcmp(report->address, kZero, sizeof kZero) == 0) return;
    if (!g.scan.report) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NONE, "Error : got a found event when scan is stopped");
        return;
    }
    // The caller's report is const, so the address is replaced in a copy; the data pointer still
    // leads to the caller's buffer.
    LE_SCAN_REPORT r = *report;
    // Only a resolvable private address (top bits 01) can name a bonded peer; static and
    // non-resolvable random addresses are reported as they are.
    if (r.address[0] == 1 && (r.address[1] & 0xC0) == 0x40) {
        OI_UINT8 identity[7];
        OI_BOOL found = FALSE;
        // OI_OK alone does not mean a match. Without one the address stays as received.
        if (LE_Security_ResolveAddress(r.address, identity, &found) == OI_OK && found)
            memcpy(r.address, identity, sizeof identity);
    }
    g.scan.report(&r, g.scan.context);
}

// ---- The GAP scan ------------------------------------------------------------------------

OI_STATUS LE_GAP_StartScan(const LE_SCAN_PARAMS* params, const LE_SCAN_CALLBACKS* callbacks, void* context) {
    // Everything is checked before the scan layer is asked, and that layer then applies its own
    // range checks to the parameters.
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    // Bit 5 of the first byte is the controller's active scanning state.
    if (!(g.supportedStates[0] & 0x20)) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_DEVMGR_NO_SUPPORT, "Local device does not support active scanning.");
        return OI_DEVMGR_NO_SUPPORT;
    }
    if (!params || !callbacks || !callbacks->started || !callbacks->found || !callbacks->stopped) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid parameters");
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (!(g.LeRoles & kScanningRoles)) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_ROLE, "We can only scan in Central or Obeserver mode.");
        return OI_STATUS_INVALID_ROLE;
    }
    // Looks at the GAP scan alone. If something else is using the scan layer, LE_Scan_Start
    // refuses with OI_BUSY_FAIL.
    if (g.gap.started || g.gap.found || g.gap.stopped) {
        OI_LOG_ERROR(OI_MODULE_LE, LE_GAP_DISCOVERY_ALREADY_SCANNING, "We are already scanning.");
        return LE_GAP_DISCOVERY_ALREADY_SCANNING;
    }
    // The sense flips here: passive in the parameters is scan type 0, active is 1.
    const OI_STATUS s = LE_Scan_Start(params->passive ? 0 : 1, params->interval ? params->interval : kDefaultInterval,
                                      params->window ? params->window : kDefaultWindow, params->filterPolicy,
                                      params->filterDuplicates, gapStarted, gapReport, gapStopped, nullptr);
    if (s != OI_OK) return s;
    // Stored after the layer has accepted the scan, so a refused start leaves no GAP scan behind.
    g.gap.discoveryType = params->limited ? LE_GAP_DISCOVERY_LIMITED : LE_GAP_DISCOVERY_GENERAL;
    g.gap.started = callbacks->started;
    g.gap.found = callbacks->found;
    g.gap.stopped = callbacks->stopped;
    g.gap.context = context;
    return OI_OK;
}

// The GAP scan stays marked until gapStopped runs, so a new LE_GAP_StartScan is refused until
// then.
OI_STATUS LE_GAP_StopScan(void) {
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    return LE_Scan_Stop();
}

// LE_GAP_DISCOVERY_NONE without a GAP scan, since gapStopped and the resets zero the struct.
OI_UINT8 LE_GAP_GetDiscoveryType(void) {
    return g.gap.discoveryType;
}

// Also turns bonding back on. No HCI command goes out and no callback runs.
void LE_Roles_ResetAll(void) {
    g = RolesState{};
}
