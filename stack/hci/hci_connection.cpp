#include "stack/hci/hci_connection.h"

#include <cstring>

#include "stack/hci/hci_config.h"
#include "stack/hci/hci_expev.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/hci_reset.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

namespace {

struct ConnList {
    OI_HCI_CONNECTION* head;
    OI_UINT8 count;
};

// The connection records by kind, the two broadcast records and the receive-buffer hooks.
struct ConnectionState {
    ConnList aclList;
    ConnList scoList;
    ConnList leList;
    ConnList otherList;
    OI_HCI_CONNECTION activeBroadcast;
    OI_HCI_CONNECTION piconetBroadcast;
    OI_UINT32 nextStackHandle = 1;  // never reset while the daemon runs; the broadcasts take 1 and 2
    OI_HCI_RX_BUFFER_ALLOC rxAlloc;
    OI_HCI_RX_BUFFER_FREE rxFree;
} g;

OI_STATUS allocRxBuffer(OI_HCI_CONNECTION* c) {
    return g.rxAlloc ? g.rxAlloc(c) : OI_OK;
}

void freeRxBuffer(OI_HCI_CONNECTION* c) {
    if (g.rxFree) g.rxFree(c);
}

void append(ConnList& list, OI_HCI_CONNECTION* c) {
    c->next = NULL;
    OI_HCI_CONNECTION** p = &list.head;
    while (*p) p = &(*p)->next;
    *p = c;
    ++list.count;
}

OI_BOOL onList(const ConnList& list, const OI_HCI_CONNECTION* c) {
    if (!c) return FALSE;
    for (const OI_HCI_CONNECTION* p = list.head; p; p = p->next) {
        if (p == c) return TRUE;
    }
    return FALSE;
}

// Unlinks c; FALSE (and nothing changes) when it is not on the list.
OI_BOOL unlink(ConnList& list, OI_HCI_CONNECTION* c) {
    for (OI_HCI_CONNECTION** p = &list.head; *p; p = &(*p)->next) {
        if (*p == c) {
            *p = c->next;
            c->next = NULL;
            --list.count;
            return TRUE;
        }
    }
    return FALSE;
}

void unlinkOrLog(ConnList& list, OI_HCI_CONNECTION* c) {
    if (!unlink(list, c)) {
        HCI_LOG_ERROR(OI_STATUS_INVALID_PARAMETERS, "OI_HCI_ReleaseConnection: %x", c->stackHandle);
    }
}

OI_HCI_CONNECTION* newRecord(const ConnList& list, OI_UINT8 limit, const char* what, const char* whatOom) {
    if (list.count >= limit) {
        HCI_LOG_ERROR(OI_STATUS_NONE,
                      "Max %s connections reached - refusing to allocate %s connection record", what,
                      whatOom);
        return NULL;
    }
    OI_HCI_CONNECTION* c = (OI_HCI_CONNECTION*)OI_Calloc(sizeof(OI_HCI_CONNECTION));
    if (!c) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "Out of memory - unable to allocate %s connection record", whatOom);
    }
    return c;
}

void cancelTimer(OI_HCI_TIMER* timer) {
    if (*timer) {
        OI_Dispatch_CancelFunc(*timer);
        *timer = 0;
    }
}

OI_BOOL sameAddr(const BD_ADDR* a, const BD_ADDR* b) {
    return memcmp(a->addr, b->addr, OI_BD_ADDR_BYTE_SIZE) == 0;
}

// A cursor not on its list restarts the iteration from the head.
OI_BOOL nextOn(const ConnList& list, OI_HCI_CONNECTION** cursor) {
    if (!cursor) return FALSE;
    if (*cursor && !onList(list, *cursor)) {
        HCI_ASSERT();
        *cursor = NULL;
    }
    *cursor = *cursor ? (*cursor)->next : list.head;
    return *cursor != NULL;
}

void initBroadcast(OI_HCI_CONNECTION* c, OI_UINT8 kind) {
    memset(c, 0, sizeof(*c));
    c->kind = kind;
    c->lmHandle = OI_HCI_INVALID_HANDLE;
    c->stackHandle = g.nextStackHandle++;
}

}  // namespace

void OI_HCI_SetRxBufferHandlers(OI_HCI_RX_BUFFER_ALLOC alloc, OI_HCI_RX_BUFFER_FREE free) {
    g.rxAlloc = alloc;
    g.rxFree = free;
}

void OI_HCI_ResetConnectionLists(void) {
    g.aclList = g.scoList = g.leList = g.otherList = ConnList{};
    initBroadcast(&g.activeBroadcast, OI_HCI_CONN_ACTIVE_BROADCAST);
    initBroadcast(&g.piconetBroadcast, OI_HCI_CONN_PICONET_BROADCAST);
}

OI_HCI_CONNECTION* OI_HCI_ActiveBroadcastConnection(void) {
    return &g.activeBroadcast;
}

OI_HCI_CONNECTION* OI_HCI_PiconetBroadcastConnection(void) {
    return &g.piconetBroadcast;
}

OI_HCI_CONNECTION* OI_HCI_AllocAclConnection(const BD_ADDR* addr, OI_UINT8 initialState) {
    if (!addr) return NULL;
    OI_HCI_CONNECTION* c = newRecord(g.aclList, OI_HCI_Config_Common().maxAclConnections, "ACL", "acl");
    if (!c) return NULL;
    c->kind = OI_HCI_CONN_ACL;
    c->lmHandle = OI_HCI_INVALID_HANDLE;
    c->stackHandle = g.nextStackHandle++;
    c->acl.bdAddr = *addr;
    c->acl.state = initialState;
    c->acl.linkPolicy = (OI_UINT16)((OI_HCI_Config_DevmgrLinkPolicy() & 0x0006) | 0x0001);
    c->acl.role = OI_HCI_ROLE_UNKNOWN;
    c->acl.supervisionTimeout = 32000;
    c->acl.scoExitSniff = OI_HCI_Config_Common().scoExitSniff ? 1 : 0;
    append(g.aclList, c);
    if (allocRxBuffer(c) != OI_OK) {
        RemoveAclHandleFromList(c);
        OI_Free(c);
        HCI_LOG_ERROR(OI_STATUS_NONE, "Out of memory - unable to allocate acl connection record");
        return NULL;
    }
    return c;
}

OI_HCI_CONNECTION* OI_HCI_AllocScoConnection(const BD_ADDR* aclPeer) {
    OI_HCI_CONNECTION* c = newRecord(g.scoList, OI_HCI_Config_Common().maxScoConnections, "SCO", "sco");
    if (!c) return NULL;
    c->kind = OI_HCI_CONN_SCO;
    c->lmHandle = OI_HCI_INVALID_HANDLE;
    c->stackHandle = g.nextStackHandle++;
    c->sco.aclLink = OI_HCI_AclConnectionFromAddr(aclPeer);
    c->sco.airMode = 0xFF;
    c->sco.erroneousDataFilter = 1;
    append(g.scoList, c);
    return c;
}

OI_HCI_CONNECTION* OI_HCI_AllocLeConnection(const OI_UINT8 leAddr[OI_LE_ADDR_SIZE]) {
    if (!leAddr) return NULL;
    OI_HCI_CONNECTION* c = newRecord(g.leList, OI_HCI_Config_Common().maxLeConnections, "LE", "LE");
    if (!c) return NULL;
    memcpy(c->le.leAddress, leAddr, OI_LE_ADDR_SIZE);
    c->kind = OI_HCI_CONN_LE;
    c->stackHandle = g.nextStackHandle++;
    if (allocRxBuffer(c) != OI_OK) {
        OI_Free(c);
        HCI_LOG_ERROR(OI_STATUS_NONE, "Out of memory - unable to allocate LE connection record");
        return NULL;
    }
    append(g.leList, c);
    return c;
}

OI_HCI_CONNECTION* OI_HCI_AllocOtherConnection(OI_HCI_CONNECTION* leLink) {
    OI_HCI_CONNECTION* c =
        newRecord(g.otherList, OI_HCI_Config_Common().maxOtherConnections, "OTHER", "OTHER");
    if (!c) return NULL;
    c->kind = OI_HCI_CONN_OTHER;
    c->other.leLink = leLink;
    c->stackHandle = g.nextStackHandle++;
    if (allocRxBuffer(c) != OI_OK) {
        OI_Free(c);
        HCI_LOG_ERROR(OI_STATUS_NONE, "Out of memory - unable to allocate OTHER connection record");
        return NULL;
    }
    append(g.otherList, c);
    return c;
}

void RemoveAclHandleFromList(OI_HCI_CONNECTION* connection) {
    if (!unlink(g.aclList, connection)) {
        HCI_LOG_ERROR(OI_STATUS_INVALID_PARAMETERS, "RemoveAclHandleFromList: invalid handle %x",
                      connection ? connection->stackHandle : 0);
    }
}

void OI_HCI_ReleaseConnection(OI_HCI_CONNECTION* c) {
    if (!c) {
        HCI_ASSERT();
        HCI_LOG_ERROR(OI_STATUS_NONE, "connection handle is null");
        return;
    }
    if (c->disconnectDispatch) {
        c->releaseDeferred = 1;
        return;
    }
    switch (c->kind) {
        case OI_HCI_CONN_ACL:
            if (!onList(g.aclList, c)) HCI_ASSERT();
            freeRxBuffer(c);
            if (c->acl.attachedWork) HCI_ASSERT();
            for (void*& block : c->acl.heapBlock) {
                if (block) {
                    HCI_ASSERT();
                    OI_Free(block);
                    block = NULL;
                }
            }
            OI_DBGPRINT(OI_MODULE_HCI, "Releasing ACL connection 0x%x with addr %:", c->lmHandle,
                        &c->acl.bdAddr);
            cancelTimer(&c->acl.linkTimer);
            cancelTimer(&c->acl.linkTimer2);
            OI_HCIExpEvQ_Flush(c);
            // A SCO link that outlives its ACL link must not keep pointing at the freed record.
            for (OI_HCI_CONNECTION* sco = g.scoList.head; sco; sco = sco->next)
                if (sco->sco.aclLink == c) sco->sco.aclLink = NULL;
            RemoveAclHandleFromList(c);
            break;
        case OI_HCI_CONN_SCO:
            if (!onList(g.scoList, c)) HCI_ASSERT();
            OI_DBGPRINT(OI_MODULE_HCI, "Releasing SCO connection 0x%4x", c->lmHandle);
            OI_HCIExpEvQ_Flush(c);
            unlinkOrLog(g.scoList, c);
            break;
        case OI_HCI_CONN_LE:
            if (!onList(g.leList, c)) HCI_ASSERT();
            OI_DBGPRINT(OI_MODULE_HCI, "Releasing LE connection 0x%4x", c->lmHandle);
            freeRxBuffer(c);
            cancelTimer(&c->le.leTimer);
            OI_HCIExpEvQ_Flush(c);
            LE_GAP_CancelPendingProcedure(c);
            unlinkOrLog(g.leList, c);
            break;
        case OI_HCI_CONN_OTHER:
            if (!onList(g.otherList, c)) HCI_ASSERT();
            freeRxBuffer(c);
            unlinkOrLog(g.otherList, c);
            break;
        default:
            // The broadcast records are static; nothing else of an unknown kind is ours to free.
            HCI_ASSERT();
            return;
    }
    OI_Free(c);
}

OI_BOOL OI_HCI_IsAclConnection(const OI_HCI_CONNECTION* c) {
    return onList(g.aclList, c);
}

OI_BOOL OI_HCI_IsScoConnection(const OI_HCI_CONNECTION* c) {
    return onList(g.scoList, c);
}

OI_BOOL OI_HCI_IsLeConnection(const OI_HCI_CONNECTION* c) {
    return onList(g.leList, c);
}

OI_BOOL OI_HCI_IsOtherConnection(const OI_HCI_CONNECTION* c) {
    return onList(g.otherList, c);
}

OI_UINT8 OI_HCI_ConnectionKind(const OI_HCI_CONNECTION* c) {
    if (onList(g.aclList, c)) return 1;
    if (onList(g.leList, c)) return 3;
    return 0;
}

OI_HCI_CONNECTION* OI_HCI_ConnectionFromHandle(OI_UINT16 lmHandle) {
    for (OI_HCI_CONNECTION* c = g.aclList.head; c; c = c->next) {
        if (c->lmHandle == lmHandle && c->acl.state != OI_HCI_DISCONNECTED) return c;
    }
    for (const ConnList* list : {&g.scoList, &g.leList, &g.otherList}) {
        for (OI_HCI_CONNECTION* c = list->head; c; c = c->next) {
            if (c->lmHandle == lmHandle) return c;
        }
    }
    if (g.activeBroadcast.lmHandle == lmHandle) return &g.activeBroadcast;
    if (g.piconetBroadcast.lmHandle == lmHandle) return &g.piconetBroadcast;
    return NULL;
}

OI_HCI_CONNECTION* OI_HCI_AclConnectionFromAddr(const BD_ADDR* addr) {
    if (!addr) return NULL;
    for (OI_HCI_CONNECTION* c = g.aclList.head; c; c = c->next) {
        if (c->acl.state != OI_HCI_DISCONNECTED && sameAddr(&c->acl.bdAddr, addr)) return c;
    }
    return NULL;
}

namespace {

// The first SCO link to `addr` that `wanted` takes (given the link and its ACL link); a SCO link
// without an ACL link is a fault, passed over.
template <typename Wanted>
OI_HCI_CONNECTION* scoToAddr(const BD_ADDR* addr, Wanted wanted) {
    if (!addr) return NULL;
    for (OI_HCI_CONNECTION* c = g.scoList.head; c; c = c->next) {
        const OI_HCI_CONNECTION* acl = c->sco.aclLink;
        if (!acl) {
            HCI_ASSERT();
            continue;
        }
        if (wanted(c, acl) && sameAddr(&acl->acl.bdAddr, addr)) return c;
    }
    return NULL;
}

}  // namespace

OI_HCI_CONNECTION* OI_HCI_ScoConnectionFromAddr(const BD_ADDR* addr) {
    return scoToAddr(addr, [](const OI_HCI_CONNECTION*, const OI_HCI_CONNECTION* acl) {
        return acl->acl.state != OI_HCI_DISCONNECTED;
    });
}

OI_HCI_CONNECTION* OI_HCI_PendingScoFromAddr(const BD_ADDR* addr) {
    return scoToAddr(addr, [](const OI_HCI_CONNECTION* c, const OI_HCI_CONNECTION*) {
        return c->lmHandle == OI_HCI_INVALID_HANDLE;
    });
}

OI_HCI_CONNECTION* OI_HCI_LeConnectionFromAddr(const OI_UINT8 leAddr[OI_LE_ADDR_SIZE]) {
    if (!leAddr) return NULL;
    for (OI_HCI_CONNECTION* c = g.leList.head; c; c = c->next) {
        if (c->le.linkState == OI_HCI_DISCONNECTED) continue;
        if (c->le.identityResolved && memcmp(c->le.identityAddress, leAddr, OI_LE_ADDR_SIZE) == 0) return c;
        if (memcmp(c->le.leAddress, leAddr, OI_LE_ADDR_SIZE) == 0) return c;
    }
    return NULL;
}

const OI_UINT8* OI_HCI_LeConnectionAddr(const OI_HCI_CONNECTION* c) {
    if (!onList(g.leList, c) || c->le.linkState == OI_HCI_DISCONNECTED) return NULL;
    return c->le.identityResolved ? c->le.identityAddress : c->le.leAddress;
}

OI_UINT8 OI_HCI_NumAclConnections(void) {
    OI_UINT8 n = 0;
    for (const OI_HCI_CONNECTION* c = g.aclList.head; c; c = c->next)
        n += c->acl.state != OI_HCI_DISCONNECTED;
    return n;
}

OI_UINT8 OI_HCI_NumScoConnections(void) {
    return g.scoList.count;
}

OI_UINT8 OI_HCI_NumLeConnections(void) {
    OI_UINT8 n = 0;
    for (const OI_HCI_CONNECTION* c = g.leList.head; c; c = c->next) n += c->le.linkState != OI_HCI_DISCONNECTED;
    return n;
}

OI_UINT8 OI_HCI_NumOtherConnections(void) {
    OI_UINT8 n = 0;
    for (const OI_HCI_CONNECTION* c = g.otherList.head; c; c = c->next)
        n += c->other.state != OI_HCI_DISCONNECTED;
    return n;
}

OI_UINT8 OI_HCI_NumBusyAclConnections(void) {
    OI_UINT8 n = 0;
    for (const OI_HCI_CONNECTION* c = g.aclList.head; c; c = c->next) n += c->acl.pendingWork != 0;
    return n;
}

OI_UINT32 OI_HCI_LeTxPendingCount(void) {
    OI_UINT32 n = 0;
    for (const OI_HCI_CONNECTION* c = g.leList.head; c; c = c->next) {
        if (c->le.linkState != OI_HCI_DISCONNECTED) n += c->le.txPending;
    }
    return n;
}

OI_BOOL OI_HCI_NextAclConnection(OI_HCI_CONNECTION** cursor) {
    return nextOn(g.aclList, cursor);
}

OI_BOOL OI_HCI_NextScoConnection(OI_HCI_CONNECTION** cursor) {
    return nextOn(g.scoList, cursor);
}

OI_BOOL OI_HCI_NextLeConnection(OI_HCI_CONNECTION** cursor) {
    return nextOn(g.leList, cursor);
}

OI_BOOL OI_HCI_AclReadyToTransmit(const OI_HCI_CONNECTION* c) {
    if (!onList(g.aclList, c)) {
        HCI_ASSERT();
        if (!c) return FALSE;
    }
    return (c->acl.mode & OI_HCI_MODE_CHANGE_PENDING) == 0;
}

OI_BOOL OI_HCI_LeReadyToTransmit(const OI_HCI_CONNECTION* c) {
    if (!onList(g.leList, c)) {
        HCI_ASSERT();
        return TRUE;
    }
    return c->le.encryptionState != OI_HCI_LE_ENC_PEND;
}

const char* OI_HCI_AclStateText(OI_UINT8 state) {
    static const char* const texts[] = {
        "CONNECTED        ", "CREATING_CONN    ", "ACCEPTING_CONNECT", "POST_CONNECT_BUSY",
        "ENFORCING_POLICY ", "SETTING_ROLE     ", "DISC_IN_PROGRESS ", "DISCONNECTED     ",
    };
    return state < OI_ARRAYSIZE(texts) ? texts[state] : "unknown";
}

static const char* leEncryptionText(OI_UINT8 state) {
    static const char* const texts[] = {"OFF", "ON", "PEND", "WAIT_LTK"};
    return state < OI_ARRAYSIZE(texts) ? texts[state] : "unknown";
}

void OI_HCI_DumpTopology(void) {
    if (!g.aclList.head && !g.scoList.head && !g.leList.head) return;
    OI_Printf("-Topology------------");
    if (g.aclList.head) {
        OI_Printf("ACL lmhandle     BD ADDR      refs    state                role      mode  encryption\n");
        for (const OI_HCI_CONNECTION* c = g.aclList.head; c; c = c->next) {
            OI_Printf("   %4d     %:   %2d    %s   %s %s   %s\n", c->lmHandle, &c->acl.bdAddr, c->acl.refs,
                      OI_HCI_AclStateText(c->acl.state), OI_RoleText(c->acl.role),
                      OI_LinkModeText(c->acl.mode & 0x7F), OI_EncryptionModeText(c->acl.encryption));
            if (c->acl.gentleMasterWaiting) OI_Printf("Gentle Master waiting for security on this link\n");
        }
    }
    if (g.scoList.head) {
        OI_Printf("SCO lmhandle   aclHandle airMode linkType\n");
        for (const OI_HCI_CONNECTION* c = g.scoList.head; c; c = c->next) {
            OI_Printf("  %4d      %4d     %3d      %s\n", c->lmHandle,
                      c->sco.aclLink ? c->sco.aclLink->lmHandle : OI_HCI_INVALID_HANDLE, c->sco.airMode,
                      OI_LinkTypeText(c->sco.linkType));
        }
    }
    if (g.leList.head) {
        OI_Printf(
            "LE lmhandle         BD ADDR   int lat CE  Length      role   ready  state           "
            "localAddress      encryption\n");
        for (const OI_HCI_CONNECTION* c = g.leList.head; c; c = c->next) {
            OI_Printf("  %4d     %:  %d  %d  %d  [%d:%d]\t%s %d    %s %:   %s\n", c->lmHandle,
                      &c->le.leAddress[1], c->le.connInterval, c->le.connLatency, c->le.ceLength,
                      c->le.txOctets, c->le.rxOctets, c->le.role == 1 ? "SLAVE" : "MASTER", c->le.readyState,
                      OI_HCI_AclStateText(c->le.linkState), &c->le.localAddress[1],
                      leEncryptionText(c->le.encryptionState));
        }
    }
    OI_Printf("---------------------");
}

void OI_HCI_ConnectionResetAll(void) {
    g = ConnectionState{};
}
