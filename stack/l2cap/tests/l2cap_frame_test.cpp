/*
 * Exercises the frame layer of L2CAP without a link: headers and control fields are written and
 * read back, malformed enhanced-retransmission frames are parsed for their exact status, and
 * sequence numbers and peer parameters are tried at their limits. The second half feeds frames to
 * the SDU assemblers, which keep a partly received SDU between calls. Enhanced-retransmission
 * frames pass through the parser first and its result goes to the assembler, while LE K-frames go
 * to their assembler as raw bytes. After a violation the assembler must be closed with nothing
 * delivered, because the next case starts on the same object.
 */
#include "stack/l2cap/l2cap_frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/stack/runtime_fixture.h"

namespace {

using Bytes = std::vector<OI_BYTE>;

// Lays out control field, optional SDU length and payload, with ReqSeq 0 and no final bit. A
// negative sduLength leaves the length out, which is how a start frame is made too short on
// purpose. With START, {1, 2} and 6 the bytes after the control field are 06 00 01 02.
Bytes iframe(OI_UINT8 txSeq, OI_UINT8 sar, Bytes payload, int sduLength = -1) {
    Bytes pdu(2);
    L2CAP_SetLE16(pdu.data(), L2CAP_EncodeIFrameControl(txSeq, 0, sar, FALSE));
    if (sduLength >= 0) {
        pdu.push_back(static_cast<OI_BYTE>(sduLength & 0xFF));
        pdu.push_back(static_cast<OI_BYTE>(sduLength >> 8));
    }
    pdu.insert(pdu.end(), payload.begin(), payload.end());
    return pdu;
}

TEST(L2capFrame, BasicHeaderRoundTripsAndNeedsFourBytes) {
    OI_BYTE out[4];
    L2CAP_WriteBasicHeader(out, 0x1234, 0x0041);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x34, 0x12, 0x41, 0x00}));
    L2CAP_BASIC_HEADER header{};
    ASSERT_TRUE(L2CAP_ReadBasicHeader(out, 4, &header));
    EXPECT_EQ(header.length, 0x1234);
    EXPECT_EQ(header.cid, 0x0041);
    EXPECT_FALSE(L2CAP_ReadBasicHeader(out, 3, &header));
}

// ReqSeq is 63 - seq so that it differs from TxSeq in each round (37 goes with 26); a codec that
// swapped the two fields would fail.
TEST(L2capFrame, ControlFieldsRoundTrip) {
    for (OI_UINT8 seq : {0, 1, 37, 63}) {
        for (OI_UINT8 sar = 0; sar < 4; ++sar) {
            L2CAP_ENHANCED_CONTROL c{};
            L2CAP_DecodeControl(L2CAP_EncodeIFrameControl(seq, static_cast<OI_UINT8>(63 - seq), sar, TRUE), &c);
            EXPECT_FALSE(c.isSFrame);
            EXPECT_EQ(c.txSeq, seq);
            EXPECT_EQ(c.reqSeq, 63 - seq);
            EXPECT_EQ(c.sar, sar);
            EXPECT_TRUE(c.final);
        }
        for (OI_UINT8 fn = 0; fn < 4; ++fn) {
            L2CAP_ENHANCED_CONTROL c{};
            // Poll is set and final clear here, so a decoder that mixes up the two bits is
            // noticed.
            L2CAP_DecodeControl(L2CAP_EncodeSFrameControl(fn, seq, TRUE, FALSE), &c);
            EXPECT_TRUE(c.isSFrame);
            EXPECT_EQ(c.function, fn);
            EXPECT_EQ(c.reqSeq, seq);
            EXPECT_TRUE(c.poll);
            EXPECT_FALSE(c.final);
        }
    }
    // The RR of the published FCS example: ReqSeq 1, nothing else.
    L2CAP_ENHANCED_CONTROL rr{};
    L2CAP_DecodeControl(0x0101, &rr);
    EXPECT_TRUE(rr.isSFrame);
    EXPECT_EQ(rr.function, L2CAP_SFRAME_RR);
    EXPECT_EQ(rr.reqSeq, 1);
}

// Enhanced-retransmission frames from the air, FCS already removed.
TEST(L2capFrame, MalformedErtmFramesAreRefusedBeforeUse) {
    // The pdu never contains the FCS; the fcs flag only tells the parser whether the channel uses
    // one. It matters for the result: the same two-byte unsegmented I-frame is refused with the
    // flag set and accepted without it.
    struct Case {
        const char* name;
        Bytes pdu;
        OI_BOOL fcs;
        OI_STATUS expected;
    };
    // Small enough to test both sides of the limit: 8 payload bytes pass, 9 are refused.
    const OI_UINT16 mps = 8;
    Bytes sframe3{0x01, 0x01, 0x00};
    const Case cases[] = {
        {"empty", {}, FALSE, OI_L2CAP_ERTM_RETRANS_BAD_LENGTH_RECVD_DATA},
        {"one byte", {0x00}, FALSE, OI_L2CAP_ERTM_RETRANS_BAD_LENGTH_RECVD_DATA},
        {"S-frame of 3 bytes", sframe3, FALSE, OI_L2CAP_ERTM_RETRANS_BAD_SFRAME_RECVD_DATA},
        {"S-frame of 5 bytes", {0x01, 0x01, 0, 0, 0}, FALSE, OI_L2CAP_ERTM_RETRANS_BAD_SFRAME_RECVD_DATA},
        {"S-frame of 2 bytes", {0x01, 0x01}, FALSE, OI_OK},
        {"I-frame of 2 bytes with FCS", iframe(0, L2CAP_SAR_UNSEGMENTED, {}), TRUE,
         OI_L2CAP_ERTM_RETRANS_BAD_IFRAME_RECVD_DATA},
        {"start frame without SDU length", iframe(0, L2CAP_SAR_START, {}), FALSE,
         OI_L2CAP_ERTM_RETRANS_BAD_IFRAME_RECVD_DATA},
        {"start frame with half an SDU length", iframe(0, L2CAP_SAR_START, {0x12}), FALSE,
         OI_L2CAP_ERTM_RETRANS_BAD_IFRAME_RECVD_DATA},
        {"payload above the MPS", iframe(0, L2CAP_SAR_UNSEGMENTED, Bytes(mps + 1, 0xAA)), FALSE,
         OI_L2CAP_MTU_EXCEEDED},
        {"start payload above the MPS", iframe(0, L2CAP_SAR_START, Bytes(mps + 1, 0xAA), 100), FALSE,
         OI_L2CAP_MTU_EXCEEDED},
        {"payload of exactly the MPS", iframe(0, L2CAP_SAR_CONTINUATION, Bytes(mps, 0xAA)), FALSE, OI_OK},
        {"empty unsegmented I-frame", iframe(0, L2CAP_SAR_UNSEGMENTED, {}), FALSE, OI_OK},
    };
    for (const auto& c : cases) {
        L2CAP_ERTM_FRAME frame{};
        // An empty frame is passed as null with length 0, so the parser has to decide on the
        // length before it reads a byte.
        EXPECT_EQ(L2CAP_ParseErtmFrame(c.pdu.empty() ? nullptr : c.pdu.data(), static_cast<OI_UINT16>(c.pdu.size()),
                                       c.fcs, mps, &frame),
                  c.expected)
            << c.name;
    }
}

// 0x0312 travels as 12 03 and must come back as 786; read the other way round it would be 4611.
// The payload starts after the two length bytes, so its length is 2 and its first byte 0xFF. An
// SDU length above the MPS of 100 is no error at this stage.
TEST(L2capFrame, StartFrameSduLengthIsLittleEndian) {
    Bytes pdu = iframe(5, L2CAP_SAR_START, {0xFF, 0x01}, 0x0312);
    L2CAP_ERTM_FRAME frame{};
    ASSERT_EQ(L2CAP_ParseErtmFrame(pdu.data(), static_cast<OI_UINT16>(pdu.size()), FALSE, 100, &frame), OI_OK);
    EXPECT_EQ(frame.sduLength, 786);
    EXPECT_EQ(frame.control.txSeq, 5);
    EXPECT_EQ(frame.payloadLength, 2);
    EXPECT_EQ(frame.payload[0], 0xFF);
}

// Distances are counted forward modulo 64. From 60 to 1 there are 5 steps, so a ReqSeq of 62 (2
// steps) or 1 (5 steps) is valid, while 5 (9 steps) and 59 (63 steps) are not.
TEST(L2capFrame, SequenceChecksWrapModulo64) {
    EXPECT_TRUE(L2CAP_IsValidReqSeq(62, 60, 1));
    EXPECT_TRUE(L2CAP_IsValidReqSeq(60, 60, 1));
    EXPECT_TRUE(L2CAP_IsValidReqSeq(1, 60, 1));
    EXPECT_FALSE(L2CAP_IsValidReqSeq(5, 60, 1));
    EXPECT_FALSE(L2CAP_IsValidReqSeq(59, 60, 1));
    EXPECT_TRUE(L2CAP_IsValidReqSeq(7, 7, 7));  // nothing outstanding: only the same value
    EXPECT_FALSE(L2CAP_IsValidReqSeq(8, 7, 7));

    // A window of 10 starting at 60 covers distances 0 to 9: 5 is 9 steps away and inside, 6 is 10
    // steps away and outside.
    EXPECT_TRUE(L2CAP_IsTxSeqInWindow(62, 60, 10));
    EXPECT_TRUE(L2CAP_IsTxSeqInWindow(5, 60, 10));
    EXPECT_FALSE(L2CAP_IsTxSeqInWindow(6, 60, 10));
    EXPECT_FALSE(L2CAP_IsTxSeqInWindow(59, 60, 63));
    EXPECT_EQ(L2CAP_SeqNext(63), 0);
}

TEST(L2capFrame, PeerParametersAreBounded) {
    // The results fit ticks of 100: 2000 gives 20 and 12050 loses its remainder to give 120. A
    // timeout of 50 still gives 1, since 0 ticks would mean no timer.
    EXPECT_EQ(L2CAP_Ertm_TimeoutTicks(0), 0);  // no timer
    EXPECT_EQ(L2CAP_Ertm_TimeoutTicks(50), 1);
    EXPECT_EQ(L2CAP_Ertm_TimeoutTicks(2000), 20);
    EXPECT_EQ(L2CAP_Ertm_TimeoutTicks(12050), 120);

    // An MPS that is too large is cut down to our maximum, not refused, unlike the LE parameters
    // below.
    EXPECT_EQ(L2CAP_BoundErtmPeerMps(0xFFFF), L2CAP_ERTM_MAX_MPS);
    EXPECT_EQ(L2CAP_BoundErtmPeerMps(1000), 1000);

    struct {
        OI_UINT16 mtu, mps;
        OI_STATUS expected;
    } const le[] = {
        {23, 23, OI_OK},
        {65535, 65533, OI_OK},
        {22, 23, OI_L2CAP_LE_UNACCEPTABLE_PARAMS},
        {23, 22, OI_L2CAP_LE_UNACCEPTABLE_PARAMS},
        {100, 0, OI_L2CAP_LE_UNACCEPTABLE_PARAMS},
        {100, 4, OI_L2CAP_LE_UNACCEPTABLE_PARAMS},
        {100, 65534, OI_L2CAP_LE_UNACCEPTABLE_PARAMS},
        {0, 100, OI_L2CAP_LE_UNACCEPTABLE_PARAMS},
    };
    for (const auto& c : le) EXPECT_EQ(LE_L2CAP_CheckMtuMps(c.mtu, c.mps), c.expected) << c.mtu << "/" << c.mps;
}

// A small fixture feeding an SDU assembler frame by frame.
class SduAssembly : public runtime_test::RuntimeTest {
protected:
    // The delivered SDU and any partial one are released before the base fixture takes the runtime
    // down.
    void TearDown() override {
        L2CAP_Sdu_FreeBuffer(&sdu);
        L2CAP_Sdu_Reset(&assembly);
        RuntimeTest::TearDown();
    }
    // Parses and assembles one frame. The previous SDU is released first, because an unsegmented
    // SDU is not owned and may point into stored, which is replaced here. The parser's MPS of 100
    // is far above these payloads, so a refusal for size comes from the assembler and inMtu.
    OI_STATUS ertm(OI_UINT8 sar, Bytes payload, int sduLength = -1, OI_UINT16 inMtu = 10) {
        L2CAP_Sdu_FreeBuffer(&sdu);
        stored = iframe(0, sar, std::move(payload), sduLength);
        L2CAP_ERTM_FRAME frame{};
        OI_STATUS status = L2CAP_ParseErtmFrame(stored.data(), static_cast<OI_UINT16>(stored.size()), FALSE, 100, &frame);
        if (!OI_SUCCESS(status)) return status;
        return L2CAP_Ertm_AssembleSdu(&assembly, &frame, inMtu, &sdu);
    }
    // Takes the K-frame as it is; the first one of an SDU begins with the two-byte SDU length, low
    // byte first.
    OI_STATUS le(Bytes kframe, OI_UINT16 mps = 6, OI_UINT16 inMtu = 10) {
        L2CAP_Sdu_FreeBuffer(&sdu);
        stored = std::move(kframe);
        return LE_L2CAP_AssembleSdu(&assembly, stored.data(), static_cast<OI_UINT16>(stored.size()), mps, inMtu, &sdu);
    }
    // Gives an empty vector both for no SDU and for an SDU of length 0, so tests that must tell
    // them apart look at sdu.data.
    Bytes delivered() const { return sdu.data ? Bytes(sdu.data, sdu.data + sdu.length) : Bytes{}; }

    L2CAP_SDU_ASSEMBLY assembly{};
    L2CAP_SDU sdu{};
    Bytes stored;
};

TEST_F(SduAssembly, ErtmSegmentsRebuildTheSdu) {
    ASSERT_EQ(ertm(L2CAP_SAR_UNSEGMENTED, {1, 2, 3}), OI_OK);
    EXPECT_EQ(delivered(), (Bytes{1, 2, 3}));
    // A whole SDU in one frame is handed on without a buffer of its own.
    EXPECT_FALSE(sdu.owned);

    ASSERT_EQ(ertm(L2CAP_SAR_START, {1, 2}, 6), OI_OK);
    EXPECT_EQ(sdu.data, nullptr);
    ASSERT_EQ(ertm(L2CAP_SAR_CONTINUATION, {3, 4}), OI_OK);
    ASSERT_EQ(ertm(L2CAP_SAR_END, {5, 6}), OI_OK);
    EXPECT_EQ(delivered(), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(assembly.open);
}

// Each case ends with the step that breaks the rules; the steps before it only open an SDU. For
// the short end, 5 bytes are announced and 2 + 2 arrive.
TEST_F(SduAssembly, ErtmPeerViolationsDropTheSdu) {
    struct Step {
        OI_UINT8 sar;
        Bytes payload;
        int sduLength;
        OI_STATUS expected;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"unsegmented above the MTU", {{L2CAP_SAR_UNSEGMENTED, Bytes(11, 0), -1, OI_L2CAP_MTU_EXCEEDED}}},
        {"SDU length above the MTU", {{L2CAP_SAR_START, {1}, 11, OI_L2CAP_MTU_EXCEEDED}}},
        {"start payload beyond its SDU length", {{L2CAP_SAR_START, {1, 2, 3}, 2, OI_L2CAP_MTU_EXCEEDED}}},
        {"data beyond the SDU length",
         {{L2CAP_SAR_START, {1, 2}, 4, OI_OK}, {L2CAP_SAR_CONTINUATION, {3, 4, 5}, -1, OI_L2CAP_MTU_EXCEEDED}}},
        {"end short of the SDU length",
         {{L2CAP_SAR_START, {1, 2}, 5, OI_OK}, {L2CAP_SAR_END, {3, 4}, -1, OI_STATUS_INVALID_PACKET}}},
        {"continuation without start", {{L2CAP_SAR_CONTINUATION, {1}, -1, OI_STATUS_INVALID_PACKET}}},
        {"end without start", {{L2CAP_SAR_END, {1}, -1, OI_STATUS_INVALID_PACKET}}},
        {"start while an SDU is open",
         {{L2CAP_SAR_START, {1}, 4, OI_OK}, {L2CAP_SAR_START, {9}, 4, OI_STATUS_INVALID_PACKET}}},
        {"unsegmented while an SDU is open",
         {{L2CAP_SAR_START, {1}, 4, OI_OK}, {L2CAP_SAR_UNSEGMENTED, {9}, -1, OI_STATUS_INVALID_PACKET}}},
    };
    for (const auto& c : cases) {
        for (const auto& step : c.steps) EXPECT_EQ(ertm(step.sar, step.payload, step.sduLength), step.expected) << c.name;
        // A start or unsegmented frame that interrupts an open SDU is refused and also discards
        // the SDU it interrupted.
        EXPECT_FALSE(assembly.open) << c.name;
        EXPECT_EQ(sdu.data, nullptr) << c.name;
        // The assembler is usable again at once.
        ASSERT_EQ(ertm(L2CAP_SAR_START, {7}, 2), OI_OK) << c.name;
        ASSERT_EQ(ertm(L2CAP_SAR_END, {8}), OI_OK) << c.name;
        // Only the new bytes may appear; a leftover from the dropped SDU would show up in front of
        // them.
        EXPECT_EQ(delivered(), (Bytes{7, 8})) << c.name;
    }
}

TEST_F(SduAssembly, LeKFramesRebuildTheSdu) {
    // Six bytes, exactly the default MPS: two of length and four of data. The second frame brings
    // six more, and the SDU is complete at 10 bytes without any end marker.
    ASSERT_EQ(le({10, 0, 1, 2, 3, 4}), OI_OK);  // SDU of exactly the MTU
    ASSERT_EQ(le({5, 6, 7, 8, 9, 10}), OI_OK);
    EXPECT_EQ(delivered(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    ASSERT_EQ(le({0, 0}), OI_OK);  // an empty SDU
    EXPECT_NE(sdu.data, nullptr);
    EXPECT_EQ(sdu.length, 0);
}

TEST_F(SduAssembly, LeSduWithoutMemoryIsRefused) {
    // Makes the allocation for the SDU fail; -1 below turns the failures off again.
    OI_MEMMGR_FailAfter(0);
    EXPECT_EQ(le({4, 0, 1, 2}), OI_STATUS_OUT_OF_MEMORY);
    OI_MEMMGR_FailAfter(-1);
    EXPECT_FALSE(assembly.open);
    // Succeeds only if the failed SDU left nothing open, as 2, 0 must be read as a new length and
    // not as data.
    ASSERT_EQ(le({2, 0, 1, 2}), OI_OK);
    EXPECT_EQ(delivered(), (Bytes{1, 2}));
}

TEST_F(SduAssembly, LePeerViolationsDropTheSdu) {
    struct Case {
        const char* name;
        std::vector<Bytes> frames;
        OI_STATUS last;
    };
    // The defaults of le() apply: MPS 6 and MTU 10. The continuation above the MPS would bring the
    // SDU to 1 + 7 = 8 of 10 bytes, so only its own size of 7 can get it refused.
    const Case cases[] = {
        {"empty first K-frame", {{}}, OI_STATUS_INVALID_PACKET},
        {"first K-frame of one byte", {{4}}, OI_STATUS_INVALID_PACKET},
        {"SDU one byte above the MTU", {{11, 0}}, OI_L2CAP_MTU_EXCEEDED},
        {"first K-frame above the MPS", {{4, 0, 1, 2, 3, 4, 5}}, OI_L2CAP_MTU_EXCEEDED},
        {"continuation above the MPS", {{10, 0, 1}, {1, 2, 3, 4, 5, 6, 7}}, OI_L2CAP_MTU_EXCEEDED},
        {"too much data", {{4, 0, 1, 2}, {3, 4, 5}}, OI_L2CAP_MTU_EXCEEDED},
    };
    for (const auto& c : cases) {
        // All frames but the last must be accepted, so that the status checked below belongs to
        // the last one.
        for (size_t i = 0; i + 1 < c.frames.size(); ++i) ASSERT_EQ(le(c.frames[i]), OI_OK) << c.name;
        EXPECT_EQ(le(c.frames.back()), c.last) << c.name;
        EXPECT_FALSE(assembly.open) << c.name;
        EXPECT_EQ(sdu.data, nullptr) << c.name;
    }
}

}  // namespace
