#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "stack/runtime/status.h"

namespace platform::log {
class Log;
}

// How the daemon gives up, and the state dump of every manager that precedes it.

// The managers' dumps, in the order the state dump writes them. Each manager's component
// installs its function when it is built; an empty slot is skipped.
enum class StatedumpSlot {
    LocalDevice,
    PowerManager,
    ServiceManager,
    SessionManager,
    SecurityManager,
    KeyStore,
    ConnectionManager,
    DeviceManager,
    LinkManager,
    HXLPProfile,
    PairingManager,
    QuaspPairingManager,
    ScalablePipes,
    LeL2capChannelManager,
    ApplicationManager,
    AppInteraction,
    GattServer,
    GattGateway,
    LeBroadcaster,
    LeConnectionManager,
    LeObserver,
    LeSecurityManager,
    LeDeviceManager,
    Count
};
// A manager's dump must not wait on the host stack's lock: the dump can be asked for by a
// thread that holds it.
void setStatedumpFunction(StatedumpSlot slot, std::function<void()> dump);
// A dump's hold on its manager's lock: taken at once or not at all (the dump then logs that
// the manager was busy), since a holder of that lock may be waiting for the stack lock.
std::unique_lock<std::recursive_mutex> statedumpLock(std::recursive_mutex& lock, platform::log::Log* log,
                                                     const char* manager);

// The platform's crash report with a stackshot (reason text, exception code). Linux has
// none; the default writes a fault line.
using StackshotReporter = std::function<void(const char* reason, uint64_t exceptionCode)>;
void setStackshotReporter(StackshotReporter reporter);
void reportStackshot(const char* reason, uint64_t exceptionCode);

// The managers, the controller capture, the daemon's preference domains and the host stack,
// all to the system log. The host stack's part is taken only when its lock is free at once;
// otherwise the dump says it was left out.
void statedumpAll(OI_STATUS reason);
// Ends the daemon so that the service manager starts it again.
[[noreturn]] void restartWithReason(OI_STATUS reason);
// Ends the daemon with a crash, after a state dump when `statedump` is set.
[[noreturn]] void abortWithStatedump(bool statedump);
