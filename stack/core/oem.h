#pragma once

// The device-configuration step of the stack's start-up. A product installs its own handler
// (the daemon does); without one the stack runs its default: static local settings, the
// local name, the extended inquiry response, and the default security handlers.
//
// The default security handlers refuse every pairing unless the local setting
// OI_OEM_SETTING_PAIRING of the domain OI_OEM_SETTINGS_DOMAIN is on; with it on they answer
// IO capability and confirmation requests at once, and PIN and passkey requests with the PIN
// and passkey settings. Link-key files are kept (and read) only while OI_OEM_SETTING_KEY_FILES
// is on.

#include "stack/classic/secmgr.h"
#include "stack/runtime/settings.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

#define OI_OEM_SETTINGS_DOMAIN OI_STACK_SETTINGS_DOMAIN
#define OI_OEM_SETTING_PAIRING "DefaultPairingAllowed"  // boolean, off
#define OI_OEM_SETTING_PIN "DefaultPIN"                 // text of 4 ASCII digits, "0000"
#define OI_OEM_SETTING_PASSKEY "DefaultPasskey"         // number 0..999999, 0
#define OI_OEM_SETTING_KEY_FILES "StoreLinkKeyFiles"    // boolean, off
#define OI_OEM_DEFAULT_PIN "0000"
#define OI_OEM_DEFAULT_PASSKEY 0u

typedef void (*OI_BT_DEVICE_CONFIG_DONE)(OI_STATUS status);
typedef OI_STATUS (*OI_BT_DEVICE_CONFIG_HANDLER)(OI_BT_DEVICE_CONFIG_DONE done, void* context);

// Replaces any earlier handler; NULL brings the default back.
void OI_BT_Device_SetConfigHandler(OI_BT_DEVICE_CONFIG_HANDLER handler, void* context);
// Runs the installed handler, or the default configuration; done gets the final status.
OI_STATUS OI_BT_Device_Config(OI_BT_DEVICE_CONFIG_DONE done);
// Forgets a running default configuration (stack termination); the handler stays.
void OI_BT_Device_Terminate(void);

// The default configuration's chain steps and completion.
void OI_OEM_WriteStaticSettings(const void* table, OI_STATUS status);
void OI_OEM_ReadLocalName(const void* table, OI_STATUS status);
void OI_OEM_WriteEIR(const void* table, OI_STATUS status);
void OI_OEM_SecurityInit(const void* table, OI_STATUS status);
void OI_OEM_ConfigDone(const void* table, OI_STATUS status);
// The first 9 characters of the local name as the default configuration found or wrote it.
const char* OI_OEM_LocalName(void);

// The default security handlers.
extern const OI_SECMGR_ESE_CALLBACKS oi_oem_default_ese;
extern const OI_SECMGR_SECURITY_DB oi_oem_default_security_db;

// Forgets the link keys the default handlers keep in memory (stack termination).
void OI_OEM_ForgetLinkKeys(void);

// Link-key files "$HOME/Library/Preferences/Bluetooth/XX-XX-XX-XX-XX-XX.key": the 16-byte key,
// then its type as a 32-bit value in host order.
OI_STATUS OI_LinkKeyStorage_Init(void);
OI_BOOL OI_LinkKeyStorage_ReadKey(const BD_ADDR* addr, OI_LINK_KEY_INFO* keyInfo);
// A NULL key deletes the stored one.
void OI_LinkKeyStorage_WriteKey(const BD_ADDR* addr, const OI_UINT8* linkKey, OI_UINT32 keyType);
// The key file's path into path (512 bytes); 0, or -1 when HOME is not set or the path does
// not fit.
int GetFilenameFromAddress(const BD_ADDR* addr, char* path);
#define OI_LINK_KEY_PATH_SIZE 512
