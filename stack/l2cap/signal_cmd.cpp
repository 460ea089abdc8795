// The signalling layer at work: sending commands, the response timer, Information Request
// trackers, and the receive side that splits a signalling PDU and hands each command on.

#include <cstring>

#include "stack/classic/devmgr.h"
#include "stack/l2cap/connectman.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/l2cap_reset.h"
#include "stack/l2cap/l2cap_send.h"
#include "stack/l2cap/sar.h"
#include "stack/l2cap/signalman.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

const OI_BYTE kSignalManEchoProbe[5] = {0x5A, 0x4C, 0x4B, 0x3F, 0x01};
const OI_BYTE kSignalManEchoIdentity[20] = {0x5A, 0x4C, 0x4B, 0x4F, 0x2D, 0x54, 0x45, 0x54, 0x48, 0x52,
                                            0x41, 0x2D, 0x57, 0x52, 0x49, 0x53, 0x54, 0x00, 0x01, 0x00};

namespace {

constexpr OI_UINT8 kTrackerInformation = 10;

struct Tracker {
    OI_UINT8 kind;
    OI_UINT8 identifier;
    OI_HCI_CONNECTION* link;
    OI_UINT32 userValue;
    OI_CALLBACK_HANDLE timer;
    BD_ADDR addr;
    Tracker* next;
    OI_UINT16 infoType;
    SIGNALMAN_INFO_CB callback;
};

// The signalling commands awaiting their responses.
struct SignalCmdState {
    Tracker* trackers = nullptr;
} g;

struct TimerArg {
    OI_L2CAP_CHANNEL* channel;
    OI_UINT16 cid;
};

bool isResponse(OI_UINT8 code) {
    return code == L2CAP_SIG_COMMAND_REJECT || code == L2CAP_SIG_CONNECT_RSP || code == L2CAP_SIG_CONFIG_RSP ||
           code == L2CAP_SIG_DISCONNECT_RSP || code == L2CAP_SIG_CREATE_CHANNEL_RSP ||
           code == L2CAP_SIG_MOVE_CHANNEL_RSP || code == L2CAP_SIG_MOVE_CHANNEL_CFM_RSP;
}

void unlinkTracker(Tracker* t) {
    for (Tracker** p = &g.trackers; *p; p = &(*p)->next) {
        if (*p == t) {
            *p = t->next;
            return;
        }
    }
}

bool trackerAlive(const Tracker* t) {
    for (Tracker* p = g.trackers; p; p = p->next)
        if (p == t) return true;
    return false;
}

// Ends a tracker: gives its link reference back and tells the caller of a failure while the
// device is still connected.
void completeTracker(Tracker* t, OI_STATUS status) {
    unlinkTracker(t);
    if (t->timer) OI_Dispatch_CancelFunc(t->timer);
    if (t->link && OI_HCI_IsAclConnection(t->link)) OI_LP_DisconnectReq(t->link, 0x13);
    const BD_ADDR addr = t->addr;
    const bool connected = OI_HCI_AclConnectionFromAddr(&addr) || OI_HCI_ScoConnectionFromAddr(&addr) ||
                           OI_HCI_LeConnectionFromAddr(addr.addr);
    if (status != OI_OK && connected && t->callback) {
        t->callback(&addr, t->userValue, t->infoType, nullptr, 0, status);
    }
    OI_Free(t);
}

void trackerTimeout(OI_DISPATCH_ARG* arg) {
    Tracker* t = Dispatch_GetArg(arg, Tracker*);
    if (!trackerAlive(t)) return;
    t->timer = 0;
    completeTracker(t, OI_L2CAP_GET_INFO_TIMEOUT);
}

void trackerLinkDone(OI_STATUS status, const BD_ADDR* addr, OI_HCI_CONNECTION* link) {
    // The first tracker still waiting for a link to this device is the one served.
    Tracker* t = g.trackers;
    while (t && (t->link || std::memcmp(&t->addr, addr, sizeof(BD_ADDR)) != 0)) t = t->next;
    if (!t) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Missing command tracker %:", addr);
        if (status == OI_OK && link) OI_LP_DisconnectReq(link, 0x13);
        return;
    }
    if (status != OI_OK || !link) {
        completeTracker(t, status != OI_OK ? status : OI_STATUS_NOT_CONNECTED);
        return;
    }
    t->link = link;
    OI_STATUS s = SignalMan_SendCommand("a", L2CAP_SIG_INFO_REQ, nullptr, link, t->identifier, t->infoType);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Failed to send command");
        completeTracker(t, s);
        return;
    }
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, t);
    s = OI_Dispatch_RegisterTimedFunc(trackerTimeout, &arg, OI_L2CAP_Config()->rtxTicks, &t->timer);
    if (!OI_SUCCESS(s)) completeTracker(t, s);
}

void signalTimeout(OI_DISPATCH_ARG* arg) {
    const TimerArg a = Dispatch_GetArg(arg, TimerArg);
    OI_L2CAP_CHANNEL* channel = nullptr;
    if (!OI_SUCCESS(OI_ChanMan_GetChannel(a.cid, &channel)) || channel != a.channel ||
        (channel->kind != L2CAP_CHANNEL_CONNECTION && channel->kind != L2CAP_CHANNEL_COMPANION)) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "Timer expired, but channel %p is not used any more.", a.channel);
        return;
    }
    channel->conn->signalTimer = 0;
    switch (channel->conn->state) {
        case L2CAP_STATE_WAIT_CONNECT_RSP:
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Timeout waiting for CONNECT_RSP");
            break;
        case L2CAP_STATE_CONFIG:
        case L2CAP_STATE_RECONFIG:
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Timeout waiting for CONFIG_RSP");
            break;
        case L2CAP_STATE_WAIT_DISCONNECT_RSP:
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Timeout waiting for DISCONNECT_RSP");
            break;
        default:
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Timeout for unknown message type!");
            return;
    }
    OI_ChanMan_CloseChannel(channel, OI_L2CAP_SIGNALMAN_TIMEOUT);
}

// ---- Receiving ----------------------------------------------------------------------------

void recvCommandReject(OI_HCI_CONNECTION* link, const SIGNALMAN_COMMAND* cmd) {
    OI_UINT16 f[3] = {};
    if (!OI_SUCCESS(SignalMan_ReadFields(cmd, f, 1))) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_INVALID_PACKET, "SignalMan_RecvCommandReject - %!",
                     OI_STATUS_INVALID_PACKET);
        return;
    }
    OI_DBGPRINT(OI_MODULE_L2CAP, "Received Command Reject, identifier %d, handle %d, reason %d", cmd->identifier,
                link->lmHandle, f[0]);
    OI_STATUS s = OI_OK;
    switch (f[0]) {
        case 0:
            OI_DBGPRINT(OI_MODULE_L2CAP, "  Rejected - Command not understood");
            break;
        case 1:
            s = SignalMan_ReadFields(cmd, f, 2);
            if (OI_SUCCESS(s)) OI_DBGPRINT(OI_MODULE_L2CAP, "  Rejected - MTU exceeded, max MTU = %d", f[1]);
            break;
        case 2:
            s = SignalMan_ReadFields(cmd, f, 3);
            if (OI_SUCCESS(s))
                OI_DBGPRINT(OI_MODULE_L2CAP, "  Rejected - invalid CID, localCID %d, remoteCID %d", f[1], f[2]);
            break;
        default:
            OI_DBGPRINT(OI_MODULE_L2CAP, "  Rejected - unknown reason code");
            break;
    }
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "SignalMan_RecvCommandReject - %!", s);
        return;
    }
    OI_L2CAP_CHANNEL* channel = nullptr;
    if (!OI_SUCCESS(OI_ChanMan_GetChannelByIdentifier(link, cmd->identifier, &channel)) ||
        channel->kind != L2CAP_CHANNEL_CONNECTION) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "No channel found for identifier %d, ignoring command reject packet",
                    cmd->identifier);
        return;
    }
    OI_ChanMan_CloseChannel(channel, OI_L2CAP_CMD_REJECT_RCVD);
}

void recvConfigReq(OI_HCI_CONNECTION* link, const SIGNALMAN_COMMAND* cmd) {
    OI_UINT16 dcid = 0, flags = 0, unknownLength = 0;
    OI_L2CAP_CONFIG_OPTIONS options;
    OI_BYTE unknown[SIGNALMAN_MAX_UNKNOWN_OPTIONS];
    OI_STATUS s = SignalMan_ParseConfigReq(cmd, &dcid, &flags, &options, unknown, &unknownLength);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "SignalMan_RecvConfigReq %!", s);
        if (s == OI_STATUS_BUFFER_TOO_SMALL) {
            // 0x0D is no reason HCI Disconnect takes (controllers refuse it and the link would
            // stay); 0x14, low resources, says the same and is accepted.
            OI_STATUS d = ForceDisconnect(&link->acl.bdAddr, 0x14);
            if (!OI_SUCCESS(d)) OI_LOG_ERROR(OI_MODULE_L2CAP, d, "Failed to forced disconnect %!", d);
        } else {
            // A request whose fields or options do not fit their lengths cannot be answered by
            // a Configuration Response, which names the options it answers: the Core's answer
            // to such a command is a Command Reject, "command not understood" (Core Vol 3,
            // Part A, 4.1), rather than leaving the peer to its configuration timer.
            SignalMan_SendCommandReject(link, 0, 0, 0, 0, cmd->identifier);
        }
        return;
    }
    if (unknownLength > 0) {
        OI_L2CAP_CHANNEL* channel = nullptr;
        if (!OI_SUCCESS(OI_ChanMan_GetChannel(dcid, &channel)) || channel->kind != L2CAP_CHANNEL_CONNECTION ||
            channel->conn->link != link) {
            OI_DBGPRINT(OI_MODULE_L2CAP, "cid %d not found", dcid);
            return;
        }
        SignalMan_SendCommand("aaad", L2CAP_SIG_CONFIG_RSP, nullptr, link, cmd->identifier, channel->conn->remoteCid,
                              flags, 3u, unknown, static_cast<unsigned>(unknownLength));
        return;
    }
    OI_ConnectMan_RecvConfigReq(link, cmd->identifier, dcid, flags, &options);
}

void recvConfigRsp(OI_HCI_CONNECTION* link, const SIGNALMAN_COMMAND* cmd) {
    OI_UINT16 scid = 0, flags = 0, result = 0;
    OI_L2CAP_CONFIG_OPTIONS o;
    OI_STATUS s = SignalMan_ParseConfigRsp(cmd, &scid, &flags, &result, &o);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "SignalMan_RecvConfigRsp - %!", s);
        return;
    }
    OI_ConnectMan_RecvConfigRsp(link, cmd->identifier, scid, flags, (o.present & L2CAP_OPTION_MTU) ? &o.mtu : nullptr,
                                (o.present & L2CAP_OPTION_QOS) ? &o.qosServiceType : nullptr,
                                (o.present & L2CAP_OPTION_FLUSH_TIMEOUT) ? &o.flushTimeout : nullptr,
                                (o.present & L2CAP_OPTION_RETRANSMISSION) ? &o : nullptr,
                                (o.present & L2CAP_OPTION_FCS) ? &o.fcsType : nullptr, result);
}

void recvEchoReq(OI_HCI_CONNECTION* link, const SIGNALMAN_COMMAND* cmd) {
    if (cmd->length == sizeof(kSignalManEchoProbe) &&
        std::memcmp(cmd->data, kSignalManEchoProbe, sizeof(kSignalManEchoProbe)) == 0) {
        SignalMan_SendCommand("d", L2CAP_SIG_ECHO_RSP, nullptr, link, cmd->identifier, kSignalManEchoIdentity,
                              static_cast<unsigned>(sizeof(kSignalManEchoIdentity)));
        return;
    }
    SignalMan_SendCommand("d", L2CAP_SIG_ECHO_RSP, nullptr, link, cmd->identifier, cmd->data,
                          static_cast<unsigned>(OI_MIN(cmd->length, SIGNALMAN_MAX_ECHO_DATA)));
}

void recvInfoReq(OI_HCI_CONNECTION* link, const SIGNALMAN_COMMAND* cmd) {
    OI_UINT16 type = 0;
    if (!OI_SUCCESS(SignalMan_ReadFields(cmd, &type, 1))) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_INVALID_PACKET, "SignalMan_RecvInfoReq - %!",
                     OI_STATUS_INVALID_PACKET);
        return;
    }
    OI_BYTE data[8];
    OI_UINT16 length = 0;
    OI_UINT16 result = 0;
    switch (type) {
        case 1:
            L2CAP_SetLE16(data, OI_L2CAP_Config()->connectionlessMtu);
            length = 2;
            break;
        case 2:
            OI_SignalMan_GetExtendedFeatures(data);
            length = 4;
            break;
        case 3:
            OI_ChanMan_GetFixedChannelMask(data);
            length = 8;
            break;
        default:
            result = 1;
            break;
    }
    SignalMan_SendCommand("aad", L2CAP_SIG_INFO_RSP, nullptr, link, cmd->identifier, type, result,
                          length ? data : nullptr, static_cast<unsigned>(length));
}

void recvInfoRsp(OI_HCI_CONNECTION* link, const SIGNALMAN_COMMAND* cmd) {
    if (cmd->length < 4) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                          "Invalid RecvInfoRsp input: cmdLen %d, NumReadBytesAvail %d.  Disconecting physical link.",
                          cmd->length, cmd->length);
        OI_DEVMGR_Disconnect(&link->acl.bdAddr);
        return;
    }
    OI_UINT16 f[2];
    SignalMan_ReadFields(cmd, f, 2);
    Tracker* t = g.trackers;
    while (t && !(t->identifier == cmd->identifier && t->link == link)) t = t->next;
    if (!t || t->kind != kTrackerInformation) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "Unexpected Info Response (id %d)", cmd->identifier);
        return;
    }
    if (t->timer) {
        OI_Dispatch_CancelFunc(t->timer);
        t->timer = 0;
    }
    const OI_STATUS status = f[1] == 0 ? OI_OK : static_cast<OI_STATUS>(OI_L2CAP_GET_INFO_BASE + f[1]);
    const BD_ADDR addr = t->addr;
    const OI_UINT32 userValue = t->userValue;
    const SIGNALMAN_INFO_CB callback = t->callback;
    // The tracker is gone before the callback, which may start the next request.
    t->callback = nullptr;
    completeTracker(t, OI_OK);
    if (callback) {
        if (status == OI_OK) {
            callback(&addr, userValue, f[0], cmd->data + 4, static_cast<OI_UINT16>(cmd->length - 4), OI_OK);
        } else {
            callback(&addr, userValue, f[0], nullptr, 0, status);
        }
    }
}

void recvAmp(OI_HCI_CONNECTION* link, const SIGNALMAN_COMMAND* cmd) {
    switch (cmd->code) {
        case L2CAP_SIG_CREATE_CHANNEL_REQ:
            if (cmd->length != 5) OI_DBGPRINT(OI_MODULE_L2CAP, "Wrong command size for channel creation command");
            break;
        case L2CAP_SIG_MOVE_CHANNEL_REQ:
            if (cmd->length != 3) OI_DBGPRINT(OI_MODULE_L2CAP, "Wrong command size for channel move command");
            break;
        case L2CAP_SIG_MOVE_CHANNEL_CFM:
            if (cmd->length != 4) OI_DBGPRINT(OI_MODULE_L2CAP, "Wrong command size for channel move confirmation");
            break;
        case L2CAP_SIG_CREATE_CHANNEL_RSP:
            if (cmd->length != 8) OI_DBGPRINT(OI_MODULE_L2CAP, "Wrong command size for channel creation response");
            OI_DBGPRINT(OI_MODULE_L2CAP, "Unexpected create channel Response (id %d)", cmd->identifier);
            return;
        case L2CAP_SIG_MOVE_CHANNEL_RSP:
            if (cmd->length != 4) OI_DBGPRINT(OI_MODULE_L2CAP, "Wrong command size for channel move response");
            OI_DBGPRINT(OI_MODULE_L2CAP, "Unexpected create channel Response (id %d)", cmd->identifier);
            return;
        default:
            if (cmd->length != 2) OI_DBGPRINT(OI_MODULE_L2CAP, "Wrong command size for channel move response");
            OI_DBGPRINT(OI_MODULE_L2CAP, "Unexpected move channel Confirmation Response (id %d)", cmd->identifier);
            return;
    }
    SignalMan_SendCommandReject(link, 0, 0, 0, 0, cmd->identifier);
}

void handleCommand(OI_HCI_CONNECTION* link, const SIGNALMAN_COMMAND* cmd) {
    OI_UINT16 f[4] = {};
    switch (cmd->code) {
        case L2CAP_SIG_COMMAND_REJECT:
            recvCommandReject(link, cmd);
            break;
        case L2CAP_SIG_CONNECT_REQ:
            if (OI_SUCCESS(SignalMan_ReadFields(cmd, f, 2)))
                OI_ConnectMan_RecvConnectReq(link, f[0], f[1], cmd->identifier);
            break;
        case L2CAP_SIG_CONNECT_RSP:
            if (OI_SUCCESS(SignalMan_ReadFields(cmd, f, 4))) RecvConnectRsp(link, f[1], f[0], f[2], f[3], cmd->identifier);
            break;
        case L2CAP_SIG_CONFIG_REQ:
            recvConfigReq(link, cmd);
            break;
        case L2CAP_SIG_CONFIG_RSP:
            recvConfigRsp(link, cmd);
            break;
        case L2CAP_SIG_DISCONNECT_REQ:
            if (OI_SUCCESS(SignalMan_ReadFields(cmd, f, 2)))
                OI_ConnectMan_RecvDisconnectReq(link, f[0], f[1], cmd->identifier);
            break;
        case L2CAP_SIG_DISCONNECT_RSP:
            if (OI_SUCCESS(SignalMan_ReadFields(cmd, f, 2))) OI_ConnectMan_RecvDisconnectRsp(link, f[0], f[1]);
            break;
        case L2CAP_SIG_ECHO_REQ:
            recvEchoReq(link, cmd);
            break;
        case L2CAP_SIG_ECHO_RSP:
            OI_DBGPRINT(OI_MODULE_L2CAP, "Unexpected Echo Response (id %d)", cmd->identifier);
            break;
        case L2CAP_SIG_INFO_REQ:
            recvInfoReq(link, cmd);
            break;
        case L2CAP_SIG_INFO_RSP:
            recvInfoRsp(link, cmd);
            break;
        default:
            recvAmp(link, cmd);
            break;
    }
}

}  // namespace

OI_STATUS SignalMan_SendCommand(const char* format, OI_UINT8 code, OI_L2CAP_CHANNEL* channel, OI_HCI_CONNECTION* link,
                                unsigned identifierArg, ...) {
    if (!link) return OI_STATUS_INVALID_PARAMETERS;
    const OI_UINT8 identifier = static_cast<OI_UINT8>(identifierArg);
    SIGNALMAN_PDU pdu;
    va_list args;
    va_start(args, identifierArg);
    OI_STATUS status = SignalMan_VBuildCommand(&pdu, code, identifier, format, args);
    va_end(args);
    if (!OI_SUCCESS(status)) return status;
    if (code == L2CAP_SIG_CONNECT_REQ || code == L2CAP_SIG_CONFIG_REQ || code == L2CAP_SIG_DISCONNECT_REQ) {
        if (!channel || !channel->conn) {
            OI_AssertCapture();
            return OI_STATUS_INVALID_PARAMETERS;
        }
        if (!OI_SUCCESS(OI_SignalMan_StartTimer(channel, OI_L2CAP_Config()->rtxTicks))) return OI_STATUS_NO_RESOURCES;
        channel->conn->requestId = identifier;
    }
    status = L2CAP_SendPdu(link, L2CAP_CID_SIGNALLING, pdu.bytes, pdu.length);
    return status == OI_STATUS_SEND_COMPLETE ? OI_OK : status;
}

OI_STATUS SignalMan_SendCommandReject(OI_HCI_CONNECTION* link, OI_UINT16 reason, OI_UINT16 mtu, OI_UINT16 firstCid,
                                      OI_UINT16 secondCid, OI_UINT8 identifier) {
    if (reason == 1) return SignalMan_SendCommand("aa", L2CAP_SIG_COMMAND_REJECT, nullptr, link, identifier, reason, mtu);
    if (reason == 2) {
        return SignalMan_SendCommand("aaa", L2CAP_SIG_COMMAND_REJECT, nullptr, link, identifier, reason, firstCid,
                                     secondCid);
    }
    return SignalMan_SendCommand("a", L2CAP_SIG_COMMAND_REJECT, nullptr, link, identifier, reason);
}

OI_STATUS OI_SignalMan_StartTimer(OI_L2CAP_CHANNEL* channel, OI_UINT16 ticks) {
    if (!channel || !channel->conn) return OI_STATUS_INVALID_PARAMETERS;
    OI_SignalMan_StopTimer(channel);
    TimerArg a{channel, channel->cid};
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, a);
    return OI_Dispatch_RegisterTimedFunc(signalTimeout, &arg, ticks, &channel->conn->signalTimer);
}

void OI_SignalMan_StopTimer(OI_L2CAP_CHANNEL* channel) {
    if (!channel || !channel->conn || !channel->conn->signalTimer) return;
    OI_Dispatch_CancelFunc(channel->conn->signalTimer);
    channel->conn->signalTimer = 0;
}

OI_STATUS AllocCommandTracker(SIGNALMAN_INFO_CB callback, OI_UINT32 userValue, const BD_ADDR* addr,
                              OI_UINT16 infoType) {
    if (!callback || !addr) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    auto* t = static_cast<Tracker*>(OI_Calloc(sizeof(Tracker)));
    if (!t) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_NO_RESOURCES, "AllocCommandTracker() failed");
        return OI_STATUS_NO_RESOURCES;
    }
    t->kind = kTrackerInformation;
    t->identifier = OI_SignalMan_NextIdentifier();
    t->addr = *addr;
    t->userValue = userValue;
    t->infoType = infoType;
    t->callback = callback;
    t->next = g.trackers;
    g.trackers = t;
    OI_STATUS s = OI_DEVMGR_CreateConnection(trackerLinkDone, addr);
    if (!OI_SUCCESS(s)) {
        unlinkTracker(t);
        OI_Free(t);
    }
    return s;
}

OI_UINT16 SignalMan_TrackerCount(void) {
    OI_UINT16 n = 0;
    for (Tracker* t = g.trackers; t; t = t->next) ++n;
    return n;
}

void SignalMan_LinkDisconnected(OI_HCI_CONNECTION* link) {
    for (Tracker* t = g.trackers; t;) {
        Tracker* next = t->next;
        if (t->link == link) {
            t->callback = nullptr;
            completeTracker(t, OI_OK);
        }
        t = next;
    }
}

void OI_SignalMan_Terminate(void) {
    while (g.trackers) {
        Tracker* t = g.trackers;
        g.trackers = t->next;
        if (t->timer) OI_Dispatch_CancelFunc(t->timer);
        OI_Free(t);
    }
}

void OI_SignalMan_GetExtendedFeatures(OI_BYTE mask[4]) {
    const OI_CONFIG_L2CAP* config = OI_L2CAP_Config();
    OI_SignalMan_ExtendedFeatures(config->ertmSupported, config->fcsSupported, mask);
}

void OI_SignalMan_Recv(OI_HCI_CONNECTION* link, const OI_BYTE* data, OI_UINT16 length) {
    if (!OI_HCI_IsAclConnection(link)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Signalling channel should only be used by ACL handles.");
        return;
    }
    if (!data || length < SIGNALMAN_COMMAND_HEADER_SIZE) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Received L2CAP header with 0 length, disc ACL");
        ForceDisconnect(&link->acl.bdAddr, 0x13);
        return;
    }
    // Handlers may resize the link's reassembly buffer, which may hold these bytes: work on a
    // copy of our own.
    auto* copy = static_cast<OI_BYTE*>(OI_Malloc(length));
    if (!copy) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "OI_SignalMan_Recv Malloc failed!");
        return;
    }
    std::memcpy(copy, data, length);
    SIGNALMAN_READER reader;
    SignalMan_ReaderInit(&reader, copy, length);
    while (!SignalMan_ReaderDone(&reader)) {
        SIGNALMAN_COMMAND cmd;
        OI_BOOL headerRead = FALSE;
        OI_STATUS s = SignalMan_NextCommand(&reader, &cmd, &headerRead);
        if (!headerRead) {
            OI_LOG_ERROR(OI_MODULE_L2CAP, s, "OI_SignalMan_Recv - %!", s);
            break;
        }
        if (cmd.code == 0 || cmd.code > L2CAP_SIG_MOVE_CHANNEL_CFM_RSP) {
            OI_DBGPRINT(OI_MODULE_L2CAP, "Unrecognized command (%d), sending CommandReject", cmd.code);
            SignalMan_SendCommandReject(link, 0, 0, 0, 0, cmd.identifier);
            if (!OI_SUCCESS(s)) break;
            continue;
        }
        if (isResponse(cmd.code)) {
            OI_L2CAP_CHANNEL* channel = nullptr;
            if (!OI_SUCCESS(OI_ChanMan_GetChannelByIdentifier(link, cmd.identifier, &channel)) ||
                channel->conn->link != link) {
                break;
            }
            if (!OI_SUCCESS(s)) {
                OI_LOG_ERROR(OI_MODULE_L2CAP, s, "%! - Signalling packet length error", s);
                break;
            }
            OI_SignalMan_StopTimer(channel);
        } else if (!OI_SUCCESS(s)) {
            OI_LOG_ERROR(OI_MODULE_L2CAP, s, "%! - Signalling packet length error", s);
            break;
        }
        handleCommand(link, &cmd);
        // A handler may have ended the link.
        if (!OI_HCI_IsAclConnection(link)) break;
    }
    OI_Free(copy);
}

void SignalCmd_ResetAll(void) {
    g = SignalCmdState{};
}
