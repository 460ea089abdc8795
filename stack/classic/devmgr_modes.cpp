// Link modes: sniff on request, after idleness or by the link's power-saving policy, the
// Mode Change event, and the link supervision time-out.

#include "stack/classic/devmgr_internal.h"
#include "stack/hci/hci_cmd.h"

#define DEVMGR_MODE_SNIFF 2
#define DEVMGR_LINK_POLICY_SNIFF 0x0004

namespace {

struct SniffParams {
    OI_UINT16 maxInterval;
    OI_UINT16 minInterval;
    OI_UINT16 attempt;
    OI_UINT16 timeout;
};

struct AutoSniffArg {
    OI_HCI_CONNECTION* link;
    OI_UINT16 idleSeconds;
    SniffParams sniff;
};

OI_UINT8 modeOf(const OI_HCI_CONNECTION* link) {
    return link->acl.mode & (OI_UINT8)~OI_HCI_MODE_CHANGE_PENDING;
}

OI_BOOL inSniff(const OI_HCI_CONNECTION* link) {
    return modeOf(link) == DEVMGR_MODE_SNIFF;
}

// The interval checks of every sniff request; may cap the max interval.
OI_STATUS checkSniff(const OI_HCI_CONNECTION* link, SniffParams* p) {
    const OI_UINT16 lsto = link->acl.supervisionTimeout;
    if (link->acl.role == 0 && lsto != 0) {
        if (lsto < p->minInterval) return OI_DEVMGR_BAD_INTERVAL;
        p->maxInterval = OI_MIN(p->maxInterval, lsto);
    }
    if (!(link->acl.linkPolicy & DEVMGR_LINK_POLICY_SNIFF)) return OI_DEVMGR_POLICY_VIOLATION;
    return OI_OK;
}

OI_STATUS sendSniff(OI_HCI_CONNECTION* link, const SniffParams& p) {
    OI_STATUS s = OI_HCI_SendEventCommand(OI_HCI_CMD_SNIFF_MODE, &link->lmHandle, p.maxInterval,
                                          p.minInterval, p.attempt, p.timeout);
    if (s == OI_OK) link->acl.mode |= OI_HCI_MODE_CHANGE_PENDING;
    return s;
}

OI_STATUS enterSniff(OI_HCI_CONNECTION* link, SniffParams p) {
    OI_STATUS s = checkSniff(link, &p);
    return s == OI_OK ? sendSniff(link, p) : s;
}

OI_STATUS exitSniff(OI_HCI_CONNECTION* link) {
    link->acl.activitySeen = 1;
    OI_STATUS s = OI_HCI_SendEventCommand(OI_HCI_CMD_EXIT_SNIFF_MODE, &link->lmHandle);
    if (s == OI_OK) link->acl.mode |= OI_HCI_MODE_CHANGE_PENDING;
    return s;
}

void autoSniffCb(OI_DISPATCH_ARG* arg);

OI_STATUS armAutoSniff(AutoSniffArg a) {
    a.link->acl.activitySeen = 0;
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, a);
    return OI_Dispatch_RegisterTimedFunc(autoSniffCb, &arg, (OI_INTERVAL)(a.idleSeconds * 10),
                                         &a.link->acl.linkTimer2);
}

void autoSniffCb(OI_DISPATCH_ARG* arg) {
    const AutoSniffArg a = Dispatch_GetArg(arg, AutoSniffArg);
    OI_HCI_CONNECTION* link = a.link;
    if (!OI_HCI_IsAclConnection(link)) return;
    link->acl.linkTimer2 = 0;
    auto sco = OI_DEVMGR_Neighbours()->scoActiveOrPending;
    if (link->acl.activitySeen || (sco && sco(&link->acl.bdAddr))) {
        if (armAutoSniff(a) != OI_OK) DEVMGR_LOG_ERROR(OI_STATUS_NONE, "Error registering automatic sniff");
        return;
    }
    if (link->acl.mode == 0 && sendSniff(link, a.sniff) != OI_OK) {
        DEVMGR_LOG_ERROR(OI_STATUS_NONE, "Automatic sniff failed");
    }
}

OI_STATUS cancelAutoSniff(OI_HCI_CONNECTION* link) {
    if (!link->acl.linkTimer2) return OI_OK;
    OI_STATUS s = OI_Dispatch_CancelFunc(link->acl.linkTimer2);
    link->acl.linkTimer2 = 0;
    return s;
}

SniffParams policySniff(const OI_HCI_CONNECTION* link) {
    const OI_UINT16 i = link->acl.powerPolicy.sniffInterval;
    return SniffParams{i, i, 1, 1};
}

OI_STATUS applyPolicy(OI_HCI_CONNECTION* link, bool applying) {
    if (link->acl.mode & OI_HCI_MODE_CHANGE_PENDING) return OI_OK;
    OI_STATUS s = cancelAutoSniff(link);
    if (s != OI_OK) return s;
    const OI_HCI_POWER_POLICY& p = link->acl.powerPolicy;
    switch (p.policyKind) {
        case 2:
        case 3:
            if (!inSniff(link)) {
                if (p.policyKind == 2 || link->acl.sniffReentry) {
                    link->acl.sniffReentry = 0;
                    return enterSniff(link, policySniff(link));
                }
                SniffParams sp = policySniff(link);
                s = checkSniff(link, &sp);
                return s == OI_OK ? armAutoSniff(AutoSniffArg{link, p.idleSeconds, sp}) : s;
            }
            if (link->acl.modeInterval != p.sniffInterval &&
                (link->acl.modeInterval < p.sniffInterval / 2 || applying)) {
                // Out and back in: the next Mode Change re-enters with the wanted interval.
                link->acl.sniffReentry = 1;
                return exitSniff(link);
            }
            return OI_OK;
        case 1:
            return inSniff(link) ? exitSniff(link) : OI_OK;
        case 0:
            return applying && inSniff(link) ? exitSniff(link) : OI_OK;
        default:
            OI_AssertCapture();
            return OI_OK;
    }
}

void policyModeChangeCb(OI_STATUS status, const BD_ADDR* addr, OI_UINT8, OI_UINT16, OI_UINT32) {
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(addr);
    if (!link) return;
    if (status == OI_HCIERR_COMMAND_DISALLOWED || status == OI_HCIERR_UNKNOWN_LMP_PDU ||
        status == OI_HCIERR_UNSUPPORTED_REMOTE_FEATURE) {
        return;  // a peer that refuses is not asked again in a loop
    }
    if (status == OI_HCIERR_LMP_PDU_NOT_ALLOWED && link->acl.powerPolicy.policyKind != 2) return;
    applyPolicy(link, false);
}

OI_STATUS linkFor(const BD_ADDR* addr, OI_HCI_CONNECTION** link) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    *link = addr ? OI_HCI_AclConnectionFromAddr(addr) : NULL;
    return *link ? OI_OK : OI_DEVMGR_NO_CONNECTION;
}

void writeLstoCb(OI_STATUS status, OI_HCI_CONNECTION*) {
    if (status != OI_OK) DEVMGR_LOG_ERROR(status, "Failed to write LinkTO %!", status);
}

}  // namespace

OI_STATUS OI_DEVMGR_EnterSniff(const BD_ADDR* addr, OI_UINT16 maxInterval, OI_UINT16 minInterval,
                               OI_UINT16 attempt, OI_UINT16 timeout) {
    OI_HCI_CONNECTION* link;
    OI_STATUS s = linkFor(addr, &link);
    return s == OI_OK ? enterSniff(link, SniffParams{maxInterval, minInterval, attempt, timeout}) : s;
}

OI_STATUS OI_DEVMGR_SetAutoSniff(const BD_ADDR* addr, OI_UINT16 idleSeconds, OI_UINT16 maxInterval,
                                 OI_UINT16 minInterval, OI_UINT16 attempt, OI_UINT16 timeout) {
    OI_HCI_CONNECTION* link;
    OI_STATUS s = linkFor(addr, &link);
    if (s != OI_OK) return s;
    if (link->acl.linkTimer2) return OI_STATUS_ALREADY_REGISTERED;
    SniffParams p{maxInterval, minInterval, attempt, timeout};
    s = checkSniff(link, &p);
    return s == OI_OK ? armAutoSniff(AutoSniffArg{link, idleSeconds, p}) : s;
}

OI_STATUS OI_DEVMGR_CancelAutoSniff(const BD_ADDR* addr) {
    OI_HCI_CONNECTION* link;
    OI_STATUS s = linkFor(addr, &link);
    return s == OI_OK ? cancelAutoSniff(link) : s;
}

OI_STATUS OI_DEVMGR_ExitSniffMode(const BD_ADDR* addr) {
    OI_HCI_CONNECTION* link;
    OI_STATUS s = linkFor(addr, &link);
    return s == OI_OK ? exitSniff(link) : s;
}

OI_STATUS OI_DEVMGR_SetPowerSavingPolicy(const BD_ADDR* addr, const OI_HCI_POWER_POLICY* policy) {
    OI_HCI_CONNECTION* link = NULL;
    OI_STATUS s = linkFor(addr, &link);
    if (s == OI_OK) {
        s = OI_DEVMGR_RegisterModeChangeCallback(policyModeChangeCb, 0);
        if (s == OI_DEVMGR_DUPLICATE_EVENT_CALLBACK) s = OI_OK;
    }
    if (s == OI_OK) {
        link->acl.powerPolicy = policy ? *policy : OI_HCI_POWER_POLICY{};
        s = applyPolicy(link, true);
    }
    if (s != OI_OK) {
        DEVMGR_LOG_ERROR(s, "Could not apply power-saving policy for handle 0x%x: %!",
                         link ? link->lmHandle : 0, s);
    }
    return s;
}

OI_BOOL OI_DEVMGR_SniffIdleLinksNow(void) {
    OI_BOOL none = TRUE;
    for (OI_HCI_CONNECTION* c = NULL; OI_HCI_NextAclConnection(&c);) {
        if (!c->acl.linkTimer2 || inSniff(c)) continue;
        none = FALSE;
        cancelAutoSniff(c);
        sendSniff(c, policySniff(c));
    }
    return none;
}

OI_STATUS OI_DEVMGR_SetLinkSupervisionTimeout(const BD_ADDR* addr, OI_UINT16 milliseconds) {
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    OI_HCI_CONNECTION* link;
    OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(addr, &link);
    if (s != OI_OK) return s;
    link->acl.minSupervisionTimeout = (OI_UINT16)OI_MIN((OI_UINT32)milliseconds * 8 / 5, 0xFFFFu);
    return OI_OK;
}

OI_STATUS OI_DEVMGR_WriteLinkSupervisionTimeout(OI_HCI_CONNECTION* link, OI_UINT16 slots) {
    if (!OI_HCI_IsAclConnection(link)) return OI_DEVMGR_NO_CONNECTION;
    const OI_UINT16 wanted = devmgr.shuttingDown ? 800 : slots;
    const OI_UINT16 value = OI_MAX(link->acl.minSupervisionTimeout, wanted);
    link->acl.supervisionTimeout = value;
    if (link->acl.role != 0) return OI_OK;
    OI_STATUS s =
        OI_HCI_SendCommand(OI_HCI_CMD_WRITE_LINK_SUPERVISION_TIMEOUT, writeLstoCb, &link->lmHandle, value);
    if (s != OI_OK) DEVMGR_LOG_ERROR(s, "OI_HCICMD_WriteLinkSupervisionTimeout failed %!", s);
    return s;
}

OI_STATUS OI_HCIEventHandler_ModeChange(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT8 mode,
                                        OI_UINT16 interval) {
    if (!OI_HCI_IsAclConnection(link)) {
        DEVMGR_LOG_ERROR(OI_STATUS_NONE, "OI_HCIEventHandler_ModeChange Bad Handle: %x",
                         link ? link->lmHandle : 0);
        return OI_OK;
    }
    if (status != OI_OK) {
        link->acl.mode &= (OI_UINT8)~OI_HCI_MODE_CHANGE_PENDING;
    } else {
        link->acl.modeInterval = interval;
        link->acl.mode = mode;
        if (mode == 0) {
            auto sco = OI_DEVMGR_Neighbours()->scoModeChanged;
            if (sco) sco(link);
        }
    }
    if (devmgr.modeChangeHook) devmgr.modeChangeHook(status, link, mode, interval);
    const BD_ADDR addr = link->acl.bdAddr;
    devmgrWalkList(OI_DEVMGR_LIST_MODE_CHANGE, [&](void* cb, OI_UINT32 context) {
        reinterpret_cast<OI_DEVMGR_MODE_CHANGE_CB>(cb)(status, &addr, mode, interval, context);
    });
    return OI_OK;
}
