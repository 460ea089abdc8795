#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/queue/Queue.h"

// The call service's observer: the device's calls as the call service publishes them in
// "/var/run/telephony/Calls.plist" (an array of {"UUID": string, "HasEnded": bool}), with
// the named notification "com.zelko.telephony.calls.changed" after each change.
namespace platform::telephony {

struct Call {
    std::string uuid;
    bool hasEnded = false;
};

class CallObserver {
  public:
    using ChangeHandler = std::function<void(const Call&)>;
    // Changes go to `handler` on `queue`, once per call whose state differs from before.
    CallObserver(std::shared_ptr<platform::queue::Queue> queue, ChangeHandler handler);
    ~CallObserver();
    CallObserver(const CallObserver&) = delete;
    CallObserver& operator=(const CallObserver&) = delete;

    std::vector<Call> calls() const;

    // The call service's side.
    static bool publishCalls(const std::vector<Call>& calls);
    static std::string path();
    static constexpr const char* kChangedNotification = "com.zelko.telephony.calls.changed";

  private:
    struct State;
    std::shared_ptr<State> state_;
    int token_ = -1;
};

}  // namespace platform::telephony
