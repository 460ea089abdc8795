#include "Server/platform/Fatal.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <string>

#include "Server/platform/LogCategories.h"
#include "platform/prefs/Preferences.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/stackwrapper.h"

namespace {

std::mutex g_m;
std::array<std::function<void()>, static_cast<size_t>(StatedumpSlot::Count)> g_dumps;
StackshotReporter g_stackshot;

void dumpDomain(const char* name) {
    using namespace platform::prefs;
    auto* log = logHandle(LogCategory::Core);
    platform::log::logDefault(log, "statedump: ------------------ %s -------------------", name);
    Domain domain(name, User::Current, Host::Current);
    auto values = copyDomain(domain);
    for (const auto& key : copyKeyList(domain)) {
        auto it = values.find(key);
        if (it == values.end()) continue;
        std::string text = it->second.description();
        for (char& c : text)
            if (c == '\n' || c == '\r') c = ' ';
        platform::log::logDefault(log, "statedump: \t%s -> %s", key.c_str(), text.c_str());
    }
}

}  // namespace

void setStatedumpFunction(StatedumpSlot slot, std::function<void()> dump) {
    std::lock_guard<std::mutex> lock(g_m);
    g_dumps[static_cast<size_t>(slot)] = std::move(dump);
}

std::unique_lock<std::recursive_mutex> statedumpLock(std::recursive_mutex& lock, platform::log::Log* log,
                                                     const char* manager) {
    std::unique_lock<std::recursive_mutex> held(lock, std::try_to_lock);
    if (!held.owns_lock()) platform::log::logDefault(log, "statedump: %s busy", manager);
    return held;
}

void setStackshotReporter(StackshotReporter reporter) {
    std::lock_guard<std::mutex> lock(g_m);
    g_stackshot = std::move(reporter);
}

void reportStackshot(const char* reason, uint64_t exceptionCode) {
    StackshotReporter reporter;
    {
        std::lock_guard<std::mutex> lock(g_m);
        reporter = g_stackshot;
    }
    if (reporter) {
        reporter(reason, exceptionCode);
        return;
    }
    platform::log::logFault(logHandle(LogCategory::Core), "Stackshot requested: %s (0x%llx)", reason,
                            static_cast<unsigned long long>(exceptionCode));
}

void statedumpAll(OI_STATUS reason) {
    decltype(g_dumps) dumps;
    {
        std::lock_guard<std::mutex> lock(g_m);
        dumps = g_dumps;
    }
    for (auto& dump : dumps)
        if (dump) dump();
    OI_AssertCapture();
    dumpDomain("com.zelko.Kavrix");
    dumpDomain("com.zelko.Harbolt.debug");
    // The caller may hold the stack lock (a fatal path inside the stack): waiting for it here
    // would never end.
    if (!OI_Stack_IsRunning()) {
        OI_StackDump(reason);  // says the stack is not running; its lock may not exist yet
    } else if (OI_StackTryLock()) {
        OI_StackDump(reason);
        OI_StackUnlock();
    } else {
        platform::log::logDefault(logHandle(LogCategory::Core),
                                  "statedump: host stack busy; its state is left out of this dump");
    }
}

void restartWithReason(OI_STATUS reason) {
    if (OI_IsInternalBuild()) statedumpAll(reason);
    OI_Restart(reason);
    std::abort();  // only reached when a test's terminator returned
}

void abortWithStatedump(bool statedump) {
    if (statedump) {
        statedumpAll(BD_ABORT_FAILURE);
        OI_CaptureFirmwareLogs();
    }
    OI_Fatal_CaptureLogs();
    std::abort();
}
