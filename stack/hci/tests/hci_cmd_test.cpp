/*
 * Exercises the path of an HCI command from its table row to its completion: argument formatting,
 * the gates on state and supported commands, the queue, the transport and the unpacking of return
 * parameters. The fixture's transport can finish a send at once, leave it in progress or refuse
 * it, and the tests play the controller by calling commandComplete and commandStatus. A queued
 * command leaves only when the transport is ready and a credit is available, so the order of
 * sendCompleted and these answers decides what is sent and when. Completions collect in a shared
 * list, which is cleared before each test.
 */
#include "stack/hci/hci_cmd.h"

#include <cstring>

#include "stack/hci/hci_api.h"
#include "stack/runtime/config.h"
#include "stack/runtime/osport.h"
#include "testing/stack/hci_fixture.h"

namespace {

using hcitest::Bytes;
using hcitest::HciFixture;
using hcitest::TestTransport;

// Every completion any test sees: (opcode tag, status) in arrival order.
struct Completions {
    static inline std::vector<std::pair<int, OI_STATUS>> seen;
    // The callback type is a plain function pointer and cannot carry data, so the tag is a
    // template argument: each number makes a separate function that records itself.
    template <int Tag>
    static void status(OI_STATUS s) {
        seen.push_back({Tag, s});
    }
};

class HciCommands : public HciFixture {
  protected:
    void SetUp() override {
        HciFixture::SetUp();
        Completions::seen.clear();
    }
    // Compared before and after a refused command, this shows that the refusal left no memory
    // allocated.
    size_t allocations() {
        OI_MEMMGR_STATS stats;
        OI_MEMMGR_GetStats(&stats);
        return stats.allocations;
    }
};

const BD_ADDR kPeer = {{0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03}};

TEST_F(HciCommands, FormatRowsLayTheirArgumentsOnTheWire) {
    // Create Connection: address reversed, packet types, page scan mode, reserved, clock
    // offset, role switch.
    ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_CREATE_CONNECTION, &kPeer, 0xCC18, 1, 0, 0x1234, 1), OI_OK);
    // Sniff Mode through the connection record's handle field.
    OI_UINT16 handle = 0x0042;
    // The handle is passed by address, the way a connection record's field would be.
    ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_SNIFF_MODE, &handle, 800, 400, 4, 1), OI_OK);
    // The first command used the only credit, so Sniff Mode stays queued until the status for
    // 0x0405 brings another.
    ASSERT_EQ(transport.packets.size(), 1u);  // one credit
    commandStatus(0x0405, 0);
    ASSERT_EQ(transport.packets.size(), 2u);
    EXPECT_EQ(transport.packets[0], (Bytes{0x01, 0x05, 0x04, 13, 0x03, 0x02, 0x01, 0xDC, 0x1B, 0x00, 0x18,
                                           0xCC, 1, 0, 0x34, 0x12, 1}));
    // Five two-byte values make the length 10, each low byte first: 800 is 0x0320 and goes out as
    // 20 03, 400 is 0x0190 and goes out as 90 01.
    EXPECT_EQ(transport.packets[1],
              (Bytes{0x01, 0x03, 0x08, 10, 0x42, 0x00, 0x20, 0x03, 0x90, 0x01, 0x04, 0x00, 0x01, 0x00}));
}

TEST_F(HciCommands, NamesArePaddedAndInquiryLengthSetsItsTimeOut) {
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_LOCAL_NAME, nullptr, "watch"), OI_OK);
    ASSERT_EQ(transport.packets.size(), 1u);
    const Bytes& p = transport.packets[0];
    ASSERT_EQ(p.size(), 4u + 248);
    EXPECT_EQ(std::string((const char*)&p[4]), "watch");
    // The text fills bytes 4 to 8 of the packet; the other 243 bytes of the 248-byte field have to
    // be zero.
    EXPECT_EQ(std::count(p.begin() + 9, p.end(), 0), 248 - 5);

    struct {
        OI_UINT32 length;
        OI_UINT8 timeout;
    } cases[] = {{8, 8 + 2 + 1}, {1, 1 + 1 + 1}, {0x30, 0x30 + 12 + 1}, {255, 255}};
    // The time-out is the length plus a quarter of it, with at least one for the quarter, plus
    // one: 8 gives 11, 1 gives 3 and 48 gives 61. For 255 the sum would pass the range of a byte,
    // and the result stays at 255.
    for (auto& c : cases) {
        // On the first pass this answers the name write above; on later passes no such command is
        // outstanding.
        commandComplete(0x0C13, 0);
        ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_INQUIRY, 0x9E8B33, c.length, 0), OI_OK);
        EXPECT_EQ(OI_HCI_InquiryTimeoutValue(), c.timeout) << c.length;
        commandStatus(0x0401, 0x0C);  // refused: nothing stays waiting
    }
}

TEST_F(HciCommands, FullQueueRefusesAndFreesTheSeventeenth) {
    transport.mode = TestTransport::Async;
    // The asynchronous transport holds on to this one, so the sixteen that follow stay in the
    // queue and fill it.
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_RESET, nullptr), OI_OK);  // inside the transport
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_SCAN_ENABLE, nullptr, 3), OI_OK) << i;
    EXPECT_EQ(HciCmdQueue_Count(), 16u);
    size_t before = allocations();
    // The refusal is returned to the caller directly; the unchanged allocation count shows that
    // the command's memory was released.
    EXPECT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_SCAN_ENABLE, nullptr, 3), OI_HCI_CMD_QUEUE_FULL);
    EXPECT_EQ(allocations(), before);
    EXPECT_EQ(HciCmdQueue_HighWaterMark(), 16u);
}

// Sending needs both a free transport and a credit. Three commands are issued against one credit,
// and each condition is then supplied without the other to show that neither is enough alone.
TEST_F(HciCommands, CommandsWaitForCreditsAndTheTransport) {
    transport.mode = TestTransport::Async;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_PAGE_TIMEOUT, Completions::status<1>, 0x2000 + i),
                  OI_OK);
    }
    EXPECT_EQ(transport.packets.size(), 1u);
    EXPECT_EQ(OI_HCI_GetCommandCredits(), 0);
    EXPECT_FALSE(HciCmdQueue_TransportIsReady());
    sendCompleted();  // ready, but no credit
    EXPECT_EQ(transport.packets.size(), 1u);
    // The last argument is the number of credits the controller grants; zero completes the command
    // but keeps the next one waiting.
    commandComplete(0x0C18, 0, {}, 0);  // answered, and still no credit
    EXPECT_EQ(transport.packets.size(), 1u);
    // Opcode zero answers no command. The transport is already free, so one command leaves at once
    // and uses one of the two credits.
    commandComplete(0x0000, 0, {}, 2);  // credits only
    EXPECT_EQ(transport.packets.size(), 2u);
    EXPECT_EQ(OI_HCI_GetCommandCredits(), 1);
    // The second credit was held back only by the busy transport, so the third command leaves now.
    sendCompleted();
    EXPECT_EQ(transport.packets.size(), 3u);
    commandComplete(0x0C18, 0);
    commandComplete(0x0C18, 0);
    EXPECT_EQ(Completions::seen.size(), 3u);
    EXPECT_EQ(OI_HCIExpEvQ_Count(), 0);
}

TEST_F(HciCommands, StateGateBeforeTheLayerIsReady) {
    // Marks LE Set Default PHY as supported, so that its acceptance below depends on the state
    // gate alone.
    OI_HCI_SetSupportedCommandBit(35, 5, TRUE);
    setState(OI_HCI_STATE_INITIALISING);
    EXPECT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_SCAN_ENABLE, nullptr, 3), OI_HCI_DEVICE_NOT_INITIALIZED);
    // Accepted while initialising, although Write Scan Enable was refused in the same state.
    EXPECT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_DEFAULT_PHY, nullptr, 0, 2, 2), OI_OK);
    EXPECT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_CREATE_CONNECTION, &kPeer, 0xCC18, 1, 0, 0, 1),
              OI_HCI_DEVICE_NOT_INITIALIZED);
    // Commands issued by the initialisation chain pass the gate. The flag has no such effect for
    // commands sent through OI_HCI_SendEventCommand.
    OI_HCI_SetChainCommand(TRUE);
    EXPECT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_SCAN_ENABLE, nullptr, 3), OI_OK);
    EXPECT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_CREATE_CONNECTION, &kPeer, 0xCC18, 1, 0, 0, 1),
              OI_HCI_DEVICE_NOT_INITIALIZED);
    OI_HCI_SetChainCommand(FALSE);

    // With the module flag cleared, the error changes to NOT_INITIALIZED, and Reset is refused
    // too.
    OI_InitFlags_Set(OI_MODULE_HCI, FALSE);
    EXPECT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_RESET, nullptr), OI_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_CREATE_CONNECTION, &kPeer, 0, 0, 0, 0, 0),
              OI_STATUS_NOT_INITIALIZED);
}

TEST_F(HciCommands, SupportedCommandBitsAndUnknownRows) {
    EXPECT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_READ_LOCAL_SUPPORTED_COMMANDS, nullptr),
              OI_HCI_UNSUPPORTED_COMMAND);
    // The supported bit is the only thing that changes between the refusal above and the success
    // below.
    OI_HCI_SetSupportedCommandBit(14, 4, TRUE);
    EXPECT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_READ_LOCAL_SUPPORTED_COMMANDS, nullptr), OI_OK);
    // Row numbers start at zero, so the number of commands is the first index past the table.
    EXPECT_EQ(OI_HCI_SendCommand(OI_HCI_NUM_COMMANDS, nullptr), OI_HCI_UNKNOWN_CMD_ID);
    EXPECT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_HOST_CHANNEL_CLASSIFICATION, nullptr, 0),
              OI_HCI_UNSUPPORTED_COMMAND);
    // Once the command counts as supported, the refusal moves on to the formatting step; 109 in
    // the log is the character code of the letter m.
    OI_HCI_SetSupportedCommandBit(27, 3, TRUE);
    // Its format letter has no wire encoding.
    EXPECT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_HOST_CHANNEL_CLASSIFICATION, nullptr, 0),
              OI_HCI_CMD_TABLE_ERROR);
    EXPECT_TRUE(logged("unknown cmd parm type 109"));
}

TEST_F(HciCommands, ReadLocalSupportedCommandsReplacesTheBitmapOnlyWhenWhole) {
    OI_HCI_SetSupportedCommandBit(14, 4, TRUE);
    static Bytes got;
    static OI_STATUS gotStatus;
    auto cb = [](OI_STATUS s, const OI_BYTE* b) {
        gotStatus = s;
        got = b ? Bytes(b, b + 64) : Bytes();
    };
    // A copy is needed, since the function returns a pointer to the live bitmap.
    Bytes before(OI_HCI_SupportedCommands(), OI_HCI_SupportedCommands() + 36);
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_READ_LOCAL_SUPPORTED_COMMANDS, (OI_HCI_CB_BYTES)cb), OI_OK);
    // One byte short of the 64 expected: the callback gets an underrun and a null pointer, and no
    // part of the reply reaches the bitmap.
    commandComplete(0x1002, 0, Bytes(63, 0xFF));
    EXPECT_EQ(gotStatus, OI_HCI_EVENT_UNDERRUN);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(Bytes(OI_HCI_SupportedCommands(), OI_HCI_SupportedCommands() + 36), before);

    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_READ_LOCAL_SUPPORTED_COMMANDS, cb), OI_OK);
    commandComplete(0x1002, 0, Bytes(64, 0x01));
    EXPECT_EQ(gotStatus, OI_OK);
    EXPECT_EQ(got, Bytes(64, 0x01));
    EXPECT_EQ(OI_HCI_SupportedCommands()[0], 0x01);
    // The reply supplies 0x01 for this octet, and bit 4 adds 0x10, which makes 0x11.
    EXPECT_EQ(OI_HCI_SupportedCommands()[14], 0x11);  // bit 4 kept set
}

TEST_F(HciCommands, VendorCommands) {
    // Vendor opcodes belong to group 0x3F and so start at 0xFC00; 0x0C01 lies outside and is
    // refused before anything is queued or sent.
    EXPECT_EQ(OI_HCI_VendorCmd(nullptr, 0x0C01, 0, nullptr, nullptr), OI_HCI_INVALID_OPCODE_ERROR);
    EXPECT_EQ(HciCmdQueue_Count() + transport.packets.size(), 0u);
    static Bytes parsed;
    // The parser receives the status apart from the raw return data, and that data may be null.
    // The status is stored first, so the reply AB is seen as 0, AB.
    auto parser = [](OI_STATUS s, OI_HCI_CMD_CB, const OI_HCI_RETURN_PARAMS* p) {
        parsed = Bytes{(OI_BYTE)s};
        if (p->data) parsed.insert(parsed.end(), p->data, p->data + p->size);
    };
    const OI_BYTE data[] = {0x4D, 0x01};
    ASSERT_EQ(OI_HCI_VendorCmd(nullptr, 0xFD4D, sizeof data, data, parser), OI_OK);
    EXPECT_EQ(transport.packets.at(0), (Bytes{0x01, 0x4D, 0xFD, 2, 0x4D, 0x01}));
    EXPECT_EQ(OI_HCIExpEvQ_At(0)->vendorSubOpcode, 0x4D);
    commandComplete(0xFD4D, 0, {0xAB});
    EXPECT_EQ(parsed, (Bytes{0, 0xAB}));
    // The vendor row is listed by any bit of octet 0.
    for (OI_UINT8 bit = 0; bit < 8; ++bit) OI_HCI_SetSupportedCommandBit(0, bit, FALSE);
    EXPECT_EQ(OI_HCI_VendorCmd(nullptr, 0xFC00, 0, nullptr, nullptr), OI_HCI_UNSUPPORTED_COMMAND);
    OI_HCI_SetSupportedCommandBit(0, 5, TRUE);
    // Without a parser the completion reaches nobody.
    ASSERT_EQ(OI_HCI_VendorCmd(nullptr, 0xFC00, 0, nullptr, nullptr), OI_OK);
    commandComplete(0xFC00, 0);
    EXPECT_EQ(OI_HCIExpEvQ_Count(), 0);
}

// Layouts built by hand have to fit their command's parameter limit, and at most 255 bytes, the
// most the one-byte length can express. The refusals must come before any memory is kept or a
// packet sent.
TEST_F(HciCommands, OverlongCustomLayoutsAreRefused) {
    OI_BYTE bytes[300] = {};
    OI_UINT32 laps[100] = {};
    OI_UINT16 freqs[100] = {};
    // Both bits are set so that the refusals below come from the sizes and not from missing
    // support.
    OI_HCI_SetSupportedCommandBit(29, 6, TRUE);
    OI_HCI_SetSupportedCommandBit(30, 2, TRUE);
    size_t before = allocations();
    EXPECT_EQ(OI_HCI_SetEventFilter(nullptr, 1, 1, 8, bytes), OI_STATUS_INVALID_PARAMETERS);  // 10 > 9
    // One count byte and 85 LAPs of three bytes make 256, one more than the length byte can hold;
    // 84 make 253 and fit.
    EXPECT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_CURRENT_IAC_LAP, nullptr, 85, laps),
              OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(OI_HCI_SetMwsChannelParameters(nullptr, 11, bytes), OI_STATUS_INVALID_PARAMETERS);
    // A count byte and 64 pairs of two-byte frequencies make 1 + 64 * 4 = 257 bytes.
    EXPECT_EQ(OI_HCI_SetMwsScanFrequencyTable(nullptr, 0xFF, 64, freqs, freqs), OI_STATUS_INVALID_PARAMETERS);
    // Four bytes would fit, but there is no data to copy them from.
    EXPECT_EQ(OI_HCI_SetEventFilter(nullptr, 1, 1, 4, nullptr), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(allocations(), before);
    EXPECT_TRUE(transport.packets.empty());

    // At their limits they go out.
    ASSERT_EQ(OI_HCI_SetEventFilter(nullptr, 1, 1, 7, bytes), OI_OK);
    EXPECT_EQ(transport.packets.back().size(), 4u + 9);
    commandComplete(0x0C05, 0);
    laps[0] = 0x9E8B33;
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_CURRENT_IAC_LAP, nullptr, 84, laps), OI_OK);
    EXPECT_EQ(transport.packets.back().size(), 4u + 253);
    EXPECT_EQ(Bytes(transport.packets.back().begin() + 3, transport.packets.back().begin() + 8),
              (Bytes{253, 84, 0x33, 0x8B, 0x9E}));
    commandComplete(0x0C3A, 0);
    freqs[0] = 0x1234;
    // Two pairs need 1 + 2 * 4 = 9 bytes. The start and end frequencies come from separate arrays,
    // here overlapping, with 0x1234 as the first start.
    ASSERT_EQ(OI_HCI_SetMwsScanFrequencyTable(nullptr, 9, 2, freqs, freqs + 1), OI_OK);
    EXPECT_EQ(transport.packets.back(), (Bytes{0x01, 0x72, 0x0C, 9, 2, 0x34, 0x12, 0, 0, 0, 0, 0, 0}));
}

TEST_F(HciCommands, OtherCustomLayouts) {
    const OI_BYTE key[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                             0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_STORED_LINK_KEY, nullptr, &kPeer, key), OI_OK);
    // The length 23 is a key count of one, the reversed six-byte address and the sixteen key
    // bytes.
    Bytes expect = {0x01, 0x11, 0x0C, 23, 1, 0x03, 0x02, 0x01, 0xDC, 0x1B, 0x00};
    expect.insert(expect.end(), key, key + 16);
    EXPECT_EQ(transport.packets.at(0), expect);
    commandComplete(0x0C11, 0, {1});

    // Host Number Of Completed Packets waits for a credit like any command but takes none and
    // expects no answer.
    transport.mode = TestTransport::Async;
    // Takes the credit and occupies the transport, so that the next command has to queue.
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_RESET, nullptr), OI_OK);
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_HOST_NUM_COMPLETED_PACKETS, nullptr, 0x0042, 3), OI_OK);
    EXPECT_EQ(HciCmdQueue_Count(), 1u);
    sendCompleted();
    commandComplete(0x0C03, 0);
    EXPECT_EQ(transport.packets.back(), (Bytes{0x01, 0x35, 0x0C, 5, 1, 0x42, 0x00, 3, 0}));
    // The credit that came with the Reset's answer is still there after the packet has gone out.
    EXPECT_EQ(OI_HCI_GetCommandCredits(), 1);
    EXPECT_EQ(OI_HCIExpEvQ_Count(), 0);
}

TEST_F(HciCommands, SynchronousTransportSendsTheRestThroughTheDispatcher) {
    transport.mode = TestTransport::Async;
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_RESET, nullptr), OI_OK);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_SCAN_ENABLE, nullptr, i), OI_OK);
    OI_HCI_SetCommandCredits(5);
    transport.mode = TestTransport::SyncComplete;
    // Of the three queued commands one is sent here, although the transport finishes at once and
    // five credits are available. The other two go out when the dispatcher runs, leaving 5 - 3 = 2
    // credits.
    HciCmdQueue_TransportReady();
    EXPECT_EQ(transport.packets.size(), 2u);  // one now, not all of them recursively
    EXPECT_TRUE(HciCmdQueue_TransportIsReady());
    runDispatcher();
    EXPECT_EQ(transport.packets.size(), 4u);
    EXPECT_EQ(OI_HCI_GetCommandCredits(), 2);
}

TEST_F(HciCommands, ResetFailsEveryQueuedCommandOnceAndTheNextGoesOutAtOnce) {
    transport.mode = TestTransport::Async;
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_RESET, Completions::status<1>), OI_OK);
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_SCAN_ENABLE, Completions::status<2>, 3), OI_OK);
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_PAGE_TIMEOUT, Completions::status<3>, 0x2000), OI_OK);
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_HOST_NUM_COMPLETED_PACKETS, Completions::status<4>, 1, 1), OI_OK);
    // The flush order shows in the result: queued commands 2 and 3 fail first, then command 1,
    // which had been sent and was awaiting its answer. Command 4 is absent from the list, since it
    // is of the kind that expects no answer.
    HciCmdQueue_Flush();
    OI_HCIExpEvQ_FlushAll();
    std::vector<std::pair<int, OI_STATUS>> expect = {
        {2, OI_STATUS_RESET_IN_PROGRESS}, {3, OI_STATUS_RESET_IN_PROGRESS}, {1, OI_STATUS_RESET_IN_PROGRESS}};
    EXPECT_EQ(Completions::seen, expect);
    EXPECT_EQ(OI_HCI_GetCommandCredits(), 1);
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_RESET, nullptr), OI_OK);
    // The earlier send was never reported complete, yet this Reset leaves at once: the flush has
    // made the transport ready again and restored one credit.
    EXPECT_EQ(transport.packets.size(), 2u);
    // Lets the time-outs of the flushed commands pass, to show that none of them completes a
    // second time.
    advanceMs(60000);
    EXPECT_EQ(Completions::seen.size(), 3u);
}

TEST_F(HciCommands, TransportRefusalFailsTheCommandOnce) {
    transport.mode = TestTransport::Fail;
    // The call itself succeeds because the command was accepted; the transport's refusal reaches
    // the caller through the callback.
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_RESET, Completions::status<1>), OI_OK);
    EXPECT_EQ(Completions::seen, (std::vector<std::pair<int, OI_STATUS>>{{1, OI_HCITRANS_IO_ERROR}}));
    EXPECT_EQ(OI_HCIExpEvQ_Count(), 0);
    // The unsent command gives its credit back, otherwise the next one would wait without end.
    EXPECT_EQ(OI_HCI_GetCommandCredits(), 1);
    EXPECT_TRUE(logged("OI_HCIIfc_SendHciCommand failed"));

    transport.mode = TestTransport::SyncComplete;
    // With the handler installed and the flag TRUE, commands from the stack fail with a
    // passthrough error and do not reach the transport.
    OI_HCI_SetPassthroughHandler([](OI_UINT8, OI_UINT16, OI_UINT16, const OI_BYTE*) {}, TRUE);
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_RESET, Completions::status<2>), OI_OK);
    EXPECT_EQ(Completions::seen.back(), (std::pair<int, OI_STATUS>{2, OI_HCI_PASSTHROUGH_ERROR}));
    EXPECT_TRUE(transport.packets.empty());
    // Moves time on to show that no expected-event time-out reports the failed commands again.
    advanceMs(20000);
    EXPECT_EQ(Completions::seen.size(), 2u);
}

TEST_F(HciCommands, CachedCommandsPassTheParameterCache) {
    static std::vector<Bytes> cached;
    cached.clear();
    // The cache sees the whole packet, type byte included. A length of 5 means a single parameter
    // byte, which picks out Write Scan Enable as the one to refuse.
    OI_HCI_SetParmCache([](const OI_BYTE* p, OI_UINT16 n) {
        cached.emplace_back(p, p + n);
        return n == 5 ? OI_STATUS_INVALID_PARAMETERS : OI_OK;
    });
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_PAGE_TIMEOUT, nullptr, 0x1000), OI_OK);  // cached, 6 bytes
    commandComplete(0x0C18, 0);
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_RESET, nullptr), OI_OK);  // not cached
    commandComplete(0x0C03, 0);
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_SCAN_ENABLE, nullptr, 3), OI_OK);  // cached, refused
    EXPECT_EQ(cached, (std::vector<Bytes>{{0x01, 0x18, 0x0C, 2, 0x00, 0x10}, {0x01, 0x1A, 0x0C, 1, 3}}));
    EXPECT_TRUE(logged("OI_HCIParmCache failed"));
    EXPECT_EQ(transport.packets.size(), 3u);  // sent all the same
    // The callback would otherwise stay installed after this test.
    OI_HCI_SetParmCache(nullptr);
}

TEST_F(HciCommands, QueueDump) {
    transport.mode = TestTransport::Async;
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_RESET, nullptr), OI_OK);
    // The first Reset holds both the credit and the transport, so this one is the single queued
    // entry in the dump.
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_RESET, nullptr), OI_OK);
    // The dump is compared with the complete log, so earlier lines have to go.
    logs.clear();
    HciCmdQueue_Dump();
    EXPECT_EQ(logs, (std::vector<std::string>{
                        "HciCmdQueue:\n", "   1 cmds queued: \n", "   queueHighWaterMark = 1\n",
                        "   Command Transport Ready = FALSE\n", "   OI_HCIFlow_NumCmdPktsAllowed = 0\n"}));
}

// Result kinds: the fields each hands out, and what too short a return gives.
std::string lastResult;

std::string nameOf(OI_HCI_CONNECTION* c) {
    return c ? "link" : "null";
}

// Writes each value in decimal followed by a comma, the last one included: join(0, 7) gives
// "0,7,". Single bytes come out as numbers, not characters.
template <typename... T>
std::string join(T... v) {
    std::string s;
    ((s += std::to_string(v) + ","), ...);
    return s;
}

TEST_F(HciCommands, ResultKindsUnpackTheirFieldsOrReportAnUnderrun) {
    BD_ADDR a = kPeer;
    OI_HCI_CONNECTION* link = OI_HCI_AllocAclConnection(&a, OI_HCI_CONNECTED);
    link->lmHandle = 0x0042;
    // A row holds the command's index in the table, a callback cast to the common type, the return
    // bytes after the status, and the text the callback should build from them.
    struct Row {
        int index;
        OI_HCI_CMD_CB cb;
        Bytes ret;
        std::string expect;
    };
    // The expected text starts with the status. Bytes 1, 2 unpack low byte first to 513, and F6
    // read as a signed byte is -10. Handle 0x43 belongs to no link, so the result is 601 with a
    // zero value and a null connection; a return that is too short gives 605 with its fields
    // zeroed.
    const Row rows[] = {{57, (OI_HCI_CMD_CB)(OI_HCI_CB_U8)[](OI_STATUS s, OI_UINT8 v){lastResult = join(s, v);
}
, {7}, "0,7,"
}  // namespace
, {65, (OI_HCI_CMD_CB)(OI_HCI_CB_U16)[](OI_STATUS s, OI_UINT16 v){lastResult = join(s, v);
}
, {1, 2}, "0,513,"
}
, {192, (OI_HCI_CMD_CB)(OI_HCI_CB_4U16)[](OI_STATUS s, OI_UINT16 a, OI_UINT16 b, OI_UINT16 c,
                                          OI_UINT16 d){lastResult = join(s, a, b, c, d);
}
, {1, 0, 2, 0, 3, 0, 4, 0}, "0,1,2,3,4,"
}
, {45, (OI_HCI_CMD_CB)(OI_HCI_CB_CONN_U8)[](OI_STATUS s, OI_HCI_CONNECTION* c,
                                            OI_UINT8 v){lastResult = join(s, v) + nameOf(c);
}
, {0x42, 0, 1}, "0,1,link"
}
, {45, (OI_HCI_CMD_CB)(OI_HCI_CB_CONN_U8)[](OI_STATUS s, OI_HCI_CONNECTION* c,
                                            OI_UINT8 v){lastResult = join(s, v) + nameOf(c);
}
, {0x43, 0, 1}, "601,0,null"
}
, {89, (OI_HCI_CMD_CB)(OI_HCI_CB_CONN_S8)[](OI_STATUS s, OI_HCI_CONNECTION* c,
                                            OI_INT8 v){lastResult = join(s, v) + nameOf(c);
}
, {0x42, 0, 0xF6}, "0,-10,link"
}
, {146, (OI_HCI_CMD_CB)(OI_HCI_CB_BDADDR)[](OI_STATUS s,
                                            const BD_ADDR* b){lastResult = join(s, b->addr[0], b->addr[5]);
}
, {6, 5, 4, 3, 2, 1}, "0,1,6,"
}
, {153, (OI_HCI_CMD_CB)(OI_HCI_CB_READ_CLOCK)[](OI_STATUS s, OI_HCI_CONNECTION* c, OI_UINT32 clk,
                                                OI_UINT16 acc){lastResult = join(s, clk, acc) + nameOf(c);
}
, {0x42, 0, 1, 0, 0, 0, 9, 0}, "0,1,9,link"
}
, {153, (OI_HCI_CMD_CB)(OI_HCI_CB_READ_CLOCK)[](OI_STATUS s, OI_HCI_CONNECTION* c, OI_UINT32 clk,
                                                OI_UINT16 acc){lastResult = join(s, clk, acc) + nameOf(c);
}
, {0x42, 0, 1, 0, 0, 0}, "605,0,0,null"
}
, {193, (OI_HCI_CMD_CB)(OI_HCI_CB_CONN_U8_U8)[](OI_STATUS s, OI_HCI_CONNECTION* c, OI_UINT8 a,
                                                OI_UINT8 b){lastResult = join(s, a, b) + nameOf(c);
}
, {0x42, 0, 2, 1}, "0,2,1,link"
}
, {140, (OI_HCI_CMD_CB)(OI_HCI_CB_READ_LOCAL_VERSION)[](OI_STATUS s, const OI_HCI_LOCAL_VERSION* v){
            // The version pointer is null when the return is too short, so the fields are read
            // only if it is set.
            lastResult = v ? join(s, v->hciVersion, v->lmpVersion, v->manufacturer) : join(s);
}
, {9, 0, 0, 9, 0x0F, 0, 0, 0}, "0,9,9,15,"
}
, {140, (OI_HCI_CMD_CB)(OI_HCI_CB_READ_LOCAL_VERSION)[](
            OI_STATUS s, const OI_HCI_LOCAL_VERSION* v){lastResult = v ? join(s, v->hciVersion) : join(s);
}
, {9}, "605,"
}
,
}
;
// Rows whose commands are not marked as supported would be refused before sending, and their
// callbacks would not run.
OI_HCI_SetSupportedCommandBit(35, 3, TRUE);
OI_HCI_SetSupportedCommandBit(35, 4, TRUE);
OI_HCI_SetSupportedCommandBit(15, 7, TRUE);
for (const Row& r : rows) {
    SCOPED_TRACE(r.index);
    lastResult.clear();
    // The table row supplies the opcode for the simulated answer and shows whether the command
    // takes a handle.
    const OI_HCI_CMD_DESC* d = OI_HCI_GetCmdDescriptor((OI_UINT8)r.index);
    OI_STATUS s;
    // These two take one more argument after the handle. The variable argument list has to match
    // the row's format, hence a separate call for each shape.
    if (r.index == 89 || r.index == 153) {
        s = OI_HCI_SendCommand((OI_UINT8)r.index, r.cb, &link->lmHandle, 0);
    } else if (d->paramFormat && d->paramFormat[0] == 'h') {
        s = OI_HCI_SendCommand((OI_UINT8)r.index, r.cb, &link->lmHandle);
    } else {
        s = OI_HCI_SendCommand((OI_UINT8)r.index, r.cb);
    }
    ASSERT_EQ(s, OI_OK);
    commandComplete(d->opcode, 0, r.ret);
    EXPECT_EQ(lastResult, r.expect);
}
// A failure status stays what it is, and the fields are zero.
ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_READ_PIN_TYPE, rows[0].cb), OI_OK);
commandComplete(0x0C09, 0x0C);
EXPECT_EQ(lastResult, "712,0,");
}

}  // namespace
