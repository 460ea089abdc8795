// The SCO side of the device manager: outgoing set-up with fall-back between parameter sets,
// incoming requests and their answers, completions, tear-down and the data paths.

#include "stack/classic/sco.h"
#include "stack/classic/classic_reset.h"

#include <cstring>

#include "stack/classic/devmgr_internal.h"
#include "stack/classic/hci_event_args.h"
#include "stack/classic/devmgr_settings.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_data.h"
#include "stack/hci/hci_flow.h"
#include "stack/hci/hci_recv.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"

#define SCO_LOG_ERROR(status, ...) OI_LOG_ERROR(OI_MODULE_DEVMGR_SCO, (status), __VA_ARGS__)
#define SCO_LOG(...) OI_DBGPRINT(OI_MODULE_DEVMGR_SCO, __VA_ARGS__)

namespace {

constexpr OI_UINT8 kReasonUserTerminated = 0x13;
constexpr OI_UINT8 kReasonLimitedResources = 0x0D;
constexpr OI_UINT8 kNoParamIndex = 0xFF;

// No status of its own is named for "HV1 would be needed while other ACL links exist": the
// nearest is running out of the resources a voice link needs.
constexpr OI_STATUS kStatusHv1Needed = OI_STATUS_NO_RESOURCES;

enum : OI_UINT8 { IN_IDLE = 0, IN_ACCEPT_SENT = 1, IN_REJECT_SENT = 2, IN_OFFERED_SCO = 3, IN_OFFERED_ESCO = 4 };

const OI_DEVMGR_ESCO_PARAM_NODE kDefaultList = {NULL, {8000, 8000, 0x001A, 0, 0xFF, 0x02BE}};

struct State {
    OI_UINT8 rejectsPending;
    OI_UINT8 incomingState;
    OI_UINT8 outgoingState;
    OI_UINT8 paramIndex;
    BD_ADDR setupAddr;
    OI_UINT8 disconnectPending;
    OI_CALLBACK_HANDLE deferTimer;
    OI_UINT8 cancelPending;  // the outgoing set-up was cancelled after its command went out
    OI_HCI_CONNECTION* readyCursor;
    const OI_DEVMGR_SCO_CALLBACKS* callbacks;
    const OI_DEVMGR_SCO_APP_CALLBACKS* appCallbacks;
    const OI_DEVMGR_ESCO_PARAM_NODE* createParams;
    const OI_DEVMGR_ESCO_PARAMS* acceptParams;
};
State sco{};

struct DeferArg {
    OI_HCI_CONNECTION* acl;
    OI_UINT8 retries;
};

OI_BOOL sameAddr(const BD_ADDR* a, const BD_ADDR* b) {
    return memcmp(a->addr, b->addr, OI_BD_ADDR_BYTE_SIZE) == 0;
}

const OI_CONFIG_COMMON_CONFIG* common(void) {
    static const OI_CONFIG_COMMON_CONFIG fallback = {7, 3, 0, 0, 248, 0, 1};
    auto c = static_cast<const OI_CONFIG_COMMON_CONFIG*>(OI_ConfigTable_GetConfig(OI_MODULE_COMMON_CONFIG));
    return c ? c : &fallback;
}

const OI_DEVMGR_SCO_CALLBACKS* tableFor(const OI_HCI_CONNECTION* acl) {
    if (acl && acl->acl.scoCallbacks) return static_cast<const OI_DEVMGR_SCO_CALLBACKS*>(acl->acl.scoCallbacks);
    return sco.callbacks;
}

const OI_DEVMGR_SCO_APP_CALLBACKS* appFor(const OI_HCI_CONNECTION* acl, void** context) {
    if (acl && acl->acl.scoAppCallbacks) {
        *context = acl->acl.scoAppContext;
        return static_cast<const OI_DEVMGR_SCO_APP_CALLBACKS*>(acl->acl.scoAppCallbacks);
    }
    *context = NULL;
    return sco.appCallbacks;
}

void connectComplete(OI_STATUS status, OI_HCI_CONNECTION* link, const OI_HCI_CONNECTION* acl, const BD_ADDR* addr) {
    const OI_DEVMGR_SCO_CALLBACKS* t = tableFor(acl);
    if (t && t->connectComplete) t->connectComplete(status, link, addr);
}

OI_UINT16 voiceOf(const OI_DEVMGR_ESCO_PARAMS& p) {
    return p.voiceSetting ? p.voiceSetting : OI_DEVMGR_GetVoiceSetting();
}

void releaseRef(OI_HCI_CONNECTION* acl) {
    OI_STATUS s = OI_LP_DisconnectReq(acl, kReasonUserTerminated);
    if (s != OI_OK) SCO_LOG_ERROR(s, "OI_LP_DisconnectReq failed: %! (%d)", s, acl->lmHandle);
}

// The pending SCO record (no HCI handle yet) of a device.
OI_HCI_CONNECTION* pendingRecord(const BD_ADDR* addr) {
    return OI_HCI_PendingScoFromAddr(addr);
}

void failSetup(OI_STATUS status, OI_HCI_CONNECTION* acl) {
    sco.outgoingState = 0;
    OI_HCI_CONNECTION* pending = pendingRecord(&sco.setupAddr);
    if (pending) OI_HCI_ReleaseConnection(pending);
    connectComplete(status, acl, acl, &sco.setupAddr);
}

void connectSco(OI_STATUS status, OI_HCI_CONNECTION* acl, OI_UINT8 retries, OI_STATUS previous);

void deferredConnectScoCb(OI_DISPATCH_ARG* arg) {
    DeferArg a = Dispatch_GetArg(arg, DeferArg);
    sco.deferTimer = 0;
    if (!sco.outgoingState) {
        SCO_LOG("Orphan deferredConnectScoCb");
        return;
    }
    connectSco(OI_OK, a.acl, a.retries, OI_OK);
}

OI_STATUS armWait(DISPATCH_CB_FUNC fn, OI_HCI_CONNECTION* acl, OI_UINT8 retries) {
    DeferArg a{acl, (OI_UINT8)(retries ? retries - 1 : 0)};
    OI_DISPATCH_ARG darg;
    Dispatch_SetArg(darg, a);
    OI_INTERVAL ticks = (OI_INTERVAL)((acl->acl.modeInterval + 99) / 100);
    return OI_Dispatch_RegisterTimedFunc(fn, &darg, ticks ? ticks : 1, &sco.deferTimer);
}

OI_STATUS sendSetup(OI_HCI_CONNECTION* acl, const OI_DEVMGR_ESCO_PARAMS& p, OI_UINT16 packetTypes, OI_UINT8 effort) {
    return OI_HCI_SendEventCommand(OI_HCI_CMD_SETUP_SYNC_CONNECTION, &acl->lmHandle, p.txBandwidth,
                                   p.rxBandwidth, p.maxLatency, voiceOf(p), effort, packetTypes);
}

void connectSco(OI_STATUS status, OI_HCI_CONNECTION* acl, OI_UINT8 retries, OI_STATUS previous) {
    if (status != OI_OK) {
        failSetup(status, acl);
        return;
    }
    if (!acl) return;
    // Out of sniff first, when the configuration asks for it.
    if (acl->acl.mode & OI_HCI_MODE_CHANGE_PENDING) {
        if ((acl->acl.mode & 0x7F) == 0) {
            releaseRef(acl);
            failSetup(OI_DEVMGR_ROLE_POLICY_CONFLICT, acl);
            return;
        }
        if (armWait(deferredConnectScoCb, acl, retries) != OI_OK) failSetup(OI_STATUS_NO_RESOURCES, acl);
        return;
    }
    if (common()->scoExitSniff && acl->acl.mode == 2) {
        bool waiting = false;
        if (!sco.deferTimer && OI_HCI_SendEventCommand(OI_HCI_CMD_EXIT_SNIFF_MODE, &acl->lmHandle) == OI_OK) {
            acl->acl.mode |= OI_HCI_MODE_CHANGE_PENDING;
            waiting = true;
        }
        if (waiting && retries) {
            if (armWait(deferredConnectScoCb, acl, retries) != OI_OK) failSetup(OI_STATUS_NO_RESOURCES, acl);
            return;
        }
    }
    sco.deferTimer = 0;
    const OI_DEVMGR_ESCO_PARAM_NODE* list = acl->acl.scoCreateParams
                                                ? static_cast<const OI_DEVMGR_ESCO_PARAM_NODE*>(acl->acl.scoCreateParams)
                                                : sco.createParams ? sco.createParams : &kDefaultList;
    const OI_DEVMGR_ESCO_PARAM_NODE* last = list;
    while (last->next) last = last->next;
    const OI_DEVMGR_ESCO_PARAM_NODE* node = list;
    for (OI_UINT8 i = 0; node && i < sco.paramIndex && sco.paramIndex != kNoParamIndex; ++i) node = node->next;
    OI_STATUS pending = previous;
    bool fallback = sco.paramIndex == kNoParamIndex;
    if (!fallback && !node) {
        if (previous != OI_OK) {
            fallback = true;
        } else {
            node = last;
        }
    }
    if (!fallback) {
        ++sco.paramIndex;
        if (acl->acl.supportsEv3) {
            OI_UINT8 effort = (acl->acl.role == 1 && acl->acl.ev3Only) ? 1 : node->params.retransmissionEffort;
            OI_STATUS s = sendSetup(acl, node->params, node->params.packetTypes, effort);
            if (s == OI_OK) {
                pending = OI_OK;
            } else {
                pending = s;
                fallback = true;
            }
        } else {
            pending = OI_DEVMGR_SCO_NO_ESCO_SUPPORT;
            fallback = true;
        }
    }
    if (fallback) {
        sco.paramIndex = kNoParamIndex;
        OI_UINT16 types;
        if (acl->acl.supportsHv2Hv3) {
            types = 0x03C6;
        } else if (OI_HCI_NumAclConnections() > 1) {
            releaseRef(acl);
            failSetup(kStatusHv1Needed, acl);
            return;
        } else {
            types = 0x03C7;
        }
        OI_STATUS s = sendSetup(acl, last->params, types, last->params.retransmissionEffort);
        if (s != OI_HCI_UNSUPPORTED_COMMAND) pending = s;
        if (pending != OI_OK) {
            releaseRef(acl);
            failSetup(pending, acl);
            return;
        }
    }
    if (previous == OI_OK && !pendingRecord(&sco.setupAddr)) {
        OI_HCI_CONNECTION* rec = OI_HCI_AllocScoConnection(&sco.setupAddr);
        if (!rec) {
            SCO_LOG_ERROR(OI_STATUS_OUT_OF_MEMORY, "Could not allocate sco connection handle");
            failSetup(OI_STATUS_OUT_OF_MEMORY, acl);
            return;
        }
        rec->sco.aclLink = acl;
    }
}

void connectAclForScoCb(OI_STATUS status, const BD_ADDR*, OI_HCI_CONNECTION* acl) {
    if (!sco.outgoingState) {
        SCO_LOG("Orphan connectAclForScoCb");
        return;
    }
    connectSco(status, acl, 3, OI_OK);
}

OI_STATUS acceptSco(OI_HCI_CONNECTION* acl, OI_UINT8 retries);

void deferredAcceptScoCb(OI_DISPATCH_ARG* arg) {
    DeferArg a = Dispatch_GetArg(arg, DeferArg);
    if (!sco.deferTimer) return;
    sco.deferTimer = 0;
    OI_STATUS s = acceptSco(a.acl, a.retries);
    if (s != OI_OK) connectComplete(s, a.acl, a.acl, &sco.setupAddr);
}

OI_STATUS acceptSco(OI_HCI_CONNECTION* acl, OI_UINT8 retries) {
    if (!acl) {
        SCO_LOG("Can't find ACL connection for SCO!\n");
        sco.incomingState = IN_IDLE;
        return OI_DEVMGR_NO_CONNECTION;
    }
    if (common()->scoExitSniff && acl->acl.mode == 2) {
        bool waiting = false;
        if (!sco.deferTimer && OI_HCI_SendEventCommand(OI_HCI_CMD_EXIT_SNIFF_MODE, &acl->lmHandle) == OI_OK) {
            acl->acl.mode |= OI_HCI_MODE_CHANGE_PENDING;
            waiting = true;
        }
        if (waiting && retries) return armWait(deferredAcceptScoCb, acl, retries);
    }
    sco.deferTimer = 0;
    const OI_DEVMGR_ESCO_PARAMS* p = acl->acl.scoAcceptParams
                                         ? static_cast<const OI_DEVMGR_ESCO_PARAMS*>(acl->acl.scoAcceptParams)
                                         : sco.acceptParams;
    const bool scoRequest = sco.incomingState == IN_OFFERED_SCO;
    OI_DEVMGR_ESCO_PARAMS use;
    if (p) {
        use = *p;
        use.voiceSetting = voiceOf(*p);
        if (scoRequest) use.packetTypes = 0x03C7;
    } else {
        use.voiceSetting = OI_DEVMGR_GetVoiceSetting();
        use.txBandwidth = use.rxBandwidth = (use.voiceSetting & 0x03) == 0 ? 8000 : 0xFFFFFFFF;
        use.maxLatency = 0xFFFF;
        use.retransmissionEffort = (acl->acl.role == 1 && acl->acl.ev3Only) ? 1 : 0xFF;
        use.packetTypes = scoRequest ? 0x03C7 : 0x003F;
    }
    OI_STATUS s = OI_HCI_SendEventCommand(OI_HCI_CMD_ACCEPT_SYNCHRONOUS_CONNECTION_REQUEST, &acl->acl.bdAddr,
                                          use.txBandwidth, use.rxBandwidth, use.maxLatency, use.voiceSetting,
                                          use.retransmissionEffort, use.packetTypes);
    if (s == OI_OK) {
        sco.incomingState = IN_ACCEPT_SENT;
        return OI_OK;
    }
    sco.incomingState = IN_IDLE;
    SCO_LOG_ERROR(s, "Accept sco connect request failed %! (%:)", s, &acl->acl.bdAddr);
    OI_STATUS r = OI_LP_DisconnectReq(acl, kReasonUserTerminated);
    if (r != OI_OK) SCO_LOG_ERROR(r, "OI_LP_DisconnectReq failed: %!", r);
    return s;
}

OI_UINT8 countSco(void) {
    return OI_HCI_NumScoConnections();
}

OI_BOOL deviceHasSco(const BD_ADDR* addr, bool onlyConnected) {
    OI_HCI_CONNECTION* c = NULL;
    while (OI_HCI_NextScoConnection(&c)) {
        if (!c->sco.aclLink || !sameAddr(&c->sco.aclLink->acl.bdAddr, addr)) continue;
        if (!onlyConnected || !c->sco.disconnected) return TRUE;
    }
    return FALSE;
}

OI_BOOL scoActiveOrPending(const BD_ADDR* addr) {
    return deviceHasSco(addr, false) || OI_DEVMGR_ScoSetupInProgress(addr);
}

void neighbourConnectionComplete(OI_STATUS status, OI_HCI_CONNECTION* link, const BD_ADDR* addr, OI_UINT8 linkType,
                                 OI_UINT8) {
    OI_HCIEventHandler_ScoConnectionComplete(link, addr, linkType, status);
}

void neighbourAclDisconnected(const BD_ADDR* addr, OI_STATUS status) {
    OI_HCI_CONNECTION* acl = OI_HCI_AclConnectionFromAddr(addr);
    if (acl) OI_DEVMGR_ScoAclDisconnected(acl, status);
}

// ---- Link hooks --------------------------------------------------------------------------

void hookDataReceived(OI_HCI_CONNECTION* link, OI_UINT8 packetStatus, const OI_BYTE* data, OI_UINT8 length) {
    OI_DEVMGR_ScoDataReceived(link, data, length, packetStatus);
}

const OI_HCI_LINK_HOOKS kHooks = {OI_HCIEventHandler_ScoPacketComplete, OI_DEVMGR_ScoReadyToTransmit, NULL,
                                  hookDataReceived};

}  // namespace

// ---- Registration ------------------------------------------------------------------------

OI_STATUS OI_DEVMGR_RegisterScoCallbacks(const OI_DEVMGR_SCO_CALLBACKS* callbacks, const BD_ADDR* addr) {
    if (!OI_DEVMGR_IsInitialized()) return OI_STATUS_NOT_INITIALIZED;
    if (!callbacks || !callbacks->disconnected) return OI_STATUS_INVALID_PARAMETERS;
    if (addr) {
        OI_HCI_CONNECTION* acl = OI_HCI_AclConnectionFromAddr(addr);
        if (!acl) return OI_DEVMGR_NO_CONNECTION;
        if (acl->acl.scoCallbacks) return OI_DEVMGR_SCO_ALREADY_REGISTERED;
        acl->acl.scoCallbacks = callbacks;
        return OI_OK;
    }
    if (sco.callbacks) return OI_DEVMGR_SCO_ALREADY_REGISTERED;
    sco.callbacks = callbacks;
    return OI_OK;
}

OI_STATUS OI_DEVMGR_RegisterScoApp(const OI_DEVMGR_SCO_APP_CALLBACKS* appCallbacks, const BD_ADDR* addr,
                                   void* context) {
    if (!OI_DEVMGR_IsInitialized()) return OI_STATUS_NOT_INITIALIZED;
    if (!appCallbacks) return OI_STATUS_INVALID_PARAMETERS;
    if (addr) {
        OI_HCI_CONNECTION* acl = OI_HCI_AclConnectionFromAddr(addr);
        if (!acl) return OI_DEVMGR_NO_CONNECTION;
        if (acl->acl.scoAppCallbacks) return OI_DEVMGR_SCO_ALREADY_REGISTERED;
        acl->acl.scoAppCallbacks = appCallbacks;
        acl->acl.scoAppContext = context;
        return OI_OK;
    }
    if (sco.appCallbacks) return OI_DEVMGR_SCO_ALREADY_REGISTERED;
    sco.appCallbacks = appCallbacks;
    return OI_OK;
}

OI_STATUS OI_DEVMGR_DeregisterScoApplicationByAddr(const BD_ADDR* addr) {
    if (!OI_DEVMGR_IsInitialized()) return OI_STATUS_NOT_INITIALIZED;
    OI_HCI_CONNECTION* acl = addr ? OI_HCI_AclConnectionFromAddr(addr) : NULL;
    if (!acl) return OI_DEVMGR_NO_CONNECTION;
    if (deviceHasSco(addr, true)) return OI_STATUS_STILL_CONNECTED;
    acl->acl.scoCallbacks = NULL;
    return OI_OK;
}

OI_STATUS OI_DEVMGR_DeregisterScoDataApplication(const BD_ADDR* addr) {
    if (!OI_DEVMGR_IsInitialized()) return OI_STATUS_NOT_INITIALIZED;
    if (!addr) {
        sco.appCallbacks = NULL;
        return OI_OK;
    }
    if (deviceHasSco(addr, false)) return OI_STATUS_STILL_CONNECTED;
    OI_HCI_CONNECTION* acl = OI_HCI_AclConnectionFromAddr(addr);
    if (acl) {
        acl->acl.scoAppCallbacks = NULL;
        acl->acl.scoAppContext = NULL;
    }
    return OI_OK;
}

OI_STATUS OI_DEVMGR_SetScoParams(const OI_DEVMGR_ESCO_PARAM_NODE* createList, const OI_DEVMGR_ESCO_PARAMS* acceptParams,
                                 const BD_ADDR* addr) {
    if (!OI_DEVMGR_IsInitialized()) return OI_STATUS_NOT_INITIALIZED;
    if (addr) {
        OI_HCI_CONNECTION* acl = OI_HCI_AclConnectionFromAddr(addr);
        if (!acl) return OI_DEVMGR_NO_CONNECTION;
        acl->acl.scoCreateParams = createList;
        acl->acl.scoAcceptParams = acceptParams;
        return OI_OK;
    }
    sco.createParams = createList;
    sco.acceptParams = acceptParams;
    return OI_OK;
}

OI_STATUS OI_DEVMGR_UnsetScoParams(const BD_ADDR* addr) {
    return OI_DEVMGR_SetScoParams(NULL, NULL, addr);
}

// ---- Connections -------------------------------------------------------------------------

OI_STATUS OI_DEVMGR_ScoCreateConnection(const BD_ADDR* addr) {
    if (!OI_DEVMGR_IsInitialized()) return OI_STATUS_NOT_INITIALIZED;
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    if (sco.outgoingState || (sco.incomingState != IN_IDLE && !sameAddr(addr, &sco.setupAddr)))
        return OI_DEVMGR_BUSY;
    if (countSco() >= common()->maxScoConnections) {
        SCO_LOG_ERROR(OI_DEVMGR_CONNECTION_LIST_FULL, "OI_DEVMGR_ScoCreateConnection: %! (%d) %:",
                      OI_DEVMGR_CONNECTION_LIST_FULL, common()->maxScoConnections, addr);
        return OI_DEVMGR_CONNECTION_LIST_FULL;
    }
    OI_HCI_CONNECTION* acl = OI_HCI_AclConnectionFromAddr(addr);
    if (!sco.callbacks && (!acl || !acl->acl.scoCallbacks)) return OI_DEVMGR_SCO_NOT_REGISTERED;
    OI_STATUS s = OI_DEVMGR_CreateConnection(connectAclForScoCb, addr);
    if (s != OI_OK) return s;
    sco.outgoingState = 1;
    sco.paramIndex = 0;
    sco.setupAddr = *addr;
    sco.deferTimer = 0;
    return OI_OK;
}

OI_STATUS OI_DEVMGR_ScoConnectAccept(const BD_ADDR* addr, OI_BOOL accept) {
    if (!OI_DEVMGR_IsInitialized()) return OI_STATUS_NOT_INITIALIZED;
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    if (sco.incomingState != IN_OFFERED_SCO && sco.incomingState != IN_OFFERED_ESCO) {
        if (accept) SCO_LOG("Cannot accept a Sco connection at this time (%:)", addr);
        return OI_DEVMGR_NO_SUCH_CONNECTION;
    }
    OI_HCI_CONNECTION* acl = OI_HCI_AclConnectionFromAddr(addr);
    OI_STATUS result = OI_OK;
    if (accept && !sameAddr(addr, &sco.setupAddr)) {
        SCO_LOG("Cannot accept SCO for %:", addr);
        accept = FALSE;
        result = OI_DEVMGR_NO_SUCH_CONNECTION;
    } else if (accept && !acl) {
        SCO_LOG("Cannot accept SCO connection, no ACL connection record for %:", addr);
        accept = FALSE;
        result = OI_DEVMGR_NO_SUCH_CONNECTION;
    }
    if (!accept) {
        OI_STATUS s = sco.incomingState == IN_OFFERED_ESCO
                          ? OI_HCI_SendEventCommand(OI_HCI_CMD_REJECT_SYNCHRONOUS_CONNECTION_REQUEST, addr,
                                                    kReasonLimitedResources)
                          : OI_HCI_SendEventCommand(OI_HCI_CMD_REJECT_CONNECTION_REQUEST, addr,
                                                    kReasonLimitedResources);
        if (s != OI_OK) {
            SCO_LOG_ERROR(s, "OI_HCICMD to reject sco connect request failed %! (%:)", s, addr);
            sco.incomingState = IN_IDLE;
            return s;
        }
        sco.incomingState = IN_REJECT_SENT;
        return result;
    }
    OI_STATUS s = acceptSco(acl, 3);
    if (s != OI_OK) {
        SCO_LOG_ERROR(s, "OI_DEVMGR_ScoConnectAccept failed: %! (%:)", s, addr);
        return s;
    }
    OI_HCI_CONNECTION* rec = OI_HCI_AllocScoConnection(addr);
    if (!rec) {
        SCO_LOG_ERROR(OI_STATUS_OUT_OF_MEMORY, "Could not allocate sco connection handle");
        return OI_STATUS_OUT_OF_MEMORY;
    }
    s = OI_LP_ConnectionAdded(acl);
    if (s != OI_OK) {
        SCO_LOG_ERROR(s, "OI_LP_ConnectionAdded failed: %! (%:)", s, addr);
        return s;
    }
    rec->sco.aclLink = acl;
    return OI_OK;
}

OI_STATUS OI_DEVMGR_ScoDisconnect(OI_HCI_CONNECTION* scoLink) {
    if (!OI_DEVMGR_IsInitialized()) return OI_STATUS_NOT_INITIALIZED;
    if (!scoLink || !OI_HCI_IsScoConnection(scoLink)) return OI_DEVMGR_NO_CONNECTION;
    OI_STATUS s = OI_HCI_SendEventCommand(OI_HCI_CMD_DISCONNECT, &scoLink->lmHandle, kReasonUserTerminated);
    if (s == OI_OK) sco.disconnectPending = 1;
    return s;
}

OI_STATUS OI_DEVMGR_ScoCancelDeferredConnect(void) {
    if (!sco.outgoingState || !sco.deferTimer) return OI_DEVMGR_NO_CONNECTION;
    OI_Dispatch_CancelFunc(sco.deferTimer);
    sco.deferTimer = 0;
    sco.outgoingState = 0;
    return OI_OK;
}

OI_STATUS OI_DEVMGR_ScoCancelCreateConnection(void) {
    if (!OI_DEVMGR_IsInitialized()) return OI_STATUS_NOT_INITIALIZED;
    if (!sco.outgoingState || sco.cancelPending) return OI_DEVMGR_NO_CONNECTION;
    if (sco.deferTimer) {
        OI_Dispatch_CancelFunc(sco.deferTimer);
        sco.deferTimer = 0;
        sco.outgoingState = 0;
        return OI_OK;
    }
    // The controller is already setting the link up; HCI cannot stop it.
    sco.cancelPending = 1;
    return OI_OK;
}

OI_BOOL OI_DEVMGR_ScoSetupInProgress(const BD_ADDR* addr) {
    if (sco.rejectsPending) return TRUE;
    if (addr && !sameAddr(addr, &sco.setupAddr)) return FALSE;
    return sco.disconnectPending || sco.incomingState == IN_ACCEPT_SENT || sco.incomingState == IN_REJECT_SENT ||
           sco.outgoingState;
}

// ---- Data --------------------------------------------------------------------------------

OI_STATUS OI_DEVMGR_WriteScoData(OI_HCI_CONNECTION* scoLink, const OI_BYTE* samples, OI_UINT16 length,
                                 OI_BOOL callerCompletes) {
    if (!OI_DEVMGR_IsInitialized()) return OI_STATUS_NOT_INITIALIZED;
    return OI_HCIAPI_WriteScoData(scoLink, samples, length, callerCompletes);
}

OI_STATUS OI_DEVMGR_GetScoBufferInfo(OI_UINT8* maxPacketLength, OI_UINT16* numBuffers) {
    if (!maxPacketLength || !numBuffers) return OI_STATUS_INVALID_PARAMETERS;
    OI_STATUS s = OI_HCIAPI_GetMaxScoDataPacketSize(maxPacketLength);
    *numBuffers = OI_HCIAPI_GetTotalNumScoBuffers();
    return s;
}

void OI_DEVMGR_SetScoErroneousDataFilter(OI_HCI_CONNECTION* scoLink, OI_BOOL on) {
    if (!scoLink || !OI_HCI_IsScoConnection(scoLink)) {
        SCO_LOG("Invalid voice handle, can not set Erroneous data filter to %d", on);
        return;
    }
    scoLink->sco.erroneousDataFilter = on ? 1 : 0;
}

// ---- Entry points ------------------------------------------------------------------------

void OI_DEVMGR_ScoInit(void) {
    sco = State{};
}

void OI_HCIEventHandler_ScoConnectionRequest(const BD_ADDR* addr, OI_UINT32 classOfDevice, OI_UINT8 linkType) {
    if (!addr) return;
    if (linkType != 0 && linkType != 2) OI_AssertCapture();
    const OI_UINT8 offered = linkType == 0 ? IN_OFFERED_SCO : IN_OFFERED_ESCO;
    OI_HCI_CONNECTION* acl = OI_HCI_AclConnectionFromAddr(addr);
    const OI_DEVMGR_SCO_CALLBACKS* t = tableFor(acl);
    bool reject = true;
    if (!acl) {
        SCO_LOG("Cannot accept SCO connection, no ACL connection record for %:", addr);
    } else if (sco.incomingState != IN_IDLE) {
        SCO_LOG("Cannot accept SCO connection, Incoming sco connection already in progress (%:)", addr);
        SCO_LOG("ob: %d\nib: %d", sco.outgoingState, sco.incomingState);
    } else if (sco.outgoingState && acl->acl.role == 0) {
        SCO_LOG("Cannot accept SCO connection, Outgoing sco connection already in progress (%:)", addr);
    } else if (countSco() >= common()->maxScoConnections) {
        SCO_LOG("Cannot accept SCO connection from %:, already reached max SCO connections (%d)", addr,
                common()->maxScoConnections);
    } else if (!t || !t->connectIndication) {
    } else {
        reject = false;
    }
    if (reject) {
        OI_UINT8 previous = sco.incomingState;
        BD_ADDR previousAddr = sco.setupAddr;
        sco.incomingState = offered;
        sco.setupAddr = *addr;
        OI_DEVMGR_ScoConnectAccept(addr, FALSE);
        sco.incomingState = previous;
        sco.setupAddr = previousAddr;
        ++sco.rejectsPending;
        return;
    }
    if (sco.outgoingState) {
        // The master peer's request wins over our own set-up.
        sco.outgoingState = 0;
        OI_HCI_CONNECTION* pending = pendingRecord(addr);
        if (pending) OI_HCI_ReleaseConnection(pending);
        OI_DEVMGR_ReleaseLinkRef(acl);
    }
    sco.incomingState = offered;
    sco.setupAddr = *addr;
    t->connectIndication(addr, classOfDevice);
}

void OI_HCIEventHandler_ScoConnectionComplete(OI_HCI_CONNECTION* scoLink, const BD_ADDR* addr, OI_UINT8 linkType,
                                              OI_STATUS status) {
    OI_HCI_CONNECTION* acl = NULL;
    if (scoLink) {
        scoLink->sco.linkType = linkType;
        acl = scoLink->sco.aclLink;
    }
    if (sco.incomingState == IN_REJECT_SENT && status != OI_OK) {
        sco.incomingState = IN_IDLE;
        if (sco.rejectsPending && !scoLink) --sco.rejectsPending;
        return;
    }
    const bool running = sco.outgoingState || (sco.incomingState != IN_IDLE && sco.incomingState != IN_REJECT_SENT);
    const bool belongs = acl && running && sameAddr(&acl->acl.bdAddr, &sco.setupAddr);
    if (!scoLink) {
        if (sco.rejectsPending) --sco.rejectsPending;
        if (sco.incomingState == IN_OFFERED_SCO || sco.incomingState == IN_OFFERED_ESCO) {
            sco.incomingState = IN_IDLE;
            OI_HCI_CONNECTION* a = addr ? OI_HCI_AclConnectionFromAddr(addr) : NULL;
            if (a && a->acl.scoCallbacks) connectComplete(status, NULL, a, addr);
        }
        return;
    }
    if (belongs && sco.outgoingState && status != OI_OK && linkType == 2 &&
        status != OI_HCIERR_UNKNOWN_CONNECTION_IDENTIFIER && status != OI_HCIERR_CONNECTION_TIMEOUT &&
        status != OI_HCIERR_MAX_NUM_OF_CONNECTIONS && status != OI_HCIERR_MAX_NUM_OF_SCO_CONNECTIONS) {
        connectSco(OI_OK, acl, 0, status);  // the next parameter set, or plain SCO
        return;
    }
    if (belongs && status != OI_OK) {
        if (sco.deferTimer) OI_Dispatch_CancelFunc(sco.deferTimer);
        sco.deferTimer = 0;
        releaseRef(acl);
    } else if (!belongs && status == OI_OK) {
        SCO_LOG("OI_HCIEventHandler_ConnectionComplete - unknown SCO connection (%:)", addr);
        if (acl) {
            OI_STATUS s = OI_LP_ConnectionAdded(acl);
            if (s != OI_OK) SCO_LOG_ERROR(s, "OI_LP_ConnectionAdded failed: %! (%d)", s, acl->lmHandle);
        }
    }
    const bool cancelled = belongs && sco.outgoingState && sco.cancelPending;
    if (belongs) {
        if (sco.outgoingState) {
            sco.outgoingState = 0;
            sco.cancelPending = 0;
        } else {
            sco.incomingState = IN_IDLE;
        }
    }
    if (cancelled) {
        // Nobody waits for this link any more: it goes as soon as it is there.
        if (status == OI_OK) {
            OI_STATUS s = OI_DEVMGR_ScoDisconnect(scoLink);
            if (s != OI_OK) SCO_LOG_ERROR(s, "Cancelled SCO connection not released: %!", s);
        } else {
            OI_HCI_ReleaseConnection(scoLink);
        }
        return;
    }
    if (!(sco.outgoingState == 1 && status != OI_OK))
        connectComplete(status, scoLink, acl, acl ? &acl->acl.bdAddr : addr);
    if (status != OI_OK) OI_HCI_ReleaseConnection(scoLink);
}

void OI_HCIEventHandler_SyncConnectionComplete(OI_STATUS status, OI_HCI_CONNECTION* scoLink, const BD_ADDR* addr,
                                               OI_UINT8 linkType, OI_UINT8 txInterval, OI_UINT8 retransmissionWindow,
                                               OI_UINT16 rxPacketLength, OI_UINT16 txPacketLength, OI_UINT8 airMode) {
    if (status == OI_OK && (!scoLink || !OI_HCI_IsScoConnection(scoLink))) {
        OI_AssertCapture();
        return;
    }
    OI_HCIEventHandler_ConnectionComplete(status, scoLink, addr, linkType, 0);
    if (status != OI_OK) return;
    scoLink->sco.linkType = linkType;
    scoLink->sco.airMode = airMode;
    if (linkType == 0 && txInterval == 0) {
        txInterval = 6;
        retransmissionWindow = 0;
    }
    OI_HCIEventHandler_ScoConfigChanged(status, scoLink, txInterval, retransmissionWindow, rxPacketLength,
                                        txPacketLength);
}

void OI_HCIEventHandler_ScoConfigChanged(OI_STATUS status, OI_HCI_CONNECTION* scoLink, OI_UINT8 txInterval,
                                         OI_UINT8 retransmissionWindow, OI_UINT16 rxPacketLength,
                                         OI_UINT16 txPacketLength) {
    if (!scoLink || !OI_HCI_IsScoConnection(scoLink)) {
        SCO_LOG_ERROR(OI_DEVMGR_INVALID_SCO_HANDLE, "OI_HCIEventHandler_ScoConfigChanged - %! 0x%x",
                      OI_DEVMGR_INVALID_SCO_HANDLE, scoLink ? scoLink->lmHandle : 0);
        return;
    }
    void* context;
    const OI_DEVMGR_SCO_APP_CALLBACKS* app = appFor(scoLink->sco.aclLink, &context);
    if (app && app->configChanged)
        app->configChanged(status, scoLink, txInterval, retransmissionWindow, rxPacketLength, txPacketLength,
                           scoLink->sco.airMode, context);
    scoLink->sco.txInterval = txInterval;
    scoLink->sco.retransmissionWindow = retransmissionWindow;
    ClassicSynchronousConfigChanged();
}

void OI_HCIEventHandler_ScoDisconnectionComplete(OI_STATUS status, OI_HCI_CONNECTION* link, OI_STATUS reason) {
    if (status != OI_OK || !link) return;
    if (OI_HCI_IsAclConnection(link)) {
        OI_DEVMGR_ScoAclDisconnected(link, reason);
        return;
    }
    if (!OI_HCI_IsScoConnection(link)) return;
    sco.disconnectPending = 0;
    OI_HCI_CONNECTION* acl = link->sco.aclLink;
    if (acl) releaseRef(acl);
    const OI_DEVMGR_SCO_CALLBACKS* t = tableFor(acl);
    if (t && t->disconnected) t->disconnected(OI_OK, link, reason);
    ClassicSynchronousConfigChanged();
}

void OI_HCIEventHandler_ScoPacketComplete(OI_HCI_CONNECTION* scoLink, OI_UINT16 count) {
    if (!scoLink || !OI_HCI_IsScoConnection(scoLink)) {
        SCO_LOG_ERROR(OI_DEVMGR_INVALID_SCO_HANDLE, "OI_HCIEventHandler_ScoPacketComplete - %! 0x%x",
                      OI_DEVMGR_INVALID_SCO_HANDLE, scoLink ? scoLink->lmHandle : 0);
        return;
    }
    void* context;
    const OI_DEVMGR_SCO_APP_CALLBACKS* app = appFor(scoLink->sco.aclLink, &context);
    if (app && app->packetsSent) app->packetsSent(scoLink, count);
}

void OI_DEVMGR_ScoAclDisconnected(OI_HCI_CONNECTION* aclLink, OI_STATUS reason) {
    if (!aclLink) return;
    const BD_ADDR addr = aclLink->acl.bdAddr;
    if (sameAddr(&addr, &sco.setupAddr)) {
        sco.disconnectPending = 0;
        if (sco.outgoingState || sco.incomingState == IN_ACCEPT_SENT) {
            OI_HCI_CONNECTION* pending = pendingRecord(&addr);
            if (pending) OI_HCIEventHandler_ScoConnectionComplete(pending, &addr, 0, reason);
        }
        if (sco.deferTimer) OI_Dispatch_CancelFunc(sco.deferTimer);
        sco.deferTimer = 0;
        sco.outgoingState = 0;
        sco.incomingState = IN_IDLE;
    }
    const OI_DEVMGR_SCO_CALLBACKS* t = tableFor(aclLink);
    for (;;) {
        OI_HCI_CONNECTION* found = NULL;
        OI_HCI_CONNECTION* c = NULL;
        while (OI_HCI_NextScoConnection(&c))
            if (c->sco.aclLink == aclLink) found = c;
        if (!found) break;
        if (t && t->disconnected) t->disconnected(OI_OK, found, reason);
        OI_DEVMGR_ReleaseLinkRef(aclLink);
        found->sco.aclLink = NULL;
        OI_HCI_ReleaseConnection(found);
    }
}

void OI_DEVMGR_ScoDataReceived(OI_HCI_CONNECTION* scoLink, const OI_BYTE* data, OI_UINT16 length,
                               OI_UINT8 packetStatus) {
    if (!OI_DEVMGR_IsInitialized()) {
        SCO_LOG(" OI_STATUS_NOT_INITIALIZED");
        return;
    }
    if (!scoLink || !OI_HCI_IsScoConnection(scoLink)) return;
    if (packetStatus && scoLink->sco.erroneousDataFilter) return;
    void* context;
    const OI_DEVMGR_SCO_APP_CALLBACKS* app = appFor(scoLink->sco.aclLink, &context);
    if (app && app->dataReceived) app->dataReceived(scoLink, packetStatus, data, length, context);
}

void OI_DEVMGR_ScoReadyToTransmit(void) {
    // Round robin: start after the link served last.
    OI_HCI_CONNECTION* c = NULL;
    bool cursorValid = false;
    while (OI_HCI_NextScoConnection(&c))
        if (c == sco.readyCursor) cursorValid = true;
    if (!cursorValid) sco.readyCursor = NULL;
    const OI_UINT8 n = OI_HCI_NumScoConnections();
    OI_HCI_CONNECTION* cur = sco.readyCursor;
    for (OI_UINT8 i = 0; i < n; ++i) {
        if (!OI_HCI_NextScoConnection(&cur)) {
            cur = NULL;
            if (!OI_HCI_NextScoConnection(&cur)) return;
        }
        sco.readyCursor = cur;
        void* context;
        const OI_DEVMGR_SCO_APP_CALLBACKS* app = appFor(cur->sco.aclLink, &context);
        if (app && app->readyToSend) app->readyToSend();
        if (!OI_HCIAPI_ReadyToTransmitSco()) return;
    }
}

void OI_DEVMGR_ScoDataBufferOverflow(void) {
    OI_HCI_CONNECTION* c = NULL;
    while (OI_HCI_NextScoConnection(&c)) {
        const OI_HCI_CONNECTION* acl = c->sco.aclLink;
        if (acl && acl->acl.scoAppCallbacks) {
            auto app = static_cast<const OI_DEVMGR_SCO_APP_CALLBACKS*>(acl->acl.scoAppCallbacks);
            if (app->bufferOverflow) app->bufferOverflow();
        }
    }
    if (sco.appCallbacks && sco.appCallbacks->bufferOverflow) sco.appCallbacks->bufferOverflow();
}

void OI_DEVMGR_ScoModeChanged(OI_HCI_CONNECTION*) {
    if (sco.deferTimer) OI_Dispatch_CallFunc(sco.deferTimer);
}

void OI_DEVMGR_ScoFillNeighbours(OI_DEVMGR_NEIGHBOURS* table) {
    table->scoInit = OI_DEVMGR_ScoInit;
    table->scoConnectionRequest = OI_HCIEventHandler_ScoConnectionRequest;
    table->scoConnectionComplete = neighbourConnectionComplete;
    table->scoDisconnectionComplete = OI_HCIEventHandler_ScoDisconnectionComplete;
    table->scoAclDisconnected = neighbourAclDisconnected;
    table->scoModeChanged = OI_DEVMGR_ScoModeChanged;
    table->scoDataBufferOverflow = OI_DEVMGR_ScoDataBufferOverflow;
    table->scoActiveOrPending = scoActiveOrPending;
}

void OI_DEVMGR_ScoInstallHandlers(void) {
    using namespace hci_event_args;
    OI_HCI_SetEventHandler(OI_HCIEV_SYNC_CONNECTION_COMPLETE,
                           entry<OI_HCIEventHandler_SyncConnectionComplete>);
    OI_HCI_SetEventHandler(OI_HCIEV_SYNC_CONNECTION_CHANGED, entry<OI_HCIEventHandler_ScoConfigChanged>);
    OI_HCI_SetLinkHooks(&kHooks);
}

void OI_DEVMGR_ScoResetAll(void) {
    sco = State{};
}
