#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/machrpc/Routine.h"
#include "platform/queue/Queue.h"

// The classic client API as numbered RPC routines on "com.zelko.server.bluetooth", defined
// once for the client stubs and the server's demultiplexer.
namespace rpc {

constexpr const char* kServiceName = "com.zelko.server.bluetooth";
constexpr uint32_t kBase = 0xFA300;
constexpr uint32_t kRoutineCount = 132;
constexpr uint32_t kMaxMessageSize = 3676;

enum : uint32_t {
    kBTSessionAttach = 0xFA300,
    kBTSessionDetach = 0xFA301,
    kBTLocalDeviceGetDefault = 0xFA302,
    kBTLocalDeviceAddCallbacks = 0xFA303,
    kBTLocalDeviceRemoveCallbacks = 0xFA304,
    kBTLocalDeviceSetModulePower = 0xFA305,
    kBTLocalDeviceGetPowerState = 0xFA306,
    kBTLocalDeviceReset = 0xFA307,
    kBTLocalDeviceGetAirplaneMode = 0xFA308,
    kBTStartHCITraces = 0xFA326,
    kBTStopHCITraces = 0xFA327,
    kBTAccessoryManagerGetLinkKey = 0xFA36E,
    kBTAccessoryManagerGetFirmwareVersions = 0xFA382,
};

// Entitlements of the routine classes that change controller or device state or return
// secrets; a caller without the class's boolean entitlement gets 3.
constexpr const char* kEntitlementPower = "com.zelko.server.bluetooth.power";
constexpr const char* kEntitlementController = "com.zelko.server.bluetooth.controller";
constexpr const char* kEntitlementTestMode = "com.zelko.server.bluetooth.testmode";
constexpr const char* kEntitlementDiscovery = "com.zelko.server.bluetooth.discovery";
constexpr const char* kEntitlementDevices = "com.zelko.server.bluetooth.devices";
constexpr const char* kEntitlementPairing = "com.zelko.server.bluetooth.pairing";
constexpr const char* kEntitlementAccessory = "com.zelko.server.bluetooth.accessory";
constexpr const char* kEntitlementLinkKeys = "com.zelko.server.bluetooth.linkkeys";
constexpr const char* kEntitlementHciLogging = "com.zelko.Harbolt.logging.hci";
// The controller's power statistics and the links' AFH maps.
constexpr const char* kEntitlementDiagnostics = "com.zelko.server.bluetooth.diagnostics";

// The routine's name, and the entitlement it needs (null when none); empty/null outside
// the table.
std::string routineName(uint32_t id);
// The id of the routine of that name; 0 when there is none.
uint32_t routineId(const std::string& name);
const char* routineEntitlement(uint32_t id);

// Without bodies: what a client packs and unpacks.
const platform::machrpc::Subsystem& clientSubsystem();
// With the daemon's bodies behind the access checks.
std::shared_ptr<const platform::machrpc::Subsystem> serverSubsystem();

// The body of a routine that another component serves (local device, devices, discovery,
// pairing, accessories). The access checks run before it; until one is installed the
// routine answers 1.
void setRoutineBody(uint32_t id, platform::machrpc::RoutineBody body);

// The queue on which the routines run and client deaths are handled (the main queue in
// the daemon).
void setRpcQueue(std::shared_ptr<platform::queue::Queue> queue);
std::shared_ptr<platform::queue::Queue> rpcQueue();

// Runs the RPC detach procedure for a session (the routine, and a client's death).
void detachRpcSession(uint32_t sessionHandle);

}  // namespace rpc
