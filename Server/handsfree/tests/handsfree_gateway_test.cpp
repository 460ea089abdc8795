// The hands-free gateway against a second whole stack on the same air that plays the
// hands-free unit over RFCOMM: the service-level connection from either side, its tracking and
// untracking, the per-device attempt limit, codec negotiation, and the answer to what the
// gateway does not handle yet.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Server/audio/AudioRingBuffer.h"
#include "Server/core/DaemonCore.h"
#include "Server/core/WorkQueue.h"
#include "Server/handsfree/HandsfreeAGProfile.h"
#include "Server/handsfree/HandsfreeAccessories.h"
#include "Server/handsfree/HandsfreeAudioContext.h"
#include "Server/handsfree/HandsfreeService.h"
#include "Server/handsfree/TelephonyManager.h"
#include "Server/handsfree/tests/SignpostWatch.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "Server/managers/Restart.h"
#include "Server/managers/ServiceManager.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/tests/LogCapture.h"
#include "Server/platform/vsc/vsc.h"
#include "platform/audio/BluetoothAudioPlugin.h"
#include "stack/hci/hci_connection.h"
#include "stack/profiles/hfp_ag.h"
#include "stack/profiles/rfcomm.h"
#include "stack/profiles/sdp_dataelem.h"
#include "stack/profiles/sdp_db.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/hf_unit.h"
#include "testing/stack/sco_peer.h"
#include "testing/stack/service_stack.h"
#include "testing/stack/two_stack_fixture.h"

namespace hfgatewaytest {

constexpr OI_UINT8 kUnitChannel = 8;

// The peer runs the unit; its lines go to the peer's recorder.
void peerSetUp() {
    OI_RFCOMM_RegisterDefaultConfig();
    hfunit::reset();
    hfunit::setEventSink([](const std::string& line) { l2captest::recorder.events.push_back(line); });
}
const l2captest::PeerVerbs kUnitVerbs = {peerSetUp, hfunit::servePeerVerb};
const bool kUnitRegistered = l2captest::addPeerVerbs(&kUnitVerbs);

// A controller that may carry wide-band speech.
class VoiceChipset : public Chipset {
  public:
    bool wideband = false;
    bool reservedVoice = false;
    int routeResult = 0;  // what the controller answers a SCO route with
    bool supportsWidebandSpeech() override { return wideband; }
    int setScoRoute(int, const BD_ADDR&) override { return routeResult; }
    bool hasReservedVoiceBuffer() override { return reservedVoice; }
};

// A hands-free unit record: L2CAP, then RFCOMM on `channel`.
void giveUnitRecord(Device* device, OI_UINT8 channel) {
    static OI_DATAELEM l2cap[1], rfcomm[2], protocols[2];
    l2cap[0] = OI_ELEMENT_UUID16(0x0100);
    rfcomm[0] = OI_ELEMENT_UUID16(0x0003);
    rfcomm[1] = OI_ELEMENT_UINT8(channel);
    protocols[0] = OI_ELEMENT_SEQ(l2cap, 1);
    protocols[1] = OI_ELEMENT_SEQ(rfcomm, 2);
    device->setSdpAttributes(OI_ELEMENT_UUID16(0x111E), {{0x0004, OI_ELEMENT_SEQ(protocols, 2)}});
}

class HandsfreeGatewayTest : public service_test::ServiceStackFixture {
  protected:
    void SetUp() override {
        service_test::ServiceStackFixture::SetUp();
        if (HasFatalFailure()) return;
        OI_StackLock();
        OI_RFCOMM_RegisterDefaultConfig();
        OI_HandsfreeAG_RegisterDefaultConfig();
        if (!OI_SDPDB_IsInitialized()) OI_SDPDB_Init();
        OI_StackUnlock();
        Chipset::install(&chip);
        // Pairing is not what these tests are about: every device is paired.
        DevicePeers peers;
        peers.isPaired = [](Device*) { return true; };
        setDevicePeers(peers);
        // This device class's service set lacks hands-free; the run turns it on the same way.
        DebugSettings::instance()->setBool("ServiceSettings", "handsfree", true);
        ASSERT_TRUE(addService(HandsfreeService::instance()));
        ASSERT_NE(peerDevice(HandsfreeService::kServiceMask), nullptr);
        giveUnitRecord(device, kUnitChannel);
        startGateway();
        ASSERT_EQ(peer("hfu listen 8"), std::vector<std::string>{"status 0"});
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "--- our log:\n" << log.text();
        if (services && profile()->trackedCount() > 0) {
            peer("hfu disconnect");
            runUntil([&] { return profile()->trackedCount() == 0; });
        }
        service_test::ServiceStackFixture::TearDown();
        Chipset::install(nullptr);
    }
    static HandsfreeAGProfile* profile() { return HandsfreeAGProfile::instance(); }
    void startGateway() {
        startServices();
        ASSERT_TRUE(runUntil([] { return profile()->state() == kProfileStarted; }));
    }
    void stopGateway() {
        stopServices();
        runUntil([] { return profile()->state() == kProfileStopped; });
        settle();
    }
    std::string peerSaw(const std::string& prefix) { return waitPeer(prefix, 10000); }
    bool serviceConnected() { return (services->getConnectedServices(device) & HandsfreeService::kServiceMask) != 0; }
    // Our side opens the link; the unit runs the set-up to its end.
    void connectFromHere() {
        ASSERT_EQ(services->connectServices(device, HandsfreeService::kServiceMask), 0);
        ASSERT_NE(peerSaw("hf slc"), "");
        ASSERT_TRUE(runUntil([&] { return profile()->trackedCount() == 1 && serviceConnected(); }));
    }
    void disconnectFromHere() {
        ASSERT_EQ(services->disconnectServices(device, HandsfreeService::kServiceMask), 0);
        ASSERT_NE(peerSaw("hf disconnected"), "");
        ASSERT_TRUE(runUntil([&] { return profile()->trackedCount() == 0 && !serviceConnected(); }));
    }
    // Takes the ACL down and waits until it is gone, so that the next connection starts on a
    // new link: an idle link's own release could otherwise meet the next set-up half way.
    void dropLink() {
        services->disconnectPhysicalLink(device);
        ASSERT_TRUE(runUntil([&] {
            OI_StackLock();
            const bool up = OI_HCI_AclConnectionFromAddr(&peerAddr) != nullptr;
            OI_StackUnlock();
            return !up;
        }));
    }
    // The link's flags, read under the profile's lock.
    HandsfreeDeviceState link() {
        MutexGuard g(profile()->lock());
        HandsfreeDeviceState* s = profile()->getDeviceStateForDevice(device);
        return s ? *s : HandsfreeDeviceState(nullptr, 0, BD_ADDR{});
    }

    VoiceChipset chip;
    tethrad_test::LogCapture log{root};
};

// This side connects: the unit hears the gateway's features (no in-band ring, no voice
// recognition, no enhanced call control without a three-way capable provider), reads the
// indicators and the hold modes; the link is tracked with the unit's features. A disconnection
// untracks it.
TEST_F(HandsfreeGatewayTest, AnSlcFromHereIsTrackedAndItsDisconnectionUntracksIt) {
    connectFromHere();
    EXPECT_EQ(peerLog.size() > 0, true);
    EXPECT_NE(std::find(peerLog.begin(), peerLog.end(), "hf brsf 0x763"), peerLog.end());
    const std::string cind = [&] {
        for (const std::string& l : peerLog)
            if (l.rfind("hf cind ", 0) == 0) return l;
        return std::string();
    }();
    EXPECT_NE(cind.find("service="), std::string::npos) << cind;
    EXPECT_NE(cind.find("battchg="), std::string::npos) << cind;
    EXPECT_NE(std::find(peerLog.begin(), peerLog.end(), "hf chld (0,1,2,3)"), peerLog.end());

    const uint16_t handle = profile()->getHandleForDevice(device);
    ASSERT_NE(handle, 0);
    EXPECT_EQ(profile()->getDeviceForHandle(handle), device);
    EXPECT_EQ(profile()->getHandleForAddress(peerAddr), handle);
    EXPECT_EQ(profile()->getAudioDeviceUID(handle), bdAddrToString(peerAddr) + "-tsco");
    const HandsfreeDeviceState s = link();
    EXPECT_TRUE(s.connected);
    EXPECT_TRUE(s.remoteVolumeControl);
    EXPECT_TRUE(s.threeWayCalling);
    EXPECT_TRUE(s.enhancedCallStatus);
    EXPECT_FALSE(s.voiceRecognition);
    EXPECT_TRUE(log.contains("Received SLC connection complete event for device"));

    disconnectFromHere();
    EXPECT_EQ(profile()->getHandleForDevice(device), 0);
    EXPECT_EQ(profile()->getAudioDeviceUID(handle), "null");
    EXPECT_EQ(profile()->getDeviceStateForHandle(handle), nullptr);
}

// The unit connects to the gateway's channel: the incoming request is accepted, the set-up
// completes and is tracked; the unit's own disconnection untracks it.
TEST_F(HandsfreeGatewayTest, AnSlcFromTheUnitIsAcceptedAndTracked) {
    ASSERT_EQ(peer("hfu connect 8"), std::vector<std::string>{"status 0"});
    ASSERT_NE(peerSaw("hf slc"), "");
    ASSERT_TRUE(runUntil([&] { return profile()->trackedCount() == 1 && serviceConnected(); }));
    EXPECT_TRUE(log.contains("Received incoming handsfree connection request for device"));
    EXPECT_TRUE(log.contains("accepting request"));

    ASSERT_EQ(peer("hfu disconnect"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(runUntil([&] { return profile()->trackedCount() == 0 && !serviceConnected(); }));
}

// A command the gateway has no handler for yet is refused as not supported: ERROR, or
// +CME ERROR: 4 once the unit enabled extended errors; the link stays up.
TEST_F(HandsfreeGatewayTest, CommandsWithoutAHandlerAreRefusedAsUnsupported) {
    connectFromHere();
    ASSERT_EQ(peer("hfu send AT+BTRH?"), std::vector<std::string>{"status 0"});
    EXPECT_NE(peerSaw("hf line ERROR"), "");
    ASSERT_EQ(peer("hfu send AT+CMEE=1"), std::vector<std::string>{"status 0"});
    EXPECT_NE(peerSaw("hf line OK"), "");
    ASSERT_EQ(peer("hfu send AT+BTRH?"), std::vector<std::string>{"status 0"});
    EXPECT_NE(peerSaw("hf line +CME ERROR: 4"), "");
    EXPECT_EQ(profile()->trackedCount(), 1u);
}

// Each command the unit sends is marked as the gateway takes it, before its answer goes out.
TEST_F(HandsfreeGatewayTest, EachCommandFromTheUnitIsMarked) {
    connectFromHere();
    SignpostWatch marks(SignpostEvent::HandsfreeCommand);
    for (int i = 1; i <= 2; ++i) {
        ASSERT_EQ(peer("hfu send AT+BTRH?"), std::vector<std::string>{"status 0"});
        ASSERT_NE(peerSaw("hf line ERROR"), "");
        EXPECT_EQ(marks.points().size(), static_cast<size_t>(i));
    }
}

// Each device has three attempts per connect; another device's attempts do not use them up,
// and a new connect gives them back. (These devices have no RFCOMM channel, so an attempt
// that is made ends at once with 1.)
TEST_F(HandsfreeGatewayTest, ConnectionAttemptsAreLimitedPerDevice) {
    Device* a = manager->getDevice(BD_ADDR{{1, 2, 3, 4, 5, 6}}, true);
    Device* b = manager->getDevice(BD_ADDR{{1, 2, 3, 4, 5, 7}}, true);
    StackLockGuard lock;
    EXPECT_EQ(profile()->connect(a), HandsfreeAGProfile::kNoChannel);
    EXPECT_TRUE(log.contains("Could not find valid RFCOMM channel in SDP record of device"));
    EXPECT_EQ(profile()->connectAttempt(a), HandsfreeAGProfile::kNoChannel);
    EXPECT_EQ(profile()->connectAttempt(a), HandsfreeAGProfile::kNoChannel);
    EXPECT_EQ(profile()->connectAttempt(a), HandsfreeAGProfile::kAttemptFailed);
    EXPECT_TRUE(log.contains("as it would exceed the maximum number of retries (3)"));
    EXPECT_EQ(profile()->attemptsFor(a->address()), 3);
    EXPECT_EQ(profile()->connect(b), HandsfreeAGProfile::kNoChannel) << "b has attempts of its own";
    EXPECT_EQ(profile()->connect(a), HandsfreeAGProfile::kNoChannel) << "connect starts the count again";
    EXPECT_EQ(profile()->attemptsFor(a->address()), 1);
    EXPECT_FALSE(profile()->isDeviceSupported(a));
    EXPECT_TRUE(profile()->isDeviceSupported(device));
}

// A unit that never starts the set-up times the SLC out; the request the service still works on
// is tried again at once with the device's next attempt, and the request ends with a failure
// within the device's attempts rather than waiting. The retry may meet the RFCOMM session that
// the time-out is closing and fail at once, or find it gone and open a new link that times out
// in turn; the RFCOMM session's own timer may also end the channel in the same jump of time,
// and then the request fails without a retry.
TEST_F(HandsfreeGatewayTest, AnSlcThatTimesOutIsRetriedAndTheRequestEnds) {
    ASSERT_EQ(peer("hfu silent on"), std::vector<std::string>{"status 0"});
    autoTick = false;
    ASSERT_EQ(services->connectServices(device, HandsfreeService::kServiceMask), 0);
    ASSERT_NE(peerSaw("hf connected"), "");
    EXPECT_EQ(profile()->attemptsFor(peerAddr), 1);
    const auto answered = [&] {
        for (const std::string& e : events.services())
            if (e.rfind("11:1:", 0) == 0 && e != "11:1:0") return true;
        return false;
    };
    // A link is up, its SLC timer running, once our side logged it: both happen under one hold of
    // the stack lock.
    const auto linksUp = [&] {
        StackLockGuard stack;
        return log.count("State Change: OUTGOING -> CONNECTED");
    };
    const auto retries = [&] { return log.count("timed out - trying connection again"); };
    // Each link that came up is moved past the gateway's 60 s SLC timer, once; a device has no
    // more attempts than that.
    size_t timeouts = 0;
    while (!answered() && timeouts < HandsfreeAGProfile::kMaxAttempts) {
        ASSERT_TRUE(runUntil([&] { return answered() || linksUp() > timeouts; }));
        if (answered()) break;
        advance(61000);
        ++timeouts;
        ASSERT_TRUE(runUntil([&] { return answered() || retries() == timeouts; }));
    }
    autoTick = true;
    EXPECT_TRUE(runUntil(answered)) << "the request is answered";
    EXPECT_GE(timeouts, 1u);
    // Each retry took one more attempt, up to the limit: a third time-out finds none left.
    EXPECT_EQ(profile()->attemptsFor(peerAddr),
              std::min<size_t>(1 + retries(), HandsfreeAGProfile::kMaxAttempts));
    if (retries() == HandsfreeAGProfile::kMaxAttempts) {
        EXPECT_TRUE(log.contains("as it would exceed the maximum number of retries (3)"));
    }
    EXPECT_EQ(profile()->trackedCount(), 0u);
    EXPECT_FALSE(serviceConnected());
}

// mSBC is offered only on a controller with wide-band speech, and a link gets the WBS flag only
// where both sides listed it.
TEST_F(HandsfreeGatewayTest, WidebandSpeechNeedsTheControllerAndBothSides) {
    EXPECT_EQ(profile()->codecMask(), OI_HFAG_CODEC_CVSD);
    connectFromHere();
    EXPECT_FALSE(link().wbs) << "a unit listing mSBC on a controller without it";
    EXPECT_FALSE(log.contains("Local and remote device supports WBS"));
    disconnectFromHere();
    dropLink();

    stopGateway();
    chip.wideband = true;
    startGateway();
    EXPECT_EQ(profile()->codecMask(), OI_HFAG_CODEC_CVSD | OI_HFAG_CODEC_MSBC);
    struct Case {
        const char* codecs;
        bool wbs;
    };
    for (const Case& c : {Case{"1,2", true}, Case{"1", false}}) {
        SCOPED_TRACE(c.codecs);
        ASSERT_EQ(peer(std::string("hfu connect 8 0xB7 ") + c.codecs), std::vector<std::string>{"status 0"});
        ASSERT_NE(peerSaw("hf slc"), "");
        ASSERT_TRUE(runUntil([&] { return profile()->trackedCount() == 1; }));
        EXPECT_EQ(link().wbs, c.wbs);
        ASSERT_EQ(peer("hfu disconnect"), std::vector<std::string>{"status 0"});
        ASSERT_NE(peerSaw("hf disconnected"), "");
        ASSERT_TRUE(runUntil([&] { return profile()->trackedCount() == 0 && !serviceConnected(); }));
        dropLink();
    }
    EXPECT_TRUE(log.contains("Local and remote device supports WBS"));
}

// ---- call indicators ---------------------------------------------------------------------------

BT::CallInfo callOf(uint8_t id, uint32_t state, bool outgoing = false) {
    UUID::Bytes b{};
    b[15] = id;
    BT::CallInfo c(id ? UUID(b) : UUID());
    c.index = id;
    c.state = state;
    c.outgoing = outgoing;
    c.number = PhoneNumber("5551234");
    return c;
}

// The call-status engine on a list, as telephony would report it.
void runCalls(std::initializer_list<BT::CallInfo> list) {
    CallList l;
    for (const auto& c : list) l.add(c);
    telephonyQueue().sync([&] { HandsfreeAGProfile::instance()->updateCallStatus(l); });
}

class HandsfreeCallIndicatorTest : public HandsfreeGatewayTest {
  protected:
    void SetUp() override {
        HandsfreeGatewayTest::SetUp();
        if (HasFatalFailure()) return;
        // The engine's state lives as long as the gateway: start every test with no call.
        calls({});
        ASSERT_TRUE(runUntil([] { return !profile()->engineHeldBack(); }));
    }
    void TearDown() override {
        calls({});
        runUntil([] { return !profile()->engineHeldBack(); });
        HandsfreeGatewayTest::TearDown();
    }
    void calls(std::initializer_list<BT::CallInfo> list) { runCalls(list); }
    // The next `n` indicator lines the unit hears (fewer when they do not come).
    std::vector<std::string> heardAtLeast(size_t n) {
        std::vector<std::string> out;
        while (out.size() < n) {
            const std::string line = peerSaw("hf ciev ");
            if (line.empty()) break;
            out.push_back(line.substr(8));
        }
        return out;
    }
    // The indicator lines that come in a short while.
    std::vector<std::string> heard() {
        std::vector<std::string> out;
        for (std::string line; !(line = waitPeer("hf ciev ", 1000)).empty();) out.push_back(line.substr(8));
        return out;
    }
    void agCallState(bool call, int setup, int held) {
        OI_BOOL c = FALSE;
        OI_UINT8 s = 0, h = 0;
        StackLockGuard lock;
        ASSERT_EQ(OI_HandsfreeAG_GetCallState(&c, &s, &h), OI_OK);
        EXPECT_EQ(c != FALSE, call);
        EXPECT_EQ(s, setup);
        EXPECT_EQ(h, held);
    }
    void connectUnit(const char* features) {
        ASSERT_EQ(peer(std::string("hfu connect 8 ") + features + " 1"), std::vector<std::string>{"status 0"});
        ASSERT_NE(peerSaw("hf slc"), "");
        ASSERT_TRUE(runUntil([&] { return profile()->trackedCount() == 1; }));
    }
};

using V = std::vector<std::string>;

// A call comes in, is answered and hung up: callsetup 1; call 1 and callsetup 0; call 0.
TEST_F(HandsfreeCallIndicatorTest, AnIncomingCallAnsweredAndEnded) {
    connectFromHere();
    calls({callOf(1, BT::kCallStateIncoming)});
    EXPECT_EQ(heardAtLeast(1), V{"callsetup 1"});
    agCallState(false, 1, 0);
    calls({callOf(1, BT::kCallStateActive)});
    EXPECT_EQ(heardAtLeast(2), (V{"call 1", "callsetup 0"}));
    agCallState(true, 0, 0);
    calls({});
    EXPECT_EQ(heardAtLeast(1), V{"call 0"});
    agCallState(false, 0, 0);
    EXPECT_EQ(profile()->callState().getCallList().size(), 0u);
}

// A second call rings while one is active: a three-way unit hears it, and no "call" change.
TEST_F(HandsfreeCallIndicatorTest, AWaitingCallBesideAnActiveOne) {
    connectFromHere();
    calls({callOf(1, BT::kCallStateActive)});
    EXPECT_EQ(heardAtLeast(1), V{"call 1"});
    calls({callOf(1, BT::kCallStateActive), callOf(2, BT::kCallStateIncoming)});
    EXPECT_EQ(heardAtLeast(1), V{"callsetup 1"});
    calls({callOf(1, BT::kCallStateHeld), callOf(2, BT::kCallStateActive)});
    EXPECT_EQ(heardAtLeast(2), (V{"callsetup 0", "callheld 1"}));
    calls({callOf(1, BT::kCallStateHeld)});
    EXPECT_EQ(heardAtLeast(1), V{"callheld 2"});
    agCallState(true, 0, 2);
}

// A unit without three-way calling hears a dialing call only when it is the only call.
TEST_F(HandsfreeCallIndicatorTest, DialingOnAUnitWithoutThreeWayCalling) {
    connectUnit("0xB5");
    EXPECT_FALSE(link().threeWayCalling);
    calls({callOf(1, BT::kCallStateDialing, true)});
    EXPECT_EQ(heardAtLeast(1), V{"callsetup 2"});
    calls({callOf(1, BT::kCallStateAlerting, true)});
    EXPECT_EQ(heardAtLeast(1), V{"callsetup 3"});
    calls({callOf(1, BT::kCallStateActive, true)});
    EXPECT_EQ(heardAtLeast(2), (V{"call 1", "callsetup 0"}));
    calls({callOf(1, BT::kCallStateHeld, true), callOf(2, BT::kCallStateDialing, true)});
    EXPECT_EQ(heard(), V{}) << "a dialing call next to a held one is not forced on such a unit";
    agCallState(true, 2, 1);
}

// The virtual call: callsetup 2, call 1, then callsetup 0; its end clears "call" and, after
// the pause, leaves the setup at none. Lists that arrive during the pause wait for it.
TEST_F(HandsfreeCallIndicatorTest, TheVirtualCallStartsAndEnds) {
    connectFromHere();
    calls({callOf(0, BT::kCallStateVirtual, true)});
    EXPECT_EQ(heardAtLeast(3), (V{"callsetup 2", "call 1", "callsetup 0"}));
    agCallState(true, 0, 0);
    EXPECT_TRUE(profile()->callState().virtualCallActive);

    calls({});
    EXPECT_TRUE(profile()->engineHeldBack());
    calls({callOf(1, BT::kCallStateIncoming)});
    EXPECT_EQ(heardAtLeast(2), (V{"call 0", "callsetup 1"}));
    EXPECT_FALSE(profile()->engineHeldBack());
    EXPECT_FALSE(profile()->callState().virtualCallActive);
    EXPECT_FALSE(profile()->callState().virtualCallEnding);
}

// The virtual call giving way to a ringing call: hang-ups are ignored for a moment, and the
// ringing call's indicators follow the longer pause.
TEST_F(HandsfreeCallIndicatorTest, TheVirtualCallEndingWhileACallRings) {
    const int saved = HandsfreeAGProfile::vvmSleepMicros;
    HandsfreeAGProfile::vvmSleepMicros = 200000;
    connectFromHere();
    calls({callOf(0, BT::kCallStateVirtual, true)});
    EXPECT_EQ(heardAtLeast(3).size(), 3u);
    calls({callOf(1, BT::kCallStateIncoming)});
    EXPECT_TRUE(profile()->callState().ignoreHangUp);
    EXPECT_TRUE(profile()->engineHeldBack());
    EXPECT_EQ(heardAtLeast(2), (V{"call 0", "callsetup 1"}));
    EXPECT_TRUE(runUntil([] { return !profile()->callState().ignoreHangUp; }));
    HandsfreeAGProfile::vvmSleepMicros = saved;
}

// ---- the unit's commands -----------------------------------------------------------------------

// Each command with the answer the unit gets, before and after it enabled extended errors.
TEST_F(HandsfreeCallIndicatorTest, EveryCommandGetsItsAnswer) {
    connectFromHere();
    struct Case {
        const char* command;
        const char* plain;
        const char* extended;
    };
    const Case cases[] = {
        {"AT+BTRH?", "ERROR", "+CME ERROR: 4"},
        {"AT+BTRH=1", "ERROR", "+CME ERROR: 4"},
        {"AT+CHUP", "ERROR", "+CME ERROR: 0"},
        {"ATA", "ERROR", "+CME ERROR: 0"},
        {"AT+CHLD=0", "ERROR", "+CME ERROR: 0"},
        {"AT+CHLD=1", "ERROR", "+CME ERROR: 0"},
        {"AT+CHLD=2", "ERROR", "+CME ERROR: 0"},
        {"AT+CHLD=3", "ERROR", "+CME ERROR: 0"},
        {"AT+CHLD=4", "ERROR", "+CME ERROR: 4"},
        {"AT+CLCC", "OK", "OK"},
        {"AT+VGS=15", "OK", "OK"},
        {"AT+VGM=7", "OK", "OK"},
        {"AT+CCWA=1", "OK", "OK"},
        {"AT+NREC=0", "OK", "OK"},
    };
    for (bool extended : {false, true}) {
        if (extended) {
            ASSERT_EQ(peer("hfu send AT+CMEE=1"), std::vector<std::string>{"status 0"});
            ASSERT_NE(peerSaw("hf line OK"), "");
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.command) + (extended ? " with +CMEE" : ""));
            ASSERT_EQ(peer(std::string("hfu send ") + c.command), std::vector<std::string>{"status 0"});
            EXPECT_EQ(peerSaw("hf line "), std::string("hf line ") + (extended ? c.extended : c.plain));
        }
    }
    const HandsfreeDeviceState s = link();
    EXPECT_EQ(s.speakerGain, 16) << "+VGS 15 is the top of the 1-16 range";
    {
        MutexGuard g(profile()->lock());
        HandsfreeDeviceState* st = profile()->getDeviceStateForDevice(device);
        ASSERT_TRUE(st && st->audioContext);
        HFPAudioDeviceInterface* audio = st->audioContext->deviceFor(st->handle);
        ASSERT_NE(audio, nullptr);
        float volume = 0;
        ASSERT_TRUE(audio->getVolumeScalar(volume));
        EXPECT_FLOAT_EQ(volume, 1.0f) << "the audio device hears the top gain as full volume";
        bool ecnr = false;
        ASSERT_TRUE(audio->getECNRIsEnabled(ecnr));
        EXPECT_TRUE(ecnr) << "the EC/NR-disabled flag goes as \"ECNRIsEnabled\"";
    }
    EXPECT_EQ(s.microphoneGain, 7);
    EXPECT_TRUE(s.callWaitingEnabled);
    EXPECT_TRUE(s.ecnrDisabled);
    EXPECT_EQ(profile()->trackedCount(), 1u);
}

// RING with the caller's number goes out at once and every 3 s while the call rings (the
// number as its display text: no pause, brackets, hyphens or spaces); answering ends the chain.
TEST_F(HandsfreeCallIndicatorTest, RingRepeatsWithTheCallerUntilTheCallIsAnswered) {
    connectFromHere();
    ASSERT_EQ(peer("hfu send AT+CLIP=1"), V{"status 0"});
    ASSERT_NE(peerSaw("hf line OK"), "");
    BT::CallInfo call = callOf(1, BT::kCallStateIncoming);
    call.number = PhoneNumber("+1 (408) 555-0123,,42");
    call.name = "Ann";
    runCalls({call});
    EXPECT_EQ(peerSaw("hf line RING"), "hf line RING");
    EXPECT_EQ(peerSaw("hf line +CLIP"), "hf line +CLIP: \"+14085550123\",145,,,\"Ann\"");
    const auto first = std::chrono::steady_clock::now();
    EXPECT_EQ(waitPeer("hf line RING", 6000), "hf line RING");
    EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(2500));
    EXPECT_EQ(profile()->callState().getRingCount(), 2);
    // A second evaluation of the same ringing call starts no second chain.
    runCalls({call});
    EXPECT_EQ(waitPeer("hf line RING", 6000), "hf line RING");
    EXPECT_EQ(waitPeer("hf line RING", 1500), "") << "one chain: no RING between the passes";
    BT::CallInfo active = call;
    active.state = BT::kCallStateActive;
    runCalls({active});
    EXPECT_EQ(heardAtLeast(2), (V{"call 1", "callsetup 0"}));
    EXPECT_EQ(waitPeer("hf line RING", 4000), "");
    EXPECT_FALSE(log.contains("+14085550123")) << "the caller's number is private";
}

// The caller's name goes out in the link's character set; a long UCS2 name is cut to whole
// characters within the AG layer's 128, not dropped.
TEST_F(HandsfreeCallIndicatorTest, RingNamesInTheUnitsCharacterSet) {
    connectFromHere();
    for (const char* command : {"AT+CLIP=1", "AT+CSCS=\"UCS2\""}) {
        ASSERT_EQ(peer(std::string("hfu send ") + command), V{"status 0"});
        ASSERT_NE(peerSaw("hf line OK"), "") << command;
    }
    BT::CallInfo call = callOf(1, BT::kCallStateIncoming);
    call.number = PhoneNumber("+14085550123");
    call.name = "Anna";
    runCalls({call});
    EXPECT_EQ(peerSaw("hf line +CLIP"), "hf line +CLIP: \"+14085550123\",145,,,\"0041006E006E0061\"");
    runCalls({});
    EXPECT_EQ(heardAtLeast(1), V{"callsetup 0"});
    call.name = std::string(40, 'B');
    runCalls({call});
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "0042";
    EXPECT_EQ(peerSaw("hf line +CLIP"), "hf line +CLIP: \"+14085550123\",145,,,\"" + hex + "\"");
    runCalls({});
}

// A waiting call gives +CCWA to a unit that does three-way calling, but not to one that neither
// does nor asked for it with AT+CCWA=1.
TEST_F(HandsfreeCallIndicatorTest, CallWaitingGoesOnlyToUnitsThatTakeIt) {
    for (const char* features : {"0xB7", "0xB5"}) {
        SCOPED_TRACE(features);
        connectUnit(features);
        calls({callOf(1, BT::kCallStateActive)});
        EXPECT_EQ(heardAtLeast(1), V{"call 1"});
        calls({callOf(1, BT::kCallStateActive), callOf(2, BT::kCallStateWaiting)});
        if (std::string(features) == "0xB7") {
            EXPECT_EQ(peerSaw("hf line +CCWA"), "hf line +CCWA: \"5551234\",129,1,\"\"");
        } else {
            EXPECT_EQ(waitPeer("hf line +CCWA", 1500), "");
        }
        calls({});
        EXPECT_NE(peerSaw("hf ciev call 0"), "");
        peer("hfu disconnect");
        ASSERT_TRUE(runUntil([&] { return profile()->trackedCount() == 0; }));
        dropLink();
    }
}

// AT+CLCC lists each call with its direction and state (the virtual call as an active outgoing
// one), skips a call of no known state and answers OK; nothing but OK while a virtual call ends.
TEST_F(HandsfreeCallIndicatorTest, ListCurrentCallsGivesEachCallItsState) {
    connectFromHere();
    BT::CallInfo odd = callOf(3, 9);
    runCalls({callOf(1, BT::kCallStateActive), callOf(2, BT::kCallStateHeld, true), odd});
    ASSERT_EQ(peer("hfu send AT+CLCC"), V{"status 0"});
    EXPECT_EQ(peerSaw("hf line +CLCC"), "hf line +CLCC: 1,1,0,0,0,\"5551234\",129");
    EXPECT_EQ(peerSaw("hf line +CLCC"), "hf line +CLCC: 2,0,1,0,0,\"5551234\",129");
    EXPECT_EQ(peerSaw("hf line "), "hf line OK");
    EXPECT_EQ(profile()->callState().getSentCalls().size(), 2u);
    // The hold forms act only on calls in the state they name: a dialing call refuses a swap.
    calls({callOf(1, BT::kCallStateHeld), callOf(2, BT::kCallStateDialing, true)});
    ASSERT_EQ(peer("hfu send AT+CMEE=1"), V{"status 0"});
    ASSERT_NE(peerSaw("hf line OK"), "");
    ASSERT_EQ(peer("hfu send AT+CHLD=2"), V{"status 0"});
    EXPECT_EQ(peerSaw("hf line "), "hf line +CME ERROR: 3");
    calls({});
    calls({callOf(0, BT::kCallStateVirtual, true)});
    ASSERT_EQ(peer("hfu send AT+CLCC"), V{"status 0"});
    EXPECT_EQ(peerSaw("hf line +CLCC"), "hf line +CLCC: 0,0,0,0,0,\"5551234\",129");
}

// Which call AT+CHUP and the hold forms act on, by the calls there are: the branch each takes
// shows in the log (this gateway has no call service, so the action itself answers 0), and the
// forms that need three-way calls or name no action answer 4 without acting.
TEST_F(HandsfreeCallIndicatorTest, HangUpAndHoldFormsPickTheirCallsByState) {
    connectFromHere();
    const uint16_t handle = link().handle;
    struct HangUp {
        std::vector<BT::CallInfo> calls;
        const char* logged;
    };
    const HangUp hangUps[] = {
        {{callOf(1, BT::kCallStateIncoming)}, "Found incoming call to reject"},
        {{callOf(1, BT::kCallStateActive), callOf(2, BT::kCallStateWaiting)},
         "We have both an incoming and active call, hanging up the active call."},
        {{callOf(1, BT::kCallStateDialing, true)}, "Found active call to hang up"},
        {{callOf(1, BT::kCallStateHeld)}, "Hanging up held call."},
        {{}, "Hangup event was unexpected"},
    };
    for (const HangUp& h : hangUps) {
        SCOPED_TRACE(h.logged);
        CallList list;
        for (const auto& c : h.calls) list.add(c);
        telephonyQueue().sync([&] { profile()->updateCallStatus(list); });
        int result = -1;
        telephonyQueue().sync([&] { result = profile()->handleHangUp(handle); });
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(log.contains(h.logged));
    }
    calls({callOf(1, BT::kCallStateActive), callOf(2, BT::kCallStateHeld)});
    const struct {
        uint32_t n;
        int result;
    } holds[] = {{4, 4}, {5, 4}, {9, 4}, {12, 4}, {10, 4}, {25, 4}, {1105, 4}, {30, 4}, {0, 0}, {3, 0}};
    for (const auto& h : holds) {
        int result = -1;
        telephonyQueue().sync([&] { result = profile()->callHold(handle, h.n); });
        EXPECT_EQ(result, h.result) << "AT+CHLD=" << h.n;
    }
    EXPECT_TRUE(log.contains("Received unknown handsfree event - 30"));
    EXPECT_TRUE(log.contains("Received release active call event for call index 105"));
    int answered = -1;
    telephonyQueue().sync([&] { answered = profile()->answerCall(handle); });
    EXPECT_EQ(answered, 0) << "no ringing or waiting call";
    EXPECT_TRUE(log.contains("Ignoring answer event as there are no ringing or waiting calls"));
}

// The commands the AG layer passes on are answered by the AT layer, each with one final result.
TEST_F(HandsfreeCallIndicatorTest, PassedOnCommandsAreAnsweredByTheATLayer) {
    connectFromHere();
    struct Case {
        const char* command;
        const char* first;
    };
    const Case cases[] = {
        {"AT+CGMI", "hf line +CGMI: \"\""}, {"AT+CGMI=?", "hf line +CGMI: \"\""}, {"AT+GMI", "hf line +GMI: \"\""},
        {"AT+CPIN?", "hf line +CPIN: READY"}, {"AT+CGATT?", "hf line +CGATT: 0"}, {"AT+CGSN", "hf line ERROR"},
        {"AT+CPBW=1,\"5551234\"", "hf line ERROR"}, {"AT+CCLK=?", "hf line ERROR"}, {"AT+XNOPE", "hf line ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(peer(std::string("hfu send ") + c.command), V{"status 0"});
        EXPECT_EQ(peerSaw("hf line "), c.first);
        if (std::string(c.first) != "hf line ERROR") {
            EXPECT_EQ(peerSaw("hf line "), "hf line OK");
        }
    }
    ASSERT_EQ(peer("hfu send AT+CCLK?"), V{"status 0"});
    EXPECT_EQ(peerSaw("hf line ").rfind("hf line +CCLK: \"", 0), 0u);
    EXPECT_EQ(peerSaw("hf line "), "hf line OK");
    EXPECT_EQ(profile()->trackedCount(), 1u);
}

// Dialling, DTMF and HF indicators from a unit that announced HF indicators, each with its
// answer before and after extended errors. This gateway has no call service: a dial is handed
// on, but tones and the redial (which reads the history) fail there (0, 23), and no memory
// location holds a number.
TEST_F(HandsfreeCallIndicatorTest, DialingAndIndicatorFormsGetTheirAnswers) {
    connectUnit("0x1B7");
    struct Case {
        const char* command;
        const char* plain;
        const char* extended;
    };
    const Case cases[] = {
        {"ATD@;", "ERROR", "+CME ERROR: 27"},  // no dial character left
        {"ATD>5;", "ERROR", "+CME ERROR: 21"},
        {"ATD>1;", "ERROR", "+CME ERROR: 21"},
        {"ATD5551234;", "OK", "OK"},
        {"AT+BLDN", "ERROR", "+CME ERROR: 23"},
        {"AT+VTS=A", "ERROR", "+CME ERROR: 0"},
        {"AT+VTS=#", "ERROR", "+CME ERROR: 0"},
        {"AT+BIEV=2,80", "OK", "OK"},
        {"AT+BIEV=1,1", "OK", "OK"},
        // The unit never enabled indicator 2 with AT+BIND: the layer passes any value on.
        {"AT+BIEV=2,101", "ERROR", "+CME ERROR: 0"},
        {"AT+BIEV=3,1", "ERROR", "ERROR"},
        // This gateway does not offer voice recognition: its protocol layer refuses it.
        {"AT+BVRA=1", "ERROR", "ERROR"},
    };
    for (bool extended : {false, true}) {
        if (extended) {
            ASSERT_EQ(peer("hfu send AT+CMEE=1"), V{"status 0"});
            ASSERT_NE(peerSaw("hf line OK"), "");
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.command) + (extended ? " with +CMEE" : ""));
            ASSERT_EQ(peer(std::string("hfu send ") + c.command), V{"status 0"});
            EXPECT_EQ(peerSaw("hf line "), std::string("hf line ") + (extended ? c.extended : c.plain));
        }
    }
    int level = 0;
    EXPECT_EQ(device->getBatteryLevel(level), 0);
    EXPECT_EQ(level, 80) << "the out-of-range report stored nothing";
    EXPECT_TRUE(log.contains("Key tone sound 1211"));
    EXPECT_TRUE(log.contains("Received invalid DTMF tone A"));
    EXPECT_FALSE(log.contains("Key tone sound 1200")) << "no tone for an invalid key";
    EXPECT_FALSE(log.contains("5551234")) << "dialled numbers are private";
    const auto services = events.services();
    EXPECT_NE(std::find_if(services.begin(), services.end(), [](const std::string& e) { return e.rfind("105:", 0) == 0; }),
              services.end())
        << "enhanced safety on";
    EXPECT_EQ(profile()->trackedCount(), 1u);
}

// Voice recognition where the gateway offers it: a start is refused while a call rings or is
// up, an end never is; the session's end leaves it not started by the unit.
TEST_F(HandsfreeCallIndicatorTest, VoiceRecognitionIsRefusedOnlyToStartDuringACall) {
    connectFromHere();
    {
        StackLockGuard stack;
        ASSERT_EQ(OI_HandsfreeAG_SetSupportedFeatures(profile()->callState().supportedFeatures |
                                                      OI_HFAG_FEATURE_VOICE_RECOGNITION),
                  OI_OK);
    }
    ASSERT_EQ(peer("hfu send AT+CMEE=1"), V{"status 0"});
    ASSERT_NE(peerSaw("hf line OK"), "");
    const struct {
        std::vector<BT::CallInfo> calls;
        const char* command;
        const char* answer;
        bool active;
    } steps[] = {
        {{callOf(1, BT::kCallStateIncoming)}, "AT+BVRA=1", "+CME ERROR: 0", false},
        {{callOf(1, BT::kCallStateActive)}, "AT+BVRA=1", "+CME ERROR: 0", false},
        {{}, "AT+BVRA=1", "OK", true},
        {{callOf(1, BT::kCallStateIncoming)}, "AT+BVRA=0", "OK", false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.command);
        CallList list;
        for (const auto& c : s.calls) list.add(c);
        telephonyQueue().sync([&] { profile()->updateCallStatus(list); });
        ASSERT_EQ(peer(std::string("hfu send ") + s.command), V{"status 0"});
        // RING lines of the ringing call may come between.
        const std::string answer = std::string("hf line ") + s.answer;
        EXPECT_EQ(peerSaw(answer), answer);
        const HandsfreeDeviceState st = link();
        EXPECT_EQ(st.voiceRecognitionActive, s.active);
        EXPECT_EQ(st.voiceRecognitionStartedByUnit, s.active) << "set only when the unit starts it";
    }
    EXPECT_TRUE(log.contains("Call in progress, denying voice rec session."));
}

// An accessory that identifies itself is heard for as long as its link lasts; the battery it
// reported goes with the link (the accessory manager, above this layer, stands in as "every
// device is an accessory").
TEST_F(HandsfreeCallIndicatorTest, AnAccessoryIsIdentifiedForTheLinksLife) {
    HandsfreeAccessoryPeers accessories;
    accessories.isAccessory = [](Device*) { return true; };
    setHandsfreeAccessoryPeers(accessories);
    struct Restore {
        ~Restore() { setHandsfreeAccessoryPeers({}); }
    } restore;
    connectFromHere();
    ASSERT_EQ(peer("hfu send AT+TORVIKACCEV=1,1,5"), V{"status 0"});
    EXPECT_EQ(peerSaw("hf line "), "hf line ERROR");
    ASSERT_EQ(peer("hfu send AT+XZLK=1234-5678-0100,7"), V{"status 0"});
    EXPECT_EQ(peerSaw("hf line "), "hf line +XZLK=Torvik,7");
    EXPECT_EQ(peerSaw("hf line "), "hf line OK");
    EXPECT_TRUE(device->isCustomCommandCompliant());
    ASSERT_EQ(peer("hfu send AT+TORVIKACCEV=1,1,5"), V{"status 0"});
    EXPECT_EQ(peerSaw("hf line "), "hf line OK");
    int level = 0;
    EXPECT_EQ(device->getBatteryLevel(level), 0);
    EXPECT_EQ(level, 60);
    disconnectFromHere();
    ASSERT_TRUE(runUntil([&] { return !device->isCustomCommandCompliant(); }));
    EXPECT_FALSE(device->customEventsEnabled());
    EXPECT_NE(device->getBatteryLevel(level), 0) << "no battery shown for a unit that is gone";
}

// The unit asks for audio (+BCC): refused without a call and during the virtual call, even
// with call activity; granted while a call rings.
TEST_F(HandsfreeCallIndicatorTest, AudioRequestsNeedACallThatIsNotVirtual) {
    connectFromHere();
    ASSERT_EQ(peer("hfu send AT+BCC"), std::vector<std::string>{"status 0"});
    EXPECT_EQ(peerSaw("hf line "), "hf line ERROR");
    EXPECT_EQ(link().audioState, 0);
    EXPECT_TRUE(log.contains("We're not in a call, rejecting audio request from device"));

    calls({callOf(0, BT::kCallStateVirtual, true)});
    ASSERT_EQ(heardAtLeast(3).size(), 3u);
    ASSERT_EQ(peer("hfu send AT+BCC"), std::vector<std::string>{"status 0"});
    EXPECT_EQ(peerSaw("hf line "), "hf line ERROR");
    EXPECT_TRUE(log.contains("Denying audio request as we are in a virtual call"));
    calls({});
    ASSERT_TRUE(runUntil([] { return !profile()->engineHeldBack(); }));

    calls({callOf(1, BT::kCallStateIncoming)});
    // The ringing call's RING comes first.
    EXPECT_EQ(peerSaw("hf line "), "hf line RING");
    ASSERT_EQ(peer("hfu send AT+BCC"), std::vector<std::string>{"status 0"});
    EXPECT_EQ(peerSaw("hf line "), "hf line OK");
    EXPECT_EQ(link().audioState, 4);
}

// A parked route change whose link went away stays parked; a replay goes to the audio device
// of the link it was parked for.
TEST_F(HandsfreeCallIndicatorTest, AParkedRouteChangeIsReplayedOnlyForItsLink) {
    telephonyQueue().sync([] {
        profile()->setPendingScoRouteChange(1, 2, 16000, 99);
        profile()->executePendingScoRouteChange();
    });
    settle();
    EXPECT_TRUE(log.contains("Audio device has already disconnected, cannot retry route change"));
    EXPECT_TRUE(profile()->hasPendingScoRouteChange()) << "the record stays";

    connectFromHere();
    const uint16_t handle = profile()->getHandleForDevice(device);
    // Reason 0 turns the route off: with no audio up, the replay has nothing to close.
    telephonyQueue().sync([&] {
        profile()->setPendingScoRouteChange(3, 0, 8000, handle);
        profile()->executePendingScoRouteChange();
    });
    settle();
    EXPECT_FALSE(profile()->hasPendingScoRouteChange());
    EXPECT_TRUE(log.contains("already disconnected no need disconnect audio"));
    EXPECT_TRUE(log.contains("Retrying sco route change to device"));
    telephonyQueue().sync([] { profile()->executePendingScoRouteChange(); });
    EXPECT_TRUE(log.contains("There was no pending sco route change to execute"));
}

// The maker's own earbuds hear calls over the management pipe when cross-transport key
// derivation for other makers' devices is on: the engine sends them nothing. Any one of the
// three conditions missing, they hear the call.
TEST_F(HandsfreeCallIndicatorTest, TheMakersEarbudsAreLeftToThePipe) {
    connectFromHere();
    device->setDeviceId(1, 76, 0x2003, 1);
    DebugSettings::instance()->setBool("LE", "EnableCrossTransportKeyDeriv3rdParty", true);
    DaemonCore::instance()->setDevMgmtPipeConnected(true);
    calls({callOf(1, BT::kCallStateIncoming)});
    EXPECT_EQ(heard(), V{});
    EXPECT_TRUE(log.contains("Suppressing UpdateCallStatus for device"));
    DaemonCore::instance()->setDevMgmtPipeConnected(false);
    calls({callOf(1, BT::kCallStateActive)});
    // Its callsetup never left 0, so the stack has no change of it to send.
    EXPECT_EQ(heardAtLeast(1), V{"call 1"});
    DebugSettings::instance()->setBool("LE", "EnableCrossTransportKeyDeriv3rdParty", false);
    device->setDeviceId(0, 0, 0, 0);
}

// The virtual call from telephony (as audio that is not a call asks for it): set up, the unit
// sees an outgoing call that connects at once; cleaned up, the call ends. A second set-up
// while it runs is refused.
TEST_F(HandsfreeCallIndicatorTest, TheVirtualCallSetUpAndCleanedUpThroughTelephony) {
    connectFromHere();
    telephonyQueue().sync([] { profile()->setUpVirtualCall(); });
    EXPECT_EQ(heardAtLeast(3), (V{"callsetup 2", "call 1", "callsetup 0"}));
    EXPECT_EQ(profile()->callState().getCallList().size(), 1u);
    telephonyQueue().sync([] { profile()->setUpVirtualCall(); });
    EXPECT_TRUE(log.contains("Could not set up virtual call because: a call is present"));
    telephonyQueue().sync([] { profile()->cleanUpVirtualCall(); });
    EXPECT_EQ(heardAtLeast(1), V{"call 0"});
    EXPECT_TRUE(runUntil([] { return !profile()->engineHeldBack(); }));
    EXPECT_TRUE(profile()->callState().getCallList().empty());
    EXPECT_FALSE(profile()->callState().virtualCallActive);
}

// ---- network indicators --------------------------------------------------------------------

void indicators(std::optional<int32_t> signal, std::optional<uint8_t> battery, std::optional<RegistrationStatus> reg) {
    telephonyQueue().sync([&] { HandsfreeAGProfile::instance()->updateIndicators(signal, battery, reg); });
}

// A value goes to the unit when it changes, in signal, battery, service, roam order, and is held
// to its +CIND range first.
TEST_F(HandsfreeCallIndicatorTest, NetworkIndicatorsGoOutWhenTheyChange) {
    indicators(0, 0, RegistrationStatus{false, false});
    connectFromHere();
    indicators(3, 100, RegistrationStatus{true, true});
    EXPECT_EQ(heardAtLeast(4), (V{"signal 3", "battchg 5", "service 1", "roam 1"}));
    indicators(3, 99, RegistrationStatus{true, true});
    EXPECT_EQ(heard(), V{});
    indicators(9, 20, RegistrationStatus{true, false});
    EXPECT_EQ(heardAtLeast(3), (V{"signal 5", "battchg 2", "roam 0"}));
    indicators(-4, std::nullopt, std::nullopt);
    EXPECT_EQ(heardAtLeast(1), V{"signal 0"});
    EXPECT_EQ(heard(), V{});
    EXPECT_EQ(profile()->callState().signal, 0);
}

// With no link the values are only stored: the next unit reads them with AT+CIND?.
TEST_F(HandsfreeCallIndicatorTest, WithoutALinkTheNextUnitReadsTheValues) {
    indicators(4, 45, RegistrationStatus{true, true});
    ASSERT_EQ(services->connectServices(device, HandsfreeService::kServiceMask), 0);
    const std::string cind = peerSaw("hf cind ");
    ASSERT_NE(peerSaw("hf slc"), "");
    ASSERT_TRUE(runUntil([&] { return profile()->trackedCount() == 1 && serviceConnected(); }));
    EXPECT_NE(cind.find("service=1"), std::string::npos) << cind;
    EXPECT_NE(cind.find("roam=1"), std::string::npos) << cind;
    EXPECT_NE(cind.find("signal=4"), std::string::npos) << cind;
    EXPECT_NE(cind.find("battchg=3"), std::string::npos) << cind;
    indicators(0, 0, RegistrationStatus{false, false});
}

// Without telephony the operator is unknown (mode only) and there is no own number: OK alone.
TEST_F(HandsfreeCallIndicatorTest, OperatorAndSubscriberWithoutTelephony) {
    connectFromHere();
    ASSERT_EQ(peer("hfu send AT+COPS?"), V{"status 0"});
    EXPECT_EQ(peerSaw("hf line "), "hf line +COPS: 0");
    EXPECT_EQ(peerSaw("hf line "), "hf line OK");
    ASSERT_EQ(peer("hfu send AT+CNUM"), V{"status 0"});
    EXPECT_EQ(peerSaw("hf line "), "hf line OK");
}

// ---- voice audio ---------------------------------------------------------------------------

// A region laid out as the plug-in lays out its rings.
std::shared_ptr<platform::tavel::SharedMemory> pluginRing(uint32_t capacity) {
    auto m = platform::tavel::SharedMemory::create(BT::AudioRingBuffer::kDataOffset + capacity);
    for (int i = 0; i < 4; ++i) m->data()[i] = static_cast<uint8_t>(capacity >> (8 * i));
    std::memcpy(m->data() + BT::AudioRingBuffer::kMarkerOffset, BT::AudioRingBuffer::kMarker,
                BT::AudioRingBuffer::kMarkerLength);
    return m;
}

class HandsfreeVoiceTest : public HandsfreeGatewayTest {
  protected:
    void SetUp() override {
        HandsfreeGatewayTest::SetUp();
        if (HasFatalFailure()) return;
        OI_StackLock();
        scopeer::addSco();
        OI_StackUnlock();
    }
    // A unit with the given features and codec list, connected and tracked with its audio device.
    void connectUnit(const std::string& features, const std::string& codecs) {
        ASSERT_EQ(peer("hfu connect 8 " + features + " " + codecs), std::vector<std::string>{"status 0"});
        ASSERT_NE(peerSaw("hf slc"), "");
        ASSERT_TRUE(runUntil([&] { return profile()->trackedCount() == 1; }));
        // The unit's SCO side needs the link to exist.
        ASSERT_EQ(peer("sco register accept"), std::vector<std::string>{"status 0"});
        handle = profile()->getHandleForDevice(device);
        MutexGuard g(profile()->lock());
        HandsfreeDeviceState* s = profile()->getDeviceStateForHandle(handle);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->audioContext, nullptr);
        audio = s->audioContext->deviceFor(handle);
        ASSERT_NE(audio, nullptr);
    }
    void routeChange(uint32_t source, uint32_t reason, uint32_t rate) {
        telephonyQueue().sync([&] { profile()->scoRouteChange(audio, source, reason, rate); });
    }
    // The parameters of the host's HCI Setup Synchronous Connection commands, after the ACL handle.
    std::vector<zelko::testing::vcontroller::Bytes> setupCommands() {
        std::vector<zelko::testing::vcontroller::Bytes> out;
        for (const auto& p : controller->received())
            if (p.type == zelko::testing::vcontroller::kCommand && p.opcode() == 0x0428 && p.data.size() >= 5)
                out.emplace_back(p.data.begin() + 5, p.data.end());
        return out;
    }
    static zelko::testing::vcontroller::Bytes setBytes(const OI_DEVMGR_ESCO_PARAMS& p, uint16_t voice) {
        zelko::testing::vcontroller::Bytes b;
        auto le = [&](uint32_t v, int n) {
            for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        le(p.txBandwidth, 4);
        le(p.rxBandwidth, 4);
        le(p.maxLatency, 2);
        le(voice, 2);
        le(p.retransmissionEffort, 1);
        le(p.packetTypes, 2);
        return b;
    }
    HandsfreeDeviceState state() { return link(); }
    // StartAudio from the plug-in with both rings; the test writes the uplink and reads the downlink.
    void startStream() {
        uplink = pluginRing(8192);
        downlink = pluginRing(8192);
        ASSERT_TRUE(writer.attach(uplink->data(), uplink->size()));
        ASSERT_TRUE(reader.attach(downlink->data(), downlink->size()));
        platform::tavel::Object args = platform::tavel::Object::dictionary();
        args.set(platform::audio::btaudio::kArgSharedMemoryOutput, platform::tavel::Object::sharedMemory(uplink));
        args.set(platform::audio::btaudio::kArgSharedMemoryInput, platform::tavel::Object::sharedMemory(downlink));
        telephonyQueue().sync([&] { static_cast<HFPAudioDevice*>(audio)->receiveStartAudio(&args); });
    }
    std::shared_ptr<platform::tavel::SharedMemory> uplink, downlink;
    BT::AudioRingBuffer writer, reader;

    uint16_t handle = 0;
    HFPAudioDeviceInterface* audio = nullptr;
};

// A call routed over HCI to a unit without codec negotiation: CVSD, the controller gets the
// CVSD set byte for byte, the accept sets are the HCI ones, and the link comes up with its
// parameters stored; no +BCS goes out.
TEST_F(HandsfreeVoiceTest, ACallOverHciOpensEscoWithTheCvsdSet) {
    connectUnit("0x37", "1");
    controller->clearLogs();
    routeChange(HFPAudioDevice::kDataSourceHCI, HFPAudioDevice::kReasonCall, 8000);
    ASSERT_TRUE(runUntil([&] { return state().audioState == HandsfreeDeviceState::kAudioConnected; }));
    ASSERT_TRUE(runUntil([&] { return state().scoConnection != nullptr; }));
    const auto commands = setupCommands();
    ASSERT_EQ(commands.size(), 1u);
    // Voice setting 0 is the device manager's own (CVSD, 16-bit linear input).
    EXPECT_EQ(commands[0], setBytes(HandsfreeAGProfile::scoParameterSets(1).outgoing->params, 0x0060));
    EXPECT_TRUE(log.contains("Sco data source selected for HCI for device"));
    EXPECT_TRUE(log.contains("Setting SCO audio codec to CVSD at sample rate of 8000"));
    EXPECT_FALSE(log.contains("+BCS"));
    const HandsfreeDeviceState s = state();
    EXPECT_EQ(s.scoRouteType, 2u);
    EXPECT_EQ(s.registeredCodec, 1u);
    EXPECT_NE(s.txPacketLength, 0);
    bool enabled = false;
    telephonyQueue().sync([&] { EXPECT_TRUE(audio->getScoIsEnabled(enabled)); });
    EXPECT_TRUE(enabled);
    {
        const OI_DEVMGR_ESCO_PARAMS& accept = *HandsfreeAGProfile::scoParameterSets(1).accept;
        EXPECT_EQ(accept.maxLatency, 28);
        EXPECT_EQ(accept.retransmissionEffort, 1);
    }
    // PCM (route type 3) takes the accept sets back to "don't care".
    telephonyQueue().sync([&] {
        MutexGuard g(profile()->lock());
        profile()->selectScoDataSource(profile()->getDeviceStateForHandle(handle), HFPAudioDevice::kDataSourceI2S8k);
    });
    const OI_DEVMGR_ESCO_PARAMS& accept = *HandsfreeAGProfile::scoParameterSets(1).accept;
    EXPECT_EQ(accept.maxLatency, 0xFFFF);
    EXPECT_EQ(accept.retransmissionEffort, 0xFF);
    // The plug-in turns the route off: the audio goes.
    routeChange(HFPAudioDevice::kDataSourceHCI, 0, 8000);
    ASSERT_NE(peerSaw("scodisc 0"), "");
    ASSERT_TRUE(runUntil([&] { return state().audioState == HandsfreeDeviceState::kAudioNone && !state().scoConnection; }));
}

// A chipset of the chip vendor's family on the fixture's controller, in place of the fixture's
// while it lives. The device is one with an ePA and its own mid level. The stack is the test's
// to pump, so a vendor command's completion is not waited for.
struct VendorChipset {
    struct Host : ChipsetHost {
        bool isStackReady() override { return true; }
        OI_STATUS waitForVscCompletion(uint32_t) override { return OI_OK; }
        unsigned deviceModelCode() override { return 10; }
        int deviceClassCode() override { return 8; }
    } host;
    LeChipset chip{9};
    Chipset* previous;
    OI_STATUS init = OI_FAIL;

    VendorChipset(zelko::testing::vcontroller::Controller& controller, Chipset* fixtures)
        : previous(fixtures) {
        controller.setFamilyA(true);
        ChipsetHost::install(&host);
        chip.initSupportedVscs();
        static VscVendorEventCallbacks table;
        chip.getVendorEventCallbacks(&table);
        OI_StackLock();
        init = BT_VSC_Init(9, &table);
        OI_StackUnlock();
        Chipset::install(&chip);
    }
    ~VendorChipset() {
        Chipset::install(previous);
        ChipsetHost::install(nullptr);
        BT_VSC_Reset();
    }
};

// A call routed to the baseband's PCM interface hands the route to the controller's chipset,
// which puts the SCO path vendor command on the controller (one that takes it).
TEST_F(HandsfreeVoiceTest, ThePcmRoutePutsTheScoPathOnTheController) {
    VendorChipset vendor(*controller, &chip);
    ASSERT_EQ(vendor.init, OI_OK);
    connectUnit("0x37", "1");
    routeChange(HFPAudioDevice::kDataSourceBasebandPCM, HFPAudioDevice::kReasonCall, 8000);
    const zelko::testing::vcontroller::Bytes path = {0x01, 0x09, 0x09, 0x08, 0x09};
    EXPECT_TRUE(runUntil([&] { return controller->vendorCommand(0xFC61) == path; }));
    EXPECT_EQ(vendor.chip.scoRoute(), 1);
    routeChange(HFPAudioDevice::kDataSourceBasebandPCM, 0, 8000);
    runUntil(
        [&] { return state().audioState == HandsfreeDeviceState::kAudioNone && !state().scoConnection; });
}

// While a call's voice streams, the cellular transmitter starting and stopping, as telephony
// reports it, sets the unit's ePA levels again: the classic high-power command goes to the
// controller with the low level as its middle one while the transmitter runs, the mid level
// once it stops.
TEST_F(HandsfreeVoiceTest, TheCellularTransmitterSetsTheEpaLevelsAgain) {
    VendorChipset vendor(*controller, &chip);
    ASSERT_EQ(vendor.init, OI_OK);
    connectUnit("0x37", "1");
    routeChange(HFPAudioDevice::kDataSourceHCI, HFPAudioDevice::kReasonCall, 8000);
    ASSERT_TRUE(runUntil([&] { return state().scoConnection != nullptr; }));
    startStream();
    ASSERT_TRUE(runUntil([&] { return profile()->getStreamingDevice() == device; }));
    const uint8_t high = vendor.chip.epaHighTxPower();
    ASSERT_NE(vendor.chip.epaLowTxPower(), vendor.chip.epaMidTxPower());
    auto levels = [&](uint8_t middle) {
        const auto sent = controller->vendorCommand(0xFDB3);
        return sent && sent->size() == 6 && (*sent)[0] == 0xFF && (*sent)[1] == 0 && (*sent)[3] == high &&
               (*sent)[4] == middle;
    };
    // The audio's start ends with the command for the link itself, not the classic one.
    ASSERT_TRUE(runUntil([&] {
        const auto sent = controller->vendorCommand(0xFDB3);
        return sent && !sent->empty() && (*sent)[0] != 0xFF;
    }));
    TelephonyManager::instance()->transmitStateChanged(true);
    EXPECT_TRUE(runUntil([&] { return levels(vendor.chip.epaLowTxPower()); }));
    TelephonyManager::instance()->transmitStateChanged(false);
    EXPECT_TRUE(runUntil([&] { return levels(vendor.chip.epaMidTxPower()); }));
    telephonyQueue().sync([&] { static_cast<HFPAudioDevice*>(audio)->receiveStopAudio(); });
    routeChange(HFPAudioDevice::kDataSourceHCI, 0, 8000);
    runUntil(
        [&] { return state().audioState == HandsfreeDeviceState::kAudioNone && !state().scoConnection; });
}

// A unit with codec negotiation that lists mSBC: the plug-in's 16 kHz gives +BCS: 2 first, the
// unit's confirmation opens the link with the first mSBC set. The baseband PCM route forces
// CVSD whatever the plug-in asked for.
TEST_F(HandsfreeVoiceTest, WidebandAsksTheUnitFirstAndPcmForcesCvsd) {
    stopGateway();
    chip.wideband = true;
    startGateway();
    connectUnit("0xB7", "1,2");
    EXPECT_TRUE(state().wbs);
    controller->clearLogs();
    routeChange(HFPAudioDevice::kDataSourceHCI, HFPAudioDevice::kReasonCall, 16000);
    ASSERT_NE(peerSaw("hf line +BCS: 2"), "");
    EXPECT_TRUE(setupCommands().empty()) << "nothing before the unit confirms";
    ASSERT_EQ(peer("hfu send AT+BCS=2"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(runUntil([&] { return state().audioState == HandsfreeDeviceState::kAudioConnected; }));
    auto commands = setupCommands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands[0], setBytes(HandsfreeAGProfile::scoParameterSets(2).outgoing->params, 0x0063));
    EXPECT_EQ(state().lastCodec, 2u);
    EXPECT_EQ(state().registeredCodec, 2u);

    // 24 kHz on a link without AAC-ELD: the codec stays.
    telephonyQueue().sync([&] {
        MutexGuard g(profile()->lock());
        profile()->selectScoCodec(profile()->getDeviceStateForHandle(handle), 24000);
    });
    EXPECT_TRUE(log.contains("Unknown sample rate selected for SCO"));
    EXPECT_EQ(state().codec, 2u);
    telephonyQueue().sync([&] {
        MutexGuard g(profile()->lock());
        profile()->selectScoDataSource(profile()->getDeviceStateForHandle(handle), HFPAudioDevice::kDataSourceBasebandPCM);
    });
    EXPECT_EQ(state().codec, 1u);
    EXPECT_EQ(state().registeredCodec, 1u);
    EXPECT_EQ(state().scoRouteType, 3u);
    // An unknown data source changes nothing.
    telephonyQueue().sync([&] {
        MutexGuard g(profile()->lock());
        profile()->selectScoDataSource(profile()->getDeviceStateForHandle(handle), 0);
    });
    EXPECT_TRUE(log.contains("Unknown SCO data source selected for device"));
    EXPECT_EQ(state().scoRouteType, 3u);
}

// A route the controller refuses is logged and is not the link's: the link keeps the route it
// had (and the SCO parameters that go with it) until one is taken.
TEST_F(HandsfreeVoiceTest, ARefusedScoRouteIsNotTheLinks) {
    connectUnit("0x37", "1");
    auto select = [&](uint32_t source) {
        telephonyQueue().sync([&] {
            MutexGuard g(profile()->lock());
            profile()->selectScoDataSource(profile()->getDeviceStateForHandle(handle), source);
        });
    };
    select(HFPAudioDevice::kDataSourceHCI);
    ASSERT_EQ(state().scoRouteType, 2u);
    chip.routeResult = 1;
    select(HFPAudioDevice::kDataSourceBasebandPCM);
    EXPECT_TRUE(log.contains("Sco route 1 refused with result 1 for device"));
    EXPECT_EQ(state().scoRouteType, 2u);
    EXPECT_EQ(HandsfreeAGProfile::scoParameterSets(1).accept->maxLatency, 28);
    chip.routeResult = 0;
    select(HFPAudioDevice::kDataSourceBasebandPCM);
    EXPECT_EQ(state().scoRouteType, 3u);
}

// The plug-in streams while the link is up: its uplink reaches the unit through the send
// thread, and what the unit sends lands in the plug-in's downlink ring.
TEST_F(HandsfreeVoiceTest, VoiceFlowsBothWaysOnceTheStreamAndTheLinkAreUp) {
    connectUnit("0x37", "1");
    ASSERT_EQ(peer("sco data on"), std::vector<std::string>{"status 0"});
    routeChange(HFPAudioDevice::kDataSourceHCI, HFPAudioDevice::kReasonCall, 8000);
    ASSERT_TRUE(runUntil([&] { return state().scoConnection != nullptr; }));

    startStream();
    std::vector<uint8_t> voice(2400, 0x55);
    ASSERT_EQ(writer.write(voice.data(), static_cast<uint32_t>(voice.size())), voice.size());
    {
        MutexGuard g(profile()->lock());
        HandsfreeDeviceState* s = profile()->getDeviceStateForHandle(handle);
        ASSERT_NE(s->audioContext->sendThread, nullptr);
        s->audioContext->sendThread->dataAvailable();
    }
    EXPECT_TRUE(log.contains("Stream will start!"));
    EXPECT_TRUE(state().streamStarted);
    ASSERT_NE(waitPeer("scorx ", 10000), "") << "the unit heard the uplink";

    ASSERT_EQ(peer("sco write 48"), std::vector<std::string>{"status 0"});
    uint8_t got[64] = {};
    ASSERT_TRUE(runUntil([&] { return reader.availableToRead() >= 48; }));
    ASSERT_EQ(reader.read(got, 48), 48u);
    for (int i = 0; i < 48; ++i) ASSERT_EQ(got[i], i);

    telephonyQueue().sync([&] { static_cast<HFPAudioDevice*>(audio)->receiveStopAudio(); });
    EXPECT_FALSE(state().streamStarted);
    {
        MutexGuard g(profile()->lock());
        EXPECT_EQ(profile()->getDeviceStateForHandle(handle)->audioContext->sendThread, nullptr);
    }
}

// ---- the unit's audio requests ------------------------------------------------------------------

class HandsfreeAudioRequestTest : public HandsfreeVoiceTest {
  protected:
    void SetUp() override {
        HandsfreeVoiceTest::SetUp();
        if (HasFatalFailure()) return;
        runCalls({});
        ASSERT_TRUE(runUntil([] { return !profile()->engineHeldBack(); }));
    }
    void TearDown() override {
        runCalls({});
        runUntil([] { return !profile()->engineHeldBack(); });
        HandsfreeVoiceTest::TearDown();
    }
};

// A unit without codec negotiation opens SCO itself: declined without a call and during the
// virtual call, its audio state back to idle.
TEST_F(HandsfreeAudioRequestTest, AUnitsAudioRequestIsDeclinedWithoutARealCall) {
    connectUnit("0x37", "1");
    ASSERT_EQ(peer("sco connect"), std::vector<std::string>{"status 0"});
    const std::string refused = peerSaw("scocfm ");
    EXPECT_NE(refused, "");
    EXPECT_NE(refused, "scocfm 0");
    EXPECT_TRUE(log.contains("We're not in a call, rejecting audio request from device"));
    EXPECT_EQ(state().audioState, 0);

    runCalls({callOf(0, BT::kCallStateVirtual, true)});
    ASSERT_EQ(peer("sco connect"), std::vector<std::string>{"status 0"});
    const std::string again = peerSaw("scocfm ");
    EXPECT_NE(again, "");
    EXPECT_NE(again, "scocfm 0");
    EXPECT_TRUE(log.contains("Denying audio request as we are in a virtual call"));
}

// A car kit whose device defaults ask for it gets its audio request accepted while a call is
// being set up, and the audio closed again once it is up; the disconnection only ends that.
TEST_F(HandsfreeAudioRequestTest, TheCarKitWorkaroundAcceptsThenClosesTheAudio) {
    DeviceDefaults quirks;
    quirks.setFlag(6, true);
    device->addDeviceDefaults(quirks);
    connectUnit("0x37", "1");
    runCalls({callOf(1, BT::kCallStateIncoming)});
    ASSERT_EQ(peer("sco connect"), std::vector<std::string>{"status 0"});
    EXPECT_EQ(peerSaw("scocfm "), "scocfm 0");
    EXPECT_NE(peerSaw("scodisc "), "") << "the gateway pulls the audio back";
    EXPECT_TRUE(runUntil([&] { return log.contains("Hack for Mercedes finished"); }));
    EXPECT_FALSE(state().audioHackActive);
    EXPECT_FALSE(log.contains("Received voice audio connected event"));
    device->clearDeviceDefaults();
}

// The other order: the plug-in streams before the link exists. The sender made at the stream's
// start is made again once the link's codec and packet length are known, and started.
TEST_F(HandsfreeVoiceTest, AStreamStartedBeforeTheLinkGetsASenderForTheLink) {
    stopGateway();
    chip.wideband = true;
    startGateway();
    connectUnit("0x37", "1,2");
    ASSERT_EQ(peer("sco data on"), std::vector<std::string>{"status 0"});
    startStream();
    HFPSendThread* early = nullptr;
    {
        MutexGuard g(profile()->lock());
        early = profile()->getDeviceStateForHandle(handle)->audioContext->sendThread;
        ASSERT_NE(early, nullptr);
        EXPECT_FALSE(early->launched()) << "no SCO handle yet";
    }
    EXPECT_TRUE(log.contains("Sendthread doesn't have an associated connection handle yet, not starting"));
    std::vector<uint8_t> voice(2400, 0x33);
    ASSERT_EQ(writer.write(voice.data(), static_cast<uint32_t>(voice.size())), voice.size());
    routeChange(HFPAudioDevice::kDataSourceHCI, HFPAudioDevice::kReasonCall, 8000);
    ASSERT_TRUE(runUntil([&] { return state().scoConnection != nullptr; }));
    {
        MutexGuard g(profile()->lock());
        HFPSendThread* sender = profile()->getDeviceStateForHandle(handle)->audioContext->sendThread;
        ASSERT_NE(sender, nullptr);
        EXPECT_TRUE(sender->launched());
        EXPECT_EQ(sender->codec(), HFPSendThread::kCodecCVSD);
        EXPECT_EQ(sender->otaLength(), state().txPacketLength);
        sender->dataAvailable();
    }
    ASSERT_NE(waitPeer("scorx ", 10000), "");
}

// The plug-in's volume becomes the unit's gain (scaled to 0-15); AAC-ELD packets from the
// unit reach the plug-in always at the expected length, their size byte 0 unless it matched
// and the packet was good; an audio connection given up after its retries says SCO is off.
TEST_F(HandsfreeVoiceTest, GainAacReceiveAndGivingUpOnRetries) {
    connectUnit("0x37", "1");
    telephonyQueue().sync([&] { profile()->volumeDidUpdate(audio, 0.5f); });
    EXPECT_NE(peerSaw("hf line +VGS: 7"), "");
    EXPECT_EQ(state().speakerGain, 7);

    startStream();
    {
        MutexGuard g(profile()->lock());
        HandsfreeDeviceState* s = profile()->getDeviceStateForHandle(handle);
        s->registeredCodec = HFPSendThread::kCodecAACELD;
        s->txPacketLength = 60;
    }
    struct Case {
        const char* what;
        uint8_t status;
        std::vector<uint8_t> arrived;
        uint8_t sizeByte;
    };
    std::vector<uint8_t> whole(60, 0xAB);
    whole[0] = 9;
    whole[1] = 58;
    std::vector<uint8_t> shortPacket(20, 0xCD);
    shortPacket[0] = 10;
    shortPacket[1] = 58;
    const Case cases[] = {
        {"a good packet", 0, whole, 58},
        {"an erroneous one", 1, whole, 0},
        {"a short one", 0, shortPacket, 0},
        {"one with another size", 0, std::vector<uint8_t>{11, 30, 1, 2, 3}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        telephonyQueue().sync([&] { profile()->scoDataReceived(handle, c.status, c.arrived); });
        uint8_t got[128] = {};
        ASSERT_EQ(reader.readPacket(got, sizeof got), 60u);
        EXPECT_EQ(got[0], c.arrived[0]);
        EXPECT_EQ(got[1], c.sizeByte);
        for (size_t i = 2; i < 60; ++i) ASSERT_EQ(got[i], i < c.arrived.size() ? c.arrived[i] : 0) << i;
    }

    chip.reservedVoice = true;
    telephonyQueue().sync([&] { profile()->connectAudioWithRetry(handle, HandsfreeAGProfile::kMaxAudioRetries); });
    EXPECT_TRUE(log.contains("after 10 retries: giving up"));
    bool enabled = true;
    telephonyQueue().sync([&] { EXPECT_TRUE(audio->getScoIsEnabled(enabled)); });
    EXPECT_FALSE(enabled);
    chip.reservedVoice = false;
}

// Sound that is not a call (a ringtone: the plug-in's audio-IO route) with no call: the unit
// is shown the virtual call, callsetup 2, call 1, callsetup 0, and the voice link comes up;
// the route turned off closes the audio and ends the virtual call, call 0.
TEST_F(HandsfreeAudioRequestTest, ARingtoneWithoutACallRunsTheVirtualCall) {
    connectUnit("0x37", "1");
    routeChange(HFPAudioDevice::kDataSourceHCI, HFPAudioDevice::kReasonAudioIO, 8000);
    EXPECT_EQ(peerSaw("hf ciev "), "hf ciev callsetup 2");
    EXPECT_EQ(peerSaw("hf ciev "), "hf ciev call 1");
    EXPECT_EQ(peerSaw("hf ciev "), "hf ciev callsetup 0");
    ASSERT_TRUE(runUntil([&] { return state().audioState == HandsfreeDeviceState::kAudioConnected; }));
    EXPECT_TRUE(profile()->callState().virtualCallActive);

    const size_t released = countPeer("scodisc ");
    routeChange(HFPAudioDevice::kDataSourceHCI, 0, 8000);
    EXPECT_EQ(peerSaw("hf ciev "), "hf ciev call 0");
    // The indicator (data on the link) and the voice link's release (an HCI event) reach the
    // unit apart, in either order: the release is looked for in all it reported.
    ASSERT_TRUE(runUntil([&] { return countPeer("scodisc ") > released; }));
    ASSERT_TRUE(runUntil([&] { return !profile()->engineHeldBack() && state().audioState == 0; }));
    EXPECT_FALSE(profile()->callState().virtualCallActive);
    EXPECT_TRUE(profile()->callState().getCallList().empty());
}

}  // namespace hfgatewaytest
