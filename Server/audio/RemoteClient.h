#pragma once

// The AVRCP profile (profile 8): target and controller at once on every connection. As target
// it lets a headset or car kit control playback and read what plays (pass-through commands,
// metadata, notifications), each device's questions going to the media system through its
// RemoteMediaSession; as controller it drives the sink's absolute volume. Stack callbacks run
// on the stack thread with the stack lock held; media-system answers, command dispatch and the
// call gating run on the media queue.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Server/audio/RemoteMediaSession.h"
#include "Server/core/Locks.h"
#include "Server/managers/Profile.h"
#include "Server/managers/Service.h"
#include "Server/managers/ServiceManager.h"
#include "stack/profiles/avrcp.h"

class Device;

class RemoteClient : public Profile, public SdpQueryListener, public RemoteNotificationSender {
  public:
    static constexpr uint16_t kVersion14 = 0x0104;
    static constexpr int kInitialAbsoluteVolume = 30;
    static constexpr uint8_t kMaxSdpRetries = 4;
    // Media commands of the bridge.
    static constexpr int kCommandPlay = 501, kCommandPause = 502, kCommandStop = 503;
    // A device type that holds back play commands during a call.
    static constexpr uint32_t kDeviceTypeHandsfree = 17, kDeviceTypeCarStereo = 22;

    static RemoteClient* instance();
    ~RemoteClient() override;

    // Profile.
    unsigned getMaxConnections() override { return 3; }
    int registerProfile() override;
    int deregisterProfile() override;
    int connect(Device* device) override;
    int disconnect(Device* device) override;

    // SdpQueryListener: the capability check's SDP query ended (a client result code).
    void sdpQueryComplete(Device* device, int result) override;

    // Call activity from the hands-free side: play commands of car kits wait for its end.
    void setCallActive(bool active);
    // The local volume (0.0 to 1.0) of an A2DP sink changed (media queue).
    void setAbsoluteVolume(Device* device, float volume);
    // The sink's last absolute volume as 0.0 to 1.0; false when none is known.
    bool getAbsoluteVolume(Device* device, float& volume);

    // Common stack callbacks.
    void connectInd(const BD_ADDR& address);
    void disconnectInd(const BD_ADDR& address, OI_STATUS reason);
    void connectCfm(const BD_ADDR& address, OI_STATUS status);
    void browsingConnected(const BD_ADDR& address, OI_STATUS status, uint16_t mtu);
    // Target: pass-through; controller: a metadata command's response.
    void passThroughInd(const BD_ADDR& address, uint8_t label, uint8_t operation);
    void commandResponse(const BD_ADDR& address, OI_STATUS status, uint8_t pdu, const OI_AVRCP_FRAME* frame);

    // The target's metadata commands.
    void getCapabilitiesInd(const BD_ADDR& address, uint8_t label, uint8_t capabilityId);
    void listPlayerAttributesInd(const BD_ADDR& address, uint8_t label);
    void listPlayerAttributeValuesInd(const BD_ADDR& address, uint8_t label, uint8_t attribute);
    void getPlayerAttributeValuesInd(const BD_ADDR& address, uint8_t label, uint8_t count, const uint8_t* attributes);
    void setPlayerAttributeValuesInd(const BD_ADDR& address, uint8_t label, uint8_t count, const uint8_t* pairs);
    void registerNotificationInd(const BD_ADDR& address, uint8_t label, uint8_t eventId);
    void getPlayStatusInd(const BD_ADDR& address, uint8_t label);
    void getElementAttributesInd(const BD_ADDR& address, uint8_t label, uint8_t count, const uint32_t* attributes);
    void continueInd(const BD_ADDR& address, uint8_t label, uint8_t pdu);
    void abortInd(const BD_ADDR& address, uint8_t label, uint8_t pdu);

    // The target's media-player (control channel) and browsing commands.
    void setAddressedPlayerInd(const BD_ADDR& address, uint8_t label, uint16_t player);
    void setBrowsedPlayerInd(const BD_ADDR& address, uint8_t label, uint16_t player);
    void changePathInd(const BD_ADDR& address, uint8_t label, uint16_t uidCounter, uint8_t direction,
                       const uint8_t* folder);
    void getFolderItemsInd(const BD_ADDR& address, uint8_t label, uint8_t scope, uint32_t start, uint32_t end,
                           uint8_t count, const uint32_t* attributes);
    void getItemAttributesInd(const BD_ADDR& address, uint8_t label, uint8_t scope, const uint8_t* uid,
                              uint16_t uidCounter, uint8_t count, const uint32_t* attributes);
    void searchInd(const BD_ADDR& address, uint8_t label, uint16_t charset, uint16_t length, const uint8_t* text);
    void playItemInd(const BD_ADDR& address, uint8_t label, uint8_t scope, const uint8_t* uid, uint16_t uidCounter);
    // The device's browsing channel MTU; false without a browsing channel.
    bool browsingMtu(Device* device, uint16_t& mtu);
    void setBrowsingMtuForTests(Device* device, uint16_t mtu);

    // RemoteNotificationSender (media queue).
    void sendPlaybackStatusNotification(uint8_t status, bool final, Device* device,
                                        const NotificationRegistration& registration) override;
    void sendTrackChangedNotification(uint64_t track, bool final, Device* device,
                                      const NotificationRegistration& registration) override;
    void sendSettingsChangedNotification(uint8_t repeat, uint8_t shuffle, bool final, Device* device,
                                         const NotificationRegistration& registration) override;
    void sendNowPlayingChangedNotification(bool final, Device* device,
                                           const NotificationRegistration& registration) override;
    void sendAvailablePlayersChangedNotification(bool final, Device* device,
                                                 const NotificationRegistration& registration) override;
    void sendAddressedPlayerChangedNotification(uint16_t playerId, uint16_t uidCounter, bool final, Device* device,
                                                const NotificationRegistration& registration) override;
    void sendUidsChangedNotification(uint16_t uidCounter, bool final, Device* device,
                                     const NotificationRegistration& registration) override;

    // The device's media session (null when it is not connected); the caller keeps it alive
    // by holding the pointer.
    std::shared_ptr<RemoteMediaSession> mediaSession(Device* device);
    // Where the capability check's SDP queries go (empty: the SDP manager); tests count them.
    void setSdpRunnerForTests(std::function<void(Device*)> runner);
    // Whether a fragmented answer waits for the device's continue or abort.
    bool hasPendingContinuation(Device* device, uint8_t pdu);

    // The media system's answer to a GetElementAttributes for `ids` (media queue; also what
    // the fuzzer drives): the table is built and sent, and kept while the answer continues.
    void answerElementAttributes(const BD_ADDR& address, uint8_t label, const std::vector<uint32_t>& ids,
                                 const AVRCPElementAttributes& element);

    // What the handlers compute, apart from the stack.
    struct PassThroughCommand {
        const char* name = nullptr;  // null: not recognised
        int code = 0;                // 0: not dispatched
        uint8_t response = OI_AVRCP_RSP_NOT_IMPLEMENTED;
    };
    static PassThroughCommand passThroughCommand(uint8_t operation);
    // A 0.0..1.0 volume as the 7-bit AVRCP value.
    static uint8_t volumeToAbsolute(float volume);
    static const char* playStatusName(uint8_t status);
    static const char* repeatName(uint8_t repeat);
    static const char* shuffleName(uint8_t shuffle);

  private:
    RemoteClient();
    struct ElementTable {
        OI_AVRCP_ELEMENT_ATTRIBUTE entries[7]{};
        std::string values[7];
        uint8_t count = 0;
    };
    void queryDeviceCapabilities(Device* device);
    void volumeOff(Device* device, const BD_ADDR& address);
    void remoteVolume(const BD_ADDR& address, int volume);
    void startSdp(Device* device);
    bool browsingWanted(Device* device);
    void dispatchCommand(const BD_ADDR& address, int code, const char* name, bool carKit);
    void dropContinuation(Device* device, uint8_t pdu);
    void sendNotification(const NotificationRegistration& registration, bool final, const OI_AVRCP_EVENT& event);

    // Stack thread adds and removes; media queue reads.
    RecursiveMutex sessionLock_;
    std::map<Device*, std::shared_ptr<RemoteMediaSession>> mediaSessions_;
    RecursiveMutex volumeLock_;
    std::map<Device*, int> absoluteVolumes_;
    // Under the stack lock. The AVRCP layer keeps one fragmented answer per connection, so a
    // device holds at most one table per PDU, whatever label asked for it.
    std::map<Device*, std::map<uint8_t, std::unique_ptr<ElementTable>>> pendingContinuations_;
    std::map<Device*, uint16_t> browsingMtus_;
    // SDP retries of the capability check, per device (SDP manager's queue).
    RecursiveMutex sdpLock_;
    std::map<Device*, uint8_t> sdpAttempts_;
    std::function<void(Device*)> sdpRunner_;
    // Media queue only (disconnectInd clears pendingPlayDevice_ under callLock_).
    RecursiveMutex callLock_;
    bool callActive_ = false;
    Device* pendingPlayDevice_ = nullptr;
};

// The AVRCP service (mask 8): owns RemoteClient.
class RemoteService : public Service {
  public:
    static constexpr uint32_t kServiceMask = 8;
    static RemoteService* instance();
    void updateServiceSupport(Device* device) override;

  private:
    RemoteService();
};

// Adds the AVRCP service to the service manager.
void installRemoteComponent();
