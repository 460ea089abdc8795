#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "media/core/SVDSonivoClient.h"

// What a handler needs of its sender. Ordinary messages are open; those that read or change
// secrets, system-wide state or another client's state name the entitlement they require.
struct SVDTavelAccess {
    const char* entitlement = nullptr;  // null: open
    static SVDTavelAccess open() { return {}; }
    static SVDTavelAccess entitled(const char* name) { return {name}; }
};

// The entitlements of the daemon's capabilities.
inline constexpr const char* kSVDEntitlementRouteSelection = "com.zelko.sonivod.route-selection";
inline constexpr const char* kSVDEntitlementSystemVolume = "com.zelko.sonivod.system-volume";
inline constexpr const char* kSVDEntitlementSystemNotifications = "com.zelko.sonivod.system-notifications";
inline constexpr const char* kSVDEntitlementDiagnostics = "com.zelko.sonivod.diagnostics";
// System-wide now-playing choices and changes to other connections' apps, players and origins.
inline constexpr const char* kSVDEntitlementNowPlayingControl = "com.zelko.sonivod.now-playing-control";
// Saved route passwords; hosted-routing endpoints.
inline constexpr const char* kSVDEntitlementRoutePasswords = "com.zelko.sonivod.route-passwords";
inline constexpr const char* kSVDEntitlementHostedRouting = "com.zelko.sonivod.hosted-routing";
// Recording from other clients' virtual microphones.
inline constexpr const char* kSVDEntitlementVoiceInputRecording = "com.zelko.sonivod.voice-input-recording";
// Replacing the device's stable identifier, which remotes know it by.
inline constexpr const char* kSVDEntitlementDeviceIdentity = "com.zelko.sonivod.device-identity";

// One receiver's handlers by full message id, each with its access requirement. Ids that the
// receiver knows but whose handler is not built yet answer "unsupported operation".
class SVDTavelHandlerTable {
  public:
    using Handler =
        std::function<void(const platform::tavel::Object&, const std::shared_ptr<SVDSonivoClient>&)>;
    enum class Result { Handled, Refused, Unsupported, Unknown };

    void add(uint64_t messageID, SVDTavelAccess access, Handler handler);
    // A known id without a handler yet.
    void addUnsupported(uint64_t messageID, SVDTavelAccess access = SVDTavelAccess::open());
    // The handlers of a receiver whose ids form a range (first..last inclusive).
    void addUnsupportedRange(uint64_t first, uint64_t last, SVDTavelAccess access = SVDTavelAccess::open());

    // Checks the sender's access and runs the handler. A refused or unsupported message that
    // expects an answer gets the error code; an unknown one is left to the caller.
    Result dispatch(uint64_t messageID, const platform::tavel::Object& message,
                    const std::shared_ptr<SVDSonivoClient>& client) const;
    bool contains(uint64_t messageID) const { return entries_.count(messageID) != 0; }

  private:
    struct Entry {
        SVDTavelAccess access;
        Handler handler;
    };
    std::map<uint64_t, Entry> entries_;
};
