/*
 * Keeps one process-wide set of accessory operations behind a mutex and hands out copies in which
 * each empty slot has a default, so a caller can invoke any of the four without testing it first.
 */
#include "Server/handsfree/HandsfreeAccessories.h"

#include <mutex>

namespace {

std::mutex peersLock;
HandsfreeAccessoryPeers installed;

}  // namespace

void setHandsfreeAccessoryPeers(HandsfreeAccessoryPeers peers) {
    std::lock_guard<std::mutex> lock(peersLock);
    installed = std::move(peers);
}

HandsfreeAccessoryPeers handsfreeAccessoryPeers() {
    HandsfreeAccessoryPeers p;
    {
        // The lock covers the copy alone: defaults go into `p`, so `installed` keeps its empty
        // slots, and the operations run later without the lock.
        std::lock_guard<std::mutex> lock(peersLock);
        p = installed;
    }
    if (!p.isAccessory) p.isAccessory = [](Device*) { return false; };
    if (!p.registerAccessory) p.registerAccessory = [](Device*) { return 600; };
    if (!p.batteryLevelChanged) p.batteryLevelChanged = [](Device*) { return kAccessoryNoListeners; };
    if (!p.unplugDevice) p.unplugDevice = [](Device*) { return 600; };
    return p;
}
