#include "stack/le/le_events.h"

#include <string.h>

#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_tables.h"
#include "stack/le/le_datalength.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_roles.h"
#include "stack/le/le_security.h"
#include "stack/le/le_signal.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

struct LeEventsState {
    const LE_GAP_CALLBACKS* tables[LE_GAP_MAX_CALLBACK_TABLES];
    OI_UINT16 tableCount;
    LE_GAP_ADDRESS_CHANGE_CB addressChange[LE_GAP_MAX_ADDRESS_CHANGE_CALLBACKS];
    OI_UINT16 addressChangeCount;
    LE_GAP_PARAM_REQUEST_HANDLER paramRequest;
} g;

// Little-endian fields of an LE Meta event; a read past the end sets `error`.
struct Reader {
    const OI_UINT8* p;
    OI_UINT16 length;
    OI_UINT16 pos;
    bool error;
    OI_UINT8 u8() {
        if (pos + 1 > length) return error = true, 0;
        return p[pos++];
    }
    OI_UINT16 u16() {
        if (pos + 2 > length) return error = true, 0;
        OI_UINT16 v = (OI_UINT16)(p[pos] | p[pos + 1] << 8);
        pos += 2;
        return v;
    }
    const OI_UINT8* bytes(OI_UINT16 n) {
        if (pos + n > length) return error = true, nullptr;
        const OI_UINT8* b = p + pos;
        pos += n;
        return b;
    }
    // A device address, reversed into most-significant-first order.
    bool address(OI_UINT8 out[6]) {
        const OI_UINT8* b = bytes(6);
        if (!b) return false;
        for (int i = 0; i < 6; ++i) out[i] = b[5 - i];
        return true;
    }
};

bool lengthIs(OI_UINT16 have, OI_UINT16 want, const char* message) {
    if (have == want) return true;
    OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NONE, message, have, want);
    return false;
}

void advertisingReports(Reader& r) {
    const OI_UINT8 count = r.u8();
    for (OI_UINT8 i = 0; i < count; ++i) {
        LE_SCAN_REPORT report{};
        report.eventType = r.u8();
        report.address[0] = r.u8();
        if (r.error || !r.address(&report.address[1])) {
            OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NONE, "Could not get the address of the LE advertising report event");
            return;
        }
        report.dataLength = r.u8();
        if (r.error) {
            OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NONE, "Could not get the data length of the LE advertising report event");
            return;
        }
        if (report.dataLength >= 32) {
            OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NONE, "Too many info bytes in the LE advertising report event.");
            return;
        }
        const OI_UINT8* data = r.bytes(report.dataLength);
        if (!data) {
            OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NONE, "Could not get the data of the LE advertising report event");
            return;
        }
        report.rssi = (OI_INT8)r.u8();
        if (r.error) {
            OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NONE, "Could not get the rssi of the LE advertising report event");
            return;
        }
        // Identity addresses the controller resolved (types 2 and 3) are public and random.
        if (report.address[0] == 2 || report.address[0] == 3) report.address[0] -= 2;
        OI_UINT8* copy = nullptr;
        if (report.dataLength) {
            copy = (OI_UINT8*)OI_Malloc(report.dataLength);
            if (!copy) {
                OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_OUT_OF_MEMORY, "No memory for an LE advertising report");
                return;
            }
            memcpy(copy, data, report.dataLength);
        }
        report.data = copy;
        LE_Scan_ReportReceived(&report);
        if (copy) OI_Free(copy);
    }
}

void metaEventHandler(const OI_UINT8* params, const void*, OI_UINT16 paramLength) {
    if (!params || paramLength == 0) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NONE, "Error, the LE command is %d bytes.", paramLength);
        return;
    }
    Reader r{params, paramLength, 0, false};
    const OI_UINT8 code = r.u8();
    if (r.error) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NONE, "Error retreiving the subevent code.");
        return;
    }
    const OI_UINT16 rest = (OI_UINT16)(paramLength - 1);
    switch (code) {
        case 0x01: {
            if (!lengthIs(rest, 18, "Invalid connection complete event packet size : %d, expecting %d")) return;
            const OI_UINT8 status = r.u8();
            const OI_UINT16 handle = (OI_UINT16)(r.u16() & 0x0FFF);
            const OI_UINT8 role = r.u8();
            OI_UINT8 peer[OI_LE_ADDR_SIZE];
            peer[0] = r.u8();
            r.address(&peer[1]);
            const OI_UINT16 interval = r.u16(), latency = r.u16(), timeout = r.u16();
            const OI_UINT8 mca = r.u8();
            LE_GAP_ConnectionCompleteEvent(status, handle, role, peer, interval, latency, timeout, mca);
            return;
        }
        case 0x02:
            if (rest < 10) {
                OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NONE, "Not enough data in the packet : %d, expecting at least %d",
                             rest, 10);
                return;
            }
            advertisingReports(r);
            return;
        case 0x03: {
            if (!lengthIs(rest, 9, "Not enough data in the connection update packet : %d expecting at least %d")) return;
            const OI_UINT8 status = r.u8();
            const OI_UINT16 handle = (OI_UINT16)(r.u16() & 0x0FFF);
            const OI_UINT16 interval = r.u16(), latency = r.u16(), timeout = r.u16();
            LE_GAP_ConnectionUpdateComplete(OI_HCI_ErrorToStatus(status), handle, interval, latency, timeout);
            return;
        }
        case 0x04: {
            if (!lengthIs(rest, 11, "Not enough data in the feature packet : %d expecting at least %d")) return;
            const OI_UINT8 status = r.u8();
            const OI_UINT16 handle = (OI_UINT16)(r.u16() & 0x0FFF);
            const OI_UINT8* features = r.bytes(8);
            LE_GAP_RemoteUsedFeaturesComplete(OI_HCI_ErrorToStatus(status), handle, features);
            return;
        }
        case 0x05: {
            if (!lengthIs(rest, 12, "Not enough data in the long term key request packet : %d expecting at least %d"))
                return;
            const OI_UINT16 handle = (OI_UINT16)(r.u16() & 0x0FFF);
            const OI_UINT8* rand = r.bytes(8);
            const OI_UINT16 ediv = r.u16();
            LE_Security_HandleLtkRequest(handle, rand, ediv);
            return;
        }
        case 0x07: {
            if (!lengthIs(rest, 10, "Not enough data for data length changed: %d expecting at least %d")) return;
            const OI_UINT16 handle = (OI_UINT16)(r.u16() & 0x0FFF);
            const OI_UINT16 txOctets = r.u16(), txTime = r.u16(), rxOctets = r.u16(), rxTime = r.u16();
            LE_GAP_DataLengthChanged(handle, txOctets, txTime, rxOctets, rxTime);
            return;
        }
        case 0x0C: {
            if (!lengthIs(rest, 5, "Invalid phy update complete packet size : %d, expecting %d")) return;
            const OI_UINT8 status = r.u8();
            const OI_UINT16 handle = (OI_UINT16)(r.u16() & 0x0FFF);
            const OI_UINT8 tx = r.u8(), rx = r.u8();
            PhyUpdateComplete(status, handle, tx, rx);
            return;
        }
        case 0x14: {
            if (!lengthIs(rest, 3, "Not enough data for phy update complete: %d expecting at least %d")) return;
            r.u16();
            const OI_UINT8 algorithm = r.u8();
            OI_DBGPRINT(OI_MODULE_LE, "LE channel Selection algorithm %d", algorithm);
            if (algorithm > 1) OI_AssertCapture();
            return;
        }
        default:
            OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NONE, "Unknown LE event code 0x%x", code);
            return;
    }
}

// The update asked for while another was outstanding goes out now.
void sendSavedUpdate(OI_HCI_CONNECTION* c) {
    if (!c->le.savedTimeout) return;
    const OI_UINT16 minI = c->le.savedIntervalMin, maxI = c->le.savedIntervalMax, lat = c->le.savedLatency,
                    to = c->le.savedTimeout, ceMin = c->le.savedCeMin, ceMax = c->le.savedCeMax;
    c->le.savedTimeout = 0;
    LE_GAP_SendConnectionUpdate(c, minI, maxI, lat, to, ceMin, ceMax);
}

void commandStatusHandler(OI_UINT16 opcode, OI_STATUS status, const void* key) {
    const OI_UINT16 handle = (key && opcode != 0x200D) ? *(const OI_UINT16*)key : OI_HCI_INVALID_HANDLE;
    switch (opcode) {
        case 0x2016: {
            if (status == OI_OK) return;
            OI_LOG_ERROR(OI_MODULE_LE, status, "Failed to send remote used features: %!", status);
            // The features will not come: the link's setup ends with the error.
            OI_HCI_CONNECTION* c = LE_GAP_LinkFromHandle(handle);
            if (c && c->le.readyState == LE_GAP_READY_WAIT_FOR_FEATURES) LE_GAP_LinkReady(c, status);
            return;
        }
        case 0x2013: {
            if (status == OI_OK) return;
            OI_LOG_ERROR(OI_MODULE_LE, status, "Failed to send connection update : %!", status);
            // No completion will clear the outstanding update: clear it here and send the
            // update that waited behind it.
            OI_HCI_CONNECTION* c = LE_GAP_LinkFromHandle(handle);
            if (!c) return;
            c->le.updatePending = 0;
            c->le.pendingCeLength = 0;
            sendSavedUpdate(c);
            return;
        }
        case 0x200D: {
            static const OI_UINT8 kNone[OI_LE_ADDR_SIZE] = {};
            LE_GAP_ConnectionCompleteEvent(status, 0, 0, key ? (const OI_UINT8*)key : kNone, 0, 0, 0, 0);
            return;
        }
        case 0x2019:
            // The security layer forgets the attempt and tells the link's waiters.
            LE_Security_StartEncryptionFailed(handle, status);
            return;
        default:
            OI_LOG_ERROR(OI_MODULE_LE, status, "Unknown LE event code 0x%x", opcode);
            return;
    }
}

template <typename F>
void eachTable(F call) {
    // The count is read again after each call: a callback may unregister tables.
    for (OI_UINT16 i = 0; i < g.tableCount; ++i) call(g.tables[i]);
}

}  // namespace

void LE_Events_FillHost(LE_HOST_SERVICES* services) {
    services->metaEventHandler = metaEventHandler;
    services->commandStatusHandler = commandStatusHandler;
}

// ---- Tables ------------------------------------------------------------------------------

OI_STATUS LE_GAP_RegisterCallbacks(const LE_GAP_CALLBACKS* table) {
    if (!table) return OI_STATUS_INVALID_PARAMETERS;
    for (OI_UINT16 i = 0; i < g.tableCount; ++i)
        if (g.tables[i] == table) return OI_OK;
    if (g.tableCount >= LE_GAP_MAX_CALLBACK_TABLES) {
        OI_LOG_ERROR(OI_MODULE_LE, LE_GAP_CALLBACK_MAX_ERROR, "Can't add anymore callbacks.");
        return LE_GAP_CALLBACK_MAX_ERROR;
    }
    g.tables[g.tableCount++] = table;
    return OI_OK;
}

void LE_GAP_UnregisterCallbacks(const LE_GAP_CALLBACKS* table) {
    for (OI_UINT16 i = 0; i < g.tableCount; ++i) {
        if (g.tables[i] != table) continue;
        g.tables[i] = g.tables[--g.tableCount];
        g.tables[g.tableCount] = nullptr;
        return;
    }
}

OI_STATUS LE_GAP_RegisterAddressChangeCallback(LE_GAP_ADDRESS_CHANGE_CB function) {
    if (!function) return OI_STATUS_INVALID_PARAMETERS;
    for (OI_UINT16 i = 0; i < g.addressChangeCount; ++i)
        if (g.addressChange[i] == function) return OI_OK;
    if (g.addressChangeCount >= LE_GAP_MAX_ADDRESS_CHANGE_CALLBACKS) {
        OI_LOG_ERROR(OI_MODULE_LE, LE_GAP_ADDADDR_MAXCB_ERROR, "Can't add anymore callbacks.");
        return LE_GAP_ADDADDR_MAXCB_ERROR;
    }
    g.addressChange[g.addressChangeCount++] = function;
    return OI_OK;
}

void LE_GAP_UnregisterAddressChangeCallback(LE_GAP_ADDRESS_CHANGE_CB function) {
    for (OI_UINT16 i = 0; i < g.addressChangeCount; ++i) {
        if (g.addressChange[i] != function) continue;
        g.addressChange[i] = g.addressChange[--g.addressChangeCount];
        g.addressChange[g.addressChangeCount] = nullptr;
        return;
    }
}

void LE_GAP_NotifyAddressChange(void) {
    for (OI_UINT16 i = 0; i < g.addressChangeCount; ++i) {
        if (!g.addressChange[i]) {
            OI_AssertCapture();
            continue;
        }
        g.addressChange[i]();
    }
}

void LE_GAP_NotifyConnectionComplete(const OI_UINT8* address7, OI_HCI_CONNECTION* c, OI_STATUS status) {
    eachTable([&](const LE_GAP_CALLBACKS* t) {
        if (t->connectionComplete) t->connectionComplete(address7, c, status);
    });
}

void LE_GAP_NotifyDisconnectionComplete(OI_HCI_CONNECTION* c, OI_STATUS reason) {
    eachTable([&](const LE_GAP_CALLBACKS* t) {
        if (t->disconnectionComplete) t->disconnectionComplete(c, reason);
    });
}

void LE_GAP_NotifyCreateConnectionCancelled(OI_STATUS status) {
    eachTable([&](const LE_GAP_CALLBACKS* t) {
        if (t->createConnectionCancelled) t->createConnectionCancelled(status);
    });
}

void LE_GAP_NotifyParametersUpdated(OI_HCI_CONNECTION* c, OI_UINT16 interval, OI_UINT16 latency, OI_UINT16 timeout,
                                    OI_UINT16 ceLength) {
    eachTable([&](const LE_GAP_CALLBACKS* t) {
        if (t->parametersUpdated) t->parametersUpdated(c, interval, latency, timeout, ceLength);
    });
}

void LE_GAP_NotifyConnectionReady(OI_HCI_CONNECTION* c, OI_STATUS status) {
    eachTable([&](const LE_GAP_CALLBACKS* t) {
        if (t->connectionReady) t->connectionReady(c, status);
    });
}

// ---- Parameter requests ------------------------------------------------------------------

OI_STATUS LE_GAP_RegisterParamRequestHandler(LE_GAP_PARAM_REQUEST_HANDLER function) {
    if (g.paramRequest && function && g.paramRequest != function) return OI_STATUS_ALREADY_REGISTERED;
    g.paramRequest = function;
    return OI_OK;
}

OI_STATUS LE_GAP_ParamRequestRelay(OI_HCI_CONNECTION* c, OI_UINT8 identifier, OI_UINT16 intervalMin,
                                   OI_UINT16 intervalMax, OI_UINT16 latency, OI_UINT16 timeout) {
    if (!g.paramRequest) return OI_STATUS_NOT_REGISTERED;
    g.paramRequest(c, identifier, intervalMin, intervalMax, latency, timeout);
    return OI_OK;
}

OI_STATUS LE_GAP_RespondParamRequest(OI_HCI_CONNECTION* c, OI_UINT8 identifier, OI_UINT8 accept,
                                     OI_UINT16 intervalMin, OI_UINT16 intervalMax, OI_UINT16 latency,
                                     OI_UINT16 timeout, OI_UINT16 ceLength) {
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    if (!LE_GAP_IsLeLink(c)) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_DEVMGR_NO_SUCH_CONNECTION, "This handle is not a LE connection.");
        return OI_DEVMGR_NO_SUCH_CONNECTION;
    }
    return LE_SIGNALMAN_SendConnParamUpdateRsp(c, identifier, accept == 1 ? 0 : 1, intervalMin, intervalMax,
                                               latency, timeout, ceLength);
}

// ---- Connection updates ------------------------------------------------------------------

OI_STATUS LE_GAP_UpdateConnectionParameters(OI_HCI_CONNECTION* c, OI_UINT16 intervalMin, OI_UINT16 intervalMax,
                                            OI_UINT16 latency, OI_UINT16 timeout, OI_UINT16 ceMin, OI_UINT16 ceMax) {
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    if (!LE_GAP_IsLeLink(c)) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_DEVMGR_NO_SUCH_CONNECTION, "This handle is not a LE connection.");
        return OI_DEVMGR_NO_SUCH_CONNECTION;
    }
    if (c->le.role == 1) return LE_SIGNALMAN_SendConnParamUpdateReq(c, intervalMin, intervalMax, latency, timeout);
    return LE_GAP_SendConnectionUpdate(c, intervalMin, intervalMax, latency, timeout, ceMin, ceMax);
}

OI_STATUS LE_GAP_SendConnectionUpdate(OI_HCI_CONNECTION* c, OI_UINT16 intervalMin, OI_UINT16 intervalMax,
                                      OI_UINT16 latency, OI_UINT16 timeout, OI_UINT16 ceMin, OI_UINT16 ceMax) {
    if (!LE_GAP_IsLeLink(c)) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_DEVMGR_NO_SUCH_CONNECTION, "Connection handle is invalid.");
        return OI_DEVMGR_NO_SUCH_CONNECTION;
    }
    if (c->le.role == 1) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_ROLE, "Can't send a connection update as a slave.");
        return OI_STATUS_INVALID_ROLE;
    }
    // intervalMax x 1.25 ms against timeout x 10 ms, in units of 0.25 ms.
    if (intervalMax < intervalMin || (OI_UINT32)intervalMax * 5 > (OI_UINT32)timeout * 40) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS,
                     "Max interval should not be lower than min or larger than timeout");
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (c->le.updatePending) {
        OI_DBGPRINT(OI_MODULE_LE, "Controller connection update pending, saving: interval %dms-%dms, timeout=%dms, CE %d-%d",
                    intervalMin * 5 / 4, intervalMax * 5 / 4, timeout * 10, ceMin, ceMax);
        c->le.savedIntervalMin = intervalMin;
        c->le.savedIntervalMax = intervalMax;
        c->le.savedLatency = latency;
        c->le.savedTimeout = timeout;
        c->le.savedCeMin = ceMin;
        c->le.savedCeMax = ceMax;
        return OI_OK;
    }
    OI_DBGPRINT(OI_MODULE_LE, "Updating connection to interval %dms-%dms, timeout=%dms, CE %d-%d", intervalMin * 5 / 4,
                intervalMax * 5 / 4, timeout * 10, ceMin, ceMax);
    if (ceMax != c->le.ceLength) c->le.pendingCeLength = ceMax;
    OI_STATUS s = OI_HCI_SendEventCommand(OI_HCI_CMD_LE_CONNECTION_UPDATE, &c->lmHandle, intervalMin, intervalMax,
                                          latency, timeout, ceMin, ceMax);
    if (s == OI_OK) c->le.updatePending = 1;
    OI_HCI_DumpTopology();
    return s;
}

void LE_GAP_ConnectionUpdateComplete(OI_STATUS status, OI_UINT16 lmHandle, OI_UINT16 interval, OI_UINT16 latency,
                                     OI_UINT16 timeout) {
    OI_HCI_CONNECTION* c = LE_GAP_LinkFromHandle(lmHandle);
    if (!c) {
        OI_DBGPRINT(OI_MODULE_LE, "We are not tracking this LM handle...");
        return;
    }
    c->le.connInterval = interval;
    c->le.connLatency = latency;
    c->le.supervisionTimeout = timeout;
    c->le.updatePending = 0;
    if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, status, "Connection Update Completed with error %!", status);
        if (status != OI_HCIERR_LMP_RESPONSE_TIMEOUT) OI_AssertCapture();
    } else if (c->le.pendingCeLength) {
        c->le.ceLength = c->le.pendingCeLength;
        c->le.pendingCeLength = 0;
        if (c->le.txOctets > 27 || c->le.rxOctets > 27) {
            OI_STATUS s = LE_GAP_ScaleDataLength(c);
            if (s != OI_OK && s != LE_LENGTH_ALREADY_BEST_FIT)
                OI_LOG_ERROR(OI_MODULE_LE, s, "Connection Update Completed with error %!", s);
        } else {
            LE_GAP_UpdateLinkThroughput(c);
        }
    }
    sendSavedUpdate(c);
    LE_GAP_NotifyParametersUpdated(c, interval, latency, timeout, c->le.ceLength);
    OI_HCI_DumpTopology();
}

void LE_GAP_EventsResetAll(void) {
    g = LeEventsState{};
}
