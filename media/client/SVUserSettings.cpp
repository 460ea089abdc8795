/*
 * Keeps settings as one encoded dictionary in a file and gives typed access to its keys. A getter
 * decodes the whole file through read() and falls back to a built-in default when its key is
 * missing or of the wrong type. A setter goes through write(), which reads the dictionary, changes
 * one key and replaces the file. No value is cached between calls, so a caller that needs several
 * settings pays for one file read per getter. The mutex is taken only in write().
 */
#include "media/client/SVUserSettings.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "media/client/SVValues.h"
#include "platform/files/RegularFile.h"
#include "platform/log/Log.h"
#include "platform/paths/paths.h"
#include "platform/plist/FileIO.h"

namespace {

// These strings are the keys inside the stored file, so changing one makes the value already saved
// under the old key read as its default.
constexpr const char* kConnectedClientPIDs = "connectedClientPIDs";
constexpr const char* kDeviceSupportsExternalRemoteControl = "deviceSupportsExternalRemoteControl";
constexpr const char* kMaxTransactionMemorySize = "maxTransactionMemorySize";
constexpr const char* kTransactionWaitDurationOnTavelSend = "transactionWaitDurationOnTavelSend";
constexpr const char* kTransactionWaitDurationOnOutOfMemory = "transactionWaitDurationOnOutOfMemory";
constexpr const char* kBroadcastCommandWaitDuration = "broadcastCommandWaitDuration";
constexpr const char* kUseDebugAVRouteWithoutVolumeControl = "useDebugAVRouteWithoutVolumeControl";
constexpr const char* kShouldInitializeGenericLumoskService = "shouldInitializeGenericLumoskService";
constexpr const char* kShouldInitializeTelevisionLumoskService = "shouldInitializeTelevisionLumoskService";
constexpr const char* kUsePeerToPeerExternalDeviceConnections = "usePeerToPeerExternalDeviceConnections";
constexpr const char* kTransactionWaitDurationOnNetworkSend = "transactionWaitDurationOnNetworkSend";
constexpr const char* kExternalDeviceSleepAssertionOnClientConnectDuration =
    "externalDeviceSleepAssertionOnClientConnectDuration";
constexpr const char* kExternalDeviceDisconnectWaitDuration = "externalDeviceDisconnectWaitDuration";
constexpr const char* kExternalDeviceDisconnectSleepDuration = "externalDeviceDisconnectSleepDuration";

platform::log::Log* settingsLog() {
    return platform::log::create("com.zelko.sonivo", "UserSettings");
}

}  // namespace

SVUserSettings& SVUserSettings::currentSettings() {
    // Allocated once and never deleted, so the reference stays usable even while other static
    // objects are being destroyed at exit.
    static SVUserSettings* settings = new SVUserSettings();
    return *settings;
}

std::string SVUserSettings::path() {
    return platform::paths::resolve("/var/mobile/Library/Sonivo/UserSettings");
}

// Gives an empty dictionary on each failure, so getters need no error path and simply reach their
// defaults. It must not lock mutex_: write() calls it with that non-recursive mutex already held.
platform::Value SVUserSettings::read() const {
    std::string file = path();
    // The directory belongs to the user: whatever is put there must not hold the daemon.
    platform::files::FileError why;
    std::optional<std::string> text =
        platform::files::readRegularFile(file, std::numeric_limits<size_t>::max(), 0, &why);
    if (!text) {
        // A missing file is the normal state before the first setting is saved, so only other
        // errors are logged.
        if (why.code != ENOENT)
            platform::log::logError(settingsLog(), "Ignoring user settings file %{public}s: %{public}s",
                                    file.c_str(), why.reason.c_str());
        return platform::Value(platform::Value::Dictionary{});
    }
    std::vector<uint8_t> bytes(text->begin(), text->end());
    auto decoded = SVUserInfoDecode(bytes);
    // Decoding also fails when the bytes parse but hold no dictionary. A zero-length file is such
    // a case: it parses as a message with no kind set, is logged as unreadable and reads as empty.
    if (!decoded) {
        platform::log::logError(settingsLog(), "Ignoring unreadable user settings file %{public}s",
                                file.c_str());
        return platform::Value(platform::Value::Dictionary{});
    }
    return *decoded;
}

// Read, change and replace happen under one lock, so two threads setting different keys cannot
// overwrite each other's change with an older copy of the dictionary. The lock covers the threads
// of this process only. A failed save is logged and not reported to the caller.
void SVUserSettings::write(const std::string& key, platform::Value value) {
    std::lock_guard<std::mutex> lock(mutex_);
    platform::Value all = read();
    all.setValue(key, std::move(value));
    std::string file = path();
    // Cuts the file name off the path: ".../Library/Sonivo/UserSettings" gives
    // ".../Library/Sonivo". The directory must exist before the write, because the temporary file
    // is created in it.
    std::string dir = file.substr(0, file.rfind('/'));
    platform::paths::makeDirectories(dir, 0755);
    auto bytes = SVUserInfoEncode(all);
    // A temporary file of its own in the directory, never a name someone could have planted.
    platform::Error error;
    if (!platform::plist::writeFileAtomically(
            file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &error, 0644))
        platform::log::logError(settingsLog(), "Could not save user setting %{public}s: %{public}s",
                                key.c_str(), error.localizedDescription().c_str());
}

std::vector<int64_t> SVUserSettings::connectedClientPIDs() const {
    std::vector<int64_t> pids;
    // Held in a local because `list` points into it; calling getArray() on a temporary would leave
    // the pointer dangling during the loop.
    const platform::Value all = read();
    if (const auto* list = all.getArray(kConnectedClientPIDs))
        for (const auto& v : *list)
            if (auto n = v.asInt()) pids.push_back(*n);
    return pids;
}

// Replaces the whole list. An empty vector is stored as an empty array and the key is kept.
void SVUserSettings::setConnectedClientPIDs(const std::vector<int64_t>& pids) {
    platform::Value::Array list;
    for (auto p : pids) list.emplace_back(p);
    write(kConnectedClientPIDs, platform::Value(std::move(list)));
}

bool SVUserSettings::deviceSupportsExternalRemoteControl() const {
    return read().getBool(kDeviceSupportsExternalRemoteControl).value_or(false);
}
void SVUserSettings::setDeviceSupportsExternalRemoteControl(bool value) {
    write(kDeviceSupportsExternalRemoteControl, value);
}

// The keys meant for boolValue() and setBoolValue(), for callers that handle boolean settings by
// name. A new boolean setting has to be added here as well as given its own accessors. Built once,
// so the returned reference stays valid.
const std::vector<std::string>& SVUserSettings::booleanKeys() {
    static const std::vector<std::string> kKeys = {
        kDeviceSupportsExternalRemoteControl,    kUseDebugAVRouteWithoutVolumeControl,
        kShouldInitializeGenericLumoskService,   kShouldInitializeTelevisionLumoskService,
        kUsePeerToPeerExternalDeviceConnections,
    };
    return kKeys;
}

bool SVUserSettings::boolValue(const std::string& key, bool fallback) const {
    return read().getBool(key).value_or(fallback);
}
// The key is not compared with booleanKeys(); a name outside that list is stored just the same.
void SVUserSettings::setBoolValue(const std::string& key, bool value) {
    write(key, value);
}

int64_t SVUserSettings::maxTransactionMemorySize() const {
    return read().getInt(kMaxTransactionMemorySize).value_or(1000000);
}
void SVUserSettings::setMaxTransactionMemorySize(int64_t value) {
    write(kMaxTransactionMemorySize, value);
}

double SVUserSettings::transactionWaitDurationOnTavelSend() const {
    return read().getDouble(kTransactionWaitDurationOnTavelSend).value_or(0.5);
}
void SVUserSettings::setTransactionWaitDurationOnTavelSend(double value) {
    write(kTransactionWaitDurationOnTavelSend, value);
}

double SVUserSettings::transactionWaitDurationOnOutOfMemory() const {
    return read().getDouble(kTransactionWaitDurationOnOutOfMemory).value_or(0.5);
}
void SVUserSettings::setTransactionWaitDurationOnOutOfMemory(double value) {
    write(kTransactionWaitDurationOnOutOfMemory, value);
}
double SVUserSettings::broadcastCommandWaitDuration() const {
    return read().getDouble(kBroadcastCommandWaitDuration).value_or(5.0);
}
void SVUserSettings::setBroadcastCommandWaitDuration(double value) {
    write(kBroadcastCommandWaitDuration, value);
}

bool SVUserSettings::useDebugAVRouteWithoutVolumeControl() const {
    return read().getBool(kUseDebugAVRouteWithoutVolumeControl).value_or(false);
}
void SVUserSettings::setUseDebugAVRouteWithoutVolumeControl(bool value) {
    write(kUseDebugAVRouteWithoutVolumeControl, value);
}

// Reads a wait in seconds and accepts only finite values from zero up. A stored 0 is kept as 0,
// while -1, NaN or infinity gives `fallback`, as does a missing key. The check is made on reading
// because the setters store what they are given.
double SVUserSettings::duration(const char* key, double fallback) const {
    auto value = read().getDouble(key);
    return value && std::isfinite(*value) && *value >= 0 ? *value : fallback;
}

bool SVUserSettings::shouldInitializeGenericLumoskService() const {
    return read().getBool(kShouldInitializeGenericLumoskService).value_or(false);
}
void SVUserSettings::setShouldInitializeGenericLumoskService(bool value) {
    write(kShouldInitializeGenericLumoskService, value);
}
bool SVUserSettings::shouldInitializeTelevisionLumoskService() const {
    return read().getBool(kShouldInitializeTelevisionLumoskService).value_or(false);
}
void SVUserSettings::setShouldInitializeTelevisionLumoskService(bool value) {
    write(kShouldInitializeTelevisionLumoskService, value);
}
bool SVUserSettings::usePeerToPeerExternalDeviceConnections() const {
    return read().getBool(kUsePeerToPeerExternalDeviceConnections).value_or(false);
}
void SVUserSettings::setUsePeerToPeerExternalDeviceConnections(bool value) {
    write(kUsePeerToPeerExternalDeviceConnections, value);
}
// This getter and the three external-device duration getters below go through duration(), so their
// callers can rely on a finite, non-negative number.
double SVUserSettings::transactionWaitDurationOnNetworkSend() const {
    return duration(kTransactionWaitDurationOnNetworkSend, 0.5);
}
void SVUserSettings::setTransactionWaitDurationOnNetworkSend(double value) {
    write(kTransactionWaitDurationOnNetworkSend, value);
}
double SVUserSettings::externalDeviceSleepAssertionOnClientConnectDuration() const {
    return duration(kExternalDeviceSleepAssertionOnClientConnectDuration, 10);
}
void SVUserSettings::setExternalDeviceSleepAssertionOnClientConnectDuration(double value) {
    write(kExternalDeviceSleepAssertionOnClientConnectDuration, value);
}
double SVUserSettings::externalDeviceDisconnectWaitDuration() const {
    return duration(kExternalDeviceDisconnectWaitDuration, 5);
}
void SVUserSettings::setExternalDeviceDisconnectWaitDuration(double value) {
    write(kExternalDeviceDisconnectWaitDuration, value);
}
double SVUserSettings::externalDeviceDisconnectSleepDuration() const {
    return duration(kExternalDeviceDisconnectSleepDuration, 1);
}
void SVUserSettings::setExternalDeviceDisconnectSleepDuration(double value) {
    write(kExternalDeviceDisconnectSleepDuration, value);
}
