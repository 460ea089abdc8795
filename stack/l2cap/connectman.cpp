/*
 * Runs the signalling side of connection-oriented L2CAP channels on a link: it answers or sends
 * connect, configuration and disconnect packets and moves each channel's state accordingly. A
 * channel goes from the connect exchange to configuration, where each direction is settled by its
 * own request and response; whichever direction finishes second calls `openChannel`. Progress is
 * held in the channel's connection record (`state`, `localConfig`, `remoteConfig`, `setupStep`),
 * and one configuration timer bounds the whole negotiation. Peer packets are matched against link,
 * CID, state or identifier before they change a channel. `OI_ConnectMan_StartConfig` has to run
 * before a first configuration request is sent, since `ConfigReqHelper` refuses a channel that is
 * still connecting.
 */
#include "stack/l2cap/connectman.h"

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_frame.h"

// Judges the CID a peer offers for its own end and returns the result code for the connect
// response. LE CIDs have an upper and a lower bound, classic ones only the lower. A CID counts as
// taken only on the same link, so two peers may both use the same number, and a channel with
// `disconnectPending` set no longer blocks its CID. Companion channels count too. The success code
// is the same for LE and classic.
OI_UINT16 OI_ConnectMan_CheckPeerSourceCid(const OI_HCI_CONNECTION* link, OI_UINT16 sourceCid, OI_BOOL le) {
    const OI_BOOL inRange = le ? (sourceCid >= L2CAP_CID_LE_DYNAMIC_FIRST && sourceCid <= L2CAP_CID_LE_DYNAMIC_LAST)
                               : sourceCid >= L2CAP_CID_LE_DYNAMIC_FIRST;
    if (!inRange) return le ? LE_CONNECT_RESULT_INVALID_SOURCE_CID : L2CAP_CONNECT_RESULT_INVALID_SOURCE_CID;
    const OI_L2CAP_CHANNEL* table = OI_ChanMan_GetChannelTable();
    const OI_UINT16 count = OI_ChanMan_GetTableSize();
    for (OI_UINT16 i = 0; table && i < count; ++i) {
        const OI_L2CAP_CHANNEL& c = table[i];
        if ((c.kind == L2CAP_CHANNEL_CONNECTION || c.kind == L2CAP_CHANNEL_COMPANION) && c.conn->link == link &&
            c.conn->remoteCid == sourceCid && !c.conn->disconnectPending) {
            return le ? LE_CONNECT_RESULT_SOURCE_CID_ALLOCATED : L2CAP_CONNECT_RESULT_SOURCE_CID_ALLOCATED;
        }
    }
    return L2CAP_CONNECT_RESULT_SUCCESS;
}

// Gives two answers to one question: `*result` is the code for the peer's response and is set on
// every path, while the return value is the matching local status. The checks run in the order
// PSM, source CID, MTU and MPS, and the first failure decides both.
OI_STATUS LE_ConnectMan_CheckConnectReq(const OI_HCI_CONNECTION* link, OI_UINT16 lePsm, OI_UINT16 sourceCid,
                                        OI_UINT16 mtu, OI_UINT16 mps, OI_UINT16* result) {
    if (lePsm < 1 || lePsm > 255) {
        *result = L2CAP_CONNECT_RESULT_PSM_NOT_SUPPORTED;
        return OI_L2CAP_LE_LE_PSM_NOT_SUPPORTED;
    }
    *result = OI_ConnectMan_CheckPeerSourceCid(link, sourceCid, TRUE);
    if (*result == LE_CONNECT_RESULT_INVALID_SOURCE_CID) return OI_L2CAP_LE_INVALID_SOURCE_CID;
    if (*result == LE_CONNECT_RESULT_SOURCE_CID_ALLOCATED) return OI_L2CAP_LE_SOURCE_CID_ALREADY_REGISTERED;
    if (!OI_SUCCESS(LE_L2CAP_CheckMtuMps(mtu, mps))) {
        *result = LE_CONNECT_RESULT_UNACCEPTABLE_PARAMETERS;
        return OI_L2CAP_LE_UNACCEPTABLE_PARAMS;
    }
    *result = L2CAP_CONNECT_RESULT_SUCCESS;
    return OI_OK;
}

// ---- The channel state machine ------------------------------------------------------------

#include <cstring>

#include "stack/classic/devmgr.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_init.h"
#include "stack/l2cap/flow.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/l2cap/sar.h"
#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"

namespace {

// The smallest MTU a classic channel may be configured with; a peer's request below it is refused
// in `OI_ConnectMan_RecvConfigReq`.
constexpr OI_UINT16 kMinSignalMtu = 48;
constexpr OI_UINT16 kDefaultInMtu = 1024;
// Bits of the first octet of the peer's extended feature mask, so they can be tested on the raw
// byte as well as on the assembled 32-bit value.
constexpr OI_UINT8 kFeatureFcs = 1u << 5;
constexpr OI_UINT8 kFeatureFixedChannels = 1u << 7;

// One registration. A null `callback` marks the slot as free, and `channelBit` is the bit number
// in the peer's 64-bit fixed-channel mask.
struct FixedInfoEntry {
    OI_L2CAP_FIXED_CHANNEL_INFO_CB callback;
    OI_UINT16 channelBit;
};
// The fixed-channel information callbacks.
struct ConnectManState {
    FixedInfoEntry fixedInfo[3];
} g;

// What the configuration timer carries. The CID travels with the pointer because the table entry
// may have been freed or given to another channel by the time the timer fires; `channelOk`
// compares the two.
struct TimerArg {
    OI_L2CAP_CHANNEL* channel;
    OI_UINT16 cid;
};

// Features that are not yet known read as 0, so until the peer has answered the information
// request it counts as having no FCS option.
bool peerHasFcs(const OI_HCI_CONNECTION* link) {
    return (OI_ConnectMan_PeerExtendedFeatures(link) & kFeatureFcs) != 0;
}

// Decides whether our requests may carry an FCS option: our configuration and the peer's feature
// mask must both allow it.
bool fcsOffered(const OI_L2CAP_CHANNEL* channel) {
    return OI_L2CAP_Config()->fcsSupported && peerHasFcs(channel->conn->link);
}

// Takes no channel, because the refusals are sent when none was allocated or when it has already
// been freed. A refusal passes 0 as `destinationCid`.
OI_STATUS sendConnectRsp(OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 destinationCid, OI_UINT16 sourceCid,
                         OI_UINT16 result, OI_UINT16 status) {
    return SignalMan_SendCommand("aaaa", L2CAP_SIG_CONNECT_RSP, nullptr, link, identifier, destinationCid, sourceCid,
                                 result, status);
}

// Tells whether a remembered channel pointer still means the same channel: the CID must still
// resolve, resolve to this very entry, and be of the connection kind. Used after a delay or after
// a callback that may have closed the channel.
OI_BOOL channelOk(OI_L2CAP_CHANNEL* channel, OI_UINT16 cid) {
    OI_L2CAP_CHANNEL* found = nullptr;
    return OI_SUCCESS(OI_ChanMan_GetChannel(cid, &found)) && found == channel &&
                   channel->kind == L2CAP_CHANNEL_CONNECTION
               ? TRUE
               : FALSE;
}

// Ends configuration once both directions are accepted. With `stateBefore` equal to
// `L2CAP_STATE_RECONFIG` the owner hears nothing, because it had its connect confirmation when the
// channel first opened. The confirmation comes last, after the state and FCS are settled, because
// the owner may use or close the channel from inside it.
void openChannel(OI_L2CAP_CHANNEL* channel, OI_UINT8 stateBefore) {
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    // Left running, the timer would later find the channel by its CID and disconnect it although
    // it is open.
    if (conn->configTimer) {
        OI_Dispatch_CancelFunc(conn->configTimer);
        conn->configTimer = 0;
    }
    conn->state = L2CAP_STATE_OPEN;
    // Clearing the step also makes later calls of `ConfigReqHelper` count as reconfigurations,
    // which name only what changed; 3 is the mark of a first request.
    conn->setupStep = 0;
    conn->requestId = 0;
    // Both directions must frame alike: the FCS is left out only when both requests asked so
    // (each side settles its flag from the other's request, and those may differ).
    const bool framed = conn->mode == L2CAP_FLOW_MODE_E_RETRANSMIT || conn->mode == L2CAP_FLOW_MODE_STREAMING;
    // Overrides whatever the negotiation left in `fcs`. For example, in mode 3 with FCS supported,
    // `fcsNoneSent` 1 and `fcsNoneReceived` 0 give 1, and only 1 with 1 gives 0. In basic mode the
    // result is 0 whatever was asked.
    conn->fcs = framed && OI_L2CAP_Config()->fcsSupported && !(conn->fcsNoneSent && conn->fcsNoneReceived) ? 1 : 0;
    if (stateBefore == L2CAP_STATE_RECONFIG) return;
    OI_STATUS s = BT_L2CAP_Queue_Touch(channel->cid);
    if (!OI_SUCCESS(s)) OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Queue Tag serviced failed with status %!", s);
    if (conn->connectCfm) conn->connectCfm(channel->cid, conn->inMtu, conn->outMtu, OI_OK);
}

void flushTimeoutWritten(OI_STATUS status, OI_HCI_CONNECTION*) {
    if (status != OI_OK) OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Failed to write FlushTO %!", status);
}

// The flush time-out the link runs with: the controller keeps one per link, so a channel that
// asked for none reports the one another channel of the same link set.
OI_UINT16 linkFlushTimeout(const OI_L2CAP_CHANNEL* channel) {
    // Returns the first non-zero value found on another connection or companion channel of the
    // link, or 0 when there is none. A channel with 0xFFFF is passed over if
    // `OI_HCI_LocalNonFlushablePbf` holds; otherwise that 0xFFFF is the answer, and the caller
    // then sends no flush option, just as for 0.
    const OI_L2CAP_CHANNEL* table = OI_ChanMan_GetChannelTable();
    const OI_UINT16 count = OI_ChanMan_GetTableSize();
    for (OI_UINT16 i = 0; table && i < count; ++i) {
        const OI_L2CAP_CHANNEL& c = table[i];
        if (&c == channel || (c.kind != L2CAP_CHANNEL_CONNECTION && c.kind != L2CAP_CHANNEL_COMPANION)) continue;
        if (c.conn->link != channel->conn->link || c.conn->flushTimeout == 0) continue;
        if (c.conn->flushTimeout == 0xFFFF && OI_HCI_LocalNonFlushablePbf()) continue;
        return c.conn->flushTimeout;
    }
    return 0;
}

// Handles expiry in two ways. An incoming channel on which neither side has sent a request yet
// gets a second chance: we stop waiting for the peer, start a fresh timer and send our own
// request. That leaves `localConfig` at 2, so if the timer fires again the channel is disconnected
// with a time-out. An outgoing channel has already sent its request and is disconnected at the
// first expiry.
void configTimeout(OI_DISPATCH_ARG* arg) {
    const TimerArg a = Dispatch_GetArg(arg, TimerArg);
    if (!channelOk(a.channel, a.cid)) return;
    OI_L2CAP_CHANNEL* channel = a.channel;
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    // The handle is spent once the timer has fired; clearing it keeps `OI_ConnectMan_StartConfig`
    // from cancelling it again.
    conn->configTimer = 0;
    OI_DBGPRINT(OI_MODULE_L2CAP, "L2CAP Config Timeout on cid %d, psm %d", channel->cid, channel->psm);
    if (conn->incoming && conn->state == L2CAP_STATE_CONFIG && conn->localConfig == 0 && conn->remoteConfig == 0) {
        OI_ConnectMan_StartConfig(channel);
        const OI_UINT8 fcs = 1;
        OI_STATUS s = ConfigReqHelper(channel, conn->inMtu, conn->flushTimeout, conn->linkTimeout, nullptr,
                                      fcsOffered(channel) ? &fcs : nullptr);
        if (!OI_SUCCESS(s)) {
            OI_LOG_ERROR(OI_MODULE_L2CAP, s, "ConfigReqHelper failed %!", s);
            OI_ConnectMan_SendDisconnectReq(channel, s);
        }
        return;
    }
    OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Configuration process timed out, remote device %s",
                      channel->kind == L2CAP_CHANNEL_CONNECTION ? OI_BDAddrText(&conn->peerAddress) : "group");
    OI_ConnectMan_SendDisconnectReq(channel, OI_L2CAP_CONFIG_FAIL_TIMEOUT);
}

// A request or response is for this link's channel of that CID, or for nobody.
OI_L2CAP_CHANNEL* channelOnLink(OI_HCI_CONNECTION* link, OI_UINT16 cid, const char* otherLinkText) {
    // Returns null, and answers the peer nothing, when the CID is unknown, belongs to another kind
    // of channel or lives on another link. The link check matters because CIDs index one table
    // shared by all links, so a peer could otherwise name a channel that belongs to a different
    // device.
    OI_L2CAP_CHANNEL* channel = nullptr;
    OI_STATUS s = OI_ChanMan_GetChannel(cid, &channel);
    if (!OI_SUCCESS(s)) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "cid %d not found %!", cid, s);
        return nullptr;
    }
    if (channel->kind != L2CAP_CHANNEL_CONNECTION) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "Ignoring configuration request on non-connection channel %d", cid);
        return nullptr;
    }
    if (channel->conn->link != link) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "%s", otherLinkText);
        return nullptr;
    }
    return channel;
}

}  // namespace

void OI_ConnectMan_Reset(void) {
    std::memset(g.fixedInfo, 0, sizeof(g.fixedInfo));
}

// Assembles the four stored octets with the least significant first: A0 00 00 00 gives 0xA0, which
// has bits 5 and 7 set. A null link or one without link information gives 0. The cast on the last
// octet keeps the shift by 24 out of the sign bit of an int.
OI_UINT32 OI_ConnectMan_PeerExtendedFeatures(const OI_HCI_CONNECTION* link) {
    const L2CAP_LINK_INFO* info = link ? Sar_LinkInfo(link) : nullptr;
    if (!info) return 0;
    const OI_BYTE* f = info->peerExtendedFeatures;
    return f[0] | (f[1] << 8) | (f[2] << 16) | (static_cast<OI_UINT32>(f[3]) << 24);
}

OI_STATUS OI_ConnectMan_Register_FixedChannelInfo_callback(OI_L2CAP_FIXED_CHANNEL_INFO_CB callback,
                                                          OI_UINT16 channelBit) {
    if (!callback) return OI_STATUS_INVALID_PARAMETERS;
    // Dropping an earlier entry first means a callback holds one slot at most, and registering it
    // again just replaces its bit. Not finding one is the normal case, so the status is not looked
    // at. With three other callbacks registered, a fourth gets `OI_STATUS_NO_RESOURCES`.
    OI_ConnectMan_Unregister_FixedChannelInfo_callback(callback);
    for (FixedInfoEntry& e : g.fixedInfo) {
        if (!e.callback) {
            e = FixedInfoEntry{callback, channelBit};
            return OI_OK;
        }
    }
    return OI_STATUS_NO_RESOURCES;
}

OI_STATUS OI_ConnectMan_Unregister_FixedChannelInfo_callback(OI_L2CAP_FIXED_CHANNEL_INFO_CB callback) {
    for (FixedInfoEntry& e : g.fixedInfo) {
        // The null test keeps a null argument from matching a free slot and being reported as
        // removed.
        if (callback && e.callback == callback) {
            e = FixedInfoEntry{};
            return OI_OK;
        }
    }
    return OI_STATUS_CID_NOT_FOUND;
}

// Last step before an outgoing channel goes on the air; `status` is the outcome of the step before
// it. Every failure closes the channel here, so after a status other than `OI_OK` the caller must
// not touch `channel` again.
OI_STATUS OI_ConnectMan_SendConnectReq(OI_L2CAP_CHANNEL* channel, OI_STATUS status) {
    if (!OI_SUCCESS(status)) {
        OI_ChanMan_CloseChannel(channel, status);
        return status;
    }
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    // Only a mandatory mode is checked up front. A channel whose mode is optional connects anyway
    // and leaves the mode to the configuration exchange.
    if (conn->modeMandatory && !BT_L2CAP_Flow_PeerSupports(channel, conn->mode)) {
        // The owner is told, not left with a channel that never moves.
        OI_ChanMan_CloseChannel(channel, OI_L2CAP_CONFIG_FAIL_INVALID_PARAMETERS);
        return OI_L2CAP_CONFIG_FAIL_INVALID_PARAMETERS;
    }
    OI_STATUS s = SignalMan_SendCommand("aa", L2CAP_SIG_CONNECT_REQ, channel, conn->link, OI_SignalMan_NextIdentifier(),
                                        channel->psm, channel->cid);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Failed to send connect request %!", s);
        OI_ChanMan_CloseChannel(channel, s);
        return s;
    }
    conn->state = L2CAP_STATE_WAIT_CONNECT_RSP;
    conn->setupStep = 0;
    return OI_OK;
}

// Takes a peer's connect request through PSM, source CID, link and channel allocation before the
// owner is asked. Once `OI_LP_ConnectionAdded` has succeeded, each refusal must be paired with
// `OI_LP_DisconnectReq`; the two earlier refusals must not be. No success response is sent here:
// the channel is left in `L2CAP_STATE_WAIT_ACCEPT`, with the identifier kept for the later answer.
void OI_ConnectMan_RecvConnectReq(OI_HCI_CONNECTION* link, OI_UINT16 psm, OI_UINT16 sourceCid, OI_UINT8 identifier) {
    // A valid PSM is odd and has bit 8 clear, as the Core specification requires. So 0x0019
    // passes, 0x0002 fails for being even and 0x0101 fails for bit 8.
    if ((psm & 0x0001) == 0 || (psm & 0x0100) != 0) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_PSM_NOT_FOUND, "%! - rejecting connect attempt to invalid PSM %d",
                     OI_STATUS_PSM_NOT_FOUND, psm);
        sendConnectRsp(link, identifier, 0, sourceCid, L2CAP_CONNECT_RESULT_PSM_NOT_SUPPORTED, 0);
        return;
    }
    // The peer's CID must be one it may use and not one it already uses on this link.
    const OI_UINT16 cidResult = OI_ConnectMan_CheckPeerSourceCid(link, sourceCid, FALSE);
    if (cidResult != L2CAP_CONNECT_RESULT_SUCCESS) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Rejecting connect attempt with source CID 0x%x (result %d)", sourceCid,
                          cidResult);
        sendConnectRsp(link, identifier, 0, sourceCid, cidResult, 0);
        return;
    }
    OI_STATUS s = OI_LP_ConnectionAdded(link);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "OI_LP_ConnectionAdded failed (%!), rejecting connection", s);
        sendConnectRsp(link, identifier, 0, sourceCid, 4, 0);
        return;
    }
    OI_L2CAP_CHANNEL* channel = nullptr;
    s = OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_CONNECTION, &channel, FALSE);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Failed to allocate channel, rejecting connection");
        sendConnectRsp(link, identifier, 0, sourceCid, 4, 0);
        OI_LP_DisconnectReq(link, 0x13);
        return;
    }
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    // Local copies of the CID and address outlive the channel, which the owner may close from
    // inside the connect indication below.
    const OI_UINT16 cid = channel->cid;
    const BD_ADDR addr = link->acl.bdAddr;
    // The record is filled in completely before the indication, because the owner may accept or
    // refuse from inside its callback and then needs the link, the remote CID and the identifier.
    channel->psm = psm;
    conn->peerAddress = addr;
    conn->incoming = 1;
    conn->link = link;
    conn->remoteCid = sourceCid;
    conn->peerRequestId = identifier;
    conn->state = L2CAP_STATE_WAIT_ACCEPT;
    if (!OI_SUCCESS(OI_L2CAP_ConnectInd(&addr, cid, psm))) {
        // Freed rather than closed: nobody took the channel, so there is no owner to notify. The
        // response after it uses only locals for that reason.
        OI_ChanMan_FreeChannel(channel);
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Connection refused - invalid PSM");
        sendConnectRsp(link, identifier, 0, sourceCid, L2CAP_CONNECT_RESULT_PSM_NOT_SUPPORTED, 0);
        OI_LP_DisconnectReq(link, 0x13);
        return;
    }
    L2CAP_LINK_INFO* info = Sar_LinkInfo(link);
    // The channel may be gone after the indication, hence the check. Setting `infoRequested` makes
    // this path ask once per link. The user value 0 tells `infoResponseCallback` that no outgoing
    // channel waits for the answer, so it only stores the features and runs the fixed-channel
    // callbacks.
    if (channelOk(channel, cid) && info && !info->infoRequested) {
        info->infoRequested = 1;
        if (!OI_SUCCESS(AllocCommandTracker(infoResponseCallback, 0, &addr, 2))) {
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Could not ask device for extended features.");
        }
    }
}

// Receives the answers to information requests, which may come as a chain: type 2 brings the
// extended features, and if these announce fixed channels, type 3 is requested with the same
// `userValue` and the rest waits for it. A failed or short answer does not stop the chain's last
// part: waiting channels still go on, with the features stored so far. The link is looked up by
// address because it may have gone since the request.
void infoResponseCallback(const BD_ADDR* addr, OI_UINT32 userValue, OI_UINT16 infoType, const OI_BYTE* data,
                          OI_UINT16 length, OI_STATUS status) {
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(addr);
    L2CAP_LINK_INFO* info = link ? Sar_LinkInfo(link) : nullptr;
    if (!info) {
        OI_AssertCapture();
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                          "Received infoResponseCallback from %:, but it appears this device is no longer connected",
                          addr);
        return;
    }
    if (status == OI_OK && data) {
        if (infoType == 2 && length >= 4) {
            std::memcpy(info->peerExtendedFeatures, data, 4);
            // Returns only if the second request was really issued; its answer comes back into
            // this function. If it could not be issued, waiting channels are moved on now, as
            // nothing else would call back for them.
            if ((data[0] & kFeatureFixedChannels) && OI_SUCCESS(AllocCommandTracker(infoResponseCallback, userValue,
                                                                                    addr, 3))) {
                return;
            }
        } else if (infoType == 3 && length >= 8) {
            std::memcpy(info->peerFixedChannels, data, 8);
        }
    }
    for (const FixedInfoEntry& e : g.fixedInfo) {
        // Bits are numbered from the lowest bit of the first octet: `channelBit` 11 is octet 1,
        // mask 0x08. A bit of 64 or more lies outside the eight octets and is ignored.
        if (e.callback && e.channelBit < 64 && (info->peerFixedChannels[e.channelBit / 8] & (1u << (e.channelBit % 8))))
            e.callback(addr, e.channelBit);
    }
    if (!userValue) return;
    // Every channel to this device that waits on these features goes on to its policy.
    bool found = false;
    OI_L2CAP_CHANNEL* table = OI_ChanMan_GetChannelTable();
    const OI_UINT16 count = OI_ChanMan_GetTableSize();
    for (OI_UINT16 i = 0; table && i < count; ++i) {
        OI_L2CAP_CHANNEL* c = &table[i];
        // Step 1 in the idle state marks an outgoing channel waiting for this answer. Several
        // channels to one device may wait on the same request, so the loop does not stop at the
        // first.
        if (c->kind != L2CAP_CHANNEL_CONNECTION || c->conn->state != L2CAP_STATE_IDLE || c->conn->setupStep != 1 ||
            c->conn->link != link) {
            continue;
        }
        found = true;
        OI_ConnectMan_EnforcePolicy(c);
    }
    if (!found) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, status, "no waiting channel found for completed ACL link %: %!", addr, status);
    }
}

// Handles the answer to our connect request, which is found by its identifier. Result 0 starts
// configuration, 1 means the peer is still deciding, and anything higher ends the channel. A
// response that matches no channel, or one not waiting for it, is dropped without effect.
void RecvConnectRsp(OI_HCI_CONNECTION* link, OI_UINT16 sourceCid, OI_UINT16 destinationCid, OI_UINT16 result,
                    OI_UINT16 status, OI_UINT8 identifier) {
    (void)status;
    OI_L2CAP_CHANNEL* channel = nullptr;
    if (!OI_SUCCESS(OI_ChanMan_GetChannelByIdentifier(link, identifier, &channel))) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "RecvConnectRsp, unknown identifier 0x%x, ignoring", identifier);
        return;
    }
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    if (conn->link != link) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "RecvConnectRsp not excpected for this ACL handle");
        return;
    }
    if (conn->state != L2CAP_STATE_WAIT_CONNECT_RSP) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "RecvConnectRsp, unexpected connect RSP, ignoring");
        return;
    }
    // Only success and pending must echo our CID. A refusal is accepted whatever CID it names,
    // since the channel ends anyway.
    if (result <= 1 && sourceCid != channel->cid) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "RecvConnectRsp, wrong source CID (s/b %d, rcvd %d).  Dropping connection",
                          channel->cid, sourceCid);
        OI_ChanMan_CloseChannel(channel, OI_L2CAP_CONNECT_REFUSED_NO_RESOURCES);
        return;
    }
    if (result == 0 && destinationCid < L2CAP_CID_LE_DYNAMIC_FIRST) {
        // A channel the peer says it opened on a CID it may not use cannot carry anything.
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "RecvConnectRsp, invalid destination CID 0x%x.  Dropping connection",
                          destinationCid);
        OI_ChanMan_CloseChannel(channel, OI_L2CAP_CONNECT_REFUSED_NO_RESOURCES);
        return;
    }
    conn->remoteCid = destinationCid;
    // Marks the coming configuration request as the channel's first for `ConfigReqHelper`.
    conn->setupStep = 3;
    if (result == 1) {
        // The state stays `L2CAP_STATE_WAIT_CONNECT_RSP`, so the final response is still accepted;
        // the timer now runs for `ertxTicks`.
        OI_SignalMan_StartTimer(channel, OI_L2CAP_Config()->ertxTicks);
        return;
    }
    if (result >= 2) {
        // Results beyond the Core's refusals still end the channel as a refusal.
        const OI_STATUS reason = result <= 4 ? static_cast<OI_STATUS>(OI_L2CAP_CONNECT_BASE + result)
                                             : OI_L2CAP_CONNECT_REFUSED_NO_RESOURCES;
        OI_ChanMan_CloseChannel(channel, reason);
        return;
    }
    const OI_UINT8 fcs = conn->fcs;
    OI_L2CAP_CONFIG_OPTIONS option = {};
    const OI_UINT8 fill = BT_L2CAP_Flow_FillConfigOption(channel, TRUE, &option);
    if (fill == 2) {
        OI_ChanMan_CloseChannel(channel, OI_L2CAP_CONFIG_FAIL_INVALID_PARAMETERS);
        return;
    }
    // Must precede the request: it moves the channel out of `L2CAP_STATE_WAIT_CONNECT_RSP`, a
    // state `ConfigReqHelper` rejects, and it clears `localConfig`, which the helper then sets to
    // 2.
    OI_ConnectMan_StartConfig(channel);
    ConfigReqHelper(channel, conn->inMtu, conn->flushTimeout, conn->linkTimeout, fill == 1 ? &option : nullptr,
                    fcsOffered(channel) ? &fcs : nullptr);
}

// Opens a round of configuration with both directions unsettled and a new timer. For
// `localConfig`, 0 means no request sent, 2 a request awaiting its response and 3 accepted;
// `remoteConfig` goes from 0 to 3 when we accept the peer's request. Do not call it in
// `L2CAP_STATE_RECONFIG`: the state would become `L2CAP_STATE_CONFIG`, and `openChannel` would
// confirm the connection to the owner a second time.
OI_STATUS OI_ConnectMan_StartConfig(OI_L2CAP_CHANNEL* channel) {
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    conn->state = conn->state == L2CAP_STATE_OPEN ? L2CAP_STATE_RECONFIG : L2CAP_STATE_CONFIG;
    conn->localConfig = 0;
    conn->remoteConfig = 0;
    if (conn->configTimer) OI_Dispatch_CancelFunc(conn->configTimer);
    conn->configTimer = 0;
    TimerArg a{channel, channel->cid};
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, a);
    return OI_Dispatch_RegisterTimedFunc(configTimeout, &arg, OI_L2CAP_Config()->configTicks, &conn->configTimer);
}

// Stores our wishes, applies them to the link and sends a configuration request; a null `rfc` or
// `fcs` means the caller names no such option. An error is returned only for a wrong state or when
// applying the values to the link fails. A request that could not be sent still returns `OI_OK`.
OI_STATUS ConfigReqHelper(OI_L2CAP_CHANNEL* channel, OI_UINT16 inMtu, OI_UINT16 flushTimeout, OI_UINT16 linkTimeout,
                          const OI_L2CAP_CONFIG_OPTIONS* rfc, const OI_UINT8* fcs) {
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    if (conn->state != L2CAP_STATE_CONFIG && conn->state != L2CAP_STATE_OPEN && conn->state != L2CAP_STATE_RECONFIG) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_INVALID_STATE, "invalid state for config (%d)", conn->state);
        return OI_STATUS_INVALID_STATE;
    }
    // The old values are kept to tell, in a reconfiguration, which options have changed.
    const OI_UINT16 oldInMtu = conn->inMtu;
    const OI_UINT16 oldFlush = conn->flushTimeout;
    conn->inMtu = inMtu;
    conn->flushTimeout = flushTimeout;
    // This call gets only the link, not the MTU, so the new value is put into the channel's record
    // first.
    OI_STATUS s = OI_Sar_SetMTU(conn->link);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "OI_Sar_SetMTU(%d, %d) failed %!", conn->link ? conn->link->lmHandle : 0,
                     inMtu, s);
        return s;
    }
    // The controller counts in slots of 0.625 ms, so milliseconds are multiplied by 8/5: 100 ms
    // becomes 160 slots. The values 0 and 0xFFFF send no command and leave the link's setting
    // alone.
    if (flushTimeout != 0 && flushTimeout != 0xFFFF) {
        s = OI_HCI_SendCommand(OI_HCI_CMD_WRITE_AUTOMATIC_FLUSH_TIMEOUT, flushTimeoutWritten,
                               &conn->link->lmHandle,
                               static_cast<OI_UINT16>(static_cast<OI_UINT32>(flushTimeout) * 8 / 5));
        if (!OI_SUCCESS(s)) {
            OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Write flushTO failed %!", s);
            return s;
        }
    }
    if (linkTimeout != 0xFFFF) {
        s = OI_ConnectMan_UpdateLinkSupervisionTimeout(conn->link);
        if (!OI_SUCCESS(s)) return s;
    }
    const bool initial = conn->setupStep == 3;
    const OI_UINT16* mtuOption = nullptr;
    if (initial ? inMtu != kDefaultInMtu : inMtu != oldInMtu) mtuOption = &conn->inMtu;
    OI_UINT16 flushValue = flushTimeout;
    const OI_UINT16* flushOption = nullptr;
    if (initial) {
        // A channel without a wish of its own states what the link already runs with. If another
        // channel set 100 ms, the option says 100, while this channel's own `flushTimeout` stays 0
        // because only the copy is changed.
        if (flushValue == 0) flushValue = linkFlushTimeout(channel);
        if (flushValue != 0 && flushValue != 0xFFFF) flushOption = &flushValue;
    } else if (flushTimeout != oldFlush && oldFlush != 0) {
        flushOption = &flushValue;
    }
    // Our receive side's option: the one given, else the incoming mode's when it is not basic.
    OI_L2CAP_CONFIG_OPTIONS option = {};
    if (rfc) {
        option = *rfc;
    } else if (conn->incomingMode != L2CAP_FLOW_MODE_BASIC) {
        // Built from the receive set, since a request describes what we are ready to receive. In
        // basic mode with no `rfc` given, no mode option is sent at all.
        option.mode = conn->incomingMode;
        option.txWindow = conn->rxParams.txWindow;
        option.maxTransmit = conn->rxParams.maxTransmit;
        option.mps = conn->rxParams.mps;
        rfc = &option;
    }
    // Comes after the steps that can fail, so that an open channel stays open when one of them
    // does, and before `localConfig` is set, which it would clear. A channel already configuring
    // keeps its running timer.
    if (conn->state == L2CAP_STATE_OPEN) OI_ConnectMan_StartConfig(channel);
    // Each letter from m on stands for an option passed by pointer, null when it is left out; r
    // takes six pointers, from the mode to the MPS.
    s = SignalMan_SendCommand("aamsfro", L2CAP_SIG_CONFIG_REQ, channel, conn->link, OI_SignalMan_NextIdentifier(),
                              conn->remoteCid, 0u, mtuOption, nullptr, flushOption, rfc ? &option.mode : nullptr,
                              &option.txWindow, &option.maxTransmit, nullptr, nullptr, &option.mps, fcs);
    if (!OI_SUCCESS(s)) OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Failed to send configuration request %!", s);
    // Remembered for `openChannel`. Sending no FCS option counts as not having asked for "none".
    conn->fcsNoneSent = fcs && *fcs == 0 ? 1 : 0;
    // A request that was lost is ended by the configuration timer.
    conn->localConfig = 2;
    return OI_OK;
}

// Judges the peer's wishes option by option, sends one response and, if our own request has not
// gone out yet, sends that too. `result` gathers the worst verdict: 0 accepts, 1 refuses with
// values we would take, 2 ends the channel. A request that arrives after we accepted one in the
// same round is dropped.
void OI_ConnectMan_RecvConfigReq(OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 destinationCid,
                                 OI_UINT16 continuation, const OI_L2CAP_CONFIG_OPTIONS* options) {
    OI_L2CAP_CHANNEL* channel = channelOnLink(link, destinationCid, "OI_ConnectMan_RecvConfigReq unexpected CID");
    if (!channel) return;
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    // Read before `OI_ConnectMan_StartConfig` changes it: for an open channel the state becomes
    // `L2CAP_STATE_RECONFIG` at once, and both the MTU rule and the notification below depend on
    // where the channel came from.
    const OI_UINT8 stateBefore = conn->state;
    // On an incoming channel the peer's first request begins the round with a full timer. On an
    // outgoing one the round began with the connect response and must not be restarted, as that
    // would forget our pending request.
    if (conn->state == L2CAP_STATE_CONFIG && conn->localConfig == 0 && conn->remoteConfig == 0 && conn->incoming) {
        OI_ConnectMan_StartConfig(channel);
    } else if (conn->state == L2CAP_STATE_OPEN) {
        OI_ConnectMan_StartConfig(channel);
    }
    if ((conn->state != L2CAP_STATE_CONFIG && conn->state != L2CAP_STATE_RECONFIG) || conn->remoteConfig != 0) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "Configuration request in state %d dropped", conn->state);
        return;
    }
    const OI_UINT32 present = options->present;
    OI_UINT16 result = 0;
    OI_UINT16 mtuValue = 0, flushValue = 0;
    OI_UINT8 qosValue = 1, fcsValue = 0;
    const OI_UINT16* mtuRsp = nullptr;
    const OI_UINT16* flushRsp = nullptr;
    const OI_UINT8* qosRsp = nullptr;
    const OI_UINT8* fcsRsp = nullptr;
    OI_L2CAP_CONFIG_OPTIONS rfcValue = {};
    bool rfcRsp = false;
    OI_UINT8 answeredMode = 0;
    if (present & L2CAP_OPTION_MTU) {
        // A reconfiguration, whichever side started it, may not shrink the MTU in use (Core Vol 3,
        // Part A, 7.1: reconfiguration).
        const bool reconfiguring = stateBefore == L2CAP_STATE_OPEN || stateBefore == L2CAP_STATE_RECONFIG;
        // With 1024 in use on an open channel, a request for 672 is refused: `outMtu` stays 1024
        // and the response names the stack's largest MTU instead. During first configuration 672
        // would be taken.
        if (options->mtu < kMinSignalMtu || (reconfiguring && options->mtu < conn->outMtu)) {
            result = 1;
            mtuValue = OI_L2CAP_CommonMaxMtu();
        } else {
            conn->outMtu = options->mtu;
            mtuValue = options->mtu;
        }
        mtuRsp = &mtuValue;
    }
    if (present & L2CAP_OPTION_FLUSH_TIMEOUT) {
        // A time-out of 0 is not a valid value, so the response proposes 0xFFFF, which means no
        // automatic flush.
        if (options->flushTimeout != 0) {
            conn->peerFlushTimeout = options->flushTimeout;
        } else {
            result = 1;
            flushValue = 0xFFFF;
            flushRsp = &flushValue;
        }
    }
    // Service types above best effort (1) are refused, and the response offers 1.
    if ((present & L2CAP_OPTION_QOS) && options->qosServiceType > 1) {
        result = 1;
        qosRsp = &qosValue;
    }
    const bool fcsAllowed = OI_L2CAP_Config()->fcsSupported != 0;
    conn->fcsNoneReceived = (present & L2CAP_OPTION_FCS) && options->fcsType == 0 ? 1 : 0;
    if (present & L2CAP_OPTION_FCS) {
        if (!fcsAllowed) {
            OI_DBGPRINT(OI_MODULE_L2CAP, "We don't support FCS.");
            result = 1;
        } else if (options->fcsType <= 1) {
            conn->fcs = options->fcsType;
            fcsValue = options->fcsType;
            fcsRsp = &fcsValue;
        } else {
            result = 1;
        }
    } else if (fcsAllowed && peerHasFcs(link)) {
        conn->fcs = 1;
        fcsValue = 1;
        fcsRsp = &fcsValue;
    }
    if (present & L2CAP_OPTION_RETRANSMISSION) {
        const OI_UINT8 r = BT_L2CAP_Flow_ProcessConfigOption(channel, options, TRUE, &rfcValue);
        // The maximum keeps a refusal by an earlier option standing when the mode itself is
        // acceptable.
        result = OI_MAX(result, static_cast<OI_UINT16>(r));
        if (r != L2CAP_FLOW_OPTION_FAILED) {
            rfcRsp = true;
            answeredMode = rfcValue.mode;
        }
    }
    // FCS only has meaning in modes 3 and 4, which is why this waits until the mode is answered.
    // Otherwise the flag is cleared, and the response says "none" only if the peer raised the
    // subject. With no mode option in the request `answeredMode` is still 0, so this branch is
    // taken. The flag is provisional; `openChannel` sets the final one.
    if (!((answeredMode == 3 || answeredMode == 4) && fcsAllowed && peerHasFcs(link))) {
        conn->fcs = 0;
        if (present & L2CAP_OPTION_FCS) {
            fcsValue = 0;
            fcsRsp = &fcsValue;
        } else {
            fcsRsp = nullptr;
        }
    }
    if ((present & L2CAP_OPTION_EXTENDED_FLOW_SPEC) && options->flowSpecServiceType >= 2) {
        result = 1;
        qosRsp = &qosValue;
    }
    if (result == 2) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Critical negotiation : disconnecting.");
        OI_ConnectMan_SendDisconnectReq(channel, OI_L2CAP_CONNECT_REFUSED_INVALID_PSM);
        return;
    }
    // A request with the continuation flag is answered but not yet accepted, so `remoteConfig`
    // stays 0 and the next part gets through the state check above.
    const bool accepted = result == 0 && continuation == 0;
    conn->peerRequestId = identifier;
    if (present & L2CAP_OPTION_MTU) conn->mtuOptionSeen = 1;
    // `mtuOptionSeen` spans the parts of a continued request. If none of them named an MTU, the
    // response to the last part states the one we will use for sending; the flag is then cleared
    // for the next request.
    if (continuation == 0) {
        if (!conn->mtuOptionSeen) {
            mtuValue = conn->outMtu;
            mtuRsp = &mtuValue;
        }
        conn->mtuOptionSeen = 0;
    }
    if (!rfcRsp) {
        // Filled as a response: in enhanced retransmission mode a response names the
        // retransmission and monitor time-outs, which a request leaves at 0 (Core Vol 3, Part A,
        // 5.4).
        const OI_UINT8 fill = BT_L2CAP_Flow_FillConfigOption(channel, FALSE, &rfcValue);
        if (fill == 2) {
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Critical negotiation : disconnecting.");
            OI_ConnectMan_SendDisconnectReq(channel, result == 0 ? OI_OK
                                                                 : static_cast<OI_STATUS>(OI_L2CAP_CONNECT_BASE + result));
            return;
        }
        rfcRsp = fill == L2CAP_FLOW_OPTION_SEND;
        if (rfcRsp) answeredMode = rfcValue.mode;
    }
    // Sent before the channel may open below, so the peer has our answer ahead of data the owner
    // writes from its connect confirmation.
    SignalMan_SendCommand("aaamsfro", L2CAP_SIG_CONFIG_RSP, nullptr, link, conn->peerRequestId, conn->remoteCid,
                          static_cast<unsigned>(continuation), static_cast<unsigned>(result), mtuRsp, qosRsp, flushRsp,
                          rfcRsp ? &rfcValue.mode : nullptr, &rfcValue.txWindow, &rfcValue.maxTransmit,
                          &rfcValue.retransmissionTimeout, &rfcValue.monitorTimeout, &rfcValue.mps, fcsRsp);
    if (accepted) {
        conn->remoteConfig = 3;
        // Our own request was accepted earlier, so this was the last open direction. If it is
        // still pending, `OI_ConnectMan_RecvConfigRsp` opens the channel instead.
        if (conn->localConfig == 3) {
            // A reconfiguration (from the open state) tells the owner nothing new.
            const bool reconfig = stateBefore == L2CAP_STATE_RECONFIG || stateBefore == L2CAP_STATE_OPEN;
            openChannel(channel, reconfig ? static_cast<OI_UINT8>(L2CAP_STATE_RECONFIG) : stateBefore);
            return;
        }
    }
    if (conn->localConfig == 0 && continuation == 0) {
        // Our own request goes out once the peer has spoken, accepted or not: the two
        // directions are configured independently. It states our side's wishes, not the
        // response's: our receive side's mode option (the response's carries the peer's window
        // and MPS, which our receiver was not set up for), and the FCS whenever we may use it
        // (the response's FCS is settled before its mode option is filled, and echoing a "none"
        // from it would drop the FCS from both directions; `openChannel` settles the flag).
        const OI_UINT8 fcs = 1;
        ConfigReqHelper(channel, conn->inMtu, conn->flushTimeout, conn->linkTimeout, nullptr,
                        fcsOffered(channel) ? &fcs : nullptr);
    }
}

// Settles our direction. Acceptance opens the channel if the peer's direction is done as well; a
// refusal leads to a new request using the mode the response suggests, unless the two modes cannot
// be reconciled, in which case the channel is disconnected.
void OI_ConnectMan_RecvConfigRsp(OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 sourceCid,
                                 OI_UINT16 continuation, const OI_UINT16* mtu, const OI_UINT8* qos,
                                 const OI_UINT16* flushTimeout, const OI_L2CAP_CONFIG_OPTIONS* rfc,
                                 const OI_UINT8* fcs, OI_UINT16 result) {
    (void)mtu;
    (void)qos;
    (void)flushTimeout;
    OI_L2CAP_CHANNEL* channel = channelOnLink(link, sourceCid, "OI_ConnectMan_RecvConfigRsp unexpected CID");
    if (!channel) return;
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    // The identifier must be that of the latest request. After a repeated request, a late response
    // to the earlier one is therefore ignored.
    if ((conn->state != L2CAP_STATE_CONFIG && conn->state != L2CAP_STATE_RECONFIG) || conn->localConfig != 2 ||
        conn->requestId != identifier) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "Invalid state for configuration");
        return;
    }
    const OI_UINT8 stateBefore = conn->state;
    if (result == 0) {
        // More of the response is to come; `localConfig` stays 2 so that the next part is
        // accepted.
        if (continuation) return;
        conn->localConfig = 3;
        if (conn->remoteConfig == 3) openChannel(channel, stateBefore);
        return;
    }
    // The repeated request always names a mode: basic when the response named none.
    OI_L2CAP_CONFIG_OPTIONS negotiated = {};
    negotiated.present = L2CAP_OPTION_RETRANSMISSION;
    OI_UINT8 r = 0;
    if (rfc) r = BT_L2CAP_Flow_ProcessConfigOption(channel, rfc, FALSE, &negotiated);
    conn->fcs = fcs ? *fcs : 0;
    if (r == 2) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_L2CAP_CONFIG_FAIL_NO_REASON, "config rsp = %!\n", OI_L2CAP_CONFIG_FAIL_NO_REASON);
        OI_ConnectMan_SendDisconnectReq(channel, OI_L2CAP_CONNECT_REFUSED_INVALID_PSM);
        return;
    }
    // The repeat does not restart the configuration timer, because the channel is not in the open
    // state. However many rounds are needed, they share the time given to the first.
    ConfigReqHelper(channel, conn->inMtu, conn->flushTimeout, conn->linkTimeout, &negotiated, fcs);
}

// Asks the peer to end the channel and waits for its response. `reason` reaches the owner only if
// the request cannot be sent, because the channel is then closed on the spot and must not be used
// afterwards. Otherwise it is not kept, and `OI_ConnectMan_RecvDisconnectRsp` closes with
// `OI_L2CAP_DISCONNECT_LOCAL_REQUEST`.
OI_STATUS OI_ConnectMan_SendDisconnectReq(OI_L2CAP_CHANNEL* channel, OI_STATUS reason) {
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    // From here on configuration packets for the channel are dropped by their state checks, and a
    // disconnect response is accepted.
    conn->state = L2CAP_STATE_WAIT_DISCONNECT_RSP;
    OI_STATUS s = SignalMan_SendCommand("aa", L2CAP_SIG_DISCONNECT_REQ, channel, conn->link,
                                        OI_SignalMan_NextIdentifier(), conn->remoteCid, channel->cid);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Failed to send disconnect, closing channel");
        OI_ChanMan_CloseChannel(channel, reason);
    }
    return s;
}

// Finds the channel a peer wants to end, or null when the request is to go no further. Here
// `destinationCid` is our CID and `sourceCid` the peer's. An unknown CID is answered through
// `reject`, which the caller supplies; a wrong source CID or a foreign link is dropped without an
// answer, and the channel lives on.
OI_L2CAP_CHANNEL* ConnectMan_DisconnectReqChannel(OI_HCI_CONNECTION* link, OI_UINT16 destinationCid,
                                                  OI_UINT16 sourceCid, OI_UINT8 identifier, L2CAP_CID_REJECT reject) {
    OI_L2CAP_CHANNEL* channel = nullptr;
    OI_STATUS s = OI_ChanMan_GetChannel(destinationCid, &channel);
    if (OI_SUCCESS(s) && channel->kind != L2CAP_CHANNEL_CONNECTION) s = OI_STATUS_CID_NOT_FOUND;
    if (!OI_SUCCESS(s)) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "No channel exists for CID %d (%!)", destinationCid, s);
        reject(link, 2, 0, destinationCid, sourceCid, identifier);
        return nullptr;
    }
    if (sourceCid != channel->conn->remoteCid) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "Invalid source CID %d", sourceCid);
        return nullptr;
    }
    if (channel->conn->link != link) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "OI_ConnectMan_RecvDisconnectReq unexpected CID");
        return nullptr;
    }
    return channel;
}

// Accepts a response only for a channel that is waiting for one and whose two CIDs both match, so
// a stray or repeated response cannot close an open channel. Nothing is sent back on a mismatch.
OI_L2CAP_CHANNEL* ConnectMan_DisconnectRspChannel(OI_HCI_CONNECTION* link, OI_UINT16 ourCid, OI_UINT16 peerCid,
                                                  const char* unexpectedText) {
    OI_L2CAP_CHANNEL* channel = nullptr;
    if (!OI_SUCCESS(OI_ChanMan_GetChannel(ourCid, &channel)) || channel->kind != L2CAP_CHANNEL_CONNECTION ||
        channel->conn->state != L2CAP_STATE_WAIT_DISCONNECT_RSP || channel->conn->remoteCid != peerCid) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "Invalid packet");
        return nullptr;
    }
    if (channel->conn->link != link) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "%s", unexpectedText);
        return nullptr;
    }
    return channel;
}

void OI_ConnectMan_RecvDisconnectReq(OI_HCI_CONNECTION* link, OI_UINT16 destinationCid, OI_UINT16 sourceCid,
                                     OI_UINT8 identifier) {
    OI_L2CAP_CHANNEL* channel =
        ConnectMan_DisconnectReqChannel(link, destinationCid, sourceCid, identifier, SignalMan_SendCommandReject);
    if (!channel) return;
    channel->conn->peerRequestId = identifier;
    // Goes out before the close, which ends the channel whose two CIDs the response has to carry.
    SignalMan_SendCommand("aa", L2CAP_SIG_DISCONNECT_RSP, nullptr, link, identifier, channel->cid,
                          channel->conn->remoteCid);
    OI_ChanMan_CloseChannel(channel, OI_L2CAP_DISCONNECT_REMOTE_REQUEST);
}

void OI_ConnectMan_RecvDisconnectRsp(OI_HCI_CONNECTION* link, OI_UINT16 destinationCid, OI_UINT16 sourceCid) {
    // The CIDs swap places compared with a request: a response repeats the order of our own
    // request, in which the source CID is ours and the destination CID the peer's.
    OI_L2CAP_CHANNEL* channel =
        ConnectMan_DisconnectRspChannel(link, sourceCid, destinationCid, "OI_ConnectMan_RecvDisconnectRsp unexpected CID");
    if (!channel) return;
    channel->conn->requestId = 0;
    OI_ChanMan_CloseChannel(channel, OI_L2CAP_DISCONNECT_LOCAL_REQUEST);
}
