// The default device configuration: a command chain run once at start-up when no product
// handler is installed.

#include "stack/core/oem.h"
#include "stack/core/stack_reset.h"

#include <stdio.h>
#include <string.h>

#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_settings.h"
#include "stack/hci/hci_api.h"
#include "stack/runtime/cmdchain.h"
#include "stack/runtime/debug.h"

namespace {

struct OemState {
    OI_BT_DEVICE_CONFIG_HANDLER handler = nullptr;
    void* context = nullptr;
    OI_BT_DEVICE_CONFIG_DONE done = nullptr;
    char localName[10] = {};
    BD_ADDR localAddr{};
    // Kept by pointer by the device manager.
    OI_DEVMGR_STATIC_SETTINGS settings{};
};

OemState oem;

// The Core's defaults, with inquiry results that carry the extended inquiry response.
const OI_DEVMGR_STATIC_SETTINGS kStaticSettings = {
    0x1F40,  // connection accept time-out: 5 s
    0x2000,  // page time-out: 5.12 s
    0x0800,  // page scan interval: 1.28 s
    0x0012,  // page scan window: 11.25 ms
    0x1000,  // inquiry scan interval: 2.56 s
    0x0012,  // inquiry scan window: 11.25 ms
    0x0060,  // voice setting
    1,       // broadcast retransmissions
    0,       // hold mode activity
    0,       // SCO flow control off
    0,       // page scan period mode P0
    0,       // standard inquiry scan
    2,       // inquiry mode: results with extended inquiry response
    0,       // standard page scan
    1,       // AFH channel assessment on
};

const OI_BYTE kDefaultEir[240] = {6, 0x08, 'Z', 'E', 'L', 'K', 'O'};

// LMP version 4 is Bluetooth 2.1, the first with extended inquiry response.
constexpr OI_UINT8 kLmpVersion21 = 4;

const OI_CMDCHAIN_FUNC kOemChain[] = {OI_OEM_ConfigDone, OI_OEM_WriteStaticSettings, OI_OEM_ReadLocalName,
                                      OI_OEM_WriteEIR,   OI_OEM_SecurityInit,        nullptr};

void fail(const char* operation, OI_STATUS status) {
    OI_LOG_ERROR(OI_MODULE_OEM, status, "%s", operation);
    OI_CmdChain_Complete(kOemChain, status);
}

// A step whose command the controller does not list is skipped, as the HCI chains skip their
// optional commands: an LE-only controller has no local name and no extended inquiry response.
bool skippedAsUnlisted(OI_STATUS status, const char* operation) {
    if (status != OI_HCI_UNSUPPORTED_COMMAND) return false;
    OI_Printf("%s skipped: not in the controller's Supported Commands\n", operation);
    OI_CmdChain_Continue(kOemChain);
    return true;
}

bool isHciError(OI_STATUS status) {
    return status >= 701 && status <= 769;
}

void writeStaticSettingsCb(OI_STATUS status, const OI_DEVMGR_STATIC_SETTINGS*) {
    if (status != OI_OK && isHciError(status)) {
        OI_Printf("writeStaticSettingsCb: ignoring HCI error %!\n", status);
    } else if (status != OI_OK) {
        fail("writeStaticSettingsCb", status);
        return;
    }
    OI_CmdChain_Continue(kOemChain);
}

void writeNameCb(OI_STATUS status) {
    if (status != OI_OK) {
        fail("writeNameCb", status);
        return;
    }
    OI_CmdChain_Continue(kOemChain);
}

void readNameCb(OI_STATUS status, const char* name) {
    if (status != OI_OK) {
        fail("readNameCb", status);
        return;
    }
    if (name && name[0]) {
        OI_Printf("Local device name is: %s\n", name);
        snprintf(oem.localName, sizeof oem.localName, "%.9s", name);
        OI_CmdChain_Continue(kOemChain);
        return;
    }
    OI_Printf("Device has no name\n");
    snprintf(oem.localName, sizeof oem.localName, "ZELKO %02X", oem.localAddr.addr[OI_BD_ADDR_BYTE_SIZE - 1]);
    OI_Printf("Writing device name as %s\n", oem.localName);
    OI_STATUS s = OI_HCI_ChangeLocalName(writeNameCb, oem.localName);
    if (s != OI_OK && !skippedAsUnlisted(s, "OI_HCI_ChangeLocalName")) fail("OI_HCI_ChangeLocalName", s);
}

void writeEirCb(OI_STATUS status) {
    if (status != OI_OK) {
        fail("writeEirCb", status);
        return;
    }
    OI_CmdChain_Continue(kOemChain);
}

}  // namespace

void OI_BT_Device_SetConfigHandler(OI_BT_DEVICE_CONFIG_HANDLER handler, void* context) {
    oem.handler = handler;
    oem.context = context;
}

OI_STATUS OI_BT_Device_Config(OI_BT_DEVICE_CONFIG_DONE done) {
    if (!done) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (oem.handler) return oem.handler(done, oem.context);
    OI_STATUS s = OI_DEVMGR_GetCachedLocalBdAddr(&oem.localAddr);
    if (s != OI_OK) {
        OI_Printf("OI_DEVMGR_GetCachedLocalBdAddr failed %!\n", s);
        return s;
    }
    OI_Printf("Local device address is: %:\n", &oem.localAddr);
    oem.done = done;
    return OI_CmdChain_Start(kOemChain);
}

void OI_BT_Device_Terminate(void) {
    oem.done = nullptr;
    OI_OEM_ForgetLinkKeys();
    memset(oem.localName, 0, sizeof oem.localName);
}

const char* OI_OEM_LocalName(void) {
    return oem.localName;
}

void OI_OEM_WriteStaticSettings(const void*, OI_STATUS) {
    oem.settings = kStaticSettings;
    if (oem.settings.inquiryMode > 1 && OI_DEVMGR_GetLocalLmpVersion() < kLmpVersion21)
        oem.settings.inquiryMode = 1;
    OI_STATUS s = OI_DEVMGR_WriteStaticSettings(writeStaticSettingsCb, &oem.settings);
    if (s != OI_OK) fail("OI_DEVMGR_WriteStaticSettings", s);
}

void OI_OEM_ReadLocalName(const void*, OI_STATUS) {
    OI_STATUS s = OI_HCI_ReadLocalName(readNameCb);
    if (s == OI_HCI_UNSUPPORTED_COMMAND) {
        // Without the controller's name the stack still names the device for itself.
        OI_Printf("OI_HCI_ReadLocalName skipped: not in the controller's Supported Commands\n");
        readNameCb(OI_OK, nullptr);
        return;
    }
    if (s != OI_OK) fail("OI_HCI_ReadLocalName", s);
}

void OI_OEM_WriteEIR(const void*, OI_STATUS) {
    if (OI_DEVMGR_GetLocalLmpVersion() < kLmpVersion21) {
        OI_CmdChain_Continue(kOemChain);
        return;
    }
    OI_STATUS s = OI_HCI_WriteEIR(writeEirCb, 1, kDefaultEir);
    if (s != OI_OK && !skippedAsUnlisted(s, "OI_HCI_WriteEIR")) fail("OI_HCI_WriteEIR", s);
}

void OI_OEM_SecurityInit(const void*, OI_STATUS) {
    OI_STATUS s = OI_LinkKeyStorage_Init();
    if (s != OI_OK) {
        OI_Printf("OI_LinkKeyStorage_Init failed %!\n", s);
        fail("OI_LinkKeyStorage_Init", s);
        return;
    }
    s = OI_SECMGR_RegisterESE(&oi_oem_default_ese);
    if (s != OI_OK) {
        OI_Printf("OI_SECMGR_RegisterESE failed %!\n", s);
        fail("OI_SECMGR_RegisterESE", s);
        return;
    }
    s = OI_SECMGR_RegisterSecurityDB(&oi_oem_default_security_db);
    if (s != OI_OK) {
        OI_Printf("OI_SECMGR_RegisterSecurityDB failed %!\n", s);
        fail("OI_SECMGR_RegisterSecurityDB", s);
        return;
    }
    OI_SECMGR_SetBondable(TRUE);
    OI_CmdChain_Continue(kOemChain);
}

void OI_OEM_ConfigDone(const void*, OI_STATUS status) {
    OI_BT_DEVICE_CONFIG_DONE done = oem.done;
    oem.done = nullptr;
    if (!done) {
        OI_AssertCapture();
        return;
    }
    done(status);
}

void OI_OEM_ResetAll(void) {
    oem = OemState{};
}
