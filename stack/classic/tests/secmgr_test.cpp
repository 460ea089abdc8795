// The security manager on the HCI layer's test transport: registration, key sufficiency,
// enforcement with its queue, link bookkeeping and the pairing requests it answers itself.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "stack/classic/secmgr.h"
#include "stack/classic/secmgr_internal.h"
#include "stack/classic/tests/devmgr_fixture.h"
#include "stack/hci/hci_init.h"
#include "testing/stack/secmgr_ese.h"

namespace {

using namespace devmgrtest;
using secmgrtest::Key;
using secmgrtest::TestEse;

// An HCI opcode is the group number shifted left by ten bits plus the command number: 0x0411 is
// group 1, command 0x11, and 0x1408 is group 5, command 8. The values have to match what the
// transport records, because the tests count and read sent commands by opcode.
enum : OI_UINT16 {
    OP_LINK_KEY_REPLY = 0x040B,
    OP_LINK_KEY_NEG = 0x040C,
    OP_PIN_REPLY = 0x040D,
    OP_PIN_NEG = 0x040E,
    OP_AUTH_REQUESTED = 0x0411,
    OP_SET_ENCRYPTION = 0x0413,
    OP_IO_CAP_REPLY = 0x042B,
    OP_CONFIRM_REPLY = 0x042C,
    OP_CONFIRM_NEG = 0x042D,
    OP_IO_CAP_NEG = 0x0434,
    OP_KEY_SIZE = 0x1408,
};

struct Result {
    OI_STATUS status;
    OI_UINT32 cookie;
};
// Each answer is appended here in the order it arrives, so the vector's size shows how often the
// manager called back and the cookie shows for which request. SetUp empties it, since it outlives
// a single test.
std::vector<Result> results;
void onEnforced(OI_STATUS status, OI_UINT32 cookie) {
    results.push_back({status, cookie});
}

OI_DEVMGR_NEIGHBOURS neighbours{};
// The tests keep this one service throughout and vary the required level through the test ESE's
// serviceLevel instead.
const OI_SECMGR_UUID kService{0x00001101, 0x00001000};

// The key bytes are the same for every type, so a test that uses this helper can depend on the key
// type alone.
Key key(OI_UINT32 type) {
    return Key{std::vector<OI_UINT8>(16, 0x5A), type};
}

// Leaves the manager initialised but without its two tables, which the registration tests need.
// SecmgrEnforceTest adds the tables on top.
class SecmgrTest : public DevmgrFixture {
  protected:
    void SetUp() override {
        DevmgrFixture::SetUp();
        results.clear();
        // The struct is reset before it is filled, so no entry set by a previous test can survive
        // into this one.
        neighbours = OI_DEVMGR_NEIGHBOURS{};
        OI_SECMGR_FillNeighbours(&neighbours);
        OI_DEVMGR_SetNeighbours(&neighbours);
        // The getter returns a const pointer, hence the cast to write the version into the HCI
        // layer's own record.
        const_cast<OI_HCI_LOCAL_INFO*>(OI_HCI_GetLocalInfo())->lmpVersion = 8;  // a 2.1+ controller
        ASSERT_EQ(OI_SECMGR_Init(), OI_OK);
        OI_SECMGR_SetBondable(TRUE);
    }
    void TearDown() override {
        // Some tests leave debug keys allowed. Turning the setting off here makes every test start
        // with such keys refused, whatever Terminate does with it.
        OI_SECMGR_SetDebugKeysAllowed(FALSE);
        OI_SECMGR_Terminate();
        DevmgrFixture::TearDown();
    }
    // An SSP-capable peer connected and registered with the security manager.
    OI_HCI_CONNECTION* sspLink(OI_UINT8 last, OI_UINT16 handle) {
        // The flag is written straight into the connection. Tests that want a peer without Simple
        // Pairing call incomingLink alone.
        OI_HCI_CONNECTION* link = incomingLink(addr(last), handle);
        link->acl.remoteHostSsp = 1;
        return link;
    }
    // Makes a request for an outgoing connection (the final FALSE) and then runs the dispatcher,
    // which carries the enforcement on. expect is the direct return value of the call; the outcome
    // arrives separately in results. A failed ASSERT ends only this helper, not the calling test.
    void enforce(OI_UINT8 last, OI_UINT32 cookie = 7, OI_STATUS expect = OI_OK) {
        BD_ADDR a = addr(last);
        ASSERT_EQ(OI_SECMGR_EnforcePolicy(onEnforced, &a, kService, cookie, FALSE), expect);
        runDispatcher();
    }
    // The parameters are the connection handle, low byte first, followed by the size: handle
    // 0x0030 with size 6 becomes 30 00 06.
    void keySize(OI_HCI_CONNECTION* link, OI_UINT8 size) {
        cc(OP_KEY_SIZE, 0, {(OI_BYTE)link->lmHandle, (OI_BYTE)(link->lmHandle >> 8), size});
    }
    // Authentication succeeded with the key the ESE now holds, then encryption came on.
    void authenticatedAndEncrypted(OI_HCI_CONNECTION* link) {
        OI_SECMGR_HandleAuthenticationComplete(OI_OK, link);
        runDispatcher();
        // Exactly one command is expected, so the caller must have called clearSent after any
        // earlier encryption request. The enforcement must also have reached authentication, or
        // success would not lead to encryption.
        ASSERT_EQ(count(OP_SET_ENCRYPTION), 1u);
        OI_SECMGR_HandleEncryptionChange(OI_OK, link, 1);
        runDispatcher();
    }

    TestEse e;
};

TEST_F(SecmgrTest, BecomesIdleOnlyOnceBothTablesAreRegisteredInEitherOrder) {
    for (bool dbFirst : {true, false}) {
        // SetUp has already initialised the manager and a second Init is refused, so each pass
        // terminates it first to start with neither table registered.
        OI_SECMGR_Terminate();
        ASSERT_EQ(OI_SECMGR_Init(), OI_OK);
        EXPECT_EQ(OI_SECMGR_Init(), OI_STATUS_ALREADY_INITIALIZED);
        // Set before registering, so the table functions already have this test's object to work
        // on.
        secmgrtest::ese = &e;
        if (dbFirst) {
            EXPECT_EQ(OI_SECMGR_RegisterSecurityDB(&secmgrtest::dbTable), OI_OK);
        } else {
            EXPECT_EQ(OI_SECMGR_RegisterESE(&secmgrtest::eseTable), OI_OK);
        }
        EXPECT_EQ(OI_SECMGR_State(), SEC_ST_NOT_REGISTERED);
        // This address has no connection, yet the status is the one for missing registration: that
        // check comes first.
        BD_ADDR a = addr(9);
        EXPECT_EQ(OI_SECMGR_EnforcePolicy(onEnforced, &a, kService, 1, FALSE), OI_STATUS_NOT_INITIALIZED);
        if (dbFirst) {
            EXPECT_EQ(OI_SECMGR_RegisterESE(&secmgrtest::eseTable), OI_OK);
        } else {
            EXPECT_EQ(OI_SECMGR_RegisterSecurityDB(&secmgrtest::dbTable), OI_OK);
        }
        EXPECT_EQ(OI_SECMGR_State(), SEC_ST_IDLE);
    }
    // A table with a required slot missing is refused; the optional slot 12 may be empty.
    OI_SECMGR_ESE_CALLBACKS partial = secmgrtest::eseTable;
    partial.disconnected = nullptr;
    EXPECT_EQ(OI_SECMGR_RegisterESE(&partial), OI_OK);
    partial.ioCapabilityResponse = nullptr;
    // Taken after the accepted registration. Each of the three refusals below (missing slot, null
    // table, missing database function) must raise one assertion, which gives before + 3.
    int before = assertions();
    EXPECT_EQ(OI_SECMGR_RegisterESE(&partial), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(OI_SECMGR_RegisterESE(nullptr), OI_STATUS_INVALID_PARAMETERS);
    // A copy is changed so that the shared table stays complete for other tests.
    OI_SECMGR_SECURITY_DB db = secmgrtest::dbTable;
    db.getSecurityLevel = nullptr;
    EXPECT_EQ(OI_SECMGR_RegisterSecurityDB(&db), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(assertions(), before + 3);
}

TEST_F(SecmgrTest, AnEncryptionChangeCallbackRegisteredBeforeInitIsKept) {
    OI_SECMGR_Terminate();
    // A lambda without captures is needed where a plain function pointer is expected, so the
    // counter is static. It is zeroed separately because a static keeps its value if the test runs
    // again in the same process.
    static int told;
    told = 0;
    ASSERT_EQ(OI_SECMGR_RegisterEncryptionChangeCb([](OI_STATUS, OI_HCI_CONNECTION*, OI_BOOL) { ++told; }), OI_OK);
    ASSERT_EQ(OI_SECMGR_Init(), OI_OK);
    secmgrtest::registerTables(e);
    OI_HCI_CONNECTION* link = incomingLink(addr(0x60), 0x60);
    OI_SECMGR_HandleEncryptionChange(OI_OK, link, 1);
    EXPECT_EQ(told, 1);
}

TEST_F(SecmgrTest, KeySufficiencyByLevelKeyTypeAndDebugSetting) {
    // Types follow the HCI numbering: 3 debug, 4 and 7 unauthenticated P-192 and P-256, 5 and 8
    // their authenticated forms. With SSP on both sides, level 3 refuses 7 but takes 5, while
    // level 4 refuses 5 as well and takes only 8. Without SSP on both sides, a type 0 key is
    // enough for levels 1 to 3. Level 5 is refused even with type 8.
    struct Case {
        OI_BOOL sspBoth;
        OI_UINT32 level;
        OI_UINT32 type;
        OI_BOOL debug;
        OI_BOOL sufficient;
    } cases[] = {
        {TRUE, 0, 6, FALSE, TRUE},   {FALSE, 1, 0, FALSE, TRUE},  {FALSE, 1, 6, FALSE, TRUE},
        {TRUE, 1, 0, FALSE, FALSE},
        {TRUE, 1, 4, FALSE, TRUE},   {TRUE, 1, 6, FALSE, FALSE},  {FALSE, 2, 0, FALSE, TRUE},
        {TRUE, 2, 0, FALSE, FALSE},  {TRUE, 2, 4, FALSE, TRUE},   {TRUE, 2, 7, FALSE, TRUE},
        {TRUE, 3, 4, FALSE, FALSE},  {TRUE, 3, 7, FALSE, FALSE},  {TRUE, 3, 5, FALSE, TRUE},
        {TRUE, 3, 8, FALSE, TRUE},   {FALSE, 3, 0, FALSE, TRUE},  {TRUE, 2, 1, FALSE, FALSE},
        {TRUE, 2, 6, FALSE, FALSE},  {TRUE, 2, 9, FALSE, FALSE},
        // Debug keys only with the local debug setting on.
        {TRUE, 2, 3, FALSE, FALSE},  {TRUE, 3, 3, FALSE, FALSE},  {TRUE, 2, 3, TRUE, TRUE},
        {TRUE, 3, 3, TRUE, TRUE},
        // Level 4: an authenticated P-256 key and nothing else.
        {TRUE, 4, 8, FALSE, TRUE},   {TRUE, 4, 5, FALSE, FALSE},  {TRUE, 4, 7, FALSE, FALSE},
        {TRUE, 4, 3, TRUE, FALSE},   {TRUE, 5, 8, FALSE, FALSE},
    };
    for (const Case& c : cases) {
        // The function under test has no debug argument; it reads the module's setting, so this
        // must be set before every call.
        OI_SECMGR_SetDebugKeysAllowed(c.debug);
        EXPECT_EQ(keyTypeIsSufficient(c.sspBoth, c.level, c.type), c.sufficient)
            << "sspBoth " << c.sspBoth << " level " << c.level << " type " << c.type << " debug " << c.debug;
    }
}

// With both tables registered the manager is idle and accepts enforcement, so each test here
// starts from that state.
class SecmgrEnforceTest : public SecmgrTest {
  protected:
    void SetUp() override {
        SecmgrTest::SetUp();
        secmgrtest::registerTables(e);
    }
};

TEST_F(SecmgrEnforceTest, LevelTwoWithoutKeyAuthenticatesEncryptsAndChecksTheKeySize) {
    OI_HCI_CONNECTION* link = sspLink(0x10, 0x21);
    // Drops the commands sent while the link came up, so that the counts below cover only the
    // enforcement.
    clearSent();
    enforce(0x10);
    EXPECT_EQ(OI_SECMGR_State(), SEC_ST_ENFORCING);
    ASSERT_EQ(count(OP_AUTH_REQUESTED), 1u);
    EXPECT_EQ(handleOf(params(OP_AUTH_REQUESTED)), 0x21);
    cs(OP_AUTH_REQUESTED);
    // The controller asks for a key: none is stored.
    BD_ADDR a = addr(0x10);
    OI_SECMGR_HandleLinkKeyRequest(&a);
    EXPECT_EQ(count(OP_LINK_KEY_NEG), 1u);
    OI_SECMGR_HandleIoCapabilityRequest(&a);
    ASSERT_EQ(count(OP_IO_CAP_REPLY), 1u);
    // Display yes/no, no OOB, general bonding without MITM for a level-2 service.
    EXPECT_EQ(params(OP_IO_CAP_REPLY), (Bytes{0x10, 0x33, 0x07, 0xDC, 0x1B, 0x00, 1, 0, 0x04}));
    OI_SECMGR_HandleSimplePairingComplete(OI_OK, &a);
    OI_UINT8 k[16] = {1, 2, 3};
    // An unauthenticated P-192 key is enough for level 2, so the enforcement can go on to
    // encryption after this pairing.
    OI_SECMGR_HandleLinkKeyNotification(&a, k, OI_LINK_KEY_UNAUTH_P192);
    EXPECT_EQ(e.count("sspStarted"), 1u);
    // The pairing outcome is reported once, although both a Simple Pairing Complete and a new link
    // key arrived.
    EXPECT_EQ(e.pairingResults, std::vector<OI_STATUS>{OI_OK});
    authenticatedAndEncrypted(link);
    ASSERT_EQ(count(OP_KEY_SIZE), 1u);
    // Encryption being on is not yet success. The request stays open until the controller has
    // reported the key size.
    EXPECT_TRUE(results.empty());
    keySize(link, 16);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, OI_OK);
    EXPECT_EQ(results[0].cookie, 7u);
    EXPECT_TRUE(OI_SECMGR_ConnectionIsEncrypted(link));
    EXPECT_EQ(OI_SECMGR_State(), SEC_ST_IDLE);

    // Once encrypted with a sufficient key, the next enforcement only re-checks the key size.
    clearSent();
    // Cookie 8 tells this answer from the first one. The link keeps its authenticated and
    // encrypted state between the two requests.
    enforce(0x10, 8);
    EXPECT_EQ(count(OP_AUTH_REQUESTED), 0u);
    EXPECT_EQ(count(OP_SET_ENCRYPTION), 0u);
    keySize(link, 16);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].status, OI_OK);
}

struct KeySizeCase {
    OI_UINT32 level;
    OI_UINT32 keyType;
    OI_UINT8 size;
    OI_STATUS expect;
};
// GoogleTest finds this overload by argument type, so it must stay in the struct's namespace. The
// size is cast to int because an 8-bit value would otherwise be printed as a character.
void PrintTo(const KeySizeCase& c, std::ostream* os) {
    *os << "level " << c.level << " key type " << c.keyType << " size " << int(c.size);
}

class SecmgrKeySizeTest : public SecmgrEnforceTest, public testing::WithParamInterface<KeySizeCase> {};

TEST_P(SecmgrKeySizeTest, AShortEncryptionKeyFailsTheEnforcement) {
    const KeySizeCase& c = GetParam();
    // Level and key are chosen to match in every case, so the authentication always passes and the
    // size alone decides the result.
    e.serviceLevel = c.level;
    BD_ADDR a = addr(0x20);
    e.keys[secmgrtest::text(&a)] = key(c.keyType);
    OI_HCI_CONNECTION* link = sspLink(0x20, 0x30);
    clearSent();
    enforce(0x20);
    // A stored key on a link not yet authenticated: authentication first, the key is given.
    ASSERT_EQ(count(OP_AUTH_REQUESTED), 1u);
    OI_SECMGR_HandleLinkKeyRequest(&a);
    EXPECT_EQ(count(OP_LINK_KEY_REPLY), 1u);
    authenticatedAndEncrypted(link);
    keySize(link, c.size);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, c.expect);
}

// The cases sit on both sides of each limit. At level 2 a size of 6 fails and 7 passes; at level 4
// a size of 15 fails and only the full 16 passes.
INSTANTIATE_TEST_SUITE_P(Sizes, SecmgrKeySizeTest,
                         testing::Values(KeySizeCase{2, OI_LINK_KEY_UNAUTH_P192, 1, OI_SECMGR_ENCRYPTION_FAILED},
                                         KeySizeCase{2, OI_LINK_KEY_UNAUTH_P192, 6, OI_SECMGR_ENCRYPTION_FAILED},
                                         KeySizeCase{2, OI_LINK_KEY_UNAUTH_P192, 7, OI_OK},
                                         KeySizeCase{4, OI_LINK_KEY_AUTH_P256, 15, OI_SECMGR_ENCRYPTION_FAILED},
                                         KeySizeCase{4, OI_LINK_KEY_AUTH_P256, 16, OI_OK}));

TEST_F(SecmgrEnforceTest, AKeyTooWeakForTheLevelIsRefusedAndAnUnauthenticatedPairingEnds1419) {
    e.serviceLevel = 3;
    BD_ADDR a = addr(0x11);
    e.keys[secmgrtest::text(&a)] = key(OI_LINK_KEY_UNAUTH_P192);
    OI_HCI_CONNECTION* link = sspLink(0x11, 0x22);
    clearSent();
    enforce(0x11);
    // A key is stored, but an unauthenticated one cannot meet level 3. The negative reply makes
    // the controller start a new pairing instead of reusing it.
    OI_SECMGR_HandleLinkKeyRequest(&a);
    EXPECT_EQ(count(OP_LINK_KEY_NEG), 1u);
    EXPECT_EQ(count(OP_LINK_KEY_REPLY), 0u);
    // A level-3 enforcement asks for MITM protection.
    OI_SECMGR_HandleIoCapabilityRequest(&a);
    ASSERT_EQ(count(OP_IO_CAP_REPLY), 1u);
    EXPECT_EQ(params(OP_IO_CAP_REPLY).back(), 0x05);
    // The pairing still gave only an unauthenticated key.
    OI_UINT8 k[16] = {9};
    // P-256 makes no difference here: the key is still unauthenticated, so level 3 refuses it like
    // the stored one.
    OI_SECMGR_HandleLinkKeyNotification(&a, k, OI_LINK_KEY_UNAUTH_P256);
    // The controller reports success, but the key type is checked again before encryption is
    // requested. The request therefore fails at this point, and no Set Encryption command is sent.
    OI_SECMGR_HandleAuthenticationComplete(OI_OK, link);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, OI_SECMGR_INSUFFICIENT_LINK_KEY);
    EXPECT_EQ(count(OP_SET_ENCRYPTION), 0u);
}

TEST_F(SecmgrEnforceTest, DebugKeysAreNotHandedToTheControllerUnlessAllowed) {
    BD_ADDR a = addr(0x12);
    e.keys[secmgrtest::text(&a)] = key(OI_LINK_KEY_DEBUG_COMBINATION);
    sspLink(0x12, 0x23);
    clearSent();
    // No enforcement is running, so this request is judged without a requested service. The same
    // key gets a negative reply first and a positive one once the setting is on.
    OI_SECMGR_HandleLinkKeyRequest(&a);
    EXPECT_EQ(count(OP_LINK_KEY_NEG), 1u);
    OI_SECMGR_SetDebugKeysAllowed(TRUE);
    OI_SECMGR_HandleLinkKeyRequest(&a);
    EXPECT_EQ(count(OP_LINK_KEY_REPLY), 1u);
}

TEST_F(SecmgrEnforceTest, LevelsZeroAndOneWithoutSspSucceedAtOnceLevelOneWithSspAuthenticates) {
    OI_HCI_CONNECTION* legacy = incomingLink(addr(0x13), 0x24);
    clearSent();
    for (OI_UINT32 level : {0u, 1u}) {
        e.serviceLevel = level;
        // The level doubles as the cookie. Both requests complete without any HCI command.
        enforce(0x13, level);
    }
    EXPECT_EQ(transport.opcodes().size(), 0u);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].status, OI_OK);
    EXPECT_EQ(results[1].status, OI_OK);
    // The same link now counts as SSP-capable, and serviceLevel is still 1 from the last pass of
    // the loop. Only the flag differs, and it is enough to require authentication.
    legacy->acl.remoteHostSsp = 1;
    enforce(0x13, 2);
    EXPECT_EQ(count(OP_AUTH_REQUESTED), 1u);
    // A level out of range.
    OI_SECMGR_HandleAuthenticationComplete(0x705, legacy);
    e.serviceLevel = 9;
    // The call itself still returns OI_OK; the invalid level is reported through the callback.
    enforce(0x13, 3);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[2].status, 0x705);
    EXPECT_EQ(results[3].status, OI_SECMGR_INVALID_SEC_LEVEL);
}

TEST_F(SecmgrEnforceTest, ASecondRequestIsQueuedAThirdIsBusyAndTheQueuedOneRunsAfterTheFirst) {
    OI_HCI_CONNECTION* one = sspLink(0x14, 0x25);
    sspLink(0x15, 0x26);
    clearSent();
    enforce(0x14, 1);
    enforce(0x15, 2);
    BD_ADDR third = addr(0x16);
    // One request runs and one waits, so there is no room for this one. It is refused by the
    // return value and its callback is not called.
    EXPECT_EQ(OI_SECMGR_EnforcePolicy(onEnforced, &third, kService, 3, FALSE), OI_SECMGR_BUSY);
    EXPECT_EQ(count(OP_AUTH_REQUESTED), 1u);
    OI_SECMGR_HandleAuthenticationComplete(0x705, one);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].cookie, 1u);
    runDispatcher();  // the queued request starts from the dispatcher
    runDispatcher();
    EXPECT_EQ(count(OP_AUTH_REQUESTED), 2u);
    // The latest command carries the second link's handle, which shows that the queued request was
    // started and the first was not repeated.
    EXPECT_EQ(handleOf(params(OP_AUTH_REQUESTED)), 0x26);
}

TEST_F(SecmgrEnforceTest, EveryRequestIsAnsweredOnceWhenLinksGoDown) {
    OI_HCI_CONNECTION* one = sspLink(0x17, 0x27);
    OI_HCI_CONNECTION* two = sspLink(0x18, 0x28);
    enforce(0x17, 1);
    enforce(0x18, 2);  // queued
    // The queued request's link goes first: it is answered with the disconnection status.
    disconnectionComplete(two, 0x13 + 700);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].cookie, 2u);
    EXPECT_EQ(results[0].status, 0x13 + 700);
    // Then the running one's.
    disconnectionComplete(one, 0x08 + 700);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].cookie, 1u);
    EXPECT_EQ(results[1].status, 0x08 + 700);
    EXPECT_EQ(OI_SECMGR_State(), SEC_ST_IDLE);
    // Lets any timer left from the ended requests expire. None of them may produce a third answer.
    advanceMs(2000);
    EXPECT_EQ(results.size(), 2u);
}

TEST_F(SecmgrEnforceTest, AQueuedRequestWhoseLinkVanishedIsAnsweredWhenItIsRedispatched) {
    OI_HCI_CONNECTION* one = sspLink(0x19, 0x29);
    enforce(0x19, 1);
    BD_ADDR gone = addr(0x1A);  // never connected
    // Queuing does not look for a connection, so the call succeeds. The lookup happens when the
    // request is taken from the queue, and the failure then goes to the callback.
    ASSERT_EQ(OI_SECMGR_EnforcePolicy(onEnforced, &gone, kService, 2, FALSE), OI_OK);
    OI_SECMGR_HandleAuthenticationComplete(0x705, one);
    runDispatcher();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].cookie, 2u);
    EXPECT_EQ(results[1].status, OI_DEVMGR_NO_CONNECTION);
}

TEST_F(SecmgrEnforceTest, AnIncomingLinksEnforcementWaitsForTheRemoteFeatures) {
    BD_ADDR a = addr(0x1B);
    // The connection is built step by step, not with the usual helper, so that the remote features
    // are still outstanding when enforcement is requested.
    OI_HCIEventHandler_ConnectionRequested(&a, 0x240404, 1);
    runDispatcher();
    OI_HCI_CONNECTION* link = connectionComplete(a, 0x2A);
    ASSERT_TRUE(link);
    link->acl.remoteHostSsp = 1;
    clearSent();
    // The final TRUE marks the connection as incoming, and that is what makes the enforcement
    // wait.
    ASSERT_EQ(OI_SECMGR_EnforcePolicy(onEnforced, &a, kService, 1, TRUE), OI_OK);
    runDispatcher();
    // Longer than one 300 ms wait, so this also shows that an expired wait does not let the
    // enforcement go ahead without the features.
    advanceMs(600);
    EXPECT_EQ(count(OP_AUTH_REQUESTED), 0u);
    postConnect(link, 1);
    // The arrival of the features is noticed when the current wait runs out, so up to 300 ms more
    // must pass before authentication is requested.
    advanceMs(300);
    EXPECT_EQ(count(OP_AUTH_REQUESTED), 1u);
}

TEST_F(SecmgrEnforceTest, AWaitingStepOfAFinishedEnforcementNeverRunsForTheNextOne) {
    BD_ADDR a = addr(0x2A);
    OI_HCIEventHandler_ConnectionRequested(&a, 0x240404, 1);
    runDispatcher();
    OI_HCI_CONNECTION* waiting = connectionComplete(a, 0x3A);
    ASSERT_TRUE(waiting);
    ASSERT_EQ(OI_SECMGR_EnforcePolicy(onEnforced, &a, kService, 1, TRUE), OI_OK);
    runDispatcher();  // waits 300 ms for the remote features
    // Ends the first enforcement while its wait is still pending; the disconnection delivers its
    // one answer.
    disconnectionComplete(waiting, 0x08 + 700);
    ASSERT_EQ(results.size(), 1u);
    sspLink(0x2B, 0x3B);
    clearSent();
    enforce(0x2B, 2);
    ASSERT_EQ(count(OP_AUTH_REQUESTED), 1u);
    // Goes past the point where the first request's 300 ms wait would have ended. If that step
    // still ran, it would act on the second request, which must stay in authentication.
    advanceMs(400);
    EXPECT_EQ(results.size(), 1u);  // the second is still authenticating
    EXPECT_EQ(OI_SECMGR_State(), SEC_ST_ENFORCING);
}

TEST_F(SecmgrEnforceTest, EncryptionChangeBookkeeping) {
    OI_HCI_CONNECTION* link = sspLink(0x1C, 0x2B);
    std::vector<std::pair<OI_UINT8, OI_STATUS>> audits;
    // The audit callback cannot capture anything, so it reaches the local vector through this
    // static pointer.
    static std::vector<std::pair<OI_UINT8, OI_STATUS>>* sink;
    sink = &audits;
    OI_SECMGR_RegisterAuditCb([](OI_UINT8 ev, OI_STATUS s, const BD_ADDR*) { sink->push_back({ev, s}); });
    // An event for an unknown handle changes nothing and calls nothing.
    OI_SECMGR_HandleEncryptionChange(OI_HCIERR_UNKNOWN_CONNECTION_IDENTIFIER, link, 1);
    EXPECT_TRUE(audits.empty());
    EXPECT_FALSE(OI_SECMGR_ConnectionIsEncrypted(link));
    OI_SECMGR_HandleEncryptionChange(OI_OK, link, 1);
    EXPECT_TRUE(OI_SECMGR_ConnectionIsEncrypted(link));
    // A failed event counts as off; an unknown mode too.
    OI_SECMGR_HandleEncryptionChange(0x706, link, 1);
    EXPECT_FALSE(OI_SECMGR_ConnectionIsEncrypted(link));
    OI_SECMGR_HandleEncryptionChange(OI_OK, link, 7);
    EXPECT_FALSE(OI_SECMGR_ConnectionIsEncrypted(link));
    // Event 1 is encryption on and 2 is encryption off. The unknown mode 7 arrived with a good
    // status, so its entry is off with status 0.
    EXPECT_EQ(audits, (std::vector<std::pair<OI_UINT8, OI_STATUS>>{{1, 0}, {2, 0x706}, {2, 0}}));
    EXPECT_TRUE(logged("HCIEvent EncryptionChange: Encryption E0 enabled"));
    EXPECT_TRUE(logged("HCIEvent EncryptionChange: unknown"));

    // Authentication Complete is audited for a link the module tracks, not for any other.
    audits.clear();
    OI_SECMGR_HandleAuthenticationComplete(OI_OK, link);
    const BD_ADDR strangerAddr = addr(0x3F);
    // Allocated directly in the HCI layer, so the security manager has no record of it.
    OI_HCI_CONNECTION* stranger = OI_HCI_AllocAclConnection(&strangerAddr, OI_HCI_CONNECTED);
    ASSERT_TRUE(stranger);
    OI_SECMGR_HandleAuthenticationComplete(OI_OK, stranger);
    EXPECT_EQ(audits, (std::vector<std::pair<OI_UINT8, OI_STATUS>>{{0, 0}}));
    OI_HCI_ReleaseConnection(stranger);
    // The callback writes to a vector that dies with this test, so it is removed before TearDown
    // can cause further events.
    OI_SECMGR_RegisterAuditCb(nullptr);
}

TEST_F(SecmgrEnforceTest, AuthenticationPendingLooksAtTheLinksOwnDevice) {
    OI_HCI_CONNECTION* busy = sspLink(0x1D, 0x2C);
    OI_HCI_CONNECTION* other = sspLink(0x1E, 0x2D);
    // Before any procedure there is nothing pending.
    EXPECT_FALSE(OI_SECMGR_AuthenticationPending(other, kService));
    enforce(0x1D);
    // Emptied after the enforcement's own lookups, so that the list below shows only the address
    // asked about by AuthenticationPending.
    e.levelAskedFor.clear();
    e.keys[secmgrtest::text(&other->acl.bdAddr)] = key(OI_LINK_KEY_AUTH_P192);
    OI_SECMGR_HandleEncryptionChange(OI_OK, other, 1);
    // The other link is encrypted with an authenticated key: no authentication pending, even
    // though the current context is another device without a key.
    EXPECT_FALSE(OI_SECMGR_AuthenticationPending(other, kService));
    EXPECT_EQ(e.levelAskedFor, std::vector<std::string>{secmgrtest::text(&other->acl.bdAddr)});
    EXPECT_TRUE(OI_SECMGR_AuthenticationPending(busy, kService));
    // Level 0 needs no authentication, so nothing counts as pending even while this link's
    // enforcement is still running.
    e.serviceLevel = 0;
    EXPECT_FALSE(OI_SECMGR_AuthenticationPending(busy, kService));
}

TEST_F(SecmgrEnforceTest, AuthenticatedPayloadTimeoutDisconnectsWithMicFailure) {
    OI_HCI_CONNECTION* link = sspLink(0x1F, 0x2E);
    clearSent();
    AuthenticatedPayloadTimeoutEvent(link);
    runDispatcher();
    // The Disconnect parameters end with the reason byte. 0x3D is the HCI code for a connection
    // terminated due to MIC failure.
    ASSERT_EQ(count(OP_DISCONNECT), 1u);
    EXPECT_EQ(params(OP_DISCONNECT).back(), 0x3D);
}

TEST_F(SecmgrEnforceTest, TheStateDumpShowsTheContextTheLinksAndTheQueue) {
    sspLink(0x1F, 0x2F);
    sspLink(0x1E, 0x2E);
    BD_ADDR blocked = addr(0x1E);
    // Blocking gives the dump an entry marked as auto-rejecting. It concerns pairing only: the
    // enforcement request for the same device is still accepted into the queue.
    ASSERT_EQ(OI_SECMGR_BlockPairing(&blocked, TRUE), OI_OK);
    enforce(0x1F, 0x99);
    enforce(0x1E, 0x98);  // queued
    OI_SECMGR_DumpState();
    for (const char* line : {"secmgrState: SEC_ST_ENFORCING", "   substate:      SSE_AUTHENTICATING",
                             "   cookie:        0x00000099", "   secLevel:      OI_SEC_LEVEL_2",
                             "Connections known to secmgr: 2", ", state IDLE", ", auto-rejecting",
                             "cookie 00000098, incoming 0"})
        EXPECT_TRUE(logged(line)) << line;
}

// ---- Pairing requests answered by the stack itself -------------------------------------

class SecmgrPairingTest : public SecmgrEnforceTest {};

// IO capabilities use the HCI values: 0 display only, 1 display with yes/no, 2 keyboard only, 3
// none. In the requirements 0x02 is dedicated and 0x04 general bonding, and the lowest bit asks
// for MITM protection. A keyboard against a display with a remote 0x02 can be confirmed, so the
// bit is added and the reply is 0x03.
struct AuthReqCase {
    OI_UINT8 localIo;
    OI_UINT8 remoteIo;
    OI_UINT8 remoteReq;
    OI_UINT32 defaultLevel;
    OI_BOOL bondable;
    OI_UINT8 expect;
};
void PrintTo(const AuthReqCase& c, std::ostream* os) {
    *os << "io " << int(c.localIo) << "/" << int(c.remoteIo) << " req " << int(c.remoteReq) << " default level "
        << c.defaultLevel << (c.bondable ? " bondable" : " not bondable");
}

class SecmgrAuthReqTest : public SecmgrEnforceTest, public testing::WithParamInterface<AuthReqCase> {};

TEST_P(SecmgrAuthReqTest, AuthenticationRequirementsOfTheIoCapabilityReply) {
    const AuthReqCase& c = GetParam();
    e.ioCapability = c.localIo;
    e.defaultLevel = c.defaultLevel;
    OI_SECMGR_SetBondable(c.bondable);
    incomingLink(addr(0x40), 0x40);
    BD_ADDR a = addr(0x40);
    clearSent();
    // The remote side's capabilities arrive before the local request when it starts the pairing.
    // They are kept until the request below, because the reply depends on both sides.
    OI_SECMGR_HandleIoCapabilityResponse(&a, c.remoteIo, 0, c.remoteReq);
    EXPECT_EQ(OI_SECMGR_State(), SEC_ST_REMOTE_SSP);
    OI_SECMGR_HandleIoCapabilityRequest(&a);
    ASSERT_EQ(count(OP_IO_CAP_REPLY), 1u);
    // Six address bytes come first, then the IO capability at index 6, the OOB flag at 7 and the
    // authentication requirements at 8.
    Bytes p = params(OP_IO_CAP_REPLY);
    EXPECT_EQ(p[6], c.localIo);
    EXPECT_EQ(p[8], c.expect);
    OI_SECMGR_HandleSimplePairingComplete(OI_OK, &a);
    EXPECT_EQ(OI_SECMGR_State(), SEC_ST_IDLE);
}

INSTANTIATE_TEST_SUITE_P(Capabilities, SecmgrAuthReqTest,
                         testing::Values(AuthReqCase{3, 3, 0x05, 2, TRUE, 0x04},   // nobody can confirm: no MITM
                                         AuthReqCase{3, 3, 0x05, 3, TRUE, 0x05},   // the default level asks anyway
                                         AuthReqCase{1, 1, 0x04, 2, TRUE, 0x05},   // both can confirm: MITM
                                         AuthReqCase{2, 0, 0x02, 2, TRUE, 0x03},   // keyboard and display
                                         AuthReqCase{0, 0, 0x05, 2, TRUE, 0x04},   // display only on both
                                         AuthReqCase{1, 3, 0x00, 2, FALSE, 0x00}));  // not bondable

TEST_F(SecmgrPairingTest, RequestsTheStackRefusesByItself) {
    OI_SECMGR_SetBondable(FALSE);
    sspLink(0x50, 0x50);
    sspLink(0x51, 0x51);
    BD_ADDR a = addr(0x50), b = addr(0x51);
    clearSent();
    // Not bondable and the remote asks for dedicated bonding: pairing not allowed.
    OI_SECMGR_HandleIoCapabilityResponse(&a, 1, 0, 0x02);
    OI_SECMGR_HandleIoCapabilityRequest(&a);
    ASSERT_EQ(count(OP_IO_CAP_NEG), 1u);
    EXPECT_EQ(params(OP_IO_CAP_NEG).back(), 0x18);
    // An IO capability request for another device while busy: 0x14.
    OI_SECMGR_HandleIoCapabilityRequest(&b);
    EXPECT_EQ(params(OP_IO_CAP_NEG).back(), 0x14);
    // A confirmation for a device we are not pairing with: negative at once.
    OI_SECMGR_HandleUserConfirmationRequest(&b, 123456);
    EXPECT_EQ(count(OP_CONFIRM_NEG), 1u);
    EXPECT_EQ(e.count("userConfirmationRequest"), 0u);
    // A PIN request while not bondable.
    OI_SECMGR_HandlePinCodeRequest(&b);
    EXPECT_EQ(count(OP_PIN_NEG), 1u);
    // Simple Pairing Complete for another device: logged as orphan, still reported.
    OI_SECMGR_HandleSimplePairingComplete(OI_OK, &b);
    EXPECT_TRUE(logged("SimplePairingComplete"));
    EXPECT_EQ(e.count("pairingComplete"), 1u);
    EXPECT_EQ(OI_SECMGR_State(), SEC_ST_REMOTE_SSP);
    OI_SECMGR_HandleSimplePairingComplete(0x705, &a);
    EXPECT_EQ(OI_SECMGR_State(), SEC_ST_IDLE);
    EXPECT_EQ(e.pairingResults, (std::vector<OI_STATUS>{0, 0x705}));
}

TEST_F(SecmgrPairingTest, ABlockedDeviceIsRefusedEverything) {
    OI_SECMGR_SetBondable(TRUE);
    sspLink(0x52, 0x52);
    BD_ADDR a = addr(0x52), unknown = addr(0x5F);
    // Blocking is kept per link, so a device without a connection cannot be blocked.
    EXPECT_EQ(OI_SECMGR_BlockPairing(&unknown, TRUE), OI_STATUS_NOT_CONNECTED);
    ASSERT_EQ(OI_SECMGR_BlockPairing(&a, TRUE), OI_OK);
    clearSent();
    OI_SECMGR_HandlePinCodeRequest(&a);
    EXPECT_EQ(count(OP_PIN_NEG), 1u);
    OI_SECMGR_HandleUserPasskeyRequest(&a);
    // 0x042F is the HCI User Passkey Request Negative Reply.
    EXPECT_EQ(count(0x042F), 1u);
    // Makes the blocked device the current pairing partner. The confirmation is then refused
    // because of the block, not because it comes from some other device.
    OI_SECMGR_HandleIoCapabilityResponse(&a, 1, 0, 0x04);
    OI_SECMGR_HandleUserConfirmationRequest(&a, 1);
    EXPECT_EQ(count(OP_CONFIRM_NEG), 1u);
    EXPECT_EQ(e.count("pinCodeRequest") + e.count("passkeyRequest") + e.count("userConfirmationRequest"), 0u);
}

TEST_F(SecmgrPairingTest, LegacyPinEntersAndLeavesRemotePincode) {
    incomingLink(addr(0x53), 0x53);
    BD_ADDR a = addr(0x53);
    // With a PIN set, the test ESE answers from inside the request callback, so the reply is
    // already sent and the state is idle again when the handler returns.
    e.pin = "0000";
    clearSent();
    OI_SECMGR_HandlePinCodeRequest(&a);
    EXPECT_EQ(e.count("pinCodeRequest"), 1u);
    ASSERT_EQ(count(OP_PIN_REPLY), 1u);
    // The six address bytes are followed by the PIN length at index 6 and the PIN itself from
    // index 7.
    Bytes p = params(OP_PIN_REPLY);
    EXPECT_EQ(p[6], 4);
    EXPECT_EQ(Bytes(p.begin() + 7, p.begin() + 11), (Bytes{'0', '0', '0', '0'}));
    EXPECT_EQ(OI_SECMGR_State(), SEC_ST_IDLE);
    // A PIN that is too long or missing is not sent.
    int before = assertions();
    OI_SECMGR_PinCode(1, &a, nullptr, 4);
    // The buffer really holds 17 bytes, so the length, one above the maximum of 16, is the only
    // thing wrong with this call.
    OI_UINT8 longPin[17] = {};
    OI_SECMGR_PinCode(1, &a, longPin, 17);
    EXPECT_EQ(count(OP_PIN_REPLY), 1u);
    EXPECT_EQ(assertions(), before + 2);
}

TEST_F(SecmgrPairingTest, BeforeRegistrationNothingIsAnswered) {
    // Undoes the registration made in SetUp and leaves the manager initialised without tables.
    OI_SECMGR_Terminate();
    ASSERT_EQ(OI_SECMGR_Init(), OI_OK);
    incomingLink(addr(0x54), 0x54);
    BD_ADDR a = addr(0x54);
    clearSent();
    OI_SECMGR_HandleLinkKeyRequest(&a);
    OI_SECMGR_HandleIoCapabilityRequest(&a);
    OI_SECMGR_HandleUserConfirmationRequest(&a, 5);
    // Not even a negative reply goes out; the requests are only logged.
    EXPECT_EQ(transport.opcodes().size(), 0u);
    EXPECT_TRUE(logged("!SECMGR_IS_INITIALIZED"));
}

}  // namespace
