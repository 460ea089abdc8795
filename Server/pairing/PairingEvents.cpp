#include "Server/pairing/PairingEvents.h"

#include <mutex>

namespace {

std::mutex g_lock;
PairedDevicesQuery g_query;

}  // namespace

ListenerList<PairingEventListener>& pairingEventListeners() {
    static ListenerList<PairingEventListener>* list = new ListenerList<PairingEventListener>();
    return *list;
}

void setPairedDevicesQuery(PairedDevicesQuery query) {
    std::lock_guard<std::mutex> l(g_lock);
    g_query = std::move(query);
}

std::vector<Device*> pairedClassicDevices() {
    PairedDevicesQuery query;
    {
        std::lock_guard<std::mutex> l(g_lock);
        query = g_query;
    }
    return query ? query() : std::vector<Device*>{};
}
