/*
 * Checks that a command sent to the controller has its waiter told the outcome, whether by an
 * answer, a refusal, a time-out, a released link or a flush. Sending adds an entry to the expected
 * event queue; the fixture then injects Command Complete or Command Status, tests match final
 * events directly, and advanceMs moves the clock. The recorders write what they hear as text into
 * one shared list, so tests can compare statuses and order together. Command credits decide when a
 * queued command goes out, and several tests grant more of them first.
 */
#include "stack/hci/hci_expev.h"

#include <cstring>
#include <functional>
#include <map>

#include "stack/hci/hci_api.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/fatal.h"
#include "testing/stack/hci_fixture.h"

namespace {

using hcitest::Bytes;
using hcitest::HciFixture;
using hcitest::TestTransport;

// The recorders are static because the stack takes plain function pointers. They share one list,
// which SetUp empties for each test.
struct Seen {
    static inline std::vector<std::string> calls;
    static void add(const std::string& s) { calls.push_back(s); }
    // Each Tag makes a separate function, so a callback without user data still tells which waiter
    // was called: "1:621" is waiter 1 with status 621.
    template <int Tag>
    static void status(OI_STATUS s) {
        add(std::to_string(Tag) + ":" + std::to_string(s));
    }
    static void failEvent(const OI_HCI_EXPECTED_EVENT* e, OI_STATUS s) {
        char text[64];
        snprintf(text, sizeof text, "event %02X op %04X %u", e->event, e->opcode, s);
        add(text);
    }
    static void timeout(OI_STATUS s, OI_UINT16 opcode, OI_UINT8 sub) {
        char text[64];
        snprintf(text, sizeof text, "timeout %u %04X %u", s, opcode, sub);
        add(text);
    }
    // What key points to depends on the opcode: for 0x200D an LE address with its type in byte 0,
    // otherwise a 16-bit handle. A new opcode with another key needs its own branch.
    static void leStatus(OI_UINT16 opcode, OI_STATUS s, const void* key) {
        char text[64];
        if (opcode == 0x200D) {
            const OI_UINT8* k = (const OI_UINT8*)key;
            snprintf(text, sizeof text, "le %04X %u addr %u:%02X", opcode, s, k[0], k[6]);
        } else {
            snprintf(text, sizeof text, "le %04X %u handle %04X", opcode, s, *(const OI_UINT16*)key);
        }
        add(text);
    }
};

class HciExpectedEvents : public HciFixture {
  protected:
    void SetUp() override {
        HciFixture::SetUp();
        Seen::calls.clear();
        OI_HCI_SetFailCommandEventHandler(Seen::failEvent);
        OI_HCI_SetCommandTimeoutHandler(Seen::timeout);
        // Zeroed first, so every service except the status handler stays null.
        LE_HOST_SERVICES le{};
        le.commandStatusHandler = Seen::leStatus;
        LE_Host_Register(&le);
        // A controller that lists every command.
        for (OI_UINT8 octet = 0; octet < OI_HCI_SUPPORTED_COMMANDS_OCTETS; ++octet) {
            // Marks every bit of every octet, so command support does not decide the outcome of a
            // send.
            for (OI_UINT8 bit = 0; bit < 8; ++bit) OI_HCI_SetSupportedCommandBit(octet, bit, TRUE);
        }
    }
    void TearDown() override {
        // Takes the handlers out before the base fixture is torn down, so nothing is recorded
        // through them during that step.
        LE_Host_Register(nullptr);
        OI_HCI_SetFailCommandEventHandler(nullptr);
        OI_HCI_SetCommandTimeoutHandler(nullptr);
        HciFixture::TearDown();
    }
    void event(const Bytes& ev) {
        const OI_HCI_EVENT_DESC* d = OI_HCI_GetEventDescriptor(ev[0]);
        OI_UINT16 handle = ev.size() >= 5 ? (OI_UINT16)(ev[3] | ev[4] << 8) : 0;
        OI_HCIExpEvQ_MatchEvent(d, handle, nullptr, TRUE);
    }
    // Another name for the shared list, not a copy.
    std::vector<std::string>& calls = Seen::calls;
};

const BD_ADDR kPeer = {{0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03}};

TEST_F(HciExpectedEvents, UnansweredCommandTimesOutOnceAndFreesACredit) {
    // In this mode a send stays unfinished until sendCompleted is called, so the test controls
    // when the next command may follow.
    transport.mode = TestTransport::Async;
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_RESET, Seen::status<1>), OI_OK);
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_SCAN_ENABLE, Seen::status<2>, 3), OI_OK);
    sendCompleted();
    // Reset used the single credit, so the scan command is still queued.
    EXPECT_EQ(OI_HCI_GetCommandCredits(), 0);
    // The two steps surround the 10 second limit: silence at 9.9 s, the report by 11.1 s.
    advanceMs(9900);
    EXPECT_TRUE(calls.empty());
    advanceMs(1200);
    // The general time-out handler hears first, then the command's own waiter, both with status
    // 621.
    EXPECT_EQ(calls, (std::vector<std::string>{"timeout 621 0C03 0", "1:621"}));
    // The lost answer does not stall the queue: the next command went out with one credit.
    EXPECT_EQ(transport.opcodes(), (std::vector<OI_UINT16>{0x0C03, 0x0C1A}));
    commandComplete(0x0C1A, 0);
    // A long further wait shows that neither entry fires again; the three calls are the two for
    // the time-out and the one answer.
    advanceMs(30000);
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls.back(), "2:0");
    EXPECT_TRUE(logged("HCI expected event 14 with opcode  (0x00000C03) timedout, reason is"));
}

TEST_F(HciExpectedEvents, TimeOutsByAwaitedAnswer) {
    struct Case {
        const char* name;
        std::function<void()> send;
        // The earliest moment at which the wait may end. The test looks 200 ms before it and 1100
        // ms after it.
        OI_UINT64 notBeforeMs;
    };
    // The first case captures this by reference, so it must live until the loop has run.
    OI_UINT32 cod = 0x5A020C;
    std::vector<Case> cases = {
        {"Write Class Of Device: a third",
         [&] { OI_HCI_SendCommand(OI_HCI_CMD_WRITE_CLASS_OF_DEVICE, Seen::status<1>, cod); }, 3000},
        {"Command Complete", [] { OI_HCI_SendCommand(OI_HCI_CMD_RESET, Seen::status<1>); }, 10000},
        {"vendor",
         [] {
             // The waiter travels as a generic callback type, and the adaptor casts it back to its
             // true type before calling it. Calling it through the wrong type would be undefined
             // behaviour.
             OI_HCI_VendorCmd((OI_HCI_CMD_CB)Seen::status<1>, 0xFC01, 0, nullptr,
                              [](OI_STATUS s, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS*) {
                                  ((OI_HCI_CB_STATUS)cb)(s);
                              });
         },
         16000},
        {"Command Status",
         [] { OI_HCI_SendEventCommand(OI_HCI_CMD_CREATE_CONNECTION, &kPeer, 0xCC18, 1, 0, 0, 1); }, 10000},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        c.send();
        // For the 3000 ms case this checks silence at 2800 ms and a report by 4100 ms.
        advanceMs(c.notBeforeMs - 200);
        EXPECT_TRUE(calls.empty());
        advanceMs(1300);
        EXPECT_EQ(calls.size(), 2u);  // the time-out handler, then the waiter
        // Gives the following case one credit to send with, whatever this one left behind.
        OI_HCI_SetCommandCredits(1);
    }
}

TEST_F(HciExpectedEvents, EventCommandWaitsForItsFinalEventAfterCommandStatus) {
    ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_REMOTE_NAME_REQUEST, &kPeer, 1, 0, 0), OI_OK);
    commandStatus(0x0419, 0);
    // A successful Command Status does not end the wait. The count stays at 1, but the entry now
    // awaits the final event, with a longer limit of its own.
    ASSERT_EQ(OI_HCIExpEvQ_Count(), 1);
    EXPECT_EQ(OI_HCIExpEvQ_At(0)->event, OI_HCI_EVT_REMOTE_NAME_REQUEST_COMPLETE);
    // The wait for the final event ends between 44 and 46 seconds.
    advanceMs(44000);
    EXPECT_TRUE(calls.empty());
    advanceMs(2000);
    // An event command has no callback of its own, so its failure goes to the fail handler with
    // the awaited event, here 07.
    EXPECT_EQ(calls, (std::vector<std::string>{"timeout 621 0419 0", "event 07 op 0419 621"}));

    // A failed Command Status fails the final event at once.
    ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_REMOTE_NAME_REQUEST, &kPeer, 1, 0, 0), OI_OK);
    commandStatus(0x0419, 0x0C);
    // The entry still awaited Command Status, so event 0F is reported. Controller error 0x0C
    // becomes 712, that is 700 + 12.
    EXPECT_EQ(calls.back(), "event 0F op 0419 712");
    EXPECT_EQ(OI_HCIExpEvQ_Count(), 0);
}

TEST_F(HciExpectedEvents, LeCreateConnectionIsLeftToLeGapAfterItsCommandStatus) {
    OI_UINT8 type = 1;
    ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_LE_CREATE_CONNECTION, 0x60, 0x30, 0, type, &kPeer, 0, 24, 40,
                                      0, 72, 0, 0),
              OI_OK);
    // One type byte, two of opcode, one of length, then 25 parameter bytes.
    EXPECT_EQ(transport.packets.at(0).size(), 4u + 25);
    commandStatus(0x200D, 0);
    // Success leaves no entry behind and so no timer, which is why a further minute passes in
    // silence.
    EXPECT_EQ(OI_HCIExpEvQ_Count(), 0);
    advanceMs(60000);
    EXPECT_TRUE(calls.empty());
    // Its failure goes to LE GAP with the LE address key.
    ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_LE_CREATE_CONNECTION, 0x60, 0x30, 0, type, &kPeer, 0, 24, 40,
                                      0, 72, 0, 0),
              OI_OK);
    commandStatus(0x200D, 0x07);
    // 707 is 700 + 7. The key shows address type 1 and 03, the last byte of kPeer.
    EXPECT_EQ(calls, (std::vector<std::string>{"le 200D 707 addr 1:03"}));

    // LE Read Remote Used Features waits for its LE Meta answer and fails to LE GAP by handle.
    OI_UINT16 handle = 0x0040;
    ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_LE_READ_REMOTE_USED_FEATURES, &handle), OI_OK);
    commandStatus(0x2016, 0);
    ASSERT_EQ(OI_HCIExpEvQ_Count(), 1);
    // Goes past the limit for the final event; unlike the connection request, this command keeps
    // its entry after Command Status.
    advanceMs(46000);
    EXPECT_EQ(calls.back(), "le 2016 621 handle 0040");
}

TEST_F(HciExpectedEvents, CommandStatusForACommandCompleteCommand) {
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_RESET, Seen::status<1>), OI_OK);
    // Reset is answered by Command Complete, so even a successful Command Status cannot stand for
    // its result; the waiter is failed with 769 instead.
    commandStatus(0x0C03, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"1:769"}));
    OI_HCI_VendorCmd(
        (OI_HCI_CMD_CB)Seen::status<2>, 0xFC01, 0, nullptr,
        [](OI_STATUS s, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS*) { ((OI_HCI_CB_STATUS)cb)(s); });
    commandStatus(0xFC01, 0);
    EXPECT_EQ(calls.back(), "2:769");
    // With a handler installed that returns true, a Command Status counts as the vendor command's
    // answer, and the waiter gets 0 where it got 769 before.
    OI_HCI_SetVendorStatusHandler(
        [](OI_STATUS, OI_UINT16 op, OI_UINT8 marker) { return (OI_BOOL)(op == 0xFC01 && marker == 255); });
    OI_HCI_VendorCmd(
        (OI_HCI_CMD_CB)Seen::status<3>, 0xFC01, 0, nullptr,
        [](OI_STATUS s, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS*) { ((OI_HCI_CB_STATUS)cb)(s); });
    commandStatus(0xFC01, 0);
    EXPECT_EQ(calls.back(), "3:0");
    // A failure reaches the handler as well, so the vendor layer can log it, and stays a
    // failure whatever the handler answers.
    static std::vector<OI_STATUS> handled;
    handled.clear();
    OI_HCI_SetVendorStatusHandler([](OI_STATUS s, OI_UINT16, OI_UINT8) {
        handled.push_back(s);
        return (OI_BOOL)TRUE;
    });
    OI_HCI_VendorCmd(
        (OI_HCI_CMD_CB)Seen::status<4>, 0xFC01, 0, nullptr,
        [](OI_STATUS s, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS*) { ((OI_HCI_CB_STATUS)cb)(s); });
    commandStatus(0xFC01, 0x0C);
    EXPECT_EQ(calls.back(), "4:" + std::to_string(OI_HCI_ErrorToStatus(0x0C)));
    // The handler is given the translated status, not the raw controller error, and is called
    // once.
    EXPECT_EQ(handled, (std::vector<OI_STATUS>{OI_HCI_ErrorToStatus(0x0C)}));
    // Removed so that later vendor commands get the default treatment again.
    OI_HCI_SetVendorStatusHandler(nullptr);
}

TEST_F(HciExpectedEvents, CreditOnlyEventsAndOrphans) {
    transport.mode = TestTransport::Async;
    OI_HCI_SendCommand(OI_HCI_CMD_RESET, nullptr);
    OI_HCI_SendCommand(OI_HCI_CMD_RESET, nullptr);
    sendCompleted();
    // Opcode 0 answers no command and only carries credits. It settles nobody but lets the second
    // reset out, so two entries are waiting and two packets were sent.
    commandComplete(0, 0, {}, 3);
    EXPECT_EQ(OI_HCIExpEvQ_Count(), 2);  // nothing consumed
    EXPECT_EQ(transport.packets.size(), 2u);

    static std::vector<Bytes> vendorEvents;
    vendorEvents.clear();
    OI_HCI_SetVendorEventIndication(
        [](const OI_BYTE* e, OI_UINT16 n) { vendorEvents.emplace_back(e, e + n); });
    // No command with this vendor opcode is waiting, so the event goes up to the vendor indication
    // instead of being handled as an orphan.
    commandComplete(0xFC77, 0, {1});
    ASSERT_EQ(vendorEvents.size(), 1u);
    // The whole event is passed on with its header: code 0x0E, length 5, one credit, the opcode
    // low byte first, status 0 and the one extra byte.
    EXPECT_EQ(vendorEvents[0], (Bytes{0x0E, 5, 1, 0x77, 0xFC, 0, 1}));
    // An orphan Command Status is only logged, whereas an orphan Command Complete ends the
    // process, as a later test shows.
    commandStatus(0x0C1A, 0);
    EXPECT_TRUE(logged("Command Status, orphan event, opcode: 00000C1A"));
    OI_HCI_SetVendorEventIndication(nullptr);
}

TEST_F(HciExpectedEvents, FinalEventsMatchByTheirKeys) {
    OI_UINT16 h1 = 0x0001, h2 = 0x0002;
    ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_DISCONNECT, &h1, 0x13), OI_OK);
    commandStatus(0x0406, 0);
    ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_DISCONNECT, &h2, 0x13), OI_OK);
    commandStatus(0x0406, 0);
    ASSERT_EQ(OI_HCIExpEvQ_Count(), 2);
    const OI_HCI_EVENT_DESC* disc = OI_HCI_GetEventDescriptor(OI_HCI_EVT_DISCONNECTION_COMPLETE);
    // Both entries await the same event, and the handle picks the newer one although the other is
    // ahead of it.
    EXPECT_EQ(OI_HCIExpEvQ_MatchEvent(disc, 0x0002, nullptr, TRUE), OI_OK);
    ASSERT_EQ(OI_HCIExpEvQ_Count(), 1);
    EXPECT_EQ(OI_HCIExpEvQ_KeyHandle(OI_HCIExpEvQ_At(0)), 0x0001);
    // The match above removed its entry, so the same event finds nothing the second time.
    EXPECT_EQ(OI_HCIExpEvQ_MatchEvent(disc, 0x0002, nullptr, TRUE), OI_STATUS_NOT_FOUND);

    ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_REMOTE_NAME_REQUEST, &kPeer, 1, 0, 0), OI_OK);
    commandStatus(0x0419, 0);
    const OI_HCI_EVENT_DESC* name = OI_HCI_GetEventDescriptor(OI_HCI_EVT_REMOTE_NAME_REQUEST_COMPLETE);
    BD_ADDR other = {{9, 9, 9, 9, 9, 9}};
    // The event is the awaited one but the address differs, so the entry stays and the miss is
    // logged with event number 7.
    EXPECT_EQ(OI_HCIExpEvQ_MatchEvent(name, 0, &other, TRUE), OI_STATUS_NOT_FOUND);
    EXPECT_TRUE(logged("619 (7)"));
    EXPECT_EQ(OI_HCIExpEvQ_MatchEvent(name, 0, &kPeer, TRUE), OI_OK);
    // Never-awaited events match nothing.
    EXPECT_EQ(OI_HCIExpEvQ_MatchEvent(OI_HCI_GetEventDescriptor(0x04), 0, &kPeer, TRUE), OI_STATUS_NOT_FOUND);

    // LE Start Encryption completes with either of its two events.
    OI_UINT16 le = 0x0040;
    const OI_BYTE rand[8] = {}, ltk[16] = {};
    // Each pass sends the command afresh and settles it with the other event; a key refresh is
    // what a link already encrypted reports.
    for (OI_UINT8 code : {OI_HCI_EVT_ENCRYPTION_CHANGE, OI_HCI_EVT_ENCRYPTION_KEY_REFRESH_COMPLETE}) {
        ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_LE_START_ENCRYPTION, &le, rand, 0, ltk), OI_OK);
        commandStatus(0x2019, 0);
        EXPECT_EQ(OI_HCIExpEvQ_MatchEvent(OI_HCI_GetEventDescriptor(code), 0x0040, nullptr, TRUE), OI_OK);
        EXPECT_EQ(OI_HCIExpEvQ_Count(), 1);  // the first Disconnect still waits
    }
}

TEST_F(HciExpectedEvents, ReleasedLinkFailsItsWaitersExceptThoseItsConnectionEventsSettle) {
    BD_ADDR a = kPeer;
    // The record has the same address as the commands below, which ties their entries to this
    // link.
    OI_HCI_CONNECTION* link = OI_HCI_AllocAclConnection(&a, OI_HCI_CREATING_CONN);
    ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_CREATE_CONNECTION, &kPeer, 0xCC18, 1, 0, 0, 1), OI_OK);
    commandStatus(0x0405, 0);  // now waits for Connection Complete
    ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_REMOTE_NAME_REQUEST, &kPeer, 1, 0, 0),
              OI_OK);  // waits for its CS
    // The handle is set by hand so that the next command can be keyed by it; the other two are
    // keyed by address.
    link->lmHandle = 0x0007;
    ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_AUTHENTICATION_REQUESTED, &link->lmHandle),
              OI_OK);  // Authentication Requested
    commandStatus(0x0419, 0);
    commandStatus(0x0411, 0);
    // One entry each for Connection Complete, the remote name and the authentication.
    ASSERT_EQ(OI_HCIExpEvQ_Count(), 3);
    // Release has to find entries by handle as well as by address, or some would live on until
    // their timers ran out.
    OI_HCI_ReleaseConnection(link);
    EXPECT_EQ(OI_HCIExpEvQ_Count(), 0);
    // Waiters are failed newest first with status 634. The entry for Connection Complete goes
    // without a report, since the connection events settle that one.
    EXPECT_EQ(calls, (std::vector<std::string>{"event 06 op 0411 634", "event 07 op 0419 634"}));
    advanceMs(60000);
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(HciExpectedEvents, ResetFailsEveryWaiterOnce) {
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_RESET, Seen::status<1>), OI_OK);
    // Opcode 0 answers nothing, so the reset keeps waiting, and the credits let all three commands
    // be outstanding together.
    commandStatus(0, 0, 4);  // credits only
    ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_REMOTE_NAME_REQUEST, &kPeer, 1, 0, 0), OI_OK);
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_SCAN_ENABLE, Seen::status<2>, 3), OI_OK);
    ASSERT_EQ(OI_HCIExpEvQ_Count(), 3);
    OI_HCIExpEvQ_FlushAll();
    // The flush runs from newest to oldest with status 129. The name request had no Command Status
    // yet, so it fails as event 0F.
    EXPECT_EQ(calls, (std::vector<std::string>{"2:129", "event 0F op 0419 129", "1:129"}));
    EXPECT_EQ(OI_HCIExpEvQ_Count(), 0);
    advanceMs(60000);
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(HciExpectedEvents, OrphanCommandCompleteRestartsTheDaemon) {
    static std::vector<int> ends;
    ends.clear();
    // Replaces the real termination, which would end the test program, with a record of the call.
    OI_Fatal_SetTerminator([](OI_TERMINATE_KIND kind, int status) { ends.push_back(kind * 100 + status); });
    commandComplete(0x0C03, 0);
    EXPECT_TRUE(logged("Command Complete, orphan event, opcode: 00000C03"));
    ASSERT_EQ(ends.size(), 1u);
}

TEST_F(HciExpectedEvents, FullQueueRestartsRatherThanLosingTheCommand) {
    static int ends;
    ends = 0;
    OI_Fatal_SetTerminator([](OI_TERMINATE_KIND, int) { ++ends; });
    // Plenty of credits, so the queue's own size is the limit that is reached.
    commandStatus(0, 0, 100);
    // Sixteen entries fit. The seventeenth send still returns OI_OK, but its answer could not be
    // tracked, so the terminator is called once.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_RESET, nullptr), OI_OK);
    EXPECT_EQ(ends, 0);
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_RESET, nullptr), OI_OK);
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(logged("Unable to add opcode 0x00000C03 to expected event queue with status"));
}

TEST_F(HciExpectedEvents, InquiryWaitsFiveTimesItsLengthAndCancelEndsTheWait) {
    ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_INQUIRY, 0x9E8B33, 8, 0), OI_OK);  // 8 + 3 + 1 = 11
    commandStatus(0x0401, 0);
    ASSERT_EQ(OI_HCIExpEvQ_Count(), 1);
    EXPECT_EQ(OI_HCIExpEvQ_At(0)->event, OI_HCI_EVT_INQUIRY_COMPLETE);
    // The wait is 5 x 11 = 55 seconds: still quiet at 54, over by 56.
    advanceMs(54000);
    EXPECT_TRUE(calls.empty());
    advanceMs(2000);
    EXPECT_EQ(calls, (std::vector<std::string>{"timeout 621 0401 0", "event 01 op 0401 621"}));

    // Inquiry Cancel's Command Complete also ends the inquiry's wait, or its Command Status wait.
    calls.clear();
    // The first pass cancels an inquiry that already awaits Inquiry Complete, the second one that
    // still awaits its Command Status.
    for (bool answered : {true, false}) {
        ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_INQUIRY, 0x9E8B33, 8, 0), OI_OK);
        if (answered) commandStatus(0x0401, 0);
        ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_INQUIRY_CANCEL, Seen::status<1>), OI_OK);
        // In the second pass the inquiry holds the only credit, so this credit is what lets the
        // cancel command out.
        commandStatus(0, 0, 1);
        commandComplete(0x0402, 0);
        EXPECT_EQ(OI_HCIExpEvQ_Count(), 0);
        EXPECT_TRUE(logged(answered ? "Inquiry cancel found inquiry complete, removing from queue"
                                    : "Inquiry cancel found inquiry cmd status, removing from queue"));
    }
    advanceMs(60000);
    // Only the two cancel commands report. The inquiries end without a failure call and leave no
    // timer to fire later.
    EXPECT_EQ(calls, (std::vector<std::string>{"1:0", "1:0"}));
}

TEST_F(HciExpectedEvents, NewScoLinkIsMatchedByItsAclAddress) {
    BD_ADDR a = kPeer;
    OI_HCI_CONNECTION* acl = OI_HCI_AllocAclConnection(&a, OI_HCI_CONNECTED);
    acl->lmHandle = 0x000B;
    ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_SETUP_SYNC_CONNECTION, &acl->lmHandle, 8000, 8000, 10, 0x60,
                                      1, 0x3F),
              OI_OK);
    ASSERT_EQ(OI_HCIExpEvQ_Count(), 1);
    // The command names the ACL handle, but the key kept is the peer's address, because the new
    // link will have a handle not yet known.
    EXPECT_EQ(memcmp(OI_HCIExpEvQ_At(0)->key, kPeer.addr, 6), 0);
    commandStatus(0x0428, 0);
    BD_ADDR peer = kPeer;
    // Handle 0 is passed and the match still succeeds, so the address alone decides.
    EXPECT_EQ(OI_HCIExpEvQ_MatchEvent(OI_HCI_GetEventDescriptor(OI_HCI_EVT_SYNC_CONNECTION_COMPLETE), 0,
                                      &peer, TRUE),
              OI_OK);
    // Changing the existing link is matched by its handle.
    OI_UINT16 sco = 0x0101;
    ASSERT_EQ(
        OI_HCI_SendEventCommand(OI_HCI_CMD_SETUP_SYNC_CONNECTION_CHANGE, &sco, 8000, 8000, 10, 0x60, 1, 0x3F),
        OI_OK);
    // The same opcode 0x0428 serves both commands; what differs is the event awaited next and the
    // kind of key.
    commandStatus(0x0428, 0);
    EXPECT_EQ(OI_HCIExpEvQ_MatchEvent(OI_HCI_GetEventDescriptor(OI_HCI_EVT_SYNC_CONNECTION_CHANGED), 0x0101,
                                      nullptr, TRUE),
              OI_OK);
    EXPECT_EQ(OI_HCIExpEvQ_Count(), 0);
}

// Many requests, answered, refused, timed out, released and reset in one run: each waiter
// hears exactly once.
TEST_F(HciExpectedEvents, EveryRequestIsAnsweredExactlyOnce) {
    // Counts calls per waiter. A waiter that is not called leaves no entry and one called twice
    // shows 2, so the final comparison catches both.
    static std::map<int, int> answers;
    answers.clear();
    transport.mode = TestTransport::Async;
    struct Tagged {
        static void a(OI_STATUS) { ++answers[0]; }
        static void b(OI_STATUS) { ++answers[1]; }
        static void c(OI_STATUS) { ++answers[2]; }
        static void d(OI_STATUS) { ++answers[3]; }
    };
    // With one credit the commands go out one at a time, each released by the end of the one
    // before it.
    OI_HCI_SendCommand(OI_HCI_CMD_RESET, Tagged::a);                   // answered
    OI_HCI_SendCommand(OI_HCI_CMD_WRITE_PAGE_TIMEOUT, Tagged::b, 10);  // times out
    OI_HCI_SendCommand(OI_HCI_CMD_WRITE_SCAN_ENABLE, Tagged::c, 3);    // refused by the controller
    OI_HCI_SendCommand(OI_HCI_CMD_WRITE_SCAN_ENABLE, Tagged::d, 2);    // flushed by the reset
    sendCompleted();
    commandComplete(0x0C03, 0);
    sendCompleted();
    advanceMs(11000);  // 0x0C18 times out, credit restored, 0x0C1A goes out
    sendCompleted();
    // A non-zero status is still an answer: it ends the wait and frees the credit for the last
    // command.
    commandComplete(0x0C1A, 0x12);
    // Commands not yet sent and commands awaiting an answer sit in separate queues, so a reset has
    // to empty both. The last waiter must hear from just one of them.
    HciCmdQueue_Flush();
    OI_HCIExpEvQ_FlushAll();
    // Any timer left behind by a settled entry would fire here and push a count to 2.
    advanceMs(60000);
    EXPECT_EQ(answers, (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
}

}  // namespace
