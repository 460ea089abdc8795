// The answers to the controller's ACL connection events: incoming requests, Connection
// Complete with the post-connect sequence, Disconnection Complete.

#include "stack/classic/devmgr_internal.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_flow.h"

namespace {

// Entries of this table may be NULL: each call through nb() in these handlers first tests its
// pointer, and a new call needs the same test.
const OI_DEVMGR_NEIGHBOURS& nb() {
    return *OI_DEVMGR_Neighbours();
}

void secmgrDown(OI_HCI_CONNECTION* link, OI_STATUS status) {
    if (nb().secmgrLinkDown) nb().secmgrLinkDown(link, status);
}

// Link type 2 has its own reject command and other types share the plain one, which is why an
// unknown type is passed on as 1. A failed send is logged and returned, but
// OI_HCIEventHandler_ConnectionRequested drops the result.
OI_STATUS reject(const BD_ADDR* addr, OI_UINT8 linkType) {
    OI_STATUS s = linkType == 2 ? OI_HCI_SendEventCommand(OI_HCI_CMD_REJECT_SYNCHRONOUS_CONNECTION_REQUEST,
                                                          addr, DEVMGR_REASON_LIMITED_RESOURCES)
                                : OI_HCI_SendEventCommand(OI_HCI_CMD_REJECT_CONNECTION_REQUEST, addr,
                                                          DEVMGR_REASON_LIMITED_RESOURCES);
    if (s != OI_OK) DEVMGR_LOG_ERROR(s, "OI_HCICMD_RejectConnectionRequest failed");
    return s;
}

// Role parameter of Accept Connection Request: 0 the local device becomes master, 1 it stays slave.
OI_UINT8 acceptRole(OI_UINT32 cod) {
    const OI_CONFIG_DEVMGR* c = devmgrConfig();
    const OI_UINT8 p = OI_DEVMGR_CountPiconets();
    const OI_UINT8 m = c->maxPiconets;
    // Below the piconet limit, computers get 0 and others 1, except computers whose minor field is
    // 0x10. For example cod 0x10C masks to 0x100 and 0x0C and gives 0, while cod 0x110 masks to
    // 0x100 and 0x10 and gives 1.
    if (p < m && !c->acceptAsMaster && !devmgr.masterPreferred) {
        const bool computer = (cod & 0x1F00) == 0x100;
        return computer && (cod & 0xFC) != 0x10 ? 0 : 1;
    }
    // At the limit the usual answer becomes master, and only class 0x20C stays slave: cod 0x5A020C
    // masked with 0x1FFC is 0x20C, so 1 unless masterPreferred is set. Past the limit, or with
    // acceptAsMaster, the answer is 0.
    if (p == m && !c->acceptAsMaster) return (cod & 0x1FFC) == 0x20C && !devmgr.masterPreferred ? 1 : 0;
    return 0;
}

void setupDone(OI_HCI_CONNECTION* link, OI_STATUS status);

// A post-connect callback's link, or NULL when the result is to be ignored.
OI_HCI_CONNECTION* postConnectLink(OI_HCI_CONNECTION* link, const char* step) {
    // Commands are answered later and the record may have been released meanwhile, so its kind is
    // tested before acl.state is read.
    if (!OI_HCI_IsAclConnection(link)) {
        DEVMGR_LOG("%s: connection has gone away", step);
        return NULL;
    }
    if (link->acl.state == OI_HCI_DISC_IN_PROGRESS) return NULL;
    if (link->acl.state != OI_HCI_POST_CONNECT_BUSY) {
        DEVMGR_LOG("%s: orphaned callback, handle 0x%x, state %s", step, link->lmHandle,
                   OI_HCI_AclStateText(link->acl.state));
        return NULL;
    }
    return link;
}

// The disconnect is sent before setupDone reports the failure. If it cannot be sent, that is only
// logged, and the original status is still what gets reported.
void abortSetup(OI_HCI_CONNECTION* link, OI_STATUS status) {
    OI_STATUS s = devmgrSendDisconnect(link, DEVMGR_REASON_LOW_RESOURCES);
    if (s != OI_OK) DEVMGR_LOG_ERROR(s, "OI_HCICMD_Disconnect failed");
    setupDone(link, status);
}

void newConnectionWritePolicyCb(OI_STATUS status, OI_HCI_CONNECTION* link) {
    // This test catches only live links in an unexpected state. A link that is gone or being
    // disconnected is left to postConnectLink, which returns NULL for it.
    if (OI_HCI_IsAclConnection(link) && link->acl.state != OI_HCI_POST_CONNECT_BUSY &&
        link->acl.state != OI_HCI_DISC_IN_PROGRESS) {
        DEVMGR_LOG("Unexpected writeLinkPolicy callback, handle: %d", link->lmHandle);
        return;
    }
    link = postConnectLink(link, "newConnectionWritePolicyCb");
    if (!link) return;
    if (status != OI_OK) {
        link->acl.linkPolicy = 0xFFFF;
        abortSetup(link, status);
        return;
    }
    setupDone(link, OI_OK);
}

// The link's policy settings, the last step of the set-up. A controller that does not list
// the command keeps its default policy for the link: the link stays, its policy unknown.
void newConnectionWritePolicy(OI_HCI_CONNECTION* link) {
    // OI_OK means only that the command was sent, and newConnectionWritePolicyCb then ends the
    // set-up. Otherwise no callback is awaited, so the set-up has to be ended here or the link
    // would stay in OI_HCI_POST_CONNECT_BUSY.
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_WRITE_LINK_POLICY_SETTINGS, newConnectionWritePolicyCb,
                                     &link->lmHandle, link->acl.linkPolicy);
    if (s == OI_OK) return;
    link->acl.linkPolicy = 0xFFFF;
    if (s == OI_HCI_UNSUPPORTED_COMMAND) {
        DEVMGR_LOG("Write Link Policy Settings skipped for %:: not in the controller's Supported Commands",
                   &link->acl.bdAddr);
        setupDone(link, OI_OK);
        return;
    }
    abortSetup(link, s);
}

void newConnectionReadRoleCb(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT8 role) {
    link = postConnectLink(link, "newConnectionReadRoleCb");
    if (!link) return;
    if (status != OI_OK) {
        DEVMGR_LOG_ERROR(status, "newConnectionReadRoleCb failed");
        abortSetup(link, status);
        return;
    }
    link->acl.role = role;
    newConnectionWritePolicy(link);
}

// Reached from the extended features callback and, with features NULL, when that read was skipped
// or could not be sent. Such a failure does not abort the set-up; it leaves remoteHostSsp 0. Bit 0
// of byte 0 on page 1 is the peer host's Secure Simple Pairing support: 0x03 gives 1, 0x02 gives
// 0.
void afterExtendedFeatures(OI_HCI_CONNECTION* link, OI_STATUS status, OI_UINT8 page,
                           const OI_BYTE* features) {
    link->acl.remoteHostSsp = status == OI_OK && page == 1 && features && (features[0] & 1);
    link->acl.featuresDone = 1;
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_ROLE_DISCOVERY, newConnectionReadRoleCb, &link->lmHandle);
    if (s == OI_HCI_UNSUPPORTED_COMMAND) {
        // The role the connection events gave stands (Connection Complete, then Role Change).
        DEVMGR_LOG("Role Discovery skipped for %:: not in the controller's Supported Commands, role %d",
                   &link->acl.bdAddr, link->acl.role);
        newConnectionWritePolicy(link);
        return;
    }
    if (s != OI_OK) abortSetup(link, s);
}

void newConnectionReadExtendedFeaturesCb(OI_STATUS status, const BD_ADDR* addr, OI_UINT8 page, OI_UINT8,
                                         const OI_BYTE* features) {
    OI_HCI_CONNECTION* link =
        postConnectLink(OI_HCI_AclConnectionFromAddr(addr), "newConnectionReadExtendedFeaturesCb");
    if (link) afterExtendedFeatures(link, status, page, features);
}

void endFeaturesStep(OI_HCI_CONNECTION* link, bool readExtended) {
    const OI_CONFIG_DEVMGR* c = devmgrConfig();
    // A link without references gets a disconnect timeout, the longer of the two times:
    // postConnectIdleTicks 100 with holdTime 250 gives 250. A postConnectIdleTicks of 0 turns this
    // off.
    if (link->acl.refs == 0 && c->postConnectIdleTicks != 0) {
        postDisconnectTimeout(link, OI_MAX(c->postConnectIdleTicks, link->acl.holdTime),
                              DEVMGR_REASON_LOW_RESOURCES);
    }
    if (readExtended) {
        OI_STATUS s =
            OI_DEVMGR_ReadRemoteExtendedFeatures(newConnectionReadExtendedFeaturesCb, &link->acl.bdAddr, 1);
        // The callback takes over from here; going on would run the next step twice.
        if (s == OI_OK) return;
        afterExtendedFeatures(link, s, 0, NULL);
        return;
    }
    afterExtendedFeatures(link, OI_STATUS_NOT_IMPLEMENTED, 0, NULL);
}

// devmgrStartPostConnect also calls this directly when the request could not be sent, so a bad
// status or a NULL f has to be handled before f is read.
void newConnectionReadFeaturesCb(OI_STATUS status, const BD_ADDR* addr, const OI_BYTE* f) {
    OI_HCI_CONNECTION* link =
        postConnectLink(OI_HCI_AclConnectionFromAddr(addr), "newConnectionReadFeaturesCb");
    if (!link) return;
    if (status != OI_OK || !f) {
        // A device whose features cannot be read is taken to have the usual ones.
        link->acl.supportsEv3 = 1;
        link->acl.edrAcl = 1;
        endFeaturesStep(link, false);
        return;
    }
    memcpy(link->acl.remoteFeatures, f, 8);
    link->acl.supportsEv3 = (f[3] >> 7) & 1;
    link->acl.supportsHv2Hv3 = (f[1] & 0x30) ? 1 : 0;
    // EV4 and EV5 are in byte 4 and the EDR eSCO rates in byte 5. With f[3] = 0x80 and f[4] =
    // 0x01, supportsEv3 is 1 but others is true, so ev3Only is 0.
    const bool others = (f[4] & 0x03) || (f[5] & 0x60);
    link->acl.ev3Only = link->acl.supportsEv3 && !others;
    link->acl.edrAcl = f[3] & 0x06;
    // The top bit of the last byte announces extended features; without it page 1 is not
    // requested.
    endFeaturesStep(link, (f[7] & 0x80) != 0);
}

// Ends a set-up, good or bad, and also attempts that failed before one began. The state changes
// first, so the deferred role check and the completion calls find the link connected. The result
// goes to the current connect request for this address, or else to TS_ConnectionComplete.
void setupDone(OI_HCI_CONNECTION* link, OI_STATUS status) {
    if (status == OI_OK) link->acl.state = OI_HCI_CONNECTED;
    if (link->acl.roleCheckPending) devmgrRoleCheckDeferred(link);
    const BD_ADDR addr = link->acl.bdAddr;
    if (devmgrCurrentConnectFor(&addr)) {
        devmgrCompleteConnectRequest(status, link);
    } else {
        TS_ConnectionComplete(status, &addr, link);
    }
    // An aborted set-up waits for its Disconnection Complete.
    if (status != OI_OK && OI_HCI_IsAclConnection(link) && link->acl.state != OI_HCI_POST_CONNECT_BUSY) {
        // An attempt that failed while creating or accepting has no Disconnection Complete to wait
        // for, so its record is released here, after the last call that takes the link. The kind
        // is tested again because the completion calls may have released the record already.
        secmgrDown(link, status);
        OI_HCI_ReleaseConnection(link);
    }
}

// Tears the link down in one pass without waiting for Disconnection Complete. The disconnect is
// sent while the record is still intact, and the release comes last because the hooks and the flow
// control take the link pointer.
void dropInconsistent(OI_HCI_CONNECTION* link) {
    DEVMGR_LOG_ERROR(OI_DEVMGR_DISCONNECT_UNCONDITIONAL,
                     "OI_HCIEventHandler_ConnectionComplete %:, inconsistent state %d, dropping connection",
                     &link->acl.bdAddr, link->acl.state);
    devmgrSendDisconnect(link, DEVMGR_REASON_USER_TERMINATED);
    if (nb().scoAclDisconnected)
        nb().scoAclDisconnected(&link->acl.bdAddr, OI_DEVMGR_DISCONNECT_UNCONDITIONAL);
    link->acl.state = OI_HCI_DISCONNECTED;
    secmgrDown(link, OI_DEVMGR_DISCONNECT_UNCONDITIONAL);
    if (nb().l2capLinkDown) nb().l2capLinkDown(link, OI_DEVMGR_DISCONNECT_UNCONDITIONAL);
    OI_HCIFlow_ConnectionTerminated(link);
    OI_HCI_ReleaseConnection(link);
}

OI_STATUS connectionRequested(const BD_ADDR* addr, OI_UINT32 cod, OI_UINT8 linkType) {
    // Bonding mode refuses every link type, whereas rejectAllIncoming is tested after the
    // synchronous types have left and so stops ACL links only.
    if (devmgr.bondingMode) return reject(addr, linkType);
    if (linkType == 0 || linkType == 2) {
        if (nb().scoConnectionRequest) nb().scoConnectionRequest(addr, cod, linkType);
        return OI_OK;
    }
    if (linkType != 1) {
        DEVMGR_LOG_ERROR(OI_DEVMGR_UNKNOWN_LINK_TYPE, "OI_HCIEventHandler_ConnectionRequested: (%d)",
                         linkType);
        return reject(addr, 1);
    }
    if (devmgr.rejectAllIncoming) return reject(addr, linkType);
    OI_HCI_CONNECTION* old = OI_HCI_AclConnectionFromAddr(addr);
    if (old) {
        switch (old->acl.state) {
            // The local attempt is ended by passing a failed Connection Complete to the handler.
            // Outside test mode that leads to setupDone, which reports the overlap and releases
            // the old record before a new one is allocated. incomingInProgress is already 1 while
            // those reports run.
            case OI_HCI_CREATING_CONN:
                DEVMGR_LOG("Overlapping Local/Remote Connection requests");
                devmgr.incomingInProgress = 1;
                OI_HCIEventHandler_ConnectionComplete(OI_DEVMGR_CONNECTION_OVERLAP, old, addr, 1, 0);
                break;
            // The first request's record still stands and awaits its Connection Complete, so no
            // second answer is sent.
            case OI_HCI_ACCEPTING_CONNECT:
                DEVMGR_LOG("Duplicate incoming connection requests detected, ignore duplicate");
                return OI_OK;
            default:
                DEVMGR_LOG("Incoming connection requested on same handle during state %s",
                           OI_HCI_AclStateText(old->acl.state));
                // The old link is gone for the controller: handle it as disconnected.
                old->acl.state = OI_HCI_DISCONNECTED;
                OI_HCIFlow_ConnectionTerminated(old);
                OI_HCIEventHandler_DisconnectionComplete(OI_OK, old, OI_DEVMGR_CONNECTION_OVERLAP);
                // The disconnection handler does not release the record itself. It is released
                // here unless a callback already did so or references remain.
                if (OI_HCI_IsAclConnection(old) && old->acl.refs == 0) OI_HCI_ReleaseConnection(old);
        }
    }
    // The record is made before the accept is sent, so that Connection Complete finds a link in
    // OI_HCI_ACCEPTING_CONNECT.
    OI_HCI_CONNECTION* link = OI_HCI_AllocAclConnection(addr, OI_HCI_ACCEPTING_CONNECT);
    if (!link) {
        DEVMGR_LOG_ERROR(OI_DEVMGR_CONNECTION_LIST_FULL,
                         "Cannot accept ACL connection - connection list is full!");
        return reject(addr, linkType);
    }
    // A connectRequest callback takes over the decision: the new record is given back and no
    // accept is sent here. As this comes after the allocation, a full list refuses the peer
    // without asking the callback.
    if (devmgr.extraCallbacks && devmgr.extraCallbacks->connectRequest) {
        OI_HCI_ReleaseConnection(link);
        devmgr.extraCallbacks->connectRequest(addr, cod);
        return OI_OK;
    }
    link->acl.classOfDevice = cod;
    OI_STATUS s = OI_HCI_SendEventCommand(OI_HCI_CMD_ACCEPT_CONNECTION_REQUEST, addr, acceptRole(cod));
    if (s != OI_OK) {
        DEVMGR_LOG_ERROR(s, "OI_HCICMD_AcceptConnectionRequest failed (%:)", addr);
        OI_HCI_ReleaseConnection(link);
        return OI_OK;
    }
    // Only the computer class gets the configured policy here, for example cod 0x10C. It is not
    // sent now: newConnectionWritePolicy reads it at the end of the set-up.
    if ((cod & 0x1F00) == 0x100) link->acl.linkPolicy = devmgrConfig()->linkPolicy;
    return OI_OK;
}

}  // namespace

// Starts the chain of remote features, extended features where present, role, link policy and
// setupDone, each step begun when the one before is answered or skipped. The state must already be
// OI_HCI_POST_CONNECT_BUSY, since postConnectLink discards results in other states. If the request
// cannot be sent, the chain moves on before this function returns.
void devmgrStartPostConnect(OI_HCI_CONNECTION* link) {
    OI_STATUS s = OI_DEVMGR_ReadRemoteFeatures(newConnectionReadFeaturesCb, &link->acl.bdAddr);
    if (s != OI_OK) newConnectionReadFeaturesCb(s, &link->acl.bdAddr, NULL);
}

OI_STATUS OI_HCIEventHandler_ConnectionRequested(const BD_ADDR* addr, OI_UINT32 classOfDevice,
                                                 OI_UINT8 linkType) {
    if (!devmgr.initialized || !addr) return OI_OK;
    connectionRequested(addr, classOfDevice, linkType);
    // Cleared whatever the outcome, so the overlap mark lasts no longer than this event.
    devmgr.incomingInProgress = 0;
    return OI_OK;
}

OI_STATUS OI_HCIEventHandler_ConnectionComplete(OI_STATUS status, OI_HCI_CONNECTION* link,
                                                const BD_ADDR* addr, OI_UINT8 linkType,
                                                OI_UINT8 encryptionMode) {
    if (!devmgr.initialized || devmgr.testModeActive) return OI_OK;
    if (!link) {
        if (status == OI_OK && linkType == 1) {
            DEVMGR_LOG("Ignoring ConnectionComplete for %: Unknown connection handle", addr);
        } else if (nb().scoConnectionComplete) {
            nb().scoConnectionComplete(status, NULL, addr, linkType, encryptionMode);
        }
        return OI_OK;
    }
    const bool acl = OI_HCI_IsAclConnection(link);
    // The security manager hears of the link before the post-connect sequence starts. If the link
    // is then found inconsistent, dropInconsistent answers this with secmgrDown.
    if (status == OI_OK && acl) {
        devmgr.masterOnlyDone = 0;
        if (nb().secmgrLinkUp) nb().secmgrLinkUp(link, encryptionMode);
    }
    if (devmgr.extraCallbacks && devmgr.extraCallbacks->connectComplete) {
        devmgr.extraCallbacks->connectComplete(status, link, addr, linkType, encryptionMode);
    }
    if (status != OI_OK) {
        DEVMGR_LOG_ERROR(
            status,
            "OI_HCIEventHandler_ConnectionComplete with status %!, bdaddr %:, lm 0x%x, type %d, mode %d",
            status, addr, link->lmHandle, linkType, encryptionMode);
        if (status == OI_HCIERR_ACL_CONNECTION_ALREADY_EXISTS)
            DEVMGR_LOG("Controller returned CONNECTION_ALREADY_EXISTS");
    }
    // A synchronous link is tied to the ACL link of the same address before the SCO hook sees it.
    // Without such an ACL link the event ends here and the hook is not called.
    if (OI_HCI_IsScoConnection(link)) {
        OI_HCI_CONNECTION* aclLink = OI_HCI_AclConnectionFromAddr(addr);
        if (!aclLink) {
            DEVMGR_LOG_ERROR(OI_STATUS_NONE, "OI_HCI_AclConnectionFromAddr failed: (%:)", addr);
            return OI_OK;
        }
        link->sco.aclLink = aclLink;
        if (nb().scoConnectionComplete)
            nb().scoConnectionComplete(status, link, addr, linkType, encryptionMode);
        return OI_OK;
    }
    if (!acl) return OI_OK;
    switch (link->acl.state) {
        case OI_HCI_CREATING_CONN:
        case OI_HCI_ACCEPTING_CONNECT:
            if (status != OI_OK) {
                setupDone(link, status);
                return OI_OK;
            }
            // A failure here is only logged; the set-up goes on.
            if (OI_STATUS s = OI_HCI_ChangeConnectionPacketType(link, devmgrConfig()->aclPacketTypes); s != OI_OK) {
                DEVMGR_LOG_ERROR(s, "OI_HCICMD_ChangeConnectionPacketType");
            }
            // The role as the connection made it: the side that paged is master, the side that
            // accepted stays slave unless a Role Change (before or after this event) says otherwise.
            if (link->acl.role == OI_HCI_ROLE_UNKNOWN)
                link->acl.role = link->acl.state == OI_HCI_CREATING_CONN ? 0 : 1;
            // The role above is derived from the old state, so the state may change only now. It
            // must change before the sequence starts, because a callback can run at once.
            link->acl.state = OI_HCI_POST_CONNECT_BUSY;
            devmgrStartPostConnect(link);
            return OI_OK;
        // A success for a link in some other state cannot be matched to an attempt, so the link is
        // dropped; a failure leaves it as it is.
        default:
            if (status == OI_OK) dropInconsistent(link);
            return OI_OK;
    }
}

OI_STATUS OI_HCIEventHandler_DisconnectionComplete(OI_STATUS status, OI_HCI_CONNECTION* link,
                                                   OI_STATUS reason) {
    if (!devmgr.initialized) return OI_OK;
    if (!link) {
        DEVMGR_LOG_ERROR(reason,
                         "OI_HCIEventHandler_DisconnectionComplete no connection handle: reason %! ignoring",
                         reason);
        return OI_OK;
    }
    if (devmgr.extraCallbacks && devmgr.extraCallbacks->disconnectComplete) {
        devmgr.extraCallbacks->disconnectComplete(status, link, reason);
    }
    // The controller no longer knows the handle, so the link is gone: this counts as a completed
    // disconnection with that error as its reason. The extra callback above has already seen the
    // unchanged status.
    if (status == OI_HCIERR_UNKNOWN_CONNECTION_IDENTIFIER) {
        status = OI_OK;
        reason = OI_HCIERR_UNKNOWN_CONNECTION_IDENTIFIER;
    }
    if (OI_HCI_IsScoConnection(link)) {
        if (nb().scoDisconnectionComplete) nb().scoDisconnectionComplete(status, link, reason);
        devmgrRolePolicyAfterDisconnect();
        return OI_OK;
    }
    if (!OI_HCI_IsAclConnection(link)) return OI_OK;
    if (status != OI_OK) {
        DEVMGR_LOG_ERROR(status, "OI_HCIEventHandler_DisconnectionComplete error (%d)", link->lmHandle);
        // The disconnection failed and the link is still up, so it returns to normal use.
        if (link->acl.state == OI_HCI_DISC_IN_PROGRESS) link->acl.state = OI_HCI_CONNECTED;
        return OI_OK;
    }
    // Cancelled first, so that the timer cannot fire for a link that is down; 0 means no timer.
    if (link->acl.linkTimer) {
        OI_Dispatch_CancelFunc(link->acl.linkTimer);
        link->acl.linkTimer = 0;
    }
    devmgrRoleLinkDown(link);
    secmgrDown(link, reason);
    const BD_ADDR addr = link->acl.bdAddr;
    DEVMGR_REQUEST* req = devmgrCurrentConnectFor(&addr);
    // A connect request still pending for this address is answered with a NULL link. The callback
    // runs before devmgrFinishRequest, so the request is still the current one during the call.
    // While deferTimer is set the request is left alone.
    if (req && !devmgr.deferTimer) {
        auto cb = reinterpret_cast<OI_DEVMGR_CONNECT_CB>(req->callback);
        if (cb) cb(reason, &addr, NULL);
        devmgrFinishRequest(OI_DEVMGR_REQUEST_CONN_DISCONNECTED);
    }
    TS_LinkDisconnected(link, reason);
    if (nb().l2capLinkDown) nb().l2capLinkDown(link, reason);
    if (nb().policyLinkDown) nb().policyLinkDown(&addr);
    // Both fields are cleared before the call, so the callback runs once and may register a new
    // one.
    if (devmgr.bondingMode && devmgr.bondingDisconnectCallback && devmgr.bondingDisconnectLink == link) {
        OI_DEVMGR_BOND_DISCONNECT_CB cb = devmgr.bondingDisconnectCallback;
        devmgr.bondingDisconnectCallback = NULL;
        devmgr.bondingDisconnectLink = NULL;
        cb(status, link);
    }
    devmgrRolePolicyAfterDisconnect();
    return OI_OK;
}

OI_STATUS OI_HCIEventHandler_DataBufferOverflow(OI_UINT8 linkType) {
    DEVMGR_LOG_ERROR(OI_STATUS_NONE, "OI_HCIEventHandler_DataBufferOverflow, linkType %s",
                     OI_LinkTypeText(linkType));
    if (linkType == 0 && nb().scoDataBufferOverflow) nb().scoDataBufferOverflow();
    return OI_OK;
}
