#pragma once

#include <functional>
#include <memory>
#include <mutex>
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
    ~SVDPhoneCallObserver();
    void setDelegate(std::weak_ptr<SVDPhoneCallObserverDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    // completion(count of calls that have not ended), called at once.
    void numberOfActivePhoneCalls(const std::function<void(size_t)>& completion) const;
    // The count itself; the calls file is read again only once its identity has changed.
    size_t activePhoneCalls() const;

  private:
    std::weak_ptr<SVDPhoneCallObserverDelegate> delegate_;
    std::unique_ptr<platform::telephony::CallObserver> callObserver_;
    struct ActiveCallsCache;
    mutable std::mutex cacheLock_;
    std::unique_ptr<ActiveCallsCache> cache_;
};
