#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Server/core/messaging/TavelHandlingWatchdog.h"
#include "platform/log/RepeatQuota.h"
#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"

enum TavelAccessLevel : int32_t {
    kTavelAccessLevelDefault = 0,
    kTavelAccessLevelSystem = 1,
    kTavelAccessLevelInternal = 2,
};

// Base of the session objects of the three message services: one per accepted connection,
// deleted when the connection goes away. Who the peer is (process, signing and bundle
// identifiers, entitlements) comes only from the connection, never from its messages.
class TavelSession {
  public:
    TavelSession(uint64_t sessionNumber, std::shared_ptr<platform::tavel::Connection> connection,
                 std::shared_ptr<platform::queue::Queue> clientQueue);
    virtual ~TavelSession();
    TavelSession(const TavelSession&) = delete;
    TavelSession& operator=(const TavelSession&) = delete;

    uint64_t sessionNumber() const { return sessionNumber_; }
    pid_t pid() const { return pid_; }
    TavelAccessLevel accessLevel() const { return accessLevel_; }
    const std::string& sessionName() const { return sessionName_; }
    const platform::tavel::PeerIdentity& peer() const { return *peer_; }
    std::shared_ptr<platform::tavel::Connection> connection() const { return connection_; }
    const std::shared_ptr<platform::queue::Queue>& clientQueue() const { return clientQueue_; }
    bool hasEntitlement(const char* name) const;
    // Whether to log the connection's latest unknown or refused message: its first few are, then
    // a line with their count each time it doubles, so that a flood costs a few lines in all.
    bool logsUnwantedMessage();

    // Runs on the client queue.
    void handleEvent(const platform::tavel::Object& event);

  protected:
    virtual void handleMessage(const platform::tavel::Object& message) = 0;
    // onCheckOut: the client asked to check out; false when the connection became invalid.
    virtual void connectionClosed(bool onCheckOut) = 0;
    void setSessionName(std::string name) { sessionName_ = std::move(name); }

  private:
    uint64_t sessionNumber_;
    std::shared_ptr<platform::tavel::Connection> connection_;
    std::shared_ptr<platform::queue::Queue> clientQueue_;
    std::unique_ptr<TavelHandlingWatchdog> watchdog_;
    pid_t pid_;
    std::shared_ptr<const platform::tavel::PeerIdentity> peer_;
    std::string sessionName_;
    TavelAccessLevel accessLevel_;
    platform::log::RepeatQuota unwantedMessages_;
};

// A session of a service whose session class is not built yet: every message is unknown.
class TavelUnservedSession : public TavelSession {
  public:
    using TavelSession::TavelSession;

  protected:
    void handleMessage(const platform::tavel::Object& message) override;
    void connectionClosed(bool) override {}
};

// Results of a message no handler takes: its id is unknown, or it has no integer id.
constexpr int64_t kTavelResultUnknownMessage = 102;  // the stack's "not implemented"
constexpr int64_t kTavelResultBadArgument = 3;

// The shared dispatch convention for a message without a handler: the id, as received, is
// logged; a sender that waits for a reply gets one at once with "kRKMsgArgResult" set to
// kTavelResultUnknownMessage (or kTavelResultBadArgument when the id is missing or not an
// integer). One-way messages get nothing.
// `from`, when given, is the connection's session: its quota decides whether the log gets a line.
void logUnhandledTavelMessage(const platform::tavel::Object& message);
void answerUnhandledTavelMessage(const platform::tavel::Object& message, TavelSession* from = nullptr);
