#pragma once

// The kernel driver interface that the driver's management and debug clients speak: services
// matched by name, user-client connections opened on them, and methods called by selector
// number, synchronously or with the completion delivered through a notification port on a run
// loop. Linux has no such kernel services: the built-in interface matches nothing, so both
// clients answer as they do on a system without the driver. Another interface can be
// installed (a driver bridge, or a test's stand-in).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/runloop/RunLoop.h"

typedef int32_t kd_return_t;

inline constexpr kd_return_t KD_SUCCESS = 0;
inline constexpr kd_return_t KERN_FAILURE = 5;
inline constexpr kd_return_t kKDReturnUnsupported = static_cast<kd_return_t>(0xE00002C7u);
inline constexpr kd_return_t kKDReturnNotReady = static_cast<kd_return_t>(0xE00002D8u);
inline constexpr kd_return_t kKDReturnTimeout = static_cast<kd_return_t>(0xE00002D6u);

typedef uintptr_t kd_object_t;  // a service or a connection; 0 is none

// Delivers asynchronous completions on the run loop its source was added to: the kernel side
// (any thread) posts a completion, the loop's thread runs it.
class KDNotificationPort {
  public:
    // Null when the port or its source cannot be created.
    static std::shared_ptr<KDNotificationPort> create();
    ~KDNotificationPort();
    KDNotificationPort(const KDNotificationPort&) = delete;
    KDNotificationPort& operator=(const KDNotificationPort&) = delete;

    // Adds the port's source to the loop; false when it cannot be watched.
    bool addToRunLoop(const std::shared_ptr<platform::runloop::RunLoop>& loop);
    // Takes the source off its loop; completions posted afterwards are dropped.
    void removeFromRunLoop();
    // From any thread.
    void post(std::function<void()> completion);

  private:
    KDNotificationPort(int fd) : fd_(fd) {}
    void drain();

    int fd_;
    std::mutex mutex_;
    std::vector<std::function<void()>> pending_;
    std::shared_ptr<platform::runloop::RunLoop::FdSource> source_;
};

// The completion of an asynchronous method: (result).
typedef std::function<void(kd_return_t)> KDAsyncCompletion;

class KDServiceInterface {
  public:
    virtual ~KDServiceInterface() = default;
    // The service of that name, retained for the caller; 0 when none matches.
    virtual kd_object_t matchService(const char* name) = 0;
    virtual void releaseService(kd_object_t service) = 0;
    virtual kd_return_t openService(kd_object_t service, uint32_t type, kd_object_t* connection) = 0;
    virtual kd_return_t closeConnection(kd_object_t connection) = 0;
    virtual kd_return_t callMethod(kd_object_t connection, uint32_t selector, const uint64_t* scalars,
                                   uint32_t scalarCount, const void* structure, size_t structureSize) = 0;
    // The completion is posted to `port` when the kernel finishes.
    virtual kd_return_t callAsyncMethod(kd_object_t connection, uint32_t selector,
                                        const std::shared_ptr<KDNotificationPort>& port,
                                        KDAsyncCompletion completion, const uint64_t* scalars,
                                        uint32_t scalarCount, const void* structure,
                                        size_t structureSize) = 0;
};

// The installed interface; the built-in one (no services) until another is installed. Null
// restores the built-in one. The caller keeps an installed interface alive.
KDServiceInterface* KD_ServiceInterface();
void KD_SetServiceInterface(KDServiceInterface* services);
