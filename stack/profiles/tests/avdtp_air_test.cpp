// AVDTP between two host stacks over the virtual air. Against a bare L2CAP peer that writes and
// reads signalling bytes itself, every PDU is checked byte for byte against the AVDTP 1.3
// layouts (header, signals, capabilities) and the RTP header; against the peer's own AVDTP
// the procedures run end to end in both roles.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/classic/devmgr_settings.h"
#include "stack/profiles/a2dp_source.h"
#include "stack/profiles/avdtp.h"
#include "stack/profiles/avdtp_internal.h"
#include "stack/profiles/sdp_server.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/avdtp_peer.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using namespace avdtptest;
using l2captest::field;
using l2captest::recorder;

class AvdtpAirTest : public l2captest::TwoStackFixture {
  public:
    void SetUp() override {
        OI_AVDTP_RegisterDefaultConfig();
        OI_SDPServer_RegisterDefaultConfig();
        answers = Answers{};
        TwoStackFixture::SetUp();
    }

    // Our AVDTP with one audio source endpoint (SEID 1).
    void registerOurs(OI_UINT8 autoRespond, const OI_AVDTP_CALLBACKS* table = &kRecording,
                      const OI_L2CAP_CONNECT_PARAMS* sig = nullptr, const OI_AVDTP_CAPABILITY* caps = kSbcCaps,
                      OI_UINT8 count = 2) {
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_AVDTP_Register(table, autoRespond, sig, nullptr), OI_OK);
            OI_UINT8 seid = 0;
            EXPECT_EQ(OI_AVDTP_RegisterEndpoint(0x00, 0, caps, count, 1, &seid), OI_OK);
            EXPECT_EQ(seid, 1);
        }
    }

    template <typename Fn>
    auto locked(Fn fn) {
        OI_StackLock();
        auto r = fn();
        OI_StackUnlock();
        return r;
    }

    // ---- a bare L2CAP peer ----
    // The peer opens PSM 25 (its incoming MTU given); our AVDTP takes it as signalling.
    unsigned rawOpen(unsigned mtu = 0) {
        std::vector<std::string> r = peer(mtu ? "connect 25 " + std::to_string(mtu) : "connect 25");
        EXPECT_FALSE(r.empty());
        if (r.empty()) return 0;
        const unsigned cid = field(r[0], 1);
        std::string cfm = waitPeer("cfm " + std::to_string(cid) + " ", 10000);
        EXPECT_NE(cfm, "");
        EXPECT_EQ(cfm.empty() ? 1u : field(cfm, 4), 0u) << cfm;
        return cid;
    }
    void rawWrite(unsigned cid, const std::string& hexBytes) {
        std::vector<std::string> r = peer("write " + std::to_string(cid) + " " + hexBytes);
        ASSERT_EQ(r, std::vector<std::string>{"status 0"}) << hexBytes;
        // One write at a time on the peer's channel.
        ASSERT_NE(waitPeer("sent " + std::to_string(cid) + " "), "");
    }
    // The next SDU the peer received on the channel ("" when none came).
    std::string rawNext(unsigned cid, int realMs = 5000) {
        std::string line = waitPeer("data " + std::to_string(cid) + " ", realMs);
        return line.empty() ? "" : line.substr(line.rfind(' ') + 1);
    }
    std::string rawAsk(unsigned cid, const std::string& hexBytes) {
        rawWrite(cid, hexBytes);
        return rawNext(cid);
    }

    // ---- the peer's AVDTP ----
    void peerAvdtp(unsigned autoRespond, unsigned tsep = 1, const std::string& extra = "") {
        ASSERT_EQ(peer("avdtp register " + std::to_string(autoRespond)), std::vector<std::string>{"status 0"});
        ASSERT_EQ(peer("avdtp endpoint " + std::to_string(tsep) + " 1 " + extra), std::vector<std::string>{"seid 1"});
    }
    std::string ours(const std::string& prefix, int realMs = 5000) {
        if (!waitOurs(prefix, realMs)) return "";
        std::string last;
        for (const std::string& l : recorder.events.snapshot())
            if (l.rfind(prefix, 0) == 0) last = l;
        return last;
    }
    // Our signalling channel to the peer's AVDTP.
    void connectOurs() {
        ASSERT_EQ(locked([&] { return OI_AVDTP_Connect(&peerAddr); }), OI_OK);
        ASSERT_EQ(ours("av.connectCfm "), "av.connectCfm 0");
        ASSERT_NE(waitPeer("av.connectCfm 0"), "");
    }
    // Configured, opened and started as initiator; our handle.
    OI_AVDTP_STREAM_HANDLE streamToPeer() {
        OI_AVDTP_STREAM_HANDLE h = 0;
        EXPECT_EQ(locked([&] { return OI_AVDTP_SetConfiguration(&peerAddr, 1, 1, kSbcConfig, 2, nullptr, &h); }),
                  OI_OK);
        EXPECT_NE(ours("av.setConfigCfm "), "");
        EXPECT_EQ(locked([&] { return OI_AVDTP_Open(h, nullptr); }), OI_OK);
        std::string open = ours("av.openCfm ");
        EXPECT_EQ(open.empty() ? 1u : field(open, 4), 0u) << open;
        EXPECT_EQ(locked([&] { return OI_AVDTP_Start(&h, 1, nullptr); }), OI_OK);
        std::string start = ours("av.startCfm ");
        EXPECT_EQ(start.empty() ? 1u : field(start, 3), 0u) << start;
        return h;
    }
};

// ---- Signalling PDUs against a bare peer --------------------------------------------------

// Every row goes to our stack as acceptor on one channel; the answer is the next SDU, or none
// (a discover probe after it must be answered next). Bytes: label 1 unless said.
struct PduCase {
    const char* what;
    std::vector<std::string> packets;
    const char* answer;  // "" = none
};

TEST_F(AvdtpAirTest, MalformedAndValidSignallingPdusAreAnsweredAsTheProtocolSays) {
    registerOurs(0);
    const unsigned cid = rawOpen();
    ASSERT_NE(ours("av.connectCfm "), "");
    const PduCase cases[] = {
        // Header and signal identifier.
        {"one byte", {"10"}, "1100"},
        {"one byte, label 0", {"00"}, "0100"},
        {"command 14", {"100e"}, "110e"},
        {"command 255", {"10ff"}, "113f"},
        {"response 255 is ignored", {"12ff"}, ""},
        {"a response of an unknown signal is not answered", {"120e"}, ""},
        {"general reject of discover", {"1101"}, ""},
        // Parameters.
        {"get capabilities without SEID", {"1002"}, "130211"},
        {"get capabilities", {"100204"}, "120201000706" "0000ffff0235"},
        {"get capabilities, unknown SEID", {"100208"}, "130212"},
        {"discover", {"1001"}, "12010400"},
        {"set configuration, list ends inside the codec", {"10030404" "0100" "070600002115"}, "13030023"},
        {"set configuration, recovery of LOSC 2", {"10030404" "03020102"}, "13030018"},
        {"set configuration, unknown SEID", {"10030808" "0100"}, "13030012"},
        {"set configuration without INT SEID", {"100304"}, "13030011"},
        {"open of a SEID without stream", {"100604"}, "130631"},
        {"start without SEIDs", {"1007"}, "13070018"},
        {"start of an unknown SEID", {"100708"}, "13070812"},
        {"suspend of an unknown SEID", {"100908"}, "13090812"},
        {"close without stream", {"100804"}, "130812"},
        {"delay report without stream", {"100d04"}, "130d12"},
        {"security control without stream", {"100b04"}, "130b12"},
        {"abort without stream is not answered without auto-respond", {"100a04"}, ""},
        // Fragments.
        {"get capabilities in two fragments", {"140202", "1c04"}, "120201000706" "0000ffff0235"},
        {"a continue with nothing after the header", {"140302", "18", "1c04"}, ""},
        {"three fragments", {"140302", "1804", "1c00"}, "120201000706" "0000ffff0235"},
        {"start fragment of NOSP 0", {"140002"}, ""},
        {"continue without start", {"1804"}, ""},
        {"end without start", {"1c04"}, ""},
        {"end of another label", {"140202", "2c04"}, ""},
        {"end of another label, then the right one", {"140202", "2c04", "1c04"}, "120201000706" "0000ffff0235"},
        {"end with nothing after the header", {"140202", "1c"}, ""},
        {"more packets than announced", {"140202", "1804", "1c04"}, ""},
        {"fewer packets than announced", {"140302", "1c04"}, ""},
        {"a new start discards the old one", {"140301", "140202", "1c04"}, "120201000706" "0000ffff0235"},
        {"NOSP beyond any message we take", {"14ff01" + std::string(80, '0')}, "130181"},
        {"start shorter than its header", {"1402"}, ""},
    };
    for (const PduCase& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& p : c.packets) rawWrite(cid, p);
        if (*c.answer) {
            EXPECT_EQ(rawNext(cid), c.answer);
        }
        // Nothing else came, and the channel still works.
        EXPECT_EQ(rawAsk(cid, "f001"), "f2010400");
    }
    EXPECT_EQ(countOurs("av.disconnectInd"), 0u);
}

TEST_F(AvdtpAirTest, OurCommandsHaveTheirLayoutsAndOneIsOutstandingAtATime) {
    registerOurs(0);
    const unsigned cid = rawOpen();
    ASSERT_NE(ours("av.connectCfm "), "");
    OI_UINT8 label = 0;
    ASSERT_EQ(locked([&] { return OI_AVDTP_Discover(&peerAddr, &label); }), OI_OK);
    EXPECT_EQ(label, 1);
    EXPECT_EQ(rawNext(cid), "1001");
    // A second command before the answer is refused and nothing goes out.
    EXPECT_EQ(locked([&] { return OI_AVDTP_GetCapabilities(&peerAddr, 3, nullptr); }), OI_BUSY_FAIL);
    // An answer with another label leaves the command outstanding.
    rawWrite(cid, "220104");
    EXPECT_EQ(locked([&] { return OI_AVDTP_GetCapabilities(&peerAddr, 3, nullptr); }), OI_BUSY_FAIL);
    rawWrite(cid, "12010408" "1e18");
    EXPECT_EQ(ours("av.discoverCfm 1 "), "av.discoverCfm 1 0 2 1:0:0:1 7:1:16:1");
    // Labels count on (the two refused commands took 2 and 3); SEIDs travel as SEID << 2.
    ASSERT_EQ(locked([&] { return OI_AVDTP_GetCapabilities(&peerAddr, 1, &label); }), OI_OK);
    EXPECT_EQ(label, 4);
    EXPECT_EQ(rawNext(cid), "400204");
    rawWrite(cid, "42020100" "0706" "0000ffff0235" "0800");
    EXPECT_EQ(ours("av.getCapsCfm 4 "), "av.getCapsCfm 4 1 0 1:0:0:0: 7:0:0:4:ffff0235 8:0:0:0:");
    ASSERT_EQ(locked([&] { return OI_AVDTP_GetAllCapabilities(&peerAddr, 1, &label); }), OI_OK);
    EXPECT_EQ(rawNext(cid), "500c04");
    rawWrite(cid, "530c00");  // reject with error 0
    EXPECT_EQ(ours("av.getAllCapsCfm 5 "), "av.getAllCapsCfm 5 1 24 ");
    // SET_CONFIGURATION: ACP SEID, INT SEID, every category.
    OI_AVDTP_STREAM_HANDLE h = 0;
    ASSERT_EQ(locked([&] { return OI_AVDTP_SetConfiguration(&peerAddr, 1, 1, kSbcCapsWithDelay, 3, &label, &h); }),
              OI_OK);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(rawNext(cid), "60030404" "0100" "07060000ffff0235" "0800");
    rawWrite(cid, "6203");
    EXPECT_EQ(ours("av.setConfigCfm "), "av.setConfigCfm 6 1 0 0");
    // OPEN refused, then DELAY_REPORT (SEID, delay big-endian).
    ASSERT_EQ(locked([&] { return OI_AVDTP_Open(h, &label); }), OI_OK);
    EXPECT_EQ(rawNext(cid), "700604");
    rawWrite(cid, "730631");
    EXPECT_EQ(ours("av.openCfm "), "av.openCfm 7 1 0 49");
    ASSERT_EQ(locked([&] { return OI_AVDTP_DelayReport(h, 0x1234, &label); }), OI_OK);
    EXPECT_EQ(rawNext(cid), "800d041234");
    rawWrite(cid, "820d");
    ASSERT_TRUE(waitOursUntil([&] {
        AvdtpSignalling* s = Avdtp_SignallingByAddr(&peerAddr);
        return s && s->outstanding == AVDTP_NONE;
    }));
    // START needs an open stream; CLOSE too.
    EXPECT_EQ(locked([&] { return OI_AVDTP_Start(&h, 1, nullptr); }), OI_STATUS_INVALID_STATE);
    EXPECT_EQ(locked([&] { return OI_AVDTP_Close(h, nullptr); }), OI_STATUS_INVALID_STATE);
    // ABORT: a reject is taken as done.
    ASSERT_EQ(locked([&] { return OI_AVDTP_Abort(h, &label); }), OI_OK);
    EXPECT_EQ(rawNext(cid), "900a04");
    rawWrite(cid, "930a31");
    EXPECT_EQ(ours("av.abortCfm "), "av.abortCfm 9 1 0");
}

// L2CAP takes no incoming MTU below 128, so the peer's smallest is 128 here.
TEST_F(AvdtpAirTest, MessagesLongerThanThePeersMtuGoInFragments) {
    registerOurs(0);
    const unsigned cid = rawOpen(128);
    ASSERT_NE(ours("av.connectCfm "), "");
    // 270 bytes: header, two SEIDs, media transport, a codec of 90 information bytes and a
    // capability of category 9 with 168.
    std::vector<OI_BYTE> info(200);
    for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<OI_BYTE>(i);
    const OI_AVDTP_CAPABILITY big[3] = {{1, 0, 0, 0, nullptr}, {7, 0, 0, 90, info.data()}, {9, 0, 0, 168, info.data()}};
    ASSERT_EQ(locked([&] { return OI_AVDTP_SetConfiguration(&peerAddr, 1, 1, big, 3, nullptr, nullptr); }), OI_OK);
    const std::string start = rawNext(cid), cont = rawNext(cid), end = rawNext(cid);
    EXPECT_EQ(start.size() / 2, 128u);
    EXPECT_EQ(cont.size() / 2, 128u);
    EXPECT_EQ(end.size() / 2, 17u);
    EXPECT_EQ(start.substr(0, 6), "140303");  // START, NOSP 3, SET_CONFIGURATION
    EXPECT_EQ(cont.substr(0, 2), "18");
    EXPECT_EQ(end.substr(0, 2), "1c");
    // Put together again, the parameters are the message's.
    const std::string params = start.substr(6) + cont.substr(2) + end.substr(2);
    EXPECT_EQ(params.size() / 2, 268u);
    EXPECT_EQ(params.substr(0, 16), "04040100075c0000");
    EXPECT_EQ(params.substr(2 * (4 + 94), 4), "09a8");
    rawWrite(cid, "1203");
    EXPECT_EQ(ours("av.setConfigCfm "), "av.setConfigCfm 1 1 0 0");
    // Answers of 127 and 128 bytes fit the MTU: one packet each; 129 bytes take two.
    const OI_AVDTP_CAPABILITY sized[3][2] = {{{1, 0, 0, 0, nullptr}, {7, 0, 0, 119, info.data()}},
                                             {{1, 0, 0, 0, nullptr}, {7, 0, 0, 120, info.data()}},
                                             {{1, 0, 0, 0, nullptr}, {7, 0, 0, 121, info.data()}}};
    for (int k = 0; k < 3; ++k) {
        OI_UINT8 seid = 0;
        ASSERT_EQ(locked([&] { return OI_AVDTP_RegisterEndpoint(0, 0, sized[k], 2, 1, &seid); }), OI_OK);
        EXPECT_EQ(seid, k + 2);
    }
    EXPECT_EQ(rawAsk(cid, "200208").size() / 2, 127u);
    EXPECT_EQ(rawAsk(cid, "30020c").size() / 2, 128u);
    const std::string first = rawAsk(cid, "400210");
    EXPECT_EQ(first.size() / 2, 128u);
    EXPECT_EQ(first.substr(0, 6), "460202");
    EXPECT_EQ(rawNext(cid), "4e" "7778");  // the last two information bytes
}

TEST_F(AvdtpAirTest, AnUnansweredCommandTimesOutAfterTenSecondsUnlessSignallingMoves) {
    registerOurs(0);
    const unsigned cid = rawOpen();
    ASSERT_NE(ours("av.connectCfm "), "");
    autoTick = false;
    peer("tick off");
    OI_AVDTP_STREAM_HANDLE h = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        SCOPED_TRACE(attempt);
        recorder.clear();
        ASSERT_EQ(locked([&] { return OI_AVDTP_SetConfiguration(&peerAddr, 1, 1, kSbcConfig, 2, nullptr, &h); }),
                  OI_OK);
        EXPECT_EQ(h, 1);  // the timed-out stream does not keep its entry
        ASSERT_NE(rawNext(cid), "");
        advance(9900);
        EXPECT_FALSE(waitOurs("av.setConfigCfm", 200));
        if (attempt == 1) {
            // Another signalling connection moves: the wait starts again.
            std::vector<std::string> r = peer("connect 25");
            ASSERT_FALSE(r.empty());
            ASSERT_NE(waitPeer("cfm " + std::to_string(field(r[0], 1)) + " "), "");
            advance(9900);
            EXPECT_FALSE(waitOurs("av.setConfigCfm", 200));
        }
        advance(200);
        EXPECT_EQ(ours("av.setConfigCfm "), "av.setConfigCfm " + std::to_string(attempt + 1) + " 1 0 255");
    }
}

// With the dispatcher full a command cannot get its response timer: it is refused and does not
// go out, so a silent peer cannot hold the channel's one outstanding command for ever.
TEST_F(AvdtpAirTest, ACommandWithoutRoomForItsTimerIsRefusedAndTheNextOneGoes) {
    registerOurs(0);
    const unsigned cid = rawOpen();
    ASSERT_NE(ours("av.connectCfm "), "");
    OI_STATUS refused = locked([&] {
        std::vector<OI_CALLBACK_HANDLE> fillers;
        OI_CALLBACK_HANDLE h = 0;
        while (OI_Dispatch_RegisterTimedFunc([](OI_DISPATCH_ARG*) {}, nullptr, OI_SECONDS(3000), &h) == OI_OK)
            fillers.push_back(h);
        OI_STATUS s = OI_AVDTP_Discover(&peerAddr, nullptr);
        for (OI_CALLBACK_HANDLE f : fillers) OI_Dispatch_CancelFunc(f);
        return s;
    });
    EXPECT_EQ(refused, OI_DISPATCH_TABLE_OVERFLOW);
    OI_UINT8 label = 0;
    ASSERT_EQ(locked([&] { return OI_AVDTP_Discover(&peerAddr, &label); }), OI_OK);
    EXPECT_EQ(label, 2);
    // The first thing on the air is the second command.
    EXPECT_EQ(rawNext(cid), "2001");
    rawWrite(cid, "22010408");
    EXPECT_EQ(ours("av.discoverCfm 2 "), "av.discoverCfm 2 0 1 1:0:0:1");
}

// The peer as initiator of every procedure, by raw bytes; our stack answers through its
// response operations (no auto-respond, no delay-report slot).
TEST_F(AvdtpAirTest, AcceptorResponsesAndMediaFramesAgainstABarePeer) {
    static OI_AVDTP_CALLBACKS table;  // AVDTP keeps it until the stack goes
    table = kRecording;
    table.delayReportInd = nullptr;
    answers.config = false;
    registerOurs(0, &table);
    const unsigned sig = rawOpen(0);
    ASSERT_NE(ours("av.connectCfm "), "");
    rawWrite(sig, "10030404" "0100" "07060000" "21150235");
    ASSERT_EQ(ours("av.setConfigInd "), "av.setConfigInd 1 1 1 1 1:0:0:0: 7:0:0:4:21150235");
    // The endpoint is busy with a proposal: a second one is refused.
    EXPECT_EQ(rawAsk(sig, "20030408" "0100"), "23030081");
    EXPECT_EQ(locked([] { return OI_AVDTP_SetConfigurationResponse(1, 1, 0, 0); }), OI_OK);
    EXPECT_EQ(rawNext(sig), "1203");
    EXPECT_EQ(rawAsk(sig, "1001"), "12010600");  // in use now
    EXPECT_EQ(locked([] { return OI_AVDTP_DeregisterEndpoint(1); }), OI_STATUS_STILL_CONNECTED);
    // GET_CONFIGURATION answers the configuration in force.
    EXPECT_EQ(rawAsk(sig, "300404"), "320401000706000021150235");
    // Delay reports need the profile's slot: without it they are refused.
    EXPECT_EQ(rawAsk(sig, "400d040100"), "430d19");
    // OPEN, then the peer's media channel.
    rawWrite(sig, "500604");
    ASSERT_EQ(ours("av.openInd "), "av.openInd 5 1");
    EXPECT_EQ(locked([] { return OI_AVDTP_OpenResponse(5, 1, 0); }), OI_OK);
    EXPECT_EQ(rawNext(sig), "5206");
    const unsigned media = rawOpen(895);
    ASSERT_EQ(ours("av.openCfm "), "av.openCfm 5 1 883 0");
    // Frames before START are error frames.
    rawWrite(media, "80600001000000100000000199");
    EXPECT_EQ(ours("av.media "), "av.media 1 0 0 0 0 0 1");
    rawWrite(sig, "600704");
    ASSERT_EQ(ours("av.startInd "), "av.startInd 6 1 1");
    const OI_AVDTP_STREAM_HANDLE h = 1;
    EXPECT_EQ(locked([&] { return OI_AVDTP_StartResponse(6, &h, 1, 0, 0); }), OI_OK);
    EXPECT_EQ(rawNext(sig), "6207");
    recorder.clear();
    // RTP: marker and payload type in byte 1, sequence, timestamp; one CSRC puts the payload
    // 16 bytes in; a frame too short for its CSRC list is an error frame.
    rawWrite(media, "80e0" "0102" "0a0b0c0d" "00000001" "aabbcc");
    EXPECT_EQ(ours("av.media "), "av.media 1 258 168496141 3 96 1 0");
    recorder.clear();
    rawWrite(media, "8160" "0003" "00000010" "00000001" "11111111" "dd");
    EXPECT_EQ(ours("av.media "), "av.media 1 3 16 1 96 0 0");
    recorder.clear();
    rawWrite(media, "8f60" "0004" "00000010" "00000001" "11111111");
    EXPECT_EQ(ours("av.media "), "av.media 1 0 0 0 0 0 1");
    recorder.clear();
    rawWrite(media, "8060");
    EXPECT_EQ(ours("av.media "), "av.media 1 0 0 0 0 0 1");
    // A second media channel for the stream is refused.
    std::vector<std::string> r = peer("connect 25");
    ASSERT_FALSE(r.empty());
    std::string refused = waitPeer("cfm " + std::to_string(field(r[0], 1)) + " ");
    EXPECT_NE(refused, "");
    EXPECT_NE(refused.empty() ? 0u : field(refused, 4), 0u) << refused;
    // Our media packets reach the peer whole: RTP header, payload header, payload.
    MediaPacket p;
    p.build(7, 0x01020304, 4);
    EXPECT_EQ(locked([&] { return OI_AVDTP_SendMediaPacket(h, &p.packet); }), OI_OK);
    EXPECT_EQ(rawNext(media), "80600007010203040000000101" "9c010203");
    // The media channel goes while streaming: the stream is released and reported aborted.
    recorder.clear();
    peer("disconnect " + std::to_string(media));
    const std::string aborted = ours("av.abortCfm ");
    EXPECT_EQ(aborted.empty() ? 0u : field(aborted, 2), 1u) << aborted;
    EXPECT_EQ(aborted.empty() ? 1u : field(aborted, 3), 0u) << aborted;
    EXPECT_EQ(locked([&] { return OI_AVDTP_SendMediaPacket(h, &p.packet); }), OI_STATUS_INVALID_STATE);
    EXPECT_EQ(rawAsk(sig, "7001"), "72010400");  // free again
    EXPECT_EQ(locked([] { return OI_AVDTP_DeregisterEndpoint(1); }), OI_OK);
}

// ---- Both stacks' AVDTP -------------------------------------------------------------------

TEST_F(AvdtpAirTest, SourceInitiatesEveryProcedureTowardsAnAutoRespondingSink) {
    registerOurs(0);
    peerAvdtp(1, 1, "all");
    connectOurs();
    ASSERT_EQ(locked([&] { return OI_AVDTP_Connect(&peerAddr); }), OI_STATUS_CONNECTION_EXISTS);
    ASSERT_EQ(locked([&] { return OI_AVDTP_Discover(&peerAddr, nullptr); }), OI_OK);
    EXPECT_EQ(ours("av.discoverCfm "), "av.discoverCfm 1 0 1 1:0:0:1");
    // Delay reporting travels only in GET_ALL_CAPABILITIES.
    ASSERT_EQ(locked([&] { return OI_AVDTP_GetCapabilities(&peerAddr, 1, nullptr); }), OI_OK);
    EXPECT_EQ(ours("av.getCapsCfm "), "av.getCapsCfm 2 1 0 1:0:0:0: 7:0:0:4:ffff0235");
    ASSERT_EQ(locked([&] { return OI_AVDTP_GetAllCapabilities(&peerAddr, 1, nullptr); }), OI_OK);
    EXPECT_EQ(ours("av.getAllCapsCfm "), "av.getAllCapsCfm 3 1 0 1:0:0:0: 7:0:0:4:ffff0235 8:0:0:0:");
    const OI_AVDTP_STREAM_HANDLE h = streamToPeer();
    ASSERT_EQ(h, 1);
    EXPECT_NE(waitPeer("av.startInd "), "");
    // Media: every packet arrives with its sequence number and payload.
    peer("avdtp quiet");
    MediaPacket p;
    int sent = 0;
    for (OI_UINT16 i = 0; sent < 20; ++i) {
        p.build(i, i * 640u, 595);
        OI_STATUS s = locked([&] { return OI_AVDTP_SendMediaPacket(h, &p.packet); });
        if (s == OI_OK) {
            ++sent;
        } else {
            ASSERT_EQ(s, OI_STATUS_WRITE_IN_PROGRESS);
            pumpUntil([] { return false; }, 2);
        }
    }
    std::string count;
    for (int i = 0; i < 500 && count != "media 20 bytes " + std::to_string(20 * 596); ++i) {
        std::vector<std::string> r = peer("avdtp count");
        count = r.empty() ? "" : r[0];
        pumpUntil([] { return false; }, 10);
    }
    EXPECT_EQ(count, "media 20 bytes " + std::to_string(20 * 596));
    // Suspend, reconfigure, start again, delay report from the sink, close.
    ASSERT_EQ(locked([&] { return OI_AVDTP_Suspend(&h, 1, nullptr); }), OI_OK);
    EXPECT_EQ(field(ours("av.suspendCfm "), 3), 0u);
    EXPECT_EQ(locked([&] { return OI_AVDTP_SendMediaPacket(h, &p.packet); }), OI_STATUS_INVALID_STATE);
    ASSERT_EQ(locked([&] { return OI_AVDTP_Reconfigure(h, kSbcReconfig, 1, nullptr); }), OI_OK);
    EXPECT_EQ(field(ours("av.reconfigureCfm "), 4), 0u);
    EXPECT_NE(waitPeer("av.reconfigureInd "), "");
    ASSERT_EQ(locked([&] { return OI_AVDTP_Start(&h, 1, nullptr); }), OI_OK);
    ASSERT_NE(waitOursUntil([&] { return countOurs("av.startCfm ") == 2; }), false);
    ASSERT_EQ(peer("avdtp delay 1 150"), std::vector<std::string>{"status 0"});
    EXPECT_EQ(ours("av.delayReportInd "), "av.delayReportInd 1 1 150");
    EXPECT_EQ(locked([&] { return OI_AVDTP_DeregisterEndpoint(1); }), OI_STATUS_STILL_CONNECTED);
    ASSERT_EQ(locked([&] { return OI_AVDTP_Close(h, nullptr); }), OI_OK);
    EXPECT_EQ(field(ours("av.closeCfm "), 3), 0u);
    EXPECT_NE(waitPeer("av.closeInd "), "");
    EXPECT_EQ(locked([&] { return OI_AVDTP_DeregisterEndpoint(1); }), OI_OK);
    EXPECT_EQ(locked([] { return OI_AVDTP_Deregister(); }), OI_OK);
}

TEST_F(AvdtpAirTest, SinkInitiatesTowardsOurAutoRespondingSource) {
    registerOurs(1);
    peerAvdtp(0, 1);
    ASSERT_EQ(peer("avdtp connect"), std::vector<std::string>{"status 0"});
    ASSERT_NE(waitPeer("av.connectCfm 0"), "");
    EXPECT_EQ(ours("av.connectCfm "), "av.connectCfm 0");
    ASSERT_EQ(peer("avdtp discover"), std::vector<std::string>{"status 0"});
    EXPECT_EQ(waitPeer("av.discoverCfm "), "av.discoverCfm 1 0 1 1:0:0:0");
    ASSERT_EQ(peer("avdtp setconfig 1 1"), std::vector<std::string>{"status 0 handle 1"});
    EXPECT_EQ(waitPeer("av.setConfigCfm "), "av.setConfigCfm 2 1 0 0");
    EXPECT_EQ(ours("av.setConfigInd "), "av.setConfigInd 2 1 1 1 1:0:0:0: 7:0:0:4:21150235");
    ASSERT_EQ(peer("avdtp open 1"), std::vector<std::string>{"status 0"});
    std::string open = waitPeer("av.openCfm ");
    EXPECT_EQ(open.empty() ? 1u : field(open, 4), 0u) << open;
    EXPECT_NE(ours("av.openCfm "), "");
    ASSERT_EQ(peer("avdtp start 1"), std::vector<std::string>{"status 0"});
    EXPECT_EQ(field(waitPeer("av.startCfm "), 3), 0u);
    EXPECT_EQ(ours("av.startInd "), "av.startInd 4 1 1");
    // Our source streams to the peer, which initiated.
    MediaPacket p;
    p.build(1, 0, 595);
    EXPECT_EQ(locked([&] { return OI_AVDTP_SendMediaPacket(1, &p.packet); }), OI_OK);
    EXPECT_EQ(waitPeer("av.media "), "av.media 1 1 0 596 96 0 0");
    ASSERT_EQ(peer("avdtp suspend 1"), std::vector<std::string>{"status 0"});
    EXPECT_EQ(field(waitPeer("av.suspendCfm "), 3), 0u);
    EXPECT_NE(ours("av.suspendInd "), "");
    ASSERT_EQ(peer("avdtp abort 1"), std::vector<std::string>{"status 0"});
    EXPECT_EQ(waitPeer("av.abortCfm "), "av.abortCfm 6 1 0");
    EXPECT_EQ(ours("av.abortInd "), "av.abortInd 6 1");
    EXPECT_NE(ours("av.abortCfm "), "");
    // The endpoint is free again: a new configuration is taken.
    ASSERT_EQ(peer("avdtp setconfig 1 1"), std::vector<std::string>{"status 0 handle 1"});
    EXPECT_EQ(waitPeer("av.setConfigCfm "), "av.setConfigCfm 7 1 0 0");
}

TEST_F(AvdtpAirTest, LosingTheLinkMidStreamEndsTheStreamThenTheSignallingChannel) {
    registerOurs(0);
    peerAvdtp(1, 1);
    connectOurs();
    const OI_AVDTP_STREAM_HANDLE h = streamToPeer();
    ASSERT_EQ(h, 1);
    recorder.clear();
    peer("drop");
    ASSERT_TRUE(waitOurs("av.disconnectInd ", 10000));
    std::vector<std::string> seen;
    for (const std::string& l : recorder.events.snapshot())
        if (l.rfind("av.", 0) == 0) seen.push_back(l.substr(0, l.find(' ')));
    EXPECT_EQ(seen, (std::vector<std::string>{"av.abortCfm", "av.disconnectInd"}))
        << ::testing::PrintToString(recorder.events.snapshot());
    MediaPacket p;
    p.build(1, 0, 10);
    EXPECT_EQ(locked([&] { return OI_AVDTP_SendMediaPacket(h, &p.packet); }), OI_STATUS_INVALID_STATE);
    EXPECT_EQ(locked([&] { return OI_AVDTP_Discover(&peerAddr, nullptr); }), OI_STATUS_NOT_FOUND);
    EXPECT_EQ(locked([] { return OI_AVDTP_DeregisterEndpoint(1); }), OI_OK);
}

// ---- The audio source record --------------------------------------------------------------

TEST_F(AvdtpAirTest, TheSourceRecordAndItsClassBit) {
    ASSERT_EQ(locked([] { return OI_SDPServer_Init(nullptr); }), OI_OK);
    const OI_DATAELEM name = OI_ELEMENT_TEXT("Audio Source", 12);
    const OI_SDP_ATTRIBUTE extra[1] = {{0x0100, name}};
    for (OI_UINT16 features : {0x0001, 0x0000}) {
        SCOPED_TRACE(features);
        ASSERT_EQ(locked([&] { return OI_A2DP_RegisterSource(features, extra, 1); }), OI_OK);
        EXPECT_EQ(locked([&] { return OI_A2DP_RegisterSource(features, extra, 1); }), OI_STATUS_ALREADY_REGISTERED);
        OI_StackLock();
        const OI_UINT32 handle = OI_A2DP_SourceRecordHandle();
        auto encoded = [&](OI_UINT16 id) -> std::string {
            const OI_DATAELEM ids[1] = {OI_ELEMENT_UINT16(id)};
            OI_UINT32 position = 0;
            const OI_SDP_ATTRIBUTE* a = nullptr;
            if (AttributeSearch(handle, ids, 1, &position, &a) != OI_OK || !a) return "none";
            OI_BYTE bytes[64];
            OI_BYTE_STREAM out;
            OI_ByteStream_InitWrite(&out, bytes, sizeof(bytes));
            if (!OI_DataElement_Marshal(&out, &a->value)) return "too long";
            return l2captest::hex(bytes, OI_DataElement_MarshalledSize(&a->value));
        };
        EXPECT_NE(handle, 0u);
        EXPECT_EQ(encoded(0x0001), "350319110a");
        EXPECT_EQ(encoded(0x0004), "3510" "3506190100090019" "3506190019090103");
        EXPECT_EQ(encoded(0x0009), "3508" "3506" "19110d" "090103");
        EXPECT_EQ(encoded(0x0311), features ? "090001" : "none");
        EXPECT_EQ(encoded(0x0100), "250c417564696f20536f75726365");
        // The class bit holds one reference while registered, none after.
        EXPECT_EQ(OI_DEVMGR_RemoveServiceClass(OI_A2DP_SOURCE_SERVICE_CLASS_BIT), OI_OK);
        EXPECT_EQ(OI_DEVMGR_AddServiceClass(OI_A2DP_SOURCE_SERVICE_CLASS_BIT), OI_OK);
        EXPECT_EQ(OI_A2DP_DeregisterSource(), OI_OK);
        EXPECT_NE(OI_DEVMGR_RemoveServiceClass(OI_A2DP_SOURCE_SERVICE_CLASS_BIT), OI_OK);
        EXPECT_EQ(OI_A2DP_SourceRecordHandle(), 0u);
        EXPECT_EQ(OI_SDPDB_RemoveServiceRecord(handle), 802);  // the record went with it
        OI_StackUnlock();
    }
    OI_StackLock();
    EXPECT_EQ(OI_A2DP_DeregisterSource(), OI_STATUS_NOT_INITIALIZED);
    OI_SDPServer_Terminate();
    OI_StackUnlock();
}

}  // namespace
