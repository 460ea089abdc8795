#pragma once

// The device manager's module state, shared by its source files.

#include <cstring>

#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_neighbours.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/list.h"

#define DEVMGR_LOG_ERROR(status, ...) OI_LOG_ERROR(OI_MODULE_DEVMGR, (status), __VA_ARGS__)
#define DEVMGR_LOG(...) OI_DBGPRINT(OI_MODULE_DEVMGR, __VA_ARGS__)
#define DEVMGR_INQ_LOG_ERROR(status, ...) OI_LOG_ERROR(OI_MODULE_DEVMGR_INQ, (status), __VA_ARGS__)

// HCI reasons for disconnecting and rejecting.
#define DEVMGR_REASON_USER_TERMINATED 0x13
#define DEVMGR_REASON_LOW_RESOURCES 0x14
#define DEVMGR_REASON_LIMITED_RESOURCES 0x0D
#define DEVMGR_REASON_PAIRING_NOT_ALLOWED 0x0E

enum : OI_UINT32 {
    DEVMGR_OP_ACL_CONNECT = 0,
    DEVMGR_OP_READ_NAME = 1,
    DEVMGR_OP_BOND_ENTER = 2,
    DEVMGR_OP_BOND_CONNECT = 3,
};

typedef struct {
    OI_UINT32 type;
    BD_ADDR addr;
    void* callback;
    OI_UINT32 context;
    OI_TIME deadline;
    OI_LIST_ELEM link;
} DEVMGR_REQUEST;

typedef struct {
    void* callback;
    OI_UINT32 context;
} DEVMGR_EVENT_SLOT;

typedef struct {
    OI_BOOL initialized;
    OI_UINT8 testModeActive;
    OI_UINT8 shuttingDown;
    OI_UINT8 rejectAllIncoming;
    OI_UINT8 bondingMode;
    OI_UINT8 incomingInProgress;
    OI_LIST_ELEM requestQueue;
    DEVMGR_REQUEST* currentRequest;
    OI_CALLBACK_HANDLE deferTimer;
    OI_CALLBACK_HANDLE expiryTimer;
    const OI_DEVMGR_EXTRA_CALLBACKS* extraCallbacks;
    OI_DEVMGR_BOND_DISCONNECT_CB bondingDisconnectCallback;
    OI_HCI_CONNECTION* bondingDisconnectLink;
    OI_UINT8 masterOnlyDone;
    OI_UINT8 masterPreferred;

    // Registries.
    DEVMGR_EVENT_SLOT* lists[OI_DEVMGR_LIST_COUNT];
    OI_DEVMGR_ROLE_CHANGE_CB roleChangeCallback;
    OI_DEVMGR_MODE_CHANGE_HOOK modeChangeHook;

    // Inquiry.
    OI_UINT8 inquiryState;
    OI_DEVMGR_INQUIRY_RESULT_CB inquiryResultCallback;
    OI_DEVMGR_INQUIRY_COMPLETE_CB inquiryCompleteCallback;
    OI_UINT32 inquiryContext;
    OI_DEVMGR_INQUIRY_COMPLETE_CB inquiryCancelCallback;
    OI_UINT32 inquiryCancelContext;
    OI_DEVMGR_INQUIRY_CACHE_ENTRY* inquiryCache;
    OI_UINT16 inquiryCacheNext;
    OI_UINT16 inquiryCacheUsed;

    // Single-slot reads of remote facts.
    OI_DEVMGR_FEATURES_CB featuresCallback;
    OI_DEVMGR_EXT_FEATURES_CB extFeaturesCallback;
    OI_DEVMGR_VERSION_CB versionCallback;
    OI_DEVMGR_CLOCK_OFFSET_CB clockOffsetCallback;
} DEVMGR_STATE;

extern DEVMGR_STATE devmgr;

const OI_CONFIG_DEVMGR* devmgrConfig(void);
OI_BOOL devmgrSameAddr(const BD_ADDR* a, const BD_ADDR* b);
OI_UINT64 devmgrTimeMs(const OI_TIME& t);

// Request queue steps used by the connection events.
void devmgrFinishRequest(OI_STATUS status);
void devmgrCompleteConnectRequest(OI_STATUS status, OI_HCI_CONNECTION* link);
// The current request when it is an ACL-connect request for addr.
DEVMGR_REQUEST* devmgrCurrentConnectFor(const BD_ADDR* addr);
// The bare send of HCI Disconnect for a link.
OI_STATUS devmgrSendDisconnect(OI_HCI_CONNECTION* link, OI_UINT8 reason);
void devmgrInquiryInit(void);
void devmgrRegistriesInit(void);
void devmgrSettingsInit(void);
// Calls each callback of a list as fn(slot callback, context); the list is re-read after
// each call so that a callback may register another.
template <typename F>
void devmgrWalkList(OI_DEVMGR_EVENT_LIST list, F&& fn) {
    for (OI_UINT8 i = 0; devmgr.lists[list] && i < devmgrConfig()->maxEventCallbacks; ++i) {
        DEVMGR_EVENT_SLOT slot = devmgr.lists[list][i];
        if (slot.callback) fn(slot.callback, slot.context);
    }
}
// The post-connect sequence's features step, started by Connection Complete.
void devmgrStartPostConnect(OI_HCI_CONNECTION* link);
// Role policy hooks of the connection events (the role-policy part).
void devmgrRoleLinkDown(OI_HCI_CONNECTION* link);
void devmgrRolePolicyAfterDisconnect(void);
void devmgrRoleCheckDeferred(OI_HCI_CONNECTION* link);
