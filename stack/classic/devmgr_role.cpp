// Role policy ("Gentle Master"): links the device masters lose their role-switch permission,
// links where it is slave are asked to switch, one at a time.

#include "stack/classic/devmgr_internal.h"
#include "stack/hci/hci_cmd.h"

namespace {

OI_UINT8 linkCount() {
    return (OI_UINT8)(OI_HCI_NumAclConnections() + OI_HCI_NumLeConnections());
}

}  // namespace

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
        OI_STATUS s = OI_HCI_SendCommand(48, nullptr, &c->lmHandle, policy);
        if (s != OI_OK) DEVMGR_LOG_ERROR(s, "Could not write link settings to Master only %!", s);
    }
    devmgr.masterOnlyDone = 1;
}

void devmgrRoleLinkDown(OI_HCI_CONNECTION*) {}

void devmgrRolePolicyAfterDisconnect(void) {
    OI_DEVMGR_MakeLinksMasterOnly(1);
}

void devmgrRoleCheckDeferred(OI_HCI_CONNECTION* link) {
    link->acl.roleCheckPending = 0;
}
