#include "Server/platform/Chipset.h"

#include <atomic>

Chipset* makeDefaultChipset() {
    return new Chipset();
}

namespace {
std::atomic<Chipset*> g_installed{nullptr};
}

Chipset* Chipset::instance() {
    if (Chipset* c = g_installed.load()) return c;
    static Chipset* fallback = makeDefaultChipset();
    return fallback;
}

void Chipset::install(Chipset* chipset) {
    g_installed.store(chipset);
}
