/*
 * Passes an unrecoverable status to the installed handler, or to the platform's restart when none
 * is set.
 */
#include "Server/managers/Restart.h"

#include <mutex>

#include "Server/platform/Fatal.h"

namespace {
std::mutex g_mutex;
std::function<void(OI_STATUS)> g_handler;
}  // namespace

void setRestartHandler(std::function<void(OI_STATUS)> handler) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_handler = std::move(handler);
}

void restartDaemon(OI_STATUS reason) {
    std::function<void(OI_STATUS)> handler;
    {
        // Copied out so that the handler runs without the mutex and may itself call
        // setRestartHandler.
        std::lock_guard<std::mutex> lock(g_mutex);
        handler = g_handler;
    }
    if (handler) {
        handler(reason);
        return;
    }
    restartWithReason(reason);
}
