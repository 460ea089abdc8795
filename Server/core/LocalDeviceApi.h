#pragma once

#include <cstdint>
#include <functional>

#include "Server/core/Callbacks.h"
#include "Server/core/Session.h"

// The local-device calls the daemon shell and the session routines make. The local device
// component installs its implementation; until it does, a stand-in answers: one local-device
// handle per session, the power state of the power manager (through the power hooks), a
// power-down that asks it to shut down, and event 0 to every registration when the power
// state changes. Without power hooks nothing is powered and a power-down completes at once
// with the shut-down state.
constexpr uint32_t kBTPowerStateOff = 0;
constexpr uint32_t kBTPowerStateOn = 0xFFFFFFFFu;  // -1
constexpr uint32_t kBTPowerStateBusy = 0xCAFEBABEu;
constexpr uint32_t kBTPowerStateInitFailed = 0xDEADBEEFu;
constexpr uint32_t kBTPowerStateShutdown = 0xBD15DEADu;

// The API value of a power manager state (0 off, 1 on, 2 busy, 3 init failed, 4 shut down);
// false for any other value.
bool apiPowerStateFor(int powerManagerState, uint32_t& out);

// How the local device reaches the power manager; installed by the power manager's component.
struct LocalDevicePowerHooks {
    std::function<int()> powerState;       // the power manager's state
    std::function<int()> requestShutdown;  // daemon termination
};
void setLocalDevicePowerHooks(LocalDevicePowerHooks hooks);

struct BTLocalDeviceCallbacks {
    BTCallback statusCallback = 0;
    BTCallback leTestStoppedCallback = 0;
    BTCallback afhMapCallback = 0;
};

class LocalDeviceApi {
  public:
    virtual ~LocalDeviceApi() = default;
    virtual int getDefault(BTSession session, BTLocalDevice* out) = 0;
    virtual int addCallbacks(BTLocalDevice device, const BTLocalDeviceCallbacks& callbacks,
                             BTContext context) = 0;
    virtual int removeCallbacks(BTLocalDevice device, const BTLocalDeviceCallbacks& callbacks) = 0;
    virtual int powerDown(BTLocalDevice device) = 0;
    virtual int getPowerState(BTLocalDevice device, uint32_t* state) = 0;
    // Whether the handle is a session's local-device handle.
    virtual bool isLocalDevice(BTLocalDevice device) = 0;
    // The power state changed: every registration's status callback gets event 0.
    virtual void powerStateChanged() {}
};

LocalDeviceApi* localDeviceApi();
void installLocalDeviceApi(LocalDeviceApi* api);

int BTLocalDeviceGetDefault(BTSession session, BTLocalDevice* out);
int BTLocalDeviceAddCallbacks(BTLocalDevice device, const BTLocalDeviceCallbacks* callbacks,
                              BTContext context);
int BTLocalDeviceRemoveCallbacks(BTLocalDevice device, const BTLocalDeviceCallbacks* callbacks);
int BTLocalDevicePowerDown(BTLocalDevice device);
int BTLocalDeviceGetPowerState(BTLocalDevice device, uint32_t* state);
