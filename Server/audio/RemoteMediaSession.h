#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "Server/audio/AVRCPMediaBridge.h"
#include "Server/audio/RemoteMediaListener.h"

class Device;

// Where a session's notification responses go: the AVRCP target (RemoteClient). `final` false
// sends INTERIM, true CHANGED; the session frees the registration after a final response.
class RemoteNotificationSender {
  public:
    virtual ~RemoteNotificationSender() = default;
    virtual void sendPlaybackStatusNotification(uint8_t status, bool final, Device* device,
                                                const NotificationRegistration& registration) = 0;
    virtual void sendTrackChangedNotification(uint64_t track, bool final, Device* device,
                                              const NotificationRegistration& registration) = 0;
    virtual void sendSettingsChangedNotification(uint8_t repeat, uint8_t shuffle, bool final, Device* device,
                                                 const NotificationRegistration& registration) = 0;
    virtual void sendNowPlayingChangedNotification(bool final, Device* device,
                                                   const NotificationRegistration& registration) = 0;
    virtual void sendAvailablePlayersChangedNotification(bool final, Device* device,
                                                         const NotificationRegistration& registration) = 0;
    virtual void sendAddressedPlayerChangedNotification(uint16_t playerId, uint16_t uidCounter, bool final,
                                                        Device* device,
                                                        const NotificationRegistration& registration) = 0;
    virtual void sendUidsChangedNotification(uint16_t uidCounter, bool final, Device* device,
                                             const NotificationRegistration& registration) = 0;
};

// One remote device's link to the media system: its bridge, and the AVRCP notification
// registrations that wait for the next change. Registrations arrive on the stack thread and
// only go on to the bridge; the bridge's answers and changes arrive on the media queue, the
// only place the pending registrations are touched.
class RemoteMediaSession : public RemoteMediaListener {
  public:
    // The process's AVRCP target; without one, answers and changes send nothing.
    static void setNotificationSender(RemoteNotificationSender* sender);
    static RemoteNotificationSender* notificationSender();

    RemoteMediaSession();
    // Destroy a session on the media queue, or let `release` do it from any other thread: a
    // bridge callback may be running there, and it must end before the session goes.
    ~RemoteMediaSession() override;
    // Closes the bridge at once (nothing more reaches the session) and destroys the session on
    // the media queue, after whatever callback of it is running there.
    static void release(std::unique_ptr<RemoteMediaSession> session);
    RemoteMediaSession(const RemoteMediaSession&) = delete;
    RemoteMediaSession& operator=(const RemoteMediaSession&) = delete;

    AVRCPMediaBridge* bridge() const { return bridge_.get(); }

    void registerPlaybackStatus(Device* device, std::unique_ptr<NotificationRegistration> registration);
    void registerTrackChanged(Device* device, std::unique_ptr<NotificationRegistration> registration);
    void registerSettingsChanged(Device* device, std::unique_ptr<NotificationRegistration> registration);
    void registerNowPlayingContent(Device* device, std::unique_ptr<NotificationRegistration> registration);
    void registerAvailablePlayers(Device* device, std::unique_ptr<NotificationRegistration> registration);
    void registerAddressedPlayer(Device* device, std::unique_ptr<NotificationRegistration> registration);
    void registerUidsChanged(Device* device, std::unique_ptr<NotificationRegistration> registration);

    void playbackStatusChanged(uint8_t status, bool final, Device* device,
                               std::unique_ptr<NotificationRegistration> registration) override;
    void trackChanged(uint64_t track, bool final, Device* device,
                      std::unique_ptr<NotificationRegistration> registration) override;
    void settingsChanged(uint8_t repeat, uint8_t shuffle, bool final, Device* device,
                         std::unique_ptr<NotificationRegistration> registration) override;
    void nowPlayingContentChanged(bool final, Device* device,
                                  std::unique_ptr<NotificationRegistration> registration) override;
    void availablePlayersChanged(bool final, Device* device,
                                 std::unique_ptr<NotificationRegistration> registration) override;
    void addressedPlayerChanged(uint16_t playerId, uint16_t uidCounter, bool final, Device* device,
                                std::unique_ptr<NotificationRegistration> registration) override;
    void uidsChanged(uint16_t uidCounter, bool final, Device* device,
                     std::unique_ptr<NotificationRegistration> registration) override;

    // How many registrations of an event kind wait (AVRCP event 0x01, 0x02, 0x08 to 0x0C).
    size_t pendingRegistrations(uint8_t event) const;

  private:
    using Registrations = std::map<Device*, std::unique_ptr<NotificationRegistration>>;
    using Send = std::function<void(RemoteNotificationSender&, bool final, Device*, const NotificationRegistration&)>;
    // Interim: keep the registration (replacing an older one unanswered) and answer it.
    // Change: answer and free every stored registration of the kind.
    void report(Registrations& pending, bool final, Device* device,
                std::unique_ptr<NotificationRegistration> registration, const Send& send);

    Registrations playbackStatus_, trackChanged_, settings_, nowPlaying_, availablePlayers_, addressedPlayer_,
        uids_;
    AVRCPMediaBridge::Handle bridge_;
};
