// AVCTP over L2CAP PSMs 23 and 27. Packet layout: octet 0 carries the transaction label
// (bits 7..4), the packet type (bits 3..2: single, start, continue, end), C/R (bit 1) and
// IPID (bit 0); single packets follow it with the PID, start packets with the packet count and
// the PID, continue and end packets with payload only.
//
// Reassembly never trusts the peer's packet count for its allocation: a message is limited to
// OI_AVCTP_MAX_MESSAGE octets and every fragment is checked against the room left before it is
// copied. One packet per channel is in flight; the invalid-PID reply shares that slot, and a
// message sent while it is out waits for its completion.

#include "stack/profiles/avctp.h"

#include <string.h>

#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/osport.h"

namespace {

enum : OI_UINT8 { kSingle = 0, kStart = 1, kContinue = 2, kEnd = 3 };

// State of one L2CAP channel, which a connection holds twice. A cid of 0 means no channel; a
// non-null rxBuffer means a message is being reassembled, and a non-null txMessage that one is
// being sent. Receiving and sending do not share fields, so both can be under way at once.
struct AvctpChannel {
    OI_UINT16 cid;
    OI_UINT16 outMtu;
    OI_UINT16 inMtu;
    // Reassembly.
    OI_BYTE* rxBuffer;
    // Octets still free in rxBuffer. append moves octets from here to rxFilled, so the two add up
    // to the allocated size.
    OI_UINT32 rxRoom;
    OI_UINT16 rxFilled;
    OI_UINT8 rxLabel;
    OI_UINT8 rxExpected;
    // Counts the start packet too, so a complete message ends with rxReceived equal to rxExpected.
    OI_UINT8 rxReceived;
    OI_UINT16 rxPid;
    // The message being sent.
    OI_BYTE* txMessage;
    OI_UINT16 txLength;
    // Octets already placed in packets, the one in flight included. It runs ahead of what L2CAP
    // has confirmed.
    OI_UINT16 txSent;
    OI_UINT8 txLabel;
    OI_UINT8 txType;
    OI_UINT16 txPid;
    OI_MBUF* txMbuf;     // the packet in flight
    OI_BOOL txDeferred;  // txMbuf waits for the invalid-PID reply to complete
    OI_BYTE* ipidReply;  // the invalid-PID reply in flight
    OI_UINT8 browsing;
};

// One record per peer address, kept until its channels are gone. controlConnected stays 1 when the
// control channel closes before the browsing channel; together with a control cid of 0 it marks a
// record that only waits for browsing to end.
struct AvctpConnection {
    AvctpConnection* next;
    BD_ADDR addr;
    // Profiles sharing the connection. The last one to disconnect closes the channels; the record
    // itself is freed by the disconnect indications, not by this count.
    OI_UINT16 users;
    OI_UINT8 controlConnected;
    OI_UINT8 incoming;
    // On an outgoing connection this opens the browsing channel once control is up; on an incoming
    // one it allows the peer's browsing request to be accepted.
    OI_UINT8 browsingWanted;
    AvctpChannel control;
    AvctpChannel browse;
};

struct AvctpProfile {
    AvctpProfile* next;
    OI_AVCTP_CALLBACKS cb;
    OI_UINT16 pid;
    // Control channel whose connect confirmation this profile still awaits, or 0. It ties a
    // deferred confirmation to the channel it was queued for.
    OI_UINT16 waitingCid;
};

// Allocated with the first profile and freed with the last one, so lookups outside that span must
// cope with a null block.
struct AvctpBlock {
    AvctpProfile* profiles;
    AvctpConnection* connections;
};

struct AvctpState {
    OI_BOOL initialized = FALSE;
    AvctpBlock* block = nullptr;
};
AvctpState g;

// The A/V Remote Control service class, for the security and link policy of every channel.
const OI_CONNECT_POLICY kPolicy = {{0x110E, 0x1000}, 0, 0, 0, {0, 0, 0}, nullptr};

// Shared by the outgoing and the incoming browsing path, so the channel has the same settings
// whichever side opens it.
OI_L2CAP_CONNECT_PARAMS browsingParams() {
    OI_L2CAP_CONNECT_PARAMS p{};
    p.inMtu = 672;
    p.mode = 3;
    return p;
}

void controlConnectCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status);
void controlDisconnectInd(OI_UINT16 cid, OI_STATUS reason);
void browsingConnectCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status);
void browsingDisconnectInd(OI_UINT16 cid, OI_STATUS reason);
void writeCfm(OI_UINT16 cid, void* buffer, OI_UINT16 length, OI_STATUS status);

AvctpProfile* profileFor(OI_UINT16 pid) {
    for (AvctpProfile* p = g.block ? g.block->profiles : nullptr; p; p = p->next)
        if (p->pid == pid) return p;
    return nullptr;
}

AvctpConnection* connectionFor(const BD_ADDR* addr) {
    for (AvctpConnection* c = g.block ? g.block->connections : nullptr; c; c = c->next)
        if (memcmp(&c->addr, addr, sizeof(BD_ADDR)) == 0) return c;
    return nullptr;
}

AvctpConnection* connectionForCid(OI_UINT16 cid, AvctpChannel** channel = nullptr) {
    // Closed channels hold cid 0, so a search for 0 would match the first record without a
    // browsing channel.
    if (cid == 0) return nullptr;
    for (AvctpConnection* c = g.block ? g.block->connections : nullptr; c; c = c->next) {
        if (c->control.cid == cid || c->browse.cid == cid) {
            if (channel) *channel = c->control.cid == cid ? &c->control : &c->browse;
            return c;
        }
    }
    return nullptr;
}

// Leaves rxPid and rxLabel standing. The end of AVCTP_RecvDataInd relies on that: it calls this
// first and then delivers with rxPid.
void dropReassembly(AvctpChannel* ch) {
    OI_Free(ch->rxBuffer);
    ch->rxBuffer = nullptr;
    ch->rxRoom = 0;
    ch->rxFilled = 0;
    ch->rxExpected = 0;
    ch->rxReceived = 0;
}

// Leaves txPid, txLabel and txType for abandonSend, which reads them after this call. The packet
// in txMbuf is not freed here; callers have dealt with it before.
void clearSend(AvctpChannel* ch) {
    ch->txMessage = nullptr;
    ch->txLength = 0;
    ch->txSent = 0;
    ch->txDeferred = FALSE;
}

// A send still in flight when its channel went: L2CAP forgets the write without completing it,
// so the sender is told here and gets its buffer back.
void abandonSend(const BD_ADDR* addr, AvctpChannel* ch, OI_BOOL browsingChannel, OI_STATUS reason) {
    if (ch->txMbuf) {
        OI_MBUF_Free(ch->txMbuf);
        ch->txMbuf = nullptr;
    }
    OI_Free(ch->ipidReply);
    ch->ipidReply = nullptr;
    // The packet and the reply are gone by now; without a message there is no sender to tell.
    if (!ch->txMessage) return;
    OI_BYTE* message = ch->txMessage;
    const OI_UINT16 length = ch->txLength;
    // Cleared before the callback, so a second pass over the same channel, as when freeConnection
    // follows a disconnect, finds no message and the sender is told once.
    clearSend(ch);
    AvctpProfile* p = profileFor(ch->txPid);
    OI_AVCTP_SEND_CFM cb = p ? (browsingChannel ? p->cb.browsingSendCfm : p->cb.sendCfm) : nullptr;
    BD_ADDR copy = *addr;
    // A reason of 0 would read as success for a message that was cut off, so it is turned into
    // OI_STATUS_NOT_CONNECTED.
    if (cb)
        cb(&copy, ch->txPid, ch->txLabel, ch->txType, message, length,
           reason ? reason : OI_STATUS_NOT_CONNECTED);
    // A browsing message belongs to this layer once its send was accepted and is freed after the
    // callback. A control message goes back to its sender through the callback.
    if (browsingChannel) OI_Free(message);
}

void freeConnection(AvctpConnection* c) {
    // Walks the links rather than the records, so the head of the list is unlinked in the same way
    // as a later entry.
    AvctpConnection** at = &g.block->connections;
    while (*at && *at != c) at = &(*at)->next;
    if (!*at) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Failed to free AVCTP connection");
        return;
    }
    *at = c->next;
    // The record is off the list before any sender is told, so a callback that looks up this
    // address no longer finds it.
    dropReassembly(&c->control);
    dropReassembly(&c->browse);
    abandonSend(&c->addr, &c->control, FALSE, OI_STATUS_NOT_CONNECTED);
    abandonSend(&c->addr, &c->browse, TRUE, OI_STATUS_NOT_CONNECTED);
    OI_Free(c);
}

// Needed when a pending channel is given up: a deferred confirmation must not look for the old
// cid.
void clearWaitingCids() {
    for (AvctpProfile* p = g.block->profiles; p; p = p->next) p->waitingCid = 0;
}

void reject(OI_UINT16 cid) {
    OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Rejecting incoming AVCTP connection request");
    OI_L2CAP_Accept(nullptr, nullptr, nullptr, cid, nullptr, FALSE, nullptr);
}

// Each profile's slot is called with a copy of the address: a callback may free the record.
void tellDisconnect(const BD_ADDR* addr, OI_STATUS reason) {
    BD_ADDR copy = *addr;
    for (AvctpProfile* p = g.block ? g.block->profiles : nullptr; p; p = p->next)
        if (p->cb.disconnectInd) p->cb.disconnectInd(&copy, reason);
}

void tellBrowsingDisconnect(const BD_ADDR* addr, OI_STATUS reason) {
    BD_ADDR copy = *addr;
    for (AvctpProfile* p = g.block ? g.block->profiles : nullptr; p; p = p->next)
        if (p->cb.browsingDisconnectInd) p->cb.browsingDisconnectInd(&copy, reason);
}

OI_STATUS openBrowsing(const BD_ADDR* addr) {
    AvctpConnection* c = connectionFor(addr);
    if (!c) return OI_STATUS_NOT_FOUND;
    if (c->browse.cid) return OI_STATUS_ALREADY_CONNECTED;
    OI_L2CAP_CONNECT_PARAMS params = browsingParams();
    OI_STATUS s = OI_L2CAP_Connect(browsingConnectCfm, browsingDisconnectInd, AVCTP_RecvDataInd,
                                   OI_PSM_AVCTP_BROWSING, addr, &params, &c->browse.cid, &kPolicy);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_AVCTP, s, "L2CAP connection failed %!", s);
        // A cid left here would make the next attempt fail as already connected and would match
        // lookups for a channel that does not exist.
        c->browse.cid = 0;
    }
    return s;
}

// ---- Connection set-up --------------------------------------------------------------------

void deferredConnectCfm(OI_DISPATCH_ARG* arg) {
    // The dispatcher runs this later, so the argument carries the PID and not a pointer: the
    // profile or the connection may have gone in between, and both are looked up again.
    const OI_UINT16 pid = Dispatch_GetArg(arg, OI_UINT16);
    AvctpProfile* p = profileFor(pid);
    if (!p) {
        OI_LOG_ERROR(OI_MODULE_AVCTP, OI_STATUS_NOT_FOUND, "%! (%d)", OI_STATUS_NOT_FOUND, pid);
        return;
    }
    // If controlConnectCfm ran first, it has already called the profile and set waitingCid to 0.
    // The lookup then fails, which keeps the profile from being confirmed twice.
    AvctpConnection* c = connectionForCid(p->waitingCid);
    if (!c) {
        OI_LOG_ERROR(OI_MODULE_AVCTP, OI_STATUS_NOT_FOUND, "%! (%d)", OI_STATUS_NOT_FOUND, p->waitingCid);
        return;
    }
    p->waitingCid = 0;
    BD_ADDR copy = c->addr;
    if (p->cb.connectCfm) p->cb.connectCfm(&copy, c->control.inMtu, c->control.outMtu, OI_OK);
}

void controlConnectCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status) {
    AvctpConnection* c = connectionForCid(cid);
    if (!c) return;
    // Copied because the failure path frees the record and the profiles still need the address
    // afterwards.
    const BD_ADDR addr = c->addr;
    if (status == OI_OK) {
        c->control.inMtu = inMtu;
        c->control.outMtu = outMtu;
        c->controlConnected = 1;
        // Only the side that opened the control channel opens browsing; the accepting side waits
        // for browsingConnectInd.
        if (!c->incoming && c->browsingWanted) openBrowsing(&addr);
    } else {
        OI_LOG_ERROR(OI_MODULE_AVCTP, status, "L2CAP Connection failed: %!", status);
        if (c->browse.cid) OI_L2CAP_Disconnect(c->browse.cid);
        freeConnection(c);
    }
    // Every registered profile hears the outcome, including those that did not ask for the
    // connection. waitingCid is cleared before each callback so that a queued confirmation comes
    // to nothing.
    for (AvctpProfile* p = g.block->profiles; p; p = p->next) {
        p->waitingCid = 0;
        if (p->cb.connectCfm) p->cb.connectCfm(&addr, inMtu, outMtu, status);
    }
}

void browsingConnectCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status) {
    AvctpConnection* c = connectionForCid(cid);
    if (!c) return;
    const BD_ADDR addr = c->addr;
    if (status == OI_OK) {
        c->browse.inMtu = inMtu;
        c->browse.outMtu = outMtu;
        c->browse.browsing = 1;
    } else {
        c->browse.cid = 0;
    }
    // Room for a message in a single packet, whose header takes 3 octets: an MTU of 672 leaves
    // 669. An MTU of 3 or less gives 0 instead of wrapping round.
    const OI_UINT16 payload = outMtu > 3 ? OI_UINT16(outMtu - 3) : 0;
    for (AvctpProfile* p = g.block->profiles; p; p = p->next)
        if (p->cb.browsingConnectCfm) p->cb.browsingConnectCfm(&addr, inMtu, payload, status);
    // A callback may have ended the connection, so the old pointer cannot be used.
    c = connectionFor(&addr);
    // The control channel went while browsing was still being set up. controlDisconnectInd kept
    // the record and the report back for this moment, so both are settled here.
    if (c && c->controlConnected && c->control.cid == 0) {
        if (c->browse.cid) OI_L2CAP_Disconnect(c->browse.cid);
        freeConnection(c);
        tellDisconnect(&addr, status);
    }
}

void controlConnectInd(OI_UINT16, const BD_ADDR* addr, OI_UINT16 cid) {
    if (!g.block) {
        reject(cid);
        return;
    }
    OI_BOOL collision = FALSE;
    AvctpConnection* c = connectionFor(addr);
    if (c && c->controlConnected) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "AVCTP connection already in progress with %:", addr);
        reject(cid);
        return;
    }
    if (c) {
        // Both sides opened at once: the peer's channel wins, ours is given up.
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP,
                          "Rejecting previous pending attempt for incoming AVCTP connection");
        // A peer's request nobody has answered is refused through OI_L2CAP_Accept; a channel this
        // side opened is disconnected.
        if (c->incoming) {
            OI_L2CAP_Accept(nullptr, nullptr, nullptr, c->control.cid, nullptr, FALSE, nullptr);
        } else {
            OI_L2CAP_Disconnect(c->control.cid);
        }
        freeConnection(c);
        clearWaitingCids();
        collision = TRUE;
    }
    if (!g.block->profiles) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "No AVCTP profiles registered");
        reject(cid);
        return;
    }
    c = static_cast<AvctpConnection*>(OI_Calloc(sizeof(AvctpConnection)));
    if (!c) {
        reject(cid);
        return;
    }
    c->addr = *addr;
    c->control.cid = cid;
    // The peer's connection starts with one user, so a single OI_AVCTP_Disconnect closes it.
    c->users = 1;
    c->incoming = 1;
    c->next = g.block->connections;
    g.block->connections = c;
    // After a collision the channel is accepted at once without asking the profiles. They learn
    // the result from controlConnectCfm, which also answers the attempt that was given up.
    if (collision) {
        OI_STATUS s = OI_L2CAP_Accept(controlConnectCfm, controlDisconnectInd, AVCTP_RecvDataInd, cid,
                                      nullptr, TRUE, &kPolicy);
        if (s != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_AVCTP, s, "OI_L2CAP_Accept failed %!", s);
            freeConnection(c);
        }
        return;
    }
    // The channel stays unanswered until a profile calls OI_AVCTP_ConnectResponse, which finds the
    // record by its address. A refusal frees the record, hence the copy for the remaining
    // profiles.
    const BD_ADDR copy = *addr;
    for (AvctpProfile* p = g.block->profiles; p; p = p->next)
        if (p->cb.connectInd) p->cb.connectInd(&copy);
}

void browsingConnectInd(OI_UINT16, const BD_ADDR* addr, OI_UINT16 cid) {
    // Four conditions must hold: a record for this peer, a registered profile, browsing wanted and
    // no browsing channel yet. Otherwise, or when the accept fails, control falls through to the
    // refusal at the end.
    AvctpConnection* c = g.block ? connectionFor(addr) : nullptr;
    if (!c) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Avctp Signalling channel does not exist, reject connection");
    } else if (!g.block->profiles) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "No AVCTP profiles registered");
    } else if (c->browsingWanted && c->browse.cid == 0) {
        OI_L2CAP_CONNECT_PARAMS params = browsingParams();
        OI_STATUS s = OI_L2CAP_Accept(browsingConnectCfm, browsingDisconnectInd, AVCTP_RecvDataInd, cid,
                                      &params, TRUE, &kPolicy);
        if (s == OI_OK) {
            c->browse.cid = cid;
            c->browse.browsing = 1;
            return;
        }
        OI_LOG_ERROR(OI_MODULE_AVCTP, s, "Browsing rejected due to error %!", s);
    }
    OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Rejecting incoming AVCTP connection request for browsing channgel");
    OI_L2CAP_Accept(nullptr, nullptr, nullptr, cid, nullptr, FALSE, nullptr);
}

void controlDisconnectInd(OI_UINT16 cid, OI_STATUS reason) {
    AvctpConnection* c = connectionForCid(cid);
    if (!c || c->control.cid != cid) return;
    const BD_ADDR addr = c->addr;
    abandonSend(&addr, &c->control, FALSE, reason);
    dropReassembly(&c->control);
    // The send callback may have ended the connection, so the record is looked up again before it
    // is changed.
    c = connectionFor(&addr);
    if (!c) return;
    // Clearing the cid while controlConnected stays set is what tells the browsing handlers that
    // control went first.
    c->control.cid = 0;
    c->control.inMtu = 0;
    c->control.outMtu = 0;
    // The profiles hear of it once the browsing channel has gone too.
    if (c->browse.cid) return;
    freeConnection(c);
    tellDisconnect(&addr, reason);
}

void browsingDisconnectInd(OI_UINT16 cid, OI_STATUS reason) {
    AvctpConnection* c = connectionForCid(cid);
    if (!c || c->browse.cid != cid) return;
    const BD_ADDR addr = c->addr;
    abandonSend(&addr, &c->browse, TRUE, reason);
    dropReassembly(&c->browse);
    c = connectionFor(&addr);
    if (!c) return;
    c->browse.cid = 0;
    c->browse.inMtu = 0;
    c->browse.outMtu = 0;
    c->browse.browsing = 0;
    // Browsing is reported before the connection as a whole, so a profile sees its browsing
    // channel close first.
    tellBrowsingDisconnect(&addr, reason);
    c = connectionFor(&addr);
    // The control channel closed earlier and its report was held back; with browsing gone the
    // record can be freed and the profiles told.
    if (c && c->controlConnected && c->control.cid == 0) {
        freeConnection(c);
        tellDisconnect(&addr, reason);
    }
}

// ---- Sending ------------------------------------------------------------------------------

OI_BYTE headerOctet(OI_UINT8 label, OI_UINT8 packetType, OI_UINT8 type) {
    // Label 5, a start packet and a response give 0x50 | 0x04 | 0x02 = 0x56. The IPID bit stays 0
    // here; replyInvalidPid sets it.
    return OI_BYTE(label << 4 | packetType << 2 | (type == OI_AVCTP_TYPE_RSP ? 2 : 0));
}

// An MBUF of a header and a window of the message.
OI_MBUF* buildPacket(const OI_BYTE* header, OI_UINT16 headerLength, const OI_BYTE* payload,
                     OI_UINT16 payloadLength) {
    OI_MBUF* m = OI_MBUF_Alloc(2);
    if (!m) return nullptr;
    // The callers keep their headers on the stack, while the packet outlives the call, so the
    // header is copied to the heap.
    OI_BYTE* h = static_cast<OI_BYTE*>(OI_Malloc(headerLength));
    if (!h) {
        OI_MBUF_Free(m);
        return nullptr;
    }
    memcpy(h, header, headerLength);
    // Until the append succeeds the copy has to be freed by hand; after that, freeing the MBUF
    // takes care of it.
    if (OI_MBUF_Append(m, h, headerLength, MBUF_FREE) != OI_OK) {
        OI_Free(h);
        OI_MBUF_Free(m);
        return nullptr;
    }
    // The payload is referenced and not copied, so the message must stay unchanged until its send
    // is confirmed. A packet without payload holds the header alone.
    if (payloadLength && OI_MBUF_Append(m, payload, payloadLength, MBUF_KEEP) != OI_OK) {
        OI_MBUF_Free(m);
        return nullptr;
    }
    return m;
}

// Packets a message of `length` octets needs: the start packet carries MTU - 4 octets, every
// later one MTU - 1.
OI_UINT32 packetCount(OI_UINT32 length, OI_UINT16 outMtu) {
    // With an MTU of 100, 97 octets fit a single packet. For 300 octets the start carries 96 and
    // later packets 99 each: 1 + (300 - 96 + 98) / 99 = 4.
    if (length + 3 <= outMtu) return 1;
    // The start header would leave no room for payload. The huge count makes sendOn refuse the
    // message through its limit of 255.
    if (outMtu <= 4) return 0xFFFFFFFF;
    const OI_UINT32 first = outMtu - 4u, later = outMtu - 1u;
    return 1 + (length - first + later - 1) / later;
}

OI_STATUS sendOn(const BD_ADDR* addr, OI_UINT16 pid, OI_UINT8 label, OI_UINT8 type, OI_BYTE* message,
                 OI_UINT16 length, OI_BOOL browsingChannel) {
    if (!g.initialized) return OI_STATUS_INVALID_STATE;
    if (label > 15 || (type != OI_AVCTP_TYPE_CMD && type != OI_AVCTP_TYPE_RSP) || (length && !message) ||
        !addr)
        return OI_STATUS_INVALID_PARAMETERS;
    if (!profileFor(pid)) return OI_STATUS_NOT_REGISTERED;
    AvctpConnection* c = connectionFor(addr);
    if (!c) return OI_STATUS_NOT_FOUND;
    AvctpChannel* ch = browsingChannel ? &c->browse : &c->control;
    if (browsingChannel) {
        if (!ch->cid || !ch->browsing) return OI_STATUS_NOT_REGISTERED;
    } else if (!c->controlConnected || !ch->cid) {
        return OI_STATUS_NOT_CONNECTED;
    }
    // One message at a time per channel, and nothing is queued: the caller has to wait for the
    // confirmation before sending again.
    if (ch->txMessage || ch->txMbuf) return OI_STATUS_WRITE_IN_PROGRESS;
    // The start packet's count is one octet.
    const OI_UINT32 count = packetCount(length, ch->outMtu);
    if (count > 255) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Message of %d octets needs more than 255 packets", length);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    OI_BYTE header[4];
    OI_UINT16 headerLength;
    if (count == 1) {
        header[0] = headerOctet(label, kSingle, type);
        header[1] = OI_BYTE(pid >> 8);
        header[2] = OI_BYTE(pid);
        headerLength = 3;
    } else {
        header[0] = headerOctet(label, kStart, type);
        header[1] = OI_BYTE(count);
        header[2] = OI_BYTE(pid >> 8);
        header[3] = OI_BYTE(pid);
        headerLength = 4;
    }
    // packetCount has ruled out an MTU smaller than the header, so the difference is not negative.
    // For a single packet this is the whole message.
    const OI_UINT16 first =
        OI_UINT16(length < ch->outMtu - headerLength ? length : ch->outMtu - headerLength);
    OI_MBUF* m = buildPacket(header, headerLength, message, first);
    if (!m) return OI_STATUS_OUT_OF_MEMORY;
    OI_STATUS s = OI_L2CAP_WriteMBUF(writeCfm, ch->cid, nullptr, m, FALSE);
    OI_BOOL deferred = FALSE;
    if (s == OI_STATUS_WRITE_IN_PROGRESS && ch->ipidReply) {
        // The channel's slot holds our own invalid-PID reply: this packet follows it.
        deferred = TRUE;
        s = OI_OK;
    }
    // A refused send returns before anything is recorded: the caller keeps its message, browsing
    // or not, and no confirmation follows.
    if (s != OI_OK) {
        OI_MBUF_Free(m);
        return s;
    }
    // From here on the outcome arrives through the send confirmation. A deferred packet is
    // recorded like any other, since ipidWriteCfm writes it later from txMbuf.
    ch->txMbuf = m;
    ch->txDeferred = deferred;
    ch->txPid = pid;
    ch->txLabel = label;
    ch->txType = type;
    ch->txMessage = message;
    ch->txLength = length;
    ch->txSent = first;
    return OI_OK;
}

// Reports the end of a message, good or bad, to the profile that sent it. Everything needed is
// copied out first, because the callback may free the connection.
void finishSend(AvctpConnection* c, AvctpChannel* ch, OI_STATUS status) {
    const OI_BOOL browsingChannel = ch == &c->browse;
    OI_BYTE* message = ch->txMessage;
    const OI_UINT16 length = ch->txLength;
    const OI_UINT16 pid = ch->txPid;
    const OI_UINT8 label = ch->txLabel, type = ch->txType;
    // Cleared before the callback, with txMbuf already null, so the callback can start the next
    // message on this channel.
    clearSend(ch);
    const BD_ADDR addr = c->addr;
    AvctpProfile* p = profileFor(pid);
    if (!p) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Could not find profile %d\n", pid);
    } else {
        OI_AVCTP_SEND_CFM cb = browsingChannel ? p->cb.browsingSendCfm : p->cb.sendCfm;
        if (cb) cb(&addr, pid, label, type, message, length, status);
    }
    if (browsingChannel) OI_Free(message);
}

void writeCfm(OI_UINT16 cid, void* buffer, OI_UINT16, OI_STATUS status) {
    AvctpChannel* ch = nullptr;
    AvctpConnection* c = connectionForCid(cid, &ch);
    if (!c) {
        // Freeing the record freed the packet in flight too.
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Could not find connection\n");
        return;
    }
    if (buffer != ch->txMbuf || ch->txDeferred) return;  // not ours (already abandoned)
    OI_MBUF_Free(ch->txMbuf);
    ch->txMbuf = nullptr;
    if (!ch->txMessage) return;
    // Each confirmed packet starts the next one, so a long message advances one packet per
    // confirmation until txSent reaches txLength.
    if (status == OI_OK && ch->txSent < ch->txLength) {
        const OI_UINT16 remaining = OI_UINT16(ch->txLength - ch->txSent);
        const OI_UINT16 room = OI_UINT16(ch->outMtu - 1);
        // remaining < outMtu is the same as remaining <= room, so the end packet is the one that
        // takes all that is left. At an MTU of 100, 300 octets go out as 96, 99, 99 and 6.
        const OI_UINT8 kind = remaining < ch->outMtu ? kEnd : kContinue;
        const OI_UINT16 n = remaining < room ? remaining : room;
        const OI_BYTE header = headerOctet(ch->txLabel, kind, ch->txType);
        OI_MBUF* m = buildPacket(&header, 1, ch->txMessage + ch->txSent, n);
        if (!m) {
            OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Could not allocate mbuf\n");
            finishSend(c, ch, OI_STATUS_OUT_OF_MEMORY);
            return;
        }
        OI_STATUS s = OI_L2CAP_WriteMBUF(writeCfm, cid, nullptr, m, FALSE);
        if (s == OI_OK) {
            ch->txMbuf = m;
            // Moved on only once L2CAP has taken the packet; a refused write ends the message with
            // that error instead.
            ch->txSent = OI_UINT16(ch->txSent + n);
            return;
        }
        OI_MBUF_Free(m);
        status = s;
    }
    // Reached after the last packet or on the first failure. There is no retry: the rest of a
    // failed message is given up.
    finishSend(c, ch, status);
}

void ipidWriteCfm(OI_UINT16 cid, void* buffer, OI_UINT16, OI_STATUS) {
    AvctpChannel* ch = nullptr;
    AvctpConnection* c = connectionForCid(cid, &ch);
    // A reply whose record went was freed with it.
    if (!c || buffer != ch->ipidReply) return;
    OI_Free(ch->ipidReply);
    ch->ipidReply = nullptr;
    if (!ch->txDeferred || !ch->txMbuf) return;
    // writeCfm ignores a deferred packet, so the mark must go before the write or the packet's
    // confirmation would be dropped.
    ch->txDeferred = FALSE;
    OI_STATUS s = OI_L2CAP_WriteMBUF(writeCfm, cid, nullptr, ch->txMbuf, FALSE);
    // sendOn has already returned OI_OK for this message, so the failure can only be reported
    // through the send confirmation.
    if (s != OI_OK) {
        OI_MBUF_Free(ch->txMbuf);
        ch->txMbuf = nullptr;
        finishSend(c, ch, s);
    }
}

// ---- Receiving ----------------------------------------------------------------------------

void deliver(AvctpConnection* c, AvctpChannel* ch, OI_UINT16 pid, OI_UINT8 octet0, const OI_BYTE* data,
             OI_UINT16 length) {
    AvctpProfile* p = profileFor(pid);
    if (!p) return;
    const BD_ADDR addr = c->addr;
    const OI_UINT8 label = octet0 >> 4;
    const OI_UINT8 type = (octet0 & 2) ? OI_AVCTP_TYPE_RSP : OI_AVCTP_TYPE_CMD;
    const OI_UINT8 ipid = octet0 & 1;
    // The browsing flag of the channel, not the packet, selects which callback receives the
    // message.
    if (ch->browsing) {
        if (!p->cb.browsingRecvInd) {
            OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "No browsing callback defined !");
            return;
        }
        p->cb.browsingRecvInd(&addr, label, type, ipid, data, length);
    } else if (p->cb.recvInd) {
        p->cb.recvInd(&addr, label, type, ipid, data, length);
    }
}

void replyInvalidPid(AvctpChannel* ch, const OI_BYTE* data) {
    if (ch->ipidReply || ch->txMbuf) return;  // the channel's one write is taken; the peer times out
    OI_BYTE* reply = static_cast<OI_BYTE*>(OI_Malloc(3));
    if (!reply) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Out of memory\n");
        OI_L2CAP_Disconnect(ch->cid);
        return;
    }
    // Sets C/R and IPID and keeps the transaction label, by which the peer matches the reply to
    // its command: 0x50 becomes 0x53.
    reply[0] = OI_BYTE(data[0] | 0x03);
    reply[1] = data[1];
    reply[2] = data[2];
    if (OI_L2CAP_Write(ipidWriteCfm, ch->cid, nullptr, reply, 3) == OI_OK) {
        // Kept on the channel until ipidWriteCfm or abandonSend frees it. While it is set, sendOn
        // can tell that the slot is held by this reply.
        ch->ipidReply = reply;
    } else {
        OI_Free(reply);
    }
}

// Appends a fragment; false (logged) when it does not fit.
bool append(AvctpChannel* ch, const OI_BYTE* data, OI_UINT16 length) {
    // Checked before the copy; when the fragment does not fit, the buffer and its counters stay as
    // they were and the caller decides what to drop.
    if (length > ch->rxRoom) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Copy would overflow recv buffer! Discarding data.");
        return false;
    }
    memcpy(ch->rxBuffer + ch->rxFilled, data, length);
    ch->rxFilled = OI_UINT16(ch->rxFilled + length);
    ch->rxRoom -= length;
    return true;
}

}  // namespace

// Receives for both channels; the cid tells which. A single packet is delivered straight away, a
// start packet opens a buffer, continue packets fill it and the end packet completes and delivers
// it. Malformed packets and ones out of sequence are logged and dropped with the connection left
// up, while a failed allocation asks L2CAP to disconnect.
void AVCTP_RecvDataInd(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
    if (length == 0 || !data) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Zero length packet received");
        return;
    }
    AvctpChannel* ch = nullptr;
    AvctpConnection* c = connectionForCid(cid, &ch);
    if (!c) return;
    const OI_UINT8 octet0 = data[0];
    const OI_UINT8 kind = (octet0 >> 2) & 3;
    if (kind == kStart && length >= 2 && data[1] == 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Invalid number of expected packets (0)");
        return;
    }
    if ((kind == kSingle && length < 3) || (kind == kStart && length < 4)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Invalid packet received");
        return;
    }
    if (kind == kSingle || kind == kStart) {
        const OI_BYTE* pidAt = data + (kind == kSingle ? 1 : 2);
        const OI_UINT16 pid = OI_UINT16(pidAt[0] << 8 | pidAt[1]);
        if (!profileFor(pid)) {
            // Only a command is answered; a response for an unknown PID is dropped. Either way a
            // reassembly under way on this channel is left alone.
            if (!(octet0 & 2)) {
                OI_BYTE head[3] = {octet0, pidAt[0], pidAt[1]};
                replyInvalidPid(ch, head);
            }
            return;
        }
        if (kind == kSingle) {
            if (ch->rxBuffer) {
                OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Discarding previous incomplete packet.");
                dropReassembly(ch);
            }
            deliver(c, ch, pid, octet0, data + 3, OI_UINT16(length - 3));
            return;
        }
        if (ch->rxBuffer) {
            OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Unexpected start packet. Discarding previous buffer.\n");
            dropReassembly(ch);
        }
        // The peer's count times our MTU only bounds the message; AVRCP's largest frame caps it.
        OI_UINT32 room = OI_UINT32(ch->inMtu ? ch->inMtu : length) * data[1];
        // An inMtu of 672 and a count of 3 ask for 2016 octets; the cap applies when the product
        // is larger. Without an inMtu the length of this packet stands in for it.
        if (room > OI_AVCTP_MAX_MESSAGE) room = OI_AVCTP_MAX_MESSAGE;
        ch->rxBuffer = static_cast<OI_BYTE*>(OI_Malloc(room));
        if (!ch->rxBuffer) {
            OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Out of memory. Terminating connection.");
            OI_L2CAP_Disconnect(cid);
            return;
        }
        ch->rxRoom = room;
        ch->rxFilled = 0;
        ch->rxPid = pid;
        ch->rxLabel = octet0 >> 4;
        ch->rxExpected = data[1];
        ch->rxReceived = 1;
        if (!append(ch, data + 4, OI_UINT16(length - 4))) dropReassembly(ch);
        return;
    }
    if (kind == kContinue) {
        if (!ch->rxBuffer) {
            OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Unexpected continue packet. Discarding data.");
            return;
        }
        ++ch->rxReceived;
        // The end packet must still come, so a continue packet may not fill the count. With 4
        // expected, the start is 1 and the continues are 2 and 3; another continue would be 4 and
        // is refused.
        if (ch->rxReceived >= ch->rxExpected) {
            OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Too many continue packets. Discarding data.");
            dropReassembly(ch);
        } else if ((octet0 >> 4) != ch->rxLabel) {
            OI_LOG_ERROR_TEXT(
                OI_MODULE_AVCTP,
                "Received CONTINUE fragment with mismatched transaction number. Discarding data.");
            dropReassembly(ch);
        } else if (!append(ch, data + 1, OI_UINT16(length - 1))) {
            // A lost continue fragment: the end packet's count check then drops the rest.
        }
        return;
    }
    if (!ch->rxBuffer) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Unexpected END fragment. Discarding data.");
        return;
    }
    ++ch->rxReceived;
    // Must match exactly: an end packet that comes early means fragments are missing, and the
    // partial message is dropped.
    if (ch->rxReceived != ch->rxExpected) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Wrong number of fragments. Discarding data.");
        dropReassembly(ch);
        return;
    }
    if ((octet0 >> 4) != ch->rxLabel) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP,
                          "Received END fragment with mismatched transaction number. Discarding data.");
        dropReassembly(ch);
        return;
    }
    // The profile may have been deregistered since the start packet was checked.
    if (!profileFor(ch->rxPid)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Profile %d not found\n", ch->rxPid);
        dropReassembly(ch);
        return;
    }
    if (!append(ch, data + 1, OI_UINT16(length - 1))) {
        dropReassembly(ch);
        return;
    }
    // The buffer is taken off the channel first: a receive callback may end the connection.
    OI_BYTE* message = ch->rxBuffer;
    const OI_UINT16 total = ch->rxFilled;
    // With the pointer cleared, dropReassembly resets the counters without freeing the message.
    ch->rxBuffer = nullptr;
    dropReassembly(ch);
    // The data is valid only during the callback. Neither c nor ch is used afterwards, since the
    // callback may have freed the record.
    deliver(c, ch, ch->rxPid, octet0, message, total);
    OI_Free(message);
}

OI_STATUS OI_AVCTP_RegisterProfile(OI_UINT16 pid, const OI_AVCTP_CALLBACKS* callbacks) {
    if (!callbacks) return OI_STATUS_INVALID_PARAMETERS;
    // The first registration brings the layer up. The block and both PSMs come together or not at
    // all: when the browsing PSM fails, the control PSM is given back, so a later call can try
    // again.
    if (!g.initialized) {
        AvctpBlock* block = static_cast<AvctpBlock*>(OI_Calloc(sizeof(AvctpBlock)));
        if (!block) return OI_STATUS_NO_RESOURCES;
        OI_STATUS s = OI_L2CAP_RegisterPsm(OI_PSM_AVCTP, controlConnectInd);
        if (s == OI_OK) {
            s = OI_L2CAP_RegisterPsm(OI_PSM_AVCTP_BROWSING, browsingConnectInd);
            if (s != OI_OK) OI_L2CAP_Deregister(OI_PSM_AVCTP);
        }
        if (s != OI_OK) {
            OI_Free(block);
            return s;
        }
        g.block = block;
        g.initialized = TRUE;
    }
    if (profileFor(pid)) return OI_STATUS_ALREADY_REGISTERED;
    AvctpProfile* p = static_cast<AvctpProfile*>(OI_Calloc(sizeof(AvctpProfile)));
    if (!p) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Out of memory space trying to allocate profile.");
        return OI_STATUS_NO_RESOURCES;
    }
    // The callbacks are copied, so the caller's structure need not outlive the call.
    p->cb = *callbacks;
    p->pid = pid;
    p->next = g.block->profiles;
    g.block->profiles = p;
    return OI_OK;
}

OI_STATUS OI_AVCTP_DeregisterProfile(OI_UINT16 pid) {
    if (!g.initialized) return OI_STATUS_INVALID_STATE;
    AvctpProfile** at = &g.block->profiles;
    while (*at && (*at)->pid != pid) at = &(*at)->next;
    if (!*at) return OI_STATUS_NOT_FOUND;
    AvctpProfile* p = *at;
    *at = p->next;
    OI_Free(p);
    // While another profile remains, connections and PSMs are left alone; the last one takes the
    // whole layer down.
    if (g.block->profiles) return OI_OK;
    OI_STATUS s = OI_L2CAP_Deregister(OI_PSM_AVCTP);
    if (s != OI_OK) return s;
    s = OI_L2CAP_Deregister(OI_PSM_AVCTP_BROWSING);
    if (s != OI_OK) return s;
    while (g.block->connections) freeConnection(g.block->connections);
    // The connections go first because freeConnection unlinks them through g.block.
    OI_Free(g.block);
    g = AvctpState{};
    return OI_OK;
}

OI_STATUS OI_AVCTP_Connect(const BD_ADDR* addr, OI_UINT16 pid, const OI_L2CAP_CONNECT_PARAMS* params,
                           OI_BOOL browsing) {
    if (!g.initialized) return OI_STATUS_INVALID_STATE;
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    AvctpProfile* p = profileFor(pid);
    if (!p) return OI_STATUS_NOT_FOUND;
    AvctpConnection* c = connectionFor(addr);
    // The peer already has a record, so no second channel is opened. The profile joins as another
    // user and its confirmation is queued on the dispatcher instead of being called from here.
    if (c) {
        ++c->users;
        p->waitingCid = c->control.cid;
        OI_DISPATCH_ARG arg;
        Dispatch_SetArg(arg, pid);
        OI_STATUS s = OI_Dispatch_RegisterFunc(deferredConnectCfm, &arg, nullptr);
        // No confirmation will come, so the user just added is taken back.
        if (s != OI_OK) --c->users;
        return s;
    }
    c = static_cast<AvctpConnection*>(OI_Calloc(sizeof(AvctpConnection)));
    if (!c) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVCTP, "Out of memory trying to allocate new AVCTP connetion record");
        return OI_STATUS_NO_RESOURCES;
    }
    c->addr = *addr;
    // Linked before the L2CAP call, because controlConnectCfm finds the record through this list.
    c->next = g.block->connections;
    g.block->connections = c;
    OI_STATUS s = OI_L2CAP_Connect(controlConnectCfm, controlDisconnectInd, AVCTP_RecvDataInd, OI_PSM_AVCTP,
                                   addr, params, &c->control.cid, &kPolicy);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_AVCTP, s, "L2CAP connection failed %!", s);
        c->control.cid = 0;
        freeConnection(c);
        return s;
    }
    p->waitingCid = c->control.cid;
    c->users = 1;
    c->incoming = 0;
    c->browsingWanted = browsing ? 1 : 0;
    return OI_OK;
}

OI_STATUS OI_AVCTP_ConnectResponse(const BD_ADDR* addr, OI_BOOL accept, OI_BOOL browsing) {
    if (!g.initialized) return OI_STATUS_INVALID_STATE;
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    AvctpConnection* c = connectionFor(addr);
    // Only a channel the peer opened and nobody answered yet.
    if (!c || !c->incoming || c->controlConnected) {
        OI_LOG_ERROR(OI_MODULE_AVCTP, OI_STATUS_NOT_FOUND, "Could not find connection %!",
                     OI_STATUS_NOT_FOUND);
        return OI_STATUS_NOT_FOUND;
    }
    c->browsingWanted = browsing ? 1 : 0;
    OI_STATUS s = OI_L2CAP_Accept(controlConnectCfm, controlDisconnectInd, AVCTP_RecvDataInd, c->control.cid,
                                  nullptr, accept ? TRUE : FALSE, &kPolicy);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_AVCTP, s, "OI_L2CAP_Accept failed %!", s);
        c->control.cid = 0;
        freeConnection(c);
        return s;
    }
    // A refused connection was never reported as connected, so its record is freed without telling
    // the profiles of a disconnect.
    if (!accept) {
        c->control.cid = 0;
        freeConnection(c);
    }
    return OI_OK;
}

OI_STATUS OI_AVCTP_Disconnect(const BD_ADDR* addr) {
    if (!g.initialized) return OI_STATUS_INVALID_STATE;
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    AvctpConnection* c = connectionFor(addr);
    if (!c || c->users == 0) return OI_STATUS_NOT_FOUND;
    OI_STATUS result = OI_OK;
    // Only the last user closes the channels, browsing before control. The record stays on the
    // list, because the disconnect indications find it by cid and free it.
    if (c->users == 1) {
        if (c->browse.cid) result = OI_L2CAP_Disconnect(c->browse.cid);
        if (c->control.cid) {
            OI_STATUS s = OI_L2CAP_Disconnect(c->control.cid);
            // The first error is the one returned, but the control channel is closed even when
            // closing browsing failed.
            if (result == OI_OK) result = s;
        }
    }
    --c->users;
    return result;
}

// The message stays the sender's but must remain unchanged until sendCfm hands it back, since
// packets point into it.
OI_STATUS OI_AVCTP_Send(const BD_ADDR* addr, OI_UINT16 pid, OI_UINT8 label, OI_UINT8 type, OI_BYTE* message,
                        OI_UINT16 length) {
    return sendOn(addr, pid, label, type, message, length, FALSE);
}

// An accepted message is freed here with OI_Free after browsingSendCfm, so it must come from the
// matching allocator and the callback must not free it. After a refused call it is still the
// caller's.
OI_STATUS OI_AVCTP_BrowsingSend(const BD_ADDR* addr, OI_UINT16 pid, OI_UINT8 label, OI_UINT8 type,
                                OI_BYTE* message, OI_UINT16 length) {
    return sendOn(addr, pid, label, type, message, length, TRUE);
}

// Puts a finished connection on the list without any L2CAP exchange, so traffic can be tested
// alone. A browsingCid of 0 leaves the browsing channel closed.
OI_STATUS AVCTP_AddTestConnection(const BD_ADDR* addr, OI_UINT16 controlCid, OI_UINT16 browsingCid,
                                  OI_UINT16 inMtu, OI_UINT16 outMtu) {
    if (!g.initialized) return OI_STATUS_INVALID_STATE;
    AvctpConnection* c = static_cast<AvctpConnection*>(OI_Calloc(sizeof(AvctpConnection)));
    if (!c) return OI_STATUS_NO_RESOURCES;
    c->addr = *addr;
    c->users = 1;
    c->controlConnected = 1;
    c->control = AvctpChannel{};
    c->control.cid = controlCid;
    c->control.inMtu = inMtu;
    c->control.outMtu = outMtu;
    if (browsingCid) {
        c->browse.cid = browsingCid;
        c->browse.inMtu = inMtu;
        c->browse.outMtu = outMtu;
        c->browse.browsing = 1;
    }
    c->next = g.block->connections;
    g.block->connections = c;
    return OI_OK;
}

void AVCTP_DropTestConnection(const BD_ADDR* addr) {
    AvctpConnection* c = connectionFor(addr);
    if (!c) return;
    // Read first, because controlDisconnectInd frees the record when there is no browsing channel.
    // With one, the record survives until the second call, which then reports the disconnect.
    const OI_UINT16 browsingCid = c->browse.cid;
    controlDisconnectInd(c->control.cid, OI_STATUS_NOT_CONNECTED);
    if (browsingCid) browsingDisconnectInd(browsingCid, OI_STATUS_NOT_CONNECTED);
}

// Forgets the block without freeing it and leaves the PSMs registered; the orderly way down is
// deregistering the last profile.
void OI_AVCTP_ResetAll(void) {
    g = AvctpState{};
}
