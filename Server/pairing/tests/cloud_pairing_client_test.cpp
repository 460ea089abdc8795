// The cloud pairing client against the cloud pairing daemon's service on a real socket: a
// stand-in daemon in this process that sends what a test needs (also what the real broker would
// never send), and the local cloud broker as a real second process.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Server/core/tests/TestPrograms.h"
#include "Server/pairing/tests/CloudDaemonStandIn.h"
#include "Server/pairing/CloudPairingClient.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/notify/Notify.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::tavel::Object;
using namespace std::chrono_literals;
using cloud_test::StandInDaemon;
using cloud_test::waitFor;

struct RecordingListener : CloudPairingClientListener {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::vector<std::vector<uint8_t>> keys;
    std::vector<std::vector<uint8_t>> lists;  // the records of each deviceInfoAvailable

    void add(std::string call) {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back(std::move(call));
        cv.notify_all();
    }
    void cloudKeysAvailable(const uint8_t* key, const uint8_t* hint) override {
        {
            std::lock_guard<std::mutex> lock(m);
            std::vector<uint8_t> k(key, key + 16);
            k.insert(k.end(), hint, hint + 16);
            keys.push_back(k);
        }
        add("keys");
    }
    void deviceInfoAvailable(const uint8_t* records, size_t count) override {
        {
            std::lock_guard<std::mutex> lock(m);
            lists.emplace_back(records ? std::vector<uint8_t>(records, records + count * 152) : std::vector<uint8_t>{});
        }
        add(std::string("list ") + std::to_string(count) + (records ? "" : " none"));
    }
    void signInStatusChanged(bool s) override { add(std::string("signedIn ") + (s ? "yes" : "no")); }
    void onlineStatusChanged(bool o) override { add(std::string("online ") + (o ? "yes" : "no")); }
    void deviceInfoUploadStatusChanged(bool s) override { add(std::string("uploaded ") + (s ? "yes" : "no")); }

    bool waitCalls(size_t n) {
        return waitFor(m, cv, [&] { return calls.size() >= n; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(m);
        return calls;
    }
    std::vector<std::vector<uint8_t>> listsSeen() {
        std::lock_guard<std::mutex> lock(m);
        return lists;
    }
    std::vector<std::vector<uint8_t>> keysSeen() {
        std::lock_guard<std::mutex> lock(m);
        return keys;
    }
};

Object dataArg(const char* key, std::vector<uint8_t> bytes) {
    Object a = Object::dictionary();
    a.set(key, Object::data(std::move(bytes)));
    return a;
}

DeviceInfoRecord record(uint8_t address, uint8_t fill) {
    DeviceInfoRecord r;
    r.fill(fill);
    for (int i = 0; i < 6; ++i) r[i] = static_cast<uint8_t>(address + i);
    return r;
}

std::vector<uint8_t> bytesOf(const std::vector<DeviceInfoRecord>& records) {
    std::vector<uint8_t> b;
    for (const auto& r : records) b.insert(b.end(), r.begin(), r.end());
    return b;
}

class CloudPairingClientTest : public ::testing::Test {
  protected:
    void SetUp() override { grant(true); }
    void TearDown() override {
        if (client_) {
            client_->unregisterListener(&listener_);
            release();
        }
    }
    // The test program itself plays the daemon: its registry entry holds the entitlement or not.
    void grant(bool entitled) {
        root_.writeFile("/etc/tavel/entitlements.d/self.plist",
                        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>" +
                            tethrad_test::programBesideTest("Server_pairing_tests") +
                            "</string><key>SigningIdentifier</key><string>com.zelko.test.self</string>"
                            "<key>Entitlements</key><dict>" +
                            (entitled ? "<key>com.zelko.server.bluetooth.cloudpairing</key><true/>" : "") +
                            "</dict></dict></plist>");
    }
    void makeClient(std::chrono::milliseconds statusDelay = 3600s) {
        CloudPairingClient::Options o;
        o.statusFetchDelay = statusDelay;
        o.newKeysDelay = 0ms;
        o.destroyed = destroyedHook();
        client_ = CloudPairingClient::create(o);
        ASSERT_TRUE(client_->registerListener(&listener_));
    }
    // Tells the fixture that a client it made is gone.
    std::function<void()> destroyedHook() {
        return [this] {
            std::lock_guard<std::mutex> lock(m_);
            ++destroyed_;
            cv_.notify_all();
        };
    }
    // Destroys the client and waits until it is gone: nothing of it may run into the next test.
    void release() {
        size_t before;
        {
            std::lock_guard<std::mutex> lock(m_);
            before = destroyed_;
        }
        client_->release();
        client_ = nullptr;
        EXPECT_TRUE(waitFor(m_, cv_, [&] { return destroyed_ > before; }));
    }
    std::mutex m_;
    std::condition_variable cv_;
    size_t destroyed_ = 0;

    zelko::testing::ScratchRoot root_;
    cloud_test::TestDebugSettings settings_;
    RecordingListener listener_;
    CloudPairingClient* client_ = nullptr;
};

TEST_F(CloudPairingClientTest, MasterKeyBlobsAreTakenOnlyWhenWholeAndNewKeysOnlyWhenTheAccountHasNone) {
    StandInDaemon daemon;
    makeClient();
    std::vector<uint8_t> good(33);
    good[0] = 2;
    for (int i = 1; i < 33; ++i) good[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> threeKeys = good;
    threeKeys[0] = 3;
    struct Case {
        const char* what;
        Object args;
        const char* clientSends;  // what the client answers with; null: keys reach the listener
    };
    const std::vector<Case> cases = {
        {"whole blob", dataArg("kMasterKeyBlob", good), nullptr},
        {"32 bytes", dataArg("kMasterKeyBlob", std::vector<uint8_t>(good.begin(), good.end() - 1)), "getMasterKey"},
        {"34 bytes", dataArg("kMasterKeyBlob", [&] { auto b = good; b.push_back(0); return b; }()), "getMasterKey"},
        {"key count 3", dataArg("kMasterKeyBlob", threeKeys), "getMasterKey"},
        {"no blob", Object::dictionary(), "getMasterKey"},
    };
    size_t sent = 0, calls = 0;
    for (const auto& c : cases) {
        daemon.send("MasterKeysAvailable", c.args);
        if (c.clientSends) {
            EXPECT_EQ(daemon.message(++sent).first, c.clientSends) << c.what;
        } else {
            ASSERT_TRUE(listener_.waitCalls(++calls)) << c.what;
        }
    }
    // Only the whole blob reached the listener, and no case brought new keys.
    EXPECT_EQ(listener_.snapshot(), std::vector<std::string>{"keys"});
    EXPECT_EQ(listener_.keysSeen()[0], std::vector<uint8_t>(good.begin() + 1, good.end()));

    // The daemon's word that the account has no keys: a fresh random pair is written.
    daemon.send("MasterKeysNotAvailable", Object::dictionary());
    auto [name, args] = daemon.message(++sent);
    EXPECT_EQ(name, "writeMasterKey");
    const std::vector<uint8_t>* blob = args.getData("kMasterKeyBlob");
    ASSERT_TRUE(blob);
    ASSERT_EQ(blob->size(), 33u);
    EXPECT_EQ((*blob)[0], 2);
    EXPECT_NE(std::vector<uint8_t>(blob->begin() + 1, blob->end()), std::vector<uint8_t>(32, 0));
    // The forwarded path: a short blob is asked for again as well.
    client_->masterKeysReceived(good.data(), 20);
    EXPECT_EQ(daemon.message(++sent).first, "getMasterKey");
    client_->masterKeysReceived(good.data(), good.size());
    ASSERT_TRUE(listener_.waitCalls(2));
}

TEST_F(CloudPairingClientTest, DeviceListsReachTheListenerOnlyWhenTheirCountFitsTheirLength) {
    StandInDaemon daemon;
    makeClient();
    const DeviceInfoRecord a = record(0x10, 0xA0), b = record(0x20, 0xB0);
    auto blob = [](uint16_t count, const std::vector<uint8_t>& body) {
        std::vector<uint8_t> out(body.size() + 2);
        out[0] = static_cast<uint8_t>(count >> 8);
        out[1] = static_cast<uint8_t>(count);
        for (size_t i = 0; i < body.size(); ++i) out[i + 2] = body[i];
        return out;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> blob;
        const char* call;  // null: dropped
    };
    const std::vector<Case> cases = {
        {"count 0", blob(0, {}), "list 0 none"},
        {"two records", blob(2, bytesOf({a, b})), "list 2"},
        {"one byte", {1}, nullptr},
        {"two announced, 300 bytes", blob(2, std::vector<uint8_t>(300, 1)), nullptr},
        // Read from its low byte alone this count would be 1, and the list cut to its first record.
        {"257 announced, one record", blob(257, bytesOf({a})), nullptr},
        {"one record and a stray byte", [&] { auto v = blob(1, bytesOf({b})); v.push_back(9); return v; }(), "list 1"},
    };
    // A dropped list is followed by a whole one, so each case is seen to its end.
    size_t calls = 0;
    for (const auto& c : cases) {
        daemon.send("DeviceInfoAvailable", dataArg("kDeviceInfoBlob", c.blob));
        daemon.send("DeviceInfoAvailable", dataArg("kDeviceInfoBlob", blob(1, bytesOf({a}))));
        calls += c.call ? 2 : 1;
        ASSERT_TRUE(listener_.waitCalls(calls)) << c.what;
        auto seen = listener_.snapshot();
        EXPECT_EQ(seen[calls - 1], "list 1") << c.what;
        if (c.call) {
            EXPECT_EQ(seen[calls - 2], c.call) << c.what;
        }
    }
    auto lists = listener_.listsSeen();
    EXPECT_EQ(lists[2], bytesOf({a, b}));
    EXPECT_EQ(lists[lists.size() - 2], bytesOf({b}));
    // The forwarded path reads the same way.
    const auto shortList = blob(2, bytesOf({a}));
    client_->deviceInfoReceived(shortList.data(), shortList.size());
    const auto whole = blob(2, bytesOf({b, a}));
    client_->deviceInfoReceived(whole.data(), whole.size());
    ASSERT_TRUE(listener_.waitCalls(calls + 1));
    EXPECT_EQ(listener_.listsSeen().back(), bytesOf({b, a}));
}

TEST_F(CloudPairingClientTest, UploadsKeepOneRecordPerAddress) {
    StandInDaemon daemon;
    makeClient();
    const DeviceInfoRecord a1 = record(0x10, 1), b = record(0x20, 2), a2 = record(0x10, 3);
    struct Case {
        const char* what;
        std::vector<DeviceInfoRecord> records;
        const char* name;
        std::vector<DeviceInfoRecord> sent;
    };
    const std::vector<Case> cases = {
        {"A, B, A", {a1, b, a2}, "writeAccessoryKey", {b, a2}},
        {"empty", {}, "deleteAllAccessories", {}},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        const auto bytes = bytesOf(c.records);
        client_->uploadDeviceInfo(bytes.empty() ? nullptr : bytes.data(), c.records.size());
        auto [name, args] = daemon.message(++n);
        EXPECT_EQ(name, c.name) << c.what;
        const std::vector<uint8_t>* blob = args.getData("kDeviceInfoBlob");
        ASSERT_TRUE(blob) << c.what;
        EXPECT_EQ(*blob, makeDeviceInfoBlob(c.sent)) << c.what;
        EXPECT_EQ(client_->deviceInfoList(), c.sent) << c.what;
    }
    // The list the client compares with the cloud's count; a mismatch is written back.
    const auto bytes = bytesOf({a1, b});
    client_->uploadDeviceInfo(bytes.data(), 2);
    EXPECT_EQ(daemon.message(++n).first, "writeAccessoryKey");
    std::vector<uint8_t> report{0, 7};
    client_->deviceInfoUpdated(report.data(), report.size());
    EXPECT_EQ(daemon.message(++n).first, "writeAccessoryKey");
    // A list from the daemon empties the uploaded list.
    daemon.send("DeviceInfoAvailable", dataArg("kDeviceInfoBlob", {0, 0}));
    ASSERT_TRUE(listener_.waitCalls(1));
    EXPECT_TRUE(client_->deviceInfoList().empty());
}

// A list over the stack's 255 entries goes up cut to 255, its count in two bytes, and one that
// comes down counting more is refused whole: read from its low byte, 256 records would be none,
// and the merge would unpair every earbud of the account.
TEST_F(CloudPairingClientTest, ListsCarryAtMost255Records) {
    StandInDaemon daemon;
    makeClient();
    auto distinct = [](size_t n) {
        std::vector<DeviceInfoRecord> records(n);
        for (size_t i = 0; i < n; ++i) {
            records[i].fill(static_cast<uint8_t>(i * 7));
            records[i][0] = static_cast<uint8_t>(i >> 8);
            records[i][1] = static_cast<uint8_t>(i);
        }
        return records;
    };
    struct Case {
        size_t uploaded;
        size_t sent;
    };
    size_t n = 0;
    for (const Case c : std::vector<Case>{{254, 254}, {255, 255}, {256, 255}, {300, 255}}) {
        const auto records = distinct(c.uploaded);
        const auto bytes = bytesOf(records);
        client_->uploadDeviceInfo(bytes.data(), records.size());
        auto [name, args] = daemon.message(++n);
        EXPECT_EQ(name, "writeAccessoryKey") << c.uploaded;
        const std::vector<uint8_t>* blob = args.getData("kDeviceInfoBlob");
        ASSERT_TRUE(blob) << c.uploaded;
        ASSERT_EQ(blob->size(), 2 + c.sent * kDeviceInfoRecordSize) << c.uploaded;
        EXPECT_EQ((*blob)[0] << 8 | (*blob)[1], static_cast<int>(c.sent)) << c.uploaded;
        EXPECT_TRUE(std::equal(blob->begin() + 2, blob->end(), bytes.begin())) << c.uploaded;
        EXPECT_EQ(client_->deviceInfoList().size(), c.sent) << c.uploaded;
        EXPECT_TRUE(checkDeviceInfoBlob(blob->data(), blob->size()).valid) << c.uploaded;
    }
    // Coming down: 255 whole records are taken, 256 whole records are not.
    for (size_t count : {size_t{256}, size_t{255}}) {
        daemon.send("DeviceInfoAvailable", dataArg("kDeviceInfoBlob", makeDeviceInfoBlob(distinct(count))));
    }
    ASSERT_TRUE(listener_.waitCalls(1));
    client_->queue()->sync([] {});
    EXPECT_EQ(listener_.snapshot(), std::vector<std::string>{"list 255"});
    EXPECT_EQ(listener_.listsSeen().back(), bytesOf(distinct(255)));
    const auto over = makeDeviceInfoBlob(distinct(256));
    EXPECT_STREQ(checkDeviceInfoBlob(over.data(), over.size()).error, "too many records");
}

TEST_F(CloudPairingClientTest, StatusEventsReachTheOneListenerAndTheFetchNotificationAsksForTheList) {
    StandInDaemon daemon;
    makeClient(0ms);
    RecordingListener second;
    EXPECT_FALSE(client_->registerListener(&second));
    EXPECT_FALSE(client_->registerListener(nullptr));
    // The status fetch that follows registration.
    EXPECT_EQ(daemon.message(1).first, "getSignInStatus");
    daemon.send("SignInStatusChanged", [] { Object a = Object::dictionary(); a.set("kSignInStatus", Object::boolean(true)); return a; }());
    // A status that is missing says nothing: it must not read as signed out.
    daemon.send("SignInStatusChanged", Object::dictionary());
    daemon.send("OnlineStatusChanged", [] { Object a = Object::dictionary(); a.set("kOnlineStatus", Object::boolean(false)); return a; }());
    daemon.send("DeviceInfoUploadStatus", [] { Object a = Object::dictionary(); a.set("kUploadStatus", Object::boolean(true)); return a; }());
    daemon.send("SomethingElse", Object::dictionary());
    ASSERT_TRUE(listener_.waitCalls(3));
    EXPECT_EQ(listener_.snapshot(), (std::vector<std::string>{"signedIn yes", "online no", "uploaded yes"}));
    EXPECT_TRUE(second.snapshot().empty());

    EXPECT_EQ(platform::notify::post(kCloudPairingFetchNotification), platform::notify::kStatusOK);
    EXPECT_EQ(daemon.message(2).first, "getAccessoryKey");
    client_->start();
    EXPECT_EQ(daemon.message(3).first, "Start");
    client_->readContainer();
    EXPECT_EQ(daemon.message(4).first, "readOldContainer");
    EXPECT_FALSE(client_->unregisterListener(&second));
    EXPECT_TRUE(client_->unregisterListener(&listener_));
}

TEST_F(CloudPairingClientTest, EventsOfAServiceWithoutTheEntitlementAreIgnored) {
    grant(false);
    tethrad_test::LogCapture log(root_);
    StandInDaemon daemon;
    makeClient();
    client_->getMasterKey();
    EXPECT_EQ(daemon.message(1).first, "getMasterKey");
    std::vector<uint8_t> good(33, 5);
    good[0] = 2;
    daemon.send("MasterKeysAvailable", dataArg("kMasterKeyBlob", good));
    daemon.send("DeviceInfoAvailable", dataArg("kDeviceInfoBlob", {0, 0}));
    // Both are refused, in order; the refusal of the second is the last thing the client does.
    for (int i = 0; i < 6000 && log.count("lacks com.zelko.server.bluetooth.cloudpairing") < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(log.count("lacks com.zelko.server.bluetooth.cloudpairing"), 2u);
    client_->queue()->sync([] {});
    EXPECT_TRUE(listener_.snapshot().empty());
}

TEST_F(CloudPairingClientTest, ReleaseWithStepsPendingDestroysTheClientOnce) {
    StandInDaemon daemon;
    CloudPairingClient::Options o;  // the 30 s steps stay pending
    o.destroyed = destroyedHook();
    client_ = CloudPairingClient::create(o);
    ASSERT_TRUE(client_->registerListener(&listener_));
    daemon.send("MasterKeysNotAvailable", Object::dictionary());
    client_->getMasterKey();
    EXPECT_EQ(daemon.message(1).first, "getMasterKey");
    client_->unregisterListener(&listener_);
    release();
    CloudPairingClient::setInstanceOptions(o);
    client_ = CloudPairingClient::instance();
    EXPECT_EQ(client_, CloudPairingClient::instance());
    release();
    // From release on, the accessor makes a new client rather than handing out the old one: the
    // next one is a client that is still there (its own registration works).
    client_ = CloudPairingClient::instance();
    ASSERT_TRUE(client_);
    EXPECT_TRUE(client_->registerListener(&listener_));
    client_->unregisterListener(&listener_);
    release();
    CloudPairingClient::setInstanceOptions({});
}

// The client against the local cloud broker, a real second process: keys the client made come
// back from the broker, and the uploaded list lands in its store byte for byte.
TEST_F(CloudPairingClientTest, AgainstTheCloudBroker) {
    cloud_test::setUpCloudBroker(root_);
    zelko::testing::PeerProcess process(CLOUDBROKER_PATH, {});
    ASSERT_EQ(process.readLine(), "ready");
    makeClient(0ms);
    // Registration asks for the status; no keys yet, so new ones are made and come back.
    ASSERT_TRUE(listener_.waitCalls(2));
    EXPECT_EQ(listener_.snapshot(), (std::vector<std::string>{"signedIn yes", "online yes"}));
    client_->getMasterKey();
    ASSERT_TRUE(listener_.waitCalls(3));
    EXPECT_EQ(listener_.snapshot()[2], "keys");
    const DeviceInfoRecord a = record(0x30, 0x11), b = record(0x40, 0x22);
    const auto bytes = bytesOf({a, b});
    client_->uploadDeviceInfo(bytes.data(), 2);
    ASSERT_TRUE(listener_.waitCalls(4));
    EXPECT_EQ(listener_.snapshot()[3], "uploaded yes");
    auto stored = [&] {
        sqlite3* db = nullptr;
        std::vector<uint8_t> out;
        EXPECT_EQ(sqlite3_open_v2(root_("/var/db/cloudbroker/cloud.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT Record FROM Records ORDER BY Position", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
            out.insert(out.end(), p, p + sqlite3_column_bytes(st, 0));
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    };
    EXPECT_EQ(stored(), bytes);
    client_->getDeviceInfoList();
    ASSERT_TRUE(listener_.waitCalls(5));
    EXPECT_EQ(listener_.listsSeen().back(), bytes);
    // A list over the stack's count reaches the store as its first 255 records.
    std::vector<DeviceInfoRecord> many(300);
    for (size_t i = 0; i < many.size(); ++i) {
        many[i].fill(static_cast<uint8_t>(i));
        many[i][0] = static_cast<uint8_t>(i >> 8);
    }
    const auto manyBytes = bytesOf(many);
    client_->uploadDeviceInfo(manyBytes.data(), many.size());
    ASSERT_TRUE(listener_.waitCalls(6));
    EXPECT_EQ(listener_.snapshot()[5], "uploaded yes");
    EXPECT_EQ(stored(), std::vector<uint8_t>(manyBytes.begin(), manyBytes.begin() + 255 * kDeviceInfoRecordSize));
    client_->unregisterListener(&listener_);
    release();
    process.kill(SIGTERM);
    EXPECT_EQ(process.wait(), 0);
}

}  // namespace
