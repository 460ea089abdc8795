#include "Server/managers/SystemMonitor.h"

#include "Server/platform/Replaceable.h"

SystemMonitor* makeDefaultSystemMonitor() {
    return new SystemMonitor();
}

SystemMonitor* SystemMonitor::instance() {
    return Replaceable<SystemMonitor, makeDefaultSystemMonitor>::get();
}

void SystemMonitor::install(SystemMonitor* monitor) {
    Replaceable<SystemMonitor, makeDefaultSystemMonitor>::install(monitor);
}
