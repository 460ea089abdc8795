#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/client/SVEmulatedGameController.h"
#include "media/client/SVExternalClientConnection.h"
#include "media/client/SVHIDTouchEvent.h"
#include "media/client/SVLyricsEvent.h"
#include "media/client/SVPairedDevice.h"
#include "media/client/SVPlaybackQueueSubscriptions.h"
#include "media/routing/SVDVirtualTouchDevice.h"
#include "platform/queue/Queue.h"

class SVDExternalDeviceServerClientConnection;

class SVDExternalDeviceServerClientConnectionDelegate {
  public:
    virtual ~SVDExternalDeviceServerClientConnectionDelegate() = default;
    virtual void externalDeviceClientGameControllerPropertiesChanged(SVDExternalDeviceServerClientConnection&,
                                                                     uint64_t /*controllerID*/,
                                                                     const platform::Value& /*properties*/) {}
    // The remote sent its first device info: it introduced itself.
    virtual void externalDeviceClientDidIntroduce(SVDExternalDeviceServerClientConnection&) {}
};

// The daemon's record of one connected external device: what it registered (touch devices,
// game controllers, voice-input devices), the volume buttons it holds and the lyrics it opened.
// Every list, map and counter is kept on the connection's serial queue.
//
// Identifiers given to the device: touch devices 1, 2, ... and game controllers 16384, 16385,
// ... Both counters are 64-bit so neither wraps, and each kind is bounded per connection, so a
// touch id never reaches the first controller id.
class SVDExternalDeviceServerClientConnection : public SVExternalClientConnection,
                                                public SVEmulatedGameControllerDelegate {
  public:
    static constexpr size_t kMaxVirtualTouchDevices = 16;
    static constexpr size_t kMaxGameControllers = 16;
    static constexpr size_t kMaxLyricsEvents = 64;
    static constexpr size_t kMaxVirtualVoiceInputDevices = 8;
    static constexpr uint64_t kFirstGameControllerID = 0x4000;

    SVDExternalDeviceServerClientConnection(platform::streams::StreamPair streams,
                                            std::shared_ptr<platform::runloop::RunLoop> loop);
    ~SVDExternalDeviceServerClientConnection() override;

    // The new touch id; 0 (none) when the device already has kMaxVirtualTouchDevices.
    uint64_t addVirtualTouchDevice(std::shared_ptr<SVDVirtualTouchDevice> device);
    std::shared_ptr<SVDVirtualTouchDevice> virtualTouchDeviceWithID(uint64_t touchID) const;

    // The new controller id; 0 (none) when the device already has kMaxGameControllers.
    uint64_t addGameController(std::shared_ptr<SVEmulatedGameController> controller);
    std::shared_ptr<SVEmulatedGameController> gameControllerWithID(uint64_t controllerID) const;
    void removeGameController(uint64_t controllerID);
    void gameControllerPropertiesDidChange(SVEmulatedGameController& controller,
                                           const platform::Value& properties) override;

    // Consumer page: 233 volume up, 234 volume down; other usages are ignored.
    void addVolumeEvent(SVHIDButtonEvent event);
    // Calls `callback` (on the calling thread) with a release of each volume button held.
    void flushVolumeEvents(const std::function<void(SVHIDButtonEvent)>& callback);

    // False when the device already has kMaxLyricsEvents open (the event is not kept).
    bool addLyricsEvent(SVLyricsEvent event);
    void removeLyricsEvent(const SVLyricsEvent& event);
    // Empties the open events and calls `callback` once per event, in the order they opened.
    void flushLyricsEvents(const std::function<void(const SVLyricsEvent&)>& callback);

    // A registration being made counts against kMaxVirtualVoiceInputDevices from when it is
    // asked for: false (and nothing reserved) when the registered and pending ones fill it.
    bool reserveVirtualVoiceInputDevice();
    void releaseVirtualVoiceInputReservation();
    // Takes a reservation when there is one. False when the device already has
    // kMaxVirtualVoiceInputDevices.
    bool addRegisteredVirtualVoiceInputDevice(uint32_t deviceID);
    std::vector<uint32_t> registeredVirtualVoiceInputDevices() const;
    void unregisterAllVirtualVoiceInputDevices();
    // The owner this remote's microphones have in the daemon's audio-input server, its own
    // for the daemon's life.
    uint64_t voiceInputOwner() const { return _voiceInputOwner; }
    // True only the first time: a refusal is logged once per connection.
    bool firstVoiceInputRefusal() { return !_voiceInputRefusalLogged.exchange(true); }

    std::shared_ptr<const SVPairedDevice> deviceInfo() const;
    void setDeviceInfo(std::shared_ptr<const SVPairedDevice> info);
    uint32_t supportedMessages() const;  // the last supported message type
    void setSupportedMessages(uint32_t lastSupportedMessageType);
    const std::shared_ptr<SVPlaybackQueueSubscriptions>& playbackQueueRequests() const {
        return _playbackQueueRequests;
    }
    std::shared_ptr<void> pinPairingToken() const;
    void setPinPairingToken(std::shared_ptr<void> token);
    void setServerDelegate(std::weak_ptr<SVDExternalDeviceServerClientConnectionDelegate> delegate);

    std::string debugDescription() const;

    // What the remote asked to be pushed (client-updates config).
    std::atomic<bool> registeredToNowPlayingUpdates{false};
    std::atomic<bool> registeredVolumeControlAvailabilityUpdates{false};
    std::atomic<bool> registeredKeyboardUpdates{false};
    // Messages refused before the remote was verified; logged once, when it goes.
    std::atomic<unsigned> refusedBeforeVerify{0};

  private:
    std::vector<std::shared_ptr<SVDVirtualTouchDevice>> _virtualTouchDevices;
    std::vector<uint32_t> _registeredVirtualVoiceInputDevices;
    std::shared_ptr<platform::queue::Queue> _serialQueue;
    size_t _pendingVirtualVoiceInputDevices = 0;
    const uint64_t _voiceInputOwner;
    std::atomic<bool> _voiceInputRefusalLogged{false};
    std::map<uint64_t, uint64_t> _packedDeviceIDToDeviceIDMapping;
    uint64_t _deviceIDCounter = 0;
    std::map<uint64_t, std::shared_ptr<SVEmulatedGameController>> _gameControllers;
    uint64_t _gameControllerDeviceIDCounter = kFirstGameControllerID - 1;
    std::vector<SVLyricsEvent> _lyricsEvents;
    SVHIDButtonEvent _lastVolumeIncrementEvent;
    SVHIDButtonEvent _lastVolumeDecrementEvent;
    std::shared_ptr<const SVPairedDevice> _deviceInfo;
    uint32_t _supportedMessages = 0;
    std::shared_ptr<SVPlaybackQueueSubscriptions> _playbackQueueRequests;
    std::shared_ptr<void> _pinPairingToken;
    std::weak_ptr<SVDExternalDeviceServerClientConnectionDelegate> _serverDelegate;
};
