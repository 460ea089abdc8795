// Accessors by address, the single-slot callbacks, the event callback lists and the handlers
// of the events that only fan out to those lists.

#include "stack/classic/devmgr_internal.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_init.h"
#include "stack/runtime/osport.h"

namespace {

// Bits count from the low end of byte 0, the order in which Bluetooth feature masks are laid out:
// n = 14 reads byte 1, bit 6. There is no length check, so the caller must keep n inside the
// array.
OI_BOOL bit(const OI_BYTE* bytes, OI_UINT32 n) {
    return (bytes[n / 8] >> (n % 8)) & 1;
}

// LE links count as well as ACL links, so one ACL link plus one LE link already fails the "fewer
// than two links" test of the single-connection role switch. SCO links are not added.
OI_UINT8 linkCount() {
    return (OI_UINT8)(OI_HCI_NumAclConnections() + OI_HCI_NumLeConnections());
}

}  // namespace

// Only drops the pointers and frees nothing, so it belongs before any registration. The slot
// arrays are created later, by the first OI_DEVMGR_AddEventCallback on a list.
void devmgrRegistriesInit(void) {
    for (auto& l : devmgr.lists) l = NULL;
    devmgr.roleChangeCallback = NULL;
    devmgr.modeChangeHook = NULL;
    devmgr.extraCallbacks = NULL;
}

// There is one slot and the first owner keeps it: a second call is refused even with the same
// function. NULL cannot clear a filled slot, since the occupied test comes first.
OI_STATUS OI_DEVMGR_RegisterRoleChangeCallback(OI_DEVMGR_ROLE_CHANGE_CB callback) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    if (devmgr.roleChangeCallback) {
        DEVMGR_LOG_ERROR(OI_STATUS_ALREADY_REGISTERED, "Role Changed callback already registered");
        return OI_STATUS_ALREADY_REGISTERED;
    }
    devmgr.roleChangeCallback = callback;
    return OI_OK;
}

// Stores the pointer, not a copy, so the table must stay valid and in place until it is
// unregistered.
OI_STATUS OI_DEVMGR_EXTRA_Register_Connect_CB(const OI_DEVMGR_EXTRA_CALLBACKS* table) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    if (!table) {
        DEVMGR_LOG_ERROR(OI_STATUS_INVALID_PARAMETERS, "Extra callbacks cannot be null");
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (devmgr.extraCallbacks) {
        DEVMGR_LOG_ERROR(OI_STATUS_ALREADY_REGISTERED, "Extra callbacks already registered");
        return OI_STATUS_ALREADY_REGISTERED;
    }
    devmgr.extraCallbacks = table;
    return OI_OK;
}

// Ownership is checked by pointer identity, so a caller can remove only the very table it
// registered, and an equal copy is refused.
OI_STATUS OI_DEVMGR_EXTRA_Unregister_Connect_CB(const OI_DEVMGR_EXTRA_CALLBACKS* table) {
    if (!table || devmgr.extraCallbacks != table) return OI_STATUS_NOT_FOUND;
    devmgr.extraCallbacks = NULL;
    return OI_OK;
}

// Unlike the registrations above, this replaces the current hook without complaint, accepts NULL
// to clear it, and does not require an initialised device manager.
void OI_DEVMGR_SetModeChangeHook(OI_DEVMGR_MODE_CHANGE_HOOK hook) {
    devmgr.modeChangeHook = hook;
}

// Each list is an array of maxEventCallbacks slots, allocated on first use. A slot with a null
// callback is free. Callbacks are stored untyped, so the caller must pick the list whose event
// matches the function's real signature.
OI_STATUS OI_DEVMGR_AddEventCallback(OI_DEVMGR_EVENT_CB callback, OI_DEVMGR_EVENT_LIST list,
                                     OI_UINT32 context) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    if (!callback || list >= OI_DEVMGR_LIST_COUNT) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    const OI_UINT8 slots = devmgrConfig()->maxEventCallbacks;
    // A reference to the table entry, so that the allocation below lands in devmgr.lists itself
    // and not in a local copy.
    DEVMGR_EVENT_SLOT*& l = devmgr.lists[list];
    if (!l) {
        // The zero fill marks all slots as free. With a configured count of 0 one slot is still
        // allocated to avoid a zero-size request, but the loop below never looks at it and the
        // call reports a full list.
        l = (DEVMGR_EVENT_SLOT*)OI_Calloc(sizeof(DEVMGR_EVENT_SLOT) * (slots ? slots : 1));
        if (!l) return OI_STATUS_OUT_OF_MEMORY;
    }
    DEVMGR_EVENT_SLOT* free = NULL;
    for (OI_UINT8 i = 0; i < slots; ++i) {
        // The scan runs on after finding a free slot, because a duplicate may sit further along.
        // Only the function is compared: registering it again with another context is refused,
        // while the same function may still be put in a different list.
        if (l[i].callback == (void*)callback) return OI_DEVMGR_DUPLICATE_EVENT_CALLBACK;
        if (!free && !l[i].callback) free = &l[i];
    }
    if (!free) return OI_DEVMGR_EVENT_CALLBACK_LIST_FULL;
    free->callback = (void*)callback;
    free->context = context;
    return OI_OK;
}

// The typed wrappers keep signature and list paired. The cast here is undone in
// OI_DEVMGR_VendorEventIndication, so the two must change together.
OI_STATUS OI_DEVMGR_RegisterVendorEventCallback(OI_DEVMGR_VENDOR_EVENT_CB callback, OI_UINT32 context) {
    return OI_DEVMGR_AddEventCallback((OI_DEVMGR_EVENT_CB)callback, OI_DEVMGR_LIST_VENDOR, context);
}

OI_STATUS OI_DEVMGR_RegisterHardwareErrorCallback(OI_DEVMGR_HARDWARE_ERROR_CB callback, OI_UINT32 context) {
    return OI_DEVMGR_AddEventCallback((OI_DEVMGR_EVENT_CB)callback, OI_DEVMGR_LIST_HARDWARE_ERROR, context);
}

OI_STATUS OI_DEVMGR_RegisterModeChangeCallback(OI_DEVMGR_MODE_CHANGE_CB callback, OI_UINT32 context) {
    return OI_DEVMGR_AddEventCallback((OI_DEVMGR_EVENT_CB)callback, OI_DEVMGR_LIST_MODE_CHANGE, context);
}

// ---- Accessors -------------------------------------------------------------------------

OI_STATUS OI_DEVMGR_GetAclHandleFromAddr(const BD_ADDR* addr, OI_HCI_CONNECTION** link) {
    // Common lookup for the accessors below, which lean on it for their null address check. When
    // no link is found *link is set to NULL, so it may be used only after OI_OK.
    if (!addr || !link) return OI_STATUS_INVALID_PARAMETERS;
    *link = OI_HCI_AclConnectionFromAddr(addr);
    return *link ? OI_OK : OI_DEVMGR_NO_CONNECTION;
}

OI_STATUS OI_DEVMGR_GetAclConnectionIds(const OI_HCI_CONNECTION* link, BD_ADDR* addr) {
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    // A SCO link carries no address of its own here, so it is swapped for its ACL link. If that is
    // null, the next test turns it into OI_DEVMGR_NO_CONNECTION.
    if (link && link->kind == OI_HCI_CONN_SCO) link = link->sco.aclLink;
    if (!link || link->kind != OI_HCI_CONN_ACL) return OI_DEVMGR_NO_CONNECTION;
    *addr = link->acl.bdAddr;
    return OI_OK;
}

OI_STATUS OI_DEVMGR_GetLinkInfo(const BD_ADDR* addr, OI_DEVMGR_LINK_INFO* info) {
    OI_HCI_CONNECTION* link;
    if (!info) return OI_STATUS_INVALID_PARAMETERS;
    // The output record is filled only after the lookup succeeds; on an error it keeps its old
    // contents.
    OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(addr, &link);
    if (s != OI_OK) return s;
    info->edrAcl = link->acl.edrAcl;
    info->role = link->acl.role;
    info->mode = link->acl.mode;
    info->supervisionTimeout = link->acl.supervisionTimeout;
    info->modeInterval = link->acl.modeInterval;
    return OI_OK;
}

OI_STATUS OI_DEVMGR_GetLinkPolicy(const BD_ADDR* addr, OI_UINT8* packetType) {
    OI_HCI_CONNECTION* link;
    if (!addr || !packetType) return OI_STATUS_INVALID_PARAMETERS;
    OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(addr, &link);
    if (s == OI_OK) *packetType = link->acl.ev3Only;
    return s;
}

OI_STATUS OI_DEVMGR_GetLinkState(const BD_ADDR* addr, OI_UINT8* state) {
    OI_HCI_CONNECTION* link;
    if (!state) return OI_STATUS_INVALID_PARAMETERS;
    OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(addr, &link);
    if (s == OI_OK) *state = link->acl.state;
    return s;
}

// Role 0 is master. FALSE also covers a missing link or a stack that is not initialised, so it
// does not prove that the local side is slave.
OI_BOOL OI_DEVMGR_IsMaster(const BD_ADDR* addr) {
    OI_HCI_CONNECTION* link;
    return devmgr.initialized && OI_DEVMGR_GetAclHandleFromAddr(addr, &link) == OI_OK && link->acl.role == 0;
}

OI_UINT32 OI_DEVMGR_GetRemoteClassOfDevice(const BD_ADDR* addr) {
    if (!devmgr.initialized || !addr) return 0;
    OI_DEVMGR_INQUIRY_CACHE_ENTRY e;
    // A nonzero class from the inquiry cache wins over the one held in the link. A cached 0 counts
    // as unknown and falls through to the link, and a final 0 means that neither source knows.
    if (OI_DEVMGR_GetInquiryCacheEntry(addr, &e) && e.classOfDevice != 0) return e.classOfDevice;
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(addr);
    return link ? link->acl.classOfDevice : 0;
}

OI_STATUS OI_DEVMGR_SetRemoteDeviceClass(const BD_ADDR* addr, OI_UINT32 classOfDevice) {
    OI_HCI_CONNECTION* link;
    OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(addr, &link);
    if (s != OI_OK) return s;
    // The mask covers bits 2 to 12, the minor and major device class. A value with service bits
    // only, such as 0x200000, gives 0 here and is logged, but it is stored all the same.
    if ((classOfDevice & 0x1FFC) == 0) DEVMGR_LOG("SetRemoteDeviceClass is zero !!!!!!");
    link->acl.classOfDevice = classOfDevice;
    return OI_OK;
}

OI_STATUS OI_DEVMGR_GetLinkAddress(const OI_HCI_CONNECTION* link, OI_UINT8 addr[OI_BD_ADDR_BYTE_SIZE]) {
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    // A SCO link without an ACL link is left as it is and then fails the ACL test below, so the
    // null pointer is never followed.
    if (OI_HCI_IsScoConnection(link) && link->sco.aclLink) link = link->sco.aclLink;
    if (!OI_HCI_IsAclConnection(link)) return OI_DEVMGR_NO_CONNECTION;
    memcpy(addr, link->acl.bdAddr.addr, OI_BD_ADDR_BYTE_SIZE);
    return OI_OK;
}

OI_STATUS OI_DEVMGR_AcceptRoleSwitchSingleConnection(const BD_ADDR* addr, OI_UINT8 enabled) {
    OI_HCI_CONNECTION* link;
    OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(addr, &link);
    if (s != OI_OK) return s;
    DEVMGR_LOG("Accept RS on single-conn for device %: enabled %d with switch-enable %d, numAcl %d, numLE %d",
               addr, enabled, link->acl.linkPolicy & 1, OI_HCI_NumAclConnections(),
               OI_HCI_NumLeConnections());
    // The preference is kept whatever the link count. The controller is written only when enabled
    // is exactly 1, the switch bit is still clear and fewer than two links exist. Passing 0 does
    // not clear a switch bit that is already set.
    link->acl.acceptSwitchSingleLink = enabled;
    if (enabled == 1 && !(link->acl.linkPolicy & 1) && linkCount() < 2) {
        DEVMGR_LOG("Enabling Switch policy");
        // The command replaces the whole policy word, so bit 0 is added to the stored value to
        // keep the other modes: 0x0006 becomes 0x0007.
        link->acl.linkPolicy |= 1;
        s = OI_HCI_SendCommand(OI_HCI_CMD_WRITE_LINK_POLICY_SETTINGS, nullptr, &link->lmHandle,
                               link->acl.linkPolicy);
        if (s != OI_OK) DEVMGR_LOG_ERROR(s, "Could not write link settings to Master only %!", s);
        return s;
    }
    return OI_OK;
}

OI_STATUS OI_DEVMGR_DisableRoleSwitchSingleConnection(const BD_ADDR* addr, OI_UINT8 flag) {
    OI_HCI_CONNECTION* link;
    OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(addr, &link);
    if (s != OI_OK) return s;
    DEVMGR_LOG("Disable RS on single-conn for device %: enabled %d numAcl %d, numLE %d", addr, flag,
               OI_HCI_NumAclConnections(), OI_HCI_NumLeConnections());
    // Only records the flag in the link; no command goes to the controller from here.
    link->acl.noSwitchSingleLink = flag;
    return OI_OK;
}

OI_BOOL OI_DEVMGR_IsSlaveWithEv3Only(const OI_HCI_CONNECTION* link) {
    // The ACL test must come first, since the acl fields are meaningful only for that kind of
    // record. Role 1 is slave.
    return OI_HCI_IsAclConnection(link) && link->acl.role == 1 && link->acl.ev3Only;
}

// Secure Connections (Controller Support) is bit 8 of extended features page 2.
OI_BOOL OI_DEVMGR_LocalSupportsSecureConnections(void) {
    return bit(OI_HCI_GetLocalInfo()->localFeatures[2], 8);
}

OI_BOOL OI_DEVMGR_LocalSupportsLeDataLengthExtension(void) {
    // Bit 5 is mask 0x20 of byte 0.
    return bit(OI_HCI_GetLocalInfo()->leLocalFeatures, 5);
}

OI_BOOL OI_DEVMGR_LocalSupportsLe2MPhy(void) {
    // Bit 8 is mask 0x01 of byte 1.
    return bit(OI_HCI_GetLocalInfo()->leLocalFeatures, 8);
}

OI_BOOL OI_DEVMGR_LocalSupportsLeChannelSelection2(void) {
    // Bit 14 is mask 0x40 of byte 1.
    return bit(OI_HCI_GetLocalInfo()->leLocalFeatures, 14);
}

// Pause encryption: LMP features byte 5 bit 2.
OI_BOOL OI_DEVMGR_LocalSupportsPauseEncryption(void) {
    // The same position as bit 42 in the helper's numbering: 5 * 8 + 2.
    return (OI_HCI_GetLocalInfo()->localFeatures[0][5] >> 2) & 1;
}

OI_STATUS OI_DEVMGR_GetCachedLocalBdAddr(BD_ADDR* addr) {
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    *addr = OI_HCI_GetLocalInfo()->localBdAddr;
    return OI_OK;
}

OI_UINT8 OI_DEVMGR_GetLocalLmpVersion(void) {
    return OI_HCI_GetLocalInfo()->lmpVersion;
}

// ---- Event fan-out -----------------------------------------------------------------------

OI_STATUS OI_DEVMGR_HardwareErrorIndication(OI_UINT8 code) {
    DEVMGR_LOG_ERROR(OI_DEVMGR_HARDWARE_ERROR, "%! (%d)", OI_DEVMGR_HARDWARE_ERROR, code);
    devmgrWalkList(OI_DEVMGR_LIST_HARDWARE_ERROR, [&](void* cb, OI_UINT32 context) {
        // The slot holds an untyped pointer, so this cast must name the type taken by
        // OI_DEVMGR_RegisterHardwareErrorCallback.
        reinterpret_cast<OI_DEVMGR_HARDWARE_ERROR_CB>(cb)(code, context);
    });
    return OI_OK;
}

OI_STATUS OI_DEVMGR_VendorEventIndication(const OI_BYTE* event, OI_UINT16 length) {
    devmgrWalkList(OI_DEVMGR_LIST_VENDOR, [&](void* cb, OI_UINT32 context) {
        // Callbacks get the caller's own event buffer, not a copy, so one that needs the bytes
        // later should copy them.
        reinterpret_cast<OI_DEVMGR_VENDOR_EVENT_CB>(cb)(event, length, context);
    });
    return OI_OK;
}

// The lists without a registration stay empty; their events end here.
OI_STATUS OI_HCIEventHandler_MaxSlotsChange(OI_HCI_CONNECTION* link, OI_UINT8) {
    // An unknown link is only logged; the event still counts as handled and the slot count is not
    // used.
    if (!OI_HCI_IsAclConnection(link)) {
        DEVMGR_LOG_ERROR(OI_STATUS_NONE, "OI_HCIEventHandler_MaxSlotsChange Bad Handle: %x",
                         link ? link->lmHandle : 0);
    }
    return OI_OK;
}

OI_STATUS ConnectionPacketTypeChanged(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT16) {
    // The link is examined only when the status is good. Both ACL and SCO links are accepted, as
    // packet types can change on either.
    if (status != OI_OK) {
        DEVMGR_LOG_ERROR(status, "ConnectionPacketTypeChanged ERROR: %!", status);
    } else if (!OI_HCI_IsAclConnection(link) && !OI_HCI_IsScoConnection(link)) {
        DEVMGR_LOG_ERROR(OI_STATUS_NONE, "ConnectionPacketTypeChanged, Unknown Handle: %d",
                         link ? link->lmHandle : 0);
    }
    return OI_OK;
}

OI_STATUS OI_DEVMGR_Event0xFEIndication(const OI_BYTE*, OI_UINT16) {
    return OI_OK;
}

OI_STATUS OI_DEVMGR_LoopbackEventIndication(const OI_BYTE*, OI_UINT16) {
    return OI_OK;
}

OI_STATUS OI_DEVMGR_PageScanModeChangeIndication(const BD_ADDR*, OI_UINT8) {
    return OI_OK;
}

OI_STATUS OI_DEVMGR_PageScanRepModeChangeIndication(const BD_ADDR*, OI_UINT8) {
    return OI_OK;
}

OI_STATUS OI_DEVMGR_SniffSubratingIndication(OI_STATUS, OI_HCI_CONNECTION*, OI_UINT16, OI_UINT16, OI_UINT16,
                                             OI_UINT16) {
    return OI_OK;
}

OI_STATUS OI_DEVMGR_RemoteHostFeaturesIndication(const BD_ADDR*, const OI_BYTE*) {
    return OI_OK;
}

OI_STATUS OI_HCIEventHandler_LinkSupervisionTimeoutChanged(OI_HCI_CONNECTION*, OI_UINT16) {
    return OI_OK;
}

OI_STATUS OI_HCIEventHandler_EnhancedFlushComplete(OI_HCI_CONNECTION* link) {
    // A completion is expected only for an ACL link with a flush outstanding. Anything else is
    // captured as an assertion yet still returns OI_OK, so event handling goes on.
    if (!OI_HCI_IsAclConnection(link) || !link->acl.flushPending) {
        OI_AssertCapture();
        return OI_OK;
    }
    // Clearing the mark ends this flush; a second completion without a new flush would take the
    // assertion path above.
    link->acl.flushPending = 0;
    return OI_OK;
}
