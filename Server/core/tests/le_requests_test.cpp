// The LE attribute service's peripheral, pairing and L2CAP channel requests, driven by real
// client processes against doubles of the managers behind them.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/LeL2capChannelEvents.h"
#include "Server/core/messaging/LeScanOptions.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelGattRequest.h"
#include "Server/core/messaging/TavelLePeripheral.h"
#include "Server/core/messaging/TavelLeSession.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/core/tests/LeClient.h"
#include "Server/core/tests/LeDoubles.h"
#include "Server/core/tests/LeServiceFixture.h"
#include "Server/platform/tests/LogCapture.h"
#include "testing/scratch/ScratchRoot.h"
#include "tools/tavelctl/MessageText.h"

namespace {

using platform::tavel::Object;
using tethrad_test::deviceId;
using tethrad_test::grant;
using tethrad_test::LeClient;
using tethrad_test::LeDoubles;
using tethrad_test::LeServiceFixture;
using tethrad_test::tavelData;
using tethrad_test::uuidJson;
using namespace std::chrono_literals;

// Binary values travel in the JSON text as an object with the single key $data. An empty vector is
// allowed and gives data that is present but has no bytes, which the pairing test uses to tell
// "empty" from "left out".
std::string dataJson(const std::vector<uint8_t>& bytes) {
    return "{\"$data\":\"" + tavelData(bytes.data(), bytes.size()) + "\"}";
}

// The managers behind the requests: security, tags and the GATT server on top of L1's doubles.
struct Managers : LeDoubles {
    // Read by getPairedDevices without the lock, so a test fills it before its client exists.
    std::vector<LeDeviceId> pairedList;
    // One text per call, in order of arrival. A device shows as its last byte, so a call for
    // deviceId(3) starts "pair 3"; tests compare whole strings and so check the arguments and the
    // order at once.
    std::vector<std::string> securityCalls;
    // Stored before the matching "oob" text is recorded, so whoever sees that text under the lock
    // sees the bundle too.
    LeOOBData acceptedOob;
    // Empty means that no out-of-band data can be made, and the client's reply then has no
    // arguments. It is read without the lock, so a test sets it before sending the request that
    // reads it.
    std::optional<LeOOBData> generated;
    // The seconds arrive here as 16 bits, so a timeout out of that range has to be stopped before
    // the call; a cut value would show up in this list as a plausible number.
    std::vector<uint16_t> privateModes;
    std::vector<GattService> added;
    int addResult = 0;
    // The 32-bit attribute IDs in the order of the calls. The order matters, since removing all
    // services is expected to go from higher IDs to lower ones.
    std::vector<uint32_t> unpublished;
    // One answer as the GATT server would get it: the result already cut to 8 bits, and the
    // attribute with the session's number in its high 16 bits, not the short ID the app sent.
    struct Answer {
        uint32_t transaction;
        uint8_t result;
        std::vector<uint8_t> data;
        uint32_t attribute;
    };
    std::vector<Answer> gattAnswers;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> updates;

    // Takes m itself, so a caller must not hold it: std::mutex is not recursive, and a second lock
    // from the same thread would be undefined behaviour. The change is announced while m is still
    // held.
    void recordCall(std::string s) {
        std::lock_guard<std::mutex> lock(m);
        securityCalls.push_back(std::move(s));
        changed();
    }
    std::vector<LeDeviceId> getPairedDevices() override { return pairedList; }
    // A double's answer: 0 (taken) unless a test makes it refuse.
    int refusal = 0;
    // The two flags are written as digits side by side, MITM first: device 3 with MITM and without
    // IRK gives "pair 3 10".
    int pairDevice(const LeDeviceId& d, bool mitm, bool irk) override {
        recordCall("pair " + std::to_string(d[15]) + " " + std::to_string(mitm) + std::to_string(irk));
        return refusal;
    }
    int unpairDevice(const LeDeviceId& d) override {
        recordCall("unpair " + std::to_string(d[15]));
        return refusal;
    }
    // Recorded apart from securityCalls, so a test that finds that list empty has learned nothing
    // about private mode.
    int renewPrivateMode(uint16_t seconds) override {
        std::lock_guard<std::mutex> lock(m);
        privateModes.push_back(seconds);
        return refusal;
    }
    // The passkey is written as a plain decimal number without leading zeros. An answer of a type
    // that needs no passkey shows 0 here.
    int respondToPairingRequest(const LeDeviceId& d, bool accept, uint32_t passkey) override {
        recordCall("respond " + std::to_string(d[15]) + " " + std::to_string(accept) + " " +
                   std::to_string(passkey));
        return refusal;
    }
    int acceptOOBPairing(Session*, const LeDeviceId& d, bool accept, const LeOOBData& data) override {
        {
            // The inner block ends the lock before recordCall, which locks the same mutex again.
            // The text keeps only whether data was present; the bytes themselves are read from
            // acceptedOob.
            std::lock_guard<std::mutex> lock(m);
            acceptedOob = data;
        }
        recordCall("oob " + std::to_string(d[15]) + " " + std::to_string(accept) + " " +
                   std::to_string(data.present));
        return refusal;
    }
    int enableOOBPairing(const LeDeviceId& d, Session*, bool enable) override {
        recordCall("enable-oob " + std::to_string(d[15]) + " " + std::to_string(enable));
        return refusal;
    }
    std::optional<LeOOBData> generateOOBData(Session*, const LeDeviceId&) override { return generated; }
    // Looks the device up with find, so asking about an unknown device adds no empty entry to the
    // tags.
    bool hasTag(const LeDeviceId& d, const std::string& tag) override {
        std::lock_guard<std::mutex> lock(m);
        auto it = tags.find(d);
        return it != tags.end() && it->second.count(tag);
    }
    // The service is copied, as the reference need not outlast the call. It is recorded before the
    // result is returned, so a service the double refuses would be in the list as well.
    int addService(const GattService& s) override {
        std::lock_guard<std::mutex> lock(m);
        added.push_back(s);
        return addResult;
    }
    // Succeeds whatever refusal says; that switch covers the pairing and private mode calls.
    int unpublishService(uint32_t id) override {
        std::lock_guard<std::mutex> lock(m);
        unpublished.push_back(id);
        return 0;
    }
    void respondToTransaction(uint32_t t, uint8_t r, const std::vector<uint8_t>& data, uint32_t a) override {
        std::lock_guard<std::mutex> lock(m);
        gattAnswers.push_back({t, r, data, a});
        changed();
    }
    // Keeps the attribute and the value and drops the list of centrals, so a test cannot tell from
    // here who was to be notified.
    void updateCharacteristicValue(Session*, const std::vector<LeDeviceId>&, uint32_t a,
                                   const std::vector<uint8_t>& data) override {
        std::lock_guard<std::mutex> lock(m);
        updates.emplace_back(a, data);
        changed();
    }
};

// Puts itself in place as the daemon's broadcaster for as long as the object lives, and takes
// itself out again so that no pointer to a dead local remains. Besides counting, it gives tests a
// way into the daemon: the Session pointers in starts tell which daemon session belongs to a
// client that has begun to advertise.
struct Broadcaster : LeBroadcasterApi {
    std::mutex m;
    std::vector<Session*> starts;
    std::shared_ptr<const AdvertisingData> last;
    int stops = 0;
    Broadcaster() { installLeBroadcaster(this); }
    ~Broadcaster() { installLeBroadcaster(nullptr); }
    // Takes a share in the advertising data, so a test can read it after the request is over. A
    // later start replaces it, while starts keeps growing.
    int startAdvertising(Session* s, std::shared_ptr<const AdvertisingData> request) override {
        std::lock_guard<std::mutex> lock(m);
        starts.push_back(s);
        last = std::move(request);
        return 0;
    }
    void stopAdvertising(Session*) override {
        std::lock_guard<std::mutex> lock(m);
        stops++;
    }
};

// Records what it was asked; the test gattAnswers through the events it was handed.
struct Channels : LeL2capChannelManagerApi {
    std::mutex m;
    // One record serves four kinds of call, so what a call does not have stays at its default:
    // encryption is false for all but publish, and device is zero for publish and unpublish. The
    // events pointer is borrowed from the session and is used by the test while that client is
    // still checked in.
    struct Call {
        std::string what;
        LeL2capChannelEvents* events;
        uint16_t psm;
        bool encryption;
        LeL2capChannelOptions options;
        LeDeviceId device;
    };
    std::vector<Call> calls;
    int removed = 0;
    Channels() { installLeL2capChannelManager(this); }
    ~Channels() { installLeL2capChannelManager(nullptr); }
    void add(Call c) {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back(std::move(c));
    }
    // Reports success from within the call. add has released m by then, so the daemon's code
    // behind the events does not run under this double's lock.
    void publishPsm(Session*, LeL2capChannelEvents* e, int, uint16_t psm, bool enc,
                    const LeL2capChannelOptions& o) override {
        add({"publish", e, psm, enc, o, {}});
        e->channelPublished(psm, 0);
    }
    void unpublishPsm(Session*, LeL2capChannelEvents* e, uint16_t psm) override {
        add({"unpublish", e, psm, false, {}, {}});
        e->channelUnpublished(psm, 0);
    }
    // Records the call and reports nothing, so that the test can choose when the channel comes up
    // and in which form.
    void connect(Session*, LeL2capChannelEvents* e, int, uint16_t psm, const LeL2capChannelOptions& o,
                 const LeDeviceId& d) override {
        add({"connect", e, psm, false, o, d});
    }
    void disconnect(Session*, LeL2capChannelEvents* e, uint16_t psm, const LeDeviceId& d) override {
        add({"disconnect", e, psm, false, {}, d});
        e->channelDisconnected(d, 0, psm, 0x40);
    }
    void removeSession(Session*) override {
        std::lock_guard<std::mutex> lock(m);
        removed++;
    }
    // Returns a copy, so a test can look at the calls and use their events without holding m. The
    // list is not cleared: a second look would show the earlier calls again.
    std::vector<Call> taken() {
        std::lock_guard<std::mutex> lock(m);
        return calls;
    }
};

// The base supplies what the tests use without declaring it: le, the Managers double behind the
// service, the scratch root, the log capture and helpers such as args.
class LeRequestsTest : public LeServiceFixture<Managers> {
  protected:
    LeRequestsTest() : LeServiceFixture("le.main") {}
};

// ---- L2CAP channels ----

TEST_F(LeRequestsTest, ChannelRequestsReachTheManagerAndItsReportsReachTheClient) {
    // Installed before the client sends anything, because a channel request that finds no manager
    // is answered with a failure.
    Channels channels;
    LeClient c(root, "ch");
    c.checkIn(1);
    c.sync();
    std::string dev = uuidJson(deviceId(7));
    // Publishing is answered by message 38. Two options are given and the MPS is left out, so that
    // the check further down can show a missing option arriving as 0.
    c.send(25,
           "{\"kRKMsgArgPSM\":37,\"kRKMsgArgRequiresEncryption\":1,\"kRKMsgArgOptions\":"
           "{\"kRKL2CAPChannelInMTU\":100,\"kRKL2CAPChannelInitialCredits\":5}}");
    Object published = args(c.next(38));
    EXPECT_EQ(published.getInt64("kRKMsgArgPSM"), 37);
    EXPECT_EQ(published.getInt64(kRKMsgArgResult), 0);
    // The double answers a connect with nothing, so the test goes straight on to the next request.
    // The options are empty here but present; without the dictionary the request would be dropped.
    c.send(67, "{\"kRKMsgArgDeviceUUID\":" + dev + ",\"kRKMsgArgPSM\":128,\"kRKMsgArgOptions\":{}}");
    c.send(26, "{\"kRKMsgArgPSM\":37}");
    EXPECT_EQ(args(c.next(39)).getInt64("kRKMsgArgPSM"), 37);
    c.send(68, "{\"kRKMsgArgDeviceUUID\":" + dev + ",\"kRKMsgArgPSM\":128}");
    Object closed = args(c.next(41));
    EXPECT_EQ(closed.getInt64("kRKMsgArgPSM"), 128);
    EXPECT_TRUE(closed.getUuid("kRKMsgArgDeviceUUID").has_value());

    // Four requests, four calls in the order sent: publish 37, connect 128, unpublish 37,
    // disconnect 128.
    auto calls = channels.taken();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].what, "publish");
    EXPECT_TRUE(calls[0].encryption);
    EXPECT_EQ(calls[0].options.inMtu, 100);
    EXPECT_EQ(calls[0].options.initialCredits, 5);
    EXPECT_EQ(calls[0].options.inMps, 0);
    EXPECT_EQ(calls[1].what, "connect");
    EXPECT_EQ(calls[1].psm, 128);
    EXPECT_EQ(calls[1].device, deviceId(7));
    // An empty options dictionary leaves all four values at 0; they are checked as one sum.
    EXPECT_EQ(calls[1].options.inMtu + calls[1].options.inMps + calls[1].options.initialCredits +
                  calls[1].options.creditsAckDelta,
              0);

    // The channel comes up as a socket, then as a Corvath channel.
    int pair[2];
    // The test keeps pair[0] and closes it below. pair[1] goes to the session with the report and
    // is not closed here.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    LeL2capChannelEvents* events = calls[1].events;
    // Reports are raised on the LE queue, where the daemon's sessions do their work. sync returns
    // after the block has run, so it may capture locals by reference.
    lowEnergyQueue().sync([&] { events->channelConnected(deviceId(7), 0, 128, 0x41, pair[1]); });
    // The line is searched as text for its descriptor mark instead of being read as an Object like
    // the other messages.
    std::string line = c.nextUnparsed("kRKMsgArgSocket");
    EXPECT_NE(line.find("\"$fd\""), std::string::npos) << line;
    std::array<uint8_t, 16> channel{};
    channel[0] = 0xC0;
    // This form has no descriptor: the channel's 16 bytes reach the client as a UUID, under the
    // same key that held the socket, but in message 40. The first byte 0xC0 shows that they came
    // through unchanged.
    lowEnergyQueue().sync([&] { events->corvathChannelConnected(deviceId(7), 0, 128, 0x42, channel); });
    Object corvath = args(c.next(40));
    ASSERT_TRUE(corvath.getUuid("kRKMsgArgSocket").has_value());
    EXPECT_EQ(corvath.getUuid("kRKMsgArgSocket")->bytes[0], 0xC0);
    EXPECT_EQ(corvath.getInt64("kRKMsgArgPSM"), 128);
    ::close(pair[0]);

    // Checking out (2, answered by 3) must make the daemon tell the channel manager that the
    // session is gone, once. The count is read after the answer has come.
    c.send(2);
    c.next(3);
    std::lock_guard<std::mutex> lock(channels.m);
    EXPECT_EQ(channels.removed, 1);
}

// Requests that must go nowhere: the manager hears nothing and the client gets no message.
TEST_F(LeRequestsTest, ChannelRequestsWithBadArgumentsOrPsmsAreDropped) {
    Channels channels;
    LeClient c(root, "bad");
    c.checkIn(1);
    c.sync();
    std::string dev = uuidJson(deviceId(7));
    const char* opts = ",\"kRKMsgArgOptions\":{}";
    // 65573 is 65536 + 37 and 65664 is 65536 + 128, so cut to 16 bits they would pass for the
    // valid PSMs 37 and 128. The other cases leave out a needed argument (options, PSM or device),
    // use a negative PSM, or give an option as text.
    std::vector<std::pair<int64_t, std::string>> cases = {
        // A PSM above 16 bits would otherwise publish (or name) its low 16 bits.
        {25, "{\"kRKMsgArgPSM\":65573,\"kRKMsgArgRequiresEncryption\":0" + std::string(opts) + "}"},
        {25, "{\"kRKMsgArgPSM\":-1,\"kRKMsgArgRequiresEncryption\":0" + std::string(opts) + "}"},
        {25, "{\"kRKMsgArgPSM\":37,\"kRKMsgArgRequiresEncryption\":0}"},
        {25,
         "{\"kRKMsgArgPSM\":37,\"kRKMsgArgRequiresEncryption\":0,\"kRKMsgArgOptions\":"
         "{\"kRKL2CAPChannelInMTU\":\"big\"}}"},
        {26, "{\"kRKMsgArgPSM\":65573}"},
        {26, "{}"},
        {67, "{\"kRKMsgArgDeviceUUID\":" + dev + ",\"kRKMsgArgPSM\":128}"},
        {67, "{\"kRKMsgArgDeviceUUID\":" + dev + ",\"kRKMsgArgPSM\":65664" + opts + "}"},
        {67, "{\"kRKMsgArgPSM\":128" + std::string(opts) + "}"},
        {68, "{\"kRKMsgArgDeviceUUID\":" + dev + ",\"kRKMsgArgPSM\":65664}"},
        {68, "{\"kRKMsgArgPSM\":128}"},
    };
    for (const auto& [id, a] : cases) c.send(id, a);
    // The check for silence means something only once the daemon has worked through the requests;
    // without this wait both checks below could pass too early.
    c.sync();
    EXPECT_TRUE(channels.taken().empty());
    // 38 to 41 are the messages the channel test above receives for published, unpublished,
    // connected and closed channels.
    for (int64_t id : c.keptIds()) EXPECT_TRUE(id < 38 || id > 41) << id;
}

TEST_F(LeRequestsTest, WithoutAChannelManagerEveryChannelRequestFails) {
    // No Channels object is made here, so no channel manager is installed. The requests are well
    // formed, which means the failures can only come from that.
    LeClient c(root, "none");
    c.checkIn(1);
    c.sync();
    c.send(25, "{\"kRKMsgArgPSM\":37,\"kRKMsgArgRequiresEncryption\":0,\"kRKMsgArgOptions\":{}}");
    EXPECT_EQ(args(c.next(38)).getInt64(kRKMsgArgResult), 1);
    c.send(67, "{\"kRKMsgArgDeviceUUID\":" + uuidJson(deviceId(2)) +
                   ",\"kRKMsgArgPSM\":37,\"kRKMsgArgOptions\":{}}");
    // A connect that fails is reported through 41, the message that otherwise tells of a closed
    // channel, and not through one of the connected messages.
    EXPECT_EQ(args(c.next(41)).getInt64(kRKMsgArgResult), 1);
}

// ---- pairing and peers ----

TEST_F(LeRequestsTest, PairingOptionsAndPermission) {
    // The entitlement is granted before the client starts, as in the other tests that need one.
    grant(root, "com.example.app", {"com.zelko.Kavrix.programmaticPairing"});
    LeClient c(root, "pair");
    c.checkIn(0);
    c.sync();
    std::string dev = uuidJson(deviceId(3));
    // The expected text is the tail that pairDevice records. Options left out mean both on ("11");
    // the MITM value 2 switches that flag off ("01"), and 0 for the IRK switches the other one off
    // ("10").
    struct Case {
        std::string options;
        const char* expected;  // MITM, IRK
    } cases[] = {
        {"", "11"},
        {",\"kRKMsgArgPairingOptionsUseMITMAuthentication\":2", "01"},
        {",\"kRKMsgArgPairingOptionsDistributeIRK\":0", "10"},
        {",\"kRKMsgArgPairingOptionsUseMITMAuthentication\":1,\"kRKMsgArgPairingOptionsDistributeIRK\":1",
         "11"}};
    for (const auto& k : cases) c.send(8, "{\"kRKMsgArgDeviceUUID\":" + dev + k.options + "}");
    // Text where a number belongs drops the whole request instead of falling back to the default.
    // That is why five calls are expected below and not six: four pairings and the unpairing.
    c.send(8, "{\"kRKMsgArgDeviceUUID\":" + dev + ",\"kRKMsgArgPairingOptionsDistributeIRK\":\"yes\"}");
    c.send(10, "{\"kRKMsgArgDeviceUUID\":" + dev + "}");
    c.sync();
    std::lock_guard<std::mutex> lock(le.m);
    ASSERT_EQ(le.securityCalls.size(), 5u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(le.securityCalls[i], std::string("pair 3 ") + cases[i].expected);
    EXPECT_EQ(le.securityCalls[4], "unpair 3");
}

TEST_F(LeRequestsTest, PairAndUnpairNeedTheProgrammaticPairingEntitlement) {
    // No grant comes before this client, and the requests are otherwise the same as those that
    // succeed above. The daemon sends them nowhere.
    LeClient c(root, "plain");
    c.checkIn(0);
    c.sync();
    std::string dev = uuidJson(deviceId(3));
    c.send(8, "{\"kRKMsgArgDeviceUUID\":" + dev + "}");
    c.send(10, "{\"kRKMsgArgDeviceUUID\":" + dev + "}");
    c.sync();
    std::lock_guard<std::mutex> lock(le.m);
    EXPECT_TRUE(le.securityCalls.empty());
}

TEST_F(LeRequestsTest, PairingAnswersReachTheSecurityManagerOnlyFromTheProgrammaticAgent) {
    grant(root, "com.example.app", {"com.zelko.Kavrix.programmaticPairing"});
    LeClient c(root, "agent");
    c.checkIn(0);
    c.sync();
    std::string dev = "\"kRKMsgArgDeviceUUID\":" + uuidJson(deviceId(4));
    // Builds message 9, the answer to a pairing request. extra is pasted in before the closing
    // brace, so it has to begin with a comma.
    auto answer = [&](int type, int accept, const std::string& extra = "") {
        c.send(9, "{" + dev + ",\"kRKMsgArgPairingType\":" + std::to_string(type) +
                      ",\"kRKMsgArgPairingAccept\":" + std::to_string(accept) + extra + "}");
    };
    answer(2, 1, ",\"kRKMsgArgPairingPasskey\":123456");  // not an agent yet: ignored
    // Message 5 registers the client as a pairing agent, here as a programmatic one. From now on
    // its answers count.
    c.send(5, "{\"kRKMsgArgProgrammaticPairing\":1}");
    answer(2, 1, ",\"kRKMsgArgPairingPasskey\":654321");
    answer(2, 1);  // a passkey type without passkey
    answer(3, 1);  // no passkey needed: 0
    // Accepting with data of no bytes is refused just as accepting without data would be, and is
    // logged. The refusal to pair that follows needs no data and does reach the manager.
    answer(5, 1, ",\"kRKMsgArgPairingData\":" + dataJson({}));
    answer(5, 0);
    // The bundle is 34 bytes: the tag r at 0, 16 random bytes at 1 to 16, the tag c at 17 and 16
    // confirm bytes at 18 to 33. Setting byte 18 to 0x22 marks the first confirm byte, while
    // random keeps the 0x11 fill.
    std::vector<uint8_t> oob(34, 0x11);
    oob[0] = 'r';
    oob[17] = 'c';
    oob[18] = 0x22;
    answer(5, 1, ",\"kRKMsgArgPairingData\":" + dataJson(oob));
    c.sync();
    std::lock_guard<std::mutex> lock(le.m);
    // Seven answers were sent and four arrive. Missing are the one sent before registering, the
    // passkey type without a passkey and the acceptance with empty data.
    std::vector<std::string> expected = {"respond 4 1 654321", "respond 4 1 0", "oob 4 0 0", "oob 4 1 1"};
    EXPECT_EQ(le.securityCalls, expected);
    EXPECT_EQ(le.acceptedOob.random[0], 0x11);
    EXPECT_EQ(le.acceptedOob.confirm[0], 0x22);
    EXPECT_TRUE(log.contains("Ignoring response as session"));
    EXPECT_TRUE(log.contains("Cannot accept passkey pairing request without passkey"));
    EXPECT_TRUE(log.contains("Cannot accept out-of-band pairing request without data"));
    // Passkeys never reach a log.
    EXPECT_FALSE(log.contains("654321"));
    // This passkey came with the ignored answer and the other with the accepted one, so both paths
    // are covered.
    EXPECT_FALSE(log.contains("123456"));
}

// Until an LE security manager is installed, every pairing request its caller waits on is
// refused at once with 102, through the message the caller would hear of its outcome.
TEST_F(LeRequestsTest, WithoutASecurityManagerEveryPairingRequestIsRefusedAtOnce) {
    // Takes away the double that the other tests rely on; it is put back at the end.
    installLeSecurityManager(nullptr);
    grant(root, "com.example.app", {"com.zelko.Kavrix.programmaticPairing"});
    LeClient c(root, "agent");
    c.checkIn(0);
    c.send(5, "{\"kRKMsgArgProgrammaticPairing\":1}");
    c.sync();
    const std::string dev = "\"kRKMsgArgDeviceUUID\":" + uuidJson(deviceId(6));
    // Each request is paired with the message its refusal must arrive in: 15 for unpairing and 14
    // for the rest. Both accepting (type 3) and declining (type 5) are tried, since a declining
    // answer needs the manager too.
    struct Case {
        int id;
        std::string args;
        int answer;
    } cases[] = {
        {8, "{" + dev + "}", 14},
        {9, "{" + dev + ",\"kRKMsgArgPairingType\":3,\"kRKMsgArgPairingAccept\":1}", 14},
        {9, "{" + dev + ",\"kRKMsgArgPairingType\":5,\"kRKMsgArgPairingAccept\":0}", 14},
        {10, "{" + dev + "}", 15},
        {11, "{" + dev + ",\"kRKMsgArgUseOOBPairing\":1}", 14},
        {24, "{" + dev + ",\"kRKMsgArgPrivateModeTimeout\":30}", 14},
    };
    for (const auto& k : cases) {
        c.send(k.id, k.args);
        Object answer = c.next(k.answer);
        // Stops here if no message came, so that the arguments of a missing answer are not read.
        ASSERT_TRUE(answer.isDictionary()) << k.id;
        EXPECT_EQ(args(answer).getInt64(kRKMsgArgResult), kLeResultPairingUnavailable) << k.id;
        EXPECT_EQ(uuidForKey(args(answer), "kRKMsgArgDeviceUUID"), std::optional<LeDeviceId>(deviceId(6))) << k.id;
    }
    // The refused private mode leaves the device untagged.
    std::lock_guard<std::mutex> lock(le.m);
    EXPECT_TRUE(le.tags[deviceId(6)].empty());
    installLeSecurityManager(&le);
}

TEST_F(LeRequestsTest, AnAgentWithoutTheEntitlementIsNotProgrammatic) {
    LeClient c(root, "agent");
    c.checkIn(0);
    c.sync();
    // The client asks to be programmatic, but without the entitlement that part of the request has
    // no effect.
    c.send(5, "{\"kRKMsgArgProgrammaticPairing\":1}");
    c.send(9, "{\"kRKMsgArgDeviceUUID\":" + uuidJson(deviceId(4)) +
                  ",\"kRKMsgArgPairingType\":2,\"kRKMsgArgPairingAccept\":1,\"kRKMsgArgPairingPasskey\":1}");
    c.send(11, "{\"kRKMsgArgUseOOBPairing\":1}");
    // Data is ready to be handed out, so a reply without arguments comes from the refusal and not
    // from the double having nothing to give.
    le.generated = LeOOBData{true, {}, {}};
    Object reply = c.ask("{\"kRKMsgId\":12,\"kRKMsgArgs\":{}}");
    EXPECT_EQ(reply.get(kRKMsgArgs), nullptr);
    std::lock_guard<std::mutex> lock(le.m);
    EXPECT_TRUE(le.securityCalls.empty());
    EXPECT_TRUE(log.contains("with programmatic pairing disabled"));
}

TEST_F(LeRequestsTest, OutOfBandDataAndPairedDevices) {
    grant(root, "com.example.app", {"com.zelko.Kavrix.programmaticPairing"});
    le.pairedList = {deviceId(1), deviceId(2)};
    LeClient c(root, "oob");
    c.checkIn(0);
    c.sync();
    // Without system events the device arguments carry no pairing state; the agent gets them.
    Object before = c.ask("{\"kRKMsgId\":7}");
    // Both devices are listed for a client that is no agent; what it lacks is the pairing state of
    // each.
    auto* list = args(before).get("kRKMsgArgDevices");
    ASSERT_TRUE(list && list->asArray() && list->asArray()->size() == 2);
    EXPECT_FALSE((*list->asArray())[0].getInt64("kRKMsgArgPairingState").has_value());
    c.send(5, "{\"kRKMsgArgProgrammaticPairing\":1}");
    Object after = c.ask("{\"kRKMsgId\":7}");
    EXPECT_TRUE(
        (*args(after).get("kRKMsgArgDevices")->asArray())[1].getInt64("kRKMsgArgPairingState").has_value());

    c.send(11, "{\"kRKMsgArgUseOOBPairing\":1,\"kRKMsgArgDeviceUUID\":" + uuidJson(deviceId(9)) + "}");
    LeOOBData made;
    made.present = true;
    made.random.fill(0xAA);
    made.confirm.fill(0xBB);
    le.generated = made;
    Object reply =
        c.ask("{\"kRKMsgId\":12,\"kRKMsgArgs\":{\"kRKMsgArgDeviceUUID\":" + uuidJson(deviceId(9)) + "}}");
    const auto* data = args(reply).getData("kRKMsgArgPairingData");
    ASSERT_TRUE(data);
    // The client must get the very bytes that serialize makes; the next check reads them back and
    // compares the confirm half.
    EXPECT_EQ(*data, made.serialize());
    EXPECT_EQ(LeOOBData::deserialize(data->data(), data->size()).confirm, made.confirm);
    le.generated.reset();
    EXPECT_EQ(c.ask("{\"kRKMsgId\":12}").get(kRKMsgArgs), nullptr);  // nothing made: no data

    // Unregistering ends the programmatic gattAnswers.
    c.send(6);
    c.send(11, "{\"kRKMsgArgUseOOBPairing\":0}");
    c.sync();
    std::lock_guard<std::mutex> lock(le.m);
    // Just the request made while the client was registered has reached the manager.
    EXPECT_EQ(le.securityCalls, std::vector<std::string>{"enable-oob 9 1"});
}

// A pairing agent hears the system events although it did not ask for them at check-in.
TEST_F(LeRequestsTest, APairingAgentGetsTheSystemEvents) {
    LeClient c(root, "events");
    c.checkIn(0);
    c.sync();
    LeDeviceId d = deviceId(8);
    // Raises the four system events for each registered session through the object it has under 2.
    // The ASSERT leaves the inner block only, not the test.
    auto fire = [&] {
        lowEnergyQueue().sync([&] {
            for (Session* s : AppManager::instance()->registeredSessions()) {
                LeSessionEvents* e = AppManager::instance()->sessionObject(s, 2)->attached();
                ASSERT_TRUE(e);
                e->connectionStateUpdated(d, true);
                e->hostStateUpdated(d, true);
                e->linkEncryptionChanged(d, true);
                e->connectionParametersUpdated(d, 24, 0, 400);
            }
        });
    };
    // First round, before registering: the events are raised in the daemon, but none of the four
    // messages may reach the client.
    fire();
    c.sync();
    for (int64_t id : c.keptIds()) EXPECT_TRUE(id != 51 && id != 58 && id != 59 && id != 60) << id;
    // Registers without arguments: neither the programmatic flag nor an entitlement is needed for
    // the events. The sync after it matters, as events raised before the registration is handled
    // would not be sent.
    c.send(5);
    c.sync();
    fire();
    for (int64_t id : {51, 58, 59, 60}) EXPECT_TRUE(args(c.next(id)).getUuid("kRKMsgArgDeviceUUID")) << id;
}

TEST_F(LeRequestsTest, OobDataOfAnyOtherShapeIsTheEmptyBundle) {
    // A well-shaped bundle needs its length of 34 and the tags at 0 and 17. The zeros in between
    // are accepted, so the content itself is not judged.
    std::vector<uint8_t> good(34, 0);
    good[0] = 'r';
    good[17] = 'c';
    EXPECT_TRUE(LeOOBData::deserialize(good.data(), good.size()).present);
    std::vector<uint8_t> shortData(good.begin(), good.end() - 1), wrongTag = good;
    wrongTag[17] = 'x';
    EXPECT_FALSE(LeOOBData::deserialize(shortData.data(), shortData.size()).present);
    EXPECT_FALSE(LeOOBData::deserialize(wrongTag.data(), wrongTag.size()).present);
    // A null pointer with length 0 is valid input and gives the empty bundle.
    EXPECT_FALSE(LeOOBData::deserialize(nullptr, 0).present);
}

TEST_F(LeRequestsTest, PrivateModeNeedsAPairingAgentOrASystemClient) {
    std::string req =
        "{\"kRKMsgArgPrivateModeTimeout\":%d,\"kRKMsgArgDeviceUUID\":" + uuidJson(deviceId(5)) + "}";
    // Replaces the two characters of the mark in a copy of the request, so the template can be
    // used again for the next timeout.
    auto withTimeout = [&](int t) {
        std::string r = req;
        r.replace(r.find("%d"), 2, std::to_string(t));
        return r;
    };
    {
        // This client lives in its own block and so is gone, with the lock on the double released,
        // before the entitlement is granted and the second client starts.
        LeClient c(root, "plain");
        c.checkIn(0);
        c.sync();
        c.send(24, withTimeout(30));
        c.sync();
        std::lock_guard<std::mutex> lock(le.m);
        EXPECT_TRUE(le.privateModes.empty());
        EXPECT_TRUE(le.tags[deviceId(5)].empty());
    }
    grant(root, "com.example.app", {"com.zelko.Kavrix.programmaticPairing"});
    LeClient c(root, "agent");
    c.checkIn(0);
    c.sync();
    c.send(24, withTimeout(30));
    c.send(24, withTimeout(60));
    c.send(24, withTimeout(70000));  // beyond what the mode's timer holds
    c.send(24, withTimeout(-1));
    c.sync();
    std::lock_guard<std::mutex> lock(le.m);
    EXPECT_EQ(le.privateModes, (std::vector<uint16_t>{30, 60}));
    // One tag after two accepted requests: renewing the mode does not add a second one.
    EXPECT_EQ(le.tags[deviceId(5)], std::set<std::string>{"PrivateModeDevice"});
    // The full number in the log shows that the timeout was read whole. Cut to 16 bits, 70000
    // would have been 4464 and would have looked valid.
    EXPECT_TRUE(log.contains("Enable private mode for time 70000 for device"));
}

TEST_F(LeRequestsTest, PeerTagsAreSetOnlyWithTheRestrictedServicesEntitlement) {
    std::string tagArgs = "\"kRKMsgArgDeviceUUID\":" + uuidJson(deviceId(6)) + ",\"kRKMsgArgName\":\"Watch\"";
    // Asks with message 65 and returns an optional, so comparing with false also fails when the
    // reply carries no answer at all.
    auto has = [&](LeClient& c, const std::string& a) {
        return args(c.ask("{\"kRKMsgId\":65,\"kRKMsgArgs\":{" + a + "}}")).getBool("kRKMsgArgData");
    };
    {
        LeClient c(root, "plain");
        c.checkIn(0);
        c.sync();
        // Setting a tag without the entitlement is dropped without a message. Asking is open to
        // this client, and the answer false proves that nothing was stored.
        c.send(63, "{" + tagArgs + "}");
        EXPECT_EQ(has(c, tagArgs), false);
    }
    grant(root, "com.example.app", {"com.zelko.Kavrix.allowRestrictedServices"});
    LeClient c(root, "tagger");
    c.checkIn(0);
    c.sync();
    c.send(63, "{" + tagArgs + "}");
    EXPECT_EQ(has(c, tagArgs), true);
    // A question without a name is still answered, with false, and the missing name is logged.
    EXPECT_EQ(has(c, "\"kRKMsgArgDeviceUUID\":" + uuidJson(deviceId(6))), false);
    EXPECT_TRUE(log.contains("Unable to convert key kRKMsgArgName to String"));
    c.send(64, "{" + tagArgs + "}");
    EXPECT_EQ(has(c, tagArgs), false);
}

// ---- peripheral ----

// A service description as an app sends it.
std::string characteristicJson(int id, int properties, const std::string& descriptors = "[]",
                               const std::string& data = "null") {
    return "{\"kRKMsgArgAttributeID\":" + std::to_string(id) +
           ",\"kRKMsgArgUUID\":" + dataJson({0x2A, 0x19}) +
           ",\"kRKMsgArgCharacteristicProperties\":" + std::to_string(properties) +
           ",\"kRKMsgArgAttributePermissions\":17,\"kRKMsgArgData\":" + data +
           ",\"kRKMsgArgDescriptors\":" + descriptors + "}";
}
// id and the IDs in included are the app's own short numbers; the daemon puts the session's number
// in front later. characteristics is pasted in as it is, so a test can pass something that is not
// a list.
std::string serviceJson(int id, const std::vector<uint8_t>& uuid, const std::string& characteristics,
                        const std::string& included = "[]") {
    return "{\"kRKMsgArgAttributeID\":" + std::to_string(id) + ",\"kRKMsgArgUUID\":" + dataJson(uuid) +
           ",\"kRKMsgArgType\":1,\"kRKMsgArgAttributeIDs\":" + included +
           ",\"kRKMsgArgCharacteristics\":" + characteristics + "}";
}
std::string descriptorJson(uint16_t uuid, const std::string& data) {
    // The UUID goes out with its high byte first: 0x2901 becomes the bytes 29 01. data is pasted
    // in as JSON, so a text needs its own quotes.
    return "{\"kRKMsgArgUUID\":" + dataJson({static_cast<uint8_t>(uuid >> 8), static_cast<uint8_t>(uuid)}) +
           ",\"kRKMsgArgData\":" + data + "}";
}

// Returns -1 when the text is not valid JSON, so that a slip in a test's own text is not taken for
// one of the conversion's results. Otherwise it returns what serviceFromTavel gives, where 0 is
// success.
int convert(const std::string& json, GattService& out) {
    std::string error;
    auto o = tavelctl::parseJson(json, error);
    EXPECT_TRUE(o) << error << " in " << json;
    return o ? serviceFromTavel(&*o, out) : -1;
}

// Works on the conversion alone, without a service or a client. The app's property bits decide
// both the properties byte that is declared and the descriptors the daemon adds after the app's
// own.
TEST(PeripheralServiceConversion, PropertiesMakeTheDescriptorsTheDaemonOwns) {
    // The last row shows two rules at once: 0x408 is declared as 0x98, that is 0x08 with 0x80 for
    // its 0x2900 descriptor, and 0x10 for the 0x400 bit, which also asks for 0x2902 with
    // permission 0x20. A permission of -1 marks rows without a 0x2902 descriptor, where it is not
    // compared.
    struct Case {
        int properties;
        uint8_t declared;
        std::vector<uint16_t> descriptors;  // after the app's own
        int cccdPermission;
    } cases[] = {
        {0x02, 0x02, {}, -1},          {0x08, 0x88, {0x2900}, -1},
        {0x04, 0x84, {0x2900}, -1},    {0x10, 0x10, {0x2902}, 0},
        {0x100, 0x10, {0x2902}, 0x08}, {0x200, 0x20, {0x2902}, 0x08},
        {0x800, 0x20, {0x2902}, 0x20}, {0x400 | 0x08, 0x98, {0x2900, 0x2902}, 0x20},
    };
    for (const auto& k : cases) {
        GattService s;
        std::string user = descriptorJson(0x2901, "\"Rate\"");
        ASSERT_EQ(convert(serviceJson(1, {0x18, 0x0D},
                                      "[" + characteristicJson(2, k.properties, "[" + user + "]") + "]"),
                          s),
                  0)
            << k.properties;
        ASSERT_EQ(s.characteristics.size(), 1u);
        const auto& c = s.characteristics[0];
        EXPECT_EQ(c.properties, k.declared) << k.properties;
        // One more than the table lists, for the app's user description, which stays first. That
        // is also why the loop below reads at i + 1.
        ASSERT_EQ(c.descriptors.size(), 1 + k.descriptors.size()) << k.properties;
        // The app's user description first: its text and a zero byte.
        EXPECT_EQ(c.descriptors[0].value, (std::vector<uint8_t>{'R', 'a', 't', 'e', 0}));
        EXPECT_EQ(c.descriptors[0].permissions, 1);
        for (size_t i = 0; i < k.descriptors.size(); ++i) {
            const auto& d = c.descriptors[i + 1];
            EXPECT_EQ(d.uuid, BluetoothUUID::fromUInt16(k.descriptors[i])) << k.properties;
            // A descriptor the daemon adds has no ID from the app and takes that of its
            // characteristic, here 2.
            EXPECT_EQ(d.attributeId, 2u);
            if (k.descriptors[i] == 0x2900) {
                EXPECT_EQ(d.value, (std::vector<uint8_t>{1, 0}));
            } else {
                EXPECT_EQ(d.permissions, k.cccdPermission) << k.properties;
            }
        }
        EXPECT_EQ(c.permissions, 17);
    }
}

TEST(PeripheralServiceConversion, MalformedServicesFailWhole) {
    std::string big = dataJson(std::vector<uint8_t>(513, 1));
    std::string ok512 = dataJson(std::vector<uint8_t>(512, 1));
    // The limits are tried from both sides: a presentation format of 6 bytes fails and one of 7
    // passes, a descriptor of 513 bytes fails and one of 512 passes. A single bad part makes the
    // conversion of the whole service return 3.
    struct Case {
        const char* what;
        std::string json;
        int result;
    } cases[] = {
        {"a client configuration descriptor",
         serviceJson(1, {0x18, 0x0D},
                     "[" + characteristicJson(2, 2, "[" + descriptorJson(0x2902, "null") + "]") + "]"),
         3},
        {"an extended properties descriptor",
         serviceJson(1, {0x18, 0x0D},
                     "[" + characteristicJson(2, 2, "[" + descriptorJson(0x2900, "null") + "]") + "]"),
         3},
        {"a 6-byte presentation format",
         serviceJson(
             1, {0x18, 0x0D},
             "[" +
                 characteristicJson(2, 2, "[" + descriptorJson(0x2904, dataJson({1, 2, 3, 4, 5, 6})) + "]") +
                 "]"),
         3},
        {"a 7-byte presentation format",
         serviceJson(1, {0x18, 0x0D},
                     "[" +
                         characteristicJson(
                             2, 2, "[" + descriptorJson(0x2904, dataJson({1, 2, 3, 4, 5, 6, 7})) + "]") +
                         "]"),
         0},
        {"a user description that is not text",
         serviceJson(1, {0x18, 0x0D},
                     "[" + characteristicJson(2, 2, "[" + descriptorJson(0x2901, dataJson({1})) + "]") + "]"),
         3},
        {"a descriptor over 512 bytes",
         serviceJson(1, {0x18, 0x0D},
                     "[" + characteristicJson(2, 2, "[" + descriptorJson(0x3000, big) + "]") + "]"),
         3},
        {"a descriptor of 512 bytes",
         serviceJson(1, {0x18, 0x0D},
                     "[" + characteristicJson(2, 2, "[" + descriptorJson(0x3000, ok512) + "]") + "]"),
         0},
        {"a value over 512 bytes",
         serviceJson(1, {0x18, 0x0D}, "[" + characteristicJson(2, 2, "[]", big) + "]"), 3},
        {"a characteristic without descriptors",
         serviceJson(1, {0x18, 0x0D},
                     "[{\"kRKMsgArgAttributeID\":2,\"kRKMsgArgUUID\":" + dataJson({0x2A, 0x19}) +
                         ",\"kRKMsgArgCharacteristicProperties\":2,\"kRKMsgArgAttributePermissions\":1,"
                         "\"kRKMsgArgData\":null}]"),
         3},
        {"an included ID that is not a number", serviceJson(1, {0x18, 0x0D}, "[]", "[\"x\"]"), 3},
        {"characteristics that are not a list", serviceJson(1, {0x18, 0x0D}, "{}"), 3},
        {"a UUID of 3 bytes", serviceJson(1, {0x18, 0x0D, 1}, "[]"), 3},
    };
    for (const auto& k : cases) {
        GattService s;
        EXPECT_EQ(convert(k.json, s), k.result) << k.what;
    }
    GattService s;
    // A missing description is handled as a malformed one and not dereferenced.
    EXPECT_EQ(serviceFromTavel(nullptr, s), 3);
}

TEST(PeripheralServiceConversion, IncludesAndCharacteristicsKeepTheirOrder) {
    GattService s;
    std::string chars =
        "[" + characteristicJson(3, 2, "[]", dataJson({9})) + "," + characteristicJson(4, 2) + "]";
    ASSERT_EQ(convert(serviceJson(1, {0x18, 0x0D}, chars, "[7,8]"), s), 0);
    EXPECT_TRUE(s.primary);
    ASSERT_EQ(s.included.size(), 2u);
    EXPECT_EQ(s.included[1].attributeId, 8u);
    ASSERT_EQ(s.characteristics.size(), 2u);
    EXPECT_EQ(s.characteristics[0].value, std::vector<uint8_t>{9});
    // The second characteristic was sent with null as its data. That is allowed and becomes an
    // empty value, not an error.
    EXPECT_TRUE(s.characteristics[1].value.empty());
    EXPECT_EQ(s.characteristics[1].attributeId, 4u);
}

TEST_F(LeRequestsTest, AnAppPublishesInItsOwnAttributeRange) {
    // Fixes the number the next peripheral session gets, so that the test can name full attribute
    // IDs. The app's ID 5 becomes 0x00030005, with the session's 3 in the high 16 bits and the
    // app's number in the low ones.
    AppManager::instance()->setNextPeripheralSessionIdForTesting(3);
    LeClient c(root, "p");
    c.checkIn(1);
    c.sync();
    std::string chars = "[" + characteristicJson(6, 0x12, "[" + descriptorJson(0x2901, "\"Hi\"") + "]") + "]";
    c.send(18, serviceJson(5, {0x18, 0x0D}, chars, "[4]"));
    Object added = args(c.next(29));
    EXPECT_EQ(added.getInt64("kRKMsgArgAttributeID"), 5);
    EXPECT_EQ(added.getInt64(kRKMsgArgResult), 0);
    c.send(18, serviceJson(5, {0x18, 0x0D}, "[]"));  // the same ID twice
    // A repeated ID is refused with 1 before it reaches the GATT server; the single entry in
    // le.added below confirms it.
    EXPECT_EQ(args(c.next(29)).getInt64(kRKMsgArgResult), 1);
    c.send(18, serviceJson(9, {0x18, 0x00}, "[]"));  // a built-in service
    Object refused = args(c.next(29));
    EXPECT_EQ(refused.getInt64(kRKMsgArgResult), 905);
    // The refusal names the app's own ID, so the app can tell which of its services it concerns.
    EXPECT_EQ(refused.getInt64("kRKMsgArgAttributeID"), 9);
    c.send(18, serviceJson(10, {0x18, 0x0D},
                           "[" + characteristicJson(6, 2, "[" + descriptorJson(0x2902, "null") + "]") + "]"));
    EXPECT_EQ(args(c.next(29)).getInt64(kRKMsgArgResult), 3);
    {
        std::lock_guard<std::mutex> lock(le.m);
        ASSERT_EQ(le.added.size(), 1u);
        const GattService& s = le.added[0];
        EXPECT_EQ(s.attributeId, 0x00030005u);
        // An included service is moved into the app's range as well, although no service 4 was
        // published here.
        EXPECT_EQ(s.included[0].attributeId, 0x00030004u);
        EXPECT_EQ(s.characteristics[0].attributeId, 0x00030006u);
        // Covers both the app's description and the 0x2902 descriptor that the properties 0x12
        // bring along.
        for (const auto& d : s.characteristics[0].descriptors) EXPECT_EQ(d.attributeId >> 16, 3u);
    }
    // A second service, then removing one and all: higher IDs are unpublished first.
    c.send(18, serviceJson(2, {0x18, 0x0F}, "[]"));
    c.next(29);
    c.send(18, serviceJson(8, {0x18, 0x10}, "[]"));
    c.next(29);
    // Removes service 2 by name and then everything left. Of the remaining 8 and 5 the higher goes
    // first, which gives the order 2, 8, 5 checked below.
    c.send(19, "{\"kRKMsgArgAttributeID\":2}");
    c.send(20);
    c.sync();
    std::lock_guard<std::mutex> lock(le.m);
    EXPECT_EQ(le.unpublished, (std::vector<uint32_t>{0x00030002, 0x00030008, 0x00030005}));
}

TEST_F(LeRequestsTest, BuiltInServicesArePublishedForSystemClients) {
    grant(root, "com.example.app", {"com.zelko.bluetooth.system"});
    LeClient c(root, "sys");
    c.checkIn(1);
    c.sync();
    // The same service is refused with 905 for an ordinary app in the test above.
    c.send(18, serviceJson(9, {0x18, 0x00}, "[]"));
    EXPECT_EQ(args(c.next(29)).getInt64(kRKMsgArgResult), 0);
}

TEST_F(LeRequestsTest, AdvertisingStartsOnceAndStopIsAlwaysAnswered) {
    Broadcaster broadcaster;
    LeClient c(root, "adv");
    c.checkIn(1);
    c.sync();
    // Stopping before any start is answered all the same, but does not go on to the broadcaster:
    // two stops are sent in this test and one is counted.
    c.send(17);
    EXPECT_TRUE(c.next(28).isDictionary());
    c.send(16,
           "{\"kRKAdvDataLocalName\":\"Watch\",\"kRKAdvDataServiceUUIDs\":[" + dataJson({0x18, 0x0D}) + "]}");
    EXPECT_EQ(args(c.next(27)).getInt64(kRKMsgArgResult), 0);
    // A second start while advertising is on is refused with 122 and leaves the first one as it
    // was, name included.
    c.send(16, "{}");
    EXPECT_EQ(args(c.next(27)).getInt64(kRKMsgArgResult), 122);
    // A name that is not text gives 3, even though advertising is already running.
    c.send(16, "{\"kRKAdvDataLocalName\":7}");
    EXPECT_EQ(args(c.next(27)).getInt64(kRKMsgArgResult), 3);
    c.send(17);
    c.next(28);
    std::lock_guard<std::mutex> lock(broadcaster.m);
    ASSERT_EQ(broadcaster.starts.size(), 1u);
    EXPECT_EQ(broadcaster.last->localName, "Watch");
    EXPECT_EQ(broadcaster.stops, 1);
}

TEST_F(LeRequestsTest, MultipleAdvertisingIsAnsweredFromTheChipset) {
    LeClient c(root, "multi");
    c.checkIn(1);
    c.sync();
    // No controller here: no multiple advertising.
    EXPECT_EQ(args(c.ask("{\"kRKMsgId\":23}")).getBool("kRKMsgArgData"), false);
}

// The app that published an attribute hears a remote central's read and write and gattAnswers
// them; another app cannot answer for it.
TEST_F(LeRequestsTest, RemoteReadsAndWritesAreAnsweredOnlyByTheirOwnApp) {
    Broadcaster broadcaster;
    AppManager::instance()->setNextPeripheralSessionIdForTesting(3);
    LeClient owner(root, "owner");
    owner.checkIn(1);
    owner.sync();
    LeClient other(root, "other");
    other.checkIn(1);
    other.sync();
    owner.send(18, serviceJson(5, {0x18, 0x0D}, "[" + characteristicJson(6, 0x0A) + "]"));
    owner.next(29);
    // The owner advertises so that the broadcaster double records its Session, through which the
    // test then raises the remote requests. The other client does not advertise, so starts has one
    // entry.
    owner.send(16, "{}");
    owner.next(27);
    Session* ownerSession = nullptr;
    {
        std::lock_guard<std::mutex> lock(broadcaster.m);
        ASSERT_EQ(broadcaster.starts.size(), 1u);
        ownerSession = broadcaster.starts[0];
    }
    LeDeviceId central = deviceId(9);
    // What the GATT server's delegate hands the record.
    lowEnergyQueue().sync([&] {
        auto* p = static_cast<PeripheralSession*>(AppManager::instance()->sessionObject(ownerSession, 1));
        ASSERT_TRUE(p);
        // Calls the session directly, past the step that turns full IDs into short ones, so the
        // attribute is given as the app's 6. The two transactions, 77 and 78, stay open until they
        // are answered.
        p->sendReadRequest(central, 6, 2, 77);
        p->sendWriteRequest(central, {{6, 0, {1, 2}, false}}, 78);
    });
    Object read = args(owner.next(30));
    EXPECT_EQ(read.getInt64("kRKMsgArgAttributeID"), 6);
    EXPECT_EQ(read.getInt64("kRKMsgArgOffset"), 2);
    EXPECT_EQ(read.getInt64("kRKMsgArgTransactionID"), 77);
    // 23 is the ATT default for LE links, and nothing in this test negotiates a larger one.
    EXPECT_EQ(read.getInt64("kRKMsgArgATTMTU"), 23);
    Object write = args(owner.next(31));
    ASSERT_TRUE(write.get("kRKMsgArgATTWrites"));
    EXPECT_EQ(*(*write.get("kRKMsgArgATTWrites")->asArray())[0].getData("kRKMsgArgData"),
              (std::vector<uint8_t>{1, 2}));

    std::string answer77 =
        "{\"kRKMsgArgTransactionID\":77,\"kRKMsgArgAttributeID\":6,\"kRKMsgArgData\":" + dataJson({0xAB}) +
        ",\"kRKMsgArgResult\":0}";
    other.send(21, answer77);  // not its transaction
    // Waits until the stranger's answer has been handled while 77 is still open. Otherwise the
    // owner's answer could close it first and the check would prove nothing.
    other.sync();
    owner.send(21,
               "{\"kRKMsgArgTransactionID\":4294967373,\"kRKMsgArgAttributeID\":6,\"kRKMsgArgData\":null,"
               "\"kRKMsgArgResult\":0}");  // 77 plus 2^32
    // An answer over 512 bytes is dropped but does not use up transaction 78, which the valid
    // answer further down still closes.
    owner.send(21, "{\"kRKMsgArgTransactionID\":78,\"kRKMsgArgAttributeID\":6,\"kRKMsgArgData\":" +
                       dataJson(std::vector<uint8_t>(513, 0)) + ",\"kRKMsgArgResult\":0}");  // too long
    owner.send(21, answer77);
    owner.send(21, answer77);  // answered already
    owner.send(21,
               "{\"kRKMsgArgTransactionID\":78,\"kRKMsgArgAttributeID\":6,\"kRKMsgArgData\":null,"
               "\"kRKMsgArgResult\":259}");
    owner.send(22, "{\"kRKMsgArgUUIDs\":[" + uuidJson(central) +
                       "],\"kRKMsgArgAttributeID\":6,\"kRKMsgArgData\":" + dataJson({5}) + "}");
    owner.sync();
    std::lock_guard<std::mutex> lock(le.m);
    // Six answers were sent and two arrive, one for each transaction. The stranger's, the one with
    // the oversized number, the overlong one and the repeat are dropped.
    ASSERT_EQ(le.gattAnswers.size(), 2u);
    EXPECT_EQ(le.gattAnswers[0].transaction, 77u);
    EXPECT_EQ(le.gattAnswers[0].attribute, 0x00030006u);
    EXPECT_EQ(le.gattAnswers[0].data, std::vector<uint8_t>{0xAB});
    EXPECT_EQ(le.gattAnswers[1].transaction, 78u);
    // 259 is 256 + 3, so 3 is what is left.
    EXPECT_EQ(le.gattAnswers[1].result, 3);  // the low 8 bits
    ASSERT_EQ(le.updates.size(), 1u);
    EXPECT_EQ(le.updates[0].first, 0x00030006u);
}

TEST_F(LeRequestsTest, AReusedTransactionNumberBelongsToItsNewApp) {
    LeClient a(root, "a");
    a.checkIn(1);
    a.sync();
    LeClient b(root, "b");
    b.checkIn(1);
    b.sync();
    Broadcaster broadcaster;
    // Each client waits for its 27 before the next one starts, so starts[0] surely belongs to a
    // and starts[1] to b.
    a.send(16, "{}");
    a.next(27);
    b.send(16, "{}");
    b.next(27);
    Session *sa = nullptr, *sb = nullptr;
    {
        std::lock_guard<std::mutex> lock(broadcaster.m);
        ASSERT_EQ(broadcaster.starts.size(), 2u);
        sa = broadcaster.starts[0];
        sb = broadcaster.starts[1];
    }
    lowEnergyQueue().sync([&] {
        auto* m = AppManager::instance();
        static_cast<PeripheralSession*>(m->sessionObject(sa, 1))->sendReadRequest(deviceId(1), 1, 0, 5);
        // The first timed out; the server raises the number again, for the other app.
        static_cast<PeripheralSession*>(m->sessionObject(sb, 1))->sendReadRequest(deviceId(1), 1, 0, 5);
    });
    a.next(30);
    b.next(30);
    std::string answer =
        "{\"kRKMsgArgTransactionID\":5,\"kRKMsgArgAttributeID\":1,\"kRKMsgArgData\":null,"
        "\"kRKMsgArgResult\":0}";
    // The first app answers with the number it was given, and its sync lets that be handled before
    // the new holder answers. An answer taken from the wrong app would therefore be first in the
    // list.
    a.send(21, answer);
    a.sync();
    b.send(21, answer);
    b.sync();
    std::lock_guard<std::mutex> lock(le.m);
    ASSERT_EQ(le.gattAnswers.size(), 1u);
    EXPECT_EQ(le.gattAnswers[0].attribute >> 16, 2u);  // b's range
}

TEST_F(LeRequestsTest, APeripheralThatLeavesTakesItsServicesAndAdvertisingAlong) {
    Broadcaster broadcaster;
    AppManager::instance()->setNextPeripheralSessionIdForTesting(4);
    {
        LeClient c(root, "gone");
        c.checkIn(1);
        c.sync();
        c.send(18, serviceJson(1, {0x18, 0x0D}, "[]"));
        c.next(29);
        c.send(16, "{}");
        c.next(27);
        // The client checks out without removing its service or stopping its advertising; both
        // have to follow from the checkout.
        c.send(2);
        c.next(3);
    }
    std::lock_guard<std::mutex> lock(le.m);
    // The service the app called 1, in the range of session 4.
    EXPECT_EQ(le.unpublished, std::vector<uint32_t>{0x00040001});
    std::lock_guard<std::mutex> lock2(broadcaster.m);
    EXPECT_EQ(broadcaster.stops, 1);
}

// The whole path of an app in the peripheral role through the service: it publishes a
// service, advertises, hears a remote central's read and write through the GATT server's
// delegate and gattAnswers them, pairs as the programmatic pairing agent and hears the request
// and the outcome, and publishes a PSM.
TEST_F(LeRequestsTest, APeripheralAppPublishesAdvertisesAnswersPairsAndPublishesAPsm) {
    grant(root, "com.example.app", {"com.zelko.Kavrix.programmaticPairing"});
    le.appState = kAppStateForeground;
    Broadcaster broadcaster;
    Channels channels;
    AppManager::instance()->setNextPeripheralSessionIdForTesting(2);
    LeClient c(root, "app");
    c.checkIn(1);
    c.sync();
    c.send(18, serviceJson(5, {0x18, 0x0D}, "[" + characteristicJson(6, 0x0A) + "]"));
    EXPECT_EQ(args(c.next(29)).getInt64(kRKMsgArgResult), 0);
    c.send(16, "{\"kRKAdvDataServiceUUIDs\":[" + dataJson({0x18, 0x0D}) + "]}");
    EXPECT_EQ(args(c.next(27)).getInt64(kRKMsgArgResult), 0);

    LeDeviceId central = deviceId(9);
    // Enters one step earlier than the test of remote reads and writes: AppManager gets the full
    // ID 0x00020006, finds the session by the 2 in its high half and hands the app its own 6.
    lowEnergyQueue().sync(
        [&] { AppManager::instance()->readRequest(central, 0x00020006, 0, std::nullopt, 40); });
    Object read = args(c.next(30));
    EXPECT_EQ(read.getInt64("kRKMsgArgAttributeID"), 6);
    c.send(21, "{\"kRKMsgArgTransactionID\":40,\"kRKMsgArgAttributeID\":6,\"kRKMsgArgData\":" +
                   dataJson({0x42}) + ",\"kRKMsgArgResult\":0}");
    lowEnergyQueue().sync([&] {
        AppManager::instance()->writeRequest(central, {{0x00020006, 0, {7, 8}, false}}, 41);
    });
    Object write = args(c.next(31));
    EXPECT_EQ(write.getInt64("kRKMsgArgTransactionID"), 41);
    c.send(21,
           "{\"kRKMsgArgTransactionID\":41,\"kRKMsgArgAttributeID\":6,\"kRKMsgArgData\":null,"
           "\"kRKMsgArgResult\":0}");
    // The two answers get no reply, so this wait makes sure that the double has them before they
    // are checked.
    c.sync();
    {
        std::lock_guard<std::mutex> lock(le.m);
        ASSERT_EQ(le.gattAnswers.size(), 2u);
        EXPECT_EQ(le.gattAnswers[0].transaction, 40u);
        EXPECT_EQ(le.gattAnswers[0].attribute, 0x00020006u);
        EXPECT_EQ(le.gattAnswers[0].data, std::vector<uint8_t>{0x42});
        EXPECT_EQ(le.gattAnswers[1].transaction, 41u);
    }

    // Pairing as the programmatic agent: the request comes back as 13, the answer goes to the
    // security manager, the outcome arrives as 14.
    std::string dev = uuidJson(central);
    c.send(5, "{\"kRKMsgArgProgrammaticPairing\":1}");
    c.send(8, "{\"kRKMsgArgDeviceUUID\":" + dev + "}");
    c.sync();
    // Stands in for the security manager, which would raise this after the pairing has begun; the
    // double merely records the call.
    lowEnergyQueue().sync([&] { AppManager::instance()->pairingRequest(central, 2, 0); });
    Object request = args(c.next(13));
    EXPECT_EQ(request.getUInt64("kRKMsgArgPairingType"), 2u);
    c.send(
        9,
        "{\"kRKMsgArgDeviceUUID\":" + dev +
            ",\"kRKMsgArgPairingType\":2,\"kRKMsgArgPairingAccept\":1,\"kRKMsgArgPairingPasskey\":271828}");
    c.sync();
    lowEnergyQueue().sync([&] { AppManager::instance()->pairingCompleted(central, 0); });
    EXPECT_EQ(args(c.next(14)).getInt64(kRKMsgArgResult), 0);
    {
        std::lock_guard<std::mutex> lock(le.m);
        // The pairing was asked for without options, so both flags are on. The passkey comes
        // through unchanged.
        EXPECT_EQ(le.securityCalls, (std::vector<std::string>{"pair 9 11", "respond 9 1 271828"}));
    }
    EXPECT_FALSE(log.contains("271828"));

    // PSM 0 is passed on to the manager and not dropped like a negative one or one above 16 bits.
    c.send(25, "{\"kRKMsgArgPSM\":0,\"kRKMsgArgRequiresEncryption\":1,\"kRKMsgArgOptions\":{}}");
    EXPECT_EQ(args(c.next(38)).getInt64(kRKMsgArgResult), 0);
}

}  // namespace
