// The LE security manager's answers to SMP: stored keys for the controller's and the stack's key
// requests, keys collected while a pairing runs, and requests that only a pairing agent may
// take. Client-started pairing and unpairing are not offered yet.
#include <algorithm>
#include <cstring>

#include "Server/core/Locks.h"
#include "Server/core/WorkQueue.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/pairing/LeSecurityManager.h"
#include "Server/platform/LogCategories.h"
#include "stack/le/le_smp.h"

namespace {

platform::log::Log* securityLog() {
    return logHandle(LogCategory::Security);
}

std::array<OI_UINT8, OI_LE_ADDR_SIZE> raw(const LeDeviceAddress& a) {
    std::array<OI_UINT8, OI_LE_ADDR_SIZE> out{};
    out[0] = a.type;
    std::copy(a.bytes.begin(), a.bytes.end(), out.begin() + 1);
    return out;
}

bool isNull(const LeDeviceId& id) {
    return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

LeDeviceId deviceOf(const LeDeviceAddress& address, bool create) {
    return LeDeviceManager::instance()->getDeviceForAddress(address, create, true);
}

}  // namespace

void LeSecurityManager::ltkRequested(const LeDeviceAddress& address, const std::array<uint8_t, 8>& rand,
                                     uint16_t ediv) {
    const LeDeviceId device = deviceOf(address, true);
    OI_UINT8 size = 0, type = 0;
    if (LeSecurityKeyMapHandle keys = pairedKeys(device)) {
        const ByteBuffer storedRand = keys->get(kLeKeyLocalRand), storedEdiv = keys->get(kLeKeyLocalEdiv);
        const ByteBuffer storedType = keys->get(kLeKeyLocalLtkType);
        bool match = false;
        if (storedRand.isNull() && storedEdiv.isNull()) {
            const bool zeroRand = std::all_of(rand.begin(), rand.end(), [](uint8_t b) { return b == 0; });
            const uint8_t t = storedType.byteAt(0);
            match = (!storedType.isNull() && (t == 2 || t == 3)) || (ediv == 0 && zeroRand);
        } else if (!storedRand.isNull() && !storedEdiv.isNull()) {
            const uint16_t e = static_cast<uint16_t>(storedEdiv.byteAt(0) | (storedEdiv.byteAt(1) << 8));
            match = e == ediv && storedRand.length() == 8 && std::equal(rand.begin(), rand.end(), storedRand.bytes());
        }
        if (match && !storedType.isNull()) {
            type = storedType.byteAt(0);
            size = keys->get(kLeKeyLocalLtkLength).byteAt(0);
        }
    }
    const auto a = raw(address);
    StackLockGuard lock;
    LE_Security_LongTermKeyRequestReply(a.data(), rand.data(), ediv, size, type);
}

void LeSecurityManager::keysRequested(const LeDeviceAddress& address) {
    const LeDeviceId device = deviceOf(address, true);
    LE_SECURITY_KEYS keys{};
    if (!isNull(device)) getKeysForDevice(device, keys);
    const auto a = raw(address);
    StackLockGuard lock;
    LE_Security_KeysReply(a.data(), &keys);
}

void LeSecurityManager::keyGenerated(const LeDeviceAddress& address, uint8_t keyType, const ByteBuffer& data) {
    const LeDeviceId device = deviceOf(address, false);
    if (isNull(device)) return;
    platform::log::logDefault(securityLog(), "Key of type %u (%u bytes) generated for %{private,bluetooth:BD_ADDR}.6P",
                              keyType, data.length(), address.bytes.data());
    MutexGuard guard(mutex_);
    LeSecurityKeyMapHandle& keys = inProgressKeys_[device];
    if (!keys) keys = std::make_shared<LeSecurityKeyMap>();
    keys->set(keyType, data);
}

void LeSecurityManager::securityRequested(const LeDeviceAddress& address, bool mitm) {
    const LeDeviceId device = deviceOf(address, false);
    LePairingAgent* agent = pairingAgent();
    LE_SECURITY_KEYS keys{};
    bool accept = false;
    if (!isNull(device)) {
        platform::log::logDefault(securityLog(), "Security (%s man-in-the-middle) was requested by device \"%s\"",
                                  mitm ? "with" : "without", leDeviceIdString(device).c_str());
        if (agent && agent->isPairingAgentFor(device, nullptr)) {
            platform::log::logDefault(securityLog(), "Accepting security request from device \"%s\"",
                                      leDeviceIdString(device).c_str());
            getKeysForDevice(device, keys);
            accept = true;
        } else {
            platform::log::logDefault(securityLog(), "Ignoring security request as %s",
                                      agent ? "there are no sessions that support it!" : "there is no listener");
        }
    }
    const auto a = raw(address);
    StackLockGuard lock;
    LE_Security_SecurityRequestReply(a.data(), accept ? 1 : 0, &keys);
}

void LeSecurityManager::pairingRequested(const LeDeviceAddress& address) {
    const LeDeviceId device = deviceOf(address, true);
    LePairingAgent* agent = pairingAgent();
    bool accept = false;
    if (!isNull(device)) {
        platform::log::logDefault(securityLog(), "Received a pairing request from device \"%s\"",
                                  leDeviceIdString(device).c_str());
        accept = agent && agent->isPairingAgentFor(device, nullptr);
        if (!accept)
            platform::log::logError(securityLog(),
                                    "Denying pairing request from device \"%s\" as there's no one to handle the request",
                                    leDeviceIdString(device).c_str());
    }
    const auto a = raw(address);
    StackLockGuard lock;
    OI_UINT8 peerAuth = 0;
    if (LE_Security_GetPeerAuthReq(a.data(), &peerAuth) != OI_OK) return;
    LE_Security_PairingRequestReply(a.data(), accept ? 1 : 0, static_cast<OI_UINT8>((peerAuth & 0x04) | (accept ? 1 : 0)));
}

void LeSecurityManager::pairingConfirmationRequested(const LeDeviceAddress& address, uint32_t variant,
                                                     const std::array<uint8_t, 16>& data) {
    const LeDeviceId device = deviceOf(address, false);
    const uint32_t number =
        static_cast<uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t(data[3]) << 24));
    LePairingAgent* agent = pairingAgent();
    if (!isNull(device) && agent && agent->isPairingAgentFor(device, nullptr)) {
        agent->pairingRequest(device, variant, number);
        return;
    }
    if (!isNull(device))
        platform::log::logError(securityLog(),
                                "Couldn't find pairing agent to handle request for device \"%s\" - cancelling pairing",
                                leDeviceIdString(device).c_str());
    const auto a = raw(address);
    StackLockGuard lock;
    if (OI_STATUS s = LE_Security_CancelPairing(a.data()); s != OI_OK)
        platform::log::logError(securityLog(), "Failed to cancel pairing to device \"%s\" with result %{bluetooth:OI_STATUS}u",
                                leDeviceIdString(device).c_str(), s);
}

void LeSecurityManager::encryptionChanged(const LeDeviceAddress& address, uint16_t, bool encrypted, bool) {
    const LeDeviceId device = deviceOf(address, false);
    platform::log::logDefault(securityLog(),
                              "Encryption is now %s for device \"%{public}s\" (%{private,bluetooth:BD_ADDR}.6P)",
                              encrypted ? "enabled" : "disabled", leDeviceIdString(device).c_str(), address.bytes.data());
    if (!isNull(device)) notifyEncryptionChanged(device, encrypted);
}

void LeSecurityManager::pairingCompleted(const LeDeviceAddress& address, const LeDeviceAddress& identity,
                                         uint16_t status, const std::string&) {
    LeDeviceId device = deviceOf(address, false);
    if (isNull(device)) device = deviceOf(identity, false);
    if (isNull(device)) return;
    {
        MutexGuard guard(mutex_);
        auto it = inProgressKeys_.find(device);
        LeSecurityKeyMapHandle keys = it == inProgressKeys_.end() ? nullptr : it->second;
        if (it != inProgressKeys_.end()) inProgressKeys_.erase(it);
        if (status == 0) {
            if (!keys) {
                keys = std::make_shared<LeSecurityKeyMap>();
                const uint8_t one = 1;
                keys->set(kLeKeyNoKeysDistributed, &one, 1);
            }
            pairedKeys_[device] = keys;
        }
    }
    notifyPairingCompleted(device, status);
}

void LeSecurityManager::deleteBondCompleted(const LeDeviceId& device) {
    deviceUnpaired(device, true);
}

void LeSecurityManager::deviceUnpaired(const LeDeviceId& device, bool) {
    notifyDeviceUnpaired(device);
}

int LeSecurityManager::pairDevice(const LeDeviceId& device, bool useMitm, bool distributeIrk) {
    return LeSecurityManagerApi::pairDevice(device, useMitm, distributeIrk);
}

int LeSecurityManager::respondToPairingRequest(const LeDeviceId& device, bool accept, uint32_t passkey) {
    return LeSecurityManagerApi::respondToPairingRequest(device, accept, passkey);
}

bool LeSecurityManager::isPairingInProgress(const LeDeviceId& device) {
    if (!isStarted()) return false;
    const auto a = raw(LeDeviceManager::instance()->getDeviceAddress(device));
    StackLockGuard lock;
    return LE_Security_IsPairingInProgress(a.data());
}

int LeSecurityManager::unpairDevice(const LeDeviceId& device) {
    return LeSecurityManagerApi::unpairDevice(device);
}

void LeSecurityManager::unpairDeviceSync(const LeDeviceId& device) {
    lowEnergyQueue().sync([this, device] { unpairDevice(device); });
}

bool LeSecurityManager::unpairDeviceWithHelvarIdentifier(const std::string& identifier) {
    if (identifier.empty()) return false;
    for (const LeDeviceId& device : getPairedDevices()) {
        if (LeDeviceManager::instance()->getHelvarIdentifier(device) != identifier) continue;
        unpairDevice(device);
        return true;
    }
    platform::log::logError(securityLog(), "Unable to find locally paired device with Helvar identifier \"%s\"",
                            identifier.c_str());
    return false;
}
