// What an advertiser puts on the air as it reaches a scanning session's filters: the input's
// first byte chooses the session's options (rules, zones, a service UUID, a proximity
// threshold), the rest is the advertised manufacturer data, offered with the maker's company
// identifier in front and as it stands; the same bytes are also read as an LE address text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Server/core/SystemInfo.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/le/LeObserver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    const std::vector<uint8_t> rest(data + 1, data + size);
    ScanAgent agent;
    agent.appState = choice & 1 ? kAppStateForeground : kAppStateNotAnApplication;
    agent.backgrounding = true;
    if (choice & 2) agent.options.rules.push_back({});
    if (choice & 4) agent.options.zones.push_back({1});
    if (choice & 8) agent.options.services.push_back(BluetoothUUID::fromUInt16(0x180D));
    if (choice & 16) agent.options.proximityThreshold = 2;
    std::vector<uint8_t> makers(size + 1);
    makers[0] = static_cast<uint8_t>(kCompanyIdentifier & 0xFF);
    makers[1] = static_cast<uint8_t>(kCompanyIdentifier >> 8);
    std::copy(data + 1, data + size, makers.begin() + 2);
    int64_t now = 0;
    const std::vector<uint8_t>* inputs[] = {&makers, &rest};
    for (const std::vector<uint8_t>* bytes : inputs) {
        std::vector<BluetoothUUID> matched;
        (void)makerDataMatches(agent.options, *bytes, matched);
        AdvertisingData report;
        report.manufacturerData = *bytes;
        report.rssi = static_cast<int8_t>(choice);
        report.txPowerPresent = (choice & 32) != 0;
        report.txPowerLevel = static_cast<int8_t>(size);
        matched.clear();
        (void)agent.matches(LeDeviceId{}, report, matched, now += 100);
        AdvertisingData merged;
        mergeAdvertisingData(merged, report);
        mergeAdvertisingData(merged, report);
        (void)advertisingDataText(merged);
    }
    (void)leAddressFromString(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
