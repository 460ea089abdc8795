#include "stack/l2cap/l2cap_fcs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/stack/runtime_fixture.h"

namespace {

class L2capFcs : public runtime_test::RuntimeTest {};

// The two example frames of the Bluetooth Core's FCS section, each given with the FCS
// bytes it ends with.
struct ExampleFrame {
    const char* name;
    std::vector<OI_BYTE> frame;  // basic header, control field and payload
    OI_UINT16 fcs;
};

const ExampleFrame kExamples[] = {
    {"I-frame with a 10-byte payload",
     {0x0E, 0x00, 0x40, 0x00, 0x02, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09},
     0x6138},
    {"RR S-frame", {0x04, 0x00, 0x40, 0x00, 0x01, 0x01}, 0x14D4},
};

TEST_F(L2capFcs, ExampleFramesGiveTheirPublishedFcs) {
    for (const auto& example : kExamples) {
        OI_UINT16 fcs = 0;
        ASSERT_EQ(OI_FCS_Update(example.frame.data(), example.frame.size(), &fcs), OI_OK);
        EXPECT_EQ(fcs, example.fcs) << example.name;

        // Split at the basic header, as the receive path checks it.
        EXPECT_TRUE(OI_L2CAP_CheckFcs(example.frame.data(), 4, example.frame.data() + 4,
                                      static_cast<OI_UINT16>(example.frame.size() - 4), example.fcs))
            << example.name;

        // Every single flipped bit is caught.
        for (size_t i = 0; i < example.frame.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                auto bad = example.frame;
                bad[i] ^= static_cast<OI_BYTE>(1 << bit);
                EXPECT_FALSE(OI_L2CAP_CheckFcs(bad.data(), 4, bad.data() + 4,
                                               static_cast<OI_UINT16>(bad.size() - 4), example.fcs))
                    << example.name << " byte " << i << " bit " << bit;
            }
        }
    }
}

// The CRC-16 of the frame check sequence is the one known as CRC-16/ARC: its check value and
// a short text.
TEST_F(L2capFcs, KnownTextsGiveTheirCrc) {
    const struct {
        const char* text;
        OI_UINT16 fcs;
    } cases[] = {{"abc", 0x9738}, {"123456789", 0xBB3D}};
    for (const auto& c : cases) {
        OI_UINT16 fcs = 0;
        const auto* bytes = reinterpret_cast<const OI_BYTE*>(c.text);
        ASSERT_EQ(OI_FCS_Update(bytes, static_cast<OI_UINT32>(strlen(c.text)), &fcs), OI_OK);
        EXPECT_EQ(fcs, c.fcs) << c.text;
    }
    // "ab" then "c" is "abc".
    OI_UINT16 fcs = 0;
    ASSERT_EQ(OI_FCS_Update(reinterpret_cast<const OI_BYTE*>("ab"), 2, &fcs), OI_OK);
    ASSERT_EQ(OI_FCS_Update(reinterpret_cast<const OI_BYTE*>("c"), 1, &fcs), OI_OK);
    EXPECT_EQ(fcs, 0x9738);
}

TEST_F(L2capFcs, RunsOverPiecesAndOverAnMbuf) {
    const auto& frame = kExamples[0].frame;
    OI_UINT16 fcs = 0;
    ASSERT_EQ(OI_FCS_Update(frame.data(), 3, &fcs), OI_OK);
    ASSERT_EQ(OI_FCS_Update(frame.data() + 3, 0, &fcs), OI_OK);  // empty piece changes nothing
    ASSERT_EQ(OI_FCS_Update(frame.data() + 3, static_cast<OI_UINT32>(frame.size() - 3), &fcs), OI_OK);
    EXPECT_EQ(fcs, kExamples[0].fcs);

    OI_MBUF* mbuf = OI_MBUF_Alloc(3);
    ASSERT_NE(mbuf, nullptr);
    ASSERT_EQ(OI_MBUF_Append(mbuf, frame.data(), 4, MBUF_COPY), OI_OK);
    ASSERT_EQ(OI_MBUF_Append(mbuf, frame.data() + 4, 2, MBUF_COPY), OI_OK);
    ASSERT_EQ(OI_MBUF_Append(mbuf, frame.data() + 6, static_cast<OI_UINT16>(frame.size() - 6), MBUF_COPY), OI_OK);
    OI_UINT16 mbufFcs = 0;
    ASSERT_EQ(OI_L2CAP_ComputeFcs(mbuf, &mbufFcs), OI_OK);
    EXPECT_EQ(mbufFcs, kExamples[0].fcs);
    // Rewound: a second pass sees every byte again.
    ASSERT_EQ(OI_L2CAP_ComputeFcs(mbuf, &mbufFcs), OI_OK);
    EXPECT_EQ(mbufFcs, kExamples[0].fcs);
    OI_MBUF_Free(mbuf);
}

TEST_F(L2capFcs, MissingArgumentsAreRefused) {
    OI_UINT16 fcs = 0x1234;
    const OI_BYTE byte = 0;
    EXPECT_EQ(OI_FCS_Update(nullptr, 1, &fcs), OI_FCS_STATUS_MISSING_ARGUMENT);
    EXPECT_EQ(OI_FCS_Update(&byte, 1, nullptr), OI_FCS_STATUS_MISSING_ARGUMENT);
    EXPECT_EQ(fcs, 0x1234);
}

}  // namespace
