#include "stack/profiles/hfp_ag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/classic/devmgr_neighbours.h"
#include "stack/classic/sco.h"
#include "stack/profiles/hfp_ag_internal.h"
#include "stack/profiles/rfcomm.h"
#include "stack/profiles/sdp_db.h"
#include "stack/profiles/tests/rfcomm_air.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/sco_peer.h"
#include "testing/stack/two_stack_fixture.h"

using l2captest::field;
using l2captest::hex;
using l2captest::unhex;

namespace hfpagtest {

// What the application heard: "ev CODE HANDLE A1 A2", with the dial text for event 10 (added on
// the transport's thread, read by the test).
l2captest::EventLines events;
bool acceptIncoming = true;

void onEvent(const OI_HANDSFREE_AG_EVENT* e) {
    std::string line = "ev " + std::to_string(e->event) + " " + std::to_string(e->handle);
    if (e->event == OI_HFAG_EVENT_CONNECT_IND || (e->event == OI_HFAG_EVENT_CONNECT_COMPLETE)) {
        line += " " + std::to_string(e->a2);  // A1 is the address
    } else if (e->event == OI_HFAG_EVENT_DIAL) {
        line += " " + std::string(reinterpret_cast<const char*>(e->a1));
    } else {
        line += " " + std::to_string(e->a1) + " " + std::to_string(e->a2);
    }
    events.push_back(line);
    if (e->event == OI_HFAG_EVENT_CONNECT_IND && acceptIncoming)
        OI_HandsfreeAG_ConnectResponse(e->handle, TRUE);
}

std::string crlf(const std::string& s) {
    return "\r\n" + s + "\r\n";
}

using scopeer::addSco;

// The unit is the peer's RFCOMM, driven with its "rfc" commands.
class HfpAgAir : public rfcommtest::RfcommTwoStacks {
  protected:
    void SetUp() override {
        RfcommTwoStacks::SetUp();
        if (HasFatalFailure()) return;
        events.clear();
        acceptIncoming = true;
        received.clear();
        cursor = 0;
        locked([] {
            OI_HandsfreeAG_RegisterDefaultConfig();
            return OI_SDPDB_IsInitialized() ? OI_OK : OI_SDPDB_Init();
        });
    }
    OI_STATUS registerAg(OI_UINT16 features, OI_UINT8 codecs = OI_HFAG_CODEC_CVSD, bool autoOk = false) {
        return locked([&] {
            return OI_HandsfreeAG_Register(nullptr, 0, &record, features, codecs, onEvent,
                                           autoOk ? TRUE : FALSE);
        });
    }
    bool waitEvent(const std::string& prefix, int realMs = 5000) {
        return waitOursUntil(
            [&] {
                for (const auto& e : events.snapshot())
                    if (e.rfind(prefix, 0) == 0) return true;
                return false;
            },
            realMs);
    }
    size_t countEvents(const std::string& prefix) {
        size_t n = 0;
        for (const auto& e : events.snapshot()) n += e.rfind(prefix, 0) == 0;
        return n;
    }

    // ---- The hands-free unit: RFCOMM on the peer stack, AT text written and read by the test ----
    OI_UINT32 record = 0;
    std::string hf;  // the unit's RFCOMM handle
    OI_HANDSFREE_AG_HANDLE handle = 0;
    std::string received;
    size_t cursor = 0;
    size_t peerCursor = 0;

    void hfConnect() {
        auto r = peer("rfc connect 8");
        ASSERT_FALSE(r.empty());
        ASSERT_EQ(field(r[0], 3), 0u) << r[0];
        hf = std::to_string(field(r[0], 1));
        ASSERT_FALSE(waitPeer("rfccfm " + hf + " ", 10000).empty());
        // The predicate already runs under the stack lock.
        ASSERT_TRUE(waitOursUntil([&] { return hfag.ag && hfag.ag->count == 1; }));
        handle = locked([] {
            for (const HFAG_CONN& c : hfag.ag->conns)
                if (c.handle != HFAG_FREE_HANDLE) return c.handle;
            return OI_HANDSFREE_AG_HANDLE(0);
        });
    }
    void send(const std::string& text) {
        auto r =
            peer("rfc write " + hf + " " + hex(reinterpret_cast<const OI_BYTE*>(text.data()), text.size()));
        ASSERT_FALSE(r.empty());
        ASSERT_EQ(r[0], "status 0") << text;
        ASSERT_FALSE(waitPeer("rfcsent " + hf + " ").empty());
    }
    void pull() {
        peerEvents();
        const std::string prefix = "rfcdata " + hf + " ";
        for (; peerCursor < peerLog.size(); ++peerCursor) {
            if (peerLog[peerCursor].rfind(prefix, 0) != 0) continue;
            auto b = unhex(peerLog[peerCursor].substr(prefix.size()));
            received.append(b.begin(), b.end());
        }
    }
    // Waits until the unit received exactly `text` next.
    void expect(const std::string& text, int realMs = 3000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        while (received.size() - cursor < text.size() && std::chrono::steady_clock::now() < until) {
            pull();
            if (received.size() - cursor < text.size()) pumpUntil([] { return false; }, 5);
        }
        EXPECT_EQ(received.substr(cursor, text.size()), text) << "after: " << received.substr(0, cursor);
        cursor = std::min(received.size(), cursor + text.size());
    }
    // The AT exchange: a command and the exact text it is answered with.
    void exchange(const std::string& command, const std::string& answer) {
        send(command + "\r");
        expect(answer);
    }

    // The SLC of a unit with the given features, ending with its completion event.
    void slc(OI_UINT16 hfFeatures, bool threeWay, const std::string& bac = "") {
        hfConnect();
        OI_UINT16 agFeatures = locked([] { return hfag.ag->features; });
        if (!(hfFeatures & OI_HF_FEATURE_CODEC_NEGOTIATION)) agFeatures &= ~OI_HFAG_FEATURE_CODEC_NEGOTIATION;
        exchange("AT+BRSF=" + std::to_string(hfFeatures),
                 crlf("+BRSF: " + std::to_string(agFeatures)) + crlf("OK"));
        if (!bac.empty()) exchange("AT+BAC=" + bac, crlf("OK"));
        send("AT+CIND=?\r");
        pull();
        expect("\r\n+CIND: ");
        cursor = received.find("\r\n", cursor) + 2;
        expect(crlf("OK"));
        send("AT+CIND?\r");
        expect("\r\n+CIND: ");
        cursor = received.find("\r\n", cursor) + 2;
        expect(crlf("OK"));
        exchange("AT+CMER=3,0,0,1", crlf("OK"));
        if (threeWay) {
            EXPECT_FALSE(waitEvent("ev 1 ", 300)) << "the SLC completed before +CHLD";
            send("AT+CHLD=?\r");
            expect("\r\n+CHLD: (");
            cursor = received.find("\r\n", cursor) + 2;
            expect(crlf("OK"));
        }
        ASSERT_TRUE(waitEvent("ev 1 " + std::to_string(handle) + " 0"));
    }
};

constexpr OI_UINT16 kPlain =
    OI_HFAG_FEATURE_REJECT_CALL | OI_HFAG_FEATURE_ENHANCED_STATUS | OI_HFAG_FEATURE_EXTENDED_ERRORS;
constexpr OI_UINT16 kFull = 0x07FF & ~OI_HFAG_FEATURE_INBAND_RING;

TEST_F(HfpAgAir, SlcWithoutThreeWayCallingEndsAtCmer) {
    ASSERT_EQ(registerAg(kPlain), OI_OK);
    locked([] { return OI_HandsfreeAG_SetIndicatorValues(1, 0, 3, 5); });
    hfConnect();
    exchange("AT+BRSF=0", crlf("+BRSF: " + std::to_string(kPlain)) + crlf("OK"));
    // Not an SLC command: refused until the SLC is up.
    exchange("AT+CLIP=1", crlf("ERROR"));
    // 132 bytes, callheld 0-1 without three-way calling.
    const std::string cind =
        "\r\n+CIND: "
        "(\"service\",(0-1)),(\"call\",(0-1)),(\"callsetup\",(0-3)),(\"battchg\",(0-5)),(\"signal\",(0-5)),"
        "(\"roam\",(0-1)),(\"callheld\",(0-1))\r\n";
    ASSERT_EQ(cind.size(), 132u);
    exchange("AT+CIND=?", cind + crlf("OK"));
    exchange("AT+CIND?", crlf("+CIND: 1,0,0,5,3,0") + crlf("OK"));
    EXPECT_EQ(countEvents("ev 1 "), 0u);
    exchange("AT+CMER=3,0,0,1", crlf("OK"));
    ASSERT_TRUE(waitEvent("ev 1 " + std::to_string(handle) + " 0"));
    // Now everything answers.
    exchange("AT+CLIP=1", crlf("OK"));
    exchange("AT+CSQ", crlf("+CSQ: 13,99") + crlf("OK"));
    exchange("AT+CREG?", crlf("+CREG: 1,1") + crlf("OK"));
    exchange("AT+FOO=1", crlf("ERROR"));  // no vendor callback
    exchange("AT+CMEE=1", crlf("OK"));
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SendExtendedError(handle, OI_AT_CME_ERROR, 30); }), OI_OK);
    expect(crlf("+CME ERROR: 30"));
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SendResult(handle, OI_AT_CME_ERROR); }), OI_OK);
    expect(crlf("ERROR"));
}

TEST_F(HfpAgAir, SlcWithThreeWayCallingAndCodecsWaitsForChld) {
    ASSERT_EQ(registerAg(kFull, OI_HFAG_CODEC_CVSD | OI_HFAG_CODEC_MSBC), OI_OK);
    locked([] { return OI_HandsfreeAG_SetCallHoldFeatures(0x1F); });
    const OI_UINT16 hfFeatures =
        OI_HF_FEATURE_THREE_WAY | OI_HF_FEATURE_CODEC_NEGOTIATION | OI_HF_FEATURE_CLI;
    hfConnect();
    exchange("AT+BRSF=" + std::to_string(hfFeatures), crlf("+BRSF: " + std::to_string(kFull)) + crlf("OK"));
    exchange("AT+BAC=1,2", crlf("OK"));
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_GetRemoteFeatures(handle); }),
              OI_UINT32(hfFeatures | OI_HF_FEATURE_BOTH_MSBC));
    const std::string cind =
        "\r\n+CIND: "
        "(\"service\",(0-1)),(\"call\",(0-1)),(\"callsetup\",(0-3)),(\"battchg\",(0-5)),(\"signal\",(0-5)),"
        "(\"roam\",(0-1)),(\"callheld\",(0-2))\r\n";
    exchange("AT+CIND=?", cind + crlf("OK"));
    exchange("AT+CIND?", crlf("+CIND: 0,0,0,0,0,0,0") + crlf("OK"));
    exchange("AT+CMER=3,0,0,1", crlf("OK"));
    EXPECT_FALSE(waitEvent("ev 1 ", 300));
    exchange("AT+CHLD=?", crlf("+CHLD: (0,1,1x,2,2x,3,4)") + crlf("OK"));
    ASSERT_TRUE(waitEvent("ev 1 " + std::to_string(handle) + " 0"));
    // After the SLC a new codec list is told to the application.
    exchange("AT+BAC=1", crlf("OK"));
    EXPECT_TRUE(waitEvent("ev 28 " + std::to_string(handle) + " 1"));
    // +CHLD=12 needs enhanced call control, which this gateway has.
    send("AT+CHLD=12\r");
    EXPECT_TRUE(waitEvent("ev 15 " + std::to_string(handle) + " 12"));
    // Codec selection: the unit's +BCS confirms it, a different one fails it.
    exchange("AT+BAC=1,2", crlf("OK"));
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SendCodecSelection(handle, 2); }), OI_OK);
    expect(crlf("+BCS: 2"));
    exchange("AT+BCS=2", crlf("OK"));
    EXPECT_TRUE(waitEvent("ev 27 " + std::to_string(handle) + " 2"));
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SendCodecSelection(handle, 2); }), OI_OK);
    expect(crlf("+BCS: 2"));
    exchange("AT+BCS=1", crlf("ERROR"));
    EXPECT_TRUE(waitEvent("ev 5 " + std::to_string(handle) + " " +
                          std::to_string(OI_HANDSFREE_CODEC_SELECTION_FAILED)));
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SendCodecSelection(handle, OI_HFAG_CODEC_128); }),
              OI_HANDSFREE_CODEC_NOT_SUPPORTED);
}

TEST_F(HfpAgAir, CallsIndicatorsAndQueries) {
    ASSERT_EQ(registerAg(kFull), OI_OK);
    slc(OI_HF_FEATURE_THREE_WAY | OI_HF_FEATURE_CLI | OI_HF_FEATURE_REMOTE_VOLUME, true);
    const std::string h = std::to_string(handle);
    exchange("AT+CLIP=1", crlf("OK"));
    // An incoming call: callsetup, RING with the caller's number and name, answer.
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SetCallSetupIndicator(handle, 1); }), OI_OK);
    expect(crlf("+CIEV: 3,1"));
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SendRingWithName(handle, "5551234", 129, "Bob", FALSE); }),
              OI_OK);
    expect(crlf("RING") + crlf("+CLIP: \"5551234\",129,,,\"Bob\""));
    send("ATA\r");
    ASSERT_TRUE(waitEvent("ev 8 " + h));
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SendResult(handle, OI_OK); }), OI_OK);
    expect(crlf("OK"));
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SetCallIndicator(handle, 1); }), OI_OK);
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SetCallIndicator(handle, 1); }),
              OI_OK);  // unchanged: not sent
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SetCallSetupIndicator(handle, 0); }), OI_OK);
    expect(crlf("+CIEV: 2,1") + crlf("+CIEV: 3,0"));
    // Callheld 1 is sent every time.
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SetCallHeldIndicator(handle, 1); }), OI_OK);
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SetCallHeldIndicator(handle, 1); }), OI_OK);
    expect(crlf("+CIEV: 7,1") + crlf("+CIEV: 7,1"));
    // Queries the application answers.
    send("AT+CLCC\r");
    ASSERT_TRUE(waitEvent("ev 22 " + h));
    EXPECT_EQ(locked([&] {
                  return OI_HandsfreeAG_SendCurrentCall(handle, 1, TRUE, 0, 0, FALSE, "5551234", 129,
                                                        nullptr);
              }),
              OI_OK);
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SendResult(handle, OI_OK); }), OI_OK);
    expect(crlf("+CLCC: 1,1,0,0,0,\"5551234\",129") + crlf("OK"));
    exchange("AT+COPS=3,0", crlf("OK"));
    EXPECT_EQ(countEvents("ev 23 "), 0u);
    send("AT+COPS?\r");
    ASSERT_TRUE(waitEvent("ev 23 " + h));
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SendOperatorName(handle, 0, "Carrier"); }), OI_OK);
    expect(crlf("+COPS: 0,0,\"Carrier\""));
    send("AT+CNUM\r");
    ASSERT_TRUE(waitEvent("ev 24 " + h));
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SendSubscriberNumber(handle, "+15550000", 145, 4); }),
              OI_OK);
    expect(crlf("+CNUM: ,\"+15550000\",145,,4"));
    // Dialling: a number, a memory location, and a number without its ';'.
    send("ATD5551234;\r");
    EXPECT_TRUE(waitEvent("ev 10 " + h + " 5551234"));
    send("ATD>3;\r");
    EXPECT_TRUE(waitEvent("ev 11 " + h + " 3 "));
    exchange("ATD5551234", crlf("ERROR"));
    exchange("ATD55X51;", crlf("ERROR"));  // not a dial character
    // Volume both ways; the gateway's own form is the unsolicited +VGS result code.
    send("AT+VGS=7\r");
    EXPECT_TRUE(waitEvent("ev 18 " + h + " 7 "));
    exchange("AT+VGS=16", crlf("ERROR"));
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SetSpeakerVolume(handle, 9); }), OI_OK);
    expect(crlf("+VGS: 9"));
    // Indicator activation: the 4th position is battchg.
    exchange("AT+BIA=,,,0", crlf("OK"));
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SetBatteryIndicator(handle, 2); }), OI_OK);
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SetSignalIndicator(handle, 2); }), OI_OK);
    expect(crlf("+CIEV: 5,2"));
    // AT input in 3-byte packets is parsed like any other.
    for (const char* fragment : {"AT+", "CHU", "P\r"}) send(fragment);
    EXPECT_TRUE(waitEvent("ev 9 " + h));
    // The unit hangs up the link: the application hears of it.
    EXPECT_EQ(peer("rfc disconnect " + hf)[0], "status 0");
    EXPECT_TRUE(waitEvent("ev 2 " + h));
    EXPECT_EQ(locked([] { return hfag.ag->count; }), 0);
}

// Texts from the application end up in quoted fields: nothing in them may end the field or
// the line.
struct Injection {
    const char* name;
    OI_STATUS (*send)(OI_HANDSFREE_AG_HANDLE h, const char* text);
    const char* text;
    const char* expected;
};

TEST_F(HfpAgAir, QuotesAndLineEndsNeverReachTheUnit) {
    ASSERT_EQ(registerAg(kFull), OI_OK);
    slc(OI_HF_FEATURE_THREE_WAY | OI_HF_FEATURE_CLI, true);
    exchange("AT+CLIP=1", crlf("OK"));
    const Injection cases[] = {
        {"RING number",
         [](OI_HANDSFREE_AG_HANDLE h, const char* t) {
             return OI_HandsfreeAG_SendRingWithName(h, t, 129, nullptr, TRUE);
         },
         "123\"\r\nOK\r\n", "\r\nRING\r\n\r\n+CLIP: \"123OK\",129\r\n"},
        {"RING name",
         [](OI_HANDSFREE_AG_HANDLE h, const char* t) {
             return OI_HandsfreeAG_SendRingWithName(h, "1", 129, t, TRUE);
         },
         "Eve\",\"x", "\r\nRING\r\n\r\n+CLIP: \"1\",129,,,\"Eve,x\"\r\n"},
        {"call waiting",
         [](OI_HANDSFREE_AG_HANDLE h, const char* t) {
             return OI_HandsfreeAG_SendCallWaitingWithName(h, t, 129, "A\rB");
         },
         "9\n9", "\r\n+CCWA: \"99\",129,1,\"AB\"\r\n"},
        {"current call",
         [](OI_HANDSFREE_AG_HANDLE h, const char* t) {
             return OI_HandsfreeAG_SendCurrentCall(h, 2, FALSE, 1, 0, TRUE, "5", 129, t);
         },
         "\"\r\n+CIEV: 2,0", "\r\n+CLCC: 2,0,1,0,1,\"5\",129,\"+CIEV: 2,0\"\r\n"},
        {"operator",
         [](OI_HANDSFREE_AG_HANDLE h, const char* t) { return OI_HandsfreeAG_SendOperatorName(h, 0, t); },
         "Op\"\x01\x7f", "\r\n+COPS: 0,0,\"Op\"\r\n"},
        {"subscriber",
         [](OI_HANDSFREE_AG_HANDLE h, const char* t) {
             return OI_HandsfreeAG_SendSubscriberNumber(h, t, 129, 4);
         },
         "1\"2", "\r\n+CNUM: ,\"12\",129,,4\r\n"},
        {"voice tag", [](OI_HANDSFREE_AG_HANDLE h, const char* t) { return OI_HandsfreeAG_SendInput(h, t); },
         "\r\nERROR\r\n", "\r\n+BINP: \"ERROR\"\r\n"},
    };
    for (const Injection& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(locked([&] { return c.send(handle, c.text); }), OI_OK);
        expect(c.expected);
    }
    // Too long for its field: a number over 32 characters is left out of RING.
    const std::string longNumber(33, '1');
    EXPECT_EQ(locked([&] {
                  return OI_HandsfreeAG_SendRingWithName(handle, longNumber.c_str(), 129, nullptr, TRUE);
              }),
              OI_OK);
    expect(crlf("RING"));
    EXPECT_EQ(locked([&] {
                  return OI_HandsfreeAG_SendCallWaitingWithName(handle, longNumber.c_str(), 129, nullptr);
              }),
              OI_STATUS_INVALID_PARAMETERS);
}

TEST_F(HfpAgAir, AFullResponseQueueDisconnectsTheUnit) {
    ASSERT_EQ(registerAg(kPlain), OI_OK);
    slc(0, false);
    const OI_HANDSFREE_AG_HANDLE h = handle;
    // One in flight and 32 waiting: the next one cannot be taken.
    std::vector<OI_STATUS> results = locked([&] {
        std::vector<OI_STATUS> r;
        for (int i = 0; i < 34; ++i) r.push_back(OI_HandsfreeAG_SendCustomResponse(h, "\r\nX\r\n", 5));
        return r;
    });
    for (int i = 0; i < 33; ++i) EXPECT_EQ(results[i], OI_OK) << i;
    EXPECT_EQ(results[33], OI_STATUS_NO_RESOURCES);
    EXPECT_EQ(countEvents("ev 21 " + std::to_string(h) + " 25 122"), 32u);
    ASSERT_TRUE(waitEvent("ev 2 " + std::to_string(h)));
}

TEST_F(HfpAgAir, RegistrationAndCallsBeforeIt) {
    EXPECT_EQ(locked([] { return OI_HandsfreeAG_SetSupportedFeatures(0); }), OI_STATUS_INVALID_STATE);
    EXPECT_EQ(locked([] { return OI_HandsfreeAG_Connect(nullptr, 1); }), OI_HANDSFREE_AG_SERVICE_NOT_STARTED);
    EXPECT_EQ(locked([] { return OI_HandsfreeAG_SendResult(1, OI_OK); }), OI_STATUS_INVALID_STATE);
    EXPECT_EQ(locked([] { return OI_HandsfreeAG_Register(nullptr, 0, nullptr, 0, 1, nullptr, FALSE); }),
              OI_STATUS_INVALID_PARAMETERS);
    ASSERT_EQ(registerAg(kPlain), OI_OK);
    EXPECT_NE(record, 0u);
    EXPECT_EQ(registerAg(kPlain), OI_STATUS_ALREADY_INITIALIZED);
    EXPECT_EQ(locked([] {
                  return OI_HandsfreeAG_RegisterVendorCallback([](OI_HANDSFREE_AG_HANDLE, OI_AT_COMMAND*) {},
                                                               FALSE);
              }),
              OI_OK);
    EXPECT_EQ(locked([] {
                  return OI_HandsfreeAG_RegisterVendorCallback([](OI_HANDSFREE_AG_HANDLE, OI_AT_COMMAND*) {},
                                                               FALSE);
              }),
              OI_STATUS_ALREADY_REGISTERED);
    EXPECT_EQ(locked([] { return OI_HandsfreeAG_Disconnect(0x0102); }), OI_HANDSFREE_NOT_CONNECTED);
    EXPECT_EQ(locked([] { return OI_HandsfreeAG_SendResult(0x0102, OI_OK); }), OI_HANDSFREE_NOT_CONNECTED);
    EXPECT_EQ(locked([] { return OI_HandsfreeAG_Deregister(); }), OI_OK);
    EXPECT_EQ(locked([] { return OI_HandsfreeAG_Deregister(); }), OI_STATUS_INVALID_STATE);
    ASSERT_EQ(registerAg(kPlain), OI_OK) << "registers again after deregistration";
}

TEST_F(HfpAgAir, AnSlcThatNeverCompletesEndsAsATimeout) {
    ASSERT_EQ(registerAg(kPlain), OI_OK);
    hfConnect();
    exchange("AT+BRSF=0", crlf("+BRSF: " + std::to_string(kPlain)) + crlf("OK"));
    autoTick = false;
    advance(61000);
    ASSERT_TRUE(
        waitEvent("ev 1 " + std::to_string(handle) + " " + std::to_string(OI_HANDSFREE_AG_TIMEOUT), 10000));
    EXPECT_EQ(countEvents("ev 2 "), 0u);
}

TEST_F(HfpAgAir, HfIndicatorsAndEnhancedCallControl) {
    ASSERT_EQ(registerAg(kPlain | OI_HFAG_FEATURE_THREE_WAY | OI_HFAG_FEATURE_HF_INDICATORS), OI_OK);
    slc(OI_HF_FEATURE_HF_INDICATORS | OI_HF_FEATURE_THREE_WAY, true);
    const std::string h = std::to_string(handle);
    exchange("AT+BIND=?", crlf("+BIND: (1,2)") + crlf("OK"));
    // Not enabled yet: any value goes to the application, which answers it.
    send("AT+BIEV=2,101\r");
    ASSERT_TRUE(waitEvent("ev 29 " + h + " 2 101"));
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SendResult(handle, OI_OK); }), OI_OK);
    expect(crlf("OK"));
    exchange("AT+BIND=1,2", crlf("OK"));
    exchange("AT+BIEV=2,101", crlf("ERROR"));
    exchange("AT+BIEV=1,2", crlf("ERROR"));
    exchange("AT+BIEV=3,1", crlf("ERROR"));
    exchange("AT+BIND=1,2,1", crlf("ERROR"));
    exchange("AT+BIND=7", crlf("ERROR"));
    exchange("AT+BIND?", crlf("+BIND: 1,1") + crlf("+BIND: 2,1") + crlf("OK"));
    // Without enhanced call control only +CHLD values below 5 pass.
    exchange("AT+CHLD=12", crlf("ERROR"));
    send("AT+CHLD=2\r");
    EXPECT_TRUE(waitEvent("ev 15 " + h + " 2 "));
    exchange("AT+CHLD?", crlf("ERROR"));
    // +CPAS follows the call state.
    EXPECT_EQ(locked([] { return OI_HandsfreeAG_SetCallState(FALSE, 1, 0); }), OI_OK);
    exchange("AT+CPAS", crlf("+CPAS: 3") + crlf("OK"));
    EXPECT_EQ(locked([] { return OI_HandsfreeAG_SetCallState(TRUE, 0, 0); }), OI_OK);
    exchange("AT+CPAS", crlf("+CPAS: 4") + crlf("OK"));
    EXPECT_EQ(locked([] { return OI_HandsfreeAG_SetCallState(FALSE, 5, 0); }), OI_STATUS_INVALID_PARAMETERS);
}

TEST_F(HfpAgAir, TheGatewayConnectsToAUnitAndTheUnitRunsTheSlc) {
    ASSERT_EQ(registerAg(kPlain), OI_OK);
    ASSERT_EQ(field(peer("rfc listen 3")[0], 1), 0u);
    ASSERT_EQ(locked([&] { return OI_HandsfreeAG_Connect(&peerAddr, 3); }), OI_OK);
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_Connect(&peerAddr, 3); }), OI_STATUS_ALREADY_CONNECTED);
    const std::string ind = waitPeer("rfcind ", 10000);
    ASSERT_FALSE(ind.empty());
    hf = std::to_string(field(ind, 3));
    ASSERT_FALSE(waitPeer("rfccfm " + hf + " ").empty());
    ASSERT_TRUE(waitOursUntil([&] { return hfag.ag && hfag.ag->count == 1; }));
    handle = locked([] {
        for (const HFAG_CONN& c : hfag.ag->conns)
            if (c.handle != HFAG_FREE_HANDLE) return c.handle;
        return OI_HANDSFREE_AG_HANDLE(0);
    });
    EXPECT_EQ(countEvents("ev 1 "), 0u) << "the SLC is not up yet";
    exchange("AT+BRSF=0", crlf("+BRSF: " + std::to_string(kPlain)) + crlf("OK"));
    exchange("AT+CMER=3,0,0,1", crlf("OK"));
    ASSERT_TRUE(waitEvent("ev 1 " + std::to_string(handle) + " 0"));
    EXPECT_NE(locked([&] { return OI_HandsfreeAG_GetRemoteAddress(handle); }), nullptr);
    // Our side ends it.
    // Both under one hold of the lock: otherwise the receive thread may finish the first
    // disconnection before the second call.
    const auto [firstDisconnect, secondDisconnect] = locked([&] {
        const OI_STATUS a = OI_HandsfreeAG_Disconnect(handle);
        return std::make_pair(a, OI_HandsfreeAG_Disconnect(handle));
    });
    EXPECT_EQ(firstDisconnect, OI_OK);
    EXPECT_EQ(secondDisconnect, OI_STATUS_PENDING);
    ASSERT_TRUE(waitEvent("ev 2 " + std::to_string(handle) + " " +
                          std::to_string(OI_RFCOMM_LOCAL_DEVICE_DISCONNECTED)));
    EXPECT_EQ(locked([] { return OI_HandsfreeAG_Deregister(); }), OI_OK);
}

// Vendor mode: +CIND, +CMER, +CHLD and unknown commands go to the vendor callback, which
// answers them itself; auto-OK answers forwarded events at once.
std::vector<std::string> vendorSeen;
void vendor(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    vendorSeen.push_back(std::string(c->name) + "/" + std::to_string(c->form));
    OI_HandsfreeAG_SendResult(h, OI_OK);
}

TEST_F(HfpAgAir, VendorModeAndAutoOk) {
    vendorSeen.clear();
    ASSERT_EQ(registerAg(kPlain, OI_HFAG_CODEC_CVSD, true), OI_OK);
    ASSERT_EQ(locked([] { return OI_HandsfreeAG_RegisterVendorCallback(vendor, TRUE); }), OI_OK);
    hfConnect();
    exchange("AT+BRSF=0", crlf("+BRSF: " + std::to_string(kPlain)) + crlf("OK"));
    exchange("AT+CIND=?", crlf("OK"));
    exchange("AT+XNOPE=1", crlf("OK"));  // unknown, during the SLC: the vendor's in vendor mode
    exchange("AT+CMER=3,0,0,1", crlf("OK"));
    ASSERT_TRUE(waitEvent("ev 1 " + std::to_string(handle) + " 0"));
    EXPECT_EQ(vendorSeen, (std::vector<std::string>{"+CIND/0", "+XNOPE/2", "+CMER/2"}));
    // Reporting belongs to the vendor: the gateway's indicators refuse it.
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SetServiceIndicator(handle, 1); }),
              OI_STATUS_INVALID_COMMAND);
    // Auto-OK: a forwarded command is answered at once.
    send("AT+BLDN\r");
    expect(crlf("OK"));
    EXPECT_TRUE(waitEvent("ev 12 " + std::to_string(handle)));
}

TEST_F(HfpAgAir, AudioLinksFromEitherSide) {
    locked([] {
        addSco();
        return 0;
    });
    ASSERT_EQ(registerAg(kPlain), OI_OK);
    slc(0, false);
    ASSERT_EQ(peer("sco register accept")[0], "status 0");
    const std::string h = std::to_string(handle);
    // This side asks: the unit accepts.
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_DisconnectAudio(handle); }),
              OI_HANDSFREE_AUDIO_NOT_CONNECTED);
    ASSERT_EQ(locked([&] { return OI_HandsfreeAG_ConnectAudio(handle); }), OI_OK);
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_ConnectAudio(handle); }),
              OI_HANDSFREE_AUDIO_ALREADY_CONNECTED);
    ASSERT_TRUE(waitEvent("ev 5 " + h + " 0 ", 10000));
    EXPECT_FALSE(waitPeer("scocfm 0").empty());
    ASSERT_EQ(locked([&] { return OI_HandsfreeAG_DisconnectAudio(handle); }), OI_OK);
    ASSERT_TRUE(waitEvent("ev 6 " + h, 10000));
    // The unit asks: the application is asked and accepts.
    EXPECT_EQ(peer("sco connect")[0], "status 0");
    ASSERT_TRUE(waitEvent("ev 3 " + h + " 1", 10000));
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_RespondToAudioRequest(handle, TRUE); }), OI_OK);
    ASSERT_TRUE(waitOursUntil([&] { return countEvents("ev 5 " + h + " 0 ") == 2; }, 10000));
    // A disconnect of the connection releases the audio first.
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_Disconnect(handle); }), OI_OK);
    ASSERT_TRUE(waitEvent("ev 2 " + h, 10000));
    EXPECT_GE(countEvents("ev 6 " + h), 2u);
}

TEST_F(HfpAgAir, AUnitWithCodecNegotiationMayNotOpenScoItself) {
    locked([] {
        addSco();
        return 0;
    });
    ASSERT_EQ(registerAg(kFull, OI_HFAG_CODEC_CVSD | OI_HFAG_CODEC_MSBC), OI_OK);
    slc(OI_HF_FEATURE_CODEC_NEGOTIATION, false, "1,2");
    ASSERT_EQ(peer("sco register accept")[0], "status 0");
    EXPECT_EQ(peer("sco connect")[0], "status 0");
    std::string cfm = waitPeer("scocfm ", 10000);
    EXPECT_FALSE(cfm.empty());
    EXPECT_NE(cfm, "scocfm 0");
    EXPECT_EQ(countEvents("ev 3 "), 0u);
    // +BCC instead: the application hears it; the codec is offered and confirmed.
    send("AT+BCC\r");
    ASSERT_TRUE(waitEvent("ev 4 " + std::to_string(handle)));
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SendResult(handle, OI_OK); }), OI_OK);
    expect(crlf("OK"));
    // No answer to +BCS within 2.9 s: the audio set-up fails.
    autoTick = false;
    EXPECT_EQ(locked([&] { return OI_HandsfreeAG_SendCodecSelection(handle, OI_HFAG_CODEC_MSBC); }), OI_OK);
    expect(crlf("+BCS: 2"));
    advance(3000);
    EXPECT_TRUE(waitEvent("ev 5 " + std::to_string(handle) + " " +
                          std::to_string(OI_HANDSFREE_CODEC_SELECTION_TIMEOUT)));
}

}  // namespace hfpagtest
