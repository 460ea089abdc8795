#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Server/core/BluetoothUUID.h"
#include "Server/core/apps/LeServices.h"
#include "platform/tavel/Object.h"

// An LE advertising-data record: what an app asks to advertise, or what a scan received.
struct AdvertisingData {
    bool connectable = true;
    std::string localName;
    std::vector<uint8_t> manufacturerData;
    std::vector<BluetoothUUID> serviceUuids;
    std::vector<BluetoothUUID> solicitedServiceUuids;
    uint16_t advertisingInterval = 290;  // 0.625 ms units
    bool txPowerPresent = false;
    int8_t txPowerLevel = 0;
    std::map<BluetoothUUID, std::vector<uint8_t>> serviceData;
    LeDeviceAddress address;
    int8_t rssi = 0;
    bool saturated = false;
    uint8_t proximityLevel = 0;
    uint8_t channel = 0;
    bool wlanRssi = false;
    bool dualMode = false;  // received: the Flags say LE and BR/EDR at once
};

// One maker-data filter of a scan.
struct ScanRule {
    uint8_t type = 0;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> mask;
    int8_t rssiThreshold = 0;
    uint8_t forceDuplicates = 0;
    std::vector<LeDeviceId> peers;
};

struct LeScanOptions {
    bool allowDuplicates = false;
    bool isPrivilegedDaemon = false;
    bool requiresActive = false;
    std::vector<BluetoothUUID> services;
    std::vector<BluetoothUUID> solicitedServices;
    std::vector<LeDeviceId> peers;
    std::vector<ScanRule> rules;
    std::vector<std::vector<uint8_t>> zones;
    bool customParameters = false;
    bool reloadMigratableItems = false;
    uint32_t scanInterval = 0;
    uint32_t scanWindow = 0;
    bool activeScan = false;
    int8_t proximityThreshold = 0;

    void addScanRule(uint8_t type, std::vector<uint8_t> payload, std::vector<uint8_t> mask, int8_t rssi,
                     uint8_t forceDuplicates, std::vector<LeDeviceId> peers);
};

// What the requesting session may do with the options.
struct LeOptionRights {
    int accessLevel = 0;
    bool mfgDataScanner = false;
    bool mfgDataAdvertising = false;
    bool programmaticPairing = false;
};

// The controller's limits for scan interval and window (0.625 ms units).
constexpr uint32_t kLeScanTimingMin = 0x0004;
constexpr uint32_t kLeScanTimingMax = 0x4000;

// 0, 3 for a wrong type or an out-of-range interval, 1 for a beacon key of the wrong length.
int parseAdvertisingRequest(const LeOptionRights& rights, const platform::tavel::Object& arguments,
                            AdvertisingData& record);
// 0, or 3 for a wrong type, a rejected filter or scan timing outside the controller's range.
int parseScanOptions(const LeOptionRights& rights, const platform::tavel::Object& options,
                     LeScanOptions& scanOptions);
platform::tavel::Object advertisementToTavel(const AdvertisingData& record,
                                             const std::vector<BluetoothUUID>& hashedServiceUuids,
                                             int accessLevel, bool mfgDataScanner);
platform::tavel::Object uuidListToArray(const std::vector<BluetoothUUID>& uuids);
