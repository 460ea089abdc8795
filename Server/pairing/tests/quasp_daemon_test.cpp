// Quasp pairing in the running daemon against the local cloud broker, both real processes in a
// scratch root, the debug setting turning Quasp on: the daemon signs in, the account's master
// keys are made once and kept by the broker, a list another device uploads is merged into
// records that survive a restart, and a sign-out removes them all; the run's peer, as an
// accessory of that list, pairs through the exchange. The client's first steps wait 30 s each,
// as the daemon's do, so each test takes over a minute.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Server/core/SystemInfo.h"
#include "Server/pairing/CloudPairingClient.h"
#include "Server/pairing/KeyStore.h"
#include "Server/pairing/KeychainStore.h"
#include "platform/keychain/Keychain.h"
#include "Server/pairing/tests/CloudDaemonStandIn.h"
#include "Server/pairing/tests/TethradInRoot.h"
#include "Server/core/tests/LeClient.h"
#include "stack/le/le_quasp.h"
#include "testing/packages/PackageBuilder.h"
#include "testing/stack/bd_addr.h"

namespace {

using namespace std::chrono_literals;

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

class QuaspInTethrad : public pairing_test::TethradInRoot {
  protected:
    void SetUp() override {
        TethradInRoot::SetUp();
        cloud_test::setUpCloudBroker(root, "run@local");
        root.writeFile("/var/mobile/Library/Preferences/com.zelko.Harbolt.debug.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>LE</key><dict>"
                       "<key>QuaspPairing</key><true/></dict></dict></plist>");
    }
    // cloudctl's answer (its output, then its exit status).
    std::string cloudctl(const std::string& arguments) {
        return shell("ZELKO_ROOT='" + root.path() + "' '" CLOUDCTL_PATH "' " + arguments + " 2>&1; echo $?");
    }
    // The other device's list names the peer as an accessory of the account, its accessory key
    // at ratchet 3; the peer holds the key two steps on (`key`, ratchet 5). The daemon connects
    // to it and the exchange runs on the classic link. `before` is the broker's store then.
    void pairThroughTheExchange(DeviceInfoRecord& accessory, uint8_t key[16], std::vector<uint8_t>& before) {
        std::copy(peerAddress.addr, peerAddress.addr + 6, accessory.begin());
        std::copy(accessory.begin() + 6, accessory.begin() + 22, key);
        for (int i = 0; i < 2; ++i) QSP_RatchetStep(key, key);
        root.writeFile("/tmp/list.hex", hex(makeDeviceInfoBlob({accessory})));
        EXPECT_EQ(cloudctl("upload run@local " + root("/tmp/list.hex")), "stored 1 records for run@local\n0\n");
        ASSERT_TRUE(waitForLog("New Quasp pairing device from cloud")) << logText();
        // The stack's hint table is set just before the records are stored: connecting earlier finds
        // the exchange without the new device's hint.
        ASSERT_TRUE(waitForLog("Successfully stored QuaspPairing device information in storage", 30,
                               "New Quasp pairing device from cloud"))
            << logText();
        before = stored();

        // tethradctl as the run grants it: connecting to devices.
        root.writeFile("/etc/tavel/entitlements.d/tethradctl.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>"
                       TETHRADCTL_PATH "</string><key>SigningIdentifier</key><string>com.zelko.tethradctl</string>"
                       "<key>Entitlements</key><dict><key>com.zelko.server.bluetooth.devices</key><true/>"
                       "</dict></dict></plist>");
        ASSERT_EQ(peerctl("quasp accessory " + hex(std::vector<uint8_t>(key, key + 16)) + " 5 ok"), "0\n");
        const BD_ADDR& a = peerAddress;
        char words[32];
        std::snprintf(words, sizeof words, "0x%02X%02X%02X%02X,0x%02X%02X", a.addr[3], a.addr[2], a.addr[1], a.addr[0],
                      a.addr[5], a.addr[4]);
        const std::string connect = "printf 'BTServiceAddCallbacks @session 1 0 0xffffffff\\nBTDeviceFromAddress @session " +
                                    std::string(words) + "\\nBTDeviceConnect @found 0xffffffff\\n' | { cat; sleep 5; } | "
                                    "ZELKO_ROOT='" + root.path() + "' '" TETHRADCTL_PATH "' - >/dev/null 2>&1; echo $?";
        shell(connect);
        const std::string derived = peerctl("wait -t 30 quasp key ");
        ASSERT_NE(derived.find(" quasp key "), std::string::npos) << derived << logText();
        // The hint the daemon sent is the record's.
        EXPECT_NE(derived.find(" hint " + hex(std::vector<uint8_t>(accessory.begin() + 22, accessory.begin() + 38))),
                  std::string::npos)
            << derived;
        ASSERT_TRUE(waitForLog("Quasp pairing created with device")) << logText();
    }
    // The broker's records of the account, in order.
    std::vector<uint8_t> stored() {
        sqlite3* db = nullptr;
        std::vector<uint8_t> out;
        if (sqlite3_open_v2(root("/var/db/cloudbroker/cloud.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_busy_timeout(db, 2000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT Record FROM Records ORDER BY Position", -1, &st, nullptr) == SQLITE_OK)
                while (sqlite3_step(st) == SQLITE_ROW) {
                    const auto* v = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
                    out.insert(out.end(), v, v + sqlite3_column_bytes(st, 0));
                }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return out;
    }
};

// One earbud of the other device's list: address, accessory key, hint, ratchet 3, IRK,
// encryption key and name; the settings (version 0) and service mask left out.
DeviceInfoRecord earbud(uint8_t last, const char* name) {
    DeviceInfoRecord r{};
    const uint8_t address[6] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, last};
    std::copy(address, address + 6, r.begin());
    for (int i = 0; i < 16; ++i) {
        r[6 + i] = static_cast<uint8_t>(0x10 + i + last);
        r[22 + i] = static_cast<uint8_t>(0x30 + i + last);
        r[42 + i] = static_cast<uint8_t>(0x50 + i + last);
        r[58 + i] = static_cast<uint8_t>(0x70 + i + last);
    }
    r[38] = 3;
    for (size_t i = 0; name[i]; ++i) r[74 + i] = static_cast<uint8_t>(name[i]);
    return r;
}

TEST_F(QuaspInTethrad, KeysFromTheBrokerRecordsAcrossARestartAndSignOut) {
    zelko::testing::PeerProcess broker(CLOUDBROKER_PATH, {});
    ASSERT_EQ(broker.readLine(), "ready");
    auto daemon = start();
    // Signed in after the status fetch; the account has no keys, so new ones are made and the
    // broker keeps them (30 s for each step).
    ASSERT_TRUE(waitForLog("Received Cloud Sign in status as Signed in", 120)) << logText();
    bool keys = false;
    for (int i = 0; i < 1200 && !keys; ++i) {
        keys = cloudctl("masterkey run@local") == "present\n0\n";
        if (!keys) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(keys) << cloudctl("masterkey run@local");
    EXPECT_TRUE(waitForLog("Cloud master keys are updated. Updating local keys", 30));

    // Another device of the account uploads two earbuds: the daemon takes them as records.
    const std::vector<uint8_t> list = makeDeviceInfoBlob({earbud(0x13, "Buds"), earbud(0x14, "Buds Case")});
    root.writeFile("/tmp/list.hex", hex(list));
    EXPECT_EQ(cloudctl("upload run@local " + root("/tmp/list.hex")), "stored 2 records for run@local\n0\n");
    // Stored once before, for the empty list: only the store after the two records counts.
    ASSERT_TRUE(waitForLog("Successfully stored QuaspPairing device information in storage", 30,
                           "device info update callback from nimbra for 2 devices"))
        << logText();
    stop(daemon);

    // After a restart the keys and both records are read back; records that came from the
    // cloud are not sent back, so the broker keeps the other device's list byte for byte.
    daemon = start();
    ASSERT_TRUE(waitForLog("Cloud master keys are available in storage"));
    EXPECT_TRUE(waitForLog("pairedDev list size = 2"));
    EXPECT_EQ(hex(stored()), hex(std::vector<uint8_t>(list.begin() + 2, list.end())));

    // Signing out removes every record, the keys too, also for the next start.
    EXPECT_EQ(cloudctl("signout run@local"), "run@local signed out\n0\n");
    EXPECT_TRUE(waitForLog("Removing 2 quasp paired devices from local device database"));
    // The keys go from the keychain after that line: a stop before then would keep them.
    EXPECT_TRUE(waitForLog("deleteCloudMasterKeys result ", 30, "Removing 2 quasp paired devices"));
    stop(daemon);
    daemon = start();
    EXPECT_TRUE(waitForLog("Cloud master keys are not available in storage"));
    EXPECT_TRUE(waitForLog("pairedDev list size = 0"));
    stop(daemon);
    broker.kill(SIGTERM);
    EXPECT_EQ(broker.wait(), 0);
}

// The run's peer as an accessory of the account: the other device's list names it, with its
// accessory key at ratchet 3 and its hint; the peer holds the key two steps on. The daemon
// connects to it, the exchange runs on the classic link, and the daemon takes the derived link
// key, and its key store the record ratcheted to the peer's counter. Records from the cloud are
// not sent back.
TEST_F(QuaspInTethrad, TheRunsPeerPairsAsAnAccessoryOfTheAccount) {
    zelko::testing::PeerProcess broker(CLOUDBROKER_PATH, {});
    ASSERT_EQ(broker.readLine(), "ready");
    auto peer = startPeer();
    ASSERT_EQ(peer->readLine().rfind("peer: ", 0), 0u);
    auto daemon = start();
    ASSERT_TRUE(waitForLog("Received Cloud Sign in status as Signed in", 120)) << logText();
    ASSERT_TRUE(waitForLog("Cloud master keys are updated. Updating local keys", 120)) << logText();

    DeviceInfoRecord accessory = earbud(0x21, "Peer Buds");
    uint8_t key[16];
    std::vector<uint8_t> before;
    pairThroughTheExchange(accessory, key, before);
    if (HasFatalFailure()) return;
    const BD_ADDR& a = peerAddress;
    // The link key goes to the security manager after the exchange, beside the one of the import.
    EXPECT_TRUE(waitForLog("Successfully stored QuaspPairing device information in storage", 10,
                           "Quasp pairing created with device"));
    const std::string log = logText();
    EXPECT_NE(log.find("Security manager: link key of type 4 for", log.find("Quasp pairing created with device")),
              std::string::npos)
        << log;
    // Taken from the cloud and not changed there: the broker keeps the list as it was sent.
    EXPECT_EQ(hex(stored()), hex(before));
    stop(daemon);

    // The key store holds the ratcheted accessory key and counter, and the next start reads them.
    char address[18];
    std::snprintf(address, sizeof address, "%02X:%02X:%02X:%02X:%02X:%02X", a.addr[0], a.addr[1], a.addr[2],
                  a.addr[3], a.addr[4], a.addr[5]);
    char text[64] = {};
    size_t length = sizeof text;
    ASSERT_EQ(BTKCGetData(kBTKCQuaspAccKey, address, text, &length), 0);
    EXPECT_EQ(std::string(text, strnlen(text, length)), keyText(key));
    length = sizeof text;
    ASSERT_EQ(BTKCGetData(kBTKCQuaspAccRachet, address, text, &length), 0);
    EXPECT_EQ(std::string(text, strnlen(text, length)).substr(0, 11), "00-00-00-05");
    daemon = start();
    EXPECT_TRUE(waitForLog("pairedDev list size = 1"));
    stop(daemon);
    peer->kill(SIGTERM);
    EXPECT_EQ(peer->wait(), 0);
    broker.kill(SIGTERM);
    EXPECT_EQ(broker.wait(), 0);
}

// The earbuds, paired through the exchange, report a new ratchet over the accessory control
// profile: the daemon steps the key on to it, keeps it across a restart and uploads the list,
// which the broker keeps for the account's other devices byte for byte (`cloudctl list`). A
// counter that goes back changes nothing.
TEST_F(QuaspInTethrad, ARatchetReportFromTheEarbudsStepsTheKeyAndUploadsTheList) {
    zelko::testing::PeerProcess broker(CLOUDBROKER_PATH, {});
    ASSERT_EQ(broker.readLine(), "ready");
    auto peer = startPeer({"--role", "accessory"});  // as earbuds, serving the accessory control profile
    ASSERT_EQ(peer->readLine().rfind("peer: ", 0), 0u);
    auto daemon = start();
    ASSERT_TRUE(waitForLog("Received Cloud Sign in status as Signed in", 120)) << logText();
    ASSERT_TRUE(waitForLog("Cloud master keys are updated. Updating local keys", 120)) << logText();
    DeviceInfoRecord accessory = earbud(0x23, "Peer Buds");
    uint8_t key[16];
    std::vector<uint8_t> before;
    pairThroughTheExchange(accessory, key, before);
    if (HasFatalFailure()) return;
    // The profile's channel: its last message at connection is opcode 13.
    const std::string opened = peerctl("wait -t 30 'accessory hxlp rx 0d00'");
    ASSERT_NE(opened.find("accessory hxlp rx 0d00"), std::string::npos) << opened << logText();

    // Keys (opcode 50), one entry: type 256, the ratchet, 4 bytes little-endian.
    ASSERT_EQ(peerctl("hxlp 3200010001040007000000"), "status 0\n0\n");
    for (int i = 0; i < 2; ++i) QSP_RatchetStep(key, key);
    std::vector<uint8_t> uploaded;
    for (int i = 0; i < 300; ++i) {
        uploaded = stored();
        if (uploaded.size() == 152 && uploaded[38] == 7) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(uploaded.size(), 152u) << hex(uploaded) << logText();
    EXPECT_EQ(hex(std::vector<uint8_t>(uploaded.begin(), uploaded.begin() + 6)),
              hex(std::vector<uint8_t>(peerAddress.addr, peerAddress.addr + 6)));
    EXPECT_EQ(hex(std::vector<uint8_t>(uploaded.begin() + 6, uploaded.begin() + 22)),
              hex(std::vector<uint8_t>(key, key + 16)));
    EXPECT_EQ(hex(std::vector<uint8_t>(uploaded.begin() + 38, uploaded.begin() + 42)), "07000000");
    // The hint, IRK and encryption key go back as the list brought them.
    EXPECT_EQ(hex(std::vector<uint8_t>(uploaded.begin() + 22, uploaded.begin() + 38)),
              hex(std::vector<uint8_t>(accessory.begin() + 22, accessory.begin() + 38)));
    EXPECT_EQ(hex(std::vector<uint8_t>(uploaded.begin() + 42, uploaded.begin() + 74)),
              hex(std::vector<uint8_t>(accessory.begin() + 42, accessory.begin() + 74)));
    EXPECT_EQ(cloudctl("list run@local"), "1 records\n" + hex(uploaded) + "\n0\n");

    // A counter behind the record's is not the accessory's own: nothing moves.
    ASSERT_EQ(peerctl("hxlp 3200010001040006000000"), "status 0\n0\n");
    ASSERT_TRUE(waitForLog("rachet 6", 30)) << logText();
    stop(daemon);
    EXPECT_EQ(hex(stored()), hex(uploaded));

    // The key store has the stepped key and counter, and the next start reads them back.
    char address[18];
    const BD_ADDR& a = peerAddress;
    std::snprintf(address, sizeof address, "%02X:%02X:%02X:%02X:%02X:%02X", a.addr[0], a.addr[1], a.addr[2],
                  a.addr[3], a.addr[4], a.addr[5]);
    char text[64] = {};
    size_t length = sizeof text;
    ASSERT_EQ(BTKCGetData(kBTKCQuaspAccKey, address, text, &length), 0);
    EXPECT_EQ(std::string(text, strnlen(text, length)), keyText(key));
    length = sizeof text;
    ASSERT_EQ(BTKCGetData(kBTKCQuaspAccRachet, address, text, &length), 0);
    EXPECT_EQ(std::string(text, strnlen(text, length)).substr(0, 11), "00-00-00-07");
    daemon = start();
    EXPECT_TRUE(waitForLog("pairedDev list size = 1"));
    stop(daemon);
    peer->kill(SIGTERM);
    EXPECT_EQ(peer->wait(), 0);
    broker.kill(SIGTERM);
    EXPECT_EQ(broker.wait(), 0);
}

// The accessory's encrypted advertising: the list names the peer with an encryption key; the
// peer advertises the accessory's block (the maker's company, type 7, version 1, and 16 bytes
// sealed under the key), and an app entitled to the maker's data that scans gets the block
// decrypted, byte for byte, its first 13 bytes as sent: while the record is new, and after a
// restart, when the observer has the key from the key store.
TEST_F(QuaspInTethrad, AnAccessorysEncryptedAdvertisingReachesAScanningAppDecrypted) {
    zelko::testing::PeerProcess broker(CLOUDBROKER_PATH, {});
    ASSERT_EQ(broker.readLine(), "ready");
    auto peer = startPeer();
    ASSERT_EQ(peer->readLine().rfind("peer: ", 0), 0u);
    auto daemon = start();
    ASSERT_TRUE(waitForLog("Received Cloud Sign in status as Signed in", 120)) << logText();
    ASSERT_TRUE(waitForLog("Cloud master keys are updated. Updating local keys", 120)) << logText();

    DeviceInfoRecord accessory = earbud(0x22, "Peer Buds");
    std::copy(peerAddress.addr, peerAddress.addr + 6, accessory.begin());
    root.writeFile("/tmp/list.hex", hex(makeDeviceInfoBlob({accessory})));
    EXPECT_EQ(cloudctl("upload run@local " + root("/tmp/list.hex")), "stored 1 records for run@local\n0\n");
    ASSERT_TRUE(waitForLog("Successfully stored QuaspPairing device information in storage", 60,
                           "New Quasp pairing device from cloud"))
        << logText();

    uint8_t key[16];
    std::copy(accessory.begin() + 58, accessory.begin() + 74, key);
    const std::vector<uint8_t> plain = {'c', 'a', 's', 'e', ' ', 'o', 'p', 'e', 'n', ',', ' ', 'L', '7', '2', 'R', '9'};
    std::vector<uint8_t> block = {static_cast<uint8_t>(kCompanyIdentifier & 0xFF),
                                  static_cast<uint8_t>(kCompanyIdentifier >> 8),
                                  0x07, 0x19, 0x01, 0x0B, 0x20, 0x01, 0x02, 0x03, 0x04, 0x05, 0x5A};
    block.resize(29);
    ASSERT_EQ(QSP_AesEncryptBlock(key, plain.data(), block.data() + 13), OI_OK);
    ASSERT_EQ(peerctl("le advertise data " + hex(block)), "0\n");

    // An app (its bundle in the registry, so it runs in the foreground) entitled to the maker's data.
    root.writeFile("/etc/tavel/entitlements.d/tethrad_le_client.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>" +
                       tethrad_test::programBesideTest("tethrad_le_client") +
                       "</string><key>SigningIdentifier</key><string>com.example.finder</string>"
                       "<key>BundleIdentifier</key><string>com.example.finder</string><key>Entitlements</key>"
                       "<dict><key>com.zelko.Kavrix.zelkoMfgDataScanner</key><true/></dict></dict></plist>");
    // The block as the app gets it from a scan (empty when it never came).
    auto scannedBlock = [&](const std::string& tag, std::string& seen) {
        tethrad_test::LeClient app(root, tag);
        app.checkIn(0, "{}", kTavelLeClientVersion, "com.example.finder");
        EXPECT_EQ(app.next(4).get(kRKMsgArgs)->getInt64("kRKMsgArgState"), 5);
        app.send(44, "{\"kRKMsgArgUUIDs\":[],\"kRKMsgArgOptions\":{}}");
        std::vector<uint8_t> received;
        for (int i = 0; i < 100 && received.empty(); ++i) {
            const tethrad_test::Object found = app.next(48);
            if (!found.isDictionary()) break;  // the client is gone
            const tethrad_test::Object* args = found.get(kRKMsgArgs);
            const tethrad_test::Object* adv = args ? args->get("kRKMsgArgAdvertisementData") : nullptr;
            const std::vector<uint8_t>* m = adv ? adv->getData("kRKAdvDataManufacturerData") : nullptr;
            if (m && m->size() >= 3 && (*m)[2] == 0x07) received = *m;
            seen += found.description() + "\n";
        }
        app.send(45);
        return received;
    };
    for (const char* when : {"new", "after a restart"}) {
        SCOPED_TRACE(when);
        if (std::string(when) != "new") {
            stop(daemon);
            daemon = start();
            ASSERT_TRUE(waitForLog(": result 0", 60, "Read encryption key for device")) << logText();
        }
        std::string seen;
        const std::vector<uint8_t> received = scannedBlock(when[0] == 'n' ? "first" : "second", seen);
        ASSERT_EQ(received.size(), 29u) << seen << logText();
        EXPECT_EQ(hex(std::vector<uint8_t>(received.begin(), received.begin() + 13)),
                  hex(std::vector<uint8_t>(block.begin(), block.begin() + 13)));
        EXPECT_EQ(hex(std::vector<uint8_t>(received.begin() + 13, received.end())), hex(plain));
        // The colour in the block's clear header (5) is new to the device at first: the Quasp
        // pairing manager hears of it (and uploads it, unless its merge from the account still
        // runs); after the restart the device has it already.
        if (when[0] == 'n') {
            EXPECT_TRUE(waitForLog("Device info changed for device", 30, "Starting active scan")) << logText();
        }
    }
    // A client asks whether the peer, an accessory of the account, and a stranger are Quasp devices.
    root.writeFile(
        "/etc/tavel/entitlements.d/tethradctl.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>" TETHRADCTL_PATH
        "</string><key>SigningIdentifier</key><string>com.zelko.tethradctl</string></dict></plist>");
    auto isQuaspDevice = [&](const BD_ADDR& a) {
        char words[32];
        std::snprintf(words, sizeof words, "0x%02X%02X%02X%02X,0x%02X%02X", a.addr[3], a.addr[2], a.addr[1],
                      a.addr[0], a.addr[5], a.addr[4]);
        return shell("printf 'BTDeviceFromAddress @session " + std::string(words) +
                     "\\nBTDeviceIsQuaspDevice @found\\n' | ZELKO_ROOT='" + root.path() +
                     "' '" TETHRADCTL_PATH "' - 2>&1");
    };
    BD_ADDR stranger = peerAddress;
    stranger.addr[0] ^= 0x5A;
    const std::string peerAnswer = isQuaspDevice(peerAddress), strangerAnswer = isQuaspDevice(stranger);
    EXPECT_NE(peerAnswer.find("BTDeviceIsQuaspDevice: 0 (success)\n  [0] word 4294967295"), std::string::npos)
        << peerAnswer;
    EXPECT_NE(strangerAnswer.find("BTDeviceIsQuaspDevice: 0 (success)\n  [0] word 0 "), std::string::npos)
        << strangerAnswer;
    stop(daemon);
    peer->kill(SIGTERM);
    EXPECT_EQ(peer->wait(), 0);
    broker.kill(SIGTERM);
    EXPECT_EQ(broker.wait(), 0);
}

}  // namespace
