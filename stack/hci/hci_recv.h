#pragma once

// The receive side of the HCI layer: every packet a transport delivers is traced, checked and
// routed; events go by a fixed table of event codes to the handler of the layer that owns
// them. Those layers (device manager, security manager, SCO, inquiry) install their handlers
// into the slots below when they start; an empty slot drops the event after the checks.

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_connection.h"
#include "stack/hci/hci_expev.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// One unpacked parameter per format letter of the event's row: numbers, statuses turned into
// OI_STATUS, connection records (null when unknown) and pointers into the event.
typedef OI_HCI_ARG OI_HCI_EVENT_PARAM;
#define OI_HCI_MAX_EVENT_PARAMS 16

// The handlers of the routing table, one slot per owner's handler.
typedef enum {
    OI_HCIEV_INQUIRY_COMPLETE = 0,
    OI_HCIEV_INQUIRY_RESULT,  // params[0]: const OI_HCI_INQUIRY_RESPONSE*
    OI_HCIEV_CONNECTION_COMPLETE,
    OI_HCIEV_CONNECTION_REQUESTED,
    OI_HCIEV_DISCONNECTION_COMPLETE,
    OI_HCIEV_AUTHENTICATION_COMPLETE,
    OI_HCIEV_REMOTE_NAME_REQUEST_COMPLETE,
    OI_HCIEV_ENCRYPTION_CHANGE,
    OI_HCIEV_CHANGE_LINK_KEY_COMPLETE,
    OI_HCIEV_MASTER_LINK_KEY_COMPLETE,
    OI_HCIEV_REMOTE_FEATURES_COMPLETE,
    OI_HCIEV_REMOTE_VERSION_COMPLETE,
    OI_HCIEV_HARDWARE_ERROR,
    OI_HCIEV_ROLE_CHANGE,
    OI_HCIEV_MODE_CHANGE,
    OI_HCIEV_RETURN_LINK_KEYS,
    OI_HCIEV_PIN_CODE_REQUEST,
    OI_HCIEV_LINK_KEY_REQUEST,
    OI_HCIEV_LINK_KEY_NOTIFICATION,
    OI_HCIEV_LOOPBACK_COMMAND,  // params: pointer to the parameters, their length
    OI_HCIEV_DATA_BUFFER_OVERFLOW,
    OI_HCIEV_MAX_SLOTS_CHANGE,
    OI_HCIEV_CLOCK_OFFSET_COMPLETE,
    OI_HCIEV_PACKET_TYPE_CHANGED,
    OI_HCIEV_QOS_VIOLATION,
    OI_HCIEV_PAGE_SCAN_MODE_CHANGE,
    OI_HCIEV_PAGE_SCAN_REP_MODE_CHANGE,
    OI_HCIEV_REMOTE_EXT_FEATURES_COMPLETE,
    OI_HCIEV_SYNC_CONNECTION_COMPLETE,
    OI_HCIEV_SYNC_CONNECTION_CHANGED,
    OI_HCIEV_SNIFF_SUBRATING,
    OI_HCIEV_KEY_REFRESH_COMPLETE,
    OI_HCIEV_IO_CAPABILITY_REQUEST,
    OI_HCIEV_IO_CAPABILITY_RESPONSE,
    OI_HCIEV_USER_CONFIRMATION_REQUEST,
    OI_HCIEV_USER_PASSKEY_REQUEST,
    OI_HCIEV_REMOTE_OOB_DATA_REQUEST,
    OI_HCIEV_SIMPLE_PAIRING_COMPLETE,
    OI_HCIEV_LINK_SUPERVISION_TIMEOUT_CHANGED,
    OI_HCIEV_ENHANCED_FLUSH_COMPLETE,
    OI_HCIEV_USER_PASSKEY_NOTIFICATION,
    OI_HCIEV_KEYPRESS_NOTIFICATION,
    OI_HCIEV_REMOTE_HOST_FEATURES,
    OI_HCIEV_AUTH_PAYLOAD_TIMEOUT,
    OI_HCIEV_EVENT_FE,  // params: pointer to the parameters, their length
    OI_HCIEV_SLOT_COUNT
} OI_HCI_EVENT_SLOT;

typedef void (*OI_HCI_EVENT_HANDLER)(OI_UINT8 code, const OI_HCI_EVENT_PARAM* params, OI_UINT16 count);
// NULL empties the slot.
void OI_HCI_SetEventHandler(OI_HCI_EVENT_SLOT slot, OI_HCI_EVENT_HANDLER handler);
void OI_HCI_ClearEventHandlers(void);

typedef struct {
    BD_ADDR addr;
    OI_UINT8 pageScanRepetitionMode;
    OI_UINT8 reserved1;  // the page-scan period mode of older controllers
    OI_UINT32 classOfDevice;
    OI_UINT8 reserved2;  // the page-scan mode of older controllers
    OI_INT8 rssi;
    OI_UINT16 clockOffset;
    const OI_BYTE* eir;  // 240 bytes, or null
} OI_HCI_INQUIRY_RESPONSE;

// Link references of the device manager, taken when an unknown SCO link appears. Without
// one installed the SCO record gets its ACL link at once.
typedef OI_STATUS (*OI_HCI_LINK_ADDED)(OI_HCI_CONNECTION* acl);
void OI_HCI_SetLinkAddedHook(OI_HCI_LINK_ADDED hook);

OI_STATUS OI_HCI_EventReceived(const OI_BYTE* event, OI_UINT16 length);
void OI_HCI_DispatchEvent(OI_UINT8 code, const OI_HCI_EVENT_PARAM* params, OI_UINT16 count);
const OI_BYTE* OI_HCI_GetLastRxPacketHeader(OI_UINT8* count);
// Installs OI_HCI_FailCommandEvent's delivery of synthetic failed events (HCI initialisation).
void OI_HCIRecv_Init(void);
