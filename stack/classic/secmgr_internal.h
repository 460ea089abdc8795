#pragma once

// The security manager's module state, shared by its two source files.

#include <cstring>

#include "stack/classic/secmgr.h"
#include "stack/runtime/debug.h"

#define SECMGR_LOG_ERROR(status, ...) OI_LOG_ERROR(OI_MODULE_SECMGR, (status), __VA_ARGS__)
#define SECMGR_LOG(...) OI_DBGPRINT(OI_MODULE_SECMGR, __VA_ARGS__)

typedef struct {
    OI_HCI_CONNECTION* link;
    OI_UINT32 linkSecurity;
    OI_UINT8 autoReject;
} SECMGR_LINK_ENTRY;

typedef struct {
    OI_SECMGR_ENFORCE_CB callback;
    BD_ADDR addr;
    OI_SECMGR_UUID serviceUuid;
    OI_UINT32 cookie;
    OI_BOOL incoming;
} SECMGR_ENFORCE_REQUEST;

typedef struct {
    BD_ADDR addr;
    OI_HCI_CONNECTION* link;
    OI_UINT8 mitmRequired;
    OI_UINT8 sspInProgress;
    OI_UINT8 sspBoth;
    OI_UINT8 remoteAuthReq;
    OI_UINT8 remoteIoCap;
    OI_SECMGR_UUID serviceUuid;
    OI_UINT32 cookie;
    OI_UINT8 incoming;
    OI_UINT32 secLevel;
    OI_SECMGR_ENFORCE_CB callback;
    OI_UINT32 enforceSubstate;
} SECMGR_CONTEXT;

typedef struct {
    OI_BOOL initialized;
    OI_UINT8 state;
    OI_UINT8 bondable;
    OI_UINT8 secureConnectionsDisabled;
    OI_UINT8 debugKeysAllowed;
    SECMGR_CONTEXT ctx;
    SECMGR_LINK_ENTRY* links;
    OI_UINT8 maxLinks;
    OI_UINT8 numLinks;
    SECMGR_ENFORCE_REQUEST pending;
    const OI_SECMGR_ESE_CALLBACKS* ese;
    const OI_SECMGR_SECURITY_DB* db;
    OI_SECMGR_AUDIT_CB audit;
    OI_SECMGR_ENCRYPTION_CHANGE_CB encryptionChange;
} SECMGR_STATE;

extern SECMGR_STATE secmgr;

OI_BOOL secmgrReady(void);  // logs "!SECMGR_IS_INITIALIZED" when not
OI_BOOL secmgrSameAddr(const BD_ADDR* a, const BD_ADDR* b);
const char* secmgrStateName(OI_UINT8 state);
void secmgrSetState(OI_UINT8 state);
SECMGR_LINK_ENTRY* secmgrFindEntry(const OI_HCI_CONNECTION* link);
// The derived key of the companion pairing channel, else the ESE's stored key.
OI_BOOL secmgrLookupKey(const BD_ADDR* addr, OI_LINK_KEY_INFO* key);
OI_BOOL secmgrIsBlocked(const BD_ADDR* addr);
