// The profile's edge with the stack's HXLP layer: the sends, and the callback table whose
// entries run on the stack thread. Each entry only copies its arguments into a task for the
// service's work queue, where the profile handles it in arrival order.

#include <cstring>
#include <functional>
#include <vector>

#include "Server/accessory/hxlp/HXLPProfile.h"
#include "Server/accessory/hxlp/HXLPProfileInternal.h"
#include "Server/accessory/hxlp/hxlp.h"
#include "Server/core/DaemonCore.h"
#include "Server/core/SystemInfo.h"
#include "platform/prefs/Preferences.h"
#include "stack/classic/secmgr.h"
#include "stack/hci/hci_connection.h"
#include "stack/runtime/osport.h"

namespace {

// Runs one handler of the profile on the service's work queue.
class HXLPCallbackTask : public Task {
  public:
    explicit HXLPCallbackTask(std::function<void(HXLPProfile&)> body) : Task(true), body_(std::move(body)) {}
    void run() override { body_(*HXLPProfile::instance()); }

  private:
    std::function<void(HXLPProfile&)> body_;
};

void post(std::function<void(HXLPProfile&)> body) {
    HXLPService::instance()->postTask(new HXLPCallbackTask(std::move(body)));
}

void onConnectionResult(const BD_ADDR* addr, OI_UINT16 mtu, OI_STATUS result) {
    const BD_ADDR a = *addr;
    post([a, mtu, result](HXLPProfile& p) { p.handleConnected(a, mtu, static_cast<uint32_t>(result)); });
}

void onDisconnection(const BD_ADDR* addr, OI_STATUS reason) {
    const BD_ADDR a = *addr;
    post([a, reason](HXLPProfile& p) { p.handleDisconnected(a, static_cast<uint32_t>(reason)); });
}

void onCapabilities(const BD_ADDR* addr, OI_UINT8 count, HXLP_CAPABILITY* items) {
    // The array is ours: nothing of it is used beyond its count.
    OI_Free(items);
    const BD_ADDR a = *addr;
    post([a, count](HXLPProfile& p) { p.handleCapabilities(a, count); });
}

void onBatteryInfo(const BD_ADDR* addr, OI_UINT8 count, const HXLP_BATTERY_REPORT* reports) {
    if (!reports) return;
    const BD_ADDR a = *addr;
    std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(reports),
                              reinterpret_cast<const uint8_t*>(reports) + 5 * static_cast<size_t>(count));
    post([a, count, copy = std::move(copy)](HXLPProfile& p) { p.handleBatteryInfo(a, count, copy.data()); });
}

void onInEarState(const BD_ADDR* addr, const OI_BYTE* states) {
    const BD_ADDR a = *addr;
    const uint8_t primary = states[0], secondary = states[1];
    post([a, primary, secondary](HXLPProfile& p) { p.handleInEarState(a, primary, secondary); });
}

void onRoleState(const BD_ADDR* addr, const OI_BYTE* roles) {
    const BD_ADDR a = *addr;
    std::array<uint8_t, 4> r{roles[0], roles[1], roles[2], roles[3]};
    post([a, r](HXLPProfile& p) { p.handleRoleState(a, r.data()); });
}

void onStreamState(const BD_ADDR* addr, const BD_ADDR*, OI_UINT8 state) {
    // Kept on the accessory's record: the reported address is not the record's key.
    const BD_ADDR a = *addr;
    post([a, state](HXLPProfile& p) { p.handleStreamState(a, state); });
}

void onEasyPairResponse(const BD_ADDR* addr, const BD_ADDR* target, OI_UINT8 result) {
    const BD_ADDR a = *addr, t = *target;
    post([a, t, result](HXLPProfile& p) { p.handleEasyPairResponse(a, t, result); });
}

void onPairStatusResponse(const BD_ADDR* addr, const BD_ADDR* target, OI_UINT8 status) {
    const BD_ADDR a = *addr, t = *target;
    post([a, t, status](HXLPProfile& p) { p.handlePairStatusResponse(a, t, status); });
}

void onCustomMessage(const BD_ADDR* addr, OI_UINT16 type, OI_UINT16 length, const OI_BYTE* data) {
    const BD_ADDR a = *addr;
    std::vector<uint8_t> copy(data, data + (data ? length : 0));
    post([a, type, copy = std::move(copy)](HXLPProfile& p) {
        p.handleCustomMessage(a, type, static_cast<uint16_t>(copy.size()), copy.data());
    });
}

void onOpcode48(const BD_ADDR*, OI_UINT16) {}

void onKeyUpdate(const BD_ADDR* addr, OI_UINT8 count, const HXLP_KEY_ENTRY* keys, OI_UINT8) {
    const BD_ADDR a = *addr;
    std::vector<HXLPProfile::KeyEntry> entries;
    for (OI_UINT8 i = 0; keys && i < count; ++i) {
        HXLPProfile::KeyEntry e;
        e.type = keys[i].keyType;
        if (keys[i].key) e.key.assign(keys[i].key, keys[i].key + keys[i].keyLength);
        entries.push_back(std::move(e));
    }
    // The task's copies of the keys wipe themselves when it ends, run or dropped.
    post([a, entries = std::move(entries)](HXLPProfile& p) { p.handleKeyUpdate(a, entries); });
}

void onOpcode64(const BD_ADDR*, OI_UINT16, OI_UINT16, OI_UINT16) {}

void onTapInterval(const BD_ADDR* addr, OI_UINT32 value) {
    const BD_ADDR a = *addr;
    post([a, value](HXLPProfile& p) { p.handleTapInterval(a, value); });
}

void onControlCommand(const BD_ADDR* addr, OI_UINT8 type, OI_UINT32 value) {
    const BD_ADDR a = *addr;
    post([a, type, value](HXLPProfile& p) { p.handleControlCommand(a, type, value); });
}

const HXLP_CALLBACKS kCallbacks = {
    onConnectionResult,   // 0
    onDisconnection,      // 1
    nullptr,              // 2
    onCapabilities,       // 3
    onBatteryInfo,        // 4
    onInEarState,         // 5
    onRoleState,          // 6
    nullptr,              // 7
    nullptr,              // 8
    onStreamState,        // 9
    nullptr,              // 10
    onEasyPairResponse,   // 11
    nullptr,              // 12
    onPairStatusResponse, // 13
    onCustomMessage,      // 14
    onOpcode48,           // 15
    onKeyUpdate,          // 16
    onOpcode64,           // 17
    onTapInterval,        // 18
    onControlCommand,     // 19
};

constexpr const char* kMigrationKey = "HXLPDoubleTapMigratedOSVersion";
constexpr const char* kMigrationVersion = "11";

std::string majorOSVersion() {
    std::string version;
    SystemInfo::instance()->getOSVersionString(version);
    return version.substr(0, version.find('.'));
}

}  // namespace

namespace hxlp_internal {

const HXLP_CALLBACKS* profileCallbacks() { return &kCallbacks; }

bool migrationNeeded() {
    if (!DaemonCore::instance()->didOSVersionChange() || majorOSVersion() != kMigrationVersion) return false;
    auto done = platform::prefs::copyValue(kMigrationKey, platform::prefs::Domain(DaemonCore::kPreferencesDomain));
    return !(done && done->asString() && *done->asString() == kMigrationVersion);
}

void markMigrationDone() {
    const platform::prefs::Domain domain(DaemonCore::kPreferencesDomain);
    platform::prefs::setValue(kMigrationKey, platform::Value(std::string(kMigrationVersion)), domain);
    platform::prefs::synchronize(domain);
}

OI_STATUS stackConnect(const BD_ADDR& address, uint16_t psm) { return HXLP_Connect(&address, psm, &kCallbacks); }
OI_STATUS stackDisconnect(const BD_ADDR& address) { return HXLP_Disconnect(&address); }
OI_STATUS sendControl(const BD_ADDR& address, uint8_t type, uint32_t value) {
    return HXLP_SendControlCommand(&address, type, value);
}
OI_STATUS sendNotificationMasks(const BD_ADDR& address, uint16_t first, uint16_t second) {
    return HXLP_SendNotificationMasks(&address, first, second);
}
OI_STATUS sendOpcode13(const BD_ADDR& address) { return HXLP_SendOpcode13(&address); }
OI_STATUS sendOpcode48(const BD_ADDR& address, uint16_t value) { return HXLP_SendOpcode48(&address, value); }
OI_STATUS sendCustom(const BD_ADDR& address, uint16_t type, uint16_t length, const uint8_t* bytes) {
    return HXLP_SendCustomMessage(&address, type, length, bytes);
}
OI_STATUS sendKeys(const BD_ADDR& address, const uint8_t accessoryKey[16], const uint8_t hint[16]) {
    const HXLP_KEY_ENTRY entries[2] = {{8, 16, accessoryKey}, {16, 16, hint}};
    return HXLP_SendKeys(&address, 2, entries);
}
bool linkIsEncrypted(const BD_ADDR& address) {
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(&address);
    return link && OI_SECMGR_ConnectionIsEncrypted(link);
}

}  // namespace hxlp_internal
