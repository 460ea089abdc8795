#include "media/core/SVDVirtualAudioInputServer.h"

#include "media/core/SVDDiagnostic.h"

#include <algorithm>
#include <atomic>

#include "media/client/SVDefines.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDTaskAssertion.h"
#include "media/core/SVDTavel.h"

using platform::tavel::Object;

namespace {

std::atomic<uint32_t> gDeviceIdentifierCounter{0};

// How long a relay keeps an endpoint running after the last voice message reached it.
constexpr int kRelayAssertionSeconds = 10;

bool sameClient(const std::shared_ptr<SVDSonivoClient>& a, const std::shared_ptr<SVDSonivoClient>& b) {
    return a.get() == b.get();
}

// The 32-bit device identifier a message carries; 0 (none) for a missing or wider one.
uint32_t deviceIDOf(const Object& message) {
    auto id = message.getUInt64(kSVTavelVoiceInputDeviceIDKey);
    if (!id || *id > UINT32_MAX) return 0;
    return static_cast<uint32_t>(*id);
}

}  // namespace

std::string SVDVirtualAudioInputOwner::description() const {
    return client ? client->description() : "remote " + std::to_string(remote);
}

std::shared_ptr<SVDVirtualAudioInputServerDevice> SVDVirtualAudioInputServerDevice::initWithOwningClient(
    std::shared_ptr<SVDSonivoClient> client, uint64_t remote) {
    uint32_t identifier = gDeviceIdentifierCounter.fetch_add(1) + 1;
    return std::shared_ptr<SVDVirtualAudioInputServerDevice>(
        new SVDVirtualAudioInputServerDevice(identifier, {std::move(client), remote}));
}

SVDVirtualAudioInputServer::SVDVirtualAudioInputServer() {
    using A = SVDTavelAccess;
    auto bind = [this](void (SVDVirtualAudioInputServer::*fn)(const Object&,
                                                              const std::shared_ptr<SVDSonivoClient>&)) {
        return [this, fn](const Object& m, const std::shared_ptr<SVDSonivoClient>& c) { (this->*fn)(m, c); };
    };
    auto& t = handlers_;
    t.add(kSVTavelGetVoiceInputDevicesMessage, A::open(),
          bind(&SVDVirtualAudioInputServer::handleGetDevicesMessage));
    t.add(kSVTavelVoiceInputDeviceConnectedMessage, A::open(),
          bind(&SVDVirtualAudioInputServer::handleInputDeviceConnectedMessage));
    t.add(kSVTavelVoiceInputDeviceDisconnectedMessage, A::open(),
          bind(&SVDVirtualAudioInputServer::handleInputDeviceDisconnectedMessage));
    t.add(kSVTavelVoiceRecordingStateChangedMessage, A::open(),
          bind(&SVDVirtualAudioInputServer::handleRecordingStateChangedMessage));
    t.add(kSVTavelVoiceDataReceivedMessage, A::open(),
          bind(&SVDVirtualAudioInputServer::handleVoiceDataReceivedMessage));
    // An endpoint receives every device's voice.
    t.add(kSVTavelVoiceRecordingEndpointAvailabilityMessage, A::entitled(kSVDEntitlementVoiceInputRecording),
          bind(&SVDVirtualAudioInputServer::handleRecordingEndpointAvailabilityMessage));
}

void SVDVirtualAudioInputServer::handleTavelMessage(const Object& message,
                                                    const std::shared_ptr<SVDSonivoClient>& client) {
    uint64_t id = SVDTavelMessageID(message);
    // Outside 1 to 6 nothing answers and nothing is logged.
    if (!handlers_.contains(id)) return;
    handlers_.dispatch(id, message, client);
}

std::vector<std::shared_ptr<SVDSonivoClient>> SVDVirtualAudioInputServer::recordingEndpointClients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recordingEndpointClients_;
}

std::vector<std::shared_ptr<SVDVirtualAudioInputServerDevice>> SVDVirtualAudioInputServer::registeredDevices()
    const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registeredDevices_;
}

std::shared_ptr<SVDVirtualAudioInputServerDevice> SVDVirtualAudioInputServer::registeredDeviceWithID(
    uint32_t identifier) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& d : registeredDevices_)
        if (d->identifier() == identifier) return d;
    return nullptr;
}

void SVDVirtualAudioInputServer::clearRegisteredDevicesForClient(
    const std::shared_ptr<SVDSonivoClient>& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(registeredDevices_, [&](const auto& d) { return sameClient(d->owningClient(), client); });
}

void SVDVirtualAudioInputServer::clearRecordingEndpointsForClient(
    const std::shared_ptr<SVDSonivoClient>& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(recordingEndpointClients_, [&](const auto& c) { return sameClient(c, client); });
    relayAssertions_.erase(client.get());
}

bool SVDVirtualAudioInputServer::isEndpoint(const std::shared_ptr<SVDSonivoClient>& client) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(recordingEndpointClients_.begin(), recordingEndpointClients_.end(),
                       [&](const auto& c) { return sameClient(c, client); });
}

void SVDVirtualAudioInputServer::relayToEndpoints(
    const Object& message, const std::vector<std::shared_ptr<SVDSonivoClient>>& endpoints) {
    Object relayed = Object::dictionary();
    SVDTavelCopyMessageEntries(relayed, message);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& endpoint : endpoints) {
        const auto& connection = endpoint->connection();
        if (!connection) continue;
        std::shared_ptr<SVDTaskAssertion> assertion;
        bool create = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto& kept = relayAssertions_[endpoint.get()];
            if (kept.assertion && kept.assertion->isValid()) {
                assertion = kept.assertion;
            } else if (kept.triedAt == std::chrono::steady_clock::time_point{} ||
                       now - kept.triedAt >= std::chrono::seconds(kRelayAssertionSeconds)) {
                // A failed try is not repeated for every packet: each may wait for the service.
                kept.triedAt = now;
                create = true;
            }
        }
        if (create) {
            platform::log::logDefault(
                SVDLogVirtualVoiceInput(),
                "[VirtualAudioInputServer] Taking relay assertion for endpoint %{public}s",
                endpoint->description().c_str());
            auto created = SVDTaskAssertion::initWithType(kSVDTaskAssertionTypeRelayMessage, endpoint->pid());
            created->setName("Relaying voice input to client " + endpoint->description());
            std::lock_guard<std::mutex> lock(mutex_);
            // The endpoint may have gone while the assertion was taken.
            auto it = relayAssertions_.find(endpoint.get());
            if (it != relayAssertions_.end() && created->isValid()) it->second.assertion = created;
            if (created->isValid()) assertion = created;
        }
        if (assertion)
            assertion->invalidateOnDate(
                platform::Date{platform::Date::now().secondsSinceReference + kRelayAssertionSeconds});
        connection->connection()->send(relayed);
    }
}

void SVDVirtualAudioInputServer::handleGetDevicesMessage(const Object& message,
                                                         const std::shared_ptr<SVDSonivoClient>&) {
    std::vector<std::vector<uint8_t>> items;
    for (const auto& device : registeredDevices()) items.push_back(device->data());
    auto data = SVVirtualVoiceInputDevice::arrayData(items);
    SVDTavelSendReplyWithValue(message, kSVTavelVoiceInputDevicesDataKey, kSVDTavelValueData,
                               SVDTavelValue{0, nullptr, &data});
}

void SVDVirtualAudioInputServer::handleInputDeviceConnectedMessage(
    const Object& message, const std::shared_ptr<SVDSonivoClient>& client) {
    uint64_t error = 0;
    uint32_t identifier = connectDevice(message, {client, 0}, error);
    if (!message.expectsReply()) return;
    SVDTavelSendReply(message, [&](Object& reply) {
        reply.set(kSVTavelVoiceInputDeviceIDKey, Object::uint64(identifier));
        reply.set(kSVTavelErrorCodeKey, Object::uint64(error));
    });
}

uint32_t SVDVirtualAudioInputServer::connectRemoteDevice(const Object& message, uint64_t remote,
                                                         uint64_t& error) {
    if (remote == 0) {
        error = kSVErrorCodeInvalidArgument;
        return 0;
    }
    return connectDevice(message, {nullptr, remote}, error);
}

uint32_t SVDVirtualAudioInputServer::connectDevice(const Object& message,
                                                   const SVDVirtualAudioInputOwner& owner, uint64_t& error) {
    uint32_t identifier = 0;
    error = kSVErrorCodeSendFailed;
    const auto* descriptorData = message.getData(kSVTavelVoiceInputDescriptorDataKey);
    std::optional<SVVirtualVoiceInputDeviceDescriptor> descriptor;
    if (descriptorData)
        descriptor = SVVirtualVoiceInputDeviceDescriptor::fromExternalRepresentation(*descriptorData);
    if (!descriptorData) {
        platform::log::logError(
            SVDLogVirtualVoiceInput(),
            "[VirtualAudioInputServer] Error creating virtual input device. No descriptor "
            "data provided.");
    } else if (!descriptor) {
        // A descriptor that does not decode makes no device either.
        platform::log::logError(
            SVDLogVirtualVoiceInput(),
            "[VirtualAudioInputServer] Error creating virtual input device. Invalid descriptor "
            "data provided.");
    } else {
        size_t owned = 0;
        for (const auto& d : registeredDevices())
            if (d->owner() == owner) ++owned;
        if (owned >= kMaxDevicesPerClient) {
            platform::log::logError(
                SVDLogVirtualVoiceInput(),
                "[VirtualAudioInputServer] Client %{public}s already has %{public}zu devices; "
                "refusing another.",
                owner.description().c_str(), owned);
            error = kSVErrorCodeLimitReached;
        } else {
            auto device = SVDVirtualAudioInputServerDevice::initWithOwningClient(owner.client, owner.remote);
            device->setDescriptor(*descriptor);
            platform::log::logDebug(
                SVDLogVirtualVoiceInput(),
                "[VirtualAudioInputServer] Created new device with descriptor: %{public}s",
                descriptor->description().c_str());
            auto endpoints = recordingEndpointClients();
            platform::log::logDebug(
                SVDLogVirtualVoiceInput(),
                "[VirtualAudioInputServer] Notifying %{public}llu endpoints of newly connected "
                "device",
                static_cast<unsigned long long>(endpoints.size()));
            relayToEndpoints(message, endpoints);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                registeredDevices_.push_back(device);
            }
            identifier = device->identifier();
            error = kSVErrorCodeNoError;
        }
    }
    return identifier;
}

void SVDVirtualAudioInputServer::handleInputDeviceDisconnectedMessage(
    const Object& message, const std::shared_ptr<SVDSonivoClient>& client) {
    SVDTavelSendReplyWithErrorCode(message, disconnectDevice(message, {client, 0}));
}

bool SVDVirtualAudioInputServer::disconnectRemoteDevice(const Object& message, uint64_t remote) {
    return remote != 0 && disconnectDevice(message, {nullptr, remote}) == kSVErrorCodeNoError;
}

uint64_t SVDVirtualAudioInputServer::disconnectDevice(const Object& message,
                                                      const SVDVirtualAudioInputOwner& owner) {
    uint32_t identifier = deviceIDOf(message);
    if (identifier == 0) {
        platform::log::logError(SVDLogVirtualVoiceInput(),
                                "[VirtualAudioInputServer] An unknown device disconnected");
        return kSVErrorCodeUnknownDevice;
    }
    platform::log::logDebug(SVDLogVirtualVoiceInput(),
                            "[VirtualAudioInputServer] Disconnecting virtual device with ID %{public}d",
                            identifier);
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the client that connected a device may take it away.
        auto it = std::find_if(registeredDevices_.begin(), registeredDevices_.end(), [&](const auto& d) {
            return d->identifier() == identifier && d->owner() == owner;
        });
        if (it != registeredDevices_.end()) {
            registeredDevices_.erase(it);
            found = true;
        }
    }
    if (!found) {
        platform::log::logError(SVDLogVirtualVoiceInput(),
                                "[VirtualAudioInputServer] Couldn't find device with ID %{public}d",
                                identifier);
        return kSVErrorCodeUnknownDevice;
    }
    auto endpoints = recordingEndpointClients();
    platform::log::logDebug(
        SVDLogVirtualVoiceInput(),
        "[VirtualAudioInputServer] Notifying %{public}llu endpoints of disconnected device",
        static_cast<unsigned long long>(endpoints.size()));
    relayToEndpoints(message, endpoints);
    return kSVErrorCodeNoError;
}

void SVDVirtualAudioInputServer::handleRecordingStateChangedMessage(
    const Object& message, const std::shared_ptr<SVDSonivoClient>& client) {
    uint32_t identifier = deviceIDOf(message);
    auto device = identifier ? registeredDeviceWithID(identifier) : nullptr;
    platform::log::logDebug(SVDLogVirtualVoiceInput(),
                            "[VirtualAudioInputServer] Recording state changed for device with ID %{public}d",
                            identifier);
    if (!device) {
        platform::log::logError(SVDLogVirtualVoiceInput(),
                                "[VirtualAudioInputServer] Recording state change ignored: unknown device ID "
                                "%{public}d",
                                identifier);
        SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeUnknownDevice);
        return;
    }
    // Every client hears the state: only an app that records may report it.
    if (!isEndpoint(client)) {
        platform::log::logError(SVDLogVirtualVoiceInput(),
                                "[VirtualAudioInputServer] Recording state change ignored: %{public}s is no "
                                "recording endpoint",
                                client->description().c_str());
        SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNotEntitled);
        return;
    }
    auto state = message.getUInt64(kSVTavelVoiceRecordingStateKey).value_or(0);
    device->setRecordingState(static_cast<uint32_t>(state));
    if (auto delegate = delegate_.lock())
        delegate->virtualAudioInputServerDidUpdateRecordingState(*this, device->recordingState(), *device);
    SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNoError);
}

void SVDVirtualAudioInputServer::handleVoiceDataReceivedMessage(
    const Object& message, const std::shared_ptr<SVDSonivoClient>& client) {
    receiveVoiceData(message, {client, 0});
}

void SVDVirtualAudioInputServer::receiveRemoteVoiceData(const Object& message, uint64_t remote) {
    if (remote != 0) receiveVoiceData(message, {nullptr, remote});
}

void SVDVirtualAudioInputServer::receiveVoiceData(const Object& message,
                                                  const SVDVirtualAudioInputOwner& owner) {
    // Voice reaches the endpoints only from the device's own client, and in packets of a
    // bounded size.
    uint32_t identifier = deviceIDOf(message);
    auto device = identifier ? registeredDeviceWithID(identifier) : nullptr;
    if (!device || !(device->owner() == owner)) {
        platform::log::logError(SVDLogVirtualVoiceInput(),
                                "[VirtualAudioInputServer] Voice data dropped: device ID %{public}d is not "
                                "%{public}s's",
                                identifier, owner.description().c_str());
        return;
    }
    if (const auto* voice = message.getData(kSVTavelVoiceDataKey);
        voice && voice->size() > kMaxVoiceDataSize) {
        platform::log::logError(SVDLogVirtualVoiceInput(),
                                "[VirtualAudioInputServer] Voice data dropped: %{public}zu bytes is over "
                                "%{public}zu",
                                voice->size(), kMaxVoiceDataSize);
        return;
    }
    relayToEndpoints(message, recordingEndpointClients());
}

void SVDVirtualAudioInputServer::handleRecordingEndpointAvailabilityMessage(
    const Object& message, const std::shared_ptr<SVDSonivoClient>& client) {
    bool available = message.getBool(kSVTavelVoiceRecordingEndpointAvailableKey).value_or(false);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool listed = std::any_of(recordingEndpointClients_.begin(), recordingEndpointClients_.end(),
                                  [&](const auto& c) { return sameClient(c, client); });
        if (available && !listed) recordingEndpointClients_.push_back(client);
        if (!available) {
            std::erase_if(recordingEndpointClients_, [&](const auto& c) { return sameClient(c, client); });
            relayAssertions_.erase(client.get());
        }
    }
    SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNoError);
}

void SVDVirtualAudioInputServer::collectDiagnostic(SVDDiagnostic& diagnostic) const {
    diagnostic.recordingEndpointClients.clear();
    for (const auto& c : recordingEndpointClients()) diagnostic.recordingEndpointClients.push_back(c->description());
    diagnostic.registeredVirtualAudioDevices.clear();
    for (const auto& d : registeredDevices())
        diagnostic.registeredVirtualAudioDevices.push_back("<SVDVirtualAudioInputServerDevice " +
                                                           std::to_string(d->identifier()) + " " +
                                                           d->descriptor().name.value_or("") + ">");
}
