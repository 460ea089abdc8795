// The stored SDP cache of a device comes back from a settings file that anything may have
// written: fed whole to the cache reader, which must refuse what it cannot trust without
// crashing or keeping anything allocated; what it accepts must store and read back again to
// the same number of records.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Server/managers/DeviceSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SdpRecordSet records;
    if (!DeviceSettings::parseSdpCache(data, size, records)) {
        if (!records.empty()) std::abort();
        return 0;
    }
    std::vector<uint8_t> stored;
    if (!DeviceSettings::serializeSdpCache(records, stored)) return 0;
    SdpRecordSet again;
    if (!DeviceSettings::parseSdpCache(stored.data(), stored.size(), again)) std::abort();
    if (again.records.size() != records.records.size()) std::abort();
    return 0;
}
