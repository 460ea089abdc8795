// The receive path, event routing, flow control accounting and the data paths, with the
// recording test transport and recording handlers in the owners' slots.

#include <gtest/gtest.h>

#include <string.h>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_data.h"
#include "stack/hci/hci_flow.h"
#include "stack/hci/hci_init.h"
#include "stack/hci/hci_recv.h"
#include "stack/hci/hci_trace.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "testing/stack/hci_fixture.h"

namespace {

using hcitest::Bytes;
using hcitest::HciFixture;

// Drives the HCI receive and send paths with hand-made packets and checks what reaches the layers
// above. event() and acl() pass bytes in as the transport would; record<Slot>() and the callback
// table store what comes out in calls, responses, ready and received. Sends go through writeAcl()
// into the test transport, and the free slots and outstanding counts are read from
// OI_HCIFlow_State(). Most tests first create a link with connect() or leLink() and then set its
// state by hand. The recorders are globals shared by all tests, so SetUp() empties them.
struct Call {
    OI_UINT8 code;
    std::vector<OI_HCI_EVENT_PARAM> params;
    // Pointer parameters point into the dispatcher's frame: what a test reads later is copied.
    BD_ADDR addr{};
    char nameFirst = 0;
};
// The first member is the handler slot that was called, which shows the routing independently of
// the event code passed in.
std::vector<std::pair<int, Call>> calls;
std::vector<OI_HCI_INQUIRY_RESPONSE> responses;
std::vector<std::pair<int, OI_UINT8>> ready;  // transmitReady kinds
std::vector<Bytes> received;                  // aclDataReceived payloads
int scoCompletions;

// The slot is a template argument, so each instance is a plain function that fits the handler
// table and still knows which slot it was put in.
template <int Slot>
void record(OI_UINT8 code, const OI_HCI_EVENT_PARAM* p, OI_UINT16 n) {
    calls.push_back({Slot, {code, std::vector<OI_HCI_EVENT_PARAM>(p, p + n)}});
    // In these two events parameter 1 points to an address that is gone once the dispatcher
    // returns, so the address itself is copied. Missing or null parameters leave the zeroed
    // default.
    if ((Slot == OI_HCIEV_ROLE_CHANGE || Slot == OI_HCIEV_REMOTE_NAME_REQUEST_COMPLETE) && n > 1 && p[1])
        calls.back().second.addr = *(const BD_ADDR*)p[1];
    if (Slot == OI_HCIEV_REMOTE_NAME_REQUEST_COMPLETE && n > 2 && p[2])
        calls.back().second.nameFirst = ((const char*)p[2])[0];
    // Called once per response, with parameter 0 pointing to it; the copy outlives the call.
    if (Slot == OI_HCIEV_INQUIRY_RESULT) responses.push_back(*(const OI_HCI_INQUIRY_RESPONSE*)p[0]);
}

const OI_HCI_CALLBACKS callbacks = {
    [](OI_HCI_CONNECTION*) {},
    [](OI_HCI_CONNECTION*, OI_UINT8 pb, OI_UINT8 bc, const OI_BYTE* d, OI_UINT16 n) {
        // Boundary and broadcast flags go in front of the payload, so a test can compare a whole
        // delivery with one byte list.
        Bytes b = {pb, bc};
        b.insert(b.end(), d, d + n);
        received.push_back(b);
    },
    [](OI_UINT32, OI_UINT8 kind) {
        // Only the kind matters to the tests; the 0 merely fills the pair.
        ready.push_back({0, kind});
    },
    [](OI_HCI_CONNECTION*) {},
};

class Receive : public HciFixture {
  protected:
    void SetUp() override {
        HciFixture::SetUp();
        calls.clear();
        responses.clear();
        ready.clear();
        received.clear();
        scoCompletions = 0;
        OI_HCI_ClearEventHandlers();
        OI_HCIRecv_Init();
        OI_HCI_SetEventHandler(OI_HCIEV_INQUIRY_COMPLETE, record<OI_HCIEV_INQUIRY_COMPLETE>);
        OI_HCI_SetEventHandler(OI_HCIEV_INQUIRY_RESULT, record<OI_HCIEV_INQUIRY_RESULT>);
        OI_HCI_SetEventHandler(OI_HCIEV_CONNECTION_COMPLETE, record<OI_HCIEV_CONNECTION_COMPLETE>);
        OI_HCI_SetEventHandler(OI_HCIEV_DISCONNECTION_COMPLETE, record<OI_HCIEV_DISCONNECTION_COMPLETE>);
        OI_HCI_SetEventHandler(OI_HCIEV_ROLE_CHANGE, record<OI_HCIEV_ROLE_CHANGE>);
        OI_HCI_SetEventHandler(OI_HCIEV_LINK_KEY_NOTIFICATION, record<OI_HCIEV_LINK_KEY_NOTIFICATION>);
        OI_HCI_SetEventHandler(OI_HCIEV_HARDWARE_ERROR, record<OI_HCIEV_HARDWARE_ERROR>);
        OI_HCI_SetEventHandler(OI_HCIEV_REMOTE_NAME_REQUEST_COMPLETE,
                               record<OI_HCIEV_REMOTE_NAME_REQUEST_COMPLETE>);
        OI_HCI_SetCallbackTable(&callbacks, nullptr);
        // Adds up the completed voice packets reported to the link's owner. The table is static
        // because it stays installed after SetUp() returns.
        static const OI_HCI_LINK_HOOKS hooks = {[](OI_HCI_CONNECTION*, OI_UINT16 n) { scoCompletions += n; },
                                                nullptr, nullptr, nullptr};
        OI_HCI_SetLinkHooks(&hooks);
        // The tests count on these figures: 1021 bytes per ACL packet, 251 per LE packet and 8
        // slots in each pool.
        OI_HCIFlow_Init(1021, 64, 251, 8, 8, 8, FALSE);
        OI_HCIFlow_State()->MaxAclDataPacketSize = 1021;  // no bound transport to tell its largest packet
    }
    void TearDown() override {
        // Some tests install hook tables of their own, so whatever is installed is removed here.
        OI_HCI_SetLinkHooks(nullptr);
        HciFixture::TearDown();
    }
    // The packet type travels as an argument, so the bytes begin with the event code and then the
    // parameter length.
    void event(const Bytes& b) { OI_HCIIfc_DataReceived(HCI_PACKET_EVENT, b.data(), (OI_UINT16)b.size()); }
    void acl(const Bytes& b) { OI_HCIIfc_DataReceived(HCI_PACKET_ACL, b.data(), (OI_UINT16)b.size()); }
    OI_HCI_CONNECTION* connect(OI_UINT16 handle, OI_UINT8 last) {
        // A successful Connection Complete: status, handle, address, link type and encryption take
        // 1 + 2 + 6 + 1 + 1 = 11 bytes. The address is sent lowest byte first, so last ends up in
        // addr[5].
        event({0x03, 11, 0x00, (OI_BYTE)handle, (OI_BYTE)(handle >> 8), last, 2, 3, 4, 5, 6, 0x01, 0x00});
        return OI_HCI_ConnectionFromHandle(handle);
    }
    OI_HCI_CONNECTION* leLink(OI_UINT16 handle) {
        // The low byte of the handle is the last address byte, which keeps links with different
        // low bytes apart.
        OI_UINT8 addr[7] = {0, 1, 2, 3, 4, 5, (OI_UINT8)handle};
        OI_HCI_CONNECTION* c = OI_HCI_AllocLeConnection(addr);
        // No event is involved: the handle is written straight into the record, and a test that
        // needs a link state sets it itself.
        c->lmHandle = handle;
        return c;
    }
    void completed(OI_UINT16 handle, OI_UINT16 n) {
        // Number Of Completed Packets for a single handle: one count byte plus 2 + 2 bytes, hence
        // length 5.
        event({0x13, 5, 1, (OI_BYTE)handle, (OI_BYTE)(handle >> 8), (OI_BYTE)n, (OI_BYTE)(n >> 8)});
    }
    OI_STATUS writeAcl(OI_HCI_CONNECTION* c, OI_UINT8 boundary, OI_UINT16 n) {
        // Limits n to 1200. The buffer is static, so the payload outlives this call even though
        // the mbuf itself does not.
        static OI_BYTE data[1200];
        OI_MBUF_STORAGE s;
        OI_MBUF_Init(&s.mbuf, 1);
        OI_MBUF_Append(&s.mbuf, data, n, MBUF_KEEP);
        return OI_HCIAPI_WriteAclData(c, boundary, 0, &s.mbuf);
    }
};

TEST_F(Receive, EventsGoToTheirOwnersHandler) {
    event({0x01, 0x01, 0x00});
    // The address arrives as 06 05 04 03 02 01 and is turned round before the handler sees it.
    event({0x12, 0x08, 0x00, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x01});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, OI_HCIEV_INQUIRY_COMPLETE);
    EXPECT_EQ(calls[0].second.params, std::vector<OI_HCI_EVENT_PARAM>{OI_OK});
    EXPECT_EQ(calls[1].first, OI_HCIEV_ROLE_CHANGE);
    const BD_ADDR* a = &calls[1].second.addr;
    EXPECT_EQ(a->addr[0], 0x01);  // most significant byte first
    EXPECT_EQ(a->addr[5], 0x06);
    EXPECT_EQ(calls[1].second.params[2], 1u);
    event({0x10, 0x01, 0x03});
    EXPECT_EQ(calls.back().first, OI_HCIEV_HARDWARE_ERROR);
}

TEST_F(Receive, MalformedEventsAreDroppedBeforeAnyHandler) {
    const Bytes cases[] = {
        {0x01, 0x01},                                // two bytes: short
        {0x01, 0x05, 0x00},                          // claims more than arrived
        {0x50, 0x00, 0x00},                          // an event code nobody knows
        {0x2F, 0x01, 0x02},                          // extended inquiry result of 2 responses
        {0x02, 0x02, 0x01, 0x00},                    // inquiry result shorter than 14 N + 1
        {0x13, 0x08, 0x02, 1, 0, 1, 0, 2, 0, 1, 0},  // completed packets: 2 handles need 9
    };
    // All six go in before anything is checked, so one empty list proves that none of them reached
    // a handler.
    for (const Bytes& b : cases) event(b);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(logged("Short event, numBytes = 2"));
    EXPECT_TRUE(logged("event data underrun"));
    EXPECT_TRUE(logged("handle_InquiryResult misinterpreted spec: expected 1 resp, got 2"));
    // The expected length is one count byte plus four bytes per handle: 1 + 4 x 2 = 9.
    EXPECT_TRUE(logged("NumCompletedPackets bad parm length: expected 9, got 8"));
}

TEST_F(Receive, InquiryResultWithRssiOfFifteenBytesPerResponse) {
    // 31 = 1 + 2 x 15. The form in the standard has 14 bytes per response, so the length tells the
    // parser which layout it was given.
    Bytes e = {0x22, 31, 2};
    for (int i = 0; i < 2; ++i) {
        // This layout has two reserved bytes, 0xA and 0xB, ahead of the class of device. Read as
        // 14-byte records, the later fields and the whole second response would be shifted.
        Bytes r = {1, 2, 3, 4, 5, (OI_BYTE)(6 + i), 1, 0xA, 0xB, 0x0C, 0x02, 0x5A, 0x34, 0x12, (OI_BYTE)-40};
        e.insert(e.end(), r.begin(), r.end());
    }
    event(e);
    ASSERT_EQ(responses.size(), 2u);
    // The sixth byte on the wire, 6 + 1 for the second response, becomes the most significant one.
    EXPECT_EQ(responses[1].addr.addr[0], 7);
    EXPECT_EQ(responses[0].reserved1, 0xA);
    EXPECT_EQ(responses[0].reserved2, 0xB);
    EXPECT_EQ(responses[0].classOfDevice, 0x5A020Cu);
    EXPECT_EQ(responses[0].clockOffset, 0x1234);
    EXPECT_EQ(responses[0].rssi, -40);
    // The longer layout is accepted, but the log notes it.
    EXPECT_TRUE(logged("handle_InquiryResult misinterpreted spec"));
}

TEST_F(Receive, DuringAResetOnlyCommandAnswersPass) {
    setState(OI_HCI_STATE_RESETTING);
    event({0x01, 0x01, 0x00});
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(logged("HCI Device initialization in progress, ignoring event 01 01 00"));
    // The chain flag is raised just for this Reset, which is sent while the state is already
    // RESETTING, and lowered right after.
    OI_HCI_SetChainCommand(TRUE);
    OI_HCI_Reset(nullptr);
    OI_HCI_SetChainCommand(FALSE);
    EXPECT_EQ(OI_HCIExpEvQ_Count(), 1);
    // Command Complete for opcode 0x0C03 with status 0. It passes where the inquiry event was
    // dropped and takes the waiting entry off the queue; without that the reset could not finish.
    event({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
    EXPECT_EQ(OI_HCIExpEvQ_Count(), 0);
}

TEST_F(Receive, KeysInIgnoredEventsAreBlankedInTheLog) {
    setState(OI_HCI_STATE_INITIALISING);
    // A link key notification: 6 address bytes, 16 key bytes and the key type make 23, the 17 hex
    // in the logged text.
    Bytes e = {0x18, 23, 1, 2, 3, 4, 5, 6};
    // Key bytes A0 to AF are easy to recognise, so a leak into the log would show as the sequence
    // searched for below.
    for (int i = 0; i < 16; ++i) e.push_back(0xA0 + i);
    e.push_back(4);
    event(e);
    ASSERT_TRUE(logged("HCI Device initialization in progress, ignoring event 18 17"));
    EXPECT_FALSE(logged("A0 A1 A2"));
}

TEST_F(Receive, ConnectionAndDisconnectionKeepTheRecords) {
    OI_HCI_CONNECTION* c = connect(0x0042, 1);
    ASSERT_NE(c, nullptr);
    // No outgoing request was waiting for this peer, so the new record counts as an incoming
    // connection.
    EXPECT_EQ(c->acl.state, OI_HCI_ACCEPTING_CONNECT);
    EXPECT_EQ(calls.back().first, OI_HCIEV_CONNECTION_COMPLETE);
    // Handlers receive the connection record itself, not the handle number.
    EXPECT_EQ(calls.back().second.params[1], (OI_HCI_EVENT_PARAM)c);
    c->acl.refs = 1;  // held: stays on its list, disconnected
    event({0x05, 4, 0x00, 0x42, 0x00, 0x13});
    OI_HCI_CONNECTION* it = nullptr;
    // Starting from a null iterator gives the first record in the list.
    ASSERT_TRUE(OI_HCI_NextAclConnection(&it));
    EXPECT_EQ(it, c);
    EXPECT_EQ(c->acl.state, OI_HCI_DISCONNECTED);
    OI_HCI_CONNECTION* d = connect(0x0043, 2);
    event({0x05, 4, 0x00, 0x43, 0x00, 0x13});
    EXPECT_EQ(calls.back().first, OI_HCIEV_DISCONNECTION_COMPLETE);
    EXPECT_EQ(calls.back().second.params[1], (OI_HCI_EVENT_PARAM)d);
    // Nobody holds this record, so its handle is no longer known once the event has been handled.
    EXPECT_EQ(OI_HCI_ConnectionFromHandle(0x43), nullptr);  // released
}

// The last holder may let go of a record while its disconnection is being handled (the
// security layer ends a pending check, which closes the channel that held the link): the record
// stays readable for every handler and is released once they are done.
OI_HCI_CONNECTION* lastHolderSeen;
// Measured inside the handler, because by the time event() returns the record is gone.
bool stillThereAfterRelease;
void releaseInHandler(OI_UINT8 code, const OI_HCI_EVENT_PARAM* p, OI_UINT16 n) {
    record<OI_HCIEV_DISCONNECTION_COMPLETE>(code, p, n);
    auto* link = (OI_HCI_CONNECTION*)p[1];
    lastHolderSeen = link;
    // Plays the last holder letting go: the count drops to zero and the release is requested while
    // the dispatcher is still using the record.
    link->acl.refs = 0;
    OI_HCI_ReleaseConnection(link);
    // The record must still be listed and its handle still readable, since a later handler for the
    // same event may use both.
    stillThereAfterRelease = OI_HCI_IsAclConnection(link) && link->lmHandle == 0x0045;
}

TEST_F(Receive, AHolderThatLetsGoDuringTheDisconnectionLeavesTheRecordToTheEnd) {
    OI_HCI_SetEventHandler(OI_HCIEV_DISCONNECTION_COMPLETE, releaseInHandler);
    OI_HCI_CONNECTION* c = connect(0x0045, 4);
    ASSERT_NE(c, nullptr);
    // One reference keeps the record alive up to the handler, which then gives it up.
    c->acl.refs = 1;
    stillThereAfterRelease = false;
    event({0x05, 4, 0x00, 0x45, 0x00, 0x13});
    EXPECT_EQ(lastHolderSeen, c);
    EXPECT_TRUE(stillThereAfterRelease);
    OI_HCI_CONNECTION* it = nullptr;
    EXPECT_FALSE(OI_HCI_NextAclConnection(&it));  // released after the handlers, once
}

// A disconnection without its reason still ends the link it names, with the length error as
// status and the missing reason as zero, never as whatever the slot held before.
TEST_F(Receive, DisconnectionWithoutItsReasonEndsTheLinkWithFilledSlots) {
    OI_HCI_CONNECTION* c = connect(0x0044, 3);
    ASSERT_NE(c, nullptr);
    calls.clear();
    // Length 3 covers the status and the handle, so the link can still be found although the
    // reason is missing.
    event({0x05, 3, 0x00, 0x44, 0x00});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, OI_HCIEV_DISCONNECTION_COMPLETE);
    ASSERT_EQ(calls[0].second.params.size(), 3u);
    // The packet itself says status 0; the length error replaces it so that the handler can tell
    // the event was damaged.
    EXPECT_EQ(calls[0].second.params[0], (OI_HCI_EVENT_PARAM)OI_HCI_BAD_EVENT_PARM_LEN);
    EXPECT_EQ(calls[0].second.params[1], (OI_HCI_EVENT_PARAM)c);
    EXPECT_EQ(calls[0].second.params[2], 0u);
    EXPECT_EQ(OI_HCI_ConnectionFromHandle(0x44), nullptr);
}

TEST_F(Receive, LeMetaEndsOnlyTheRequestItAnswers) {
    // Queues a request that waits for an LE Meta event about one handle. The key is stored low
    // byte first, as the handle appears in the event.
    auto waitFor = [](OI_UINT16 opcode, OI_UINT16 handle) {
        OI_HCI_EXPECTED_EVENT e = {};
        e.deadline = 100;
        e.opcode = opcode;
        e.event = OI_HCI_EVT_LE_META;
        e.keyKind = OI_HCI_KEY_HANDLE;
        e.key[0] = (OI_UINT8)handle;
        e.key[1] = (OI_UINT8)(handle >> 8);
        OI_UINT16 index;
        ASSERT_EQ(OI_HCIExpEvQ_Add(&e, &index), OI_OK);
    };
    waitFor(0x2013, 0x40);                                                      // connection update
    waitFor(0x2016, 0x41);                                                      // read remote features
    event({0x3E, 0x0C, 0x02, 0x01, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 0x00, 0x00});  // an advertising report
    // An advertising report answers neither request, so both keep waiting although all three share
    // the LE Meta event code.
    EXPECT_EQ(OI_HCIExpEvQ_Count(), 2);
    // Subevent 4 carries a status, the handle 0x0041 and eight feature bytes. It has to match by
    // subevent and by handle.
    event({0x3E, 0x0C, 0x04, 0x00, 0x41, 0x00, 0, 0, 0, 0, 0, 0, 0, 0});  // features of 0x41
    ASSERT_EQ(OI_HCIExpEvQ_Count(), 1);
    EXPECT_EQ(OI_HCIExpEvQ_At(0)->opcode, 0x2013);
}

TEST_F(Receive, CompletedPacketsAreAccountedAndClamped) {
    OI_HCI_CONNECTION* c = connect(0x0042, 1);
    // connect() leaves the link in the accepting state. The tests that move ACL data set it to
    // connected by hand, as the layer above would.
    c->acl.state = OI_HCI_CONNECTED;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(writeAcl(c, 2, 100), OI_OK);
    const OI_HCI_FLOW* f = OI_HCIFlow_State();
    // Three packets sent from a pool of 8 leave 5.
    EXPECT_EQ(f->curNumAclSlotsAvail, 5);
    EXPECT_EQ(c->outstandingPackets, 3);
    // Taken at its word, this would raise the free count to 5 + 5 = 10 in a pool of 8. The count
    // is cut to the 3 packets the link really had.
    completed(0x42, 5);  // more than the link holds
    EXPECT_TRUE(
        logged("hciflow inconsistency - 5 packets completed for handle 66, but only 3 were outstanding"));
    EXPECT_EQ(c->outstandingPackets, 0);
    EXPECT_EQ(f->curNumAclSlotsAvail, 8);
    // Kind 1 tells the layer above that ACL sending may go on.
    EXPECT_EQ(ready.back().second, 1);
}

TEST_F(Receive, ScoBufferHeadroomAndPoolRefill) {
    OI_HCI_CONNECTION* c = connect(0x0042, 1);
    c->acl.state = OI_HCI_CONNECTED;
    OI_HCIFlow_SetNeedScoBuffers();
    // With voice headroom requested, the last two slots are kept back: five packets leave 3 and
    // sending may continue, the sixth leaves 2 and stops it.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(writeAcl(c, 2, 10), OI_OK);
    EXPECT_TRUE(OI_HCIFlow_State()->readyToTransmitAcl);  // 3 free
    ASSERT_EQ(writeAcl(c, 2, 10), OI_OK);
    EXPECT_FALSE(OI_HCIFlow_State()->readyToTransmitAcl);  // 2 free
    EXPECT_EQ(writeAcl(c, 2, 10), OI_HCI_TRANSMIT_NOT_READY);
    // The controller never reports them: the last link's end refills the pool.
    event({0x05, 4, 0x00, 0x42, 0x00, 0x13});
    // Packets lost with the link must be counted as returned, or the six slots would stay taken
    // for good.
    EXPECT_EQ(OI_HCIFlow_State()->curNumAclSlotsAvail, 8);
    EXPECT_EQ(OI_HCIFlow_State()->totalNumOutstandingTransmits, 0);
}

TEST_F(Receive, UnmeteredLeLinksAreNotCountedAndAlwaysKick) {
    OI_HCI_CONNECTION* le = leLink(0x80);
    // An unmetered link takes nothing from the LE pool, so the free count stays at 8 after a send.
    le->le.unmetered = 1;
    ASSERT_EQ(writeAcl(le, 2, 10), OI_OK);
    EXPECT_EQ(OI_HCIFlow_State()->curNumLeSlotsAvail, 8);
    completed(0x80, 1);
    ASSERT_FALSE(ready.empty());
    // The completion has no slot to return but must still announce kind 3, or a sender waiting on
    // this link would never be woken.
    EXPECT_EQ(ready.back().second, 3);
}

TEST_F(Receive, SecondExternalTransportIsRefused) {
    auto send = [](OI_UINT16, OI_UINT8, OI_MBUF*, OI_UINT16) -> OI_STATUS { return OI_HCI_TX_COMPLETE; };
    OI_HCIFlow_AddExternalTransport(1, 4, 100, send);
    // There is room for one external transport; the second leaves the first one's id and slot
    // count untouched.
    OI_HCIFlow_AddExternalTransport(2, 9, 200, send);
    EXPECT_TRUE(logged("Failed to add external transport - too many alreay registered."));
    EXPECT_EQ(OI_HCIFlow_State()->external.id, 1);
    EXPECT_EQ(OI_HCIFlow_State()->external.totalSlots, 4);
}

TEST_F(Receive, AclPacketsAreCheckedBeforeDelivery) {
    OI_HCI_CONNECTION* c = connect(0x0042, 1);
    c->acl.state = OI_HCI_CONNECTED;
    acl({0x42, 0x20, 0x02});                    // 3 bytes
    acl({0x42, 0x20, 0x03, 0x00, 0xAA, 0xBB});  // claims one byte more
    // The first two bytes form 0x2042: the low 12 bits are handle 0x042, the next two the boundary
    // flag 2, the top two the broadcast flag 0.
    acl({0x42, 0x20, 0x02, 0x00, 0xAA, 0xBB});  // first fragment, point to point
    acl({0x42, 0x50, 0x01, 0x00, 0xCC});        // continuation, active-slave broadcast
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], (Bytes{2, 0, 0xAA, 0xBB}));
    // The broadcast flag is not shifted all the way down: 0x50 gives boundary 1 and broadcast 4,
    // the bit staying at its place above the boundary flag.
    EXPECT_EQ(received[1], (Bytes{1, 4, 0xCC}));
    EXPECT_TRUE(logged("Short ACL packet received (3 bytes), ignoring packet"));
    EXPECT_TRUE(logged("actually 2 bytes, but claims it is 3 bytes"));
    // While a link is closing the two directions differ: incoming data is discarded, outgoing data
    // still goes to the controller with a log line.
    c->acl.state = OI_HCI_DISC_IN_PROGRESS;
    acl({0x42, 0x20, 0x01, 0x00, 0xDD});
    EXPECT_EQ(received.size(), 2u);       // dropped on receive
    EXPECT_EQ(writeAcl(c, 2, 4), OI_OK);  // still sent
    EXPECT_TRUE(logged("writeAclData, handle 66 is disconnecting.  Sending anyway"));
}

TEST_F(Receive, FirstFragmentsCarryTheirBoundaryAndFitThePool) {
    OI_HCI_CONNECTION* c = connect(0x0042, 1);
    c->acl.state = OI_HCI_CONNECTED;
    OI_HCI_CONNECTION* le = leLink(0x80);
    transport.packets.clear();
    ASSERT_EQ(writeAcl(c, 2, 1100), OI_OK);
    ASSERT_EQ(writeAcl(le, 2, 400), OI_OK);
    // Each write sends one packet, cut to the buffer size, even though both payloads are longer.
    ASSERT_EQ(transport.packets.size(), 2u);
    const Bytes& a = transport.packets[0];
    const Bytes& l = transport.packets[1];
    // Byte 0 of a sent packet is its type, so the flags are in byte 2 and the length in bytes 3
    // and 4.
    EXPECT_EQ(a[2] & 0x30, 0x20);
    EXPECT_EQ(a[3] | a[4] << 8, 1021);  // the ACL buffer size
    EXPECT_EQ(l[2] & 0x30, 0x00);  // LE first fragments are never flushable
    EXPECT_EQ(l[3] | l[4] << 8, 251);  // the LE buffer size, first fragment too
}

TEST_F(Receive, ScoSentInsideTheCallCompletesOnceThroughTheDispatcher) {
    OI_HCI_CONNECTION* c = connect(0x0042, 1);
    OI_HCI_CONNECTION* sco = OI_HCI_AllocScoConnection(&c->acl.bdAddr);
    // A voice link is tied to the ACL link of the same peer; both the tie and the handle are
    // normally filled in by events and are set by hand here.
    sco->sco.aclLink = c;
    sco->lmHandle = 0x50;
    int sent = 0;
    // The hook is a lambda without captures, so it reaches the local count through a static
    // pointer.
    static int* counter;
    counter = &sent;
    static const OI_HCI_LINK_HOOKS hooks = {nullptr, [] { ++*counter; }, nullptr, nullptr};
    OI_HCI_SetLinkHooks(&hooks);
    const OI_BYTE samples[48] = {};
    // The transport finishes inside the call, yet the result is OI_OK, because the completion is
    // reported later from the dispatcher.
    EXPECT_EQ(OI_HCIAPI_WriteScoData(sco, samples, 48, FALSE), OI_OK);
    // The first packet counts as being sent until the dispatcher has run, so the second is
    // refused.
    EXPECT_EQ(OI_HCIAPI_WriteScoData(sco, samples, 48, FALSE), OI_HCI_TRANSMIT_NOT_READY);
    runDispatcher();
    EXPECT_EQ(sent, 1);
    // With TRUE the caller learns of the completion from the return value, so the hook must not
    // run as well and sent stays at 1.
    EXPECT_EQ(OI_HCIAPI_WriteScoData(sco, samples, 48, TRUE), OI_HCI_TX_COMPLETE);
    runDispatcher();
    EXPECT_EQ(sent, 1);
}

TEST_F(Receive, FailedPageWithTwoWaitingRequestsEndsBothAndIsNotDispatched) {
    static const BD_ADDR peer = {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
    for (int i = 0; i < 2; ++i) {
        OI_HCI_EXPECTED_EVENT e = {};
        e.deadline = 100;
        e.commandIndex = OI_HCI_CMD_CREATE_CONNECTION;
        e.opcode = 0x0405;
        e.event = OI_HCI_EVT_CONNECTION_COMPLETE;
        e.keyKind = OI_HCI_KEY_BDADDR;
        // The key holds the address most significant byte first, while the event below carries it
        // reversed; matching depends on the parser turning it round.
        memcpy(e.key, peer.addr, 6);
        OI_UINT16 index;
        ASSERT_EQ(OI_HCIExpEvQ_Add(&e, &index), OI_OK);
    }
    event({0x03, 11, 0x04, 0x00, 0x00, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x01, 0x00});
    // One failed event ends every request waiting for that address, not just the oldest.
    EXPECT_EQ(OI_HCIExpEvQ_Count(), 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(Receive, NoRoomForAnUnknownLinkDisconnectsIt) {
    // Fills the connection table: 40 is just an upper bound, and the loop stops at the first
    // address that gets no record.
    for (OI_UINT8 i = 0; i < 40; ++i) {
        BD_ADDR a = {{9, 9, 9, 9, 9, i}};
        if (!OI_HCI_AllocAclConnection(&a, OI_HCI_CONNECTED)) break;
    }
    transport.packets.clear();
    event({0x03, 11, 0x00, 0x55, 0x00, 1, 2, 3, 4, 5, 6, 0x01, 0x00});
    EXPECT_TRUE(logged("unable to allocate connection"));
    EXPECT_TRUE(calls.empty());
    ASSERT_EQ(transport.packets.size(), 1u);
    // With no record to track the link, the host closes it: opcode 0x0406 with handle 0x0055 and
    // reason 0x14. Otherwise the controller would keep a link the host knows nothing of.
    EXPECT_EQ(transport.packets[0], (Bytes{0x01, 0x06, 0x04, 0x03, 0x55, 0x00, 0x14}));
}

TEST_F(Receive, ReceivedAclIsReportedBackUnderHostFlowControl) {
    static OI_CONFIG_HCI cfg;  // the table keeps the pointer
    cfg = *OI_HCI_Config();
    cfg.aclReceiveFlowControl = TRUE;
    // The module's init flag is lowered while its configuration is exchanged and raised again
    // afterwards.
    OI_InitFlags_Set(OI_MODULE_HCI, FALSE);
    OI_ConfigTable_SetConfig(&cfg, OI_MODULE_HCI);
    OI_InitFlags_Set(OI_MODULE_HCI, TRUE);
    OI_HCI_CONNECTION* c = connect(0x0042, 1);
    c->acl.state = OI_HCI_CONNECTED;
    transport.packets.clear();
    acl({0x42, 0x20, 0x01, 0x00, 0xAA});
    ASSERT_EQ(transport.packets.size(), 1u);
    // Opcode 0x0C35 reports one handle, 0x0042, with one packet, so the controller may send the
    // next one.
    EXPECT_EQ(transport.packets[0], (Bytes{0x01, 0x35, 0x0C, 0x05, 0x01, 0x42, 0x00, 0x01, 0x00}));
    // The report has gone out, so nothing is still owed to the controller.
    EXPECT_EQ(OI_HCIFlow_RxRecord(OI_HCI_RXFLOW_ACL)->numOutstandingReceives, 0);
}

TEST_F(Receive, AsynchronousSendsCompleteOnce) {
    OI_HCI_CONNECTION* c = connect(0x0042, 1);
    c->acl.state = OI_HCI_CONNECTED;
    transport.mode = hcitest::TestTransport::Async;
    ASSERT_EQ(writeAcl(c, 2, 10), OI_OK);
    EXPECT_FALSE(OI_HCIFlow_State()->aclTransportReady);
    // Seven slots are free, but the transport is still busy with the first packet; both conditions
    // must hold before a send.
    EXPECT_EQ(writeAcl(c, 2, 10), OI_HCI_TRANSMIT_NOT_READY);
    OI_HCIIfc_SendCompleted(HCI_PACKET_ACL, OI_OK);
    EXPECT_TRUE(OI_HCIFlow_State()->aclTransportReady);
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(ready.back().second, 1);
    // A completion without a send must not mark anything as finished a second time; it is logged
    // and asserted.
    OI_HCIIfc_SendCompleted(HCI_PACKET_ACL, OI_OK);  // nothing was being sent
    EXPECT_TRUE(logged("(2)"));
    EXPECT_GT(assertions(), 0);
}

TEST_F(Receive, FailedCommandsDeliverTheirEventWithTheStatus) {
    static const BD_ADDR peer = {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
    OI_HCI_EXPECTED_EVENT e = {};
    e.commandIndex = OI_HCI_CMD_REMOTE_NAME_REQUEST;
    e.event = OI_HCI_EVT_REMOTE_NAME_REQUEST_COMPLETE;
    e.keyKind = OI_HCI_KEY_BDADDR;
    memcpy(e.key, peer.addr, 6);
    // No packet arrives here: the event is built from the queue entry, so the waiting layer gets
    // its usual answer with the timeout as status.
    OI_HCI_FailCommandEvent(&e, OI_HCI_EXPECTED_EVENT_TIMEOUT);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, OI_HCIEV_REMOTE_NAME_REQUEST_COMPLETE);
    EXPECT_EQ(calls[0].second.params[0], OI_HCI_EXPECTED_EVENT_TIMEOUT);
    // The key is already in host order and reaches the handler unchanged.
    EXPECT_EQ(memcmp(calls[0].second.addr.addr, peer.addr, 6), 0);
    EXPECT_EQ(calls[0].second.nameFirst, 0);
}

TEST_F(Receive, ControllerResetEndsEveryLink) {
    OI_HCI_CONNECTION* c = connect(0x0042, 1);
    c->acl.state = OI_HCI_CONNECTED;
    ASSERT_EQ(writeAcl(c, 2, 10), OI_OK);
    calls.clear();
    // No disconnection will come from a controller that was reset, so the flow layer produces one
    // per link, with the reset as its reason.
    OI_HCIFlow_Reset();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, OI_HCIEV_DISCONNECTION_COMPLETE);
    EXPECT_EQ(calls[0].second.params[2], OI_STATUS_RESET_IN_PROGRESS);
    EXPECT_EQ(OI_HCI_NumAclConnections(), 0);
    EXPECT_EQ(OI_HCIFlow_State()->curNumAclSlotsAvail, 8);
    // The packet sent above was never completed; its slot and its share of the total return with
    // the link.
    EXPECT_EQ(OI_HCIFlow_State()->totalNumOutstandingTransmits, 0);
}

// Every pending connect gets one failed Connection Complete from the reset, and no record
// outlives it, whether or not a layer above took the failure up.
TEST_F(Receive, ControllerResetAnswersPendingConnectsAndLeavesNoRecord) {
    // Static because the service callback below has no captures.
    static std::vector<OI_STATUS> leCompletes;
    leCompletes.clear();
    LE_HOST_SERVICES le{};
    le.connectionCompleteEvent = [](OI_STATUS status, OI_UINT32, OI_UINT32, const OI_UINT8*, OI_UINT32,
                                    OI_UINT32, OI_UINT32, OI_UINT32) { leCompletes.push_back(status); };
    LE_Host_Register(&le);
    static const BD_ADDR a = {{1, 2, 3, 4, 5, 6}}, b = {{1, 2, 3, 4, 5, 7}};
    // One outgoing and one incoming connect, both unfinished, so neither has a handle yet.
    ASSERT_TRUE(OI_HCI_AllocAclConnection(&a, OI_HCI_CREATING_CONN));
    ASSERT_TRUE(OI_HCI_AllocAclConnection(&b, OI_HCI_ACCEPTING_CONNECT));
    const OI_UINT8 peer[OI_LE_ADDR_SIZE] = {0, 1, 2, 3, 4, 5, 6};
    OI_HCI_CONNECTION* creating = OI_HCI_AllocLeConnection(peer);
    ASSERT_TRUE(creating);
    creating->le.linkState = OI_HCI_CREATING_CONN;
    calls.clear();
    OI_HCIFlow_Reset();
    // The service table is a local variable, so it is unregistered before the first assertion that
    // could leave the test early.
    LE_Host_Register(nullptr);
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.first, OI_HCIEV_CONNECTION_COMPLETE);
        EXPECT_EQ(call.second.params[0], OI_STATUS_RESET_IN_PROGRESS);
    }
    // The LE failure goes to the LE host's service and not to the event handlers, which saw just
    // the two ACL failures.
    EXPECT_EQ(leCompletes, std::vector<OI_STATUS>{OI_STATUS_RESET_IN_PROGRESS});
    OI_HCI_CONNECTION* left = nullptr;
    EXPECT_FALSE(OI_HCI_NextAclConnection(&left));
    left = nullptr;
    EXPECT_FALSE(OI_HCI_NextLeConnection(&left));
}

TEST_F(Receive, ATerminatedVoiceLinkReturnsItsPacketsToTheTotalAndToItsOwner) {
    OI_HCI_CONNECTION* c = connect(0x0042, 1);
    c->acl.state = OI_HCI_CONNECTED;
    OI_HCI_CONNECTION* s = OI_HCI_AllocScoConnection(&c->acl.bdAddr);
    s->sco.aclLink = c;
    s->lmHandle = 0x50;
    // The link count and the overall total are set to the same 2, as two real sends would leave
    // them; ending the link must lower both.
    s->outstandingPackets = 2;
    OI_HCIFlow_State()->totalNumOutstandingTransmits = 2;
    OI_HCIFlow_ConnectionTerminated(s);
    // The owner is told about both packets through the fixture's hook, or it would wait for
    // completions that cannot come.
    EXPECT_EQ(scoCompletions, 2);
    EXPECT_EQ(s->outstandingPackets, 0);
    EXPECT_EQ(OI_HCIFlow_State()->totalNumOutstandingTransmits, 0);
}

TEST_F(Receive, ScoAndLeDataReachTheirOwners) {
    static std::vector<Bytes> sco;
    sco.clear();
    static const OI_HCI_LINK_HOOKS hooks = {
        nullptr, nullptr, nullptr, [](OI_HCI_CONNECTION*, OI_UINT8 status, const OI_BYTE* d, OI_UINT8 n) {
            Bytes b = {status};
            b.insert(b.end(), d, d + n);
            sco.push_back(b);
        }};
    OI_HCI_SetLinkHooks(&hooks);
    OI_HCI_CONNECTION* c = connect(0x0042, 1);
    c->acl.state = OI_HCI_CONNECTED;
    OI_HCI_CONNECTION* s = OI_HCI_AllocScoConnection(&c->acl.bdAddr);
    s->sco.aclLink = c;
    s->lmHandle = 0x50;
    auto scoFrame = [](const Bytes& b) {
        OI_HCIIfc_DataReceived(HCI_PACKET_SCO, b.data(), (OI_UINT16)b.size());
    };
    scoFrame({0x50, 0x00});                    // short
    scoFrame({0x50, 0x10, 0x03, 0x01, 0x02});  // claims one byte more
    scoFrame({0x50, 0x10, 0x02, 0x01, 0x02});  // packet status 1
    scoFrame({0x51, 0x00, 0x01, 0x09});        // nobody's handle
    ASSERT_EQ(sco.size(), 1u);
    // From 0x50 0x10 the low 12 bits give handle 0x050 and the next two the packet status 1, which
    // is passed on with the data. The short, overlong and unknown frames leave no entry.
    EXPECT_EQ(sco[0], (Bytes{1, 0x01, 0x02}));
    EXPECT_TRUE(logged("Received SCO data for unknown handle 81"));

    OI_HCI_CONNECTION* le = leLink(0x80);
    le->le.linkState = OI_HCI_CONNECTED;
    acl({0x80, 0x20, 0x02, 0x00, 0x0A, 0x0B});
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (Bytes{2, 0, 0x0A, 0x0B}));
    // LE data has its own receive record, separate from ACL, and it notes the handle the data came
    // in on.
    EXPECT_EQ(OI_HCIFlow_RxRecord(OI_HCI_RXFLOW_LE)->lmHandle, 0x80);
}

TEST_F(Receive, PassthroughTakesEventsInsteadOfTheStack) {
    static std::vector<Bytes> seen;
    seen.clear();
    OI_HCI_SetPassthroughHandler(
        [](OI_UINT8 type, OI_UINT16 first, OI_UINT16 length, const OI_BYTE* d) {
            // The handler gets the event code and length as separate arguments, and d points to
            // the parameters behind them.
            Bytes b = {type, (OI_BYTE)first, (OI_BYTE)length};
            b.insert(b.end(), d, d + length);
            seen.push_back(b);
        },
        TRUE);
    event({0x01, 0x01, 0x00});
    // Removed before the checks, so a failed assertion cannot leave passthrough on for later
    // tests.
    OI_HCI_SetPassthroughHandler(nullptr, FALSE);
    EXPECT_TRUE(calls.empty());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (Bytes{4, 0x01, 1, 0x00}));
}

}  // namespace
