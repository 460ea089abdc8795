// The upgrade and downgrade procedures: the master decides and pages, the slave asks and
// confirms; the LE link's channels are stalled while the alternate link comes up and the
// pipes move over only once it is up (and encrypted) on both sides.

#include <cstring>

#include "Server/links/companion/ts_internal.h"
#include "stack/classic/devmgr.h"
#include "stack/classic/secmgr.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_data.h"
#include "stack/hci/hci_flow.h"
#include "stack/le/le_gap.h"
#include "stack/runtime/osport.h"

namespace {

// Runs each switch as a message exchange on the peer's pipe, guarded by the peer's state. An
// upgrade goes through UPGRADE, its confirmation, link set-up, encryption where needed,
// UPGRADE_COMPLETE and its confirmation; a downgrade drains the alternate link, then exchanges
// DOWNGRADE and its confirmation. The slave's request messages only prompt the master to start one
// of these. updateTech holds the target until finishUpgrade makes it current. The link of an
// upgrade has to be looked up before the state returns to idle.
TSState& g = TS_State();

// Time allowed for the answer to UPGRADE, UPGRADE_COMPLETE or DOWNGRADE. After UPGRADE_CFM the
// longer kUpgradingMs applies, as the link set-up and its encryption fall into that wait.
inline constexpr OI_UINT32 kNegotiationMs = 15000;
inline constexpr OI_UINT32 kUpgradingMs = 25000;
inline constexpr OI_UINT8 kRetryLimit = 3;
inline constexpr OI_UINT64 kConnectionTimeoutBlockMs = 4500;
inline constexpr OI_UINT64 kSlowUpgradeMs = 500;

// Pointer difference, so p must point into g.peers; a copy of a peer record would give a
// meaningless index.
OI_INT peerIndex(const TS_PEER* p) {
    return static_cast<OI_INT>(p - g.peers);
}

OI_STATUS send(OI_HCI_CONNECTION* connection, const TS_PEER* p, const OI_BYTE* bytes, OI_UINT16 length) {
    return TS_Send(connection, p ? p->pipeID : TS_INVALID_PIPE, bytes, length);
}

OI_STATUS stateError(const TS_PEER* p, const char* wanted) {
    OI_LOG_ERROR_TEXT(TSM, "Message should only be send when in %s state. Current state is %s", wanted,
                      TS_StateName(p->state));
    return OI_STATUS_INVALID_STATE;
}

// The connection time-out record: set when both parts differ from the pipe's start.
bool timeoutRecorded(const TS_PEER* p) {
    return p->connectionTimeoutTime.seconds != p->pipeStartTime.seconds &&
           p->connectionTimeoutTime.mseconds != p->pipeStartTime.mseconds;
}

// Returns 0 when the wall clock has been set back behind the stamp. For the connection timeout
// this counts as just happened, so the block stays on.
OI_UINT64 msSince(const OI_TIME& t) {
    OI_TIME now;
    TS_WallNow(&now);
    const OI_UINT64 a = TS_WallMs(now), b = TS_WallMs(t);
    return a > b ? a - b : 0;
}

// Searches the peer's own capabilities, since the id on the wire names a transport from that
// table. 0 means no match and leaves *index untouched, so callers preset it.
OI_UINT8 techOfCapabilityId(const TS_PEER* p, OI_UINT8 id, OI_INT* index) {
    for (OI_UINT32 c = 0; c < p->nbCaps; ++c)
        if (p->caps[c].id == id) {
            if (index) *index = static_cast<OI_INT>(c);
            return p->caps[c].tech;
        }
    return 0;
}

// The extra bytes of a local transport, from its callback (heap block, freed by the caller).
OI_BYTE* extraBytes(OI_UINT8 tech, OI_UINT16* n) {
    *n = 0;
    const OI_INT t = TS_LocalTransportOfTech(tech);
    if (t < 0 || !g.transports[t].extra || !g.transports[t].extraData) return nullptr;
    return g.transports[t].extraData(n, tech, static_cast<OI_UINT8>(t));
}

// Takes ownership of extra and frees it on both paths. The extra bytes are cut at 253 so that the
// length byte, which also counts the first payload byte, fits: 1 + 253 = 254. With 4 extra bytes
// the PDU is 7 bytes long and its length byte is 5.
OI_STATUS sendWithExtra(OI_HCI_CONNECTION* connection, const TS_PEER* p, OI_UINT8 opcode, OI_UINT8 first,
                        OI_BYTE* extra, OI_UINT16 n) {
    if (n > 253) n = 253;
    const OI_UINT16 length = static_cast<OI_UINT16>(3 + n);
    auto* b = static_cast<OI_BYTE*>(OI_Malloc(length));
    if (!b) {
        OI_Free(extra);
        return OI_STATUS_OUT_OF_MEMORY;
    }
    b[0] = opcode;
    b[1] = static_cast<OI_BYTE>(1 + n);
    b[2] = first;
    if (n) std::memcpy(b + 3, extra, n);
    OI_Free(extra);
    const OI_STATUS s = send(connection, p, b, length);
    OI_Free(b);
    return s;
}

OI_UINT8 techOfLink(OI_HCI_CONNECTION* link) {
    return OI_HCI_IsOtherConnection(link) ? TS_TECH_PLEXA : TS_TECH_BT;
}

// Finds the local transport by the id that TS_ExternalTransportConnected stored in the link, and
// calls its disconnect hook with the link's handle. A null link or one of another kind is ignored.
void disconnectExternal(OI_HCI_CONNECTION* link) {
    if (!link || !OI_HCI_IsOtherConnection(link)) return;
    for (OI_INT t = 0; t < g.nbTransports; ++t)
        if (g.transports[t].id == link->other.transportId && g.transports[t].disconnect)
            g.transports[t].disconnect(link->lmHandle);
}

}  // namespace

// ---- Entry points ---------------------------------------------------------------------

OI_STATUS TS_RequestUpgrade(OI_HCI_CONNECTION* connection, OI_UINT8 tech) {
    if (!CL_IsEncrypted(connection)) {
        OI_LOG_ERROR_TEXT(TSM, "Link is not encrypted, can't send upgrade");
        return OI_LE_SECURITY_NOT_ENCRYPTED;
    }
    // The role decides what a request means: the master starts the upgrade itself, while the slave
    // can only ask for it.
    return CL_IsMaster(connection) ? TS_SendUpgrade(connection, tech) : TS_SendUpgradeReq(connection, tech);
}

OI_STATUS TS_RequestDowngrade(OI_HCI_CONNECTION* connection) {
    if (!CL_IsEncrypted(connection)) {
        OI_LOG_ERROR_TEXT(TSM, "Link is not encrypted, can't send downgrade");
        return OI_LE_SECURITY_NOT_ENCRYPTED;
    }
    return CL_IsMaster(connection) ? TS_SendDowngrade(connection) : TS_SendDowngradeReq(connection);
}

// Two alternate transports are not exchanged directly; the pipes go back to LE in between.
// updateTech is set only after the downgrade was accepted, and TS_RecvDowngradeCfm on the master
// or TS_SendDowngradeCfm on the slave picks it up to start the second step.
OI_STATUS TS_RequestDowngradeThenUpgrade(OI_HCI_CONNECTION* connection, OI_UINT8 tech) {
    const OI_STATUS s = TS_RequestDowngrade(connection);
    if (s != OI_OK) return s;
    if (TS_PEER* p = TS_TrackedPeer(connection)) p->updateTech = tech;
    return OI_OK;
}

// ---- Senders --------------------------------------------------------------------------

OI_STATUS TS_SendUpgrade(OI_HCI_CONNECTION* connection, OI_UINT8 tech) {
    TS_PEER* p = TS_TrackedPeer(connection);
    if (!p) return OI_STATUS_INVALID_HANDLE;
    if (!CL_IsEncrypted(connection)) {
        OI_LOG_ERROR_TEXT(TSM, "Link is not encrypted, can't send upgrade");
        return OI_LE_SECURITY_NOT_ENCRYPTED;
    }
    if (p->state != TS_STATE_IDLE) return stateError(p, "IDLE");
    const OI_INT t = TS_LocalTransportOfTech(tech);
    if (t < 0) {
        OI_LOG_ERROR_TEXT(TSM, "Could not find transport tech %s.", TS_TechName(tech));
        return OI_STATUS_NOT_FOUND;
    }
    OI_UINT16 n = 0;
    OI_BYTE* extra = extraBytes(tech, &n);
    // State and target are set before the PDU goes out, since the handler of the confirmation
    // reads updateTech to know which transport to bring up. Both are put back if sending fails.
    TS_SetPeerState(p->pipeID, TS_STATE_UPGRADE_NEGOTIATION);
    p->updateTech = tech;
    OI_DBGPRINT(TSM, "Sending UPGRADE for lmhandle 0x%4x to %s", connection->lmHandle, TS_TechName(tech));
    const OI_STATUS s = sendWithExtra(connection, p, TS_OP_UPGRADE, g.transports[t].id, extra, n);
    if (s == OI_OK) {
        TS_PowerLog("Upgrade", tech);
        TS_StartCriticalTimer(p->pipeID, kNegotiationMs);
    } else {
        // Nothing will answer an UPGRADE that did not leave: back to IDLE so that the next
        // decision may try again.
        OI_LOG_ERROR(TSM, s, "UPGRADE could not be sent %!", s);
        TS_SetPeerState(p->pipeID, TS_STATE_IDLE);
        p->updateTech = TS_TECH_LE;
        TS_UnstallLink(connection);
    }
    return s;
}

// Changes neither state nor timer, because a request commits nobody: the master may answer with
// UPGRADE, keep the wish in remoteReq for later, or ignore it.
OI_STATUS TS_SendUpgradeReq(OI_HCI_CONNECTION* connection, OI_UINT8 tech) {
    TS_PEER* p = TS_TrackedPeer(connection);
    const OI_INT t = TS_LocalTransportOfTech(tech);
    if (!p || t < 0) return OI_STATUS_NOT_FOUND;
    if (p->state != TS_STATE_IDLE) return stateError(p, "IDLE");
    OI_DBGPRINT(TSM, "Sending UPGRADE_REQ for lmhandle 0x%4x tech %s", connection->lmHandle,
                TS_TechName(tech));
    const OI_BYTE pdu[3] = {TS_OP_UPGRADE_REQ, 1, g.transports[t].id};
    return send(connection, p, pdu, sizeof pdu);
}

// Slave's answer to UPGRADE. Success carries the local transport's extra bytes, which the master
// hands to its connect hook in TS_RecvUpgradeCfm. An error carries none and returns the peer to
// idle.
OI_STATUS TS_SendUpgradeCfm(OI_HCI_CONNECTION* connection, OI_UINT8 error, OI_UINT8 tech) {
    TS_PEER* p = TS_TrackedPeer(connection);
    if (!p) return OI_STATUS_INVALID_HANDLE;
    OI_UINT16 n = 0;
    OI_BYTE* extra = nullptr;
    if (error == 0)
        extra = extraBytes(tech, &n);
    else
        TS_SetPeerState(p->pipeID, TS_STATE_IDLE);
    OI_DBGPRINT(TSM, "Sending UPGRADE_CFM to lmhandle 0x%4x with %s", connection->lmHandle,
                TS_ErrorName(error));
    const OI_STATUS s = sendWithExtra(connection, p, TS_OP_UPGRADE_CFM, error, extra, n);
    if (s == OI_OK) TS_StartCriticalTimer(p->pipeID, kUpgradingMs);
    return s;
}

OI_STATUS TS_SendUpgradeComplete(OI_HCI_CONNECTION* connection, OI_UINT8 error) {
    TS_PEER* p = TS_TrackedPeer(connection);
    if (!p) return OI_STATUS_INVALID_HANDLE;
    OI_DBGPRINT(TSM, "Sending UPGRADE_COMPLETE to lmhandle 0x%4x with %s", connection->lmHandle,
                TS_ErrorName(error));
    const OI_BYTE pdu[3] = {TS_OP_UPGRADE_COMPLETE, 1, error};
    const OI_STATUS s = send(connection, p, pdu, sizeof pdu);
    if (s == OI_OK) TS_StartCriticalTimer(p->pipeID, kNegotiationMs);
    return s;
}

namespace {

// The common end of an upgrade on either side: the new transport carries the pipes.
OI_HCI_CONNECTION* finishUpgrade(OI_HCI_CONNECTION* connection, TS_PEER* p) {
    // The state goes to idle first, because the lookup at the end depends on it. updateTech
    // becomes the current technology as it stands, so a caller ending a failed upgrade on LE has
    // to set it to TS_TECH_LE beforehand. lastSwitchTime uses the monotonic clock, which
    // TSAlgorithm_Input measures its hold-off against.
    TS_SetPeerState(p->pipeID, TS_STATE_IDLE);
    TS_UpdateTech(peerIndex(p), p->updateTech);
    p->updateTech = TS_TECH_LE;
    TS_UnstallLink(connection);
    p->upgradeCount++;
    TS_MonoNow(&p->lastSwitchTime);
    // The link that now carries the pipes (the state is IDLE, so currenTech finds it).
    return TS_CurrentTransportConnection(p);
}

}  // namespace

// Ends the upgrade on the slave. It is reached from two sides, the link coming up and the master's
// UPGRADE_COMPLETE, in either order. The state check makes the first of them wait: a link that is
// up early gets OI_STATUS_INVALID_STATE here, and TS_RecvUpgradeComplete calls again later.
OI_STATUS TS_SendCompleteCfm(OI_HCI_CONNECTION* connection, OI_UINT8 error) {
    TS_PEER* p = TS_TrackedPeer(connection);
    if (!p) return OI_STATUS_INVALID_HANDLE;
    if (p->state != TS_STATE_UPGRADE_COMPLETE_PENDING) {
        OI_DBGPRINT(TSM, "Not sending UPGRADE_COMPLETE_CFM, since the state is %s", TS_StateName(p->state));
        return OI_STATUS_INVALID_STATE;
    }
    // The link the upgrade went to, found while the state still names it.
    OI_HCI_CONNECTION* link = TS_CurrentTransportConnection(p);
    // Pipes go onto a classic link only once it is encrypted: the LE link they leave is.
    if (error == 0 && link && OI_HCI_IsAclConnection(link) && !OI_SECMGR_ConnectionIsEncrypted(link)) {
        OI_LOG_ERROR_TEXT(TSM, "Upgraded link is not encrypted, keeping the pipes on LE");
        error = TS_ERR_ENCRYPTION;
    }
    // Makes finishUpgrade record LE as the current technology, so the failed target never becomes
    // current on this side.
    if (error != 0) p->updateTech = TS_TECH_LE;
    finishUpgrade(connection, p);
    CL_UpdateReservedFlush(connection, error == 0 ? TRUE : FALSE);
    OI_UINT8 tech = TS_TECH_LE;
    if (link) {
        if (error == 0) {
            // The channels move before the link is unstalled, so the data held back since
            // TS_TransportConnected starts to flow once the link owns them.
            TS_MoveChannels(connection, link);
            TS_UnstallLink(link);
            tech = techOfLink(link);
        } else {
            TS_UnstallLink(link);
            if (OI_HCI_IsAclConnection(link)) OI_LP_DisconnectReq(link, 0x13);
        }
    }
    OI_DBGPRINT(TSM, "Sending UPGRADE_COMPLETE_CFM to lmhandle 0x%4x with %s", connection->lmHandle,
                TS_ErrorName(error));
    const OI_BYTE pdu[3] = {TS_OP_COMPLETE_CFM, 1, error};
    const OI_STATUS s = send(connection, p, pdu, sizeof pdu);
    if (error == 0 && g.callbacks.upgraded) g.callbacks.upgraded(connection, tech);
    TS_PowerLog("UpgradeComplete", error);
    return s;
}

// Called twice when data is still in flight. The first call stalls the link, enters
// DOWNGRADE_STALL and returns OI_OK without sending anything; TSAlgorithm_Apply calls again once
// nothing is outstanding, and then the PDU goes out. This is why both states are accepted here.
OI_STATUS TS_SendDowngrade(OI_HCI_CONNECTION* connection) {
    TS_PEER* p = TS_TrackedPeer(connection);
    if (!p) {
        OI_LOG_ERROR_TEXT(TSM, "Invalid handle for downgrade");
        return OI_STATUS_INVALID_HANDLE;
    }
    if (p->nbTransportHandles == 0) {
        OI_LOG_ERROR_TEXT(TSM, "No alternate handle to downgrade from.");
        return OI_STATUS_INVALID_STATE;
    }
    if (p->state != TS_STATE_IDLE && p->state != TS_STATE_DOWNGRADE_STALL)
        return stateError(p, "IDLE/DOWNGRADE_STALL");
    OI_HCI_CONNECTION* link = p->transportHandles[0].connection;
    // Stalling has to come before the count of outstanding packets is read: new data could
    // otherwise keep the link from draining, or follow the DOWNGRADE.
    TS_StallLink(link);
    if (link && OI_HCI_GetNumOutstandingPackets(link) > 0) {
        OI_DBGPRINT(TSM, "Waiting for data on lmhandle 0x%4x to be flushed before sending downgrade.",
                    link->lmHandle);
        TS_SetPeerState(p->pipeID, TS_STATE_DOWNGRADE_STALL);
        OI_HCIFlow_SetFlushedCallback(TRUE, link, TS_LinkDrained);
        return OI_OK;
    }
    OI_DBGPRINT(TSM, "Sending DOWNGRADE to lmhandle 0x%4x", connection->lmHandle);
    const OI_BYTE pdu[2] = {TS_OP_DOWNGRADE, 0};
    const OI_STATUS s = send(connection, p, pdu, sizeof pdu);
    if (s == OI_OK) {
        TS_SetPeerState(p->pipeID, TS_STATE_DOWNGRADE);
        TS_StartCriticalTimer(p->pipeID, kNegotiationMs);
        return OI_OK;
    }
    TS_UnstallLink(link);
    return s;
}

OI_STATUS TS_SendDowngradeReq(OI_HCI_CONNECTION* connection) {
    TS_PEER* p = TS_TrackedPeer(connection);
    if (!p) return OI_STATUS_INVALID_HANDLE;
    if (p->state != TS_STATE_IDLE) return stateError(p, "IDLE");
    OI_DBGPRINT(TSM, "Sending DOWNGRADE_REQ to lmhandle 0x%4x", connection->lmHandle);
    const OI_BYTE pdu[2] = {TS_OP_DOWNGRADE_REQ, 0};
    return send(connection, p, pdu, sizeof pdu);
}

// Confirms first and switches afterwards. With an error, a failed send or no tracked peer it
// returns before anything is changed, so the pipes stay where they are. On success the channels
// return to LE before LE is unstalled.
OI_STATUS TS_SendDowngradeCfm(OI_HCI_CONNECTION* connection, OI_UINT8 error, OI_HCI_CONNECTION* link) {
    TS_PEER* p = TS_TrackedPeer(connection);
    OI_DBGPRINT(TSM, "Sending DOWNGRADE_CFM to 0x%x", connection ? connection->lmHandle : 0);
    const OI_BYTE pdu[3] = {TS_OP_DOWNGRADE_CFM, 1, error};
    const OI_STATUS s = send(connection, p, pdu, sizeof pdu);
    if (error != 0 || s != OI_OK || !p) return s;
    TS_SetPeerState(p->pipeID, TS_STATE_IDLE);
    // Kept because TS_UpdateTech overwrites it and TS_DowngradeDone needs the technology that was
    // left for its statistics.
    const OI_UINT8 old = p->currenTech;
    TS_UpdateTech(peerIndex(p), TS_TECH_LE);
    if (link) {
        TS_MoveChannels(link, connection);
        TS_UnstallLink(link);
    }
    CL_UpdateReservedFlush(connection, FALSE);
    TS_UnstallLink(connection);
    TS_DowngradeDone(peerIndex(p), old, FALSE);
    // Either 0 or TS_TECH_LE in updateTech means that no second step is pending. Another value was
    // left by TS_RequestDowngradeThenUpgrade. The peer is idle by now, as TS_SendUpgradeReq
    // demands.
    if (p->updateTech != TS_TECH_LE && p->updateTech != 0) {
        OI_DBGPRINT(
            TSM,
            "Requesting transport upgrade since this downgrade was triggered by a upgrade to different "
            "alternate transport");
        TS_SendUpgradeReq(connection, p->updateTech);
    }
    return s;
}

// ---- Handlers -------------------------------------------------------------------------

void TS_RecvUpgradeReq(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    TS_PEER* p = TS_TrackedPeer(connection);
    if (!p) {
        OI_LOG_ERROR_TEXT(TSM, "UPGRADE_REQ not tracking this device.");
        return;
    }
    if (!CL_IsMaster(connection)) {
        OI_DBGPRINT(TSM, "UPGRADE_REQ not supposed to get a upgrade req from the master.");
        TS_SendError(connection, TS_OP_UPGRADE_REQ, TS_ERR_ROLE);
        return;
    }
    if (length < 1) {
        OI_LOG_ERROR_TEXT(TSM, "UPGRADE_REQ wrong size for upgrade req.");
        TS_SendError(connection, TS_OP_UPGRADE_REQ, TS_ERR_PDU);
        return;
    }
    OI_INT capIndex = -1;
    const OI_UINT8 tech = techOfCapabilityId(p, payload[0], &capIndex);
    OI_DBGPRINT(TSM, "Received UPGRADE_REQ to tech %s (2) from lmhandle 0x%4x", TS_TechName(tech),
                connection->lmHandle);
    if (tech == 0) {
        TS_SendError(connection, TS_OP_UPGRADE_REQ, TS_ERR_TRANSPORT);
        return;
    }
    // Stored before the checks that may drop the request. A wish that cannot be met now, for
    // example during a switch or with weak RSSI, still counts in the next
    // TSAlgorithm_SelectTransport and TSAlgorithm_Apply.
    p->remoteReq = tech;
    if (tech == p->currenTech) {
        OI_DBGPRINT(TSM, "UPGRADE_REQ lmhandle 0x%4x already using tech %s", connection->lmHandle,
                    TS_TechName(tech));
        return;
    }
    if (p->state != TS_STATE_IDLE) {
        OI_DBGPRINT(TSM, "UPGRADE_REQ got a request when already switching (state %d) !", p->state);
        return;
    }
    bool blocked = false;
    // Same rule as in TSAlgorithm_Input: a timeout 4499 ms ago blocks, one 4500 ms ago is cleared
    // and lets the request through. Copying pipeStartTime is what marks the record as unset.
    if (timeoutRecorded(p)) {
        const OI_UINT64 since = msSince(p->connectionTimeoutTime);
        if (since < kConnectionTimeoutBlockMs) {
            blocked = true;
        } else {
            OI_DBGPRINT(
                TSM, "TS connection timeout detected %d mseconds ago, allow remote transport switch request",
                static_cast<OI_UINT32>(since));
            p->connectionTimeoutTime = p->pipeStartTime;
        }
    }
    // Index 1 is taken as the classic entry. Both conditions apply to classic only, and a refused
    // request gets no answer; the slave's wish stays in remoteReq.
    if (tech == TS_TECH_BT && (blocked || !TSAlgorithm_RssiAboveThreshold(peerIndex(p), 1))) {
        OI_DBGPRINT(
            TSM,
            "Received UPGRADE_REQ to tech BT but RSSI was not sufficient or uncertainty was %d, ignoring",
            blocked ? 1 : 0);
        return;
    }
    TS_SendUpgrade(connection, tech);
}

// Slave side of an upgrade. The local preparation runs before the confirmation is sent, so that
// its failure can be reported in that confirmation and the master does not begin to connect. From
// idle the state becomes UPGRADING, and an error confirmation sets it back to idle.
void TS_RecvUpgrade(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    TS_PEER* p = TS_TrackedPeer(connection);
    if (!p) {
        OI_LOG_ERROR_TEXT(TSM, "UPGRADE not tracking this device.");
        return;
    }
    if (CL_IsMaster(connection)) {
        OI_DBGPRINT(TSM, "UPGRADE not supposed to get a upgrade from the slave.");
        TS_SendError(connection, TS_OP_UPGRADE, TS_ERR_ROLE);
        return;
    }
    if (length < 1) {
        OI_LOG_ERROR_TEXT(TSM, "UPGRADE wrong size for upgrade req.");
        TS_SendUpgradeCfm(connection, TS_ERR_PDU, 0);
        return;
    }
    const OI_UINT8 id = payload[0];
    const OI_BYTE* extra = length > 1 ? payload + 1 : nullptr;
    const OI_UINT16 extraLength = static_cast<OI_UINT16>(length - 1);
    OI_UINT8 tech, failure;
    if (p->state == TS_STATE_IDLE) {
        tech = techOfCapabilityId(p, id, nullptr);
        TS_SetPeerState(p->pipeID, TS_STATE_UPGRADING);
        p->updateTech = tech;
        failure = TS_ERR_TRANSPORT;
    } else {
        OI_LOG_ERROR_TEXT(TSM,
                          "UPGRADE upgrade should only be received when in IDLE state. Current state is %s",
                          TS_StateName(p->state));
        tech = TS_TECH_LE;
        failure = TS_ERR_STATE;
    }
    OI_DBGPRINT(TSM, "Received UPGRADE for lmhandle 0x%4x to transport ID %d (tech %s)", connection->lmHandle,
                id, TS_TechName(tech));
    TS_PowerLog("Upgrade", tech);
    // LE is no target for an upgrade, and it also stands for a message that came in the wrong
    // state. The failure code chosen above tells the master which of the two it was.
    if (tech == TS_TECH_LE) {
        p->updateTech = 0;
        TS_SendUpgradeCfm(connection, failure, TS_TECH_LE);
        return;
    }
    OI_STATUS result;
    if (tech == TS_TECH_BT) {
        result = TSUpgrade_StartConnection(connection);
    } else {
        result = TSUpgrade_ConnectExternal(tech, connection, extra, extraLength, 0);
    }
    if (result != OI_OK) {
        // The set-up functions return small wire error codes, such as 1 or 4, rather than general
        // status values, so the narrowing to one byte loses nothing.
        p->updateTech = 0;
        TS_SendUpgradeCfm(connection, static_cast<OI_UINT8>(result), tech);
    } else {
        // Stamped only once the set-up has begun; TS_LogTransition turns it into the upgrade time
        // and clears it.
        TS_WallNow(&p->upgradeStartTime);
        TS_SendUpgradeCfm(connection, 0, tech);
    }
}

// Master side: the slave is ready, so the link is brought up now. An empty payload counts as
// success. On an error the target is dropped and LE is unstalled, which leaves the peer ready for
// another decision.
void TS_RecvUpgradeCfm(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    TS_PEER* p = TS_TrackedPeer(connection);
    if (!p) {
        OI_LOG_ERROR_TEXT(TSM, "UPGRADE_CFM not tracking this device.");
        return;
    }
    if (!CL_IsMaster(connection)) {
        OI_DBGPRINT(TSM, "UPGRADE_CFM not supposed to get a upgrade CFM from the master.");
        return;
    }
    const OI_UINT8 error = length ? payload[0] : 0;
    OI_DBGPRINT(TSM, "Received UPGRADE_CFM from lmhandle 0x%4x with %s", connection->lmHandle,
                TS_ErrorName(error));
    TS_CancelCriticalTimer(p->pipeID);
    if (error != 0) {
        p->updateTech = TS_TECH_LE;
        TS_SetPeerState(p->pipeID, TS_STATE_IDLE);
        TS_UnstallLink(connection);
        return;
    }
    TS_SetPeerState(p->pipeID, TS_STATE_UPGRADING);
    OI_STATUS result;
    if (p->updateTech == TS_TECH_BT)
        result = TSUpgrade_StartConnection(connection);
    else
        result = TSUpgrade_ConnectExternal(p->updateTech, connection, length > 1 ? payload + 1 : nullptr,
                                           static_cast<OI_UINT16>(length > 1 ? length - 1 : 0), 1);
    // The slave has already gone to UPGRADING and waits, so a failed start is reported with
    // UPGRADE_COMPLETE. Its confirmation then ends the procedure on both sides.
    if (result != OI_OK)
        TS_SendUpgradeComplete(connection, TS_ERR_INTERNAL);
    else
        TS_WallNow(&p->upgradeStartTime);
}

// Tells the slave that the master has finished. The state set here is the one TS_SendCompleteCfm
// insists on. If the link is not up on this side yet, nothing is sent, and TS_TransportConnected
// completes the exchange when it arrives. An error needs no link and is confirmed at once.
void TS_RecvUpgradeComplete(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    TS_PEER* p = TS_TrackedPeer(connection);
    if (!p) {
        OI_LOG_ERROR_TEXT(TSM, "UPGRADE_COMPLETE not tracking this device.");
        return;
    }
    if (CL_IsMaster(connection)) {
        OI_DBGPRINT(TSM, "UPGRADE_COMPLETE not supposed to get a upgrade complete from the slave.");
        return;
    }
    const OI_UINT8 error = length ? payload[0] : 0;
    OI_DBGPRINT(TSM, "Received UPGRADE_COMPLETE from lmhandle 0x%4x with %s", connection->lmHandle,
                TS_ErrorName(error));
    TS_CancelCriticalTimer(p->pipeID);
    TS_SetPeerState(p->pipeID, TS_STATE_UPGRADE_COMPLETE_PENDING);
    if (error) p->updateTech = TS_TECH_LE;
    if (error || TS_CurrentTransportConnection(p))
        TS_SendCompleteCfm(connection, error);
    else
        OI_DBGPRINT(
            TSM, "Received UPGRADE_COMPLETE but the transport isn't up yet. Waiting until transport is up.");
}

void TS_RecvCompleteCfm(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    TS_PEER* p = TS_TrackedPeer(connection);
    if (!p) {
        OI_LOG_ERROR_TEXT(TSM, "UPGRADE_COMPLETE_CFM not tracking this device.");
        return;
    }
    if (!CL_IsMaster(connection)) {
        OI_DBGPRINT(TSM, "UPGRADE_COMPLETE_CFM not supposed to get a complete CFM from the master.");
        return;
    }
    const OI_UINT8 error = length ? payload[0] : 0;
    if (error)
        OI_LOG_ERROR_TEXT(TSM, "Received UPGRADE_COMPLETE_CFM from lmhandle 0x%4x with %s",
                          connection->lmHandle, TS_ErrorName(error));
    else
        OI_DBGPRINT(TSM, "Received UPGRADE_COMPLETE_CFM from lmhandle 0x%4x with %s", connection->lmHandle,
                    TS_ErrorName(error));
    TS_CancelCriticalTimer(p->pipeID);
    // The link of the upgrade, while the state still names it.
    OI_HCI_CONNECTION* link = TS_CurrentTransportConnection(p);
    finishUpgrade(connection, p);
    // An encryption error is the slave keeping its pipes on LE: ours must not stay on the link.
    if (error == TS_ERR_TRANSPORT || error == TS_ERR_ENCRYPTION) {
        OI_LOG_ERROR_TEXT(TSM, "Disconnecting upgraded connection due to remote transport error");
        if (link && OI_HCI_IsAclConnection(link)) OI_LP_DisconnectReq(link, 0x13);
    } else {
        CL_UpdateReservedFlush(connection, TRUE);
        // The master moved its channels before it sent UPGRADE_COMPLETE, but the link has been
        // stalled since it came up. Data may flow only now that the slave has moved its pipes too.
        if (link) TS_UnstallLink(link);
        const OI_UINT8 tech = link ? techOfLink(link) : static_cast<OI_UINT8>(TS_TECH_LE);
        if (error == 0 && g.callbacks.upgraded) g.callbacks.upgraded(connection, tech);
    }
    TS_PowerLog("UpgradeComplete", error);
}

// Slave side. If packets are still outstanding, the confirmation is put off: the link is stalled,
// the state becomes DOWNGRADE_STALL, and TSAlgorithm_Apply confirms after the drain. Without an
// alternate link the downgrade is still confirmed, so that both sides end on LE.
void TS_RecvDowngrade(OI_HCI_CONNECTION* connection, const OI_BYTE*, OI_UINT16) {
    const OI_INT i = TS_PeerByConnection(connection);
    if (i >= 0 && g.peers[i].pipeID != TS_INVALID_PIPE && CL_IsMaster(connection)) {
        OI_DBGPRINT(TSM, "DOWNGRADE not supposed to get a downgrade from the slave.");
        TS_SendError(connection, TS_OP_DOWNGRADE, TS_ERR_ROLE);
        return;
    }
    TS_PEER* p = TS_TrackedPeer(connection);
    if (!p) {
        OI_LOG_ERROR_TEXT(TSM, "DOWNGRADE invalid handle for downgrade");
        TS_SendError(connection, TS_OP_DOWNGRADE, TS_ERR_INTERNAL);
        return;
    }
    OI_HCI_CONNECTION* link = p->nbTransportHandles ? p->transportHandles[0].connection : nullptr;
    if (!link) OI_LOG_ERROR_TEXT(TSM, "DOWNGRADE no alternate handle to downgrade from.");
    if (p->state != TS_STATE_IDLE) {
        OI_LOG_ERROR_TEXT(TSM, "DOWNGRADE can't downgrade state isn't IDLE it's %s", TS_StateName(p->state));
        TS_SendDowngradeCfm(connection, TS_ERR_STATE, nullptr);
        return;
    }
    if (link && OI_HCI_GetNumOutstandingPackets(link) > 0) {
        TS_StallLink(link);
        TS_SetPeerState(p->pipeID, TS_STATE_DOWNGRADE_STALL);
        OI_HCIFlow_SetFlushedCallback(TRUE, link, TS_LinkDrained);
        return;
    }
    OI_DBGPRINT(TSM, "Received DOWNGRADE from lmhandle 0x%4x", connection->lmHandle);
    TS_SendDowngradeCfm(connection, 0, link);
}

// Master side, the end of a downgrade. Channels of the held links go back to LE and the links are
// released by kind: classic through TSLink_Disconnected while references remain, others through
// their transport's disconnect hook. LE is unstalled last, when the channels are back on it.
void TS_RecvDowngradeCfm(OI_HCI_CONNECTION* connection, const OI_BYTE*, OI_UINT16) {
    const OI_INT i = TS_PeerByConnection(connection);
    if (i < 0) {
        OI_LOG_ERROR_TEXT(TSM, "Invalid handle for downgrade");
        return;
    }
    TS_PEER* p = &g.peers[i];
    if (!CL_IsMaster(connection)) {
        OI_DBGPRINT(TSM, "DOWNGRADE_CFM not supposed to get a downgrade CFM from the master.");
        TS_SendError(connection, TS_OP_DOWNGRADE_CFM, TS_ERR_ROLE);
        return;
    }
    const OI_UINT8 old = p->currenTech;
    TS_UpdateTech(i, TS_TECH_LE);
    TS_CancelCriticalTimer(p->pipeID);
    // A confirmation nobody asked for means the two sides disagree about the transport, so LE is
    // disconnected. The clean-up below still runs and returns the pipes to LE.
    if (p->state != TS_STATE_DOWNGRADE) {
        OI_LOG_ERROR_TEXT(TSM,
                          "ERROR ! Remote sent us a DOWNGRADE_CFM but we are in %s state, disconnecting.",
                          TS_StateName(p->state));
        LE_GAP_Disconnect(connection);
    }
    TS_SetPeerState(p->pipeID, TS_STATE_IDLE);
    // The links held when the confirmation came: releasing one compacts the slots.
    TS_TRANSPORT_HANDLE held[TS_MAX_TRANSPORT_HANDLES] = {};
    const OI_UINT8 n =
        p->nbTransportHandles < TS_MAX_TRANSPORT_HANDLES ? p->nbTransportHandles : TS_MAX_TRANSPORT_HANDLES;
    for (OI_UINT8 s = 0; s < n; ++s) held[s] = p->transportHandles[s];
    for (OI_UINT8 s = 0; s < n; ++s) {
        OI_HCI_CONNECTION* link = held[s].connection;
        if (!link) continue;
        TS_MoveChannels(link, connection);
        TS_UnstallLink(link);
        if (OI_HCI_IsAclConnection(link)) {
            if (link->acl.refs > 0) TSLink_Disconnected(link, 0x13);
        } else if (OI_HCI_IsOtherConnection(link)) {
            disconnectExternal(link);
        } else {
            OI_AssertCapture();
        }
    }
    if (n == 0) OI_LOG_ERROR_TEXT(TSM, "DOWNGRADE_CFM no alternate handle to downgrade from.");
    CL_UpdateReservedFlush(connection, FALSE);
    TS_UnstallLink(connection);
    // The release above may have removed the slot, never the peer.
    p = &g.peers[i];
    TS_DowngradeDone(i, old, FALSE);
    // The second step of a change between two alternate transports. It must come after the state
    // was set to idle, because TS_SendUpgrade refuses to start from another state.
    if (p->updateTech != TS_TECH_LE && p->updateTech != 0) {
        OI_DBGPRINT(
            TSM,
            "DOWNGRADE_CFM upgrading transport since this downgrade was triggered by a upgrade to different "
            "alternate transport");
        TS_SendUpgrade(connection, p->updateTech);
    }
    if (p->pipeID == TS_INVALID_PIPE)
        OI_LOG_ERROR_TEXT(TSM, "Invalid handle for downgrade");
    else
        OI_DBGPRINT(TSM, "Got a downgrade confirmation from lmhandle 0x%4x", connection->lmHandle);
}

// The master agrees only if its own last decision was index 0 as well. Otherwise the wish is kept
// in remoteReq and a new decision is run with it, which may reach the same downgrade through
// TSAlgorithm_Apply.
void TS_RecvDowngradeReq(OI_HCI_CONNECTION* connection, const OI_BYTE*, OI_UINT16) {
    const OI_INT i = TS_PeerByConnection(connection);
    if (i < 0) {
        OI_DBGPRINT(TSM, "Received DOWNGRADE_REQ from peer %d, %s", -1, "postponing");
        OI_AssertCapture();
        return;
    }
    TS_PEER* p = &g.peers[i];
    if (!CL_IsMaster(connection)) {
        OI_DBGPRINT(TSM, "DOWNGRADE_REQ not supposed to get a downgrade request from the master.");
        TS_SendError(connection, TS_OP_DOWNGRADE_REQ, TS_ERR_ROLE);
        return;
    }
    p->remoteReq = TS_TECH_LE;
    bool accept = false;
    if (p->state == TS_STATE_IDLE)
        accept = p->calculatedTransportIndex == 0;
    else
        OI_LOG_ERROR_TEXT(TSM, "DOWNGRADE_REQ not downgrading, state is %s", TS_StateName(p->state));
    OI_DBGPRINT(TSM, "Received DOWNGRADE_REQ from peer %d, %s", i, accept ? "accepting" : "postponing");
    if (accept)
        TS_SendDowngrade(connection);
    else
        TSAlgorithm_Input(TS_INPUT_REMOTE, 0, i);
}

// ---- Connecting the alternate transport -----------------------------------------------

namespace {

// Plays the connection-complete event for a classic link that was there before the upgrade. It
// runs later from the dispatcher, so the link is looked up again by address and the event is
// dropped if it has gone.
void existingAclConnected(OI_DISPATCH_ARG* argument) {
    BD_ADDR addr{};
    if (!argument || !argument->data || argument->size < static_cast<OI_INT16>(sizeof addr)) return;
    std::memcpy(&addr, argument->data, sizeof addr);
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(&addr);
    if (!link) return;
    TSLink_ConnectionComplete(OI_OK, &addr, link);
    OI_LP_DisconnectReq(link, 0x13);
}

}  // namespace

// The non-zero results double as wire errors: 1 for an unsuitable link or a peer without a public
// address, 4 if the connection could not be started. The checks that return 1 come before the
// stall, so LE keeps running after them.
OI_STATUS TSUpgrade_StartConnection(OI_HCI_CONNECTION* connection) {
    if (OI_HCI_IsAclConnection(connection)) {
        OI_LOG_ERROR_TEXT(TSM, "Already connected to classic");
        return 1;
    }
    if (!OI_HCI_IsLeConnection(connection)) {
        OI_LOG_ERROR_TEXT(TSM, "Invalid LE handle");
        return 1;
    }
    BD_ADDR addr;
    if (!TS_PublicAddress(connection, &addr)) return 1;
    OI_STATUS status = OI_HCI_ReadRSSI(TS_ReadRssiComplete, connection);
    if (status != OI_OK) OI_LOG_ERROR(TSM, status, "Read RSSI failed with status %!", status);
    TS_StallLink(connection);
    OI_HCI_CONNECTION* acl = OI_HCI_AclConnectionFromAddr(&addr);
    // The slave does not page; it waits for the master's connection. With a classic link to the
    // same address already there, no new connection event would follow, so in the listed states
    // one is queued through existingAclConnected. In the other states OI_OK means that the event
    // is still awaited.
    if (acl && !CL_IsMaster(connection)) {
        const OI_UINT8 st = acl->acl.state;
        if (st == 0 || st == 3 || st == 4 || st == 5) {
            OI_LP_ConnectionAdded(acl);
            const OI_DISPATCH_ARG arg = {sizeof addr, &addr};
            OI_Dispatch_RegisterFunc(existingAclConnected, &arg, nullptr);
        }
        return OI_OK;
    }
    if (CL_IsMaster(connection)) status = OI_DEVMGR_CreateConnection(TSLink_ConnectionComplete, &addr);
    if (status != OI_OK) {
        OI_LOG_ERROR(TSM, status, "Failed to start upgrade %!.", status);
        TS_UnstallLink(connection);
        return 4;
    }
    return OI_OK;
}

// The role is 1 from the master and 0 from the slave, and bytes are the other side's extra data,
// null if there are none. LE is stalled before the connect hook runs and released again if the
// transport is missing or refuses.
OI_STATUS TSUpgrade_ConnectExternal(OI_UINT8 tech, OI_HCI_CONNECTION* connection, const OI_BYTE* bytes,
                                    OI_UINT16 length, OI_UINT8 role) {
    TS_StallLink(connection);
    const OI_INT t = TS_LocalTransportOfTech(tech);
    if (t >= 0 && g.transports[t].connect &&
        g.transports[t].connect(connection, role, bytes, length, TS_ExternalTransportConnected,
                                TS_ExternalTransportDisconnected))
        return OI_OK;
    TS_UnstallLink(connection);
    return 4;
}

// Wraps the external handle in a connection record so that the rest of the procedure can treat it
// like another link. A handle already in use is refused, because later lookups by handle could not
// tell the two apart. The link is passed on as encrypted, which skips the classic security step.
void TS_ExternalTransportConnected(OI_HCI_CONNECTION* connection, OI_UINT16 handle, OI_STATUS status) {
    if (OI_HCI_ConnectionFromHandle(handle)) {
        OI_LOG_ERROR_TEXT(
            TSM,
            "Error : collision between external transport LMHandle and exiting connection : %d already "
            "in use",
            handle);
        OI_AssertCapture();
        return;
    }
    OI_HCI_CONNECTION* other = nullptr;
    if (status == OI_OK) {
        other = OI_HCI_AllocOtherConnection(connection);
        if (other) {
            other->lmHandle = handle;
            const OI_INT t = TS_LocalTransportOfTech(TS_TECH_PLEXA);
            other->other.transportId = t >= 0 ? g.transports[t].id : 0;
            other->leWord[1] = 0;
        }
    }
    TS_TransportConnected(OI_HCI_IsLeConnection(connection) ? connection : nullptr, other, status, TRUE);
}

void TS_ExternalTransportDisconnected(OI_UINT16 handle) {
    OI_HCI_CONNECTION* c = OI_HCI_ConnectionFromHandle(handle);
    if (!c) {
        OI_AssertCapture();
        return;
    }
    // The peer has to let go of the link first; once released, the record must no longer be in its
    // slots.
    TS_HandleTransportDisconnect(c, 0);
    OI_HCI_ReleaseConnection(c);
}

// Common entry for an alternate link coming up or failing, on both sides and for each technology.
// Failures go through the retry rules. A good link is stored, stalled, and then either sent
// through encryption or put into the final exchange straight away.
OI_STATUS TS_TransportConnected(OI_HCI_CONNECTION* le, OI_HCI_CONNECTION* link, OI_STATUS status,
                                OI_BOOL encrypted) {
    if (!le) {
        if (status == OI_OK) {
            OI_LOG_ERROR_TEXT(TSM, "No LE connection for this new connection.");
            return BT_TS_LE_DISCONNECTED;
        }
        OI_DBGPRINT(TSM, "BT connection failed and LE is gone anyways - dropping the message.");
        return OI_OK;
    }
    TS_PEER* p = TS_TrackedPeer(le);
    if (!p) {
        OI_DBGPRINT(
            TSM, "Ignoring connection complete - connected a device from an LE but we weren't tracking it.");
        return OI_OK;
    }
    const bool master = CL_IsMaster(le);
    if (status != OI_OK) {
        TS_ReportError(1303, status);
        if (!master) {
            // Three failures are only counted while the slave waits for another attempt of the
            // master; the fourth makes it answer with a transport error.
            if (p->upgradeRetries >= kRetryLimit) {
                TS_SendCompleteCfm(le, TS_ERR_TRANSPORT);
            } else {
                OI_DBGPRINT(TSM,
                            "Slave connection complete with status %!, retry %d is under limit. Version 0x%x",
                            status, p->upgradeRetries, p->version);
                p->upgradeRetries++;
            }
        } else {
            TS_UnstallLink(le);
            // A timeout is reported to the slave and, if tsTimeoutRequired is set, stamped. That
            // stamp is what holds back new switches for 4500 ms in TSAlgorithm_Input and
            // TS_RecvUpgradeReq.
            if (status == OI_HCIERR_CONNECTION_TIMEOUT) {
                if (p->tsTimeoutRequired) {
                    TS_WallNow(&p->connectionTimeoutTime);
                    OI_LOG_ERROR_TEXT(TSM,
                                      "TS Connection timeout timestamped at %d:%d. Connection start %d:%d",
                                      p->connectionTimeoutTime.seconds, p->connectionTimeoutTime.mseconds,
                                      p->pipeStartTime.seconds, p->pipeStartTime.mseconds);
                }
                TS_SendUpgradeComplete(le, TS_ERR_TRANSPORT);
            } else if (status == OI_HCIERR_UNSUPPORTED) {
                OI_LOG_ERROR(TSM, status,
                             "Controller returning transport switch with error %!, retry. Current count %d, "
                             "version 0x%x",
                             status, p->upgradeRetries, p->version);
                // With upgradeRetries at 0, 1 or 2 the connection is started again, which makes
                // three retries. LE was unstalled above, and TSUpgrade_StartConnection stalls it
                // anew.
                if (p->upgradeRetries < kRetryLimit) {
                    const OI_STATUS r = TSUpgrade_StartConnection(le);
                    if (r != OI_OK) OI_LOG_ERROR(TSM, r, "Upgrade retry failed with status %!", r);
                } else {
                    OI_LOG_ERROR_TEXT(TSM, "Error count exceeds threshold %d and RSSI was %d", kRetryLimit,
                                      p->leRSSI);
                }
                p->upgradeRetries++;
            } else {
                TS_SendUpgradeComplete(le, TS_ERR_TRANSPORT);
            }
        }
        return OI_OK;
    }
    const OI_UINT8 retries = p->upgradeRetries;
    p->upgradeRetries = 0;
    // The slave may have UPGRADE_COMPLETE before its own link event, so UPGRADE_COMPLETE_PENDING
    // is valid there. For the master the link has to come up while UPGRADING.
    if (!(p->state == TS_STATE_UPGRADING || (!master && p->state == TS_STATE_UPGRADE_COMPLETE_PENDING))) {
        OI_LOG_ERROR_TEXT(TSM, "Got an upgrade we were not tracking !");
        return master ? BT_TS_UPGRADE_NOT_TRACKED_MASTER : BT_TS_UPGRADE_NOT_TRACKED_SLAVE;
    }
    // FALSE covers two cases. A link that is already in a slot is fine and the upgrade goes on;
    // only a link that found no free slot is turned away.
    if (!TS_AddTransportHandle(p, link)) {
        bool held = false;
        for (OI_UINT8 s = 0; s < p->nbTransportHandles; ++s)
            if (p->transportHandles[s].connection == link) held = true;
        if (!held) {
            // Two alternate links at most: a third one is not taken.
            OI_LOG_ERROR_TEXT(TSM, "No room for a third alternate link, releasing it");
            if (OI_HCI_IsAclConnection(link)) OI_LP_DisconnectReq(link, 0x13);
            return OI_STATUS_NO_RESOURCES;
        }
    }
    // Logged while updateTech still names the target. This closes the statistics for the time on
    // LE and starts the byte counters afresh for the new link.
    TS_LogTransition(peerIndex(p), 0, TS_TECH_LE, retries);
    TS_StallLink(link);
    if (!master && OI_HCI_IsAclConnection(link)) link->acl.noSwitchSingleLink = 1;
    // Pipes leaving an encrypted LE link must not end up on a plain classic one. The master starts
    // the security procedure, and both sides wait in PENDING_ENCRYPTION until
    // TS_ClassicSecurityComplete. If it cannot be started, the slave is told with UPGRADE_COMPLETE
    // and an error.
    if (!encrypted && CL_IsEncrypted(le)) {
        if (!OI_HCI_IsAclConnection(link)) OI_AssertCapture();
        TS_SetPeerState(p->pipeID, TS_STATE_PENDING_ENCRYPTION);
        if (master) {
            const OI_SECMGR_UUID policy = {(1u << 0) | (1u << 1) | (1u << 20), 0};
            const OI_STATUS s = OI_SECMGR_EnforcePolicy(TS_ClassicSecurityComplete, &link->acl.bdAddr, policy,
                                                        p->pipeID, FALSE);
            if (s != OI_OK) {
                TS_SendUpgradeComplete(le, TS_ERR_TRANSPORT);
                return BT_TS_UPGRADE_POLICY_ENF_FAILED;
            }
        }
        return OI_OK;
    }
    // The master moves its channels first and then announces it. The slave moves its own in
    // TS_SendCompleteCfm, which holds off until that announcement has arrived.
    if (!master) {
        TS_SendCompleteCfm(le, 0);
    } else {
        TS_MoveChannels(le, link);
        TS_SendUpgradeComplete(le, 0);
    }
    return OI_OK;
}

// Identified by pipe and not by pointer, because the peer may have gone while security was
// running. A result for a peer that is no longer waiting for encryption is ignored.
void TS_ClassicSecurityComplete(OI_STATUS status, OI_UINT32 pipeID) {
    const OI_INT i = TS_PeerByPipe(static_cast<OI_UINT16>(pipeID));
    if (i < 0 || !g.peers[i].connectionHandle) {
        OI_LOG_ERROR_TEXT(TSM, "No more connection handle for this pipeID");
        return;
    }
    TS_PEER* p = &g.peers[i];
    OI_HCI_CONNECTION* le = p->connectionHandle;
    if (p->state != TS_STATE_PENDING_ENCRYPTION) {
        OI_LOG_ERROR_TEXT(TSM, "Got an encryption complete although we were not pending an encryption");
        return;
    }
    OI_HCI_CONNECTION* acl = nullptr;
    for (OI_UINT8 s = 0; s < p->nbTransportHandles && s < TS_MAX_TRANSPORT_HANDLES; ++s)
        if (p->transportHandles[s].tech == TS_TECH_BT &&
            OI_HCI_IsAclConnection(p->transportHandles[s].connection))
            acl = p->transportHandles[s].connection;
    if (!acl) {
        TS_ReportError(1668, status);
        OI_LOG_ERROR_TEXT(TSM, "No classic connection for this handle...");
        return;
    }
    if (status != OI_OK) {
        OI_LOG_ERROR(TSM, status, "Error from security callback %!", status);
        TS_ReportError(1676, status);
    }
    const bool master = CL_IsMaster(le);
    // The link's real encryption state decides, not the status: a reported error on a link that is
    // encrypted all the same still completes the upgrade.
    if (OI_SECMGR_ConnectionIsEncrypted(acl)) {
        if (!master) {
            TS_SendCompleteCfm(le, 0);
        } else {
            TS_MoveChannels(le, acl);
            TS_SendUpgradeComplete(le, 0);
        }
        return;
    }
    OI_LOG_ERROR(TSM, status, "Failed to encrypt : %!", status);
    // Only the master ends the attempt: it drops the classic link and sends the encryption error.
    // The slave stays in UPGRADING until that message reaches TS_RecvUpgradeComplete.
    TS_SetPeerState(p->pipeID, TS_STATE_UPGRADING);
    if (master) {
        OI_LP_DisconnectReq(acl, 5);
        TS_SendUpgradeComplete(le, TS_ERR_ENCRYPTION);
    }
}

// ---- Completion -----------------------------------------------------------------------

void TS_UpdateTech(OI_INT peer, OI_UINT8 tech) {
    TS_PEER& p = g.peers[peer];
    // 1 is a step up, 2 a step down and 0 no change, by the numeric order of the technologies. The
    // value 1 is what switches on the hold-off after an upgrade in TSAlgorithm_Input.
    p.prevTSAction = p.currenTech < tech ? 1 : p.currenTech > tech ? 2 : 0;
    OI_DBGPRINT(TSM, "Updating tech %s -> %s", TS_TechName(p.currenTech), TS_TechName(tech));
    p.currenTech = tech;
}

// Two bits for who still wanted an alternate transport: 1 for this side, 2 for the other. If only
// the other side did, the result is 2; if both wish for LE it is 0.
OI_UINT32 TS_DowngradeKind(const TS_PEER* peer) {
    return (peer->localReq != TS_TECH_LE ? 1u : 0u) | (peer->remoteReq != TS_TECH_LE ? 2u : 0u);
}

void TS_LogTransition(OI_INT peer, OI_UINT32 kind, OI_UINT8 fromTech, OI_UINT8 retries) {
    TS_PEER& p = g.peers[peer];
    OI_TIME now;
    TS_WallNow(&now);
    OI_UINT64 upgradeMs = 0;
    // Cleared once used, so that a later downgrade does not report the upgrade time a second time.
    if (TS_TimeSet(p.upgradeStartTime)) {
        const OI_UINT64 a = TS_WallMs(now), b = TS_WallMs(p.upgradeStartTime);
        upgradeMs = a > b ? a - b : 0;
        p.upgradeStartTime = OI_TIME{};
    }
    const OI_UINT64 duration = TS_WallMs(now) > TS_WallMs(p.transportStartTime)
                                   ? TS_WallMs(now) - TS_WallMs(p.transportStartTime)
                                   : 0;
    // Bits per millisecond are kbps: 250000 bytes in 4000 ms give 500. The product is formed in 64
    // bits, as eight times a large byte count would overflow 32. A duration of 0 gives -1 for
    // unknown.
    const OI_INT32 tx =
        duration ? static_cast<OI_INT32>(static_cast<OI_UINT64>(p.bytesSentOnTransport) * 8 / duration) : -1;
    const OI_INT32 rx =
        duration ? static_cast<OI_INT32>(static_cast<OI_UINT64>(p.bytesReceivedOnTransport) * 8 / duration)
                 : -1;
    if (fromTech < p.updateTech)
        OI_DBGPRINT(TSM,
                    "Transport upgrade (%s -> %s): duration %d ms, Tx[ %d kbps, %d B] Rx [ %d kbps, %d B] "
                    "upgrade time "
                    "%d ms, retries %d",
                    TS_TechName(fromTech), TS_TechName(p.updateTech), static_cast<OI_UINT32>(duration), tx,
                    p.bytesSentOnTransport, rx, p.bytesReceivedOnTransport, static_cast<OI_UINT32>(upgradeMs),
                    retries);
    else
        OI_DBGPRINT(TSM,
                    "Transport downgrade (%s -> %s): duration %d ms, Tx[ %d kbps, %d B] Rx [ %d kbps, %d B]",
                    TS_TechName(fromTech), TS_TechName(p.updateTech), static_cast<OI_UINT32>(duration), tx,
                    p.bytesSentOnTransport, rx, p.bytesReceivedOnTransport);
    if (upgradeMs > kSlowUpgradeMs) TS_RateLimitedCapture(TS_CAPTURE_SLOW_UPGRADE);
    if (g.callbacks.transitionStats)
        g.callbacks.transitionStats(
            kind, fromTech, p.transportStartTime.seconds, p.transportStartTime.mseconds, now.seconds,
            now.mseconds, static_cast<OI_UINT32>(duration / 1000), tx / 8, p.bytesSentOnTransport / 1000,
            static_cast<OI_UINT32>(upgradeMs / 1000), static_cast<OI_UINT32>(upgradeMs % 1000));
    // Only time spent away from LE is added, in whole seconds; the remainder of each stretch is
    // dropped.
    if (fromTech != TS_TECH_LE) p.timeSpentUpgraded += static_cast<OI_UINT32>(duration / 1000);
    p.transportStartTime = now;
    // Each stretch on a transport starts from zero. Code that needs the old totals has to read
    // them before calling this function.
    p.bytesSentOnTransport = 0;
    p.bytesReceivedOnTransport = 0;
}

// The rate is worked out before TS_LogTransition, which resets the byte count and the start time
// it comes from. The callback then reports that rate, unless the downgrade was the result of a
// failed upgrade, which is only logged.
void TS_DowngradeDone(OI_INT peer, OI_UINT8 oldTech, OI_BOOL upgradeError) {
    TS_PEER& p = g.peers[peer];
    OI_TIME now;
    TS_WallNow(&now);
    const OI_UINT64 duration = TS_WallMs(now) > TS_WallMs(p.transportStartTime)
                                   ? TS_WallMs(now) - TS_WallMs(p.transportStartTime)
                                   : 0;
    const OI_INT32 kbps =
        duration ? static_cast<OI_INT32>(static_cast<OI_UINT64>(p.bytesSentOnTransport) * 8 / duration) : -1;
    OI_DBGPRINT(TSM, "Done with upgraded connection, %d total bytes sent in %d seconds (%d kbps)",
                p.bytesSentOnTransport, static_cast<OI_UINT32>(duration / 1000), kbps);
    TS_LogTransition(peer, TS_DowngradeKind(&p), oldTech, 0);
    for (OI_UINT8 s = 0; s < p.nbTransportHandles && s < TS_MAX_TRANSPORT_HANDLES; ++s)
        if (p.transportHandles[s].connection && p.transportHandles[s].tech != TS_TECH_LE)
            OI_DBGPRINT(TSM, "After downgrade, tech %s still available\n",
                        TS_TechName(p.transportHandles[s].tech));
    if (g.callbacks.downgraded && !upgradeError)
        g.callbacks.downgraded(p.connectionHandle, TS_TECH_LE, kbps);
    else if (upgradeError)
        OI_DBGPRINT(TSM, "Skipping scalable pipe downCb due to upgrade error %x", upgradeError);
    TS_PowerLog("Downgrade", static_cast<OI_UINT32>(kbps));
}
