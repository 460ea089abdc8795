/*
 * Checks how L2CAP signalling commands are built and parsed, mostly against literal bytes.
 * Building turns a format string and its arguments into a SIGNALMAN_PDU. Parsing runs the other
 * way: a reader cuts a PDU into commands, and the field and option parsers then work inside one
 * command's data. The fixture initialises the module before each test, and its helpers carry raw
 * bytes through the reader first, so a parser is reached only with a command the reader has
 * accepted.
 */
#include "stack/l2cap/signalman.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "stack/l2cap/l2cap_frame.h"
#include "testing/stack/runtime_fixture.h"

namespace {

using Bytes = std::vector<OI_BYTE>;

class SignalMan : public runtime_test::RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        OI_SignalMan_Init();
    }
    // Only the first pdu.length bytes are taken, so whatever lies in the rest of the buffer can't
    // affect a comparison.
    static Bytes bytes(const SIGNALMAN_PDU& pdu) { return Bytes(pdu.bytes, pdu.bytes + pdu.length); }
    // A Configuration Request from raw command bytes, its data length filled in.
    struct ParsedRequest {
        // Holds the reader's error if the command could not be cut out, otherwise the option
        // parser's result. In the first case the other fields stay zero.
        OI_STATUS status;
        OI_UINT16 cid, flags, unknownLength;
        OI_L2CAP_CONFIG_OPTIONS options;
        OI_BYTE unknown[SIGNALMAN_MAX_UNKNOWN_OPTIONS];
    };
    static ParsedRequest parseRequest(Bytes raw) {
        ParsedRequest p{};
        // The data length excludes the 4-byte command header, so a 6-byte request gets 2. The
        // vector is passed by value, which leaves the caller's bytes unpatched, and it must hold
        // at least those 4 bytes.
        L2CAP_SetLE16(raw.data() + 2, static_cast<OI_UINT16>(raw.size() - 4));
        SIGNALMAN_COMMAND command;
        p.status = single(raw, &command);
        if (p.status == OI_OK) {
            p.status = SignalMan_ParseConfigReq(&command, &p.cid, &p.flags, &p.options, p.unknown, &p.unknownLength);
        }
        return p;
    }
    // One command from raw command bytes (header included).
    static OI_STATUS single(const Bytes& raw, SIGNALMAN_COMMAND* command) {
        SIGNALMAN_READER reader;
        SignalMan_ReaderInit(&reader, raw.data(), static_cast<OI_UINT16>(raw.size()));
        OI_BOOL header;
        return SignalMan_NextCommand(&reader, command, &header);
    }
};

// 255 different values without a zero use up the one-byte range, so the next call has to wrap, and
// it must go to 1 and skip 0.
TEST_F(SignalMan, IdentifiersRunFromOneTo255AndNeverZero) {
    std::set<int> seen;
    for (int i = 0; i < 255; ++i) seen.insert(OI_SignalMan_NextIdentifier());
    EXPECT_EQ(seen.size(), 255u);
    EXPECT_EQ(seen.count(0), 0u);
    EXPECT_EQ(OI_SignalMan_NextIdentifier(), 1);
}

TEST_F(SignalMan, ExtendedFeaturesFollowTheConfiguration) {
    OI_BYTE mask[4];
    // The two flags together add 0x28, bits 3 and 5, to the fixed 0x80, 0x02. The mask is stored
    // low byte first.
    OI_SignalMan_ExtendedFeatures(TRUE, TRUE, mask);
    EXPECT_EQ(Bytes(mask, mask + 4), (Bytes{0xA8, 0x02, 0, 0}));
    OI_SignalMan_ExtendedFeatures(FALSE, FALSE, mask);
    EXPECT_EQ(Bytes(mask, mask + 4), (Bytes{0x80, 0x02, 0, 0}));
}

TEST_F(SignalMan, CommandsAreBuiltWithBothLengths) {
    SIGNALMAN_PDU pdu;
    // Each "a" writes 16 bits low byte first. The data is 4 bytes and the PDU length is 4 + 4 = 8,
    // because it also counts the command header.
    ASSERT_EQ(SignalMan_BuildCommand(&pdu, L2CAP_SIG_CONNECT_REQ, 7, "aa", 0x0019u, 0x0140u), OI_OK);
    EXPECT_EQ(bytes(pdu), (Bytes{0x08, 0x00, 0x01, 0x00, 0x02, 0x07, 0x04, 0x00, 0x19, 0x00, 0x40, 0x01}));

    // A Configuration Request with MTU, retransmission (null MPS sends 0) and FCS; no QoS or
    // flush timeout.
    OI_UINT16 mtu = 1024;
    OI_UINT8 mode = 3, window = 63, maxTransmit = 16, fcs = 0;
    OI_UINT16 timeout = 0;
    // A null pointer for "s" or "f" drops that option entirely, whereas the null MPS inside "r"
    // still sends two zero bytes, as the option has a fixed size. The data is 4 bytes of fields, 4
    // of MTU, 11 of retransmission and 3 of FCS, 22 (0x16) in all, and the PDU length is 26
    // (0x1A).
    ASSERT_EQ(SignalMan_BuildCommand(&pdu, L2CAP_SIG_CONFIG_REQ, 9, "aamsfro", 0x0041u, 0u, &mtu, nullptr, nullptr,
                                     &mode, &window, &maxTransmit, &timeout, &timeout, nullptr, &fcs),
              OI_OK);
    EXPECT_EQ(bytes(pdu), (Bytes{0x1A, 0x00, 0x01, 0x00, 0x04, 0x09, 0x16, 0x00, 0x41, 0x00, 0x00, 0x00,
                                 0x01, 0x02, 0x00, 0x04, 0x04, 0x09, 0x03, 0x3F, 0x10, 0, 0, 0, 0, 0, 0,
                                 0x05, 0x01, 0x00}));

    // The QoS option: best effort, latency and delay variation unspecified.
    OI_UINT8 service = 1;
    ASSERT_EQ(SignalMan_BuildCommand(&pdu, L2CAP_SIG_CONFIG_REQ, 1, "s", &service), OI_OK);
    ASSERT_EQ(pdu.length, 8 + 24);
    EXPECT_EQ(Bytes(pdu.bytes + 8, pdu.bytes + 12), (Bytes{0x03, 22, 0x00, 0x01}));
    // Latency and delay variation are the last two 4-byte fields. They begin at 24, after 8 header
    // bytes, the option's 2-byte header, flags, service type and three 4-byte fields.
    EXPECT_EQ(Bytes(pdu.bytes + 24, pdu.bytes + 32), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    SignalMan_BuildCommandReject(&pdu, 4, 2, 0, 0x0040, 0x0123);
    EXPECT_EQ(bytes(pdu), (Bytes{0x0A, 0x00, 0x01, 0x00, 0x01, 0x04, 0x06, 0x00, 0x02, 0x00, 0x40, 0x00, 0x23, 0x01}));
    // Reason 2 carries two CIDs, but reason 0 carries nothing after itself, so the PDU is 4 + 4 +
    // 2 = 10 bytes and the CID arguments are ignored.
    SignalMan_BuildCommandReject(&pdu, 4, 0, 0, 0, 0);
    EXPECT_EQ(pdu.length, 10);
}

TEST_F(SignalMan, OversizedCommandIsRefusedNotWritten) {
    SIGNALMAN_PDU pdu;
    // This fills the data area exactly. The "c" in the next command adds a single byte and must be
    // refused.
    Bytes big(SIGNALMAN_MAX_COMMAND_DATA, 0x55);
    ASSERT_EQ(SignalMan_BuildCommand(&pdu, L2CAP_SIG_ECHO_RSP, 1, "d", big.data(), unsigned(big.size())), OI_OK);
    EXPECT_EQ(pdu.length, 8 + SIGNALMAN_MAX_COMMAND_DATA);
    EXPECT_EQ(SignalMan_BuildCommand(&pdu, L2CAP_SIG_ECHO_RSP, 1, "dc", big.data(), unsigned(big.size()), 1u),
              OI_STATUS_BUFFER_TOO_SMALL);
    // A failed build leaves a length of zero, not the length of the previous command or a
    // half-written one.
    EXPECT_EQ(pdu.length, 0);
    EXPECT_EQ(SignalMan_BuildCommand(&pdu, L2CAP_SIG_ECHO_RSP, 1, "x"), OI_STATUS_INVALID_PARAMETERS);
}

TEST_F(SignalMan, PduIsSplitCommandByCommand) {
    // A Connection Request and a Configuration Request in one PDU.
    Bytes pdu{0x02, 0x01, 0x04, 0x00, 0x01, 0x00, 0x40, 0x00, 0x04, 0x02, 0x08, 0x00,
              0x40, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x02};
    SIGNALMAN_READER reader;
    // The reader starts at the first command header, so the bytes hold no L2CAP header in front.
    SignalMan_ReaderInit(&reader, pdu.data(), static_cast<OI_UINT16>(pdu.size()));
    SIGNALMAN_COMMAND command;
    OI_BOOL header;
    ASSERT_EQ(SignalMan_NextCommand(&reader, &command, &header), OI_OK);
    EXPECT_EQ(command.code, L2CAP_SIG_CONNECT_REQ);
    OI_UINT16 fields[2];
    ASSERT_EQ(SignalMan_ReadFields(&command, fields, 2), OI_OK);
    EXPECT_EQ(fields[0], 0x0001);
    EXPECT_EQ(fields[1], 0x0040);
    ASSERT_EQ(SignalMan_NextCommand(&reader, &command, &header), OI_OK);
    EXPECT_EQ(command.code, L2CAP_SIG_CONFIG_REQ);
    EXPECT_EQ(command.identifier, 2);
    // The commands take 4 + 4 and 4 + 8 bytes, which uses up all 20.
    EXPECT_TRUE(SignalMan_ReaderDone(&reader));
}

TEST_F(SignalMan, MalformedCommandsEndThePdu) {
    struct Case {
        const char* name;
        Bytes pdu;
        // Whether the failing call still read a full 4-byte header, in which case the code and
        // identifier of the bad command are known.
        bool headerRead;
    };
    // In 16 bits, 0xFFFF plus the 4 header bytes wraps to 3 and would seem to fit the 5-byte PDU,
    // so the length check must not wrap. In the last case the flag must go back to false after a
    // good command has set it.
    const Case cases[] = {
        {"three header bytes", {0x02, 0x01, 0x04}, false},
        {"data beyond the PDU", {0x02, 0x01, 0x05, 0x00, 0x01, 0x00, 0x40, 0x00}, true},
        {"length 0xFFFF", {0x08, 0x01, 0xFF, 0xFF, 0x00}, true},
        {"a good command then a truncated one", {0x08, 0x01, 0x00, 0x00, 0x0A}, false},
    };
    for (const auto& c : cases) {
        SIGNALMAN_READER reader;
        SignalMan_ReaderInit(&reader, c.pdu.data(), static_cast<OI_UINT16>(c.pdu.size()));
        SIGNALMAN_COMMAND command;
        OI_BOOL header = FALSE;
        OI_STATUS status;
        // Good commands are stepped over until the first error. The loop relies on the reader
        // failing at some point, which each case ends with.
        while ((status = SignalMan_NextCommand(&reader, &command, &header)) == OI_OK) {
        }
        EXPECT_EQ(status, OI_STATUS_INVALID_PACKET) << c.name;
        EXPECT_EQ(header != 0, c.headerRead) << c.name;
        // After an error nothing more can be read, since the start of a following command can't be
        // found once a length is wrong.
        EXPECT_TRUE(SignalMan_ReaderDone(&reader)) << c.name;
    }
    // Fixed fields beyond a command's own data are refused, though the PDU has more bytes.
    Bytes shortConnect{0x02, 0x01, 0x02, 0x00, 0x01, 0x00, 0x40, 0x00};
    SIGNALMAN_COMMAND command;
    // The command itself is sound: it declares 2 bytes of data and they are present. Only reading
    // two fields, 4 bytes, goes beyond it, into bytes that belong to the rest of the PDU.
    ASSERT_EQ(single(shortConnect, &command), OI_OK);
    OI_UINT16 fields[2];
    EXPECT_EQ(SignalMan_ReadFields(&command, fields, 2), OI_STATUS_INVALID_PACKET);
}

TEST_F(SignalMan, ConfigurationRequestOptionsAreParsed) {
    Bytes raw{0x04, 0x01, 0x00, 0x00,  // header, length patched below
              0x41, 0x00, 0x03, 0x00,  // destination CID, flags (continuation + junk bit)
              0x01, 0x02, 0xA0, 0x02,  // MTU 672
              0x82, 0x02, 0x10, 0x00,  // flush timeout with the hint bit: still read
              0x04, 0x09, 0x03, 0x0A, 0x05, 0xD0, 0x07, 0xE0, 0x2E, 0x00, 0x01,  // ERTM
              0x05, 0x01, 0x00,        // no FCS
              0x90, 0x01, 0x00,        // unknown hint: skipped
              0x10, 0x02, 0xAB, 0xCD}; // unknown: echoed
    ParsedRequest p = parseRequest(raw);
    ASSERT_EQ(p.status, OI_OK);
    const OI_L2CAP_CONFIG_OPTIONS& o = p.options;
    EXPECT_EQ(p.cid, 0x0041);
    // The request holds 0x0003, and only the continuation bit is passed on.
    EXPECT_EQ(p.flags, 1);
    EXPECT_EQ(o.present, L2CAP_OPTION_MTU | L2CAP_OPTION_FLUSH_TIMEOUT | L2CAP_OPTION_RETRANSMISSION | L2CAP_OPTION_FCS);
    EXPECT_EQ(o.mtu, 672);
    EXPECT_EQ(o.flushTimeout, 16);
    EXPECT_EQ(o.mode, 3);
    EXPECT_EQ(o.txWindow, 10);
    EXPECT_EQ(o.maxTransmit, 5);
    // The 16-bit values are stored low byte first: D0 07 is 0x07D0, or 2000, and E0 2E is 0x2EE0,
    // or 12000.
    EXPECT_EQ(o.retransmissionTimeout, 2000);
    EXPECT_EQ(o.monitorTimeout, 12000);
    EXPECT_EQ(o.mps, 256);
    // An unknown option is kept with its type and length bytes, ready to be sent back. The one
    // with the hint bit, 0x90, leaves no trace.
    EXPECT_EQ(Bytes(p.unknown, p.unknown + p.unknownLength), (Bytes{0x10, 0x02, 0xAB, 0xCD}));
}

TEST_F(SignalMan, MalformedConfigurationOptionsAreRefused) {
    struct Case {
        const char* name;
        Bytes options;
        OI_STATUS expected;
    };
    Bytes manyUnknown;
    for (int i = 0; i < 3; ++i) {  // 3 x 32 = 96 bytes of unknown options
        manyUnknown.push_back(0x20);
        manyUnknown.push_back(30);
        manyUnknown.insert(manyUnknown.end(), 30, 0);
    }
    // Two whole options of 32 bytes, then one of 2 + 27 bytes, give 64 + 29 = 93.
    Bytes justUnder(manyUnknown.begin(), manyUnknown.begin() + 64);
    justUnder.insert(justUnder.end(), {0x21, 27});
    justUnder.insert(justUnder.end(), 27, 0);  // 93 bytes
    // A value shorter than its option needs is refused even when more bytes follow, while a longer
    // one is accepted. The sizes 93 and 96 lie on either side of the room for unknown options.
    const Case cases[] = {
        {"option header cut", {0x01}, OI_STATUS_INVALID_PACKET},
        {"option value beyond the command", {0x01, 0x04, 0xA0, 0x02}, OI_STATUS_INVALID_PACKET},
        {"MTU option of one byte", {0x01, 0x01, 0xA0, 0x05, 0x01, 0x00}, OI_STATUS_INVALID_PACKET},
        {"retransmission option of 8 bytes", {0x04, 0x08, 3, 1, 1, 0, 0, 0, 0, 0}, OI_STATUS_INVALID_PACKET},
        {"unknown options of 96 bytes", manyUnknown, OI_STATUS_BUFFER_TOO_SMALL},
        {"unknown options of 93 bytes", justUnder, OI_OK},
        {"longer MTU option", {0x01, 0x03, 0xA0, 0x02, 0xFF}, OI_OK},
    };
    for (const auto& c : cases) {
        // The two length bytes are zero here because parseRequest fills them in.
        Bytes raw{0x04, 0x01, 0, 0, 0x41, 0x00, 0x00, 0x00};
        raw.insert(raw.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(parseRequest(raw).status, c.expected) << c.name;
    }
    // A request without its flags.
    EXPECT_EQ(parseRequest({0x04, 0x01, 0x00, 0x00, 0x41, 0x00}).status, OI_STATUS_INVALID_PACKET);
}

TEST_F(SignalMan, ConfigurationResponseSkipsOtherOptions) {
    Bytes raw{0x05, 0x03, 0, 0, 0x40, 0x01, 0x00, 0x00, 0x01, 0x00,  // source CID, flags, result 1
              0x07, 0x02, 0x3F, 0x00,                                // extended window: skipped
              0x01, 0x02, 0x30, 0x00};                               // MTU 48
    L2CAP_SetLE16(raw.data() + 2, static_cast<OI_UINT16>(raw.size() - 4));
    SIGNALMAN_COMMAND command;
    ASSERT_EQ(single(raw, &command), OI_OK);
    OI_UINT16 cid, flags, result;
    OI_L2CAP_CONFIG_OPTIONS o;
    ASSERT_EQ(SignalMan_ParseConfigRsp(&command, &cid, &flags, &result, &o), OI_OK);
    EXPECT_EQ(cid, 0x0140);
    EXPECT_EQ(result, 1);
    // A skipped option sets no bit, so only the MTU that follows it is reported.
    EXPECT_EQ(o.present, L2CAP_OPTION_MTU);
    EXPECT_EQ(o.mtu, 48);

    // This cuts the MTU value to one byte. The command length is patched again to match, so the
    // reader accepts the command and the refusal has to come from the option parser.
    raw.resize(raw.size() - 1);
    L2CAP_SetLE16(raw.data() + 2, static_cast<OI_UINT16>(raw.size() - 4));
    ASSERT_EQ(single(raw, &command), OI_OK);
    EXPECT_EQ(SignalMan_ParseConfigRsp(&command, &cid, &flags, &result, &o), OI_STATUS_INVALID_PACKET);
}

}  // namespace
