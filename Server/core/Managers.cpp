/*
 * Keeps the hooks through which components plug into start-up and the wireless charging query, all
 * behind one mutex. Setters replace a hook; the run functions copy it under the lock and call the
 * copy outside it, so a hook may use these functions itself.
 */
#include "Server/core/Managers.h"

#include <array>
#include <mutex>

namespace {
std::mutex g_m;
// Indexed by slot, so a slot passed in must be below Count.
std::array<ManagerHooks, static_cast<size_t>(ManagerSlot::Count)> g_hooks;
std::function<int()> g_readRootKeys;
std::function<bool()> g_wirelessCharging;
}  // namespace

void setManagerHooks(ManagerSlot slot, ManagerHooks hooks) {
    std::lock_guard<std::mutex> lock(g_m);
    g_hooks[static_cast<size_t>(slot)] = std::move(hooks);
}

ManagerHooks managerHooks(ManagerSlot slot) {
    std::lock_guard<std::mutex> lock(g_m);
    return g_hooks[static_cast<size_t>(slot)];
}

void setReadRootKeysHook(std::function<int()> hook) {
    std::lock_guard<std::mutex> lock(g_m);
    g_readRootKeys = std::move(hook);
}

int runReadRootKeys() {
    std::function<int()> hook;
    {
        std::lock_guard<std::mutex> lock(g_m);
        hook = g_readRootKeys;
    }
    return hook ? hook() : 0;
}

void setWirelessChargingQuery(std::function<bool()> query) {
    std::lock_guard<std::mutex> lock(g_m);
    g_wirelessCharging = std::move(query);
}

bool hasWirelessChargingQuery() {
    std::lock_guard<std::mutex> lock(g_m);
    return static_cast<bool>(g_wirelessCharging);
}

bool isWirelessCharging() {
    std::function<bool()> query;
    {
        std::lock_guard<std::mutex> lock(g_m);
        query = g_wirelessCharging;
    }
    // An unset query answers false, the same as a query that says no; hasWirelessChargingQuery
    // tells them apart.
    return query && query();
}
