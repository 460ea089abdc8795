// Advertising data from any advertiser nearby, parsed into a discovered-device record. The
// input is copied into a buffer of its own size, so a read past the data is caught; the
// record's counts and lengths must stay inside its arrays whatever the input.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stack/le/le_roles.h"

namespace {

bool uuidsSound(const LE_UUID* list, OI_UINT8 count) {
    if (count > LE_GAP_MAX_AD_UUIDS) return false;
    for (OI_UINT8 i = 0; i < count; ++i)
        if (list[i].size != 2 && list[i].size != 4 && list[i].size != 16) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 255) return 0;
    std::vector<OI_UINT8> copy(data, data + size);
    LE_ADV_REPORT record;
    std::memset(&record, 0, sizeof record);
    const OI_STATUS s = LE_GAP_ParseAdvertisingData(copy.empty() ? nullptr : copy.data(),
                                                    static_cast<OI_UINT8>(size), &record);
    if (s != OI_OK && s != LE_GAP_PARSE_UUID_ERROR && s != LE_GAP_PARSE_ADSERVICE_ERROR &&
        s != LE_GAP_PARSE_AD_RSP_SIZE_ERROR)
        __builtin_trap();
    if (!uuidsSound(record.serviceUuids, record.serviceUuidCount) ||
        !uuidsSound(record.solicitedUuids, record.solicitedUuidCount))
        __builtin_trap();
    if (record.serviceDataCount > LE_GAP_MAX_AD_SERVICE_DATA ||
        record.manufacturerDataLength > LE_GAP_AD_MANUFACTURER_SIZE || record.nameKind > LE_GAP_NAME_COMPLETE)
        __builtin_trap();
    for (OI_UINT8 i = 0; i < record.serviceDataCount; ++i)
        if (record.serviceData[i].length > LE_GAP_AD_SERVICE_DATA_SIZE) __builtin_trap();
    if (std::memchr(record.name, 0, sizeof record.name) == nullptr) __builtin_trap();
    return 0;
}
