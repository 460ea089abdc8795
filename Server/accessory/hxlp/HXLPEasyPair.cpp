// Easy pair: an accessory paired here is paired with the companion too, with one fresh link key
// handed to both, and unpairing it on either host unpairs it on the other.

#include <cstring>

#include "Server/accessory/hxlp/EasyPairAgent.h"
#include "Server/accessory/hxlp/HXLPProfile.h"
#include "Server/accessory/hxlp/HXLPProfileInternal.h"
#include "Server/core/Locks.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/messaging/LeHelperServiceClient.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/le/LeObserver.h"
#include "Server/links/companion/cl.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/ServiceManager.h"
#include "Server/managers/ServiceMask.h"
#include "Server/managers/StackManager.h"
#include "Server/pairing/LeSecurityManager.h"
#include "Server/pairing/PairingManager.h"

using namespace hxlp_internal;

namespace {

constexpr uint8_t kCompanionExtendedVersion = 5;

bool isZero(const BD_ADDR& a) {
    static const BD_ADDR zero{};
    return sameAddress(a, zero);
}

BD_ADDR companionAddressOf(const LeDeviceId& peer, uint8_t leAddress[OI_LE_ADDR_SIZE]) {
    LeDeviceAddress le = LeDeviceManager::instance()->getDeviceAddress(peer);
    BD_ADDR out{};
    std::memcpy(out.addr, le.bytes.data(), sizeof out.addr);
    leAddress[0] = le.type;
    std::memcpy(leAddress + 1, le.bytes.data(), 6);
    return out;
}

// The companion's store request that unpairs the accessory: an all-zero key.
void sendZeroKeyToCompanion(const BD_ADDR& accessory, Device* device, uint8_t version) {
    const uint8_t zeroKey[16] = {};
    const std::string address = bdAddrToString(accessory);
    const std::string name = device ? device->getName() : std::string();
    if (version < kCompanionExtendedVersion)
        LeHelperServiceClient::instance()->requestStoreClassicLinkKey(address, name, zeroKey, sizeof zeroKey);
    else
        LeHelperServiceClient::instance()->requestStoreClassicLinkKeyExtended(address, name, zeroKey, sizeof zeroKey,
                                                                               0, 0);
}

}  // namespace

void HXLPProfile::companionLinkConnected(const LeDeviceId& peer) {
    uint8_t leAddress[OI_LE_ADDR_SIZE];
    companionAddress = companionAddressOf(peer, leAddress);
    companionConnected = true;
    {
        StackLockGuard stack;
        uint8_t version = 0;
        OI_STATUS status = CL_GetPeerVersion(leAddress, &version);
        if (status != 0)
            platform::log::logError(hxlpLog(), "CL get version failed with status %d", static_cast<int>(status));
        else
            companionVersion = version;
    }
    platform::log::logDefault(hxlpLog(), "Companion link up with %{private}s, version %u",
                              bdAddrToString(companionAddress).c_str(), static_cast<unsigned>(companionVersion));
    MutexGuard g(connectionsMutex);
    startEasyPairAgents();
}

void HXLPProfile::companionLinkDisconnected(const LeDeviceId& peer) {
    uint8_t leAddress[OI_LE_ADDR_SIZE];
    const BD_ADDR address = companionAddressOf(peer, leAddress);
    if (!sameAddress(address, companionAddress)) {
        platform::log::logError(hxlpLog(), "Companion link down from %{private}s, but the companion is %{private}s",
                                bdAddrToString(address).c_str(), bdAddrToString(companionAddress).c_str());
        return;
    }
    companionConnected = false;
    companionVersion = 0;
    MutexGuard g(connectionsMutex);
    for (auto& record : connections()) {
        record->easyPairAgent.reset();
        StackLockGuard stack;
        HXLP_SendAddressStatus(&record->device->address(), &companionAddress, 2);
    }
}

void HXLPProfile::startEasyPairAgent(HXLPConnection& record) {
    if (!record.easyPairAgent)
        record.easyPairAgent = std::make_unique<EasyPairAgent>(companionAddress, record.device->address(), this);
    platform::log::logDefault(quaspLog(), "Starting easy pair agent for %{private}s",
                              record.device->description().c_str());
    EasyPairAgent* agent = record.easyPairAgent.get();
    if (agent->start() != 1) return;
    // Nothing answers for the sides: a pass that gets no answer in time ends as a failure.
    const BD_ADDR accessory = record.device->address();
    const uint64_t pass = agent->pass();
    rootQueue().asyncAfter(kEasyPairTimeoutMs, [this, accessory, agent, pass] {
        MutexGuard g(connectionsMutex);
        HXLPConnection* r = findConnection(accessory);
        if (r && r->easyPairAgent.get() == agent && agent->timedOut(pass))
            easyPairFinished(companionAddress, accessory, 2);
    });
}

void HXLPProfile::startEasyPairAgents() {
    for (auto& record : connections()) startEasyPairAgent(*record);
}

int HXLPProfile::sendPairStateRequest(const BD_ADDR& to, const BD_ADDR& about) {
    if (!sameAddress(to, companionAddress)) {
        StackLockGuard stack;
        return static_cast<int>(HXLP_SendPairStateRequest(&to, &about));
    }
    LeHelperServiceClient::instance()->requestClassicPairState(bdAddrToString(about));
    return 0;
}

int HXLPProfile::sendStoreLinkKeyRequest(const BD_ADDR& to, const BD_ADDR& about, const uint8_t* key,
                                         uint8_t length) {
    if (!sameAddress(to, companionAddress)) {
        StackLockGuard stack;
        // The accessory channel's own security is not settled: a key crosses only a link that is
        // encrypted (and so authenticated). The unpair request carries none.
        if (length != 0 && !linkIsEncrypted(to)) {
            platform::log::logError(quaspLog(), "Not sending a link key to %{private}s: the link is not encrypted",
                                    bdAddrToString(to).c_str());
            return 1;
        }
        return static_cast<int>(HXLP_SendStoreLinkKey(&to, &about, length, key));
    }
    Device* device = DeviceManager::instance()->getDevice(about, true);
    const std::string address = bdAddrToString(about);
    const std::string name = device ? device->getName() : std::string();
    if (companionVersion < kCompanionExtendedVersion) {
        LeHelperServiceClient::instance()->requestStoreClassicLinkKey(address, name, key, length);
        return 0;
    }
    uint32_t cod = 0;
    if (!device || !device->getClassOfDevice(cod)) cod = 0;
    const uint32_t services = device ? ServiceManager::instance()->getSupportedServices(device) : 0;
    LeHelperServiceClient::instance()->requestStoreClassicLinkKeyExtended(address, name, key, length, services, cod);
    return 0;
}

void HXLPProfile::easyPairFinished(const BD_ADDR& from, const BD_ADDR& other, int outcome) {
    if (outcome == 2) {
        platform::log::logError(quaspLog(), "Easy pairing failed between %{private}s and %{private}s",
                                bdAddrToString(from).c_str(), bdAddrToString(other).c_str());
        return;
    }
    const BD_ADDR accessory = sameAddress(from, companionAddress) ? other : from;
    MutexGuard g(connectionsMutex);
    HXLPConnection* record = findConnection(accessory);
    if (!record) return;
    {
        StackLockGuard stack;
        BD_ADDR addresses[2] = {companionAddress, {}};
        StackManager::instance()->getLocalAddress(addresses[1]);
        HXLP_SendAddressList(&accessory, 2, addresses);
    }
    if (companionConnected) {
        platform::log::logDefault(quaspLog(), "Sending message to Phone/Watch to connect to %s",
                                  bdAddrToString(accessory).c_str());
        LeHelperServiceClient::instance()->connectClassicDevice(bdAddrToString(accessory), false);
    }
}

void HXLPProfile::handlePairStateResponse(Device* device, uint8_t state) {
    if (!companionConnected) return;
    MutexGuard g(connectionsMutex);
    HXLPConnection* record = findConnection(device);
    if (record && record->easyPairAgent)
        record->easyPairAgent->handlePairState(companionAddress, device->address(), state);
}

void HXLPProfile::handleLinkKeyStoreResult(Device* device, uint8_t result) {
    if (!companionConnected) return;
    MutexGuard g(connectionsMutex);
    HXLPConnection* record = findConnection(device);
    if (record && record->easyPairAgent)
        record->easyPairAgent->handleLinkKeyStoreResult(companionAddress, device->address(), result);
}

void HXLPProfile::handlePairStatusResponse(const BD_ADDR& accessory, const BD_ADDR& address, uint8_t status) {
    Device* unpaired = nullptr;
    {
        MutexGuard g(connectionsMutex);
        HXLPConnection* record = findConnection(accessory);
        if (!record) return;
        if (record->unpairPending) {
            record->unpairPending = false;
            unpaired = record->device;
        } else if (record->easyPairAgent) {
            record->easyPairAgent->handlePairState(accessory, address,
                                                   status != 0 ? kEasyPairPaired : kEasyPairNotPaired);
        }
    }
    // Outside the records' mutex: the pairing manager calls back into the profile when it unpairs.
    if (unpaired) PairingManager::instance()->deleteLinkKey(unpaired);
}

void HXLPProfile::handleEasyPairResponse(const BD_ADDR& accessory, const BD_ADDR& address, uint8_t result) {
    platform::log::logDefault(quaspLog(), "%s", result == 1 ? "Pair success" : "Pair failed");
    MutexGuard g(connectionsMutex);
    HXLPConnection* record = findConnection(accessory);
    if (record && record->easyPairAgent)
        record->easyPairAgent->handleLinkKeyStoreResult(accessory, address, result == 1 ? 0 : 1);
}

void HXLPProfile::setUnpairInitiatedByCompanion(bool byCompanion) {
    unpairByCompanion = byCompanion;
}

bool HXLPProfile::easyUnpair(Device* device) {
    MutexGuard g(connectionsMutex);
    HXLPConnection* record = findConnection(device);
    platform::log::logDefault(quaspLog(),
                              "Easy unpair request for device %{private}s. Unpair request intiated %{public}s",
                              device->description().c_str(), unpairByCompanion ? "by fennix device" : " locally");
    LeDeviceAddress le;
    le.type = 0;
    std::memcpy(le.bytes.data(), device->address().addr, 6);
    LeObserver::instance()->removeDeviceEncryptionKey(le);
    LeSecurityManager::instance()->removeIRKForAddress(le);
    const bool tellCompanion = companionConnected && !unpairByCompanion;
    if (record) {
        {
            StackLockGuard stack;
            BD_ADDR local{};
            StackManager::instance()->getLocalAddress(local);
            HXLP_SendStoreLinkKey(&device->address(), &local, 0, nullptr);
            if (!isZero(companionAddress)) HXLP_SendStoreLinkKey(&device->address(), &companionAddress, 0, nullptr);
            record->unpairPending = true;
            HXLP_SendPairStateRequest(&device->address(), &local);
        }
        if (tellCompanion) {
            platform::log::logDefault(quaspLog(),
                                      "Sending Easy Unpair request to device %{private}s for device %{private}s with version %d",
                                      bdAddrToString(companionAddress).c_str(), device->description().c_str(),
                                      static_cast<int>(companionVersion));
            sendZeroKeyToCompanion(device->address(), device, companionVersion);
        }
        unpairByCompanion = false;
        return true;
    }
    if (device->getServiceSupport(kServiceHXLP) == kServiceSupportSupported && tellCompanion)
        sendZeroKeyToCompanion(device->address(), device, companionVersion);
    unpairByCompanion = false;
    return false;
}
