#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "media/core/SVDDiagnostic.h"
#include "media/client/SVVirtualVoiceInputDevice.h"
#include "media/core/SVDSonivoClient.h"
#include "media/core/SVDTavelReceiver.h"

// A virtual voice-input device as the daemon keeps it: with the client that connected it.
class SVDVirtualAudioInputServerDevice : public SVVirtualVoiceInputDevice {
  public:
    // Takes the next identifier of the daemon's life (the first is 1; none is used twice).
    static std::shared_ptr<SVDVirtualAudioInputServerDevice> initWithOwningClient(
        std::shared_ptr<SVDSonivoClient> client);
    const std::shared_ptr<SVDSonivoClient>& owningClient() const { return owningClient_; }

  private:
    SVDVirtualAudioInputServerDevice(uint32_t identifier, std::shared_ptr<SVDSonivoClient> client)
        : SVVirtualVoiceInputDevice(identifier), owningClient_(std::move(client)) {}
    std::shared_ptr<SVDSonivoClient> owningClient_;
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
