#pragma once

#include <cstdint>

#include "Server/core/Callbacks.h"
#include "Server/core/Session.h"

// The local-device calls the daemon shell and the session routines make. The local device
// component installs its implementation; until it does, a stand-in answers: one local-device
// handle per session, no controller powered, and a power-down that completes at once with
// the shut-down state.
constexpr uint32_t kBTPowerStateOff = 0;
constexpr uint32_t kBTPowerStateOn = 0xFFFFFFFFu;  // -1
constexpr uint32_t kBTPowerStateShutdown = 0xBD15DEADu;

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
};

LocalDeviceApi* localDeviceApi();
void installLocalDeviceApi(LocalDeviceApi* api);

int BTLocalDeviceGetDefault(BTSession session, BTLocalDevice* out);
int BTLocalDeviceAddCallbacks(BTLocalDevice device, const BTLocalDeviceCallbacks* callbacks,
                              BTContext context);
int BTLocalDeviceRemoveCallbacks(BTLocalDevice device, const BTLocalDeviceCallbacks* callbacks);
int BTLocalDevicePowerDown(BTLocalDevice device);
int BTLocalDeviceGetPowerState(BTLocalDevice device, uint32_t* state);
