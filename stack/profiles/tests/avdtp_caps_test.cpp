// AVDTP's registration, stream endpoints and capability lists, without a link: the parser on
// wire bytes, the writer's layouts, the copy and merge, and what a failed allocation leaves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/l2cap/chanman.h"
#include "stack/profiles/avdtp_internal.h"
#include "stack/runtime/config.h"
#include "testing/stack/avdtp_peer.h"
#include "testing/stack/runtime_fixture.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using avdtptest::capsText;
using avdtptest::kRecording;
using avdtptest::kSbcCaps;
using l2captest::hex;
using l2captest::unhex;

// Runs the capability and registration code with no link up and checks that memory comes back.
// parse() and write() turn the list functions into text, so tests compare plain strings.
// TearDown() undoes a registration that a test left behind, so a test may end while registered.
class AvdtpCapsTest : public runtime_test::RuntimeTest {
  protected:
    // Both default configurations go in before the runtime starts. The count is taken last, so
    // what the runtime itself allocates is not mistaken for a leak.
    void SetUp() override {
        OI_L2CAP_RegisterDefaultConfig();
        OI_AVDTP_RegisterDefaultConfig();
        RuntimeTest::SetUp();
        baseline = liveAllocations();
    }
    void TearDown() override {
        // OI_AVDTP_Deregister() refuses with OI_STATUS_STILL_REGISTERED while an endpoint exists,
        // so the endpoints go first. A slot whose seid is 0 holds none and is passed over.
        if (avdtp.registered) {
            for (OI_UINT8 i = 0; i < avdtp.st->numEndpoints; ++i)
                if (avdtp.st->endpoints[i].seid) OI_AVDTP_DeregisterEndpoint(avdtp.st->endpoints[i].seid);
            EXPECT_EQ(OI_AVDTP_Deregister(), OI_OK);
        }
        OI_ChanMan_Terminate();
        RuntimeTest::TearDown();
    }
    // The parse of wire bytes as text: "error" or the elements.
    std::string parse(const std::string& hexBytes) {
        const std::vector<OI_BYTE> bytes = unhex(hexBytes);
        AvdtpReader r{bytes.data(), static_cast<OI_UINT16>(bytes.size()), 0, FALSE};
        OI_AVDTP_CAPABILITY* caps = nullptr;
        OI_UINT8 count = 0;
        const OI_UINT8 error = Avdtp_ParseCaps(&r, &caps, &count);
        std::string out = error ? "error " + std::to_string(error) : capsText(caps, count);
        // A failed parse has to free what it had already built and leave the pointer null, even
        // when good elements came before the bad one.
        if (error) {
            EXPECT_EQ(caps, nullptr);
        }
        Avdtp_FreeCaps(caps, count);
        return out;
    }
    std::string write(const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count, OI_BOOL all) {
        // The size is worked out with the same all flag that the writer gets; with different flags
        // the message could be too small. The 2 is room for the octets ahead of the list, which
        // the hex text below skips.
        AvdtpMessage* m = Avdtp_NewMessage(static_cast<OI_UINT16>(2 + Avdtp_CapsSize(caps, count, all)), 0, 0, 1);
        Avdtp_WriteCaps(caps, count, all, m);
        std::string out = hex(m->bytes() + 2, m->length - 2u);
        EXPECT_LE(m->length, m->capacity);
        Avdtp_FreeMessage(m);
        return out;
    }
    size_t baseline = 0;
};

TEST_F(AvdtpCapsTest, ParseCapsReadsEachCategoryAndOnlyWithinTheMessage) {
    // The parsed text is category, two values, length and data. In the codec case 07 is the
    // category and 06 the length: two octets go to the values and the other four, ffff0235, are
    // the data. Recovery's third octet lands in the length place with no data behind it. Error 24
    // marks a length that does not suit its category, 17 a list that ends too early.
    struct Case {
        const char* what;
        const char* wire;
        const char* parsed;
    } cases[] = {
        {"empty list", "", ""},
        {"media transport", "0100", "1:0:0:0:"},
        {"media transport twice is one element", "01000100", "1:0:0:0:"},
        {"delay reporting twice, between others", "0800" "07020000" "0800", "8:0:0:0: 7:0:0:0:"},
        {"codec without information", "07020011", "7:0:17:0:"},
        {"codec", "0706" "0000ffff0235", "7:0:0:4:ffff0235"},
        {"content protection", "04040200aabb", "4:2:0:2:aabb"},
        {"recovery", "0303010203", "3:1:2:3:"},
        {"header compression", "0501c0", "5:192:0:0:"},
        {"multiplexing", "0603800102", "6:128:0:2:0102"},
        {"unknown category", "2a03010203", "42:0:0:3:010203"},
        {"reporting with information", "020101", "error 24"},
        {"recovery of LOSC 2", "03020102", "error 24"},
        {"recovery of LOSC 4", "030401020304", "error 24"},
        {"codec of LOSC 1", "070100", "error 24"},
        {"header compression of LOSC 2", "05020102", "error 24"},
        {"multiplexing of LOSC 0", "0600", "error 24"},
        {"ends inside the codec", "0706" "0000ffff", "error 17"},
        {"ends after a category byte", "0100" "07", "error 17"},
        {"a bad element after one that ends early", "0303010203" "0706", "error 17"},
        {"LOSC past the end after good ones", "0100" "0706000011223344" "09ff00", "error 17"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.wire), c.parsed);
    }
    EXPECT_EQ(liveAllocations(), baseline);
}

TEST_F(AvdtpCapsTest, TheWriterLeavesDelayReportingOutUnlessAllCategoriesAreAsked) {
    const OI_BYTE codec[4] = {0x21, 0x15, 0x02, 0x35};
    const OI_BYTE protection[2] = {0xAA, 0xBB};
    const OI_BYTE mux[2] = {1, 2};
    const OI_BYTE other[3] = {7, 8, 9};
    const OI_AVDTP_CAPABILITY caps[] = {
        {1, 0, 0, 0, nullptr},       {2, 0, 0, 0, nullptr},    {3, 1, 2, 3, nullptr},     {4, 2, 0, 2, protection},
        {5, 0xC0, 0, 0, nullptr},    {6, 0x80, 0, 2, mux},     {7, 0, 0, 4, codec},       {8, 0, 0, 0, nullptr},
        {0x2A, 0, 0, 3, other},
    };
    // Each length octet counts the fixed octets and the data: 04 for content protection is 2 + 2,
    // 03 for multiplexing 1 + 2, and 06 for the codec 2 + 4. Category 0x2A is dropped here along
    // with 8.
    const std::string some = "0100" "0200" "0303010203" "04040200aabb" "0501c0" "0603800102" "0706000021150235";
    EXPECT_EQ(write(caps, 9, FALSE), some);
    EXPECT_EQ(write(caps, 9, TRUE), some + "0800" "2a03070809");
    // What the writer writes, the parser reads back.
    EXPECT_EQ(parse(write(caps, 9, TRUE)), capsText(caps, 9));
}

TEST_F(AvdtpCapsTest, CopyAndMergeOwnTheirDataAndFailWholeWhenMemoryRunsOut) {
    const OI_BYTE codec[4] = {1, 2, 3, 4};
    const OI_BYTE other[4] = {5, 6, 7, 8};
    const OI_BYTE protection[2] = {0xAA, 0xBB};
    const OI_AVDTP_CAPABILITY current[] = {
        {1, 0, 0, 0, nullptr}, {4, 2, 0, 2, protection}, {7, 0, 0, 4, codec}, {3, 1, 2, 3, nullptr}};
    const OI_AVDTP_CAPABILITY requested[] = {{7, 0, 0, 4, other}, {3, 4, 5, 6, nullptr}};
    OI_AVDTP_CAPABILITY* merged = nullptr;
    OI_UINT8 count = 0;
    ASSERT_EQ(Avdtp_MergeCaps(requested, 2, current, 4, &merged, &count), OI_OK);
    // Kept: what the request does not name, codec and content protection never; then the request.
    EXPECT_EQ(capsText(merged, count), "1:0:0:0: 7:0:0:4:05060708 3:4:5:6:");
    // The merged list must hold its own copy of the codec octets, since Avdtp_FreeCaps() frees the
    // data with the list and the request's array is not its to free.
    EXPECT_NE(merged[1].data, other);
    Avdtp_FreeCaps(merged, count);
    OI_AVDTP_CAPABILITY* copy = nullptr;
    ASSERT_EQ(Avdtp_CopyCaps(current, 4, &copy), OI_OK);
    EXPECT_EQ(capsText(copy, 4), capsText(current, 4));
    Avdtp_FreeCaps(copy, 4);
    for (int fail = 0; fail < 4; ++fail) {
        SCOPED_TRACE(fail);
        // Lets this many allocations through and fails the next; -1 lifts the limit. At 3 the copy
        // gets all it needs and succeeds.
        OI_MEMMGR_FailAfter(fail);
        // The array and the data of content protection and codec: three allocations.
        EXPECT_EQ(Avdtp_CopyCaps(current, 4, &copy), fail < 3 ? OI_STATUS_OUT_OF_MEMORY : OI_OK);
        // On the first round copy still holds the address freed before the loop, so a failure must
        // overwrite it with null, or the free below would release the same list twice.
        EXPECT_EQ(copy == nullptr, fail < 3);
        Avdtp_FreeCaps(copy, 4);
        OI_MEMMGR_FailAfter(fail);
        // The merged list needs only two allocations, the array and the data of its one codec, so
        // it already succeeds at 2.
        EXPECT_EQ(Avdtp_MergeCaps(requested, 2, current, 4, &merged, &count), fail < 2 ? OI_STATUS_OUT_OF_MEMORY : OI_OK);
        Avdtp_FreeCaps(merged, count);
        OI_MEMMGR_FailAfter(fail);
        // Error 129 is how the parser reports that memory ran out, apart from its codes for bad
        // wire bytes.
        EXPECT_EQ(parse("0100" "0706000011223344" "04040200aabb"), fail < 3 ? "error 129" : "1:0:0:0: 7:0:0:4:11223344 4:2:0:2:aabb");
        OI_MEMMGR_FailAfter(-1);
    }
    EXPECT_EQ(liveAllocations(), baseline);
}

TEST_F(AvdtpCapsTest, RegistrationChecksItsTableAndParametersAndLeavesNothingOnFailure) {
    EXPECT_EQ(OI_AVDTP_Deregister(), OI_STATUS_INVALID_STATE);
    OI_UINT8 seid = 0;
    EXPECT_EQ(OI_AVDTP_RegisterEndpoint(0, 0, kSbcCaps, 2, 1, &seid), OI_STATUS_INVALID_STATE);
    const BD_ADDR peer{{1, 2, 3, 4, 5, 6}};
    EXPECT_EQ(OI_AVDTP_Connect(&peer), OI_STATUS_INVALID_STATE);
    // The null arguments here and in the next call do not matter: the state is checked before the
    // parameters.
    EXPECT_EQ(OI_AVDTP_Discover(&peer, nullptr), OI_STATUS_INVALID_STATE);
    EXPECT_EQ(OI_AVDTP_SendMediaPacket(1, nullptr), OI_STATUS_INVALID_STATE);
    // A required slot missing, or a parameter record without MTU: refused, nothing kept.
    OI_AVDTP_CALLBACKS table = kRecording;
    table.abortCfm = nullptr;
    EXPECT_EQ(OI_AVDTP_Register(&table, 0, nullptr, nullptr), OI_STATUS_INVALID_PARAMETERS);
    table = kRecording;
    table.suspendInd = nullptr;  // optional
    const OI_L2CAP_CONNECT_PARAMS noMtu{};
    EXPECT_EQ(OI_AVDTP_Register(&kRecording, 0, nullptr, &noMtu), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_FALSE(avdtp.registered);
    EXPECT_EQ(liveAllocations(), baseline);
    // PSM 25 was left free: another owner could take it, and AVDTP then cannot.
    EXPECT_EQ(OI_L2CAP_RegisterPsm(OI_AVDTP_PSM, [](OI_UINT16, const BD_ADDR*, OI_UINT16) {}), OI_OK);
    EXPECT_NE(OI_AVDTP_Register(&table, 0, nullptr, nullptr), OI_OK);
    EXPECT_FALSE(avdtp.registered);
    EXPECT_EQ(OI_L2CAP_Deregister(OI_AVDTP_PSM), OI_OK);
    // Out of memory at each allocation: 106 and nothing left.
    for (int fail = 0; fail < 4; ++fail) {
        OI_MEMMGR_FailAfter(fail);
        EXPECT_EQ(OI_AVDTP_Register(&table, 0, nullptr, nullptr), OI_STATUS_OUT_OF_MEMORY) << fail;
        OI_MEMMGR_FailAfter(-1);
        EXPECT_FALSE(avdtp.registered);
    }
    ASSERT_EQ(OI_AVDTP_Register(&table, 0, nullptr, nullptr), OI_OK);
    // A second registration changes nothing.
    EXPECT_EQ(OI_AVDTP_Register(&kRecording, 1, nullptr, nullptr), OI_STATUS_ALREADY_REGISTERED);
    // The stack keeps the address of the caller's table and not a copy, so the address tells which
    // registration is in force.
    EXPECT_EQ(avdtp.st->cb, &table);
    ASSERT_EQ(OI_AVDTP_RegisterEndpoint(0, 0, kSbcCaps, 2, 1, &seid), OI_OK);
    EXPECT_EQ(OI_AVDTP_Deregister(), OI_STATUS_STILL_REGISTERED);
}

TEST_F(AvdtpCapsTest, SeidsAreGivenFromOneToSixtyTwoAndMoveOn) {
    ASSERT_EQ(OI_AVDTP_Register(&kRecording, 0, nullptr, nullptr), OI_OK);
    OI_UINT8 seid = 0;
    EXPECT_EQ(OI_AVDTP_RegisterEndpoint(0, 0, kSbcCaps, 2, 1, nullptr), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(OI_AVDTP_RegisterEndpoint(0, 0, nullptr, 2, 1, &seid), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(OI_AVDTP_RegisterEndpoint(0, 0, kSbcCaps, 0, 1, &seid), OI_STATUS_INVALID_PARAMETERS);
    // The refused calls above took no SEID, so counting starts at 1. Six endpoints fill the
    // default table and the seventh is turned away.
    for (OI_UINT8 want = 1; want <= 6; ++want) {
        ASSERT_EQ(OI_AVDTP_RegisterEndpoint(0, 0, kSbcCaps, 2, 1, &seid), OI_OK);
        EXPECT_EQ(seid, want);
    }
    EXPECT_EQ(OI_AVDTP_RegisterEndpoint(0, 0, kSbcCaps, 2, 1, &seid), OI_STATUS_NO_RESOURCES);
    EXPECT_EQ(OI_AVDTP_DeregisterEndpoint(9), OI_STATUS_NOT_FOUND);
    ASSERT_EQ(OI_AVDTP_DeregisterEndpoint(2), OI_OK);
    ASSERT_EQ(OI_AVDTP_RegisterEndpoint(0, 0, kSbcCaps, 2, 1, &seid), OI_OK);
    // 2 is free again but 7 is given: the search goes on from the last SEID handed out, and the
    // refused seventh call has not moved it.
    EXPECT_EQ(seid, 7);
    // At the top the search wraps to 1, skipping SEIDs in use; a cursor out of range starts at 1.
    avdtp.st->nextSeid = 62;
    ASSERT_EQ(OI_AVDTP_DeregisterEndpoint(7), OI_OK);
    ASSERT_EQ(OI_AVDTP_RegisterEndpoint(0, 0, kSbcCaps, 2, 1, &seid), OI_OK);
    EXPECT_EQ(seid, 62);
    ASSERT_EQ(OI_AVDTP_DeregisterEndpoint(3), OI_OK);
    // In use now are 1, 4, 5, 6 and 62. From 62 the search wraps to 1, which is taken, and stops
    // at 2, before it reaches the 3 just freed.
    ASSERT_EQ(OI_AVDTP_RegisterEndpoint(0, 0, kSbcCaps, 2, 1, &seid), OI_OK);
    EXPECT_EQ(seid, 2);
    ASSERT_EQ(OI_AVDTP_DeregisterEndpoint(2), OI_OK);
    // 63 is beyond the last SEID, so the search starts at 1, finds it taken and gives 2.
    avdtp.st->nextSeid = 63;
    ASSERT_EQ(OI_AVDTP_RegisterEndpoint(0, 0, kSbcCaps, 2, 1, &seid), OI_OK);
    EXPECT_EQ(seid, 2);
}

}  // namespace
