#pragma once

// LE GAP's event side: the LE Meta event decoder, the failures of LE commands whose completion
// is an event, the callback tables through which LE GAP tells its users about links (with the
// smaller registries of address changes and parameter requests), and connection parameter
// updates on both roles. Stack thread, stack lock.

#include "stack/hci/hci_connection.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// One table per user; a null slot is skipped. The caller owns the table and keeps it alive
// while it is registered.
typedef struct {
    // A new link is reported, or a creation (or a link never reported) ended: record null.
    void (*connectionComplete)(const OI_UINT8* address7, OI_HCI_CONNECTION* connection, OI_STATUS status);
    // A reported link went down.
    void (*disconnectionComplete)(OI_HCI_CONNECTION* connection, OI_STATUS reason);
    // A cancel of a pending creation finished without a restart.
    void (*createConnectionCancelled)(OI_STATUS status);
    // Every LE Connection Update Complete of a known link (1.25 ms, events, 10 ms, 0.625 ms).
    void (*parametersUpdated)(OI_HCI_CONNECTION* connection, OI_UINT16 interval, OI_UINT16 latency,
                              OI_UINT16 timeout, OI_UINT16 ceLength);
    // The link's setup sequence ended.
    void (*connectionReady)(OI_HCI_CONNECTION* connection, OI_STATUS status);
} LE_GAP_CALLBACKS;

#define LE_GAP_MAX_CALLBACK_TABLES 8
#define LE_GAP_MAX_ADDRESS_CHANGE_CALLBACKS 8

OI_STATUS LE_GAP_RegisterCallbacks(const LE_GAP_CALLBACKS* table);
void LE_GAP_UnregisterCallbacks(const LE_GAP_CALLBACKS* table);

typedef void (*LE_GAP_ADDRESS_CHANGE_CB)(void);
OI_STATUS LE_GAP_RegisterAddressChangeCallback(LE_GAP_ADDRESS_CHANGE_CB function);
void LE_GAP_UnregisterAddressChangeCallback(LE_GAP_ADDRESS_CHANGE_CB function);
// After each completed LE Set Random Address.
void LE_GAP_NotifyAddressChange(void);

// Decides on a master link's received Connection Parameter Update Request; answers later with
// LE_GAP_RespondParamRequest.
typedef void (*LE_GAP_PARAM_REQUEST_HANDLER)(OI_HCI_CONNECTION* connection, OI_UINT8 identifier,
                                             OI_UINT16 intervalMin, OI_UINT16 intervalMax, OI_UINT16 latency,
                                             OI_UINT16 timeout);
OI_STATUS LE_GAP_RegisterParamRequestHandler(LE_GAP_PARAM_REQUEST_HANDLER function);
OI_STATUS LE_GAP_RespondParamRequest(OI_HCI_CONNECTION* connection, OI_UINT8 identifier, OI_UINT8 accept,
                                     OI_UINT16 intervalMin, OI_UINT16 intervalMax, OI_UINT16 latency,
                                     OI_UINT16 timeout, OI_UINT16 ceLength);
// The relay LE GAP registers with the LE signalling layer: 0, or 121 without a handler.
OI_STATUS LE_GAP_ParamRequestRelay(OI_HCI_CONNECTION* connection, OI_UINT8 identifier, OI_UINT16 intervalMin,
                                   OI_UINT16 intervalMax, OI_UINT16 latency, OI_UINT16 timeout);

// A slave asks its master (LE signalling); a master updates the link itself.
OI_STATUS LE_GAP_UpdateConnectionParameters(OI_HCI_CONNECTION* connection, OI_UINT16 intervalMin,
                                            OI_UINT16 intervalMax, OI_UINT16 latency, OI_UINT16 timeout,
                                            OI_UINT16 ceMin, OI_UINT16 ceMax);
OI_STATUS LE_GAP_SendConnectionUpdate(OI_HCI_CONNECTION* connection, OI_UINT16 intervalMin,
                                      OI_UINT16 intervalMax, OI_UINT16 latency, OI_UINT16 timeout,
                                      OI_UINT16 ceMin, OI_UINT16 ceMax);
// LE Connection Update Complete, with the controller's status byte mapped to an OI_STATUS.
void LE_GAP_ConnectionUpdateComplete(OI_STATUS status, OI_UINT16 lmHandle, OI_UINT16 interval,
                                     OI_UINT16 latency, OI_UINT16 timeout);

// The HCI layer hands every LE Meta event to LE_GAP_MetaEventHandler (le_host.h; params are
// the event's bytes from the subevent code on) and the failure of an LE command whose
// completion is an event to LE_GAP_CommandStatusHandler (key: a pointer to the handle for
// 0x2013, 0x2016 and 0x2019, to the 7-byte address for 0x200D).

// Calling every registered table's slot, table by table; a callback may unregister tables.
void LE_GAP_NotifyConnectionComplete(const OI_UINT8* address7, OI_HCI_CONNECTION* connection, OI_STATUS status);
void LE_GAP_NotifyDisconnectionComplete(OI_HCI_CONNECTION* connection, OI_STATUS reason);
void LE_GAP_NotifyCreateConnectionCancelled(OI_STATUS status);
void LE_GAP_NotifyParametersUpdated(OI_HCI_CONNECTION* connection, OI_UINT16 interval, OI_UINT16 latency,
                                    OI_UINT16 timeout, OI_UINT16 ceLength);
void LE_GAP_NotifyConnectionReady(OI_HCI_CONNECTION* connection, OI_STATUS status);

// The decoder's and the command-status handler's entries in the HCI layer's LE table.
void LE_Events_FillHost(LE_HOST_SERVICES* services);

// The registries go back to empty (LE GAP's reset).
void LE_GAP_EventsResetAll(void);
