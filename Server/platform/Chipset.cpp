#include "Server/platform/Chipset.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "Server/platform/Platform.h"
#include "Server/platform/Replaceable.h"
#include "platform/devprops/DeviceProperties.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

const char* const kVscNames[Chipset::kVscCount] = {
    "BD_VSC_GET_POWER_CONSUMPTION",
    "BD_VSC_WRITE_PCM_PARAM",
    "BD_VSC_WRITE_SLEEPMODE_PARAM",
    "BD_VSC_READ_RAW_RSSI",
    "BD_VSC_WRITE_HI_PRIO_CONN",
    "BT_VSC_OP_LOW_LATENCY_PRIO_CONN",
    "BD_VSC_SET_SCO_PATH",
    "BD_VSC_WRITE_I2SPCM_INTF",
    "BD_VSC_ENA_WBS",
    "BD_VSC_DYN_VOICE_ROUTE_CHANGE",
    "BD_VSC_VARNEL_SETTINGS",
    "BD_VSC_LE_META_VSC",
    "BD_VSC_OP_DELAYED_HOST_WAKE",
    "BD_VSC_LTE_COEX_LINK_QUAL_METRICS",
    "BD_VSC_LTE_TRIGGER_WCI2",
    "BD_VSC_LTE_ENA_WCI2",
    "BD_VSC_FACTORY_CAL_READ_TABLE",
    "BD_VSC_OP_ANTENNA_DIVERSITY",
    "BD_VSC_OP_DIVERSITY_AFH_MAPS",
    "BD_VSC_OP_DIVERSITY_CELL_COEX",
    "BD_VSC_REMOTE_AP_WRITE_LOCAL_STATE",
    "BD_VSC_OP_BT_SYNC",
    "BD_VSC_LTE_VSC",
    "BD_VSC_OP_POWER_LDO_DURING_SLEEP",
    "BD_VSC_WRITE_LE_REMOTE_PUBLIC_ADDR",
    "BD_VSC_OP_PEXWIN_DETECTED",
    "BD_VSC_DISABLE_TPC",
    "BD_VSC_CORE_DUMP",
    nullptr,
    "BD_VSC_ENABLE_EXTENDED_DUPLICATE_FILTER",
    "BD_VSC_WRITE_HI_PRIO_LE_CONN",
    "BD_VSC_LE_CREATE_EXT_ADV_INSTANCE",
    "BD_VSC_LE_REMOVE_EXT_ADV_INSTANCE",
    "BD_VSC_LE_SET_EXT_ADV_INST_PARAMS",
    "BD_VSC_LE_SET_EXT_ADV_INST_DATA",
    "BD_VSC_LE_SET_EXT_SCAN_RSP_DATA",
    "BD_VSC_LE_SET_EXT_ADV_INST_ENABLE",
    "BD_VSC_HP_BT_CLASSIC",
    "BD_VSC_SET_PRIORITIZATION_THRESHOLD",
    "BD_VSC_ENABLE_LMP_ROUTING",
    "BD_VSC_GET_ANALYTICS_DATA",
    "BD_VSC_ENABLE_DISABLE_FW_LOG_STREAMING",
    "BD_VSC_ENABLE_COEX_DEBUG_COUNTERS",
    "BD_VSC_READ_DETAILED_PROFILE_STATS",
    "BD_VSC_CLEAR_DETAILED_PROFILE_STATS",
    "BD_VSC_READ_TRANSPORT_SWITCH_STATS",
    "BD_VSC_CLEAR_TRANSPORT_SWITCH_STATS",
    "BD_VSC_HP_EDR_ACCESSORY",
    "BD_VSC_READ_FW_MEMORY_STATISTICS",
    "BD_VSC_ENABLE_HIGH_POWER",
    nullptr,
    "BD_VSC_SET_MAXIMUM_CONNECTION_UPDATE_INSTANT",
    "BD_VSC_CONFIG_PAGE_SCAN_RESPONSE",
    "BD_VSC_VARNEL_NUM_CMPLT_PKT_THRESH",
    "BD_VSC_VARNEL_RSSI_THRESH",
    "BD_VSC_VARNEL_READ_BT_SETTINGS",
    "BD_VSC_VARNEL_IGNORE_FEC",
    "BD_VSC_VARNEL_LINK_QUAL_STATS",
    "BD_VSC_VARNEL_ENHANCED_LINK_QUAL_STATS",
    "BD_VSC_VARNEL_ENABLE_EPA_VSE",
    "BD_VSC_VARNEL_LE_AUDIO",
    "BD_VSC_VARNEL_READ_LE_SETTINGS",
    "BD_VSC_VARNEL_CHANGE_LE_SETTINGS",
    "BD_VSC_VARNEL_READ_PROFILING_STATS",
    "BD_VSC_VARNEL_LE_NUM_OF_COMPLT_PKT",
    "BD_VSC_VARNEL_SET_MAX_TXRX_PAIRS",
    "BD_VSC_VARNEL_ANTENNA_PREF",
    "BD_VSC_VARNEL_LE_COUNTRY_PWR_SELECT",
    "BD_VSC_VARNEL_COUNTRY_CODE_SELECTION",
    "BD_VSC_VARNEL_300KHZ_DEV_SELECT",
    "BD_VSC_VARNEL_ANTENNA_PREF_B",
    "BD_VSC_VARNEL_A2DP_ACL_SIMULTANEOUS",
    "BD_VSC_VARNEL_SET_TX_POWER_CAP",
    "BD_VSC_VARNEL_SET_SAR_LOCATION",
    "BD_VSC_VARNEL_SET_MIN_AFH_LE_CHANNELS",
    "BD_VSC_VARNEL_ADV_DUPLICATE_FILTER_BYPASS_CONFIG",
    "BD_VSC_VARNEL_SET_HI_PRIO_RSSI",
    "BD_VSC_VARNEL_COEX_MULTI_HID_LE_CONFIG",
    nullptr,
    nullptr,
    nullptr,
    "BD_VSC_LE_META_ENA_FEATURES",
    "BD_VSC_LE_META_ADD_IRK_TO_LIST",
    "BD_VSC_LE_META_REMV_IRK_FROM_LIST",
    "BD_VSC_LE_META_CLEAR_IRK_LIST",
    "BD_VSC_LE_META_ADV_PCF_FEATURE_SEL",
    "BD_VSC_LE_META_ADV_PCF_SERVICE_UUID",
    "BD_VSC_LE_META_MONITOR_RSSI_FOR_PROX",
    "BD_VSC_LE_META_SET_ZONE_RSSI",
    "BD_VSC_LE_META_GET_ZONE_MONITOR_CAP",
    "BD_VSC_LE_META_ADD_ZONE_MONITOR_ENTRY",
    "BD_VSC_LE_META_RESET_ADV_MATCHING_RULES",
    "BD_VSC_LE_META_REMV_ZONE_MONITOR_ENTRY",
    "BD_VSC_LE_META_RESET_ZONE_MONITOR_FEAT",
    "BD_VSC_LE_META_ADD_ADV_MATCHING_RULE",
    "BD_VSC_LE_META_REMV_ADV_MATCHING_RULE",
    "BD_VSC_LE_META_CONN_RSSI_HISTORY",
    "BD_VSC_LE_META_ADD_TO_WHITELIST",
    "BD_VSC_LE_META_ENABLE_ASYMMETRIC_LATENCY",
    "BD_VSC_LE_META_ADD_ADV_MATCHING_RULE_WITH_ADDRESS",
    "BD_VSC_LE_META_REMV_ADV_MATCHING_RULE_WITH_ADDRESS",
    "BD_VSC_LE_META_CONFIG_ADV_MATCHING_ADDRESS_LIST",
};

const char* const kChipNames[] = {"BCM_4334",  "BCM_43342",  "BCM_4324",   "BCM_4345",   "BCM_4350C2", "BCM_4350C5",
                                  "BCM_43430", "BCM_43452",  "BCM_4355B3", "BCM_4355C0", "BCM_4357",   "BCM_4364"};

// The device-type groups of the factory, in asking order: each a boolean device property
// naming the models of one controller.
struct ChipGroup {
    const char* key;
    uint32_t chipId;
};
const ChipGroup kChipGroups[] = {
    {"BluetoothChipsetGroup1", 1},     {"BluetoothChipsetGroup2", 2},   {"BluetoothChipsetGroup3", 3},
    {"BluetoothChipsetGroup4", 7},     {"BluetoothChipsetGroup5", 4},   {"BluetoothChipsetGroup6", 5},
    {"BluetoothChipsetGroup7", 8},     {"BluetoothChipsetGroup8", 9},   {"BluetoothChipsetGroup9", 6},
    {"BluetoothChipsetGroup10", 2000}, {"BluetoothChipsetGroup11", 10}, {"BluetoothChipsetGroup12", 10},
    {"BluetoothChipsetGroup13", 10},   {"BluetoothChipsetGroup14", 10},
};

constexpr uint32_t kNoChip = 4000;

Chipset* makeFactoryChipset() {
    return Chipset::create();
}

ChipsetHost* makeDefaultHost() {
    return new ChipsetHost();
}

void addRange(std::array<uint8_t, Chipset::kVscCount>& f, std::initializer_list<int> list) {
    for (int i : list) f[static_cast<size_t>(i)] = 1;
}
void addSpan(std::array<uint8_t, Chipset::kVscCount>& f, int from, int to) {
    for (int i = from; i <= to; ++i) f[static_cast<size_t>(i)] = 1;
}
void drop(std::array<uint8_t, Chipset::kVscCount>& f, std::initializer_list<int> list) {
    for (int i : list) f[static_cast<size_t>(i)] = 0;
}

}  // namespace

// ---- the accessors ----

ChipsetHost* ChipsetHost::instance() {
    return Replaceable<ChipsetHost, makeDefaultHost>::get();
}

void ChipsetHost::install(ChipsetHost* host) {
    Replaceable<ChipsetHost, makeDefaultHost>::install(host);
}

Chipset* Chipset::instance() {
    return Replaceable<Chipset, makeFactoryChipset>::get();
}

void Chipset::install(Chipset* chipset) {
    Replaceable<Chipset, makeFactoryChipset>::install(chipset);
}

uint32_t Chipset::chooseChipId() {
    const char* env = std::getenv("BT_CHIP");
    if (env && std::strcmp(env, "QOB BT") == 0) return 2000;
    for (const ChipGroup& g : kChipGroups)
        if (platform::devprops::hasCapability(g.key)) return g.chipId;
    return kNoChip;
}

Chipset* Chipset::create() {
    uint32_t id = chooseChipId();
    if (id == kNoChip) {
        platform::log::logError(coreLog(), "No known Bluetooth controller on this device: no vendor commands");
        return nullptr;
    }
    platform::log::logDefault(coreLog(), "Creating chipset %{public}s (%u)", chipName(id), id);
    return new LeChipset(id);
}

const char* Chipset::chipName(uint32_t chipId) {
    return chipId < sizeof(kChipNames) / sizeof(kChipNames[0]) ? kChipNames[chipId] : "Unknown Chipset";
}

const char* Chipset::vscName(uint32_t index) {
    if (index >= kVscCount || !kVscNames[index]) return "Unknown VSC";
    return kVscNames[index];
}

// ---- ChipsetBase ----

ChipsetBase::ChipsetBase(uint32_t chipId) : chipId_(chipId) {}

bool ChipsetBase::isVscSupported(uint32_t index) const {
    return index < kVscCount && vscSupported_[index] != 0;
}

size_t ChipsetBase::supportedVscCount() const {
    size_t n = 0;
    for (uint8_t f : vscSupported_) n += f != 0;
    return n;
}

bool ChipsetBase::beginVsc(uint32_t index) {
    if (!ChipsetHost::instance()->isStackReady()) {
        platform::log::logError(coreLog(), "Stack is not ready, cannot send %{public}s", vscName(index));
        return false;
    }
    if (!isVscSupported(index)) {
        platform::log::logDebug(coreLog(), "VSC %{public}s, not supported", vscName(index));
        return false;
    }
    vscPending_[index] = 1;
    return true;
}

void ChipsetBase::markVscPending(uint32_t index) {
    if (index < kVscCount) vscPending_[index] = 1;
}

bool ChipsetBase::isVscPending(uint32_t index) {
    return index < kVscCount && vscPending_[index] != 0;
}

void ChipsetBase::endVsc(uint32_t index) {
    if (index < kVscCount) vscPending_[index] = 0;
}

int ChipsetBase::initSupportedVscs() {
    vscSupported_.fill(0);
    vscPending_.fill(0);
    // Run at every stack start: a controller that was reset or power cycled lost its voice
    // path, so the next route asked for is sent whatever it was before.
    scoRoute_ = 0;
    auto& f = vscSupported_;
    const uint32_t id = chipId_;
    if (id < 2000) {
        addRange(f, {1, 3, 4, 6, 7, 8, 9, 10, 11, 20, 24, 26, 29, 53, 54, 55, 56, 57, 59, 60, 61, 62, 64, 65, 69, 71,
                     72, 76});
        addSpan(f, 81, 95);
        if (id == 0) {
            addRange(f, {0});
        } else {
            addRange(f, {2, 13, 14, 15, 39, 63, 99, 100});
            if (id == 2 || id == 4 || id == 8 || id == 11) drop(f, {39});
            if (id >= 3) {
                addRange(f, {23, 67, 101});
                addSpan(f, 31, 36);
                if (id != 6) addRange(f, {75});
            }
            if (id >= 4) addRange(f, {16, 17, 21, 22, 25, 30, 68, 70, 96, 97});
            if (id == 5) addRange(f, {37, 38, 74, 77});
            if (id >= 7) addRange(f, {27});
            if (id == 7) addRange(f, {38});
            if (id >= 8) addRange(f, {5, 12, 37, 48, 51, 74});
            if (id == 10) {
                addRange(f, {18, 19, 41, 42, 47, 73, 77, 58});
                drop(f, {57, 59});
            }
            if (id == 6) {
                std::string text;
                if (Platform::instance()->getFirmwareVersion(text) == 0 && text.find("B1") != std::string::npos) {
                    platform::log::logDefault(coreLog(), "43430B1");
                    addRange(f, {37});
                } else {
                    platform::log::logDefault(coreLog(), "43430B0");
                    drop(f, {39, 75});
                    for (int i = 85; i <= 95; ++i) f[static_cast<size_t>(i)] = 0;
                }
            }
            if (id == 2) drop(f, {24});
            if (id == 9 || id >= 11) {
                drop(f, {57, 59});
                addRange(f, {58});
            }
            if (id == 9) addRange(f, {38});
        }
    } else if (id < 4000) {
        addRange(f, {1, 3, 4, 8, 12, 16, 20, 22, 28, 29, 39, 40, 43, 44, 45, 46, 49, 50, 52, 53, 55, 62, 64, 65, 69,
                     76, 86, 97, 98});
        addSpan(f, 81, 84);
        addSpan(f, 88, 95);
    }
    platform::log::logDefault(coreLog(), "%{public}s supports the following VSCs", chipName(id));
    for (uint32_t i = 0; i < kVscCount; ++i)
        if (f[i]) platform::log::logDebug(coreLog(), "%{public}s", vscName(i));
    return 0;
}

int ChipsetBase::registerVendorCallbacks() {
    static VscVendorEventCallbacks table;
    if (getVendorEventCallbacks(&table) != 0) return 110;
    OI_STATUS s = BT_VSC_Init(chipId_, &table);
    if (s == OI_OK) {
        // LE advertising runs its instances on the family's instance commands where the
        // controller has them.
        BT_VSC_InstallMultiAdvertising(multipleAdvertisingSupported_ ? TRUE : FALSE);
        return 0;
    }
    platform::log::logFault(coreLog(), "Failed to register the vendor callback with result %{bluetooth:OI_STATUS}u", s);
    return 110;
}

int ChipsetBase::setScoRoute(int type, const BD_ADDR& device) {
    if (type == scoRoute_) return 0;
    int r;
    switch (type) {
        case 1:
            r = setScoPath();
            break;
        case 2:
            r = writePcmParam();
            break;
        case 3:
            r = setScoRouteI2S8K(device);
            break;
        case 4:
            r = setScoRouteI2S16K(device);
            break;
        default:
            return 1;
    }
    if (r == 0) scoRoute_ = type;
    return r;
}

void ChipsetBase::addListener(ChipsetEventListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(listenerLock_);
    if (listener) listeners_.insert(listener);
}

void ChipsetBase::removeListener(ChipsetEventListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(listenerLock_);
    listeners_.erase(listener);
}

int ChipsetBase::notifyA2dpLinkQualityReport(uint16_t handle, uint16_t a, uint16_t b, uint16_t c) {
    deliver([&](ChipsetEventListener* l) { l->a2dpLinkQualityReport(handle, a, b, c); });
    return 0;
}

int ChipsetBase::notifyLinkQualityReport(const uint8_t* report) {
    deliver([&](ChipsetEventListener* l) { l->linkQualityReport(report); });
    return 0;
}

int ChipsetBase::notifyConnectionVendorEvent(uint16_t handle, uint8_t a, uint8_t b) {
    deliver([&](ChipsetEventListener* l) { l->connectionVendorEvent(handle, a, b); });
    return 0;
}

// ---- capability queries ----

bool ChipsetBase::supportsWidebandSpeech() {
    if (chipId_ == 6 || chipId_ >= 4000) return false;
    if (chipId_ == 1 && ChipsetHost::instance()->widebandRestricted()) return false;
    return true;
}

bool ChipsetBase::supportsUwbsAacEldForHfp() {
    if (chipId_ >= 9 && chipId_ <= 3999) return true;
    platform::log::logDefault(coreLog(), "UWBS / AAC-ELD for HFP (2-EV5) disabled on pre-4355C0 chipsets");
    return false;
}

bool ChipsetBase::canKeepScoOpenOnAnswer() {
    unsigned m = ChipsetHost::instance()->deviceModelCode();
    return (m >= 4 && m <= 7) || m > 9;
}

bool ChipsetBase::supportsPerBasedPowerControl() {
    platform::log::logDefault(coreLog(), "supports PER based power control check");
    int c = ChipsetHost::instance()->deviceClassCode();
    bool r = chipId_ >= 2000 && chipId_ <= 3999 && (c == 8 || c == 12 || c == 21);
    platform::log::logDefault(coreLog(), "supports PER based power control check return : %d", r ? 1 : 0);
    return r;
}

bool ChipsetBase::supportsEpa() {
    unsigned m = ChipsetHost::instance()->deviceModelCode();
    bool model = m >= 4 && m <= 7;
    if (chipId_ == 6 || (chipId_ >= 9 && chipId_ <= 1999)) {
        int c = ChipsetHost::instance()->deviceClassCode();
        return model || c == 8 || c == 12 || c == 21;
    }
    return model;
}

bool ChipsetBase::supportsSarLocation() {
    int c = ChipsetHost::instance()->deviceClassCode();
    return (c == 8 || c == 12) && chipId_ > 9;
}

bool ChipsetBase::hasEpaDeviceModel() {
    unsigned m = ChipsetHost::instance()->deviceModelCode();
    return m >= 10 && m <= 13;
}

namespace {

struct EpaPowers {
    uint8_t low, high, mid;
};

EpaPowers epaPowers(uint32_t chipId, unsigned m) {
    const EpaPowers none{34, 34, 34};
    if (!(chipId == 5 || chipId == 6 || (chipId >= 9 && chipId <= 1999))) return none;
    EpaPowers p = none;
    if (m == 4 || m == 5)
        p = {32, 52, 34};
    else if (m == 6 || m == 7)
        p = {32, 48, 34};
    else if (m == 10 || m == 12)
        p = {34, 54, 42};
    else if (m == 11 || m == 13)
        p = {34, 54, 46};
    else if (m >= 14 && m <= 19)
        p = {34, 76, 34};
    else if (m == 35)
        p = {36, 52, 34};
    else if (m == 36)
        p = {36, 44, 34};
    else if (m == 39)
        p = {48, 52, 34};
    else if (m == 40)
        p = {44, 44, 34};
    else if (m == 41 || m == 43)
        p = {34, 52, 34};
    else if (m == 42 || m == 44)
        p = {34, 44, 34};
    else if (m >= 51 && m <= 54)
        p = {42, 42, 34};
    // The mid level is kept for the newest vendor chips only.
    if (!(chipId >= 9 && chipId <= 1999)) p.mid = 34;
    return p;
}

}  // namespace

uint8_t ChipsetBase::epaLowTxPower() {
    uint8_t v = epaPowers(chipId_, ChipsetHost::instance()->deviceModelCode()).low;
    platform::log::logDefault(coreLog(), "ePA low Tx power is : %d", v);
    return v;
}

uint8_t ChipsetBase::epaHighTxPower() {
    uint8_t v = epaPowers(chipId_, ChipsetHost::instance()->deviceModelCode()).high;
    platform::log::logDefault(coreLog(), "ePA high Tx power is : %d", v);
    return v;
}

uint8_t ChipsetBase::epaMidTxPower() {
    uint8_t v = epaPowers(chipId_, ChipsetHost::instance()->deviceModelCode()).mid;
    platform::log::logDefault(coreLog(), "ePA mid Tx power is : %d", v);
    return v;
}

bool ChipsetBase::hasReservedVoiceBuffer() {
    if (chipId_ < 2000) return true;
    if (chipId_ < 4000) return false;
    platform::log::logError(coreLog(), "Unknown chipset range 0x%x, returning reserved voice buffer as false", chipId_);
    return false;
}

// ---- LeChipset ----

namespace {

Chipset* current() {
    return Chipset::instance();
}

void onConnectionFlag(OI_HCI_CONNECTION* c, OI_UINT8 flag) {
    ChipsetHost::instance()->remoteSleepState(c, flag == 1);
}
void onSubEventA3(OI_UINT16 a, OI_UINT8 b) {
    if (Chipset* c = current()) c->notifyCoexistenceEvent(a, b);
}
void onLostDevices(const OI_BYTE* a, OI_UINT16 an, const OI_BYTE* b, OI_UINT16 bn) {
    if (Chipset* c = current()) c->notifyLeVendorReport(a, an, b, bn);
}
void onRssiProximity(OI_HCI_CONNECTION* c, OI_UINT8 alert, OI_INT8 rssi) {
    ChipsetHost::instance()->rssiThresholdCrossed(c, alert == 2, rssi);
}
void onPiconetClock(OI_UINT32 clock, OI_UINT32 phase) {
    ChipsetHost::instance()->piconetClock(clock, phase);
}
void onTransportSwitchFailed(OI_UINT16, OI_UINT8 status) {
    if (status != 0) ChipsetHost::instance()->transportSwitchFailed(status);
}
void onSubEventA2(OI_UINT16 a, OI_UINT16 b, OI_UINT16 c, OI_UINT16 d) {
    if (Chipset* ch = current()) ch->notifyA2dpLinkQualityReport(a, b, c, d);
}
void onSubEvent80(OI_UINT16 a, OI_UINT8 b, OI_UINT8 c) {
    if (Chipset* ch = current()) ch->notifyConnectionVendorEvent(a, b, c);
}
void onAudioLinkRecord(const OI_BYTE* record) {
    ChipsetHost::instance()->qobLinkInfo(0, record, 251);
}
void onCompanionLinkRecord(const OI_BYTE* record) {
    ChipsetHost::instance()->qobLinkInfo(1, record, 236);
}
void onLinkQualityRecord(const OI_BYTE* record) {
    if (Chipset* c = current()) c->notifyLinkQualityReport(record);
}

}  // namespace

LeChipset::LeChipset(uint32_t chipId) : ChipsetBase(chipId) {
    multipleAdvertisingSupported_ = (chipId >= 2000 && chipId <= 3999) || (chipId >= 3 && chipId <= 1999 && chipId != 6);
    bool value = false;
    if (DebugSettings::instance()->getBool("LE", "SupportsMultipleAdvertising", value)) {
        platform::log::logDefault(coreLog(), "Overriding Multiple Advertising support - %{public}s",
                                  value ? "enabled" : "disabled");
        multipleAdvertisingSupported_ = value;
    }
    if (chipId >= 6 && chipId <= 1999) enabledFeatures_ |= 1u << 20;
}

int LeChipset::getVendorEventCallbacks(VscVendorEventCallbacks* table) {
    if (!table) return 1;
    *table = VscVendorEventCallbacks{onConnectionFlag,  onSubEventA3,          onLostDevices,      onRssiProximity,
                                     onPiconetClock,    onTransportSwitchFailed, onSubEventA2,     onSubEvent80,
                                     onAudioLinkRecord, onCompanionLinkRecord, onLinkQualityRecord};
    return 0;
}

int LeChipset::notifyCoexistenceEvent(int a, int b) {
    deliver([&](ChipsetEventListener* l) { l->coexistenceEvent(a, b); });
    return 0;
}

int LeChipset::notifyLeVendorReport(const uint8_t* a, uint16_t aLength, const uint8_t* b, uint16_t bLength) {
    // The listeners get copies: the event's bytes belong to the stack's receive buffer.
    const std::vector<uint8_t> first(a, a + (a ? aLength : 0)), second(b, b + (b ? bLength : 0));
    deliver([&](ChipsetEventListener* l) {
        l->leVendorReport(first.data(), static_cast<uint16_t>(first.size()), second.data(),
                          static_cast<uint16_t>(second.size()));
    });
    return 0;
}

int LeChipset::notifyZoneLost(const uint8_t* zone, size_t zoneLength, const uint8_t* mask, size_t maskLength) {
    deliver([&](ChipsetEventListener* l) { l->zoneLost(zone, zoneLength, mask, maskLength); });
    return 0;
}
