#include "testing/stack/secmgr_ese.h"

#include <cstdio>
#include <cstring>

namespace secmgrtest {

TestEse* ese = nullptr;

std::string text(const BD_ADDR* addr) {
    if (!addr) return "none";
    char buf[18];
    snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", addr->addr[0], addr->addr[1], addr->addr[2],
             addr->addr[3], addr->addr[4], addr->addr[5]);
    return buf;
}

size_t TestEse::count(const std::string& slot) const {
    size_t n = 0;
    for (const auto& c : calls) n += c == slot;
    return n;
}

namespace {

void sspStarted(const BD_ADDR*) {
    ese->calls.push_back("sspStarted");
}
void pairingComplete(const BD_ADDR*, OI_STATUS status) {
    ese->calls.push_back("pairingComplete");
    ese->pairingResults.push_back(status);
}
void ioCapabilityResponse(const BD_ADDR*, OI_UINT8 io, OI_UINT8 oob) {
    ese->calls.push_back("ioCapabilityResponse");
    ese->remoteIoCaps.push_back({io, oob});
}
void ioCapabilityRequest(const BD_ADDR* addr) {
    ese->calls.push_back("ioCapabilityRequest");
    OI_SECMGR_IoCapabilityReply(0, addr, ese->ioCapability, ese->oob ? 1 : 0);
}
OI_BOOL getLinkKey(const BD_ADDR* addr, OI_LINK_KEY_INFO* info) {
    ese->calls.push_back("getLinkKey");
    auto it = ese->keys.find(text(addr));
    if (it == ese->keys.end()) return FALSE;
    info->addr = *addr;
    memcpy(info->linkKey, it->second.bytes.data(), 16);
    info->keyType = it->second.type;
    return TRUE;
}
void linkKeyNotification(const BD_ADDR* addr, const OI_UINT8* key, OI_UINT32 type, OI_BOOL) {
    ese->calls.push_back("linkKeyNotification");
    ese->keys[text(addr)] = Key{std::vector<OI_UINT8>(key, key + 16), type};
}
void pinCodeRequest(const BD_ADDR* addr) {
    ese->calls.push_back("pinCodeRequest");
    if (ese->pin)
        OI_SECMGR_PinCode(1, addr, reinterpret_cast<const OI_UINT8*>(ese->pin->data()), (OI_UINT8)ese->pin->size());
}
void userConfirmationRequest(const BD_ADDR* addr, OI_UINT32 value, OI_BOOL mitm) {
    ese->calls.push_back("userConfirmationRequest");
    ese->numericValues.push_back(value);
    ese->mitmFlags.push_back(mitm != 0);
    if (ese->confirm) OI_SECMGR_UserConfirmationReply(*ese->confirm ? 1 : 0, addr);
}
void passkeyRequest(const BD_ADDR* addr) {
    ese->calls.push_back("passkeyRequest");
    if (ese->passkey) OI_SECMGR_UserPasskeyReply(1, addr, *ese->passkey);
}
void keypressNotification(const BD_ADDR*, OI_UINT8) {
    ese->calls.push_back("keypressNotification");
}
void passkeyNotification(const BD_ADDR*, OI_UINT32 passkey) {
    ese->calls.push_back("passkeyNotification");
    ese->displayedPasskeys.push_back(passkey);
}
void remoteOobDataRequest(const BD_ADDR* addr) {
    ese->calls.push_back("remoteOobDataRequest");
    if (ese->oob) {
        OI_SECMGR_RemoteOobDataReply(1, addr, ese->oob->first.data(), ese->oob->second.data());
    } else {
        OI_SECMGR_RemoteOobDataReply(0, addr, nullptr, nullptr);
    }
}
void disconnected(const BD_ADDR*) {
    ese->calls.push_back("disconnected");
}
void encryptionKeyRefresh(OI_STATUS, const BD_ADDR*) {
    ese->calls.push_back("encryptionKeyRefresh");
}
OI_UINT32 defaultLevel() {
    return ese->defaultLevel;
}
OI_UINT32 serviceLevel(OI_UINT32, OI_UINT32, const BD_ADDR* addr) {
    ese->levelAskedFor.push_back(text(addr));
    return ese->serviceLevel;
}

}  // namespace

const OI_SECMGR_ESE_CALLBACKS eseTable = {
    sspStarted,         pairingComplete,
    ioCapabilityResponse, ioCapabilityRequest,
    getLinkKey,         linkKeyNotification,
    pinCodeRequest,     userConfirmationRequest,
    passkeyRequest,     keypressNotification,
    passkeyNotification, remoteOobDataRequest,
    disconnected,       encryptionKeyRefresh,
};

const OI_SECMGR_SECURITY_DB dbTable = {defaultLevel, serviceLevel};

void registerTables(TestEse& e) {
    ese = &e;
    OI_SECMGR_RegisterESE(&eseTable);
    OI_SECMGR_RegisterSecurityDB(&dbTable);
}

}  // namespace secmgrtest
