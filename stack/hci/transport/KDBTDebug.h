#pragma once

// Client of the controller driver's debug service "BTDebug": the driver's log collection and
// controller core dumps. Every method holds the object's mutex and returns the kernel
// interface's code; a core dump's completion arrives on the run loop given at creation.

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/runloop/RunLoop.h"
#include "stack/hci/transport/kd_service.h"

#define KDBTDEBUG_SERVICE_NAME "BTDebug"

class KDBTDebug {
  public:
    typedef void (*CoreDumpCallback)(void* context, kd_return_t result);

    // A connected client, or null (nothing left open) when the service cannot be reached.
    // Without a run loop the object cannot take core dumps.
    static std::unique_ptr<KDBTDebug> create(std::shared_ptr<platform::runloop::RunLoop> runLoop);

    // Closes the connection and tears the notification port down on its run loop, waiting for
    // that. On the run loop's own thread the teardown is done in place.
    ~KDBTDebug();
    KDBTDebug(const KDBTDebug&) = delete;
    KDBTDebug& operator=(const KDBTDebug&) = delete;

    // kKDReturnNotReady without a run loop.
    kd_return_t coreDump(uint64_t size, const char* path, CoreDumpCallback callback, void* context);
    kd_return_t enableLogging(uint32_t bufferSize, uint32_t numReads);
    kd_return_t disableLogging();
    kd_return_t dumpLogs(const char* path);

  private:
    KDBTDebug() = default;
    bool init(std::shared_ptr<platform::runloop::RunLoop> runLoop);
    void setNotificationPort();
    void clearNotificationPort();

    std::mutex mutex_;
    kd_object_t service_ = 0;
    kd_object_t connection_ = 0;
    std::shared_ptr<platform::runloop::RunLoop> fRunLoopRef;
    // The port holds its run-loop source and takes it off the loop when cleared.
    std::shared_ptr<KDNotificationPort> fNotificationPort;
};
