// How the application manager routes the LE managers' events to the app records: which
// records see each event, what gates it, and what the app gets (a message now, a queued
// message, an alert, or an answer on its behalf). Everything runs on the LE queue.

#include <algorithm>

#include "Server/core/Signpost.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/LeScanOptions.h"
#include "Server/core/messaging/LeSessionEvents.h"
#include "Server/platform/LogCategories.h"

using platform::tavel::Object;

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

// The ATT status of a request no app can answer. Unlikely Error is the Core's code for a
// server that cannot say more; the status the daemon uses inside is no code a central knows.
constexpr uint8_t kAttUnlikelyError = 0x0E;
constexpr uint8_t kAttInvalidOffset = 0x07;
// Foreground, or a client that is not an application.
constexpr int kActiveAppStates = kAppStateForeground | kAppStateNotAnApplication;

Object deviceObject(const LeDeviceId& id) {
    platform::tavel::UuidBytes u;
    std::copy(id.begin(), id.end(), u.bytes.begin());
    return Object::uuid(u);
}

void keepAlive(Session* session) {
    leServices().appInteraction->takeAssertionForProcess(session, 10);
}

void answerTransaction(uint32_t transaction, uint8_t status, const std::vector<uint8_t>& value,
                       uint32_t attributeId) {
    leServices().gattServer->respondToTransaction(transaction, status, value, attributeId);
}

}  // namespace

std::vector<Session*> AppManager::registeredSessions() const {
    std::vector<Session*> out;
    for (const auto& [s, r] : sessions_) out.push_back(s);
    return out;
}

// The LE connection manager.

void AppManager::rssiResult(Session* requester, const LeDeviceId& device, int8_t rssi, int result) {
    CentralSession* c = central(requester);
    if (c && c->attached()) c->attached()->rssiUpdated(device, result, rssi);
}

void AppManager::connectionParametersUpdated(const LeDeviceId& device, uint16_t interval, uint16_t latency,
                                             uint16_t supervisionTimeout) {
    for (auto& [s, r] : sessions_) {
        LeSessionEvents* e = r->attached();
        if (!e) continue;
        platform::log::logDebug(
            coreLog(), "Dispatching connection parameters update for device \"%s\" to session \"%{public}s\"",
            leDeviceIdString(device).c_str(), r->sessionName().c_str());
        e->connectionParametersUpdated(device, interval, latency, supervisionTimeout);
    }
}

void AppManager::timeSyncResult(Session* requester, const LeDeviceId& device, int result,
                                const TimeSyncData& t) {
    CentralSession* c = central(requester);
    if (!c || !c->attached()) return;
    if (result != 0) {
        // A failed read carries no times: the app gets the result, as when the request fails at once.
        Object d = Object::dictionary();
        d.set("kRKMsgArgDeviceUUID", deviceObject(device));
        d.set("kRKMsgArgResult", Object::int64(result));
        c->attached()->sendEvent(73, std::move(d));
        return;
    }
    c->attached()->timeSyncDataReceived(device, t.timeOfDay, t.localReferenceTime, t.remoteReferenceTime,
                                        t.timeToSend, t.gmtDelta);
}

void AppManager::deviceStateChanged(const LeDeviceId& device, bool state) {
    for (auto& [s, r] : sessions_)
        if (LeSessionEvents* e = r->attached()) e->hostStateUpdated(device, state);
}

// The LE observer.

void AppManager::advertisementReceived(Session* scanner, const LeDeviceId& device,
                                       const AdvertisingData& advertisement,
                                       const std::vector<BluetoothUUID>& hashedServiceUuids) {
    CentralSession* c = central(scanner);
    if (!c) return;
    if (!c->isZombie() && c->background()) keepAlive(scanner);
    c->advertisementsDelivered++;
    c->sendAdvertisement(device, advertisement, hashedServiceUuids);
}

void AppManager::zoneLost(const std::vector<uint8_t>& zone, const std::vector<uint8_t>& mask) {
    for (auto& [s, r] : sessions_)
        if (!r->isPeripheral() && r->attached()) r->attached()->zoneLost(zone, mask);
}

// The GATT gateway.

void AppManager::deviceNameUpdated(const LeDeviceId& device) {
    for (auto& [s, r] : sessions_) {
        if (r->isPeripheral() || !r->attached() || !static_cast<CentralSession&>(*r).isTrackingDevice(device))
            continue;
        platform::log::logDebug(coreLog(),
                                "Dispatching GAP name update for device \"%s\" to session \"%{public}s\"",
                                leDeviceIdString(device).c_str(), r->sessionName().c_str());
        r->attached()->deviceNameUpdated(device);
    }
}

void AppManager::solicitedServicesFound(const LeDeviceId& device, const std::vector<BluetoothUUID>& uuids) {
    for (auto& [session, r] : sessions_) {
        if (!r->isPeripheral()) continue;
        auto& p = static_cast<PeripheralSession&>(*r);
        if (p.solicitedServices.empty()) continue;
        std::vector<BluetoothUUID> matching;
        std::string text;
        for (const auto& u : uuids)
            for (const auto& wanted : p.solicitedServices)
                if (BluetoothUUID::fromBytes(wanted.data(), wanted.size()) == u) {
                    matching.push_back(u);
                    text += u.toString() + " ";
                    break;
                }
        if (matching.empty()) continue;
        if (p.background()) keepAlive(session);
        platform::log::logDebug(
            coreLog(),
            "Dispatching solicited services update [%{public}s] for device \"%s\" to session \"%{public}s\"",
            text.c_str(), leDeviceIdString(device).c_str(), p.sessionName().c_str());
        if (p.attached()) p.attached()->solicitedServicesFound(device, matching);
    }
}

void AppManager::servicesChanged(const LeDeviceId& device, uint16_t startHandle, uint16_t endHandle) {
    for (auto& [s, r] : sessions_) {
        if (r->isPeripheral()) continue;
        auto& c = static_cast<CentralSession&>(*r);
        if (c.isTrackingDevice(device)) c.sendServicesChanged(device, startHandle, endHandle);
    }
}

void AppManager::mtuChanged(const LeDeviceId& device, uint16_t) {
    // The message carries the MTU the GATT server reports now.
    for (auto& [s, r] : sessions_)
        if (!r->isPeripheral() && r->attached() && static_cast<CentralSession&>(*r).isTrackingDevice(device))
            r->attached()->mtuChanged(device);
}

void AppManager::gattClientReady() {
    for (auto& [s, r] : sessions_)
        if (!r->isPeripheral() && r->attached() &&
            !static_cast<CentralSession&>(*r).connectedOrPending.empty())
            r->attached()->readyForUpdates();
}

void AppManager::gattRequestCompleted(Session* session, const LeDeviceId& device, int64_t result,
                                      const GattResult& payload, TavelGattRequest* request) {
    CentralSession* c = session ? central(session) : nullptr;
    if (!c) {
        platform::log::logDebug(coreLog(), "Received GATT command complete for unregistered central session");
        return;
    }
    if (!c->isTrackingDevice(device)) {
        platform::log::logDebug(
            coreLog(), "Received GATT command complete for session \"%{public}s\" with unknown device",
            c->sessionName().c_str());
        return;
    }
    if (c->background()) keepAlive(session);
    if (c->attached()) c->attached()->gattRequestCompleted(device, result, payload, request);
}

void AppManager::dispatchGattIndication(Session* session, const LeDeviceId& device, uint16_t handle,
                                        const std::vector<uint8_t>& value, uint64_t timestamp) {
    CentralSession* c = session ? central(session) : nullptr;
    if (!c) {
        platform::log::logDebug(coreLog(), "Received GATT indication for unregistered central session");
        return;
    }
    auto it = c->connectedOrPending.find(device);
    if (it == c->connectedOrPending.end()) {
        platform::log::logDebug(coreLog(),
                                "Received GATT indication for session \"%{public}s\" with unknown device",
                                c->sessionName().c_str());
        return;
    }
    bool deliver = c->background() || (c->applicationState & kActiveAppStates) != 0;
    if (deliver) {
        if (c->background()) keepAlive(session);
        platform::log::logDebug(coreLog(),
                                "Dispatching GATT indication for device \"%s\" to session \"%{public}s\"",
                                leDeviceIdString(device).c_str(), c->sessionName().c_str());
        c->sendValueUpdated(device, handle, value, timestamp);
        return;
    }
    if (c->applicationState == kAppStateNotRunning) return;
    if (it->second.notificationAlerts)
        leServices().appInteraction->showAppLaunchAlert(session, device, 3);
    else
        platform::log::logDebug(coreLog(),
                                "Ignoring indication for device \"%s\" on suspended session \"%{public}s\" ",
                                leDeviceIdString(device).c_str(), c->sessionName().c_str());
}

// The GATT server's delegate.

PeripheralSession* AppManager::owningPeripheral(uint32_t attributeId) {
    uint16_t number = static_cast<uint16_t>(attributeId >> 16);
    for (auto& [s, r] : sessions_)
        if (r->isPeripheral() && static_cast<PeripheralSession&>(*r).peripheralSessionNumber() == number)
            return static_cast<PeripheralSession*>(r.get());
    return nullptr;
}

void AppManager::attributeAccessed(const LeDeviceId& device, uint32_t attributeId) {
    PeripheralSession* p = owningPeripheral(attributeId);
    if (!p) return;
    auto it = p->publishedServices.find(static_cast<uint16_t>(attributeId & 0xFFFF));
    if (it != p->publishedServices.end()) it->second[device] = static_cast<double>(leClockSeconds());
}

void AppManager::gattServerReadyToUpdate() {
    for (auto& [s, r] : sessions_)
        if (LeSessionEvents* e = r->attached()) e->readyForUpdates();
}

void AppManager::readRequest(const LeDeviceId& device, uint32_t attributeId, uint16_t offset,
                             const std::optional<std::vector<uint8_t>>& storedValue, uint32_t transaction) {
    PeripheralSession* p = owningPeripheral(attributeId);
    if (!p || !p->session()) {
        platform::log::logError(coreLog(), "Unable to find session for attribute ID 0x%x", attributeId);
        answerTransaction(transaction, kAttUnlikelyError, {}, attributeId);
        return;
    }
    if (!p->background() && (p->applicationState & kActiveAppStates) == 0) {
        platform::log::logError(coreLog(),
                                "Unable to read attribute ID 0x%0x for inactive session \"%{public}s\"",
                                attributeId, p->sessionName().c_str());
        answerTransaction(transaction, kAttUnlikelyError, {}, attributeId);
        return;
    }
    if (storedValue) {
        if (offset > storedValue->size()) {
            answerTransaction(transaction, kAttInvalidOffset, {}, attributeId);
            return;
        }
        answerTransaction(transaction, 0,
                          std::vector<uint8_t>(storedValue->begin() + offset, storedValue->end()),
                          attributeId);
        return;
    }
    if (p->background()) keepAlive(p->session());
    p->sendReadRequest(device, static_cast<uint16_t>(attributeId & 0xFFFF), offset, transaction);
}

void AppManager::writeRequest(const LeDeviceId& device, std::vector<GattWrite> writes, uint32_t transaction) {
    if (writes.empty()) {
        answerTransaction(transaction, kAttUnlikelyError, {}, 0);
        return;
    }
    uint32_t first = writes.front().attributeId;
    PeripheralSession* p = owningPeripheral(first);
    if (!p || !p->session()) {
        platform::log::logError(coreLog(), "Unable to find session for attribute ID 0x%x", first);
        answerTransaction(transaction, kAttUnlikelyError, {}, first);
        return;
    }
    // A queued (prepared) write may name attributes of several apps; cut to 16 bits they would
    // all land in the first one's attributes, so such a list is refused whole.
    for (const auto& w : writes)
        if ((w.attributeId >> 16) != (first >> 16)) {
            platform::log::logError(
                coreLog(), "Refusing write request across attribute IDs 0x%x and 0x%x of different sessions",
                first, w.attributeId);
            answerTransaction(transaction, kAttUnlikelyError, {}, first);
            return;
        }
    if (!p->background() && (p->applicationState & kActiveAppStates) == 0) {
        platform::log::logError(coreLog(),
                                "Unable to write attribute ID 0x%0x for inactive session \"%{public}s\"",
                                first, p->sessionName().c_str());
        answerTransaction(transaction, kAttUnlikelyError, {}, first);
        return;
    }
    for (auto& w : writes) w.attributeId &= 0xFFFF;
    if (p->background()) keepAlive(p->session());
    p->sendWriteRequest(device, writes, transaction);
}

void AppManager::subscribed(const LeDeviceId& device, uint32_t attributeId, bool isNotify) {
    PeripheralSession* p = owningPeripheral(attributeId);
    if (!p) {
        platform::log::logError(coreLog(), "Unable to find session for attribute ID 0x%x", attributeId);
        return;
    }
    if (p->background()) keepAlive(p->session());
    p->sendSubscribe(static_cast<uint16_t>(attributeId & 0xFFFF), device, isNotify);
}

void AppManager::unsubscribed(const LeDeviceId& device, uint32_t attributeId) {
    PeripheralSession* p = owningPeripheral(attributeId);
    if (!p) {
        platform::log::logError(coreLog(), "Unable to find session for attribute ID 0x%x", attributeId);
        return;
    }
    if (p->background()) keepAlive(p->session());
    p->sendUnsubscribe(static_cast<uint16_t>(attributeId & 0xFFFF), device);
}

// Pairing.

AppSession* AppManager::findPairingSession(const LeDeviceId& device, bool foregroundOnly) {
    AppSession* candidate = nullptr;
    for (auto& [s, r] : sessions_) {
        bool tracking = !r->isPeripheral() && static_cast<CentralSession&>(*r).isTrackingDevice(device);
        if (r->applicationState == kAppStateForeground) {
            if (tracking) return r.get();
            if (r->isPeripheral()) candidate = r.get();
        } else if (!foregroundOnly && r->applicationState == kAppStateNotAnApplication &&
                   r->pairingAgentMode == 2) {
            if (tracking) return r.get();
            if (!candidate) candidate = r.get();
        }
    }
    return candidate;
}

bool AppManager::isPairingAgentFor(const LeDeviceId& device, bool* programmatic) {
    AppSession* r = findPairingSession(device, false);
    if (!r) return false;
    if (programmatic) *programmatic = r->pairingAgentMode == 2;
    return true;
}

void AppManager::pairingRequest(const LeDeviceId& device, uint32_t type, uint32_t passkey) {
    std::string text = leDeviceIdString(device);
    AppSession* r = findPairingSession(device, false);
    if (!r) {
        platform::log::logError(
            coreLog(), "Could not find session to handle pairing request for device \"%s\"", text.c_str());
        return;
    }
    if (r->pairingAgentMode == 2) {
        platform::log::logDefault(
            coreLog(), "Dispatching programmatic pairing request for device \"%s\" to session \"%{public}s\"",
            text.c_str(), r->sessionName().c_str());
        if (!r->attached())
            platform::log::logFault(
                coreLog(),
                "Trying to dispatch a pairing request to a session (%s) without an Tavel connection",
                r->sessionName().c_str());
        else
            r->attached()->pairingRequested(device, type, passkey);
        return;
    }
    LeServices le = leServices();
    if (type == 5) {
        platform::log::logError(coreLog(), "Rejecting OOB pairing for device \"%s\"", text.c_str());
        (void)le.security->acceptOOBPairing(r->session(), device, false, LeOOBData{});
        return;
    }
    platform::log::logDefault(
        coreLog(), "Displaying pairing request alert for device \"%s\" on behalf of session \"%{public}s\"",
        text.c_str(), r->sessionName().c_str());
    le.appInteraction->showPairingAlert(r->session(), &device, static_cast<int>(type), passkey);
    // Just Works: the alert only tells the user.
    if (type == 1) (void)le.security->respondToPairingRequest(device, true, passkey);
}

void AppManager::dispatchQueuedPairingRequest(const LeDeviceId& device) {
    AppSession* r = findPairingSession(device, true);
    if (!r) {
        platform::log::logError(
            coreLog(), "Could not find foreground app to handle queued pairing request for device \"%s\"",
            leDeviceIdString(device).c_str());
        leServices().appInteraction->cancelPairingAlert(device);
        return;
    }
    platform::log::logDebug(
        coreLog(), "Dispatching queued pairing request for device \"%{public}s\" to session \"%{public}s\"",
        leDeviceIdString(device).c_str(), r->sessionName().c_str());
    leServices().appInteraction->showPairingAlert(r->session(), nullptr, 0, 0);
}

void AppManager::pairingCompleted(const LeDeviceId& device, int result) {
    Signpost::instance()->traceDeviceEvent(static_cast<uint64_t>(SignpostEvent::PairingEnd), nullptr, device);
    leServices().appInteraction->cancelPairingAlert(device);
    for (auto& [s, r] : sessions_)
        if (r->pairingAgentMode != 0 && r->attached()) r->attached()->pairingCompleted(device, result);
}

void AppManager::deviceUnpaired(const LeDeviceId& device) {
    for (auto& [s, r] : sessions_)
        if (r->pairingAgentMode != 0 && r->attached()) r->attached()->deviceUnpaired(device);
}

void AppManager::linkEncryptionChanged(const LeDeviceId& device, bool encrypted) {
    for (auto& [s, r] : sessions_)
        if (!r->isPeripheral() && r->attached() && static_cast<CentralSession&>(*r).isTrackingDevice(device))
            r->attached()->linkEncryptionChanged(device, encrypted);
}
