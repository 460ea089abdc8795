#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/client/SVVirtualVoiceInputDevice.h"
#include "media/core/SVDDiagnostic.h"
#include "media/core/SVDSonivoClient.h"
#include "media/core/SVDTavelReceiver.h"

// Who connected a device: a client of the message service, or one of the daemon's own remotes
// (no client, a non-zero remote number). Each is its own owner, with its own budget.
struct SVDVirtualAudioInputOwner {
    std::shared_ptr<SVDSonivoClient> client;
    uint64_t remote = 0;
    bool operator==(const SVDVirtualAudioInputOwner& other) const {
        return client.get() == other.client.get() && remote == other.remote;
    }
    std::string description() const;
};

// A virtual voice-input device as the daemon keeps it: with the client that connected it.
class SVDVirtualAudioInputServerDevice : public SVVirtualVoiceInputDevice {
  public:
    // Takes the next identifier of the daemon's life (the first is 1; none is used twice).
    static std::shared_ptr<SVDVirtualAudioInputServerDevice> initWithOwningClient(
        std::shared_ptr<SVDSonivoClient> client, uint64_t remote = 0);
    const std::shared_ptr<SVDSonivoClient>& owningClient() const { return owner_.client; }
    const SVDVirtualAudioInputOwner& owner() const { return owner_; }

  private:
    SVDVirtualAudioInputServerDevice(uint32_t identifier, SVDVirtualAudioInputOwner owner)
        : SVVirtualVoiceInputDevice(identifier), owner_(std::move(owner)) {}
    SVDVirtualAudioInputOwner owner_;
};

class SVDVirtualAudioInputServer;

class SVDVirtualAudioInputServerDelegate {
  public:
    virtual ~SVDVirtualAudioInputServerDelegate() = default;
    virtual void virtualAudioInputServerDidUpdateRecordingState(
        SVDVirtualAudioInputServer& server, uint32_t state,
        const SVDVirtualAudioInputServerDevice& device) = 0;
};

// Where remotes' and companions' microphones meet the apps that record voice: keeps the
// connected devices and the recording endpoints and relays device and voice messages to the
// endpoints. Recording needs the voice-input-recording entitlement, since an endpoint hears
// every device.
class SVDVirtualAudioInputServer : public SVDTavelReceiver {
  public:
    // What one client may connect, and the audio one voice message may carry.
    static constexpr size_t kMaxDevicesPerClient = 8;
    static constexpr size_t kMaxVoiceDataSize = 64 * 1024;

    SVDVirtualAudioInputServer();
    void handleTavelMessage(const platform::tavel::Object& message,
                            const std::shared_ptr<SVDSonivoClient>& client) override;

    std::vector<std::shared_ptr<SVDSonivoClient>> recordingEndpointClients() const;
    std::vector<std::shared_ptr<SVDVirtualAudioInputServerDevice>> registeredDevices() const;
    void collectDiagnostic(SVDDiagnostic& diagnostic) const;
    std::shared_ptr<SVDVirtualAudioInputServerDevice> registeredDeviceWithID(uint32_t identifier) const;
    void clearRegisteredDevicesForClient(const std::shared_ptr<SVDSonivoClient>& client);
    void clearRecordingEndpointsForClient(const std::shared_ptr<SVDSonivoClient>& client);

    // The daemon's own remotes connect, feed and disconnect their microphones here, in this
    // process and without waiting for any reply: `message` is what a client would send
    // (SVVirtualVoiceInput...Message), `remote` the remote's own non-zero number, which has its
    // own kMaxDevicesPerClient. The new device's identifier, 0 with `error` set when refused.
    uint32_t connectRemoteDevice(const platform::tavel::Object& message, uint64_t remote, uint64_t& error);
    bool disconnectRemoteDevice(const platform::tavel::Object& message, uint64_t remote);
    void receiveRemoteVoiceData(const platform::tavel::Object& message, uint64_t remote);

    std::weak_ptr<SVDVirtualAudioInputServerDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<SVDVirtualAudioInputServerDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

  private:
    void handleGetDevicesMessage(const platform::tavel::Object& message,
                                 const std::shared_ptr<SVDSonivoClient>& client);
    void handleInputDeviceConnectedMessage(const platform::tavel::Object& message,
                                           const std::shared_ptr<SVDSonivoClient>& client);
    void handleInputDeviceDisconnectedMessage(const platform::tavel::Object& message,
                                              const std::shared_ptr<SVDSonivoClient>& client);
    uint32_t connectDevice(const platform::tavel::Object& message, const SVDVirtualAudioInputOwner& owner,
                           uint64_t& error);
    uint64_t disconnectDevice(const platform::tavel::Object& message, const SVDVirtualAudioInputOwner& owner);
    void receiveVoiceData(const platform::tavel::Object& message, const SVDVirtualAudioInputOwner& owner);
    void handleRecordingStateChangedMessage(const platform::tavel::Object& message,
                                            const std::shared_ptr<SVDSonivoClient>& client);
    void handleVoiceDataReceivedMessage(const platform::tavel::Object& message,
                                        const std::shared_ptr<SVDSonivoClient>& client);
    void handleRecordingEndpointAvailabilityMessage(const platform::tavel::Object& message,
                                                    const std::shared_ptr<SVDSonivoClient>& client);
    // Sends `message` unchanged to every endpoint, without waiting for answers.
    void relayToEndpoints(const platform::tavel::Object& message,
                          const std::vector<std::shared_ptr<SVDSonivoClient>>& endpoints);
    bool isEndpoint(const std::shared_ptr<SVDSonivoClient>& client) const;

    mutable std::mutex mutex_;  // guards the two lists and the relay assertions
    std::vector<std::shared_ptr<SVDSonivoClient>> recordingEndpointClients_;
    std::vector<std::shared_ptr<SVDVirtualAudioInputServerDevice>> registeredDevices_;
    // One relay assertion per endpoint, extended by each relay: voice arrives many times a
    // second, and each new assertion may wait seconds for the assertion service.
    struct RelayAssertion {
        std::shared_ptr<class SVDTaskAssertion> assertion;
        std::chrono::steady_clock::time_point triedAt;
    };
    std::map<const SVDSonivoClient*, RelayAssertion> relayAssertions_;
    std::weak_ptr<SVDVirtualAudioInputServerDelegate> delegate_;
};
