#include "stack/l2cap/chanman.h"

#include <cstring>

#include "stack/classic/devmgr.h"
#include "stack/classic/policymgr.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_tables.h"
#include "stack/l2cap/flow.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/l2cap/l2cap_reset.h"
#include "stack/l2cap/sar.h"
#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

const OI_CONFIG_L2CAP oi_default_config_L2CAP = {32, 64, 672, 60, 600, 100, 1, 1};

namespace {

struct PsmRegistration {
    OI_UINT16 psm;  // 0 = free
    OI_L2CAP_CONNECT_IND connectInd;
    OI_L2CAP_LE_CONNECT_IND leConnectInd;
    OI_UINT8 isLe;
};

// The channel table and the registered PSMs.
struct ChanManState {
    OI_L2CAP_CHANNEL* table = nullptr;
    OI_UINT16 tableSize = 0;
    OI_UINT8 rollingByte = 1;
    PsmRegistration* psms = nullptr;
    OI_UINT16 psmCount = 0;
} g;

constexpr OI_UINT16 kMinMtu = 48;
constexpr OI_UINT16 kDefaultFixedMtu = 672;

bool isConnectionKind(const OI_L2CAP_CHANNEL& c) {
    return c.kind == L2CAP_CHANNEL_CONNECTION || c.kind == L2CAP_CHANNEL_COMPANION;
}

OI_STATUS ensurePsmRegistry() {
    if (g.psms) return OI_OK;
    const OI_CONFIG_L2CAP* config = OI_L2CAP_Config();
    g.psms = static_cast<PsmRegistration*>(OI_Calloc(sizeof(PsmRegistration) * config->maxPsms));
    if (!g.psms) return OI_STATUS_OUT_OF_MEMORY;
    g.psmCount = config->maxPsms;
    return OI_OK;
}

void setDefaults(OI_L2CAP_CONNECTION_INFO* conn) {
    conn->outMtu = 672;
    conn->peerFlushTimeout = 0xFFFF;
    conn->inMtu = 1024;
    conn->flushTimeout = 0xFFFF;
    conn->linkTimeout = 5000;
}

}  // namespace

void OI_L2CAP_RegisterDefaultConfig(void) { OI_ConfigTable_RegisterDefault(OI_MODULE_L2CAP, &oi_default_config_L2CAP); }

OI_UINT16 OI_L2CAP_CommonMaxMtu(void) {
    const auto* common = static_cast<const OI_CONFIG_COMMON_CONFIG*>(OI_ConfigTable_GetConfig(OI_MODULE_COMMON_CONFIG));
    return common && common->maxMtu ? common->maxMtu : 2048;
}

const OI_CONFIG_L2CAP* OI_L2CAP_Config(void) {
    const void* record = OI_ConfigTable_GetConfig(OI_MODULE_L2CAP);
    return record ? static_cast<const OI_CONFIG_L2CAP*>(record) : &oi_default_config_L2CAP;
}

OI_STATUS OI_ChanMan_Init(void) {
    OI_ChanMan_Terminate();
    OI_UINT16 count = OI_L2CAP_Config()->maxChannels;
    if (count > 256) {
        // A CID keeps the table index in its low byte: more entries cannot be named.
        OI_AssertCapture();
        count = 256;
    }
    g.table = static_cast<OI_L2CAP_CHANNEL*>(OI_Calloc(sizeof(OI_L2CAP_CHANNEL) * (count ? count : 1)));
    if (!g.table) return OI_STATUS_OUT_OF_MEMORY;
    g.tableSize = count;
    g.rollingByte = 1;
    return ensurePsmRegistry();
}

void OI_ChanMan_Terminate(void) {
    if (g.table) {
        for (OI_UINT16 i = 0; i < g.tableSize; ++i) {
            // The mode state holds timers and frames of the queues.
            if (g.table[i].conn) BT_L2CAP_Flow_FreeChannel(&g.table[i]);
            OI_Free(g.table[i].conn);
            OI_Free(g.table[i].fixed);
        }
    }
    OI_Free(g.table);
    OI_Free(g.psms);
    g.table = nullptr;
    g.psms = nullptr;
    g.tableSize = 0;
    g.psmCount = 0;
}

OI_L2CAP_CHANNEL* OI_ChanMan_GetChannelTable(void) {
    return g.table;
}

OI_UINT16 OI_ChanMan_GetTableSize(void) {
    return g.tableSize;
}

OI_STATUS OI_ChanMan_GetChannel(OI_UINT16 cid, OI_L2CAP_CHANNEL** channel) {
    *channel = nullptr;
    if (!g.table) return OI_STATUS_CID_NOT_FOUND;
    if (cid > 0x3F) {
        OI_UINT16 index = cid < 0x100 ? static_cast<OI_UINT16>(cid - 0x40) : static_cast<OI_UINT16>(cid & 0xFF);
        if (index >= g.tableSize) return OI_STATUS_CID_NOT_FOUND;
        OI_L2CAP_CHANNEL* c = &g.table[index];
        if (c->kind == L2CAP_CHANNEL_FREE || c->cid != cid) return OI_STATUS_CID_NOT_FOUND;
        *channel = c;
        return OI_OK;
    }
    for (OI_UINT16 i = 0; i < g.tableSize; ++i) {
        if (g.table[i].kind != L2CAP_CHANNEL_FREE && g.table[i].cid == cid) {
            *channel = &g.table[i];
            return OI_OK;
        }
    }
    return OI_STATUS_CID_NOT_FOUND;
}

OI_STATUS OI_ChanMan_AllocateChannel(OI_UINT32 kind, OI_L2CAP_CHANNEL** channel, OI_BOOL le) {
    *channel = nullptr;
    // Nothing in the system creates connectionless group channels, so there is no group part.
    if (kind != L2CAP_CHANNEL_CONNECTION && kind != L2CAP_CHANNEL_COMPANION) return OI_STATUS_INVALID_PARAMETERS;
    if (!g.table) return OI_STATUS_NO_RESOURCES;
    // LE CIDs are 0x40 + index and must stay inside the LE dynamic range.
    OI_UINT16 limit = le ? OI_MIN(g.tableSize, static_cast<OI_UINT16>(64)) : g.tableSize;
    for (OI_UINT16 i = 0; i < limit; ++i) {
        OI_L2CAP_CHANNEL* c = &g.table[i];
        if (c->kind != L2CAP_CHANNEL_FREE) continue;
        auto* conn = static_cast<OI_L2CAP_CONNECTION_INFO*>(OI_Calloc(sizeof(OI_L2CAP_CONNECTION_INFO)));
        if (!conn) return OI_STATUS_NO_RESOURCES;
        if (kind == L2CAP_CHANNEL_CONNECTION) setDefaults(conn);
        std::memset(c, 0, sizeof(*c));
        c->kind = kind;
        c->conn = conn;
        c->txLatency = 0xFFFFFFFF;
        if (le) {
            c->cid = static_cast<OI_UINT16>(0x40 + i);
        } else {
            c->cid = static_cast<OI_UINT16>((g.rollingByte << 8) | i);
            g.rollingByte = static_cast<OI_UINT8>(g.rollingByte == 255 ? 1 : g.rollingByte + 1);
        }
        *channel = c;
        return OI_OK;
    }
    OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_NO_RESOURCES, "No free channels found\n");
    return OI_STATUS_NO_RESOURCES;
}

OI_STATUS OI_ChanMan_AllocateFixedChannel(OI_UINT16 cid, OI_UINT8 linkMask, OI_UINT16 maxPackets, OI_UINT8 priority,
                                          OI_L2CAP_CHANNEL** channel, OI_L2CAP_FIXED_RECV_CB recvCb) {
    *channel = nullptr;
    if (linkMask == 0) {
        OI_AssertCapture();
        return OI_HCIERR_INVALID_PARAMETERS;
    }
    if (!g.table) return OI_STATUS_NO_RESOURCES;
    OI_L2CAP_CHANNEL* freeEntry = nullptr;
    for (OI_UINT16 i = 0; i < g.tableSize; ++i) {
        OI_L2CAP_CHANNEL* c = &g.table[i];
        if (c->kind != L2CAP_CHANNEL_FREE && c->cid == cid) {
            OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_PSM_ALREADY_REGISTERED, "CID %d already regitered", cid);
            return OI_STATUS_PSM_ALREADY_REGISTERED;
        }
        if (!freeEntry && c->kind == L2CAP_CHANNEL_FREE) freeEntry = c;
    }
    if (!freeEntry) return OI_STATUS_NO_RESOURCES;
    auto* fixed = static_cast<OI_L2CAP_FIXED_CHANNEL_INFO*>(OI_Calloc(sizeof(OI_L2CAP_FIXED_CHANNEL_INFO)));
    if (!fixed) return OI_STATUS_NO_RESOURCES;
    fixed->mtu = kDefaultFixedMtu;
    fixed->flushTimeout = 0xFFFF;
    fixed->linkMask = linkMask;
    fixed->recvCb = recvCb;
    std::memset(freeEntry, 0, sizeof(*freeEntry));
    freeEntry->kind = L2CAP_CHANNEL_FIXED;
    freeEntry->cid = cid;
    freeEntry->fixed = fixed;
    freeEntry->txLatency = 0xFFFFFFFF;
    if (BT_L2CAP_Queue_IsRunning()) {
        L2CAP_TX_QUEUE* queue = nullptr;
        OI_STATUS s = BT_L2CAP_Queue_Register(cid, static_cast<OI_UINT8>(OI_MIN(maxPackets, 0xFFu)), priority, nullptr,
                                              &queue, L2CAP_NO_LATENCY);
        if (s != OI_OK) {
            freeEntry->kind = L2CAP_CHANNEL_FREE;
            freeEntry->fixed = nullptr;
            OI_Free(fixed);
            return s;
        }
        freeEntry->txQueue = queue;
    }
    *channel = freeEntry;
    return OI_OK;
}

OI_STATUS OI_ChanMan_FreeChannel(OI_L2CAP_CHANNEL* channel) {
    if (!channel || channel->kind == L2CAP_CHANNEL_FREE) return OI_STATUS_INVALID_PARAMETERS;
    OI_HCI_CONNECTION* link = channel->conn ? channel->conn->link : nullptr;
    if (channel->conn) {
        if (channel->conn->signalTimer) OI_Dispatch_CancelFunc(channel->conn->signalTimer);
        if (channel->conn->configTimer) OI_Dispatch_CancelFunc(channel->conn->configTimer);
    }
    // The channel's transmit queue goes with every packet still on it, then the mode state
    // with the frames sent and not yet acknowledged.
    if (BT_L2CAP_Queue_Find(channel->cid)) BT_L2CAP_Queue_Unregister(channel->cid);
    channel->txQueue = nullptr;
    BT_L2CAP_Flow_FreeChannel(channel);
    // The CID and PSM stay readable until the entry is reused.
    channel->kind = L2CAP_CHANNEL_FREE;
    OI_Free(channel->conn);
    OI_Free(channel->fixed);
    channel->conn = nullptr;
    channel->fixed = nullptr;
    channel->group = nullptr;
    // The link's reassembly buffer shrinks to what its remaining channels accept.
    return link && OI_HCI_IsAclConnection(link) ? OI_Sar_SetMTU(link) : OI_OK;
}

OI_L2CAP_CONNECTION_INFO* OI_L2CAP_GetChannelLink(OI_L2CAP_CHANNEL* channel) {
    if (!channel || !isConnectionKind(*channel)) {
        if (channel) {
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Invalid access: type %d, cid %d, psm %d", channel->kind, channel->cid,
                              channel->psm);
        }
        OI_AssertCapture();
        return nullptr;
    }
    return channel->conn;
}

OI_L2CAP_FIXED_CHANNEL_INFO* OI_L2CAP_GetFixedChannelInfo(OI_L2CAP_CHANNEL* channel) {
    if (!channel || channel->kind != L2CAP_CHANNEL_FIXED) {
        if (channel) {
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Invalid access: type %d, cid %d, psm %d", channel->kind, channel->cid,
                              channel->psm);
        }
        OI_AssertCapture();
        return nullptr;
    }
    return channel->fixed;
}

OI_STATUS OI_L2CAP_GetChannelLinkRecord(OI_UINT16 cid, OI_HCI_CONNECTION** link) {
    *link = nullptr;
    OI_L2CAP_CHANNEL* channel = nullptr;
    OI_STATUS status = OI_ChanMan_GetChannel(cid, &channel);
    if (!OI_SUCCESS(status)) return status;
    if (!isConnectionKind(*channel)) return OI_STATUS_CHANNEL_NOT_FOUND;
    *link = channel->conn->link;
    return OI_OK;
}

namespace {

OI_UINT32 companionSum(OI_UINT32 OI_L2CAP_CHANNEL::*field) {
    OI_UINT32 sum = 0;
    for (OI_UINT16 i = 0; g.table && i < g.tableSize; ++i) {
        if (g.table[i].kind == L2CAP_CHANNEL_COMPANION) sum += g.table[i].*field;
    }
    return sum;
}

}  // namespace

OI_UINT32 OI_ChanMan_CompanionBytesReceived(void) { return companionSum(&OI_L2CAP_CHANNEL::bytesReceived); }

OI_UINT32 OI_ChanMan_CompanionBytesSent(void) { return companionSum(&OI_L2CAP_CHANNEL::bytesSent); }

void OI_L2CAP_QosViolation(OI_HCI_CONNECTION* link) { (void)link; }

OI_STATUS OI_ChanMan_GetChannelByLink(OI_HCI_CONNECTION* leLink, OI_UINT16 remoteCid, OI_L2CAP_CHANNEL** channel) {
    *channel = nullptr;
    if (!leLink || !OI_HCI_IsLeConnection(leLink)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Invalid HCI handle provided - cannot retrieve channel");
        return OI_STATUS_CHANNEL_NOT_FOUND;
    }
    for (OI_UINT16 i = 0; g.table && i < g.tableSize; ++i) {
        OI_L2CAP_CHANNEL* c = &g.table[i];
        if (c->kind == L2CAP_CHANNEL_CONNECTION && c->conn->link == leLink && c->conn->remoteCid == remoteCid) {
            *channel = c;
            return OI_OK;
        }
    }
    return OI_STATUS_CHANNEL_NOT_FOUND;
}

OI_STATUS OI_ChanMan_GetChannelByIdentifier(OI_HCI_CONNECTION* aclLink, OI_UINT8 identifier,
                                            OI_L2CAP_CHANNEL** channel) {
    *channel = nullptr;
    if (!aclLink || !OI_HCI_IsAclConnection(aclLink)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Invalid HCI handle provided - cannot retrieve channel");
        return OI_STATUS_CHANNEL_NOT_FOUND;
    }
    for (OI_UINT16 i = 0; g.table && i < g.tableSize; ++i) {
        OI_L2CAP_CHANNEL* c = &g.table[i];
        if (isConnectionKind(*c) && c->conn->requestId == identifier &&
            std::memcmp(&c->conn->peerAddress, &aclLink->acl.bdAddr, sizeof(BD_ADDR)) == 0) {
            *channel = c;
            return OI_OK;
        }
    }
    return OI_STATUS_CHANNEL_NOT_FOUND;
}

OI_STATUS OI_ChanMan_GetWaitingChannel(const BD_ADDR* addr, OI_L2CAP_CHANNEL** channel) {
    *channel = nullptr;
    for (OI_UINT16 i = 0; g.table && i < g.tableSize; ++i) {
        OI_L2CAP_CHANNEL* c = &g.table[i];
        if (isConnectionKind(*c) && c->conn->state == L2CAP_STATE_IDLE && c->conn->setupStep == 1 &&
            std::memcmp(&c->conn->peerAddress, addr, sizeof(BD_ADDR)) == 0) {
            *channel = c;
            return OI_OK;
        }
    }
    return OI_STATUS_CHANNEL_NOT_FOUND;
}

OI_L2CAP_CHANNEL* OI_ChanMan_GetChannelByPolicy(OI_UINT32 policyHandle) {
    for (OI_UINT16 i = 0; g.table && i < g.tableSize; ++i) {
        if (g.table[i].kind != L2CAP_CHANNEL_FREE && g.table[i].policyHandle == policyHandle)
            return &g.table[i];
    }
    return nullptr;
}

namespace {
// What a channel's peer may send in one PDU after the basic header. An enhanced-retransmission
// or streaming I-frame carries its control field, a first segment's SDU length and the FCS
// around an information payload of up to the smaller of MPS and MTU, so an unsegmented SDU of
// the full MTU is larger than the MTU itself.
OI_UINT16 largestInboundPdu(const OI_L2CAP_CONNECTION_INFO& conn) {
    if (conn.mode != 3 && conn.mode != 4) return conn.inMtu;
    const OI_UINT32 mps = conn.rxParams.mps ? conn.rxParams.mps : BT_L2CAP_Flow_DefaultMps();
    const OI_UINT32 frame = OI_MIN(mps, static_cast<OI_UINT32>(conn.inMtu)) + L2CAP_CONTROL_SIZE +
                            L2CAP_SDU_LENGTH_SIZE + (conn.fcs ? L2CAP_FCS_SIZE : 0);
    return static_cast<OI_UINT16>(OI_MIN(OI_MAX(frame, static_cast<OI_UINT32>(conn.inMtu)), 0xFFFFu));
}
}  // namespace

OI_UINT16 OI_ChanMan_GetLinkMaxMtu(const OI_HCI_CONNECTION* link, OI_UINT8 direction) {
    OI_UINT16 largest = kMinMtu;
    if (!link) return largest;
    for (OI_UINT16 i = 0; g.table && i < g.tableSize; ++i) {
        const OI_L2CAP_CHANNEL& c = g.table[i];
        if (isConnectionKind(c)) {
            if (c.conn->link != link || c.conn->state <= L2CAP_STATE_WAIT_ACCEPT || c.conn->disconnectPending) continue;
            largest = OI_MAX(largest, direction == 1 ? largestInboundPdu(*c.conn) : c.conn->outMtu);
        } else if (c.kind == L2CAP_CHANNEL_FIXED) {
            largest = OI_MAX(largest, c.fixed->mtu);
        }
    }
    return largest;
}

void OI_ChanMan_GetFixedChannelMask(OI_BYTE mask[8]) {
    std::memset(mask, 0, 8);
    mask[0] = 0x06;  // signalling and connectionless reception
    for (OI_UINT16 i = 0; g.table && i < g.tableSize; ++i) {
        const OI_L2CAP_CHANNEL& c = g.table[i];
        if (c.kind == L2CAP_CHANNEL_FIXED && c.cid <= 63) mask[c.cid / 8] |= static_cast<OI_BYTE>(1u << (c.cid % 8));
    }
}

OI_BOOL OI_L2CAP_HasFiniteFlushTimeout(const OI_L2CAP_CHANNEL* channel) {
    if (!channel || !channel->conn) return FALSE;
    return channel->conn->flushTimeout != 0 && channel->conn->flushTimeout != 0xFFFF ? TRUE : FALSE;
}

void OI_ChanMan_CloseChannel(OI_L2CAP_CHANNEL* channel, OI_STATUS reason) {
    if (!channel || !isConnectionKind(*channel)) return;
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    if (conn->disconnectPending) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "Disconnect notification for PSM: %x already pending on dispatcher", channel->psm);
        return;
    }
    const OI_UINT8 state = conn->state;
    const OI_UINT8 incoming = conn->incoming;
    OI_HCI_CONNECTION* link = conn->link;
    const OI_L2CAP_DISCONNECT_IND disconnectInd = conn->disconnectInd;
    const OI_L2CAP_CONNECT_CFM connectCfm = conn->connectCfm;
    const OI_UINT16 cid = channel->cid;
    const OI_UINT32 policyHandle = channel->policyHandle;
    conn->disconnectPending = 1;
    conn->state = L2CAP_STATE_IDLE;
    OI_ChanMan_FreeChannel(channel);

    if (link && OI_HCI_IsAclConnection(link)) {
        OI_LP_DisconnectReq(link, 0x13);
        if (OI_HCI_IsAclConnection(link) && OI_DEVMGR_LinkIsUp(link)) OI_ConnectMan_UpdateLinkSupervisionTimeout(link);
    }
    if (policyHandle) OI_POLICYMGR_Disconnect(policyHandle);

    if ((state == L2CAP_STATE_WAIT_ACCEPT || state > L2CAP_STATE_CONFIG) && reason != OI_L2CAP_CONFIG_FAIL_TIMEOUT) {
        if (disconnectInd) disconnectInd(cid, reason);
    } else if (state == L2CAP_STATE_CONFIG || !incoming) {
        if (connectCfm) connectCfm(cid, 0, 0, reason);
    }
}

void OI_ChanMan_RecvFixedData(OI_HCI_CONNECTION* link, OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
    OI_L2CAP_CHANNEL* channel = nullptr;
    if (!OI_SUCCESS(OI_ChanMan_GetChannel(cid, &channel)) || channel->kind != L2CAP_CHANNEL_FIXED) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "Can't find channel %d, dropping packet.", cid);
        return;
    }
    const OI_UINT8 mask = channel->fixed->linkMask;
    const OI_BOOL admitted =
        (OI_HCI_IsAclConnection(link) && (mask & 0x01)) || (OI_HCI_IsLeConnection(link) && (mask & 0x02));
    if (!admitted) {
        OI_AssertCapture();
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Fixed Channel 0x%x on wrong physical link 0x%x, should be 0x%x", cid,
                          OI_HCI_ConnectionKind(link), mask);
        OI_STATUS status = OI_HCI_SendEventCommand(OI_HCI_CMD_DISCONNECT, &link->lmHandle, static_cast<OI_UINT8>(0x13));
        if (!OI_SUCCESS(status)) OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Disconnect failed with status %!", status);
        return;
    }
    channel->bytesReceived += length;
    if (channel->fixed->recvCb) channel->fixed->recvCb(link, data, length);
}

void OI_GroupMan_RecvData(OI_HCI_CONNECTION* link, const OI_BYTE* data, OI_UINT16 length) {
    (void)link;
    // The PSM and at least a minimal payload; no connectionless receiver is registered in
    // this system, so what passes is dropped here too.
    if (!data || length < 6) return;
}

void OI_ConnectMan_RecvData(OI_L2CAP_CHANNEL* channel, const OI_BYTE* data, OI_UINT16 length) {
    if (!channel || !channel->conn || channel->conn->state != L2CAP_STATE_OPEN) return;
    // The link's buffer follows the largest MTU of all its channels; this one may accept less.
    if (length > channel->conn->inMtu) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_L2CAP_MTU_EXCEEDED, "SDU of %d bytes exceeds inMTU %d of CID 0x%x", length,
                     channel->conn->inMtu, channel->cid);
        return;
    }
    channel->bytesReceived += length;
    if (channel->recvDataInd) channel->recvDataInd(channel->cid, data, length);
}

OI_UINT16 OI_ConnectMan_LinkTimeoutSlots(OI_UINT16 linkTimeoutMs) {
    if (linkTimeoutMs == 0xFFFF) return 32000;
    if (linkTimeoutMs == 0xFFFE) return 0;
    // 0.625 ms slots; anything above 40959 ms would wrap the 16-bit count.
    OI_UINT32 slots = static_cast<OI_UINT32>(linkTimeoutMs) * 8 / 5;
    return static_cast<OI_UINT16>(OI_MIN(slots, 0xFFFFu));
}

OI_STATUS OI_ConnectMan_UpdateLinkSupervisionTimeout(OI_HCI_CONNECTION* link) {
    if (!link || !OI_HCI_IsAclConnection(link)) return OI_STATUS_INVALID_PARAMETERS;
    OI_UINT16 smallest = 0xFFFF;
    for (OI_UINT16 i = 0; g.table && i < g.tableSize; ++i) {
        const OI_L2CAP_CHANNEL& c = g.table[i];
        if (isConnectionKind(c) && c.conn->link == link) smallest = OI_MIN(smallest, c.conn->linkTimeout);
    }
    OI_UINT16 slots = OI_ConnectMan_LinkTimeoutSlots(smallest);
    if (slots == link->acl.supervisionTimeout) return OI_OK;
    return OI_DEVMGR_WriteLinkSupervisionTimeout(link, slots);
}

OI_STATUS OI_L2CAP_RegisterPsm(OI_UINT16 psm, OI_L2CAP_CONNECT_IND connectInd) {
    if ((psm & 0x0001) == 0 || (psm & 0x0100) != 0) return OI_L2CAP_INVALID_PSM;
    return OI_L2CAP_Register(psm, FALSE, connectInd, nullptr);
}

OI_STATUS OI_L2CAP_RegisterLePsm(OI_UINT16 lePsm, OI_L2CAP_LE_CONNECT_IND connectInd) {
    if (lePsm < 1 || lePsm > 255) return OI_L2CAP_INVALID_PSM;
    return OI_L2CAP_Register(lePsm, TRUE, nullptr, connectInd);
}

OI_STATUS OI_L2CAP_Register(OI_UINT16 psm, OI_BOOL le, OI_L2CAP_CONNECT_IND classic, OI_L2CAP_LE_CONNECT_IND leInd) {
    OI_STATUS status = ensurePsmRegistry();
    if (!OI_SUCCESS(status)) return status;
    if (psm == 0) return OI_L2CAP_INVALID_PSM;
    PsmRegistration* freeEntry = nullptr;
    for (OI_UINT16 i = 0; i < g.psmCount; ++i) {
        if (g.psms[i].psm == psm) return OI_STATUS_PSM_ALREADY_REGISTERED;
        if (!freeEntry && g.psms[i].psm == 0) freeEntry = &g.psms[i];
    }
    if (!freeEntry) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_NO_RESOURCES, "Could not register L2CAP: no resources.");
        return OI_STATUS_NO_RESOURCES;
    }
    freeEntry->psm = psm;
    freeEntry->isLe = le ? 1 : 0;
    freeEntry->connectInd = classic;
    freeEntry->leConnectInd = leInd;
    return OI_OK;
}

namespace {

OI_STATUS deregister(OI_UINT16 psm, OI_UINT8 isLe) {
    for (OI_UINT16 i = 0; g.psms && i < g.psmCount; ++i) {
        if (g.psms[i].psm != psm || g.psms[i].isLe != isLe) continue;
        for (OI_UINT16 j = 0; g.table && j < g.tableSize; ++j) {
            const OI_L2CAP_CHANNEL& c = g.table[j];
            if (c.kind == L2CAP_CHANNEL_CONNECTION && c.psm == psm && c.conn->incoming) return OI_STATUS_STILL_CONNECTED;
        }
        g.psms[i] = PsmRegistration{};
        return OI_OK;
    }
    return OI_STATUS_NOT_FOUND;
}

const PsmRegistration* findPsm(OI_UINT16 psm, OI_UINT8 isLe) {
    for (OI_UINT16 i = 0; g.psms && i < g.psmCount; ++i) {
        if (g.psms[i].psm == psm && g.psms[i].isLe == isLe) return &g.psms[i];
    }
    return nullptr;
}

}  // namespace

OI_STATUS OI_L2CAP_Deregister(OI_UINT16 psm) { return deregister(psm, 0); }

OI_STATUS OI_L2CAP_DeregisterLePsm(OI_UINT16 lePsm) { return deregister(lePsm, 1); }

OI_STATUS LE_GetNextAvailableLePSM(OI_UINT16* lePsm) {
    for (OI_UINT16 psm = 0xC0; psm <= 0xFF; ++psm) {
        if (!findPsm(psm, 1)) {
            *lePsm = psm;
            return OI_OK;
        }
    }
    return OI_STATUS_NO_RESOURCES;
}

OI_STATUS OI_L2CAP_ConnectInd(const BD_ADDR* addr, OI_UINT16 cid, OI_UINT16 psm) {
    const PsmRegistration* entry = findPsm(psm, 0);
    if (!entry || !entry->connectInd) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_PSM_NOT_FOUND, "%! (%d over %d", OI_STATUS_PSM_NOT_FOUND, cid, psm);
        OI_DBGPRINT(OI_MODULE_L2CAP, "addr %:", addr);
        return OI_STATUS_PSM_NOT_FOUND;
    }
    entry->connectInd(psm, addr, cid);
    return OI_OK;
}

OI_STATUS LE_L2CAP_ConnectInd(const OI_UINT8* leAddr, OI_UINT16 cid, OI_UINT16 lePsm) {
    const PsmRegistration* entry = findPsm(lePsm, 1);
    if (!entry || !entry->leConnectInd) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_PSM_NOT_FOUND, "%! (%d over %d)", OI_STATUS_PSM_NOT_FOUND, cid, lePsm);
        return OI_STATUS_PSM_NOT_FOUND;
    }
    entry->leConnectInd(lePsm, leAddr, cid);
    return OI_OK;
}

void OI_ChanMan_ResetAll(void) {
    g = ChanManState{};
}
