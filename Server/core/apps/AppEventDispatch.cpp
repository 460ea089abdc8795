// How the application manager routes the LE managers' events to the app records.

#include "Server/core/apps/AppManager.h"

std::vector<Session*> AppManager::registeredSessions() const {
    std::vector<Session*> out;
    for (const auto& [s, r] : sessions_) out.push_back(s);
    return out;
}
