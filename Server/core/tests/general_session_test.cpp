// The general message service with real client processes: the chipset's requests against a
// double, and the transmit power of a real classic link between two host stacks over the
// virtual air.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Server/core/ClassicServices.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelGeneralSession.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/core/tests/LeClient.h"
#include "Server/platform/tests/LogCapture.h"
#include "stack/hci/hci_connection.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using platform::tavel::Object;
using tethrad_test::grant;
using tethrad_test::LeClient;
using tethrad_test::LogCapture;
using namespace std::chrono_literals;

std::string addressArg(const std::vector<uint8_t>& bytes) {
    return tethrad_test::tavelAddressArg(bytes);
}
// Builds the text of one message. args is pasted between the braces as it is, so it must be a list
// of members without braces of its own; an empty string gives empty arguments.
std::string ask(int id, const std::string& args) {
    return "{\"kRKMsgId\":" + std::to_string(id) + ",\"kRKMsgArgs\":{" + args + "}}";
}

// Stands in for the chipset by installing itself on construction and taking itself out on
// destruction. The service calls it from its own queue while the test runs on another thread,
// which is why the overrides and several of the checks take m.
struct ChipsetDouble : ChipsetApi {
    std::mutex m;
    std::vector<uint8_t> response;
    int result = 0;
    AntennaDiversityRequest asked;
    bool internalFlag = false;
    int8_t rssi = -42;
    int rssiStatus = 0;
    std::vector<BdAddr> rssiAsked;
    ChipsetDouble() { installChipset(this); }
    ~ChipsetDouble() { installChipset(nullptr); }
    // length comes in as the room in out, 26 bytes, and goes back as the bytes written. A test's
    // response must therefore not be longer than 26. The bytes are copied whatever result says, so
    // a test can pair a failure with a short response.
    int antennaDiversity(const AntennaDiversityRequest& r, uint8_t* out, uint8_t& length, bool internal) override {
        std::lock_guard<std::mutex> lock(m);
        asked = r;
        internalFlag = internal;
        EXPECT_EQ(length, 26);
        std::memcpy(out, response.data(), response.size());
        length = static_cast<uint8_t>(response.size());
        return result;
    }
    int readRawRssi(const BdAddr& a, int8_t& out) override {
        std::lock_guard<std::mutex> lock(m);
        rssiAsked.push_back(a);
        // The value is set even with a failing status, so a reply that leaves it out shows that
        // the service looked at the status.
        out = rssi;
        return rssiStatus;
    }
};

OI_BOOL internalBuild() { return TRUE; }
OI_BOOL customerBuild() { return FALSE; }

// Runs the service inside the test process and talks to it through client processes. A test first
// sets what the double answers and which kind of build is reported, then asks, then checks the
// reply, the double's record and the log.
class GeneralSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto* server = TavelServer::instance();
        // The queue and the service are put in place before start(), so they are there for the
        // first client.
        server->setQueue(platform::queue::Queue::createSerial("general.main"));
        TavelGeneralSession::install();
        ASSERT_TRUE(server->start());
        grant(root, "com.example.tool", {"com.zelko.bluetooth.system"});
        // The customer build is the default here; a test that needs the antenna-diversity command
        // switches to the internal one before it makes its client.
        OI_SetBuildKindQuery(customerBuild);
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the server has stopped by the time the chipset
        // double takes itself out.
        TavelServer::instance()->stop();
        OI_SetBuildKindQuery(nullptr);
    }
    bool waitForLog(const std::string& text, size_t times = 1) {
        for (int i = 0; i < 1000; ++i) {
            if (log.count(text) >= times) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Message 1 is unknown to this service and answered at once: every earlier message of the
    // client was handled when its answer comes.
    void sync(LeClient& c) { EXPECT_EQ(c.ask("{\"kRKMsgId\":1}").getInt64(kRKMsgArgResult), kTavelResultUnknownMessage); }

    zelko::testing::ScratchRoot root;
    LogCapture log{root};
    ChipsetDouble chipset;
};

TEST_F(GeneralSessionTest, EveryRequestOfAClientThatIsNotASystemClientIsRefusedWith3) {
    // Replaces the right given in SetUp with an empty list, before the client starts.
    grant(root, "com.example.tool", {});
    // Internal build: the antenna-diversity request would otherwise reach the chipset.
    OI_SetBuildKindQuery(internalBuild);
    LeClient c(root, "plain", kTavelGeneralService);
    for (int id : {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) {
        // The arguments are complete on purpose. Result 3 also answers arguments that cannot be
        // read, so only a well-formed request, together with the log lines below, ties the 3 to
        // the missing right.
        Object refused = c.ask(ask(id, addressArg({1, 2, 3, 4, 5, 6}) + ",\"kRKMsgArgTransmitPowerLevelType\":0"));
        EXPECT_EQ(refused.getInt64(kRKMsgArgResult), 3) << id;
        EXPECT_FALSE(refused.contains("kRKMsgArgRawRSSI")) << id;
    }
    // A one-way request is refused without an answer.
    c.command("send " + ask(7, ""));
    // The one-way request gets no reply to wait for; once this returns, it has been handled and an
    // answer sent by mistake would be among the kept ones.
    sync(c);
    EXPECT_TRUE(c.keptIds().empty());
    EXPECT_TRUE(chipset.rssiAsked.empty());
    EXPECT_TRUE(log.contains("may not use \"RKGeneralMsgIdReadRSSI\": it is not a system client"));
    EXPECT_TRUE(log.contains("may not use \"RKGeneralMsgIdObrinthSet\": it is not a system client"));
}

TEST_F(GeneralSessionTest, RawRssiOfAnAddress) {
    LeClient c(root, "rssi", kTavelGeneralService);
    Object answer = c.ask(ask(6, addressArg({0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13})));
    EXPECT_EQ(answer.getInt64("kRKMsgArgRawRSSI"), -42);
    ASSERT_EQ(chipset.rssiAsked.size(), 1u);
    // The bytes keep the order they were sent in, with 0x00 first both on the wire and in the
    // text.
    EXPECT_EQ(bdAddrText(chipset.rssiAsked[0]), "00:1A:7D:DA:71:13");
    // Addresses of 5 or 7 bytes, or none, are not read: a waiting sender hears 3, a one-way
    // one nothing. A failing read answers its status.
    for (const auto& bad : {addressArg({1, 2, 3, 4, 5}), addressArg({1, 2, 3, 4, 5, 6, 7}), std::string("\"x\":1")}) {
        c.command("send " + ask(6, bad));
        // Repeats the request as a waiting sender. Each of the three bad forms is thus sent twice,
        // which makes the six parse errors counted below.
        EXPECT_EQ(c.ask(ask(6, bad)).getInt64(kRKMsgArgResult), 3) << bad;
    }
    chipset.rssiStatus = 706;
    c.command("send " + ask(6, addressArg({1, 2, 3, 4, 5, 6})));
    Object failed = c.ask(ask(6, addressArg({1, 2, 3, 4, 5, 6})));
    EXPECT_EQ(failed.getInt64(kRKMsgArgResult), 706);
    EXPECT_FALSE(failed.contains("kRKMsgArgRawRSSI"));
    // Needed before the log is counted and the kept messages are checked, so that anything sent
    // late by mistake would be in.
    sync(c);
    EXPECT_EQ(log.count("Error parsing Tavel Args"), 6u);
    EXPECT_TRUE(log.contains("Unable to read RSSI : 706"));
    EXPECT_TRUE(c.keptIds().empty());
}

TEST_F(GeneralSessionTest, AntennaDiversityOnInternalBuildsOnly) {
    std::vector<uint8_t> response(26);
    // Each byte tells its own offset, 0x10 + i, so the expected values show where a field is read
    // and in which order. The handle 0x1514 is bytes 4 and 5 with the low byte first, and 0x2928
    // is bytes 24 and 25, the last two.
    for (size_t i = 0; i < response.size(); ++i) response[i] = static_cast<uint8_t>(0x10 + i);
    chipset.response = response;
    // The handle 291 is 0x123, too wide for the byte the request has for it: 0x23 arrives at the
    // chipset. The two negative values check that the sign survives.
    const std::string args =
        "\"kRKMsgArgAction\":1,\"kRKMsgArgConnHandle\":291,\"kRKMsgArgDiversityRSSIThreshold\":-70,"
        "\"kRKMsgArgRssiBak\":-3";
    {
        // A customer build has no such command: a waiting sender hears 102 at once.
        LeClient c(root, "customer", kTavelGeneralService);
        c.command("send " + ask(5, args));
        EXPECT_EQ(c.ask(ask(5, args)).getInt64(kRKMsgArgResult), kTavelResultUnknownMessage);
        sync(c);
        EXPECT_TRUE(c.keptIds().empty());
    }
    // Must come before the client below, as a session keeps the kind of build it was made with.
    OI_SetBuildKindQuery(internalBuild);
    LeClient c(root, "internal", kTavelGeneralService);  // the flag is taken when the session is made
    Object answer = c.ask(ask(5, args));
    {
        std::lock_guard<std::mutex> lock(chipset.m);
        EXPECT_EQ(chipset.asked.action, 1);
        EXPECT_EQ(chipset.asked.connHandle, 0x23) << "the low 8 bits of the handle";
        EXPECT_EQ(chipset.asked.diversityRssiThreshold, -70);
        EXPECT_EQ(chipset.asked.rssiBak, -3);
        EXPECT_TRUE(chipset.internalFlag);
    }
    struct Field {
        const char* key;
        uint64_t value;
    } fields[] = {{"kRKMsgArgStatus", 0x13},
                  {"kRKMsgArgConnHandle", 0x1514},
                  {"kRKMsgArgCurrProposedAntenna", 0x16},
                  {"kRKMsgArgInstantRssiBak", 0x1A},
                  {"kRKMsgArgCurrPowerControlIndex", 0x1F},
                  {"kRKMsgArgRxCounterOnActive", 0x2120},
                  {"kRKMsgArgAntCmp", 0x2928}};
    for (const auto& f : fields) EXPECT_EQ(answer.getUInt64(f.key), f.value) << f.key;
    // Bytes the controller did not return are 0; a response under 2 bytes gets no reply.
    chipset.response = {0, 1, 2, 3, 4};
    // The handle is read from bytes 4 and 5. The response ends with byte 4, which is 4, and the
    // missing byte 5 counts as 0, so the result is 4.
    EXPECT_EQ(c.ask(ask(5, args)).getUInt64("kRKMsgArgConnHandle"), 4u);
    chipset.response = {7};
    c.command("send " + ask(5, args));
    sync(c);
    EXPECT_TRUE(c.keptIds().empty());
    // Too short a response answers a waiting sender with the chipset's failure.
    chipset.result = 706;
    // The response is still the single byte 7, which is too short, so the double's result of 706
    // becomes the answer.
    EXPECT_EQ(c.ask(ask(5, args)).getInt64(kRKMsgArgResult), 706);
}

TEST_F(GeneralSessionTest, MessagesWithoutWorkAndUnknownOnes) {
    LeClient c(root, "table", kTavelGeneralService);
    // These are the known messages that have no work to do, so they succeed even without
    // arguments. 5, 6 and 10 are left out because they need some.
    for (int id : {7, 8, 9, 11, 12, 13, 14, 15, 16}) {
        c.command("send " + ask(id, ""));
        Object answer = c.ask(ask(id, ""));
        ASSERT_TRUE(answer.isDictionary()) << id;
        EXPECT_EQ(answer.getInt64(kRKMsgArgResult), 0) << id;
    }
    // The IDs next to the known range 5 to 16, on both sides, to check its ends.
    for (int id : {2, 3, 4, 17, 18})
        EXPECT_EQ(c.ask("{\"kRKMsgId\":" + std::to_string(id) + "}").getInt64(kRKMsgArgResult),
                  kTavelResultUnknownMessage)
            << id;
    EXPECT_TRUE(c.keptIds().empty());
    EXPECT_TRUE(log.contains("Received General Tavel message \"RKGeneralMsgIdObrinthSet\""));
}

// ---- Over the air ---------------------------------------------------------------------------

class GeneralServiceOverTheAir : public l2captest::TwoStackFixture {
  public:
    void SetUp() override {
        TwoStackFixture::SetUp();
        // A failed ASSERT in the base class returns from that function alone. Without this check
        // the server would be started on a fixture that is half set up.
        if (HasFatalFailure()) return;
        auto* server = TavelServer::instance();
        server->setQueue(platform::queue::Queue::createSerial("general.air.main"));
        TavelGeneralSession::install();
        ASSERT_TRUE(server->start());
        grant(root, "com.example.tool", {"com.zelko.bluetooth.system"});
    }
    void TearDown() override {
        // The server stops before the stacks it uses are taken down. gtest runs TearDown after a
        // failed SetUp too, so stop() may come without a start().
        TavelServer::instance()->stop();
        TwoStackFixture::TearDown();
    }
    // Our stack runs on a thread of its own while the test waits for a client.
    class Running {
      public:
        explicit Running(GeneralServiceOverTheAir& f) : thread_([this, &f] {
            while (!stop_) f.pumpUntil([] { return false; }, 5);
        }) {}
        ~Running() {
            stop_ = true;
            thread_.join();
        }

      private:
        // Must be declared before thread_: members are built in this order, and the new thread
        // reads the flag at once.
        std::atomic<bool> stop_{false};
        std::thread thread_;
    };
    // Message 10 for one address. The type chooses the level: the tests take 0 for the current one
    // and 1 for the maximum.
    std::string transmitPower(int type, const BD_ADDR& a) {
        return ask(10, addressArg(std::vector<uint8_t>(a.addr, a.addr + 6)) +
                           ",\"kRKMsgArgTransmitPowerLevelType\":" + std::to_string(type));
    }
    LogCapture log{root};
};

TEST_F(GeneralServiceOverTheAir, TheTransmitPowerOfAClassicLinkComesBackToEachRequest) {
    peer("listen 4097 accept");
    OI_UINT16 ours = 0, theirs = 0;
    ASSERT_TRUE(openToPeer(4097, &ours, &theirs));
    // The connection record belongs to the stack, so the pointer is used under the lock and just
    // the handle is copied out.
    OI_StackLock();
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(&peerAddr);
    const int handle = link ? link->lmHandle : -1;
    OI_StackUnlock();
    // Stands after the unlock because a failing ASSERT returns from the test and would leave the
    // stack locked.
    ASSERT_GE(handle, 0);

    LeClient first(root, "first", kTavelGeneralService), second(root, "second", kTavelGeneralService);
    // Declared after the clients and so destroyed before them: the pumping thread has ended by the
    // time the client processes are closed.
    Running running(*this);
    // Two clients ask at once, each for another type: each hears its own level.
    first.command("ask " + transmitPower(0, peerAddr));
    second.command("ask " + transmitPower(1, peerAddr));
    // Both questions are out before either answer is read, so the two requests can be pending
    // together, and a mix-up would swap the levels 4 and 10.
    Object current = first.next(-1), maximum = second.next(-1);
    for (auto [answer, level] : {std::pair{&current, 4}, std::pair{&maximum, 10}}) {
        EXPECT_EQ(answer->getInt64("kRKMsgArgStatus"), 0);
        EXPECT_EQ(answer->getInt64("kRKMsgArgConnHandle"), handle);
        EXPECT_EQ(answer->getInt64("kRKMsgArgTransmitPowerLevel"), level);
    }
    // No link to the address: answered at once with 414.
    BD_ADDR nobody{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
    Object none = first.ask(transmitPower(0, nobody));
    EXPECT_EQ(none.getInt64("kRKMsgArgStatus"), 414);
    EXPECT_EQ(none.getInt64("kRKMsgArgConnHandle"), 0);
    EXPECT_EQ(none.getInt64("kRKMsgArgTransmitPowerLevel"), 0);
    // A type the controller refuses comes back with the controller's error.
    Object refused = first.ask(transmitPower(7, peerAddr));
    EXPECT_NE(refused.getInt64("kRKMsgArgStatus"), 0);
    // The successful requests, the one without a link and the refused one have all left the list
    // of pending requests.
    EXPECT_EQ(TavelGeneralSession::pendingTransmitPowerRequests(), 0u);
}

}  // namespace
