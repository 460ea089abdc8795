#pragma once

#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "platform/objects/Error.h"
#include "platform/objects/Value.h"

// The audio system's shared controller: named attributes, the volume of each category, and a
// named notification per change. Its state is one property list below the root
// ("/var/run/audio/SystemController.plist"), which the audio system (or a test standing in
// for it) writes; every change also posts "com.zelko.audio.<attribute>.changed".
namespace platform::audio {

// Attributes that callers may set.
inline constexpr const char* kDiscoveryModeAttribute = "DiscoveryMode";  // 0 none, 1 presence, 2 detailed
inline constexpr const char* kRouteAwayFromStreamingAttribute = "RouteAwayFromStreaming";
inline constexpr const char* kAllowAppToInitiatePlaybackTemporarilyAttribute =
    "AllowAppToInitiatePlaybackTemporarily";
// Attributes that the audio system publishes.
inline constexpr const char* kPickableRoutesAttribute = "PickableRoutes";
inline constexpr const char* kPickedRouteAttribute = "PickedRoute";
inline constexpr const char* kNowPlayingAppDisplayIDAttribute = "NowPlayingAppDisplayID";
inline constexpr const char* kNowPlayingAppPIDAttribute = "NowPlayingAppPID";
inline constexpr const char* kNowPlayingAppIsPlayingAttribute = "NowPlayingAppIsPlaying";
inline constexpr const char* kFullMuteAttribute = "FullMute";
inline constexpr const char* kNowPlayingAppIsInterruptedAttribute = "NowPlayingAppIsInterrupted";
inline constexpr const char* kShouldIgnorePlayCommandsFromAccessoryAttribute =
    "ShouldIgnorePlayCommandsFromAccessory";
// Named notifications carry no payload, so the flag of "some client is playing" is an attribute
// that its notification announces.
inline constexpr const char* kSomeClientIsPlayingAttribute = "SomeClientIsPlaying";
// Posted by the audio session when the media services restarted and every cached answer is void.
inline constexpr const char* kMediaServicesWereResetNotification = "com.zelko.audio.MediaServicesWereReset";

inline constexpr const char* kMediaPlaybackCategory = "MediaPlayback";
inline constexpr const char* kAudioVideoCategory = "Audio/Video";
inline constexpr const char* kDefaultCategory = "Default";

// Routes. Pickable routes per category are the attribute "PickableRoutes.<category>" (an array
// of route descriptions); a category without a list of its own has the general list.
inline constexpr const char* kCurrentRouteHasVolumeControlAttribute = "CurrentRouteHasVolumeControl";
inline constexpr const char* kCurrentExternalScreenAttribute = "CurrentExternalScreen";  // string
inline constexpr const char* kExternalScreenTypeStreaming = "Streaming";
inline constexpr const char* kExternalScreenTypeTVOut = "TVOut";
// The last port-status change: a route description with the change reason (named
// notifications carry no payload, so the parameters are in the state).
inline constexpr const char* kPortStatusChangeAttribute = "PortStatusChange";
// Route-description keys.
inline constexpr const char* kRouteUIDKey = "RouteUID";
inline constexpr const char* kRouteNameKey = "RouteName";
inline constexpr const char* kRouteTypeKey = "RouteType";
inline constexpr const char* kRouteSubtypeKey = "RouteSubtype";
inline constexpr const char* kAudioRouteNameKey = "ZVAudioRouteName";
inline constexpr const char* kRouteCurrentlyPickedKey = "RouteCurrentlyPicked";
inline constexpr const char* kRoutePickedOnPairedDeviceKey = "RoutePickedOnPairedDevice";
inline constexpr const char* kPortStatusChangeReasonKey = "PortStatusChangeReason";
// Route types of the built-in speaker and of wired headphones.
inline constexpr const char* kSpeakerRouteType = "Default";
inline constexpr const char* kHeadphonesRouteType = "Headphones";

// Volume: the regional limit (a real), whether it is enforced, and the last change of the
// system volume (a dictionary of the three parameters below).
inline constexpr const char* kEUVolumeLimitAttribute = "EUVolumeLimit";
inline constexpr const char* kEUVolumeLimitEnforcedAttribute = "EUVolumeLimitEnforced";
inline constexpr const char* kSystemVolumeChangeAttribute = "SystemVolumeChange";
inline constexpr const char* kVolumeChangeVolumeKey = "Volume";
inline constexpr const char* kVolumeChangeCategoryKey = "AudioCategory";
inline constexpr const char* kVolumeChangeReasonKey = "Reason";
inline constexpr const char* kVolumeChangeReasonCannotExceedEULimit = "CannotExceedEUVolumeLimit";

// Whether `value` may stand for the attribute `name`: a name the audio system knows (also
// "<attribute>.<category>" forms) holding the kind of value it holds. False with an error
// naming the attribute, and the kind it takes, otherwise; null (a removal) fits every name.
bool checkAttribute(std::string_view name, const platform::Value& value, platform::Error* error = nullptr);

class SystemController {
  public:
    static SystemController& shared();

    // Null when the attribute has no value.
    platform::Value attribute(std::string_view name) const;
    // Sets an attribute callers may set; false with `error` for the others, for a value of the
    // wrong kind, or when the state cannot be written.
    bool setAttribute(std::string_view name, const platform::Value& value, platform::Error* error = nullptr);
    // The audio system's side: publishes any attribute.
    bool publishAttribute(std::string_view name, const platform::Value& value,
                          platform::Error* error = nullptr);

    // 0.0 to 1.0; nothing when the category has no volume yet.
    std::optional<float> volume(std::string_view category) const;
    // Clamped to 0.0 to 1.0; a value that is not a number is refused.
    bool setVolume(std::string_view category, float volume, platform::Error* error = nullptr);
    // The same, for the route named by its audio route name, device identifier and subtype
    // (any of them may be empty), which is recorded beside the volume
    // ("VolumeRoute.<category>").
    bool setVolumeForRoute(std::string_view category, float volume, const std::string& routeName,
                           const std::string& deviceIdentifier, const std::string& subtype,
                           platform::Error* error = nullptr);

    // Mutes or unmutes all output (kFullMuteAttribute) and announces it.
    bool toggleFullMute(platform::Error* error = nullptr);

    // The route descriptions of a category, or of all pickable routes (empty category).
    std::vector<platform::Value> pickableRoutes(std::string_view category = {}) const;

    // The audio session's side of a media-services restart.
    static void postMediaServicesWereReset();

    static std::string statePath();
    static std::string notificationName(std::string_view attribute);

  private:
    SystemController() = default;
    platform::Value read() const;
    bool write(const std::string& key, const platform::Value& value, platform::Error* error);
    mutable std::mutex mutex_;
};

}  // namespace platform::audio
