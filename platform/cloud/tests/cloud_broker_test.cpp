// The cloud broker as its devices and its control tool see it: a real broker process, each
// device a real second process in a root of its own, the store a real SQLite file.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/cloud/CloudBroker.h"
#include "platform/plist/PropertyList.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::cloud::parseConfig;
using platform::cloud::parseDeviceInfoBlob;
using platform::cloud::Record;
using zelko::testing::PeerProcess;
using zelko::testing::ScratchRoot;

std::vector<uint8_t> blobOf(uint16_t count, size_t recordBytes, uint8_t fill = 0) {
    std::vector<uint8_t> b{static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    b.resize(2 + recordBytes, fill);
    return b;
}

TEST(CloudBlobTest, DeviceListsAreTakenOnlyWhenTheirCountMatchesTheirLength) {
    struct Case {
        const char* what;
        std::vector<uint8_t> blob;
        int records;  // -1: refused
    };
    const std::vector<Case> cases = {
        {"one byte", {0}, -1},
        {"empty list", blobOf(0, 0), 0},
        {"one record", blobOf(1, 152), 1},
        {"one record and a stray byte", blobOf(1, 153), -1},
        {"two announced, 300 bytes", blobOf(2, 300), -1},
        {"more records than announced", blobOf(1, 304), -1},
        // A reader of the low byte alone would see 1 record in 257.
        {"257 records", blobOf(257, 257 * 152), -1},
        {"255 records", blobOf(255, 255 * 152), 255},
    };
    for (const auto& c : cases) {
        auto r = parseDeviceInfoBlob(c.blob.data(), c.blob.size());
        EXPECT_EQ(r ? static_cast<int>(r->size()) : -1, c.records) << c.what;
        if (r) {
            EXPECT_EQ(platform::cloud::deviceInfoBlob(*r), c.blob) << c.what;
        }
    }
    EXPECT_FALSE(parseDeviceInfoBlob(nullptr, 0));
    std::vector<uint8_t> key(33, 7);
    key[0] = 2;
    EXPECT_TRUE(platform::cloud::isValidMasterKeyBlob(key));
    key[0] = 3;
    EXPECT_FALSE(platform::cloud::isValidMasterKeyBlob(key));
    key.assign(32, 2);
    EXPECT_FALSE(platform::cloud::isValidMasterKeyBlob(key));
}

TEST(CloudBlobTest, ConfigurationListsDevicesAndRefusesWhatItCannotServe) {
    std::string error;
    auto ok = parseConfig("# accounts\ndevice ann@x watch /tmp/a/\n\ndevice ann@x phone /tmp/b # second\n", &error);
    ASSERT_TRUE(ok) << error;
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0].root, "/tmp/a");
    EXPECT_EQ((*ok)[1].name, "phone");
    for (const char* bad : {"device ann@x watch", "device ann@x watch rel/root", "host x y /z",
                            "device a b /r extra", "device a b /r\ndevice c d /r/"}) {
        error.clear();
        EXPECT_FALSE(parseConfig(bad, &error)) << bad;
        EXPECT_NE(error.find("line "), std::string::npos) << bad;
    }
}

std::string hexOf(const std::vector<uint8_t>& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// The broker's registry entry for a device program: the entitlement of a device's Bluetooth
// daemon, which the broker asks of whoever uses a device's services.
std::string deviceEntry(const std::string& program) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>" + program +
           "</string><key>SigningIdentifier</key><string>com.zelko.test.device</string>"
           "<key>Entitlements</key><dict><key>" +
           platform::cloud::kDeviceEntitlement + "</key><true/></dict></dict></plist>";
}

class CloudBrokerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.writeFile("/etc/tavel/entitlements.d/cloud_peer.plist",
                        deviceEntry(std::filesystem::canonical(CLOUD_PEER_PATH).string()));
        root_.writeFile("/etc/zelko/CloudBroker.conf", "device ann watch " + root_("/a") + "\ndevice ann phone " +
                                                           root_("/b") + "\ndevice bob watch " + root_("/c") + "\n");
        broker_ = std::make_unique<PeerProcess>(CLOUDBROKER_PATH, std::vector<std::string>{},
                                                std::vector<std::pair<std::string, std::string>>{{"ZELKO_ROOT", root_.path()}});
        ASSERT_EQ(broker_->readLine(), "ready");
    }
    void TearDown() override {
        broker_->kill(SIGTERM);
        EXPECT_EQ(broker_->wait(), 0);
    }
    // A device in its own root; `service` names the broker service it talks to, when not the
    // default one.
    // `program` runs it (a prefix such as setpriv's words may come first) in place of cloud_peer.
    std::unique_ptr<PeerProcess> device(const char* sub, std::vector<std::string> messages,
                                        const char* service = nullptr,
                                        std::vector<std::string> program = {CLOUD_PEER_PATH}) {
        std::vector<std::pair<std::string, std::string>> env{{"ZELKO_ROOT", root_(sub)}};
        if (service) env.emplace_back("CLOUD_PEER_SERVICE", service);
        const std::string run = program.front();
        program.erase(program.begin());
        program.insert(program.end(), messages.begin(), messages.end());
        return std::make_unique<PeerProcess>(run, std::move(program), std::move(env));
    }
    // A device on the broker's identity relay.
    std::unique_ptr<PeerProcess> relayDevice(const char* sub, std::vector<std::string> messages) {
        return device(sub, std::move(messages), platform::cloud::kIdentityServiceName);
    }
    // Runs cloudctl; its exit status, with what it printed in `out`.
    int ctl(const std::string& args, std::string* out = nullptr) {
        std::string cmd = "ZELKO_ROOT='" + root_.path() + "' " CLOUDCTL_PATH " " + args + " 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string text;
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
        int st = ::pclose(p);
        if (out) *out = text;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::vector<std::vector<uint8_t>> storedRecords(const std::string& account) {
        std::vector<std::vector<uint8_t>> out;
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(root_("/var/db/cloudbroker/cloud.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT Record FROM Records WHERE Account = ? ORDER BY Position", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, account.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
            const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
            out.emplace_back(p, p + sqlite3_column_bytes(st, 0));
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    ScratchRoot root_;
    std::unique_ptr<PeerProcess> broker_;
};

TEST_F(CloudBrokerTest, AccountKeysAndListsReachEveryDeviceOfTheAccountOnly) {
    auto phone = device("/b", {"getSignInStatus"});
    ASSERT_EQ(phone->readLine(), "ready");
    EXPECT_EQ(phone->readLine(), "SignInStatusChanged kSignInStatus=true");
    EXPECT_EQ(phone->readLine(), "OnlineStatusChanged kOnlineStatus=true");
    auto other = device("/c", {"getSignInStatus"});
    ASSERT_EQ(other->readLine(), "ready");
    EXPECT_EQ(other->readLine(), "SignInStatusChanged kSignInStatus=true");
    EXPECT_EQ(other->readLine(), "OnlineStatusChanged kOnlineStatus=true");

    std::vector<uint8_t> first(33, 0x11), second(33, 0x22);
    first[0] = second[0] = 2;
    Record r1{}, r2{};
    r1.fill(0xA1);
    r2.fill(0xB2);
    const std::vector<uint8_t> list = platform::cloud::deviceInfoBlob({r1, r2});
    auto watch = device("/a", {"getMasterKey", "writeMasterKey kMasterKeyBlob " + hexOf(first),
                               "writeMasterKey kMasterKeyBlob " + hexOf(second), "getMasterKey",
                               "writeAccessoryKey kDeviceInfoBlob " + hexOf(list),
                               "writeAccessoryKey kDeviceInfoBlob 0002aa"});
    ASSERT_EQ(watch->readLine(), "ready");
    EXPECT_EQ(watch->readLine(), "MasterKeysNotAvailable");
    // The first blob the account received stays its keys.
    const std::string keys = "MasterKeysAvailable kMasterKeyBlob=" + hexOf(first);
    EXPECT_EQ(watch->readLine(), keys);
    EXPECT_EQ(watch->readLine(), keys);
    EXPECT_EQ(watch->readLine(), keys);
    EXPECT_EQ(watch->readLine(), "DeviceInfoUploadStatus kUploadStatus=true");
    EXPECT_EQ(watch->readLine(), "DeviceInfoUploadStatus kUploadStatus=false");
    EXPECT_EQ(phone->readLine(), keys);
    EXPECT_EQ(phone->readLine(), keys);
    EXPECT_EQ(phone->readLine(), "DeviceInfoAvailable kDeviceInfoBlob=" + hexOf(list));

    const auto stored = storedRecords("ann");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0], std::vector<uint8_t>(r1.begin(), r1.end()));
    EXPECT_EQ(stored[1], std::vector<uint8_t>(r2.begin(), r2.end()));
    EXPECT_TRUE(storedRecords("bob").empty());
    std::string out;
    EXPECT_EQ(ctl("list ann", &out), 0);
    EXPECT_EQ(out, "2 records\n" + hexOf({r1.begin(), r1.end()}) + "\n" + hexOf({r2.begin(), r2.end()}) + "\n");
    EXPECT_EQ(ctl("masterkey ann", &out), 0);
    EXPECT_EQ(out, "present\n");
    EXPECT_EQ(ctl("masterkey bob", &out), 0);
    EXPECT_EQ(out, "absent\n");

    // The other account heard none of it: its next line is the sign-out of its own account.
    EXPECT_EQ(ctl("signout bob"), 0);
    EXPECT_EQ(other->readLine(), "SignInStatusChanged kSignInStatus=false");
    EXPECT_EQ(ctl("signout ann"), 0);
    EXPECT_EQ(watch->readLine(), "SignInStatusChanged kSignInStatus=false");
    EXPECT_EQ(phone->readLine(), "SignInStatusChanged kSignInStatus=false");
    for (auto* p : {watch.get(), phone.get(), other.get()}) {
        p->kill(SIGTERM);
        EXPECT_EQ(p->wait(), 0);
    }
}

// Stopped while devices are still connected (a run's end), the broker ends their connections
// and exits cleanly: what the ended connections still deliver finds the broker gone.
TEST_F(CloudBrokerTest, StoppedWithDevicesConnectedItExitsCleanly) {
    std::vector<std::unique_ptr<PeerProcess>> devices;
    for (const char* sub : {"/a", "/b", "/c"}) {
        devices.push_back(device(sub, {"getSignInStatus"}));
        ASSERT_EQ(devices.back()->readLine(), "ready");
        EXPECT_EQ(devices.back()->readLine(), "SignInStatusChanged kSignInStatus=true");
        devices.push_back(relayDevice(sub, {}));
        ASSERT_EQ(devices.back()->readLine(), "ready");
    }
    broker_->kill(SIGTERM);
    EXPECT_EQ(broker_->wait(), 0);
    for (auto& d : devices) d->kill(SIGTERM);
    // The fixture's own stop finds it gone.
    broker_ = std::make_unique<PeerProcess>(CLOUDBROKER_PATH, std::vector<std::string>{},
                                            std::vector<std::pair<std::string, std::string>>{{"ZELKO_ROOT", root_.path()}});
    ASSERT_EQ(broker_->readLine(), "ready");
}

TEST_F(CloudBrokerTest, ControlToolScriptsTheAccountsEvents) {
    auto watch = device("/a", {"getSignInStatus"});
    ASSERT_EQ(watch->readLine(), "ready");
    EXPECT_EQ(watch->readLine(), "SignInStatusChanged kSignInStatus=true");
    EXPECT_EQ(watch->readLine(), "OnlineStatusChanged kOnlineStatus=true");

    Record r{};
    r.fill(0x5C);
    root_.writeFile("/list.hex", hexOf(platform::cloud::deviceInfoBlob({r})) + "\n");
    root_.writeFile("/bad.hex", "0001ff\n");
    std::string out;
    EXPECT_EQ(ctl("upload ann " + root_("/list.hex"), &out), 0) << out;
    EXPECT_EQ(watch->readLine(), "DeviceInfoAvailable kDeviceInfoBlob=" + hexOf(platform::cloud::deviceInfoBlob({r})));
    EXPECT_EQ(ctl("offline ann"), 0);
    EXPECT_EQ(watch->readLine(), "OnlineStatusChanged kOnlineStatus=false");
    EXPECT_EQ(ctl("push ann"), 0);
    EXPECT_EQ(watch->readLine(), "DeviceInfoAvailable kDeviceInfoBlob=" + hexOf(platform::cloud::deviceInfoBlob({r})));

    struct Case {
        std::string args;
        int status;
    };
    for (const Case& c : std::vector<Case>{{"upload ann " + root_("/bad.hex"), 1},
                                           {"signin nobody", 1},
                                           {"reboot ann", 2},
                                           {"list", 2}}) {
        EXPECT_EQ(ctl(c.args, &out), c.status) << c.args << ": " << out;
    }
    EXPECT_EQ(storedRecords("ann").size(), 1u);
    watch->kill(SIGTERM);
    EXPECT_EQ(watch->wait(), 0);
}

}  // namespace

// The identity relay: messages go only to the named device of the sender's own account, are
// held while it is away and reported delivered once it took them.
TEST_F(CloudBrokerTest, IdentityRelayStaysWithinTheAccountAndHoldsForDevicesAway) {
    auto other = relayDevice("/c", {"RelvoRegister"});
    ASSERT_EQ(other->readLine(), "ready");
    const std::string otherState = other->readLine();
    EXPECT_NE(otherState.find("kAccount=bob"), std::string::npos) << otherState;
    auto watch = relayDevice("/a", {"RelvoRegister", "RelvoSend s:kTo phone kMessage 0102 s:kIdentifier m1",
                                    "RelvoSend s:kTo watch kMessage 0304 s:kIdentifier m2",
                                    "RelvoSend s:kTo phone s:kIdentifier m3"});
    ASSERT_EQ(watch->readLine(), "ready");
    const std::string state = watch->readLine();
    EXPECT_NE(state.find("RelvoState"), std::string::npos) << state;
    EXPECT_NE(state.find("kLocalID=watch"), std::string::npos) << state;
    EXPECT_NE(state.find("kSignedIn=true"), std::string::npos) << state;
    // "watch" is the sender itself here (bob's watch is another account's); nothing reaches it.
    EXPECT_EQ(watch->readLine(), "RelvoDelivered kError=no such device kIdentifier=m2 kSuccess=false");
    EXPECT_EQ(watch->readLine(), "RelvoDelivered kError=bad message kIdentifier=m3 kSuccess=false");
    auto phone = relayDevice("/b", {"RelvoRegister"});
    ASSERT_EQ(phone->readLine(), "ready");
    EXPECT_NE(phone->readLine().find("RelvoState"), std::string::npos);
    EXPECT_EQ(phone->readLine(), "RelvoIncoming kFrom=watch kMessage=0102");
    EXPECT_EQ(watch->readLine(), "RelvoDelivered kIdentifier=m1 kSuccess=true");
    // bob's device heard none of it: its next line is its account's sign-out.
    EXPECT_EQ(ctl("signout bob"), 0);
    const std::string signedOut = other->readLine();
    EXPECT_NE(signedOut.find("kSignedIn=false"), std::string::npos) << signedOut;
    for (auto* p : {watch.get(), phone.get(), other.get()}) {
        p->kill(SIGTERM);
        EXPECT_EQ(p->wait(), 0);
    }
}

// A device that has connected but not registered yet is away for the relay: what comes for it
// waits for its registration and follows its account's state, so it always knows the sender.
TEST_F(CloudBrokerTest, IdentityRelayHoldsMessagesUntilTheDeviceRegisters) {
    // The phone's first send is answered, so the broker has its connection before the watch sends.
    auto phone = relayDevice("/b", {"RelvoSend s:kTo nobody kMessage 01 s:kIdentifier p0", "wait", "RelvoRegister"});
    ASSERT_EQ(phone->readLine(), "ready");
    EXPECT_EQ(phone->readLine(), "RelvoDelivered kError=no such device kIdentifier=p0 kSuccess=false");
    auto watch = relayDevice("/a", {"RelvoRegister", "RelvoSend s:kTo phone kMessage 0102 s:kIdentifier m1",
                                    "RelvoSend s:kTo nobody kMessage 01 s:kIdentifier m2"});
    ASSERT_EQ(watch->readLine(), "ready");
    EXPECT_NE(watch->readLine().find("RelvoState"), std::string::npos);
    // m1 is held (no report yet); m2's report, sent after it, comes first.
    EXPECT_EQ(watch->readLine(), "RelvoDelivered kError=no such device kIdentifier=m2 kSuccess=false");
    phone->kill(SIGUSR1);
    EXPECT_NE(phone->readLine().find("RelvoState"), std::string::npos);
    EXPECT_EQ(phone->readLine(), "RelvoIncoming kFrom=watch kMessage=0102");
    EXPECT_EQ(watch->readLine(), "RelvoDelivered kIdentifier=m1 kSuccess=true");
    for (auto* p : {watch.get(), phone.get()}) {
        p->kill(SIGTERM);
        EXPECT_EQ(p->wait(), 0);
    }
}

namespace {

// The hexadecimal text of a binary property list.
std::string plistHex(const platform::Value& v) {
    std::optional<std::string> bytes = platform::plist::serialize(v, platform::plist::Format::Binary);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes.value_or(""))
        out += std::string{digits[c >> 4], digits[c & 15]};
    return out;
}

// The first line of `p` that starts with `prefix` (of at most 20 read), or "".
std::string lineStartingWith(PeerProcess& p, const std::string& prefix) {
    for (int i = 0; i < 20; ++i) {
        const std::string line = p.readLine();
        if (line.empty() || line.rfind(prefix, 0) == 0) return line;
    }
    return "";
}

TEST_F(CloudBrokerTest, CloudPairingKeysAreTakenOnlyForTheUploadersOwnIdentifier) {
    auto listening = [&](const char* sub, std::vector<std::string> messages) {
        return std::make_unique<PeerProcess>(
            CLOUD_PEER_PATH, std::move(messages),
            std::vector<std::pair<std::string, std::string>>{{"ZELKO_ROOT", root_(sub)},
                                                             {"CLOUD_PEER_LISTEN", platform::cloud::kNimbraListenerName}});
    };
    auto upload = [](const std::string& as, const std::string& claimed) {
        using platform::Value;
        const Value keys = Value::dictionary(
            {{claimed, Value::dictionary({{"Nimbra_v1", Value::dictionary({{"DeviceName", Value(as)}})}})}});
        return "uploadRelvoKeys p:uploadRelvoKeys " + plistHex(keys) + " s:uuidHash " + claimed;
    };
    auto phone = listening("/b", {});
    ASSERT_EQ(phone->readLine(), "ready");
    // The watch claims the phone's identifier first (refused), then uploads its own.
    auto watch = listening("/a", {"checkQJT7Support", upload("watch", "phone"), upload("watch", "watch")});
    ASSERT_EQ(watch->readLine(), "ready");
    EXPECT_EQ(lineStartingWith(*watch, "EncryptionSupport"), "EncryptionSupport kEncryptionSupport=true");
    EXPECT_EQ(lineStartingWith(*watch, "uuidUploaded"), "uuidUploaded uuidUploaded=watch");
    EXPECT_EQ(lineStartingWith(*phone, "keysReceivedFromNimbra"), "keysReceivedFromNimbra keysReceivedFromNimbra=dictionary");
    std::string out;
    EXPECT_EQ(ctl("keys ann", &out), 0);
    EXPECT_EQ(out, "watch\n");
    EXPECT_EQ(ctl("keys bob", &out), 0);
    EXPECT_EQ(out, "no keys\n");
    // The phone's check-in gets what the account holds; a lost zone clears it.
    phone->kill(SIGTERM);
    EXPECT_EQ(phone->wait(), 0);
    auto phoneAgain = listening("/b", {"checkIn"});
    ASSERT_EQ(phoneAgain->readLine(), "ready");
    EXPECT_EQ(lineStartingWith(*phoneAgain, "keysReceivedFromNimbra"), "keysReceivedFromNimbra keysReceivedFromNimbra=dictionary");
    EXPECT_EQ(ctl("zonelost ann", &out), 0);
    EXPECT_EQ(lineStartingWith(*watch, "duzazZoneLost"), "duzazZoneLost");
    EXPECT_EQ(ctl("keys ann", &out), 0);
    EXPECT_EQ(out, "no keys\n");
    for (auto* p : {watch.get(), phoneAgain.get()}) {
        p->kill(SIGTERM);
        EXPECT_EQ(p->wait(), 0);
    }
}

// A device's services speak as that device: a process that is not its Bluetooth daemon (a copy
// of a device program without a registry entry, or the device program run by another user) is
// refused at the listener, and nothing it sent reaches the account or its devices.
TEST_F(CloudBrokerTest, OnlyADevicesBluetoothDaemonIsServedAsThatDevice) {
    auto watch = relayDevice("/a", {"RelvoRegister"});
    ASSERT_EQ(watch->readLine(), "ready");
    EXPECT_NE(watch->readLine().find("RelvoState"), std::string::npos);

    const std::string copy = root_("/opt/cloud_peer");
    std::filesystem::create_directories(root_("/opt"));
    std::filesystem::copy_file(CLOUD_PEER_PATH, copy);
    ::chmod(copy.c_str(), 0755);
    std::vector<std::pair<const char*, std::vector<std::string>>> impostors = {
        {"an unregistered copy", {copy}}};
    if (::geteuid() == 0)
        impostors.push_back(
            {"the device program as another user",
             {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CLOUD_PEER_PATH}});
    Record r{};
    r.fill(0xEE);
    const std::string list =
        "writeAccessoryKey kDeviceInfoBlob " + hexOf(platform::cloud::deviceInfoBlob({r}));
    using platform::Value;
    const std::string keys =
        "uploadRelvoKeys p:uploadRelvoKeys " +
        plistHex(Value::dictionary(
            {{"phone",
              Value::dictionary({{"Nimbra_v1", Value::dictionary({{"DeviceName", Value("x")}})}})}})) +
        " s:uuidHash phone";
    // The first event after "ready": a refused connection's end, else the broker's answer.
    auto firstEvent = [](PeerProcess& p) {
        std::string line = p.readLine();
        return line == "ready" ? p.readLine() : line;
    };
    for (const auto& [what, program] : impostors) {
        SCOPED_TRACE(what);
        auto cloud = device("/b", {"getSignInStatus", list, keys}, nullptr, program);
        EXPECT_EQ(firstEvent(*cloud), "invalid");
        auto relay = device("/b", {"RelvoRegister", "RelvoSend s:kTo watch kMessage 0bad s:kIdentifier x"},
                            platform::cloud::kIdentityServiceName, program);
        EXPECT_EQ(firstEvent(*relay), "invalid");
    }
    std::string out;
    EXPECT_EQ(ctl("keys ann", &out), 0);
    EXPECT_EQ(out, "no keys\n");
    EXPECT_TRUE(storedRecords("ann").empty());
    // The phone's own daemon is served: its message is the first the watch hears.
    auto phone = relayDevice("/b", {"RelvoRegister", "RelvoSend s:kTo watch kMessage 0102 s:kIdentifier m1"});
    ASSERT_EQ(phone->readLine(), "ready");
    EXPECT_EQ(watch->readLine(), "RelvoIncoming kFrom=phone kMessage=0102");
    struct stat st {};
    ASSERT_EQ(::stat(root_("/b/var/run/tavel/com.zelko.Kavrix.identity").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (auto* p : {watch.get(), phone.get()}) {
        p->kill(SIGTERM);
        EXPECT_EQ(p->wait(), 0);
    }
}

}  // namespace
