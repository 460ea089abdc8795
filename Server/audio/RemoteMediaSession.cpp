#include "Server/audio/RemoteMediaSession.h"

#include <atomic>
#include <vector>

#include "Server/core/WorkQueue.h"

namespace {
std::atomic<RemoteNotificationSender*> gSender{nullptr};
}  // namespace

void RemoteMediaSession::setNotificationSender(RemoteNotificationSender* sender) {
    gSender.store(sender);
}

RemoteNotificationSender* RemoteMediaSession::notificationSender() {
    return gSender.load();
}

RemoteMediaSession::RemoteMediaSession() : bridge_(AVRCPMediaBridge::create(this)) {}

// The bridge goes first (member order): it drops this listener at once, so no answer or change
// reaches the maps while they are destroyed.
RemoteMediaSession::~RemoteMediaSession() = default;

void RemoteMediaSession::release(std::unique_ptr<RemoteMediaSession> session) {
    if (!session) return;
    session->bridge_.reset();
    std::shared_ptr<RemoteMediaSession> last(std::move(session));
    // Without the queue (the process is ending) nothing can call the session any more.
    if (!mediaQueue().async([last]() mutable { last.reset(); })) last.reset();
}

void RemoteMediaSession::registerPlaybackStatus(Device* device, std::unique_ptr<NotificationRegistration> r) {
    bridge_->RegisterForPlaybackStateChanges(device, std::move(r));
}
void RemoteMediaSession::registerTrackChanged(Device* device, std::unique_ptr<NotificationRegistration> r) {
    bridge_->RegisterForTrackChanges(device, std::move(r));
}
void RemoteMediaSession::registerSettingsChanged(Device* device, std::unique_ptr<NotificationRegistration> r) {
    bridge_->RegisterForSettingsChanges(device, std::move(r));
}
void RemoteMediaSession::registerNowPlayingContent(Device* device, std::unique_ptr<NotificationRegistration> r) {
    bridge_->registerNowPlayingChanges(device, std::move(r));
}
void RemoteMediaSession::registerAvailablePlayers(Device* device, std::unique_ptr<NotificationRegistration> r) {
    bridge_->registerAvailablePlayersChanges(device, std::move(r));
}
void RemoteMediaSession::registerAddressedPlayer(Device* device, std::unique_ptr<NotificationRegistration> r) {
    bridge_->RegisterForPlayerChanges(device, std::move(r));
}
void RemoteMediaSession::registerUidsChanged(Device* device, std::unique_ptr<NotificationRegistration> r) {
    bridge_->registerUidsChanges(device, std::move(r));
}

void RemoteMediaSession::report(Registrations& pending, bool final, Device* device,
                                std::unique_ptr<NotificationRegistration> registration, const Send& send) {
    RemoteNotificationSender* sender = notificationSender();
    if (!final) {
        if (!registration) return;
        // A newer registration of the same kind replaces the older one, which gets no answer.
        auto& slot = pending[device];
        slot = std::move(registration);
        if (sender) send(*sender, false, device, *slot);
        return;
    }
    // Moved out first: a sender that leads to a new registration must find an empty map.
    Registrations answered;
    answered.swap(pending);
    for (auto& [d, r] : answered)
        if (sender) send(*sender, true, d, *r);
}

void RemoteMediaSession::playbackStatusChanged(uint8_t status, bool final, Device* device,
                                               std::unique_ptr<NotificationRegistration> r) {
    report(playbackStatus_, final, device, std::move(r),
           [status](RemoteNotificationSender& s, bool f, Device* d, const NotificationRegistration& reg) {
               s.sendPlaybackStatusNotification(status, f, d, reg);
           });
}

void RemoteMediaSession::trackChanged(uint64_t track, bool final, Device* device,
                                      std::unique_ptr<NotificationRegistration> r) {
    report(trackChanged_, final, device, std::move(r),
           [track](RemoteNotificationSender& s, bool f, Device* d, const NotificationRegistration& reg) {
               s.sendTrackChangedNotification(track, f, d, reg);
           });
}

void RemoteMediaSession::settingsChanged(uint8_t repeat, uint8_t shuffle, bool final, Device* device,
                                         std::unique_ptr<NotificationRegistration> r) {
    report(settings_, final, device, std::move(r),
           [repeat, shuffle](RemoteNotificationSender& s, bool f, Device* d, const NotificationRegistration& reg) {
               s.sendSettingsChangedNotification(repeat, shuffle, f, d, reg);
           });
}

void RemoteMediaSession::nowPlayingContentChanged(bool final, Device* device,
                                                  std::unique_ptr<NotificationRegistration> r) {
    report(nowPlaying_, final, device, std::move(r),
           [](RemoteNotificationSender& s, bool f, Device* d, const NotificationRegistration& reg) {
               s.sendNowPlayingChangedNotification(f, d, reg);
           });
}

void RemoteMediaSession::availablePlayersChanged(bool final, Device* device,
                                                 std::unique_ptr<NotificationRegistration> r) {
    report(availablePlayers_, final, device, std::move(r),
           [](RemoteNotificationSender& s, bool f, Device* d, const NotificationRegistration& reg) {
               s.sendAvailablePlayersChangedNotification(f, d, reg);
           });
}

void RemoteMediaSession::addressedPlayerChanged(uint16_t playerId, uint16_t uidCounter, bool final, Device* device,
                                                std::unique_ptr<NotificationRegistration> r) {
    report(addressedPlayer_, final, device, std::move(r),
           [playerId, uidCounter](RemoteNotificationSender& s, bool f, Device* d, const NotificationRegistration& reg) {
               s.sendAddressedPlayerChangedNotification(playerId, uidCounter, f, d, reg);
           });
}

void RemoteMediaSession::uidsChanged(uint16_t uidCounter, bool final, Device* device,
                                     std::unique_ptr<NotificationRegistration> r) {
    report(uids_, final, device, std::move(r),
           [uidCounter](RemoteNotificationSender& s, bool f, Device* d, const NotificationRegistration& reg) {
               s.sendUidsChangedNotification(uidCounter, f, d, reg);
           });
}

size_t RemoteMediaSession::pendingRegistrations(uint8_t event) const {
    switch (event) {
        case 0x01:
            return playbackStatus_.size();
        case 0x02:
            return trackChanged_.size();
        case 0x08:
            return settings_.size();
        case 0x09:
            return nowPlaying_.size();
        case 0x0A:
            return availablePlayers_.size();
        case 0x0B:
            return addressedPlayer_.size();
        case 0x0C:
            return uids_.size();
        default:
            return 0;
    }
}
