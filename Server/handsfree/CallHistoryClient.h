#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Server/core/messaging/TavelServiceConnection.h"
#include "platform/tavel/Object.h"

constexpr const char* kCallHistoryServiceName = "com.zelko.Kavrix.pbap";

// History views.
enum CallHistoryType : uint32_t {
    kCallHistoryTelephonyIncoming = 3,
    kCallHistoryTelephonyOutgoing = 4,
    kCallHistoryTelephonyMissed = 5,
    kCallHistoryTelephonyMissedUnread = 6,
    kCallHistoryTelephony = 7,
    kCallHistoryOutgoing = 8,
};

// One call of the history.
struct RecentCall {
    uint32_t legacyIdentifier = 0;
    std::string callerId;
    std::string status;
    int64_t date = 0;
    std::string label;
    std::string providerIdentifier;

    // From a "GetRecentCall" reply; missing or mistyped keys leave their field empty.
    static RecentCall fromReply(const platform::tavel::Object& reply);
};

// The call-history service must hold this: the redial dials what it answers.
constexpr const char* kCallHistoryServiceEntitlement = "com.zelko.private.telephony.service";

// A short-lived client of the call-history service: one view (type, offset, count), its size
// and its calls. The queries block the caller until the reply or the connection's bounded wait.
class CallHistoryClient {
  public:
    // `type` outside 3 to 8 is a programming error and stops the daemon.
    CallHistoryClient(uint32_t type, uint64_t offset, uint64_t count);
    ~CallHistoryClient();
    CallHistoryClient(const CallHistoryClient&) = delete;
    CallHistoryClient& operator=(const CallHistoryClient&) = delete;

    // 0 when no reply comes.
    uint32_t getSize();
    // Null when no reply comes.
    std::unique_ptr<RecentCall> getRecentCall(uint64_t index);

    static const char* typeText(uint32_t type);

  private:
    // The reply, when an entitled service sent one in time.
    std::optional<platform::tavel::Object> ask(const char* name, platform::tavel::Object arguments);

    // Outlives this object until the connection's cancellation completes.
    std::shared_ptr<TavelServiceConnectionDelegate> delegate_;
    std::unique_ptr<TavelServiceConnection> connection_;
};
