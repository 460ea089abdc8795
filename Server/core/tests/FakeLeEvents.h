/*
 * Takes the place of an attached LE session in tests and notes events instead of sending them.
 * Callbacks append to `sent` in order of arrival, many through record(), while power and
 * restricted states have lists of their own and a few callbacks leave no trace. Tests set the
 * plain fields to steer what the queries answer, then read the lists directly or through ids() and
 * lastResult(). Nothing here locks, so a test must read while no callback can run.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Server/core/messaging/LeSessionEvents.h"
#include "Server/core/messaging/TavelArgs.h"
#include "platform/tavel/Object.h"

namespace tethrad_test {

// What an attached LE session would have sent: each event is kept under its message id
// with the arguments that matter to the tests.
struct FakeEvents : LeSessionEvents {
    using Object = platform::tavel::Object;
    std::string name = "fake";
    bool systemEvents = false;
    bool background = false;
    // Nothing here clears this list, so ids() also shows the events from earlier steps of a test.
    std::vector<std::pair<int64_t, Object>> sent;
    std::vector<int32_t> powerStates;
    std::vector<bool> restrictedStates;
    const std::string& eventSessionName() const override { return name; }
    int eventAccessLevel() const override { return 0; }
    bool receivesSystemEvents() const override { return systemEvents; }
    bool hasMfgDataScannerPermission() const override { return false; }
    // Grants one entitlement, and that only while `background` is set; the text is compared, not
    // the pointer.
    bool holdsEntitlement(const char* e) const override {
        return background && std::string(e) == "com.zelko.developer.bluetooth-central-background";
    }
    void sendEvent(int64_t id, Object a) override { sent.emplace_back(id, std::move(a)); }
    void connectionCompleted(const LeDeviceId& d, int64_t result) override { record(49, d, result); }
    void flushGattRequests(const LeDeviceId&) override {}
    void connectionStateUpdated(const LeDeviceId&, bool connected) override {
        // A bare boolean, unlike the dictionaries of record(): the device is not kept, and the
        // state has to be read from the entry itself.
        sent.emplace_back(51, Object::boolean(connected));
    }
    void deviceNameUpdated(const LeDeviceId& d) override { record(69, d); }
    void rssiUpdated(const LeDeviceId& d, int64_t result, int8_t) override { record(71, d, result); }
    void zoneLost(const std::vector<uint8_t>&, const std::vector<uint8_t>&) override { record(53); }
    void advertisingAddressChanged(const LeDeviceAddress&) override { record(37); }
    // The pairing type is kept in the result slot, so a request of type 2 makes lastResult(13)
    // return 2.
    void pairingRequested(const LeDeviceId& d, uint32_t type, uint32_t) override { record(13, d, type); }
    void pairingCompleted(const LeDeviceId& d, int64_t result) override { record(14, d, result); }
    void deviceUnpaired(const LeDeviceId& d) override { record(15, d); }
    void linkEncryptionChanged(const LeDeviceId& d, bool encrypted) override { record(59, d, encrypted); }
    void gattRequestCompleted(const LeDeviceId& d, int64_t result, const GattResult&,
                              TavelGattRequest*) override {
        record(-1, d, result);
    }
    void readyForUpdates() override { record(34); }
    void mtuChanged(const LeDeviceId& d) override { record(57, d); }
    void solicitedServicesFound(const LeDeviceId& d, const std::vector<BluetoothUUID>& uuids) override {
        // Keeps how many UUIDs came, not which: three of them make lastResult(36) return 3.
        record(36, d, static_cast<int64_t>(uuids.size()));
    }
    void powerStateChanged(int32_t s) override { powerStates.push_back(s); }
    void restrictedStateChanged(bool r) override { restrictedStates.push_back(r); }
    void connectionParametersUpdated(const LeDeviceId& d, uint16_t, uint16_t, uint16_t) override {
        record(60, d);
    }
    void timeSyncDataReceived(const LeDeviceId& d, uint64_t, uint64_t, uint64_t, uint64_t, int64_t) override {
        record(73, d);
    }
    void hostStateUpdated(const LeDeviceId& d, bool flag) override { record(58, d, flag); }
    void applicationActivity(const std::string&, bool) override {}
    void sendCentralRestoreState(const std::vector<CentralRestoreDevice>& devices,
                                 const LeScanOptions*) override {
        record(55, {}, static_cast<int64_t>(devices.size()));
    }
    void sendPeripheralRestoreState(const PeripheralRestoreState& state, const AdvertisingData*) override {
        record(35, {}, static_cast<int64_t>(state.services.size()));
    }

    // The event's device and its result (or other number) under "kRKMsgArgResult".
    void record(int64_t id, const LeDeviceId& d = {}, int64_t result = 0) {
        Object a = Object::dictionary();
        platform::tavel::UuidBytes u;
        std::copy(d.begin(), d.end(), u.bytes.begin());
        a.set("kRKMsgArgDeviceUUID", Object::uuid(u));
        // Written even when the caller gave no number, so such an event reads as 0 and differs
        // from the -999 of one that never came.
        a.set(kRKMsgArgResult, Object::int64(result));
        sent.emplace_back(id, a);
    }
    std::vector<int64_t> ids() const {
        std::vector<int64_t> v;
        for (auto& [id, a] : sent) v.push_back(id);
        return v;
    }
    int64_t lastResult(int64_t id) const {
        // Searches from the newest entry back: after connection results 0 and then 5,
        // lastResult(49) is 5. If the newest match has no integer result, the answer is -999 as
        // well; older ones are not tried.
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->first == id) return it->second.getInt64(kRKMsgArgResult).value_or(-999);
        return -999;
    }
};

}  // namespace tethrad_test
