#include "Server/audio/AVRCPMediaBridge.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Server/core/TextUtilities.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/platform/LogCategories.h"
#include "platform/audio/AVRCPService.h"

using platform::tavel::Object;

namespace {

namespace avrcp = platform::audio::avrcp;

platform::log::Log* remoteLog() {
    return logHandle(LogCategory::Remote);
}

constexpr uint8_t kStatusSuccess = 4;
constexpr uint8_t kStatusInternalError = 3;
// Bounds on what the service may hand over: texts are displayed by a car kit and copied into
// AVRCP responses, arrays become responses of their own.
constexpr size_t kMaxText = 1024;
constexpr size_t kMaxFolders = 64;
constexpr size_t kMaxItems = 1024;

// A text of at most kMaxText bytes, cut before a UTF-8 sequence that would not fit whole.
std::string boundedText(std::string_view text) {
    return truncateUTF8(text, kMaxText);
}

std::string textOf(const Object& d, const char* key) {
    return boundedText(d.getString(key).value_or(""));
}

int64_t intOf(const Object& d, const char* key, int64_t fallback) {
    return d.getInt64(key).value_or(fallback);
}

// AVRCP play statuses are 0 to 4; anything else from the service is AVRCP's error status.
uint8_t playStatusOf(const Object& d) {
    const int64_t v = d.getInt64("kPlaybackState").value_or(0);
    return v >= 0 && v <= 4 ? static_cast<uint8_t>(v) : 0xFF;
}

std::shared_ptr<std::unique_ptr<NotificationRegistration>> hold(std::unique_ptr<NotificationRegistration> r) {
    return std::make_shared<std::unique_ptr<NotificationRegistration>>(std::move(r));
}

}  // namespace

// What the connection's handlers reach; outlives the bridge while a reply may still come.
struct AVRCPMediaBridge::Shared : TavelServiceConnectionDelegate {
    std::mutex m;
    RemoteMediaListener* listener = nullptr;
    AVRCPMediaBridge* bridge = nullptr;
    // Cleared, with the listener, before the connection is cancelled.
    TavelServiceConnection* connection = nullptr;

    RemoteMediaListener* currentListener() {
        std::lock_guard<std::mutex> lock(m);
        return listener;
    }
    // Whether the process at the other end is the media system's service.
    bool peerEntitled() {
        std::lock_guard<std::mutex> lock(m);
        auto peer = connection ? connection->peer() : nullptr;
        return peer && peer->isEntitled(avrcp::kServiceEntitlement);
    }
    void messageReceived(const std::string& name, const Object& arguments) override {
        AVRCPMediaBridge* b;
        {
            std::lock_guard<std::mutex> lock(m);
            b = listener ? bridge : nullptr;
        }
        if (!b) return;
        if (!peerEntitled()) {
            platform::log::logError(remoteLog(), "Dropping event %{public}s from a process without %{public}s",
                                    name.c_str(), avrcp::kServiceEntitlement);
            return;
        }
        b->handleEvent(name, arguments.isDictionary() ? arguments : Object::dictionary());
    }
    void connectionInterrupted() override {
        AVRCPMediaBridge* b;
        {
            std::lock_guard<std::mutex> lock(m);
            b = bridge;
        }
        if (b) b->handleInterrupted();
    }
    void connectionInvalidated() override {}
};

AVRCPMediaBridge::Handle AVRCPMediaBridge::create(RemoteMediaListener* listener) {
    Handle bridge(new AVRCPMediaBridge(listener));
    bridge->connection_->resume();
    return bridge;
}

AVRCPMediaBridge::AVRCPMediaBridge(RemoteMediaListener* listener) : shared_(std::make_shared<Shared>()) {
    shared_->listener = listener;
    shared_->bridge = this;
    connection_ = std::make_unique<TavelServiceConnection>(shared_.get(), avrcp::kServiceName, mediaQueue().queue());
    shared_->connection = connection_.get();
}

AVRCPMediaBridge::~AVRCPMediaBridge() {
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->bridge = nullptr;
    shared_->connection = nullptr;
}

void AVRCPMediaBridge::close() {
    {
        std::lock_guard<std::mutex> lock(shared_->m);
        shared_->listener = nullptr;
        shared_->bridge = nullptr;
        shared_->connection = nullptr;
    }
    // The delegate must outlive the connection: the completion keeps it.
    connection_->cancel([this, keep = shared_] { delete this; });
}

void AVRCPMediaBridge::send(const char* name, Object arguments, ReplyDecoder decoder) {
    std::shared_ptr<Shared> shared = shared_;
    std::string request = name;
    connection_->sendMessage(name, std::move(arguments), [shared, request, decoder](const Object& reply) {
        uint8_t status = kStatusInternalError;
        Object results = Object::dictionary();
        if (!reply.isDictionary()) {
            platform::log::logError(remoteLog(), "Tavel error for message %{public}s: %{public}s", request.c_str(),
                                    reply.description().c_str());
        } else {
            auto connection = reply.remoteConnection();
            if (!(connection && connection->isEntitled(avrcp::kServiceEntitlement))) {
                platform::log::logError(remoteLog(), "Reply to %{public}s from a process without %{public}s",
                                        request.c_str(), avrcp::kServiceEntitlement);
            } else {
                status = static_cast<uint8_t>(reply.getInt64("kMsgStatus").value_or(kStatusInternalError));
                if (const Object* args = reply.get("kMsgArgs"); args && args->isDictionary()) results = *args;
            }
        }
        if (status != kStatusSuccess)
            platform::log::logError(remoteLog(), "Message %{public}s failed with status %u", request.c_str(), status);
        if (decoder) decoder(status, results);
    });
}

// ---- value mappings ----------------------------------------------------------------------

uint8_t AVRCPMediaBridge::repeatFromService(int64_t mode) {
    return mode == 2 ? 2 : mode == 3 ? 3 : 1;
}

uint8_t AVRCPMediaBridge::shuffleFromService(int64_t mode) {
    return mode == 2 ? 3 : mode == 3 ? 2 : 1;
}

int64_t AVRCPMediaBridge::repeatToService(uint8_t repeat) {
    return repeat >= 1 && repeat <= 3 ? repeat : -1;
}

int64_t AVRCPMediaBridge::shuffleToService(uint8_t shuffle) {
    return shuffle == 1 ? 1 : shuffle == 2 ? 3 : -1;
}

int64_t AVRCPMediaBridge::commandForCode(int code) {
    switch (code) {
        case 501:
            return 0;
        case 502:
        case 503:  // stop goes as pause: the media system keeps its place
            return 1;
        case 504:
            return 5;
        case 505:
            return 4;
        case 509:
            return 8;
        case 510:
            return 9;
        case 511:
            return 10;
        case 512:
            return 11;
        default:
            return -1;
    }
}

uint32_t AVRCPMediaBridge::clampMilliseconds(double ms) {
    if (!(ms > 0)) return 0;  // NaN too
    if (ms >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(ms);
}

// ---- decoders ----------------------------------------------------------------------------

AVRCPElementAttributes AVRCPMediaBridge::decodeElementAttributes(const Object& r) {
    AVRCPElementAttributes e;
    e.title = textOf(r, "kTitle");
    e.artist = textOf(r, "kArtist");
    e.album = textOf(r, "kAlbum");
    e.genre = textOf(r, "kGenre");
    auto u32 = [](int64_t v) {
        return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
    };
    e.trackNumber = u32(intOf(r, "kQueueIndex", 0));
    e.totalTracks = u32(intOf(r, "kQueueCount", 0));
    e.playingTime = clampMilliseconds(r.getDouble("kDuration").value_or(0));
    return e;
}

std::vector<std::unique_ptr<BT::RemoteAttribute>> AVRCPMediaBridge::decodeAttributes(const Object& r) {
    static const std::pair<const char*, uint32_t> kKeys[] = {
        {"kTitle", 1}, {"kArtist", 2},   {"kAlbum", 3},       {"kTrackNumber", 4},
        {"kTrackCount", 5}, {"kGenre", 6}, {"kPlayingTime", 7},
    };
    std::vector<std::unique_ptr<BT::RemoteAttribute>> out;
    for (const auto& [key, id] : kKeys)
        if (auto v = r.getString(key)) out.push_back(std::make_unique<BT::RemoteAttribute>(boundedText(*v), id));
    return out;
}

std::unique_ptr<BT::RemoteItem> AVRCPMediaBridge::decodeItem(uint8_t scope, const Object& item) {
    if (!item.isDictionary()) return nullptr;
    // An item without a name cannot be shown: it is left out.
    auto name = item.getString("kName");
    if (!name) return nullptr;
    if (scope == 0) {
        return std::make_unique<BT::RemoteMediaPlayerItem>(
            static_cast<uint16_t>(intOf(item, "kPlayerId", 0) & 0xFF),
            playStatusOf(item), item.getBool("kIsBrowsable").value_or(false),
            boundedText(*name));
    }
    const uint64_t uid = static_cast<uint64_t>(intOf(item, "kUid", 0));
    if (item.getBool("kIsFolder").value_or(false))
        return std::make_unique<BT::RemoteFolderItem>(uid, static_cast<uint8_t>(intOf(item, "kFolderType", 0)),
                                                      boundedText(*name));
    auto element = std::make_unique<BT::RemoteMediaElementItem>(uid, boundedText(*name));
    if (const Object* attributes = item.get("kAttributes"); attributes && attributes->isDictionary())
        element->attributes = decodeAttributes(*attributes);
    return element;
}

std::vector<std::unique_ptr<BT::RemoteItem>> AVRCPMediaBridge::decodeFolderItems(uint8_t scope, const Object& r) {
    std::vector<std::unique_ptr<BT::RemoteItem>> items;
    if (const Object* list = r.get("kItems"); list && list->asArray())
        for (const Object& entry : *list->asArray()) {
            if (items.size() == kMaxItems) break;
            if (auto item = decodeItem(scope, entry)) items.push_back(std::move(item));
        }
    return items;
}

std::vector<std::string> AVRCPMediaBridge::decodeFolders(const Object& r) {
    std::vector<std::string> folders;
    if (const Object* list = r.get("kFolders"); list && list->asArray())
        for (const Object& f : *list->asArray()) {
            if (folders.size() == kMaxFolders) break;
            if (auto name = f.asString()) folders.push_back(boundedText(*name));
        }
    return folders;
}

// ---- requests ----------------------------------------------------------------------------

void AVRCPMediaBridge::SendCommand(Device* device, int code) {
    const int64_t command = commandForCode(code);
    if (command < 0 || !device) return;
    Object args = Object::dictionary();
    args.set("kCommand", Object::int64(command));
    args.set("kSource", Object::string(bdAddrToString(device->address())));
    send("SendCommand", std::move(args), nullptr);
}

void AVRCPMediaBridge::GetSettings(SettingsCompletion completion) {
    send("GetSettings", Object::null(), [completion](uint8_t status, const Object& r) {
        if (status != kStatusSuccess) return completion(false, 1, 1);
        completion(true, repeatFromService(intOf(r, "kRepeatMode", 0)), shuffleFromService(intOf(r, "kShuffleMode", 0)));
    });
}

void AVRCPMediaBridge::GetElementAttributes(ElementCompletion completion) {
    send("GetElementAttributes", Object::null(), [completion](uint8_t status, const Object& r) {
        if (status != kStatusSuccess) return completion(false, AVRCPElementAttributes{});
        completion(true, decodeElementAttributes(r));
    });
}

void AVRCPMediaBridge::GetPlayStatus(PlayStatusCompletion completion) {
    send("GetPlayStatus", Object::null(), [completion](uint8_t status, const Object& r) {
        if (status != kStatusSuccess) return completion(false, 0, 0, 0);
        completion(true, clampMilliseconds(r.getDouble("kTrackDuration").value_or(0)),
                   clampMilliseconds(r.getDouble("kTrackPosition").value_or(0)),
                   playStatusOf(r));
    });
}

void AVRCPMediaBridge::SetSettings(uint8_t repeat, uint8_t shuffle) {
    const int64_t r = repeatToService(repeat), s = shuffleToService(shuffle);
    if (r == -1 && s == -1) return;
    Object args = Object::dictionary();
    args.set("kRepeatMode", Object::int64(r));
    args.set("kShuffleMode", Object::int64(s));
    send("SetSettings", std::move(args), nullptr);
}

void AVRCPMediaBridge::RegisterForPlaybackStateChanges(Device* device, std::unique_ptr<NotificationRegistration> reg) {
    send("RegisterForPlaybackStateChanges", Object::null(),
         [shared = shared_, device, held = hold(std::move(reg))](uint8_t status, const Object& r) {
             const uint8_t value = status == kStatusSuccess ? playStatusOf(r) : 0;
             if (auto* l = shared->currentListener()) l->playbackStatusChanged(value, false, device, std::move(*held));
         });
}

void AVRCPMediaBridge::RegisterForTrackChanges(Device* device, std::unique_ptr<NotificationRegistration> reg) {
    send("RegisterForTrackChanges", Object::null(),
         [shared = shared_, device, held = hold(std::move(reg))](uint8_t status, const Object& r) {
             const uint64_t uid = status == kStatusSuccess ? static_cast<uint64_t>(intOf(r, "kUid", -1)) : ~0ULL;
             if (auto* l = shared->currentListener()) l->trackChanged(uid, false, device, std::move(*held));
         });
}

void AVRCPMediaBridge::RegisterForSettingsChanges(Device* device, std::unique_ptr<NotificationRegistration> reg) {
    send("RegisterForSettingsChanges", Object::null(),
         [shared = shared_, device, held = hold(std::move(reg))](uint8_t status, const Object& r) {
             uint8_t repeat = 1, shuffle = 1;
             if (status == kStatusSuccess) {
                 repeat = repeatFromService(intOf(r, "kRepeatMode", 0));
                 shuffle = shuffleFromService(intOf(r, "kShuffleMode", 0));
             }
             if (auto* l = shared->currentListener()) l->settingsChanged(repeat, shuffle, false, device, std::move(*held));
         });
}

void AVRCPMediaBridge::registerNowPlayingChanges(Device* device, std::unique_ptr<NotificationRegistration> reg) {
    send("RegisterForChanges", Object::null(), [shared = shared_, device, held = hold(std::move(reg))](uint8_t, const Object&) {
        if (auto* l = shared->currentListener()) l->nowPlayingContentChanged(false, device, std::move(*held));
    });
}

void AVRCPMediaBridge::registerAvailablePlayersChanges(Device* device, std::unique_ptr<NotificationRegistration> reg) {
    send("RegisterForChanges", Object::null(), [shared = shared_, device, held = hold(std::move(reg))](uint8_t, const Object&) {
        if (auto* l = shared->currentListener()) l->availablePlayersChanged(false, device, std::move(*held));
    });
}

void AVRCPMediaBridge::RegisterForPlayerChanges(Device* device, std::unique_ptr<NotificationRegistration> reg) {
    send("RegisterForPlayerChanges", Object::null(),
         [shared = shared_, device, held = hold(std::move(reg))](uint8_t status, const Object& r) {
             const uint16_t player = status == kStatusSuccess ? static_cast<uint16_t>(intOf(r, "kPlayerId", 1)) : 1;
             if (auto* l = shared->currentListener()) l->addressedPlayerChanged(player, 0, false, device, std::move(*held));
         });
}

void AVRCPMediaBridge::registerUidsChanges(Device* device, std::unique_ptr<NotificationRegistration> reg) {
    send("RegisterForChanges", Object::null(), [shared = shared_, device, held = hold(std::move(reg))](uint8_t, const Object&) {
        if (auto* l = shared->currentListener()) l->uidsChanged(0, false, device, std::move(*held));
    });
}

void AVRCPMediaBridge::SetAddressedPlayer(uint16_t playerId, StatusCompletion completion) {
    Object args = Object::dictionary();
    args.set("kPlayerId", Object::int64(playerId));
    send("SetAddressedPlayer", std::move(args), [completion](uint8_t status, const Object&) { completion(status); });
}

void AVRCPMediaBridge::SetBrowsedPlayer(uint16_t playerId, BrowsedPlayerCompletion completion) {
    Object args = Object::dictionary();
    args.set("kPlayerId", Object::int64(playerId));
    send("SetBrowsedPlayer", std::move(args), [completion](uint8_t status, const Object& r) {
        std::vector<std::string> folders;
        uint32_t items = 0;
        if (status == kStatusSuccess) {
            folders = decodeFolders(r);
            items = static_cast<uint32_t>(std::clamp<int64_t>(intOf(r, "kNumItems", 0), 0, UINT32_MAX));
        }
        completion(status, 0, items, folders);
    });
}

void AVRCPMediaBridge::ChangePath(uint16_t uidCounter, bool up, uint64_t folderUid, ChangePathCompletion completion) {
    Object args = Object::dictionary();
    args.set("kUidCounter", Object::int64(uidCounter));
    args.set("kDotDot", Object::boolean(up));
    args.set("kUid", Object::int64(static_cast<int64_t>(folderUid)));
    send("ChangePath", std::move(args), [completion](uint8_t status, const Object& r) {
        const int64_t n = status == kStatusSuccess ? intOf(r, "kNumItems", 0) : 0;
        completion(status, static_cast<uint32_t>(std::clamp<int64_t>(n, 0, UINT32_MAX)));
    });
}

namespace {
Object idList(const std::vector<uint32_t>& ids) {
    Object list = Object::array();
    for (uint32_t id : ids) list.append(Object::int64(id));
    return list;
}
}  // namespace

void AVRCPMediaBridge::GetFolderItems(uint8_t scope, uint32_t startItem, uint32_t endItem,
                                      const std::vector<uint32_t>& attributeIds, FolderItemsCompletion completion) {
    Object args = Object::dictionary();
    args.set("kScope", Object::int64(scope));
    args.set("kStartItem", Object::int64(startItem));
    args.set("kEndItem", Object::int64(endItem));
    if (!attributeIds.empty()) args.set("kAttributeIDs", idList(attributeIds));
    send("GetFolderItems", std::move(args), [scope, completion](uint8_t status, const Object& r) {
        std::vector<std::unique_ptr<BT::RemoteItem>> items;
        if (status == kStatusSuccess) items = decodeFolderItems(scope, r);
        completion(status, 0, items);
    });
}

void AVRCPMediaBridge::GetItemAttributes(uint8_t scope, uint64_t uid, uint16_t uidCounter,
                                         const std::vector<uint32_t>& attributeIds,
                                         ItemAttributesCompletion completion) {
    Object args = Object::dictionary();
    args.set("kScope", Object::int64(scope));
    args.set("kUid", Object::int64(static_cast<int64_t>(uid)));
    args.set("kUidCounter", Object::int64(uidCounter));
    args.set("kAttributeIDs", idList(attributeIds));
    send("GetItemAttributes", std::move(args), [completion](uint8_t status, const Object& r) {
        std::vector<std::unique_ptr<BT::RemoteAttribute>> attributes;
        if (status == kStatusSuccess) attributes = decodeAttributes(r);
        completion(status, attributes);
    });
}

void AVRCPMediaBridge::Search(const std::string& text, SearchCompletion completion) {
    Object args = Object::dictionary();
    args.set("kSearchString", Object::string(text));
    send("Search", std::move(args), [completion](uint8_t status, const Object& r) {
        const int64_t n = status == kStatusSuccess ? intOf(r, "kNumItems", 0) : 0;
        completion(status, 0, static_cast<uint32_t>(std::clamp<int64_t>(n, 0, UINT32_MAX)));
    });
}

void AVRCPMediaBridge::PlayItem(uint8_t scope, uint64_t uid, uint16_t uidCounter, StatusCompletion completion) {
    Object args = Object::dictionary();
    args.set("kScope", Object::int64(scope));
    args.set("kUid", Object::int64(static_cast<int64_t>(uid)));
    args.set("kUidCounter", Object::int64(uidCounter));
    send("PlayItem", std::move(args), [completion](uint8_t status, const Object&) { completion(status); });
}

// ---- events ------------------------------------------------------------------------------

void AVRCPMediaBridge::handleEvent(const std::string& name, const Object& a) {
    RemoteMediaListener* l = shared_->currentListener();
    if (!l) return;
    if (name == "PlaybackStateDidChange") {
        l->playbackStatusChanged(playStatusOf(a), true, nullptr, nullptr);
    } else if (name == "TrackDidChange") {
        l->trackChanged(static_cast<uint64_t>(intOf(a, "kUid", -1)), true, nullptr, nullptr);
    } else if (name == "SettingsDidChange") {
        l->settingsChanged(repeatFromService(intOf(a, "kRepeatMode", 0)), shuffleFromService(intOf(a, "kShuffleMode", 0)),
                           true, nullptr, nullptr);
    } else if (name == "PlaybackQueueDidChange") {
        l->nowPlayingContentChanged(true, nullptr, nullptr);
    } else if (name == "PlayerDidChange") {
        l->availablePlayersChanged(true, nullptr, nullptr);
        l->addressedPlayerChanged(static_cast<uint16_t>(intOf(a, "kPlayerId", 1)), 0, true, nullptr, nullptr);
    } else if (name == "LibraryDidChange") {
        l->uidsChanged(0, true, nullptr, nullptr);
    } else {
        // Not part of the protocol: the session is left alone.
        platform::log::logDebug(remoteLog(), "Ignoring media event %{public}s", name.c_str());
    }
}

void AVRCPMediaBridge::handleInterrupted() {
    // The service restarted: whatever UIDs a controller holds are stale.
    if (RemoteMediaListener* l = shared_->currentListener()) l->uidsChanged(0, true, nullptr, nullptr);
    send("RegisterForChanges", Object::null(), nullptr);
}
