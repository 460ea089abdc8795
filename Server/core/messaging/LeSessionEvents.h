#pragma once

#include <cstdint>
#include <string>

#include "Server/core/apps/LeServices.h"
#include "platform/tavel/Object.h"

class TavelGattRequest;
struct GattResult;

// What the application manager and the app records see of an attached LE session: the
// events it forwards to its client and the few facts about the client they need. Called on
// the LE queue only.
class LeSessionEvents {
  public:
    virtual ~LeSessionEvents() = default;

    virtual const std::string& eventSessionName() const = 0;
    virtual int eventAccessLevel() const = 0;
    virtual bool receivesSystemEvents() const = 0;
    virtual bool hasMfgDataScannerPermission() const = 0;
    virtual bool holdsEntitlement(const char* name) const = 0;

    // Sends a message the records built; the arguments may be null.
    virtual void sendEvent(int64_t id, platform::tavel::Object arguments) = 0;

    virtual void connectionCompleted(const LeDeviceId& device, int64_t result) = 0;
    virtual void flushGattRequests(const LeDeviceId& device) = 0;
    virtual void connectionStateUpdated(const LeDeviceId& device, bool connected) = 0;
    virtual void advertisingAddressChanged(const LeDeviceAddress& address) = 0;
    virtual void gattRequestCompleted(const LeDeviceId& device, int64_t result, const GattResult& payload,
                                      TavelGattRequest* request) = 0;
    virtual void powerStateChanged(int32_t powerState) = 0;
    virtual void restrictedStateChanged(bool restricted) = 0;
    virtual void applicationActivity(const std::string& bundleIdentifier, bool active) = 0;
};
