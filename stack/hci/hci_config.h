#pragma once

// The HCI layer's configuration record (module 46 of the configuration table) and the other
// configuration values the HCI layer reads.

#include "stack/runtime/config.h"
#include "stack/runtime/types.h"

typedef struct {
    OI_UINT16 hostAclPacketLength;    // announced by Host Buffer Size
    OI_UINT8 queueCapacity;           // command queue and expected-event queue entries
    OI_UINT8 commandCompleteTimeout;  // seconds
    OI_UINT8 commandStatusTimeout;    // seconds
    OI_UINT8 completionEventTimeout;  // seconds
    OI_UINT8 vendorCommandTimeout;    // seconds
    OI_BOOL aclReceiveFlowControl;
    OI_BOOL scoReceiveFlowControl;
    OI_BOOL leReceiveFlowControl;
    OI_BOOL skipReset;
} OI_CONFIG_HCI;

extern const OI_CONFIG_HCI oi_default_config_HCI;

// Registers the HCI default record with the configuration table (once; later calls do nothing).
void OI_HCI_RegisterDefaultConfig(void);
// The live HCI record, or the default when the table has none.
const OI_CONFIG_HCI* OI_HCI_Config(void);
// The COMMON record (connection limits, longest local name, SCO exit-sniff switch).
const OI_CONFIG_COMMON_CONFIG& OI_HCI_Config_Common(void);

// The device manager's link-policy word (bits 1 and 2 seed every new ACL link's policy);
// the device manager sets it from its configuration when it starts. 0x0004 until then.
void OI_HCI_SetDevmgrLinkPolicy(OI_UINT16 linkPolicy);
OI_UINT16 OI_HCI_Config_DevmgrLinkPolicy(void);
