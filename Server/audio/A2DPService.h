#pragma once

// The service through which the service manager offers A2DP (service bit 16): it owns the one
// A2DP source profile, tells how likely a device is to be an audio sink, and carries the debug
// control that sets the controller's AFH channel classification.

#include <cstdint>
#include <string>

#include "Server/managers/Service.h"

class A2DPProfile;

class A2DPService : public Service {
  public:
    static constexpr uint32_t kServiceMask = 16;
    static constexpr const char* kAfhMapKey = "BT_KEY_HANDSFREE_SET_AFH_MAP";

    static A2DPService* instance();

    void updateServiceSupport(Device* device) override;
    void isDeviceClassMatch(Device* device, bool& match);
    // Text keys: 0 done (or not this service's key), 1 refused. The AFH key also needs the
    // caller to hold the controller entitlement, since it rewrites the map of the whole radio.
    int setDeviceCustomProperty(Device* device, const char* key, const char* value, bool controllerEntitled);
    using Service::setDeviceCustomProperty;  // the numeric form stays the base's

    // The class-of-device rule: Rendering and Audio service classes, and an audio/video
    // device, a wearable computer, or a wrist watch or other wearable of minor class 1, 3-5.
    static bool isSinkClassOfDevice(uint32_t classOfDevice);
    // Up to 10 ':'-separated decimal fields of 0..255 into the 10-byte map; false (the map
    // untouched) for any other text or a map that marks channel 79, which does not exist.
    static bool parseAfhMap(const std::string& text, uint8_t map[10]);

  private:
    A2DPService();
    // The support evidence a device has: SDP records, else the EIR, else nothing.
    bool sinkRecordOrEir(Device* device, bool& fromSdp, bool& fromEir);

    A2DPProfile* profile_;
};

// Adds the A2DP service to the service manager (the run's service set holds bit 16).
void installA2DPComponent();
