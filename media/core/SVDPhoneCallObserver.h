#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/telephony/CallObserver.h"

class SVDPhoneCallObserverDelegate {
  public:
    virtual ~SVDPhoneCallObserverDelegate() = default;
    virtual void phoneCallObserverCallDidChange(const std::string& callUUID) = 0;
};

// The device's phone calls, for the remote-control server's phone-call rule.
class SVDPhoneCallObserver {
  public:
    SVDPhoneCallObserver();
    void setDelegate(std::weak_ptr<SVDPhoneCallObserverDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    // completion(count of calls that have not ended), called at once.
    void numberOfActivePhoneCalls(const std::function<void(size_t)>& completion) const;

  private:
    std::weak_ptr<SVDPhoneCallObserverDelegate> delegate_;
    std::unique_ptr<platform::telephony::CallObserver> callObserver_;
};
