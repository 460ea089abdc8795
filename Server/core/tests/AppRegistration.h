#pragma once

#include <cstdint>
#include <string>

#include "Server/core/Session.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/LeSessionEvents.h"

namespace tethrad_test {

// Checks an app in for `events` as a client's registration does (pid 42), on the LE queue where
// the registry lives: its Session, or null where the registry refuses it.
inline Session* registerTestApp(LeSessionEvents& events, uint32_t kind, const std::string& bundle,
                                const std::string& sessionName, const std::string& restore = "",
                                bool identified = true) {
    Session* s = nullptr;
    lowEnergyQueue().sync([&] {
        AppManager::Registration r;
        r.leSession = &events;
        r.pid = 42;
        r.bundleIdentifier = bundle;
        r.sessionName = sessionName;
        r.kind = kind;
        r.restoreIdentifier = restore;
        r.identified = identified;
        int32_t power = -1;
        bool blacklist = false;
        s = AppManager::instance()->registerSession(r, power, blacklist);
    });
    return s;
}

}  // namespace tethrad_test
