/*
 * Runs the signalling that opens and closes named byte pipes over a Bluetooth link to a companion
 * device. The link's master offers its services, the slave answers with the IDs it has a partner
 * for, and the master creates an L2CAP channel per common service, which becomes a pipe once the
 * slave accepts it. Incoming PDUs go through CL_ReceivePdu to one handler per opcode; outgoing
 * ones go through CL_SendPdu, which allows one unfinished fixed-channel write at a time. Services,
 * peers with their channel records, and pending PDUs share one global state, on which this code
 * takes no lock.
 */
#include "Server/links/companion/cl.h"

#include <cstdio>
#include <cstring>

#include "Server/links/companion/cl_internal.h"
#include "Server/platform/vsc/vsc.h"
#include "stack/classic/devmgr.h"
#include "stack/classic/secmgr.h"
#include "stack/hci/hci_flow.h"
#include "stack/hci/le_host.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/le/le_companion.h"
#include "stack/le/le_gap.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/seams.h"
#include "stack/runtime/support.h"

namespace {

constexpr OI_UINT8 M = OI_MODULE_CL;

// The service and peer tables are compacted by moving the last entry into the gap, so an index, or
// a reference to a service record, may name a different entry after a removal.
CLState g;

// ---- Small helpers ----------------------------------------------------------------------

void freeBytes(OI_BYTE* bytes, OI_BOOL owned) {
    // Lets a function with an ownership flag call this on each early exit: borrowed or null bytes
    // are left alone.
    if (owned && bytes) OI_Free(bytes);
}

// The pending list stores a flat copy of the record, so the PDU bytes are shared by pointer and
// not duplicated. After a successful add the list's copy owns them, and the record it was copied
// from must be freed without its bytes.
void copyPending(void* destination, const void* source, OI_UINT32 length) {
    std::memcpy(destination, source, length);
}
// Frees the PDU bytes along with the record. This is for items dropped unsent;
// fixedChannelWriteComplete takes an item out with FALSE instead, because its bytes go on to
// CL_SendPdu.
void freePending(void* item) {
    auto* p = static_cast<CLPendingPdu*>(item);
    if (!p) return;
    OI_Free(p->bytes);
    OI_Free(p);
}

// For PDUs built on the caller's stack. The bytes stay the caller's (FALSE); when the channel is
// busy CL_SendPdu takes a heap copy, so the stack buffer may go out of scope at once. The
// const_cast is sound because CL_SendPdu does not write to the bytes.
OI_STATUS send(OI_HCI_CONNECTION* connection, const OI_BYTE* bytes, OI_UINT16 length) {
    return CL_SendPdu(connection, const_cast<OI_BYTE*>(bytes), length, FALSE);
}

bool namesEqual(const char* a, OI_UINT32 aLength, const OI_BYTE* b, OI_UINT32 bLength) {
    // A channel record keeps the name length from the wire even when the name itself was cut to
    // CL_MAX_NAME. The limit here makes such a record match nothing, and it keeps memcmp inside
    // the stored name.
    return aLength == bLength && aLength <= CL_MAX_NAME && std::memcmp(a, b, aLength) == 0;
}

// Maps a service type to the type its partner must have: 0 and 1 pair with each other, and 2 pairs
// with itself. A master's service of type 0 therefore meets a slave's local service of type 1.
OI_UINT32 complementary(OI_UINT32 type) {
    return type == 0 ? 1 : type == 1 ? 0 : type;
}

// The channel carries the master's own type (master side) or the master's type (slave side).
bool masterMatch(const CLChannel& c, const CLLocalService& s) {
    return c.serviceType == s.serviceType && namesEqual(c.name, c.nameLength, s.name, s.nameLength);
}
// The record holds the master's type, so it is turned round before the comparison. Using
// masterMatch on the slave would pair type 0 with type 0 and miss the real partner.
bool slaveMatch(const CLChannel& c, const CLLocalService& s) {
    return complementary(c.serviceType) == s.serviceType &&
           namesEqual(c.name, c.nameLength, s.name, s.nameLength);
}
// A channel (slave side) against a name and a local type.
bool matchChannelName(const CLChannel& c, const OI_BYTE* name, OI_UINT32 length, OI_UINT32 localType) {
    return complementary(c.serviceType) == localType && namesEqual(c.name, c.nameLength, name, length);
}

// The caller must say which side of the link this device is on, since that decides how the types
// are compared. A service being unpublished is still returned; callers that must not use one check
// the flag themselves.
CLLocalService* matchingService(const CLChannel& c, bool asMaster) {
    for (OI_UINT16 i = 0; i < g.nbServices; ++i) {
        CLLocalService& s = g.services[i];
        if (asMaster ? masterMatch(c, s) : slaveMatch(c, s)) return &s;
    }
    return nullptr;
}

// IDs come from this device's own numbering, so this lookup suits the master side. On a slave the
// IDs in PDUs are the master's and are resolved through channelById, then by name and type.
CLLocalService* serviceById(OI_UINT32 id) {
    for (OI_UINT16 i = 0; i < g.nbServices; ++i)
        if (g.services[i].serviceId == id) return &g.services[i];
    return nullptr;
}

// The pointer is into the peer's channel array. It goes stale when growChannels replaces the
// array, and may name another record after removeChannelAt.
CLChannel* channelById(CLPeer* p, OI_UINT32 id) {
    for (OI_UINT32 i = 0; i < p->channelCount; ++i)
        if (p->channels[i].serviceId == id) return &p->channels[i];
    return nullptr;
}

OI_INT peerIndexOf(const CLPeer* p) {
    for (OI_UINT16 i = 0; i < g.nbPeers; ++i)
        if (g.peers[i] == p) return i;
    return -1;
}

// L2CAP frees a link's channels itself when the link goes: only a record that is still the one
// CL made, on the peer's link, is ours to free.
OI_L2CAP_CHANNEL* liveL2cap(const CLPeer* p, const CLChannel& c) {
    if (!c.l2capChannel) return nullptr;
    OI_L2CAP_CHANNEL* ch = nullptr;
    // CIDs can be reused after L2CAP frees a channel, so finding one under the stored CID is not
    // enough: the pointer must be the same, and below so must the kind and the link.
    if (!OI_SUCCESS(OI_ChanMan_GetChannel(c.l2capCid, &ch)) || ch != c.l2capChannel) return nullptr;
    if (ch->kind != L2CAP_CHANNEL_COMPANION || !ch->conn || ch->conn->link != p->connection) return nullptr;
    return ch;
}

// Clears the record's channel fields whether or not there was still a channel to free. Because
// pipeId is zeroed too, a caller that has to report the pipe as closed must read the ID before
// calling this.
void releaseL2cap(const CLPeer* p, CLChannel& c) {
    if (OI_L2CAP_CHANNEL* ch = liveL2cap(p, c)) OI_ChanMan_FreeChannel(ch);
    c.l2capChannel = nullptr;
    c.l2capCid = 0;
    c.pipeId = 0;
}

// Fills the gap with the last record, so order is not kept. With 4 records, removing index 1 moves
// record 3 into slot 1, zeroes slot 3 and leaves a count of 3. The L2CAP channel is not freed
// here; callers release it first.
void removeChannelAt(CLPeer* p, OI_UINT32 index) {
    if (index >= p->channelCount) return;
    p->channels[index] = p->channels[p->channelCount - 1];
    std::memset(&p->channels[p->channelCount - 1], 0, sizeof(CLChannel));
    p->channelCount -= 1;
}

// Room for `extra` more channel records (existing ones kept); false when memory fails.
bool growChannels(CLPeer* p, OI_UINT32 extra) {
    const OI_UINT32 wanted = p->channelCount + extra;
    auto* fresh = static_cast<CLChannel*>(OI_Calloc(sizeof(CLChannel) * (wanted ? wanted : 1)));
    if (!fresh) return false;
    if (p->channels && p->channelCount) std::memcpy(fresh, p->channels, sizeof(CLChannel) * p->channelCount);
    OI_Free(p->channels);
    p->channels = fresh;
    return true;
}

// Builds the master's record for one of its own services. The record starts from zero, so it has
// no L2CAP channel and no pipe yet. The copied encryption flag is a starting value that
// handleCommonServices then settles from the state of the link.
void fillChannelFromService(CLChannel& c, const CLLocalService& s) {
    std::memset(&c, 0, sizeof c);
    std::memcpy(c.name, s.name, s.nameLength);
    c.nameLength = s.nameLength;
    c.serviceType = s.serviceType;
    c.serviceId = s.serviceId;
    c.localState = c.remoteState = CL_SERVICE_STATE_READY;
    c.priority = s.priority;
    c.pendingEncryption = s.requiresEncryption;
    c.useErtm = s.useErtm;
    c.useFcs = s.useFcs;
}

// Frees the name and moves the last service into the slot. A loop that removes entries must look
// at the same index again, as purgeUnpublishedServices does.
void removeServiceAt(OI_UINT16 index) {
    OI_Free(g.services[index].name);
    g.services[index] = g.services[g.nbServices - 1];
    g.services[g.nbServices - 1] = CLLocalService{};
    g.nbServices -= 1;
}

// Removes the record and tells its owner, with a name copy that outlives the record.
void finishUnregistration(OI_UINT16 index, const OI_BYTE* nameCopy, OI_UINT8 length) {
    // The callback and type are read first because removeServiceAt puts another service in this
    // slot. The owner is told last, when the name is already free again, so it may register the
    // same service from inside the callback.
    const auto cb = g.services[index].callbacks.unregistered;
    const OI_UINT32 type = g.services[index].serviceType;
    removeServiceAt(index);
    if (cb) cb(nameCopy, length, type);
}

// Finishes the unregistering of services that no peer's channel record refers to any more. A
// record counts even when its pipe is already closed, because it stays until the peer confirms the
// removal. This is called after each step that can drop the last such record.
void purgeUnpublishedServices() {
    for (OI_UINT16 i = 0; i < g.nbServices;) {
        CLLocalService& s = g.services[i];
        // A service that is not being unpublished is kept at once and the peer loops do not run
        // for it.
        bool kept = !s.unpublishing;
        for (OI_UINT16 pi = 0; !kept && pi < g.nbPeers; ++pi) {
            CLPeer* p = g.peers[pi];
            const bool master = CL_IsMaster(p->connection);
            for (OI_UINT32 ci = 0; !kept && ci < p->channelCount; ++ci) {
                const CLChannel& c = p->channels[ci];
                kept = master ? (c.serviceType == s.serviceType &&
                                 namesEqual(c.name, c.nameLength, s.name, s.nameLength))
                              : matchChannelName(c, s.name, s.nameLength, s.serviceType);
            }
        }
        if (kept) {
            ++i;
            continue;
        }
        OI_BYTE copy[CL_MAX_NAME];
        const OI_UINT8 length = s.nameLength;
        // The name is copied out because removing the record frees it before the callback reads
        // it. The index is not advanced after a removal, since another service may now sit in this
        // slot.
        std::memcpy(copy, s.name, length);
        finishUnregistration(i, copy, length);
    }
}

// Closes every pipe of the peer: pipe-closed to the matching services, channels freed.
void closeAllChannels(CLPeer* p) {
    const bool master = CL_IsMaster(p->connection);
    for (OI_UINT32 i = 0; i < p->channelCount; ++i) {
        CLChannel& c = p->channels[i];
        // Both values are taken before releaseL2cap clears them. The name and type survive the
        // release, which lets the loop below still find the service to notify.
        const OI_UINT16 pipe = c.pipeId;
        const bool hadChannel = c.l2capChannel != nullptr;
        releaseL2cap(p, c);
        // A record without a channel never had a pipe to report. One whose channel still waits for
        // the peer's accept has pipe ID 0 and is filtered out by the last test in the loop below.
        if (!hadChannel) continue;
        for (OI_UINT16 s = 0; s < g.nbServices; ++s) {
            const CLLocalService& svc = g.services[s];
            if ((master ? masterMatch(c, svc) : slaveMatch(c, svc)) && svc.callbacks.pipeClosed && pipe)
                svc.callbacks.pipeClosed(pipe);
        }
    }
    OI_Free(p->channels);
    p->channels = nullptr;
    p->channelCount = 0;
    p->reservedPriorityPipe = 0;
}

// Drops the PDUs queued for a link that is going, so that the completion handler does not try to
// send them on a dead connection. The next node is read before the removal frees the current one.
void purgePendingFor(OI_HCI_CONNECTION* connection) {
    if (!g.pending) return;
    OI_SLIST_NODE* node = OI_SList_First(g.pending);
    while (node) {
        OI_SLIST_NODE* next = node->next;
        auto* item = static_cast<CLPendingPdu*>(OI_SList_NodeItem(node));
        if (item && item->connection == connection) OI_SList_RemoveNode(g.pending, node, TRUE);
        node = next;
    }
}

// Releases what the record owns without calling any service back. A caller that owes services a
// pipe-closed call has to run closeAllChannels first.
void freePeerRecord(CLPeer* p) {
    for (OI_UINT32 c = 0; c < p->channelCount; ++c) releaseL2cap(p, p->channels[c]);
    if (p->powerAssertHeld) OI_PowerDeassert();
    p->powerAssertHeld = 0;
    CL_TimePeerGone(p);
    OI_Free(p->channels);
    OI_Free(p);
}

OI_STATUS setForceClassic(OI_HCI_CONNECTION* connection, OI_UINT8 on) {
    // The transport hooks are optional. A missing hook gives the same kind of result as a failing
    // one, and callers carry on without the setting.
    OI_STATUS s = g.ts.setForceClassic ? g.ts.setForceClassic(connection, on) : OI_STATUS_NOT_INITIALIZED;
    if (s != OI_OK) OI_DBGPRINT(M, "Force upgrade TS not ready");
    return s;
}

OI_STATUS setFlushTimeout(OI_HCI_CONNECTION* connection, OI_UINT16 ms) {
    return g.ts.setFlushTimeout ? g.ts.setFlushTimeout(connection, ms) : OI_STATUS_NOT_INITIALIZED;
}

// The flag is set before the attempt, so a failed start is not tried again for this peer record. A
// new link gets a zeroed record and with it a new attempt.
void startPairingOnce(CLPeer* p) {
    if (p->pairingAsked) return;
    p->pairingAsked = 1;
    OI_DBGPRINT(M, "CL Asking to pair");
    OI_STATUS s = LE_Security_StartPairing(p->connection, 1);
    if (s != OI_OK) OI_LOG_ERROR(M, s, "CL pairing did not start %!", s);
}

// ---- PDUs out -----------------------------------------------------------------------------

void sendCommonServices(OI_HCI_CONNECTION* connection, OI_UINT16 count, const OI_UINT32* ids) {
    if (!g.slaveEnabled) return;
    if (count == 0) {
        OI_DBGPRINT(M, "No common services found.");
        return;
    }
    OI_DBGPRINT(M, "Sending %d services back to %p", count, connection);
    // One opcode byte, one length byte and one count byte, then two bytes per ID. For 2 IDs the
    // PDU is 7 bytes long, its length byte is 5 and its count byte is 2.
    const OI_UINT16 size = static_cast<OI_UINT16>(3 + 2 * count);
    auto* pdu = static_cast<OI_BYTE*>(OI_Malloc(size));
    if (!pdu) {
        CL_SendSignallingError(connection, CL_ERROR_NO_MEMORY);
        return;
    }
    pdu[0] = CL_OP_COMMON_SERVICES;
    pdu[1] = static_cast<OI_BYTE>(2 * count + 1);
    pdu[2] = static_cast<OI_BYTE>(count);
    for (OI_UINT16 i = 0; i < count; ++i) CL_Put16(pdu + 3 + 2 * i, static_cast<OI_UINT16>(ids[i]));
    // Ownership of the heap buffer passes to CL_SendPdu, which frees it on success and on failure
    // alike.
    CL_SendPdu(connection, pdu, size, TRUE);
}

// The size of one entry in the services list: an entry length byte, a two-byte ID, the type, the
// name length, the name and a flags byte. A 10-byte name takes 16 bytes.
OI_UINT16 entrySize(const CLLocalService& s) {
    return static_cast<OI_UINT16>(s.nameLength + 6);
}

// Has the same fields as an entry of the services list but no entry length byte, since the PDU
// holds a single service. For a 5-byte name it sends 12 bytes with a length byte of 10.
void sendServiceAdded(OI_HCI_CONNECTION* connection, const CLLocalService& s) {
    OI_BYTE pdu[2 + 5 + CL_MAX_NAME];
    pdu[0] = CL_OP_SERVICE_ADDED;
    pdu[1] = static_cast<OI_BYTE>(5 + s.nameLength);
    CL_Put16(pdu + 2, s.serviceId);
    pdu[4] = static_cast<OI_BYTE>(s.serviceType);
    pdu[5] = s.nameLength;
    std::memcpy(pdu + 6, s.name, s.nameLength);
    pdu[6 + s.nameLength] = static_cast<OI_BYTE>((s.useErtm ? 1 : 0) | (s.useFcs ? 2 : 0));
    OI_DBGPRINT(M, "Sending added service %d for %@ to %p", s.serviceId, s.name, s.nameLength, connection);
    send(connection, pdu, static_cast<OI_UINT16>(7 + s.nameLength));
}

void sendRemoveConfirm(OI_HCI_CONNECTION* connection, OI_UINT32 id, OI_UINT8 error) {
    OI_DBGPRINT(M, "Sending removed service %d confirmation with error %d to %p", id, error, connection);
    OI_BYTE pdu[5] = {CL_OP_SERVICE_REMOVE_CFM, 3, 0, 0, error};
    CL_Put16(pdu + 2, static_cast<OI_UINT16>(id));
    send(connection, pdu, sizeof pdu);
}

void sendServiceRemoved(OI_HCI_CONNECTION* connection, OI_UINT32 id) {
    OI_BYTE pdu[4] = {CL_OP_SERVICE_REMOVED, 2, 0, 0};
    CL_Put16(pdu + 2, static_cast<OI_UINT16>(id));
    send(connection, pdu, sizeof pdu);
}

void sendAccept(OI_HCI_CONNECTION* connection, OI_UINT8 status, OI_UINT32 id, OI_UINT16 cid,
                OI_STATUS* result) {
    OI_BYTE pdu[7] = {CL_OP_ACCEPT_CHANNEL, 5, status, 0, 0, 0, 0};
    CL_Put16(pdu + 3, static_cast<OI_UINT16>(id));
    CL_Put16(pdu + 5, cid);
    const OI_STATUS s = send(connection, pdu, sizeof pdu);
    if (result) *result = s;
}

// The pipe's L2CAP channel, opened without signalling in the mode both ends know from the
// service's flags.
OI_STATUS createL2CAPChannel(OI_HCI_CONNECTION* connection, CLPeer* p, CLChannel& c, bool asSlave) {
    // Steps that fail before the end leave the channel record's l2capChannel unset, so the record
    // still reads as having no channel. The CID allocated here later serves as the pipe ID on this
    // side.
    OI_L2CAP_CHANNEL* ch = nullptr;
    OI_STATUS s = OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_COMPANION, &ch, FALSE);
    if (!OI_SUCCESS(s)) {
        CL_ReportError(584, s);
        OI_LOG_ERROR(M, s, "createL2CAPChannel failed with error %!.  OI_ChanMan_AllocateChannel failed", s);
        return s;
    }
    // Data goes straight from L2CAP to the service's own callback. The callback is captured now,
    // so the channel keeps it for as long as it lives.
    const CLLocalService* svc = matchingService(c, !asSlave);
    ch->recvDataInd = svc ? svc->callbacks.dataReceived : nullptr;
    OI_L2CAP_CONNECTION_INFO* conn = ch->conn;
    conn->incoming = asSlave ? 1 : 0;
    ch->psm = 0;
    conn->connectCfm = nullptr;
    conn->disconnectInd = nullptr;
    conn->inMtu = CL_PIPE_MTU;
    conn->outMtu = CL_PIPE_MTU;
    conn->peerFlushTimeout = 0xFFFF;
    conn->linkTimeout = 3000;
    // No L2CAP connection handshake takes place, so the state is set by hand. The remote CID is
    // still unknown at this point and arrives in the create or accept PDU.
    conn->state = L2CAP_STATE_OPEN;
    conn->link = connection;
    if (OI_HCI_IsLeConnection(connection)) {
        std::memcpy(conn->lePeerAddress, connection->le.leAddress, OI_LE_ADDR_SIZE);
    } else {
        conn->peerAddress = connection->acl.bdAddr;
    }
    // The default stays in force unless the transport accepts the shorter time-out. The recorded
    // value therefore matches what the link was really given.
    conn->flushTimeout = 0xFFFF;
    if (c.priority == CL_RESERVED_PRIORITY) {
        p->reservedPriorityPipe = 1;
        if (setFlushTimeout(connection, 200) == OI_OK) conn->flushTimeout = 200;
    }
    OI_DBGPRINT(M, "Creating L2CAP with priority %d", c.priority);
    // Priorities above 12 get a shallower transmit queue of 6 entries, the others 16, so less data
    // waits ahead of a new high-priority write.
    const OI_UINT8 depth = c.priority > 12 ? 6 : 16;
    if (c.useErtm) {
        conn->ertmParams = OI_L2CAP_ERTM_PARAMS{32, 32, 10000, 0, CL_PIPE_MTU, 0};
        // The transmit window and the queue depth are bounded together, so a change to either one
        // has to be checked against this sum.
        OI_ASSERT(conn->ertmParams.txWindow + depth < 63);
        conn->fcs = c.useFcs ? 1 : 0;
        s = OI_L2CAP_ConfigureChannelMode(ch, 3, 1);
        if (OI_SUCCESS(s)) s = OI_L2CAP_SetErtmFlag(ch->cid, 0);
    } else {
        s = OI_L2CAP_ConfigureChannelMode(ch, 0, 0);
    }
    OI_DBGPRINT(M, "CL registering service ID %d with priority %d and cid 0x%4x", c.serviceId, c.priority,
                ch->cid);
    L2CAP_TX_QUEUE* queue = nullptr;
    if (OI_SUCCESS(s)) {
        // Only the real-time pipe is watched for stalls (the queue's 30 s send time-out).
        s = BT_L2CAP_Queue_Register(ch->cid, depth, c.priority,
                                    c.priority == CL_RESERVED_PRIORITY ? CL_QueueStalled : nullptr, &queue,
                                    L2CAP_NO_LATENCY);
    }
    if (!OI_SUCCESS(s)) {
        // The channel is already allocated here, and the record does not point to it yet, so
        // nothing else would free it.
        OI_ChanMan_FreeChannel(ch);
        return s;
    }
    ch->txQueue = queue;
    OI_L2CAP_ResizeRxBuffer(connection);
    c.l2capChannel = ch;
    c.l2capCid = ch->cid;
    return OI_OK;
}

// The channel is made locally before the PDU goes out because the PDU must carry its CID. The
// record then has a channel but pipe ID 0 until the peer's accept arrives; that combination means
// the pipe is still being opened.
void sendCreateChannels(OI_HCI_CONNECTION* connection, CLPeer* p, OI_UINT16 count, const OI_UINT32* ids) {
    OI_DBGPRINT(M, "Sending create channel for %d service to %p", count, connection);
    for (OI_UINT16 i = 0; i < count; ++i) {
        CLChannel* c = channelById(p, ids[i]);
        // A record that already has a channel is skipped, so asking again for the same ID does not
        // open a second one.
        if (!c || c->l2capChannel) continue;
        OI_STATUS s = createL2CAPChannel(connection, p, *c, false);
        if (!OI_SUCCESS(s)) {
            OI_LOG_ERROR(M, s, "Failed to create channel : %!", s);
            continue;
        }
        OI_BYTE pdu[6] = {CL_OP_CREATE_CHANNEL, 4, 0, 0, 0, 0};
        CL_Put16(pdu + 2, c->l2capCid);
        CL_Put16(pdu + 4, static_cast<OI_UINT16>(c->serviceId));
        OI_DBGPRINT(M, "Sending create channel 0x%4x for service %d to %p", c->l2capCid, c->serviceId,
                    connection);
        send(connection, pdu, sizeof pdu);
    }
}

// Picks up what had to wait for encryption. The master offers the services it held back and opens
// the channels it delayed; the slave sends the IDs it had matched but not answered.
void resumeAfterEncryption(CLPeer* p) {
    OI_HCI_CONNECTION* connection = p->connection;
    const bool master = CL_IsMaster(connection);
    if (master) {
        // While the version exchange is open the services list has not gone out. CL_SendServices
        // will run later and, on a link that is encrypted by then, includes the encrypted services
        // itself.
        if (p->masterPendingVersion) return;
        // Offered once per peer record. Without this flag, another encryption change or a list
        // already sent over the encrypted link would lead to the same services being announced
        // again.
        if (!p->encryptedResumed) {
            for (OI_UINT16 i = 0; i < g.nbServices; ++i) {
                const CLLocalService& s = g.services[i];
                if (s.requiresEncryption && !s.unpublishing) sendServiceAdded(connection, s);
            }
        }
    }
    p->encryptedResumed = 1;
    OI_UINT32 ids[CL_MAX_SERVICES];
    OI_UINT16 n = 0;
    for (OI_UINT32 i = 0; i < p->channelCount && n < CL_MAX_SERVICES; ++i) {
        CLChannel& c = p->channels[i];
        if (!c.pendingEncryption) continue;
        // Cleared before sending, so a second encryption event finds nothing left to resume.
        c.pendingEncryption = 0;
        ids[n++] = c.serviceId;
    }
    if (master) {
        sendCreateChannels(connection, p, n, ids);
    } else {
        sendCommonServices(connection, n, ids);
    }
}

// ---- PDUs in -------------------------------------------------------------------------------

// Opcode 1 on the slave. A repeated list replaces the peer's channels: their pipes close first.
void handleServices(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    if (CL_IsMaster(connection)) {
        OI_DBGPRINT(M, "Received remote services from a slave !");
        return CL_SendSignallingError(connection, CL_ERROR_BAD_PEER);
    }
    if (!g.slaveEnabled) {
        OI_DBGPRINT(M,
                    "Received remote services from a peer, but we're not supposed to have any services, so "
                    "ignoring !");
        return;
    }
    // The slave learns of a peer here: CL_PeerConnected makes records for the master side, so the
    // first services list is what creates one for a slave.
    if (CL_FindPeer(connection) < 0 && CL_AddPeer(connection) < 0)
        return CL_SendSignallingError(connection, CL_ERROR_BAD_PEER);
    CLPeer* p = CL_PeerOf(connection);
    p->active = 1;
    if (length <= 3) {
        OI_DBGPRINT(M, "No services from remote peer.");
        return;
    }
    OI_UINT32 count = payload[0];
    if (count > CL_MAX_SERVICES) {
        OI_DBGPRINT(M, "Too many services, capping to %d", CL_MAX_SERVICES);
        count = CL_MAX_SERVICES;
    }
    OI_DBGPRINT(M, "Received %d remote services from the remote master %p !", count, connection);
    // The old pipes are closed while their records still carry the names needed to find their
    // services. Replacing the array first would lose both the channels and the notifications.
    closeAllChannels(p);
    p->channels = static_cast<CLChannel*>(OI_Calloc(sizeof(CLChannel) * count));
    if (!p->channels) return CL_SendSignallingError(connection, CL_ERROR_NO_MEMORY);
    OI_UINT32 parsed = 0;
    OI_UINT16 offset = 1;
    // The count byte is only an upper bound; the loop also ends when the bytes run out. The record
    // count on the peer stays 0 until parsing is over, so a half-filled array is not visible.
    while (parsed < count && offset < length) {
        if (length - offset < 5) {
            OI_DBGPRINT(M, "Not enough data to get header");
            break;
        }
        const OI_UINT8 entryLength = payload[offset];
        const OI_UINT16 id = CL_Get16(payload + offset + 1);
        const OI_UINT8 type = payload[offset + 3];
        const OI_UINT8 nameLength = payload[offset + 4];
        // Entry length excludes its own byte, hence the extra 1. This check and the next one
        // together keep the name and the flags inside the payload.
        if (entryLength > length - offset - 1) {
            OI_DBGPRINT(M, "Service size is larger than total data size !!");
            break;
        }
        if (entryLength < nameLength + 4) {
            OI_DBGPRINT(M, "Size mismatch (%d > %d || %d)", nameLength + 4, entryLength, nameLength);
            break;
        }
        // The flags byte is optional. For a 3-byte name, an entry length of 7 has no flags and 8
        // has them; the offset then advances by 9, counting the entry length byte.
        const bool hasFlags = entryLength >= nameLength + 5;
        const OI_UINT8 flags = hasFlags ? payload[offset + 5 + nameLength] : 0;
        CLChannel& c = p->channels[parsed++];
        // The copy is cut to the record's buffer, but the length stored next is the one received.
        // An over-long name is thus recorded under its ID and matches no local service.
        std::memcpy(c.name, payload + offset + 5, nameLength < CL_MAX_NAME ? nameLength : CL_MAX_NAME);
        c.nameLength = nameLength;
        c.serviceType = type;
        c.serviceId = id;
        c.localState = c.remoteState = CL_SERVICE_STATE_READY;
        c.useErtm = flags & 1;
        c.useFcs = (flags >> 1) & 1;
        offset = static_cast<OI_UINT16>(offset + 5 + nameLength + (hasFlags ? 1 : 0));
    }
    // Only what was parsed stands.
    p->channelCount = parsed;
    if (parsed < count) OI_LOG_ERROR_TEXT(M, "Number of services don't match.");

    OI_UINT32 answer[CL_MAX_SERVICES];
    OI_UINT16 n = 0;
    bool pairingNeeded = false;
    const bool encrypted = CL_IsEncrypted(connection);
    for (OI_UINT32 i = 0; i < parsed; ++i) {
        CLChannel& c = p->channels[i];
        for (OI_UINT16 si = 0; si < g.nbServices; ++si) {
            CLLocalService& s = g.services[si];
            OI_DBGPRINT(M, "Matching remote service %@ of len %d, type %d and ID %d with local service ID %d",
                        c.name, c.nameLength < CL_MAX_NAME ? c.nameLength : CL_MAX_NAME, c.nameLength,
                        c.serviceType, c.serviceId, s.serviceId);
            if (s.unpublishing || !slaveMatch(c, s)) continue;
            // The priority is local: the PDU does not carry it, and each end takes it from its own
            // service. It has to be set before a channel is created, as it chooses the queue depth
            // and flush time-out.
            c.priority = s.priority;
            // The slave takes any master, so no pipe of it opens on an unencrypted link.
            if (encrypted) {
                OI_DBGPRINT(M, "Match found - returning service");
                answer[n++] = c.serviceId;
            } else {
                OI_DBGPRINT(M, "Match found but requires encryption");
                c.pendingEncryption = 1;
                pairingNeeded = true;
            }
            // Stops at the first matching service, so each parsed record adds at most one ID to
            // the answer and the array cannot overflow.
            break;
        }
    }
    // Matched IDs wait in pendingEncryption whether or not pairing is started here. A freshly made
    // record has no features noted, so until the peer reports CL_FEATURE_BASE it is asked to pair
    // even without on-demand pairing.
    if (pairingNeeded && (g.pairOnDemand || !(p->supportedFeatures & CL_FEATURE_BASE))) startPairingOnce(p);
    if (n) sendCommonServices(connection, n, answer);
}

// Opcode 2 on the master.
void handleCommonServices(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    CLPeer* p = CL_PeerOf(connection);
    if (!CL_IsMaster(connection) || !p) return CL_SendSignallingError(connection, CL_ERROR_BAD_PEER);
    p->active = 1;
    if (length <= 2) {
        OI_DBGPRINT(M, "No services from remote peer.");
        return;
    }
    OI_UINT32 count = payload[0];
    // The payload should be the count byte plus two bytes per ID, so 3 IDs make 7 bytes. A
    // mismatch is only logged, because the loop below stops at the real end of the payload.
    if (length != 2 * count + 1)
        OI_LOG_ERROR_TEXT(M, "Service size mismatch, capping to %d", CL_MAX_SERVICES);
    if (count > CL_MAX_SERVICES) {
        OI_DBGPRINT(M, "Too many services, capping to %d", CL_MAX_SERVICES);
        count = CL_MAX_SERVICES;
    }
    // Room for the whole answer is made up front, so the references taken inside the loop are not
    // moved by a later growth.
    if (!growChannels(p, count)) {
        CL_RemovePeer(connection);
        return;
    }
    OI_UINT32 open[CL_MAX_SERVICES];
    OI_UINT16 nOpen = 0;
    bool encryptionNeeded = false;
    const bool encrypted = CL_IsEncrypted(connection);
    OI_UINT16 offset = 1;
    for (OI_UINT32 i = 0; i < count; ++i, offset = static_cast<OI_UINT16>(offset + 2)) {
        if (length - offset < 2) {
            OI_LOG_ERROR_TEXT(M, "Size mismatch");
            break;
        }
        const OI_UINT16 id = CL_Get16(payload + offset);
        const CLLocalService* s = serviceById(id);
        // An ID may be unknown because the service went away after it was offered. Such an ID is
        // skipped and the rest of the answer still counts.
        if (!s || s->unpublishing) continue;
        // A peer asking twice for one service gets one channel; the table holds 24.
        if (channelById(p, id)) {
            OI_DBGPRINT(M, "Already have this service ID for this peer !");
            continue;
        }
        if (p->channelCount >= CL_MAX_SERVICES) break;
        CLChannel& c = p->channels[p->channelCount++];
        fillChannelFromService(c, *s);
        if (s->requiresEncryption) encryptionNeeded = true;
        if (!encryptionNeeded || (encrypted && !LE_Security_LinkIsPairing(connection))) {
            c.pendingEncryption = 0;
            open[nOpen++] = c.serviceId;
        } else {
            c.pendingEncryption = 1;
            OI_LOG_ERROR_TEXT(
                M, "We require encryption on a common service - delaying connection to this service.");
        }
    }
    if (encryptionNeeded && !encrypted && (!(p->supportedFeatures & CL_FEATURE_BASE) || g.pairOnDemand))
        startPairingOnce(p);
    // The open list was gathered first, so the records are complete by the time channels are
    // created from them.
    sendCreateChannels(connection, p, nOpen, open);
}

// Opcode 3 on the slave.
void handleCreateChannel(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    if (length < 4) return CL_SendSignallingError(connection, CL_ERROR_TOO_SHORT);
    const OI_UINT16 remoteCid = CL_Get16(payload);
    const OI_UINT16 id = CL_Get16(payload + 2);
    OI_DBGPRINT(M, "Received create channel for service %d, CID = %d from %p !", id, remoteCid, connection);
    CLPeer* p = CL_PeerOf(connection);
    if (CL_IsMaster(connection) || !p) return sendAccept(connection, CL_ACCEPT_BAD_PEER, id, 0, nullptr);
    CLChannel* c = channelById(p, id);
    const CLLocalService* s = c ? matchingService(*c, false) : nullptr;
    // Unknown IDs, IDs with no local partner and services on their way out all get the same
    // refusal.
    if (!s || s->unpublishing) return sendAccept(connection, CL_ACCEPT_NO_SERVICE, id, 0, nullptr);
    // Checked here again for any service, so a master that skips the common-services step still
    // gets no pipe on an unencrypted link.
    if (!CL_IsEncrypted(connection))
        return sendAccept(connection, CL_ACCEPT_NEEDS_ENCRYPTION, id, 0, nullptr);
    // A second create for an open pipe leaves the first one alone.
    if (c->l2capChannel) return sendAccept(connection, CL_ACCEPT_NO_CHANNEL, id, 0, nullptr);
    if (!OI_SUCCESS(createL2CAPChannel(connection, p, *c, true)))
        return sendAccept(connection, CL_ACCEPT_NO_CHANNEL, id, 0, nullptr);
    // Set before the accept goes out and before the service is told, since the service may write
    // from inside its opened callback and the data needs the peer's CID.
    c->l2capChannel->conn->remoteCid = remoteCid;
    OI_DBGPRINT(M, "Sending accept channel 0x%x(%d) / 0x%x(%d) for service %d to %p", remoteCid, remoteCid,
                c->l2capCid, c->l2capCid, id, connection);
    OI_STATUS sent = OI_OK;
    sendAccept(connection, CL_ACCEPT_OK, id, c->l2capCid, &sent);
    if (!OI_SUCCESS(sent)) {
        // The peer did not get the accept, so it cannot use the channel. The record itself stays,
        // ready for another create.
        releaseL2cap(p, *c);
        return;
    }
    // The pipe ID is assigned only after the accept was sent. A non-zero pipeId therefore means
    // that the service is due an opened call now and a closed call later.
    c->pipeId = c->l2capCid;
    if (s->callbacks.pipeOpened)
        s->callbacks.pipeOpened(connection, c->pipeId, s->name, s->nameLength, s->serviceType, s->priority);
}

// Opcode 4 on the master.
void handleAcceptChannel(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    CLPeer* p = CL_PeerOf(connection);
    if (!p) {
        OI_LOG_ERROR_TEXT(M, "Unknown peer.");
        return;
    }
    if (!CL_IsMaster(connection)) return CL_SendSignallingError(connection, CL_ERROR_BAD_PEER);
    if (length <= 4) return CL_SendSignallingError(connection, CL_ERROR_TOO_SHORT);
    const OI_UINT8 status = payload[0];
    const OI_UINT16 id = CL_Get16(payload + 1);
    const OI_UINT16 remoteCid = CL_Get16(payload + 3);
    CLChannel* c = channelById(p, id);
    // Ignores an accept for a record that was never given a channel, or whose channel L2CAP has
    // freed in the meantime.
    if (!c || !liveL2cap(p, *c)) return;
    // An accept for a pipe already open changes nothing.
    if (c->pipeId) return;
    if (status != CL_ACCEPT_OK) {
        // A refusal frees the channel and keeps the record without one. No closed call is made,
        // because the service was never told that a pipe had opened.
        releaseL2cap(p, *c);
        return;
    }
    c->l2capChannel->conn->remoteCid = remoteCid;
    c->l2capChannel->conn->state = L2CAP_STATE_OPEN;
    // From here on the master treats the channel as an open pipe; this also makes the check above
    // ignore a repeated accept.
    c->pipeId = c->l2capCid;
    const CLLocalService* s = matchingService(*c, true);
    if (s && s->callbacks.pipeOpened)
        s->callbacks.pipeOpened(connection, c->pipeId, s->name, s->nameLength, s->serviceType, s->priority);
}

// Opcode 5 on the slave.
void handleServiceAdded(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    CLPeer* p = CL_PeerOf(connection);
    if (!p || CL_IsMaster(connection)) return CL_SendSignallingError(connection, CL_ERROR_BAD_PEER);
    if (length <= 4) return CL_SendSignallingError(connection, CL_ERROR_TOO_SHORT);
    const OI_UINT16 id = CL_Get16(payload);
    const OI_UINT8 type = payload[2];
    const OI_UINT8 nameLength = payload[3];
    // The four fixed bytes are the ID, the type and the name length. An empty name, or one that
    // would run past the payload, is dropped without an answer.
    if (nameLength == 0 || nameLength > length - 4) {
        OI_LOG_ERROR_TEXT(M, "Service name length (%d) doesn't match data size (%d).", nameLength, length);
        return;
    }
    // The flags byte follows the name when there is one. With a 5-byte name, a 10-byte payload has
    // it at index 9, while a 9-byte payload has none and both flags count as 0.
    const OI_UINT8 flags = length > 4 + nameLength ? payload[4 + nameLength] : 0;
    OI_DBGPRINT(M, "Received service added on lm 0x%4x with service ID %d, eRTM %d", connection->lmHandle, id,
                flags & 1);
    if (channelById(p, id)) {
        OI_DBGPRINT(M, "Already have this service ID for this peer !");
        return;
    }
    for (OI_UINT32 i = 0; i < p->channelCount; ++i) {
        const CLChannel& c = p->channels[i];
        // Both types come from the master here, so they are compared directly, without turning
        // them round.
        if (c.serviceType == type && namesEqual(c.name, c.nameLength, payload + 4, nameLength)) {
            OI_DBGPRINT(M, "Already have this service name for this peer !");
            return;
        }
    }
    // Service-added PDUs would otherwise grow the table without bound.
    if (p->channelCount >= CL_MAX_SERVICES) {
        OI_LOG_ERROR_TEXT(M, "Too many services, capping to %d", CL_MAX_SERVICES);
        return;
    }
    if (!growChannels(p, 1)) return CL_SendSignallingError(connection, CL_ERROR_NO_MEMORY);
    CLChannel& c = p->channels[p->channelCount++];
    std::memcpy(c.name, payload + 4, nameLength < CL_MAX_NAME ? nameLength : CL_MAX_NAME);
    c.nameLength = nameLength;
    c.serviceType = type;
    c.serviceId = id;
    c.localState = c.remoteState = CL_SERVICE_STATE_READY;
    c.useErtm = flags & 1;
    c.useFcs = (flags >> 1) & 1;
    const CLLocalService* s = matchingService(c, false);
    // The record is kept even when nothing matches. If a matching service is registered later,
    // CL_RegisterService finds this record and answers the master then.
    if (!s || s->unpublishing) return;
    c.priority = s->priority;
    if (!CL_IsEncrypted(connection)) {
        c.pendingEncryption = 1;
        if (g.pairOnDemand || !(p->supportedFeatures & CL_FEATURE_BASE)) startPairingOnce(p);
        return;
    }
    // On an encrypted link the answer goes out at once as a common-services PDU with a single ID,
    // and the master follows it with a create.
    const OI_UINT32 one = id;
    sendCommonServices(connection, 1, &one);
}

// Opcode 6, either side.
void handleServiceRemoved(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    CLPeer* p = CL_PeerOf(connection);
    if (!p) {
        OI_LOG_ERROR_TEXT(M, "Service removed error: Invalid peer");
        return CL_SendSignallingError(connection, CL_ERROR_BAD_PEER);
    }
    if (length < 2) {
        OI_LOG_ERROR_TEXT(M, "Service removed error  Invalid peer");
        return CL_SendSignallingError(connection, CL_ERROR_TOO_SHORT);
    }
    const OI_UINT16 id = CL_Get16(payload);
    CLChannel* c = channelById(p, id);
    if (!c) {
        OI_LOG_ERROR_TEXT(M, "Got a remove request but can't find a service to remove.");
        return sendRemoveConfirm(connection, id, CL_ACCEPT_NO_SERVICE);
    }
    const OI_UINT32 index = static_cast<OI_UINT32>(c - p->channels);
    OI_DBGPRINT(M,
                "Received service removed on peerID %d, channelID %d, serviceID %d, ServiceState [local %s, "
                "remote %s], "
                "channel 0x%x",
                peerIndexOf(p), index, id, CL_ServiceStateName(c->localState),
                CL_ServiceStateName(c->remoteState), c->l2capCid);
    // Each end's wish to remove is tracked on its own. When both are marked, the two removals have
    // crossed, and the slave's confirm handler uses that to tell this case from a simple one.
    c->remoteState = CL_SERVICE_STATE_REMOVE_START;
    const bool master = CL_IsMaster(connection);
    if (c->l2capChannel) {
        const CLLocalService* s = matchingService(*c, master);
        if (!s) return sendRemoveConfirm(connection, id, CL_ACCEPT_NO_SERVICE);
        if (s->unpublishing && !master) return;
        // Losing the reserved pipe also lifts the forced use of the classic transport that
        // registration had asked for.
        if (c->priority == CL_RESERVED_PRIORITY) {
            p->reservedPriorityPipe = 0;
            setForceClassic(connection, 0);
        }
        // Both are saved before the release: releaseL2cap zeroes the pipe ID, and removeChannelAt
        // may put another record where this pointer leads.
        const OI_UINT16 pipe = c->pipeId;
        const auto closed = s->callbacks.pipeClosed;
        if (c->localState == CL_SERVICE_STATE_REMOVE_START) {
            OI_DBGPRINT(
                M,
                "Initiated service removal, but received service removed, delay channel removal until remove "
                "cfm is received");
            // The channel goes now but the record stays, because the confirm for our own removal
            // will look it up by ID.
            releaseL2cap(p, *c);
        } else {
            releaseL2cap(p, *c);
            removeChannelAt(p, index);
        }
        // The service is called after the record has been dealt with, so it sees the pipe as
        // already gone. A channel that never got its accept has pipe ID 0 and is not reported.
        if (closed && pipe) closed(pipe);
    } else {
        if (c->localState == CL_SERVICE_STATE_REMOVE_START) {
            OI_DBGPRINT(
                M,
                "Initiated service removal, but received service removed, delay channel removal until remove "
                "cfm is received");
        } else {
            removeChannelAt(p, index);
        }
    }
    // The confirm is sent before the purge, so the peer can finish its side even if the local
    // service disappears in the next step.
    sendRemoveConfirm(connection, id, 0);
    purgeUnpublishedServices();
}

// Opcode 7, either side.
void handleServiceRemoveConfirm(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    CLPeer* p = CL_PeerOf(connection);
    if (!p || length < 3) return;
    const bool master = CL_IsMaster(connection);
    const OI_UINT16 id = CL_Get16(payload);
    OI_DBGPRINT(M, "%s received service remove confirmation for id %d", master ? "Master" : "Slave", id);
    OI_BYTE nameCopy[CL_MAX_NAME];
    OI_UINT8 copyLength = 0;
    OI_UINT32 copyType = 0;
    bool haveCopy = false;
    // The name and type are copied before the record may be removed. The slave needs them below,
    // because the ID belongs to the master's numbering and does not identify a local service.
    if (CLChannel* c = channelById(p, id)) {
        OI_DBGPRINT(M, "Removal confirmed and local service exists, removing while in state %s ",
                    CL_ServiceStateName(c->localState));
        copyLength = static_cast<OI_UINT8>(c->nameLength < CL_MAX_NAME ? c->nameLength : CL_MAX_NAME);
        std::memcpy(nameCopy, c->name, copyLength);
        copyType = c->serviceType;
        haveCopy = true;
        const OI_UINT32 index = static_cast<OI_UINT32>(c - p->channels);
        // The master is done with the record once the peer confirms. The slave drops it only when
        // the master was removing the service too; otherwise the master still offers it and the
        // record returns to ready.
        if (master || (c->localState == CL_SERVICE_STATE_REMOVE_START &&
                       c->remoteState == CL_SERVICE_STATE_REMOVE_START)) {
            releaseL2cap(p, *c);
            removeChannelAt(p, index);
        } else {
            OI_DBGPRINT(M, "Slave resetting service-state for id %d, channel %d", id, index);
            c->localState = c->remoteState = CL_SERVICE_STATE_READY;
        }
    }
    if (master) {
        // The master announced the removal to its peers, so the service may go only after the last
        // one has confirmed. With two peers holding the ID, the first confirm stops here and the
        // second one goes on.
        for (OI_UINT16 pi = 0; pi < g.nbPeers; ++pi)
            if (channelById(g.peers[pi], id)) {
                OI_DBGPRINT(M, "Master waiting for more");
                return;
            }
    }
    OI_INT found = -1;
    for (OI_UINT16 i = 0; i < g.nbServices && found < 0; ++i) {
        const CLLocalService& s = g.services[i];
        // The master looks up its own ID. The slave searches by name and by the type turned round,
        // as in slaveMatch.
        if (master) {
            if (s.serviceId == id) found = i;
        } else if (haveCopy && s.serviceType == complementary(copyType) &&
                   namesEqual(reinterpret_cast<const char*>(nameCopy), copyLength, s.name, s.nameLength)) {
            found = i;
        }
    }
    // A confirm may also arrive for a service that purgeUnpublishedServices has finished already,
    // so not finding one is an expected outcome and nothing is undone.
    if (found < 0 || !g.services[found].unpublishing) {
        OI_LOG_ERROR_TEXT(M, "Got an unregister for something not being unregistered...");
        return;
    }
    // On the slave the channel record stays (reset to ready above): the master may offer the
    // service again, so it cannot keep the service from going.
    CLLocalService& s = g.services[found];
    OI_DBGPRINT(M, "Found matching services, unregistering serviceID %d, unregisterCb %p", s.serviceId,
                reinterpret_cast<void*>(s.callbacks.unregistered));
    const OI_UINT8 length8 = s.nameLength;
    std::memcpy(nameCopy, s.name, length8);
    finishUnregistration(static_cast<OI_UINT16>(found), nameCopy, length8);
}

// Opcode 8, either side.
void handleSignallingError(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    const OI_UINT8 code = length ? payload[0] : 0;
    OI_LOG_ERROR_TEXT(M, "Signaling error %d", code);
    CLPeer* p = CL_PeerOf(connection);
    // A peer that does not know the version PDU answers it with an error. Taking that as the reply
    // keeps the master from waiting for ever: it clears the wait and sends its services without a
    // version from the peer.
    if (p && !p->active && p->masterPendingVersion && CL_IsMaster(connection)) {
        OI_DBGPRINT(
            M,
            "Received an Error response from the other side, we're not rxOK yet, and we're master, and we're "
            "pending version, this is a response for version msg");
        p->masterPendingVersion = 0;
        CL_SendServices(connection);
        CL_SendVersionInfo(connection);
        return;
    }
    CL_ReportError(2235, code);
}

// Frees the fixed channel for the next PDU and feeds it from the pending list. The same function
// is called by hand in CL_PeerDisconnected when a link takes its unfinished write with it.
void fixedChannelWriteComplete(OI_UINT16 cid, void*, OI_UINT16, OI_STATUS) {
    if (cid != CL_CID) return;
    g.queueBusy = FALSE;
    g.inFlight = nullptr;
    if (!g.pending) return;
    // One pass can send several PDUs: a write that completes at once leaves the channel free, so
    // the loop goes on. It ends when a write stays pending, which sets queueBusy, or when the list
    // is empty.
    while (!g.queueBusy) {
        auto* item = static_cast<CLPendingPdu*>(OI_SList_RemoveHead(g.pending, FALSE));
        if (!item) return;
        // The hook was saved when the PDU was queued and is lent to CL_SendPdu for this one call.
        // It is cleared right after, so that it does not stick to an unrelated PDU.
        g.nextHook = item->hook;
        OI_STATUS s = CL_SendPdu(item->connection, item->bytes, item->length, TRUE);
        g.nextHook = nullptr;
        // Only the record is freed here; its bytes went to CL_SendPdu, which frees them in each
        // case.
        OI_Free(item);
        if (!OI_SUCCESS(s)) {
            CL_ReportError(719, s);
            OI_LOG_ERROR(M, s, "Not able to send message %!.", s);
        }
    }
}

// A new link's reassembly buffer starts small: it grows to the fixed channel's MTU at once,
// before the peer's first services list can arrive.
void leConnected(const OI_UINT8*, OI_HCI_CONNECTION* connection, OI_STATUS status) {
    if (status == OI_OK && connection) OI_L2CAP_ResizeRxBuffer(connection);
}

void encryptionChanged(OI_HCI_CONNECTION* connection, OI_STATUS status, OI_BOOL encrypted, void*) {
    if (status != OI_OK || !encrypted) return;
    // During pairing the link can be encrypted before pairing has ended. Resuming is left to
    // pairingComplete then, so whichever of the two events comes last does the work.
    if (LE_Security_LinkIsPairing(connection)) {
        OI_DBGPRINT(M, "Got encrypted but pairing is still in progress, waiting for pairing completion");
        return;
    }
    if (CLPeer* p = CL_PeerOf(connection)) resumeAfterEncryption(p);
}

void pairingComplete(const OI_UINT8* address, const OI_UINT8*, OI_STATUS status, void*) {
    if (status != OI_OK || !address) return;
    OI_HCI_CONNECTION* connection = OI_HCI_LeConnectionFromAddr(address);
    // If encryption is not on yet when pairing ends, nothing is lost: encryptionChanged will
    // resume the peer when it comes.
    if (!connection || !CL_IsEncrypted(connection)) return;
    if (CLPeer* p = CL_PeerOf(connection)) resumeAfterEncryption(p);
}

const LE_GAP_CALLBACKS kGapCallbacks = {leConnected, CL_PeerDisconnected, nullptr, nullptr, nullptr};
const LE_SECURITY_CALLBACKS kSecurityCallbacks = {encryptionChanged, pairingComplete, nullptr};
const LE_COMPANION_HOOKS kCompanionHooks = {CL_PeerHasVersion};

void computeLocalFeatures() {
    g.localFeatures = CL_FEATURE_BASE;
    if (OI_DEVMGR_LocalSupportsSecureConnections()) g.localFeatures |= CL_FEATURE_LE_SECURE_CONNECTIONS;
    if (BT_VSC_GetChipsetId() < 2000) g.localFeatures |= CL_FEATURE_VENDOR_CONTROLLER;
}

}  // namespace

// ---- Shared with the time half ------------------------------------------------------------

CLState& CL_State(void) {
    return g;
}

CLPeer* CL_PeerOf(OI_HCI_CONNECTION* connection) {
    const OI_INT i = CL_FindPeer(connection);
    return i < 0 ? nullptr : g.peers[i];
}

// Reports a refused PDU to the peer. It works for a link without a peer record too, because
// sending needs only a valid connection.
void CL_SendSignallingError(OI_HCI_CONNECTION* connection, OI_UINT8 code) {
    const OI_BYTE pdu[3] = {CL_OP_SIGNALLING_ERROR, 1, code};
    send(connection, pdu, sizeof pdu);
}

void CL_ReportError(OI_UINT32 where, OI_STATUS status) {
    if (g.ts.errorReport) g.ts.errorReport(OI_MODULE_CL, where, status);
}

void CL_RateLimitedCapture(void) {
    const OI_UINT64 now = OI_Time_NowMs();
    // The flag lets the first capture through whatever the clock says. Later ones pass once
    // CL_CAPTURE_INTERVAL_MS has gone by since the last one taken.
    if (g.repeatCaptured && now - g.lastRepeatCaptureMs < CL_CAPTURE_INTERVAL_MS) return;
    g.repeatCaptured = TRUE;
    g.lastRepeatCaptureMs = now;
    OI_AssertCapture();
}

// Every local service that may go now; what does not fit one PDU (a one-byte length) follows
// as service-added PDUs.
void CL_SendServices(OI_HCI_CONNECTION* connection) {
    OI_DBGPRINT(M, "Sending %d services to %p", g.nbServices, connection);
    const bool encrypted = CL_IsEncrypted(connection);
    OI_BYTE pdu[2 + 255];
    // Starts behind the opcode, length and count bytes, which are filled in once the entries are
    // known.
    OI_UINT16 size = 3;
    OI_UINT8 count = 0;
    const CLLocalService* overflow[CL_MAX_SERVICES];
    OI_UINT16 nOverflow = 0;
    for (OI_UINT16 i = 0; i < g.nbServices; ++i) {
        const CLLocalService& s = g.services[i];
        if (s.unpublishing) continue;
        if (s.requiresEncryption && !encrypted) {
            OI_DBGPRINT(M, "Skipping service %?s since it requires encryption", s.name,
                        static_cast<int>(s.nameLength));
            continue;
        }
        // The length byte counts from the count byte onwards, hence the minus 2. At size 240 a
        // 16-byte entry gives 254 and fits, while a 20-byte one gives 258 and is put off. A
        // shorter service further on may still go into the list.
        if (size - 2 + entrySize(s) > 255) {
            overflow[nOverflow++] = &s;
            continue;
        }
        OI_BYTE* e = pdu + size;
        e[0] = static_cast<OI_BYTE>(s.nameLength + 5);
        CL_Put16(e + 1, s.serviceId);
        e[3] = static_cast<OI_BYTE>(s.serviceType);
        e[4] = s.nameLength;
        std::memcpy(e + 5, s.name, s.nameLength);
        e[5 + s.nameLength] = static_cast<OI_BYTE>((s.useErtm ? 1 : 0) | (s.useFcs ? 2 : 0));
        size = static_cast<OI_UINT16>(size + entrySize(s));
        ++count;
    }
    // On an encrypted link nothing was held back, so the peer is marked as resumed. Otherwise the
    // next encryption event would announce the encrypted services a second time.
    if (encrypted)
        if (CLPeer* p = CL_PeerOf(connection)) p->encryptedResumed = 1;
    if (count == 0) return;
    pdu[0] = CL_OP_SERVICES;
    pdu[1] = static_cast<OI_BYTE>(size - 2);
    pdu[2] = count;
    send(connection, pdu, size);
    // Sent after the list, because a slave that receives a services list throws away the records
    // it had, including those made by earlier service-added PDUs.
    for (OI_UINT16 i = 0; i < nOverflow; ++i) sendServiceAdded(connection, *overflow[i]);
}

// ---- Public --------------------------------------------------------------------------------

const char* CL_ServiceStateName(OI_UINT32 state) {
    static const char* const kNames[] = {"BT_CL_SERVICE_STATE_IDLE", "BT_CL_SERVICE_STATE_READY",
                                         "BT_CL_SERVICE_STATE_REMOVE_START"};
    return state < 3 ? kNames[state] : "unknown CL service state";
}

void CL_SetTransportSwitch(const CL_TS_HOOKS* hooks) {
    // The table is copied, so the caller's need not outlive the call; null clears the hooks.
    // CL_Shutdown leaves them in place, so they can be set once and survive a restart.
    g.ts = hooks ? *hooks : CL_TS_HOOKS{};
}

OI_STATUS CL_Init(OI_BOOL slaveEnabled, OI_BOOL pairOnDemand) {
    // A second call changes nothing, not even the two flags. Each failure further on undoes the
    // steps before it, so CL_Init can be called again afterwards.
    if (g.initialised) return OI_STATUS_ALREADY_REGISTERED;
    g.slaveEnabled = slaveEnabled;
    g.pairOnDemand = pairOnDemand;
    OI_STATUS s = LE_GAP_RegisterCallbacks(&kGapCallbacks);
    if (s != OI_OK) {
        OI_LOG_ERROR(M, s, "Failed to register LE GAP");
        return s;
    }
    s = OI_ChanMan_AllocateFixedChannel(CL_CID, 2, 16, 8, &g.fixedChannel, CL_ReceivePdu);
    if (s != OI_OK) {
        OI_LOG_ERROR(M, s, "Failed to register L2CAP fixed channel");
        LE_GAP_UnregisterCallbacks(&kGapCallbacks);
        g.fixedChannel = nullptr;
        return s;
    }
    // The largest PDU: links made from now on reassemble it whole.
    if (OI_L2CAP_FIXED_CHANNEL_INFO* info = OI_L2CAP_GetFixedChannelInfo(g.fixedChannel))
        info->mtu = CL_FIXED_MTU;
    g.queueBusy = FALSE;
    // Built before the security callbacks are registered, because those can lead to PDUs that have
    // to be queued.
    g.pending = OI_SList_Create(copyPending, freePending);
    s = g.pending ? LE_Security_RegisterCallbacks(&kSecurityCallbacks) : OI_STATUS_OUT_OF_MEMORY;
    if (s != OI_OK) {
        OI_LOG_ERROR(M, s, "Failed to register CL security.");
        OI_AssertCapture();
        OI_SList_Destroy(g.pending);
        g.pending = nullptr;
        OI_ChanMan_FreeChannel(g.fixedChannel);
        g.fixedChannel = nullptr;
        LE_GAP_UnregisterCallbacks(&kGapCallbacks);
        return s;
    }
    g.localVersionFlag = 1;
    computeLocalFeatures();
    LE_Companion_Register(&kCompanionHooks);
    OI_Seam_SetDump(OI_DUMP_CL, CL_DumpState);
    g.initialised = TRUE;
    return OI_OK;
}

void CL_Shutdown(void) {
    if (!g.initialised) return;
    // The hooks and callbacks go first, so that nothing calls in while the tables below are being
    // freed. Services get neither pipe-closed nor unregistered calls from a shutdown.
    OI_Seam_SetDump(OI_DUMP_CL, nullptr);
    LE_Companion_Register(nullptr);
    LE_Security_UnregisterCallbacks(&kSecurityCallbacks);
    LE_GAP_UnregisterCallbacks(&kGapCallbacks);
    for (OI_UINT16 i = 0; i < g.nbPeers; ++i) {
        freePeerRecord(g.peers[i]);
        g.peers[i] = nullptr;
    }
    g.nbPeers = 0;
    for (OI_UINT16 i = 0; i < g.nbServices; ++i) OI_Free(g.services[i].name);
    for (CLLocalService& s : g.services) s = CLLocalService{};
    g.nbServices = 0;
    OI_SList_Destroy(g.pending);
    g.pending = nullptr;
    if (g.fixedChannel) {
        // The marker is dropped before the channel is freed, so no hook stays attached to it.
        g.fixedChannel->nextCompletionMarker = nullptr;
        OI_ChanMan_FreeChannel(g.fixedChannel);
    }
    g.fixedChannel = nullptr;
    g.queueBusy = FALSE;
    g.inFlight = nullptr;
    g.initialised = FALSE;
}

OI_BOOL CL_IsInitialised(void) {
    return g.initialised;
}

OI_STATUS CL_RegisterService(const OI_BYTE* name, OI_UINT8 nameLength, OI_UINT32 serviceType,
                             OI_UINT8 priority, OI_BOOL requiresEncryption,
                             const CL_SERVICE_CALLBACKS* callbacks) {
    if (!name || !callbacks || nameLength == 0 || nameLength > CL_MAX_NAME || serviceType > 2)
        return OI_STATUS_INVALID_PARAMETERS;
    for (OI_UINT16 i = 0; i < g.nbServices; ++i) {
        const CLLocalService& s = g.services[i];
        if (s.serviceType == serviceType && s.nameLength == nameLength &&
            std::memcmp(s.name, name, nameLength) == 0)
            return s.unpublishing ? OI_STATUS_STILL_REGISTERED : OI_STATUS_ALREADY_REGISTERED;
    }
    if (g.nbServices >= CL_MAX_SERVICES) return OI_STATUS_NO_RESOURCES;
    auto* copy = static_cast<OI_BYTE*>(OI_Malloc(nameLength));
    if (!copy) return OI_STATUS_OUT_OF_MEMORY;
    std::memcpy(copy, name, nameLength);
    // Takes the lowest free ID, starting at 1. With 1, 2 and 4 in use the new service gets 3. A
    // service being unpublished still holds its ID, so that ID is not handed out before the
    // removal is finished.
    OI_UINT16 id = 1;
    while (serviceById(id)) ++id;
    CLLocalService& s = g.services[g.nbServices++];
    s = CLLocalService{};
    s.name = copy;
    s.nameLength = nameLength;
    s.serviceType = serviceType;
    s.requiresEncryption = requiresEncryption ? 1 : 0;
    s.serviceId = id;
    s.priority = priority;
    // The reserved priority runs without retransmission mode. The peer learns this choice from the
    // flags byte, since both ends must set up the channel in the same mode.
    s.useErtm = priority != CL_RESERVED_PRIORITY;
    s.useFcs = 0;
    s.callbacks = *callbacks;
    for (OI_UINT16 pi = 0; pi < g.nbPeers; ++pi) {
        CLPeer* p = g.peers[pi];
        // A peer still waiting for the version exchange is skipped, because the full services list
        // sent afterwards will contain this service.
        if (!CL_IsValidConnection(p->connection) || p->masterPendingVersion) continue;
        if (CL_IsMaster(p->connection)) {
            if (priority == CL_RESERVED_PRIORITY) setForceClassic(p->connection, 1);
            // Held back for now; resumeAfterEncryption announces it once the link is encrypted.
            if (s.requiresEncryption && !CL_IsEncrypted(p->connection)) continue;
            sendServiceAdded(p->connection, s);
        } else {
            for (OI_UINT32 ci = 0; ci < p->channelCount; ++ci) {
                CLChannel& c = p->channels[ci];
                // The slave does not announce anything. It checks whether the master has offered
                // the partner already and, if so, answers as if the offer had just arrived.
                if (!matchChannelName(c, s.name, s.nameLength, s.serviceType)) continue;
                c.priority = s.priority;
                if (!CL_IsEncrypted(p->connection)) {
                    // Only the record is marked here and no pairing is asked for. The ID goes out
                    // when the link becomes encrypted for any other reason.
                    c.pendingEncryption = 1;
                } else {
                    const OI_UINT32 one = c.serviceId;
                    sendCommonServices(p->connection, 1, &one);
                }
                break;
            }
        }
    }
    return OI_OK;
}

// Starts a removal that may finish later. OI_OK means it has begun, and the owner's unregistered
// callback marks the end; that can come before this function returns, when no peer has a record of
// the service.
OI_STATUS CL_UnregisterService(const OI_BYTE* name, OI_UINT8 nameLength, OI_UINT32 serviceType,
                               OI_UINT8 priority) {
    OI_INT found = -1;
    for (OI_UINT16 i = 0; i < g.nbServices && found < 0; ++i) {
        const CLLocalService& s = g.services[i];
        if (name && s.serviceType == serviceType && s.nameLength == nameLength &&
            std::memcmp(s.name, name, nameLength) == 0)
            found = i;
    }
    if (found < 0) return OI_STATUS_NOT_REGISTERED;
    CLLocalService& s = g.services[found];
    if (s.unpublishing) {
        OI_LOG_ERROR_TEXT(M, "Unregistering something pending unregistration");
        return OI_STATUS_NOT_REGISTERED;
    }
    // From now on the service is neither offered nor matched for new pipes, yet it keeps its slot,
    // name and ID until the peers have let go of it.
    s.unpublishing = 1;
    if (g.nbPeers == 0) {
        OI_DBGPRINT(M, "Unregistering service immediately because no peer is connected");
        OI_BYTE copy[CL_MAX_NAME];
        const OI_UINT8 length = s.nameLength;
        std::memcpy(copy, s.name, length);
        finishUnregistration(static_cast<OI_UINT16>(found), copy, length);
        return OI_OK;
    }
    for (OI_UINT16 pi = 0; pi < g.nbPeers; ++pi) {
        CLPeer* p = g.peers[pi];
        if (!CL_IsValidConnection(p->connection) || p->masterPendingVersion) continue;
        if (CL_IsMaster(p->connection)) {
            OI_DBGPRINT(M, "Master removing service %d named %@ to %d with priority %d", s.serviceId, s.name,
                        s.nameLength, pi, priority);
            if (s.priority == CL_RESERVED_PRIORITY) {
                p->reservedPriorityPipe = 0;
                setForceClassic(p->connection, 0);
            }
            // The slave may hold a record of the service without a pipe: it must drop it before
            // the freed ID names another service.
            sendServiceRemoved(p->connection, s.serviceId);
            OI_UINT32 ci = 0;
            while (ci < p->channelCount && !masterMatch(p->channels[ci], s)) ++ci;
            if (ci == p->channelCount) {
                OI_LOG_ERROR_TEXT(M, "Pipe associated with service to unregister no longer exists");
                continue;
            }
            CLChannel& c = p->channels[ci];
            // Marks the removal as ours. If the peer's own removal of the same service crosses
            // this one, handleServiceRemoved sees the mark and leaves the record for the confirm.
            c.localState = CL_SERVICE_STATE_REMOVE_START;
            const OI_UINT16 pipe = c.pipeId;
            const bool open = c.l2capChannel != nullptr;
            releaseL2cap(p, c);
            if (open && pipe && s.callbacks.pipeClosed) s.callbacks.pipeClosed(pipe);
        } else {
            OI_UINT32 ci = 0;
            while (ci < p->channelCount && !slaveMatch(p->channels[ci], s)) ++ci;
            if (ci == p->channelCount) continue;
            CLChannel& c = p->channels[ci];
            OI_DBGPRINT(M, "Slave removing service %d named %@ to peer %d with priority %d", c.serviceId,
                        s.name, s.nameLength, pi, priority);
            c.localState = CL_SERVICE_STATE_REMOVE_START;
            // The ID sent is the one in the channel record, which the master assigned. The local
            // service's own ID would mean nothing, or something else, to the master.
            sendServiceRemoved(p->connection, c.serviceId);
            const OI_UINT16 pipe = c.pipeId;
            const bool open = c.l2capChannel != nullptr;
            releaseL2cap(p, c);
            if (open && pipe && s.callbacks.pipeClosed) s.callbacks.pipeClosed(pipe);
        }
    }
    // Finishes at once when no peer had a record of the service. Otherwise the records marked
    // above keep it until their confirms arrive or the links go.
    purgeUnpublishedServices();
    return OI_OK;
}

// Takes charge of the data when ownsData is set: the early failure paths free it, and after the
// append it belongs to the buffer. The caller must not free or reuse owned data whatever the
// result is.
OI_STATUS CL_SendData(OI_L2CAP_WRITE_CFM writeComplete, OI_HCI_CONNECTION* connection, OI_UINT16 pipeId,
                      OI_BYTE* data, OI_UINT16 length, OI_BOOL ownsData) {
    if (!data || length == 0 || !CL_PeerOf(connection)) {
        freeBytes(data, ownsData);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    OI_MBUF_STORAGE storage;
    OI_STATUS s = OI_MBUF_Init(&storage.mbuf, 1);
    if (s == OI_OK) s = OI_MBUF_Append(&storage.mbuf, data, length, ownsData ? MBUF_FREE : MBUF_KEEP);
    if (s != OI_OK) {
        freeBytes(data, ownsData);
        return s;
    }
    s = OI_L2CAP_WriteMBUF(writeComplete, pipeId, connection, &storage.mbuf, TRUE);
    // The queue holds its own copy by now.
    OI_MBUF_Clear(&storage.mbuf);
    // The transport hook is told about three outcomes: queued (length, 1), sent at once (length,
    // 0) and queue full (0, 1). In the last case no data was taken and the caller has to offer it
    // again.
    if (s == OI_OK) {
        if (g.ts.dataQueued) g.ts.dataQueued(connection, length, 1);
    } else if (s == OI_STATUS_SEND_COMPLETE) {
        if (g.ts.dataQueued) g.ts.dataQueued(connection, length, 0);
    } else if (s == OI_STATUS_WRITE_IN_PROGRESS) {
        OI_DBGPRINT(M, "CL L2CAP pipe %d is already full, not enqueing data of %d", pipeId, length);
        if (g.ts.dataQueued) g.ts.dataQueued(connection, 0, 1);
    } else {
        OI_LOG_ERROR(M, s, "CL send error on pipeID %d data size %d", pipeId, length);
    }
    if (OI_IsInternalBuild()) CL_LogPipeStats(pipeId, length, FALSE);
    return s;
}

void CL_LogPipeStats(OI_UINT16 pipeId, OI_UINT16 length, OI_BOOL received) {
    OI_INT pi = -1, ci = -1;
    if (CL_FindPipe(pipeId, &pi, &ci) != OI_OK) {
        OI_LOG_ERROR_TEXT(M, "Can not find channel/peer ID for pipe ID %d", pipeId);
        return;
    }
    CLPeer* p = g.peers[pi];
    // Called before the one-second check, so that received bytes are counted for each packet even
    // though the log line appears less often.
    const OI_INT tsIndex =
        g.ts.addReceivedBytes ? g.ts.addReceivedBytes(p->connection, received ? length : 0) : -1;
    OI_TIME now;
    OI_Time_Now(&now);
    const OI_UINT32 elapsed = OI_Time_ToMs(&now) - OI_Time_ToMs(&p->lastStatisticsTime);
    // Limits the log to about once a second per peer, and ensures that the divisions below are by
    // at least 1000.
    if (elapsed < 1000) return;
    p->lastStatisticsTime = now;
    const OI_INT rssi = g.ts.leRssi && tsIndex >= 0 ? g.ts.leRssi(tsIndex) : 0;
    for (OI_UINT32 i = 0; i < p->channelCount; ++i) {
        CLChannel& c = p->channels[i];
        OI_L2CAP_CHANNEL* ch = nullptr;
        if (!c.pipeId || OI_ChanMan_GetChannel(c.pipeId, &ch) != OI_OK) continue;
        // Idle pipes are left out of the log. The stored counters are those of the last line
        // printed for the pipe, so the differences cover the time since then.
        if (ch->bytesSent == c.bytesSent && ch->bytesReceived == c.bytesReceived) continue;
        const OI_UINT32 sent = ch->bytesSent - c.bytesSent, got = ch->bytesReceived - c.bytesReceived;
        // Bytes per millisecond times 8 gives kilobits per second: 250,000 bytes in 1,000 ms are
        // 250 * 8 = 2000 kbps.
        OI_DBGPRINT(
            M, "Pipe[ 0x%4x, p %d, f %d, r %d ] \tTx[ %d kbps, %d B ] \tRx[ %d kbps, %d B ] \tav [ %d, %d ] ",
            c.pipeId, c.priority, ch->flushCount, rssi, sent / elapsed * 8, ch->bytesSent, got / elapsed * 8,
            ch->bytesReceived, OI_HCIFlow_GetSlotsAvailable(0), OI_HCIFlow_GetSlotsAvailable(2));
        c.bytesSent = ch->bytesSent;
        c.bytesReceived = ch->bytesReceived;
    }
}

OI_STATUS CL_PeerConnected(OI_HCI_CONNECTION* connection) {
    if (!CL_IsValidConnection(connection)) return OI_STATUS_INVALID_HANDLE;
    if (CL_FindPeer(connection) >= 0) {
        OI_LOG_ERROR_TEXT(M, "Peer ID already exists for this connection handle.");
        return OI_STATUS_INVALID_STATE;
    }
    // The slave has nothing to start and reports success; its peer record comes with the master's
    // services list.
    if (!CL_IsMaster(connection)) return OI_OK;
    // Only the LE record carries the remote controller's company.
    const OI_UINT16 company = OI_HCI_IsLeConnection(connection) ? connection->le.mfgrName : 0xFFFF;
    if (company != CL_MAKER_COMPANY_IDENTIFIER && company != CL_PARTNER_COMPANY_IDENTIFIER) return OI_OK;
    // Tested here as well as in CL_AddPeer, because there a full table counts as unexpected and
    // triggers a capture.
    if (g.nbPeers >= CL_MAX_PEERS) return OI_STATUS_NO_RESOURCES;
    if (CL_AddPeer(connection) < 0) {
        OI_LOG_ERROR_TEXT(M, "Peer ID could not be found for connection handle (%x).", connection->lmHandle);
        return OI_STATUS_INVALID_STATE;
    }
    // Holds back the services until the version answer, or an error in its place, has come.
    // Registrations and encryption events in between skip this peer for the same reason.
    CL_PeerOf(connection)->masterPendingVersion = 1;
    CL_SendVersionInfo(connection);
    return OI_OK;
}

// The way out for all signalling PDUs. The fixed channel takes one unfinished write at a time
// across all links, so further PDUs wait in one list in the order sent. Owned bytes are freed on
// each path; borrowed ones are copied if they have to wait.
OI_STATUS CL_SendPdu(OI_HCI_CONNECTION* connection, OI_BYTE* bytes, OI_UINT16 length, OI_BOOL ownsBytes) {
    if (!CL_IsValidConnection(connection) || !g.fixedChannel) {
        OI_DBGPRINT(M, "Not valid LE connection handle");
        freeBytes(bytes, ownsBytes);
        return BT_CL_SEND_PDU_INVALID_HANDLE;
    }
    if (g.queueBusy) {
        OI_DBGPRINT(M, "CL L2CAP queue is full, queueing data");
        auto* item = static_cast<CLPendingPdu*>(OI_Calloc(sizeof(CLPendingPdu)));
        auto* copy = static_cast<OI_BYTE*>(OI_Malloc(length ? length : 1));
        // Both allocations are made before the check, so one exit covers each mix of failures; the
        // one that did succeed is freed there.
        if (!item || !copy || !g.pending) {
            OI_Free(item);
            OI_Free(copy);
            freeBytes(bytes, ownsBytes);
            return OI_STATUS_OUT_OF_MEMORY;
        }
        std::memcpy(copy, bytes, length);
        item->connection = connection;
        item->bytes = copy;
        item->length = length;
        // The hook is kept with the PDU it was meant for, since by the time this PDU is sent the
        // global will hold something else.
        item->hook = g.nextHook;
        const OI_UINT32 before = OI_SList_Count(g.pending);
        OI_SList_AddTail(g.pending, item, sizeof(CLPendingPdu));
        // The list took a copy of the item record (or nothing, when memory failed).
        const bool queued = OI_SList_Count(g.pending) != before;
        OI_Free(item);
        if (!queued) OI_Free(copy);
        freeBytes(bytes, ownsBytes);
        return queued ? OI_OK : OI_STATUS_OUT_OF_MEMORY;
    }
    OI_MBUF_STORAGE storage;
    OI_STATUS s = OI_MBUF_Init(&storage.mbuf, 1);
    if (s != OI_OK) {
        OI_LOG_ERROR(M, s, "CL failed to init an MBUF with error %!", s);
        freeBytes(bytes, ownsBytes);
        return s;
    }
    s = OI_MBUF_Append(&storage.mbuf, bytes, length, MBUF_KEEP);
    if (s != OI_OK) {
        OI_LOG_ERROR(M, s, "CL failed to append to an MBUF with error %!", s);
        OI_MBUF_Clear(&storage.mbuf);
        freeBytes(bytes, ownsBytes);
        return s;
    }
    // The marker is set only for the duration of the write, so it is tied to this PDU and not to
    // the next one on the channel.
    g.fixedChannel->nextCompletionMarker = g.nextHook;
    s = OI_L2CAP_WriteMBUF(fixedChannelWriteComplete, CL_CID, connection, &storage.mbuf, FALSE);
    g.fixedChannel->nextCompletionMarker = nullptr;
    OI_MBUF_Clear(&storage.mbuf);
    freeBytes(bytes, ownsBytes);
    if (s == OI_OK) {
        // OI_OK means the write is still under way, and fixedChannelWriteComplete will end it. The
        // link is noted so that a disconnect can tell whether the unfinished write was its own.
        g.queueBusy = TRUE;
        g.inFlight = connection;
        return OI_OK;
    }
    // The write finished at once, so the channel stays free and the caller sees plain success.
    if (s == OI_STATUS_SEND_COMPLETE) return OI_OK;
    OI_LOG_ERROR(M, s, "CL failed to write an MBUF with error %!", s);
    return s;
}

OI_INT CL_FindPeer(OI_HCI_CONNECTION* connection) {
    if (!CL_IsValidConnection(connection)) return -1;
    for (OI_UINT16 i = 0; i < g.nbPeers; ++i)
        if (g.peers[i]->connection == connection) return i;
    return -1;
}

// Does not look for an existing record of the link; its callers check with CL_FindPeer first, as
// two records for one link would split its channels. The result is the new index, or -1 when the
// table is full or memory fails.
OI_INT CL_AddPeer(OI_HCI_CONNECTION* connection) {
    if (g.nbPeers >= CL_MAX_PEERS) {
        OI_AssertCapture();
        return -1;
    }
    auto* p = static_cast<CLPeer*>(OI_Calloc(sizeof(CLPeer)));
    if (!p) return -1;
    p->connection = connection;
    OI_L2CAP_ResizeRxBuffer(connection);
    g.peers[g.nbPeers] = p;
    return g.nbPeers++;
}

// Frees the record without telling the services, then moves the last peer into the gap. A CLPeer
// pointer for this link must not be used afterwards, and the index of the last peer changes.
void CL_RemovePeer(OI_HCI_CONNECTION* connection) {
    const OI_INT i = CL_FindPeer(connection);
    if (i < 0) return;
    OI_DBGPRINT(M, "Removing peer ID %d for handle %p", i, connection);
    freePeerRecord(g.peers[i]);
    g.peers[i] = g.peers[g.nbPeers - 1];
    g.peers[g.nbPeers - 1] = nullptr;
    g.nbPeers -= 1;
}

// The two link types store the role differently: on LE a role of 1 is the slave, on classic a role
// of 0 is the master. Anything else is treated as not being master.
OI_BOOL CL_IsMaster(OI_HCI_CONNECTION* connection) {
    if (OI_HCI_IsLeConnection(connection)) return connection->le.role != 1;
    if (OI_HCI_IsAclConnection(connection)) return connection->acl.role == 0;
    return FALSE;
}

OI_BOOL CL_IsEncrypted(OI_HCI_CONNECTION* connection) {
    if (OI_HCI_IsLeConnection(connection)) return LE_Security_IsEncrypted(connection);
    if (OI_HCI_IsAclConnection(connection)) return OI_SECMGR_ConnectionIsEncrypted(connection);
    return FALSE;
}

OI_BOOL CL_IsValidConnection(OI_HCI_CONNECTION* connection) {
    return connection && (OI_HCI_IsLeConnection(connection) || OI_HCI_IsAclConnection(connection));
}

OI_STATUS CL_FindPipe(OI_UINT16 pipeId, OI_INT* peerIndex, OI_INT* channelIndex) {
    // Pipe ID 0 marks a record without an open pipe, so it is ruled out first; otherwise it would
    // match the first such record. The outputs stay untouched when nothing is found.
    for (OI_UINT16 pi = 0; pipeId && pi < g.nbPeers; ++pi)
        for (OI_UINT32 ci = 0; ci < g.peers[pi]->channelCount; ++ci)
            if (g.peers[pi]->channels[ci].pipeId == pipeId) {
                if (peerIndex) *peerIndex = pi;
                if (channelIndex) *channelIndex = static_cast<OI_INT>(ci);
                return OI_OK;
            }
    return OI_STATUS_NOT_FOUND;
}

OI_BOOL CL_HasReservedPriorityService(void) {
    for (OI_UINT16 i = 0; i < g.nbServices; ++i)
        if (g.services[i].priority == CL_RESERVED_PRIORITY) return TRUE;
    return FALSE;
}

OI_BOOL CL_PeerHasVendorController(OI_HCI_CONNECTION* connection) {
    const CLPeer* p = CL_PeerOf(connection);
    return p && (p->supportedFeatures & CL_FEATURE_VENDOR_CONTROLLER) ? TRUE : FALSE;
}

// Re-applies the reserved pipe's flush time-out when the link's transport changes. On an upgrade
// the stored value changes only if the transport accepted it; on a downgrade it goes back to the
// default without asking the transport.
void CL_UpdateReservedFlush(OI_HCI_CONNECTION* connection, OI_BOOL upgraded) {
    CLPeer* p = CL_PeerOf(connection);
    if (!p) {
        OI_LOG_ERROR_TEXT(M, "Can not update flush, peer lookup was invalid");
        return;
    }
    if (!p->reservedPriorityPipe) return;
    for (OI_UINT32 i = 0; i < p->channelCount; ++i) {
        CLChannel& c = p->channels[i];
        OI_L2CAP_CHANNEL* ch = liveL2cap(p, c);
        if (!ch || c.priority != CL_RESERVED_PRIORITY) continue;
        if (upgraded) {
            OI_STATUS s = setFlushTimeout(connection, 200);
            if (s != OI_OK) {
                OI_LOG_ERROR(M, s, "Flush status failed with %!", s);
                continue;
            }
            ch->conn->flushTimeout = 200;
        } else {
            OI_LOG_ERROR_TEXT(M, "We downgraded while servicing a reserved priority pipe");
            ch->conn->flushTimeout = 0xFFFF;
        }
    }
}

void CL_ReceivePdu(OI_HCI_CONNECTION* connection, const OI_BYTE* bytes, OI_UINT16 size) {
    if (!connection || !bytes || size < 2) return;
    const OI_UINT8 opcode = bytes[0];
    // The second byte must equal the bytes that follow it: a 7-byte accept carries 5. PDUs that
    // are cut short or padded are dropped here without an answer, so handlers can rely on length
    // being the true payload size.
    if (bytes[1] != size - 2) {
        OI_LOG_ERROR_TEXT(M, "Ignoring PDU %d with invalid length (%d expected, %d actual)", opcode, bytes[1],
                          size - 2);
        return;
    }
    const OI_BYTE* payload = bytes + 2;
    const OI_UINT16 length = static_cast<OI_UINT16>(size - 2);
    switch (opcode) {
        case CL_OP_SERVICES:
            return handleServices(connection, payload, length);
        case CL_OP_COMMON_SERVICES:
            return handleCommonServices(connection, payload, length);
        case CL_OP_CREATE_CHANNEL:
            return handleCreateChannel(connection, payload, length);
        case CL_OP_ACCEPT_CHANNEL:
            return handleAcceptChannel(connection, payload, length);
        case CL_OP_SERVICE_ADDED:
            return handleServiceAdded(connection, payload, length);
        case CL_OP_SERVICE_REMOVED:
            return handleServiceRemoved(connection, payload, length);
        case CL_OP_SERVICE_REMOVE_CFM:
            return handleServiceRemoveConfirm(connection, payload, length);
        case CL_OP_SIGNALLING_ERROR:
            return handleSignallingError(connection, payload, length);
        case CL_OP_VERSION_INFO:
            return CL_HandleVersionInfo(connection, payload, length);
        case CL_OP_TIME_SYNC_REQUEST:
            return CL_HandleTimeSyncRequest(connection);
        case CL_OP_TIME_INFO:
            return CL_HandleTimeInfo(connection, payload, length);
        case CL_OP_TIME_CORRECTION:
            return CL_HandleTimeCorrection(connection, payload, length);
        default:
            OI_LOG_ERROR_TEXT(M, "Unknown CL Opcode of 0x%x with data size %d", opcode, length);
            // Answering matters to the other end: a master waiting for its version reply takes
            // this error as one and goes on.
            CL_SendSignallingError(connection, CL_ERROR_UNKNOWN_OPCODE);
    }
}

void CL_PeerDisconnected(OI_HCI_CONNECTION* connection, OI_STATUS) {
    // Comes before the completion below, which sends the next pending PDU and must not pick one
    // for this link. It also comes before the peer lookup, since PDUs can be queued for links
    // without a peer record.
    purgePendingFor(connection);
    // L2CAP forgets a write whose packet went with the link: without its completion the
    // pending PDUs of the other links would wait for good.
    if (g.queueBusy && g.inFlight == connection && g.fixedChannel && !g.fixedChannel->pendingWriteCb)
        fixedChannelWriteComplete(CL_CID, nullptr, 0, OI_OK);
    CLPeer* p = CL_PeerOf(connection);
    if (!p) return;
    // Runs while the record still exists, so that each open pipe is reported as closed;
    // CL_RemovePeer itself reports nothing.
    closeAllChannels(p);
    if (p->powerAssertHeld) CL_DeassertPower(connection);
    CL_RemovePeer(connection);
    // This link's records may have been the last to hold a service that is being unpublished. Its
    // confirm can no longer arrive, so the removal is finished here.
    purgeUnpublishedServices();
}

// Called for the reserved-priority pipe when its transmit queue stops moving. The CID is looked up
// as a pipe ID, which works because both are the same number once a pipe is open. The whole link
// is disconnected, and the normal disconnect path then cleans up.
void CL_QueueStalled(OI_UINT16 cid) {
    OI_INT pi = -1, ci = -1;
    if (CL_FindPipe(cid, &pi, &ci) != OI_OK || !CL_IsValidConnection(g.peers[pi]->connection)) {
        OI_LOG_ERROR_TEXT(M, "Queue CID %d stalled disconnecting, but connection handle is no longer valid",
                          cid);
        return;
    }
    OI_LOG_ERROR_TEXT(M, "Queue CID %d stalled, disconnecting", cid);
    OI_StackDump(3702);
    OI_STATUS s = LE_GAP_Disconnect(g.peers[pi]->connection);
    if (s != OI_OK) OI_LOG_ERROR(M, s, "Stall Monitor LE disconnect failed with status %!", s);
}

void CL_DumpState(void) {
    OI_Printf("BT_CL Peers (lNbPeers=%d:\n", g.nbPeers);
    for (OI_UINT16 i = 0; i < g.nbPeers; ++i) {
        const CLPeer* p = g.peers[i];
        // The engine has no 64-bit conversion.
        char m1[24], m2[24], t1[24];
        auto u64 = [](char* out, const OI_UINT32 w[2]) {
            // The first word is the high half: {1, 2} prints as 4294967298.
            std::snprintf(out, 24, "%llu", (static_cast<unsigned long long>(w[0]) << 32) | w[1]);
        };
        u64(m1, p->m1);
        u64(m2, p->rx);
        u64(t1, p->t1);
        OI_Printf(
            "\tPeer %d: channels=%d handle=%p m1=%s m2=%s t1=%s GMTdelta=%d version=%d supportedFeatures=%lu "
            "powerAssertHeld=%d active=%d masterPendingVersion=%d :\n",
            i, p->channelCount, p->connection, m1, m2, t1, p->gmtOffset, p->version,
            static_cast<unsigned long>(p->supportedFeatures), p->powerAssertHeld, p->active,
            p->masterPendingVersion);
        if (!p->channels) {
            OI_Printf("\t\tNo Channels\n");
            continue;
        }
        for (OI_UINT32 c = 0; c < p->channelCount; ++c) {
            const CLChannel& ch = p->channels[c];
            char name[CL_MAX_NAME + 1] = {};
            // Stored names have no terminator, so they are copied into a zeroed buffer that is one
            // byte longer than the longest name.
            std::memcpy(name, ch.name, ch.nameLength < CL_MAX_NAME ? ch.nameLength : CL_MAX_NAME);
            OI_Printf(
                "\t\tchannel %d: SvcName=%s svcType:%d svcID=%d pipeID=%d priority=%d pendingEnc=%d "
                "useErtm=%d "
                "useFCS=%d l2capChannel=%p\n",
                c, name[0] ? name : "Invalid", ch.serviceType, ch.serviceId, ch.pipeId, ch.priority,
                ch.pendingEncryption, ch.useErtm, ch.useFcs, ch.l2capChannel);
        }
    }
    OI_Printf("BT_CL LocalServices (lNbServices=%d:\n", g.nbServices);
    // Goes through the whole table and not just the used part, so empty slots appear too, with an
    // empty name.
    for (OI_UINT16 i = 0; i < CL_MAX_SERVICES; ++i) {
        const CLLocalService& s = g.services[i];
        char name[CL_MAX_NAME + 1] = {};
        if (s.name) std::memcpy(name, s.name, s.nameLength);
        OI_Printf(
            "\tLocalService %ld : name=%s serviceType=%d requiresEnc=%d serviceID=%d priority=%d "
            "unpublishing=%d "
            "useErtm=%d useFCS=%d callbacks=%p\n",
            static_cast<long>(i), name, s.serviceType, s.requiresEncryption, s.serviceId, s.priority,
            s.unpublishing, s.useErtm, s.useFcs, static_cast<const void*>(&s.callbacks));
    }
}

OI_UINT16 CL_PeerCount(void) {
    return g.nbPeers;
}
// Gives null outside the table. The pointer is to the live record and is valid until that peer is
// removed.
const CLPeer* CL_GetPeer(OI_INT index) {
    return index >= 0 && index < g.nbPeers ? g.peers[index] : nullptr;
}
OI_UINT16 CL_LocalServiceCount(void) {
    return g.nbServices;
}
// The pointer is to a slot, not to a fixed service: after a removal the same slot may hold another
// service.
const CLLocalService* CL_GetLocalService(OI_INT index) {
    return index >= 0 && index < g.nbServices ? &g.services[index] : nullptr;
}
OI_UINT32 CL_PendingPduCount(void) {
    return g.pending ? OI_SList_Count(g.pending) : 0;
}
OI_UINT32 CL_LocalFeatures(void) {
    return g.localFeatures;
}

// Overwrites the whole state, transport hooks included, and frees nothing. Peers, service names,
// the pending list and the fixed channel must have been released before, which CL_Shutdown does.
void CL_ResetAll(void) {
    g = CLState{};
}
