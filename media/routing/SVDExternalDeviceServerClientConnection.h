#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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
    // Work this remote may have waiting on the main queue or the pool at once, and the voice
    // audio those blocks may hold.
    static constexpr size_t kMaxQueuedWork = 64;
    static constexpr size_t kMaxQueuedAudioBytes = 256 * 1024;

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

    // Holds one block of work queued for this remote, with `audioBytes` of its audio, until
    // it goes; null (nothing held) when the remote's bounds are full.
    std::shared_ptr<void> reserveQueuedWork(size_t audioBytes = 0);
    // The most work and audio this remote had waiting at once.
    size_t mostQueuedWork() const;
    size_t mostQueuedAudioBytes() const;
    // True only the first time: a refusal of work is logged once per connection.
    bool firstWorkRefusal() { return !_workRefusalLogged.exchange(true); }
    bool firstVoiceDataDrop() { return !_voiceDataDropLogged.exchange(true); }
    // An answer of our device info is already waiting: later requests are answered by it.
    std::atomic<bool> deviceInfoAnswerPending{false};

    // An encrypted connection not yet verified: what is said of it waits for its one summary
    // line, as the server writes it when the remote goes.
    bool unverified() const;
    // Why the connection ended, when it did before verify; empty while it goes on.
    std::string endReason() const;
    void noteEndReason(const std::string& why);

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
    // Messages received before verify (admitted or refused), bounded by the server; the first
    // refusal's reason.
    std::atomic<unsigned> receivedBeforeVerify{0};
    std::string firstRefusalBeforeVerify() const;
    void noteRefusalReason(const char* why);

  protected:
    bool logsEnd(const char* why) override;

  private:
    struct WorkBudget {
        std::mutex mutex;
        size_t work = 0, audio = 0, mostWork = 0, mostAudio = 0;
    };
    const std::shared_ptr<WorkBudget> _workBudget = std::make_shared<WorkBudget>();
    std::atomic<bool> _workRefusalLogged{false};
    std::atomic<bool> _voiceDataDropLogged{false};
    mutable std::mutex _endMutex;
    std::string _endReason, _firstRefusal;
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
