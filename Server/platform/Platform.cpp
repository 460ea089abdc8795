#include "Server/platform/Platform.h"

Platform* makeDefaultPlatform() {
    return new Platform();
}

namespace {
std::atomic<Platform*> g_installed{nullptr};
}

Platform* Platform::instance() {
    if (Platform* p = g_installed.load()) return p;
    static Platform* fallback = makeDefaultPlatform();
    Platform* expected = nullptr;
    g_installed.compare_exchange_strong(expected, fallback);
    return g_installed.load();
}

void Platform::install(Platform* platform) {
    g_installed.store(platform);
}
