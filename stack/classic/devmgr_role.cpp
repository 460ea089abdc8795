// Role policy ("Gentle Master"): links the device masters lose their role-switch permission,
// links where it is slave are asked to switch, one at a time; a link that stays slave asks
// for a short poll interval. Also role switches with their encryption pause, the Role Change
// event, and link-policy enforcement for the policy manager.

#include "stack/classic/devmgr_eir.h"
#include "stack/classic/devmgr_internal.h"
#include "stack/hci/hci_cmd.h"
#include "stack/runtime/osport.h"

namespace {

// Moves links to the wanted role and writes their policy, with the state of each operation hung on
// the link itself: a RoleOp during a switch, a PolicyRequest during an enforcement,
// switchAfterUnsniff while a switch waits for a mode change. Both the gentle-master walk and the
// enforcement go through startRoleSwitch with their own callback. The Role Change and encryption
// events then carry the RoleOp from step to step until endRoleOp answers. The walk starts one
// switch, and that switch's callback resumes the walk behind the same link. When a link goes down,
// devmgrRoleLinkDown answers what is still open on it.
enum : OI_UINT8 {
    // Switch Role went out with encryption left as it was; the Role Change event ends the
    // operation.
    STEP_SWITCH = 0,
    // Waits for encryption to go off; no Switch Role has been sent yet.
    STEP_ENCRYPTION_OFF = 1,
    // Switch Role went out on the unencrypted link; its outcome leads to STEP_ENCRYPTION_ON, not
    // straight to the answer.
    STEP_SWITCH_UNENCRYPTED = 2,
    // The switch is over either way, and the operation waits for encryption to come back.
    STEP_ENCRYPTION_ON = 3,
};

// switchAfterUnsniff: 1 waits for the Exit Sniff it sent; 2 waits for a mode change that was
// already pending when the switch was asked for.
enum : OI_UINT8 { WAIT_UNSNIFF = 1, WAIT_PENDING_MODE = 2 };

// Allocated by switchNow and owned by link->acl.roleOp from the moment the first command was
// accepted until endRoleOp frees it.
struct RoleOp {
    OI_UINT8 step;
    OI_UINT8 wantedRole;
    OI_DEVMGR_ROLE_SWITCH_CB callback;
    // The switch's own outcome, answered once encryption is back on.
    OI_STATUS switchStatus;
};

// Travels by value in the dispatcher argument while it waits for the link, then lives on the heap
// as link->acl.policyRequest until endEnforcement frees it. It names the device by address, not by
// link pointer, because the link may go away between two dispatcher runs.
struct PolicyRequest {
    OI_DEVMGR_ENFORCE_CB callback;
    // Just bits 1 and 2 are taken from here; bit 0, the role-switch permission, follows from
    // requireMaster and the link's present policy.
    OI_UINT16 policyBits;
    OI_UINT8 requireMaster;
    OI_UINT32 context;
    BD_ADDR addr;
    OI_UINT64 deadlineMs;
};

// Serves both as the latency asked for and as the limit up to which a granted latency is accepted:
// 20 ms.
const OI_UINT32 kQosLatencyUs = 20000;

// LE links count too, so a lone ACL link beside one LE link is not a single link.
OI_UINT8 linkCount() {
    return (OI_UINT8)(OI_HCI_NumAclConnections() + OI_HCI_NumLeConnections());
}

OI_UINT64 nowMs() {
    OI_TIME t;
    OI_Time_Now(&t);
    return devmgrTimeMs(t);
}

RoleOp* roleOp(const OI_HCI_CONNECTION* link) {
    return static_cast<RoleOp*>(link->acl.roleOp);
}

// There is no completion callback: callers store the value in linkPolicy themselves and learn just
// whether the command could be sent.
OI_STATUS writePolicy(OI_HCI_CONNECTION* link, OI_UINT16 policy) {
    return OI_HCI_SendCommand(OI_HCI_CMD_WRITE_LINK_POLICY_SETTINGS, nullptr, &link->lmHandle, policy);
}

// OI_OK means that the command is on its way; the result comes in through
// OI_DEVMGR_EncryptionChanged.
OI_STATUS setEncryption(OI_HCI_CONNECTION* link, OI_UINT8 on) {
    return OI_HCI_SendEventCommand(OI_HCI_CMD_SET_CONNECTION_ENCRYPTION, &link->lmHandle, on);
}

OI_STATUS sendSwitch(OI_HCI_CONNECTION* link, OI_UINT8 role) {
    return OI_HCI_SendEventCommand(OI_HCI_CMD_SWITCH_ROLE, &link->acl.bdAddr, role);
}

// The one way out of a running switch. The operation is taken off the link and freed, and the
// state restored, before the callback runs, because callbacks go on working with the link:
// enforcePolicyRsCb moves it to ENFORCING_POLICY, for example.
void endRoleOp(OI_HCI_CONNECTION* link, OI_STATUS status) {
    RoleOp* op = roleOp(link);
    if (!op) return;
    link->acl.roleOp = NULL;
    OI_DEVMGR_ROLE_SWITCH_CB cb = op->callback;
    OI_Free(op);
    // A link that is already disconnecting or disconnected keeps that state; putting it back to
    // CONNECTED would bring it back to life for the checks on state.
    if (link->acl.state == OI_HCI_SETTING_ROLE) {
        link->acl.state = OI_HCI_CONNECTED;
    } else if (link->acl.state != OI_HCI_DISC_IN_PROGRESS && link->acl.state != OI_HCI_DISCONNECTED) {
        DEVMGR_LOG("Connection Handle state inconsistent: %s", OI_HCI_AclStateText(link->acl.state));
        OI_AssertCapture();
    }
    // The callback gets a pointer to this copy, so the address does not depend on the link's
    // lifetime.
    const BD_ADDR addr = link->acl.bdAddr;
    if (cb) cb(status, &addr, link->acl.role);
}

// Encryption went off for the switch: it comes back on whatever became of the switch, and the
// caller hears the switch's outcome after that. A link that cannot be encrypted again is not
// left up unencrypted.
void reencryptAfterSwitch(OI_HCI_CONNECTION* link, OI_STATUS switchStatus) {
    RoleOp* op = roleOp(link);
    op->step = STEP_ENCRYPTION_ON;
    op->switchStatus = switchStatus;
    OI_STATUS s = setEncryption(link, 1);
    // From here the operation waits in STEP_ENCRYPTION_ON, and the encryption event answers it.
    if (s == OI_OK) return;
    DEVMGR_LOG_ERROR(s, "OI_HCICMD_SetConnectionEncryption failed %!, forcing disconnect", s);
    const BD_ADDR a = link->acl.bdAddr;
    // The caller is answered with the encryption error first; by the time the link comes down
    // there is no role operation left to answer a second time.
    endRoleOp(link, s);
    ForceDisconnect(&a, DEVMGR_REASON_PAIRING_NOT_ALLOWED);
}

// OI_DEVMGR_SwitchRole: the link is CONNECTED and has no role operation.
OI_STATUS switchNow(OI_DEVMGR_ROLE_SWITCH_CB callback, OI_HCI_CONNECTION* link, OI_UINT8 wanted) {
    // On an error return the callback has not been called and nothing is left on the link, so the
    // caller must report the failure itself.
    if (link->acl.state != OI_HCI_CONNECTED || link->acl.roleOp) {
        OI_AssertCapture();
        return OI_STATUS_INTERNAL_ERROR;
    }
    if (link->acl.role == wanted) OI_AssertCapture();
    RoleOp* op = (RoleOp*)OI_Calloc(sizeof(RoleOp));
    if (!op) {
        DEVMGR_LOG_ERROR(OI_STATUS_OUT_OF_MEMORY, "OI_Malloc failed %!", OI_STATUS_OUT_OF_MEMORY);
        return OI_STATUS_OUT_OF_MEMORY;
    }
    op->wantedRole = wanted;
    op->callback = callback;
    // Encryption may stay on during the switch when the configuration does not ask for the legacy
    // way and both sides can pause encryption. Bit 2 of feature byte 5 is LMP feature 42, the
    // peer's half of that.
    const bool pauseSupported = devmgrConfig()->legacyRoleSwitch == 0 &&
                                ((link->acl.remoteFeatures[5] >> 2) & 1) &&
                                OI_DEVMGR_LocalSupportsPauseEncryption();
    OI_STATUS s;
    // An encrypted link without pause support takes the long way: encryption off, switch,
    // encryption on. An unencrypted link sends the switch at once whatever the features say.
    if (link->acl.encryption == 0 || pauseSupported) {
        op->step = STEP_SWITCH;
        s = sendSwitch(link, wanted);
        if (s != OI_OK) DEVMGR_LOG_ERROR(s, "OI_HCICMD_SwitchRole failed %!", s);
    } else {
        op->step = STEP_ENCRYPTION_OFF;
        s = setEncryption(link, 0);
        if (s != OI_OK) DEVMGR_LOG_ERROR(s, "OI_HCICMD_SetConnectionEncryption failed %!", s);
    }
    if (s != OI_OK) {
        OI_Free(op);
        return s;
    }
    // Attached after the send succeeded. Both event handlers act on the operation only when it is
    // present and the state is SETTING_ROLE, so the two are set together.
    link->acl.roleOp = op;
    link->acl.state = OI_HCI_SETTING_ROLE;
    return OI_OK;
}

// Answers a switch that was still waiting for a mode change and so has no RoleOp. The waiting
// fields are cleared before the callback, which may then ask for another switch.
void answerDeferredSwitch(OI_HCI_CONNECTION* link, OI_STATUS status) {
    auto cb = reinterpret_cast<OI_DEVMGR_ROLE_SWITCH_CB>(link->acl.switchCallback);
    link->acl.switchAfterUnsniff = 0;
    link->acl.switchCallback = NULL;
    const BD_ADDR addr = link->acl.bdAddr;
    if (cb) cb(status, &addr, link->acl.role);
}

// Mode-change callback that startRoleSwitch registers once for the whole module. It finishes the
// wait of a deferred switch: on an active link it starts the switch, on an error it answers the
// caller with that error.
void roleChangeCb(OI_STATUS status, const BD_ADDR* addr, OI_UINT8 mode, OI_UINT16, OI_UINT32) {
    if (!addr) {
        DEVMGR_LOG("roleChangeCb : NULL address");
        return;
    }
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(addr);
    if (!link) {
        DEVMGR_LOG("roleChangeCb : The connection is gone.");
        return;
    }
    const OI_UINT8 waiting = link->acl.switchAfterUnsniff;
    // Mode changes of links with no deferred switch end here.
    if (!waiting) return;
    if (status != OI_OK) {
        DEVMGR_LOG_ERROR(status, "roleChangeCb : Cound not change mode : %!", status);
        answerDeferredSwitch(link, status);
        return;
    }
    // The low seven bits hold the mode: 0 is active, 2 is sniff. A switch is started from active
    // mode.
    if ((mode & 0x7F) != 0) {
        if (waiting == WAIT_PENDING_MODE && (mode & 0x7F) == 2) {
            // The change that was pending put the link in sniff: take it out, then switch.
            link->acl.switchAfterUnsniff = WAIT_UNSNIFF;
            // The wait continues as WAIT_UNSNIFF, so a second report of sniff does not ask for
            // another exit.
            OI_STATUS s = OI_DEVMGR_ExitSniffMode(addr);
            if (s != OI_OK) answerDeferredSwitch(link, s);
            return;
        }
        DEVMGR_LOG("roleChangeCb : why didn't we unsniff ? We want to change role !");
        answerDeferredSwitch(link, OI_OK);
        return;
    }
    auto cb = reinterpret_cast<OI_DEVMGR_ROLE_SWITCH_CB>(link->acl.switchCallback);
    // Cleared before switchNow, since the wait is over; switchWantedRole stays in place and is
    // still read below.
    link->acl.switchAfterUnsniff = 0;
    link->acl.switchCallback = NULL;
    OI_STATUS s = switchNow(cb, link, link->acl.switchWantedRole);
    // switchNow does not call the callback when it fails, and startRoleSwitch has long returned
    // OI_OK, so the error is delivered here.
    if (s != OI_OK && cb) cb(s, addr, link->acl.role);
}

// Goes through the ACL links behind the given one until a switch to master has been started or
// deferred, and returns true then. Links that CheckLinkRole skips or fails on are passed over.
// NULL, or a link that is no longer in the list, starts from the front.
bool walkAfter(OI_HCI_CONNECTION* after) {
    OI_HCI_CONNECTION* c = after;
    if (c && !OI_HCI_IsAclConnection(c)) c = NULL;
    while (OI_HCI_NextAclConnection(&c)) {
        if (OI_DEVMGR_CheckLinkRole(c) == OI_OK) return true;
    }
    return false;
}

// Judges the latency granted to a link that stayed slave and asks again when it is too long. With
// 30000 us granted each time, qosRetries goes 0, 1, 2, 3: three more requests follow the first
// one, and the fourth answer ends the attempts.
void qosSetupCompleteCB(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT8 flags, OI_UINT8 serviceType,
                        OI_UINT32 tokenRate, OI_UINT32 peakBandwidth, OI_UINT32 latency,
                        OI_UINT32 delayVariation) {
    // The link may have been released while the request was out, so it is looked up before its
    // fields are read.
    if (!OI_HCI_IsAclConnection(link)) {
        DEVMGR_LOG("qosSetupCompleteCB connection was released, exiting");
        return;
    }
    DEVMGR_LOG(
        "_qosSetupCompleteCB: status %!, role %s, lmhandle 0x%x, retries %d, flags 0x%x, serviceType 0x%x, "
        "tokenRate 0x%x, peakBandwidth 0x%x, latency 0x%x, delayVariation 0x%x",
        status, link->acl.role == 0 ? "master" : "slave", link->lmHandle, link->acl.qosRetries, flags,
        serviceType, tokenRate, peakBandwidth, latency, delayVariation);
    if (status != OI_OK || link->acl.role != 1) return;
    if (latency <= kQosLatencyUs) {
        link->acl.qosRetries = 0;
    } else if (link->acl.qosRetries <= 2) {
        ++link->acl.qosRetries;
        OI_DEVMGR_QosSetup(link, 0, 0, 11200, 0, kQosLatencyUs, 0);
    } else {
        DEVMGR_LOG("QOS setup retry limited exceeded");
    }
}

// Callback of each switch the walk starts. The status is ignored because the link's role tells the
// result: 1 means that the device is still slave and asks for a short latency, otherwise it is
// master and the peer's switch permission is reviewed. Then the walk moves on.
void gentlyMasterRsCb(OI_STATUS, const BD_ADDR* addr, OI_UINT8) {
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(addr);
    if (!link) {
        DEVMGR_LOG_ERROR(OI_STATUS_INTERNAL_ERROR, "gentlyMasterRsCb Orphaned!  %!",
                         OI_STATUS_INTERNAL_ERROR);
        devmgr.masterOnlyDone = 1;
        return;
    }
    if (link->acl.role == 1) {
        // Remembers that the link stayed slave; CheckLinkRole then tries it again only under
        // narrower conditions.
        link->acl.qosRequested = 1;
        OI_STATUS s = OI_HCIAPI_RegisterQosCallback(qosSetupCompleteCB, NULL);
        if (s != OI_OK) {
            DEVMGR_LOG_ERROR(s, "OI_HCIAPI_RegisterQosCallback failed with %!", s);
        } else {
            link->acl.qosRetries = 0;
            OI_DEVMGR_QosSetup(link, 0, 0, 11200, 0, kQosLatencyUs, 0);
        }
    } else {
        link->acl.qosRequested = 0;
        // The permission survives on a link with acceptSwitchSingleLink while it is the single
        // link of both kinds. Otherwise bit 0 goes: 0x0007 becomes 0x0006 and is written, while
        // 0x0006 needs no write.
        if (!(link->acl.acceptSwitchSingleLink && linkCount() < 2) && (link->acl.linkPolicy & 1)) {
            link->acl.linkPolicy &= (OI_UINT16)~1u;
            OI_STATUS s = writePolicy(link, link->acl.linkPolicy);
            if (s != OI_OK) DEVMGR_LOG_ERROR(s, "Could not write link settings to Master only %!", s);
        }
    }
    if (link->acl.refs == 0) {
        OI_STATUS s = OI_DevMgr_aclActivity(link);
        if (s != OI_OK) DEVMGR_LOG_ERROR(s, "OI_DevMgr_aclActivity failed with %!", s);
    }
    // The next switch starts here, after the previous one has been answered; this keeps the walk
    // to one switch at a time.
    if (!walkAfter(link)) devmgr.masterOnlyDone = 1;
}

// ---- Enforcement ---------------------------------------------------------------------

void endEnforcement(OI_HCI_CONNECTION* link, OI_STATUS status) {
    PolicyRequest* req = static_cast<PolicyRequest*>(link->acl.policyRequest);
    // Makes a second call harmless, which devmgrRoleLinkDown relies on when a switch callback may
    // already have ended the request.
    if (!req) return;
    link->acl.policyRequest = NULL;
    const OI_UINT8 state = link->acl.state;
    // The state is ENFORCING_POLICY once the policy write was reached. When the role switch before
    // it failed, endRoleOp has already put the link back to CONNECTED.
    if (state == OI_HCI_ENFORCING_POLICY) {
        link->acl.state = OI_HCI_CONNECTED;
    } else if (state != OI_HCI_CONNECTED && state != OI_HCI_DISC_IN_PROGRESS &&
               state != OI_HCI_DISCONNECTED) {
        DEVMGR_LOG("Connection Handle state inconsistent: %s", OI_HCI_AclStateText(state));
        OI_AssertCapture();
    }
    // Copied and freed before the callback, so nothing of this request is in use while the
    // callback runs.
    const PolicyRequest r = *req;
    OI_Free(req);
    if (r.callback) r.callback(status, &r.addr, r.context);
}

void enforcementWriteLinkPolicyCb(OI_STATUS status, OI_HCI_CONNECTION* link) {
    if (!OI_HCI_IsAclConnection(link)) {
        DEVMGR_LOG_ERROR(status, "enforcementWriteLinkPolicyCb orphaned!  %!", status);
        return;
    }
    if (status != OI_OK) {
        DEVMGR_LOG_ERROR(status, "enforcementWriteLinkPolicyCb failed %!", status);
        // Marks the controller's policy as not known. An enforced policy is at most 0x0007, so the
        // next enforcement cannot compare equal and will write again.
        link->acl.linkPolicy = 0xFFFF;
    }
    endEnforcement(link, status);
}

// Last stage of an enforcement; policyRequest must be set. It answers at once when nothing has to
// be written or the send fails, otherwise enforcementWriteLinkPolicyCb answers.
void writeEnforcedPolicy(OI_HCI_CONNECTION* link) {
    const PolicyRequest* req = static_cast<PolicyRequest*>(link->acl.policyRequest);
    link->acl.state = OI_HCI_ENFORCING_POLICY;
    // Hold and sniff (0x0006) come from the request. Bit 0 is kept as it is unless the device must
    // be master: policyBits 0x000F on a link with 0x0005 gives 0x0007, and with requireMaster
    // 0x0006.
    const OI_UINT16 policy =
        (OI_UINT16)((req->policyBits & 0x0006) | (req->requireMaster ? 0 : (link->acl.linkPolicy & 1)));
    if (policy == link->acl.linkPolicy) {
        endEnforcement(link, OI_OK);
        return;
    }
    link->acl.linkPolicy = policy;
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_WRITE_LINK_POLICY_SETTINGS, enforcementWriteLinkPolicyCb,
                                     &link->lmHandle, policy);
    if (s == OI_HCI_UNSUPPORTED_COMMAND) {
        // A controller that cannot take a link's policy keeps its own: nothing to enforce here.
        link->acl.linkPolicy = 0xFFFF;
        DEVMGR_LOG("Write Link Policy Settings skipped for %:: not in the controller's Supported Commands",
                   &link->acl.bdAddr);
        endEnforcement(link, OI_OK);
        return;
    }
    if (s != OI_OK) {
        link->acl.linkPolicy = 0xFFFF;
        DEVMGR_LOG_ERROR(s, "OI_HCICMD_WriteLinkPolicySettings failed %!", s);
        endEnforcement(link, s);
    }
}

// Continues an enforcement once its role switch has been answered. The request stayed on the link
// during the switch; a failed switch ends it without a policy write.
void enforcePolicyRsCb(OI_STATUS status, const BD_ADDR* addr, OI_UINT8) {
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(addr);
    // If the link can no longer be looked up while it is being torn down, devmgrRoleLinkDown ends
    // the request itself right after this callback.
    if (!link) {
        DEVMGR_LOG_ERROR(OI_STATUS_INTERNAL_ERROR, "enforcePolicyRsCb Orphaned!  %!",
                         OI_STATUS_INTERNAL_ERROR);
        return;
    }
    if (status != OI_OK) {
        endEnforcement(link, status);
        return;
    }
    writeEnforcedPolicy(link);
}

// Runs from the dispatcher and registers itself again until the link is free or the deadline has
// passed. OI_DEVMGR_EnforceLinkPolicy has already returned OI_OK, so each failure here has to go
// to the callback. The state alone does not show a busy link: a switch waiting for a mode change
// leaves it CONNECTED, hence the tests of policyRequest and switchAfterUnsniff.
void deferredEnforceLinkPolicy(OI_DISPATCH_ARG* arg) {
    const PolicyRequest r = Dispatch_GetArg(arg, PolicyRequest);
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(&r.addr);
    if (!link) {
        DEVMGR_LOG_ERROR(OI_DEVMGR_NO_CONNECTION, "deferredEnforceLinkPolicy orphaned %!",
                         OI_DEVMGR_NO_CONNECTION);
        r.callback(OI_DEVMGR_NO_CONNECTION, &r.addr, r.context);
        return;
    }
    // Another enforcement or role switch of the link runs: wait for it.
    if (link->acl.state != OI_HCI_CONNECTED || link->acl.policyRequest || link->acl.switchAfterUnsniff) {
        if (nowMs() >= r.deadlineMs) {
            DEVMGR_LOG_ERROR(OI_BUSY_FAIL, "Enforce policy on %: deferral timed out, giving up", &r.addr);
            r.callback(OI_BUSY_FAIL, &r.addr, r.context);
            return;
        }
        OI_STATUS s = OI_Dispatch_RegisterTimedFunc(deferredEnforceLinkPolicy, arg, 1, NULL);
        if (s != OI_OK) r.callback(s, &r.addr, r.context);
        return;
    }
    PolicyRequest* req = (PolicyRequest*)OI_Malloc(sizeof(PolicyRequest));
    if (!req) {
        DEVMGR_LOG_ERROR(OI_STATUS_OUT_OF_MEMORY, "OI_Malloc failed %!", OI_STATUS_OUT_OF_MEMORY);
        r.callback(OI_STATUS_OUT_OF_MEMORY, &r.addr, r.context);
        return;
    }
    *req = r;
    // Set before the switch starts, since enforcePolicyRsCb finds the request through the link and
    // other enforcements wait while it is there.
    link->acl.policyRequest = req;
    if (r.requireMaster && link->acl.role != 0) {
        OI_STATUS s = startRoleSwitch(enforcePolicyRsCb, link, 0);
        // A switch that did not start will not call enforcePolicyRsCb, so the request is taken
        // back and answered by hand.
        if (s != OI_OK) {
            DEVMGR_LOG_ERROR(s, "startRoleSwitch failed %!", s);
            link->acl.policyRequest = NULL;
            OI_Free(req);
            r.callback(s, &r.addr, r.context);
        }
        return;
    }
    writeEnforcedPolicy(link);
}

// Turns encryption back on after it went off outside a role switch, unless it has come back by
// itself in the meantime.
void reencryptCb(OI_DISPATCH_ARG* arg) {
    OI_HCI_CONNECTION* link = Dispatch_GetArg(arg, OI_HCI_CONNECTION*);
    if (!OI_HCI_IsAclConnection(link)) return;
    // The timer has fired, so its handle is dropped; devmgrRoleLinkDown would otherwise cancel a
    // function that already ran.
    link->acl.reencryptTimer = 0;
    if (link->acl.encryption != 0) return;
    if (setEncryption(link, 1) != OI_OK)
        DEVMGR_LOG_ERROR(OI_STATUS_NONE, "Could not re-enable encryption on the link.");
}

void gentleMasterCb(OI_DISPATCH_ARG* arg) {
    OI_DEVMGR_MakeLinksMasterOnly(Dispatch_GetArg(arg, OI_UINT8));
}

}  // namespace

// Common entry for switches. OI_OK promises a later callback, possibly after a mode change; an
// error means that the callback will not come. Parked links are refused, links in sniff or with a
// mode change under way are deferred, others go to switchNow.
OI_STATUS startRoleSwitch(OI_DEVMGR_ROLE_SWITCH_CB callback, OI_HCI_CONNECTION* link, OI_UINT8 wantedRole) {
    // Checked before anything is done for the switch: a controller without it would otherwise
    // have the link's encryption turned off (or sniff left) for a command it cannot take.
    if (!OI_HCI_IsCommandSupported(OI_HCI_CMD_SWITCH_ROLE)) return OI_HCI_UNSUPPORTED_COMMAND;
    const bool pending = (link->acl.mode & OI_HCI_MODE_CHANGE_PENDING) != 0;
    const OI_UINT8 mode = link->acl.mode & 0x7F;
    if (mode == 3) return OI_STATUS_INVALID_PARAMETERS;  // park
    if (mode == 2 || pending) {
        // The link has room for one deferred callback and role, so a second request is turned away
        // instead of replacing the first.
        if (link->acl.switchAfterUnsniff) return OI_DEVMGR_BUSY;
        OI_STATUS s = OI_DEVMGR_RegisterModeChangeCallback(roleChangeCb, 0);
        // A duplicate registration is fine: an earlier deferred switch has installed the same
        // callback.
        if (s != OI_OK && s != OI_DEVMGR_DUPLICATE_EVENT_CALLBACK) return s;
        link->acl.switchCallback = (void*)callback;
        link->acl.switchWantedRole = wantedRole;
        if (pending) {
            // The switch waits for the mode change under way, and is answered after it.
            link->acl.switchAfterUnsniff = WAIT_PENDING_MODE;
            return OI_OK;
        }
        // Set before the request, so that roleChangeCb recognises the mode change when it arrives.
        link->acl.switchAfterUnsniff = WAIT_UNSNIFF;
        s = OI_DEVMGR_ExitSniffMode(&link->acl.bdAddr);
        if (s != OI_OK) {
            link->acl.switchAfterUnsniff = 0;
            link->acl.switchCallback = NULL;
        }
        return s;
    }
    return switchNow(callback, link, wantedRole);
}

// Tries to make the device master of this link. OI_OK means that a switch was started or deferred
// and gentlyMasterRsCb will follow; another value tells walkAfter to take the next link.
OI_STATUS OI_DEVMGR_CheckLinkRole(OI_HCI_CONNECTION* link) {
    const OI_HCI_ACL_LINK& a = link->acl;
    // The role is not known yet. The flag notes that the check is owed, and
    // devmgrRoleCheckDeferred clears it and repeats the check.
    if (a.state == OI_HCI_POST_CONNECT_BUSY && a.role == OI_HCI_ROLE_UNKNOWN && !a.rolePolicyExempt) {
        link->acl.roleCheckPending = 1;
        return OI_DEVMGR_GENTLY_MASTER_SKIP_CONN;
    }
    if (a.state != OI_HCI_CONNECTED || a.rolePolicyExempt || a.role != 1)
        return OI_DEVMGR_GENTLY_MASTER_SKIP_CONN;
    auto pairing = OI_DEVMGR_Neighbours()->secmgrIsPairingWith;
    if (pairing && pairing(&a.bdAddr)) {
        // The pairing is not disturbed; the flag records that this link still waits for its turn.
        link->acl.gentleMasterWaiting = 1;
        return OI_DEVMGR_GENTLY_MASTER_SKIP_CONN;
    }
    // A role switch is not possible while a SCO link to the same device exists.
    if (OI_HCI_ScoConnectionFromAddr(&a.bdAddr)) return OI_DEVMGR_GENTLY_MASTER_SKIP_CONN;
    if (a.pendingWork) {
        link->acl.roleSwitchHeldByVendor = 1;
        return OI_DEVMGR_GENTLY_MASTER_SKIP_CONN;
    }
    if (a.noSwitchSingleLink && OI_HCI_NumAclConnections() == 1 && OI_HCI_NumLeConnections() == 0) {
        return OI_DEVMGR_GENTLY_MASTER_SKIP_CONN;
    }
    // The link stayed slave after an earlier attempt. Another one is left out while SCO links or
    // busy ACL links exist, or when this is the single link.
    if (a.qosRequested &&
        (OI_HCI_NumScoConnections() > 0 || OI_HCI_NumBusyAclConnections() > 0 || linkCount() == 1)) {
        return OI_DEVMGR_GENTLY_MASTER_SKIP_CONN;
    }
    if (a.refs == 0) {
        OI_STATUS s = OI_DevMgr_aclActivity(link);
        if (s != OI_OK) DEVMGR_LOG_ERROR(s, "OI_DevMgr_aclActivity failed with %!", s);
    }
    OI_STATUS s = startRoleSwitch(gentlyMasterRsCb, link, 0);
    if (s != OI_OK) DEVMGR_LOG_ERROR(s, "startRoleSwitch failed %!", s);
    return s;
}

// Reviews the switch permission of links the device masters, then starts the walk over those where
// it is slave. Reason 0 gives threshold 0, which a listed link already exceeds, so
// acceptSwitchSingleLink has no effect; other reasons let a single such link keep or regain bit 0.
void OI_DEVMGR_MakeLinksMasterOnly(OI_UINT8 reason) {
    const OI_UINT8 threshold = reason == 0 ? 0 : 1;
    for (OI_HCI_CONNECTION* c = NULL; OI_HCI_NextAclConnection(&c);) {
        if (c->acl.state != OI_HCI_CONNECTED || c->acl.role != 0) continue;
        OI_UINT16 policy = c->acl.linkPolicy;
        if (c->acl.acceptSwitchSingleLink && linkCount() <= threshold) {
            policy |= 1;
        } else {
            policy &= (OI_UINT16)~1u;
        }
        if (policy == c->acl.linkPolicy) continue;
        c->acl.linkPolicy = policy;
        OI_STATUS s = writePolicy(c, policy);
        if (s != OI_OK) DEVMGR_LOG_ERROR(s, "Could not write link settings to Master only %!", s);
    }
    // With gentleMasterNoSwitch set, the permissions above are still adjusted but no switch is
    // asked for.
    const bool noSwitch = devmgrConfig()->gentleMasterNoSwitch != 0;
    const bool started = !noSwitch && walkAfter(NULL);
    devmgr.masterOnlyDone = started ? 0 : 1;
}

// Ends in a fixed order what is open on a lost link. The timer goes first because its argument is
// the bare link pointer. The switch is answered before the enforcement, since its callback may be
// enforcePolicyRsCb, which ends the request itself; the last test catches a request that is still
// there.
void devmgrRoleLinkDown(OI_HCI_CONNECTION* link) {
    if (link->acl.reencryptTimer) {
        OI_Dispatch_CancelFunc(link->acl.reencryptTimer);
        link->acl.reencryptTimer = 0;
    }
    if (link->acl.roleOp) endRoleOp(link, OI_DEVMGR_NO_CONNECTION);
    if (link->acl.switchAfterUnsniff) answerDeferredSwitch(link, OI_DEVMGR_NO_CONNECTION);
    if (link->acl.policyRequest) endEnforcement(link, OI_DEVMGR_NO_CONNECTION);
}

void devmgrRolePolicyAfterDisconnect(void) {
    // Reason 1 lets the permission return: when the count has dropped to 1, a mastered link with
    // acceptSwitchSingleLink goes from 0x0006 to 0x0007.
    OI_DEVMGR_MakeLinksMasterOnly(1);
}

void devmgrRoleCheckDeferred(OI_HCI_CONNECTION* link) {
    // Cleared first, because the check sets it again if the role is still unknown.
    link->acl.roleCheckPending = 0;
    OI_DEVMGR_CheckLinkRole(link);
}

// Checks the arguments and leaves the work to the dispatcher, so the callback does not run inside
// this call. An error return means that it will not be called.
OI_STATUS OI_DEVMGR_EnforceLinkPolicy(OI_DEVMGR_ENFORCE_CB callback, const BD_ADDR* addr,
                                      OI_BOOL requireMaster, OI_UINT16 policyBits, OI_UINT32 context) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    if (!callback || !addr) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(addr);
    if (!link) return OI_DEVMGR_NO_CONNECTION;
    // The supervision timeout counts slots of 0.625 ms, 1600 to the second, rounded up here. 20000
    // slots are 12.5 s and give a deadline of 13 s; 0 falls back to the minimum of 2 s.
    const OI_UINT64 lstoSeconds = ((OI_UINT64)link->acl.supervisionTimeout + 1599) / 1600;
    PolicyRequest r{callback, policyBits, (OI_UINT8)(requireMaster ? 1 : 0),
                    context,  *addr,      nowMs() + OI_MAX((OI_UINT64)2, lstoSeconds) * 1000};
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, r);
    return OI_Dispatch_RegisterFunc(deferredEnforceLinkPolicy, &arg, NULL);
}

void OI_DEVMGR_SetMasterPreferred(OI_BOOL flag) {
    // A walk starts just on the change from off to on; clearing the flag leaves the roles as they
    // are.
    const bool start = !devmgr.masterPreferred && flag;
    devmgr.masterPreferred = flag ? 1 : 0;
    if (start) walkAfter(NULL);
}

OI_STATUS OI_DEVMGR_SetRolePolicyExempt(const BD_ADDR* addr, OI_BOOL flag) {
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    OI_HCI_CONNECTION* link;
    OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(addr, &link);
    if (s == OI_OK) link->acl.rolePolicyExempt = flag ? 1 : 0;
    return s;
}

// Sets the same flag as the exemption. CheckLinkRole looks at it but startRoleSwitch does not, so
// an enforcement that requires master still switches the link.
OI_STATUS OI_DEVMGR_SetRoleSwitchDisabled(const BD_ADDR* addr, OI_BOOL flag) {
    return OI_DEVMGR_SetRolePolicyExempt(addr, flag);
}

void OI_DEVMGR_GentleMasterDispatch(OI_HCI_CONNECTION* link, OI_UINT8 reason) {
    // The link serves for this test only; the dispatched call gets the reason and goes over all
    // links.
    if (!OI_HCI_IsAclConnection(link) || link->acl.state == OI_HCI_SETTING_ROLE) return;
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, reason);
    OI_STATUS s = OI_Dispatch_RegisterFunc(gentleMasterCb, &arg, NULL);
    if (s != OI_OK) DEVMGR_LOG_ERROR(s, "Gentle Master dispatch failed %!", s);
}

// Carries a switch through its encryption steps. Outside a switch it watches for encryption going
// off and schedules its return.
void OI_DEVMGR_EncryptionChanged(OI_STATUS status, OI_HCI_CONNECTION* link, OI_BOOL on) {
    if (!OI_HCI_IsAclConnection(link)) return;
    RoleOp* op = roleOp(link);
    if (link->acl.state == OI_HCI_SETTING_ROLE && op) {
        switch (op->step) {
            case STEP_SWITCH:
            case STEP_SWITCH_UNENCRYPTED:
                // The Role Change event moves these steps on, so encryption changes during them
                // are ignored.
                return;
            case STEP_ENCRYPTION_OFF: {
                if (status != OI_OK || on) {
                    DEVMGR_LOG_ERROR(status, "Failed to disable encryption %! %:, encrypt = %d", status,
                                     &link->acl.bdAddr, on);
                    endRoleOp(link, OI_DEVMGR_REENCRYPT_FAILED);
                    return;
                }
                // The role can change while encryption goes off, for instance at the peer's
                // request. Then no Switch Role is needed and encryption is simply restored.
                if (link->acl.role == op->wantedRole) {
                    reencryptAfterSwitch(link, OI_OK);
                    return;
                }
                op->step = STEP_SWITCH_UNENCRYPTED;
                OI_STATUS s = sendSwitch(link, op->wantedRole);
                if (s != OI_OK) {
                    DEVMGR_LOG_ERROR(s, "OI_HCICMD_SwitchRole failed %!", s);
                    reencryptAfterSwitch(link, s);
                }
                return;
            }
            case STEP_ENCRYPTION_ON:
                if (link->acl.reencryptTimer) {
                    OI_Dispatch_CancelFunc(link->acl.reencryptTimer);
                    link->acl.reencryptTimer = 0;
                }
                if (status != OI_OK) {
                    endRoleOp(link, status);
                } else if (on) {
                    // The answer is the switch's own result: a refused switch followed by good
                    // encryption still reports the refusal.
                    endRoleOp(link, op->switchStatus);
                } else {
                    DEVMGR_LOG_ERROR(OI_DEVMGR_REENCRYPT_FAILED,
                                     "Failed to re-enable encryption after role switch");
                    endRoleOp(link, OI_DEVMGR_REENCRYPT_FAILED);
                }
                return;
            default:
                DEVMGR_LOG_ERROR(OI_STATUS_INTERNAL_ERROR, "OI_HCIEventHandler_RoleChange %!",
                                 OI_STATUS_INTERNAL_ERROR);
                endRoleOp(link, OI_STATUS_INTERNAL_ERROR);
                return;
        }
    }
    // One timer per link is enough. Its handle is kept on the link so that devmgrRoleLinkDown can
    // cancel it.
    if (!on && !link->acl.reencryptTimer) {
        OI_DISPATCH_ARG arg;
        Dispatch_SetArg(arg, link);
        OI_Dispatch_RegisterTimedFunc(reencryptCb, &arg, 10, &link->acl.reencryptTimer);
    }
}

OI_STATUS OI_HCIEventHandler_RoleChange(OI_STATUS status, const BD_ADDR* addr, OI_UINT8 newRole) {
    if (!devmgr.initialized) return OI_OK;
    if (status != OI_OK) DEVMGR_LOG_ERROR(status, "OI_HCIEventHandler_RoleChange: %! (%:)", status, addr);
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(addr);
    if (!link) {
        DEVMGR_LOG("OI_HCIEventHandler_RoleChange, no connection to %:", addr);
        return OI_OK;
    }
    if (status == OI_OK) {
        // Recorded with or without an operation of our own, as the peer can switch roles too; the
        // STEP_ENCRYPTION_OFF handling relies on this value.
        link->acl.role = newRole;
        if (devmgr.roleChangeCallback) devmgr.roleChangeCallback(addr, newRole);
        // The supervision timeout is the master's to set, so the link's value is written again
        // once the device has become master.
        if (newRole == 0 && OI_DEVMGR_LinkIsUp(link)) {
            OI_DEVMGR_WriteLinkSupervisionTimeout(link, link->acl.supervisionTimeout);
        }
    }
    RoleOp* op = roleOp(link);
    if (link->acl.state != OI_HCI_SETTING_ROLE || !op) return OI_OK;
    switch (op->step) {
        case STEP_SWITCH:
            endRoleOp(link, status);
            break;
        case STEP_SWITCH_UNENCRYPTED:
            // A refused Switch Role (its Command Status) arrives here as a failed Role Change.
            reencryptAfterSwitch(link, status);
            break;
        case STEP_ENCRYPTION_OFF:
        // Encryption is under way in these steps; the role recorded above is enough, and the
        // encryption event continues the operation.
        case STEP_ENCRYPTION_ON:
            break;
        default:
            DEVMGR_LOG_ERROR(OI_STATUS_INTERNAL_ERROR, "OI_HCIEventHandler_RoleChange %!",
                             OI_STATUS_INTERNAL_ERROR);
            endRoleOp(link, OI_STATUS_INTERNAL_ERROR);
    }
    return OI_OK;
}
