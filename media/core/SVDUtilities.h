#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/queue/Queue.h"
#include "platform/tavel/PeerIdentity.h"

// Runs `body` synchronously on a serial queue (inline when already on it) and hands back its
// result: the reads and writes of the now-playing tree's objects.
template <class F>
auto SVDSyncOnQueue(const std::shared_ptr<platform::queue::Queue>& queue, F&& body) {
    using R = decltype(body());
    if constexpr (std::is_void_v<R>) {
        queue->sync(body);
    } else {
        std::optional<R> result;
        queue->sync([&] { result.emplace(body()); });
        return std::move(*result);
    }
}

// Trace points of the system tracing facility (written to the log at debug level).
void SVDTrace(uint32_t code);

// ---- apps and processes ----------------------------------------------------------------
// completion(error, pid): 0 and the app's pid, or an errno value.
void SVDLaunchApplication(const std::string& bundleIdentifier, std::function<void(int, pid_t)> completion);
// 0 when the app does not run. Answered from the process table at once, so it never waits.
pid_t SVDProcessIDForApplication(const std::string& bundleIdentifier);
bool SVDIsApplicationRunning(const std::string& bundleIdentifier);
// Completes once the app has a process, or after 20 s.
void SVDWaitForApplicationToRun(const std::string& bundleIdentifier, std::function<void()> completion);
bool SVDSystemServiceIsAvailable();
std::optional<std::string> SVDCopySystemApplicationBundleIdentifier();
std::optional<std::string> SVDCopyFrontmostApplicationBundleIdentifier();
std::optional<std::string> SVDCopyBundleIdentifierForAuditToken(const platform::tavel::AuditToken& token);
std::optional<std::string> SVDCopyLocalizedApplicationName(const std::string& bundleIdentifier);
// 0 when the process cannot be read.
uid_t SVDUserIDForProcess(pid_t pid);
bool SVDBlessApplicationForPlaybackInitialization(const std::string& bundleIdentifier);

// ---- command classes for the phone-call rule ----------------------------------------------
bool SVDCommandIsIgnorableDuringCall(uint32_t command);
bool SVDCommandIsTransportCommand(uint32_t command);

// Wait bounds (shortened by tests).
struct SVDUtilityTimeouts {
    std::chrono::milliseconds waitForApplication{20000};
    std::chrono::milliseconds systemService{5000};
};
SVDUtilityTimeouts& SVDUtilityTimeoutsForTesting();
