#include "stack/hci/hci_data.h"

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_config.h"
#include "stack/hci/hci_init.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/hci_reset.h"
#include "stack/hci/hci_trace.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

namespace {

// The receive power hold and the handle-kind hook.
struct DataState {
    OI_CALLBACK_HANDLE holdHandle;
    OI_UINT32 holdActivity;
    bool holdArmed;
    OI_HCI_HANDLE_KIND_HOOK handleKindHook;
} g;

bool ready() {
    return OI_InitFlags_Get(OI_MODULE_HCI) && OI_HCI_GetState() == OI_HCI_STATE_READY;
}

void holdExpired(OI_DISPATCH_ARG*) {
    g.holdHandle = 0;
    g.holdArmed = false;
    if (g.holdActivity == 0) {
        OI_PowerDeassert();
        return;
    }
    g.holdActivity = 0;
    if (OI_Dispatch_RegisterTimedFunc(holdExpired, nullptr, 20, &g.holdHandle) == OI_OK) {
        g.holdArmed = true;
    } else {
        OI_PowerDeassert();
    }
}

void holdPower() {
    if (g.holdArmed && OI_Dispatch_IsValidHandle(g.holdHandle)) {
        ++g.holdActivity;
        return;
    }
    g.holdActivity = 0;
    OI_PowerAssert();
    if (OI_Dispatch_RegisterTimedFunc(holdExpired, nullptr, 20, &g.holdHandle) == OI_OK) {
        g.holdArmed = true;
    } else {
        OI_PowerDeassert();
    }
}

void deliver(OI_HCI_CONNECTION* c, OI_UINT8 pb, OI_UINT8 bc, const OI_BYTE* payload, OI_UINT16 length) {
    const OI_HCI_CALLBACKS* cb = OI_HCI_GetCallbackTable();
    if (cb && cb->aclDataReceived) cb->aclDataReceived(c, pb, bc, payload, length);
}

void countReceive(OI_HCI_RX_FLOW* f, OI_UINT16 handle) {
    f->lmHandle = handle;
    ++f->numOutstandingReceives;
}

void scoSentDeferred(OI_DISPATCH_ARG*) {
    OI_HCIIfc_SendCompleted(HCI_PACKET_SCO, OI_OK);
}

}  // namespace

void OI_HCI_SetHandleKindHook(OI_HCI_HANDLE_KIND_HOOK hook) {
    g.handleKindHook = hook;
}

void OI_HCIData_Reset(void) {
    g.handleKindHook = nullptr;
}

void OI_HCIData_StopRxPowerHold(void) {
    if (!g.holdArmed) return;
    OI_Dispatch_CancelFunc(g.holdHandle);
    g.holdArmed = false;
    g.holdHandle = 0;
    OI_PowerDeassert();
}

namespace {

// A received ACL or LE packet, once the HCI is known to be initialised and ready.
void aclPacket(OI_UINT16 header, OI_UINT16 length, const OI_BYTE* payload) {
    if (length == 0) return;
    if (OI_HCI_PassthroughActive()) {
        OI_HCI_GetPassthroughHandler()(2, header, length, payload);
        return;
    }
    static const OI_UINT8 bcCodes[4] = {0, 4, 3, 5};
    OI_UINT8 pbBits = (OI_UINT8)(header >> 12 & 3);
    OI_UINT8 pb = pbBits == 0 ? (OI_HCI_LocalNonFlushablePbf() ? 0 : 3) : pbBits;
    OI_UINT8 bc = bcCodes[header >> 14 & 3];
    OI_UINT16 handle = header & 0x0FFF;
    OI_HCI_CONNECTION* c = OI_HCI_ConnectionFromHandle(handle);
    if (!c) {
        HCI_ASSERT();
        return;
    }
    switch (c->kind) {
        case OI_HCI_CONN_SCO:
            HCI_ASSERT();
            break;
        case OI_HCI_CONN_OTHER:
            if (c->other.state == OI_HCI_DISC_IN_PROGRESS) {
                HCI_LOG_ERROR(OI_STATUS_INVALID_STATE,
                              "Received Other data for disconnecting handle %d, discarding packet", handle);
            } else {
                deliver(c, pb, bc, payload, length);
            }
            break;
        case OI_HCI_CONN_LE:
        case OI_HCI_CONN_ACL: {
            bool isLe = c->kind == OI_HCI_CONN_LE;
            OI_HCI_RX_FLOW* f = OI_HCIFlow_RxRecord(isLe ? OI_HCI_RXFLOW_LE : OI_HCI_RXFLOW_ACL);
            countReceive(f, handle);
            OI_UINT8 st = isLe ? c->le.linkState : c->acl.state;
            if (st == OI_HCI_DISC_IN_PROGRESS) {
                HCI_LOG_ERROR(OI_STATUS_INVALID_STATE,
                              "Received ACL data for disconnecting handle %d, discarding packet", handle);
            } else {
                deliver(c, pb, bc, payload, length);
            }
            const OI_CONFIG_HCI* cfg = OI_HCI_Config();
            if (isLe ? cfg->leReceiveFlowControl : cfg->aclReceiveFlowControl)
                OI_HCIFlow_ReportHostCompleted(f);
            break;
        }
        default:
            HCI_LOG_ERROR(OI_STATUS_INVALID_HANDLE,
                          "Received ACL data for unknown handle %d, discarding packet", handle);
            break;
    }
}

void aclFrame(const OI_BYTE* packet, OI_UINT16 length, bool knownReady) {
    if (length == 0) return;
    if (length < 4) {
        HCI_LOG_ERROR(OI_STATUS_DATA_ERROR, "Short ACL packet received (%d bytes), ignoring packet", length);
        return;
    }
    OI_UINT16 claimed = (OI_UINT16)(packet[2] | packet[3] << 8);
    if (claimed + 4 != length) {
        HCI_LOG_ERROR(OI_STATUS_NONE,
                      "Potentially malicious packet received (actually %d bytes, but claims it is %d bytes), "
                      "ignoring packet",
                      length - 4, claimed);
        return;
    }
    OI_UINT16 header = (OI_UINT16)(packet[0] | packet[1] << 8);
    if (knownReady) {
        aclPacket(header, claimed, packet + 4);
    } else {
        OI_HCIIfc_AclPacketReceived(header, claimed, packet + 4);
    }
    holdPower();
    OI_Dispatch_RunPending();
}

}  // namespace

void OI_HCIIfc_AclFrameReceived(const OI_BYTE* packet, OI_UINT16 length) {
    aclFrame(packet, length, false);
}

void OI_HCIData_ReadyAclFrameReceived(const OI_BYTE* packet, OI_UINT16 length) {
    aclFrame(packet, length, true);
}

void OI_HCIIfc_AclPacketReceived(OI_UINT16 header, OI_UINT16 length, const OI_BYTE* payload) {
    if (!ready()) {
        HCI_LOG_ERROR(OI_STATUS_INVALID_STATE,
                      "OI_HCIIfc_AclPacketReceived, HCI not initialized - discarding data");
        return;
    }
    aclPacket(header, length, payload);
}

void OI_HCIFlow_ReportHostCompleted(OI_HCI_RX_FLOW* f) {
    if (f->flowIsPaused || f->numOutstandingReceives == 0) return;
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_HOST_NUM_COMPLETED_PACKETS, nullptr, f->lmHandle,
                                     f->numOutstandingReceives);
    if (s == OI_OK) {
        f->numOutstandingReceives = 0;
    } else {
        HCI_LOG_ERROR(s, "OI_HCICMD_HostNumberOfCompletedPackets failed: %!", s);
    }
}

void OI_HCIIfc_ScoFrameReceived(const OI_BYTE* packet, OI_UINT16 length) {
    if (length < 3) {
        HCI_LOG_ERROR(OI_STATUS_DATA_ERROR,
                      "Short SCO packet received (%d bytes), ignoring packet. Status %!", length,
                      OI_STATUS_DATA_ERROR);
        return;
    }
    if (packet[2] + 3 != length) {
        HCI_LOG_ERROR(OI_STATUS_NONE,
                      "Potentially malicious packet received (actually %d bytes, but claims it is %d bytes), "
                      "ignoring packet",
                      length - 3, packet[2]);
        return;
    }
    OI_HCIIfc_ScoPacketReceived((OI_UINT16)(packet[0] | packet[1] << 8), packet[2], packet + 3);
}

void OI_HCIIfc_ScoPacketReceived(OI_UINT16 header, OI_UINT8 length, const OI_BYTE* samples) {
    if (!ready()) {
        HCI_LOG_ERROR(OI_STATUS_INVALID_STATE,
                      "OI_HCIIfc_ScoPacketReceived, HCI not initialized - discarding data, status %!",
                      OI_STATUS_INVALID_STATE);
        return;
    }
    if (OI_HCI_PassthroughActive()) {
        OI_HCI_GetPassthroughHandler()(3, header, length, samples);
        return;
    }
    OI_UINT16 handle = header & 0x0FFF;
    bool flowOn = OI_HCI_Config()->scoReceiveFlowControl;
    OI_HCI_RX_FLOW* f = OI_HCIFlow_RxRecord(OI_HCI_RXFLOW_SCO);
    if (flowOn) countReceive(f, handle);
    OI_HCI_CONNECTION* c = OI_HCI_ConnectionFromHandle(handle);
    if (!c) {
        HCI_LOG_ERROR(OI_STATUS_INVALID_HANDLE,
                      "Received SCO data for unknown handle %d, discarding packet. Status %!", handle,
                      OI_STATUS_INVALID_HANDLE);
    } else if (c->kind != OI_HCI_CONN_SCO) {
        HCI_ASSERT();
    } else if (!c->sco.disconnected && c->sco.aclLink &&
               c->sco.aclLink->acl.state != OI_HCI_DISC_IN_PROGRESS) {
        if (const OI_HCI_LINK_HOOKS* h = OI_HCI_GetLinkHooks(); h->scoDataReceived)
            h->scoDataReceived(c, (OI_UINT8)(header >> 12 & 3), samples, length);
    } else {
        HCI_LOG_ERROR(OI_STATUS_INVALID_STATE,
                      "Received SCO data for disconnecting handle %d, discarding packet. Status %!", handle,
                      OI_STATUS_INVALID_STATE);
    }
    if (flowOn) OI_HCIFlow_ReportHostCompleted(f);
}

OI_UINT8 OI_HCI_HandleKind(OI_UINT16 header) {
    OI_UINT16 handle = header & 0x0FFF;
    OI_HCI_CONNECTION* c = OI_HCI_ConnectionFromHandle(handle);
    if (c) {
        if (c->kind == OI_HCI_CONN_ACL) return OI_HCI_KIND_ACL;
        if (c->kind == OI_HCI_CONN_LE) return (header >> 12 & 3) == 3 ? OI_HCI_KIND_LE_PB3 : OI_HCI_KIND_LE;
        OI_DBGPRINT(OI_MODULE_HCI,
                    "lmHandle 0x%04X found as connectionHandle 0x%08X of non ACL/LE kind????\n", handle,
                    c->stackHandle);
        return OI_HCI_KIND_UNKNOWN;
    }
    if (g.handleKindHook) return g.handleKindHook(header);
    OI_DBGPRINT(OI_MODULE_HCI, "No stack handle found for lmHandle 0x%04X, falling back to KIND_UNKNOWN\n",
                handle);
    return OI_HCI_KIND_UNKNOWN;
}

namespace {

struct Names {
    const char *notReady, *piconet, *active, *notAcl, *disconnecting, *disconnected;
};
const Names aclNames = {"writeAclData, transmit is not ready",
                        "writeAclData not the piconet broadcast connection handle",
                        "writeAclData not the active broadcast connection handle",
                        "writeAclData, %d is not an ACL connection handle",
                        "writeAclData, handle %d is disconnecting.  Sending anyway",
                        "writeAclData, handle %d is disconnected.  discarding"};
const Names leNames = {"writeLeData, transmit is not ready",
                       "writeLeData not the piconet broadcast connection handle",
                       "writeLeData not the active broadcast connection handle",
                       "writeLeData, %d is not an ACL connection handle",
                       "writeLeData, handle %d is disconnecting.  Sending anyway",
                       "writeLeData, handle %d is disconnected.  discarding"};

// One write of the ACL or LE kind: the pool, the header, the accounting.
OI_STATUS writeData(OI_HCI_CONNECTION* c, OI_UINT8 boundary, OI_UINT8 broadcast, OI_MBUF* mbuf, bool isLe) {
    if (!ready()) return OI_STATUS_NOT_INITIALIZED;
    OI_HCI_FLOW* f = OI_HCIFlow_State();
    const Names& msg = isLe ? leNames : aclNames;
    bool leOwnPool = isLe && !f->sharedACLandLEbuffers;
    bool unmetered = isLe && c->le.unmetered;
    bool room = leOwnPool ? (f->leTransportReady && f->curNumLeSlotsAvail > 0) : OI_HCIFlow_AclRule();
    if (!unmetered && !room) {
        HCI_LOG_ERROR(OI_STATUS_NONE, msg.notReady);
        return OI_HCI_TRANSMIT_NOT_READY;
    }
    OI_UINT16 maxSize = leOwnPool ? f->MaxLeDataPacketSize : f->MaxAclDataPacketSize;
    // Every packet, an LE first fragment included, fits the controller's buffer of its pool.
    OI_UINT16 length = OI_MIN(maxSize, OI_MBUF_NumBytes(mbuf));
    OI_UINT16 header = 0;
    if (broadcast == 2) {
        if (c != OI_HCI_PiconetBroadcastConnection()) {
            HCI_LOG_ERROR(OI_STATUS_NONE, msg.piconet);
            return OI_HCI_NO_SUCH_CONNECTION;
        }
        header = 0x8000;
    } else if (broadcast == 1) {
        if (c != OI_HCI_ActiveBroadcastConnection()) {
            HCI_LOG_ERROR(OI_STATUS_NONE, msg.active);
            return OI_HCI_NO_SUCH_CONNECTION;
        }
        header = 0x4000;
    } else if (broadcast != 0) {
        return OI_STATUS_INVALID_PARAMETERS;
    } else if (c->kind != (isLe ? OI_HCI_CONN_LE : OI_HCI_CONN_ACL)) {
        HCI_LOG_ERROR(OI_STATUS_NONE, msg.notAcl, c->lmHandle);
        return OI_HCI_NO_SUCH_CONNECTION;
    }
    header |= c->lmHandle & 0x0FFF;
    switch (boundary) {
        case 0:
            if (!isLe && !OI_HCI_LocalNonFlushablePbf()) HCI_ASSERT();
            break;
        case 1:
            header |= 0x1000;
            break;
        case 2:
            // LE-U knows no flushable packets: a first fragment goes to the controller as 00.
            if (!isLe) header |= 0x2000;
            break;
        default:
            return OI_STATUS_INVALID_PARAMETERS;
    }
    OI_UINT8 state = broadcast ? (OI_UINT8)OI_HCI_CONNECTED : (isLe ? c->le.linkState : c->acl.state);
    if (state == OI_HCI_DISC_IN_PROGRESS) {
        HCI_LOG_ERROR(OI_STATUS_NONE, msg.disconnecting, c->lmHandle);
    } else if (state == OI_HCI_DISCONNECTED) {
        HCI_LOG_ERROR(OI_STATUS_NONE, msg.disconnected, c->lmHandle);
        return OI_HCI_NO_SUCH_CONNECTION;
    }
    if (OI_HCI_PassthroughActive()) return OI_HCI_PASSTHROUGH_ERROR;
    OI_STATUS s = OI_HCIIfc_SendPacket(HCI_PACKET_ACL, header, mbuf, length);
    if (s == OI_HCI_TX_COMPLETE || s == OI_OK) {
        if (!unmetered) {
            if (leOwnPool) {
                --f->curNumLeSlotsAvail;
            } else {
                --f->curNumAclSlotsAvail;
            }
            ++c->outstandingPackets;
            ++f->totalNumOutstandingTransmits;
        }
        if (s == OI_OK) {
            if (leOwnPool) {
                f->leTransportReady = 0;
            } else {
                f->aclTransportReady = 0;
            }
        }
        const OI_HCI_CALLBACKS* cb = OI_HCI_GetCallbackTable();
        if (cb && cb->txActivity) cb->txActivity(c);
        s = OI_OK;
    }
    OI_HCIFlow_UpdateAclReady();
    OI_HCIFlow_UpdateLeReady(isLe ? c : nullptr);
    return s;
}

OI_STATUS writeOther(OI_HCI_CONNECTION* c, OI_UINT8 boundary, OI_MBUF* mbuf) {
    OI_HCI_FLOW* f = OI_HCIFlow_State();
    if (!f->numExternal || f->external.id != c->other.transportId || !f->external.send)
        return OI_STATUS_INTERNAL_ERROR;
    if (boundary > 1) HCI_ASSERT();
    OI_STATUS s = f->external.send(c->lmHandle, boundary == 0 ? 1 : 0, mbuf,
                                   OI_MIN(f->external.mtu, OI_MBUF_NumBytes(mbuf)));
    if (s == OI_HCI_TX_COMPLETE || s == OI_OK) {
        if (s == OI_OK) f->external.ready = 0;
        if (f->external.freeSlots) --f->external.freeSlots;
        ++f->totalNumOutstandingTransmits;
        ++c->outstandingPackets;
        const OI_HCI_CALLBACKS* cb = OI_HCI_GetCallbackTable();
        if (cb && cb->txActivity) cb->txActivity(c);
        s = OI_OK;
    }
    f->readyToTransmitOther = f->external.ready;
    return s;
}

}  // namespace

OI_STATUS OI_HCIAPI_WriteAclData(OI_HCI_CONNECTION* c, OI_UINT8 boundary, OI_UINT8 broadcast, OI_MBUF* mbuf) {
    if (!c || !mbuf) return OI_STATUS_INVALID_PARAMETERS;
    if (broadcast || c->kind == OI_HCI_CONN_ACL) return writeData(c, boundary, broadcast, mbuf, false);
    if (c->kind == OI_HCI_CONN_LE) return writeData(c, boundary, broadcast, mbuf, true);
    if (c->kind == OI_HCI_CONN_OTHER) return writeOther(c, boundary, mbuf);
    HCI_LOG_ERROR(OI_STATUS_NONE, "Can't write to unknown handle type.");
    return OI_STATUS_INTERNAL_ERROR;
}

OI_STATUS OI_HCIAPI_WriteScoData(OI_HCI_CONNECTION* c, const OI_BYTE* samples, OI_UINT16 length,
                                 OI_BOOL callerCompletes) {
    if (!ready()) return OI_STATUS_NOT_INITIALIZED;
    OI_HCI_FLOW* f = OI_HCIFlow_State();
    if (length > f->MaxScoDataPacketSize) HCI_ASSERT();
    if (!f->scoTransportReady) return OI_HCI_TRANSMIT_NOT_READY;
    if (!c || c->kind != OI_HCI_CONN_SCO) {
        HCI_LOG_ERROR(OI_HCI_NO_SUCH_CONNECTION, "0x%x is not SCO connection handle, retval %!",
                      c ? c->lmHandle : 0, OI_HCI_NO_SUCH_CONNECTION);
        return OI_HCI_NO_SUCH_CONNECTION;
    }
    if (c->sco.disconnected) {
        HCI_LOG_ERROR(OI_HCI_NO_SUCH_CONNECTION, "SCO connection %d is disconnected, retval %!", c->lmHandle,
                      OI_HCI_NO_SUCH_CONNECTION);
        return OI_HCI_NO_SUCH_CONNECTION;
    }
    if (OI_HCI_PassthroughActive()) return OI_HCI_PASSTHROUGH_ERROR;
    OI_MBUF_STORAGE storage;
    OI_MBUF* m = &storage.mbuf;
    OI_MBUF_Init(m, 1);
    OI_MBUF_Append(m, samples, length, MBUF_KEEP);
    OI_STATUS s = OI_HCIIfc_SendPacket(HCI_PACKET_SCO, c->lmHandle, m, length);
    if (s == OI_OK) {
        f->scoTransportReady = 0;
        return OI_OK;
    }
    if (s == OI_HCI_TX_COMPLETE) {
        if (callerCompletes) return OI_HCI_TX_COMPLETE;
        OI_STATUS r = OI_Dispatch_RegisterFunc(scoSentDeferred, nullptr, nullptr);
        f->scoTransportReady = 0;
        return r;
    }
    return s;
}

OI_STATUS OI_HCIAPI_GetMaxAclDataPacketSize(OI_UINT16* size) {
    if (!ready()) return OI_STATUS_NOT_INITIALIZED;
    *size = OI_HCIFlow_State()->MaxAclDataPacketSize;
    return OI_OK;
}
OI_STATUS OI_HCIAPI_GetMaxScoDataPacketSize(OI_UINT8* size) {
    if (!ready()) return OI_STATUS_NOT_INITIALIZED;
    *size = (OI_UINT8)OI_HCIFlow_State()->MaxScoDataPacketSize;
    return OI_OK;
}
OI_UINT16 OI_HCIAPI_GetTotalNumAclBuffers(void) {
    if (!ready()) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "OI_HCIAPI_GetTotalNumAclBuffers - not initialized");
        return 0;
    }
    return OI_HCIFlow_State()->totalNumAclSlots;
}
OI_UINT16 OI_HCIAPI_GetTotalNumLeBuffers(void) {
    return ready() ? OI_HCIFlow_State()->totalNumLeSlots : 0;
}
OI_UINT16 OI_HCIAPI_GetTotalNumScoBuffers(void) {
    if (!ready()) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "OI_HCIAPI_GetTotalNumScoBuffers - not initialized");
        return 0;
    }
    return OI_HCIFlow_State()->totalNumScoSlots;
}
OI_BOOL OI_HCIAPI_ReadyToTransmitSco(void) {
    if (!ready()) {
        HCI_LOG_ERROR(OI_STATUS_NOT_INITIALIZED, "OI_HCIAPI_ReadyToTransmitSco - not initialized");
        return FALSE;
    }
    return OI_HCIFlow_State()->scoTransportReady;
}
OI_UINT16 OI_HCI_GetNumOutstandingPackets(const OI_HCI_CONNECTION* c) {
    return c ? c->outstandingPackets : 0;
}

void OI_HCIData_ResetAll(void) {
    g = DataState{};
}
