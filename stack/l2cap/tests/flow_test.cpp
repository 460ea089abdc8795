/*
 * Checks how a channel gets its mode and parameters, how the retransmission option is negotiated,
 * how control fields are laid out and how streaming mode receives. Most tests open a channel
 * through the fixture, pass a hand-built option to the flow layer and compare the result, the
 * answer in out and the channel's txParams and rxParams. The peer's request and its response to
 * ours go through the same function, and a flag tells them apart: a request can be answered with
 * other values, while a response with bad values ends the negotiation. InitChannel may be called
 * again on an open channel, which the tests use to change the mode or the mandatory flag.
 */
#include "stack/l2cap/flow.h"

#include <gtest/gtest.h>

#include "stack/hci/hci_flow.h"
#include "stack/l2cap/tests/flow_fixture.h"

namespace {

using flowtest::Bytes;

class Flow : public flowtest::FlowFixture {
  protected:
    // The defaults lie within the accepted ranges, so a test changes just the value it is about.
    // Attempts of 5 and an MPS of 500 differ from our own values, which shows whose value ended up
    // in a set.
    OI_L2CAP_CONFIG_OPTIONS ertmOption(OI_UINT8 window = 10, OI_UINT16 rtx = 1000, OI_UINT16 monitor = 5000,
                                       OI_UINT16 mps = 500) {
        OI_L2CAP_CONFIG_OPTIONS o{};
        o.present = L2CAP_OPTION_RETRANSMISSION;
        o.mode = L2CAP_FLOW_MODE_E_RETRANSMIT;
        o.txWindow = window;
        o.maxTransmit = 5;
        o.retransmissionTimeout = rtx;
        o.monitorTimeout = monitor;
        o.mps = mps;
        return o;
    }
    // The parameters stay zero, so this suits cases that the mode alone decides.
    static OI_L2CAP_CONFIG_OPTIONS modeOption(OI_UINT8 mode) {
        OI_L2CAP_CONFIG_OPTIONS o{};
        o.present = L2CAP_OPTION_RETRANSMISSION;
        o.mode = mode;
        return o;
    }
};

TEST_F(Flow, ModeNames) {
    const char* const names[] = {"L2CAP_FLOW_MODE_BASIC",          "L2CAP_FLOW_MODE_RETRANSMIT",
                                 "L2CAP_FLOW_MODE_FLOW_CONTROL",   "L2CAP_FLOW_MODE_E_RETRANSMIT_MODE",
                                 "L2CAP_FLOW_MODE_STREAMING_MODE", "L2CAP_FLOW_MODE_LECREDIT_MODE",
                                 "L2CAP_FLOW_MODE_UNKNOWN"};
    // Modes 0 to 5 have names; 6 is the first value past them and must give the unknown name
    // rather than read beyond a table.
    for (OI_UINT8 m = 0; m <= 6; ++m) EXPECT_STREQ(BT_L2CAP_Flow_ModeName(m), names[m]);
}

TEST_F(Flow, InitChannelSetsTheParameterSetsByMode) {
    OI_L2CAP_CHANNEL* c = openChannel(L2CAP_FLOW_MODE_BASIC);
    const OI_UINT16 mps = BT_L2CAP_Flow_DefaultMps();
    EXPECT_EQ(mps, 65523);

    // No parameter block with an MPS has been set yet, so both sets get the built-in defaults.
    EXPECT_EQ(BT_L2CAP_Flow_InitChannel(c, L2CAP_FLOW_MODE_E_RETRANSMIT, TRUE), OI_OK);
    EXPECT_EQ(c->conn->modeMandatory, 1);
    EXPECT_EQ(c->conn->incomingMode, 3);
    EXPECT_EQ(c->conn->txParams.txWindow, 63);
    EXPECT_EQ(c->conn->txParams.maxTransmit, 16);
    EXPECT_EQ(c->conn->txParams.retransmissionTimeout, 2000);
    EXPECT_EQ(c->conn->rxParams.monitorTimeout, 12000);
    EXPECT_EQ(c->conn->rxParams.mps, mps);
    EXPECT_NE(BT_L2CAP_Ertm_State(c), nullptr);

    // The caller's block, when it carries an MPS, is taken as it is.
    c->conn->ertmParams = {5, 3, 700, 900, 300, 0x1234};
    EXPECT_EQ(BT_L2CAP_Flow_InitChannel(c, L2CAP_FLOW_MODE_E_RETRANSMIT, FALSE), OI_OK);
    EXPECT_EQ(c->conn->txParams.txWindow, 5);
    EXPECT_EQ(c->conn->rxParams.extra, 0x1234);

    // Going back to basic mode drops the engine state and zeroes the window, so the lookup by CID
    // answers 0 as well.
    EXPECT_EQ(BT_L2CAP_Flow_InitChannel(c, L2CAP_FLOW_MODE_BASIC, FALSE), OI_OK);
    EXPECT_EQ(c->conn->txParams.txWindow, 0);
    EXPECT_EQ(c->conn->modeState, nullptr);
    EXPECT_EQ(BT_L2CAP_Flow_TxWindow(c->cid), 0);

    // Cleared so that the block set above, with its MPS of 300, cannot decide the streaming
    // values.
    c->conn->ertmParams = {};
    EXPECT_EQ(BT_L2CAP_Flow_InitChannel(c, L2CAP_FLOW_MODE_STREAMING, FALSE), OI_OK);
    EXPECT_EQ(c->conn->txParams.mps, mps);
    EXPECT_EQ(c->conn->txParams.txWindow, 0);

    // LE credit mode keeps the MPS already in each set, so these must be written before the call.
    // The window of 9 is there to show that it is zeroed.
    c->conn->rxParams.mps = 100;
    c->conn->txParams.mps = 200;
    c->conn->txParams.txWindow = 9;
    EXPECT_EQ(BT_L2CAP_Flow_InitChannel(c, L2CAP_FLOW_MODE_LECREDIT, FALSE), OI_OK);
    EXPECT_EQ(c->conn->rxParams.mps, 100);
    EXPECT_EQ(c->conn->txParams.mps, 200);
    EXPECT_EQ(c->conn->txParams.txWindow, 0);

    // Mode 2 has a name but cannot be set up, and a null channel has a status of its own. One
    // assertion is counted over the whole test.
    EXPECT_EQ(BT_L2CAP_Flow_InitChannel(c, 2, FALSE), OI_L2CAP_INVALID_FLOW_CONTROL);
    EXPECT_EQ(BT_L2CAP_Flow_InitChannel(nullptr, 0, FALSE), OI_L2CAP_FLOW_INIT_INVALID_CHAN);
    EXPECT_EQ(assertions(), 1);
}

TEST_F(Flow, MaximumMpsFollowsTheControllerDownOnly) {
    OI_L2CAP_CHANNEL* c = openChannel(L2CAP_FLOW_MODE_BASIC);
    OI_HCIFlow_State()->MaxAclDataPacketSize = 1021;
    BT_L2CAP_Flow_InitChannel(c, L2CAP_FLOW_MODE_E_RETRANSMIT, FALSE);
    // The limit is 16 below the controller's packet size: 1021 - 16 = 1005.
    EXPECT_EQ(BT_L2CAP_Flow_DefaultMps(), 1005);
    EXPECT_EQ(c->conn->rxParams.mps, 1005);
    // A larger controller packet does not raise the limit again: 4000 would give 3984, yet 1005
    // stays.
    OI_HCIFlow_State()->MaxAclDataPacketSize = 4000;
    BT_L2CAP_Flow_InitChannel(c, L2CAP_FLOW_MODE_E_RETRANSMIT, FALSE);
    EXPECT_EQ(BT_L2CAP_Flow_DefaultMps(), 1005);
}

// Our option for the configuration exchange, by our mode, its mandatory flag and the peer.
TEST_F(Flow, FillConfigOption) {
    struct Case {
        OI_UINT8 mode;
        bool mandatory;
        OI_UINT32 features;
        bool request;
        OI_UINT8 result;
        OI_UINT8 optionMode;
        OI_UINT16 rtx;
    };
    // Our request leaves the retransmission time-out at 0, while our answer to the peer's request
    // names 2000. A peer without the feature makes a mandatory mode fail but lets an optional one
    // fall back to basic. Optional basic mode needs no option, whereas mandatory basic mode is
    // sent.
    const Case cases[] = {
        {3, false, L2CAP_EXT_FEATURE_ERTM, true, L2CAP_FLOW_OPTION_SEND, 3, 0},
        {3, false, L2CAP_EXT_FEATURE_ERTM, false, L2CAP_FLOW_OPTION_SEND, 3, 2000},
        {3, true, 0, true, L2CAP_FLOW_OPTION_FAILED, 0xFF, 0},
        {3, false, 0, true, L2CAP_FLOW_OPTION_SEND, 0, 0},
        {0, false, 0, true, L2CAP_FLOW_OPTION_ACCEPTED, 0, 0},
        {0, true, 0, true, L2CAP_FLOW_OPTION_SEND, 0, 0},
        {4, false, L2CAP_EXT_FEATURE_STREAMING, true, L2CAP_FLOW_OPTION_SEND, 4, 0},
        {4, true, L2CAP_EXT_FEATURE_ERTM, true, L2CAP_FLOW_OPTION_FAILED, 0xFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << int(c.mode) << " mandatory " << c.mandatory << " request " << c.request);
        OI_L2CAP_CHANNEL* ch = openChannel(c.mode, c.features);
        // openChannel set the mode up as optional; this second call brings in the mandatory flag.
        BT_L2CAP_Flow_InitChannel(ch, c.mode, c.mandatory);
        OI_L2CAP_CONFIG_OPTIONS out{};
        // 0xFF is no mode, so finding it afterwards shows that a failed call left the mode
        // unwritten.
        out.mode = 0xFF;
        EXPECT_EQ(BT_L2CAP_Flow_FillConfigOption(ch, c.request, &out), c.result);
        EXPECT_EQ(out.mode, c.optionMode);
        if (c.optionMode == 3) {
            EXPECT_EQ(out.txWindow, 63);
            EXPECT_EQ(out.maxTransmit, 16);
            EXPECT_EQ(out.retransmissionTimeout, c.rtx);
            EXPECT_EQ(out.mps, BT_L2CAP_Flow_DefaultMps());
        }
        OI_ChanMan_FreeChannel(ch);
    }
}

// Negotiation of a received option: our mode O, mandatory M, attempts N, the received mode R.
TEST_F(Flow, Negotiation) {
    // The results are plain numbers here: 0 accepted, 1 send our answer, 2 failed. answerMode
    // counts with result 1 only.
    struct Case {
        const char* name;
        OI_UINT8 ours;
        bool mandatory;
        OI_UINT8 attempts;
        OI_UINT32 features;
        OI_UINT8 received;
        bool request;
        OI_UINT8 result;
        OI_UINT8 answerMode;  // mode of *out when the result is SEND
        OI_UINT8 modeAfter;
        const char* logged;
    };
    const OI_UINT32 ertm = L2CAP_EXT_FEATURE_ERTM;
    // The attempts count decides how long we insist. With mandatory mode 3, a first request for
    // basic is answered with 3, and a second one fails. With optional basic mode, a first request
    // for 3 is answered with basic, and on the second we give in and move to 3. Sending an answer
    // does not change our mode: in the row where the peer lacks our mode, basic is offered while
    // the channel still holds 3. A response leaves a mandatory mode no second try.
    const Case cases[] = {
        {"same mode", 3, true, 0, ertm, 3, true, 0, 3, 3, nullptr},
        {"mandatory, first request", 3, true, 0, ertm, 0, true, 1, 3, 3, nullptr},
        {"mandatory, peer without the feature", 3, true, 0, 0, 0, true, 2, 0, 3,
         "Remote device doesn't support our mandatory mode, can't negotiate."},
        {"mandatory, second request", 3, true, 1, ertm, 0, true, 2, 0, 3, "Failed to negotiate mode."},
        {"optional, peer asks lower", 3, false, 0, ertm, 0, true, 0, 0, 0, nullptr},
        {"optional, peer asks higher", 0, false, 0, ertm, 3, true, 1, 0, 0, nullptr},
        {"optional, peer without our mode", 3, false, 0, 0, 4, true, 1, 0, 3, nullptr},
        {"optional, second request of ours", 0, false, 1, ertm, 3, true, 0, 3, 3, nullptr},
        {"optional, second request unsupported", 0, false, 1, ertm, 4, true, 2, 0, 0,
         "Remote device requested an unsupported mode a second time, failling negotiation."},
        {"mandatory, response", 3, true, 0, ertm, 0, false, 2, 0, 3,
         "Remote responded with L2CAP_FLOW_MODE_BASIC, since our mode (L2CAP_FLOW_MODE_E_RETRANSMIT_MODE) is "
         "mandatory, failing."},
        {"optional, answered with basic", 3, false, 0, ertm, 0, false, 0, 0, 0, nullptr},
        {"optional, response with unsupported", 3, false, 0, ertm, 4, false, 1, 0, 3,
         "Remote device responded with a mode we don't support, falling back to basic."},
        {"unknown mode 7", 3, false, 0, ertm, 7, false, 1, 0, 3, "Unknown mode 0x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a message left by an earlier case could satisfy the check for this one.
        logs.clear();
        OI_L2CAP_CHANNEL* ch = openChannel(c.ours, c.features);
        BT_L2CAP_Flow_InitChannel(ch, c.ours, c.mandatory);
        // Written straight into the record, so that a case can start at the second request without
        // playing the first.
        ch->conn->negotiationAttempts = c.attempts;
        // Mode 3 needs acceptable parameters, or their check would decide the result instead of
        // the mode.
        OI_L2CAP_CONFIG_OPTIONS received = c.received == 3 ? ertmOption() : modeOption(c.received);
        OI_L2CAP_CONFIG_OPTIONS out{};
        EXPECT_EQ(BT_L2CAP_Flow_ProcessConfigOption(ch, &received, c.request, &out), c.result);
        if (c.result == L2CAP_FLOW_OPTION_SEND) {
            EXPECT_EQ(out.mode, c.answerMode);
        }
        EXPECT_EQ(ch->conn->mode, c.modeAfter);
        if (c.logged) {
            EXPECT_TRUE(logged(c.logged));
        }
        OI_ChanMan_FreeChannel(ch);
    }
}

// The peer's enhanced-retransmission values: which are taken, which refused; a request we
// cannot take is answered with our values (its window brought into range), a response ends
// the negotiation.
TEST_F(Flow, PeerParameters) {
    constexpr OI_UINT8 kTaken = L2CAP_FLOW_OPTION_ACCEPTED, kOurs = L2CAP_FLOW_OPTION_SEND,
                       kFailed = L2CAP_FLOW_OPTION_FAILED;
    struct Case {
        OI_UINT8 window;
        OI_UINT16 rtx, monitor;
        bool request;
        OI_UINT8 result;
        OI_UINT8 answeredWindow;  // with kOurs
    };
    // The window must be 1 to 63 in both directions; in a request, 0 is answered with 1 and 64
    // with 63. Time-outs are judged in a response only, where 100 to 60000 is accepted with both
    // ends included. That is why 99 is taken in a request and fails in a response.
    const Case cases[] = {
        {0, 1000, 1000, true, kOurs, 1},       {64, 1000, 1000, true, kOurs, 63},
        {1, 0, 0, true, kTaken, 0},            {63, 99, 1000, true, kTaken, 0},
        {63, 99, 1000, false, kFailed, 0},     {63, 60001, 1000, false, kFailed, 0},
        {63, 1000, 99, false, kFailed, 0},     {63, 1000, 60001, false, kFailed, 0},
        {63, 100, 100, false, kTaken, 0},      {63, 60000, 60000, false, kTaken, 0},
        {0, 1000, 1000, false, kFailed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << int(c.window) << " " << c.rtx << " " << c.monitor << " " << c.request);
        OI_L2CAP_CHANNEL* ch = openChannel(L2CAP_FLOW_MODE_E_RETRANSMIT);
        OI_L2CAP_CONFIG_OPTIONS received = ertmOption(c.window, c.rtx, c.monitor);
        OI_L2CAP_CONFIG_OPTIONS out{};
        EXPECT_EQ(BT_L2CAP_Flow_ProcessConfigOption(ch, &received, c.request, &out), c.result);
        if (c.result == kOurs) {
            EXPECT_EQ(out.mode, L2CAP_FLOW_MODE_E_RETRANSMIT);
            EXPECT_EQ(out.txWindow, c.answeredWindow);
            // The answer keeps the peer's attempts and MPS and puts our time-outs in place of its
            // own, so 1000 and 1000 become 2000 and 12000.
            EXPECT_EQ(out.maxTransmit, received.maxTransmit);
            EXPECT_EQ(out.retransmissionTimeout, 2000);
            EXPECT_EQ(out.monitorTimeout, 12000);
            EXPECT_EQ(out.mps, received.mps);
        }
        OI_ChanMan_FreeChannel(ch);
    }
    // The logs are not cleared between the cases, so these lines need to have appeared somewhere
    // in the table, not in a certain case.
    EXPECT_TRUE(logged("Invalid parameter checkParams:529=0"));
    EXPECT_TRUE(logged("Remote side parameters are unacceptable, answering with ours."));
    EXPECT_TRUE(logged("Remote side parameters are invalid, bailing."));
}

TEST_F(Flow, AcceptedValuesGoIntoTheSendSetBounded) {
    OI_L2CAP_CHANNEL* ch = openChannel(L2CAP_FLOW_MODE_E_RETRANSMIT);
    // The time-outs of 0 must not replace ours, and the MPS of 0xFFFF is above the bound, so it
    // has to be cut to L2CAP_ERTM_MAX_MPS.
    OI_L2CAP_CONFIG_OPTIONS received = ertmOption(7, 0, 0, 0xFFFF);
    OI_L2CAP_CONFIG_OPTIONS out{};
    EXPECT_EQ(BT_L2CAP_Flow_ProcessConfigOption(ch, &received, TRUE, &out), L2CAP_FLOW_OPTION_ACCEPTED);
    EXPECT_EQ(ch->conn->txParams.txWindow, 7);
    EXPECT_EQ(ch->conn->txParams.maxTransmit, 5);
    EXPECT_EQ(ch->conn->txParams.retransmissionTimeout, 2000);
    EXPECT_EQ(ch->conn->txParams.monitorTimeout, 12000);
    EXPECT_EQ(ch->conn->txParams.mps, L2CAP_ERTM_MAX_MPS);
    // The peer's window of 7 limits what we send; what we accept stays at our own 63.
    EXPECT_EQ(ch->conn->rxParams.txWindow, 63);
    EXPECT_EQ(out.retransmissionTimeout, 2000);
    EXPECT_EQ(out.monitorTimeout, 12000);
    EXPECT_EQ(BT_L2CAP_Flow_TxWindow(ch->cid), 7);
    // An MPS of 0 could never carry data: the request is answered with our MPS, and what is in
    // force stays.
    received = ertmOption(9, 0, 0, 0);
    out = {};
    EXPECT_EQ(BT_L2CAP_Flow_ProcessConfigOption(ch, &received, TRUE, &out), L2CAP_FLOW_OPTION_SEND);
    // The window of 9 is in range and comes back unchanged, so only the MPS differs from the
    // request.
    EXPECT_EQ(out.txWindow, 9);
    EXPECT_EQ(out.mps, BT_L2CAP_Flow_DefaultMps());
    // Still 7 and not 9: a request that we answer with other values stores none of its own.
    EXPECT_EQ(ch->conn->txParams.txWindow, 7);
    EXPECT_EQ(ch->conn->txParams.mps, L2CAP_ERTM_MAX_MPS);
}

// The peer's request says what we may send; its response to ours says which time-outs we
// send with and how much it will send to us. In either order, neither undoes the other.
TEST_F(Flow, RequestAndResponseSetTheirOwnDirections) {
    for (bool requestFirst : {true, false}) {
        SCOPED_TRACE(requestFirst ? "request first" : "response first");
        OI_L2CAP_CHANNEL* ch = openChannel(L2CAP_FLOW_MODE_E_RETRANSMIT);
        // The two options differ in every value that is checked, so a value stored in the wrong
        // direction shows. The request should bring window 10 and MPS 500 to the send set. The
        // response should bring time-outs 1000 and 5000 there, and window 40 and MPS 300 to the
        // receive set.
        OI_L2CAP_CONFIG_OPTIONS request = ertmOption(10, 0, 0, 500);
        OI_L2CAP_CONFIG_OPTIONS response = ertmOption(40, 1000, 5000, 300);
        OI_L2CAP_CONFIG_OPTIONS out{};
        for (int step = 0; step < 2; ++step) {
            // With requestFirst, step 0 is the request and step 1 the response; without it, the
            // two change places.
            const bool isRequest = (step == 0) == requestFirst;
            EXPECT_EQ(
                BT_L2CAP_Flow_ProcessConfigOption(ch, isRequest ? &request : &response, isRequest, &out),
                L2CAP_FLOW_OPTION_ACCEPTED);
        }
        EXPECT_EQ(ch->conn->txParams.txWindow, 10);
        EXPECT_EQ(ch->conn->txParams.mps, 500);
        EXPECT_EQ(ch->conn->txParams.retransmissionTimeout, 1000);
        EXPECT_EQ(ch->conn->txParams.monitorTimeout, 5000);
        // In either order the receive set may not grow beyond what we offer ourselves.
        EXPECT_LE(ch->conn->rxParams.txWindow, 63);
        EXPECT_LE(ch->conn->rxParams.mps, BT_L2CAP_Flow_DefaultMps());
        if (requestFirst) {
            EXPECT_EQ(ch->conn->rxParams.txWindow, 40);
            EXPECT_EQ(ch->conn->rxParams.mps, 300);
        }
        OI_ChanMan_FreeChannel(ch);
    }
}

TEST_F(Flow, PeerSupportNeedsAnAclLink) {
    OI_L2CAP_CHANNEL* ch = openChannel(L2CAP_FLOW_MODE_E_RETRANSMIT);
    // This record was not made by the connection manager, so its handle is not known as an ACL
    // link. Mode 3 is then refused although openChannel announced the feature for it, and basic
    // mode still passes.
    OI_HCI_CONNECTION notOnTheList{};
    ch->conn->link = &notOnTheList;
    EXPECT_TRUE(BT_L2CAP_Flow_PeerSupports(ch, 0));
    EXPECT_FALSE(BT_L2CAP_Flow_PeerSupports(ch, 3));
    EXPECT_TRUE(logged("Forcing channel mode for non-ACL handle."));
}

TEST_F(Flow, ControlFields) {
    OI_L2CAP_CHANNEL* ch = openChannel(L2CAP_FLOW_MODE_E_RETRANSMIT);
    OI_UINT16 control = 0;
    // The ReqSeq of an I-frame comes from bufferSeq and its F-bit from fBitPending, so both are
    // set by hand.
    BT_L2CAP_Ertm_State(ch)->bufferSeq = 0x21;
    BT_L2CAP_Ertm_State(ch)->fBitPending = 1;
    EXPECT_EQ(BT_L2CAP_Flow_BuildIFrameControl(ch, &control, L2CAP_SAR_END, 5), 2);
    // 0x8000 for the SAR value, 0x2100 for ReqSeq, 0x80 for F and 0x0A for TxSeq 5 add up to
    // 0xA18A.
    EXPECT_EQ(control, (2 << 14) | (0x21 << 8) | 0x80 | (5 << 1));
    EXPECT_EQ(BT_L2CAP_Ertm_State(ch)->fBitPending, 0);  // taken
    // The F-bit goes out once: the same call now gives 0xA10A.
    EXPECT_EQ(BT_L2CAP_Flow_BuildIFrameControl(ch, &control, L2CAP_SAR_END, 5), 2);
    EXPECT_EQ(control & 0x80, 0);
    EXPECT_EQ(BT_L2CAP_Flow_BuildSFrameControl(ch, L2CAP_SFRAME_SREJ, TRUE, FALSE, 9, &control), 2);
    // An S-frame takes its ReqSeq from the argument, 9, and not from bufferSeq: 0x01, 0x0C, 0x10
    // and 0x0900 make 0x091D.
    EXPECT_EQ(control, 0x01 | (3 << 2) | 0x10 | (9 << 8));
    // Basic mode has no control field, so both builders report a length of 0.
    BT_L2CAP_Flow_InitChannel(ch, L2CAP_FLOW_MODE_BASIC, FALSE);
    EXPECT_EQ(BT_L2CAP_Flow_BuildIFrameControl(ch, &control, 0, 0), 0);
    EXPECT_EQ(BT_L2CAP_Flow_BuildSFrameControl(ch, 0, FALSE, FALSE, 0, &control), 0);
}

TEST_F(Flow, StreamingDeliversInSequenceAndDropsBrokenSdus) {
    openChannel(L2CAP_FLOW_MODE_STREAMING);
    EXPECT_EQ(recvI(0, 0, L2CAP_SAR_UNSEGMENTED, {1}), OI_OK);
    EXPECT_EQ(recvI(1, 0, L2CAP_SAR_START, {2}, FALSE, 3), OI_OK);
    // The two bytes here would fill the announced length of 3 exactly, so it is the gap in TxSeq,
    // not the length, that must drop the SDU. A lost frame is no error in this mode, hence OI_OK.
    EXPECT_EQ(recvI(3, 0, L2CAP_SAR_END, {4, 5}), OI_OK);  // 2 was lost: that SDU is gone
    // The sequence goes on from the frame that did arrive, so 4 and 5 are in order again and make
    // the whole SDU {6, 7}.
    EXPECT_EQ(recvI(4, 0, L2CAP_SAR_START, {6}, FALSE, 2), OI_OK);
    EXPECT_EQ(recvI(5, 0, L2CAP_SAR_END, {7}), OI_OK);
    EXPECT_EQ(delivered, (std::vector<Bytes>{{1}, {6, 7}}));
    EXPECT_TRUE(sent.empty());  // nothing is acknowledged
    EXPECT_TRUE(disconnects.empty());
}

}  // namespace
