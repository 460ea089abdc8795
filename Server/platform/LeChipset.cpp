// The LE vendor features of the chipset: LE meta features, the resolving-key list, the
// advertising packet content filter, the zone monitor, advertising matching rules and the LE
// link commands. Every operation takes the command lock (chipset mutex) before the stack lock.

#include <cstring>
#include <mutex>
#include <string>

#include "Server/platform/Chipset.h"
#include "Server/platform/LogCategories.h"
#include "Server/platform/Platform.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

constexpr uint32_t kZoneMonitorBit = 1u << 16;
constexpr uint32_t kMatchingRulesBit = 1u << 18;
constexpr uint32_t kAsymmetricLatencyBit = 1u << 19;
constexpr uint32_t kPcfBit = 1u << 20;

// Indexes of the command-name table.
enum : uint32_t {
    kRemoteApLocalState = 20,
    kLeRemotePublicAddress = 24,
    kExtendedDuplicateFilter = 29,
    kHighPriorityLeConnection = 30,
    kPrioritizationThreshold = 38,
    kMaxConnectionUpdateInstant = 51,
    kLeAudio = 60,
    kReadLeSettings = 61,
    kChangeLeSettings = 62,
    kLeNumCompletedPackets = 64,
    kMaxTxRxPairs = 65,
    k300KhzDeviation = 69,
    kMinAfhLeChannels = 74,
    kDuplicateFilterBypass = 75,
    kEnableFeatures = 81,
    kAddIrk = 82,
    kRemoveIrk = 83,
    kClearIrks = 84,
    kPcfFeatureSelection = 85,
    kPcfServiceUuid = 86,
    kMonitorRssiForProximity = 87,
    kZoneRssi = 88,
    kZoneMonitorCapability = 89,
    kAddZoneMonitorEntry = 90,
    kResetMatchingRules = 91,
    kRemoveZoneMonitorEntry = 92,
    kResetZoneMonitor = 93,
    kAddMatchingRule = 94,
    kRemoveMatchingRule = 95,
    kConnRssiHistory = 96,
    kAddToWhiteList = 97,
    kAsymmetricLatency = 98,
    kMatchingAddressList = 101,
};

// The signed levels -87, -84 and -80 dBm.
constexpr OI_BYTE kProximityLevels[3] = {0xA9, 0xAC, 0xB0};

}  // namespace

int LeChipset::leEnableFeatures(bool wait) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    if (chipId_ == 6) {
        // The B0 revision of this chip has no packet content filter.
        std::string text;
        if (Platform::instance()->getFirmwareVersion(text) == 0 && text.find("B0") != std::string::npos)
            enabledFeatures_ &= ~kPcfBit;
    }
    platform::log::logDebug(coreLog(), "Sending: %{public}s, fEnabledFeatures %x", vscName(kEnableFeatures),
                            enabledFeatures_);
    const uint32_t mask = enabledFeatures_;
    return runVsc(kEnableFeatures, wait, [mask](BT_VSC_CB cb) { return BT_VSC_LeMetaEnaFeatures(mask, cb); });
}

int LeChipset::switchFeature(uint32_t bit, bool enable) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    if (((enabledFeatures_ & bit) != 0) == enable) return 0;
    if (enable)
        enabledFeatures_ |= bit;
    else
        enabledFeatures_ &= ~bit;
    return leEnableFeatures(true);
}

int LeChipset::leAddIrkToList(uint8_t addressType, const BD_ADDR& address, const uint8_t* key, bool wait) {
    return simpleVsc(kAddIrk, wait, [&](BT_VSC_CB cb) {
        return BT_VSC_LeMetaAddIrkToList(addressType != 0, &address, key, 16, cb);
    });
}

int LeChipset::leRemoveIrkFromList(uint8_t addressType, const BD_ADDR& address, bool wait) {
    return simpleVsc(kRemoveIrk, wait,
                     [&](BT_VSC_CB cb) { return BT_VSC_LeMetaRemvIrkFromList(addressType != 0, &address, cb); });
}

int LeChipset::leClearIrkList(bool wait) {
    return simpleVsc(kClearIrks, wait, [](BT_VSC_CB cb) { return BT_VSC_LeMetaClearIrkList(cb); });
}

int LeChipset::leSelectAdvPcfFeatures(bool wait) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    if (chipId_ >= 2000) {
        // The maker's controllers select the filter through the feature mask.
        enabledFeatures_ |= kPcfBit;
        if (leEnableFeatures(true) != 0)
            enabledFeatures_ &= ~kPcfBit;
        else
            pcfSelected_ = true;
        return 0;
    }
    int r = simpleVsc(kPcfFeatureSelection, wait, [](BT_VSC_CB cb) { return BT_VSC_LeMetaAdvPcfFeatureSel(cb); });
    if (r == 0) pcfSelected_ = true;
    return r;
}

int LeChipset::leSetAdvPcfFeatureAndServiceUuid(bool wait) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    if (!pcfSelected_) return 0;
    if (chipId_ >= 2000) {
        enabledFeatures_ &= ~kPcfBit;
        if (leEnableFeatures(true) != 0) {
            enabledFeatures_ |= kPcfBit;
            return 0;
        }
        pcfSelected_ = false;
        platform::log::logDebug(coreLog(), "Sending: %{public}s", vscName(kPcfServiceUuid));
        OI_STATUS sent = OI_OK;
        int r = runVsc(kPcfServiceUuid, true, [](BT_VSC_CB cb) { return BT_VSC_LeMetaAdvPcfFeatureSelClear(cb); },
                       &sent);
        if (r == 2) return 2;
        return sent == OI_OK ? 0 : 1;
    }
    platform::log::logDebug(coreLog(), "Sending: %{public}s, %{public}s", vscName(kPcfFeatureSelection),
                            vscName(kPcfServiceUuid));
    if (!beginVsc(kPcfFeatureSelection)) return 2;
    if (!beginVsc(kPcfServiceUuid)) {
        endVsc(kPcfFeatureSelection);
        return 2;
    }
    if (runVsc(kPcfFeatureSelection, true, [](BT_VSC_CB cb) { return BT_VSC_LeMetaAdvPcfFeatureSelClear(cb); }) == 0)
        pcfSelected_ = false;
    int r = runVsc(kPcfServiceUuid, wait, [](BT_VSC_CB cb) { return BT_VSC_LeMetaAdvPcfServiceUuidClear(cb); });
    endVsc(kPcfFeatureSelection);
    endVsc(kPcfServiceUuid);
    return r == 0 ? 0 : 1;
}

int LeChipset::leAddAdvPcfServiceUuid(const uint8_t* uuid, uint8_t length, bool wait) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    if (!pcfSelected_) return 1;
    if (!wait) return 0;
    return simpleVsc(kPcfServiceUuid, true,
                     [&](BT_VSC_CB cb) { return BT_VSC_LeMetaAdvPcfServiceUuid(uuid, length, 1, cb); });
}

int LeChipset::leRemoveAdvPcfServiceUuid(const uint8_t* uuid, uint8_t length, bool wait) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    if (!beginVsc(kPcfServiceUuid)) return 2;
    endVsc(kPcfServiceUuid);
    if (!pcfSelected_) return 1;
    if (!wait) return 0;
    return simpleVsc(kPcfServiceUuid, true,
                     [&](BT_VSC_CB cb) { return BT_VSC_LeMetaAdvPcfServiceUuid(uuid, length, 0, cb); });
}

int LeChipset::setLeAudio(uint8_t a, uint8_t b, uint8_t c, bool wait) {
    return simpleVsc(kLeAudio, wait, [=](BT_VSC_CB cb) { return BT_VSC_LeAudio(a, b, c, cb); });
}

int LeChipset::readLeSettings(int32_t& value) {
    int r = simpleVsc(kReadLeSettings, true, [](BT_VSC_CB cb) { return BT_VSC_ReadLeSettings(cb); });
    if (r == 0) {
        value = lastResult().byte;
        platform::log::logDebug(coreLog(), "leaBuffersize %d", value);
    }
    return r;
}

int LeChipset::changeLeSettings(uint8_t value, bool wait) {
    return simpleVsc(kChangeLeSettings, wait, [value](BT_VSC_CB cb) { return BT_VSC_ChangeLeSettings(value, cb); });
}

int LeChipset::remoteApWriteLocalState(uint8_t state, bool wait) {
    // The controller takes the inverse of the daemon's 0/1 state.
    const uint8_t inverse = state ^ 1;
    return simpleVsc(kRemoteApLocalState, wait,
                     [inverse](BT_VSC_CB cb) { return BT_VSC_RemoteApWriteLocalState(inverse, cb); });
}

int LeChipset::leGetZoneMonitorCapability(uint8_t& capability) {
    capability = 0;
    int r = simpleVsc(kZoneMonitorCapability, true, [](BT_VSC_CB cb) { return BT_VSC_LeMetaGetZoneMonitorCap(cb); });
    if (r == 0) capability = lastResult().byte;
    return r;
}

int LeChipset::leAddZoneMonitorEntry(const uint8_t* zone, uint8_t length, uint8_t flags) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    if (!beginVsc(kAddZoneMonitorEntry)) return 2;
    endVsc(kAddZoneMonitorEntry);
    // The zone's RSSI level goes first.
    int r = simpleVsc(kZoneRssi, true, [](BT_VSC_CB cb) { return BT_VSC_LeMetaSetZoneRssi(87, cb); });
    if (r != 0) return r;
    platform::log::logDebug(coreLog(), "Sending: %{public}s", vscName(kAddZoneMonitorEntry));
    OI_STATUS sent = OI_OK;
    r = runVsc(kAddZoneMonitorEntry, true,
               [&](BT_VSC_CB cb) { return BT_VSC_LeMetaAddZoneMonitorEntry(zone, length, flags, cb); }, &sent);
    if (r != 2 && sent == OI_OK) (void)leSetZoneMonitorFeatureEnabled(true);
    return r;
}

int LeChipset::leRemoveZoneMonitorEntry(const uint8_t* zone, uint8_t length, bool wait) {
    return simpleVsc(kRemoveZoneMonitorEntry, wait,
                     [&](BT_VSC_CB cb) { return BT_VSC_LeMetaRemvZoneMonitorEntry(zone, length, cb); });
}

int LeChipset::leResetZoneMonitorFeature() {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    platform::log::logDebug(coreLog(), "Sending: %{public}s", vscName(kResetZoneMonitor));
    OI_STATUS sent = OI_FAIL;
    int r = runVsc(kResetZoneMonitor, true, [](BT_VSC_CB cb) { return BT_VSC_LeMetaResetZoneMonitorFeat(cb); }, &sent);
    if (r != 2 && sent == OI_OK) enabledFeatures_ &= ~kZoneMonitorBit;
    return r;
}

int LeChipset::leSetZoneMonitorFeatureEnabled(bool enable) {
    return switchFeature(kZoneMonitorBit, enable);
}

int LeChipset::leResetAdvMatchingRules() {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    platform::log::logDebug(coreLog(), "Sending: %{public}s", vscName(kResetMatchingRules));
    OI_STATUS sent = OI_FAIL;
    int r = runVsc(kResetMatchingRules, true, [](BT_VSC_CB cb) { return BT_VSC_LeMetaResetAdvMatchingRules(cb); },
                   &sent);
    if (r != 2 && sent == OI_OK) enabledFeatures_ &= ~kMatchingRulesBit;
    return r;
}

int LeChipset::leAddAdvMatchingRule(const uint8_t* payload, uint8_t payloadLength, const uint8_t* mask,
                                    uint8_t maskLength, int8_t rssiThreshold, uint8_t type, bool matchAllDevices,
                                    uint8_t& ruleHandle) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    const uint8_t handle = ruleHandle;
    int r = simpleVsc(kAddMatchingRule, true, [&](BT_VSC_CB cb) {
        return BT_VSC_LeMetaAdvMatchingRule(payload, payloadLength, mask, maskLength,
                                            static_cast<OI_UINT8>(rssiThreshold), type, 1, matchAllDevices ? 1 : 0,
                                            handle, cb);
    });
    if (r != 2) (void)leSetAdvMatchingFeatureEnabled(true);
    return r;
}

int LeChipset::leRemoveAdvMatchingRule(const uint8_t* payload, uint8_t payloadLength, const uint8_t* mask,
                                       uint8_t maskLength, int8_t rssiThreshold, uint8_t type, uint8_t ruleHandle) {
    return simpleVsc(kRemoveMatchingRule, true, [&](BT_VSC_CB cb) {
        return BT_VSC_LeMetaAdvMatchingRule(payload, payloadLength, mask, maskLength,
                                            static_cast<OI_UINT8>(rssiThreshold), type, 0, 1, ruleHandle, cb);
    });
}

int LeChipset::setAdvDuplicateFilterBypass(uint32_t typeMask) {
    return simpleVsc(kDuplicateFilterBypass, true,
                     [typeMask](BT_VSC_CB cb) { return BT_VSC_AdvDuplicateFilterBypassConfig(typeMask, cb); });
}

int LeChipset::leSetAdvMatchingFeatureEnabled(bool enable) {
    return switchFeature(kMatchingRulesBit, enable);
}

int LeChipset::matchingAddressCommand(const char* what, const std::function<OI_STATUS(BT_VSC_CB)>& send) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    platform::log::logDebug(coreLog(), "Sending: %{public}s to %{public}s", vscName(kMatchingAddressList), what);
    OI_STATUS sent = OI_FAIL;
    // The answer is the send's; the completion only ends the wait.
    if (runVsc(kMatchingAddressList, true, send, &sent) == 2) return 2;
    return sent == OI_OK ? 0 : 1;
}

int LeChipset::leAddAdvMatchingAddress(const std::array<uint8_t, 7>& address) {
    return matchingAddressCommand(
        "add address", [&](BT_VSC_CB cb) { return BT_VSC_LeMetaConfigAdvMatchingAddressListAdd(address.data(), cb); });
}

int LeChipset::leRemoveAdvMatchingAddress(const std::array<uint8_t, 7>& address) {
    return matchingAddressCommand("remove address", [&](BT_VSC_CB cb) {
        return BT_VSC_LeMetaConfigAdvMatchingAddressListRemove(address.data(), cb);
    });
}

int LeChipset::leClearAdvMatchingAddresses() {
    return matchingAddressCommand("clear addresses",
                                  [](BT_VSC_CB cb) { return BT_VSC_LeMetaConfigAdvMatchingAddressListClear(cb); });
}

int LeChipset::leEnableAsymmetricLatency(bool enable) {
    if (chipId_ < 2000) return switchFeature(kAsymmetricLatencyBit, enable);
    return simpleVsc(kAsymmetricLatency, true,
                     [enable](BT_VSC_CB cb) { return BT_VSC_LeMetaEnableAsymmetricLatency(enable ? 1 : 0, cb); });
}

int LeChipset::leReadConnRssiHistory(uint16_t handle, uint8_t flag, bool wait) {
    return simpleVsc(kConnRssiHistory, wait,
                     [=](BT_VSC_CB cb) { return BT_VSC_LeMetaConnRssiHistory(handle, flag != 0, 3000, cb); });
}

int LeChipset::leMonitorRssiForProximity(uint16_t handle, bool wait) {
    return simpleVsc(kMonitorRssiForProximity, wait, [handle](BT_VSC_CB cb) {
        return BT_VSC_LeMetaMonitorRssiForProx(handle, kProximityLevels, sizeof kProximityLevels, cb);
    });
}

int LeChipset::readLeNumCompletedPackets(uint8_t value, bool wait) {
    return simpleVsc(kLeNumCompletedPackets, wait,
                     [value](BT_VSC_CB cb) { return BT_VSC_LeNumOfCompltPkt(value, cb); });
}

int LeChipset::setMaxTxRxPairs(uint8_t value, bool wait) {
    return simpleVsc(kMaxTxRxPairs, wait, [value](BT_VSC_CB cb) { return BT_VSC_SetMaxTxrxPairs(value, cb); });
}

int LeChipset::select300KhzDeviation(uint16_t handle, uint8_t value, bool wait) {
    return simpleVsc(k300KhzDeviation, wait,
                     [=](BT_VSC_CB cb) { return BT_VSC_300khzDevSelect(handle, value, cb); });
}

int LeChipset::linkVsc(uint32_t index, const std::function<OI_STATUS(BT_VSC_CB)>& send) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    platform::log::logDebug(coreLog(), "Sending: %s", vscName(index));
    return runVsc(index, true, send);
}

int LeChipset::enableExtendedDuplicateFilter(bool enable) {
    return linkVsc(kExtendedDuplicateFilter,
                   [enable](BT_VSC_CB cb) { return BT_VSC_EnableExtendedDuplicateFilter(enable ? 1 : 0, 0, cb); });
}

int LeChipset::setMinAfhLeChannels(uint8_t count) {
    return linkVsc(kMinAfhLeChannels, [count](BT_VSC_CB cb) { return BT_VSC_SetMinAfhLeChannels(count, cb); });
}

int LeChipset::setMaxConnectionUpdateInstant(const std::array<uint8_t, 16>& device, uint8_t value) {
    uint16_t handle = 0;
    if (!ChipsetHost::instance()->leHandleOf(device, handle)) return 7;
    return linkVsc(kMaxConnectionUpdateInstant,
                   [=](BT_VSC_CB cb) { return BT_VSC_SetMaximumConnectionUpdateInstant(handle, value, cb); });
}

int LeChipset::writeHighPriorityLeConnection(uint16_t handle, uint8_t value) {
    return linkVsc(kHighPriorityLeConnection,
                   [=](BT_VSC_CB cb) { return BT_VSC_WriteHiPrioLeConn(handle, value, cb); });
}

int LeChipset::setPrioritizationThreshold(uint16_t handle, uint8_t value) {
    return linkVsc(kPrioritizationThreshold,
                   [=](BT_VSC_CB cb) { return BT_VSC_SetPrioritizationThreshold(handle, value, cb); });
}

int LeChipset::leAddToWhiteList(const uint8_t* address6, uint8_t addressType, uint16_t minInterval,
                                uint16_t maxInterval, uint16_t latency, uint16_t timeout, uint16_t minCe,
                                uint16_t maxCe) {
    if (!address6) return 3;
    BT_VSC_WHITELIST_RECORD record{};
    record.addressType = addressType;
    std::memcpy(record.address.addr, address6, sizeof record.address.addr);
    const uint16_t values[6] = {minInterval, maxInterval, latency, timeout, minCe, maxCe};
    for (int i = 0; i < 6; ++i) {
        record.params[2 * i] = static_cast<OI_BYTE>(values[i]);
        record.params[2 * i + 1] = static_cast<OI_BYTE>(values[i] >> 8);
    }
    // Under the command lock like every other command: the pending flags and the shared
    // result area are the lock's.
    return simpleVsc(kAddToWhiteList, true, [&](BT_VSC_CB cb) { return BT_VSC_LeMetaAddToWhitelist(&record, cb); });
}

int LeChipset::writeLeRemotePublicAddress(uint8_t addressType, const BD_ADDR& address, bool wait) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    platform::log::logDebug(coreLog(), "Sending: %{public}s", vscName(kLeRemotePublicAddress));
    OI_STATUS sent = OI_OK;
    int r = runVsc(
        kLeRemotePublicAddress, wait,
        [&](BT_VSC_CB cb) { return BT_VSC_WriteLeRemotePublicAddr(addressType, &address, cb); }, &sent);
    if (r == 2) return 2;
    if (sent == OI_OK) return r;
    const int mapped = sent == OI_STATUS_INVALID_PARAMETERS ? 3 : sent == 122 ? 7 : 1;
    platform::log::logError(coreLog(), "Invalid %{bluetooth:OI_STATUS}u, %d,", sent, mapped);
    return mapped;
}
