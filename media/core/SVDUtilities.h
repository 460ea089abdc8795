#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/tavel/PeerIdentity.h"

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
