/*
 * Feeds hand-built EIR blocks to the device manager's parser and checks what it finds, how it
 * reports a miss and where it stops reading. Small helpers put together length-type-data elements,
 * so a test can state a block as a list of elements. Where the exact end of the block matters, the
 * length bytes are written by hand at fixed offsets instead. A last test uses the shared fixture
 * to check the QoS set-up command byte by byte and the replacement of its event handler.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/classic/devmgr_eir.h"
#include "stack/classic/tests/devmgr_fixture.h"
#include "stack/runtime/config.h"

namespace {

using Bytes = std::vector<OI_BYTE>;

// A 240-byte EIR block holding the given elements, zero-padded.
Bytes block(std::initializer_list<Bytes> elements) {
    Bytes b;
    for (const Bytes& e : elements) b.insert(b.end(), e.begin(), e.end());
    // The zero padding also ends the data, since a zero length byte stops the search. A longer
    // list of elements would be cut at the block size without a failure.
    b.resize(OI_EIR_BLOCK_SIZE, 0);
    return b;
}

Bytes element(OI_UINT8 type, const Bytes& data) {
    // The length byte counts the type byte and the data but not itself: "Watch" under type 0x09
    // becomes 6, 0x09 and five characters. An element without data has length 1, which differs
    // from the terminating 0.
    Bytes e = {(OI_BYTE)(data.size() + 1), type};
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A 128-bit UUID built on the Base UUID, as it travels.
Bytes base128(OI_UINT32 value) {
    // Least significant byte first, so the value sits in the last four bytes: 0x110B ends the
    // array with 0B 11 00 00.
    return {0xFB,
            0x34,
            0x9B,
            0x5F,
            0x80,
            0x00,
            0x00,
            0x80,
            0x00,
            0x10,
            0x00,
            0x00,
            (OI_BYTE)value,
            (OI_BYTE)(value >> 8),
            (OI_BYTE)(value >> 16),
            (OI_BYTE)(value >> 24)};
}

TEST(EirTest, FindsElementsAndStopsAtTheEndOfTheData) {
    Bytes eir = block({element(0x01, {0x06}), element(0x0A, {0x04}), element(0x09, text("Watch"))});
    OI_UINT8 len = 0xFF;
    const OI_BYTE* p = OI_DEVMGR_FindEirElement(eir.data(), 0x09, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string((const char*)p, len), "Watch");
    // The first element fills bytes 0 to 2 and the second has its length and type at 3 and 4, so
    // the returned pointer, which is to the data, is at offset 5.
    EXPECT_EQ(OI_DEVMGR_FindEirElement(eir.data(), 0x0A, &len), eir.data() + 5);
    // A zero length byte ends the data: an element behind it is not found.
    Bytes hidden = block({element(0x01, {0x06}), {0x00}, element(0x09, text("x"))});
    EXPECT_EQ(OI_DEVMGR_FindEirElement(hidden.data(), 0x09, &len), nullptr);
    EXPECT_EQ(OI_DEVMGR_FindEirElement(nullptr, 0x09, &len), nullptr);
    EXPECT_EQ(OI_DEVMGR_FindEirElement(eir.data(), 0x09, nullptr), nullptr);
}

TEST(EirTest, NothingIsReadPastTheBlock) {
    // The bytes after the block are poison: an element that runs into them is absent.
    Bytes buf(OI_EIR_BLOCK_SIZE + 16, 0x09);
    OI_UINT8 len;
    // One element filling 238 bytes, then a name element whose end lies at byte 241.
    buf[0] = 237;
    buf[1] = 0xFF;
    buf[238] = 3;
    buf[239] = 0x09;
    EXPECT_EQ(OI_DEVMGR_FindEirElement(buf.data(), 0x09, &len), nullptr);
    // The last byte of the block is a length byte: its type byte would lie outside.
    buf[0] = 238;
    buf[239] = 1;
    // The type would be read from byte 240, where the poison holds 0x09, so a parser that looked
    // there would report a match.
    EXPECT_EQ(OI_DEVMGR_FindEirElement(buf.data(), 0x09, &len), nullptr);
    // An element ending exactly at the block's end is found.
    buf[0] = 236;
    // A first length of 236 puts the next length byte at 237; the two bytes it counts are 238 and
    // 239, the last of the block.
    buf[237] = 2;
    buf[238] = 0x09;
    buf[239] = 'A';
    const OI_BYTE* p = OI_DEVMGR_FindEirElement(buf.data(), 0x09, &len);
    ASSERT_EQ(p, buf.data() + 239);
    EXPECT_EQ(len, 1);
    // A block of 0xFF lengths stays inside too.
    Bytes ff(OI_EIR_BLOCK_SIZE, 0xFF);
    EXPECT_EQ(OI_DEVMGR_FindEirElement(ff.data(), 0x09, &len), nullptr);
}

TEST(EirTest, LocalNamePrefersTheCompleteOneAndSkipsOneOutsideTheBlock) {
    const OI_CHAR* name = nullptr;
    OI_UINT8 len = 0, complete = 9;
    Bytes both = block({element(0x08, text("Wat")), element(0x09, text("Watch"))});
    ASSERT_EQ(OI_DEVMGR_GetEirLocalName(both.data(), &name, &len, &complete), OI_OK);
    EXPECT_EQ(std::string(name, len), "Watch");
    EXPECT_EQ(complete, 1);

    // The complete name would end beyond byte 240: the shortened one is taken.
    Bytes far = block({element(0x08, text("Wat")), element(0xFF, Bytes(225, 0))});
    // The short name takes 5 bytes and the filler 227, so byte 232 is the next length byte. A
    // length of 20 there would run to byte 252.
    far[232] = 20;
    far[233] = 0x09;
    ASSERT_EQ(OI_DEVMGR_GetEirLocalName(far.data(), &name, &len, &complete), OI_OK);
    EXPECT_EQ(std::string(name, len), "Wat");
    EXPECT_EQ(complete, 0);

    Bytes empty = block({element(0x09, {})});
    ASSERT_EQ(OI_DEVMGR_GetEirLocalName(empty.data(), &name, &len, &complete), OI_OK);
    EXPECT_EQ(len, 0);

    Bytes none = block({element(0x01, {0x06})});
    EXPECT_EQ(OI_DEVMGR_GetEirLocalName(none.data(), &name, &len, &complete), OI_STATUS_NOT_FOUND);
    EXPECT_EQ(OI_DEVMGR_GetEirLocalName(none.data(), nullptr, &len, &complete), OI_STATUS_INVALID_PARAMETERS);

    const OI_BYTE* data = nullptr;
    EXPECT_EQ(OI_DEVMGR_GetEirElement(none.data(), 0x01, &len, &data), OI_OK);
    // The miss comes after a successful lookup into the same variable, so the null check below
    // also covers a pointer left from the call before.
    EXPECT_EQ(OI_DEVMGR_GetEirElement(none.data(), 0x09, &len, &data), OI_STATUS_NOT_FOUND);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(OI_DEVMGR_GetEirElement(none.data(), 0x09, nullptr, &data), OI_STATUS_INVALID_PARAMETERS);
}

TEST(EirTest, UuidSearchAndItsCertainty) {
    const Bytes audio16 = {0x0B, 0x11};  // 0x110B
    const Bytes other16 = {0x0E, 0x11};
    const Bytes other32 = {0x78, 0x56, 0x34, 0x12};
    // Every byte is 0xAB, so the place of a short value reads 0xABABABAB. One case searches for
    // just that number and must miss, because the other twelve bytes are not those of the Base
    // UUID.
    const Bytes vendor128 = Bytes(16, 0xAB);
    // The certainty qualifies a miss: in these cases it is definite when the lists of all three
    // sizes are present and complete, and one incomplete list, even an empty one, takes that away.
    // A malformed list yields a data error instead, as with three bytes in a 16-bit list.
    struct Case {
        const char* what;
        Bytes eir;
        OI_UINT32 uuid;
        OI_STATUS status;
        OI_UINT32 certainty;
    } cases[] = {
        {"no lists", block({element(0x09, text("x"))}), 0x110B, OI_STATUS_NOT_FOUND, OI_EIR_NO_UUID_LISTS},
        {"found in a 16-bit list", block({element(0x03, other16 + audio16)}), 0x110B, OI_OK, OI_EIR_DEFINITE},
        {"found in a 32-bit list", block({element(0x05, other32)}), 0x12345678, OI_OK, OI_EIR_DEFINITE},
        {"128-bit on the Base UUID matches the 16-bit value",
         block({element(0x07, vendor128 + base128(0x110B))}), 0x110B, OI_OK, OI_EIR_DEFINITE},
        {"a vendor 128-bit entry never matches", block({element(0x07, vendor128)}), 0xABABABAB,
         OI_STATUS_NOT_FOUND, OI_EIR_SOME_COMPLETE_LISTS},
        {"complete lists of all sizes: a definite no",
         block({element(0x03, other16), element(0x05, other32), element(0x07, vendor128)}), 0x110B,
         OI_STATUS_NOT_FOUND, OI_EIR_DEFINITE},
        {"only a complete 16-bit list", block({element(0x03, other16)}), 0x110B, OI_STATUS_NOT_FOUND,
         OI_EIR_SOME_COMPLETE_LISTS},
        {"an incomplete list anywhere",
         block({element(0x03, other16), element(0x05, other32), element(0x06, {})}), 0x110B,
         OI_STATUS_NOT_FOUND, OI_EIR_INCOMPLETE_LIST},
        {"odd 16-bit list is malformed even when a later list has the UUID",
         block({element(0x03, {0x0E, 0x11, 0x0B}), element(0x05, {0x0B, 0x11, 0, 0})}), 0x110B,
         OI_STATUS_DATA_ERROR, OI_EIR_NO_UUID_LISTS},
        {"32-bit list not a multiple of 4", block({element(0x04, {1, 2, 3, 4, 5, 6})}), 0x110B,
         OI_STATUS_DATA_ERROR, OI_EIR_NO_UUID_LISTS},
        {"128-bit list not a multiple of 16", block({element(0x06, Bytes(20, 0))}), 0x110B,
         OI_STATUS_DATA_ERROR, OI_EIR_NO_UUID_LISTS},
    };
    for (const Case& c : cases) {
        OI_UINT32 certainty = 99;
        EXPECT_EQ(OI_DEVMGR_EirContainsUuid(c.eir.data(), c.uuid, &certainty), c.status) << c.what;
        EXPECT_EQ(certainty, c.certainty) << c.what;
    }
    EXPECT_EQ(OI_DEVMGR_EirContainsUuid(cases[1].eir.data(), 0x110B, nullptr), OI_STATUS_INVALID_PARAMETERS);
}

class QosTest : public devmgrtest::DevmgrFixture {};

OI_UINT32 qosCalls;
void qosHook(OI_STATUS, OI_HCI_CONNECTION*, OI_UINT8, OI_UINT8, OI_UINT32, OI_UINT32, OI_UINT32, OI_UINT32) {
    ++qosCalls;
}

TEST_F(QosTest, SetupGoesOnlyToAclLinksAndTheHandlerIsReplaceable) {
    qosCalls = 0;
    BD_ADDR peer = devmgrtest::addr(1);
    OI_HCI_CONNECTION* acl = OI_HCI_AllocAclConnection(&peer, OI_HCI_CONNECTED);
    // Set by hand because no Connection Complete runs here; it opens the command's parameters as
    // 42 00.
    acl->lmHandle = 0x0042;
    OI_HCI_CONNECTION* sco = OI_HCI_AllocScoConnection(&peer);
    const OI_UINT8 leAddr[OI_LE_ADDR_SIZE] = {0, 1, 2, 3, 4, 5, 6};
    OI_HCI_CONNECTION* le = OI_HCI_AllocLeConnection(leAddr);

    EXPECT_EQ(OI_DEVMGR_QosSetup(sco, 0, 1, 11200, 0, 20000, 0), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(OI_DEVMGR_QosSetup(le, 0, 1, 11200, 0, 20000, 0), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(count(devmgrtest::OP_QOS_SETUP), 0u);
    ASSERT_EQ(OI_DEVMGR_QosSetup(acl, 0, 1, 11200, 0, 20000, 0), OI_OK);
    // Handle, two single bytes, then four 32-bit values, all low byte first: 11200 is 0x2BC0 and
    // goes out as C0 2B 00 00, 20000 is 0x4E20 and goes out as 20 4E 00 00.
    EXPECT_EQ(params(devmgrtest::OP_QOS_SETUP),
              (Bytes{0x42, 0x00, 0, 1, 0xC0, 0x2B, 0, 0, 0, 0, 0, 0, 0x20, 0x4E, 0, 0, 0, 0, 0, 0}));

    OI_HCI_QOS_SETUP_HOOK previous = nullptr;
    ASSERT_EQ(OI_HCIAPI_RegisterQosCallback(qosHook, &previous), OI_OK);
    EXPECT_NE(previous, nullptr);  // the empty handler of the HCI layer
    OI_HCI_GetQosSetupHook()(OI_OK, acl, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(qosCalls, 1u);
    OI_InitFlags_Set(OI_MODULE_HCI, FALSE);
    EXPECT_EQ(OI_HCIAPI_RegisterQosCallback(qosHook, nullptr), OI_STATUS_NOT_INITIALIZED);
    // Raised again before the tear-down, which would otherwise run with the HCI module marked as
    // uninitialised.
    OI_InitFlags_Set(OI_MODULE_HCI, TRUE);
}

}  // namespace
