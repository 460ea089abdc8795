#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"

// The service manager's side of a daemon: check-in of its service names, keep-alive
// transactions, deferred one-shot activities and event streams of notifications.
// On-demand start itself is systemd's socket activation (packaging/systemd/).
namespace platform::launch {

// ---- check-in ------------------------------------------------------------------------

// The listener of `serviceName`: the socket the service manager passed (LISTEN_FDS and
// LISTEN_FDNAMES) when there is one, otherwise a socket bound here. Not resumed.
std::shared_ptr<platform::tavel::Connection> checkIn(std::string_view serviceName,
                                                     platform::tavel::QueueRef queue = nullptr,
                                                     std::string* error = nullptr);
// The same as a bare listening socket, for transports of their own; -1 with `error`.
int checkInSocket(std::string_view serviceName, std::string* error = nullptr);
// Takes the listener of `serviceName` now and holds it for the process's later checkIn() or
// checkInSocket() of the name. A daemon claims its name first thing, so that a second one on
// the same root is refused before it touches anything of the first's. False with `error`
// (e.g. "... is already served").
bool claim(std::string_view serviceName, std::string* error = nullptr);

// ---- keep-alive transactions ---------------------------------------------------------

// While any transaction is open the process is busy; see exitWhenIdle().
class Transaction {
  public:
    static std::shared_ptr<Transaction> begin(std::string name);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Ends it (once; destruction ends it too).
    void end();
    const std::string& name() const { return name_; }

  private:
    explicit Transaction(std::string name) : name_(std::move(name)) {}
    std::string name_;
    bool open_ = true;
};
size_t openTransactionCount();
// Opts in to idle exit: once no transaction has been open for `idleTime`, the process ends
// with status 0 (as the service manager would stop an idle on-demand daemon).
void exitWhenIdle(std::chrono::milliseconds idleTime);

// ---- deferred activities -------------------------------------------------------------

struct ActivityCriteria {
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds gracePeriod{std::chrono::minutes(1)};  // accepted; runs at `delay`
    platform::queue::QoS priority = platform::queue::QoS::Utility;
};
// Runs `handler` once, `delay` from now, on the global queue of the priority. Registering
// an identifier again replaces the earlier activity.
void registerActivity(const std::string& identifier, const ActivityCriteria& criteria,
                      std::function<void()> handler);
// False when no such activity is waiting (it ran or was never registered).
bool unregisterActivity(const std::string& identifier);
bool isActivityRegistered(const std::string& identifier);

// ---- event streams -------------------------------------------------------------------

// Named notifications: each event is {kEventNameKey: name, kEventStateKey: uint64 state}.
constexpr const char* kNotificationStream = "com.zelko.pellard.matching";
// Distributed notifications: {kEventNameKey: name, kEventUserInfoKey: dictionary}.
constexpr const char* kDistributedNotificationStream = "com.zelko.distributed.matching";
constexpr const char* kEventNameKey = "EventName";
constexpr const char* kEventStateKey = "State";
constexpr const char* kEventUserInfoKey = "UserInfo";

using StreamHandler = std::function<void(const platform::tavel::Object& event)>;
// Delivers the stream's events to `handler` on `queue` (replacing an earlier handler).
// False for an unknown stream.
bool setStreamHandler(std::string_view stream, std::shared_ptr<platform::queue::Queue> queue,
                      StreamHandler handler);
// Adds a name the stream matches (what the program's service configuration lists). Events
// of names posted while no handler is set are dropped.
bool addStreamMatch(std::string_view stream, std::string_view name);
// Drops every handler and match (tests).
void resetStreams();

}  // namespace platform::launch
