#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Server/core/PeerSlots.h"

class Device;

// What the device routines ask of components above the managers. Each one answers "not there"
// until its component installs it: no device is a Quasp accessory, the HID service is not
// running (1), and no sandbox extension can be issued (an empty token).
struct DeviceRoutinePeers {
    std::function<bool(Device*)> isQuaspDevice;
    std::function<int(Device*, uint32_t, uint32_t)> hidRequest;
    // A token that opens `path` to the calling process; empty when none can be issued.
    std::function<std::string(const std::string& path)> issueSandboxExtension;
    void forEachSlot(const SlotVisitor& visit) const {
        visit("isQuaspDevice", isQuaspDevice != nullptr);
        visit("hidRequest", hidRequest != nullptr);
        visit("issueSandboxExtension", issueSandboxExtension != nullptr);
    }
};
void setDeviceRoutinePeers(DeviceRoutinePeers peers);
DeviceRoutinePeers deviceRoutinePeers();
// Install one peer each, keeping the others.
void setDeviceRoutineHidRequest(std::function<int(Device*, uint32_t, uint32_t)> request);
void setDeviceRoutineQuaspQuery(std::function<bool(Device*)> query);

// The remote-device and service routines of the call service, over the device, connection
// and service managers and the LE device, connection and security managers. The daemon
// installs them once before it starts.
void installDeviceRoutines();
