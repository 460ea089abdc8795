#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/Value.h"

// The daemon's process: checks for a controller, publishes the RPC service, handles the
// termination and user signals, attaches its own session, starts the message services and
// runs the main queue.
int tethradMain(int argc, char** argv);
// Takes the daemon's service name for this process, before anything is set up: a second daemon
// on a root prints why it cannot serve and is refused before it opens any file of the first's.
// False when it is refused (tethradMain claims too, and it is refused there then).
bool claimTethradService();

// The system configuration store session "com.zelko.Kavrix" that the shell publishes the
// power state in. Until the platform offers one, nothing is stored.
struct ConfigurationStore {
    std::function<void(const std::string& key, const platform::Value& value)> setValue;
    std::function<void(const std::string& key)> removeValue;
};
void setConfigurationStore(ConfigurationStore store);

// The kernel driver registry: whether a service of that name exists, and its device-tree
// property "local-mac-address" (searched in the entry and its children). Until the kernel
// driver interface offers it, no service exists.
struct KernelServiceInfo {
    std::optional<std::vector<uint8_t>> localMacAddress;
};
using KernelServiceLookup = std::function<std::optional<KernelServiceInfo>(const std::string& name)>;
void setKernelServiceLookup(KernelServiceLookup lookup);

// Fills the 6 address bytes; true when an address was found.
bool readLocalMacAddress(const char* serviceName, uint8_t address[6]);
// The local-device status callback main registers: publishes the power state, holds the
// "PowerTransaction" keep-alive while powered on, and ends the process on the shut-down state.
void tethradPowerCallback(uint32_t localDevice, uint32_t event, uint32_t result, void* context);
// Writes {"Powered": state == on} under "com.zelko.Harbolt".
void publishPowerState(uint32_t apiPowerState);
