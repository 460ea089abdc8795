// The media packets of a stream towards a sink on the peer stack: what arrives there (RTP
// sequence numbers and timestamps), when the piconet clock is read, and a full media queue.
#include "Server/audio/A2DPMediaTiming.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Server/core/WorkQueue.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/ktrace/Trace.h"
#include "stack/profiles/a2dp_source.h"
#include "stack/profiles/avdtp.h"
#include "stack/profiles/sdp_server.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/avdtp_peer.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::field;
using l2captest::recorder;

// Host time the test moves; clock requests are counted and still go to the controller.
class SteppedTiming : public A2DPMediaTiming {
  public:
    using A2DPMediaTiming::A2DPMediaTiming;
    uint64_t now = 1'000'000'000;
    int requests = 0;
    bool sendRequests = true;

  protected:
    uint64_t hostTime() override { return now; }
    OI_STATUS requestClock(const BD_ADDR& address) override {
        ++requests;
        return sendRequests ? A2DPMediaTiming::requestClock(address) : OI_OK;
    }
};

class MediaTimingTest : public l2captest::TwoStackFixture {
  protected:
    void SetUp() override {
        OI_AVDTP_RegisterDefaultConfig();
        OI_SDPServer_RegisterDefaultConfig();
        avdtptest::answers = avdtptest::Answers{};
        TwoStackFixture::SetUp();
        platform::ktrace::setObserver([this](uint32_t code, uint64_t a, uint64_t b) {
            std::lock_guard lock(traceMutex_);
            traces_.push_back(code == A2DPMediaTiming::kTraceSend ? "send " + std::to_string(a)
                              : code == A2DPMediaTiming::kTraceQueueFull
                                  ? "full " + std::to_string(a) + " " + std::to_string(b)
                                  : "other");
        });
    }
    void TearDown() override {
        platform::ktrace::setObserver({});
        mediaQueue().sync([] {});  // a clock completion still on its way finds no timing object
        timing_.reset();
        if (handle_) {
            OI_StackLock();
            OI_AVDTP_Close(handle_, nullptr);
            OI_StackUnlock();
            waitOurs("av.closeCfm ");
        }
        OI_StackLock();
        OI_AVDTP_DeregisterEndpoint(1);
        OI_AVDTP_Deregister();
        OI_StackUnlock();
        TwoStackFixture::TearDown();
    }

    // Our source endpoint streaming to the peer's sink, with its record and media timing.
    void stream() {
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_AVDTP_Register(&avdtptest::kRecording, 0, nullptr, nullptr), OI_OK);
            OI_UINT8 seid = 0;
            ASSERT_EQ(OI_AVDTP_RegisterEndpoint(0x00, 0, avdtptest::kSbcCaps, 2, 1, &seid), OI_OK);
        }
        ASSERT_EQ(peer("avdtp register 1"), std::vector<std::string>{"status 0"});
        ASSERT_EQ(peer("avdtp endpoint 1 1"), std::vector<std::string>{"seid 1"});
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_AVDTP_Connect(&peerAddr), OI_OK);
        }
        ASSERT_TRUE(waitOurs("av.connectCfm 0"));
        ASSERT_NE(waitPeer("av.connectCfm 0"), "");
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_AVDTP_SetConfiguration(&peerAddr, 1, 1, avdtptest::kSbcConfig, 2, nullptr, &handle_),
                      OI_OK);
        }
        ASSERT_TRUE(waitOurs("av.setConfigCfm "));
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_AVDTP_Open(handle_, nullptr), OI_OK);
        }
        ASSERT_TRUE(waitOurs("av.openCfm "));
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_AVDTP_Start(&handle_, 1, nullptr), OI_OK);
        }
        ASSERT_TRUE(waitOurs("av.startCfm "));
        ASSERT_NE(waitPeer("av.startInd "), "");
        A2DPStreamConfig* r = list_.create(peerAddr, nullptr);
        r->handle = handle_;
        timing_ = std::make_unique<SteppedTiming>(list_, lock_);
        timing_->startStreaming(handle_);
    }
    // Sends one payload and waits until the peer has it: "SEQ TS" as the peer saw them.
    std::string sendAndReceive(uint32_t length = 20) {
        std::vector<uint8_t> payload(length, 0x5A);
        OI_STATUS s = timing_->sendMediaPacket(payload.data(), length, 1, handle_);
        EXPECT_EQ(s, OI_OK);
        std::string line = waitPeer("av.media ");
        if (line.empty()) return "";
        // "av.media H SEQ TS LEN PT MARKER ERR"
        return std::to_string(field(line, 2)) + " " + std::to_string(field(line, 3));
    }
    std::vector<std::string> traces() {
        std::lock_guard lock(traceMutex_);
        return traces_;
    }

    tethrad_test::LogCapture log_{root};
    A2DPStreamConfigList list_{A2DPSystemFacts{}};
    RecursiveMutex lock_;
    std::unique_ptr<SteppedTiming> timing_;
    OI_AVDTP_STREAM_HANDLE handle_ = 0;
    std::mutex traceMutex_;
    std::vector<std::string> traces_;
};

TEST_F(MediaTimingTest, SequenceNumbersStartAtOneAndWrapAndAZeroLengthPayloadUsesOneUp) {
    stream();
    timing_->sendRequests = false;
    EXPECT_EQ(sendAndReceive().substr(0, 2), "1 ");
    EXPECT_EQ(timing_->sendMediaPacket(nullptr, 0, 0, handle_), OI_OK);
    EXPECT_EQ(sendAndReceive().substr(0, 2), "3 ");
    list_.find(handle_)->sequence = 65534;
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        std::string got = sendAndReceive();
        seen.push_back(got.substr(0, got.find(' ')));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"65534", "65535", "0"}));
    // The trace point before each send names its sequence number.
    EXPECT_EQ(traces().back(), "send 0");
}

TEST_F(MediaTimingTest, EachStreamCountsItsOwnSequenceNumbers) {
    stream();
    timing_->sendRequests = false;
    const BD_ADDR other{{7, 7, 7, 7, 7, 7}};
    A2DPStreamConfig* second = list_.create(other, nullptr);
    second->handle = 9;
    timing_->startStreaming(9);
    for (int i = 0; i < 3; ++i) sendAndReceive();
    EXPECT_EQ(second->sequence, 1);
    EXPECT_EQ(list_.find(handle_)->sequence, 4);
}

TEST_F(MediaTimingTest, TheClockIsReadAgainAtThe430thPacketAndAnchorsTheTimestamps) {
    stream();
    timing_->sendRequests = false;
    // The clock as the controller reports it, 2 ms after the request.
    timing_->readPiconetClock(handle_);
    EXPECT_EQ(timing_->requests, 1);
    timing_->piconetClockRead(OI_OK, 1000001, 0, timing_->now + 2'000'000);
    // 1000001 ticks of 312.5 µs are 312500312 µs, exactly.
    EXPECT_EQ(timing_->btClockBaseUs(), 312500312u + 2000u);
    timing_->now += 5'000'000;
    EXPECT_EQ(sendAndReceive(), "1 312505");
    timing_->now += 20'000'000;
    EXPECT_EQ(sendAndReceive(), "2 312525");

    list_.find(handle_)->sequence = 428;
    sendAndReceive();  // 428
    sendAndReceive();  // 429
    EXPECT_EQ(timing_->requests, 1);
    sendAndReceive();  // 430: the next number is a multiple of 431
    EXPECT_EQ(timing_->requests, 2);
    sendAndReceive();
    EXPECT_EQ(timing_->requests, 2);
    // A failed read keeps the base.
    timing_->piconetClockRead(1301, 5, 0, timing_->now);
    EXPECT_EQ(timing_->btClockBaseUs(), 312502312u);
    EXPECT_TRUE(log_.contains("Piconet clock read error"));
}

TEST_F(MediaTimingTest, AFullQueueDropsTheOldestPacketAndQueuesTheNewOne) {
    stream();
    timing_->sendRequests = false;
    peer("avdtp quiet");
    std::vector<uint8_t> payload(200, 1);
    size_t purged = 0;
    timing_->setPurgedDataHandler([&](uint16_t, uint64_t) { ++purged; });
    // Our controller reports no completed packets from now on, so its buffers stay taken and
    // packets pile up in the queue until one finds it full, however fast the air runs.
    zelko::testing::vcontroller::EventFault noCompletions;
    noCompletions.code = 0x13;  // Number Of Completed Packets
    noCompletions.count = -1;
    controller->addEventFault(noCompletions);
    OI_STATUS result = OI_OK;
    uint16_t fullAt = 0;
    for (uint16_t sent = 1; sent < 64 && !fullAt; ++sent) {
        result = timing_->sendMediaPacket(payload.data(), 200, 1, handle_);
        for (const std::string& t : traces())
            if (t.rfind("full ", 0) == 0) fullAt = sent;
    }
    ASSERT_NE(fullAt, 0) << "the queue never filled";
    // The oldest queued packet made room and the new one went in; or the oldest had already left
    // the queue for the controller, which cannot give it back, and the new one is refused while
    // that write is still in flight.
    EXPECT_TRUE(result == OI_OK || result == OI_STATUS_WRITE_IN_PROGRESS) << result;
    EXPECT_TRUE(log_.contains("A2DP packet flushed: Audio Queue full, remove oldest and insert sequence=" +
                              std::to_string(fullAt) + " (latest)"));
    EXPECT_FALSE(log_.contains("Fail to dequeue head"));
    auto t = traces();
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[t.size() - 2], "send " + std::to_string(fullAt));
    EXPECT_EQ(t.back().substr(0, 5 + std::to_string(fullAt).size()), "full " + std::to_string(fullAt));
    // Early in a stream nothing is reported to the link manager; later it is.
    EXPECT_EQ(purged, 0u);
    list_.find(handle_)->sequence = 60;
    for (int i = 0; i < 64 && purged == 0; ++i) timing_->sendMediaPacket(payload.data(), 200, 1, handle_);
    EXPECT_EQ(purged, 1u);
}

// The local endpoints on a real stack: the SEIDs it gives, the source record, and the AAC
// endpoints left out on an internal build that asks for it.
class AACSwitch : public DebugSettings {
  public:
    bool off = false;
    bool isInternalBuild() override { return off; }
    bool getBool(const std::string& section, const std::string& key, bool& out) override {
        if (!off || section != "A2DP" || key != "DisableAAC") return false;
        out = true;
        return true;
    }
};

TEST_F(MediaTimingTest, LocalEndpointsAndTheSourceRecordAreRegisteredAndRemoved) {
    AACSwitch settings;
    DebugSettings::install(&settings);
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_SDPServer_Init(nullptr), OI_OK);
        {
            // Before AVDTP is registered the first endpoint fails, and registration stops there.
            A2DPStreamConfigList early(A2DPSystemFacts{});
            EXPECT_EQ(early.registerLocalEndpoints(), 1);
            EXPECT_EQ(OI_A2DP_SourceRecordHandle(), 0u);
        }
        ASSERT_EQ(OI_AVDTP_Register(&avdtptest::kRecording, 0, nullptr, nullptr), OI_OK);
    }
    EXPECT_TRUE(log_.contains("Failed to register local stream endpoint with result"));
    // A fresh stack numbers them from 1 (later ones as the stack gives them).
    for (bool aacOff : {false, true}) {
        SCOPED_TRACE(aacOff);
        settings.off = aacOff;
        A2DPSystemFacts facts;
        facts.internalBuild = aacOff;
        A2DPStreamConfigList list(facts);
        OI_StackLock();
        EXPECT_EQ(list.registerLocalEndpoints(), 0);
        std::vector<int> seids;
        for (const auto& e : list.localEndpoints()) seids.push_back(e.seid);
        if (aacOff) {
            EXPECT_EQ(seids.size(), 2u);
        } else {
            EXPECT_EQ(seids, (std::vector<int>{1, 2, 3, 4}));
        }
        EXPECT_NE(OI_A2DP_SourceRecordHandle(), 0u);
        EXPECT_EQ(list.deregisterLocalEndpoints(), 0);
        EXPECT_EQ(OI_A2DP_SourceRecordHandle(), 0u);
        for (int seid : seids) EXPECT_NE(OI_AVDTP_DeregisterEndpoint(static_cast<OI_UINT8>(seid)), OI_OK) << seid;
        OI_StackUnlock();
    }
    DebugSettings::install(nullptr);
}

}  // namespace
