#include "media/core/SVDUtilities.h"

#include <atomic>
#include <chrono>

#include "media/core/SVDLog.h"
#include "platform/apps/Apps.h"
#include "platform/audio/SystemController.h"
#include "platform/procstate/ProcessStateMonitor.h"
#include "platform/queue/Queue.h"
#include "platform/queue/Semaphore.h"
#include "platform/shell/Shell.h"

void SVDTrace(uint32_t code) {
    platform::log::logDebug(SVDLogGeneral(), "trace 0x%x", code);
}

SVDUtilityTimeouts& SVDUtilityTimeoutsForTesting() {
    static SVDUtilityTimeouts timeouts;
    return timeouts;
}

void SVDLaunchApplication(const std::string& bundleIdentifier, std::function<void(int, pid_t)> completion) {
    SVDTrace(0x2ba5003c);
    platform::apps::launchApplication(bundleIdentifier, platform::queue::Queue::global(),
                                      [completion](int error, pid_t pid) {
                                          if (completion) completion(error, pid);
                                          SVDTrace(0x2ba50040);
                                      });
}

pid_t SVDProcessIDForApplication(const std::string& bundleIdentifier) {
    return platform::apps::processIDForApplication(bundleIdentifier);
}

bool SVDIsApplicationRunning(const std::string& bundleIdentifier) {
    return SVDProcessIDForApplication(bundleIdentifier) > 0;
}

std::optional<std::string> SVDCopyBundleIdentifierForAuditToken(const platform::tavel::AuditToken& token) {
    if (!token || token->bundleIdentifier.empty()) return std::nullopt;
    return token->bundleIdentifier;
}

std::optional<std::string> SVDCopyLocalizedApplicationName(const std::string& bundleIdentifier) {
    auto record = platform::apps::applicationRecord(bundleIdentifier);
    if (!record) return std::nullopt;
    return record->localizedName;
}

uid_t SVDUserIDForProcess(pid_t pid) {
    return platform::apps::effectiveUserID(pid).value_or(0);
}

bool SVDCommandIsIgnorableDuringCall(uint32_t command) {
    switch (command) {
        case 1:
        case 3:
        case 9:
        case 11:
        case 116:
        case 127:
        case 128:
            return false;
        default:
            return true;
    }
}

bool SVDCommandIsTransportCommand(uint32_t command) {
    switch (command) {
        case 0:
        case 1:
        case 4:
        case 5:
        case 8:
        case 9:
        case 10:
        case 11:
            return true;
        default:
            return false;
    }
}

std::optional<std::string> SVDCopyFrontmostApplicationBundleIdentifier() {
    return platform::shell::frontmostApplicationBundleIdentifier();
}

bool SVDSystemServiceIsAvailable() {
    static std::shared_ptr<platform::queue::Queue> queue =
        platform::queue::Queue::createSerial("com.zelko.sonivod.systemServiceAvailability");
    auto answered = std::make_shared<platform::queue::Semaphore>();
    auto result = std::make_shared<std::atomic<bool>>(false);
    queue->async([answered, result] {
        *result = platform::shell::systemApplicationBundleIdentifier().has_value();
        answered->signal();
    });
    if (!answered->wait(SVDUtilityTimeoutsForTesting().systemService)) {
        platform::log::logError(SVDLogGeneral(), "System service availability check timed out.");
        return false;
    }
    return *result;
}

std::optional<std::string> SVDCopySystemApplicationBundleIdentifier() {
    if (!SVDSystemServiceIsAvailable()) return std::nullopt;
    return platform::shell::systemApplicationBundleIdentifier();
}

void SVDWaitForApplicationToRun(const std::string& bundleIdentifier, std::function<void()> completion) {
    platform::queue::Queue::global()->async([bundleIdentifier, completion] {
        auto running = std::make_shared<platform::queue::Semaphore>();
        // States in which an app has a process.
        constexpr uint32_t kStatesWithProcess = 62;
        auto monitor = platform::procstate::Monitor::create(bundleIdentifier, kStatesWithProcess,
                                                            platform::queue::Queue::global());
        auto handler = [running](const std::shared_ptr<platform::procstate::Monitor>&,
                                 const platform::procstate::Info& info) {
            if (info.pid > 0) running->signal();
        };
        monitor->setHandler(handler);
        monitor->requestCurrentInfo(handler);
        if (!running->wait(SVDUtilityTimeoutsForTesting().waitForApplication))
            platform::log::logError(SVDLogGeneral(), "Timed out waiting for %{public}s to run.",
                                    bundleIdentifier.c_str());
        monitor->invalidate();
        if (completion) completion();
    });
}

bool SVDBlessApplicationForPlaybackInitialization(const std::string& bundleIdentifier) {
    platform::Error error;
    if (!platform::audio::SystemController::shared().setAttribute(
            platform::audio::kAllowAppToInitiatePlaybackTemporarilyAttribute, bundleIdentifier, &error)) {
        platform::Value e(error);
        platform::log::logError(SVDLogGeneral(), "Error blessing %s for playback initialization. %@",
                                bundleIdentifier.c_str(), &e);
        return false;
    }
    return true;
}
