#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"
#include "platform/tavel/Object.h"
#include "platform/telephony/CallService.h"

// The device's call service on this system: the calls and cellular state that the telephony
// clients see (platform/telephony), the call history they read ("com.zelko.Kavrix.pbap"), and
// "/var/run/telephony/Calls.plist" for the media daemon. Nothing reaches a network: the calls
// are placed, answered and ended by clients and by the control tool (callctl).
namespace callservice {

constexpr const char* kControlServiceName = "com.zelko.telephony.callservice.control";
constexpr const char* kHistoryServiceName = "com.zelko.Kavrix.pbap";

struct HistoryEntry {
    uint32_t legacyIdentifier = 0;
    std::string callerId;
    std::string status;  // "incoming", "outgoing" or "missed"
    int64_t date = 0;    // seconds since 1970
    std::string label;
    std::string providerIdentifier;
};

// The statuses a history view of "Open" lists; empty for an unknown type.
std::optional<std::vector<std::string>> historyStatuses(std::string_view type);

// The state the service serves, apart from its sockets. Every change returns the
// notifications it causes, in order.
class CallState {
  public:
    struct Notification {
        std::string name;
        platform::tavel::Object info = platform::tavel::Object::dictionary();
    };
    using Notifications = std::vector<Notification>;

    explicit CallState(std::string historyPath);

    // A client's request; fills `reply` ("kResult" 0, or 1 with "kError").
    Notifications handleRequest(const std::string& name, const platform::tavel::Object& args,
                                platform::tavel::Object& reply);
    // A control command (words as typed); fills `text` and the result (0 done, 1 refused).
    Notifications control(const std::vector<std::string>& words, std::string& text, int& result);

    const std::vector<platform::telephony::CallRecord>& calls() const { return calls_; }
    std::vector<HistoryEntry> history(std::string_view type) const;

  private:
    platform::telephony::CallRecord* find(const std::string& uuid);
    platform::telephony::CallRecord& add(bool outgoing, int64_t status, const std::string& handle,
                                         const std::string& name);
    void setStatus(platform::telephony::CallRecord& call, int64_t status, Notifications& out);
    void end(const std::string& uuid, Notifications& out);
    void answer(platform::telephony::CallRecord& call, int64_t behavior, Notifications& out);
    void publish() const;
    void loadHistory();
    bool saveHistory();
    std::string listText() const;

    std::string historyPath_;
    std::vector<platform::telephony::CallRecord> calls_;
    // Calls that were answered (or connected, for outgoing ones): history tells them from missed.
    std::map<std::string, bool> connected_;
    std::map<std::string, std::string> providers_;
    std::vector<HistoryEntry> history_;
    // Why the last history write failed, during the control command being handled.
    std::string historyError_;
    uint32_t nextLegacyIdentifier_ = 1;
    bool canHoldAndAnswer_ = true;
    // Cellular state.
    std::string operatorName_ = "Zelko Mobile";
    bool manualSelection_ = false;
    std::string registration_ = "home";
    int64_t rssi_ = -75, bars_ = 3, graded_ = 3;
    std::string numbers_[4] = {"+14085550100", "", "", ""};
    std::string subscriberId_ = "310150123456789", mobileId_ = "356938035643809";
    std::string mcc_ = "310", iso_ = "us";
    bool transmitting_ = false;
    std::string conferenceType_ = "3Party";
    bool ecnr_ = true;
};

// Serves the state on the call service, the history service and the control service.
class Server {
  public:
    explicit Server(std::string historyPath);
    ~Server();
    bool start(std::string* error);
    void stop();

  private:
    void accept(const std::shared_ptr<platform::tavel::Connection>& client, bool history);
    void handle(const std::shared_ptr<platform::tavel::Connection>& from,
                const platform::tavel::Object& message, bool history);
    void broadcast(const CallState::Notifications& notifications);

    std::shared_ptr<platform::queue::Queue> queue_;
    CallState state_;
    std::vector<std::shared_ptr<platform::tavel::Connection>> listeners_;
    // Clients that said hello get the notifications.
    std::map<const platform::tavel::Connection*, std::weak_ptr<platform::tavel::Connection>> subscribers_;
    // Each history client's open view.
    struct View {
        std::string type;
        uint64_t offset = 0, count = 0;
    };
    std::map<const platform::tavel::Connection*, View> views_;
};

}  // namespace callservice
