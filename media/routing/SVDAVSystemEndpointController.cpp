#include "media/routing/SVDAVSystemEndpointController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "media/client/SVDefines.h"
#include "media/client/SVValues.h"
#include "media/core/SVDLog.h"
#include "platform/files/RegularFile.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/paths/paths.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/PropertyList.h"

using platform::Value;

namespace {

constexpr const char* kListKey = "ActiveSystemEndpointGroupLeaderUIDsKey";
constexpr size_t kMaxFileSize = 256 * 1024;

std::string directory() {
    return platform::paths::resolve("/var/run/sonivod");
}

// The daemon's own directory: only used when it is a real directory of ours (not a link someone
// put in its place) that nobody else may enter.
bool directoryIsOurs() {
    return platform::paths::makePrivateDirectory(directory());
}

}  // namespace

std::string SVDAVSystemEndpointController::persistentStoragePath() {
    return directory() + "/Sonivo_ActiveSystemEndpointInfo.plist";
}

SVDAVSystemEndpointController::SVDAVSystemEndpointController(std::shared_ptr<platform::queue::Queue> notificationQueue)
    : serialQueue_(platform::queue::Queue::createSerial("SVDAVSystemEndpointController")),
      notificationQueue_(std::move(notificationQueue)) {
    serialQueue_->sync([this] { onQueueSynchronizePersistentStorage(); });
    // Runs on the posting thread, which may be in the middle of a post while the controller
    // goes: the destructor waits for that call and turns later ones away.
    originObserverTarget_ = std::make_shared<ObserverTarget>();
    originObserverTarget_->controller = this;
    originObserver_ = platform::notify::NotificationCenter::defaultCenter().addObserver(
        kSVSonivoOriginDidUnregisterNotification, nullptr, nullptr,
        [target = originObserverTarget_](const platform::notify::Notification& n) {
            std::lock_guard lock(target->m);
            if (target->controller) target->controller->originDidUnregister(n.userInfo);
        });
}

SVDAVSystemEndpointController::~SVDAVSystemEndpointController() {
    platform::notify::NotificationCenter::defaultCenter().removeObserver(originObserver_);
    std::lock_guard lock(originObserverTarget_->m);
    originObserverTarget_->controller = nullptr;
}

void SVDAVSystemEndpointController::originDidUnregister(const platform::Value& userInfo) {
    const platform::Value* data =
        userInfo.isDictionary() ? userInfo.get(kSVSonivoOriginUserInfoKey) : nullptr;
    auto origin =
        data && data->asData() ? SVOrigin::fromExternalRepresentation(*data->asData()) : std::nullopt;
    if (!origin) return;
    const auto& deviceInfo = SVOriginGetDeviceInfo(*origin);
    if (!deviceInfo) return;
    auto identity = SVPairedDeviceCopyLocalReceiverPairingIdentity(*deviceInfo);
    if (!identity) return;
    auto uids = activeEndpointGroupLeaderUIDs();
    if (std::find(uids.begin(), uids.end(), *identity) == uids.end()) return;
    platform::log::logDefault(SVDLogGeneral(),
                              "[SystemEndpointController] Clearing active system endpoint due to origin "
                              "de-registration (group leader ID = %{public}s)",
                              identity->c_str());
    clearActiveEndpointStatusForGroupLeaderWithUID(*identity);
}

int32_t SVDAVSystemEndpointController::systemEndpointBehavior() const {
    int32_t behavior = 0;
    serialQueue_->sync([&] { behavior = systemEndpointBehavior_; });
    return behavior;
}

void SVDAVSystemEndpointController::setSystemEndpointBehavior(int32_t behavior) {
    serialQueue_->sync([&] { systemEndpointBehavior_ = behavior; });
}

void SVDAVSystemEndpointController::updateActiveEndpointStatusForGroupLeaderWithUID(const std::string& uid) {
    platform::log::logDefault(SVDLogGeneral(),
                              "[SystemEndpointController] Updating active endpoint status for group leader with UID: %{public}s",
                              uid.c_str());
    serialQueue_->sync([&] {
        if (systemEndpointBehavior_ == kExclusiveBehavior) {
            platform::log::logDefault(SVDLogGeneral(),
                                      "[SystemEndpointController] Clearing previous active system endpoints for exclusive behavior.");
            activeEndpointGroupLeaderUIDs_.clear();
        }
        std::erase(activeEndpointGroupLeaderUIDs_, uid);
        activeEndpointGroupLeaderUIDs_.insert(activeEndpointGroupLeaderUIDs_.begin(), uid);
        onQueueOrderedListDidChange();
    });
}

void SVDAVSystemEndpointController::clearActiveEndpointStatusForGroupLeaderWithUID(const std::string& uid) {
    platform::log::logDefault(SVDLogGeneral(),
                              "[SystemEndpointController] Clearing active endpoint status for group leader with UID: %{public}s",
                              uid.c_str());
    serialQueue_->sync([&] {
        std::erase(activeEndpointGroupLeaderUIDs_, uid);
        onQueueOrderedListDidChange();
    });
}

void SVDAVSystemEndpointController::clearAllActiveEndpointStatus() {
    platform::log::logDefault(SVDLogGeneral(), "[SystemEndpointController] Clearing active status for all system endpoints");
    serialQueue_->sync([&] {
        activeEndpointGroupLeaderUIDs_.clear();
        onQueueOrderedListDidChange();
    });
}

std::vector<std::string> SVDAVSystemEndpointController::activeEndpointGroupLeaderUIDs() const {
    std::vector<std::string> copy;
    serialQueue_->sync([&] { copy = activeEndpointGroupLeaderUIDs_; });
    return copy;
}

void SVDAVSystemEndpointController::onQueueOrderedListDidChange() {
    persistentStorageDirty_ = true;
    onQueueSynchronizePersistentStorage();
    const void* sender = this;
    notificationQueue_->async([sender] {
        platform::notify::NotificationCenter::defaultCenter().post(
            kSVDAVSystemEndpointControllerActiveEndpointDidChangeNotification, sender);
    });
}

void SVDAVSystemEndpointController::onQueueSynchronizePersistentStorage() {
    const std::string path = persistentStoragePath();
    if (persistentStorageDirty_) {
        Value::Array list;
        for (const auto& uid : activeEndpointGroupLeaderUIDs_) list.push_back(uid);
        auto bytes = platform::plist::serialize(Value::dictionary({{kListKey, Value(list)}}),
                                                platform::plist::Format::XML);
        // Written by rename into our own directory: a link at the path is replaced, not followed.
        if (bytes && directoryIsOurs() && platform::plist::writeFileAtomically(path, *bytes, nullptr, 0600))
            persistentStorageDirty_ = false;
        else
            platform::log::logError(SVDLogGeneral(),
                                    "[SystemEndpointController] Failed to write system endpoint info to file at path %{public}s",
                                    path.c_str());
        return;
    }
    activeEndpointGroupLeaderUIDs_.clear();
    if (!directoryIsOurs()) return;
    auto bytes = platform::files::readRegularFile(path, kMaxFileSize, O_NOFOLLOW);
    auto stored = bytes ? platform::plist::parse(*bytes) : std::nullopt;
    const Value* list = stored && stored->isDictionary() ? stored->get(kListKey) : nullptr;
    if (!list || !list->asArray()) return;
    for (const auto& item : *list->asArray())
        if (item.isString()) activeEndpointGroupLeaderUIDs_.push_back(std::string(*item.asString()));
}
