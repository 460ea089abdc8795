#pragma once

// What the profile's files share: log handles, labels, metrics, and the profile's calls into
// the stack's HXLP layer (each made with the stack lock held by the caller).

#include <cstdint>
#include <vector>

#include "Server/accessory/hxlp/hxlp.h"
#include "Server/platform/LogCategories.h"
#include "stack/profiles/sdp_dataelem.h"
#include "stack/runtime/types.h"

class Device;

namespace hxlp_internal {

platform::log::Log* hxlpLog();
platform::log::Log* quaspLog();

extern const OI_UUID128 kHxlpServiceUuid;
OI_DATAELEM hxlpServiceElement();
constexpr uint16_t kAllNotifications = 0xFFFF;
constexpr uint16_t kNotificationsWithoutInEar = 0xFFFD;
// Feature bits of the maker's devices that change what the profile sends and stores.
constexpr uint32_t kFeatureSendsConnectDelay = 0;
constexpr uint32_t kFeatureInEarDetection = 1;
constexpr uint32_t kFeatureSeparateDoubleTap = 14;
constexpr uint32_t kFeatureInEarDetectionAlt = 15;

// The case's model number in the firmware version query.
constexpr const char* kCaseModelNumber = "ZC100";

const char* micModeLabel(uint32_t mode);
const char* doubleTapLabel(uint32_t action);
// Kinds: 2 in-ear change, 3 battery status, 4 double tap.
void submitHxlpMetric(int32_t kind, Device* device, uint32_t v1, uint32_t v2);

// The double-tap migration runs once per OS update to "11": the marker says it ran.
bool migrationNeeded();
void markMigrationDone();
void migrateDoubleTapSettings(const std::vector<Device*>& paired);

// The table given to HXLP_Connect.
const HXLP_CALLBACKS* profileCallbacks();

// Stack lock held.
OI_STATUS stackConnect(const BD_ADDR& address, uint16_t psm);
OI_STATUS stackDisconnect(const BD_ADDR& address);
OI_STATUS sendControl(const BD_ADDR& address, uint8_t type, uint32_t value);
OI_STATUS sendNotificationMasks(const BD_ADDR& address, uint16_t first, uint16_t second);
OI_STATUS sendOpcode13(const BD_ADDR& address);
OI_STATUS sendOpcode48(const BD_ADDR& address, uint16_t value);
OI_STATUS sendCustom(const BD_ADDR& address, uint16_t type, uint16_t length, const uint8_t* bytes);
// Opcode 49 with the accessory key (type 8) and the hint (type 16).
OI_STATUS sendKeys(const BD_ADDR& address, const uint8_t accessoryKey[16], const uint8_t hint[16]);
// Whether the classic link to the address runs encrypted (and so was authenticated).
bool linkIsEncrypted(const BD_ADDR& address);

}  // namespace hxlp_internal
