// The AVRCP layer both roles share, and the controller role. Frames are AV/C frames (ctype,
// subunit, opcode, operands); vendor-dependent ones carry the metadata PDUs behind the company
// ID 0x001958. Responses are routed by their opcode: a PASS THROUGH answer is a command result
// whatever its operation ID, only VENDOR DEPENDENT answers go to the metadata path. Decoding
// reads only within the frame and writes only within the caller's item area.

#include <string.h>

#include "stack/profiles/avctp.h"
#include "stack/profiles/avrcp_internal.h"
#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

// Tracks AVRCP connections and controller commands on top of AVCTP. OI_AVRCP_RegisterCallbacks
// allocates the shared block first; a role then registers and hangs its entry table on it, one
// entry per peer address. Connecting reserves an entry in each registered role, and the AVCTP
// confirmations and indications move it on or free it. A controller command takes a free label, a
// timer and a frame, which waits in the send queue while AVCTP is busy. Its result comes back
// through a received answer, a timeout or a send failure, and the transaction state keeps these
// from reporting the same command twice.
const OI_CONFIG_AVRCP oi_default_config_AVRCP = {16, 16, 0, {4, 8, 50}, 512};

// Shared by both roles. The block behind b exists from OI_AVRCP_RegisterCallbacks to
// OI_AVRCP_DeregisterCallbacks, so the AVCTP callbacks test b before they touch anything else.
AvrcpState avrcp;

namespace {

// Used slot by slot where the configuration is absent or holds a zero timeout.
constexpr OI_UINT16 kDefaultTimeouts[3] = {4, 8, 20};
// Marks a table entry as free. Looking this address up with AVRCP_Entry therefore finds the first
// unused slot.
const BD_ADDR kNoAddress = {{0, 0, 0, 0, 0, 0}};

// ---- Connection tables ---------------------------------------------------------------------

AvrcpRole* roles(int i) {
    // Index 0 is the controller, 1 the target. Either is null while that role is not registered,
    // so the loops over both roles test the result, and avrcp.b must exist before the call.
    return i == 0 ? avrcp.b->controller : avrcp.b->target;
}

// The state table of an entry: 0 -> 2; 1 -> 3; 2 -> 0, 1; 3 -> 0.
OI_STATUS setState(AvrcpRole* role, const BD_ADDR* addr, OI_UINT8 next) {
    // An address without an entry can only start at AVRCP_CONNECT_PENDING, and this is where a
    // free slot is claimed for it. A full table gives OI_STATUS_NOT_FOUND, the same status as a
    // different transition on an unknown address.
    AvrcpEntry* e = AVRCP_Entry(role, addr);
    if (!e) {
        if (next != AVRCP_CONNECT_PENDING) return OI_STATUS_NOT_FOUND;
        e = AVRCP_Entry(role, &kNoAddress);
        if (!e) return OI_STATUS_NOT_FOUND;
        e->addr = *addr;
        e->state = AVRCP_CONNECT_PENDING;
        return OI_OK;
    }
    // A refused transition leaves the entry untouched, and the status tells what stood in the way:
    // asking for AVRCP_CONNECT_PENDING on a connected entry gives OI_STATUS_CONNECTION_EXISTS, on
    // one still connecting OI_STATUS_PENDING.
    switch (e->state) {
        case AVRCP_IDLE:
            if (next != AVRCP_CONNECT_PENDING) return OI_STATUS_NOT_CONNECTED;
            break;
        case AVRCP_CONNECTED:
            if (next != AVRCP_DISCONNECT_PENDING) return OI_STATUS_CONNECTION_EXISTS;
            break;
        case AVRCP_CONNECT_PENDING:
            if (next != AVRCP_IDLE && next != AVRCP_CONNECTED) return OI_STATUS_PENDING;
            break;
        case AVRCP_DISCONNECT_PENDING:
            if (next != AVRCP_IDLE) return OI_STATUS_PENDING;
            break;
        default:
            return OI_STATUS_INVALID_STATE;
    }
    e->state = next;
    return OI_OK;
}

// Returns a slot to the free pool without reporting anything: running timers are cancelled and
// labels cleared silently. Commands whose result is still owed must go through failTransactionsOf
// before this. A null role or an unknown address is a no-op.
void freeEntry(AvrcpRole* role, const BD_ADDR* addr) {
    AvrcpEntry* e = role ? AVRCP_Entry(role, addr) : nullptr;
    if (!e) return;
    // The transaction array itself stays allocated for the next peer in this slot; AVRCP_FreeRole
    // releases it. Entries without an array are skipped.
    if (e->transactions) {
        for (OI_UINT8 i = 0; i < avrcp.b->maxTransactions; ++i) {
            if (e->transactions[i].timer) OI_Dispatch_CancelFunc(e->transactions[i].timer);
            e->transactions[i] = AvrcpTransaction{};
        }
    }
    AVRCP_FreeContinuation(e);
    // The address is what makes the slot free, since setState searches for kNoAddress.
    e->addr = kNoAddress;
    e->state = AVRCP_IDLE;
    e->nextLabel = 0;
}

// True when at least one role knows the address. This is how the AVCTP callbacks tell connections
// of this layer from others.
bool hasEntry(const BD_ADDR* addr) {
    for (int i = 0; i < 2; ++i)
        if (roles(i) && AVRCP_Entry(roles(i), addr)) return true;
    return false;
}

// Undoes reserve for both roles. The connection count drops once per address, not once per role,
// and the entry check makes a repeated call harmless: the second one finds no entry and leaves the
// count alone.
void releaseReservation(const BD_ADDR* addr) {
    if (!hasEntry(addr)) return;
    for (int i = 0; i < 2; ++i) freeEntry(roles(i), addr);
    if (avrcp.b->connections) --avrcp.b->connections;
}

// Takes one connection from the budget and an AVRCP_CONNECT_PENDING entry in each registered role,
// or nothing. With maxConnections 2 and two connections open, 2 + 1 > 2 refuses the third before
// any table is touched.
OI_STATUS reserve(const BD_ADDR* addr) {
    if (avrcp.b->connections + 1 > avrcp.b->maxConnections) return OI_AVRCP_TOO_MANY_CONNECTIONS;
    for (int i = 0; i < 2; ++i) {
        if (!roles(i)) continue;
        OI_STATUS s = setState(roles(i), addr, AVRCP_CONNECT_PENDING);
        // A failure in role 0 has taken nothing yet. If role 0 got a new entry but role 1 already
        // holds the address as connected, only the entry in role 0 is freed and the existing one
        // in role 1 survives.
        if (s != OI_OK) {
            // Only what this call took is given back.
            if (i == 1 && roles(0)) freeEntry(roles(0), addr);
            return s;
        }
    }
    ++avrcp.b->connections;
    return OI_OK;
}

// ---- Send queue -----------------------------------------------------------------------------

void dropQueued(const BD_ADDR* addr, int label) {
    // Walks the list through the address of the link, so removing the head needs no special case.
    // A negative label matches every frame queued for the address; otherwise only a command (type
    // 1) with that label goes, and a response that happens to use the same label stays.
    AvrcpQueued** at = &avrcp.b->queueHead;
    AvrcpQueued* last = nullptr;
    while (*at) {
        AvrcpQueued* q = *at;
        if (memcmp(&q->addr, addr, sizeof(BD_ADDR)) == 0 &&
            (label < 0 || (q->label == label && q->type == 1))) {
            *at = q->next;
            // A queued frame was not accepted by AVCTP, so no send confirmation will free it; the
            // queue owns it and frees it here.
            OI_Free(q->frame);
            OI_Free(q);
            continue;
        }
        last = q;
        at = &q->next;
    }
    // The tail must be the last survivor, or null for an emptied list, because enqueue appends
    // through it.
    avrcp.b->queueTail = last;
}

// Takes ownership of q and its frame. Head and tail are null together when the queue is empty.
void enqueue(AvrcpQueued* q) {
    q->next = nullptr;
    if (avrcp.b->queueTail) {
        avrcp.b->queueTail->next = q;
    } else {
        avrcp.b->queueHead = q;
    }
    avrcp.b->queueTail = q;
}

// Gives the application a result for each command still waiting on this peer. It has to run while
// the entry exists, because OI_AVRCPController_CommandFailed looks the entry up again and returns
// silently without one.
void failTransactionsOf(const BD_ADDR* addr, OI_STATUS reason) {
    AvrcpEntry* e = avrcp.b->controller ? AVRCP_Entry(avrcp.b->controller, addr) : nullptr;
    if (!e) return;
    for (OI_UINT8 label = 0; label < avrcp.b->maxTransactions; ++label) {
        // Looked up afresh for each label: the result callback runs application code, which may
        // release the entry or deregister the controller in between.
        e = AVRCP_Entry(avrcp.b->controller, addr);
        if (e && e->transactions[label].state == AVRCP_TXN_WAITING)
            OI_AVRCPController_CommandFailed(addr, label, reason);
    }
}

// ---- AVCTP callbacks ------------------------------------------------------------------------

void connectCfmPath(const BD_ADDR* addr, OI_STATUS status) {
    // Success counts only if both registered roles accept the move to AVRCP_CONNECTED. If one
    // refuses, the AVCTP channel is taken down and the refusal replaces the status, so the
    // application sees a failed connect.
    if (status == OI_OK) {
        for (int i = 0; i < 2; ++i) {
            if (!roles(i)) continue;
            OI_STATUS s = setState(roles(i), addr, AVRCP_CONNECTED);
            if (s != OI_OK) {
                OI_STATUS d = OI_AVCTP_Disconnect(addr);
                if (d != OI_OK)
                    OI_LOG_ERROR(OI_MODULE_AVRCP, s,
                                 "AVRCP error %!. Failed to disconnet AVCTP %!, still connected", s, d);
                status = s;
                break;
            }
        }
    }
    // Released before the callback, so an application that retries from inside connectCfm finds
    // the address and the connection count free again.
    if (status != OI_OK) releaseReservation(addr);
    avrcp.b->common.connectCfm(addr, status);
}

void avctpConnectInd(const BD_ADDR* addr) {
    if (avrcp.b) avrcp.b->common.connectInd(addr);
}

void avctpConnectCfm(const BD_ADDR* addr, OI_UINT16, OI_UINT16, OI_STATUS status) {
    if (!avrcp.b) return;
    // A confirmation for a connection that never reserved entries (another profile's) is not ours.
    if (!hasEntry(addr)) return;
    connectCfmPath(addr, status);
}

void avctpDisconnectInd(const BD_ADDR* addr, OI_STATUS reason) {
    if (!avrcp.b) return;
    // Order matters: commands are failed first, while their labels and entries still exist, then
    // the remaining frames for the peer, responses included, leave the queue, and only then are
    // the entries released.
    failTransactionsOf(addr, reason);
    dropQueued(addr, -1);
    for (int i = 0; i < 2; ++i) {
        AvrcpEntry* e = roles(i) ? AVRCP_Entry(roles(i), addr) : nullptr;
        // A link lost while still connecting was never reported as connected, so the application
        // gets a failed connectCfm and no disconnectInd. connectCfmPath also releases the
        // reservation, hence the direct return.
        if (e && e->state == AVRCP_CONNECT_PENDING) {
            OI_LOG_ERROR_TEXT(
                OI_MODULE_AVRCP,
                "(addr=%s) Cannot disconnect when state is AVRCP_CONNECT_PENDING, issuing failure on "
                "ConnectCfm",
                "<private>");
            connectCfmPath(addr, OI_STATUS_PENDING);
            return;
        }
    }
    if (!hasEntry(addr)) return;
    releaseReservation(addr);
    avrcp.b->common.disconnectInd(addr, reason);
}

void avctpSendCfm(const BD_ADDR* addr, OI_UINT16, OI_UINT8 label, OI_UINT8 type, OI_BYTE* frame, OI_UINT16,
                  OI_STATUS status) {
    // AVCTP hands the frame back with the confirmation, and it is freed even if the block is
    // already gone. This is the matching release for the buffer allocated in AVRCP_SendFrame.
    OI_Free(frame);
    if (!avrcp.b) return;
    if (type == 1 && status != OI_OK) OI_AVRCPController_CommandFailed(addr, label, status);
    // The head is read only after the failure above was reported, since
    // OI_AVRCPController_CommandFailed removes queued frames and could free an element fetched
    // earlier. One confirmation lets one queued frame go out.
    AvrcpQueued* q = avrcp.b->queueHead;
    if (!q) return;
    avrcp.b->queueHead = q->next;
    if (!q->next) avrcp.b->queueTail = nullptr;
    OI_STATUS s = OI_AVCTP_Send(&q->addr, OI_AVRCP_PID, q->label, q->type, q->frame, q->length);
    if (s == OI_OK) {
        // Only the queue element is freed; the accepted frame now belongs to AVCTP until its own
        // confirmation.
        OI_Free(q);
    } else if (s == OI_STATUS_WRITE_IN_PROGRESS) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP,
                          "Got WRITE_IN_PROGRESS from AVCTP on a sendcfm. Trying again later.");
        enqueue(q);
    } else {
        // Address, label and type are copied out because the element is freed before the failure
        // is reported. Only commands have a waiting transaction; a response that cannot be sent is
        // simply dropped.
        const BD_ADDR qa = q->addr;
        const OI_UINT8 ql = q->label, qt = q->type;
        OI_Free(q->frame);
        OI_Free(q);
        if (qt == 1) OI_AVRCPController_CommandFailed(&qa, ql, s);
    }
}

void avctpBrowsingConnectCfm(const BD_ADDR* addr, OI_UINT16, OI_UINT16 outMtu, OI_STATUS status) {
    if (!avrcp.b || !avrcp.b->common.browsingConnectCfm) return;
    // The MTU is published only for the duration of the callback, so OI_AVRCP_BrowsingConnectMtu
    // returns a useful value only when called from within browsingConnectCfm and 0 at other times.
    avrcp.b->browsingMtu = status == OI_OK ? outMtu : 0;
    avrcp.b->common.browsingConnectCfm(addr, status);
    avrcp.b->browsingMtu = 0;
}

void avctpBrowsingDisconnectInd(const BD_ADDR*, OI_STATUS) {}
void avctpBrowsingSendCfm(const BD_ADDR*, OI_UINT16, OI_UINT8, OI_UINT8, OI_BYTE*, OI_UINT16, OI_STATUS) {}

// Filled by position, so the order must follow the members of OI_AVCTP_CALLBACKS.
const OI_AVCTP_CALLBACKS kAvctpCallbacks = {
    avctpConnectInd,     avctpConnectCfm,         avctpDisconnectInd,         AVRCP_RecvInd,
    avctpSendCfm,        avctpBrowsingConnectCfm, avctpBrowsingDisconnectInd, AVRCP_BrowsingRecvInd,
    avctpBrowsingSendCfm};

// octet 0 ctype; octet 1 subunit type and ID; octet 2 opcode.
OI_STATUS parseFrame(const OI_BYTE* data, OI_UINT16 length, OI_AVRCP_FRAME* frame) {
    // Example: 09 48 7C 44 00 gives ctype 9, subunit type 0x48 >> 3 = 9, subunit ID 0, opcode 0x7C
    // and two operands. A frame of exactly three octets is valid and has operandCount 0.
    if (length < 3) return OI_STATUS_INVALID_PACKET;
    frame->ctype = data[0] & 0x0F;
    frame->subunitType = data[1] >> 3;
    frame->subunitId = data[1] & 7;
    frame->opcode = data[2];
    // The extended subunit forms are not spoken here.
    if (frame->subunitType == 30 || frame->subunitId == 5) return OI_STATUS_INVALID_PACKET;
    // Points into the received data, no copy is made; the parsed frame is usable only as long as
    // that data is.
    frame->operand = data + 3;
    frame->operandCount = OI_UINT16(length - 3);
    return OI_OK;
}

// ---- Controller ------------------------------------------------------------------------------

struct TimerArg {
    BD_ADDR addr;
    OI_UINT8 label;
};

void responseTimeout(OI_DISPATCH_ARG* arg) {
    const TimerArg t = Dispatch_GetArg(arg, TimerArg);
    if (!avrcp.b || !avrcp.b->controller) return;
    AvrcpEntry* e = AVRCP_Entry(avrcp.b->controller, &t.addr);
    if (!e || t.label >= avrcp.b->maxTransactions) return;
    // The timer handle is cleared first because this timer has already fired, and
    // OI_AVRCPController_CommandFailed would otherwise cancel it. That function accepts
    // AVRCP_TXN_TIMED_OUT besides AVRCP_TXN_WAITING, reports the result and frees the label.
    e->transactions[t.label].state = AVRCP_TXN_TIMED_OUT;
    e->transactions[t.label].timer = 0;
    OI_AVRCPController_CommandFailed(&t.addr, t.label, OI_AVRCP_TIMEOUT);
}

// Maps the error octet of a REJECTED metadata answer. Codes above 3 are not told apart and become
// OI_AVRCP_REJECTED.
OI_STATUS errorOctetStatus(OI_UINT8 code) {
    switch (code) {
        case 0:
            return OI_AVRCP_RESPONSE_INVALID_PDU;
        case 1:
            return OI_AVRCP_RESPONSE_INVALID_PARAMETER;
        case 2:
            return OI_AVRCP_RESPONSE_PARAMETER_NOT_FOUND;
        case 3:
            return OI_AVRCP_RESPONSE_INTERNAL_ERROR;
        default:
            return OI_AVRCP_REJECTED;
    }
}

// Matches an answer to its transaction and delivers it to one of the two application callbacks.
// Installed as a hook by setController, so it runs only while a controller is registered.
void controllerResponse(const BD_ADDR* addr, OI_UINT8 label, const OI_AVRCP_FRAME* frame) {
    if (!avrcp.b->controller || !avrcp.b->controllerCb) return;
    AvrcpEntry* e = AVRCP_Entry(avrcp.b->controller, addr);
    if (!e || label >= avrcp.b->maxTransactions) return;
    AvrcpTransaction* t = &e->transactions[label];
    // Drops answers nobody waits for, such as a second final answer, or one arriving after the
    // timeout has already freed the label.
    if (t->state != AVRCP_TXN_WAITING) return;
    if (t->timer) OI_Dispatch_CancelFunc(t->timer);
    t->timer = 0;
    const bool interim = frame->ctype == OI_AVRCP_RSP_INTERIM;
    // An INTERIM answer keeps the label until the final one, now without a timer.
    if (!interim) t->state = AVRCP_TXN_DELIVERING;
    const OI_AVRCPController_CALLBACKS* cb = avrcp.b->controllerCb;
    // An application without a metadataResponse callback receives its vendor-dependent answers
    // through commandResult, with the frame undecoded.
    if (frame->opcode != OI_AVRCP_OPCODE_VENDOR_DEPENDENT || !cb->metadataResponse) {
        cb->commandResult(addr, label, frame, OI_OK);
    } else {
        OI_STATUS status = OI_OK;
        OI_UINT8 pdu = 0, packetType = 0;
        const OI_BYTE* o = frame->operand;
        // Seven operands are the minimum: three of company ID, the PDU, the packet type and two of
        // parameter length. With five or six, or a foreign company ID, the PDU and packet type are
        // still passed on beside the parse error.
        if (frame->operandCount < 7 || o[0] != 0x00 || o[1] != 0x19 || o[2] != 0x58) {
            status = OI_STATUS_PARSE_ERROR;
            if (frame->operandCount >= 5) {
                pdu = o[3];
                packetType = o[4] & 3;
            }
        } else {
            pdu = o[3];
            packetType = o[4] & 3;
            if (frame->ctype == OI_AVRCP_RSP_NOT_IMPLEMENTED) {
                status = OI_AVRCP_NOT_IMPLEMENTED;
            } else if (frame->ctype == OI_AVRCP_RSP_REJECTED) {
                // The error octet is the first parameter, at index 7. A rejection with only the
                // seven header octets carries no reason and becomes the general OI_AVRCP_REJECTED.
                status = frame->operandCount >= 8 ? errorOctetStatus(o[7]) : OI_AVRCP_REJECTED;
            }
        }
        // A peer that does not know the command may answer with cut operands. For example NOT
        // IMPLEMENTED with only 00 19 58 31 00 first counts as a parse error with PDU 0x31, and is
        // turned here into the status that matters to the caller.
        if (frame->ctype == OI_AVRCP_RSP_NOT_IMPLEMENTED && status == OI_STATUS_PARSE_ERROR)
            status = OI_AVRCP_NOT_IMPLEMENTED;
        cb->metadataResponse(addr, label, frame, pdu, packetType, status);
    }
    // Looked up again, since the callback may have disconnected the peer or deregistered the
    // controller. The state check leaves the label alone if it is no longer the one being
    // delivered.
    e = AVRCP_Entry(avrcp.b->controller, addr);
    if (!interim && e && e->transactions[label].state == AVRCP_TXN_DELIVERING)
        e->transactions[label] = AvrcpTransaction{};
}

void controllerBrowsing(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 pdu, OI_UINT16 length,
                        const OI_BYTE* params) {
    if (avrcp.b->controllerCb && avrcp.b->controllerCb->browsingResponse)
        avrcp.b->controllerCb->browsingResponse(addr, label, pdu, length, params);
}

// The metadata operands of a command: 00 19 58, PDU, packet type 0, parameter length,
// parameters.
OI_STATUS buildMetadata(const OI_AVRCP_METADATA_COMMAND* c, OI_BYTE* out, OI_UINT16* length) {
    // The parameters are written first, behind seven reserved octets, because the header holds
    // their length. Example: PDU 0x50 with value 64 ends at n = 8 and yields 00 19 58 50 00 00 01
    // 40.
    OI_UINT16 n = 7;
    // Refuses to write past OI_AVRCP_MAX_OPERANDS. The failure sticks in ok, which ends the loops
    // below, and surfaces as OI_STATUS_INVALID_PARAMETERS; length is then left unwritten.
    auto put = [&](OI_BYTE b) -> bool {
        if (n >= OI_AVRCP_MAX_OPERANDS) return false;
        out[n++] = b;
        return true;
    };
    bool ok = true;
    switch (c->pdu) {
        case 0x10:
        case 0x18:
        case 0x40:
        case 0x41:
        case 0x50:
        case 0x12:
            ok = put(c->value);
            break;
        case 0x11:
        case 0x30:
            break;
        case 0x13:
        case 0x15:
            ok = put(c->count);
            // A null list is accepted with count 0, and is an error as soon as one element is
            // needed.
            for (OI_UINT8 i = 0; ok && i < c->count; ++i) ok = c->list8 && put(c->list8[i]);
            break;
        case 0x14:
            // The count is in pairs of two octets. 252 pairs make 7 + 1 + 504 = 512 operands; the
            // index is 16 bits wide because 504 does not fit in eight.
            if (c->count > 252) return OI_STATUS_INVALID_PARAMETERS;
            ok = put(c->count);
            for (OI_UINT16 i = 0; ok && i < 2u * c->count; ++i) ok = c->list8 && put(c->list8[i]);
            break;
        case 0x16:
            ok = put(c->value) && put(c->count);
            for (OI_UINT8 i = 0; ok && i < c->count; ++i) ok = c->list8 && put(c->list8[i]);
            break;
        case 0x17:
            ok = put(c->count);
            for (OI_UINT8 i = 0; ok && i < c->count; ++i)
                ok = c->list16 && put(OI_BYTE(c->list16[i] >> 8)) && put(OI_BYTE(c->list16[i]));
            break;
        case 0x20:
            for (int i = 0; ok && i < 8; ++i) ok = put(c->identifier[i]);
            ok = ok && put(c->count);
            for (OI_UINT8 i = 0; ok && i < c->count; ++i) {
                if (!c->list32) ok = false;
                // Each list32 element is sent as four octets, highest first. Two elements make 8 +
                // 1 + 8 = 17 parameter octets.
                for (int k = 3; ok && k >= 0; --k) ok = put(OI_BYTE(c->list32[i] >> (8 * k)));
            }
            break;
        case 0x31:
            ok = put(c->value);
            for (int k = 3; ok && k >= 0; --k) ok = put(OI_BYTE(c->interval >> (8 * k)));
            break;
        default:
            return OI_STATUS_NOT_IMPLEMENTED;
    }
    if (!ok) return OI_STATUS_INVALID_PARAMETERS;
    out[0] = 0x00;
    out[1] = 0x19;
    out[2] = 0x58;
    out[3] = c->pdu;
    out[4] = OI_AVRCP_PACKET_SINGLE;
    out[5] = OI_BYTE((n - 7) >> 8);
    out[6] = OI_BYTE(n - 7);
    *length = n;
    return OI_OK;
}

}  // namespace

// ---- Shared ----------------------------------------------------------------------------------

const OI_CONFIG_AVRCP* AVRCP_Config() {
    return static_cast<const OI_CONFIG_AVRCP*>(OI_ConfigTable_GetConfig(OI_MODULE_AVRCP));
}

void OI_AVRCP_RegisterDefaultConfig(void) {
    OI_ConfigTable_RegisterDefault(OI_MODULE_AVRCP, &oi_default_config_AVRCP);
}

// Linear search over maxConnections slots. A null role gives null, so callers may pass an
// unregistered one. The all-zero address matches a free slot, which setState relies on.
AvrcpEntry* AVRCP_Entry(AvrcpRole* role, const BD_ADDR* addr) {
    if (!role || !role->table) return nullptr;
    for (OI_UINT8 i = 0; i < avrcp.b->maxConnections; ++i)
        if (memcmp(&role->table[i].addr, addr, sizeof(BD_ADDR)) == 0) return &role->table[i];
    return nullptr;
}

// Copies the frame into a buffer of its own, so the operands may live on the caller's stack. OI_OK
// means sent or queued; if a queued command fails later, the result arrives through
// OI_AVRCPController_CommandFailed.
OI_STATUS AVRCP_SendFrame(const BD_ADDR* addr, OI_UINT8 label, const OI_AVRCP_FRAME* frame) {
    if (frame->ctype > 15 || (frame->operandCount && !frame->operand)) return OI_STATUS_INVALID_PARAMETERS;
    if (frame->subunitType == 30 || frame->subunitId == 5) return OI_STATUS_NOT_IMPLEMENTED;
    const OI_UINT16 length = OI_UINT16(frame->operandCount + 3);
    // The 16-bit length above wraps for such counts, for example 65533 + 3 becomes 0, so this test
    // must stay ahead of the allocation that uses it.
    if (frame->operandCount > 0xFFFF - 3) return OI_STATUS_INVALID_PARAMETERS;
    OI_BYTE* buffer = static_cast<OI_BYTE*>(OI_Malloc(length));
    if (!buffer) return OI_STATUS_OUT_OF_MEMORY;
    buffer[0] = frame->ctype;
    buffer[1] = OI_BYTE(frame->subunitType << 3 | (frame->subunitId & 7));
    buffer[2] = frame->opcode;
    if (frame->operandCount) memcpy(buffer + 3, frame->operand, frame->operandCount);
    // Bit 3 of the ctype separates responses from commands: 0 to 7 travel as AVCTP type 1, 8 to 15
    // as type 2.
    const OI_UINT8 type = (frame->ctype & 8) ? 2 : 1;
    OI_STATUS s = OI_AVCTP_Send(addr, OI_AVRCP_PID, label, type, buffer, length);
    // AVCTP takes no further frame now. The buffer moves to the queue and avctpSendCfm sends it
    // later. In the other failures, including no memory for the queue element, the buffer is freed
    // here and the caller sees the error.
    if (s == OI_STATUS_WRITE_IN_PROGRESS) {
        AvrcpQueued* q = static_cast<AvrcpQueued*>(OI_Calloc(sizeof(AvrcpQueued)));
        if (!q) {
            OI_Free(buffer);
            return OI_STATUS_OUT_OF_MEMORY;
        }
        q->addr = *addr;
        q->label = label;
        q->type = type;
        q->frame = buffer;
        q->length = length;
        enqueue(q);
        return OI_OK;
    }
    if (s != OI_OK) OI_Free(buffer);
    return s;
}

// Zeroed memory gives each entry the all-zero address, so the new table starts with all slots
// free. The table is sized by maxConnections, which is set once when the block is created.
AvrcpRole* AVRCP_NewRole(void) {
    AvrcpRole* role = static_cast<AvrcpRole*>(OI_Calloc(sizeof(AvrcpRole)));
    if (!role) return nullptr;
    role->table = static_cast<AvrcpEntry*>(OI_Calloc(sizeof(AvrcpEntry) * avrcp.b->maxConnections));
    if (!role->table) {
        OI_Free(role);
        return nullptr;
    }
    return role;
}

// Also used on a half-built role: entries without transactions and a zero sdpHandle are skipped.
// Timers are cancelled before their array goes, so none is left pointing at a freed handle.
void AVRCP_FreeRole(AvrcpRole* role) {
    if (!role) return;
    for (OI_UINT8 i = 0; i < avrcp.b->maxConnections; ++i) {
        AvrcpEntry* e = &role->table[i];
        if (e->transactions) {
            for (OI_UINT8 k = 0; k < avrcp.b->maxTransactions; ++k)
                if (e->transactions[k].timer) OI_Dispatch_CancelFunc(e->transactions[k].timer);
            OI_Free(e->transactions);
        }
        AVRCP_FreeContinuation(e);
    }
    // The SDP database was given a pointer to the record inside the role, so the record is
    // withdrawn before the role is freed.
    if (role->sdpHandle) OI_SDPDB_RemoveServiceRecord(role->sdpHandle);
    OI_Free(role->table);
    OI_Free(role);
}

// Takes over the role on failure: it is freed here and the caller must not touch it again.
OI_STATUS AVRCP_AddRecord(AvrcpRole* role, OI_UINT16 count, const OI_AVRCP_SDP_ATTRIBUTES* attributes) {
    role->record = {role->attributes, count, attributes->list, attributes->count};
    const OI_STATUS s = OI_SDPDB_AddServiceRecord(&role->record, &role->sdpHandle);
    if (s != OI_OK) {
        // Cleared so that AVRCP_FreeRole does not try to remove a record that was never added.
        role->sdpHandle = 0;
        AVRCP_FreeRole(role);
    }
    return s;
}

OI_STATUS AVRCP_JoinAvctp(void) {
    // Both roles share a single AVCTP registration; the second one to start finds it done. An
    // ALREADY_REGISTERED answer counts as success too.
    if (avrcp.b->avctpRegistered) return OI_OK;
    OI_STATUS s = OI_AVCTP_RegisterProfile(OI_AVRCP_PID, &kAvctpCallbacks);
    if (s != OI_OK && s != OI_STATUS_ALREADY_REGISTERED) return s;
    avrcp.b->avctpRegistered = TRUE;
    return OI_OK;
}

// Does nothing until the last role is gone, so the leaving role must already be cleared in the
// block. Frames left in the queue are freed without a result, as no controller remains to receive
// one.
void AVRCP_LeaveAvctp(void) {
    if (avrcp.b->controller || avrcp.b->target) return;
    while (avrcp.b->queueHead) {
        AvrcpQueued* q = avrcp.b->queueHead;
        avrcp.b->queueHead = q->next;
        OI_Free(q->frame);
        OI_Free(q);
    }
    avrcp.b->queueTail = nullptr;
    if (avrcp.b->avctpRegistered) OI_AVCTP_DeregisterProfile(OI_AVRCP_PID);
    avrcp.b->avctpRegistered = FALSE;
}

void AVRCP_RecvInd(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 type, OI_UINT8 ipid, const OI_BYTE* data,
                   OI_UINT16 length) {
    if (!avrcp.b) return;
    // With the invalid-PID flag the payload is not looked at. On a response it means the peer has
    // no AVRCP behind this command, so the label fails at once instead of waiting for its timer.
    if (ipid) {
        if (type == 2) {
            OI_AVRCPController_CommandFailed(addr, label, OI_AVRCP_RECVIND_INVALID_PID_ERROR);
        } else {
            OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP, "Peer sent command with invalidPID flag set. Ignoring.");
        }
        return;
    }
    OI_AVRCP_FRAME frame;
    if (!data || parseFrame(data, length, &frame) != OI_OK) return;
    if (type == 1) {
        if (avrcp.b->targetCommand) {
            avrcp.b->targetCommand(addr, label, &frame);
        } else {
            // Every command is answered once, even without a target.
            AVRCP_TargetCommand(addr, label, &frame);
        }
    } else if (avrcp.b->controllerResponse) {
        avrcp.b->controllerResponse(addr, label, &frame);
    }
}

void AVRCP_BrowsingRecvInd(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 type, OI_UINT8 ipid,
                           const OI_BYTE* data, OI_UINT16 length) {
    if (!avrcp.b) return;
    if (ipid) {
        if (type == 2) {
            OI_AVRCPController_CommandFailed(addr, label, OI_AVRCP_B_RECVIND_INVALID_PID_ERROR);
        } else {
            OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP, "Peer sent command with invalidPID flag set. Ignoring.");
        }
        return;
    }
    if (!data || length < 3) return;
    const OI_UINT8 pdu = data[0];
    const OI_UINT16 announced = avrcpGet16(data + 1);
    // Extra octets are logged and cut off, missing ones drop the message. With length 10 there are
    // 7 octets after the header: an announced length of 5 is passed on as 5, an announced length
    // of 9 is discarded.
    if (length - 3 != announced) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP, "Length doesn't match : AVCTP says %d, AVRCP says %d", length - 3,
                          announced);
        if (length - 3 < announced) return;
    }
    if (type == 1) {
        if (avrcp.b->targetBrowsing) avrcp.b->targetBrowsing(addr, label, pdu, announced, data + 3);
    } else if (avrcp.b->controllerBrowsing) {
        avrcp.b->controllerBrowsing(addr, label, pdu, announced, data + 3);
    }
}

// Puts an address into the connected state without any AVCTP traffic, by way of the same
// reservation as a real connect, so the connection limit applies.
OI_STATUS AVRCP_AddTestConnection(const BD_ADDR* addr) {
    if (!avrcp.initialized) return OI_STATUS_INVALID_STATE;
    OI_STATUS s = reserve(addr);
    if (s != OI_OK) return s;
    for (int i = 0; i < 2; ++i)
        if (roles(i)) setState(roles(i), addr, AVRCP_CONNECTED);
    return OI_OK;
}

// ---- Common API --------------------------------------------------------------------------------

OI_UINT16 OI_AVRCP_BrowsingConnectMtu(void) {
    return avrcp.b ? avrcp.b->browsingMtu : 0;
}

OI_STATUS OI_AVRCP_RegisterCallbacks(const OI_AVRCP_CALLBACKS* callbacks) {
    if (avrcp.initialized) return OI_STATUS_ALREADY_REGISTERED;
    // browsingConnectCfm may be null, as it is tested before use; these three are called without a
    // test.
    if (!callbacks || !callbacks->connectInd || !callbacks->disconnectInd || !callbacks->connectCfm)
        return OI_STATUS_INVALID_PARAMETERS;
    AvrcpBlock* b = static_cast<AvrcpBlock*>(OI_Calloc(sizeof(AvrcpBlock)));
    if (!b) return OI_STATUS_OUT_OF_MEMORY;
    // The callback structure is copied, so the caller need not keep it.
    b->common = *callbacks;
    const OI_CONFIG_AVRCP* config = AVRCP_Config();
    OI_UINT8 maxTransactions = config ? config->maxTransactions : 16;
    OI_UINT8 maxConnections = config ? config->maxConnections : 1;
    // AVCTP transaction labels have four bits, so 16 is the most that can be told apart.
    // Out-of-range settings are corrected with a log entry and do not fail the registration.
    if (maxTransactions == 0 || maxTransactions > 16) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP, "invalid maxTransactions value (%d), setting to %d\n",
                          maxTransactions, 16);
        maxTransactions = 16;
    }
    if (maxConnections == 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP, "invalid maxConnections value (%d), setting to 1\n",
                          maxConnections);
        maxConnections = 1;
    }
    b->maxTransactions = maxTransactions;
    b->maxConnections = maxConnections;
    avrcp.b = b;
    avrcp.initialized = TRUE;
    return OI_OK;
}

OI_STATUS OI_AVRCP_Nop(OI_STATUS value) {
    return value;
}

OI_STATUS OI_AVRCP_DeregisterCallbacks(void) {
    if (!avrcp.initialized) return OI_STATUS_INVALID_STATE;
    // Torn down from the top: roles first, then queued frames, then connections. Each refusal has
    // its own status and leaves everything as it was.
    if (avrcp.b->controller || avrcp.b->target) return OI_STATUS_INVALID_COMMAND;
    if (avrcp.b->queueHead) return OI_BUSY_FAIL;
    if (avrcp.b->connections) return OI_STATUS_STILL_CONNECTED;
    OI_Free(avrcp.b);
    avrcp = AvrcpState{};
    return OI_OK;
}

OI_STATUS OI_AVRCP_Connect(const BD_ADDR* addr, const OI_L2CAP_CONNECT_PARAMS* params, OI_BOOL browsing) {
    if (!avrcp.initialized) return OI_STATUS_INVALID_STATE;
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    // The entry must exist before AVCTP is asked, because avctpConnectCfm ignores confirmations
    // for addresses without one. If the request is refused outright, no confirmation follows and
    // the reservation is given back here.
    OI_STATUS s = reserve(addr);
    if (s != OI_OK) return s;
    s = OI_AVCTP_Connect(addr, OI_AVRCP_PID, params, browsing);
    if (s != OI_OK) releaseReservation(addr);
    return s;
}

OI_STATUS OI_AVRCP_ConnectResponse(const BD_ADDR* addr, OI_BOOL accept, OI_BOOL browsing) {
    if (!avrcp.initialized) return OI_STATUS_INVALID_STATE;
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    // A refusal needs no entry. After an accept, the entry stays pending until the connect
    // confirmation arrives.
    if (accept) {
        OI_STATUS s = reserve(addr);
        if (s != OI_OK) {
            // The peer's channel still needs its answer.
            OI_AVCTP_ConnectResponse(addr, FALSE, FALSE);
            return s;
        }
    }
    OI_STATUS s = OI_AVCTP_ConnectResponse(addr, accept, browsing);
    if (s != OI_OK && accept) releaseReservation(addr);
    return s;
}

OI_STATUS OI_AVRCP_Disconnect(const BD_ADDR* addr) {
    if (!avrcp.initialized) return OI_STATUS_INVALID_STATE;
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    // The entries change state only once AVCTP has taken the request. They stay allocated in
    // AVRCP_DISCONNECT_PENDING until avctpDisconnectInd frees them and tells the application.
    OI_STATUS s = OI_AVCTP_Disconnect(addr);
    if (s != OI_OK) return s;
    for (int i = 0; i < 2; ++i)
        if (roles(i)) setState(roles(i), addr, AVRCP_DISCONNECT_PENDING);
    return OI_OK;
}

// ---- Controller API ----------------------------------------------------------------------------

namespace {

constexpr OI_DATAELEM kCtClasses[2] = {OI_ELEMENT_UUID32(0x110E), OI_ELEMENT_UUID32(0x110F)};

// The role, its callbacks and both receive hooks change together, so a set hook implies a
// registered controller. Null clears all four.
void setController(AvrcpRole* role, const OI_AVRCPController_CALLBACKS* callbacks) {
    avrcp.b->controller = role;
    avrcp.b->controllerCb = callbacks;
    avrcp.b->controllerResponse = role ? controllerResponse : nullptr;
    avrcp.b->controllerBrowsing = role ? controllerBrowsing : nullptr;
}

}  // namespace

OI_STATUS OI_AVRCPController_Register(const OI_AVRCPController_CALLBACKS* callbacks, OI_UINT16 features,
                                      const OI_AVRCP_SDP_ATTRIBUTES* attributes) {
    if (!avrcp.initialized) return OI_STATUS_INVALID_STATE;
    // commandResult is required because failures of any kind end there; metadataResponse and
    // browsingResponse are optional and tested before use.
    if (!callbacks || !callbacks->commandResult || !attributes) return OI_STATUS_INVALID_PARAMETERS;
    if (avrcp.b->controller) return OI_STATUS_ALREADY_REGISTERED;
    AvrcpRole* role = AVRCP_NewRole();
    if (!role) return OI_STATUS_OUT_OF_MEMORY;
    for (OI_UINT8 i = 0; i < avrcp.b->maxConnections; ++i) {
        role->table[i].transactions =
            static_cast<AvrcpTransaction*>(OI_Calloc(sizeof(AvrcpTransaction) * avrcp.b->maxTransactions));
        // Entries not reached yet hold a null array, which AVRCP_FreeRole skips.
        if (!role->table[i].transactions) {
            AVRCP_FreeRole(role);
            return OI_STATUS_OUT_OF_MEMORY;
        }
    }
    const OI_CONFIG_AVRCP* config = AVRCP_Config();
    for (int i = 0; i < 3; ++i)
        role->timeouts[i] = config && config->timeouts[i] ? config->timeouts[i] : kDefaultTimeouts[i];
    role->attributes[0] = {0x0001, OI_ELEMENT_SEQ(kCtClasses, 2)};
    role->attributes[1] = {0x0004, OI_ELEMENT_SEQ(kAvrcpProtocols, 2)};
    role->attributes[2] = {0x0009, OI_ELEMENT_SEQ(kAvrcpProfiles, 1)};
    role->attributes[3] = {0x0311, OI_ELEMENT_UINT16(features)};
    // Only the pointer to the callbacks is kept, unlike the common ones, so the structure must
    // stay valid until the controller is deregistered.
    return AVRCP_StartRole(role, 4, attributes,
                           [callbacks](AvrcpRole* r) { setController(r, r ? callbacks : nullptr); });
}

OI_STATUS OI_AVRCPController_Deregister(void) {
    if (!avrcp.initialized) return OI_STATUS_INVALID_STATE;
    return AVRCP_StopRole(avrcp.b->controller, avrcp.b->target,
                          [](AvrcpRole*) { setController(nullptr, nullptr); });
}

// Reserves a label, starts its timer and sends the frame. The caller later gets the outcome
// through a callback carrying the returned label; an error returned here means no callback will
// follow.
OI_STATUS OI_AVRCPController_SendCommand(const BD_ADDR* addr, const OI_AVRCP_FRAME* frame, OI_UINT8* label) {
    if (!avrcp.initialized) return OI_STATUS_INVALID_STATE;
    if (!avrcp.b->controller) return OI_AVRCP_NO_REGISTERED_HANDLER_ERROR;
    if (!addr || !frame || !label) return OI_STATUS_INVALID_PARAMETERS;
    AvrcpEntry* e = AVRCP_Entry(avrcp.b->controller, addr);
    if (!e) return OI_STATUS_NOT_FOUND;
    const OI_UINT8 max = avrcp.b->maxTransactions;
    int chosen = -1;
    // Round-robin from the label after the last one taken.
    for (OI_UINT8 i = 0; i < max; ++i) {
        // With 16 labels and nextLabel 15 the order is 15, 0, 1 and so on. A label just freed is
        // thus reused as late as possible, which keeps a late answer from being taken for that of
        // a new command.
        const OI_UINT8 l = OI_UINT8((e->nextLabel + i) % max);
        if (e->transactions[l].state == AVRCP_TXN_FREE) {
            chosen = l;
            break;
        }
    }
    // All labels are in use, outstanding notifications included.
    if (chosen < 0) return OI_BUSY_FAIL;
    const OI_UINT8 l = OI_UINT8(chosen);
    const AvrcpRole* role = avrcp.b->controller;
    // Three timeouts: the first for anything not vendor dependent, the second for vendor-dependent
    // CONTROL commands, the third for the other vendor-dependent ones.
    const OI_UINT16 timeout = frame->opcode != OI_AVRCP_OPCODE_VENDOR_DEPENDENT ? role->timeouts[0]
                              : frame->ctype == OI_AVRCP_CTYPE_CONTROL          ? role->timeouts[1]
                                                                                : role->timeouts[2];
    AvrcpTransaction* t = &e->transactions[l];
    TimerArg arg{*addr, l};
    OI_DISPATCH_ARG a;
    Dispatch_SetArg(a, arg);
    // Started before the send, so no frame goes out without a timeout behind it. The label still
    // counts as free until the end, so both error paths only have to deal with the timer.
    OI_STATUS s = OI_Dispatch_RegisterTimedFunc(responseTimeout, &a, OI_INTERVAL(timeout), &t->timer);
    if (s != OI_OK) {
        t->timer = 0;
        return s;
    }
    s = AVRCP_SendFrame(addr, l, frame);
    if (s != OI_OK) {
        OI_Dispatch_CancelFunc(t->timer);
        t->timer = 0;
        return s;
    }
    e->nextLabel = OI_UINT8((l + 1) % max);
    t->state = AVRCP_TXN_WAITING;
    *label = l;
    return OI_OK;
}

OI_STATUS OI_AVRCPController_SendMetadataCommand(const BD_ADDR* addr,
                                                 const OI_AVRCP_METADATA_COMMAND* command, OI_UINT8* label) {
    if (!command) return OI_STATUS_INVALID_PARAMETERS;
    OI_BYTE operands[OI_AVRCP_MAX_OPERANDS];
    OI_UINT16 length = 0;
    OI_STATUS s = buildMetadata(command, operands, &length);
    if (s != OI_OK) return s;
    // The operands are on this stack frame; that is enough because AVRCP_SendFrame copies them
    // before returning.
    OI_AVRCP_FRAME frame = {
        command->ctype, OI_AVRCP_SUBUNIT_PANEL, 0, OI_AVRCP_OPCODE_VENDOR_DEPENDENT, operands, length};
    return OI_AVRCPController_SendCommand(addr, &frame, label);
}

OI_STATUS OI_AVRCPController_SendPassThrough(const BD_ADDR* addr, OI_UINT8* label, OI_UINT8 operation) {
    if (!addr || !label) return OI_STATUS_INVALID_PARAMETERS;
    // The operation octet goes out unchanged, followed by a zero data length. In a PASS THROUGH
    // command its top bit tells release from press, so a key stroke takes two calls.
    const OI_BYTE operands[2] = {operation, 0};
    OI_AVRCP_FRAME frame = {
        OI_AVRCP_CTYPE_CONTROL, OI_AVRCP_SUBUNIT_PANEL, 0, OI_AVRCP_OPCODE_PASS_THROUGH, operands, 2};
    return OI_AVRCPController_SendCommand(addr, &frame, label);
}

OI_STATUS OI_AVRCPController_SetAbsoluteVolume(const BD_ADDR* addr, OI_UINT8 volume, OI_UINT8* label) {
    OI_AVRCP_METADATA_COMMAND c{};
    c.pdu = OI_AVRCP_SET_ABSOLUTE_VOLUME;
    c.ctype = OI_AVRCP_CTYPE_CONTROL;
    c.value = volume;
    // The label is optional here, but OI_AVRCPController_SendCommand insists on a place to store
    // it.
    OI_UINT8 ignored;
    return OI_AVRCPController_SendMetadataCommand(addr, &c, label ? label : &ignored);
}

OI_STATUS OI_AVRCPController_GetCapabilities(const BD_ADDR* addr, OI_UINT8* label) {
    OI_AVRCP_METADATA_COMMAND c{};
    c.pdu = OI_AVRCP_GET_CAPABILITIES;
    c.ctype = OI_AVRCP_CTYPE_STATUS;
    c.value = 3;  // events supported
    return OI_AVRCPController_SendMetadataCommand(addr, &c, label);
}

// The INTERIM answer keeps the label in use until the final one, so each registered event occupies
// one of the peer's maxTransactions labels for that time.
OI_STATUS OI_AVRCPController_RegisterNotification(const BD_ADDR* addr, OI_UINT8* label, OI_UINT8 eventId,
                                                  OI_UINT32 interval) {
    OI_AVRCP_METADATA_COMMAND c{};
    c.pdu = OI_AVRCP_REGISTER_NOTIFICATION;
    c.ctype = OI_AVRCP_CTYPE_NOTIFY;
    c.value = eventId;
    c.interval = interval;
    return OI_AVRCPController_SendMetadataCommand(addr, &c, label);
}

// The common end of commands without an answer: timeout, send failure, invalid PID and lost
// connection all arrive here. The application recognizes the case by the null frame in
// commandResult.
void OI_AVRCPController_CommandFailed(const BD_ADDR* addr, OI_UINT8 label, OI_STATUS status) {
    if (!avrcp.initialized || !avrcp.b->controller || !avrcp.b->controllerCb) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP,
                          "OI_AVRCPController_CommandFailed called, but no controller exists");
        return;
    }
    if (label >= avrcp.b->maxTransactions) return;
    AvrcpEntry* e = AVRCP_Entry(avrcp.b->controller, addr);
    if (!e) return;
    AvrcpTransaction* t = &e->transactions[label];
    // Only a command still waiting has a result left to give.
    if (t->state != AVRCP_TXN_WAITING && t->state != AVRCP_TXN_TIMED_OUT) return;
    if (t->timer) OI_Dispatch_CancelFunc(t->timer);
    t->timer = 0;
    t->state = AVRCP_TXN_DELIVERING;
    // The copy stays valid through the callback, whatever happens meanwhile to the storage addr
    // points to.
    const BD_ADDR copy = *addr;
    // A command still in the queue is removed, so it cannot go out after its failure was reported
    // and while its label may belong to another command.
    dropQueued(&copy, label);
    avrcp.b->controllerCb->commandResult(&copy, label, nullptr, status);
    e = AVRCP_Entry(avrcp.b->controller, &copy);
    if (e) e->transactions[label] = AvrcpTransaction{};
}

// ---- Decoding ------------------------------------------------------------------------------

namespace {

// Records from the start of the area, their texts from its end backwards.
struct ItemPacker {
    OI_AVRCP_ITEM_AREA* area;
    size_t recordEnd = 0;
    size_t textStart = OI_AVRCP_MAX_OPERANDS;
    // Reserves a record of `size` and a text of `length`; the text may be cut. False when not
    // even the record fits.
    bool add(size_t size, const OI_BYTE* text, OI_UINT16 length, void** record, const OI_BYTE** copied,
             OI_UINT16* kept) {
        const size_t align = alignof(OI_AVRCP_ATTRIBUTE_ITEM);
        // Rounds up to the alignment of a record: with an alignment of 8, a recordEnd of 20
        // becomes 24.
        size_t at = (recordEnd + align - 1) / align * align;
        if (at + size > textStart) {
            area->overflow = TRUE;
            return false;
        }
        size_t room = textStart - (at + size);
        OI_UINT16 n = length;
        // Example: with 10 octets left after the record, a text of 30 is cut to 10 and overflow is
        // set, yet the record is kept and the result is true. The area is then full. Texts are not
        // terminated; kept gives the length.
        if (n > room) {
            n = OI_UINT16(room);
            area->overflow = TRUE;
        }
        textStart -= n;
        if (n) memcpy(area->area + textStart, text, n);
        *record = area->area + at;
        *copied = area->area + textStart;
        *kept = n;
        recordEnd = at + size;
        return true;
    }
};

}  // namespace

// Turns the operands of a metadata answer into params, with lists and texts in the item area. The
// ctype is not examined, so the status handed to metadataResponse is what tells an answer from a
// rejection.
OI_STATUS OI_AVRCPController_DecodeResponse(const OI_AVRCP_FRAME* frame, OI_UINT8 pdu,
                                            OI_AVRCP_RESPONSE_PARAMS* params, OI_AVRCP_ITEM_AREA* items) {
    if (!frame || !params || !items || (frame->operandCount && !frame->operand))
        return OI_STATUS_INVALID_PARAMETERS;
    *params = OI_AVRCP_RESPONSE_PARAMS{};
    items->overflow = FALSE;
    if (frame->operandCount < 5) return OI_STATUS_PARSE_ERROR;
    // Tested before the full header length, so a fragment is reported as OI_STATUS_INVALID_PACKET
    // even if it is short. Only unfragmented answers are decoded.
    if ((frame->operand[4] & 3) != OI_AVRCP_PACKET_SINGLE) return OI_STATUS_INVALID_PACKET;
    if (frame->operandCount < 7) return OI_STATUS_PARSE_ERROR;
    AvrcpReader r{frame->operand + 7, OI_UINT16(frame->operandCount - 7)};
    // Never more than the announced parameter length.
    const OI_UINT16 announced = avrcpGet16(frame->operand + 5);
    // With 12 operands, 5 remain after the header; an announced length of 3 hides the last two. An
    // announced length beyond the frame changes nothing, and reads past the real end then clear
    // r.ok.
    if (announced < r.left) r.left = announced;
    OI_BYTE* area = items->area;
    switch (pdu) {
        case 0x10: {
            params->capabilityId = r.u8();
            const OI_UINT8 count = r.u8();
            if (!r.ok) return OI_STATUS_PARSE_ERROR;
            if (params->capabilityId == 3) {
                const OI_BYTE* events = r.bytes(count);
                if (!r.ok) return OI_STATUS_PARSE_ERROR;
                memcpy(area, events, count);
                params->count = count;
            } else if (params->capabilityId == 2) {
                OI_UINT16 kept = 0;
                for (OI_UINT8 i = 0; i < count; ++i) {
                    const OI_BYTE* id = r.bytes(3);
                    if (!r.ok) return OI_STATUS_PARSE_ERROR;
                    // Surplus IDs are still read, so a truncated list is reported as a parse error
                    // and not merely as an overflow.
                    if (kept >= OI_AVRCP_MAX_OPERANDS / 4) {
                        items->overflow = TRUE;
                        continue;
                    }
                    // Three octets, highest first, become one 32-bit number in host order: 00 19
                    // 58 gives 0x001958. The copy by memcpy avoids any demand on the alignment of
                    // the area.
                    const OI_UINT32 v = OI_UINT32(id[0]) << 16 | OI_UINT32(id[1]) << 8 | id[2];
                    memcpy(area + 4 * kept, &v, 4);
                    ++kept;
                }
                params->count = kept;
            } else {
                return OI_STATUS_INVALID_PARAMETERS;
            }
            return OI_OK;
        }
        case 0x11:
        case 0x12:
        case 0x13: {
            const OI_UINT8 count = r.u8();
            // For 0x13 the count is in pairs, so 3 pairs take 6 octets while params->count stays
            // 3.
            const OI_UINT16 n = OI_UINT16(pdu == 0x13 ? 2 * count : count);
            const OI_BYTE* list = r.bytes(n);
            if (!r.ok) return OI_STATUS_PARSE_ERROR;
            memcpy(area, list, n);
            params->count = count;
            return OI_OK;
        }
        case 0x15:
        case 0x16:
        case 0x20: {
            const OI_UINT8 count = r.u8();
            if (!r.ok) return OI_STATUS_PARSE_ERROR;
            ItemPacker packer{items};
            OI_UINT16 kept = 0;
            for (OI_UINT8 i = 0; i < count; ++i) {
                OI_UINT32 id;
                OI_UINT16 charset, length;
                if (pdu == 0x20) {
                    id = r.u32();
                    charset = r.u16();
                    length = r.u16();
                } else {
                    id = r.u8();
                    charset = r.u16();
                    length = r.u8();
                }
                const OI_BYTE* text = r.bytes(length);
                if (!r.ok) return OI_STATUS_PARSE_ERROR;
                // After an overflow the remaining items are parsed but not stored. The caller
                // therefore gets the leading items, the last perhaps with a cut text, and still
                // learns of a malformed tail. kept, not the announced count, is the number of
                // valid records.
                if (items->overflow) continue;
                void* record;
                const OI_BYTE* copied;
                OI_UINT16 n;
                const size_t size =
                    pdu == 0x20 ? sizeof(OI_AVRCP_ATTRIBUTE_ITEM) : sizeof(OI_AVRCP_TEXT_ITEM);
                if (!packer.add(size, text, length, &record, &copied, &n)) continue;
                if (pdu == 0x20) {
                    // The text pointer refers to the item area, not to the frame, so the records
                    // outlive the received data but must not outlive the area or be moved with it.
                    OI_AVRCP_ATTRIBUTE_ITEM item{id, charset, copied, n};
                    memcpy(record, &item, sizeof item);
                } else {
                    OI_AVRCP_TEXT_ITEM item{OI_UINT8(id), charset, copied, n};
                    memcpy(record, &item, sizeof item);
                }
                ++kept;
            }
            params->count = kept;
            return OI_OK;
        }
        case 0x30:
            params->songLength = r.u32();
            params->songPosition = r.u32();
            params->playStatus = r.u8();
            // One test after the three reads covers a shortfall in any of them; the fields may
            // then be partly filled.
            return r.ok ? OI_OK : OI_STATUS_PARSE_ERROR;
        case 0x31: {
            params->eventId = r.u8();
            if (!r.ok) return OI_STATUS_PARSE_ERROR;
            switch (params->eventId) {
                case 0x01:
                case 0x06:
                case 0x07:
                    params->value = r.u8();
                    break;
                case 0x02: {
                    const OI_BYTE* id = r.bytes(8);
                    if (id) memcpy(params->identifier, id, 8);
                    break;
                }
                case 0x03:
                case 0x04:
                case 0x71:
                    break;
                case 0x05:
                    params->value32 = r.u32();
                    break;
                case 0x08: {
                    const OI_UINT8 count = r.u8();
                    // Allows at most 250 pairs: 2 * 250 = 500 passes, 251 gives 502 and is refused
                    // before anything is copied.
                    if (2u * count > 500) return OI_STATUS_PARSE_ERROR;
                    const OI_BYTE* pairs = r.bytes(OI_UINT16(2 * count));
                    if (!r.ok) return OI_STATUS_PARSE_ERROR;
                    memcpy(area, pairs, 2u * count);
                    params->count = count;
                    break;
                }
                case 0x0D:
                    // Only the low seven bits are the value, so 0xC0 is read as 0x40. The volume
                    // answer 0x50 is masked in the same way.
                    params->value = r.u8() & 0x7F;
                    break;
                default:
                    // An unknown event gives OI_STATUS_INVALID_PARAMETERS with eventId already
                    // set, while an unknown PDU gives OI_STATUS_NOT_IMPLEMENTED.
                    return OI_STATUS_INVALID_PARAMETERS;
            }
            return r.ok ? OI_OK : OI_STATUS_PARSE_ERROR;
        }
        case 0x50:
            params->value = r.u8() & 0x7F;
            return r.ok ? OI_OK : OI_STATUS_PARSE_ERROR;
        default:
            return OI_STATUS_NOT_IMPLEMENTED;
    }
}

void OI_AVRCP_ResetAll(void) {
    // Only clears the state structure; OI_AVRCP_DeregisterCallbacks is the call that frees the
    // block behind it.
    avrcp = AvrcpState{};
}
