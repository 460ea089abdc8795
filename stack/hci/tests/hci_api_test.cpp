/*
 * Drives the named senders and helpers of the HCI layer through a fixture that stands in for the
 * controller, and compares the bytes sent, the values handed to callbacks and the logged text. A
 * test issues a call, reads the packet the transport received, then plays back a command complete
 * or command status, which also lets the next command go out. Callbacks are plain function
 * pointers, so what they receive is kept in static or namespace-level variables. The last test
 * follows a command into the packet log and reads the file back.
 */
#include "stack/hci/hci_api.h"

#include <cstring>

#include "stack/hci/hci_config.h"
#include "stack/hci/hci_trace.h"
#include "stack/runtime/config.h"
#include "testing/stack/hci_fixture.h"
#include "tools/trlgdump/TrlgReader.h"

namespace {

using hcitest::Bytes;
using hcitest::HciFixture;

class HciApi : public HciFixture {};

// A transport that asks for the bytes in one of the two ways and keeps what it got.
struct Capture {
    static inline Bytes got;
    static inline bool contiguous = true;
    // Runs inside the send, the one time the packet and its payload can be fetched. The five added
    // to the length cover an ACL header: type, two handle bytes and two length bytes.
    static OI_STATUS send(OI_UINT8, OI_UINT16, OI_UINT16 length) {
        if (contiguous) {
            OI_BYTE* p = OI_HciIfc_GetPacket();
            got = p ? Bytes(p, p + length + 5) : Bytes();
        } else {
            got.assign(length, 0);
            OI_HciIfc_CopyPayload(got.data());
        }
        return OI_HCI_TX_COMPLETE;
    }
};

TEST_F(HciApi, ContiguousPacketsCarryTheirHeader) {
    OI_HCIIfc_SetTransportSend(Capture::send);
    Bytes acl(300, 0x5A);
    OI_MBUF_STORAGE storage;
    OI_MBUF_Init(&storage.mbuf, 1);
    OI_MBUF_Append(&storage.mbuf, acl.data(), 300, MBUF_KEEP);
    ASSERT_EQ(OI_HCIIfc_SendPacket(HCI_PACKET_ACL, 0x2042, &storage.mbuf, 300), OI_HCI_TX_COMPLETE);
    ASSERT_EQ(Capture::got.size(), 305u);
    // Multi-byte fields go out low byte first: handle and flags 0x2042 become 42 20, and the
    // length 300, which is 0x012C, becomes 2C 01.
    EXPECT_EQ(Bytes(Capture::got.begin(), Capture::got.begin() + 5), (Bytes{0x02, 0x42, 0x20, 0x2C, 0x01}));
    EXPECT_EQ(Capture::got[304], 0x5A);

    // A command with 7 parameter bytes: type, opcode, length, parameters.
    BD_ADDR peer = {{1, 2, 3, 4, 5, 6}};
    ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_ACCEPT_CONNECTION_REQUEST, &peer, 1),
              OI_OK);  // Accept Connection Request
    // The capture adds five header bytes whatever the packet type, but a command has four, so it
    // is cut to 4 + 7 = 11 bytes before the comparison.
    Capture::got.resize(11);
    EXPECT_EQ(Capture::got, (Bytes{0x01, 0x09, 0x04, 7, 6, 5, 4, 3, 2, 1, 1}));

    // Copied out instead, the payload alone.
    Capture::contiguous = false;
    OI_MBUF_Init(&storage.mbuf, 1);
    OI_MBUF_Append(&storage.mbuf, acl.data(), 4, MBUF_KEEP);
    OI_HCIIfc_SendPacket(HCI_PACKET_ACL, 0x2042, &storage.mbuf, 4);
    EXPECT_EQ(Capture::got, Bytes(4, 0x5A));
    // The flag is static and outlives the test, so it is put back for later users of Capture.
    Capture::contiguous = true;
}

// With no send in progress there is no current packet: the copy leaves the caller's buffer as it
// was, and the pointer form returns null.
TEST_F(HciApi, PayloadOutsideASendIsRefused) {
    OI_BYTE buf[4] = {7, 7, 7, 7};
    OI_HciIfc_CopyPayload(buf);
    EXPECT_TRUE(logged("OI_HciIfc_CopyPayload: OI_HCIIfc_Send_Req not in progress"));
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(OI_HciIfc_GetPacket(), nullptr);
    EXPECT_TRUE(logged("OI_HciIfc_GetPacket: OI_HCIIfc_Send_Req not in progress"));
}

TEST_F(HciApi, CallbackTableNeedsEverySlot) {
    static int flushes;
    OI_HCI_CALLBACKS good = {[](OI_HCI_CONNECTION*) {},
                             [](OI_HCI_CONNECTION*, OI_UINT8, OI_UINT8, const OI_BYTE*, OI_UINT16) {},
                             [](OI_UINT32, OI_UINT8) {}, [](OI_HCI_CONNECTION*) { ++flushes; }};
    OI_HCI_CALLBACKS missing = good;
    missing.transmitReady = nullptr;
    const OI_HCI_CALLBACKS* previous = nullptr;
    ASSERT_EQ(OI_HCI_SetCallbackTable(&good, &previous), OI_OK);
    EXPECT_NE(previous, nullptr);
    EXPECT_EQ(OI_HCI_SetCallbackTable(&missing, &previous), OI_STATUS_INVALID_PARAMETERS);
    // A refused table leaves the one installed before it in force.
    EXPECT_EQ(OI_HCI_GetCallbackTable(), &good);
    missing = good;
    missing.txActivity = nullptr;
    EXPECT_EQ(OI_HCI_SetCallbackTable(&missing, nullptr), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(OI_HCI_SetCallbackTable(nullptr, nullptr), OI_STATUS_INVALID_PARAMETERS);
    // The table passed next is complete, so only the cleared module flag can cause the refusal.
    OI_InitFlags_Set(OI_MODULE_HCI, FALSE);
    EXPECT_EQ(OI_HCI_SetCallbackTable(&good, nullptr), OI_STATUS_NOT_INITIALIZED);
}

std::string nameSeen;
OI_STATUS nameStatus;

void onName(OI_STATUS s, const char* name) {
    nameStatus = s;
    nameSeen = name ? name : "(none)";
}

// A name is kept to 61 bytes at most. In the last case a cut at 61 would keep C3 and lose A9, so
// the result ends at 60.
TEST_F(HciApi, LocalNameIsCutAtTheLimitAndNeverInsideACharacter) {
    struct {
        const char* name;
        std::string stored;
        std::string read;
    } cases[] = {
        {"70 ASCII bytes", std::string(70, 'a'), std::string(61, 'a')},
        {"short", "watch", "watch"},
        // "é" (C3 A9) spanning bytes 60 and 61: the cut moves back before it.
        {"UTF-8 at the cut", std::string(60, 'b') + "\xC3\xA9" + "cc", std::string(60, 'b')},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(OI_HCI_ReadLocalName(onName), OI_OK);
        Bytes ret(248, 0);
        memcpy(ret.data(), c.stored.data(), c.stored.size());
        commandComplete(0x0C14, 0, ret);
        EXPECT_EQ(nameStatus, OI_OK);
        EXPECT_EQ(nameSeen, c.read);
    }
    ASSERT_EQ(OI_HCI_ReadLocalName(onName), OI_OK);
    // One byte short of the 248-byte name field: the callback still runs, with an underrun status
    // and a null name.
    commandComplete(0x0C14, 0, Bytes(247, 'x'));
    EXPECT_EQ(nameStatus, OI_HCI_EVENT_UNDERRUN);
    EXPECT_EQ(nameSeen, "(none)");
}

TEST_F(HciApi, ReadClockNeedsALink) {
    BD_ADDR peer = {{1, 2, 3, 4, 5, 6}};
    OI_HCI_SetSupportedCommandBit(15, 7, TRUE);
    EXPECT_EQ(OI_HCI_ReadClock(nullptr, nullptr, 0), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(OI_HCI_ReadClock(nullptr, &peer, 1), OI_DEVMGR_NO_CONNECTION);
    // An installed lookup's own error is what the caller gets back, in place of the NO_CONNECTION
    // seen above.
    OI_HCI_SetAclLookup(
        [](const BD_ADDR*, OI_HCI_CONNECTION**) { return (OI_STATUS)OI_DEVMGR_NO_SUCH_CONNECTION; });
    EXPECT_EQ(OI_HCI_ReadClock(nullptr, &peer, 1), OI_DEVMGR_NO_SUCH_CONNECTION);
    // Without a custom lookup, the connection allocated below is found by its address.
    OI_HCI_SetAclLookup(nullptr);
    EXPECT_TRUE(transport.packets.empty());
    OI_HCI_CONNECTION* link = OI_HCI_AllocAclConnection(&peer, OI_HCI_CONNECTED);
    link->lmHandle = 0x0033;
    ASSERT_EQ(OI_HCI_ReadClock(nullptr, &peer, 1), OI_OK);
    // Opcode 0x1407 with three parameters: the handle taken from the link record, low byte first,
    // then the clock selector 1.
    EXPECT_EQ(transport.packets.at(0), (Bytes{0x01, 0x07, 0x14, 3, 0x33, 0x00, 1}));
}

TEST_F(HciApi, NamedSenders) {
    ASSERT_EQ(OI_HCI_Reset(nullptr), OI_OK);
    EXPECT_TRUE(logged("OI_HCI_Reset(), HCI already initialized"));
    // Answering the Reset frees the command credit; without it the packet type change below would
    // stay queued and the last packet would still be the Reset.
    commandComplete(0x0C03, 0);
    BD_ADDR peer = {{1, 2, 3, 4, 5, 6}};
    OI_HCI_CONNECTION* link = OI_HCI_AllocAclConnection(&peer, OI_HCI_CONNECTED);
    link->lmHandle = 0x0005;
    ASSERT_EQ(OI_HCI_ChangeConnectionPacketType(link, 0xCC18), OI_OK);
    EXPECT_EQ(transport.packets.back(), (Bytes{0x01, 0x0F, 0x04, 4, 0x05, 0x00, 0x18, 0xCC}));
    commandStatus(0x040F, 0);
    ASSERT_EQ(OI_HCI_WritePageTimeout(nullptr, 0x2000), OI_OK);
    EXPECT_EQ(transport.packets.back(), (Bytes{0x01, 0x18, 0x0C, 2, 0x00, 0x20}));
    commandComplete(0x0C18, 0);
    EXPECT_EQ(OI_HCI_ReadRSSI(nullptr, nullptr), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(OI_HCIIfc_SendControl(0x12), OI_HCI_TX_COMPLETE);
}

TEST_F(HciApi, SentCommandsReachThePacketLogRedacted) {
    ASSERT_TRUE(HciTrace_Init(nullptr));
    ASSERT_TRUE(HciTrace_StartLogging());
    BD_ADDR peer = {{1, 2, 3, 4, 5, 6}};
    const OI_BYTE key[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                             0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_LINK_KEY_REQUEST_REPLY, nullptr, &peer, key),
              OI_OK);  // Link Key Request Reply
    // The key starts after ten bytes: type, two of opcode, length and the six-byte address. The
    // transport gets it unaltered.
    EXPECT_EQ(Bytes(transport.packets.at(0).begin() + 10, transport.packets.at(0).end()),
              Bytes(key, key + 16));
    char name[255];
    ASSERT_TRUE(HciTrace_StopLogging(nullptr, name));
    trlg::ReadResult r = trlg::readFile(name);
    ASSERT_EQ(r.records.size(), 1u);
    // The logged payload starts at the opcode, without the packet type. The length stays 22 = 6 +
    // 16 and the address is kept, but the sixteen key bytes are zero.
    Bytes expect = {0x0B, 0x04, 22, 6, 5, 4, 3, 2, 1};
    expect.resize(expect.size() + 16, 0);
    EXPECT_EQ(r.records[0].payload, expect);
    HciTrace_Terminate();
}

}  // namespace
