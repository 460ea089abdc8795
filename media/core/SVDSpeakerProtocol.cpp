// Remote commands of networked speakers: the streaming-receiver service posts them as named
// notifications, which reach the daemon on its notification event stream.
#include <cmath>
#include <cstring>

#include "media/client/SVDefines.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/SVDVolumeController.h"
#include "platform/audio/SystemController.h"
#include "platform/launch/Launch.h"
#include "platform/notify/NotificationCenter.h"

namespace {

// One sixteenth, which a float holds exactly, so the narrowing cast in
// handleSpeakerProtocolEvent() loses nothing.
constexpr double kVolumeStep = 0.0625;

// The name serves twice: installSpeakerProtocolHandler() subscribes to it and
// handleSpeakerProtocolEvent() looks it up.
struct SpeakerCommand {
    const char* name;
    int command;  // -1: not a command
};

// A new entry with a number of 0 or more is sent on without further code. A new entry with -1
// needs its own branch in handleSpeakerProtocolEvent(), or it falls into the last else and is
// treated as device-prevent-playback.
const SpeakerCommand kSpeakerCommands[] = {
    {"com.zelko.Sonduin.Duvar.nextitem", 4},       {"com.zelko.Sonduin.Duvar.previtem", 5},
    {"com.zelko.Sonduin.Duvar.pause", 1},          {"com.zelko.Sonduin.Duvar.play", 0},
    {"com.zelko.Sonduin.Duvar.repeatadv", 7},      {"com.zelko.Sonduin.Duvar.shuffletoggle", 6},
    {"com.zelko.Sonduin.Duvar.volumeup", -1},      {"com.zelko.Sonduin.Duvar.volumedown", -1},
    {"com.zelko.Sonduin.Duvar.mutetoggle", -1},    {"com.zelko.Sonduin.Duvar.devicevolume", -1},
    {"com.zelko.Sonduin.Duvar.devicevolumechanged", -1},
    {"com.zelko.Sonduin.Duvar.device-prevent-playback", -1},
};

// The notification state is a bare 64-bit integer, so a double arrives as its bit pattern:
// 0x3fe0000000000000 becomes 0.5. Copying the bytes avoids the aliasing rules that a pointer cast
// would break.
double doubleFromBits(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Gives an empty string for a null route and for a name that is absent or not a string, so callers
// can compare the result with a route name directly.
std::string audioRouteName(const std::shared_ptr<SVDAVRoute>& route) {
    if (!route) return {};
    platform::Value d = route->dictionary();
    const platform::Value* name = d.get(platform::audio::kAudioRouteNameKey);
    return name && name->isString() ? std::string(*name->asString()) : std::string();
}

}  // namespace

// The server must already be owned by a shared_ptr: during construction weak_from_this() would be
// empty and the handler would drop its events.
void SVDSonivoServer::installSpeakerProtocolHandler() {
    for (const auto& c : kSpeakerCommands) platform::launch::addStreamMatch(platform::launch::kNotificationStream, c.name);
    std::weak_ptr<SVDSonivoServer> weak = weak_from_this();
    platform::launch::setStreamHandler(platform::launch::kNotificationStream, platform::queue::Queue::main(),
                                       [weak](const platform::tavel::Object& event) {
                                           // The weak pointer keeps the stream handler from
                                           // holding the server alive; an event that comes after
                                           // its destruction does nothing.
                                           if (auto self = weak.lock()) self->handleSpeakerProtocolEvent(event);
                                       });
}

void SVDSonivoServer::sendSonivoCommand(uint32_t command, const SVOrigin& origin) {
    SVPlayerPath path;
    path.origin = origin;
    remoteControlServer_->sendRemoteControlCommand(
        SVDRemoteControlCommand(command, path, std::string("com.zelko.sonivod"), std::nullopt));
}

// Acts on the one entry whose name matches exactly; a name outside the table is logged and
// otherwise ignored.
void SVDSonivoServer::handleSpeakerProtocolEvent(const platform::tavel::Object& event) {
    auto name = event.getString(platform::launch::kEventNameKey);
    if (!name) return;
    // A missing state counts as 0, which decodes to the volume 0.0 and, not being 1, does not
    // trigger the prevent-playback steps.
    uint64_t state = event.getUInt64(platform::launch::kEventStateKey).value_or(0);
    std::string event_name(*name);
    platform::log::logDefault(SVDLogGeneral(), "Received Duvar command '%s'.", event_name.c_str());
    auto originClient = nowPlayingServer_->activeOriginClient();
    // Commands go to the origin of the active client, or to the local origin when there is none.
    SVOrigin origin = originClient ? originClient->origin() : SVOrigin::localOrigin();
    for (const auto& c : kSpeakerCommands) {
        if (event_name != c.name) continue;
        // Zero has to pass this test, since it is the number of the play command.
        if (c.command >= 0) {
            sendSonivoCommand(static_cast<uint32_t>(c.command), origin);
        } else if (event_name == "com.zelko.Sonduin.Duvar.volumeup" || event_name == "com.zelko.Sonduin.Duvar.volumedown") {
            // Through the volume controller, so that the regional limit holds.
            float step = static_cast<float>(event_name.ends_with("up") ? kVolumeStep : -kVolumeStep);
            volumeController_->adjustVolumeWithStepAmount(step, nullptr);
        } else if (event_name == "com.zelko.Sonduin.Duvar.mutetoggle") {
            platform::audio::SystemController::shared().toggleFullMute();
        } else if (event_name == "com.zelko.Sonduin.Duvar.devicevolume") {
            double volume = doubleFromBits(state);
            platform::log::logDefault(SVDLogGeneral(), "Setting volume to %f", volume);
            std::optional<uint64_t> error;
            if (!volumeController_->setVolume(static_cast<float>(volume), &error) && error == kSVErrorCodeInvalidArgument)
                platform::log::logError(SVDLogGeneral(), "Ignoring a device volume that is not a number.");
        } else if (event_name == "com.zelko.Sonduin.Duvar.devicevolumechanged") {
            double volume = doubleFromBits(state);
            platform::log::logDefault(SVDLogGeneral(), "System volume was set to %f", volume);
            // This event reports a volume already in force, so observers are told and nothing is
            // set. Not every bit pattern is a usable number: 0x7ff0000000000000 decodes to
            // infinity and is not posted.
            if (std::isfinite(volume))
                platform::notify::NotificationCenter::defaultCenter().post(
                    kSVDVolumeControllerVolumeDidChangeNotification, nullptr,
                    platform::Value::dictionary({{kSVDVolumeControllerVolumeUserInfoKey, volume}}));
        } else {
            platform::log::logDefault(SVDLogGeneral(),
                                      "Received com.zelko.Sonduin.Duvar.device-prevent-playback notification with state = %llu",
                                      static_cast<unsigned long long>(state));
            if (state != 1) return;
            platform::log::logDefault(SVDLogGeneral(), "Preventing device playback.");
            sendSonivoCommand(kSVCommandPause, origin);
            // The pause has gone out by now whatever the route is; only the switch to a local
            // route depends on the picked one.
            if (audioRouteName(localRoutingDataSource_->pickedRouteForCategory(std::nullopt)) != "Sonduin") return;
            for (const auto& route : localRoutingDataSource_->pickableRoutesForCategory(std::nullopt)) {
                std::string routeName = audioRouteName(route);
                // The first match in the data source's order wins: with Sonduin, Headphone,
                // Speaker it is Headphone. If neither is offered, the picked route stays.
                if (routeName == "Speaker" || routeName == "Headphone") {
                    platform::log::logDefault(SVDLogGeneral(), "Switching to local device route.");
                    localRoutingDataSource_->setPickedRoute(route, std::nullopt);
                    return;
                }
            }
        }
        return;
    }
}
