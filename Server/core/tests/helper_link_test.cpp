// The daemon's link to the LE helper service: a real stand-in helper process serves the
// helper's name (tethrad_le_helper, with a registry entry), the managers behind the link are
// doubles that record what they were asked.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Server/core/ClassicServices.h"
#include "Server/core/DaemonCore.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/messaging/LeHelperServiceClient.h"
#include "Server/core/messaging/TavelServiceConnection.h"
#include "Server/core/tests/LeDoubles.h"
#include "Server/core/tests/LeHelper.h"
#include "Server/core/tests/TestPrograms.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"
#include "tools/tavelctl/MessageText.h"

namespace {

using platform::tavel::Object;
using tethrad_test::deviceId;
using tethrad_test::Helper;
using tethrad_test::LeDoubles;
using tethrad_test::LogCapture;
using zelko::testing::PeerProcess;
using namespace std::chrono_literals;

// A phone that is unknown and not paired unless a test puts it into the sets of ClassicDoubles.
const std::string kPhone = "00:1A:7D:DA:71:13";

// The classic managers behind the link: what they were asked, one line each, and what they
// answer.
struct ClassicDoubles : ClassicDeviceManagerApi, ClassicSecurityApi, HxlpProfileApi, ChipsetApi {
    std::mutex m;
    std::vector<std::string> calls;
    std::set<std::string> known, paired, connected, linkKeys;
    std::map<std::string, std::string> names;
    bool storeSucceeds = true;
    bool blacklist = false;

    ClassicDoubles() { install(this); }
    // Takes all four pointers out again, so none is left pointing to a destroyed double.
    ~ClassicDoubles() { install(nullptr); }
    static void install(ClassicDoubles* d) {
        installClassicDeviceManager(d);
        installClassicSecurity(d);
        installHxlpProfile(d);
        installChipset(d);
    }
    void call(const std::string& line) {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back(line);
    }
    // Empties the list as it returns it, so each step of a test sees its own calls.
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    bool has(const std::set<std::string>& s, const BdAddr& a) {
        std::lock_guard<std::mutex> lock(m);
        return s.count(bdAddrText(a)) != 0;
    }

    bool deviceExists(const BdAddr& a) override { return has(known, a); }
    bool createDevice(const BdAddr& a) override {
        std::lock_guard<std::mutex> lock(m);
        // Records the creation just once per address, since the device is known from then on. It
        // adds to calls directly because call() would lock m a second time, and a std::mutex must
        // not be locked twice by one thread.
        if (known.insert(bdAddrText(a)).second) calls.push_back("create " + bdAddrText(a));
        return true;
    }
    bool isPaired(const BdAddr& a) override { return has(paired, a); }
    bool isConnected(const BdAddr& a) override { return has(connected, a); }
    std::string getName(const BdAddr& a) override {
        std::lock_guard<std::mutex> lock(m);
        // An address without a name yields an empty string, so a name that comes with a request
        // counts as a new one.
        return names[bdAddrText(a)];
    }
    void setName(const BdAddr& a, const std::string& n, double) override { call("name " + bdAddrText(a) + " " + n); }
    void setUserDefinedName(const BdAddr& a, const std::string& n) override {
        call("user-name " + bdAddrText(a) + " " + n);
    }
    void setQuaspPairedName(const BdAddr& a, const std::string& n) override {
        call("quasp-name " + bdAddrText(a) + " " + n);
    }
    void setClassOfDevice(const BdAddr& a, uint32_t c) override { call("class " + bdAddrText(a) + " " + hex(c)); }
    void setServiceSupport(const BdAddr& a, uint32_t s, int level, double) override {
        call("service " + bdAddrText(a) + " " + hex(s) + " " + std::to_string(level));
    }
    void connectServices(const BdAddr& a, uint32_t mask) override { call("connect " + bdAddrText(a) + " " + hex(mask)); }
    void delayedConnectServices(const BdAddr& a) override { call("delayed-connect " + bdAddrText(a)); }
    void disconnectServices(const BdAddr& a, uint32_t mask) override {
        call("disconnect " + bdAddrText(a) + " " + hex(mask));
    }
    bool isBlacklistModeEnabled() override { return blacklist; }

    bool hasLinkKey(const BdAddr& a) override { return has(linkKeys, a); }
    bool storeLinkKey(const BdAddr& a, const std::array<uint8_t, 16>& key, int type) override {
        std::string k;
        // Writes each byte as two digits, so leading zeros stay and a 16-byte key is 32 characters
        // long.
        for (uint8_t b : key) k += hex(b, 2);
        call("store " + bdAddrText(a) + " " + k + " type " + std::to_string(type));
        return storeSucceeds;
    }
    void unpair(const BdAddr& a) override { call("unpair " + bdAddrText(a)); }

    void setUnpairInitiatedByCompanion(const BdAddr& a) override { call("unpair-by-companion " + bdAddrText(a)); }
    void classicPairStateReceived(const BdAddr& a, uint8_t s) override {
        call("pair-state " + bdAddrText(a) + " " + std::to_string(s));
    }
    void storeLinkKeyResultReceived(const BdAddr& a, uint8_t r) override {
        call("store-result " + bdAddrText(a) + " " + std::to_string(r));
    }
    void primaryBudSideReceived(const BdAddr& a, uint8_t s) override {
        call("bud-side " + bdAddrText(a) + " " + std::to_string(s));
    }
    void companionLinkChanged(const LeDeviceId& p, bool up) override {
        call(std::string("companion ") + (up ? "up " : "down ") + leDeviceIdString(p));
    }
    void setInEarDetection(const BdAddr& a, bool on) override { call("in-ear " + bdAddrText(a) + " " + (on ? "1" : "0")); }
    void setMicMode(const BdAddr& a, uint8_t m) override { call("mic " + bdAddrText(a) + " " + std::to_string(m)); }
    void setDoubleTapAction(const BdAddr& a, uint32_t t) override {
        call("double-tap " + bdAddrText(a) + " " + std::to_string(t));
    }
    void startBluetoothSync(const LeDeviceId& p, uint16_t period) override {
        call("sync " + leDeviceIdString(p) + " " + std::to_string(period));
    }

    static std::string hex(uint32_t v, int width = 0) {
        char t[16];
        // Any width other than 0 chooses the two-digit form without a prefix, for key bytes. The
        // default gives masks such as 0xFFFFFFFF, 10 characters, which fits the 16 bytes of t.
        std::snprintf(t, sizeof t, width ? "%02X" : "0x%X", v);
        return t;
    }
};

// Puts the daemon's LeHelperServiceClient between a real helper process and the doubles. Messages
// go either way: a test sends as the helper and checks the doubles and the answers, or calls the
// client and checks what the helper got.
class HelperLinkTest : public ::testing::Test {
  protected:
    void SetUp() override { tethrad_test::grantProgram(root, "tethrad_le_helper", kLeHelperSigningIdentifier, {}); }
    void TearDown() override {
        // Destroys the client on the LE queue, where its events run, so that no event can be in
        // progress at the same time. Tests that make no client skip this.
        if (client) lowEnergyQueue().sync([this] { client.reset(); });
        // The queue outlives the test, so a priority raised by a message must not stay for the
        // next one.
        lowEnergyQueue().setPriority(0);
    }
    // The daemon's side, made on the LE queue (where its events run) once the helper serves.
    void connect(Helper& helper) {
        lowEnergyQueue().sync([this] {
            client = std::make_unique<LeHelperServiceClient>(kLeHelperService, kLeHelperSigningIdentifier);
        });
        helper.waitForClient();
    }
    // Every message the helper sent before is handled once the daemon answered this one.
    void sync(Helper& helper) {
        helper.send("ClassicPairStateRequest", "{\"kDeviceAddress\":\"FF:FF:FF:FF:FF:FF\"}");
        Object answer = helper.next("ClassicPairStateResponse");
        // The address marks this answer as the one asked for here. An answer left over from an
        // earlier request would carry another address and fail.
        ASSERT_EQ(answer.get("kMsgArgs")->getString("kDeviceAddress"), "FF:FF:FF:FF:FF:FF");
    }
    // Polls for up to 10 s, 1000 rounds of 10 ms. times is the number of lines wanted in total
    // since the test began, not the number of new ones.
    bool waitForLog(const std::string& text, size_t times = 1) {
        for (int i = 0; i < 1000; ++i) {
            if (log.count(text) >= times) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Leaves out lines about the address that sync() uses, so the marker request cannot disturb a
    // comparison.
    std::vector<std::string> classicCalls() {
        std::vector<std::string> out;
        for (auto& c : classic.taken())
            if (c.find("FF:FF:FF:FF:FF:FF") == std::string::npos) out.push_back(c);
        return out;
    }
    // Gives the key as a JSON list of numbers. It takes int and not bytes so that a test can send
    // 256, which no byte can hold.
    static std::string key(const std::vector<int>& bytes) {
        std::string out = "[";
        for (size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
        return out + "]";
    }

    zelko::testing::ScratchRoot root;
    LogCapture log{root};
    LeDoubles le;
    ClassicDoubles classic;
    // Refers to managers that the doubles stand in for, so TearDown releases it while they still
    // exist.
    std::unique_ptr<LeHelperServiceClient> client;
};

std::vector<int> keyBytes(int n, int value = 7) { return std::vector<int>(static_cast<size_t>(n), value); }

TEST_F(HelperLinkTest, LinkKeyStoreRequestsAreCheckedStoredAndAnswered) {
    classic.paired = {"00:1A:7D:DA:71:14"};
    classic.known = {"00:1A:7D:DA:71:14"};
    Helper helper(root, "keys");
    connect(helper);
    std::vector<int> good(16);
    // F0 to FF have the top bit set, which would show up if the bytes were handled as signed
    // numbers. The text is also easy to search for in the log.
    for (int i = 0; i < 16; ++i) good[static_cast<size_t>(i)] = 0xF0 + i;
    // Answer 0 means stored and 1 refused. The rows share one set of known devices, so their order
    // counts: the first good key creates the phone and later rows for it expect no creation. In
    // the extended row the service mask 5 is split into one call each for 0x1 and 0x4, and 2360324
    // is 0x240404.
    struct Case {
        const char* what;
        std::string name, address, key, extra;
        bool storeSucceeds;
        int answer;  // -1: none
        std::vector<std::string> calls;
    } cases[] = {
        {"15 key bytes", "StoreClassicLinkKeyRequest", kPhone, key(keyBytes(15)), "", true, 1, {}},
        {"a key byte above 255", "StoreClassicLinkKeyRequest", kPhone,
         key({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 256}), "", true, 1, {}},
        {"no key", "StoreClassicLinkKeyRequest", kPhone, "", "", true, 1, {}},
        {"an address that does not parse", "StoreClassicLinkKeyRequest", "00:1A:7D:DA:71", key(good), "", true, 1, {}},
        {"a good key", "StoreClassicLinkKeyRequest", kPhone, key(good), "", true, 0,
         {"create " + kPhone, "store " + kPhone + " F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF type 5", "name " + kPhone + " Buds"}},
        {"the security manager refuses", "StoreClassicLinkKeyRequest", kPhone, key(good), "", false, 1,
         {"store " + kPhone + " F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF type 5"}},
        {"extended: class and services", "StoreClassicLinkKeyRequestExtended", kPhone, key(good),
         ",\"kDeviceServiceMask\":5,\"kClassOfDeviceMask\":2360324", true, 0,
         {"class " + kPhone + " 0x240404", "service " + kPhone + " 0x1 4", "service " + kPhone + " 0x4 4",
          "store " + kPhone + " F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF type 5", "name " + kPhone + " Buds"}},
        {"all zero for a paired device: unpairing, no answer", "StoreClassicLinkKeyRequest", "00:1A:7D:DA:71:14",
         key(keyBytes(16, 0)), "", true, -1,
         {"unpair-by-companion 00:1A:7D:DA:71:14", "unpair 00:1A:7D:DA:71:14"}},
        {"all zero for a device not paired", "StoreClassicLinkKeyRequest", "00:1A:7D:DA:71:15", key(keyBytes(16, 0)),
         "", true, -1, {"create 00:1A:7D:DA:71:15"}},
    };
    for (const auto& c : cases) {
        classic.storeSucceeds = c.storeSucceeds;
        // An empty key leaves the member out altogether, which is the case of a request without a
        // key.
        helper.send(c.name, "{\"kDeviceAddress\":\"" + c.address + "\",\"kDeviceName\":\"Buds\"" +
                                (c.key.empty() ? "" : ",\"kDeviceLinkKey\":" + c.key) + c.extra + "}");
        // By the end of this the request has been handled, so a missing answer can be told from a
        // late one.
        sync(helper);
        EXPECT_EQ(classicCalls(), c.calls) << c.what;
        std::vector<std::string> kept = helper.keptNames();
        if (c.answer < 0) {
            EXPECT_TRUE(kept.empty()) << c.what;
            continue;
        }
        Object answer = helper.next("StoreClassicLinkKeyResponse");
        ASSERT_TRUE(answer.isDictionary()) << c.what;
        // The address comes back as it was sent, even the one that does not parse, so the helper
        // can match the answer to its request.
        EXPECT_EQ(answer.get("kMsgArgs")->getString("kDeviceAddress"), c.address) << c.what;
        EXPECT_EQ(answer.get("kMsgArgs")->getUInt64("kStoreClassicLinkKeyResult"), static_cast<uint64_t>(c.answer))
            << c.what;
    }
    // Neither the key nor the name reaches the log.
    EXPECT_EQ(log.text().find("F0F1F2"), std::string::npos);
    EXPECT_EQ(log.text().find("Buds"), std::string::npos);
    EXPECT_TRUE(log.contains("Received invalid link key on StoreClassicLinkKeyRequest"));
}

TEST_F(HelperLinkTest, ClassicRequestsOfTheCompanion) {
    const std::string paired = "00:1A:7D:DA:71:20", connectedPaired = "00:1A:7D:DA:71:21";
    classic.known = {paired, connectedPaired};
    classic.paired = {paired, connectedPaired};
    classic.connected = {connectedPaired};
    // The device with the link key is the one not connected. The connected one has none, which
    // later separates the pair state from both pairing and connection.
    classic.linkKeys = {paired};
    classic.names[paired] = "Old";
    Helper helper(root, "classic");
    connect(helper);
    // more is appended after the address and must therefore start with its own comma.
    auto args = [](const std::string& address, const std::string& more = "") {
        return "{\"kDeviceAddress\":\"" + address + "\"" + more + "}";
    };
    // Settings left out of a message arrive as 0. The name is passed on only where it differs from
    // the stored one. The action 513 is 0x0201, 2 for one bud and 1 for the other, and the pair
    // state 258 is 0x102, of which the low byte 2 is used.
    struct Case {
        const char* what;
        std::string name, args;
        std::vector<std::string> calls;
    } cases[] = {
        {"settings with the same name", "StoreClassicDeviceSettings",
         args(paired, ",\"kClassicDeviceMicMode\":2,\"kClassicDeviceInEarEnable\":1,"
                      "\"kClassicDeviceDoubleTapMode\":3,\"kDeviceName\":\"Old\""),
         {"in-ear " + paired + " 1", "mic " + paired + " 2", "double-tap " + paired + " 3"}},
        // A device with one action per bud: the left one in bits 8-15 arrives whole.
        {"settings with two double-tap actions", "StoreClassicDeviceSettings",
         args(paired, ",\"kClassicDeviceDoubleTapMode\":513,\"kDeviceName\":\"Old\""),
         {"in-ear " + paired + " 0", "mic " + paired + " 0", "double-tap " + paired + " 513"}},
        {"settings with a new name", "StoreClassicDeviceSettings", args(paired, ",\"kDeviceName\":\"New\""),
         {"in-ear " + paired + " 0", "mic " + paired + " 0", "double-tap " + paired + " 0",
          "user-name " + paired + " New", "quasp-name " + paired + " New"}},
        {"settings for a device not paired", "StoreClassicDeviceSettings", args(kPhone, ",\"kDeviceName\":\"X\""),
         {"create " + kPhone}},
        {"connect a connected device, quick disconnect", "ConnectClassicDevice",
         args(connectedPaired, ",\"kQuickDisconnectEnabled\":1"), {"delayed-connect " + connectedPaired}},
        {"connect a connected device", "ConnectClassicDevice", args(connectedPaired), {}},
        {"connect a device not connected", "ConnectClassicDevice", args(paired), {"connect " + paired + " 0xFFFFFFFF"}},
        {"connect a device not paired", "ConnectClassicDevice", args(kPhone), {}},
        {"disconnect a device not connected", "DisconnectClassicDevice", args(paired), {}},
        {"disconnect a connected device", "DisconnectClassicDevice", args(connectedPaired),
         {"disconnect " + connectedPaired + " 0xFFFFFFFF"}},
        {"disconnect an unparsable address", "DisconnectClassicDevice", args("nonsense"), {}},
        {"pair-state answer", "ClassicPairStateResponse", args(paired, ",\"kDevicePairState\":258"),
         {"pair-state " + paired + " 2"}},
        {"store answer", "StoreClassicLinkKeyResponse", args(paired, ",\"kStoreClassicLinkKeyResult\":1"),
         {"store-result " + paired + " 1"}},
        {"bud side", "NotifyPrimaryBudSide", args(paired, ",\"kPrimaryBudSide\":1"), {"bud-side " + paired + " 1"}},
        {"bud side, bad address", "NotifyPrimaryBudSide", args("00:1A:7D:DA:71:2G", ",\"kPrimaryBudSide\":1"), {}},
    };
    for (const auto& c : cases) {
        helper.send(c.name, c.args);
        sync(helper);
        EXPECT_EQ(classicCalls(), c.calls) << c.what;
    }
    // The same request led to a connect call in the table above, so the mode alone makes the
    // difference.
    classic.blacklist = true;
    helper.send("ConnectClassicDevice", args(paired));
    sync(helper);
    EXPECT_TRUE(classicCalls().empty());
    EXPECT_TRUE(log.contains("Blacklist is enabled"));

    // The pair state: 2 only for a known device with a link key; an unknown one is not made.
    struct State {
        std::string address;
        uint64_t state;
    } states[] = {{paired, 2}, {connectedPaired, 1}, {"00:1A:7D:DA:71:99", 1}};
    // The second device is paired and connected but has no link key, so its state is 1. The third
    // is unknown and gets 1 as well.
    for (const auto& s : states) {
        helper.send("ClassicPairStateRequest", args(s.address));
        Object answer = helper.next("ClassicPairStateResponse");
        EXPECT_EQ(answer.get("kMsgArgs")->getUInt64("kDevicePairState"), s.state) << s.address;
    }
    EXPECT_TRUE(classicCalls().empty()) << "the pair-state request made a device";
    helper.send("ClassicPairStateRequest", args("00:1A:7D:DA:71"));
    sync(helper);
    EXPECT_TRUE(helper.keptNames().empty()) << "an unparsable address is not answered";
}

TEST_F(HelperLinkTest, LeRequestsOfTheCompanion) {
    Helper helper(root, "le");
    connect(helper);
    const LeDeviceId peer = deviceId(7);
    // Left without its closing brace on purpose: each message adds its own members, if it has any,
    // and then closes the object.
    const std::string peerArg = "{\"kPeerIdentifier\":{\"$uuid\":\"" + leDeviceIdString(peer) + "\"}";
    // 451 is 0x1C3, of which the low byte makes the tag end in C3.
    helper.send("AuthenticationDidSucceed", peerArg + ",\"kCertClass\":451}");
    helper.send("PeerIsUsingBuiltinService", peerArg + "}");
    // Fractions are used for two of the intervals to show that they are carried as floating-point
    // values and not rounded.
    helper.send("SetConnectionParameters", peerArg +
                                               ",\"kMinInterval\":15.5,\"kPreferredInterval\":30,\"kMaxInterval\":45.25,"
                                               "\"kPairs\":2,\"kPreferredSlaveLatency\":3,\"kMaxSlaveLatency\":4,"
                                               "\"kTimeout\":5000,\"kMaxDeferment\":6}");
    helper.send("EnableBTSync", peerArg + ",\"kPeriod\":40}");
    helper.send("DevMgmtPipeConnected", peerArg + "}");
    sync(helper);
    {
        // The tags and updates are written by the daemon's side on another thread. The lock is
        // released before the next message is sent, as handling that one needs the same data.
        std::lock_guard<std::mutex> lock(le.m);
        EXPECT_EQ(le.tags[peer], (std::set<std::string>{"IsCertixAuthenticated_CertClassC3", "HasBuiltinServices"}));
        ASSERT_EQ(le.parameterUpdates.size(), 1u);
        const LeConnectionParameters& p = le.parameterUpdates[0].second;
        EXPECT_EQ(le.parameterUpdates[0].first, peer);
        EXPECT_FLOAT_EQ(p.minInterval, 15.5f);
        EXPECT_FLOAT_EQ(p.preferredInterval, 30.0f);
        EXPECT_FLOAT_EQ(p.maxInterval, 45.25f);
        EXPECT_EQ(std::vector<int>({p.pairs, p.preferredSlaveLatency, p.maxSlaveLatency, p.timeout, p.maxDeferment}),
                  (std::vector<int>{2, 3, 4, 5000, 6}));
    }
    // Of the five messages, these two reach the classic managers. They appear in the order in
    // which the helper sent them.
    EXPECT_EQ(classicCalls(), (std::vector<std::string>{"sync " + leDeviceIdString(peer) + " 40",
                                                         "companion up " + leDeviceIdString(peer)}));
    EXPECT_TRUE(DaemonCore::instance()->isDevMgmtPipeConnected());
    helper.send("PeerIsNotUsingBuiltinService", peerArg + "}");
    helper.send("DevMgmtPipeDisconnected", peerArg + "}");
    sync(helper);
    EXPECT_FALSE(DaemonCore::instance()->isDevMgmtPipeConnected());
    {
        std::lock_guard<std::mutex> lock(le.m);
        // One tag is gone and the authentication tag stays, so leaving the builtin service removes
        // that one tag and not the whole set.
        EXPECT_EQ(le.tags[peer], (std::set<std::string>{"IsCertixAuthenticated_CertClassC3"}));
    }

    // A priority far above what the scheduler takes is held to its top.
    helper.send("BoostSchedPriority", "{\"kPriority\":1000}");
    sync(helper);
    EXPECT_TRUE(log.contains("Scheduling priority 1000 is outside 1-99, using 99"));
    // Sent without arguments; the sync after it shows that the daemon handles such a message and
    // goes on answering.
    helper.send("UnboostSchedPriority");
    sync(helper);
}

// The helper is who the registry says it is, or nothing it sends is acted on.
// The run's companion: the stand-in's companion form answers the daemon's easy-pair requests
// as the companion does, keeps the keys it is given (an all-zero key unpairs) and prints no key.
TEST_F(HelperLinkTest, TheCompanionFormAnswersEasyPairRequests) {
    const std::string buds = "02:00:5E:00:00:03", other = "02:00:5E:00:00:04";
    // The last argument chooses the companion form, which answers by itself; the one before it
    // would take the name over from another helper.
    Helper helper(root, "companion", false, true);
    connect(helper);
    std::vector<uint8_t> key(16), zero(16, 0), shortKey(8, 7);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    auto pairState = [&](const std::string& a) { client->requestClassicPairState(a); };
    auto store = [&](const std::string& a, const std::vector<uint8_t>& k) {
        client->requestStoreClassicLinkKey(a, "Buds", k.data(), k.size());
    };
    // The daemon's calls that follow, waited for up to 30 s.
    auto calls = [&](size_t n) {
        std::vector<std::string> got;
        for (int i = 0; i < 3000 && got.size() < n; ++i) {
            for (auto& c : classic.taken()) got.push_back(c);
            if (got.size() < n) std::this_thread::sleep_for(10ms);
        }
        return got;
    };
    // The steps build on each other: a key is stored, confirmed, removed with the zero key and
    // found gone. Each address is created once, the second one in the step with the short key, so
    // the later step for it lists no creation.
    struct Step {
        const char* what;
        std::function<void()> send;
        std::string printed;
        std::vector<std::string> calls;
    } steps[] = {
        {"nothing stored yet", [&] { pairState(buds); }, "answered ClassicPairStateResponse " + buds + " 1",
         {"create " + buds, "pair-state " + buds + " 1"}},
        {"a key", [&] { store(buds, key); }, "answered StoreClassicLinkKeyResponse " + buds + " 0",
         {"store-result " + buds + " 0"}},
        {"paired with the key", [&] { pairState(buds); }, "answered ClassicPairStateResponse " + buds + " 2",
         {"pair-state " + buds + " 2"}},
        {"a short key", [&] { store(other, shortKey); }, "answered StoreClassicLinkKeyResponse " + other + " 1",
         {"create " + other, "store-result " + other + " 1"}},
        {"the zero key unpairs, unanswered", [&] { store(buds, zero); }, "unpaired " + buds, {}},
        {"unpaired", [&] { pairState(buds); }, "answered ClassicPairStateResponse " + buds + " 1",
         {"pair-state " + buds + " 1"}},
        {"paired by command",
         [&] {
             helper.command("paired " + other);
             // Waits until the helper confirms the command before the daemon asks, or the request
             // could arrive while the address is not yet held.
             EXPECT_EQ(helper.nextLine("holding"), "holding " + other);
             pairState(other);
         },
         "answered ClassicPairStateResponse " + other + " 2", {"pair-state " + other + " 2"}},
        {"a connect request is printed", [&] { client->connectClassicDevice(buds, true); },
         "connect " + buds + " quick 1", {}},
    };
    for (const auto& step : steps) {
        step.send();
        // Looks for the next line that begins with the first word of the expected one and then
        // compares the whole line.
        EXPECT_EQ(helper.nextLine(step.printed.substr(0, step.printed.find(' '))), step.printed) << step.what;
        EXPECT_EQ(calls(step.calls.size()), step.calls) << step.what;
    }
    // The store requests as printed: a key's length, never its bytes.
    const char* shown[] = {"16 bytes", "8 bytes", "16 zero bytes"};
    // The three requests were kept in the order they were sent: the good key, the short one and
    // the zero one.
    for (const char* s : shown) {
        Object printed = helper.next("StoreClassicLinkKeyRequest");
        EXPECT_EQ(printed.get("kMsgArgs")->getString("kDeviceLinkKey"), s);
    }
}

TEST_F(HelperLinkTest, AnotherProcessServingTheNameIsIgnored) {
    // Overwrites the entry from SetUp before the helper starts, so the process that serves the
    // right name has the wrong identity.
    tethrad_test::grantProgram(root, "tethrad_le_helper", "com.example.impostor", {});
    classic.paired = classic.known = {kPhone};
    Helper helper(root, "impostor");
    connect(helper);
    // An all-zero key for a paired device would unpair it, so acting on this message would leave a
    // visible call.
    helper.send("StoreClassicLinkKeyRequest",
                "{\"kDeviceAddress\":\"" + kPhone + "\",\"kDeviceLinkKey\":" + key(keyBytes(16, 0)) + "}");
    helper.send("ClassicPairStateRequest", "{\"kDeviceAddress\":\"" + kPhone + "\"}");
    // sync() cannot be used here because this helper gets no answers. The log line belongs to the
    // second message, so the first has been dealt with as well.
    ASSERT_TRUE(waitForLog("Ignoring Tavel message \"ClassicPairStateRequest\" from \"com.example.impostor\""));
    EXPECT_TRUE(classic.taken().empty());
    EXPECT_TRUE(helper.keptNames().empty());
}

TEST_F(HelperLinkTest, ABackHelperHearsOfBuiltinServicePeersAndLiveLinks) {
    const LeDeviceId a = deviceId(1), b = deviceId(2);
    {
        std::lock_guard<std::mutex> lock(le.m);
        le.tags[a] = {"HasBuiltinServices"};
        le.tags[b] = {"HasBuiltinServices", "Other"};
        // Has another tag alone and must be missing from the list below, which holds two peers.
        le.tags[deviceId(3)] = {"Other"};
        le.connectedDevices = {a};
    }
    Helper first(root, "first");
    connect(first);
    // A second helper takes the name over; the first one dies without a word.
    Helper second(root, "second", true);
    first.kill();
    ASSERT_TRUE(waitForLog("TavelServiceConnection (com.zelko.Kavrix.le) interrupted"));
    Object again = second.next("ConnectAlways");
    // Yields null if either level is missing, so the ASSERT below reports it instead of the test
    // crashing.
    const Object* peers = again.get("kMsgArgs") ? again.get("kMsgArgs")->get("kPeerIdentifiers") : nullptr;
    ASSERT_TRUE(peers && peers->asArray());
    ASSERT_EQ(peers->asArray()->size(), 2u);
    EXPECT_EQ((*peers->asArray())[0].asUuid()->bytes, a);
    EXPECT_EQ((*peers->asArray())[1].asUuid()->bytes, b);
    // True because one device is still in connectedDevices.
    EXPECT_EQ(second.next("PersistServerServices").get("kMsgArgs")->getBool("kPersist"), true);

    // The LE connection manager's listeners: each link change tells the helper whether any
    // link is left.
    {
        std::lock_guard<std::mutex> lock(le.m);
        // The list is emptied before the listeners are told, since the flag depends on the links
        // that are left and not on the device in the event.
        le.connectedDevices.clear();
    }
    leConnectionListeners().notify([&](LeConnectionListener* l) { l->deviceDisconnected(a, 0x13); });
    EXPECT_EQ(second.next("PersistServerServices").get("kMsgArgs")->getBool("kPersist"), false);

    // Interrupted while the power is off: nothing is sent.
    lowEnergyQueue().sync([this] { le.power = 0; });
    Helper third(root, "third", true);
    second.kill();
    // The first interruption is already in the log, so the second one is awaited by its count.
    ASSERT_TRUE(waitForLog("TavelServiceConnection (com.zelko.Kavrix.le) interrupted", 2));
    lowEnergyQueue().sync([] {});  // past the interruption's handling
    client->persistServerServices(false);
    Object persist = third.next("PersistServerServices");
    EXPECT_EQ(persist.get("kMsgArgs")->getBool("kPersist"), false) << "the first message the helper got";
    // Peers with the builtin tag still exist, so a ConnectAlways sent after this interruption
    // would have been kept here.
    EXPECT_TRUE(third.keptNames().empty());
}

TEST_F(HelperLinkTest, OutgoingMessagesCarryTheirArguments) {
    Helper helper(root, "out");
    connect(helper);
    const uint8_t linkKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    client->requestStoreClassicLinkKeyExtended(kPhone, "Buds", linkKey, 16, 0x24, 0x240404);
    client->connectOnce(deviceId(9));
    client->preWarmCertixAccessoryAuth();
    Object store = helper.next("StoreClassicLinkKeyRequestExtended");
    const Object* args = store.get("kMsgArgs");
    ASSERT_TRUE(args);
    EXPECT_EQ(args->getString("kDeviceAddress"), kPhone);
    EXPECT_EQ(args->getString("kDeviceName"), "Buds");
    // The key arrives as 16 bytes of data. Each of the mask arguments has a value of its own, so
    // swapped arguments would be noticed.
    EXPECT_EQ(*args->getData("kDeviceLinkKey"), std::vector<uint8_t>(linkKey, linkKey + 16));
    EXPECT_EQ(args->getUInt64("kDeviceServiceMask"), 0x24u);
    EXPECT_EQ(args->getUInt64("kClassOfDeviceMask"), 0x240404u);
    EXPECT_EQ(helper.next("ConnectOnce").get("kMsgArgs")->getUuid("kPeerIdentifier")->bytes, deviceId(9));
    Object warm = helper.next("PreWarmCertixAccessoryAuth");
    ASSERT_TRUE(warm.get("kMsgArgs"));
    // This message has no values, yet its arguments are an empty dictionary and not left out.
    EXPECT_TRUE(warm.get("kMsgArgs")->isDictionary());
}

// ---- The connection itself ----------------------------------------------------------------

struct RecordingDelegate : TavelServiceConnectionDelegate {
    std::mutex m;
    std::vector<std::string> events;
    void messageReceived(const std::string& name, const Object&) override { add("message " + name); }
    void connectionInterrupted() override { add("interrupted"); }
    void connectionInvalidated() override { add("invalidated"); }
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(e);
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(m);
        // Returns a copy and keeps the list, so a check sees the events since the start. The
        // doubles above empty theirs.
        return events;
    }
};

TEST(TavelServiceConnectionTest, AMessageWithoutArgumentsHasItsNameOnly) {
    // A null object as arguments leaves the member out, so the count is 1.
    Object m = TavelServiceConnection::createMessage("Ping", Object());
    EXPECT_EQ(m.getString(kTavelServiceMessageId), "Ping");
    EXPECT_FALSE(m.contains(kTavelServiceMessageArgs));
    EXPECT_EQ(m.count(), 1u);
}

TEST_F(HelperLinkTest, AnInvalidationIsReportedOnceUnlessTheOwnerCancelled) {
    auto queue = platform::queue::Queue::createSerial("service-connection.test");
    RecordingDelegate delegate;
    {
        // Nobody serves the name: the connection is invalid from the start.
        TavelServiceConnection c(&delegate, "com.example.nobody", queue);
        c.resume();
        c.sendMessage("Hello", Object());
        // An empty block on the serial queue returns after the blocks queued before it, so the
        // events have been delivered by now.
        queue->sync([] {});
        EXPECT_EQ(delegate.taken(), (std::vector<std::string>{"invalidated"}));
        std::promise<void> done;
        // The completion runs even for a connection that is already invalid. Its wait has a limit,
        // so a lost completion fails the test instead of hanging it.
        c.cancel([&] { done.set_value(); });
        EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    }
    RecordingDelegate quiet;
    Helper helper(root, "cancel");
    std::promise<void> finalized;
    auto c = std::make_unique<TavelServiceConnection>(&quiet, kLeHelperService, queue);
    c->resume();
    helper.waitForClient();
    c->cancel([&] { finalized.set_value(); });
    // ASSERT is used because destroying the connection below is meant to follow a finished cancel.
    ASSERT_EQ(finalized.get_future().wait_for(10s), std::future_status::ready);
    // Lets an event that is still queued reach the delegate before the connection goes; without it
    // the check for silence could pass too early.
    queue->sync([] {});
    c.reset();
    EXPECT_TRUE(quiet.taken().empty());
}

TEST_F(HelperLinkTest, ASynchronousSendToAHelperThatNeverAnswersGivesUp) {
    auto queue = platform::queue::Queue::createSerial("service-connection.sync");
    RecordingDelegate delegate;
    Helper helper(root, "silent");
    TavelServiceConnection c(&delegate, kLeHelperService, queue);
    c.resume();
    helper.waitForClient();
    bool called = false;
    // The call blocks this thread for up to 200 ms and then returns false. The handler captures a
    // local variable, which stays valid as the call happens within this scope.
    EXPECT_FALSE(c.sendMessageSync("Question", Object(), [&](const Object&) { called = true; }, 200ms));
    EXPECT_FALSE(called);
    EXPECT_TRUE(waitForLog("TavelServiceConnection (com.zelko.Kavrix.le) got no reply"));
    // The question did arrive, so the failure comes from the missing reply and not from a message
    // that was not delivered.
    EXPECT_TRUE(helper.next("Question").isDictionary());
    std::promise<void> done;
    c.cancel([&] { done.set_value(); });
    // Waits for the cancel to finish before c and then delegate go out of scope.
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
