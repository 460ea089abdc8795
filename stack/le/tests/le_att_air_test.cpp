// The ATT server and bearer against a raw ATT peer over the virtual air: MTU exchange,
// discovery, reads and writes (long ones too), the daemon's pending answers, notifications
// and indications both ways, and malformed or out-of-order PDUs.

#include <gtest/gtest.h>

#include <algorithm>

#include "stack/le/le_gap.h"
#include "stack/le/le_gatt_client.h"
#include "stack/le/tests/le_att_fixture.h"
#include "stack/runtime/stackwrapper.h"

namespace atttest {
namespace {

using l2captest::hex;

// Hex text of `count` consecutive byte values starting at `from`, so bytesText(22, 18) is 16 to 27
// in hex. The tests compare it with the pattern held by the value at handle 6; the cast wraps past
// 0xFF.
std::string bytesText(OI_BYTE from, int count) {
    Bytes b;
    for (int i = 0; i < count; ++i) b.push_back(static_cast<OI_BYTE>(from + i));
    return hex(b);
}

// With the stack lock held (the stack's own thread records into `heard`).
bool heardLine(const std::string& line) {
    // The whole line must match, so "notify 9 aa" is not satisfied by a recorded "notify 9 aabb".
    for (const std::string& l : heard)
        if (l == line) return true;
    return false;
}

// The same, taking the lock.
std::vector<std::string> heardNow() {
    OI_StackLock();
    // Copied under the lock, so the caller can walk the lines while the stack's thread goes on
    // recording.
    std::vector<std::string> copy = heard;
    OI_StackUnlock();
    return copy;
}

// For use without the lock. With the lock already held, as in the predicates given to
// waitOursUntil, heardLine is the one to call.
bool sawNow(const std::string& line) {
    const std::vector<std::string> h = heardNow();
    return std::find(h.begin(), h.end(), line) != h.end();
}

OI_UINT32 firstPendingId() {
    OI_StackLock();
    // Reads the oldest entry without removing it, so the id can still be asked for after its
    // transaction has ended. With no entry the result is 0xFFFFFFFF instead of an access to an
    // empty vector.
    const OI_UINT32 id = pending.empty() ? 0xFFFFFFFF : pending[0].id;
    OI_StackUnlock();
    return id;
}

// PDUs are hex text with little-endian fields. An error answer is 01, the refused opcode, a
// two-byte handle and a code: "0102000004" refuses opcode 02 at handle 0 with code 04, invalid
// PDU.
TEST_F(AttAir, TheMtuExchangeTakesTheSmallerOfTheClientsAndOurs) {
    ASSERT_NE(connect(1), nullptr);
    EXPECT_EQ(ask("02"), "0102000004") << "a short request";
    // 1600 is 0x0016, which is 22, one below the smallest MTU that LE allows.
    EXPECT_EQ(ask("021600"), "0102000011") << "a client MTU below 23";
    // A slave offers 527: the client's 185 stands.
    EXPECT_EQ(ask("02b900"), "03b900");
    OI_StackLock();
    // b900 is 0x00B9, or 185. The result has to show in three places: the server session, the
    // recorded "mtu" line and the client bearer made for the same link.
    EXPECT_EQ(session()->mtu, 185);
    EXPECT_TRUE(heardLine("mtu 185"));
    LE_ATT_BEARER* client = LE_ATT_FindBearer(link);
    EXPECT_NE(client, nullptr) << "the exchange made the link's client session";
    EXPECT_EQ(LE_ATT_GetMtu(client), 185);
    LE_ATT_OverrideMtu(100);
    OI_StackUnlock();
    // The client now offers 0x0200, or 512, and the answer carries 0x0064, the 100 set just
    // before. This second exchange on the same link is answered like the first.
    EXPECT_EQ(ask("020002"), "036400") << "the configured MTU replaces ours";
}

TEST_F(AttAir, AMasterOffersWhatItsConnectionEventCarries) {
    ASSERT_NE(connect(0), nullptr);
    OI_StackLock();
    // The value depends on the link, so the test asks for it and checks its range instead of
    // fixing a number.
    const OI_UINT16 ours = LE_ATT_CalculateMtu(link);
    OI_StackUnlock();
    EXPECT_GE(ours, 23);
    EXPECT_LE(ours, 527);
    // Low byte first, as ATT sends it. The request below offers 0x020F, or 527, the upper bound
    // just checked, so the client's offer can never be the smaller one and the answer must carry
    // our own value.
    const std::string expected = "03" + hex(Bytes{static_cast<OI_BYTE>(ours), static_cast<OI_BYTE>(ours >> 8)});
    EXPECT_EQ(ask("020f02"), expected);
}

TEST_F(AttAir, APeerDiscoversTheDatabase) {
    ASSERT_NE(connect(1), nullptr);
    // The requests are independent reads of one unchanged table. In "1106010007000f18" 06 is the
    // entry length, followed by first handle 1, last handle 7 and service 0x180F. The entries of
    // one answer share a length, so the 7-byte declaration at handle 2 comes without the 21-byte
    // one at handle 5. That one fills the default MTU of 23 by itself: 2 + 21.
    struct Case {
        const char* name;
        const char* request;
        std::string answer;
    } cases[] = {
        {"primary services", "100100ffff0028", "1106010007000f18"},
        {"secondary services", "100100ffff0128", "1106080008000118"},
        {"no grouping type", "100100ffff0328", "0110010010"},
        {"16-bit declarations until the 128-bit one", "080100ffff0328", "090702003a0300192a"},
        {"the 128-bit declaration", "080300ffff0328", "091505000a0600" + hex(Bytes{0xAF, 0xAE, 0xAD, 0xAC, 0xAB,
                                                                                    0xAA, 0xA9, 0xA8, 0xA7, 0xA6,
                                                                                    0xA5, 0xA4, 0xA3, 0xA2, 0xA1,
                                                                                    0xA0})},
        {"16-bit types", "0401000400", "050101000028020003280300192a04000229"},
        {"the 16-bit type before a 128-bit one", "0405000600", "050105000328"},
        {"nothing beyond the table", "040900ffff", "010409000a"},
        {"the service by its UUID", "060100ffff00280f18", "0701000700"},
        {"every service of the type", "060100ffff0028", "0701000700"},
        {"a UUID no service has", "060100ffff00280a18", "010601000a"},
        // Nothing found: the error names the starting handle, not the last one looked at.
        {"no primary service after the first", "100200ffff0028", "011002000a"},
        {"a type no attribute has", "080100ffff2a2a", "010801000a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ask(c.request), c.answer);
    }
}

TEST_F(AttAir, ValuesAreReadAndWrittenWholeAndInParts) {
    ASSERT_NE(connect(1), nullptr);
    // The MTU is still 23 here, and the opcode takes one byte, which leaves 22 for the value. The
    // value is 40 bytes long, so the blob read from offset 22 returns the other 18.
    EXPECT_EQ(ask("0a0600"), "0b" + bytesText(0, 22)) << "a read fills the MTU";
    EXPECT_EQ(ask("0c06001600"), "0d" + bytesText(22, 18)) << "the rest from offset 22";
    // 0102 is offset 0x0201, or 513. The refusal is code 07, invalid offset, and names handle 6.
    EXPECT_EQ(ask("0c06000102"), "010c060007") << "an offset beyond 512";
    // A multiple read answers with bare values and no handles or lengths: 64 from handle 3, then
    // 0000 from handle 4.
    EXPECT_EQ(ask("0e03000400"), "0f640000") << "two values in list order";
    EXPECT_EQ(ask("12030055"), "13");
    EXPECT_TRUE(sawNow("write 55"));
    // A Write Command is not answered: the read after it is the next answer.
    ASSERT_EQ(peer("att 52030066"), (std::vector<std::string>{"status 0"}));
    // The read proves that the command took effect, and being answered next it also proves that no
    // response was sent for the command.
    EXPECT_EQ(ask("0a0300"), "0b66");
    EXPECT_TRUE(sawNow("write 66 command"));

    // A long write: two prepared parts, then the daemon's execute.
    EXPECT_EQ(ask("1606000000aabb"), "1706000000aabb");
    // Each part is echoed with its handle and offset. The second starts at 2, where the two bytes
    // of the first end.
    EXPECT_EQ(ask("1606000200ccdd"), "1706000200ccdd");
    EXPECT_EQ(ask("1606000102aabb"), "0116060007") << "an offset beyond the longest value";
    // Offset 0x01FF is 511, itself allowed, but two more bytes would end at 513. This is code 0D,
    // invalid length, unlike the bad offset before it.
    EXPECT_EQ(ask("160600ff01aabb"), "011606000d") << "a part that passes 512 bytes";
    // Sent with peer() and not ask(), since no answer comes until the test completes the execute
    // below.
    ASSERT_EQ(peer("att 1801"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitOursUntil([] { return pending.size() == 1; }));
    OI_StackLock();
    EXPECT_TRUE(heardLine("execute " + std::to_string(pending[0].id) + " 1"));
    // The test plays the daemon: the parts go into the store first and the completion follows, so
    // the peer's 19 means that the value is already in place.
    applyPrepared(store2);
    pending[0].execute(pending[0].id, 0, nullptr);
    OI_StackUnlock();
    EXPECT_EQ(nextAtPeer(), "19");
    // The four written bytes replace the first four and the old pattern goes on from 4: 4 + 18
    // fills the 22 bytes of one read. The two refused parts have left no trace.
    EXPECT_EQ(ask("0a0600"), "0baabbccdd" + bytesText(4, 18));
}

// Three ways for a pending transaction to end: the daemon completes it, nobody does and the timer
// ends it, or it completes with an error. The daemon's completions are kept in `pending`, which is
// emptied between the rounds so that entry 0 belongs to the current one.
TEST_F(AttAir, ThePeerWaitsForTheDaemonsAnswerAndGetsOne) {
    ASSERT_NE(connect(1), nullptr);
    OI_StackLock();
    store1.pendingReads = true;
    OI_StackUnlock();
    // The second request arrives while the first waits: it is dropped, not answered. The
    // notification after it shows that it has been through.
    ASSERT_EQ(peer("att 0a0300 0a0600 1b0900aa"), (std::vector<std::string>{"status 0 0 0"}));
    ASSERT_TRUE(waitOursUntil([] { return pending.size() == 1 && heardLine("notify 9 aa"); }));
    OI_StackLock();
    EXPECT_EQ(LE_ATT_ServerTransactionCount(), 1);
    // The id picks out the transaction. This first call ends it, which is why the repeated call
    // with 0x78 has nothing left to answer.
    pending[0].read(pending[0].id, 0, Bytes{0x77}.data(), 1);
    // A late second completion for the same transaction finds nothing.
    pending[0].read(pending[0].id, 0, Bytes{0x78}.data(), 1);
    OI_StackUnlock();
    EXPECT_EQ(nextAtPeer(), "0b77");
    // Had the late 0x78 been sent as well, it would arrive here in place of this value.
    EXPECT_EQ(ask("0a0600"), "0b" + bytesText(0, 22)) << "nothing answered the dropped request";

    // A daemon that never answers: after 10 s the peer hears 0xF1 and the daemon the timeout.
    OI_StackLock();
    pending.clear();
    OI_StackUnlock();
    ASSERT_EQ(peer("att 0a0300"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitOursUntil([] { return pending.size() == 1; }));
    OI_StackLock();
    // The stack's clock is moved by hand, so the 10 s limit is reached without a real wait.
    advanceMs(10000);
    OI_StackUnlock();
    EXPECT_EQ(nextAtPeer(), "010a0300f1");
    EXPECT_TRUE(sawNow("timeout " + std::to_string(firstPendingId())));
    // The count is cast to OI_STATUS merely to pass through locked(), which returns that type.
    // Zero means that the timeout has released the transaction.
    EXPECT_EQ(locked([] { return static_cast<OI_STATUS>(LE_ATT_ServerTransactionCount()); }), 0);

    // A pending write, answered with an error.
    OI_StackLock();
    store1.pendingReads = false;
    store1.pendingWrites = true;
    pending.clear();
    OI_StackUnlock();
    ASSERT_EQ(peer("att 12030042"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitOursUntil([] { return pending.size() == 1; }));
    OI_StackLock();
    // 0x80 comes from the range ATT leaves to applications. It reaches the peer unchanged as the
    // last byte of the error.
    pending[0].write(pending[0].id, 0x80);
    OI_StackUnlock();
    EXPECT_EQ(nextAtPeer(), "0112030080");
}

// Read By Type gathers several values into one answer, so one silent value must not cost the peer
// those already read. Handle 3 answers at once, the added value stays pending, and the timeout
// decides what is sent.
TEST_F(AttAir, AListThatTimesOutSendsTheEntriesItHas) {
    ASSERT_NE(connect(1), nullptr);
    // A second value of 0x2A19 whose read the daemon never answers.
    LE_GATT_ATTRIBUTE extra{}, decl{}, value{};
    OI_StackLock();
    LE_UUID s{}, c{};
    s.size = c.size = 2;
    s.value.uuid32 = 0x1811;
    c.value.uuid32 = 0x2A19;
    EXPECT_EQ(LE_GATT_DB_AddService(&extra, 1, &s, 2), OI_OK);
    value.permissions = LE_GATT_PERM_READ;
    EXPECT_EQ(LE_GATT_DB_AddCharacteristic(
                  extra.handle, &decl, LE_GATT_PROP_READ, 1, &value, &c,
                  [](LE_GATT_ATTRIBUTE*, OI_UINT16, OI_BYTE*, OI_UINT16, OI_UINT16*, OI_UINT32 id,
                     LE_ATT_SERVER_SESSION*, LE_GATT_READ_COMPLETE completion) -> OI_UINT8 {
                      // Keeps the id and completion as a daemon would, but the test never calls
                      // it. PENDING tells the server to wait.
                      pending.push_back({id, completion, nullptr, nullptr});
                      return LE_ATT_STATUS_PENDING;
                  },
                  nullptr),
              OI_OK);
    OI_StackUnlock();
    ASSERT_EQ(peer("att 080100ffff192a"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitOursUntil([] { return pending.size() == 1; }));
    OI_StackLock();
    advanceMs(10000);
    OI_StackUnlock();
    // 03 is the entry length, then handle 3 and its one-byte value 64. The list goes out as a
    // normal response, with no error for the missing entry.
    EXPECT_EQ(nextAtPeer(), "0903030064") << "the first value, read before the wait";
    EXPECT_TRUE(sawNow("timeout " + std::to_string(firstPendingId())));
    EXPECT_EQ(locked([] { return static_cast<OI_STATUS>(LE_ATT_ServerTransactionCount()); }), 0);
    // With nothing collected the wait ends in the error, at the attribute waited for.
    OI_StackLock();
    pending.clear();
    OI_StackUnlock();
    // Both handle bytes, low one first. The high byte is fixed at 0, which holds while the table
    // stays below 256 handles.
    const std::string handle = hex(Bytes{static_cast<OI_BYTE>(value.handle), 0});
    // The range starts at the added value itself, which keeps handle 3 out of the list and leaves
    // it empty at the timeout.
    ASSERT_EQ(peer("att 08" + handle + "ffff192a"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitOursUntil([] { return pending.size() == 1; }));
    OI_StackLock();
    advanceMs(10000);
    OI_StackUnlock();
    EXPECT_EQ(nextAtPeer(), "0108" + handle + "f1");
}

TEST_F(AttAir, UpdatesGoOutAndIndicationsWaitForTheirConfirmation) {
    ASSERT_NE(connect(1), nullptr);
    Bytes hundred(100, 0x5A);
    OI_StackLock();
    // The fourth argument picks the kind: 1 sends a notification (1b), 0 an indication (1d).
    EXPECT_EQ(LE_GATT_SendCharValUpdate(session(), &decl1, 1, hundred.data(), 100), OI_OK);
    OI_StackUnlock();
    // Opcode and handle take 3 of the 23 bytes, so 20 of the 100 are sent.
    EXPECT_EQ(nextAtPeer(), "1b0300" + hex(Bytes(20, 0x5A))) << "the value is cut to the MTU";

    OI_StackLock();
    // Four refusals, each with its own status: the second characteristic takes neither
    // notifications nor indications, a value attribute is passed where the declaration belongs,
    // and there is no session.
    EXPECT_EQ(LE_GATT_SendCharValUpdate(session(), &decl2, 1, hundred.data(), 1), LE_GATT_SENDCHAR_NOTIFY_ERROR);
    EXPECT_EQ(LE_GATT_SendCharValUpdate(session(), &decl2, 0, hundred.data(), 1), LE_GATT_SENDCHAR_INDICATE_ERROR);
    EXPECT_EQ(LE_GATT_SendCharValUpdate(session(), &value1, 1, hundred.data(), 1), LE_GATT_SENDCHAR_UPDATE_UUID_ERROR);
    EXPECT_EQ(LE_GATT_SendCharValUpdate(nullptr, &decl1, 1, hundred.data(), 1), LE_ATT_SEND_CHAR_VAL_UPDATE_ERROR);
    OI_StackUnlock();
    // The next update must not be refused because the previous one is still in the transmit queue.
    ASSERT_TRUE(waitOursUntil([] { return LE_ATT_TxBusy() == FALSE; }));
    OI_StackLock();
    EXPECT_EQ(LE_GATT_SendCharValUpdate(session(), &decl1, 0, Bytes{0x01}.data(), 1), OI_OK);
    OI_StackUnlock();
    EXPECT_EQ(nextAtPeer(), "1d030001");
    ASSERT_TRUE(waitOursUntil([] { return LE_ATT_TxBusy() == FALSE; }));
    OI_StackLock();
    // An indication on top of an unconfirmed one is refused and also raises one assertion, so the
    // count is compared with its value just before the call. The queue was idle, so the missing
    // confirmation is the cause.
    const int before = assertions();
    EXPECT_EQ(LE_GATT_SendCharValUpdate(session(), &decl1, 0, Bytes{0x02}.data(), 1),
              LE_ATT_SEND_CHAR_VAL_UPDATE_SESS_ERROR);
    EXPECT_EQ(assertions(), before + 1);
    OI_StackUnlock();
    // Two confirmations, then a read whose answer shows both have been through.
    ASSERT_EQ(peer("att 1e 1e 0a0300"), (std::vector<std::string>{"status 0 0 0"}));
    EXPECT_EQ(nextAtPeer(), "0b64");
    ASSERT_TRUE(waitOursUntil([] { return heardLine("indicated"); }));
    ASSERT_TRUE(waitOursUntil([] { return LE_ATT_TxBusy() == FALSE; }));
    OI_StackLock();
    EXPECT_EQ(LE_GATT_SendCharValUpdate(session(), &decl1, 0, Bytes{0x02}.data(), 1), OI_OK);
    OI_StackUnlock();
    EXPECT_EQ(nextAtPeer(), "1d030002");
    // The second confirmation found nothing outstanding: one "indicated" so far.
    const std::vector<std::string> h = heardNow();
    // The indication just sent is not confirmed in this test, so it adds nothing to the count.
    EXPECT_EQ(std::count(h.begin(), h.end(), "indicated"), 1);
}

TEST_F(AttAir, UpdatesWaitWhileTheTransmitQueueIsBusy) {
    ASSERT_NE(connect(1), nullptr);
    OI_StackLock();
    OI_STATUS s = OI_OK;
    int sent = 0;
    // The lock is held across the loop so that the queue fills instead of draining between two
    // sends. The limit of 200 ends the loop should it never fill.
    while (s == OI_OK && sent < 200) {
        s = LE_GATT_SendCharValUpdate(session(), &decl1, 1, Bytes{0x01}.data(), 1);
        // The refused update that ends the loop is not counted, so `sent` is exactly what the peer
        // must receive.
        sent += s == OI_OK;
    }
    OI_StackUnlock();
    ASSERT_EQ(s, OI_STATUS_WRITE_IN_PROGRESS) << "the queue never filled";
    ASSERT_TRUE(waitOursUntil([] { return heardLine("ready none"); }, 10000));
    OI_StackLock();
    EXPECT_EQ(LE_GATT_SendCharValUpdate(session(), &decl1, 1, Bytes{0x02}.data(), 1), OI_OK);
    OI_StackUnlock();
    EXPECT_FALSE(waitPeer("att 1b030002", 10000).empty());
    // The later update carries 02 and so stays out of this count. Equality shows that no accepted
    // update was lost and that the refused one was not sent after all.
    EXPECT_EQ(countPeer("att 1b030001"), static_cast<size_t>(sent));
}

TEST_F(AttAir, ThePeersUpdatesReachTheHandlerAndIndicationsAreConfirmed) {
    ASSERT_NE(connect(0), nullptr);
    // Three PDUs: a whole notification, one cut off inside its handle, and an indication.
    // Notifications have no response, so the single 1e read next belongs to the indication.
    ASSERT_EQ(peer("att 1b0900aabb 1b09 1d0a00cc"), (std::vector<std::string>{"status 0 0 0"}));
    EXPECT_EQ(nextAtPeer(), "1e");
    EXPECT_EQ(heardNow(), (std::vector<std::string>{"notify 9 aabb", "notify 10 cc"}))
        << "the short notification was dropped";
    // Without a handler an indication is still confirmed.
    OI_StackLock();
    LE_ATT_UnregisterNotificationCallback(nullptr);  // not the handler: stays
    OI_StackUnlock();
    ASSERT_EQ(peer("att 1d0a00dd"), (std::vector<std::string>{"status 0"}));
    EXPECT_EQ(nextAtPeer(), "1e");
    EXPECT_TRUE(sawNow("notify 10 dd"));
}

// Each case is followed by a good read, which must be the very next answer. This catches both a
// stalled server and an answer sent where none is due.
TEST_F(AttAir, MalformedAndUnexpectedPdusNeverStallTheLink) {
    ASSERT_NE(connect(1), nullptr);
    struct Case {
        const char* pdu;
        const char* answer;  // "" none: the probe read after it is the next answer
    } cases[] = {
        {"02", "0102000004"},         {"04010002", "0104000004"},   {"040000ffff", "0104000001"},
        {"0405000100", "0104050001"}, {"0601000200", "0106000004"}, {"0801000200", "0108000004"},
        {"0a03", "010a000004"},       {"0a0000", "010a000001"},     {"0a0700", "010a070001"},
        {"0aff00", "010aff0001"},     {"0c0300", "010c000004"},     {"0e0300", "010e000004"},
        {"0e030009", "010e000004"},   {"0e03000900", "010e090001"}, {"1203", "0112000004"},
        {"120000aa", "0112000001"},   {"120800aa", "0112080003"},   {"120900aa", "0112090001"},
        {"160300", "0116000004"},     {"18", "0118000004"},         {"1800aa", "0118000004"},
        {"100100ffff00", "0110000004"},
        {"52", ""},                   {"520000aa", ""},             {"520800aa", ""},
        {"d20300aabbccdd", ""},       {"ff0102", ""},               {"1e", ""},
        {"03b900", ""},               {"1b", ""},                   {"1d01", ""},
        // Requests the server does not support are refused naming no handle; unknown
        // commands (bit 6), and a response and a notification never asked for, are not.
        {"00", "0100000006"},         {"14", "0114000006"},         {"2003000600", "0120000006"},
        {"3f", "013f000006"},         {"8a0300", "018a000006"},     {"7f0300", ""},
        {"2100", ""},                 {"2303000100aa", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pdu);
        ASSERT_EQ(peer(std::string("att ") + c.pdu), (std::vector<std::string>{"status 0"}));
        if (*c.answer) {
            EXPECT_EQ(nextAtPeer(), c.answer);
        }
        // The probe expects handle 3 to hold 64 still, so no case may change that value. The
        // signed write d203 aimed at it must therefore have no effect.
        EXPECT_EQ(ask("0a0300"), "0b64");
    }
    EXPECT_EQ(locked([] { return static_cast<OI_STATUS>(LE_ATT_ServerTransactionCount()); }), 0);
}

// The permissions are changed on the live table, and the codes tell the refusals apart: 05 when
// the link lacks the security asked for, 02 and 03 when the attribute does not allow the read or
// write at all.
TEST_F(AttAir, PermissionsFollowTheLinksSecurity) {
    ASSERT_NE(connect(1), nullptr);
    OI_StackLock();
    value2.permissions = LE_GATT_PERM_READ | LE_GATT_PERM_READ_ENCRYPTED;
    value1.permissions = LE_GATT_PERM_WRITE_AUTHENTICATED;
    OI_StackUnlock();
    EXPECT_EQ(ask("0a0600"), "010a060005") << "encryption asked of an unbonded, unencrypted link";
    EXPECT_EQ(ask("0a0300"), "010a030002") << "not readable at all";
    EXPECT_EQ(ask("12030001"), "0112030005");
    EXPECT_EQ(ask("12060001"), "0112060003") << "not writable at all";
    // Handle 4 is readable, yet the peer gets none of it: handle 6 fails and the error names it.
    EXPECT_EQ(ask("0e04000600"), "010e060005") << "every listed handle is checked first";

    // A readable value registered without a read function has nothing to give.
    LE_GATT_ATTRIBUTE extra{}, decl{}, value{};
    OI_StackLock();
    LE_UUID s{}, c{};
    s.size = c.size = 2;
    s.value.uuid32 = 0x1811;
    c.value.uuid32 = 0x2A46;
    // Taken under the same lock hold as the registration, so the difference of one comes from that
    // call.
    const int before = assertions();
    EXPECT_EQ(LE_GATT_DB_AddService(&extra, 1, &s, 2), OI_OK);
    value.permissions = LE_GATT_PERM_READ | LE_GATT_PERM_WRITE;
    EXPECT_EQ(LE_GATT_DB_AddCharacteristic(extra.handle, &decl, LE_GATT_PROP_WRITE, 1, &value, &c, nullptr,
                                           [](LE_GATT_ATTRIBUTE*, OI_UINT8, OI_UINT16, const OI_BYTE*, OI_UINT16,
                                              OI_UINT32, LE_ATT_SERVER_SESSION*,
                                              LE_GATT_WRITE_COMPLETE) -> OI_UINT8 { return 0; }),
              OI_OK);
    EXPECT_EQ(assertions(), before + 1) << "registered without a read function";
    const std::string handle = hex(Bytes{static_cast<OI_BYTE>(value.handle), 0});
    OI_StackUnlock();
    // READ is among the permissions, but without a function behind it the answer is code 02, read
    // not permitted. Writing the same value works, since its write function returns 0.
    EXPECT_EQ(ask("0a" + handle), "010a" + handle + "02");
    EXPECT_EQ(ask("12" + handle + "01"), "13");
}

TEST_F(AttAir, RequestsBeforeTheSessionAreAnsweredOnceTheLinkIsReported) {
    // Our central waits before asking for encryption: the server session comes with LE GAP's
    // report of the link, after that wait.
    autoTick = false;
    OI_StackLock();
    LE_GAP_SetForceConnectionDelay(1000);
    OI_StackUnlock();
    // The link is built step by step instead of with connect(), because the PDUs have to arrive
    // after the peer sees the link and before our side reports it.
    ASSERT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));
    const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
    ASSERT_EQ(locked([&] { return LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 24, 0, 12); }), OI_OK);
    ASSERT_FALSE(waitPeer("leconn ", 10000).empty());
    ASSERT_EQ(peer("att 0a0300 1b0300ab 1d0300cd 0a0600"), (std::vector<std::string>{"status 0 0 0 0"}));
    // One request is held on the server side, and the notification and the indication are held
    // apart from it.
    ASSERT_TRUE(waitOursUntil(
        [] { return LE_ATT_ServerStalledCount() == 1 && LE_ATT_StalledCount() == 2; }, 10000));
    EXPECT_TRUE(heardNow().empty()) << "the updates wait for the link's report";
    // Our clock moves again: the delayed requests run and the link is reported.
    OI_StackLock();
    autoTick = true;
    OI_StackUnlock();
    // One request per link waits; the second was dropped.
    EXPECT_EQ(nextAtPeer(10000), "1e") << "the held indication is confirmed when the link is reported";
    EXPECT_EQ(nextAtPeer(), "0b64");
    // The held updates are delivered in the order in which they arrived.
    EXPECT_EQ(heardNow(), (std::vector<std::string>{"notify 3 ab", "notify 3 cd"}));
    EXPECT_EQ(ask("0a0600"), "0b" + bytesText(0, 22));
}

TEST_F(AttAir, WriteCommandsWaitBehindABusyChannelUpToTheirLimit) {
    ASSERT_NE(connect(1), nullptr);
    OI_StackLock();
    // L2CAP takes writes at once while it has room; after that the channel is busy.
    int sent = 0;
    // The lock stays held from here until the counts are read, so the channel cannot become free
    // between filling it and testing the limit.
    while (!LE_ATT_TxBusy() && sent < 200) {
        // The last byte numbers the commands. It cannot wrap: at most 200 are sent here and 33
        // more below.
        const Bytes pdu{0x52, 0x09, 0x00, static_cast<OI_BYTE>(sent++)};
        EXPECT_EQ(LE_ATT_SendBytes(link, pdu.data(), 4, 0, nullptr), OI_OK);
    }
    std::vector<OI_STATUS> results;
    for (int i = 0; i < 33; ++i) {
        const Bytes pdu{0x52, 0x09, 0x00, static_cast<OI_BYTE>(sent + i)};
        results.push_back(LE_ATT_SendBytes(link, pdu.data(), 4, 0, nullptr));
    }
    const Bytes request{0x0A, 0x01, 0x00};
    const OI_STATUS requestStatus = LE_ATT_SendBytes(link, request.data(), 3, 1, nullptr);
    // Read after the request was queued and still 32, so the request does not count towards the
    // commands' limit.
    const OI_INT32 unconfirmed = LE_ATT_UnconfirmedCount();
    OI_StackUnlock();
    ASSERT_LT(sent, 200) << "the channel never became busy";
    EXPECT_EQ(std::count(results.begin(), results.end(), OI_OK), 32) << "32 wait";
    EXPECT_EQ(results.back(), LE_ATT_WRITE_DATA_DROP_ERROR) << "the 33rd is refused";
    EXPECT_EQ(unconfirmed, 32);
    EXPECT_EQ(requestStatus, OI_OK) << "a request is queued past the commands' limit";
    ASSERT_TRUE(waitOursUntil([] { return heardLine("empty"); }, 10000));
    EXPECT_FALSE(waitPeer("att 0a0100", 10000).empty());
    // The commands taken at once plus the 32 that waited. The refused one never reaches the peer.
    EXPECT_EQ(countPeer("att 5209"), static_cast<size_t>(sent + 32));
    ASSERT_TRUE(waitOursUntil([] { return heardLine("ready none"); }, 10000)) << "the drained queue lets updates go";
}

// The disconnection comes while the daemon still owes the answer to an execute, so the server must
// drop the transaction by itself and tell the daemon to discard the prepared part.
TEST_F(AttAir, ALinkThatGoesDownDuringAnExecuteWriteLetsTheOthersGoOn) {
    ASSERT_NE(connect(1), nullptr);
    EXPECT_EQ(ask("1606000000aabb"), "1706000000aabb");
    ASSERT_EQ(peer("att 1801"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitOursUntil([] { return pending.size() == 1; }));
    ASSERT_EQ(peer("ledisconnect"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitOurs("ledisc ", 10000));
    OI_StackLock();
    EXPECT_EQ(LE_ATT_ServerTransactionCount(), 0);
    EXPECT_TRUE(heardLine("execute 0 0")) << "the daemon drops the link's prepared writes";
    // The daemon's late answer finds nothing, and the timer is gone with the transaction.
    pending[0].execute(pending[0].id, 0, nullptr);
    // One second beyond the 10 s limit, enough for a leftover timer to fire.
    advanceMs(11000);
    OI_StackUnlock();
    // `pending` still holds the old entry, so this looks for the id of the dropped transaction and
    // not for the 0xFFFFFFFF placeholder.
    EXPECT_FALSE(sawNow("timeout " + std::to_string(firstPendingId())));
}

}  // namespace
}  // namespace atttest
