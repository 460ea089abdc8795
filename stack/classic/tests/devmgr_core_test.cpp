/*
 * Tests the device manager step by step: a test calls an API function, lets queued work run with
 * runDispatcher or advanceMs, hands in the HCI event a controller would send, then checks the
 * recorded commands and the answers. The callbacks append to file-level vectors, which the
 * fixtures clear in SetUp so that counts start at zero in each fixture test. Time moves under the
 * tests' control, so expiry limits are bracketed by two advances, one just short of the limit and
 * one past it. The last two tests use no fixture and check behaviour that needs no initialised
 * manager.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stack/classic/devmgr.h"
#include "stack/classic/tests/devmgr_fixture.h"

namespace {

using namespace devmgrtest;

// One entry per callback call. The address is a copy, while link points at the live record, so a
// test that reads link->acl.refs later sees the current count and not the one at callback time.
struct ConnectResult {
    OI_STATUS status;
    BD_ADDR addr;
    OI_HCI_CONNECTION* link;
};
std::vector<ConnectResult> connects;
// Dereferences the address without a check, so an answer has to carry one even when it reports a
// failure and link is null.
void onConnect(OI_STATUS status, const BD_ADDR* a, OI_HCI_CONNECTION* link) {
    connects.push_back({status, *a, link});
}

struct NameResult {
    OI_STATUS status;
    // Holds "(none)" when the callback got a null name, which keeps that case distinct from an
    // empty name and avoids building a std::string from null.
    std::string name;
    // The value given with the request. onName drops the address, so this is what tells a test
    // which request was answered.
    OI_UINT32 context;
};
std::vector<NameResult> names;
void onName(OI_STATUS status, const BD_ADDR*, const OI_CHAR* name, OI_UINT32 context) {
    names.push_back({status, name ? name : "(none)", context});
}

class DevmgrCoreTest : public DevmgrFixture {
  protected:
    void SetUp() override {
        DevmgrFixture::SetUp();
        // Cleared after the base set-up, so anything reported while the manager was being
        // initialised is dropped as well.
        connects.clear();
        names.clear();
    }
    // An outgoing link to a, from the request to the end of the post-connect sequence.
    OI_HCI_CONNECTION* connect(const BD_ADDR& a, OI_UINT16 handle, OI_UINT8 role = 0) {
        EXPECT_EQ(OI_DEVMGR_CreateConnection(onConnect, &a), OI_OK);
        runDispatcher();
        cs(OP_CREATE_CONNECTION);
        OI_HCI_CONNECTION* link = connectionComplete(a, handle);
        if (link) postConnect(link, role);
        return link;
    }
};

TEST_F(DevmgrCoreTest, OutgoingConnectionRunsThePostConnectSequenceBeforeReportingTheLink) {
    const BD_ADDR peer = addr(1);
    ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &peer), OI_OK);
    runDispatcher();
    // addr(1) goes out lowest byte first with the 1 in front, six bytes in all. The packet types
    // 0xCC18 follow as 18 CC, then the repetition mode 2, a reserved zero, two bytes of clock
    // offset and the role switch flag.
    ASSERT_EQ(count(OP_CREATE_CONNECTION), 1u);
    // Not in the inquiry cache: page scan repetition mode R2, no clock offset; role switch allowed.
    EXPECT_EQ(params(OP_CREATE_CONNECTION),
              (Bytes{0x01, 0x33, 0x07, 0xDC, 0x1B, 0x00, 0x18, 0xCC, 2, 0, 0, 0, 1}));
    cs(OP_CREATE_CONNECTION);
    OI_HCI_CONNECTION* link = connectionComplete(peer, 0x0040);
    ASSERT_NE(link, nullptr);
    // The link record already exists here, but it is held in a busy state and the caller has heard
    // nothing. Packet type and features commands both go out on the connection event, without
    // waiting for each other.
    EXPECT_EQ(link->acl.state, OI_HCI_POST_CONNECT_BUSY);
    EXPECT_EQ(count(OP_PACKET_TYPE), 1u);
    EXPECT_EQ(count(OP_READ_FEATURES), 1u);
    EXPECT_TRUE(connects.empty());

    // Byte 3 is 0x86: its top bit gives supportsEv3, and 0x86 & 0x06 gives the edrAcl value 0x06
    // checked below. Byte 4 is zero, so no larger EV packets are offered and ev3Only holds. The
    // 0x30 in byte 1 gives supportsHv2Hv3.
    Bytes features = {0xFF, 0x30, 0, 0x86, 0, 0, 0, 0};  // EV3, EDR ACL, no extended features
    OI_HCIEventHandler_ReadRemoteSupportedFeaturesComplete(OI_OK, link, features.data());
    runDispatcher();
    // The last feature byte is zero, so the extended read is skipped and the sequence goes
    // straight on to role discovery.
    EXPECT_EQ(count(OP_READ_EXT_FEATURES), 0u);
    ASSERT_EQ(count(OP_ROLE_DISCOVERY), 1u);
    // The answer carries handle 0x0040 as 40 00, then role 0, master. The link policy is written
    // after this, once the role is known.
    cc(OP_ROLE_DISCOVERY, 0, {0x40, 0x00, 0});
    ASSERT_EQ(count(OP_WRITE_LINK_POLICY), 1u);
    EXPECT_EQ(params(OP_WRITE_LINK_POLICY), (Bytes{0x40, 0x00, 0x05, 0x00}));
    EXPECT_TRUE(connects.empty());
    cc(OP_WRITE_LINK_POLICY, 0, {0x40, 0x00});

    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].status, OI_OK);
    EXPECT_EQ(connects[0].link, link);
    EXPECT_EQ(link->acl.state, OI_HCI_CONNECTED);
    // The request itself holds the one reference. A link with none counts as idle and may be
    // disconnected to make room for another page.
    EXPECT_EQ(link->acl.refs, 1);
    EXPECT_EQ(link->acl.role, 0);
    EXPECT_TRUE(link->acl.supportsEv3);
    EXPECT_TRUE(link->acl.ev3Only);
    EXPECT_EQ(link->acl.edrAcl, 0x06);
    EXPECT_TRUE(link->acl.supportsHv2Hv3);
}

TEST_F(DevmgrCoreTest, SecondRequestWaitsForTheLinkBeingCreatedAndConnectedDeviceAnswersAtOnce) {
    const BD_ADDR peer = addr(1);
    ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &peer), OI_OK);
    // Same device, same callback, and still accepted: the two requests are answered separately and
    // each takes its own reference, though they share a single page.
    ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &peer), OI_OK);
    runDispatcher();
    cs(OP_CREATE_CONNECTION);
    // Gives the waiting request half a second in which it could be retried while the first page is
    // still open. The command count below shows that it did not page again.
    advanceMs(500);
    OI_HCI_CONNECTION* link = connectionComplete(peer, 0x0040);
    postConnect(link, 0);
    runDispatcher();
    EXPECT_EQ(count(OP_CREATE_CONNECTION), 1u);
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[1].link, link);
    EXPECT_EQ(link->acl.refs, 2);

    // With the link up, the request is answered from the existing record: refs goes from 2 to 3
    // and the page count stays at 1.
    ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &peer), OI_OK);
    runDispatcher();
    ASSERT_EQ(connects.size(), 3u);
    EXPECT_EQ(connects[2].status, OI_OK);
    EXPECT_EQ(link->acl.refs, 3);
    EXPECT_EQ(count(OP_CREATE_CONNECTION), 1u);
}

TEST_F(DevmgrCoreTest, PageTimeoutFailsTheOtherRequestsForThatDeviceOnly) {
    const BD_ADDR peer = addr(1), other = addr(2);
    ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &peer), OI_OK);
    // Placed between the connection requests to show that a page time-out also ends a name request
    // for the same device. Of the four requests, three are for peer and fail together, while the
    // one for other survives.
    ASSERT_EQ(OI_DEVMGR_RemoteNameRequest(onName, &peer, 10, 7), OI_OK);
    ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &other), OI_OK);
    ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &peer), OI_OK);
    runDispatcher();
    cs(OP_CREATE_CONNECTION);
    connectionComplete(peer, 0, OI_HCIERR_PAGE_TIMEOUT);
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[0].status, OI_HCIERR_PAGE_TIMEOUT);
    EXPECT_EQ(connects[0].link, nullptr);
    EXPECT_EQ(connects[1].status, OI_HCIERR_PAGE_TIMEOUT);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].status, OI_HCIERR_PAGE_TIMEOUT);
    EXPECT_EQ(names[0].context, 7u);
    // The record made for the attempt is gone, so a later request for this device starts afresh.
    EXPECT_EQ(OI_HCI_AclConnectionFromAddr(&peer), nullptr);
    // The other device's request is served next.
    EXPECT_EQ(count(OP_CREATE_CONNECTION), 2u);
    // params gives the latest command of that kind. Index 0 is the byte addr() varies, so 0x02
    // there identifies the second device.
    EXPECT_EQ(params(OP_CREATE_CONNECTION)[5], 0x00);
    EXPECT_EQ(params(OP_CREATE_CONNECTION)[0], 0x02);

    // Another failure fails only its own request.
    connectionComplete(other, 0, OI_HCIERR_COMMAND_DISALLOWED);
    EXPECT_EQ(connects.size(), 3u);
}

TEST_F(DevmgrCoreTest, AnIdleLinkIsDisconnectedBeforeTheNewPage) {
    const BD_ADDR idle = addr(1), peer = addr(2);
    OI_HCI_CONNECTION* old = incomingLink(idle, 0x0041);
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(old->acl.refs, 0);
    // Forgets the commands sent while the incoming link was set up, so the counts below belong to
    // the new request alone.
    clearSent();
    ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &peer), OI_OK);
    runDispatcher();
    ASSERT_EQ(count(OP_DISCONNECT), 1u);
    // Handle 0x0041 as 41 00, then reason 0x13.
    EXPECT_EQ(params(OP_DISCONNECT), (Bytes{0x41, 0x00, 0x13}));
    EXPECT_EQ(old->acl.state, OI_HCI_DISC_IN_PROGRESS);
    // A full second passes with the disconnection pending and no page goes out: the new request
    // waits for the old link to end, not merely for the disconnect command to be sent.
    advanceMs(1000);
    EXPECT_EQ(count(OP_CREATE_CONNECTION), 0u);
    disconnectionComplete(old, 0x16);
    advanceMs(200);
    EXPECT_EQ(count(OP_CREATE_CONNECTION), 1u);
}

TEST_F(DevmgrCoreTest, AConnectRequestThatCannotProceedFailsWithBusyAfterItsTime) {
    const BD_ADDR busy = addr(1), peer = addr(2);
    OI_HCIEventHandler_ConnectionRequested(&busy, 0x240404, 1);  // stays ACCEPTING_CONNECT
    ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &peer), OI_OK);
    runDispatcher();
    // Brackets the limit: nothing at 14 s, the failure by 15.2 s. Changing the deferral time in
    // the manager means moving both advances.
    advanceMs(14000);
    EXPECT_TRUE(connects.empty());
    advanceMs(1200);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].status, OI_BUSY_FAIL);
    EXPECT_EQ(count(OP_CREATE_CONNECTION), 0u);
    EXPECT_TRUE(logged("Busy-failure: outgoing connection deferred too long"));
}

TEST_F(DevmgrCoreTest, NameRequestsAreServedOneAtATime) {
    const BD_ADDR a = addr(1), b = addr(2);
    // Refused at the call, before anything is queued, so this request neither reaches the
    // controller nor delays the ones after it.
    EXPECT_EQ(OI_DEVMGR_RemoteNameRequest(nullptr, &a, 10, 0), OI_CALLBACK_FUNCTION_REQUIRED);
    ASSERT_EQ(OI_DEVMGR_RemoteNameRequest(onName, &a, 10, 1), OI_OK);
    ASSERT_EQ(OI_DEVMGR_RemoteNameRequest(onName, &b, 10, 2), OI_OK);
    runDispatcher();
    ASSERT_EQ(count(OP_REMOTE_NAME), 1u);
    // After the six address bytes come four zeros. For a device missing from the inquiry cache, a
    // name request carries repetition mode 0, where Create Connection above carries 2.
    EXPECT_EQ(params(OP_REMOTE_NAME), (Bytes{0x01, 0x33, 0x07, 0xDC, 0x1B, 0x00, 0, 0, 0, 0}));
    cs(OP_REMOTE_NAME);
    // A completion for another device is not this request's.
    OI_HCIEventHandler_RemoteNameRequestComplete(OI_OK, &b, "wrong");
    runDispatcher();
    EXPECT_TRUE(names.empty());
    OI_HCIEventHandler_RemoteNameRequestComplete(OI_OK, &a, "Phone");
    runDispatcher();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].name, "Phone");
    EXPECT_EQ(names[0].context, 1u);
    // The count is cumulative: 2 means that ending the first request sent the second one, whose
    // address starts with 0x02.
    EXPECT_EQ(count(OP_REMOTE_NAME), 2u);
    EXPECT_EQ(params(OP_REMOTE_NAME)[0], 0x02);
}

TEST_F(DevmgrCoreTest, CancellingNameRequests) {
    const BD_ADDR a = addr(1), b = addr(2), c = addr(3);
    EXPECT_EQ(OI_DEVMGR_CancelRemoteNameRequest(&a), OI_DEVMGR_NAME_REQUEST_IS_INVALID);
    ASSERT_EQ(OI_DEVMGR_RemoteNameRequest(onName, &a, 10, 1), OI_OK);
    ASSERT_EQ(OI_DEVMGR_RemoteNameRequest(onName, &b, 10, 2), OI_OK);
    runDispatcher();
    // A queued one: removed and answered with 1362; the cancel itself succeeded.
    EXPECT_EQ(OI_DEVMGR_CancelRemoteNameRequest(&b), OI_OK);
    // The cancelled request is not answered from inside the cancel call. Its callback comes when
    // the dispatcher runs, so a caller is not re-entered while cancelling.
    EXPECT_TRUE(names.empty());
    runDispatcher();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].status, OI_DEVMGR_REMOTENAMECANCEL_CB);
    EXPECT_EQ(names[0].context, 2u);
    EXPECT_EQ(OI_DEVMGR_CancelRemoteNameRequest(&c), OI_DEVMGR_NAME_REQUEST_IS_INVALID);
    // The current one: the controller is asked, and its event ends the request.
    EXPECT_EQ(OI_DEVMGR_CancelRemoteNameRequest(&a), OI_OK);
    EXPECT_EQ(count(OP_REMOTE_NAME_CANCEL), 1u);
    // The cancel command alone does not answer the request. This event does, with a null name that
    // onName records as "(none)".
    OI_HCIEventHandler_RemoteNameRequestComplete(OI_HCIERR_UNKNOWN_CONNECTION_IDENTIFIER, &a, nullptr);
    runDispatcher();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].name, "(none)");
    // Still 1: the request for b was cancelled while queued and never reached the controller.
    EXPECT_EQ(count(OP_REMOTE_NAME), 1u);
}

TEST_F(DevmgrCoreTest, QueuedRequestsExpireWhileTheCurrentOneRuns) {
    const BD_ADDR a = addr(1), b = addr(2);
    ASSERT_EQ(OI_DEVMGR_RemoteNameRequest(onName, &a, 30, 1), OI_OK);
    // The third argument is a time limit in seconds. With 2 here, nothing has happened at 1.9 s
    // and the request has expired by 2.2 s, while the current one, with 30, keeps running.
    ASSERT_EQ(OI_DEVMGR_RemoteNameRequest(onName, &b, 2, 2), OI_OK);
    runDispatcher();
    advanceMs(1900);
    EXPECT_TRUE(names.empty());
    advanceMs(300);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].status, OI_DEVMGR_BUSY_TIMEOUT);
    EXPECT_EQ(names[0].context, 2u);
}

// ---- Inquiry ---------------------------------------------------------------------------

struct InquiryLog {
    std::vector<BD_ADDR> results;
    std::vector<OI_STATUS> completes;
    // Kept apart from completes so that a test can show which of the two callbacks ended an
    // inquiry.
    std::vector<OI_STATUS> cancels;
} inq;
void onResult(const OI_HCI_INQUIRY_RESPONSE* r, OI_UINT32) {
    inq.results.push_back(r->addr);
}
void onComplete(OI_STATUS s, OI_UINT32) {
    inq.completes.push_back(s);
}
void onCancel(OI_STATUS s, OI_UINT32) {
    inq.cancels.push_back(s);
}

class DevmgrInquiryTest : public DevmgrCoreTest {
  protected:
    void SetUp() override {
        DevmgrCoreTest::SetUp();
        inq = InquiryLog{};
    }
    // Feeds one result in through the event handler. The default class of device is the value the
    // cache test later expects back.
    void respond(const BD_ADDR& a, OI_UINT8 mode, OI_UINT16 offset, OI_UINT32 cod = 0x5A020C) {
        OI_HCI_INQUIRY_RESPONSE r{};
        r.addr = a;
        r.pageScanRepetitionMode = mode;
        r.classOfDevice = cod;
        r.clockOffset = offset;
        OI_HCIEventHandler_InquiryResult(&r);
    }
};

TEST_F(DevmgrInquiryTest, OneInquiryAtATimeAndCancelEndsItAtOnce) {
    EXPECT_EQ(OI_DEVMGR_CancelInquiry(onCancel, 0), OI_DEVMGR_NO_INQUIRIES_ACTIVE);
    ASSERT_EQ(OI_DEVMGR_StartInquiry(0x9E8B33, 8, 0, onResult, onComplete, 0), OI_OK);
    runDispatcher();
    // The access code 0x9E8B33 goes out lowest byte first, as 33 8B 9E, followed by the length 8
    // and a response limit of 0.
    EXPECT_EQ(params(OP_INQUIRY), (Bytes{0x33, 0x8B, 0x9E, 8, 0}));
    EXPECT_EQ(OI_DEVMGR_StartInquiry(0x9E8B33, 8, 0, onResult, onComplete, 0), OI_DEVMGR_INQUIRY_IN_PROGRESS);
    EXPECT_EQ(count(OP_INQUIRY), 1u);
    respond(addr(1), 1, 0x1234);
    EXPECT_EQ(inq.results.size(), 1u);

    // Reporting stops at this call, before the controller has answered. The cancel callback waits
    // for that answer, and the inquiry complete event arriving afterwards is not passed on.
    ASSERT_EQ(OI_DEVMGR_CancelInquiry(onCancel, 0), OI_OK);
    respond(addr(2), 1, 0x1234);  // no longer running: not reported
    EXPECT_EQ(inq.results.size(), 1u);
    cc(OP_INQUIRY_CANCEL, 0);
    EXPECT_EQ(inq.cancels, (std::vector<OI_STATUS>{OI_OK}));
    OI_HCIEventHandler_InquiryComplete(OI_OK);
    EXPECT_TRUE(inq.completes.empty());
}

TEST_F(DevmgrInquiryTest, AnInquiryWithoutCompleteCallbackStillEnds) {
    ASSERT_EQ(OI_DEVMGR_StartInquiry(0x9E8B33, 4, 0, onResult, nullptr, 0), OI_OK);
    OI_HCIEventHandler_InquiryComplete(OI_OK);
    // A second start is accepted only if the first inquiry was really ended, which is how the test
    // sees it without a completion callback.
    EXPECT_EQ(OI_DEVMGR_StartInquiry(0x9E8B33, 4, 0, onResult, onComplete, 0), OI_OK);
}

TEST_F(DevmgrInquiryTest, AMissingInquiryCompleteIsCancelledAndReportedOnce) {
    ASSERT_EQ(OI_DEVMGR_StartInquiry(0x9E8B33, 4, 0, onResult, onComplete, 0), OI_OK);
    runDispatcher();
    // This status says that the awaited event never came. The manager then cancels the inquiry in
    // the controller and holds back the caller's answer until that cancel is answered.
    OI_HCIEventHandler_InquiryComplete(OI_HCI_EXPECTED_EVENT_TIMEOUT);
    runDispatcher();
    EXPECT_EQ(count(OP_INQUIRY_CANCEL), 1u);
    EXPECT_TRUE(inq.completes.empty());
    // The cancel fails with status 0x0C, and the inquiry ends all the same: the caller gets that
    // failure once and no second cancel is sent.
    cc(OP_INQUIRY_CANCEL, 0x0C);
    ASSERT_EQ(inq.completes.size(), 1u);
    EXPECT_EQ(inq.completes[0], OI_HCIERR_COMMAND_DISALLOWED);
    EXPECT_EQ(count(OP_INQUIRY_CANCEL), 1u);
}

TEST_F(DevmgrInquiryTest, CacheWrapsAndAnswersWithTheNewestEntry) {
    ASSERT_EQ(OI_DEVMGR_StartInquiry(0x9E8B33, 8, 0, onResult, onComplete, 0), OI_OK);
    // Fills the cache exactly: the entry for addr(0) is still found after 64 results and is lost
    // to the 65th.
    for (OI_UINT8 i = 0; i < 64; ++i) respond(addr(i), 1, i);
    OI_DEVMGR_INQUIRY_CACHE_ENTRY e;
    const BD_ADDR first = addr(0);
    ASSERT_TRUE(OI_DEVMGR_GetInquiryCacheEntry(&first, &e));
    respond(addr(200), 1, 0);  // the 65th overwrites the oldest
    EXPECT_FALSE(OI_DEVMGR_GetInquiryCacheEntry(&first, &e));
    // A device that answered again: its newest page parameters count.
    const BD_ADDR twice = addr(10);
    respond(twice, 2, 0x0777);
    ASSERT_TRUE(OI_DEVMGR_GetInquiryCacheEntry(&twice, &e));
    EXPECT_EQ(e.pageScanRepetitionMode, 2);
    EXPECT_EQ(e.clockOffset, 0x0777);
    // A connection pages with them (clock offset valid bit set).
    ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &twice), OI_OK);
    runDispatcher();
    // Index 8 is the repetition mode, 10 and 11 the clock offset, low byte first. The cached
    // 0x0777 with bit 15 set becomes 0x8777, sent as 77 87.
    Bytes p = params(OP_CREATE_CONNECTION);
    ASSERT_EQ(p.size(), 13u);
    EXPECT_EQ(p[8], 2);
    EXPECT_EQ(p[10], 0x77);
    EXPECT_EQ(p[11], 0x87);
    EXPECT_EQ(OI_DEVMGR_GetRemoteClassOfDevice(&twice), 0x5A020Cu);
}

// ---- Registries and accessors ----------------------------------------------------------

void vendorA(const OI_BYTE*, OI_UINT16, OI_UINT32) {}
// Separate functions, because the list refuses a callback it already holds. Four of them fill the
// list and vendorE is the one too many.
void vendorB(const OI_BYTE*, OI_UINT16, OI_UINT32) {}
void vendorC(const OI_BYTE*, OI_UINT16, OI_UINT32) {}
void vendorD(const OI_BYTE*, OI_UINT16, OI_UINT32) {}
void vendorE(const OI_BYTE*, OI_UINT16, OI_UINT32) {}
std::vector<OI_UINT32> hwErrors;
void hwError(OI_UINT8 code, OI_UINT32 context) {
    // Packs both arguments into one number, so a single comparison checks them: code 3 with
    // context 5 gives 0x305.
    hwErrors.push_back(code << 8 | context);
}

TEST_F(DevmgrCoreTest, EventListsRefuseDuplicatesAndOverflow) {
    EXPECT_EQ(OI_DEVMGR_RegisterVendorEventCallback(vendorA, 0), OI_OK);
    // The refused duplicate takes no slot: three more callbacks still fit before the list is full.
    EXPECT_EQ(OI_DEVMGR_RegisterVendorEventCallback(vendorA, 0), OI_DEVMGR_DUPLICATE_EVENT_CALLBACK);
    EXPECT_EQ(OI_DEVMGR_RegisterVendorEventCallback(vendorB, 0), OI_OK);
    EXPECT_EQ(OI_DEVMGR_RegisterVendorEventCallback(vendorC, 0), OI_OK);
    EXPECT_EQ(OI_DEVMGR_RegisterVendorEventCallback(vendorD, 0), OI_OK);
    EXPECT_EQ(OI_DEVMGR_RegisterVendorEventCallback(vendorE, 0), OI_DEVMGR_EVENT_CALLBACK_LIST_FULL);
    hwErrors.clear();
    EXPECT_EQ(OI_DEVMGR_RegisterHardwareErrorCallback(hwError, 5), OI_OK);
    OI_DEVMGR_HardwareErrorIndication(3);
    EXPECT_EQ(hwErrors, (std::vector<OI_UINT32>{3 << 8 | 5}));
}

TEST_F(DevmgrCoreTest, SingleSlotsAndAccessors) {
    static const OI_DEVMGR_EXTRA_CALLBACKS table{};
    EXPECT_EQ(OI_DEVMGR_EXTRA_Register_Connect_CB(nullptr), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(OI_DEVMGR_EXTRA_Register_Connect_CB(&table), OI_OK);
    EXPECT_EQ(OI_DEVMGR_EXTRA_Register_Connect_CB(&table), OI_STATUS_ALREADY_REGISTERED);
    EXPECT_EQ(OI_DEVMGR_RegisterRoleChangeCallback([](const BD_ADDR*, OI_UINT8) {}), OI_OK);
    // A different lambda from the one above, and still refused: there is one slot, and being taken
    // is what counts, not being the same function.
    EXPECT_EQ(OI_DEVMGR_RegisterRoleChangeCallback([](const BD_ADDR*, OI_UINT8) {}),
              OI_STATUS_ALREADY_REGISTERED);

    const BD_ADDR peer = addr(1), stranger = addr(9);
    // The record is allocated directly as connected, with no post-connect sequence, so its role is
    // still unknown and the fields are set by hand below.
    OI_HCI_CONNECTION* link = OI_HCI_AllocAclConnection(&peer, OI_HCI_CONNECTED);
    EXPECT_FALSE(OI_DEVMGR_IsMaster(&peer));  // role not known yet
    link->acl.role = 0;
    EXPECT_TRUE(OI_DEVMGR_IsMaster(&peer));
    OI_HCI_CONNECTION* found = nullptr;
    EXPECT_EQ(OI_DEVMGR_GetAclHandleFromAddr(&stranger, &found), OI_DEVMGR_NO_CONNECTION);
    EXPECT_EQ(OI_DEVMGR_GetAclHandleFromAddr(&peer, nullptr), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(OI_DEVMGR_GetAclHandleFromAddr(&peer, &found), OI_OK);
    EXPECT_EQ(found, link);

    EXPECT_EQ(OI_DEVMGR_SetRemoteDeviceClass(&peer, 0x240404), OI_OK);
    EXPECT_EQ(OI_DEVMGR_GetRemoteClassOfDevice(&peer), 0x240404u);
    EXPECT_EQ(OI_DEVMGR_GetRemoteClassOfDevice(&stranger), 0u);
    // Results are not reported outside a running inquiry, so one is started first. Its result then
    // replaces the class of device set by hand: 0x240404 becomes 0x5A020C.
    ASSERT_EQ(OI_DEVMGR_StartInquiry(
                  0x9E8B33, 8, 0, [](const OI_HCI_INQUIRY_RESPONSE*, OI_UINT32) {}, nullptr, 0),
              OI_OK);
    OI_HCI_INQUIRY_RESPONSE r{};
    r.addr = peer;
    r.classOfDevice = 0x5A020C;
    OI_HCIEventHandler_InquiryResult(&r);
    EXPECT_EQ(OI_DEVMGR_GetRemoteClassOfDevice(&peer), 0x5A020Cu);

    OI_DEVMGR_LINK_INFO info;
    link->acl.modeInterval = 800;
    ASSERT_EQ(OI_DEVMGR_GetLinkInfo(&peer, &info), OI_OK);
    // The test sets no supervision time-out, so this is what is reported for a link where none has
    // been written.
    EXPECT_EQ(info.supervisionTimeout, 32000);
    EXPECT_EQ(info.modeInterval, 800);
    // A filler value that cannot pass for the expected 1, so the check proves that the call wrote
    // the output.
    OI_UINT8 packetType = 0xAA;
    link->acl.ev3Only = 1;
    EXPECT_EQ(OI_DEVMGR_GetLinkPolicy(&peer, &packetType), OI_OK);
    EXPECT_EQ(packetType, 1);
    EXPECT_EQ(OI_DEVMGR_GetLinkPolicy(&stranger, &packetType), OI_DEVMGR_NO_CONNECTION);
    EXPECT_EQ(OI_DEVMGR_GetLinkPolicy(&peer, nullptr), OI_STATUS_INVALID_PARAMETERS);
    OI_UINT8 out[6];
    EXPECT_EQ(OI_DEVMGR_GetLinkAddress(link, out), OI_OK);
    EXPECT_EQ(memcmp(out, peer.addr, 6), 0);
}

TEST_F(DevmgrCoreTest, SingleLinkRoleSwitchPermission) {
    const BD_ADDR peer = addr(1);
    OI_HCI_CONNECTION* link = OI_HCI_AllocAclConnection(&peer, OI_HCI_CONNECTED);
    link->lmHandle = 0x0040;
    // Starts without bit 0, the role switch permission. Accepting adds it and keeps the rest,
    // 0x0004 to 0x0005, and writes the result to the controller under the handle set above.
    link->acl.linkPolicy = 0x0004;
    ASSERT_EQ(OI_DEVMGR_AcceptRoleSwitchSingleConnection(&peer, 1), OI_OK);
    EXPECT_EQ(link->acl.linkPolicy, 0x0005);
    EXPECT_EQ(params(OP_WRITE_LINK_POLICY), (Bytes{0x40, 0x00, 0x05, 0x00}));
    EXPECT_TRUE(link->acl.acceptSwitchSingleLink);
    EXPECT_EQ(OI_DEVMGR_DisableRoleSwitchSingleConnection(&peer, 1), OI_OK);
    EXPECT_TRUE(link->acl.noSwitchSingleLink);
}

// Uses no fixture, so the manager must be uninitialised on entry. Fixture tests that run earlier
// in the same process must not leave it initialised.
TEST(DevmgrInitTest, OperationsBeforeInitAreRefused) {
    BD_ADDR a{};
    EXPECT_EQ(OI_DEVMGR_CreateConnection(onConnect, &a), OI_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(OI_DEVMGR_RemoteNameRequest(onName, &a, 1, 0), OI_STATUS_NOT_INITIALIZED);
    // The null link is never reached: the initialisation check comes first.
    EXPECT_EQ(OI_LP_ConnectionAdded(nullptr), OI_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(OI_DEVMGR_StartInquiry(0, 1, 0, onResult, onComplete, 0), OI_STATUS_NOT_INITIALIZED);
    // Unlike the requests, an event arriving before initialisation is not an error; it returns
    // OI_OK.
    EXPECT_EQ(OI_HCIEventHandler_RemoteNameRequestComplete(OI_OK, &a, "x"), OI_OK);
}

}  // namespace

// The address of a link record: an ACL's own, a SCO link's through its ACL, nothing else's.
TEST(DevmgrAccessTest, TheAclAddressOfALinkRecord) {
    OI_HCI_CONNECTION acl{}, sco{}, orphanSco{}, le{};
    acl.kind = OI_HCI_CONN_ACL;
    const BD_ADDR address{{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}};
    acl.acl.bdAddr = address;
    sco.kind = OI_HCI_CONN_SCO;
    // The SCO record holds no address of its own for this lookup, so the answer comes from the ACL
    // record it points to. In orphanSco this pointer stays null from the zero initialisation.
    sco.sco.aclLink = &acl;
    orphanSco.kind = OI_HCI_CONN_SCO;
    le.kind = OI_HCI_CONN_LE;
    struct Case {
        const char* what;
        const OI_HCI_CONNECTION* link;
        OI_STATUS status;
    } cases[] = {{"an ACL link", &acl, OI_OK},
                 {"a SCO link", &sco, OI_OK},
                 {"a SCO link without its ACL", &orphanSco, OI_DEVMGR_NO_CONNECTION},
                 {"an LE link", &le, OI_DEVMGR_NO_CONNECTION},
                 {"no record", nullptr, OI_DEVMGR_NO_CONNECTION}};
    for (const auto& c : cases) {
        // A fresh zeroed address for each case, so a result left from the previous one cannot
        // satisfy the comparison.
        BD_ADDR out{};
        EXPECT_EQ(OI_DEVMGR_GetAclConnectionIds(c.link, &out), c.status) << c.what;
        if (c.status == OI_OK) {
            EXPECT_EQ(0, std::memcmp(out.addr, address.addr, 6)) << c.what;
        }
    }
    // A null output is a parameter error even for a good link, whereas a null link, in the table
    // above, counts as no connection.
    EXPECT_EQ(OI_DEVMGR_GetAclConnectionIds(&acl, nullptr), OI_STATUS_INVALID_PARAMETERS);
}
