#include "stack/hci/hci_config.h"

#include "stack/hci/hci_reset.h"

const OI_CONFIG_HCI oi_default_config_HCI = {
    1024,  // host ACL data packet length
    16,    // queue capacity
    10,    // Command Complete time-out
    10,    // Command Status time-out
    45,    // completion-event time-out
    16,    // vendor command time-out
    0,    0, 0,
    0,  // skip reset
};

static OI_BOOL defaultRegistered;
static OI_UINT16 devmgrLinkPolicy = 0x0004;

void OI_HCI_RegisterDefaultConfig(void) {
    if (defaultRegistered) return;
    defaultRegistered = TRUE;
    OI_ConfigTable_RegisterDefault(OI_MODULE_HCI, &oi_default_config_HCI);
}

const OI_CONFIG_HCI* OI_HCI_Config(void) {
    OI_HCI_RegisterDefaultConfig();
    const void* record = OI_ConfigTable_GetConfig(OI_MODULE_HCI);
    return record ? (const OI_CONFIG_HCI*)record : &oi_default_config_HCI;
}

const OI_CONFIG_COMMON_CONFIG& OI_HCI_Config_Common(void) {
    const void* record = OI_ConfigTable_GetConfig(OI_MODULE_COMMON_CONFIG);
    return record ? *(const OI_CONFIG_COMMON_CONFIG*)record : oi_default_config_COMMON_CONFIG;
}

void OI_HCI_SetDevmgrLinkPolicy(OI_UINT16 linkPolicy) {
    devmgrLinkPolicy = linkPolicy;
}

OI_UINT16 OI_HCI_Config_DevmgrLinkPolicy(void) {
    return devmgrLinkPolicy;
}

void OI_HCI_ConfigResetAll(void) {
    devmgrLinkPolicy = 0x0004;
}
