#pragma once

// The advertising manager under LE GAP. Single-instance mode drives one advertising set with
// the Core's advertising commands; multi-instance mode drives two instances, each with its own
// random address, through the controller's vendor advertising-instance commands (every
// instance, instance 0 included). Each start or stop is a chain of commands, one at a time,
// each sent from the completion of the one before; the caller's completion ends the chain.
// Stack thread, stack lock held.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

#define LE_ADV_MAX_INSTANCES 2
#define LE_ADV_DATA_SIZE 31

enum : OI_UINT8 {
    LE_ADV_STATE_IDLE = 0,
    LE_ADV_STATE_STARTING = 1,
    LE_ADV_STATE_ADVERTISING = 2,
    LE_ADV_STATE_STOPPING = 3,
};

// ---- the controller's vendor advertising-instance commands ------------------------------
// Installed by the daemon from its chipset's vendor command wrappers; without them the
// manager stays in single-instance mode. Each returns 0 when the command went out; its
// completion comes later on the stack thread. Addresses are 7 bytes (type, 6 bytes most
// significant first).
typedef void (*LE_MULTIADV_STATUS_CB)(OI_STATUS status);
typedef void (*LE_MULTIADV_CREATE_CB)(OI_STATUS status, OI_UINT8 handle);
typedef struct {
    OI_STATUS (*createInstance)(OI_UINT8 instanceId, const OI_UINT8 address[7], LE_MULTIADV_CREATE_CB done);
    OI_STATUS (*removeInstance)(OI_UINT8 handle);
    OI_STATUS (*setParams)(OI_UINT8 handle, OI_UINT16 minInterval, OI_UINT16 maxInterval, OI_UINT8 type,
                           OI_UINT8 channelMap, OI_UINT8 filterPolicy, LE_MULTIADV_STATUS_CB done);
    OI_STATUS (*setData)(OI_UINT8 handle, OI_UINT8 length, const OI_UINT8* data, LE_MULTIADV_STATUS_CB done);
    OI_STATUS (*setScanResponse)(OI_UINT8 handle, OI_UINT8 length, const OI_UINT8* data,
                                 LE_MULTIADV_STATUS_CB done);
    OI_STATUS (*setEnable)(OI_UINT8 handle, OI_UINT8 enable, OI_UINT32 value, OI_UINT8 last,
                           LE_MULTIADV_STATUS_CB done);
    OI_STATUS (*setRandomAddress)(OI_UINT8 handle, const OI_UINT8 address[7], LE_MULTIADV_STATUS_CB done);
} LE_MULTIADV_VENDOR_OPS;
// Null removes them. Kept until the stack's reset.
void LE_SetMultiAdvVendorOps(const LE_MULTIADV_VENDOR_OPS* ops);

// ---- the manager -------------------------------------------------------------------------
typedef void (*LE_ADV_COMPLETE_CB)(OI_STATUS status, void* context);
typedef void (*LE_MULTIADV_INIT_CB)(OI_STATUS status, const OI_UINT8* handles, OI_UINT8 count);

// Creates the two vendor instances, instance 0 on address (7 bytes), instance 1 on a fresh
// non-resolvable private address. 408 while an initialisation is running (its completion
// stays set after success), 140 when instances exist, 3601 without vendor commands, else the
// status of the first create command.
OI_STATUS LE_InitMultipleAdvertising(LE_MULTIADV_INIT_CB completion, const OI_UINT8 address[7]);
// 103 in single-instance mode; removes the instances.
OI_STATUS LE_DeinitMultipleAdvertising(void);

// Starts one instance (0 in single-instance mode); 0 when the first command went out, the
// completion reports the end of the chain.
OI_STATUS LE_StartAdvertising(LE_ADV_COMPLETE_CB completion, void* context, OI_UINT16 minInterval,
                              OI_UINT16 maxInterval, OI_UINT8 advertisingType, const OI_UINT8* directAddress,
                              OI_UINT8 channelMap, OI_UINT8 filterPolicy, OI_UINT8 advDataLength,
                              const OI_UINT8* advData, OI_UINT8 scanRspLength, const OI_UINT8* scanRspData,
                              OI_UINT8 instance);
// Stops every advertising instance (one chain).
OI_STATUS LE_StopAdvertising(void);
// An LE link came up in the slave role: the controller has stopped advertising.
void LE_StopAdvertisingOnConnect(void);
// Stops and restarts the instances that were advertising with their stored settings (around
// white-list changes with 1: only when instance 0 filters on the white list; around a change
// of the local random address with 0). A restart that succeeds is silent; one that fails is
// reported through the caller's completion, as advertising has stopped.
OI_STATUS LE_RestartAdvertising(OI_UINT8 onlyIfWhiteListFiltered);
// Multi-instance mode: gives instance 0 a new random address (before LE Set Random Address).
OI_STATUS LE_SetAdvInstanceRandomAddress(const OI_UINT8 address[7], LE_MULTIADV_STATUS_CB completion);

OI_UINT8 LE_NumOfAdvInstances(void);
OI_BOOL LE_IsConnectableAdvertising(void);
OI_BOOL LE_IsAdvertisingIdle(void);
const OI_UINT8* LE_GetAdvInstanceAddress(void);
OI_UINT8 LE_GetAdvInstanceState(OI_UINT8 instance);
void LE_ResetAdvertisingInstances(void);

// Forgets the instances and the mode (the stack's termination), keeping the vendor commands.
void LE_MultiAdv_Reset(void);
void LE_MultiAdv_ResetAll(void);
