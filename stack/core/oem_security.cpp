// The default security handlers of the default device configuration, and the link-key files
// they keep. Meant for a device without a user interface; they refuse pairing unless the
// local settings allow it, and keep no key on disk unless a setting asks for it.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/prefs/Preferences.h"
#include "stack/core/oem.h"
#include "stack/core/stack_reset.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/settings.h"

namespace {

// HCI reason of a refused IO capability request: Pairing Not Allowed.
constexpr OI_UINT8 kPairingNotAllowed = 0x18;

std::optional<platform::Value> setting(const char* key) {
    return platform::prefs::copyValue(key, platform::prefs::Domain(OI_OEM_SETTINGS_DOMAIN));
}

bool settingOn(const char* key) {
    auto v = setting(key);
    return v && OI_Setting_IsOn(&*v);
}

bool pairingAllowed(const char* request) {
    if (settingOn(OI_OEM_SETTING_PAIRING)) return true;
    OI_Printf("%s refused: the setting %s is off\n", request, OI_OEM_SETTING_PAIRING);
    return false;
}

// The PIN setting, when it is 4 ASCII digits.
bool defaultPin(char pin[5]) {
    auto v = setting(OI_OEM_SETTING_PIN);
    std::string text = OI_OEM_DEFAULT_PIN;
    if (v) {
        const std::string* s = v->asString();
        if (!s) return false;
        text = *s;
    }
    if (text.size() != 4) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    memcpy(pin, text.c_str(), 5);
    return true;
}

bool defaultPasskey(OI_UINT32* passkey) {
    auto v = setting(OI_OEM_SETTING_PASSKEY);
    if (!v) {
        *passkey = OI_OEM_DEFAULT_PASSKEY;
        return true;
    }
    auto n = v->asDouble();
    if (!v->isNumber() || !n || *n < 0 || *n > 999999 || *n != (double)(OI_UINT32)*n) return false;
    *passkey = (OI_UINT32)*n;
    return true;
}

bool keyFilesEnabled() {
    return settingOn(OI_OEM_SETTING_KEY_FILES);
}

// Every link key a pairing made while the stack runs, stored in files or not: the security
// manager asks for the key right after authentication to encrypt the link, and again on each
// later link to the same peer. The file setting decides only whether a key outlives the stack.
struct OemKeyState {
    static constexpr size_t kCapacity = 64;
    OI_LINK_KEY_INFO keys[kCapacity] = {};
    OI_UINT32 age[kCapacity] = {};  // 0: the slot is free; higher: written later
    OI_UINT32 clock = 0;
};

OemKeyState keyState;

OI_LINK_KEY_INFO* keptKey(const BD_ADDR* addr) {
    for (size_t i = 0; i < OemKeyState::kCapacity; ++i)
        if (keyState.age[i] && memcmp(keyState.keys[i].addr.addr, addr->addr, sizeof addr->addr) == 0)
            return &keyState.keys[i];
    return nullptr;
}

void forgetSlot(size_t i) {
    explicit_bzero(&keyState.keys[i], sizeof keyState.keys[i]);
    keyState.age[i] = 0;
}

void keepKey(const BD_ADDR* addr, const OI_UINT8* linkKey, OI_UINT32 keyType) {
    OI_LINK_KEY_INFO* slot = keptKey(addr);
    if (!linkKey) {
        if (slot) forgetSlot((size_t)(slot - keyState.keys));
        return;
    }
    if (!slot) {
        // A full table gives up the key written longest ago: a peer not seen since then pairs anew.
        size_t pick = 0;
        for (size_t i = 0; i < OemKeyState::kCapacity; ++i) {
            if (!keyState.age[i]) {
                pick = i;
                break;
            }
            if (keyState.age[i] < keyState.age[pick]) pick = i;
        }
        if (keyState.age[pick]) OI_Printf("link key kept in memory for %: replaces the oldest one\n", addr);
        slot = &keyState.keys[pick];
    }
    size_t i = (size_t)(slot - keyState.keys);
    slot->addr = *addr;
    memcpy(slot->linkKey, linkKey, sizeof slot->linkKey);
    slot->keyType = keyType;
    keyState.age[i] = ++keyState.clock;
}

// ---- The external security entity --------------------------------------------------------

void sspStarted(const BD_ADDR*) {}
void pairingComplete(const BD_ADDR*, OI_STATUS) {}
void ioCapabilityResponse(const BD_ADDR*, OI_UINT8, OI_UINT8) {}

void ioCapabilityRequest(const BD_ADDR* addr) {
    if (!pairingAllowed("IO capability request")) {
        OI_SECMGR_IoCapabilityReply(kPairingNotAllowed, addr, 0, 0);
        return;
    }
    OI_SECMGR_IoCapabilityReply(0, addr, 0 /* display only */, 0);
}

OI_BOOL getLinkKey(const BD_ADDR* addr, OI_LINK_KEY_INFO* keyInfo) {
    if (!addr || !keyInfo) return FALSE;
    if (const OI_LINK_KEY_INFO* kept = keptKey(addr)) {
        *keyInfo = *kept;
        return TRUE;
    }
    return OI_LinkKeyStorage_ReadKey(addr, keyInfo);
}

void linkKeyNotification(const BD_ADDR* addr, const OI_UINT8* linkKey, OI_UINT32 keyType, OI_BOOL) {
    if (!addr) return;
    keepKey(addr, linkKey, keyType);
    OI_LinkKeyStorage_WriteKey(addr, linkKey, keyType);
}

void pinCodeHandler(const BD_ADDR* addr) {
    char pin[5];
    if (!pairingAllowed("PIN request")) {
        OI_SECMGR_PinCode(0, addr, nullptr, 0);
        return;
    }
    if (!defaultPin(pin)) {
        OI_Printf("PIN request refused: the setting %s is not 4 digits\n", OI_OEM_SETTING_PIN);
        OI_SECMGR_PinCode(0, addr, nullptr, 0);
        return;
    }
    OI_Printf("Providing the default PIN for %:\n", addr);
    OI_SECMGR_PinCode(1, addr, reinterpret_cast<const OI_UINT8*>(pin), 4);
}

void securityManagerUserConfirmRequest(const BD_ADDR* addr, OI_UINT32, OI_BOOL) {
    OI_Printf("NEW SECURITY MODEL : securityManagerUserConfirmRequest\n");
    OI_SECMGR_UserConfirmationReply(pairingAllowed("User confirmation") ? 1 : 0, addr);
}

void securityManagerPassKeyRequest(const BD_ADDR* addr) {
    OI_Printf("NEW SECURITY MODEL : securityManagerPassKeyRequest\n");
    OI_UINT32 passkey = 0;
    if (!pairingAllowed("Passkey request")) {
        OI_SECMGR_UserPasskeyReply(0, addr, 0);
        return;
    }
    if (!defaultPasskey(&passkey)) {
        OI_Printf("Passkey request refused: the setting %s is not a number 0..999999\n",
                  OI_OEM_SETTING_PASSKEY);
        OI_SECMGR_UserPasskeyReply(0, addr, 0);
        return;
    }
    OI_SECMGR_UserPasskeyReply(1, addr, passkey);
}

void securityManagerKeyPressNotification(const BD_ADDR*, OI_UINT8) {
    OI_Printf("NEW SECURITY MODEL : securityManagerKeyPressNotification\n");
}

void securityManagerPassKeyNotification(const BD_ADDR*, OI_UINT32) {
    OI_Printf("NEW SECURITY MODEL : securityManagerPassKeyNotification\n");
}

void securityManagerOOBRequest(const BD_ADDR* addr) {
    OI_Printf("NEW SECURITY MODEL : securityManagerOOBRequest\n");
    OI_SECMGR_RemoteOobDataReply(0, addr, nullptr, nullptr);
}

void securityManagerDisconnectEvent(const BD_ADDR*) {
    OI_Printf("NEW SECURITY MODEL : securityManagerDisconnectEvent\n");
}

void securityManagerEncryptRefresh(OI_STATUS, const BD_ADDR*) {
    OI_Printf("NEW SECURITY MODEL : securityManagerEncryptRefresh\n");
}

// ---- The security database ---------------------------------------------------------------

OI_UINT32 defaultSecurityLevel(void) {
    return 2;
}

// The stack's service UUID: the 32-bit value, then the next 32 bits of the 128-bit form
// (0x00001000 for the Bluetooth base UUID).
OI_UINT32 securityLevel(OI_UINT32 uuidHigh, OI_UINT32 uuidLow, const BD_ADDR*) {
    // The SDP server and the browse groups are open to everybody.
    if (uuidLow == 0x00001000 && (uuidHigh == 0x1000 || uuidHigh == 0x1001 || uuidHigh == 0x1002)) return 0;
    return 2;
}

// ---- Link-key files ----------------------------------------------------------------------

// Creates every missing directory of path with mode 0755; false when one cannot be made.
bool makeDirectories(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0755) == 0) {
            OI_Printf("OI_LinkKeyStorage_WriteKey: created directory %s\n", part.c_str());
        } else if (errno != EEXIST) {
            return false;
        } else {
            struct stat st;
            if (stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        }
    }
    return true;
}

}  // namespace

const OI_SECMGR_ESE_CALLBACKS oi_oem_default_ese = {
    sspStarted,
    pairingComplete,
    ioCapabilityResponse,
    ioCapabilityRequest,
    getLinkKey,
    linkKeyNotification,
    pinCodeHandler,
    securityManagerUserConfirmRequest,
    securityManagerPassKeyRequest,
    securityManagerKeyPressNotification,
    securityManagerPassKeyNotification,
    securityManagerOOBRequest,
    securityManagerDisconnectEvent,
    securityManagerEncryptRefresh,
};

const OI_SECMGR_SECURITY_DB oi_oem_default_security_db = {defaultSecurityLevel, securityLevel};

int GetFilenameFromAddress(const BD_ADDR* addr, char* path) {
    const char* home = getenv("HOME");
    if (!home || !home[0]) {
        fprintf(stderr, "GetFilenameFromAddress: $HOME not set\n");
        return -1;
    }
    const OI_UINT8* a = addr->addr;
    int n = snprintf(path, OI_LINK_KEY_PATH_SIZE,
                     "%s/Library/Preferences/Bluetooth/%02X-%02X-%02X-%02X-%02X-%02X.key", home, a[0], a[1],
                     a[2], a[3], a[4], a[5]);
    if (n < 0 || n >= OI_LINK_KEY_PATH_SIZE) {
        fprintf(stderr, "GetFilenameFromAddress: $HOME is too long\n");
        path[0] = '\0';
        return -1;
    }
    return 0;
}

void OI_OEM_ForgetLinkKeys(void) {
    for (size_t i = 0; i < OemKeyState::kCapacity; ++i) forgetSlot(i);
    keyState.clock = 0;
}

OI_STATUS OI_LinkKeyStorage_Init(void) {
    return OI_OK;
}

OI_BOOL OI_LinkKeyStorage_ReadKey(const BD_ADDR* addr, OI_LINK_KEY_INFO* keyInfo) {
    char path[OI_LINK_KEY_PATH_SIZE];
    if (!addr || !keyInfo || !keyFilesEnabled()) return FALSE;
    if (GetFilenameFromAddress(addr, path) != 0) return FALSE;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return FALSE;
    OI_Printf("link key request: retrieving stored key for %:\n", addr);
    OI_UINT8 buffer[20] = {};
    size_t got = 0;
    while (got < sizeof buffer) {
        ssize_t n = read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    if (got < 16) return FALSE;
    keyInfo->addr = *addr;
    memcpy(keyInfo->linkKey, buffer, 16);
    OI_UINT32 type = 0;
    memcpy(&type, buffer + 16, sizeof type);
    keyInfo->keyType = type;
    return TRUE;
}

void OI_LinkKeyStorage_WriteKey(const BD_ADDR* addr, const OI_UINT8* linkKey, OI_UINT32 keyType) {
    char path[OI_LINK_KEY_PATH_SIZE];
    if (!addr || !keyFilesEnabled()) return;
    if (GetFilenameFromAddress(addr, path) != 0) return;
    std::string directory(path);
    directory.resize(directory.rfind('/'));
    if (!makeDirectories(directory)) {
        fprintf(stderr, "OI_LinkKeyStorage_WriteKey: could not create directory %s\n", directory.c_str());
        return;
    }
    unlink(path);
    if (!linkKey) return;
    // A fresh file only its owner can read: never through a link someone else left there.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "OI_LinkKeyStorage_WriteKey: could not create %s: %s\n", path, strerror(errno));
        return;
    }
    OI_Printf("new link key created for %:\n", addr);
    OI_UINT8 buffer[20];
    memcpy(buffer, linkKey, 16);
    memcpy(buffer + 16, &keyType, sizeof keyType);
    size_t put = 0;
    while (put < sizeof buffer) {
        ssize_t n = write(fd, buffer + put, sizeof buffer - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        put += (size_t)n;
    }
    memset(buffer, 0, sizeof buffer);
    if (close(fd) != 0 || put != sizeof buffer) {
        // A cut key is worse than none: the devices would fail authentication instead of pairing.
        fprintf(stderr, "OI_LinkKeyStorage_WriteKey: could not write %s\n", path);
        unlink(path);
    }
}

void OI_OEM_SecurityResetAll(void) {
    explicit_bzero(&keyState, sizeof keyState);
    keyState = OemKeyState{};
}
