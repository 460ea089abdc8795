/*
 * Keeps the audio attributes in one property list on disk and announces each successful change by
 * a named notification. The setters and publishAttribute all end in write, which reads the whole
 * dictionary, changes one key, replaces the file and then posts. The getters go through attribute,
 * which reads the file again on each call, so no value is cached in memory. checkAttribute stands
 * apart: it consults a table of known names and kinds and touches no state.
 */
#include "platform/audio/SystemController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>

#include "platform/audio/Endpoints.h"
#include "platform/audio/OutputDeviceAuthorization.h"
#include "platform/audio/OutputDevices.h"
#include "platform/audio/OutputDevices.h"

#include "platform/notify/Notify.h"
#include "platform/paths/paths.h"
#include "platform/plist/PropertyList.h"

namespace platform::audio {

namespace {

constexpr const char* kAudioDomain = "com.zelko.audio";
constexpr int64_t kCodeNotSettable = 1;
constexpr int64_t kCodeWrongKind = 2;
constexpr int64_t kCodeNotWritten = 4;

// The state is run-time state: replaced atomically (readers see the old or the new whole), but
// not flushed to disk, which on a busy machine can hold a writer for seconds.
bool replaceState(const std::string& path, const std::string& bytes, platform::Error* error) {
    // The temporary file lies beside the target, since rename replaces a file in one step only
    // within one file system.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // mkstemp creates the file for its owner alone (0600); without this, processes of other users
    // could not read the state.
    ok = ok && ::fchmod(fd, 0644) == 0;
    // close stands before ok in the condition so that the descriptor is released even after an
    // earlier step failed.
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        // Saved first because unlink may overwrite errno before the message is built.
        int saved = errno;
        if (fd >= 0) ::unlink(temp.c_str());
        if (error)
            *error = platform::Error::make(kAudioDomain, kCodeNotWritten,
                                           std::string("Cannot write the audio state: ") + std::strerror(saved));
    }
    return ok;
}

// The values setAttribute accepts, by name. A name without a rule here is refused, so a new
// settable attribute needs an entry both here and in setAttribute's own list.
bool kindFits(std::string_view name, const platform::Value& value) {
    if (name == kDiscoveryModeAttribute || name == kOutputDeviceDiscoveryModeAttribute)
        return value.asUInt() && *value.asUInt() <= 2;
    if (name == kEndpointDiscoveryModeAttribute) return value.asUInt() && *value.asUInt() <= UINT32_MAX;
    if (name == kRouteAwayFromStreamingAttribute) return value.isBool();
    if (name == kAllowAppToInitiatePlaybackTemporarilyAttribute)
        return value.isString() && !value.asString()->empty();
    return false;
}

constexpr int64_t kCodeUnknownAttribute = 3;

enum class Kind { Bool, Integer, Number, String, Array, Dictionary, Any };

struct KnownAttribute {
    const char* name;
    Kind kind;
    bool perCategory;  // "<name>.<category>", and for some the name alone too
};

// checkAttribute takes the first entry that matches. Names that begin alike do not collide,
// because a dot must follow the base: for OutputContextVolume.X the entry OutputContext finds V at
// index 13 and is passed over.
const KnownAttribute kKnownAttributes[] = {
    {kDiscoveryModeAttribute, Kind::Integer, false},
    {kOutputDeviceDiscoveryModeAttribute, Kind::Integer, false},
    {kEndpointDiscoveryModeAttribute, Kind::Integer, false},
    {kRouteAwayFromStreamingAttribute, Kind::Bool, false},
    {kAllowAppToInitiatePlaybackTemporarilyAttribute, Kind::String, false},
    {kPickableRoutesAttribute, Kind::Array, true},
    {kPickedRouteAttribute, Kind::Any, false},
    {kNowPlayingAppDisplayIDAttribute, Kind::String, false},
    {kNowPlayingAppPIDAttribute, Kind::Integer, false},
    {kNowPlayingAppIsPlayingAttribute, Kind::Bool, false},
    {kFullMuteAttribute, Kind::Bool, false},
    {kNowPlayingAppIsInterruptedAttribute, Kind::Bool, false},
    {kShouldIgnorePlayCommandsFromAccessoryAttribute, Kind::Bool, false},
    {kSomeClientIsPlayingAttribute, Kind::Bool, false},
    {kCurrentRouteHasVolumeControlAttribute, Kind::Bool, false},
    {kCurrentExternalScreenAttribute, Kind::String, false},
    {kPortStatusChangeAttribute, Kind::Dictionary, false},
    {kEUVolumeLimitAttribute, Kind::Number, false},
    {kEUVolumeLimitEnforcedAttribute, Kind::Bool, false},
    {kSystemVolumeChangeAttribute, Kind::Dictionary, false},
    {kRoutingEndpointsAttribute, Kind::Array, false},
    {kOutputDeviceConnectionFailureAttribute, Kind::Dictionary, false},
    {kOutputDevicesAttribute, Kind::Array, false},
    {"OutputContext", Kind::Array, true},
    {kOutputContextVolumeAttribute, Kind::Number, true},
    {kOutputContextVolumeChangeAttribute, Kind::Dictionary, true},
    {"Volume", Kind::Number, true},
    {"VolumeRoute", Kind::Dictionary, true},
};

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Bool:
            return "a boolean";
        case Kind::Integer:
            return "an integer";
        case Kind::Number:
            return "a number";
        case Kind::String:
            return "a string";
        case Kind::Array:
            return "an array";
        case Kind::Dictionary:
            return "a dictionary";
        case Kind::Any:
            break;
    }
    return "any value";
}

bool isKind(const platform::Value& value, Kind kind) {
    switch (kind) {
        case Kind::Bool:
            return value.isBool();
        case Kind::Integer:
            return value.isInteger();
        case Kind::Number:
            return value.isNumber();
        case Kind::String:
            return value.isString();
        case Kind::Array:
            return value.isArray();
        case Kind::Dictionary:
            return value.isDictionary();
        case Kind::Any:
            break;
    }
    return true;
}

}  // namespace

bool checkAttribute(std::string_view name, const platform::Value& value, platform::Error* error) {
    for (const KnownAttribute& known : kKnownAttributes) {
        const std::string_view base = known.name;
        // The size test demands at least one character after the dot. PickableRoutes has 14
        // characters, so "PickableRoutes." with 15 fails 15 > 15 and ends as an unknown name,
        // while PickableRoutes.A passes.
        bool matches = name == base || (known.perCategory && name.size() > base.size() + 1 &&
                                        name.substr(0, base.size()) == base && name[base.size()] == '.');
        if (!matches) continue;
        // Null is taken as a removal once the name has matched; under an unknown name it still
        // ends in the error below.
        if (value.isNull() || isKind(value, known.kind)) return true;
        if (error)
            *error = platform::Error::make(kAudioDomain, kCodeWrongKind,
                                           "Attribute " + std::string(name) + " takes " + kindName(known.kind));
        return false;
    }
    if (error)
        *error = platform::Error::make(kAudioDomain, kCodeUnknownAttribute,
                                       "No attribute " + std::string(name) + " in the audio system");
    return false;
}

SystemController& SystemController::shared() {
    // Allocated once and not deleted, so the controller stays usable while other static objects
    // are destroyed at exit. The language makes this first initialization thread-safe.
    static SystemController* controller = new SystemController();
    return *controller;
}

std::string SystemController::statePath() {
    return platform::paths::resolve("/var/run/audio/SystemController.plist");
}

std::string SystemController::notificationName(std::string_view attribute) {
    return std::string(kAudioDomain) + "." + std::string(attribute) + ".changed";
}

// An absent file, or one that holds something other than a dictionary, counts as an empty state,
// and the next write starts from there. It takes no lock itself: attribute and write call it
// holding mutex_, which one thread cannot lock twice.
platform::Value SystemController::read() const {
    auto value = platform::plist::readFile(statePath());
    return value && value->isDictionary() ? *value : platform::Value(platform::Value::Dictionary{});
}

bool SystemController::write(const std::string& key, const platform::Value& value, platform::Error* error) {
    {
        // Held from the read to the replacement; otherwise two threads could start from the same
        // state and the later one would drop the earlier one's key.
        std::lock_guard<std::mutex> lock(mutex_);
        platform::Value state = read();
        // A null value (which no property list can hold) removes the attribute.
        if (value.isNull())
            state.removeValue(key);
        else
            state.setValue(key, value);
        std::string path = statePath();
        // Cuts off the file name, leaving the directory that mkstemp needs. If it still does not
        // exist afterwards, replaceState fails and reports it.
        platform::paths::makeDirectories(path.substr(0, path.rfind('/')), 0755);
        auto bytes = platform::plist::serialize(state, platform::plist::Format::Binary, error);
        // Serialization comes before the file is touched, so a value that cannot be serialized
        // leaves the old state in place and posts nothing.
        if (!bytes || !replaceState(path, *bytes, error)) return false;
    }
    // Posted after the replacement, so a listener that reads on the notification finds the new
    // state, and after the lock is released. The old value is not compared: writing an equal one
    // is announced too.
    platform::notify::post(notificationName(key));
    return true;
}

void SystemController::postMediaServicesWereReset() {
    platform::notify::post(kMediaServicesWereResetNotification);
}

platform::Value SystemController::attribute(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const platform::Value state = read();
    const platform::Value* v = state.get(name);
    return v ? *v : platform::Value();
}

bool SystemController::setAttribute(std::string_view name, const platform::Value& value,
                                    platform::Error* error) {
    bool settable = name == kDiscoveryModeAttribute || name == kRouteAwayFromStreamingAttribute ||
                    name == kAllowAppToInitiatePlaybackTemporarilyAttribute ||
                    name == kOutputDeviceDiscoveryModeAttribute || name == kEndpointDiscoveryModeAttribute;
    // The name is judged before the value: PickedRoute fails as not settable (code 1),
    // DiscoveryMode with 3 as a wrong value (code 2). Neither case writes or posts anything.
    if (!settable || !kindFits(name, value)) {
        if (error)
            *error = platform::Error::make(
                kAudioDomain, settable ? kCodeWrongKind : kCodeNotSettable,
                std::string(settable ? "Wrong value for attribute " : "Attribute is not settable: ") +
                    std::string(name));
        return false;
    }
    return write(std::string(name), value, error);
}

bool SystemController::publishAttribute(std::string_view name, const platform::Value& value,
                                        platform::Error* error) {
    return write(std::string(name), value, error);
}

std::optional<float> SystemController::volume(std::string_view category) const {
    auto v = attribute("Volume." + std::string(category)).asDouble();
    if (!v) return std::nullopt;
    return static_cast<float>(*v);
}

bool SystemController::setVolume(std::string_view category, float volume, platform::Error* error) {
    // std::clamp passes a NaN through, which would then read back as a volume.
    if (std::isnan(volume)) {
        if (error) *error = platform::Error::make(kAudioDomain, kCodeWrongKind, "Volume is not a number");
        return false;
    }
    // Clamping turns 1.5 into 1.0 and -1.0 into 0.0; infinities pass the check above and end at
    // the bounds too.
    return write("Volume." + std::string(category), static_cast<double>(std::clamp(volume, 0.0f, 1.0f)),
                 error);
}

bool SystemController::setVolumeForRoute(std::string_view category, float volume, const std::string& routeName,
                                         const std::string& deviceIdentifier, const std::string& subtype,
                                         platform::Error* error) {
    // The volume goes first, so a NaN is refused before any route is recorded. Success makes two
    // writes, each with its own notification.
    if (!setVolume(category, volume, error)) return false;
    return write("VolumeRoute." + std::string(category),
                 platform::Value::dictionary({{kAudioRouteNameKey, routeName},
                                              {kRouteUIDKey, deviceIdentifier},
                                              {kRouteSubtypeKey, subtype}}),
                 error);
}

bool SystemController::toggleFullMute(platform::Error* error) {
    // A missing flag counts as unmuted, so the first toggle mutes.
    bool muted = attribute(kFullMuteAttribute).asBool().value_or(false);
    return write(kFullMuteAttribute, !muted, error);
}

std::vector<platform::Value> SystemController::pickableRoutes(std::string_view category) const {
    platform::Value list = category.empty() ? platform::Value() : attribute(std::string(kPickableRoutesAttribute) + "." + std::string(category));
    // The fallback depends on a missing array, not on an empty one: a category with an empty list
    // of its own keeps it and yields no routes.
    if (!list.asArray()) list = attribute(kPickableRoutesAttribute);
    std::vector<platform::Value> routes;
    if (const auto* items = list.asArray())
        for (const auto& item : *items)
            if (item.isDictionary()) routes.push_back(item);
    return routes;
}

}  // namespace platform::audio
