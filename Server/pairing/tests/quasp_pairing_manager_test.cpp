// The Quasp pairing manager over the real key store (a keychain in a scratch root), with the
// cloud pairing daemon served by this process where the cloud matters, and the managers it
// reaches (security, pairing, HXLP) as a recording double.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Server/core/Locks.h"
#include "Server/core/SystemInfo.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/pairing/KeyStore.h"
#include "Server/pairing/QuaspPairingManager.h"
#include "Server/pairing/tests/CloudDaemonStandIn.h"
#include "stack/le/le_quasp.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using cloud_test::StandInDaemon;

// Quasp pairing is dormant on this system: the device-kind test answers true only here.
class QuaspSystemInfo : public SystemInfo {
  public:
    explicit QuaspSystemInfo(bool enabled) : enabled_(enabled) {}
    int isServiceSupported(uint32_t mask) override { return mask == 0x80000 ? 1 : 0; }
    bool platformFlag19() override { return enabled_; }
    bool platformFlag20() override { return false; }

  private:
    bool enabled_;
};

struct RecordingPeers : QuaspPairingPeers {
    std::mutex m;
    std::vector<std::string> calls;
    std::vector<LinkKey> linkKeys;
    bool brevo = false;
    void add(std::string s) {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back(std::move(s));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(m);
        return calls;
    }
    void addPairedDevice(Device* d) override { add("paired " + d->addressString()); }
    void setLinkKey(Device* d, const LinkKey& k) override {
        {
            std::lock_guard<std::mutex> lock(m);
            linkKeys.push_back(k);
        }
        add("linkKey " + d->addressString() + " type " + std::to_string(k.getType()));
    }
    bool isTaggedAsBrevo(Device*) override { return brevo; }
    void pairingStarted(Device* d) override { add("pairingStarted " + d->addressString()); }
    void unpairDevice(Device* d) override { add("unpair " + d->addressString()); }
    void forgetLinkKey(Device* d) override { add("forget " + d->addressString()); }
    void setDoubleTapAction(Device*, uint32_t v) override { add("doubleTap " + std::to_string(v)); }
    void setDoubleTapActionEx(Device*, uint32_t a, uint32_t b) override {
        add("doubleTapEx " + std::to_string(a) + " " + std::to_string(b));
    }
    void setMicMode(Device*, uint32_t v) override { add("mic " + std::to_string(v)); }
    void setInEarDetection(Device*, bool v) override { add(std::string("inEar ") + (v ? "on" : "off")); }
};

std::string hex(const uint8_t* b, size_t n) {
    char buf[3];
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", b[i]);
        s += buf;
    }
    return s;
}

// AES-128-ECB of one block by the openssl program, the reference for our derivation.
QuaspKey opensslEncrypt(const QuaspKey& key, const std::array<uint8_t, 16>& block) {
    std::string cmd = "printf '";
    for (uint8_t b : block) {
        char e[6];
        std::snprintf(e, sizeof e, "\\%03o", b);
        cmd += e;
    }
    cmd += "' | openssl enc -aes-128-ecb -nopad -K " + hex(key.data(), 16);
    FILE* p = ::popen(cmd.c_str(), "r");
    QuaspKey out{};
    EXPECT_EQ(std::fread(out.data(), 1, 16, p), 16u);
    ::pclose(p);
    return out;
}

QuaspKey ratchetByOpenssl(QuaspKey key, int steps) {
    for (int i = 0; i < steps; ++i) key = opensslEncrypt(key, {});
    return key;
}

const QuaspKey kMaster = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const QuaspKey kHint = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class QuaspPairingManagerTest : public ::testing::Test {
  protected:
    void SetUp() override { QSP_ResetAll(); }
    void TearDown() override {
        QSP_ResetAll();
    }
    std::unique_ptr<QuaspPairingManager> manager(bool enabled = true, CloudPairingClient* client = nullptr) {
        systemInfo_ = std::make_unique<QuaspSystemInfo>(enabled);
        QuaspPairingManager::Options o;
        o.systemInfo = systemInfo_.get();
        o.keyStore = &keyStore_;
        o.peers = &peers_;
        o.registerWithSystem = false;
        o.cloudClient = [client] { return client; };
        auto m = std::make_unique<QuaspPairingManager>(o);
        m->start();
        return m;
    }
    // Signed in with the account's keys.
    void signIn(QuaspPairingManager& m) {
        m.cloudKeysAvailable(kMaster.data(), kHint.data());
        m.signInStatusChanged(true);
    }
    Device* device(uint8_t last, uint8_t first = 0x00) {
        BD_ADDR a = {{first, 0x1A, 0x7D, 0xDA, 0x71, last}};
        return DeviceManager::instance()->getDevice(a, true);
    }
    QuaspKey derived(Device* d, const QuaspKey& with) {
        const uint8_t* a = d->address().addr;
        return opensslEncrypt(with, {a[0], a[1], a[2], a[3], a[4], a[5], a[5], a[4], a[3], a[2], a[1], a[0],
                                     static_cast<uint8_t>(a[0] ^ a[1]), static_cast<uint8_t>(a[1] ^ a[2]),
                                     static_cast<uint8_t>(a[2] ^ a[3]), static_cast<uint8_t>(a[3] ^ a[4])});
    }

    zelko::testing::ScratchRoot root_;
    cloud_test::TestDebugSettings settings_;
    KeyStore keyStore_;
    RecordingPeers peers_;
    std::unique_ptr<QuaspSystemInfo> systemInfo_;
};

TEST_F(QuaspPairingManagerTest, AccessoryKeysAreDerivedPerAddressAndRatchetOnlyForward) {
    auto m = manager();
    signIn(*m);
    Device* d = device(0x13);
    Device* neighbour = device(0x14);
    uint8_t key[16], hint[16];
    {
        StackLockGuard stack;
        ASSERT_EQ(m->createDevice(neighbour, key, hint), 0);
    }
    EXPECT_EQ(QuaspKey(std::to_array(key)), derived(neighbour, kMaster));
    EXPECT_EQ(QuaspKey(std::to_array(hint)), derived(neighbour, kHint));

    // A record first met through its ratchet report keeps the derived keys at that counter.
    const QuaspKey base = derived(d, kMaster);
    EXPECT_NE(base, derived(neighbour, kMaster));
    struct Case {
        uint32_t report;
        uint32_t ratchet;
        int steps;  // from the derived key
    };
    const Case cases[] = {{3, 3, 0}, {5, 5, 2}, {4, 5, 2}, {5, 5, 2}, {5 + QSP_MAX_RATCHET_STEPS + 1, 5, 2}, {6, 6, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(m->updateDeviceRachet(d, c.report), 0) << c.report;
        bool found = false;
        for (const auto& r : m->records()) {
            if (r.device != d) continue;
            found = true;
            EXPECT_EQ(r.ratchet, c.ratchet) << c.report;
            EXPECT_EQ(r.accessoryKey, ratchetByOpenssl(base, c.steps)) << c.report;
        }
        EXPECT_TRUE(found);
    }
    // The stack's table carries every record's hint, key and counter.
    std::vector<QSP_HINT_ENTRY> table;
    {
        StackLockGuard stack;
        m->removeDevice(device(0x77));  // no record: the table is rebuilt all the same
        table = m->hintTable();
    }
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(0, std::memcmp(table[1].address.addr, d->address().addr, 6));
    EXPECT_EQ(table[1].ratchetCounter, 6u);
    EXPECT_EQ(0, std::memcmp(table[1].accessoryKey, ratchetByOpenssl(base, 3).data(), 16));
    EXPECT_EQ(0, std::memcmp(table[0].hint, derived(neighbour, kHint).data(), 16));
}

TEST_F(QuaspPairingManagerTest, DeviceOperationsNeedQuaspAndTheAccount) {
    uint8_t key[16], hint[16];
    const uint8_t irk[16] = {9};
    {
        auto off = manager(false);
        signIn(*off);
        EXPECT_EQ(off->updateDeviceRachet(device(1), 2), 2);
        EXPECT_EQ(off->updateDeviceIRK(device(1), irk), 2);
        EXPECT_EQ(off->updateDeviceEncryptionKey(device(1), irk), 2);
        EXPECT_FALSE(off->removeDevice(device(1)));
        EXPECT_FALSE(off->isQuaspDevice(device(1)));
    }
    keyStore_.deleteCloudMasterKeys();
    auto m = manager();
    // Signed in, no master key.
    m->signInStatusChanged(true);
    {
        StackLockGuard stack;
        EXPECT_EQ(m->createDevice(device(1), key, hint), 1);
    }
    EXPECT_EQ(m->updateDeviceRachet(device(1), 2), 1);
    // A master key, signed out.
    m->cloudKeysAvailable(kMaster.data(), kHint.data());
    m->signInStatusChanged(false);
    EXPECT_EQ(m->updateDeviceIRK(device(1), irk), 1);
    EXPECT_TRUE(m->records().empty());
    // Signing out forgot the keys as well.
    EXPECT_EQ(m->masterKey(), QuaspKey{});
    uint8_t storedKey[16], storedHint[16];
    EXPECT_NE(keyStore_.readCloudMasterKeys(storedKey, storedHint), 0);
}

TEST_F(QuaspPairingManagerTest, RecordsComeBackFromTheKeychainAfterARestart) {
    Device* a = device(0x21);
    Device* b = device(0x22);
    {
        auto m = manager();
        signIn(*m);
        uint8_t key[16], hint[16];
        {
            StackLockGuard stack;
            ASSERT_EQ(m->createDevice(a, key, hint), 0);
        }
        ASSERT_EQ(m->updateDeviceRachet(a, 4), 0);
        m->deviceInfoUploadStatusChanged(true);  // in the cloud now: status 1
        // A device with an encryption key but no accessory key is no Quasp device.
        const uint8_t enc[16] = {7};
        ASSERT_EQ(keyStore_.writeQuaspKeys(b, kQuaspAccessoryEncryptionKey, enc), 0);
        m->stop();
    }
    auto again = manager();
    EXPECT_TRUE(again->signedIn());  // from the preference
    EXPECT_EQ(again->masterKey(), kMaster);
    const auto records = again->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].device, a);
    EXPECT_EQ(records[0].ratchet, 4u);
    EXPECT_EQ(records[0].cloudStatus, 1u);
    EXPECT_EQ(records[0].accessoryKey, ratchetByOpenssl(derived(a, kMaster), 3));
    EXPECT_TRUE(again->isQuaspDevice(a));
    EXPECT_FALSE(again->isQuaspDevice(b));
    // The link key of a finished exchange goes to the security manager, the new counter to the store.
    const uint8_t link[16] = {0x42};
    const uint8_t accessory[16] = {0x43};
    again->pairingCompleted(a, 9, link, accessory);
    EXPECT_EQ(again->records()[0].ratchet, 9u);
    ASSERT_EQ(peers_.linkKeys.size(), 1u);
    EXPECT_EQ(peers_.linkKeys[0].bytes[0], 0x42);
    EXPECT_EQ(peers_.linkKeys[0].getType(), 4);
    uint8_t stored[16];
    ASSERT_EQ(keyStore_.readQuaspKeys(a, kQuaspAccessoryKey, stored), 0);
    EXPECT_EQ(stored[0], 0x43);
    again->stop();
}

// The stack lock is always taken before the manager's: the paths that come in holding the stack
// lock and those that take it themselves run against each other without a deadlock.
TEST_F(QuaspPairingManagerTest, StackAndManagerLocksAreTakenInOneOrderUnderContention) {
    auto m = manager();
    signIn(*m);
    std::vector<Device*> devices;
    for (uint8_t i = 0; i < 4; ++i) devices.push_back(device(static_cast<uint8_t>(0x40 + i)));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 30; ++i) {
            StackLockGuard stack;
            uint8_t key[16], hint[16];
            m->createDevice(devices[i % 4], key, hint);
        }
    });
    threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (uint32_t i = 0; i < 30; ++i) m->updateDeviceRachet(devices[i % 4], 2 + i);
    });
    threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        const uint8_t k[16] = {1};
        for (int i = 0; i < 30; ++i) {
            if (i % 10 == 9) m->removeDevice(devices[i % 4]);
            m->pairingCompleted(devices[(i + 1) % 4], 0, k, nullptr);
        }
    });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_LE(m->records().size(), 4u);
}

class QuaspCloudSyncTest : public QuaspPairingManagerTest {
  protected:
    // After the daemon's service is there: a client of a service nobody serves gives up. The
    // manager's stop releases it.
    CloudPairingClient* client() {
        CloudPairingClient::Options o;
        o.statusFetchDelay = std::chrono::hours(1);
        o.destroyed = [this] {
            std::lock_guard<std::mutex> lock(m_);
            gone_ = true;
            cv_.notify_all();
        };
        client_ = CloudPairingClient::create(o);
        return client_;
    }
    // Nothing of the client may run into the next test.
    void TearDown() override {
        if (client_) {
            EXPECT_TRUE(cloud_test::waitFor(m_, cv_, [&] { return gone_; }));
        }
        QuaspPairingManagerTest::TearDown();
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool gone_ = false;
    // The list the client uploaded in its n-th message.
    std::vector<DeviceInfoRecord> uploaded(StandInDaemon& daemon, size_t n, std::string* name = nullptr) {
        auto [id, args] = daemon.message(n);
        if (name) *name = id;
        std::vector<DeviceInfoRecord> out;
        const std::vector<uint8_t>* blob = args.getData("kDeviceInfoBlob");
        if (!blob || blob->size() < 2) return out;
        for (size_t i = 2; i + 152 <= blob->size(); i += 152) {
            DeviceInfoRecord r;
            std::memcpy(r.data(), blob->data() + i, 152);
            out.push_back(r);
        }
        return out;
    }
    DeviceInfoRecord cloudRecord(Device* d, uint8_t version, uint8_t settings, uint8_t tap, const std::string& name) {
        DeviceInfoRecord r{};
        std::memcpy(r.data(), d->address().addr, 6);
        for (int i = 6; i < 22; ++i) r[i] = 0xA5;  // accessory key
        r[38] = 7;                                 // ratchet
        std::memcpy(r.data() + 74, name.data(), std::min<size_t>(name.size(), 55));
        r[130] = version;
        r[138] = 0x00;
        r[140] = 0x08;  // HXLP
        r[142] = 0x4C;
        r[144] = 0x0E;
        r[147] = settings;
        r[148] = tap;
        r[149] = 3;
        return r;
    }
    CloudPairingClient* client_ = nullptr;
};

TEST_F(QuaspCloudSyncTest, AMergeAddsUnknownAccessoriesAndForgetsThoseTheCloudDropped) {
    StandInDaemon daemon;
    auto m = manager(true, client());
    signIn(*m);
    // The keys bring a fetch of the list, and so does signing in with them.
    EXPECT_EQ(daemon.message(1).first, "getAccessoryKey");
    EXPECT_EQ(daemon.message(2).first, "getAccessoryKey");
    m->stackDidStart();  // the stack runs: new accessories pair at once
    Device* local = device(0x51);
    Device* inCloud = device(0x52);
    Device* fromCloud = device(0x53, 0xC0);
    const uint8_t enc[16] = {3}, irk[16] = {4};
    ASSERT_EQ(m->updateDeviceIRK(local, irk), 0);
    ASSERT_EQ(m->updateDeviceEncryptionKey(local, enc), 0);  // status 0: uploaded
    std::string name;
    EXPECT_EQ(uploaded(daemon, 3, &name).size(), 1u);
    EXPECT_EQ(name, "writeAccessoryKey");
    ASSERT_EQ(m->updateDeviceEncryptionKey(inCloud, enc), 0);
    EXPECT_EQ(uploaded(daemon, 4).size(), 2u);
    m->deviceInfoUploadStatusChanged(true);  // both in the cloud
    ASSERT_EQ(m->updateDeviceEncryptionKey(inCloud, enc), 0);  // the same key, in the cloud: no upload
    ASSERT_EQ(m->updateDeviceIRK(device(0x54), irk), 0);      // never uploaded: status 0

    // The cloud's list: `local` and one accessory this device never met; `inCloud` is gone.
    std::vector<DeviceInfoRecord> list = {cloudRecord(local, 1, 0x08 | 0x04 | 0x02, 0x21, "Local Buds"),
                                          cloudRecord(fromCloud, 0, 0x0F, 0x21, std::string(60, 'n'))};
    local->setInEarDetection(false);
    peers_.add("--");
    m->deviceInfoAvailable(list.front().data(), list.size());

    const auto calls = peers_.snapshot();
    const std::vector<std::string> afterMerge(std::find(calls.begin(), calls.end(), "--") + 1, calls.end());
    const std::vector<std::string> expected = {
        "doubleTapEx 2 1",  // 0x21 with separate actions
        "mic 2",
        "inEar on",
        "paired " + fromCloud->addressString(),
        "pairingStarted " + fromCloud->addressString(),
        "linkKey " + fromCloud->addressString() + " type 4",
        "unpair " + inCloud->addressString(),
    };
    EXPECT_EQ(afterMerge, expected);
    // Version 0 leaves the settings alone; the name is cut to 55 bytes.
    EXPECT_EQ(fromCloud->getColorInfo(), 0u);
    EXPECT_EQ(fromCloud->getUserDefinedName(), std::string(55, 'n'));
    EXPECT_EQ(local->getColorInfo(), 3u);
    uint32_t source, vendor, product, version;
    ASSERT_TRUE(fromCloud->getDeviceId(source, vendor, product, version));
    EXPECT_EQ(vendor, 0x4Cu);
    EXPECT_EQ(product, 0x0Eu);
    EXPECT_EQ(fromCloud->getServiceSupport(0x80000), kServiceSupportSupported);
    for (const auto& r : m->records()) {
        EXPECT_NE(r.device, inCloud);
        if (r.device == fromCloud) {
            EXPECT_EQ(r.cloudStatus, 1u);
            EXPECT_EQ(r.ratchet, 7u);
        }
    }
    uint8_t k[16];
    EXPECT_NE(keyStore_.readQuaspKeys(inCloud, kQuaspAccessoryKey, k), 0);
    // The record never uploaded goes up with the merged list.
    const auto up = uploaded(daemon, 5);
    EXPECT_EQ(up.size(), 3u);
    m->stackWillStop();
    m->stop();
}

TEST_F(QuaspCloudSyncTest, SignOutRemovesEveryRecordAndTheMasterKeys) {
    StandInDaemon daemon;
    auto m = manager(true, client());
    signIn(*m);
    const uint8_t irk[16] = {4};
    m->updateDeviceIRK(device(0x61), irk);
    m->updateDeviceIRK(device(0x62), irk);
    ASSERT_EQ(m->records().size(), 2u);
    peers_.add("--");
    m->signInStatusChanged(false);  // the stack is down: the stored link keys must go all the same
    const auto calls = peers_.snapshot();
    const std::vector<std::string> afterSignOut(std::find(calls.begin(), calls.end(), "--") + 1, calls.end());
    const std::vector<std::string> expected = {"forget " + device(0x61)->addressString(),
                                               "forget " + device(0x62)->addressString()};
    EXPECT_EQ(afterSignOut, expected);
    EXPECT_TRUE(m->records().empty());
    EXPECT_EQ(m->masterKey(), QuaspKey{});
    uint8_t key[16], hint[16];
    EXPECT_NE(keyStore_.readCloudMasterKeys(key, hint), 0);
    // Signed out, nothing is uploaded; a name change of an unknown device changes nothing.
    m->deviceInfoChanged(device(0x61));
    m->uploadDevices();
    m->stop();
}

TEST(QuaspDeviceNameTest, NamesAreCutAtCharacterBoundariesAndCleaned) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const Case cases[] = {
        {"Buds", "Buds"},
        {std::string(60, 'a'), std::string(55, 'a')},
        // 18 euro signs are 54 bytes; a nineteenth would pass 55 and is left out whole.
        {std::string(54, 'x') + euro, std::string(54, 'x')},
        {"Tab\tand\nline", "Tabandline"},
        {"bad \xFF\xC3 byte", "bad  byte"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizedDeviceName(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()), c.out) << c.in;
    }
}

}  // namespace
