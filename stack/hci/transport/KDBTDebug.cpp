/*
 * Wraps a kernel service connection in an object that is either fully connected or not handed out.
 * Creation sets up the notification port, then finds and opens the service; the public methods
 * turn their arguments into numbered calls on that connection. One mutex guards the connection,
 * the port and the run loop reference. Destruction closes the connection first and then takes the
 * port down, on the run loop's thread when it is called from another one.
 */
#include "stack/hci/transport/KDBTDebug.h"

#include <cstdlib>
#include <cstring>
#include <future>

#include "platform/log/Log.h"

namespace {

// The format must hold exactly one %s, which takes the method name.
void logMethod(const char* format, const char* method) {
    platform::log::logDefault(nullptr, format, method);
}

// A broken invariant of the object itself: nothing sensible can go on.
[[noreturn]] void stop(const char* what) {
    platform::log::logFault(nullptr, "KDBTDebug::%s", what);
    std::abort();
}

}  // namespace

std::unique_ptr<KDBTDebug> KDBTDebug::create(std::shared_ptr<platform::runloop::RunLoop> runLoop) {
    std::unique_ptr<KDBTDebug> object(new KDBTDebug());
    if (object->init(std::move(runLoop))) return object;
    // No method ran, so no completion can be on its way: the port comes down here, and the
    // caller never waits for a run loop that may not be running yet.
    {
        std::lock_guard<std::mutex> lock(object->mutex_);
        object->clearNotificationPort();
        // With the run loop reference gone, the destructor that runs on return skips its hand-over
        // to the loop and its wait.
        object->fRunLoopRef.reset();
    }
    return nullptr;
}

bool KDBTDebug::init(std::shared_ptr<platform::runloop::RunLoop> runLoop) {
    std::lock_guard<std::mutex> lock(mutex_);
    logMethod("KDBTDebug::%s: \n", "init");
    if (fRunLoopRef) stop("init: called twice");
    if (runLoop) {
        fRunLoopRef = std::move(runLoop);
        // The port is made before the service is looked up, so a failure further down leaves it
        // for create to clear.
        setNotificationPort();
    }
    KDServiceInterface* services = KD_ServiceInterface();
    service_ = services->matchService(KDBTDEBUG_SERVICE_NAME);
    if (!service_) {
        logMethod("KDBTDebug::%s: could not get matching service\n", "init");
        return false;
    }
    kd_return_t ret = services->openService(service_, 0, &connection_);
    // A success code with a zero connection counts as failure too. The service handle stays set,
    // and the destructor releases it.
    if (ret != KD_SUCCESS || !connection_) {
        connection_ = 0;
        platform::log::logDefault(nullptr, "KDBTDebug::%s: could not open service: 0x%x\n", "init",
                                  static_cast<unsigned>(ret));
        return false;
    }
    return true;
}

// Runs under the mutex that init holds. Failure here aborts the process instead of making init
// return false.
void KDBTDebug::setNotificationPort() {
    fNotificationPort = KDNotificationPort::create();
    if (!fNotificationPort) stop("setNotificationPort: no notification port");
    if (!fNotificationPort->addToRunLoop(fRunLoopRef)) stop("setNotificationPort: no run-loop source");
}

void KDBTDebug::clearNotificationPort() {
    if (fNotificationPort) fNotificationPort->removeFromRunLoop();
    fNotificationPort.reset();
}

KDBTDebug::~KDBTDebug() {
    std::promise<void> done;
    std::future<void> group = done.get_future();
    bool wait = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        logMethod("KDBTDebug::%s: \n", "~KDBTDebug");
        KDServiceInterface* services = KD_ServiceInterface();
        if (connection_) services->closeConnection(connection_);
        connection_ = 0;
        if (service_) services->releaseService(service_);
        service_ = 0;
        if (fRunLoopRef) {
            if (fRunLoopRef->isCurrent()) {
                // Waiting for our own loop would never end.
                clearNotificationPort();
                fRunLoopRef.reset();
            } else {
                wait = true;
                // The closure uses this object and a promise on this stack frame; both stay alive
                // because the destructor blocks until the promise is set.
                fRunLoopRef->perform([this, &done] {
                    {
                        std::lock_guard<std::mutex> inner(mutex_);
                        clearNotificationPort();
                        fRunLoopRef.reset();
                    }
                    done.set_value();
                });
            }
        }
    }
    // Waits only after the mutex is released: the closure locks the same mutex, so waiting inside
    // the block would deadlock.
    if (wait) group.wait();
    logMethod("KDBTDebug::%s: --done\n", "~KDBTDebug");
}

kd_return_t KDBTDebug::coreDump(uint64_t size, const char* path, CoreDumpCallback callback, void* context) {
    std::lock_guard<std::mutex> lock(mutex_);
    platform::log::logDefault(nullptr, "KDBTDebug::%s: size %u\n", "coreDump", static_cast<unsigned>(size));
    if (!callback) logMethod("KDBTDebug::%s: no callback\n", "coreDump");
    if (!fNotificationPort) {
        logMethod("KDBTDebug::%s: no async port\n", "coreDump");
        return kKDReturnNotReady;
    }
    uint64_t scalar = size;
    const char* p = path ? path : "";
    // Captures the callback and context by value and not the object, so the completion reads none
    // of its members.
    KDAsyncCompletion completion = [callback, context](kd_return_t result) {
        if (callback) callback(context, result);
    };
    // Method 0. The length counts the terminating zero: "abc" is passed as 4 bytes, and a null
    // path as an empty string of 1 byte.
    return KD_ServiceInterface()->callAsyncMethod(connection_, 0, fNotificationPort, std::move(completion),
                                                  &scalar, 1, p, strlen(p) + 1);
}

kd_return_t KDBTDebug::enableLogging(uint32_t bufferSize, uint32_t numReads) {
    std::lock_guard<std::mutex> lock(mutex_);
    platform::log::logDefault(nullptr, "KDBTDebug::%s: bufferSize %u, numReads %u\n", "enableLogging",
                              bufferSize, numReads);
    // The interface takes 64-bit scalars, so both values are widened, in the order size, then
    // reads.
    uint64_t scalars[2] = {bufferSize, numReads};
    return KD_ServiceInterface()->callMethod(connection_, 1, scalars, 2, nullptr, 0);
}

kd_return_t KDBTDebug::disableLogging() {
    std::lock_guard<std::mutex> lock(mutex_);
    logMethod("KDBTDebug::%s: \n", "disableLogging");
    return KD_ServiceInterface()->callMethod(connection_, 2, nullptr, 0, nullptr, 0);
}

kd_return_t KDBTDebug::dumpLogs(const char* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    logMethod("KDBTDebug::%s: \n", "dumpLogs");
    const char* p = path ? path : "";
    return KD_ServiceInterface()->callMethod(connection_, 3, nullptr, 0, p, strlen(p) + 1);
}
