// Link references, the idle-disconnect timer and explicit disconnection.

#include <cstdint>

#include "stack/classic/devmgr_internal.h"
#include "stack/hci/hci_cmd.h"

namespace {

struct IdleTimerArg {
    OI_HCI_CONNECTION* link;
    OI_UINT8 reason;
};

OI_UINT16 longIdleDelay(const OI_HCI_CONNECTION* link) {
    return OI_MAX(devmgrConfig()->postConnectIdleTicks, link->acl.holdTime);
}

void cancelIdleTimer(OI_HCI_CONNECTION* link) {
    if (link->acl.linkTimer) {
        OI_Dispatch_CancelFunc(link->acl.linkTimer);
        link->acl.linkTimer = 0;
    }
}

OI_BOOL pairingWith(const OI_HCI_CONNECTION* link) {
    auto pairing = OI_DEVMGR_Neighbours()->secmgrIsPairingWith;
    return pairing && pairing(&link->acl.bdAddr);
}

void disconnectTimeoutCb(OI_DISPATCH_ARG* arg) {
    const IdleTimerArg a = Dispatch_GetArg(arg, IdleTimerArg);
    OI_HCI_CONNECTION* link = a.link;
    if (!OI_HCI_IsAclConnection(link)) {
        OI_AssertCapture();
        return;
    }
    link->acl.linkTimer = 0;
    if (link->acl.refs > 0) return;
    if (!OI_DEVMGR_LinkIsUp(link)) {
        DEVMGR_LOG("disconnectTimeoutCb - connection state no longer connected");
        return;
    }
    if (pairingWith(link)) {
        if (postDisconnectTimeout(link, devmgrConfig()->idleDisconnectTicks, a.reason) != OI_OK) {
            DEVMGR_LOG_ERROR(OI_STATUS_NONE, "postDisconnectTimeout failed");
        }
        return;
    }
    devmgrRoleLinkDown(link);
    OI_STATUS s = devmgrSendDisconnect(link, a.reason);
    if (s == OI_OK) {
        link->acl.state = OI_HCI_DISC_IN_PROGRESS;
    } else {
        DEVMGR_LOG_ERROR(s, "OI_HCICMD_Disconnect failed (%d)", link->lmHandle);
    }
}

}  // namespace

OI_BOOL OI_DEVMGR_LinkIsUp(const OI_HCI_CONNECTION* link) {
    switch (link->acl.state) {
        case OI_HCI_CONNECTED:
        case OI_HCI_POST_CONNECT_BUSY:
        case OI_HCI_ENFORCING_POLICY:
        case OI_HCI_SETTING_ROLE:
            return TRUE;
        default:
            return FALSE;
    }
}

OI_STATUS devmgrSendDisconnect(OI_HCI_CONNECTION* link, OI_UINT8 reason) {
    return OI_HCI_SendEventCommand(OI_HCI_CMD_DISCONNECT, &link->lmHandle, reason);
}

void OI_DEVMGR_AddLinkRef(OI_HCI_CONNECTION* link) {
    if (!OI_HCI_IsAclConnection(link) || !OI_DEVMGR_LinkIsUp(link)) OI_AssertCapture();
    if (!link) return;
    if (link->acl.refs == 0) {
        cancelIdleTimer(link);
    } else if (link->acl.linkTimer && OI_Dispatch_IsValidHandle(link->acl.linkTimer)) {
        OI_AssertCapture();
    }
    ++link->acl.refs;
}

void OI_DEVMGR_ReleaseLinkRef(OI_HCI_CONNECTION* link) {
    if (link->acl.refs == 0) {
        DEVMGR_LOG("Device attempted to decrement when reference count is already zero");
        return;
    }
    --link->acl.refs;
}

OI_STATUS OI_LP_ConnectionAdded(OI_HCI_CONNECTION* link) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    if (devmgr.bondingMode) return OI_DEVMGR_BUSY;
    if (!OI_HCI_IsAclConnection(link) || link->acl.state > OI_HCI_DISC_IN_PROGRESS) {
        OI_AssertCapture();
        return OI_STATUS_INTERNAL_ERROR;
    }
    if (OI_DEVMGR_LinkIsUp(link)) {
        OI_DEVMGR_AddLinkRef(link);
        return OI_OK;
    }
    if (link->acl.state == OI_HCI_DISC_IN_PROGRESS) {
        DEVMGR_LOG("Race condition - OI_LP_ConnectionAdded request while disconnect in progress");
    } else {
        OI_AssertCapture();
    }
    return OI_HCI_NO_SUCH_CONNECTION;
}

OI_STATUS OI_LP_DisconnectReq(OI_HCI_CONNECTION* link, OI_UINT8 reason) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    if (!OI_HCI_IsAclConnection(link)) {
        // The record may be freed already: only its address is printed, never read.
        DEVMGR_LOG("OI_LP_DisconnectReq %d already released, ignoring disconnect request",
                   (int)(OI_UINT32)(uintptr_t)link);
        return OI_OK;
    }
    const OI_UINT8 state = link->acl.state;
    if (state > OI_HCI_DISCONNECTED) {
        OI_AssertCapture();
        return OI_STATUS_INTERNAL_ERROR;
    }
    if (OI_DEVMGR_LinkIsUp(link) || state == OI_HCI_DISCONNECTED) {
        if (link->acl.refs == 0) {
            DEVMGR_LOG("OI_LP_DisconnectReq %: reference count == 0 ignoring disconnect request",
                       &link->acl.bdAddr);
            return OI_OK;
        }
        --link->acl.refs;
        if (link->acl.refs > 0) return OI_OK;
        if (state == OI_HCI_DISCONNECTED) {
            auto down = OI_DEVMGR_Neighbours()->secmgrLinkDown;
            if (down) down(link, OI_OK);
            OI_HCI_ReleaseConnection(link);
            return OI_OK;
        }
        return postDisconnectTimeout(link, devmgrConfig()->idleDisconnectTicks, reason);
    }
    if (state == OI_HCI_DISC_IN_PROGRESS) {
        DEVMGR_LOG("OI_LP_DisconnectReq, disconnect already in progress");
        return OI_OK;
    }
    DEVMGR_LOG("OI_LP_DisconnectReq, connection state ST_CONNECT_IN_PROGRESS");
    return OI_DEVMGR_NO_SUCH_CONNECTION;
}

OI_STATUS postDisconnectTimeout(OI_HCI_CONNECTION* link, OI_UINT16 delayTicks, OI_UINT8 reason) {
    if (link->acl.linkTimer && OI_Dispatch_IsValidHandle(link->acl.linkTimer)) OI_AssertCapture();
    IdleTimerArg a{link, reason};
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, a);
    if (delayTicks == 0) {
        disconnectTimeoutCb(&arg);
        return OI_OK;
    }
    OI_STATUS s = OI_Dispatch_RegisterTimedFunc(disconnectTimeoutCb, &arg,
                                                devmgr.shuttingDown ? 0 : delayTicks, &link->acl.linkTimer);
    if (s != OI_OK) DEVMGR_LOG_ERROR(s, "OI_Dispatch_RegisterTimedFunc failed");
    return s;
}

OI_STATUS OI_DevMgr_aclActivity(OI_HCI_CONNECTION* link) {
    if (!OI_HCI_IsAclConnection(link) || link->acl.refs > 0 || !link->acl.linkTimer ||
        !OI_Dispatch_IsValidHandle(link->acl.linkTimer)) {
        return OI_OK;
    }
    OI_STATUS s =
        OI_Dispatch_SetFuncTimeout(link->acl.linkTimer, devmgr.shuttingDown ? 0 : longIdleDelay(link));
    if (s != OI_OK) DEVMGR_LOG_ERROR(s, "OI_Dispatch_SetFuncTimeout failed");
    return s;
}

OI_STATUS ForceDisconnect(const BD_ADDR* addr, OI_UINT8 reason) {
    DEVMGR_LOG("ForceDisconnect (%:, reason %!)", addr, (OI_STATUS)reason);
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(addr);
    if (!link) return OI_DEVMGR_NO_SUCH_CONNECTION;
    OI_STATUS scoFailure = OI_OK;
    for (OI_HCI_CONNECTION* sco = NULL; OI_HCI_NextScoConnection(&sco);) {
        if (sco->sco.aclLink != link) continue;
        OI_STATUS s = OI_HCI_SendEventCommand(OI_HCI_CMD_DISCONNECT, &sco->lmHandle, reason);
        if (s != OI_OK) {
            DEVMGR_LOG_ERROR(s, "OI_HCICMD_Disconnect SCO handle %d failed", sco->lmHandle);
            scoFailure = s;
        }
    }
    OI_STATUS s = devmgrSendDisconnect(link, reason);
    if (s != OI_OK) {
        DEVMGR_LOG_ERROR(s, "OI_HCICMD_Disconnect ACL handle %d failed", link->lmHandle);
        return s;
    }
    return scoFailure;
}

OI_STATUS OI_DEVMGR_Disconnect(const BD_ADDR* addr) {
    return ForceDisconnect(addr, DEVMGR_REASON_USER_TERMINATED);
}

OI_STATUS OI_DEVMGR_DisconnectLink(OI_HCI_CONNECTION* link, OI_UINT8 reason) {
    if (!OI_HCI_IsAclConnection(link)) return OI_STATUS_INVALID_HANDLE;
    if (!OI_DEVMGR_LinkIsUp(link)) {
        if (link->acl.refs > 0) OI_LP_DisconnectReq(link, DEVMGR_REASON_USER_TERMINATED);
        return OI_DEVMGR_NO_CONNECTION;
    }
    OI_STATUS s = devmgrSendDisconnect(link, reason);
    if (s != OI_OK) {
        DEVMGR_LOG_ERROR(s, "OI_HCICMD_Disconnect failed (%d)", link->lmHandle);
        return s;
    }
    cancelIdleTimer(link);
    link->acl.state = OI_HCI_DISC_IN_PROGRESS;
    link->acl.refs = 0;
    return OI_OK;
}
