#pragma once

// L2CAP started over the HCI layer with the recording transport: the test thread holds the
// stack lock from SetUp to TearDown, so the TxLoop thread waits and every pass runs where the
// test asks for it (BT_L2CAP_Queue_Schedule / Kick), unless the test lets go of the lock.

#include <functional>
#include <vector>

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_queue.h"
#include "testing/stack/hci_fixture.h"

namespace l2captest {

using hcitest::Bytes;

struct AclPiece {
    OI_UINT16 handle;
    OI_UINT8 boundary;
    Bytes payload;
};

class QueueFixture : public hcitest::HciFixture {
  public:
    void SetUp() override;
    void TearDown() override;

    // A connected ACL link with the given handle (address ending in `last`).
    OI_HCI_CONNECTION* newAcl(OI_UINT16 handle, OI_UINT8 last);
    // An open basic-mode channel on the link; a queue when maxPackets is not 0.
    OI_L2CAP_CHANNEL* openChannel(OI_HCI_CONNECTION* link, OI_UINT8 maxPackets, OI_UINT8 priority,
                                  OI_UINT32 latency = L2CAP_NO_LATENCY, bool sendTimeout = false);
    L2CAP_TX_QUEUE* queueOf(const OI_L2CAP_CHANNEL* c) const { return BT_L2CAP_Queue_Find(c->cid); }
    std::vector<OI_UINT16> queueOrder() const;

    // The basic-mode PDU of a payload on the channel, and queuing it as a writer does.
    Bytes pdu(const OI_L2CAP_CHANNEL* c, const Bytes& payload) const;
    OI_STATUS write(OI_L2CAP_CHANNEL* c, const Bytes& payload, bool reliable = false,
                    OI_HCI_COMPLETION_CB completion = nullptr);
    OI_STATUS writeOn(OI_L2CAP_CHANNEL* c, OI_HCI_CONNECTION* link, const Bytes& payload);

    // What reached the transport.
    std::vector<AclPiece> aclSent() const;
    // The destination CID of every PDU started, in order.
    std::vector<OI_UINT16> sentCids() const;

    void setFreeSlots(OI_UINT16 n);
    void setNonFlushable(bool on);
    // The controller's Number Of Completed Packets event for the link.
    void numberOfCompletedPackets(OI_HCI_CONNECTION* link, OI_UINT16 n);
    // Lets go of the stack lock until `done` holds (asked under the lock) or 5 s passed.
    bool waitUnlocked(const std::function<bool()>& done);

    OI_HCI_CONNECTION* acl = nullptr;
    std::vector<OI_UINT16> completions;  // write completions
    std::vector<OI_UINT16> cancels;
    std::vector<OI_UINT16> timeouts;
    static int linkCompletions;
    static void onLinkComplete(OI_HCI_CONNECTION*) { ++linkCompletions; }

  private:
    OI_UINT16 nextRemoteCid = 0x0040;
};

extern QueueFixture* currentQueueFixture;

}  // namespace l2captest
