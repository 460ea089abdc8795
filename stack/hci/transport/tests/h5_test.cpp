// The three-wire UART transport against a peer written here from the Bluetooth Core
// (Vol 4 Part D): SLIP, the packet header, the data integrity check computed bit by bit, link
// establishment, acknowledgements, the sliding window and retransmission. The HCI layer above
// is the real one; the driver below hands the bytes to the peer.

#include "stack/hci/transport/h5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_recv.h"
#include "stack/hci/transport/transport.h"
#include "stack/runtime/fatal.h"
#include "testing/stack/hci_fixture.h"

namespace {

using hcitest::Bytes;
using hcitest::HciFixture;

// ---- the peer ----

OI_UINT16 bitwiseCrc(const Bytes& data) {
    OI_UINT16 crc = 0xFFFF;
    for (OI_BYTE byte : data) {
        for (int bit = 0; bit < 8; ++bit) {
            bool feedback = ((crc ^ (byte >> bit)) & 1) != 0;
            crc >>= 1;
            if (feedback) crc ^= 0x8408;  // x^16 + x^12 + x^5 + 1, shifted out low bit first
        }
    }
    return crc;
}

OI_UINT16 reverse16(OI_UINT16 v) {
    OI_UINT16 r = 0;
    for (int i = 0; i < 16; ++i) r = (OI_UINT16)(r << 1 | ((v >> i) & 1));
    return r;
}

struct Frame {
    OI_UINT8 seq = 0, ack = 0, type = 0;
    bool reliable = false, crc = false;
    Bytes payload;
};

Bytes slip(const Bytes& raw) {
    Bytes out = {0xC0};
    for (OI_BYTE b : raw) {
        if (b == 0xC0) {
            out.push_back(0xDB), out.push_back(0xDC);
        } else if (b == 0xDB) {
            out.push_back(0xDB), out.push_back(0xDD);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0xC0);
    return out;
}

Bytes packet(const Frame& f) {
    Bytes raw(4);
    raw[0] = (OI_BYTE)(f.seq | f.ack << 3 | (f.crc ? 0x40 : 0) | (f.reliable ? 0x80 : 0));
    raw[1] = (OI_BYTE)(f.type | (f.payload.size() & 0x0F) << 4);
    raw[2] = (OI_BYTE)(f.payload.size() >> 4);
    raw[3] = (OI_BYTE)~(raw[0] + raw[1] + raw[2]);
    for (OI_BYTE b : f.payload) raw.push_back(b);
    if (f.crc) {
        OI_UINT16 c = reverse16(bitwiseCrc(raw));
        raw.push_back((OI_BYTE)(c >> 8));
        raw.push_back((OI_BYTE)c);
    }
    return raw;
}

// Everything the host wrote, split into frames; a frame that breaks the rules fails the test.
struct Wire {
    Bytes bytes;
    size_t taken = 0;

    std::vector<Frame> frames() {
        std::vector<Frame> out;
        while (true) {
            size_t start = taken;
            while (start < bytes.size() && bytes[start] != 0xC0) ++start;
            size_t end = start + 1;
            while (end < bytes.size() && bytes[end] != 0xC0) ++end;
            if (end >= bytes.size()) return out;
            Bytes raw;
            for (size_t i = start + 1; i < end; ++i) {
                if (bytes[i] == 0xDB) {
                    ++i;
                    EXPECT_TRUE(bytes[i] == 0xDC || bytes[i] == 0xDD);
                    raw.push_back(bytes[i] == 0xDC ? 0xC0 : 0xDB);
                } else {
                    raw.push_back(bytes[i]);
                }
            }
            taken = end + 1;
            EXPECT_GE(raw.size(), 4u);
            if (raw.size() < 4) continue;
            EXPECT_EQ((OI_UINT8)(raw[0] + raw[1] + raw[2] + raw[3]), 0xFF);
            Frame f;
            f.seq = raw[0] & 7;
            f.ack = (raw[0] >> 3) & 7;
            f.crc = raw[0] & 0x40;
            f.reliable = raw[0] & 0x80;
            f.type = raw[1] & 0x0F;
            size_t length = raw[1] >> 4 | raw[2] << 4;
            EXPECT_EQ(raw.size(), 4 + length + (f.crc ? 2 : 0));
            if (f.crc) {
                Bytes covered(raw.begin(), raw.end() - 2);
                OI_UINT16 c = reverse16(bitwiseCrc(covered));
                EXPECT_EQ(raw[raw.size() - 2], (OI_BYTE)(c >> 8));
                EXPECT_EQ(raw[raw.size() - 1], (OI_BYTE)c);
            }
            f.payload.assign(raw.begin() + 4, raw.begin() + 4 + (long)std::min(length, raw.size() - 4));
            out.push_back(f);
        }
    }
};

Wire wire;
OI_BYTE driverBuffer[4096];
OI_UINT16 driverBufferSize = sizeof driverBuffer;
OI_STATUS writeResult = OI_HCI_TX_COMPLETE;

HciDriver_t testDriver() {
    HciDriver_t d{};
    d.id = 1;
    d.name = "POSIX";
    d.open = [](OI_UINT32 argument, const char*) {
        EXPECT_EQ(argument, 1u);  // even parity, no hardware flow control
        HciTransport_DriverEvent(driverBuffer, driverBufferSize, OI_HCITRANS_INITIALIZING);
        return OI_OK;
    };
    d.close = [] { return OI_OK; };
    d.write = [](const OI_BYTE* b, OI_UINT32 n) {
        wire.bytes.insert(wire.bytes.end(), b, b + n);
        return writeResult;
    };
    return d;
}
HciDriver_t driver = testDriver();

const Bytes kSync = {0x01, 0x7E}, kSyncResponse = {0x02, 0x7D}, kConfigResponse = {0x04, 0x7B};

std::vector<OI_UINT8> hardwareErrors;
void onHardwareError(OI_UINT8, const OI_HCI_EVENT_PARAM* p, OI_UINT16) {
    hardwareErrors.push_back((OI_UINT8)p[0]);
}
int fatals;

class H5 : public HciFixture {
  protected:
    void SetUp() override {
        HciFixture::SetUp();
        wire = Wire{};
        driverBufferSize = sizeof driverBuffer;
        writeResult = OI_HCI_TX_COMPLETE;
        hardwareErrors.clear();
        fatals = 0;
        OI_Fatal_SetTerminator([](OI_TERMINATE_KIND, int) { ++fatals; });
        OI_HCI_SetEventHandler(OI_HCIEV_HARDWARE_ERROR, onHardwareError);
        HciTransport_Bind(&hciTransportH5, &driver);
        OI_HCIIfc_SetTransportSend(OI_HCIIfc_Send);
    }
    void TearDown() override {
        hciTransportH5.terminate();
        HciTransport_Bind(nullptr, nullptr);
        HciFixture::TearDown();
    }

    void feed(const Bytes& raw) { hciTransportH5.driverReceive(raw.data(), (OI_UINT32)raw.size()); }
    void peerSends(const Frame& f) { feed(slip(packet(f))); }
    void peerLink(const Bytes& message) {
        Frame f;
        f.type = 15;
        f.payload = message;
        peerSends(f);
    }
    // The frames written since the last look.
    std::vector<Frame> sent() { return wire.frames(); }

    // Link establishment up to the active link, with the controller's configuration byte.
    void establish(OI_BYTE config = 0x14) {
        ASSERT_EQ(hciTransportH5.init(), OI_STATUS_INITIALIZATION_PENDING);
        advanceMs(100);
        auto f = sent();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].type, 15);
        EXPECT_FALSE(f[0].reliable);
        EXPECT_FALSE(f[0].crc);
        EXPECT_EQ(f[0].payload, kSync);
        peerLink(kSyncResponse);
        f = sent();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].payload, (Bytes{0x03, 0xFC, 0x14}));
        EXPECT_EQ(hciTransportH5.pollInit(), OI_STATUS_INITIALIZATION_PENDING);
        Bytes response = kConfigResponse;
        response.push_back(config);
        peerLink(response);
        ASSERT_EQ(hciTransportH5.pollInit(), OI_OK);
    }

    // A reliable packet from the peer.
    void peerReliable(OI_UINT8 type, OI_UINT8 seq, OI_UINT8 ack, const Bytes& payload, bool crc = true) {
        Frame f;
        f.type = type;
        f.seq = seq;
        f.ack = ack;
        f.reliable = true;
        f.crc = crc;
        f.payload = payload;
        peerSends(f);
    }
    void peerAck(OI_UINT8 ack) {
        Frame f;
        f.ack = ack;
        peerSends(f);
    }
    // ACL through the byte interface: type, handle and flags, length, payload.
    OI_STATUS sendAcl(OI_BYTE marker) {
        Bytes p = {2, 0x01, 0x00, 3, 0, marker, 0xC0, 0xDB};
        return hciTransportH5.sendRaw(p.data(), (OI_UINT16)p.size());
    }
};

TEST(H5Crc, MatchesTheCheckValueAndTheBitwiseDefinition) {
    const char* check = "123456789";
    OI_UINT16 crc = 0xFFFF;
    CRC16_Update((const OI_BYTE*)check, 9, &crc);
    EXPECT_EQ(crc, 0x6F91);
    OI_BYTE out[2];
    BitReverse16(crc, out);
    EXPECT_EQ(out[0], 0x89);
    EXPECT_EQ(out[1], 0xF6);
    Bytes data;
    for (int i = 0; i < 300; ++i) data.push_back((OI_BYTE)(i * 37 + 11));
    crc = 0xFFFF;
    CRC16_Update(data.data(), 100, &crc);  // in pieces as the transmitter does
    CRC16_Update(data.data() + 100, 200, &crc);
    EXPECT_EQ(crc, bitwiseCrc(data));
}

TEST_F(H5, LinkEstablishmentAndCommandRoundTrip) {
    establish();
    static OI_STATUS result;
    result = 0xFFFF;
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_RESET, [](OI_STATUS s) { result = s; }), OI_OK);
    auto f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].reliable);
    EXPECT_TRUE(f[0].crc);
    EXPECT_EQ(f[0].type, 1);
    EXPECT_EQ(f[0].seq, 0);
    EXPECT_EQ(f[0].payload, (Bytes{0x03, 0x0C, 0x00}));

    // Command Complete, acknowledging the command.
    peerReliable(4, 0, 1, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
    runDispatcher();
    EXPECT_EQ(result, OI_OK);
    // Our acknowledgement comes bare a tick later.
    EXPECT_TRUE(sent().empty());
    advanceMs(100);
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 0);
    EXPECT_FALSE(f[0].reliable);
    EXPECT_EQ(f[0].ack, 1);
    EXPECT_TRUE(f[0].payload.empty());
    EXPECT_EQ(assertions(), 0);
}

TEST_F(H5, ControllerSyncIsAnsweredAndUnansweredSyncGivesUp) {
    ASSERT_EQ(hciTransportH5.init(), OI_STATUS_INITIALIZATION_PENDING);
    peerLink(kSync);
    auto f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, kSyncResponse);
    for (int i = 0; i < 60 && fatals == 0; ++i) advanceMs(100);
    EXPECT_EQ(fatals, 1);
    EXPECT_TRUE(logged("retry limit exceeded, giving up"));
    EXPECT_GE(sent().size(), 26u);
}

TEST_F(H5, ConfigurationIsNegotiated) {
    struct Case {
        Bytes response;
        bool active;
        bool crc;
    } cases[] = {
        {{0x04, 0x7B, 0x17}, false, false},  // window 7 above the offered 4
        {{0x04, 0x7B, 0x04}, true, false},   // no integrity check
        {{0x04, 0x7B}, true, false},         // no configuration byte: the defaults, window 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response.size());
        wire = Wire{};
        logs.clear();
        ASSERT_EQ(hciTransportH5.init(), OI_STATUS_INITIALIZATION_PENDING);
        advanceMs(100);
        peerLink(kSyncResponse);
        sent();
        peerLink(c.response);
        EXPECT_EQ(hciTransportH5.pollInit() == OI_OK, c.active);
        if (!c.active) {
            EXPECT_TRUE(logged("Configuration failed - device is not configuring link correctly"));
            advanceMs(100);
            auto f = sent();
            ASSERT_FALSE(f.empty());
            EXPECT_EQ(f.back().payload, kSync);  // establishment starts over
        } else {
            ASSERT_EQ(sendAcl(1), OI_OK);
            auto f = sent();
            ASSERT_EQ(f.size(), 1u);
            EXPECT_EQ(f[0].crc, c.crc);
        }
        hciTransportH5.terminate();
    }
}

TEST_F(H5, FramingOfReceivedPackets) {
    establish();
    // 0xC0 and 0xDB inside a packet arrive escaped.
    peerReliable(4, 0, 0, {0x10, 0x01, 0xC0});
    EXPECT_EQ(hardwareErrors, (std::vector<OI_UINT8>{0xC0}));
    // Two delimiters: an empty frame, logged; the second one opens the next frame.
    Bytes twice = slip(packet(Frame{1, 0, 4, true, true, {0x10, 0x01, 0xDB}}));
    twice.insert(twice.begin(), 0xC0);
    feed(twice);
    EXPECT_TRUE(logged("Short packet"));
    EXPECT_EQ(hardwareErrors, (std::vector<OI_UINT8>{0xC0, 0xDB}));

    struct Bad {
        const char* what;
        Bytes raw;
    };
    Bytes checksum = packet(Frame{2, 0, 4, true, true, {0x10, 0x01, 0x05}});
    checksum[3] = (OI_BYTE)(checksum[3] - 1);  // header sums to 0xFE
    Bytes corrupt = packet(Frame{2, 0, 4, true, true, {0x10, 0x01, 0x05}});
    corrupt[6] ^= 0x01;
    Bytes badAck = packet(Frame{2, 0, 0, true, true, {}});
    badAck.back() ^= 0xFF;  // flagged CRC on a packet with no payload
    Bytes length = packet(Frame{2, 0, 4, true, false, {0x10, 0x01, 0x05}});
    length.pop_back();
    for (const Bad& b : {Bad{"Header checksum error", checksum}, Bad{"Data integrity error", corrupt},
                         Bad{"Data integrity error", badAck}, Bad{"Wrong packet length", length}}) {
        logs.clear();
        feed(slip(b.raw));
        EXPECT_TRUE(logged(b.what)) << b.what;
    }
    EXPECT_EQ(hardwareErrors.size(), 2u);
    // A bad escape drops the frame; the receiver finds the next one.
    feed({0xC0, 0x01, 0xDB, 0x01, 0xC0});
    peerReliable(4, 2, 0, {0x10, 0x01, 0x07});
    EXPECT_EQ(hardwareErrors.back(), 0x07);
}

TEST_F(H5, DuplicateIsDeliveredOnceAndAcknowledgedTwice) {
    establish();
    peerReliable(4, 0, 0, {0x10, 0x01, 0x09});
    advanceMs(100);
    auto f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].ack, 1);
    peerReliable(4, 0, 0, {0x10, 0x01, 0x09});  // our acknowledgement was lost
    advanceMs(100);
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 0);
    EXPECT_EQ(f[0].ack, 1);
    EXPECT_EQ(hardwareErrors.size(), 1u);
    // Out of order ahead: dropped without an acknowledgement.
    peerReliable(4, 3, 0, {0x10, 0x01, 0x0A});
    advanceMs(100);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(hardwareErrors.size(), 1u);
}

TEST_F(H5, WindowNodesAndRetransmission) {
    establish();
    for (OI_BYTE i = 0; i < 4; ++i) EXPECT_EQ(sendAcl(i), OI_OK);
    EXPECT_EQ(sendAcl(4), OI_BUSY_FAIL);  // no free node: the send fails, nothing is overwritten
    ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_RESET, nullptr), OI_OK);
    auto f = sent();
    ASSERT_EQ(f.size(), 4u);  // the command waits behind a full window
    for (OI_BYTE i = 0; i < 4; ++i) {
        EXPECT_EQ(f[i].seq, i);
        EXPECT_EQ(f[i].payload, (Bytes{0x01, 0x00, 3, 0, i, 0xC0, 0xDB}));
    }
    // Nothing acknowledged: all four again after 200 ms, in order.
    advanceMs(200);
    f = sent();
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].seq, 0);
    EXPECT_EQ(f[3].seq, 3);
    // Two acknowledged: the command goes out, and a new ACL send has a node.
    peerAck(2);
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 1);
    EXPECT_EQ(f[0].seq, 4);
    EXPECT_EQ(sendAcl(5), OI_OK);
    peerAck(6);
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].seq, 5);
    peerAck(7);
    advanceMs(1000);
    EXPECT_TRUE(sent().empty());  // all acknowledged: nothing retransmitted
}

TEST_F(H5, SmallDriverBufferStillCarriesTheWholePacketAndItsCrc) {
    driverBufferSize = 8;
    establish();
    Bytes p = {2, 0x01, 0x00, 20, 0};
    for (int i = 0; i < 20; ++i) p.push_back((OI_BYTE)(0xC0 + (i & 0x1B)));
    ASSERT_EQ(hciTransportH5.sendRaw(p.data(), (OI_UINT16)p.size()), OI_OK);
    auto f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].crc);
    EXPECT_EQ(f[0].payload, Bytes(p.begin() + 1, p.end()));
}

TEST_F(H5, ResyncSleepAndWake) {
    establish();
    peerLink(kSync);  // the controller restarted
    EXPECT_TRUE(logged("Transport resynching"));
    EXPECT_NE(hciTransportH5.pollInit(), OI_OK);
    sent();
    advanceMs(100);
    auto f = sent();
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.back().payload, kSync);
    peerLink(kSyncResponse);
    peerLink({0x04, 0x7B, 0x14});
    EXPECT_TRUE(logged("OI_HCIIfc_DeviceHasBeenReset"));
    sent();

    // Asleep: a send wakes the controller first.
    peerLink({0x07, 0x78});
    ASSERT_EQ(sendAcl(1), OI_OK);
    runDispatcher();
    f = sent();
    ASSERT_EQ(f.size(), 1u);  // the ACL packet waits
    EXPECT_EQ(f[0].payload, (Bytes{0x05, 0xFA}));
    advanceMs(100);
    f = sent();
    ASSERT_EQ(f.size(), 1u);  // wakeup again, every 100 ms
    EXPECT_EQ(f[0].payload, (Bytes{0x05, 0xFA}));
    peerLink({0x06, 0xF9});
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 2);
    // The controller wakes us: answered with woken.
    peerLink({0x07, 0x78});
    peerLink({0x05, 0xFA});
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, (Bytes{0x06, 0xF9}));
}

TEST_F(H5, SendsBeforeTheLinkIsUpCompleteWithLinkNotActive) {
    ASSERT_EQ(hciTransportH5.init(), OI_STATUS_INITIALIZATION_PENDING);
    ASSERT_EQ(sendAcl(1), OI_OK);
    runDispatcher();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(logged("ACL transmit error"));  // its completion carried 1215
}

}  // namespace
