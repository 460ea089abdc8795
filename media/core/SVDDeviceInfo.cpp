/*
 * Keeps the device's identifier on disk and builds the device facts that clients are shown.
 * SVDEnsureDeviceInfoFile writes the identifier as an archived property list, and writes again
 * only when a legacy identifier has to take over. The network ID is looked up afresh on each call
 * and not stored. The observer holds one current device record: its main-queue callbacks rebuild
 * that record and then hand it to the delegate.
 */
#include "media/core/SVDDeviceInfo.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "media/core/SVDLog.h"
#include "platform/devprops/DeviceProperties.h"
#include "platform/management/Management.h"
#include "platform/objects/UUID.h"
#include "platform/paths/paths.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/KeyedArchive.h"
#include "platform/queue/Queue.h"

namespace {

// Archives before touching the disk, so an identifier that cannot be encoded leaves no directory
// behind. The caller's error is filled in by whichever step fails.
bool writeIdentifier(const std::string& path, const std::string& identifier, platform::Error* error) {
    auto archive = platform::plist::archivedData(platform::Value(identifier), error);
    if (!archive) return false;
    // The parent is everything before the last slash, so "/a/b/c" gives "/a/b"; the path must
    // contain one. The result is not checked here, as a directory that could not be made shows up
    // as a failed write.
    platform::paths::makeDirectories(path.substr(0, path.rfind('/')), 0755);
    return platform::plist::writeFileAtomically(path, *archive, error, 0644);
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool fileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool SVDEnsureDeviceInfoFile(const std::optional<std::string>& legacyIdentifier) {
    const std::string path = SVCopyDeviceInfoPath();
    if (legacyIdentifier)
        platform::log::logDefault(SVDLogGeneral(), "Attempting to migrate legacy identifier %s",
                                  legacyIdentifier->c_str());
    if (!fileExists(path)) {
        platform::log::logDefault(SVDLogGeneral(), "Creating deviceInfo file %s", path.c_str());
        std::string identifier;
        if (legacyIdentifier) {
            identifier = *legacyIdentifier;
        } else {
            identifier = platform::UUID::random().string();
            platform::log::logDefault(SVDLogGeneral(), "Generated deviceID %s", identifier.c_str());
        }
        platform::Error error;
        if (!writeIdentifier(path, identifier, &error)) {
            platform::log::logError(SVDLogGeneral(), "Failed to create deviceInfo file %s: %s", path.c_str(),
                                    error.description().c_str());
            return false;
        }
        // The attribute can only be set once the file exists, hence after the write. Its value is
        // the single byte "1" without a terminator. A failure is logged but still returns true,
        // because the identifier itself has been stored.
        if (::setxattr(path.c_str(), kSVDExcludedFromBackupAttribute, "1", 1, 0) != 0)
            platform::log::logError(SVDLogGeneral(), "Failed to exclude %s from backup: %s", path.c_str(),
                                    std::strerror(errno));
        return true;
    }
    if (legacyIdentifier) {
        auto stored = SVCopyStoredDeviceIdentifier();
        // Rewriting the same identifier would only wear the file.
        if (stored == legacyIdentifier) return true;
        platform::log::logDefault(SVDLogGeneral(), "DeviceID already exists but replacing with legacy %s -> %s",
                                  stored.value_or("(null)").c_str(), legacyIdentifier->c_str());
        platform::Error error;
        if (!writeIdentifier(path, *legacyIdentifier, &error)) {
            platform::log::logError(SVDLogGeneral(), "Failed to replace deviceInfo file %s: %s", path.c_str(),
                                    error.description().c_str());
            return false;
        }
    }
    return true;
}

std::optional<std::string> SVDCopyDeviceNetworkID() {
    namespace devprops = platform::devprops;
    std::optional<std::string> value = devprops::stringAnswer(devprops::kEthernetMacAddress);
    if (value && !value->empty()) return value;
    // This answer arrives as raw bytes, not as a string, and is copied byte for byte into text. An
    // empty or non-data answer falls through to the string form below.
    if (auto data = devprops::copyAnswer(devprops::kWifiAddressData); data && data->asData()) {
        const auto& bytes = *data->asData();
        std::string text(bytes.begin(), bytes.end());
        if (!text.empty()) return text;
    }
    value = devprops::stringAnswer(devprops::kWifiAddress);
    if (value && !value->empty()) return value;
    platform::log::logDefault(SVDLogGeneral(), "Warning: Unknown device network ID");
    return value;
}

std::shared_ptr<SVDDeviceInfoObserver> SVDDeviceInfoObserver::create() {
    auto observer = std::shared_ptr<SVDDeviceInfoObserver>(new SVDDeviceInfoObserver());
    // The callbacks hold the observer weakly. A strong capture would let its own registrations
    // keep it alive, and the destructor that cancels them would never run.
    std::weak_ptr<SVDDeviceInfoObserver> weak = observer;
    observer->nameRegistration_ = platform::devprops::registerForChanges(
        platform::devprops::kUserAssignedDeviceName, platform::queue::Queue::main(), [weak] {
            if (auto self = weak.lock()) self->deviceInfoDidChange();
        });
    observer->settingsRegistration_ = platform::management::addObserver(platform::queue::Queue::main(), [weak] {
        if (auto self = weak.lock()) self->effectiveSettingsDidChange();
    });
    // Taken after both registrations, so a change that lands during setup is already in this first
    // record.
    observer->deviceInfo_ = SVCreateCurrentDeviceInfo();
    return observer;
}

SVDDeviceInfoObserver::~SVDDeviceInfoObserver() {
    platform::devprops::cancelRegistration(nameRegistration_);
    platform::management::removeObserver(settingsRegistration_);
}

void SVDDeviceInfoObserver::effectiveSettingsDidChange() {
    bool allowed = platform::management::effectiveBoolValue(platform::management::kAllowRemoteAppPairingSetting) !=
                   platform::management::kBoolValueNo;
    // Settings notifications also arrive for unrelated settings. Only a flip of the pairing flag
    // against the stored record goes further, and any value other than an explicit No counts as
    // allowed.
    if (allowed != SVPairedDeviceIsPairingAllowed(deviceInfo_)) deviceInfoDidChange();
}

void SVDDeviceInfoObserver::deviceInfoDidChange() {
    auto delegate = delegate_.lock();
    if (!delegate) return;
    // Stored before the call, so a delegate that reads deviceInfo() from the callback sees the
    // same record it was passed.
    deviceInfo_ = SVCreateCurrentDeviceInfo();
    delegate->observerDidObserveNewDeviceInfo(*this, deviceInfo_);
}
