#include "stack/l2cap/sar.h"

#include <cstring>

#include "stack/classic/devmgr.h"
#include "stack/classic/policymgr.h"
#include "stack/classic/secmgr.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/le_host.h"
#include "stack/l2cap/ertm.h"
#include "stack/l2cap/flow.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/l2cap_fcs.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/l2cap/l2cap_reset.h"
#include "stack/l2cap/signalman.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

constexpr OI_UINT16 kInitialCapacity = 48;

struct Reassembly {
    OI_BYTE* buffer;
    OI_BYTE header[L2CAP_HEADER_SIZE];
    OI_UINT16 capacity;
    OI_UINT16 received;  // header included; 0 = no PDU in progress
};

struct LinkRecord {
    OI_HCI_CONNECTION* link;
    Reassembly unicast;
    Reassembly* broadcast;  // ACL links, on first use
    OI_UINT64 lastTxMs;     // the link's previous transmission
    OI_BOOL txSeen;
    L2CAP_LINK_INFO info;
    LinkRecord* next;
};

// The link records and the receivers of reassembled frames.
struct SarState {
    LinkRecord* links = nullptr;
    SAR_RECEIVERS receivers = {};
} g;

LinkRecord* findRecord(const OI_HCI_CONNECTION* link) {
    for (LinkRecord* r = g.links; r; r = r->next)
        if (r->link == link) return r;
    return nullptr;
}

OI_UINT16 headerLength(const Reassembly* r) { return L2CAP_GetLE16(r->header); }
OI_UINT16 headerCid(const Reassembly* r) { return L2CAP_GetLE16(r->header + 2); }

void drop(Reassembly* r) { r->received = 0; }

void firstPacket(OI_HCI_CONNECTION* link, Reassembly* r, const OI_BYTE* data, OI_UINT16 length) {
    if (r->received != 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                          "SAR: Rcvd FIRST packet, previous packet incomplete.  Discarding previous packet.");
        drop(r);
    }
    if (length < L2CAP_HEADER_SIZE) {
        std::memcpy(r->header, data, length);
        r->received = length;
        return;
    }
    std::memcpy(r->header, data, L2CAP_HEADER_SIZE);
    const OI_UINT16 payload = static_cast<OI_UINT16>(length - L2CAP_HEADER_SIZE);
    const OI_UINT16 announced = headerLength(r);
    if (announced < payload) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Packet size of %d exceeds the payload length %d", payload, announced);
        return;
    }
    if (announced > r->capacity) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Recv_FirstPacket, length in L2CAP header %d exceeds buffer size %d",
                          announced, r->capacity);
        return;
    }
    if (payload == announced) {
        BT_L2CAP_Recv_Dispatch(link, headerCid(r), data + L2CAP_HEADER_SIZE, payload);
        return;
    }
    if (payload) std::memcpy(r->buffer, data + L2CAP_HEADER_SIZE, payload);
    r->received = length;
}

void continuationPacket(OI_HCI_CONNECTION* link, Reassembly* r, const OI_BYTE* data, OI_UINT16 length) {
    if (r->received == 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "CONTINUE packet with no FIRST packet - discarding this CONTINUE packet");
        return;
    }
    if (r->received < L2CAP_HEADER_SIZE) {
        const OI_UINT16 take = OI_MIN(static_cast<OI_UINT16>(L2CAP_HEADER_SIZE - r->received), length);
        std::memcpy(r->header + r->received, data, take);
        r->received = static_cast<OI_UINT16>(r->received + take);
        data += take;
        length = static_cast<OI_UINT16>(length - take);
        if (r->received < L2CAP_HEADER_SIZE) return;
        const OI_UINT16 announced = headerLength(r);
        if (announced > r->capacity) {
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Length in L2CAP header %d exceeds MTU %d", announced, r->capacity);
            drop(r);
            return;
        }
        if (announced < length) {
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Packet size of %d exceeds the expected payload length %d", length,
                              announced);
            drop(r);
            return;
        }
    }
    const OI_UINT16 soFar = static_cast<OI_UINT16>(r->received - L2CAP_HEADER_SIZE);
    const OI_UINT32 total = static_cast<OI_UINT32>(soFar) + length;
    if (total > r->capacity) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Received data %d exceeds exceeds buffer size %d", total, r->capacity);
        drop(r);
        return;
    }
    const OI_UINT16 announced = headerLength(r);
    if (total > announced) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Received data %d exceeds size in L2CAP header %d", total, announced);
        drop(r);
        return;
    }
    if (length) std::memcpy(r->buffer + soFar, data, length);
    r->received = static_cast<OI_UINT16>(r->received + length);
    if (total == announced) {
        // Ends the PDU before dispatch: the receiver may resize this very buffer.
        r->received = 0;
        BT_L2CAP_Recv_Dispatch(link, headerCid(r), r->buffer, announced);
    }
}

OI_STATUS freeRxBufferHook(OI_HCI_CONNECTION* link) { return OI_L2CAP_AllocRxBuffer(link); }

void transmitReady(OI_UINT32 zero, OI_UINT8) { BT_L2CAP_Queue_Kick(zero ? TRUE : FALSE); }

const OI_HCI_CALLBACKS kCallbacks = {&OI_L2CAP_HciTxActivity, &OI_L2CAP_HciDataReceived, &transmitReady,
                                     &OI_L2CAP_HciFlushOccurred};

// Link events that may let held packets go.
void modeChanged(OI_STATUS, OI_HCI_CONNECTION* link, OI_UINT8, OI_UINT16) {
    if (!OI_HCI_IsAclConnection(link)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Received mode change for non ACL connection handle.");
        return;
    }
    BT_L2CAP_Queue_Kick(3);
}

// The link record keeps the classic link's encryption mode for everyone who asks (a role
// switch turns encryption off around itself when it must); packets held for encryption go once
// it comes on.
void encryptionChanged(OI_STATUS, OI_HCI_CONNECTION* link, OI_UINT8 encryption) {
    if (OI_HCI_IsLeConnection(link)) {
        BT_L2CAP_Queue_Kick(1);
    } else if (OI_HCI_IsAclConnection(link)) {
        const OI_UINT8 before = link->acl.encryption;
        link->acl.encryption = encryption;
        if (before == 0 && encryption != 0) BT_L2CAP_Queue_Kick(1);
    } else {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Invalid connection type.");
    }
}

void policyChanged(OI_HCI_CONNECTION*) { BT_L2CAP_Queue_Kick(2); }

// The LE security manager reports LE links only; their packets held for security may go.
void leEncryptionChanged(OI_HCI_CONNECTION* link, OI_STATUS status, OI_BOOL, void*) {
    BT_L2CAP_Queue_Kick(1);
    LE_L2CAP_SecurityChanged(link, status);
}

void lePairingCompleted(const OI_UINT8* address, const OI_UINT8*, OI_STATUS status, void*) {
    LE_L2CAP_PairingCompleted(address, status);
}

const LE_SECURITY_CALLBACKS kLeSecurity = {&leEncryptionChanged, &lePairingCompleted, nullptr};

constexpr OI_UINT8 kModeSniff = 2;
constexpr OI_UINT8 kModeChangePending = 0x80;

}  // namespace

void Sar_SetReceivers(const SAR_RECEIVERS* receivers) {
    g.receivers = receivers ? *receivers : SAR_RECEIVERS{};
}

OI_STATUS Sar_Init(void) {
    while (g.links) OI_L2CAP_FreeRxBuffer(g.links->link);
    OI_HCI_SetRxBufferHandlers(&freeRxBufferHook, &OI_L2CAP_FreeRxBuffer);
    OI_DEVMGR_SetModeChangeHook(&modeChanged);
    OI_SECMGR_RegisterEncryptionChangeCb(&encryptionChanged);
    OI_POLICYMGR_RegisterCallback(&policyChanged);
    // Without an LE security manager in the stack there is nothing to register with; L2CAP
    // still starts.
    OI_STATUS s = LE_Security_RegisterCallbacks(&kLeSecurity);
    if (s != OI_OK && s != OI_STATUS_LE_NOT_SUPPORTED) return s;
    return OI_HCI_SetCallbackTable(&kCallbacks, nullptr);
}

void BT_L2CAP_Recv_Terminate(void) {
    LE_Security_UnregisterCallbacks(&kLeSecurity);
    while (g.links) OI_L2CAP_FreeRxBuffer(g.links->link);
    OI_HCI_SetRxBufferHandlers(nullptr, nullptr);
}

OI_STATUS OI_L2CAP_AllocRxBuffer(OI_HCI_CONNECTION* link) {
    if (!link) return OI_STATUS_INVALID_PARAMETERS;
    if (findRecord(link)) return OI_OK;
    auto* record = static_cast<LinkRecord*>(OI_Calloc(sizeof(LinkRecord)));
    if (!record) return OI_STATUS_NO_RESOURCES;
    record->unicast.buffer = static_cast<OI_BYTE*>(OI_Malloc(kInitialCapacity));
    if (!record->unicast.buffer) {
        OI_Free(record);
        return OI_STATUS_NO_RESOURCES;
    }
    record->unicast.capacity = kInitialCapacity;
    record->link = link;
    record->next = g.links;
    g.links = record;
    return OI_OK;
}

void OI_L2CAP_FreeRxBuffer(OI_HCI_CONNECTION* link) {
    for (LinkRecord** p = &g.links; *p; p = &(*p)->next) {
        if ((*p)->link != link) continue;
        LinkRecord* record = *p;
        *p = record->next;
        OI_Free(record->unicast.buffer);
        if (record->broadcast) OI_Free(record->broadcast->buffer);
        OI_Free(record->broadcast);
        OI_Free(record);
        return;
    }
}

L2CAP_LINK_INFO* Sar_LinkInfo(const OI_HCI_CONNECTION* link) {
    LinkRecord* record = findRecord(link);
    return record ? &record->info : nullptr;
}

OI_UINT16 Sar_Capacity(const OI_HCI_CONNECTION* link) {
    const LinkRecord* record = findRecord(link);
    return record ? record->unicast.capacity : 0;
}

OI_STATUS OI_Sar_SetMTU(OI_HCI_CONNECTION* link) {
    LinkRecord* record = findRecord(link);
    if (!record) return OI_OK;
    Reassembly* r = &record->unicast;
    const OI_UINT16 size = OI_ChanMan_GetLinkMaxMtu(link, 1);
    if (size == r->capacity) return OI_OK;
    auto* fresh = static_cast<OI_BYTE*>(OI_Malloc(size));
    if (r->received != 0) {
        if (!fresh) {
            if (size < r->capacity) {
                OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                                  "Could not allocate new reassembly buffer - continuing with existing buffer");
                return OI_OK;
            }
            OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_OUT_OF_MEMORY, "No resources for larger reassembly buffer");
            return OI_STATUS_OUT_OF_MEMORY;
        }
        const OI_UINT16 soFar = r->received > L2CAP_HEADER_SIZE ? static_cast<OI_UINT16>(r->received - L2CAP_HEADER_SIZE) : 0;
        if (size < soFar) {
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                              "The new MTU is smaller than the current data size we have in the buffer ... dropping "
                              "the current data (curRecvCount == %d, newBufsize=%d)",
                              r->received, size);
            drop(r);
        } else {
            if (soFar) std::memcpy(fresh, r->buffer, soFar);
            // The PDU in progress must still fit what its header announced.
            if (r->received >= L2CAP_HEADER_SIZE && headerLength(r) > size) drop(r);
        }
        OI_Free(r->buffer);
        r->buffer = fresh;
        r->capacity = size;
        return OI_OK;
    }
    if (!fresh) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_OUT_OF_MEMORY, "Could not allocate new reassembly buffer");
        // Keep the old buffer: it is still usable at its old size.
        return OI_STATUS_OUT_OF_MEMORY;
    }
    OI_Free(r->buffer);
    r->buffer = fresh;
    r->capacity = size;
    return OI_OK;
}

void OI_L2CAP_HciDataReceived(OI_HCI_CONNECTION* link, OI_UINT8 packetBoundary, OI_UINT8 broadcast,
                              const OI_BYTE* data, OI_UINT16 length) {
    const OI_BOOL acl = OI_HCI_IsAclConnection(link);
    if (acl) {
        OI_DevMgr_aclActivity(link);
        link->acl.activitySeen = 1;
    }
    if (length == 0 || data == nullptr) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "SAR, HciEvent_AclDataPacketReceived received zero-length packet, ignoring");
        return;
    }
    if (packetBoundary == 3) {
        OI_ChanMan_RecvFixedData(link, 0x002B, data, length);
        return;
    }
    if (packetBoundary > 3) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Invalid packet boundary flag - dropping packet");
        return;
    }
    LinkRecord* record = findRecord(link);
    if (!record) return;
    Reassembly* r = &record->unicast;
    if (broadcast) {
        if (!acl) {
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Braodcast packet on non-ACL handle 0x%x. Bailing.", link->lmHandle);
            return;
        }
        if (!record->broadcast) {
            auto* b = static_cast<Reassembly*>(OI_Calloc(sizeof(Reassembly)));
            const OI_UINT16 capacity = OI_L2CAP_Config()->connectionlessMtu;
            OI_BYTE* buffer = b ? static_cast<OI_BYTE*>(OI_Malloc(capacity ? capacity : 1)) : nullptr;
            if (!buffer) {
                OI_Free(b);
                return;
            }
            b->buffer = buffer;
            b->capacity = capacity;
            record->broadcast = b;
        }
        r = record->broadcast;
    }
    if (packetBoundary == 1) {
        continuationPacket(link, r, data, length);
    } else {
        firstPacket(link, r, data, length);
    }
}

void OI_L2CAP_HciTxActivity(OI_HCI_CONNECTION* link) {
    if (!OI_HCI_IsAclConnection(link)) return;
    link->acl.activitySeen = 1;
    LinkRecord* record = findRecord(link);
    if (!record) return;
    const OI_UINT64 now = OI_Time_NowMs();
    if (link->acl.mode == kModeSniff && link->acl.scoExitSniff && record->txSeen) {
        const OI_UINT64 intervalMs = static_cast<OI_UINT64>(link->acl.modeInterval) * 5 / 8;
        if (now - record->lastTxMs <= intervalMs &&
            OI_SUCCESS(OI_HCI_SendEventCommand(OI_HCI_CMD_EXIT_SNIFF_MODE, &link->lmHandle))) {
            link->acl.mode |= kModeChangePending;  // holds the link's ACL data until the mode change
        }
    }
    record->lastTxMs = now;
    record->txSeen = TRUE;
}

void OI_L2CAP_HciFlushOccurred(OI_HCI_CONNECTION* link) {
    OI_L2CAP_CHANNEL* table = OI_ChanMan_GetChannelTable();
    const OI_UINT16 count = OI_ChanMan_GetTableSize();
    for (OI_UINT16 i = 0; table && i < count; ++i) {
        OI_L2CAP_CHANNEL* c = &table[i];
        if (c->kind != L2CAP_CHANNEL_CONNECTION && c->kind != L2CAP_CHANNEL_COMPANION) continue;
        if (c->conn->link != link || c->conn->state != L2CAP_STATE_OPEN || !OI_L2CAP_HasFiniteFlushTimeout(c)) continue;
        // Flushed I-frames are lost for the peer: ask where it stands.
        if (c->conn->mode == L2CAP_FLOW_MODE_E_RETRANSMIT) BT_L2CAP_Ertm_Poll(c);
        c->flushCount += 1;
        if (c->flushOccurredCb) c->flushOccurredCb(c->cid);
    }
}

void BT_L2CAP_Recv_Dispatch(OI_HCI_CONNECTION* link, OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
    if (cid == L2CAP_CID_SIGNALLING) {
        if (g.receivers.signalling) {
            g.receivers.signalling(link, data, length);
        } else {
            OI_SignalMan_Recv(link, data, length);
        }
        return;
    }
    if (cid == L2CAP_CID_CONNECTIONLESS) {
        OI_GroupMan_RecvData(link, data, length);
        return;
    }
    if (cid == L2CAP_CID_NULL) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_INTERNAL_ERROR, "%! (%d)", OI_STATUS_INTERNAL_ERROR, cid);
        return;
    }
    if (cid <= L2CAP_CID_LAST_FIXED) {
        OI_ChanMan_RecvFixedData(link, cid, data, length);
        return;
    }
    OI_L2CAP_CHANNEL* channel = nullptr;
    if (!OI_SUCCESS(OI_ChanMan_GetChannel(cid, &channel)) ||
        (channel->kind != L2CAP_CHANNEL_CONNECTION && channel->kind != L2CAP_CHANNEL_COMPANION)) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "Data received for invalid CID %d, ignoring packet", cid);
        return;
    }
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    if (conn->link != link) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                          "(CID: %#06x) Received ACL handle %#06x (%p) does not match stored handle %#06x (%p), "
                          "ignoring packet",
                          cid, link ? link->lmHandle : 0, link, conn->link ? conn->link->lmHandle : 0, conn->link);
        return;
    }
    if (conn->fcs) {
        if (length < L2CAP_FCS_SIZE) return;
        length = static_cast<OI_UINT16>(length - L2CAP_FCS_SIZE);
        OI_BYTE header[L2CAP_HEADER_SIZE];
        L2CAP_WriteBasicHeader(header, static_cast<OI_UINT16>(length + L2CAP_FCS_SIZE), cid);
        if (!OI_L2CAP_CheckFcs(header, sizeof(header), data, length, L2CAP_GetLE16(data + length))) return;
    }
    if (conn->mode == L2CAP_FLOW_MODE_E_RETRANSMIT || conn->mode == L2CAP_FLOW_MODE_STREAMING ||
        conn->mode == L2CAP_FLOW_MODE_LECREDIT) {
        if (g.receivers.flowRecv)
            g.receivers.flowRecv(channel, data, length);
        else BT_L2CAP_Flow_RecvChannel(channel, data, length);
        return;
    }
    OI_ConnectMan_RecvData(channel, data, length);
}

void Sar_ResetAll(void) {
    g = SarState{};
}
