#pragma once

// The service through which the service manager offers the HID host (service bit 0x20): it
// tells whether a device is a HID device, caches a HID device's report descriptor and identity
// from its SDP records, unplugs the virtual cable on request and passes the system's idle
// notification and accessory-authentication results to the profile.

#include <cstdint>
#include <vector>

#include "Server/managers/Service.h"
#include "stack/profiles/sdp_dataelem.h"

class HidHostProfile;

class HidService : public Service {
  public:
    static constexpr uint32_t kServiceMask = 0x20;
    static constexpr const char* kVirtualCableUnplugKey = "BT_KEY_HID_VIRTUAL_CABLE_UNPLUG";

    static HidService* instance();

    void updateServiceSupport(Device* device) override;
    void isDeviceClassMatch(Device* device, bool& match);
    // 105 when stopped; 2 for any key but the unplug key, whose result (0 or 1) it returns.
    int setDeviceCustomProperty(Device* device, const char* key, const char* value);
    using Service::setDeviceCustomProperty;
    // The idle notification: the maker's HID devices are suspended; sleep is never held back.
    bool canSystemSleep() override;
    // 0; the device's virtual HID device is made again with the result among its properties.
    int accessoryAuthenticationResult(Device* device, bool authenticated, uint8_t category);

    // 0 when the device's HID info was cached from its SDP records, else 1.
    int parseReportDescriptor(Device* device);
    // The report descriptor in the elements of a HID descriptor list: the text of the first
    // {0x22, text} pair; false when there is none.
    static bool reportDescriptorFromList(const std::vector<OI_DATAELEM>& list,
                                         std::vector<uint8_t>& descriptor);

  private:
    HidService();
    HidHostProfile* profile_;
};

// Adds the HID service to the service manager when the device offers it, and answers the
// accessory-authentication results of the device routines.
void installHidComponent();
