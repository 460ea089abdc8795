#include "stack/profiles/rfcomm.h"

#include <gtest/gtest.h>

#include <sstream>

#include "stack/profiles/rfcomm_internal.h"
#include "stack/profiles/tests/rfcomm_air.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/two_stack_fixture.h"

using l2captest::Bytes;
using l2captest::field;
using l2captest::hex;
using l2captest::recorder;
using l2captest::unhex;

namespace rfcommtest {

// ---- Callbacks shared by both stacks: each writes event lines into its process's recorder ----

void record(const std::string& line) {
    recorder.events.push_back(line);
}

std::string acceptMode = "accept";
OI_UINT16 serverBufferBytes = 0;

void onDisconnect(OI_RFCOMM_LINK_HANDLE h, OI_STATUS reason) {
    BD_ADDR a{};
    OI_STATUS s = OI_RFCOMM_GetRemoteAddress(h, &a);
    record("rfcdisc " + std::to_string(h) + " " + std::to_string(reason) + " addr " + std::to_string(s) +
           " " + hex(a.addr, 6));
}
void onData(OI_RFCOMM_LINK_HANDLE h, const OI_BYTE* data, OI_UINT16 length) {
    if (recorder.countOnly) {
        recorder.bytesReceived += length;
        return;
    }
    record("rfcdata " + std::to_string(h) + " " + hex(data, length));
}
void onLineStatus(OI_RFCOMM_LINK_HANDLE h, OI_UINT8 st) {
    record("rfcrls " + std::to_string(h) + " " + std::to_string(st));
}
void onModemStatus(OI_RFCOMM_LINK_HANDLE h, OI_UINT8 sig, OI_UINT8 brk) {
    record("rfcmsc " + std::to_string(h) + " " + std::to_string(sig) + " " + std::to_string(brk));
}
void onPortParams(OI_RFCOMM_LINK_HANDLE h, const OI_RFCOMM_PORT_PARAMS* p) {
    record("rfcrpn " + std::to_string(h) + " " + std::to_string(p->baudRate) + " " + std::to_string(p->mask));
}
const OI_RFCOMM_SERVER_CALLBACKS kCallbacks = {onDisconnect, onData, onLineStatus, onModemStatus,
                                               onPortParams};

void onConnectCfm(OI_RFCOMM_LINK_HANDLE h, OI_UINT16 fs, OI_STATUS status) {
    record("rfccfm " + std::to_string(h) + " " + std::to_string(fs) + " " + std::to_string(status));
}
void onWriteCfm(OI_RFCOMM_LINK_HANDLE h, const OI_BYTE*, OI_UINT16 length, OI_STATUS status) {
    record("rfcsent " + std::to_string(h) + " " + std::to_string(length) + " " + std::to_string(status));
}
void onConnectInd(const BD_ADDR*, OI_UINT8 channel, OI_UINT16 fs, OI_RFCOMM_LINK_HANDLE h) {
    record("rfcind " + std::to_string(channel) + " " + std::to_string(fs) + " " + std::to_string(h));
    if (acceptMode == "accept") OI_RFCOMM_Accept(onConnectCfm, h, TRUE);
    if (acceptMode == "reject") OI_RFCOMM_Accept(onConnectCfm, h, FALSE);
}

Bytes writeBuffer;  // stays until its write confirmation

// ---- The peer's RFCOMM verbs -----------------------------------------------------------------
//   rfc listen CH [accept|reject|defer] [BUFFER]  register a server      -> "status S channel C"
//   rfc connect CH FS                        open a link to our stack    -> "handle H status S"
//   rfc write H HEX | rfc disconnect H       write / close a link        -> "status S"
//   rfc quiet                                count received data bytes instead of recording them

void peerSetUp() {
    OI_RFCOMM_RegisterDefaultConfig();
}

bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR& target,
               std::vector<std::string>& out) {
    if (verb != "rfc") return false;
    std::string what;
    in >> what;
    if (what == "listen") {
        unsigned ch = 0, buffer = 0;
        std::string mode = "accept";
        in >> ch >> mode >> buffer;
        acceptMode = mode;
        OI_UINT8 channel = static_cast<OI_UINT8>(ch);
        OI_STATUS s =
            OI_RFCOMM_RegisterServer(onConnectInd, &kCallbacks, 1018, static_cast<OI_UINT16>(buffer),
                                     &channel, &OI_RFCOMM_ConnectPolicy);
        out.push_back("status " + std::to_string(s) + " channel " + std::to_string(channel));
    } else if (what == "connect") {
        unsigned ch = 0, fs = 1018;
        in >> ch >> fs;
        OI_RFCOMM_LINK_HANDLE h = 0;
        OI_STATUS s = OI_RFCOMM_Connect(onConnectCfm, &kCallbacks, &target, static_cast<OI_UINT8>(ch),
                                        static_cast<OI_UINT16>(fs), 0, &h, &OI_RFCOMM_ConnectPolicy);
        out.push_back("handle " + std::to_string(h) + " status " + std::to_string(s));
    } else if (what == "write") {
        unsigned h = 0;
        std::string data;
        in >> h >> data;
        writeBuffer = unhex(data);
        OI_STATUS s = OI_RFCOMM_Write(onWriteCfm, static_cast<OI_UINT16>(h), writeBuffer.data(),
                                      static_cast<OI_UINT16>(writeBuffer.size()));
        out.push_back("status " + std::to_string(s));
    } else if (what == "disconnect") {
        unsigned h = 0;
        in >> h;
        out.push_back("status " + std::to_string(OI_RFCOMM_Disconnect(static_cast<OI_UINT16>(h))));
    } else if (what == "quiet") {
        recorder.countOnly = true;
    } else {
        out.push_back("unknown rfc command");
    }
    return true;
}

const l2captest::PeerVerbs kPeerVerbs = {peerSetUp, peerServe};
const bool kRegistered = l2captest::addPeerVerbs(&kPeerVerbs);

// ---- Frames as the test writes them ----------------------------------------------------------

OI_BYTE addr(OI_UINT8 dlci, int cr) {
    return static_cast<OI_BYTE>((dlci << 2) | (cr << 1) | 1);
}

// A frame with its FCS; credits < 0: no credit octet.
Bytes frame(OI_BYTE address, OI_BYTE control, const Bytes& info = {}, int credits = -1) {
    Bytes f = {address, control};
    if (info.size() > 127) {
        f.push_back(static_cast<OI_BYTE>((info.size() & 0x7F) << 1));
        f.push_back(static_cast<OI_BYTE>(info.size() >> 7));
    } else {
        f.push_back(static_cast<OI_BYTE>((info.size() << 1) | 1));
    }
    if (credits >= 0) f.push_back(static_cast<OI_BYTE>(credits));
    f.insert(f.end(), info.begin(), info.end());
    const bool uih = (control & 0xEF) == 0xEF;
    f.push_back(OI_RFCOMM_Fcs(f.data(), uih ? 2 : 3));
    return f;
}

Bytes mux(OI_BYTE type, const Bytes& values) {
    Bytes info = {type, static_cast<OI_BYTE>((values.size() << 1) | 1)};
    info.insert(info.end(), values.begin(), values.end());
    return info;
}

// ---- CRC-8 -----------------------------------------------------------------------------------

// TS 07.10's CRC computed bit by bit (LSB first, polynomial x^8 + x^2 + x + 1).
OI_UINT8 bitwiseFcs(const Bytes& data) {
    OI_UINT8 crc = 0xFF;
    for (OI_BYTE b : data) {
        for (int i = 0; i < 8; ++i) {
            const bool bit = ((b >> i) & 1) ^ (crc & 1);
            crc = static_cast<OI_UINT8>(crc >> 1);
            if (bit) crc ^= 0xE0;
        }
    }
    return static_cast<OI_UINT8>(0xFF - crc);
}

TEST(RfcommFcs, PublishedExamplesAndTheGoodFrameRemainder) {
    const Bytes sabm = {0x03, 0x3F, 0x01};
    EXPECT_EQ(OI_RFCOMM_Fcs(sabm.data(), 3), 0x1C);
    // The receiver's remainder over the covered octets and the FCS is 0xCF for every good frame.
    const Bytes cases[] = {
        {0x03, 0x3F, 0x01}, {0x03, 0x73, 0x01}, {0x0B, 0xEF}, {0x01, 0xFF}, {0xFF, 0x00, 0x55}};
    for (const Bytes& c : cases) {
        const OI_UINT8 fcs = OI_RFCOMM_Fcs(c.data(), static_cast<OI_UINT16>(c.size()));
        EXPECT_EQ(fcs, bitwiseFcs(c)) << hex(c);
        Bytes withFcs = c;
        withFcs.push_back(fcs);
        EXPECT_EQ(OI_RFCOMM_CrcRemainder(withFcs.data(), static_cast<OI_UINT16>(withFcs.size())), 0xCF)
            << hex(c);
        EXPECT_TRUE(OI_RFCOMM_CheckFcs(c.data(), static_cast<OI_UINT16>(c.size()), fcs));
        EXPECT_FALSE(OI_RFCOMM_CheckFcs(c.data(), static_cast<OI_UINT16>(c.size()),
                                        static_cast<OI_UINT8>(fcs ^ 0x01)));
    }
    // Every 2- and 3-octet header the table can meet agrees with the bitwise reference.
    for (unsigned a = 0; a < 256; a += 3) {
        for (unsigned c = 0; c < 256; c += 5) {
            const Bytes b = {static_cast<OI_BYTE>(a), static_cast<OI_BYTE>(c), static_cast<OI_BYTE>(a ^ c)};
            ASSERT_EQ(OI_RFCOMM_Fcs(b.data(), 3), bitwiseFcs(b));
            ASSERT_EQ(OI_RFCOMM_Fcs(b.data(), 2), bitwiseFcs({b[0], b[1]}));
        }
    }
}

// ---- Two stacks --------------------------------------------------------------------------------

class RfcommAir : public RfcommTwoStacks {
  protected:
    void SetUp() override {
        RfcommTwoStacks::SetUp();
        acceptMode = "accept";
    }

    OI_STATUS connect(OI_UINT8 channel, OI_RFCOMM_LINK_HANDLE* h, OI_UINT16 fs = 1018, OI_UINT16 buffer = 0) {
        OI_StackLock();
        OI_STATUS s = OI_RFCOMM_Connect(onConnectCfm, &kCallbacks, &peerAddr, channel, fs, buffer, h,
                                        &OI_RFCOMM_ConnectPolicy);
        OI_StackUnlock();
        return s;
    }
    OI_STATUS listen(OI_UINT8* channel, OI_UINT16 buffer = 0, OI_UINT16 fs = 1018) {
        OI_StackLock();
        OI_STATUS s = OI_RFCOMM_RegisterServer(onConnectInd, &kCallbacks, fs, buffer, channel,
                                               &OI_RFCOMM_ConnectPolicy);
        OI_StackUnlock();
        return s;
    }
    // The last event of ours that starts with prefix.
    std::string ours(const std::string& prefix) {
        const std::vector<std::string> lines = recorder.events.snapshot();
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->rfind(prefix, 0) == 0) return *it;
        return "";
    }
    OI_UINT16 sessionFrameSize() {
        return locked([] { return rfcomm.sessions ? rfcomm.sessions[0].frameSize : OI_UINT16(0); });
    }

    // ---- The peer as a raw L2CAP channel on PSM 3 that the test speaks RFCOMM over ----
    OI_UINT16 rawCid = 0;
    // Frames our stack sent on the raw channel, in order, since the test last took them.
    std::vector<Bytes> sent;
    size_t rawCursor = 0;
    bool rawWrite(const Bytes& f) {
        auto r = peer("write " + std::to_string(rawCid) + " " + hex(f));
        if (r.empty() || field(r[0], 1) != 0) return false;
        // The raw channel takes one write at a time: wait until it is through.
        return !waitPeer("sent " + std::to_string(rawCid) + " ").empty();
    }
    // Collects frames from our stack until `count` arrived (or the time-out).
    void collect(size_t count, int realMs = 3000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        const std::string prefix = "data " + std::to_string(rawCid) + " ";
        while (sent.size() < count && std::chrono::steady_clock::now() < until) {
            peerEvents();
            for (; rawCursor < peerLog.size(); ++rawCursor) {
                if (peerLog[rawCursor].rfind(prefix, 0) == 0)
                    sent.push_back(unhex(peerLog[rawCursor].substr(prefix.size())));
            }
            if (sent.size() < count) pumpUntil([] { return false; }, 5);
        }
    }
    Bytes next(int realMs = 3000) {
        collect(1, realMs);
        if (sent.empty()) return {};
        Bytes f = sent.front();
        sent.erase(sent.begin());
        return f;
    }

    // The peer opens the L2CAP channel and the multiplexer to our stack (it is the initiator).
    void openRawMux() {
        std::vector<std::string> r = peer("connect " + std::to_string(OI_RFCOMM_PSM));
        ASSERT_FALSE(r.empty());
        ASSERT_EQ(field(r[0], 3), 0u);
        rawCid = static_cast<OI_UINT16>(field(r[0], 1));
        std::string cfm = waitPeer("cfm " + std::to_string(rawCid) + " ", 10000);
        ASSERT_FALSE(cfm.empty());
        ASSERT_EQ(field(cfm, 4), 0u);
        ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0x3F)));
        EXPECT_EQ(hex(next()), hex(frame(addr(0, 1), 0x73)));  // UA, responder's response C/R = 1
    }
    // A Test command round trip: proves the session still answers; returns the frames before it.
    std::vector<Bytes> probe() {
        const Bytes test = frame(addr(0, 1), 0xEF, mux(0x23, {0xA5, 0x5A}));
        const Bytes answer = frame(addr(0, 0), 0xEF, mux(0x21, {0xA5, 0x5A}));
        if (!rawWrite(test)) return {{0xEE}};
        std::vector<Bytes> before;
        for (;;) {
            Bytes f = next();
            if (f.empty()) {
                before.push_back({0xEE});  // no answer
                return before;
            }
            if (f == answer) return before;
            before.push_back(f);
        }
    }
    // An incoming link on DLCI `dlci` of the raw multiplexer, opened by the test: PN (credit flow
    // with K credits), SABM, MSC both ways. Returns our handle from the connect indication.
    OI_UINT16 openRawLink(OI_UINT8 dlci, OI_BYTE icl = 0xF0, OI_BYTE k = 0, OI_UINT16 n1 = 1018) {
        EXPECT_TRUE(rawWrite(frame(addr(0, 1), 0xEF,
                                   mux(0x83, {dlci, icl, 0, 0, static_cast<OI_BYTE>(n1 & 0xFF),
                                              static_cast<OI_BYTE>(n1 >> 8), 0, k}))));
        Bytes pn = next();
        EXPECT_EQ(pn.size(), 14u) << hex(pn);
        EXPECT_TRUE(rawWrite(frame(addr(dlci, 1), 0x3F)));
        EXPECT_EQ(hex(next()), hex(frame(addr(dlci, 1), 0x73)));
        Bytes msc =
            next();  // our MSC command: responder's command C/R = 0 in the address, C/R = 1 in the type
        EXPECT_EQ(hex(msc), hex(frame(addr(0, 0), 0xEF, mux(0xE3, {addr(dlci, 1), 0x8D}))));
        // Ours answered first, so that the link opens (and grants its credits) last.
        EXPECT_TRUE(rawWrite(frame(addr(0, 1), 0xEF, mux(0xE3, {addr(dlci, 1), 0x8D}))));
        EXPECT_EQ(hex(next()), hex(frame(addr(0, 0), 0xEF, mux(0xE1, {addr(dlci, 1), 0x8D}))));
        EXPECT_TRUE(rawWrite(frame(addr(0, 1), 0xEF, mux(0xE1, {addr(dlci, 1), 0x8D}))));
        std::string ind = ours("rfcind ");
        EXPECT_FALSE(ind.empty());
        return ind.empty() ? 0 : static_cast<OI_UINT16>(field(ind, 3));
    }
};

TEST_F(RfcommAir, LinksOpenFromEitherSideCarryDataAndCloseTheMultiplexerLast) {
    ASSERT_EQ(field(peer("rfc listen 3")[0], 1), 0u);
    OI_UINT8 ourChannel = 5;
    ASSERT_EQ(listen(&ourChannel), OI_OK);
    OI_RFCOMM_LINK_HANDLE h = 0;
    ASSERT_EQ(connect(3, &h), OI_OK);
    ASSERT_TRUE(waitOurs("rfccfm ", 10000)) << "our link did not open";
    // The frame size follows the smaller L2CAP MTU, at most the 1018 asked for.
    const OI_UINT16 fs = sessionFrameSize();
    ASSERT_GT(fs, 127);
    ASSERT_LE(fs, 1018);
    EXPECT_EQ(ours("rfccfm "), "rfccfm " + std::to_string(h) + " " + std::to_string(fs) + " 0");
    ASSERT_FALSE(waitPeer("rfccfm ").empty());

    // 2000 bytes go out in frames of the frame size, with one confirmation.
    Bytes big(2000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<OI_BYTE>(i * 7);
    // Both under one hold of the lock: otherwise the receive thread may see the whole write
    // through before the second one.
    const auto [firstWrite, secondWrite] = locked([&] {
        const OI_STATUS a = OI_RFCOMM_Write(onWriteCfm, h, big.data(), 2000);
        return std::make_pair(a, OI_RFCOMM_Write(onWriteCfm, h, big.data(), 1));
    });
    ASSERT_EQ(firstWrite, OI_OK);
    EXPECT_EQ(secondWrite, OI_RFCOMM_WRITE_IN_PROGRESS);
    ASSERT_TRUE(waitOurs("rfcsent "));
    EXPECT_EQ(ours("rfcsent "), "rfcsent " + std::to_string(h) + " 2000 0");
    std::string received, peerHandle;
    size_t frames = 0;
    while (received.size() < 4000) {
        std::string line = waitPeer("rfcdata ");
        ASSERT_FALSE(line.empty()) << received.size() / 2 << " bytes arrived";
        const std::string bytes = line.substr(line.rfind(' ') + 1);
        EXPECT_LE(bytes.size(), 2u * fs);
        received += bytes;
        peerHandle = std::to_string(field(line, 1));
        ++frames;
    }
    EXPECT_EQ(frames, (2000u + fs - 1) / fs);
    EXPECT_EQ(received, hex(big));

    // And back.
    EXPECT_EQ(peer("rfc write " + peerHandle + " 68656c6c6f")[0], "status 0");
    ASSERT_TRUE(waitOurs("rfcdata "));
    EXPECT_EQ(ours("rfcdata "), "rfcdata " + std::to_string(h) + " 68656c6c6f");

    // A second link on the same session, opened by the peer to our server.
    std::vector<std::string> r = peer("rfc connect " + std::to_string(ourChannel));
    ASSERT_EQ(field(r[0], 3), 0u);
    ASSERT_TRUE(waitOurs("rfcind "));
    ASSERT_FALSE(
        waitPeer("rfccfm " + std::to_string(field(r[0], 1)) + " " + std::to_string(fs) + " 0").empty());

    // Closing our link leaves the session for the other; closing the last one ends it.
    ASSERT_EQ(locked([&] { return OI_RFCOMM_Disconnect(h); }), OI_OK);
    ASSERT_TRUE(waitOurs("rfcdisc " + std::to_string(h) + " 926"));
    ASSERT_FALSE(waitPeer("rfcdisc " + peerHandle + " 927").empty());
    EXPECT_NE(ourLink(), nullptr);
    EXPECT_EQ(peer("rfc disconnect " + std::to_string(field(r[0], 1)))[0], "status 0");
    ASSERT_TRUE(waitOurs("rfcdisc " + std::to_string(field(ours("rfcind "), 3)) + " 927"));
    // The peer's last link went, so the peer sent DISC on DLCI 0; we close L2CAP 6 s after it.
    ASSERT_TRUE(waitOursUntil([] { return rfcomm.sessions && rfcomm.sessions[0].state == 0; }, 10000));
}

TEST_F(RfcommAir, OutgoingMultiplexerFramesHaveTheirLayouts) {
    ASSERT_EQ(peer("listen 3 accept")[0], "status 0");
    OI_RFCOMM_LINK_HANDLE h = 0;
    ASSERT_EQ(connect(4, &h, 500), OI_OK);
    std::string cfm = waitPeer("cfm ");
    ASSERT_FALSE(cfm.empty());
    rawCid = static_cast<OI_UINT16>(field(cfm, 1));
    // SABM on DLCI 0 from the initiator: {0x03, 0x3F, 0x01} with FCS 0x1C.
    EXPECT_EQ(hex(next()), "033f011c");
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0x73)));  // UA: the responder's response has C/R 1
    // PN command on DLCI 8 (channel 4, initiator): credit flow asked, frame size 500, no credits yet.
    EXPECT_EQ(hex(next()), hex(frame(addr(0, 1), 0xEF, mux(0x83, {8, 0xF0, 0, 0, 0xF4, 0x01, 0, 0}))));
    // A PN response that lowers N1 sets our frame size; K = 3 gives us three credits.
    ASSERT_TRUE(rawWrite(frame(addr(0, 0), 0xEF, mux(0x81, {8, 0xE0, 0, 0, 100, 0, 0, 3}))));
    EXPECT_EQ(hex(next()), hex(frame(addr(8, 1), 0x3F)));  // SABM
    ASSERT_TRUE(rawWrite(frame(addr(8, 1), 0x73)));
    EXPECT_EQ(hex(next()),
              hex(frame(addr(0, 1), 0xEF, mux(0xE3, {addr(8, 1), 0x8D}))));  // MSC: DV RTR RTC EA
    ASSERT_TRUE(rawWrite(frame(addr(0, 0), 0xEF, mux(0xE1, {addr(8, 1), 0x8D}))));
    // Open: 255 credits granted on an empty UIH with P/F, then the confirmation with frame size 100.
    EXPECT_EQ(hex(next()), hex(frame(addr(8, 1), 0xFF, {}, 255)));
    ASSERT_TRUE(waitOurs("rfccfm "));
    EXPECT_EQ(ours("rfccfm "), "rfccfm " + std::to_string(h) + " 100 0");

    // 250 bytes: three frames of at most 100, one per credit; the fourth write waits for credits.
    Bytes data(250, 0x41);
    ASSERT_EQ(locked([&] { return OI_RFCOMM_Write(onWriteCfm, h, data.data(), 250); }), OI_OK);
    for (size_t n : {100u, 100u, 50u}) {
        Bytes f = next();
        ASSERT_EQ(f.size(), n + 4) << hex(f);
        EXPECT_EQ(f[1], 0xEF);
    }
    ASSERT_TRUE(waitOurs("rfcsent "));
    ASSERT_EQ(locked([&] { return OI_RFCOMM_Write(onWriteCfm, h, data.data(), 10); }), OI_OK);
    EXPECT_TRUE(next(300).empty()) << "sent without credits";
    ASSERT_TRUE(rawWrite(frame(addr(8, 0), 0xFF, {}, 1)));  // one credit
    EXPECT_EQ(next().size(), 14u);
    ASSERT_TRUE(waitOursUntil([&] { return countOurs("rfcsent ") == 2; }));

    // Credits that would overflow the 16-bit count end the link with DISC.
    for (int i = 0; i < 257 && sent.empty(); ++i) {
        ASSERT_TRUE(rawWrite(frame(addr(8, 0), 0xFF, {}, 255)));
        if (i > 250) collect(1, 50);
    }
    EXPECT_EQ(hex(next()), hex(frame(addr(8, 1), 0x53)));  // DISC on DLCI 8
}

TEST_F(RfcommAir, PnResponseRaisingN1EndsTheLinkWithRemoteReject) {
    ASSERT_EQ(peer("listen 3 accept")[0], "status 0");
    OI_RFCOMM_LINK_HANDLE h = 0;
    ASSERT_EQ(connect(2, &h, 200), OI_OK);
    rawCid = static_cast<OI_UINT16>(field(waitPeer("cfm "), 1));
    EXPECT_EQ(hex(next()), "033f011c");
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0x73)));
    EXPECT_EQ(next().size(), 14u);                                                                 // PN
    ASSERT_TRUE(rawWrite(frame(addr(0, 0), 0xEF, mux(0x81, {4, 0xE0, 0, 0, 0x00, 0x02, 0, 0}))));  // N1 512
    EXPECT_EQ(hex(next()), hex(frame(addr(4, 1), 0x53)));  // DISC on the DLCI
    ASSERT_TRUE(waitOurs("rfccfm "));
    EXPECT_EQ(ours("rfccfm "), "rfccfm " + std::to_string(h) + " 0 913");
    // That was the last link: the multiplexer closes too.
    EXPECT_EQ(hex(next()), hex(frame(addr(0, 1), 0x53)));
}

// The peer sends SABM on the DLCI of our own link while our PN waits: whether or not we serve
// that channel ourselves, it hears DM, and our link goes on to open.
TEST_F(RfcommAir, ASabmOnOurOwnOutgoingDlciIsRefusedAndOurLinkOpens) {
    ASSERT_EQ(peer("listen 3 accept")[0], "status 0");
    OI_UINT8 ourChannel = 2;
    ASSERT_EQ(listen(&ourChannel), OI_OK);
    ASSERT_EQ(ourChannel, 2);
    OI_RFCOMM_LINK_HANDLE h = 0;
    ASSERT_EQ(connect(2, &h), OI_OK);
    rawCid = static_cast<OI_UINT16>(field(waitPeer("cfm "), 1));
    EXPECT_EQ(hex(next()), "033f011c");
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0x73)));
    EXPECT_EQ(next().size(), 14u);  // our PN on DLCI 4
    // SABM from the responder (C/R 0) on DLCI 4: DM back, as the initiator's response (C/R 0).
    ASSERT_TRUE(rawWrite(frame(addr(4, 0), 0x3F)));
    EXPECT_EQ(hex(next()), hex(frame(addr(4, 0), 0x1F)));
    EXPECT_EQ(countOurs("rfcind "), 0u);
    // Our set-up goes on where it was.
    ASSERT_TRUE(rawWrite(frame(addr(0, 0), 0xEF, mux(0x81, {4, 0xE0, 0, 0, 100, 0, 0, 3}))));
    EXPECT_EQ(hex(next()), hex(frame(addr(4, 1), 0x3F)));
    ASSERT_TRUE(rawWrite(frame(addr(4, 1), 0x73)));
    EXPECT_EQ(hex(next()), hex(frame(addr(0, 1), 0xEF, mux(0xE3, {addr(4, 1), 0x8D}))));
    ASSERT_TRUE(rawWrite(frame(addr(0, 0), 0xEF, mux(0xE1, {addr(4, 1), 0x8D}))));
    ASSERT_TRUE(waitOurs("rfccfm "));
    EXPECT_EQ(ours("rfccfm "), "rfccfm " + std::to_string(h) + " 100 0");
    EXPECT_EQ(countOurs("rfcind "), 0u);
}

TEST_F(RfcommAir, NscWhileAPnIsOutstandingClosesTheSession) {
    ASSERT_EQ(peer("listen 3 accept")[0], "status 0");
    OI_RFCOMM_LINK_HANDLE h = 0;
    ASSERT_EQ(connect(2, &h), OI_OK);
    rawCid = static_cast<OI_UINT16>(field(waitPeer("cfm "), 1));
    EXPECT_EQ(hex(next()), "033f011c");
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0x73)));
    EXPECT_EQ(next().size(), 14u);
    ASSERT_TRUE(rawWrite(frame(addr(0, 0), 0xEF, mux(0x11, {0x83}))));
    ASSERT_FALSE(waitPeer("ind " + std::to_string(rawCid) + " ").empty()) << "L2CAP not closed";
    ASSERT_TRUE(waitOurs("rfccfm "));
    EXPECT_EQ(ours("rfccfm "), "rfccfm " + std::to_string(h) + " 0 925");
}

TEST_F(RfcommAir, ALinkDroppedDuringPnGetsItsConnectConfirmation) {
    ASSERT_EQ(peer("listen 3 accept")[0], "status 0");
    OI_RFCOMM_LINK_HANDLE h = 0;
    ASSERT_EQ(connect(2, &h), OI_OK);
    rawCid = static_cast<OI_UINT16>(field(waitPeer("cfm "), 1));
    EXPECT_EQ(hex(next()), "033f011c");
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0x73)));
    EXPECT_EQ(next().size(), 14u);  // PN, unanswered
    peer("drop");
    ASSERT_TRUE(waitOurs("rfccfm "));
    const std::string cfm = ours("rfccfm ");
    EXPECT_EQ(cfm.rfind("rfccfm " + std::to_string(h) + " 0 ", 0), 0u) << cfm;
    EXPECT_NE(field(cfm, 3), 0u);
    EXPECT_EQ(countOurs("rfcdisc "), 0u);
    EXPECT_TRUE(waitOursUntil([] { return rfcomm.sessions == nullptr; }))
        << "the module stops with its last use";
}

TEST_F(RfcommAir, DmAnsweringTheMultiplexerSabmClosesL2capWhenT1Expires) {
    ASSERT_EQ(peer("listen 3 accept")[0], "status 0");
    OI_RFCOMM_LINK_HANDLE h = 0;
    ASSERT_EQ(connect(2, &h), OI_OK);
    rawCid = static_cast<OI_UINT16>(field(waitPeer("cfm "), 1));
    EXPECT_EQ(hex(next()), "033f011c");
    autoTick = false;
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0x1F)));  // DM with F
    advance(19000);
    pumpUntil([] { return false; }, 100);
    EXPECT_EQ(countPeer("ind "), 0u);
    advance(1100);
    ASSERT_FALSE(waitPeer("ind " + std::to_string(rawCid) + " ").empty());
    ASSERT_TRUE(waitOurs("rfccfm "));
    EXPECT_EQ(ours("rfccfm "), "rfccfm " + std::to_string(h) + " 0 925");
}

TEST_F(RfcommAir, IncomingMultiplexerCommandsAreAnswered) {
    OI_UINT8 ch = 1;
    ASSERT_EQ(listen(&ch), OI_OK);
    openRawMux();
    const OI_UINT16 h = openRawLink(2);
    ASSERT_TRUE(waitOurs("rfccfm "));
    EXPECT_EQ(hex(next()), hex(frame(addr(2, 0), 0xFF, {}, 255)));  // initial grant

    // RLS: answered and indicated with the low nibble.
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0xEF, mux(0x53, {addr(2, 1), 0x35}))));
    EXPECT_EQ(hex(next()), hex(frame(addr(0, 0), 0xEF, mux(0x51, {addr(2, 1), 0x35}))));
    EXPECT_EQ(ours("rfcrls "), "rfcrls " + std::to_string(h) + " 5");
    // MSC with a break octet.
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0xEF, mux(0xE3, {addr(2, 1), 0x8C, 0x33}))));
    EXPECT_EQ(hex(next()), hex(frame(addr(0, 0), 0xEF, mux(0xE1, {addr(2, 1), 0x8C, 0x33}))));
    EXPECT_EQ(ours("rfcmsc "), "rfcmsc " + std::to_string(h) + " 140 3");
    // RPN proposing baud 9 (invalid) and 7 data bits: only the data bits are taken and answered.
    ASSERT_TRUE(
        rawWrite(frame(addr(0, 1), 0xEF, mux(0x93, {addr(2, 1), 9, 0x02, 0, 0x11, 0x13, 0x03, 0x00}))));
    EXPECT_EQ(hex(next()),
              hex(frame(addr(0, 0), 0xEF, mux(0x91, {addr(2, 1), 3, 0x02, 0, 0x11, 0x13, 0x02, 0x00}))));
    EXPECT_EQ(ours("rfcrpn "), "rfcrpn " + std::to_string(h) + " 9 3");
    // FCoff and FCon are answered; NSC for a command this side does not know (PSC).
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0xEF, mux(0x63, {}))));
    EXPECT_EQ(hex(next()), hex(frame(addr(0, 0), 0xEF, mux(0x61, {}))));
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0xEF, mux(0xA3, {}))));
    EXPECT_EQ(hex(next()), hex(frame(addr(0, 0), 0xEF, mux(0xA1, {}))));
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0xEF, mux(0x43, {}))));
    EXPECT_EQ(hex(next()), hex(frame(addr(0, 0), 0xEF, mux(0x11, {0x43}))));  // the type octet as received
    // An RPN query (the DLCI alone) is answered with every setting: the link's, with the data
    // bits taken above, and the defaults for a DLCI without a link, which it does not create.
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0xEF, mux(0x93, {addr(2, 1)}))));
    EXPECT_EQ(hex(next()),
              hex(frame(addr(0, 0), 0xEF, mux(0x91, {addr(2, 1), 3, 0x02, 0, 0x11, 0x13, 0x7F, 0x3F}))));
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0xEF, mux(0x93, {addr(4, 1)}))));
    EXPECT_EQ(hex(next()),
              hex(frame(addr(0, 0), 0xEF, mux(0x91, {addr(4, 1), 3, 0x03, 0, 0x11, 0x13, 0x7F, 0x3F}))));
    EXPECT_EQ(locked([] { return RFCOMM_FindLink(rfcomm.sessions, 4); }), nullptr);
    EXPECT_EQ(countOurs("rfcrpn "), 1u) << "a query is not a negotiation";
    // An RPN response nobody asked for is dropped.
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0xEF, mux(0x91, {addr(2, 1)}))));
    EXPECT_TRUE(probe().empty());
}

// A DISC for a DLCI that is not open gets DM, so the peer need not wait for its T1; the
// session and its other links go on.
TEST_F(RfcommAir, DiscForADlciThatIsNotOpenIsAnsweredWithDm) {
    OI_UINT8 ch = 1;
    ASSERT_EQ(listen(&ch), OI_OK);
    openRawMux();
    const OI_UINT16 h = openRawLink(2);
    ASSERT_TRUE(waitOurs("rfccfm "));
    EXPECT_EQ(next().size(), 5u);  // the initial grant
    for (OI_UINT8 dlci : {OI_UINT8(4), OI_UINT8(9)}) {
        SCOPED_TRACE(int(dlci));
        ASSERT_TRUE(rawWrite(frame(addr(dlci, 1), 0x53)));
        EXPECT_EQ(hex(next()), hex(frame(addr(dlci, 1), 0x1F)));
    }
    EXPECT_EQ(countOurs("rfcdisc "), 0u);
    ASSERT_TRUE(rawWrite(frame(addr(2, 1), 0xEF, {0x41})));
    EXPECT_TRUE(waitOurs("rfcdata " + std::to_string(h) + " 41"));
}

TEST_F(RfcommAir, CreditsAreToppedUpFromTheReceiveWindow) {
    OI_UINT8 ch = 1;
    ASSERT_EQ(listen(&ch, 10 * 100, 100), OI_OK);  // a window of 10 frames of 100
    openRawMux();
    const OI_UINT16 h = openRawLink(2, 0xF0, 0, 100);
    ASSERT_TRUE(waitOurs("rfccfm "));
    EXPECT_EQ(hex(next()), hex(frame(addr(2, 0), 0xFF, {}, 10)));
    // The fifth frame leaves the peer 5 credits: a grant of 5 goes out before it is delivered.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(rawWrite(frame(addr(2, 1), 0xEF, {static_cast<OI_BYTE>(i)})));
    EXPECT_EQ(hex(next()), hex(frame(addr(2, 0), 0xFF, {}, 5)));
    ASSERT_TRUE(waitOursUntil([&] { return countOurs("rfcdata ") == 5; }));
    EXPECT_EQ(recorder.events.back(), "rfcdata " + std::to_string(h) + " 04");
    // Data beyond the credits is still taken (and logged).
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(rawWrite(frame(addr(2, 1), 0xEF, {0x55})));
    ASSERT_TRUE(waitOursUntil([&] { return countOurs("rfcdata ") == 17; }));
}

TEST_F(RfcommAir, WithoutCreditFlowMscAndFcoffHoldWrites) {
    OI_UINT8 ch = 1;
    ASSERT_EQ(listen(&ch), OI_OK);
    openRawMux();
    const OI_UINT16 h = openRawLink(2, 0x00);  // the peer asks for no credit flow
    ASSERT_TRUE(waitOurs("rfccfm "));
    EXPECT_TRUE(next(200).empty()) << "no credits are granted without credit flow";
    const Bytes data = {0x31, 0x32};
    const Bytes expected = frame(addr(2, 0), 0xEF, data);
    // The peer's MSC with FC set holds our writes until an MSC without it.
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0xEF, mux(0xE3, {addr(2, 1), 0x8F}))));
    EXPECT_EQ(next().size(), 8u);  // its MSC response
    ASSERT_EQ(locked([&] { return OI_RFCOMM_Write(onWriteCfm, h, data.data(), 2); }), OI_OK);
    EXPECT_TRUE(next(300).empty()) << "sent while the peer asked for flow off";
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0xEF, mux(0xE3, {addr(2, 1), 0x8D}))));
    EXPECT_EQ(next().size(), 8u);
    EXPECT_EQ(hex(next()), hex(expected));
    ASSERT_TRUE(waitOurs("rfcsent "));
    // FCoff holds every link of the session, FCon lets them go.
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0xEF, mux(0x63, {}))));
    EXPECT_EQ(hex(next()), hex(frame(addr(0, 0), 0xEF, mux(0x61, {}))));
    ASSERT_EQ(locked([&] { return OI_RFCOMM_Write(onWriteCfm, h, data.data(), 2); }), OI_OK);
    EXPECT_TRUE(next(300).empty()) << "sent after FCoff";
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0xEF, mux(0xA3, {}))));
    EXPECT_EQ(hex(next()), hex(frame(addr(0, 0), 0xEF, mux(0xA1, {}))));
    EXPECT_EQ(hex(next()), hex(expected));
    // Credits are not this session's: a UIH with P/F is dropped.
    ASSERT_TRUE(rawWrite(frame(addr(2, 1), 0xFF, {0x41}, 3)));
    EXPECT_TRUE(probe().empty());
    EXPECT_EQ(countOurs("rfcdata "), 0u);
}

TEST_F(RfcommAir, AFrameThatCannotBeBuiltFailsTheWriteAndNothingElse) {
    OI_UINT8 ch = 1;
    ASSERT_EQ(listen(&ch), OI_OK);
    openRawMux();
    const OI_UINT16 h = openRawLink(2, 0xF0, 7);
    ASSERT_TRUE(waitOurs("rfccfm "));
    EXPECT_EQ(next().size(), 5u);  // the initial grant
    const Bytes data = {0x31};
    const OI_STATUS s = locked([&] {
        OI_MEMMGR_FailAfter(0);
        OI_STATUS r = OI_RFCOMM_Write(onWriteCfm, h, data.data(), 1);
        OI_MEMMGR_FailAfter(-1);
        return r;
    });
    EXPECT_EQ(s, OI_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(countOurs("rfcsent "), 0u) << "a failed write is not confirmed";
    ASSERT_EQ(locked([&] { return OI_RFCOMM_Write(onWriteCfm, h, data.data(), 1); }), OI_OK);
    EXPECT_EQ(hex(next()), hex(frame(addr(2, 0), 0xEF, data)));
    EXPECT_TRUE(waitOurs("rfcsent " + std::to_string(h) + " 1 0"));
}

// Frames that break a rule of the frame format are dropped without an answer (or answered
// with DM where a SABM names a DLCI that cannot exist); none of them disturbs the session.
struct Malformed {
    const char* name;
    Bytes frame;
    std::vector<Bytes> answer;
};

Bytes withBadFcs(Bytes f) {
    f.back() ^= 0x40;
    return f;
}

TEST_F(RfcommAir, MalformedFramesAreDroppedAndTheSessionGoesOn) {
    OI_UINT8 ch = 1;
    ASSERT_EQ(listen(&ch), OI_OK);
    openRawMux();
    const Bytes info = {0x01, 0x02, 0x03};
    Bytes badLength = frame(addr(0, 1), 0xEF, mux(0x23, info));
    badLength[2] = static_cast<OI_BYTE>((9 << 1) | 1);      // says 9, carries 5
    Bytes twoOctetLength = {addr(0, 1), 0xEF, 0x0A, 0x00};  // EA = 0: length 5 in two octets
    for (OI_BYTE b : mux(0x23, info)) twoOctetLength.push_back(b);
    twoOctetLength.push_back(OI_RFCOMM_Fcs(twoOctetLength.data(), 2));
    Bytes twoOctetWrong = twoOctetLength;
    twoOctetWrong[3] = 0x01;  // 133
    Bytes lengthEaClear = {addr(0, 1), 0xEF, 0x0A};
    lengthEaClear.push_back(OI_RFCOMM_Fcs(lengthEaClear.data(), 2));
    const Malformed cases[] = {
        {"bad FCS on a UIH", withBadFcs(frame(addr(0, 1), 0xEF, mux(0x23, info))), {}},
        {"bad FCS on a SABM", withBadFcs(frame(addr(2, 1), 0x3F)), {}},
        {"EA clear in the address", frame(static_cast<OI_BYTE>(addr(0, 1) & ~1), 0xEF, mux(0x23, info)), {}},
        {"SABM with the responder's C/R", frame(addr(2, 0), 0x3F), {}},
        {"UIH with the responder's C/R", frame(addr(0, 0), 0xEF, mux(0x23, info)), {}},
        {"SABM without P", frame(addr(2, 1), 0x2F), {}},
        {"DISC without P", frame(addr(2, 1), 0x43), {}},
        {"unknown control", frame(addr(2, 1), 0x3B), {}},
        {"length over the payload", badLength, {}},
        {"two-octet length over the payload", twoOctetWrong, {}},
        {"two-octet length cut short", lengthEaClear, {}},
        {"control frame with an information field", frame(addr(2, 1), 0x3F, {0x00}), {}},
        {"three octets", {addr(0, 1), 0xEF, 0x01}, {}},
        {"SABM on DLCI 1", frame(addr(1, 1), 0x3F), {frame(addr(1, 1), 0x1F)}},
        {"SABM on DLCI 62", frame(addr(62, 1), 0x3F), {frame(addr(62, 1), 0x1F)}},
        {"DISC on DLCI 63", frame(addr(63, 1), 0x53), {}},
        {"UIH on DLCI 62", frame(addr(62, 1), 0xEF, {0x00}), {}},
        {"SABM for a channel without a server", frame(addr(6, 1), 0x3F), {frame(addr(6, 1), 0x1F)}},
        {"SABM on DLCI 0 of an open multiplexer", frame(addr(0, 1), 0x3F), {frame(addr(0, 1), 0x1F)}},
        {"command length with EA clear", frame(addr(0, 1), 0xEF, {0x23, 0x04, 0x01, 0x02}), {}},
        {"command shorter than its length", frame(addr(0, 1), 0xEF, {0x83, 0x11, 0x02}), {}},
        {"command of one octet", frame(addr(0, 1), 0xEF, {0x83}), {}},
        {"PN of the wrong length", frame(addr(0, 1), 0xEF, mux(0x83, {2, 0xF0})), {}},
        {"PN for DLCI 63", frame(addr(0, 1), 0xEF, mux(0x83, {63, 0xF0, 0, 0, 100, 0, 0, 0})), {}},
        {"MSC of four values", frame(addr(0, 1), 0xEF, mux(0xE3, {addr(2, 1), 1, 2, 3})), {}},
        {"RLS for DLCI 1", frame(addr(0, 1), 0xEF, mux(0x53, {addr(1, 1), 1})), {}},
        {"NSC of two values", frame(addr(0, 1), 0xEF, mux(0x11, {1, 2})), {}},
        {"data for a DLCI with no link", frame(addr(4, 1), 0xEF, {0x41}), {}},
        {"credits for a DLCI with no link", frame(addr(4, 1), 0xFF, {}, 3), {}},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rawWrite(c.frame));
        std::vector<Bytes> got = probe();
        ASSERT_EQ(got.size(), c.answer.size()) << (got.empty() ? "" : hex(got[0]));
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(hex(got[i]), hex(c.answer[i]));
    }
    EXPECT_NE(ourLink(), nullptr) << "the ACL link went down";
    EXPECT_EQ(countPeer("ind "), 0u) << "the L2CAP channel closed";
    // A link still opens on the session.
    openRawLink(2);
    EXPECT_TRUE(waitOurs("rfccfm "));
}

TEST_F(RfcommAir, PeerDiscOnDlciZeroIsAnsweredAtOnceAndL2capClosesSixSecondsLater) {
    OI_UINT8 ch = 1;
    ASSERT_EQ(listen(&ch), OI_OK);
    openRawMux();
    autoTick = false;
    ASSERT_TRUE(rawWrite(frame(addr(0, 1), 0x53)));
    EXPECT_EQ(hex(next()), hex(frame(addr(0, 1), 0x73)));
    advance(5900);
    pumpUntil([] { return false; }, 100);
    EXPECT_EQ(countPeer("ind "), 0u);
    advance(200);
    EXPECT_FALSE(waitPeer("ind " + std::to_string(rawCid) + " ").empty());
}

TEST_F(RfcommAir, TheAddressIsKnownInsideTheDisconnectOfADroppedLink) {
    ASSERT_EQ(field(peer("rfc listen 3")[0], 1), 0u);
    OI_RFCOMM_LINK_HANDLE h = 0;
    ASSERT_EQ(connect(3, &h), OI_OK);
    ASSERT_TRUE(waitOurs("rfccfm ", 10000));
    peer("drop");
    ASSERT_TRUE(waitOurs("rfcdisc "));
    const std::string line = ours("rfcdisc ");
    EXPECT_EQ(line.substr(line.find(" addr ") + 6), "0 " + hex(peerAddr.addr, 6)) << line;
}

TEST_F(RfcommAir, ServerChannelsAreAssignedAndHeldWhileLinksUseThem) {
    OI_UINT8 c = 8;
    ASSERT_EQ(listen(&c), OI_OK);
    EXPECT_EQ(c, 8);
    for (OI_UINT8 want : {0, 31}) {
        c = want;
        ASSERT_EQ(listen(&c), OI_OK);
        EXPECT_EQ(c, want == 0 ? 1 : 2);
    }
    for (OI_UINT8 i = 9; i <= 21; ++i) {
        c = i;
        ASSERT_EQ(listen(&c), OI_OK);
    }
    // 16 servers now: the table is full.
    c = 25;
    EXPECT_EQ(listen(&c), OI_STATUS_NO_RESOURCES);
    EXPECT_EQ(locked([] { return OI_RFCOMM_DeregisterServer(31); }), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(locked([] { return OI_RFCOMM_DeregisterServer(30); }), OI_STATUS_NOT_FOUND);
    EXPECT_EQ(locked([] { return OI_RFCOMM_DeregisterServer(2); }), OI_OK);
    c = 0;
    EXPECT_EQ(listen(&c, 10, 100), OI_STATUS_INVALID_PARAMETERS);  // buffer below the frame size
    // A server with a link up cannot go.
    openRawMux();
    openRawLink(2);
    ASSERT_TRUE(waitOurs("rfccfm "));
    EXPECT_EQ(locked([] { return OI_RFCOMM_DeregisterServer(1); }), OI_STATUS_STILL_CONNECTED);
    // Wrong arguments to connect.
    OI_RFCOMM_LINK_HANDLE h = 0;
    EXPECT_EQ(connect(0, &h), OI_RFCOMM_INVALID_CHANNEL);
    EXPECT_EQ(connect(31, &h), OI_RFCOMM_INVALID_CHANNEL);
    EXPECT_EQ(connect(3, &h, 0), OI_STATUS_INVALID_PARAMETERS);
}

// No stack runs here (and so no stack lock is taken): only the module's own checks are reached.
TEST(RfcommModule, OperationsBeforeStartAreInvalidState) {
    OI_RFCOMM_ResetAll();
    EXPECT_EQ(OI_RFCOMM_Disconnect(0x0002), OI_STATUS_INVALID_STATE);
    EXPECT_EQ(OI_RFCOMM_DeregisterServer(1), OI_STATUS_INVALID_STATE);
    EXPECT_EQ(OI_RFCOMM_Accept(onConnectCfm, 0x0002, TRUE), OI_STATUS_INVALID_STATE);
    OI_BYTE b = 0;
    EXPECT_EQ(OI_RFCOMM_Write(onWriteCfm, 0x0002, &b, 1), OI_STATUS_INVALID_STATE);
    BD_ADDR a{};
    EXPECT_EQ(OI_RFCOMM_GetRemoteAddress(0x0002, &a), OI_STATUS_INVALID_STATE);
}

}  // namespace rfcommtest
