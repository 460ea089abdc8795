#include "stack/l2cap/tests/queue_fixture.h"

#include <chrono>
#include <thread>

#include "stack/classic/policymgr.h"
#include "stack/hci/hci_flow.h"
#include "stack/hci/hci_init.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/l2cap_init.h"
#include "stack/l2cap/sar.h"
#include "stack/runtime/stackwrapper.h"

namespace l2captest {

QueueFixture* currentQueueFixture;
int QueueFixture::linkCompletions;

namespace {

// The watchdog never fires in these tests: the test thread holds the lock on purpose. A
// cancelled timer still hands its context to the finaliser, as every timer must: a later stack
// start in the same process cancels this one.
struct QuietTimer {
    void (*finalizer)(void*);
    void* argument;
};
const OI_WATCHDOG_TIMER_OPS kQuietWatchdog = {
    [](void*, void (*)(void*), void (*finalizer)(void*), void* argument) -> void* {
        return new QuietTimer{finalizer, argument};
    },
    [](void*, void*, OI_UINT32, OI_UINT32, OI_UINT32) {},
    [](void*, void*) {},
    [](void*, void* timer) {
        auto* t = static_cast<QuietTimer*>(timer);
        if (t->finalizer) t->finalizer(t->argument);
        delete t;
    },
    nullptr,
};

L2CAP_QUEUE_CLIENT makeClient() {
    L2CAP_QUEUE_CLIENT c{};
    c.completeWrite = [](OI_UINT16 cid) { currentQueueFixture->completions.push_back(cid); };
    c.cancelWrite = [](OI_UINT16 cid) { currentQueueFixture->cancels.push_back(cid); };
    return c;
}

void onSendTimeout(OI_UINT16 cid) { currentQueueFixture->timeouts.push_back(cid); }

}  // namespace

void QueueFixture::SetUp() {
    HciFixture::SetUp();
    currentQueueFixture = this;
    linkCompletions = 0;
    static bool lockMade = false;
    if (!lockMade) {
        OI_StackWrapper_SetWatchdogTimer(&kQuietWatchdog);
        ASSERT_EQ(OI_StackWrapperToken_Init(), OI_OK);
        lockMade = true;
    }
    OI_StackLock();
    // The policy manager starts before L2CAP, which registers with it.
    OI_POLICYMGR_RegisterDefaultConfig();
    // Checked without returning: the fixture holds the lock until TearDown lets it go.
    EXPECT_EQ(OI_POLICYMGR_Init(nullptr), OI_OK);
    OI_L2CAP_RegisterDefaultConfig();
    OI_HCIFlow_Init(27, 64, 27, 8, 8, 8, FALSE);
    OI_HCIFlow_State()->MaxAclDataPacketSize = 27;  // no bound transport to tell its largest packet
    EXPECT_EQ(OI_L2CAP_Init(nullptr), OI_OK);
    const L2CAP_QUEUE_CLIENT client = makeClient();
    BT_L2CAP_Queue_SetClient(&client);
    acl = newAcl(0x0042, 0x11);
}

void QueueFixture::TearDown() {
    OI_L2CAP_TerminateTxLoop();
    BT_L2CAP_Queue_SetClient(nullptr);
    OI_POLICYMGR_Terminate();
    OI_StackUnlock();
    currentQueueFixture = nullptr;
    HciFixture::TearDown();
}

OI_HCI_CONNECTION* QueueFixture::newAcl(OI_UINT16 handle, OI_UINT8 last) {
    BD_ADDR addr{{0x10, 0x20, 0x30, 0x40, 0x50, last}};
    OI_HCI_CONNECTION* link = OI_HCI_AllocAclConnection(&addr, OI_HCI_CONNECTED);
    EXPECT_NE(link, nullptr);
    if (!link) return nullptr;
    link->lmHandle = handle;
    link->acl.state = OI_HCI_CONNECTED;
    link->acl.mode = 0;
    return link;
}

OI_L2CAP_CHANNEL* QueueFixture::openChannel(OI_HCI_CONNECTION* link, OI_UINT8 maxPackets, OI_UINT8 priority,
                                            OI_UINT32 latency, bool sendTimeout) {
    OI_L2CAP_CHANNEL* c = nullptr;
    EXPECT_EQ(OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_CONNECTION, &c, FALSE), OI_OK);
    if (!c) return nullptr;
    c->conn->link = link;
    c->conn->state = L2CAP_STATE_OPEN;
    c->conn->remoteCid = nextRemoteCid++;
    if (maxPackets) {
        L2CAP_TX_QUEUE* q = nullptr;
        EXPECT_EQ(BT_L2CAP_Queue_Register(c->cid, maxPackets, priority, sendTimeout ? &onSendTimeout : nullptr, &q,
                                          latency),
                  OI_OK);
        c->txQueue = q;
    }
    return c;
}

std::vector<OI_UINT16> QueueFixture::queueOrder() const {
    std::vector<OI_UINT16> out;
    L2CAP_TX_QUEUE* head = BT_L2CAP_Queue_Head();
    L2CAP_TX_QUEUE* q = head;
    if (!q) return out;
    do {
        out.push_back(q->cid);
        q = q->nextQueue;
    } while (q != head);
    return out;
}

Bytes QueueFixture::pdu(const OI_L2CAP_CHANNEL* c, const Bytes& payload) const {
    Bytes out(L2CAP_HEADER_SIZE);
    OI_UINT16 length = (OI_UINT16)(payload.size() + (c->conn->fcs ? L2CAP_FCS_SIZE : 0));
    L2CAP_WriteBasicHeader(out.data(), length, c->conn->remoteCid);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

OI_STATUS QueueFixture::write(OI_L2CAP_CHANNEL* c, const Bytes& payload, bool reliable, OI_HCI_COMPLETION_CB completion) {
    Bytes frame = pdu(c, payload);
    OI_MBUF_STORAGE storage;
    OI_MBUF_Init(&storage.mbuf, 1);
    OI_MBUF_Append(&storage.mbuf, frame.data(), (OI_UINT16)frame.size(), MBUF_KEEP);
    L2CAP_PACKET_REQUEST r{};
    r.reliable = reliable ? 1 : 0;
    r.completion = completion;
    r.channel = c;
    r.mbuf = &storage.mbuf;
    return BT_L2CAP_Queue_WritePacket(&r, c->conn->link, 0, c->cid);
}

OI_STATUS QueueFixture::writeOn(OI_L2CAP_CHANNEL* c, OI_HCI_CONNECTION* link, const Bytes& payload) {
    OI_HCI_CONNECTION* own = c->conn->link;
    c->conn->link = link;
    OI_STATUS s = write(c, payload);
    c->conn->link = own;
    return s;
}

std::vector<AclPiece> QueueFixture::aclSent() const {
    std::vector<AclPiece> out;
    for (const Bytes& p : transport.packets) {
        if (p.size() < 5 || p[0] != 2) continue;
        OI_UINT16 header = (OI_UINT16)(p[1] | p[2] << 8);
        out.push_back({(OI_UINT16)(header & 0x0FFF), (OI_UINT8)((header >> 12) & 3), Bytes(p.begin() + 5, p.end())});
    }
    return out;
}

std::vector<OI_UINT16> QueueFixture::sentCids() const {
    std::vector<OI_UINT16> out;
    for (const AclPiece& p : aclSent()) {
        if (p.boundary != 1 && p.payload.size() >= 4) out.push_back(L2CAP_GetLE16(p.payload.data() + 2));
    }
    return out;
}

void QueueFixture::setFreeSlots(OI_UINT16 n) {
    OI_HCIFlow_State()->curNumAclSlotsAvail = n;
    OI_HCIFlow_UpdateAclReady();
}

void QueueFixture::setNonFlushable(bool on) {
    auto* info = const_cast<OI_HCI_LOCAL_INFO*>(OI_HCI_GetLocalInfo());
    if (on) info->localFeatures[0][6] |= 0x40;
    else info->localFeatures[0][6] &= (OI_UINT8)~0x40;
}

void QueueFixture::numberOfCompletedPackets(OI_HCI_CONNECTION* link, OI_UINT16 n) {
    Bytes ev = {0x13, 5, 1, (OI_BYTE)link->lmHandle, (OI_BYTE)(link->lmHandle >> 8), (OI_BYTE)n, (OI_BYTE)(n >> 8)};
    OI_HCIFlow_NumCompletedPackets(ev.data(), (OI_UINT16)ev.size());
    runDispatcher();
}

bool QueueFixture::waitUnlocked(const std::function<bool()>& done) {
    OI_StackUnlock();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool ok = false;
    while (!ok && std::chrono::steady_clock::now() < until) {
        OI_StackLock();
        ok = done();
        OI_StackUnlock();
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    OI_StackLock();
    return ok;
}

}  // namespace l2captest
