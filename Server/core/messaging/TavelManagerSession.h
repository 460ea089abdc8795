#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Server/core/messaging/TavelSession.h"
#include "platform/tavel/Object.h"

class Session;

// The state a client of the LE attribute and pipe services sees (message 4).
enum TavelManagerState : int32_t {
    kTavelManagerStateNone = 0,
    kTavelManagerStateResetting = 1,
    kTavelManagerStateUnsupported = 2,  // final
    kTavelManagerStateUnauthorized = 3,
    kTavelManagerStateOff = 4,
    kTavelManagerStateOn = 5,
    kTavelManagerStateRestricted = 10,
};
const char* tavelManagerStateName(int32_t state);

// A message-service session bound, after check-in, to a manager-side Session: it gates
// incoming messages by the state the client was told, and sends the daemon's messages.
class TavelManagerSession : public TavelSession {
  public:
    using Handler = std::function<void(const platform::tavel::Object& message)>;
    using TavelSession::TavelSession;

    Session* boundSession() const { return session_.load(); }
    int32_t state() const { return state_.load(); }

    // Sends {"kRKMsgId": id, "kRKMsgArgs": arguments (when not null)}.
    void sendMessage(int64_t id, const platform::tavel::Object& arguments);
    // The request's own arguments come back under `id` with "kRKMsgArgResult" added; nothing
    // is sent when the request had none.
    void sendReply(int64_t id, const platform::tavel::Object& request, int64_t result);
    void setState(int32_t state);

  protected:
    void handleMessage(const platform::tavel::Object& message) override;
    virtual Handler handlerForMessage(uint16_t id) = 0;
    virtual bool allowedWhenOff(int64_t id) const = 0;
    virtual bool allowedInAnyState(int64_t id) const = 0;
    virtual const char* messageName(uint16_t id) const = 0;
    // Messages sent quietly (debug level) because they come in floods.
    virtual bool isFrequentMessage(int64_t) const { return false; }
    void bindSession(Session* session) { session_.store(session); }

  private:
    std::atomic<Session*> session_{nullptr};
    std::atomic<int32_t> state_{kTavelManagerStateNone};
};
