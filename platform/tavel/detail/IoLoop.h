#pragma once

#include <cstdint>
#include <memory>

namespace platform::tavel::detail {

class IoHandler {
  public:
    virtual ~IoHandler() = default;
    virtual void onIoEvent(uint32_t events) = 0;
};

// One thread per process waits on every socket of the messaging layer (epoll) and hands
// readiness to the socket's owner. Handlers are held weakly: a gone owner is skipped.
class IoLoop {
  public:
    static IoLoop& instance();
    // Returns the registration token, or 0 (with errno) when `fd` cannot be watched.
    uint64_t add(int fd, uint32_t events, std::weak_ptr<IoHandler> handler);
    void modify(uint64_t token, int fd, uint32_t events);
    // Must be called before `fd` is closed.
    void remove(uint64_t token, int fd);

  private:
    IoLoop();
    bool startLocked();
    void run();
    struct Impl;
    Impl* impl_;
};

}  // namespace platform::tavel::detail
