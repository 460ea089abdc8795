#pragma once

// Extended Inquiry Response data (elements of length, type, data) and the QoS set-up of ACL
// links. The EIR functions keep no state; they never look past the 240 bytes of an EIR block.

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_connection.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

#define OI_EIR_BLOCK_SIZE 240

enum : OI_UINT8 {
    OI_EIR_UUID16_INCOMPLETE = 0x02,
    OI_EIR_UUID16_COMPLETE = 0x03,
    OI_EIR_UUID32_INCOMPLETE = 0x04,
    OI_EIR_UUID32_COMPLETE = 0x05,
    OI_EIR_UUID128_INCOMPLETE = 0x06,
    OI_EIR_UUID128_COMPLETE = 0x07,
    OI_EIR_SHORT_NAME = 0x08,
    OI_EIR_COMPLETE_NAME = 0x09,
};

// The data of the first element of `type` and its length, or NULL.
const OI_BYTE* OI_DEVMGR_FindEirElement(const OI_BYTE* eir, OI_UINT8 type, OI_UINT8* length);
// 0 and the data, or 120 (data NULL) when absent; 101 without outputs.
OI_STATUS OI_DEVMGR_GetEirElement(const OI_BYTE* eir, OI_UINT8 type, OI_UINT8* length, const OI_BYTE** data);
// The complete local name, else the shortened one (not NUL-terminated); 120 when neither.
OI_STATUS OI_DEVMGR_GetEirLocalName(const OI_BYTE* eir, const OI_CHAR** name, OI_UINT8* length,
                                    OI_UINT8* complete);

// Certainty of an EirContainsUuid answer.
enum : OI_UINT32 {
    OI_EIR_NO_UUID_LISTS = 0,
    OI_EIR_DEFINITE = 1,
    OI_EIR_INCOMPLETE_LIST = 2,
    OI_EIR_SOME_COMPLETE_LISTS = 3,
};
// uuid: a 16-bit UUID zero-extended or a 32-bit UUID. 0 found, 120 not found, 131 malformed.
OI_STATUS OI_DEVMGR_EirContainsUuid(const OI_BYTE* eir, OI_UINT32 uuid, OI_UINT32* certainty);

// Installs the QoS Setup Complete handler; the one in force goes to *previous when given.
OI_STATUS OI_HCIAPI_RegisterQosCallback(OI_HCI_QOS_SETUP_HOOK handler, OI_HCI_QOS_SETUP_HOOK* previous);
// HCI QoS Setup for an ACL link; the answer is the QoS Setup Complete event.
OI_STATUS OI_DEVMGR_QosSetup(OI_HCI_CONNECTION* link, OI_UINT8 flags, OI_UINT8 serviceType,
                             OI_UINT32 tokenRate, OI_UINT32 peakBandwidth, OI_UINT32 latency,
                             OI_UINT32 delayVariation);
