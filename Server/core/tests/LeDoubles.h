/*
 * Stands in for the managers that the daemon's LE code calls, so that a test can script their
 * answers and look at the calls they got. The constructor passes one object to the nine install
 * functions and the destructor passes them null. A test fills the result fields, maps and device
 * sets; the overrides look their answers up there and append what they were asked to vectors. One
 * mutex guards the containers, and several recording methods also signal the condition variable
 * that waitUntil sleeps on, so a test thread can follow work done on another thread.
 */
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Server/core/apps/LeServices.h"
#include "Server/core/messaging/LeScanOptions.h"

namespace tethrad_test {

// Doubles of the LE managers above the daemon core: they record what they were asked and
// answer what the test set. Installed for the life of the object.
struct LeDoubles : LeConnectionManagerApi,
                   LeDeviceManagerApi,
                   LeSecurityManagerApi,
                   GattGatewayApi,
                   GattServerApi,
                   LeObserverApi,
                   AppInteractionApi,
                   LePowerApi,
                   LocalDeviceStateApi {
    // Not recursive: a method that holds it must not call another that takes it, such as note() or
    // gatt().
    std::mutex m;
    std::condition_variable cv;
    // LE connection manager
    std::map<LeDeviceId, int> connectResults;  // default 0
    // Three independent sets: putting a device in readyDevices does not make isConnected() true
    // for it. A test that wants a ready link inserts the device in both.
    std::set<LeDeviceId> connectedDevices, readyDevices, pendingDevices;
    std::map<LeDeviceId, uint8_t> roles;
    std::map<LeDeviceId, OI_HCI_CONNECTION*> links;
    std::vector<LeDeviceId> connectCalls, disconnectCalls;
    int rssiResult = 0, timeSyncResult = 0;
    // device manager, security, GATT
    std::map<LeDeviceId, std::string> names;
    std::map<LeDeviceId, int64_t> lastConnection;
    std::set<LeDeviceId> pairing, paired;
    std::set<LeDeviceId> companions;  // companion-link peers with a known version
    std::map<LeDeviceId, std::string> cloudIdentifiers;
    std::map<LeDeviceId, LeDeviceId> originalIdentifiers;
    std::map<LeDeviceId, std::set<std::string>> tags;
    std::vector<std::pair<LeDeviceId, LeConnectionParameters>> parameterUpdates;
    std::set<uint16_t> restrictedHandles;
    // Returned for each GATT start call. The call is recorded whatever the value, so a refused
    // start still shows in gattCalls.
    int gattStartResult = 0;
    // The pointers are kept as they were passed. The double neither answers nor frees a request,
    // so a test that needs a reply has to deliver it itself.
    struct GattCall {
        Session* session;
        TavelGattRequest* request;
        std::string what;
    };
    std::vector<GattCall> gattCalls;
    // observer, app interaction, power
    int scanResult = 0;
    std::vector<LeScanOptions> scans;
    int stopScans = 0;
    std::vector<std::string> launches;
    std::vector<std::pair<LeDeviceId, int>> launchAlerts;
    int appState = kAppStateUnknown;
    // What was answered or shown on the apps' behalf, as text ("respond 7 14 ...").
    std::vector<std::string> answers;
    int assertions = 0;
    int32_t power = 1;
    bool blacklist = false;

    LeDoubles() { install(this); }
    // Passes null whichever object was installed last, so the lifetimes of two doubles must not
    // overlap.
    ~LeDoubles() { install(nullptr); }
    // The pointer converts to a different base for each call; a null pointer stays null through
    // each conversion, which is what lets the destructor use the same function.
    static void install(LeDoubles* d) {
        installLeConnectionManager(d);
        installLeDeviceManager(d);
        installLeSecurityManager(d);
        installGattGateway(d);
        installGattServer(d);
        installLeObserver(d);
        installAppInteraction(d);
        installLePower(d);
        installLocalDeviceState(d);
    }
    template <typename F>
    bool waitUntil(F f) {
        // The predicate runs with the mutex held, once before sleeping and again after each
        // wake-up. It may therefore read the fields directly but must not call a method that
        // locks. The result is false when the predicate still fails after ten seconds.
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), f);
    }
    void changed() { cv.notify_all(); }

    // The call is recorded before the result is looked up, so refused connects count too. Nothing
    // is added to connectedDevices: a test sets the link's state and reports its events itself.
    int connect(const LeDeviceId& d) override {
        std::lock_guard<std::mutex> lock(m);
        connectCalls.push_back(d);
        changed();
        auto it = connectResults.find(d);
        return it == connectResults.end() ? 0 : it->second;
    }
    // Leaves connectedDevices as it is, so a policy that runs again still sees the device
    // connected and may ask for it again.
    int disconnect(const LeDeviceId& d) override {
        std::lock_guard<std::mutex> lock(m);
        disconnectCalls.push_back(d);
        changed();
        return 0;
    }
    bool isConnected(const LeDeviceId& d) override {
        std::lock_guard<std::mutex> lock(m);
        return connectedDevices.count(d) != 0;
    }
    bool isConnectionReady(const LeDeviceId& d) override {
        std::lock_guard<std::mutex> lock(m);
        return readyDevices.count(d) != 0;
    }
    std::vector<LeDeviceId> getConnectedDevices() override {
        std::lock_guard<std::mutex> lock(m);
        // A std::set iterates in key order, so the answer does not depend on the order in which
        // the test inserted the devices.
        return {connectedDevices.begin(), connectedDevices.end()};
    }
    OI_HCI_CONNECTION* linkOf(const LeDeviceId& d) override {
        std::lock_guard<std::mutex> lock(m);
        auto it = links.find(d);
        return it == links.end() ? nullptr : it->second;
    }
    std::vector<LeDeviceId> getPendingDevices() override {
        std::lock_guard<std::mutex> lock(m);
        return {pendingDevices.begin(), pendingDevices.end()};
    }
    uint8_t getConnectionRole(const LeDeviceId& d) override {
        std::lock_guard<std::mutex> lock(m);
        auto it = roles.find(d);
        // An entry in roles wins, even for a device that is not connected. Without one, a
        // connected device has role 0 and an unconnected one 255.
        return it == roles.end() ? (connectedDevices.count(d) ? 0 : 255) : it->second;
    }
    void updateConnectionParameters(const LeDeviceId& d, const LeConnectionParameters& p) override {
        std::lock_guard<std::mutex> lock(m);
        // Recorded without a signal: a thread in waitUntil is not woken by a parameter update.
        parameterUpdates.emplace_back(d, p);
    }
    int requestRssi(Session*, const LeDeviceId&, bool) override { return rssiResult; }
    int requestTimeSync(Session*, const LeDeviceId&) override { return timeSyncResult; }
    bool hasCompanionPeerWithVersion(const LeDeviceId& d) override {
        std::lock_guard<std::mutex> lock(m);
        return companions.count(d) != 0;
    }
    LeDeviceAddress localAddress() override { return {1, {1, 2, 3, 4, 5, 6}}; }

    std::string getName(const LeDeviceId& d) override {
        std::lock_guard<std::mutex> lock(m);
        auto it = names.find(d);
        return it == names.end() ? "" : it->second;
    }
    // A device is known once it has an entry in names, even an empty one, so a test can have a
    // known device without a name.
    bool isKnownDevice(const LeDeviceId& d) override {
        std::lock_guard<std::mutex> lock(m);
        return names.count(d) != 0;
    }
    int64_t getLastConnectionTime(const LeDeviceId& d) override {
        std::lock_guard<std::mutex> lock(m);
        auto it = lastConnection.find(d);
        // 0 reads as a time far in the past, so a device without an entry looks long unused.
        return it == lastConnection.end() ? 0 : it->second;
    }
    void addTag(const LeDeviceId& d, const std::string& tag) override {
        std::lock_guard<std::mutex> lock(m);
        tags[d].insert(tag);
    }
    void removeTag(const LeDeviceId& d, const std::string& tag) override {
        std::lock_guard<std::mutex> lock(m);
        // The lookup may leave an empty tag set behind for the device; devicesWithTag() skips it
        // because it checks for the tag itself.
        tags[d].erase(tag);
    }
    std::vector<LeDeviceId> devicesWithTag(const std::string& tag) override {
        std::lock_guard<std::mutex> lock(m);
        std::vector<LeDeviceId> out;
        for (const auto& [d, t] : tags)
            if (t.count(tag)) out.push_back(d);
        return out;
    }
    std::string getHelvarIdentifier(const LeDeviceId& d) override {
        std::lock_guard<std::mutex> lock(m);
        auto it = cloudIdentifiers.find(d);
        return it == cloudIdentifiers.end() ? "" : it->second;
    }
    LeDeviceId getOriginalIdentifier(const LeDeviceId& d) override {
        std::lock_guard<std::mutex> lock(m);
        auto it = originalIdentifiers.find(d);
        // A device without a mapping is its own original identifier.
        return it == originalIdentifiers.end() ? d : it->second;
    }
    bool isDevicePaired(const LeDeviceId& d) override {
        std::lock_guard<std::mutex> lock(m);
        return paired.count(d) != 0;
    }
    std::vector<LeDeviceId> getPairedDevices() override {
        std::lock_guard<std::mutex> lock(m);
        return {paired.begin(), paired.end()};
    }
    bool isPairingInProgress(const LeDeviceId& d) override {
        std::lock_guard<std::mutex> lock(m);
        return pairing.count(d) != 0;
    }

    bool checkHandleAccess(const LeDeviceId&, uint16_t handle) override {
        std::lock_guard<std::mutex> lock(m);
        // True for a handle the test listed, on whichever device; the identifier is ignored.
        return restrictedHandles.count(handle) != 0;
    }
    // Common end of the five GATT start calls: each one turns its arguments into a short text, and
    // this records it with the session and request, then wakes waiters.
    int gatt(Session* s, TavelGattRequest* r, std::string what) {
        std::lock_guard<std::mutex> lock(m);
        gattCalls.push_back({s, r, std::move(what)});
        changed();
        return gattStartResult;
    }
    int findAllPrimaryServices(Session* s, const LeDeviceId&, TavelGattRequest* r) override {
        return gatt(s, r, "all");
    }
    int findPrimaryServicesByUuid(Session* s, const LeDeviceId&, const std::vector<BluetoothUUID>& u,
                                  TavelGattRequest* r) override {
        // Keeps just the number of UUIDs: a search for two of them is recorded as "by 2".
        return gatt(s, r, "by " + std::to_string(u.size()));
    }
    int findCharacteristics(Session* s, const LeDeviceId&, uint16_t b, uint16_t e,
                            TavelGattRequest* r) override {
        return gatt(s, r, "chars " + std::to_string(b) + "-" + std::to_string(e));
    }
    int readCharacteristicValue(Session* s, const LeDeviceId&, uint16_t c, uint16_t v,
                                TavelGattRequest* r) override {
        return gatt(s, r, "read " + std::to_string(c) + "/" + std::to_string(v));
    }
    int writeCharacteristicValue(Session* s, const LeDeviceId&, bool withResponse, uint16_t c, uint16_t,
                                 const std::vector<uint8_t>& data, TavelGattRequest* r) override {
        // Three bytes written with response to handle 5 give "write 5 3". The second handle and
        // the bytes themselves are not recorded.
        return gatt(s, r,
                    std::string(withResponse ? "write " : "write-no-response ") + std::to_string(c) + " " +
                        std::to_string(data.size()));
    }

    int startScan(Session*, const LeScanOptions& o) override {
        std::lock_guard<std::mutex> lock(m);
        scans.push_back(o);
        changed();
        return scanResult;
    }
    void stopScan(Session*) override {
        std::lock_guard<std::mutex> lock(m);
        stopScans++;
        changed();
    }

    int applicationStateForProcess(Session*) override { return appState; }
    void launchApplication(const std::string& bundle) override {
        std::lock_guard<std::mutex> lock(m);
        launches.push_back(bundle);
    }
    // Takes the mutex itself, so the callers below build their text first and hold no lock.
    void note(std::string what) {
        std::lock_guard<std::mutex> lock(m);
        answers.push_back(std::move(what));
        changed();
    }
    void respondToTransaction(uint32_t transaction, uint8_t result, const std::vector<uint8_t>& data,
                              uint32_t attributeId) override {
        // Each byte is followed by a comma, the last one too: transaction 7, result 0, bytes 1 and
        // 2 and attribute 3 give "respond 7 0 [1,2,] 3".
        std::string bytes;
        for (uint8_t b : data) bytes += std::to_string(b) + ",";
        note("respond " + std::to_string(transaction) + " " + std::to_string(result) + " [" + bytes + "] " +
             std::to_string(attributeId));
    }
    int respondToPairingRequest(const LeDeviceId& d, bool accept, uint32_t) override {
        // Byte 15 is the number given to deviceId(), so accepting for deviceId(3) reads "pairing 3
        // accept".
        note("pairing " + std::to_string(d[15]) + (accept ? " accept" : " refuse"));
        return 0;
    }
    int acceptOOBPairing(Session*, const LeDeviceId& d, bool accept, const LeOOBData& data) override {
        note("oob " + std::to_string(d[15]) + (accept ? " accept " : " refuse ") +
             (data.present ? "data" : "none"));
        return 0;
    }
    void showPairingAlert(Session*, const LeDeviceId* d, int type, uint32_t) override {
        // A null device is allowed here and is written as "next".
        note("alert " + (d ? std::to_string((*d)[15]) : std::string("next")) + " " + std::to_string(type));
    }
    void cancelPairingAlert(const LeDeviceId& d) override { note("cancel alert " + std::to_string(d[15])); }
    void takeAssertionForProcess(Session*, int) override {
        std::lock_guard<std::mutex> lock(m);
        assertions++;
    }
    void showAppLaunchAlert(Session*, const LeDeviceId& d, int type) override {
        std::lock_guard<std::mutex> lock(m);
        launchAlerts.emplace_back(d, type);
    }

    int32_t powerState() override { return power; }
    bool isBlacklistModeEnabled() override { return blacklist; }
    std::string stateDescription() override { return "Name: test-adapter Address: 00:11:22:33:44:55"; }
};

// Only bytes 0 and 15 are set, so different numbers give different identifiers, they sort by
// number, and byte 15 gives the number back.
inline LeDeviceId deviceId(uint8_t n) {
    LeDeviceId id{};
    id[0] = 0xD0;
    id[15] = n;
    return id;
}

}  // namespace tethrad_test
