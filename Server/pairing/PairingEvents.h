#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Server/core/ListenerList.h"

class Device;

// What the classic pairing manager tells its listeners, and its paired devices. The lists
// live here so that listeners can register before that manager runs; it notifies a copy of
// the list on each pairing result and unpairing.
class PairingEventListener {
  public:
    virtual ~PairingEventListener() = default;
    virtual void pairingStarted(Device* /*device*/, bool /*incoming*/) {}
    // Logged by the pairing manager as "Sending 'pairing complete' event for device ...".
    virtual void pairingComplete(Device* device, int32_t result) = 0;
    virtual void deviceUnpaired(Device* device, int32_t result) = 0;
};

ListenerList<PairingEventListener>& pairingEventListeners();

// The paired classic devices, in the pairing manager's order; none until it answers.
using PairedDevicesQuery = std::function<std::vector<Device*>()>;
void setPairedDevicesQuery(PairedDevicesQuery query);
std::vector<Device*> pairedClassicDevices();
