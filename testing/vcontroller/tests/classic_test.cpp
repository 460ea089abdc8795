// Two BR/EDR controllers in one air, each driven by its own test host.

#include <gtest/gtest.h>

#include "testing/stack/TestHost.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

using namespace vctest;
namespace vc = zelko::testing::vcontroller;
using ms = std::chrono::milliseconds;

namespace {

Bytes wire(const vc::Address& a) {
    return Bytes(a.wire.begin(), a.wire.end());
}

struct VControllerClassic : ::testing::Test {
    vc::Air air{vc::Air::Options{0.01}};
    vc::Controller& ca = air.addController();
    vc::Controller& cb = air.addController();
    TestHost a{ca.openSocketPair()};
    TestHost b{cb.openSocketPair()};
    Bytes addrA = wire(ca.address()), addrB = wire(cb.address());

    void SetUp() override {
        for (TestHost* h : {&a, &b}) {
            h->command(0x0C03);
            h->command(0x0C01, fill(7, 0xFF) + Bytes{0x3F});
            h->command(0x0C56, {1});           // Simple Pairing
            h->command(0x080F, le16(0x0007));  // role switch, hold and sniff allowed
            // The longest accept time-out, so that a slow machine does not time out the hosts.
            h->command(0x0C16, le16(0xB540));
        }
        b.command(0x0C24, le24(0x5A020C));
        b.command(0x0C13, Bytes{'p', 'e', 'e', 'r'} + fill(244));
        b.command(0x0C1A, {0x03});  // inquiry and page scan
    }

    // A connects to B, B accepts; returns {handle at A, handle at B}.
    std::pair<unsigned, unsigned> connect() {
        EXPECT_EQ(a.statusCommand(0x0405, addrB + le16(0xCC18) + Bytes{1, 0} + le16(0) + Bytes{1}), 0);
        auto req = b.event(0x04);
        EXPECT_TRUE(req);
        if (!req) return {0, 0};
        EXPECT_EQ(req->params(), addrA + le24(0) + Bytes{0x01});
        EXPECT_EQ(b.statusCommand(0x0409, addrA + Bytes{0x01}), 0);
        auto ccB = b.event(0x03), ccA = a.event(0x03);
        EXPECT_TRUE(ccA && ccB);
        if (!ccA || !ccB) return {0, 0};
        EXPECT_EQ(ccA->params().size(), 11u);
        EXPECT_EQ(ccA->params()[0], 0);
        EXPECT_EQ(slice(ccA->params(), 3, 6), addrB);
        EXPECT_EQ(ccA->params()[9], 0x01);  // ACL
        EXPECT_EQ(slice(ccB->params(), 3, 6), addrA);
        return {get16(ccA->params(), 1), get16(ccB->params(), 1)};
    }
};

}  // namespace

TEST_F(VControllerClassic, InquiryFindsDiscoverableControllersInEachMode) {
    Bytes eir = Bytes{5, 0x09, 'p', 'e', 'e', 'r'} + fill(234);
    b.command(0x0C52, Bytes{0} + eir);
    struct Mode {
        uint8_t mode, event;
        size_t length;
    };
    for (Mode m : {Mode{0, 0x02, 15}, Mode{1, 0x22, 15}, Mode{2, 0x2F, 255}}) {
        SCOPED_TRACE(int(m.mode));
        a.command(0x0C45, {m.mode});
        ASSERT_EQ(a.statusCommand(0x0401, le24(0x9E8B33) + Bytes{2, 0}), 0);
        auto r = a.event(m.event);
        ASSERT_TRUE(r);
        Bytes p = r->params();
        ASSERT_EQ(p.size(), m.length);
        EXPECT_EQ(p[0], 1);
        EXPECT_EQ(slice(p, 1, 6), addrB);
        size_t codAt = m.mode == 0 ? 10 : 9;
        EXPECT_EQ(slice(p, codAt, 3), le24(0x5A020C));
        if (m.mode == 2) {
            EXPECT_EQ(slice(p, 15, 240), eir);
        }
        auto done = a.event(0x01);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->params(), Bytes{0});
    }
    // Not discoverable: only Inquiry Complete.
    b.command(0x0C1A, {0x02});
    ASSERT_EQ(a.statusCommand(0x0401, le24(0x9E8B33) + Bytes{1, 0}), 0);
    ASSERT_TRUE(a.event(0x01));
    EXPECT_TRUE(
        a.none([](const HciPacket& p) { return p.type == 4 && (p.code() == 0x2F || p.code() == 0x22); }));
}

TEST_F(VControllerClassic, InquiryCancelEndsWithoutInquiryComplete) {
    air.setTimeScale(1.0);
    b.command(0x0C1A, {0x00});
    ASSERT_EQ(a.statusCommand(0x0401, le24(0x9E8B33) + Bytes{8, 0}), 0);
    EXPECT_EQ(a.command(0x0402), Bytes{0});
    EXPECT_TRUE(a.none([](const HciPacket& p) { return p.type == 4 && p.code() == 0x01; }, ms(100)));
}

TEST_F(VControllerClassic, RemoteNameRequest) {
    ASSERT_EQ(a.statusCommand(0x0419, addrB + Bytes{1, 0} + le16(0)), 0);
    auto feat = a.event(0x3D);
    ASSERT_TRUE(feat);
    EXPECT_EQ(slice(feat->params(), 0, 6), addrB);
    EXPECT_EQ(feat->params()[6] & 0x01, 1);  // SSP host support
    auto r = a.event(0x07);
    ASSERT_TRUE(r);
    Bytes p = r->params();
    ASSERT_EQ(p.size(), 255u);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(slice(p, 1, 6), addrB);
    EXPECT_EQ(slice(p, 7, 5), (Bytes{'p', 'e', 'e', 'r', 0}));

    // No such device: page time-out.
    Bytes nobody = {1, 2, 3, 4, 5, 6};
    a.command(0x0C18, le16(0x0020));
    ASSERT_EQ(a.statusCommand(0x0419, nobody + Bytes{1, 0} + le16(0)), 0);
    auto t = a.event(0x07);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->params()[0], 0x04);
}

TEST_F(VControllerClassic, ConnectionsRespectPageScanAndTheAcceptingHost) {
    // Without page scan the page times out.
    b.command(0x0C1A, {0x00});
    a.command(0x0C18, le16(0x0020));
    ASSERT_EQ(a.statusCommand(0x0405, addrB + le16(0xCC18) + Bytes{1, 0} + le16(0) + Bytes{1}), 0);
    auto cc = a.event(0x03);
    ASSERT_TRUE(cc);
    EXPECT_EQ(cc->params()[0], 0x04);
    EXPECT_TRUE(b.none([](const HciPacket& p) { return p.type == 4 && p.code() == 0x04; }));

    // A rejected request reaches both hosts with the host's reason.
    b.command(0x0C1A, {0x02});
    ASSERT_EQ(a.statusCommand(0x0405, addrB + le16(0xCC18) + Bytes{1, 0} + le16(0) + Bytes{1}), 0);
    ASSERT_TRUE(b.event(0x04));
    EXPECT_EQ(b.statusCommand(0x040A, addrA + Bytes{0x16}), 0x12);  // not a rejection reason
    EXPECT_EQ(b.statusCommand(0x040A, addrA + Bytes{0x0F}), 0);
    auto ra = a.event(0x03), rb = b.event(0x03);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->params()[0], 0x0F);
    EXPECT_EQ(rb->params()[0], 0x0F);

    // An unanswered request times out after the connection accept time-out.
    b.command(0x0C16, le16(0x0020));
    ASSERT_EQ(a.statusCommand(0x0405, addrB + le16(0xCC18) + Bytes{1, 0} + le16(0) + Bytes{1}), 0);
    ASSERT_TRUE(b.event(0x04));
    auto ta = a.event(0x03);
    ASSERT_TRUE(ta);
    EXPECT_EQ(ta->params()[0], 0x10);

    b.command(0x0C16, le16(0xB540));

    // Accepting with a role switch makes the acceptor master, announced before the connection.
    ASSERT_EQ(a.statusCommand(0x0405, addrB + le16(0xCC18) + Bytes{1, 0} + le16(0) + Bytes{1}), 0);
    ASSERT_TRUE(b.event(0x04));
    EXPECT_EQ(b.statusCommand(0x0409, addrA + Bytes{0x00}), 0);
    auto roleA = a.event(0x12);
    ASSERT_TRUE(roleA);
    EXPECT_EQ(roleA->params(), Bytes{0} + addrB + Bytes{0x01});
    auto ok = a.event(0x03);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->params()[0], 0);
    EXPECT_EQ(a.command(0x0809, slice(ok->params(), 1, 2)),
              Bytes{0} + slice(ok->params(), 1, 2) + Bytes{0x01});
    // A second connection to the same device is refused.
    EXPECT_EQ(a.statusCommand(0x0405, addrB + le16(0xCC18) + Bytes{1, 0} + le16(0) + Bytes{1}), 0x0B);
}

TEST_F(VControllerClassic, AclDataBothWaysWithFlowControl) {
    auto [ha, hb] = connect();
    ASSERT_TRUE(ha && hb);
    EXPECT_NE(ha, hb);  // each controller numbers its own links

    a.sendAcl(ha, 2, {1, 2, 3, 4});
    auto d = b.acl();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->handle(), hb);
    EXPECT_EQ(d->pb(), 2u);
    EXPECT_EQ(d->payload(), (Bytes{1, 2, 3, 4}));
    auto nocp = a.event(0x13);
    ASSERT_TRUE(nocp);
    EXPECT_EQ(nocp->params(), Bytes{1} + le16(ha) + le16(1));

    // Continuation fragments keep their flag; the host's non-flushable start arrives as a start.
    b.sendAcl(hb, 0, {9});
    b.sendAcl(hb, 1, {8});
    auto f1 = a.acl(), f2 = a.acl();
    ASSERT_TRUE(f1 && f2);
    EXPECT_EQ(f1->pb(), 2u);
    EXPECT_EQ(f2->pb(), 1u);
    EXPECT_EQ(f2->handle(), ha);
    ASSERT_TRUE(b.event(0x13));

    // More packets than the controller has buffers: the excess is refused.
    auto cfg = ca.config();
    Bytes burst;
    for (unsigned i = 0; i <= cfg.aclCount; ++i) burst = burst + TestHost::aclBytes(ha, 2, {uint8_t(i)});
    a.write(burst);
    auto overflow = a.event(0x1A);
    ASSERT_TRUE(overflow);
    EXPECT_EQ(overflow->params(), Bytes{0x01});
    ASSERT_FALSE(ca.violations().empty());
    // A packet longer than the announced buffer is refused too.
    ca.clearLogs();
    a.sendAcl(ha, 2, fill(cfg.aclLength + 1));
    EXPECT_TRUE(air.waitUntil([&] { return !ca.violations().empty(); }, ms(1000)));

    // Controller-to-host flow control: B takes one packet at a time.
    b.command(0x0C33, le16(1024) + Bytes{64} + le16(1) + le16(1));
    b.command(0x0C31, {0x01});
    while (b.acl(ms(50))) {
    }
    a.sendAcl(ha, 2, {0xA1});
    a.sendAcl(ha, 2, {0xA2});
    auto first = b.acl();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload(), Bytes{0xA1});
    EXPECT_FALSE(b.acl(ms(60)));
    b.send(0x0C35, Bytes{1} + le16(hb) + le16(1));  // Host Number Of Completed Packets: no answer
    auto second = b.acl();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload(), Bytes{0xA2});
    EXPECT_FALSE(b.answer(0x0C35, ms(50)));

    // Packets longer than the host's buffers are cut into fragments.
    b.command(0x0C31, {0x00});
    b.command(0x0C33, le16(3) + Bytes{64} + le16(8) + le16(1));
    a.sendAcl(ha, 2, {1, 2, 3, 4, 5, 6, 7});
    auto p1 = b.acl(), p2 = b.acl(), p3 = b.acl();
    ASSERT_TRUE(p1 && p2 && p3);
    EXPECT_EQ(p1->payload(), (Bytes{1, 2, 3}));
    EXPECT_EQ(p1->pb(), 2u);
    EXPECT_EQ(p2->pb(), 1u);
    EXPECT_EQ(p3->payload(), Bytes{7});
}

TEST_F(VControllerClassic, ScriptedAclLossBothWays) {
    // Plain variables, not a structured binding: the lambdas below capture them.
    const auto handles = connect();
    const unsigned ha = handles.first, hb = handles.second;
    ASSERT_TRUE(ha && hb);
    // Everything lost, each way: the buffers still come back.
    ca.setAclLoss(1.0);
    a.sendAcl(ha, 2, {1});
    auto nocp = a.event(0x13);
    ASSERT_TRUE(nocp);
    EXPECT_EQ(nocp->params(), Bytes{1} + le16(ha) + le16(1));
    b.sendAcl(hb, 2, {2});
    ASSERT_TRUE(b.event(0x13));
    EXPECT_FALSE(b.acl(ms(60)));
    EXPECT_FALSE(a.acl(ms(60)));

    // Half of them, the same ones on every run with the same seed.
    auto lostOf = [&](uint32_t seed) {
        ca.setAclLoss(0.5, seed);
        int arrived = 0;
        for (uint8_t i = 0; i < 40; ++i) {
            a.sendAcl(ha, 2, {i});
            EXPECT_TRUE(a.event(0x13));
        }
        std::vector<uint8_t> got;
        while (auto d = b.acl(ms(60))) {
            got.push_back(d->payload()[0]);
            ++arrived;
        }
        EXPECT_GT(arrived, 5);
        EXPECT_LT(arrived, 35);
        return got;
    };
    EXPECT_EQ(lostOf(7), lostOf(7));
    ca.setAclLoss(0);
    a.sendAcl(ha, 2, {3});
    EXPECT_TRUE(b.acl());
}

TEST_F(VControllerClassic, PairWithNumericComparisonEncryptAndDisconnect) {
    auto [ha, hb] = connect();
    ASSERT_TRUE(ha && hb);
    // Remote information first, as a host does after connecting.
    EXPECT_EQ(a.statusCommand(0x041B, le16(ha)), 0);
    auto rf = a.event(0x0B);
    ASSERT_TRUE(rf);
    EXPECT_EQ(rf->params().size(), 11u);
    EXPECT_EQ(a.statusCommand(0x041D, le16(ha)), 0);
    auto rv = a.event(0x0C);
    ASSERT_TRUE(rv);
    EXPECT_EQ(rv->params(), Bytes{0} + le16(ha) + Bytes{cb.config().lmpVersion} +
                                le16(cb.config().manufacturer) + le16(cb.config().lmpSubversion));

    EXPECT_EQ(a.statusCommand(0x0411, le16(ha)), 0);
    auto lkr = a.event(0x17);
    ASSERT_TRUE(lkr);
    EXPECT_EQ(lkr->params(), addrB);
    EXPECT_EQ(a.command(0x040C, addrB), Bytes{0} + addrB);

    ASSERT_TRUE(a.event(0x31));
    EXPECT_EQ(a.command(0x042B, addrB + Bytes{0x01, 0x00, 0x03}), Bytes{0} + addrB);  // DisplayYesNo, MITM
    auto iorB = b.event(0x32);
    ASSERT_TRUE(iorB);
    EXPECT_EQ(iorB->params(), (addrA + Bytes{0x01, 0x00, 0x03}));
    ASSERT_TRUE(b.event(0x31));
    EXPECT_EQ(b.command(0x042B, addrA + Bytes{0x01, 0x00, 0x03}), Bytes{0} + addrA);
    auto iorA = a.event(0x32);
    ASSERT_TRUE(iorA);
    EXPECT_EQ(iorA->params(), (addrB + Bytes{0x01, 0x00, 0x03}));

    auto ucA = a.event(0x33), ucB = b.event(0x33);
    ASSERT_TRUE(ucA && ucB);
    ASSERT_EQ(ucA->params().size(), 10u);
    EXPECT_EQ(slice(ucA->params(), 0, 6), addrB);
    EXPECT_EQ(get32(ucA->params(), 6), get32(ucB->params(), 6));  // both show the same number
    EXPECT_LE(get32(ucA->params(), 6), 999999u);
    EXPECT_EQ(a.command(0x042C, addrB), Bytes{0} + addrB);
    EXPECT_EQ(b.command(0x042C, addrA), Bytes{0} + addrA);

    auto spA = a.event(0x36), spB = b.event(0x36);
    ASSERT_TRUE(spA && spB);
    EXPECT_EQ(spA->params(), Bytes{0} + addrB);
    EXPECT_EQ(spB->params(), Bytes{0} + addrA);
    auto lnA = a.event(0x18), lnB = b.event(0x18);
    ASSERT_TRUE(lnA && lnB);
    ASSERT_EQ(lnA->params().size(), 23u);
    EXPECT_EQ(slice(lnA->params(), 6, 16), slice(lnB->params(), 6, 16));
    EXPECT_EQ(lnA->params()[22], 0x05);  // authenticated P-192
    auto ac = a.event(0x06);
    ASSERT_TRUE(ac);
    EXPECT_EQ(ac->params(), Bytes{0} + le16(ha));

    EXPECT_EQ(a.statusCommand(0x0413, le16(ha) + Bytes{1}), 0);
    auto ecA = a.event(0x08), ecB = b.event(0x08);
    ASSERT_TRUE(ecA && ecB);
    EXPECT_EQ(ecA->params(), Bytes{0} + le16(ha) + Bytes{1});
    EXPECT_EQ(ecB->params(), Bytes{0} + le16(hb) + Bytes{1});

    // Re-authentication with the stored key on both sides needs no pairing.
    Bytes key = slice(lnA->params(), 6, 16);
    EXPECT_EQ(a.statusCommand(0x0411, le16(ha)), 0);
    ASSERT_TRUE(a.event(0x17));
    a.command(0x040B, addrB + key);
    ASSERT_TRUE(b.event(0x17));
    b.command(0x040B, addrA + key);
    auto again = a.event(0x06);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->params()[0], 0);

    EXPECT_EQ(a.statusCommand(0x0406, le16(ha) + Bytes{0x13}), 0);
    auto dA = a.event(0x05), dB = b.event(0x05);
    ASSERT_TRUE(dA && dB);
    EXPECT_EQ(dA->params(), Bytes{0} + le16(ha) + Bytes{0x16});
    EXPECT_EQ(dB->params(), Bytes{0} + le16(hb) + Bytes{0x13});
    EXPECT_TRUE(ca.connectionHandles().empty());
    EXPECT_TRUE(cb.connectionHandles().empty());
    // Data the host sent before it saw the disconnection is dropped without complaint; data
    // for a handle that never existed is a host fault.
    ca.clearLogs();
    a.sendAcl(ha, 2, {1});
    a.sendAcl(0x0EEE, 2, {1});
    ASSERT_TRUE(air.waitUntil([&] { return ca.received().size() == 2; }, ms(1000)));
    ASSERT_TRUE(air.waitUntil([&] { return !ca.violations().empty(); }, ms(1000)));
    EXPECT_EQ(ca.violations().size(), 1u);
    EXPECT_NE(ca.violations()[0].find("0xeee"), std::string::npos);
}

TEST_F(VControllerClassic, PairingFailuresAndOtherAssociationModels) {
    // Plain variables, not a structured binding: the lambdas below capture them.
    const auto handles = connect();
    const unsigned ha = handles.first, hb = handles.second;
    ASSERT_TRUE(ha && hb);
    auto startPairing = [&](uint8_t ioA, uint8_t ioB) {
        ASSERT_EQ(a.statusCommand(0x0411, le16(ha)), 0);
        ASSERT_TRUE(a.event(0x17));
        a.command(0x040C, addrB);
        ASSERT_TRUE(a.event(0x31));
        a.command(0x042B, addrB + Bytes{ioA, 0, 0x03});
        ASSERT_TRUE(b.event(0x31));
        b.command(0x042B, addrA + Bytes{ioB, 0, 0x03});
    };
    // One side declines the comparison.
    startPairing(1, 1);
    ASSERT_TRUE(a.event(0x33));
    ASSERT_TRUE(b.event(0x33));
    b.command(0x042D, addrA);
    auto spA = a.event(0x36);
    ASSERT_TRUE(spA);
    EXPECT_EQ(spA->params()[0], 0x05);
    auto ac = a.event(0x06);
    ASSERT_TRUE(ac);
    EXPECT_EQ(ac->params()[0], 0x05);
    // The late answer of the other side finds no pairing.
    EXPECT_EQ(a.command(0x042C, addrB).at(0), 0x0C);

    // Keyboard against display: passkey entry.
    startPairing(2, 0);
    auto notify = b.event(0x3B);
    ASSERT_TRUE(notify);
    unsigned passkey = get32(notify->params(), 6);
    ASSERT_TRUE(a.event(0x34));
    a.command(0x042E, addrB + le32(passkey));
    auto ok = a.event(0x06);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->params()[0], 0);
    auto ln = a.event(0x18);
    ASSERT_TRUE(ln);
    EXPECT_EQ(ln->params()[22], 0x05);

    // A wrong passkey fails.
    startPairing(2, 0);
    notify = b.event(0x3B);
    ASSERT_TRUE(notify);
    ASSERT_TRUE(a.event(0x34));
    a.command(0x042E, addrB + le32((get32(notify->params(), 6) + 1) % 1000000));
    auto bad = a.event(0x06);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->params()[0], 0x05);

    // A host that never answers: the pairing times out.
    startPairing(1, 1);
    ASSERT_TRUE(a.event(0x33));
    ASSERT_TRUE(b.event(0x33));
    a.command(0x042C, addrB);
    auto late = a.event(0x06);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->params()[0], 0x22);
    // B hears of it too (earlier pairings' completions are still queued at B).
    EXPECT_TRUE(
        b.wait([](const HciPacket& p) { return p.type == 4 && p.code() == 0x36 && p.params()[0] == 0x22; }));

    // Without SSP on one side: legacy PIN pairing, mismatch then match.
    b.command(0x0C03);
    b.command(0x0C01, fill(7, 0xFF) + Bytes{0x3F});
    ASSERT_TRUE(a.event(0x05));  // B's reset dropped the link
    b.command(0x0C1A, {0x02});
    auto [ha2, hb2] = connect();
    ASSERT_TRUE(ha2 && hb2);
    ASSERT_EQ(a.statusCommand(0x0411, le16(ha2)), 0);
    ASSERT_TRUE(a.event(0x17));
    a.command(0x040C, addrB);
    ASSERT_TRUE(a.event(0x16));
    EXPECT_EQ(a.command(0x040D, addrB + Bytes{4} + Bytes{'1', '2', '3', '4'} + fill(12)), Bytes{0} + addrB);
    ASSERT_TRUE(b.event(0x16));
    b.command(0x040D, addrA + Bytes{4} + Bytes{'1', '2', '3', '4'} + fill(12));
    auto lk = a.event(0x18);
    ASSERT_TRUE(lk);
    EXPECT_EQ(lk->params()[22], 0x00);  // combination key
    auto done = a.event(0x06);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->params()[0], 0);
}

TEST_F(VControllerClassic, RoleSwitchSniffAndSynchronousLinks) {
    auto [ha, hb] = connect();
    ASSERT_TRUE(ha && hb);
    EXPECT_EQ(a.statusCommand(0x080B, addrB + Bytes{0x01}), 0);
    auto rA = a.event(0x12), rB = b.event(0x12);
    ASSERT_TRUE(rA && rB);
    EXPECT_EQ(rA->params(), Bytes{0} + addrB + Bytes{0x01});
    EXPECT_EQ(rB->params(), Bytes{0} + addrA + Bytes{0x00});
    // B forbids role switches on its link: the next one fails at A.
    EXPECT_EQ(b.command(0x080D, le16(hb) + le16(0x0004)), Bytes{0} + le16(hb));
    EXPECT_EQ(a.statusCommand(0x080B, addrB + Bytes{0x00}), 0);
    auto denied = a.event(0x12);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->params()[0], 0x21);

    EXPECT_EQ(a.statusCommand(0x0803, le16(ha) + le16(0x0320) + le16(0x0190) + le16(4) + le16(1)), 0);
    auto mA = a.event(0x14), mB = b.event(0x14);
    ASSERT_TRUE(mA && mB);
    EXPECT_EQ(mA->params(), Bytes{0} + le16(ha) + Bytes{0x02} + le16(0x0320));
    EXPECT_EQ(mB->params(), Bytes{0} + le16(hb) + Bytes{0x02} + le16(0x0320));
    EXPECT_EQ(a.statusCommand(0x0803, le16(ha) + le16(0x0320) + le16(0x0190) + le16(4) + le16(1)), 0x0C);
    EXPECT_EQ(a.statusCommand(0x0804, le16(ha)), 0);
    auto back = a.event(0x14);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->params(), Bytes{0} + le16(ha) + Bytes{0x00} + le16(0));

    // eSCO set-up, accepted by B, then voice data both ways.
    Bytes setup =
        le16(ha) + le32(8000) + le32(8000) + le16(0x000A) + le16(0x0060) + Bytes{0x01} + le16(0x0008);
    EXPECT_EQ(a.statusCommand(0x0428, setup), 0);
    auto req = b.event(0x04);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->params()[9], 0x02);  // eSCO
    EXPECT_EQ(b.statusCommand(0x0429, addrA + le32(8000) + le32(8000) + le16(0x000A) + le16(0x0060) +
                                          Bytes{1} + le16(0x0008)),
              0);
    auto sA = a.event(0x2C), sB = b.event(0x2C);
    ASSERT_TRUE(sA && sB);
    ASSERT_EQ(sA->params().size(), 17u);
    EXPECT_EQ(sA->params()[0], 0);
    EXPECT_EQ(slice(sA->params(), 3, 6), addrB);
    EXPECT_EQ(sA->params()[9], 0x02);
    EXPECT_EQ(sA->params()[16], 0x02);  // CVSD air mode
    unsigned scoA = get16(sA->params(), 1), scoB = get16(sB->params(), 1);
    a.sendSco(scoA, {1, 2, 3});
    auto v = b.wait([](const HciPacket& p) { return p.type == 3; });
    ASSERT_TRUE(v);
    EXPECT_EQ(v->handle(), scoB);
    EXPECT_EQ(v->payload(), (Bytes{1, 2, 3}));

    // Dropping the ACL link takes the synchronous link with it.
    EXPECT_EQ(b.statusCommand(0x0406, le16(hb) + Bytes{0x13}), 0);
    auto first = a.event(0x05), second = a.event(0x05);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(get16(first->params(), 1), scoA);
    EXPECT_EQ(get16(second->params(), 1), ha);
}
