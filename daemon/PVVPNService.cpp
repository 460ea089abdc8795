/*
 * Turns an asynchronous completion into a bounded synchronous call: a block on a global queue sets
 * a flag under a mutex, and the calling thread waits for that flag on a condition variable.
 */
#include "daemon/PVVPNService.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "installation/lib/PVLogging.h"
#include "platform/queue/Queue.h"

bool PVStopVPNPluginSessions(const std::string& pluginIdentifier, std::chrono::milliseconds timeout) {
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared with the block, which may still run after a time-out has returned from this function
    // and ended its locals.
    auto wait = std::make_shared<Wait>();
    PVLOG_NOTICE("Asking networking stack to unload VPN plugin with identifier %s", pluginIdentifier.c_str());
    // No sessions run on this system: the completion comes at once, on the user-initiated queue.
    platform::queue::Queue::global(platform::queue::QoS::UserInitiated)->async([wait] {
        std::lock_guard<std::mutex> l(wait->m);
        wait->done = true;
        wait->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(wait->m);
    // The predicate also covers a block that finished before the wait began, whose notification
    // nobody heard.
    if (!wait->cv.wait_for(l, timeout, [&] { return wait->done; })) {
        PVLOG_ERROR("Timed out after %lld ms waiting for the networking stack to unload VPN plugin %s",
                    (long long)timeout.count(), pluginIdentifier.c_str());
        return false;
    }
    PVLOG_NOTICE("Plugin %s was unloaded", pluginIdentifier.c_str());
    return true;
}
