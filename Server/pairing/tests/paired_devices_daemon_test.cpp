// The local device's paired-device answers in the running daemon: tethrad in a scratch root
// with a classic pairing and a Quasp pairing in its keychain, asked through tethradctl.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Server/pairing/KeychainStore.h"
#include "Server/pairing/tests/TethradInRoot.h"
#include "platform/metrics/Metrics.h"
#include "platform/notify/Notify.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

// The keychain holds the Quasp-paired accessory's account first (its address is the lower), so
// the device records are made in that order; the classic pairing (a link key) still comes first
// in the answer.
constexpr const char* kQuasp = "00:1A:7D:DA:71:13";
constexpr const char* kClassic = "00:1A:7D:DA:71:21";
constexpr const char* kKey = "00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF";
// The daemon's metrics component and its paired-devices record.
constexpr uint32_t kMetricsComponent = 11;
constexpr uint32_t kPairedDevicesRecord = 0xB0002;

class PairedDevicesInTethrad : public pairing_test::TethradInRoot {
  protected:
    void SetUp() override {
        TethradInRoot::SetUp();
        root.writeFile("/var/mobile/Library/Preferences/com.zelko.Harbolt.debug.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>LE</key><dict>"
                       "<key>QuaspPairing</key><true/></dict></dict></plist>");
        root.writeFile("/etc/tavel/entitlements.d/tethradctl.plist",
                       "<?xml version=\"1.0\"?><plist "
                       "version=\"1.0\"><dict><key>Executable</key><string>" TETHRADCTL_PATH
                       "</string><key>SigningIdentifier</key><string>com.zelko.tethradctl</string>"
                       "<key>Entitlements</key><dict><key>com.zelko.server.bluetooth.pairing</key><true/>"
                       "</dict></dict></plist>");
    }
    // tethradctl's output for the commands, run in one session.
    std::string tethradctl(const std::string& commands) {
        root.writeFile("/commands", commands);
        return shell("ZELKO_ROOT='" + root.path() + "' '" TETHRADCTL_PATH "' @" + root("/commands") +
                     " 2>&1");
    }
    // The bytes of the last record of that identifier the daemon stored; empty while there is none.
    static std::string lastRecord(uint32_t identifier) {
        std::vector<platform::metrics::StoredRecord> records;
        platform::metrics::readRecords(kMetricsComponent, records);
        std::string bytes;
        for (const auto& r : records)
            if (r.identifier == identifier) bytes = r.bytes;
        return bytes;
    }
    // An address text's six bytes as a record holds them, in the text's order.
    static std::string addressBytes(const char* address) {
        unsigned a[6] = {};
        std::sscanf(address, "%x:%x:%x:%x:%x:%x", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]);
        std::string out;
        for (unsigned b : a) out.push_back(static_cast<char>(b));
        return out;
    }
    // The routine's argument for an address text.
    static std::string words(const char* address) {
        unsigned a[6] = {};
        std::sscanf(address, "%x:%x:%x:%x:%x:%x", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]);
        char out[32];
        std::snprintf(out, sizeof out, "0x%02X%02X%02X%02X,0x%02X%02X", a[3], a[2], a[1], a[0], a[5], a[4]);
        return out;
    }
    // The first reply value of the routine's answer in `out`.
    static std::string value(const std::string& out, const std::string& routine) {
        const size_t at = out.find(routine + ": ");
        if (at == std::string::npos) return "";
        const size_t v = out.find("[0] ", at);
        if (v == std::string::npos) return "";
        const std::string line = out.substr(v + 4, out.find('\n', v) - v - 4);
        return line.substr(0, line.find(" ("));
    }
    // A handle ("word N (0x...)") as the list's bytes give it: four bytes, the lowest first.
    static std::string listed(const std::string& word) {
        unsigned long v = 0;
        if (std::sscanf(word.c_str(), "word %lu", &v) != 1) return "";
        char out[9];
        std::snprintf(out, sizeof out, "%02lx%02lx%02lx%02lx", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff,
                      (v >> 24) & 0xff);
        return out;
    }
    // The paired-device routine's list, and the handles of the classic and the Quasp device,
    // asked in one session (handles are the session's).
    struct Answer {
        std::string list, classic, quasp, out;
    };
    Answer paired() {
        Answer a;
        a.out = tethradctl("BTDeviceFromAddress @session " + words(kClassic) +
                           "\nBTLocalDeviceGetPairedDevices @device 16\n" + "BTDeviceFromAddress @session " +
                           words(kQuasp) + "\n");
        a.classic = listed(value(a.out, "BTDeviceFromAddress"));
        a.list = value(a.out, "BTLocalDeviceGetPairedDevices");
        const size_t second =
            a.out.find("BTDeviceFromAddress: ", a.out.find("BTLocalDeviceGetPairedDevices: "));
        if (second != std::string::npos) a.quasp = listed(value(a.out.substr(second), "BTDeviceFromAddress"));
        return a;
    }
    std::string connectable() {
        return value(tethradctl("BTLocalDeviceGetConnectable @device\n"), "BTLocalDeviceGetConnectable");
    }
    bool waitForConnectable(const std::string& want) {
        return zelko::testing::waitUntil([&] { return connectable() == want; }, std::chrono::seconds(30),
                                         "connectable " + want);
    }
};

// The list is the pairing manager's: the classic pairing, then the Quasp pairing. With no
// session asking for it the controller is connectable while either is paired, and no longer
// once both are unpaired.
TEST_F(PairedDevicesInTethrad, TheListIsClassicThenQuaspAndConnectabilityFollowsThePairings) {
    auto daemon = start();
    ASSERT_TRUE(waitForLog("Root keys loaded")) << logText();
    ASSERT_EQ(BTKCSetData(kBTKCQuaspAccKey, kQuasp, kKey), 0);
    ASSERT_EQ(BTKCSetData(kBTKCLinkKey, kClassic, kKey), 0);
    ASSERT_EQ(BTKCSetData(kBTKCLinkKeyType, kClassic, "AuthComboP256"), 0);
    stop(daemon);

    daemon = start();
    ASSERT_TRUE(waitForLog("pairedDev list size = 2")) << logText();
    Answer a;
    ASSERT_TRUE(zelko::testing::waitUntil(
        [&] {
            a = paired();
            // The Quasp records are read at start-up, the link keys once the stack is up.
            return !a.classic.empty() && !a.quasp.empty() && a.list.rfind("bytes 8 ", 0) == 0;
        },
        std::chrono::seconds(30), "both devices listed"))
        << a.out;
    EXPECT_EQ(a.list, "bytes 8 " + a.classic + a.quasp) << a.out;
    EXPECT_EQ(value(tethradctl("BTLocalDeviceHasPairedDevices @device\n"), "BTLocalDeviceHasPairedDevices"),
              "word 1");
    EXPECT_TRUE(waitForConnectable("word 1"));

    // The metrics service's paired-devices query is answered from the pairing manager's list:
    // the record holds each device's address.
    ASSERT_EQ(platform::notify::post(platform::metrics::queryNotificationName(kPairedDevicesRecord)),
              platform::notify::kStatusOK);
    std::string record;
    EXPECT_TRUE(zelko::testing::waitUntil(
        [&] {
            record = lastRecord(kPairedDevicesRecord);
            return !record.empty();
        },
        std::chrono::seconds(30), "the paired-devices record"));
    for (const char* address : {kClassic, kQuasp})
        EXPECT_NE(record.find(addressBytes(address)), std::string::npos) << address << " is not in the record";

    auto unpair = [&](const char* address) {
        return tethradctl("BTPairingAgentCreate @session 0,0,0,0,0 0\nBTDeviceFromAddress @session " +
                          words(address) +
                          "\nBTPairingAgentDeletePairing @agent @found\nBTPairingAgentDestroy @agent\n");
    };
    const std::string first_unpair = unpair(kClassic);
    EXPECT_NE(first_unpair.find("BTPairingAgentDeletePairing: 0"), std::string::npos) << first_unpair;
    // The Quasp pairing alone keeps the controller connectable.
    EXPECT_TRUE(waitForLog("Sending 'device unpaired' event for device"));
    EXPECT_TRUE(waitForConnectable("word 1"));
    const std::string second = unpair(kQuasp);
    EXPECT_NE(second.find("BTPairingAgentDeletePairing: 0"), std::string::npos) << second;
    EXPECT_TRUE(waitForConnectable("word 0")) << logText();
    EXPECT_EQ(value(tethradctl("BTLocalDeviceHasPairedDevices @device\n"), "BTLocalDeviceHasPairedDevices"),
              "word 0");
    stop(daemon);
}

}  // namespace
