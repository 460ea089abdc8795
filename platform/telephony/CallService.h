#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"
#include "platform/tavel/Object.h"

// The device's calls and cellular state, served by the call service process (tools/callservice)
// under kCallServiceName. Requests are {"kMsgId": name, "kMsgArgs": {...}} answered with
// {"kResult": 0 or an error, ...}; the service pushes {"kMsgId": "Notification", "kMsgArgs":
// {"kName": name, "kInfo": {...}}} to every connected client. Both ends check the other's
// entitlement, as the kernel and the registry know the peer.
namespace platform::telephony {

constexpr const char* kCallServiceName = "com.zelko.telephony.callservice";
// What a client must hold for the service to answer it.
constexpr const char* kClientEntitlement = "com.zelko.private.telephony.allowed";
// What the service must hold for a client to believe it.
constexpr const char* kServiceEntitlement = "com.zelko.private.telephony.service";
// Texts the service hands out (handles, names, operator, identities) are at most this long;
// longer ones are refused at the service and treated as missing here.
constexpr size_t kMaxTextLength = 128;
// A request that gets no answer in this time has failed: the caller's queue must not hang.
constexpr std::chrono::milliseconds kRequestTimeout{5000};

// Call statuses: 1 active, 2 held, 3 sending, 4 incoming, 5 ending, 6 ended.
enum CallStatus : int64_t {
    kCallStatusActive = 1,
    kCallStatusHeld = 2,
    kCallStatusSending = 3,
    kCallStatusIncoming = 4,
    kCallStatusEnding = 5,
    kCallStatusEnded = 6,
};

struct CallRecord {
    std::string uuid;
    int64_t status = 0;
    bool outgoing = false;
    bool conferenced = false;
    bool connected = false;
    bool invitationSent = false;
    std::string handle;  // empty when the call has none
    std::string displayName;
    bool supportsHolding = true;
    bool supportsGrouping = true;
    bool supportsUngrouping = true;
    bool supportsDTMF = true;

    platform::tavel::Object toObject() const;
    // Null when the record lacks its identifier or a text is over kMaxTextLength.
    static std::optional<CallRecord> fromObject(const platform::tavel::Object& o);
};

// Notification names.
constexpr const char* kCallStatusChanged = "CallStatusChanged";         // {"kUUID"}
constexpr const char* kCallInvitationSent = "CallInvitationSent";       // {"kUUID"}
constexpr const char* kCallConnected = "CallConnected";                 // {"kUUID"}
constexpr const char* kSignalStrengthChanged = "SignalStrength";        // {"kGraded"}
constexpr const char* kTransmitStateChanged = "CellularTransmitState";  // {"kState": "started"|"stopped"}
constexpr const char* kOperatorNameChanged = "OperatorNameChanged";
constexpr const char* kNetworkSelected = "NetworkSelected";
constexpr const char* kNetworkSelectFailed = "NetworkSelectFailed";
constexpr const char* kNetworkReselect = "NetworkReselect";
constexpr const char* kRegistrationStatusChanged = "RegistrationStatusChanged";
constexpr const char* kCallCapabilitiesChanged = "CallCapabilitiesChanged";
// Not from the service: the link (re)connected, and what changed meanwhile was not pushed.
constexpr const char* kLinkUp = "LinkUp";

// One client link to the call service. Notifications go to the handler on the given queue;
// requests block their caller for at most kRequestTimeout.
class CallServiceLink {
  public:
    using NotificationHandler =
        std::function<void(const std::string& name, const platform::tavel::Object& info)>;
    CallServiceLink(std::shared_ptr<platform::queue::Queue> queue, NotificationHandler handler);
    ~CallServiceLink();
    CallServiceLink(const CallServiceLink&) = delete;
    CallServiceLink& operator=(const CallServiceLink&) = delete;

    // The reply when it came from an entitled service with result 0; empty otherwise.
    std::optional<platform::tavel::Object> request(
        const char* name, platform::tavel::Object args = platform::tavel::Object::dictionary());
    // Stops notifications; requests fail from here on.
    void invalidate();

  private:
    // What the connection's handlers reach; it outlives the link while they run.
    struct Shared {
        std::mutex m;
        NotificationHandler handler;
        bool invalidated = false;
        std::shared_ptr<platform::queue::Queue> queue;
        std::shared_ptr<platform::tavel::Connection> connection;
    };
    // The service may start after us or restart: a broken connection is replaced, and a
    // restarted service is greeted again, a moment later and for as long as the link lives.
    static void connect(const std::shared_ptr<Shared>& shared);
    static void sayHello(const std::shared_ptr<Shared>& shared,
                         const std::shared_ptr<platform::tavel::Connection>& c);
    static void retryLater(const std::weak_ptr<Shared>& weak, const platform::tavel::Connection* broken,
                           bool invalid);

    std::shared_ptr<Shared> shared_;
};

// The platform's call centre: the current calls and what can be done with them.
class CallCenter {
  public:
    // `uuid` is empty when the link came up (again): any call may have changed.
    using CallChangedHandler = std::function<void(const std::string& uuid)>;
    CallCenter(std::shared_ptr<platform::queue::Queue> queue, CallChangedHandler handler);
    void invalidate() { link_.invalidate(); }

    // Empty when the service does not answer.
    std::optional<std::vector<CallRecord>> currentCalls();
    std::optional<CallRecord> callWithUUID(const std::string& uuid);
    std::vector<CallRecord> callsWithStatus(int64_t status);
    bool canHoldAndAnswer();
    bool answer(const std::string& uuid, const std::string& sourceIdentifier, int64_t behavior);
    bool disconnect(const std::string& uuid);
    bool disconnectCurrentCallAndActivateHeld();
    bool hold(const std::string& uuid);
    bool unhold(const std::string& uuid);
    bool swap();
    bool group(const std::string& uuid, const std::string& withUuid);
    bool ungroup(const std::string& uuid);
    bool playDTMF(const std::string& uuid, uint8_t key);
    // `providerIdentifier` empty or unknown: the telephony provider.
    bool dial(const std::string& destination, const std::string& audioSource,
              const std::string& providerIdentifier);

  private:
    bool simple(const char* name, platform::tavel::Object args);
    CallServiceLink link_;
};

// The platform's telephony connection: operator, registration, signal and identities.
class CellularConnection {
  public:
    using NotificationHandler = CallServiceLink::NotificationHandler;
    CellularConnection(std::shared_ptr<platform::queue::Queue> queue, NotificationHandler handler);
    void invalidate() { link_.invalidate(); }

    struct Operator {
        std::string name;
        bool manualSelection = false;
    };
    struct Signal {
        int64_t rssi = 0;  // dBm
        int64_t bars = 0;
        int64_t graded = 0;
    };
    std::optional<Operator> operatorStatus();
    // "home", "roaming", "searching", "unregistered".
    std::optional<std::string> registrationStatus();
    std::optional<Signal> signalStrength();
    // The phone number in slot 0 to 3; empty when the slot holds none.
    std::optional<std::string> phoneNumber(int slot);
    std::optional<std::string> subscriberId();
    std::optional<std::string> mobileId();
    // The mobile country code and its ISO country code.
    std::optional<std::pair<std::string, std::string>> countryCode();
    std::optional<bool> transmitStarted();
    // "3Party" when three-party calls are allowed, "none" otherwise.
    std::optional<std::string> conferenceCallType();
    bool setEchoCancellationNoiseReduction(bool on);

  private:
    std::optional<std::string> text(const char* request, const char* key);
    CallServiceLink link_;
};

}  // namespace platform::telephony
