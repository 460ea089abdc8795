#pragma once

// What the mode-engine tests share: the HCI fixture's stack environment (zone, dispatcher on an
// injected clock, log), one connection-oriented channel on a real ACL link record, and the
// mode engines' services recorded: S-frames and LE credit packets sent, I-frames put back,
// disconnects, scheduler wake-ups. Sent I-frames are small records owned by the fixture until
// the engine frees them.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/ertm.h"
#include "stack/l2cap/flow.h"
#include "stack/l2cap/l2cap_frame.h"
#include "testing/stack/hci_fixture.h"

namespace flowtest {

using Bytes = std::vector<OI_BYTE>;

struct FakePacket {
    OI_UINT16 cid;
    OI_UINT8 txSeq;
    OI_UINT8 retryCount;
};

struct SentSFrame {
    L2CAP_ENHANCED_CONTROL control;
    Bytes pdu;
};

class FlowFixture : public hcitest::HciFixture {
  public:
    void SetUp() override;
    void TearDown() override;

    // A channel in the given mode, open, on an ACL link whose peer announces `features`.
    OI_L2CAP_CHANNEL* openChannel(OI_UINT8 mode, OI_UINT32 features = L2CAP_EXT_FEATURE_ERTM);

    // The transmit side of an enhanced-retransmission channel: n I-frames take their TxSeq,
    // get their control fields and leave. Returns the control field of each.
    std::vector<OI_UINT16> sendIFrames(int n);
    // What the peer sends.
    OI_STATUS recvI(OI_UINT8 txSeq, OI_UINT8 reqSeq, OI_UINT8 sar = L2CAP_SAR_UNSEGMENTED,
                    const Bytes& payload = {1}, OI_BOOL final = FALSE, OI_UINT16 sduLength = 0);
    OI_STATUS recvS(OI_UINT8 function, OI_UINT8 reqSeq, OI_BOOL poll = FALSE, OI_BOOL final = FALSE);
    L2CAP_ERTM_STATE* ertm() const { return BT_L2CAP_Ertm_State(channel); }

    // S-frames as "RR 3", "REJ 2", "SREJ 1 F", "RR 0 P" (function, ReqSeq, P/F).
    std::vector<std::string> sFrames() const;
    // The transmit queue's head part: I-frames put back for retransmission, in queue order.
    std::deque<FakePacket*> queue;
    std::vector<int> queuedTxSeqs() const;
    // The queue sends what was put back; returns how many went.
    int resend();
    std::vector<SentSFrame> sent;
    std::vector<OI_UINT16> disconnects;
    std::vector<OI_UINT16> leDisconnects;
    std::vector<Bytes> delivered;  // SDUs reaching the channel's owner
    struct Credit {
        OI_UINT16 cid, credits;
    };
    std::vector<Credit> creditPackets;
    int readyCount = 0;
    bool iFramesWaiting = false;
    OI_STATUS sendStatus = OI_OK;
    OI_STATUS creditStatus = OI_OK;
    OI_UINT32 peerFeatures = 0;
    std::set<FakePacket*> live;  // I-frames not yet freed by the engine
    // Called from the owner's data callback (e.g. to close the channel there).
    void (*onDelivery)(FlowFixture*) = nullptr;

    OI_L2CAP_CHANNEL* channel = nullptr;
    OI_HCI_CONNECTION* link = nullptr;
};

extern FlowFixture* g_flow;

}  // namespace flowtest
