/*
 * Keeps the host's count of free controller buffers and packets in flight, and turns it into flags
 * and callbacks that tell the data paths when they may send. Init sets the pool sizes the
 * controller reported; completed-packets events then give slots back to the pool a link draws on,
 * while the sent events reopen the transport. When a link ends, its packets in flight are credited
 * as well, and a pool without live links goes back to full size. Reset tells the layers above that
 * their links are gone and then restores the pools. Everything works on the one static record g
 * without a lock, so calls must not overlap.
 */
#include "stack/hci/hci_flow.h"

#include <string.h>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_config.h"
#include "stack/hci/hci_data.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/hci_recv.h"
#include "stack/hci/hci_reset.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/config.h"

namespace {

// The controller's buffers as counted, the receive flow and the link hooks.
struct FlowState {
    // Handed out by pointer through OI_HCIFlow_State, so code elsewhere can change these counters
    // between calls; the ready flags in it are cached answers that must be recomputed after such a
    // change.
    OI_HCI_FLOW flow;
    // Indexed by the OI_HCI_RXFLOW constants: ACL 0, LE 1, SCO 2.
    OI_HCI_RX_FLOW rxFlow[3];
    // Survives OI_HCIFlow_Init and OI_HCIFlow_Reset; cleared by OI_HCIFlow_ResetAll or by setting
    // null hooks.
    OI_HCI_LINK_HOOKS hooks;
} g;

// Tells the data layer that traffic of one kind may go again. The callers here pass 1 for ACL, 3
// for LE and 5 for the external transport. Without a callback table or entry the signal is
// dropped.
void transmitReady(OI_UINT8 kind) {
    const OI_HCI_CALLBACKS* cb = OI_HCI_GetCallbackTable();
    if (cb && cb->transmitReady) cb->transmitReady(0, kind);
}

// Moves a broadcast record off a handle a real link now uses: 0x0702/0x0703 + 2k.
void placeBroadcast(OI_HCI_CONNECTION* b, OI_UINT16 first) {
    // Takes the first handle that is unused or already belongs to b. With 0x0702 held by another
    // record and 0x0704 unused, b moves to 0x0704. The step of 2 keeps one broadcast record on
    // even handles and the other on odd ones, so the two cannot collide. If the range is full, the
    // handle stays as it was.
    if (!b) return;
    for (OI_UINT16 h = first; h < 0x0F00; h = (OI_UINT16)(h + 2)) {
        OI_HCI_CONNECTION* c = OI_HCI_ConnectionFromHandle(h);
        if (!c || c == b) {
            b->lmHandle = h;
            return;
        }
    }
}

// Connection Complete / Disconnection Complete handling of the layers above, with a status
// and no event (controller reset).
void notifyConnectionComplete(OI_HCI_CONNECTION* rec, const BD_ADDR* addr, OI_UINT8 linkType) {
    // The record pointer stands where the event would carry a handle, because a link that failed
    // to come up may have none. The pointers travel as plain parameter values, so addr must stay
    // valid until the dispatch returns.
    OI_HCI_EVENT_PARAM p[5] = {OI_STATUS_RESET_IN_PROGRESS, (OI_HCI_EVENT_PARAM)rec, (OI_HCI_EVENT_PARAM)addr,
                               linkType, 0};
    OI_HCI_DispatchEvent(OI_HCI_EVT_CONNECTION_COMPLETE, p, 5);
}

// The first value says the disconnection itself succeeded; the reset goes in as the reason, in the
// last value.
void notifyDisconnect(OI_HCI_CONNECTION* rec) {
    OI_HCI_EVENT_PARAM p[3] = {OI_OK, (OI_HCI_EVENT_PARAM)rec, OI_STATUS_RESET_IN_PROGRESS};
    OI_HCI_DispatchEvent(OI_HCI_EVT_DISCONNECTION_COMPLETE, p, 3);
}

// A link in one of these states still owes its requester an answer, so a reset must report a
// failed connect and not a disconnect.
bool isPending(OI_UINT8 state) {
    return state == OI_HCI_CREATING_CONN || state == OI_HCI_ACCEPTING_CONNECT;
}

// A connect that the reset failed and nobody took up: the record must not outlive the reset,
// where no later event could find it.
void dropUnanswered(OI_HCI_CONNECTION* c, OI_UINT8* state, OI_UINT8 refs) {
    *state = OI_HCI_DISCONNECTED;
    // A record that is still referenced stays, marked disconnected, so that its holders do not
    // keep a dangling pointer.
    if (refs != 0) return;
    // The hook receives the record itself, so it has to run before the release.
    if (g.hooks.linkGone) g.hooks.linkGone(c, OI_STATUS_RESET_IN_PROGRESS);
    OI_HCI_ReleaseConnection(c);
}

}  // namespace

OI_HCI_FLOW* OI_HCIFlow_State(void) {
    return &g.flow;
}

// Returns null for a kind of 3 or more, so callers that pass on an outside value must check the
// result.
OI_HCI_RX_FLOW* OI_HCIFlow_RxRecord(OI_UINT8 kind) {
    return kind < 3 ? &g.rxFlow[kind] : nullptr;
}

// Stores a copy, so the caller's table may go away afterwards. Null clears the hooks, and single
// entries may be null too, since the callers here test an entry before using it.
void OI_HCI_SetLinkHooks(const OI_HCI_LINK_HOOKS* h) {
    g.hooks = h ? *h : OI_HCI_LINK_HOOKS{};
}
const OI_HCI_LINK_HOOKS* OI_HCI_GetLinkHooks(void) {
    return &g.hooks;
}

// Works out afresh whether ACL data may go now: the transport must be free and a slot left. While
// SCO needs buffers two slots are held back, so 2 free slots mean no and 3 mean yes.
OI_BOOL OI_HCIFlow_AclRule(void) {
    return g.flow.aclTransportReady &&
           (g.flow.needScoBuffers ? g.flow.curNumAclSlotsAvail > 2 : g.flow.curNumAclSlotsAvail > 0);
}

OI_BOOL OI_HCIFlow_LeRule(void) {
    // With shared buffers LE data uses ACL slots, so the ACL transport flag and the SCO reserve
    // apply to it as well.
    if (g.flow.sharedACLandLEbuffers) return OI_HCIFlow_AclRule();
    return g.flow.leTransportReady && g.flow.curNumLeSlotsAvail > 0;
}

// Refreshes the cached flag. Whatever changes the slot count, the transport flag or the SCO need
// must call this afterwards, or senders act on an old answer.
void OI_HCIFlow_UpdateAclReady(void) {
    g.flow.readyToTransmitAcl = OI_HCIFlow_AclRule();
}

// An unmetered link may send without a free slot, so passing one raises the flag regardless of the
// rule. Null applies the rule alone.
void OI_HCIFlow_UpdateLeReady(const OI_HCI_CONNECTION* le) {
    g.flow.readyToTransmitLe = OI_HCIFlow_LeRule() || (le && le->le.unmetered);
}

// Starts the accounting from nothing, with full pools. The memset also drops an external
// transport, the flushed callback and the flow asserts, so those must be set up after this call.
OI_STATUS OI_HCIFlow_Init(OI_UINT16 aclSize, OI_UINT16 scoSize, OI_UINT16 leSize, OI_UINT16 aclNum,
                          OI_UINT16 scoNum, OI_UINT16 leNum, OI_BOOL shared) {
    memset(g.rxFlow, 0, sizeof g.rxFlow);
    memset(&g.flow, 0, sizeof g.flow);
    // The receive records are cleared first because the transport is given pointers to two of them
    // here; clearing them later would wipe anything it stored.
    OI_UINT16 largest =
        OI_HCI_TransportInfo(&g.rxFlow[OI_HCI_RXFLOW_SCO], &g.rxFlow[OI_HCI_RXFLOW_ACL], nullptr);
    // Four bytes of the transport's largest size are kept free for framing. With a largest size of
    // 1000 and an aclSize of 1021 the limit is 996; with 1100 it stays 1021. The test for 4 keeps
    // the unsigned subtraction from wrapping.
    g.flow.MaxAclDataPacketSize = largest >= 4 ? OI_MIN(aclSize, (OI_UINT16)(largest - 4)) : 0;
    g.flow.MaxScoDataPacketSize = scoSize;
    g.flow.MaxLeDataPacketSize = leSize;
    g.flow.totalNumAclSlots = g.flow.curNumAclSlotsAvail = aclNum;
    g.flow.totalNumScoSlots = scoNum;
    g.flow.totalNumLeSlots = g.flow.curNumLeSlotsAvail = leNum;
    g.flow.sharedACLandLEbuffers = shared ? 1 : 0;
    if (shared) {
        g.flow.aclTransportReady = g.flow.scoTransportReady = g.flow.leTransportReady = 1;
        // LE readiness follows the ACL count here, since with shared buffers leNum describes no
        // pool of its own.
        g.flow.readyToTransmitAcl = g.flow.readyToTransmitLe = aclNum > 0;
    } else {
        g.flow.aclTransportReady = g.flow.readyToTransmitAcl = aclNum > 0;
        g.flow.scoTransportReady = scoNum > 0;
        g.flow.leTransportReady = g.flow.readyToTransmitLe = leNum > 0;
    }
    OI_HCIData_StopRxPowerHold();
    // The broadcast records get their starting handles, 0x0702 and 0x0703, or the next free one in
    // their row.
    placeBroadcast(OI_HCI_ActiveBroadcastConnection(), 0x0702);
    placeBroadcast(OI_HCI_PiconetBroadcastConnection(), 0x0703);
    return OI_OK;
}

// Takes n packets off the link and the overall count and returns their slots. A report that
// exceeds either count is logged and cut down: if 5 are reported with 3 outstanding on the link, 3
// are taken. This keeps the unsigned counters from wrapping to huge values.
void OI_HCIFlow_PacketsCompleted(OI_HCI_CONNECTION* c, OI_UINT16 n) {
    if (n > c->outstandingPackets) {
        HCI_LOG_ERROR(
            OI_STATUS_NONE,
            "hciflow inconsistency - %d packets completed for handle %d, but only %d were outstanding", n,
            c->lmHandle, c->outstandingPackets);
        n = c->outstandingPackets;
    }
    c->outstandingPackets = (OI_UINT16)(c->outstandingPackets - n);
    // The second limit applies to what the first one left, and the result is what the pool gets
    // back. With 3 left for the link but an overall count of 2, the pool gains 2.
    if (n > g.flow.totalNumOutstandingTransmits) {
        HCI_LOG_ERROR(OI_STATUS_NONE,
                      "hciflow inconsistency - %d packets completed, only %d were outstannding", n,
                      g.flow.totalNumOutstandingTransmits);
        n = g.flow.totalNumOutstandingTransmits;
    }
    g.flow.totalNumOutstandingTransmits = (OI_UINT16)(g.flow.totalNumOutstandingTransmits - n);
    if (c->kind == OI_HCI_CONN_OTHER) {
        g.flow.external.freeSlots = (OI_UINT16)(g.flow.external.freeSlots + n);
        // The external transport has a ready flag of its own; the free slot count does not enter
        // into it here.
        g.flow.readyToTransmitOther = g.flow.external.ready;
    } else if (c->kind == OI_HCI_CONN_LE && !g.flow.sharedACLandLEbuffers) {
        // This branch needs separate pools. An LE link on shared buffers falls through to the ACL
        // branch below, because that is the pool its packets use.
        g.flow.curNumLeSlotsAvail = (OI_UINT16)(g.flow.curNumLeSlotsAvail + n);
        OI_HCIFlow_UpdateLeReady(nullptr);
    } else if (c->kind == OI_HCI_CONN_LE || c->kind == OI_HCI_CONN_ACL ||
               // Broadcast packets were charged to the ACL pool; with shared buffers that pool is
               // not refilled when the last ACL link goes, so their credits must come back here.
               c->kind == OI_HCI_CONN_ACTIVE_BROADCAST || c->kind == OI_HCI_CONN_PICONET_BROADCAST) {
        g.flow.curNumAclSlotsAvail = (OI_UINT16)(g.flow.curNumAclSlotsAvail + n);
        OI_HCIFlow_UpdateAclReady();
        // On shared buffers one returned slot can unblock both kinds, so both cached flags are
        // refreshed.
        if (g.flow.sharedACLandLEbuffers) OI_HCIFlow_UpdateLeReady(nullptr);
    } else {
        HCI_LOG_ERROR(OI_STATUS_NONE, "Unexpected connection type");
    }
    if (c->completionCountdown > 0) {
        if (--c->completionCountdown == 0) {
            OI_HCI_COMPLETION_CB cb = c->completionCallback;
            // Cleared before the call, so a callback that installs a new one does not have it
            // erased on return.
            c->completionCallback = nullptr;
            if (cb) {
                cb(c);
            } else {
                HCI_ASSERT();
            }
        }
    }
}

// Checks the whole event before any count is touched, so a malformed one changes nothing. Credits
// that arrive before the stack is ready, or during a reset, are ignored, since the pools are set
// outright at those points.
void OI_HCIFlow_NumCompletedPackets(const OI_BYTE* packet, OI_UINT16 length) {
    if (OI_HCI_GetState() != OI_HCI_STATE_READY) {
        HCI_LOG_ERROR(OI_STATUS_NOT_INITIALIZED, "HCI not initialized, ignoring AclPacketSent event");
        return;
    }
    // The first two bytes are the event code and the parameter length, hence the 2 added to
    // packet[1]. The length is tested before packet[1] is read.
    if (length < 2 || length < packet[1] + 2) {
        HCI_LOG_ERROR(OI_STATUS_DATA_ERROR, "NumCompletedPackets short packet expected %d, got %d",
                      length < 2 ? 2 : packet[1] + 2, length);
        return;
    }
    OI_UINT8 paramLen = packet[1];
    OI_UINT8 n = paramLen ? packet[2] : 0;
    // One byte holds the number of entries and an entry takes four, so two entries need a
    // parameter length of 9. An empty parameter block is refused as well, since zero entries still
    // need length 1.
    if (paramLen != 4 * n + 1) {
        HCI_LOG_ERROR(OI_STATUS_DATA_ERROR, "NumCompletedPackets bad parm length: expected %d, got %d",
                      4 * n + 1, paramLen);
        return;
    }
    for (OI_UINT8 i = 0; i < n; ++i) {
        const OI_BYTE* p = packet + 3 + 4 * i;
        // Both fields are little-endian, and the handle is the low 12 bits. The bytes 0B 20 02 00
        // give handle 0x00B and a count of 2.
        OI_UINT16 handle = (OI_UINT16)((p[0] | p[1] << 8) & 0x0FFF);
        OI_UINT16 count = (OI_UINT16)(p[2] | p[3] << 8);
        OI_HCI_CONNECTION* c = OI_HCI_ConnectionFromHandle(handle);
        // A report may trail the end of its link; OI_HCIFlow_ConnectionTerminated has credited
        // those packets by then.
        if (!c) continue;
        switch (c->kind) {
            case OI_HCI_CONN_ACL:
                OI_HCIFlow_PacketsCompleted(c, count);
                // Fires when the watched link has nothing left in flight. The callback stays
                // installed, so a later report that ends at zero fires it again.
                if (g.flow.flushedCallback && g.flow.flushedRecord == c && c->outstandingPackets == 0)
                    g.flow.flushedCallback(c);
                if (OI_HCIFlow_AclRule()) transmitReady(1);
                break;
            case OI_HCI_CONN_SCO:
                // SCO packets are not counted against a pool here; the SCO layer gets the number
                // and does its own accounting.
                if (g.hooks.scoPacketComplete) g.hooks.scoPacketComplete(c, count);
                break;
            case OI_HCI_CONN_LE:
                // An unmetered link holds no slots, so its report skips the accounting and goes
                // straight to the ready signal.
                if (!c->le.unmetered) {
                    OI_HCIFlow_PacketsCompleted(c, count);
                    if (!OI_HCIFlow_LeRule()) break;
                }
                transmitReady(3);
                break;
            case OI_HCI_CONN_OTHER:
                OI_HCIFlow_PacketsCompleted(c, count);
                if (g.flow.external.ready) transmitReady(5);
                break;
            default:
                HCI_LOG_ERROR(OI_STATUS_NONE, "Unknown connection type.");
                break;
        }
    }
}

// A new link starts with nothing in flight. If it was given the handle of a broadcast record, that
// record must move, or a lookup by handle would be ambiguous.
void OI_HCIFlow_ConnectionComplete(OI_HCI_CONNECTION* c) {
    c->outstandingPackets = 0;
    OI_HCI_CONNECTION* ab = OI_HCI_ActiveBroadcastConnection();
    OI_HCI_CONNECTION* pb = OI_HCI_PiconetBroadcastConnection();
    if (ab && ab != c && ab->lmHandle == c->lmHandle) placeBroadcast(ab, 0x0702);
    if (pb && pb != c && pb->lmHandle == c->lmHandle) placeBroadcast(pb, 0x0703);
}

// Settles the accounts of a link that has ended. The caller must mark the record disconnected
// first, as OI_HCIFlow_Reset does; otherwise the link still counts as live below and its pool is
// not refilled. The record is read after the credits, so a completion callback must not free it.
void OI_HCIFlow_ConnectionTerminated(OI_HCI_CONNECTION* c) {
    // Sampled before the credits so that a metered link signals ready only on the change from
    // blocked to open.
    bool aclBefore = OI_HCIFlow_AclRule(), leBefore = OI_HCIFlow_LeRule(),
         otherBefore = g.flow.external.ready;
    // Saved because OI_HCIFlow_PacketsCompleted lowers the field, and the SCO hook needs the
    // original number.
    const OI_UINT16 outstanding = c->outstandingPackets;
    if (outstanding) OI_HCIFlow_PacketsCompleted(c, outstanding);
    if (c->kind == OI_HCI_CONN_SCO && g.hooks.scoPacketComplete && outstanding)
        g.hooks.scoPacketComplete(c, outstanding);
    switch (c->kind) {
        case OI_HCI_CONN_ACL:
            if (!aclBefore && OI_HCIFlow_AclRule()) transmitReady(1);
            break;
        case OI_HCI_CONN_SCO:
            break;
        case OI_HCI_CONN_LE:
            if ((!leBefore && OI_HCIFlow_LeRule()) || c->le.unmetered) transmitReady(3);
            break;
        case OI_HCI_CONN_OTHER:
            if (!otherBefore && g.flow.external.ready) transmitReady(5);
            break;
        default:
            HCI_LOG_ERROR(OI_STATUS_NONE, "Unknown connection type.");
            break;
    }
    // A pool whose last link ended is refilled: whatever the controller never reported is
    // not lost for good.
    auto live = [](OI_UINT8 kind) {
        // Adds 1 for a record whose state is not disconnected; records that linger because
        // something still holds them do not keep a pool from being refilled.
        OI_UINT8 n = 0;
        OI_HCI_CONNECTION* it = nullptr;
        if (kind == OI_HCI_CONN_ACL) {
            while (OI_HCI_NextAclConnection(&it)) n += it->acl.state != OI_HCI_DISCONNECTED;
        } else {
            while (OI_HCI_NextLeConnection(&it)) n += it->le.linkState != OI_HCI_DISCONNECTED;
        }
        return n;
    };
    OI_UINT8 acls = live(OI_HCI_CONN_ACL), les = live(OI_HCI_CONN_LE);
    if (acls == 0) {
        for (OI_HCI_CONNECTION* b :
             {OI_HCI_ActiveBroadcastConnection(), OI_HCI_PiconetBroadcastConnection()}) {
            // Broadcast packets in flight are settled before the refill. Left on the record, they
            // could be credited a second time later and push the free count above the total.
            if (b && b->outstandingPackets) OI_HCIFlow_PacketsCompleted(b, b->outstandingPackets);
        }
        // On shared buffers live LE links may still occupy ACL slots. With 8 slots in all and 3
        // held by LE, a refill would show 8 free where the controller has 5.
        if (!(g.flow.sharedACLandLEbuffers && les > 0)) {
            if (g.flow.curNumAclSlotsAvail != g.flow.totalNumAclSlots &&
                g.flow.assertOnControllerFlowProblems)
                HCI_ASSERT();
            g.flow.curNumAclSlotsAvail = g.flow.totalNumAclSlots;
            g.flow.aclTransportReady = 1;
            OI_HCIFlow_UpdateAclReady();
        }
        OI_HCIData_StopRxPowerHold();
    }
    if (les == 0) {
        if (g.flow.curNumLeSlotsAvail != g.flow.totalNumLeSlots) {
            // A mismatch after an unmetered link is logged and does not assert, even with flow
            // asserts enabled.
            if (c->kind == OI_HCI_CONN_LE && c->le.unmetered) {
                HCI_LOG_ERROR(OI_STATUS_NONE,
                              "LEA: buffer account error, curNumSlotsAvail %d, totalNumSlots %d",
                              g.flow.curNumLeSlotsAvail, g.flow.totalNumLeSlots);
            } else if (g.flow.assertOnControllerFlowProblems) {
                HCI_ASSERT();
            }
        }
        g.flow.curNumLeSlotsAvail = g.flow.totalNumLeSlots;
        g.flow.leTransportReady = 1;
        OI_HCIFlow_UpdateLeReady(nullptr);
    }
    // The external pool follows the same rule: once no link uses it, it goes back to its full
    // size.
    if (OI_HCI_NumOtherConnections() == 0 && g.flow.numExternal) {
        if (g.flow.external.freeSlots != g.flow.external.totalSlots && g.flow.assertOnControllerFlowProblems)
            HCI_ASSERT();
        g.flow.external.freeSlots = g.flow.external.totalSlots;
        g.flow.external.ready = 1;
        g.flow.readyToTransmitOther = 1;
    }
    // With no ACL, LE or other link left nothing can be in flight, so a remainder in the overall
    // count is dropped.
    if (acls == 0 && les == 0 && OI_HCI_NumOtherConnections() == 0) {
        if (g.flow.totalNumOutstandingTransmits && g.flow.assertOnControllerFlowProblems) HCI_ASSERT();
        g.flow.totalNumOutstandingTransmits = 0;
    }
}

// The transport has taken a packet and can accept the next. The controller's slot stays occupied
// until a completed-packets event returns it, so this reopens the path without adding credit.
void OI_HCIFlow_AclPacketSent(OI_STATUS status) {
    if (OI_HCI_GetState() != OI_HCI_STATE_READY) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "HCI not initialized, ignoring AclPacketSent event");
        return;
    }
    // The flag should be down while a packet is on its way; finding it up means this event matches
    // no send.
    if (g.flow.aclTransportReady) {
        HCI_LOG_ERROR(OI_HCI_ORPHAN_SENT_EVENT, "%! (%d)", OI_HCI_ORPHAN_SENT_EVENT, 2);
        HCI_ASSERT();
    }
    // A failed send is logged and then treated like a finished one, since leaving the flags down
    // would stop traffic for good.
    if (status != OI_OK) HCI_LOG_ERROR(status, "ACL transmit error (%!)", status);
    g.flow.aclTransportReady = g.flow.leTransportReady = 1;
    OI_HCIFlow_UpdateAclReady();
    OI_HCIFlow_UpdateLeReady(nullptr);
    // One signal goes out per event, with ACL first. LE gets its turn when ACL is blocked and the
    // pools are separate; on shared buffers a blocked ACL means LE is blocked too.
    if (g.flow.readyToTransmitAcl) {
        transmitReady(1);
    } else if (!g.flow.sharedACLandLEbuffers && g.flow.readyToTransmitLe) {
        transmitReady(3);
    }
}

void OI_HCIFlow_ScoPacketSent(OI_STATUS status) {
    if (OI_HCI_GetState() != OI_HCI_STATE_READY) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "HCI not initialized, ignoring ScoPacketSent event");
        return;
    }
    if (g.flow.scoTransportReady) {
        HCI_LOG_ERROR(OI_HCI_ORPHAN_SENT_EVENT, "%! (%d)", OI_HCI_ORPHAN_SENT_EVENT, 3);
        HCI_ASSERT();
    }
    if (status != OI_OK) HCI_LOG_ERROR(status, "SCO transmit error (%!)", status);
    g.flow.scoTransportReady = 1;
    // SCO has its own transport flag and signal, so voice does not wait for the ACL path.
    if (g.hooks.scoReadyToTransmit) g.hooks.scoReadyToTransmit();
}

// Holds one external transport; a second is logged and refused, leaving the first in place. Total
// and free slots both start at the given number.
void OI_HCIFlow_AddExternalTransport(OI_UINT8 id, OI_UINT16 slots, OI_UINT16 mtu, OI_HCI_EXTERNAL_SEND send) {
    if (g.flow.numExternal) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "Failed to add external transport - too many alreay registered.");
        return;
    }
    g.flow.external = {slots, slots, mtu, 1, id, send};
    g.flow.readyToTransmitOther = 1;
    g.flow.numExternal = 1;
}

// Takes effect at once: with 2 slots free the ACL flag drops here and rises again when the need is
// cleared.
void OI_HCIFlow_SetNeedScoBuffers(void) {
    g.flow.needScoBuffers = 1;
    OI_HCIFlow_UpdateAclReady();
}
void OI_HCIFlow_ClearNeedScoBuffers(void) {
    g.flow.needScoBuffers = 0;
    OI_HCIFlow_UpdateAclReady();
}
OI_BOOL OI_HCIFlow_GetNeedScoBuffers(void) {
    return g.flow.needScoBuffers != 0;
}
OI_BOOL OI_HCIFlow_GetReserveAclBuffer(void) {
    return g.flow.reserveAclBuffer;
}
void OI_HCIFlow_SetReserveAclBuffer(OI_BOOL f) {
    g.flow.reserveAclBuffer = f ? 1 : 0;
}
OI_BOOL OI_HCIFlow_AclSlotAvailable(void) {
    return !(g.flow.needScoBuffers && g.flow.curNumAclSlotsAvail <= 1);
}
// Pool 0 is ACL, 1 is SCO and any other value is LE. On shared buffers LE credits go to the ACL
// count, so pool 0 is the one to read for LE.
OI_UINT16 OI_HCIFlow_GetSlotsAvailable(OI_UINT8 pool) {
    return pool == 0   ? g.flow.curNumAclSlotsAvail
           : pool == 1 ? g.flow.curNumScoSlotsAvail
                       : g.flow.curNumLeSlotsAvail;
}
// There is one watcher at a time, and a new one replaces the old. Disabling clears both fields
// whatever c and cb hold. Nothing fires from here, even if the link is already idle.
OI_STATUS OI_HCIFlow_SetFlushedCallback(OI_BOOL enable, OI_HCI_CONNECTION* c, OI_HCI_COMPLETION_CB cb) {
    g.flow.flushedRecord = enable ? c : nullptr;
    g.flow.flushedCallback = enable ? cb : nullptr;
    return OI_OK;
}
OI_STATUS OI_HCIFlow_EnableFlowAsserts(void) {
    g.flow.assertOnControllerFlowProblems = 1;
    return OI_OK;
}
void OI_HCIFlow_StopRxPowerHold(void) {
    OI_HCIData_StopRxPowerHold();
}
void OI_HCIFlow_Terminate(void) {
    OI_HCIData_StopRxPowerHold();
}

// Ends every link the stack knows and then restores the pools to the sizes learned at
// initialization. SCO goes first because its notice reads the address from the ACL record, which
// the next loop may release.
void OI_HCIFlow_Reset(void) {
    OI_HCI_CONNECTION* c = nullptr;
    // Handlers may release records: start from the head after each one.
    for (bool again = true; again;) {
        again = false;
        c = nullptr;
        while (OI_HCI_NextScoConnection(&c)) {
            if (c->sco.disconnected) continue;
            // Marked before the notice, so the restart from the head passes over this record and
            // the loop comes to an end.
            c->sco.disconnected = 1;
            // Without a handle the SCO link was still being set up, so its requester gets a failed
            // connect; otherwise it gets a disconnect.
            if (c->lmHandle == OI_HCI_INVALID_HANDLE) {
                notifyConnectionComplete(c, c->sco.aclLink ? &c->sco.aclLink->acl.bdAddr : nullptr, 0);
            } else {
                notifyDisconnect(c);
            }
            again = true;
            break;
        }
    }
    for (bool again = true; again;) {
        again = false;
        c = nullptr;
        while (OI_HCI_NextAclConnection(&c)) {
            OI_UINT8 st = c->acl.state;
            if (st == OI_HCI_DISCONNECTED) continue;
            if (st == OI_HCI_CREATING_CONN || st == OI_HCI_ACCEPTING_CONNECT) {
                // The record keeps its state: the device manager answers the pending request from
                // it and frees it. A copy of the address, since that frees the record.
                const BD_ADDR addr = c->acl.bdAddr;
                notifyConnectionComplete(c, &addr, 1);
                // The handler may have freed the record, so it is looked up again before its state
                // is read.
                if (OI_HCI_IsAclConnection(c) && isPending(c->acl.state))
                    dropUnanswered(c, &c->acl.state, c->acl.refs);
            } else {
                // The state changes before the accounts are settled, so this link no longer counts
                // as live when the ACL pool is checked for a refill.
                c->acl.state = OI_HCI_DISCONNECTED;
                OI_HCIFlow_ConnectionTerminated(c);
                notifyDisconnect(c);
                if (c->acl.refs == 0) {
                    if (g.hooks.linkGone) g.hooks.linkGone(c, OI_STATUS_RESET_IN_PROGRESS);
                    OI_HCI_ReleaseConnection(c);
                }
            }
            again = true;
            break;
        }
    }
    for (bool again = true; again;) {
        again = false;
        c = nullptr;
        while (OI_HCI_NextLeConnection(&c)) {
            OI_UINT8 st = c->le.linkState;
            if (st == OI_HCI_DISCONNECTED) continue;
            if (isPending(st)) {
                OI_UINT8 addr[OI_LE_ADDR_SIZE];
                // Copied for the same reason as the ACL address: the handler may free the record
                // while it still uses the address.
                memcpy(addr, c->le.leAddress, sizeof addr);
                LE_GAP_ConnectionCompleteEvent(OI_STATUS_RESET_IN_PROGRESS, 0, 0, addr, 0, 0, 0, 0);
                if (OI_HCI_IsLeConnection(c) && isPending(c->le.linkState))
                    dropUnanswered(c, &c->le.linkState, c->le.holdCount);
            } else {
                c->le.linkState = OI_HCI_DISCONNECTED;
                OI_HCIFlow_ConnectionTerminated(c);
                LE_GAP_DisconnectionCompleteEvent(0, c, OI_STATUS_RESET_IN_PROGRESS);
                if (c->le.holdCount == 0) {
                    if (g.hooks.linkGone) g.hooks.linkGone(c, OI_STATUS_RESET_IN_PROGRESS);
                    OI_HCI_ReleaseConnection(c);
                }
            }
            again = true;
            break;
        }
    }
    // Set outright, because the refill when a last link ends does not run if there was no such
    // link.
    g.flow.curNumAclSlotsAvail = g.flow.totalNumAclSlots;
    g.flow.curNumLeSlotsAvail = g.flow.totalNumLeSlots;
    g.flow.totalNumOutstandingTransmits = 0;
    if (g.flow.sharedACLandLEbuffers) {
        g.flow.aclTransportReady = g.flow.scoTransportReady = g.flow.leTransportReady = 1;
    } else {
        g.flow.aclTransportReady = g.flow.totalNumAclSlots > 0;
        g.flow.scoTransportReady = g.flow.totalNumScoSlots > 0;
        g.flow.leTransportReady = g.flow.totalNumLeSlots > 0;
    }
    // Cleared before the LE flag is worked out, since on shared buffers that rule would otherwise
    // still hold two slots back.
    g.flow.needScoBuffers = 0;
    g.flow.readyToTransmitAcl = g.flow.curNumAclSlotsAvail > 0 && g.flow.aclTransportReady;
    // Pending LE transmissions raise the flag even without a free slot.
    g.flow.readyToTransmitLe = OI_HCIFlow_LeRule() || OI_HCI_LeTxPendingCount() > 0;
    g.flow.readyToTransmitOther = g.flow.numExternal > 0;
    OI_HCIData_StopRxPowerHold();
}

void HciFlow_Dump(void) {
    auto b = [](OI_UINT32 v) { return v ? "TRUE" : "FALSE"; };
    OI_Printf("HciFlow - txFlowControl\n");
    OI_Printf("   gAssertOnControllerFlowPRoblems\t= %s\n", b(g.flow.assertOnControllerFlowProblems));
    OI_Printf("   MaxAclDataPacketSize\t\t= %d\n", g.flow.MaxAclDataPacketSize);
    OI_Printf("   MaxScoDataPacketSize\t\t= %d\n", g.flow.MaxScoDataPacketSize);
    OI_Printf("   MaxLeDataPacketSize\t\t= %d\n", g.flow.MaxLeDataPacketSize);
    OI_Printf("   sharedACLandLEbuffers\t= %s\n", b(g.flow.sharedACLandLEbuffers));
    OI_Printf("   totalNumOutstandingTransmits\t= %d\n", g.flow.totalNumOutstandingTransmits);
    OI_Printf("   totalNumAclSlots\t\t= %d\n", g.flow.totalNumAclSlots);
    OI_Printf("   totalNumScoSlots\t\t= %d\n", g.flow.totalNumScoSlots);
    OI_Printf("   totalNumLeSlots\t\t= %d\n", g.flow.totalNumLeSlots);
    OI_Printf("   curNumAclSlotsAvail\t\t= %d\n", g.flow.curNumAclSlotsAvail);
    OI_Printf("   curNumLeSlotsAvail\t\t= %d\n", g.flow.curNumLeSlotsAvail);
    OI_Printf("   aclTransportReady\t\t= %s\n", b(g.flow.aclTransportReady));
    OI_Printf("   scoTransportReady\t\t= %s\n", b(g.flow.scoTransportReady));
    OI_Printf("   leTransportReady\t\t= %s\n", b(g.flow.leTransportReady));
    OI_Printf("   needScoBuffers\t\t= %s\n", b(g.flow.needScoBuffers));
    OI_Printf("   _OI_HCIAPI_ReadyToTransmitLe\t= %s\n", b(g.flow.readyToTransmitLe));
    OI_Printf("   _OI_HCIAPI_ReadyToTransmitAcl\t= %s\n", b(g.flow.readyToTransmitAcl));
    OI_Printf("   _OI_HCIAPI_ReadyToTransmitOther\t= %s\n", b(g.flow.readyToTransmitOther));
    OI_HCI_DumpTopology();
    const OI_CONFIG_HCI* cfg = OI_HCI_Config();
    const char* names[3] = {"acl", "sco", "le"};
    const OI_BOOL on[3] = {cfg->aclReceiveFlowControl, cfg->scoReceiveFlowControl, cfg->leReceiveFlowControl};
    // Listed in the order of names, which is not the index order of the records (LE is 1, SCO is
    // 2); the three arrays must stay in step.
    const OI_HCI_RX_FLOW* rec[3] = {&g.rxFlow[OI_HCI_RXFLOW_ACL], &g.rxFlow[OI_HCI_RXFLOW_SCO],
                                    &g.rxFlow[OI_HCI_RXFLOW_LE]};
    for (int i = 0; i < 3; ++i) {
        if (on[i]) {
            OI_Printf("HciFlow - %sRxFlowControl:\n", names[i]);
            OI_Printf("   lmHandle\t = %d\n", rec[i]->lmHandle);
            OI_Printf("   flowIsPaused = %s\n", b(rec[i]->flowIsPaused));
            OI_Printf("   numOutstandingReceives = %d\n", rec[i]->numOutstandingReceives);
        } else {
            OI_Printf("HciFlow - %sRxFlowControl not enabled\n", names[i]);
        }
    }
}

// Unlike OI_HCIFlow_Init, this also forgets the link hooks, so they have to be set again
// afterwards.
void OI_HCIFlow_ResetAll(void) {
    g = FlowState{};
}
