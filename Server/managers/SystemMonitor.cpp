#include "Server/managers/SystemMonitor.h"

#include <atomic>

SystemMonitor* makeDefaultSystemMonitor() {
    return new SystemMonitor();
}

namespace {
std::atomic<SystemMonitor*> g_installed{nullptr};
}

SystemMonitor* SystemMonitor::instance() {
    if (SystemMonitor* m = g_installed.load()) return m;
    static SystemMonitor* fallback = makeDefaultSystemMonitor();
    return fallback;
}

void SystemMonitor::install(SystemMonitor* monitor) {
    g_installed.store(monitor);
}
