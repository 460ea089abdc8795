#include "stack/hci/transport/kd_service.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <utility>

std::shared_ptr<KDNotificationPort> KDNotificationPort::create() {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    return std::shared_ptr<KDNotificationPort>(new KDNotificationPort(fd));
}

KDNotificationPort::~KDNotificationPort() {
    removeFromRunLoop();
    close(fd_);
}

bool KDNotificationPort::addToRunLoop(const std::shared_ptr<platform::runloop::RunLoop>& loop) {
    // The port removes its source before it goes, so the callback never outlives it.
    auto source = loop->addFd(fd_, platform::runloop::RunLoop::kReadable, [this](std::uint32_t) { drain(); });
    if (!source) return false;
    std::shared_ptr<platform::runloop::RunLoop::FdSource> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::exchange(source_, std::move(source));
    }
    if (previous) previous->remove();
    return true;
}

void KDNotificationPort::removeFromRunLoop() {
    std::shared_ptr<platform::runloop::RunLoop::FdSource> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        source = std::move(source_);
        pending_.clear();
    }
    if (source) source->remove();
}

void KDNotificationPort::post(std::function<void()> completion) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!source_) return;
        pending_.push_back(std::move(completion));
    }
    uint64_t one = 1;
    ssize_t n = write(fd_, &one, sizeof(one));
    (void)n;  // a full counter still wakes the loop
}

void KDNotificationPort::drain() {
    uint64_t count = 0;
    ssize_t n = read(fd_, &count, sizeof(count));
    (void)n;
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work.swap(pending_);
    }
    for (auto& w : work) w();
}

namespace {

// What Linux offers: no kernel services of the controller's driver.
class NoKernelServices : public KDServiceInterface {
  public:
    kd_object_t matchService(const char*) override { return 0; }
    void releaseService(kd_object_t) override {}
    kd_return_t openService(kd_object_t, uint32_t, kd_object_t*) override { return KERN_FAILURE; }
    kd_return_t closeConnection(kd_object_t) override { return KERN_FAILURE; }
    kd_return_t callMethod(kd_object_t, uint32_t, const uint64_t*, uint32_t, const void*, size_t) override {
        return KERN_FAILURE;
    }
    kd_return_t callAsyncMethod(kd_object_t, uint32_t, const std::shared_ptr<KDNotificationPort>&,
                                KDAsyncCompletion, const uint64_t*, uint32_t, const void*, size_t) override {
        return KERN_FAILURE;
    }
};

NoKernelServices g_none;
std::atomic<KDServiceInterface*> g_services{&g_none};

}  // namespace

KDServiceInterface* KD_ServiceInterface() {
    return g_services.load();
}

void KD_SetServiceInterface(KDServiceInterface* services) {
    g_services.store(services ? services : &g_none);
}
