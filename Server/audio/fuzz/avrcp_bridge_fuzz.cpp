// What the media system's AVRCP service may send the daemon: a reply's results or an event's
// arguments, as a message body comes off the wire. The first byte picks the event name (and the
// browsing scope); the body goes through every reply decoder and the event handler, since any
// of them may meet it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Server/audio/AVRCPMediaBridge.h"
#include "platform/log/Log.h"
#include "platform/tavel/Wire.h"

namespace {

using platform::tavel::Object;

class Listener : public RemoteMediaListener {
  public:
    void playbackStatusChanged(uint8_t, bool, Device*, std::unique_ptr<NotificationRegistration>) override {}
    void trackChanged(uint64_t, bool, Device*, std::unique_ptr<NotificationRegistration>) override {}
    void settingsChanged(uint8_t, uint8_t, bool, Device*, std::unique_ptr<NotificationRegistration>) override {}
    void nowPlayingContentChanged(bool, Device*, std::unique_ptr<NotificationRegistration>) override {}
    void availablePlayersChanged(bool, Device*, std::unique_ptr<NotificationRegistration>) override {}
    void addressedPlayerChanged(uint16_t, uint16_t, bool, Device*, std::unique_ptr<NotificationRegistration>) override {}
    void uidsChanged(uint16_t, bool, Device*, std::unique_ptr<NotificationRegistration>) override {}
};

// One bridge for every input (no service answers it: only its event handler is used).
AVRCPMediaBridge* bridge() {
    static Listener listener;
    static AVRCPMediaBridge::Handle b = [] {
        platform::log::Settings quiet;
        quiet.file = "/dev/null";
        platform::log::configure(quiet);
        return AVRCPMediaBridge::create(&listener);
    }();
    return b.get();
}

const char* const kEvents[] = {"PlaybackStateDidChange", "TrackDidChange", "SettingsDidChange",
                               "PlaybackQueueDidChange", "PlayerDidChange", "LibraryDidChange", "Unknown"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<int> fds;
    Object decoded;
    std::string error;
    if (!platform::tavel::wire::decode(data + 1, size - 1, fds, decoded, error)) return 0;
    const uint8_t scope = data[0] & 3;
    AVRCPMediaBridge::decodeElementAttributes(decoded);
    AVRCPMediaBridge::decodeAttributes(decoded);
    AVRCPMediaBridge::decodeFolders(decoded);
    for (const auto& item : AVRCPMediaBridge::decodeFolderItems(scope, decoded)) {
        // What the browsing responses then do with each item.
        uint8_t buffer[512];
        item->encode(buffer, static_cast<uint16_t>(item->encodedSize() % sizeof buffer));
    }
    bridge()->handleEvent(kEvents[(data[0] >> 2) % 7], decoded);
    return 0;
}
