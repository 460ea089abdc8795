#pragma once

#include <optional>
#include <string>

namespace tethradctl {

// The SDP records tethrad keeps for the classic device at `address` ("02:00:5E:00:00:01", any
// case), as text: "record UUID" and under it "  attribute 0xID" with the value's elements, for
// each record. Read from the device's settings below the root (the "SdpCache" tethrad writes
// after a query); nothing when there are none or they cannot be read, with the reason in `why`.
std::optional<std::string> cachedSdpRecordsText(const std::string& address, std::string& why);
// Whether `text` is a device address as cachedSdpRecordsText takes it.
bool isDeviceAddress(const std::string& text);

}  // namespace tethradctl
