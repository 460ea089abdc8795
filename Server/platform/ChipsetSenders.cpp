// The common vendor-command senders of every controller: each opens the bracket of its command,
// sends it through its slot wrapper with the stack lock held, waits (without that lock) for
// the completion and answers 0 done, 1 failed, 2 not supported or stack not ready.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "Server/platform/Chipset.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "Server/platform/StackLock.h"
#include "stack/classic/devmgr.h"
#include "stack/hci/transport/KDBTDebug.h"
#include "stack/runtime/stackwrapper.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

// What a reading command's completion hands back, copied here before it reports completion
// and copied out by the sender after its wait (one sender runs at a time).
struct ResultArea {
    std::mutex lock;
    BT_VSC_RESULT values{};
    uint8_t bytes[256] = {};
    uint32_t length = 0;
};
ResultArea g_result;

void storeResult(const BT_VSC_RESULT* r) {
    std::lock_guard<std::mutex> l(g_result.lock);
    g_result.values = *r;
    g_result.values.data = nullptr;
    // A response longer than the area is cut to it.
    g_result.length = r->data ? std::min<uint32_t>(r->length, sizeof g_result.bytes) : 0;
    if (g_result.length) std::memcpy(g_result.bytes, r->data, g_result.length);
}

BT_VSC_RESULT takeResult() {
    std::lock_guard<std::mutex> l(g_result.lock);
    return g_result.values;
}

template <uint32_t I>
void completeVsc(OI_STATUS status, const BT_VSC_RESULT* r) {
    if (r) storeResult(r);
    ChipsetHost::instance()->vscCommandComplete(status, I);
}

template <size_t... I>
constexpr std::array<BT_VSC_CB, sizeof...(I)> completions(std::index_sequence<I...>) {
    return {&completeVsc<static_cast<uint32_t>(I)>...};
}
constexpr auto kCompletions = completions(std::make_index_sequence<Chipset::kVscCount>());

OI_STATUS aclHandleOf(const BD_ADDR& address, uint16_t& handle) {
    OI_HCI_CONNECTION* link = nullptr;
    StackLock lock;
    OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(&address, &link);
    if (s == OI_OK && link) handle = link->lmHandle;
    return s;
}

}  // namespace

BT_VSC_RESULT ChipsetBase::lastResult() {
    return takeResult();
}

uint16_t ChipsetBase::copyLastData(uint8_t* buffer, uint16_t capacity) {
    std::lock_guard<std::mutex> l(g_result.lock);
    // Never more than the caller's buffer holds.
    const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(g_result.length, buffer ? capacity : 0));
    if (n) std::memcpy(buffer, g_result.bytes, n);
    return n;
}

BT_VSC_CB ChipsetBase::completionFor(uint32_t index) {
    return index < kVscCount ? kCompletions[index] : nullptr;
}

int ChipsetBase::runVsc(uint32_t index, bool wait, const std::function<OI_STATUS(BT_VSC_CB)>& send, OI_STATUS* sent) {
    // The completion comes from the stack thread, which would wait for this very caller.
    if (OI_StackLock_HeldByCaller()) {
        platform::log::logError(coreLog(), "%{public}s sent with the stack lock held, refused", vscName(index));
        return 1;
    }
    if (!beginVsc(index)) return 2;
    OI_STATUS s;
    {
        StackLock lock;
        s = send(wait ? completionFor(index) : nullptr);
    }
    if (sent) *sent = s;
    OI_STATUS completion = OI_OK;
    if (s == OI_OK && wait) completion = ChipsetHost::instance()->waitForVscCompletion(index);
    endVsc(index);
    return (s != OI_OK && s != BT_VSC_HIGH_PRIORITY_UNCHANGED) || completion != OI_OK ? 1 : 0;
}

int ChipsetBase::simpleVsc(uint32_t index, bool wait, const std::function<OI_STATUS(BT_VSC_CB)>& send) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    platform::log::logDebug(coreLog(), "Sending: %{public}s", vscName(index));
    return runVsc(index, wait, send);
}

// ---- the senders, in interface order ----

int ChipsetBase::writeHighPriorityConnection(const BD_ADDR& address, int type, uint32_t requester, bool high,
                                             bool enableEpa, bool wait) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    platform::log::logDefault(coreLog(),
                              "Sending: %{public}s, requesterID 0x%x, high %d, enableEPA %d, type %d, "
                              "addr %{private,bluetooth:BD_ADDR}.6P",
                              vscName(4), requester, high ? 1 : 0, enableEpa ? 1 : 0, type, address.addr);
    OI_STATUS sent = OI_OK;
    int r = runVsc(
        4, wait,
        [&](BT_VSC_CB cb) {
            OI_UINT32 mask = 0;
            return BT_VSC_WriteHiPrioConnByAddr(&address, requester, high ? 1 : 0, &mask, cb);
        },
        &sent);
    if (r == 2) return 2;
    if (r != 0 || !enableEpa) return r;
    int32_t dbm = 0;
    uint8_t threshold = (type == 17 || type == 22) ? 65 : 40;
    if (DebugSettings::instance()->getInt("ePA", "iPAMaxThreshold", dbm)) {
        threshold = static_cast<uint8_t>(-dbm);
        platform::log::logDefault(coreLog(), "Setting user defined iPA-Max threshold to -%d dBm through defaults write",
                                  threshold);
    }
    return runVsc(76, wait, [threshold](BT_VSC_CB cb) { return BT_VSC_SetHiPrioRssi(threshold, cb); });
}

int ChipsetBase::setHighPowerClassic(int mode, uint8_t p1, uint8_t p2, uint8_t p3) {
    return highPower(0xFF, mode, p1, p2, p3);
}

int ChipsetBase::highPower(uint16_t handle, int mode, uint8_t p1, uint8_t p2, uint8_t p3) {
    if (chipId_ < 10)
        return simpleVsc(37, true, [=](BT_VSC_CB cb) {
            return BT_VSC_HpBtClassic(handle, static_cast<uint8_t>(mode), p1, p2, p3, cb);
        });
    return simpleVsc(47, true, [=](BT_VSC_CB cb) {
        return BT_VSC_HpEdrAccessory(handle, static_cast<uint8_t>(mode), p1, p3, cb);
    });
}

int ChipsetBase::setSarLocation(uint8_t a, uint8_t b) {
    if (!supportsSarLocation()) return 2;
    return simpleVsc(73, true, [=](BT_VSC_CB cb) { return BT_VSC_SetSarLocation(a, b, cb); });
}

int ChipsetBase::setHighPowerForConnection(const BD_ADDR& address, int mode, uint8_t p1, uint8_t p2, uint8_t p3) {
    uint16_t handle = 0;
    OI_STATUS s = aclHandleOf(address, handle);
    if (s != OI_OK) {
        platform::log::logError(coreLog(), "Connection lookup failed with %{bluetooth:OI_STATUS}u", s);
        return 1;
    }
    return highPower(handle, mode, p1, p2, p3);
}

int ChipsetBase::enableEpaVendorEvents(uint8_t value) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    platform::log::logDefault(coreLog(), "Sending: %{public}s", vscName(59));
    return runVsc(59, true, [value](BT_VSC_CB cb) { return BT_VSC_EnableEpaVse(value, cb); });
}

int ChipsetBase::enableHighPower(const BD_ADDR& address, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return simpleVsc(49, true, [&](BT_VSC_CB cb) { return BT_VSC_EnableHighPower(&address, a, b, c, d, cb); });
}

int ChipsetBase::getPowerConsumption(uint32_t& power) {
    int r = simpleVsc(0, true, [](BT_VSC_CB cb) { return BT_VSC_GetPowerConsumption(cb); });
    if (r == 0) {
        power = lastResult().values[0];
        platform::log::logDebug(coreLog(), "power %d", power);
    }
    return r;
}

int ChipsetBase::setNumCompletedPacketsThreshold(int count, bool wait) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    platform::log::logDebug(coreLog(), "Sending: %{public}s, nbPendingBeforeAck %d", vscName(53), count);
    return runVsc(53, wait, [count](BT_VSC_CB cb) { return BT_VSC_NumCmpltPktThresh(static_cast<OI_UINT8>(count), cb); });
}

int ChipsetBase::setRssiThreshold(bool forceMax, bool wait) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    platform::log::logDebug(coreLog(), "Sending: %{public}s, forceMAX %d", vscName(54), forceMax ? 1 : 0);
    return runVsc(54, wait,
                  [forceMax](BT_VSC_CB cb) { return BT_VSC_RssiThresh(forceMax ? 10 : 60, forceMax ? 1 : 40, cb); });
}

int ChipsetBase::readBtSettings(bool& wbsSupported, bool wait) {
    int r = simpleVsc(55, wait, [](BT_VSC_CB cb) { return BT_VSC_ReadBtSettings(cb); });
    if (r == 0 && wait) {
        wbsSupported = takeResult().byte != 0;
        platform::log::logDebug(coreLog(), "isWbsSupported %d", wbsSupported ? 1 : 0);
    }
    return r;
}

int ChipsetBase::enableWbs(const BD_ADDR& address, bool enabled, bool wait) {
    uint16_t handle = 0xFFFF;
    aclHandleOf(address, handle);
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    platform::log::logDebug(coreLog(), "Sending: %{public}s, enabled %d", vscName(8), enabled ? 1 : 0);
    return runVsc(8, wait, [=](BT_VSC_CB cb) { return BT_VSC_EnaWbs(enabled ? 1 : 0, handle, cb); });
}

int ChipsetBase::setIgnoreFec(const BD_ADDR& address, uint8_t value, bool wait) {
    uint16_t handle = 0xFFFF;
    aclHandleOf(address, handle);
    return simpleVsc(56, wait, [=](BT_VSC_CB cb) { return BT_VSC_IgnoreFec(value, handle, cb); });
}

int ChipsetBase::setA2dpAclSimultaneous(uint8_t on, uint8_t flag) {
    return simpleVsc(71, true, [=](BT_VSC_CB cb) { return BT_VSC_A2dpAclSimultaneous(on, flag, cb); });
}

int ChipsetBase::readRawRssi(uint16_t handle, int8_t& rssi) {
    int r = simpleVsc(3, true, [handle](BT_VSC_CB cb) { return BT_VSC_ReadRawRssi(handle, cb); });
    if (r == 0) {
        BT_VSC_RESULT v = takeResult();
        rssi = static_cast<int8_t>(v.rssi);
        platform::log::logDebug(coreLog(), "connection handle %x rssi %d", v.handle, rssi);
    }
    return r;
}

int ChipsetBase::enableWci2(int a, int b) {
    const OI_BYTE block[2] = {static_cast<OI_BYTE>(b), static_cast<OI_BYTE>(a)};
    return simpleVsc(15, true, [&](BT_VSC_CB cb) { return BT_VSC_LteEnaWci2(block, sizeof block, cb); });
}

int ChipsetBase::triggerWci2(int a, int b) {
    const OI_BYTE block[2] = {static_cast<OI_BYTE>(b), static_cast<OI_BYTE>(a)};
    return simpleVsc(14, true, [&](BT_VSC_CB cb) { return BT_VSC_LteTriggerWci2(block, sizeof block, cb); });
}

int ChipsetBase::setLteCoexLinkQualityMetrics(const uint8_t* block, uint8_t length, const BD_ADDR& address) {
    if (!block && length) return 1;
    uint16_t handle = 0xFFFF;
    aclHandleOf(address, handle);
    return simpleVsc(13, true,
                     [&](BT_VSC_CB cb) { return BT_VSC_LteCoexLinkQualMetrics(handle, block, length, cb); });
}

int ChipsetBase::writeSleepModeParam(uint16_t value) {
    const auto byte = static_cast<OI_UINT8>(value);
    return simpleVsc(2, true, [byte](BT_VSC_CB cb) { return BT_VSC_WriteSleepmodeParam(byte, cb); });
}

int ChipsetBase::readLinkQualityStats(const uint8_t* config, uint16_t length, const BD_ADDR& address) {
    // enable u8, two u8, four u16, final u8.
    if (!config || length < 12) return 1;
    uint16_t handle = 0xFFFF;
    aclHandleOf(address, handle);
    if (isChipIdAtLeast9())
        return simpleVsc(58, true, [&](BT_VSC_CB cb) {
            return BT_VSC_EnhancedLinkQualStats(handle, config[0], config[1], config[2], config[11], cb);
        });
    auto u16 = [config](int at) { return static_cast<OI_UINT16>(config[at] | config[at + 1] << 8); };
    return simpleVsc(57, true, [&](BT_VSC_CB cb) {
        return BT_VSC_LinkQualStats(handle, config[0], u16(3), u16(5), u16(7), u16(9), cb);
    });
}

int ChipsetBase::sendLteVsc(uint8_t value, bool wait) {
    return simpleVsc(22, wait, [value](BT_VSC_CB cb) { return BT_VSC_LteVsc(value, cb); });
}

int ChipsetBase::selectCountryCode(uint8_t a, uint8_t b, uint8_t c) {
    return simpleVsc(68, true, [=](BT_VSC_CB cb) { return BT_VSC_CountryCodeSelection(a, b, c, cb); });
}

int ChipsetBase::readFactoryCalibrationTable(uint8_t table, uint16_t& length, uint8_t* buffer) {
    const uint16_t capacity = length;
    int r = simpleVsc(16, true, [table](BT_VSC_CB cb) { return BT_VSC_FactoryCalReadTable(table, cb); });
    if (r != 0) return r;
    length = copyLastData(buffer, capacity);
    return 0;
}

int ChipsetBase::setAntennaPreference(uint16_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint16_t& resultLength,
                                      uint8_t* result) {
    const uint16_t capacity = resultLength;
    resultLength = 0;
    const OI_BYTE block[6] = {static_cast<OI_BYTE>(a), static_cast<OI_BYTE>(a >> 8), b, c, d, e};
    int r = simpleVsc(70, true, [&](BT_VSC_CB cb) { return BT_VSC_AntennaPrefB(block, cb); });
    if (r == 0) resultLength = copyLastData(result, capacity);
    return r;
}

int ChipsetBase::setDiversityAfhMaps(uint8_t value, const uint8_t* entries48) {
    if (!entries48) return 1;
    OI_BYTE block[49];
    block[0] = value;
    std::memcpy(block + 1, entries48, 48);
    return simpleVsc(18, true, [&](BT_VSC_CB cb) { return BT_VSC_OpDiversityAfhMaps(block, cb); });
}

int ChipsetBase::setAntennaDiversity(uint16_t action, uint8_t handle, uint8_t enable, int8_t,
                                     int8_t rssiSwitchThreshold, uint16_t switchDecisionDuration,
                                     uint16_t deepFadingTimeout, uint8_t packetsOnFavourite, int8_t rssiFavourite,
                                     int8_t rssiBackup, int8_t instantFavourite, int8_t instantBackup,
                                     uint16_t& resultLength, uint8_t* result) {
    const uint16_t capacity = resultLength;
    resultLength = 0;
    // The command's record as the controller's interface lays it out: 16-bit fields on even
    // offsets, the diversity RSSI threshold's byte (5) left 0, as the command never sent it.
    OI_BYTE record[17] = {};
    auto u16 = [&record](int at, uint16_t v) {
        record[at] = static_cast<OI_BYTE>(v);
        record[at + 1] = static_cast<OI_BYTE>(v >> 8);
    };
    record[0] = handle;
    u16(2, action);
    record[4] = enable;
    record[6] = static_cast<OI_BYTE>(rssiSwitchThreshold);
    u16(8, switchDecisionDuration);
    u16(10, deepFadingTimeout);
    record[12] = packetsOnFavourite;
    record[13] = static_cast<OI_BYTE>(rssiFavourite);
    record[14] = static_cast<OI_BYTE>(rssiBackup);
    record[15] = static_cast<OI_BYTE>(instantFavourite);
    record[16] = static_cast<OI_BYTE>(instantBackup);
    int r = simpleVsc(17, true, [&](BT_VSC_CB cb) { return BT_VSC_OpAntennaDiversity(record, sizeof record, cb); });
    if (r != 0 || !result) return r;
    // The client reads the completion's parameters from their first byte: one command credit,
    // the opcode and the status come before what the controller returned.
    static constexpr uint16_t kOpcode = 0xFC00 | 0x121;
    const OI_BYTE head[4] = {1, static_cast<OI_BYTE>(kOpcode), static_cast<OI_BYTE>(kOpcode >> 8), 0};
    if (capacity < sizeof head) return r;
    std::memcpy(result, head, sizeof head);
    resultLength = static_cast<uint16_t>(sizeof head + copyLastData(result + sizeof head, capacity - sizeof head));
    return r;
}

int ChipsetBase::setDiversityCellCoex(uint8_t logEnabled, uint8_t cellOverride, uint8_t afhMapSet,
                                      const uint8_t* map10) {
    if (!map10) return 1;
    OI_BYTE block[16] = {1,
                         logEnabled,
                         static_cast<OI_BYTE>(cellOverride != 3),
                         static_cast<OI_BYTE>(cellOverride == 1 || cellOverride == 2),
                         static_cast<OI_BYTE>(cellOverride == 2),
                         afhMapSet};
    std::memcpy(block + 6, map10, 10);
    return simpleVsc(19, true, [&](BT_VSC_CB cb) { return BT_VSC_OpDiversityCellCoex(block, sizeof block, cb); });
}

int ChipsetBase::btSync(const std::array<uint8_t, 16>& device, uint16_t period) {
    // The handle is looked up before the stack lock is taken (the LE connection manager keeps
    // its own lock); without a link nothing is sent and the bracket still closes.
    uint16_t handle = 0;
    const bool linked = ChipsetHost::instance()->leHandleOf(device, handle);
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    platform::log::logDebug(coreLog(), "Sending: %{public}s", vscName(21));
    return runVsc(21, true, [&](BT_VSC_CB cb) {
        if (!linked) {
            platform::log::logError(coreLog(), "No LE connection for %{public}s", vscName(21));
            return OI_STATUS_INVALID_PARAMETERS;
        }
        return BT_VSC_OpBtSync(handle, period, cb);
    });
}

int ChipsetBase::setTxPowerCap(uint8_t value) {
    return simpleVsc(72, true, [value](BT_VSC_CB cb) { return BT_VSC_SetTxPowerCap(value, cb); });
}

int ChipsetBase::setLeCountryPowerSelect(uint8_t a, uint8_t b) {
    unsigned model = ChipsetHost::instance()->deviceModelCode();
    if (chipId_ > 4 && model >= 4 && model <= 7)
        return simpleVsc(25, true, [=](BT_VSC_CB cb) { return BT_VSC_OpCompanionDeviceDetected(a, b, cb); });
    return simpleVsc(67, true, [=](BT_VSC_CB cb) { return BT_VSC_LeCountryPwrSelect(b, a, cb); });
}

int ChipsetBase::setCoexMultiHidLeConfig(uint8_t a, uint8_t b, bool wait) {
    return simpleVsc(77, wait, [=](BT_VSC_CB cb) { return BT_VSC_CoexMultiHidLeConfig(a, b, cb); });
}

int ChipsetBase::setPowerLdoDuringSleep(uint8_t value) {
    return simpleVsc(23, true, [value](BT_VSC_CB cb) { return BT_VSC_OpPowerLdoDuringSleep(value, cb); });
}

int ChipsetBase::setDelayedHostWake(uint16_t value) {
    return simpleVsc(12, true, [value](BT_VSC_CB cb) { return BT_VSC_OpDelayedHostWake(value, cb); });
}

int ChipsetBase::readProfilingStats(bool reset, uint16_t (&out)[4]) {
    int r = simpleVsc(63, true, [reset](BT_VSC_CB cb) { return BT_VSC_ReadProfilingStats(reset ? 1 : 0, cb); });
    if (r != 0) return r;
    BT_VSC_RESULT v = lastResult();
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint16_t>(v.values[i]);
    platform::log::logDebug(coreLog(), "transmitting %d, receiving %d, sleep %d, others %d", out[0], out[1], out[2],
                            out[3]);
    return 0;
}

int ChipsetBase::readTransportSwitchStats(uint32_t (&out)[4]) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    platform::log::logDefault(coreLog(), "Sending: %{public}s", vscName(45));
    int r = runVsc(45, true, [](BT_VSC_CB cb) { return BT_VSC_ReadTransportSwitchStats(cb); });
    if (r != 0) return r;
    BT_VSC_RESULT v = takeResult();
    for (int i = 0; i < 4; ++i) out[i] = v.values[i];
    platform::log::logDefault(coreLog(), "total %d, successful %d, downgraded %d, involuntaryDowngraded %d", out[0],
                              out[1], out[2], out[3]);
    return 0;
}

int ChipsetBase::clearTransportSwitchStats() {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    platform::log::logDefault(coreLog(), "Sending: %{public}s", vscName(46));
    return runVsc(46, true, [](BT_VSC_CB cb) { return BT_VSC_ClearTransportSwitchStats(cb); });
}

int ChipsetBase::readDetailedProfileStats(uint32_t (&out)[14]) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    platform::log::logDefault(coreLog(), "Sending: %{public}s", vscName(43));
    int r = runVsc(43, true, [](BT_VSC_CB cb) { return BT_VSC_ReadDetailedProfileStats(cb); });
    if (r == 2) platform::log::logError(coreLog(), "Not sending detailed profile stats!");
    if (r != 0) return r;
    BT_VSC_RESULT v = takeResult();
    for (int i = 0; i < 14; ++i) out[i] = v.values[i];
    platform::log::logDefault(coreLog(),
                              "durationTotal %d, durationActive %d, durationIdle %d, durationSleep %d disableCounter %d, "
                              "iPATxBT %d, ePATxBT %d, iPATxLE %d, ePATxLE %d, connectedRxBT %d, connectedRxLE %d, "
                              "scanRxBT %d scanRxLE %d, totalPHYCal %d",
                              out[0], out[1], out[2], out[3], out[4], out[5], out[6], out[7], out[8], out[9], out[10],
                              out[11], out[12], out[13]);
    return 0;
}

int ChipsetBase::clearDetailedProfileStats() {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    platform::log::logDefault(coreLog(), "Sending: %{public}s", vscName(44));
    return runVsc(44, true, [](BT_VSC_CB cb) { return BT_VSC_ClearDetailedProfileStats(cb); });
}

int ChipsetBase::coreDump() {
    return simpleVsc(27, true, [](BT_VSC_CB cb) { return BT_VSC_CoreDump(cb); });
}

int LeChipset::coreDump() {
    return simpleVsc(27, false, [](BT_VSC_CB cb) { return BT_VSC_CoreDump(cb); });
}

int ChipsetBase::sendConnectionVendorCommand(const BD_ADDR& address, uint8_t a, uint8_t b, uint8_t c) {
    uint16_t handle = 0xFFFF;
    OI_STATUS s = aclHandleOf(address, handle);
    if (s != OI_OK) {
        platform::log::logError(coreLog(), "Connection lookup failed with %{bluetooth:OI_STATUS}u", s);
        return 1;
    }
    return simpleVsc(28, true, [=](BT_VSC_CB cb) { return BT_VSC_WriteConnectionParams(handle, a, b, c, cb); });
}

int ChipsetBase::getAnalyticsData() {
    return simpleVsc(40, true, [](BT_VSC_CB cb) { return BT_VSC_GetAnalyticsData(cb); });
}

int ChipsetBase::enableFwLogStreaming(bool enable, uint32_t bufferSize, uint32_t reads) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    if (OI_StackLock_HeldByCaller()) {
        platform::log::logError(coreLog(), "%{public}s sent with the stack lock held, refused", vscName(41));
        return 1;
    }
    if (!beginVsc(41)) return 2;
    platform::log::logDefault(coreLog(), "%s FW Log Streaming", enable ? "Enabling" : "Disabling");
    // The driver collects what the controller streams: without its debug service nothing is sent.
    std::unique_ptr<KDBTDebug> debug = KDBTDebug::create(nullptr);
    if (!debug) {
        platform::log::logError(coreLog(), "Failed to attach to BTDebug service");
        endVsc(41);
        return 1;
    }
    if (enable) {
        const kd_return_t k = debug->enableLogging(bufferSize, reads);
        if (k != KD_SUCCESS) {
            platform::log::logError(coreLog(), "BTDebugDriver logging enable failed with status %x",
                                    static_cast<unsigned>(k));
            endVsc(41);
            return 1;
        }
    }
    OI_STATUS s;
    {
        StackLock lock;
        s = BT_VSC_EnableDisableFwLogStreaming(enable ? 1 : 0, static_cast<OI_UINT16>(bufferSize),
                                               completionFor(41));
    }
    if (s != OI_OK) platform::log::logDefault(coreLog(), "BT_VSC_EnableDisableFwLogStreaming failed");
    if (!enable) {
        const kd_return_t k = debug->disableLogging();
        platform::log::logDefault(coreLog(), "Disabling BT debug driver logging with status %x",
                                  static_cast<unsigned>(k));
    }
    OI_STATUS completion = OI_OK;
    if (s == OI_OK) completion = ChipsetHost::instance()->waitForVscCompletion(41);
    endVsc(41);
    return s != OI_OK || completion != OI_OK ? 1 : 0;
}

int ChipsetBase::enableCoexDebugCounters(uint8_t value) {
    return simpleVsc(42, true, [value](BT_VSC_CB cb) { return BT_VSC_EnableCoexDebugCounters(value, cb); });
}

int ChipsetBase::readFwMemoryStatistics() {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    platform::log::logDebug(coreLog(), "Sending: %s", vscName(48));
    return runVsc(48, true, [](BT_VSC_CB cb) { return BT_VSC_ReadFwMemoryStatistics(cb); });
}

int ChipsetBase::enableLmpRouting(uint8_t value) {
    return simpleVsc(39, true, [value](BT_VSC_CB cb) { return BT_VSC_EnableLmpRouting(value, cb); });
}

int ChipsetBase::setTraceMode(uint8_t value) {
    return simpleVsc(50, true, [value](BT_VSC_CB cb) { return BT_VSC_SetTraceMode(value, cb); });
}

int ChipsetBase::configPageScanResponse(uint8_t value, bool wait) {
    return simpleVsc(52, wait, [value](BT_VSC_CB cb) { return BT_VSC_ConfigPageScanResponse(value, cb); });
}

int ChipsetBase::writePcmParam() {
    return simpleVsc(1, true, [](BT_VSC_CB cb) { return BT_VSC_WritePcmParam(1, cb); });
}

int ChipsetBase::setScoPath() {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    if (!beginVsc(1)) return 2;
    if (!beginVsc(6)) {
        endVsc(1);
        return 2;
    }
    platform::log::logDebug(coreLog(), "Sending: %{public}s and %{public}s", vscName(6), vscName(1));
    endVsc(1);
    endVsc(6);
    // Voice over the PCM interface of the baseband; the PCM configuration follows whatever the
    // path's completion said. A path the controller refused fails the route, so that the next
    // request for it sends the path again.
    static const OI_BYTE kPath[5] = {0x01, 0x09, 0x09, 0x08, 0x09};
    const int path = runVsc(6, true, [](BT_VSC_CB cb) { return BT_VSC_SetScoPath(kPath, sizeof kPath, cb); });
    const int pcm = runVsc(1, true, [](BT_VSC_CB cb) { return BT_VSC_WritePcmParam(0, cb); });
    return path != 0 || pcm != 0 ? 1 : 0;
}

int ChipsetBase::scoRouteI2S(const char* name, const BD_ADDR& device, uint8_t interfaceMode) {
    std::lock_guard<std::recursive_mutex> g(commandLock_);
    platform::log::logDebug(coreLog(), "%{public}s", name);
    for (uint32_t i : {1u, 7u, 9u}) {
        if (!beginVsc(i)) {
            for (uint32_t j : {1u, 7u, 9u}) endVsc(j);
            return BT_VSC_NOT_IMPLEMENTED_ERROR;
        }
    }
    platform::log::logDebug(coreLog(), "Sending: %{public}s, %{public}s, %{public}s", vscName(1), vscName(7),
                            vscName(9));
    for (uint32_t j : {1u, 7u, 9u}) endVsc(j);
    int r = runVsc(1, true, [](BT_VSC_CB cb) { return BT_VSC_WritePcmParam(2, cb); });
    if (r == 0)
        r = runVsc(7, true, [=](BT_VSC_CB cb) { return BT_VSC_WriteI2spcmIntf(interfaceMode, 4, cb); });
    if (r == 0) {
        // The voice of the device's link takes the route.
        uint16_t handle = 0xFFFF;
        const OI_STATUS s = aclHandleOf(device, handle);
        if (s != OI_OK) {
            platform::log::logError(coreLog(), "Connection lookup failed with %{bluetooth:OI_STATUS}u", s);
            r = 1;
        } else {
            r = runVsc(9, true, [=](BT_VSC_CB cb) { return BT_VSC_DynVoiceRouteChange(handle, cb); });
        }
    }
    return r == 0 ? 0 : 1;
}

int ChipsetBase::setScoRouteI2S8K(const BD_ADDR& device) {
    return scoRouteI2S("setScoRouteI2S8K", device, 0);
}

int ChipsetBase::setScoRouteI2S16K(const BD_ADDR& device) {
    return scoRouteI2S("setScoRouteI2S16K", device, 1);
}
