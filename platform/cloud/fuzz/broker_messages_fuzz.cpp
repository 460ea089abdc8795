// The broker's readers of what devices and its configuration hand it: the device-list blob
// (a list it takes must write back byte for byte), the master key blob and the configuration
// text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/cloud/CloudBroker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (auto records = platform::cloud::parseDeviceInfoBlob(data, size)) {
        auto blob = platform::cloud::deviceInfoBlob(*records);
        if (blob.size() != size || !std::equal(blob.begin(), blob.end(), data)) std::abort();
    }
    platform::cloud::isValidMasterKeyBlob(std::vector<uint8_t>(data, data + size));
    std::string error;
    platform::cloud::parseConfig(std::string(reinterpret_cast<const char*>(data), size), &error);
    return 0;
}
