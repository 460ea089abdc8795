#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server/audio/RemoteItem.h"
#include "Server/audio/RemoteMediaListener.h"
#include "Server/core/messaging/TavelServiceConnection.h"
#include "platform/tavel/Object.h"

class Device;

// The playing track as the media system describes it; 0 and empty where it said nothing.
struct AVRCPElementAttributes {
    uint32_t trackNumber = 0;
    uint32_t totalTracks = 0;
    uint32_t playingTime = 0;  // milliseconds
    std::string title, artist, album, genre;
};

// One device's client of the media system's AVRCP service ("com.zelko.Kavrix.avrcp"). Replies,
// events and every completion and listener call run on the media queue. The service is another
// process: its replies and events are checked (kinds, bounded texts and arrays, clamped times)
// and believed only from a process holding the service's entitlement.
class AVRCPMediaBridge {
  public:
    struct Closer {
        void operator()(AVRCPMediaBridge* bridge) const { bridge->close(); }
    };
    // Owners never delete a bridge: letting go closes it, and it frees itself once its
    // connection is finalised.
    using Handle = std::unique_ptr<AVRCPMediaBridge, Closer>;

    using SettingsCompletion = std::function<void(bool ok, uint8_t repeat, uint8_t shuffle)>;
    using ElementCompletion = std::function<void(bool ok, const AVRCPElementAttributes& element)>;
    using PlayStatusCompletion = std::function<void(bool ok, uint32_t length, uint32_t position, uint8_t status)>;
    using StatusCompletion = std::function<void(uint8_t status)>;
    using BrowsedPlayerCompletion = std::function<void(uint8_t status, uint16_t uidCounter, uint32_t numberOfItems,
                                                       const std::vector<std::string>& folders)>;
    using ChangePathCompletion = std::function<void(uint8_t status, uint32_t numberOfItems)>;
    using FolderItemsCompletion = std::function<void(uint8_t status, uint16_t uidCounter,
                                                     const std::vector<std::unique_ptr<BT::RemoteItem>>& items)>;
    using ItemAttributesCompletion =
        std::function<void(uint8_t status, const std::vector<std::unique_ptr<BT::RemoteAttribute>>& attributes)>;
    using SearchCompletion = std::function<void(uint8_t status, uint16_t uidCounter, uint32_t numberOfItems)>;

    // Connects to the service at once, on the media queue.
    static Handle create(RemoteMediaListener* listener);

    // Drops the listener at once (no later reply or event reaches it) and cancels the
    // connection; the bridge is freed when the connection is finalised.
    virtual void close();
    // Media commands 501 to 512 (play, pause, stop, previous, next, volume keys, seeks).
    virtual void SendCommand(Device* device, int code);
    virtual void GetSettings(SettingsCompletion completion);
    virtual void GetElementAttributes(ElementCompletion completion);
    virtual void GetPlayStatus(PlayStatusCompletion completion);
    // AVRCP repeat and shuffle values; one that is no AVRCP value leaves that setting alone.
    virtual void SetSettings(uint8_t repeat, uint8_t shuffle);
    virtual void RegisterForPlaybackStateChanges(Device* device, std::unique_ptr<NotificationRegistration> registration);
    virtual void RegisterForTrackChanges(Device* device, std::unique_ptr<NotificationRegistration> registration);
    virtual void RegisterForSettingsChanges(Device* device, std::unique_ptr<NotificationRegistration> registration);
    virtual void registerNowPlayingChanges(Device* device, std::unique_ptr<NotificationRegistration> registration);
    virtual void registerAvailablePlayersChanges(Device* device,
                                                 std::unique_ptr<NotificationRegistration> registration);
    virtual void RegisterForPlayerChanges(Device* device, std::unique_ptr<NotificationRegistration> registration);
    virtual void registerUidsChanges(Device* device, std::unique_ptr<NotificationRegistration> registration);
    virtual void SetAddressedPlayer(uint16_t playerId, StatusCompletion completion);
    virtual void SetBrowsedPlayer(uint16_t playerId, BrowsedPlayerCompletion completion);
    virtual void ChangePath(uint16_t uidCounter, bool up, uint64_t folderUid, ChangePathCompletion completion);
    virtual void GetFolderItems(uint8_t scope, uint32_t startItem, uint32_t endItem,
                                const std::vector<uint32_t>& attributeIds, FolderItemsCompletion completion);
    virtual void GetItemAttributes(uint8_t scope, uint64_t uid, uint16_t uidCounter,
                                   const std::vector<uint32_t>& attributeIds, ItemAttributesCompletion completion);
    virtual void Search(const std::string& text, SearchCompletion completion);
    virtual void PlayItem(uint8_t scope, uint64_t uid, uint16_t uidCounter, StatusCompletion completion);

    virtual ~AVRCPMediaBridge();

    // An event of the service, and the service going away (it may come back).
    virtual void handleEvent(const std::string& name, const platform::tavel::Object& arguments);
    virtual void handleInterrupted();

    // The value mappings between the service's numbers and AVRCP's.
    static uint8_t repeatFromService(int64_t mode);
    static uint8_t shuffleFromService(int64_t mode);
    static int64_t repeatToService(uint8_t repeat);
    static int64_t shuffleToService(uint8_t shuffle);
    // The "kCommand" of a media command; -1 for codes that send nothing.
    static int64_t commandForCode(int code);
    // A millisecond time from the service as u32: NaN and negative give 0, large values the
    // u32 maximum.
    static uint32_t clampMilliseconds(double ms);
    // Reply decoders (also what the fuzzer drives): each reads only what is of the right kind.
    static AVRCPElementAttributes decodeElementAttributes(const platform::tavel::Object& results);
    static std::unique_ptr<BT::RemoteItem> decodeItem(uint8_t scope, const platform::tavel::Object& item);
    static std::vector<std::unique_ptr<BT::RemoteAttribute>> decodeAttributes(const platform::tavel::Object& results);
    // At most 1024 items, in array order; items that are not dictionaries or have no name are
    // left out.
    static std::vector<std::unique_ptr<BT::RemoteItem>> decodeFolderItems(uint8_t scope,
                                                                         const platform::tavel::Object& results);
    // At most 64 folder names.
    static std::vector<std::string> decodeFolders(const platform::tavel::Object& results);

  private:
    struct Shared;
    explicit AVRCPMediaBridge(RemoteMediaListener* listener);
    using ReplyDecoder = std::function<void(uint8_t status, const platform::tavel::Object& results)>;
    void send(const char* name, platform::tavel::Object arguments, ReplyDecoder decoder);

    std::shared_ptr<Shared> shared_;
    std::unique_ptr<TavelServiceConnection> connection_;
};
