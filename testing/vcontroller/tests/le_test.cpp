// Two LE controllers in one air: advertising, scanning, connecting, data and encryption.

#include <gtest/gtest.h>

#include <map>
#include <set>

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

const Bytes kAdvData = {2, 0x01, 0x06, 5, 0x09, 'w', 'r', 's', 't'};
const Bytes kScanRsp = {3, 0xFF, 0x34, 0x12};

Bytes padded(const Bytes& d) {
    return Bytes{uint8_t(d.size())} + d + fill(31 - d.size());
}

struct VControllerLe : ::testing::Test {
    vc::Air air{vc::Air::Options{0.01}};
    vc::Controller& cp = air.addController();  // peripheral (advertiser)
    vc::Controller& cc = air.addController();  // central (scanner, initiator)
    TestHost p{cp.openSocketPair()};
    TestHost c{cc.openSocketPair()};
    Bytes addrP = wire(cp.address()), addrC = wire(cc.address());

    void SetUp() override {
        for (TestHost* h : {&p, &c}) {
            h->command(0x0C03);
            h->command(0x0C01, fill(7, 0xFF) + Bytes{0x3F});
            h->command(0x2001, {0x5F, 0x08, 0, 0, 0, 0, 0, 0});
            h->command(0x0C6D, {1, 0});
        }
    }
    void advertise(uint8_t type = 0x00, uint8_t ownType = 0) {
        ASSERT_EQ(
            p.command(0x2006, le16(0x0020) + le16(0x0020) + Bytes{type, ownType, 0} + fill(6) + Bytes{7, 0}),
            Bytes{0});
        ASSERT_EQ(p.command(0x2008, padded(kAdvData)), Bytes{0});
        ASSERT_EQ(p.command(0x2009, padded(kScanRsp)), Bytes{0});
        ASSERT_EQ(p.command(0x200A, {1}), Bytes{0});
    }
    Bytes createConnection(uint8_t peerType, const Bytes& peer) {
        return le16(0x0010) + le16(0x0010) + Bytes{0, peerType} + peer + Bytes{0} + le16(0x0018) +
               le16(0x0028) + le16(0) + le16(0x01F4) + le16(0) + le16(0);
    }
    std::pair<unsigned, unsigned> connect() {
        advertise();
        EXPECT_EQ(c.statusCommand(0x200D, createConnection(0, addrP)), 0);
        auto ec = c.leEvent(0x01), ep = p.leEvent(0x01);
        EXPECT_TRUE(ec && ep);
        if (!ec || !ep) return {0, 0};
        Bytes pc = ec->params(), pp = ep->params();
        EXPECT_EQ(pc.size(), 19u);
        EXPECT_EQ(pc[1], 0);     // status
        EXPECT_EQ(pc[4], 0x00);  // central
        EXPECT_EQ(pp[4], 0x01);  // peripheral
        EXPECT_EQ(slice(pc, 6, 6), addrP);
        EXPECT_EQ(slice(pp, 6, 6), addrC);
        EXPECT_EQ(get16(pc, 12), 0x0018u);
        EXPECT_EQ(get16(pc, 16), 0x01F4u);
        return {get16(pc, 2), get16(pp, 2)};
    }
};

}  // namespace

TEST_F(VControllerLe, ScannerSeesAdvertisingAndScanResponses) {
    advertise();
    // Active scanning with duplicate filtering.
    ASSERT_EQ(c.command(0x200B, Bytes{1} + le16(0x0010) + le16(0x0010) + Bytes{0, 0}), Bytes{0});
    ASSERT_EQ(c.command(0x200C, {1, 1}), Bytes{0});
    auto adv = c.leEvent(0x02);
    ASSERT_TRUE(adv);
    Bytes r = adv->params();
    // subevent, num reports, event type, address type, address, length, data, RSSI
    ASSERT_EQ(r.size(), 1 + 1 + 1 + 1 + 6 + 1 + kAdvData.size() + 1);
    EXPECT_EQ(r[1], 1);
    EXPECT_EQ(r[2], 0x00);  // ADV_IND
    EXPECT_EQ(r[3], 0x00);
    EXPECT_EQ(slice(r, 4, 6), addrP);
    EXPECT_EQ(r[10], kAdvData.size());
    EXPECT_EQ(slice(r, 11, kAdvData.size()), kAdvData);
    auto rsp = c.leEvent(0x02);
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->params()[2], 0x04);  // SCAN_RSP
    EXPECT_EQ(slice(rsp->params(), 11, kScanRsp.size()), kScanRsp);
    // Duplicates are filtered while scanning stays on.
    EXPECT_FALSE(c.leEvent(0x02, ms(60)));
    ASSERT_EQ(c.command(0x200C, {0, 0}), Bytes{0});

    // Scan parameters cannot change while scanning; the window must fit the interval.
    ASSERT_EQ(c.command(0x200C, {1, 0}), Bytes{0});
    EXPECT_EQ(c.command(0x200B, Bytes{0} + le16(0x0010) + le16(0x0010) + Bytes{0, 0}), Bytes{0x0C});
    ASSERT_EQ(c.command(0x200C, {0, 0}), Bytes{0});
    EXPECT_EQ(c.command(0x200B, Bytes{0} + le16(0x0010) + le16(0x0020) + Bytes{0, 0}), Bytes{0x12});

    while (c.leEvent(0x02, ms(20))) {  // reports of the scan just ended
    }

    // A white-list-only scanner ignores advertisers not on its list.
    ASSERT_EQ(c.command(0x200B, Bytes{0} + le16(0x0010) + le16(0x0010) + Bytes{0, 1}), Bytes{0});
    ASSERT_EQ(c.command(0x200C, {1, 0}), Bytes{0});
    EXPECT_FALSE(c.leEvent(0x02, ms(60)));
    EXPECT_EQ(c.command(0x2011, Bytes{0} + addrP), Bytes{0x0C});  // list in use
    ASSERT_EQ(c.command(0x200C, {0, 0}), Bytes{0});
    while (c.leEvent(0x02, ms(20))) {
    }
    ASSERT_EQ(c.command(0x2011, Bytes{0} + addrP), Bytes{0});
    ASSERT_EQ(c.command(0x200C, {1, 0}), Bytes{0});
    EXPECT_TRUE(c.leEvent(0x02));
}

TEST_F(VControllerLe, RandomAddressRules) {
    // Advertising from a random address needs one to be set, and it cannot change meanwhile.
    ASSERT_EQ(p.command(0x2006, le16(0x0020) + le16(0x0020) + Bytes{3, 1, 0} + fill(6) + Bytes{7, 0}),
              Bytes{0});
    EXPECT_EQ(p.command(0x200A, {1}), Bytes{0x12});
    Bytes random = {0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
    ASSERT_EQ(p.command(0x2005, random), Bytes{0});
    ASSERT_EQ(p.command(0x200A, {1}), Bytes{0});
    EXPECT_EQ(p.command(0x2005, random), Bytes{0x0C});
    ASSERT_EQ(c.command(0x200C, {1, 0}), Bytes{0});
    auto adv = c.leEvent(0x02);
    ASSERT_TRUE(adv);
    EXPECT_EQ(adv->params()[2], 0x03);  // ADV_NONCONN_IND
    EXPECT_EQ(adv->params()[3], 0x01);  // random address
    EXPECT_EQ(slice(adv->params(), 4, 6), random);
    // Parameters are fixed while advertising.
    EXPECT_EQ(p.command(0x2006, le16(0x0020) + le16(0x0020) + Bytes{0, 0, 0} + fill(6) + Bytes{7, 0}),
              Bytes{0x0C});
}

TEST_F(VControllerLe, ConnectCarryDataEncryptUpdateAndDisconnect) {
    auto [hc, hp] = connect();
    ASSERT_TRUE(hc && hp);
    // The advertiser stopped advertising when the connection was made.
    ASSERT_EQ(c.command(0x200C, {1, 0}), Bytes{0});
    EXPECT_FALSE(c.leEvent(0x02, ms(60)));
    ASSERT_EQ(c.command(0x200C, {0, 0}), Bytes{0});

    c.sendAcl(hc, 0, {0x05, 0x00, 0x04, 0x00, 0x0A, 0x01, 0x00});
    auto d = p.acl();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->handle(), hp);
    EXPECT_EQ(d->pb(), 2u);
    EXPECT_EQ(d->payload(), (Bytes{0x05, 0x00, 0x04, 0x00, 0x0A, 0x01, 0x00}));
    auto nocp = c.event(0x13);
    ASSERT_TRUE(nocp);
    EXPECT_EQ(nocp->params(), Bytes{1} + le16(hc) + le16(1));
    p.sendAcl(hp, 0, {0xAB});
    auto back = c.acl();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->payload(), Bytes{0xAB});
    // LE has no flushable start: PB 2 from the host is refused.
    p.sendAcl(hp, 2, {0xCD});
    EXPECT_TRUE(air.waitUntil([&] { return !cp.violations().empty(); }, ms(1000)));

    // Encryption: the peripheral's host supplies the key.
    Bytes ltk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Bytes rand = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(p.statusCommand(0x2019, le16(hp) + rand + le16(0x1234) + ltk),
              0x0C);  // only the central starts it
    EXPECT_EQ(c.statusCommand(0x2019, le16(hc) + rand + le16(0x1234) + ltk), 0);
    auto req = p.leEvent(0x05);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->params(), Bytes{0x05} + le16(hp) + rand + le16(0x1234));
    EXPECT_EQ(p.command(0x201A, le16(hp) + ltk), Bytes{0} + le16(hp));
    auto ecC = c.event(0x08), ecP = p.event(0x08);
    ASSERT_TRUE(ecC && ecP);
    EXPECT_EQ(ecC->params(), Bytes{0} + le16(hc) + Bytes{1});
    EXPECT_EQ(ecP->params(), Bytes{0} + le16(hp) + Bytes{1});

    // Connection update reaches both sides.
    EXPECT_EQ(c.statusCommand(0x2013, le16(hc) + le16(0x0030) + le16(0x0030) + le16(0) + le16(0x0200) +
                                          le16(0) + le16(0)),
              0);
    auto uc = c.leEvent(0x03), up = p.leEvent(0x03);
    ASSERT_TRUE(uc && up);
    EXPECT_EQ(uc->params(), (Bytes{0x03, 0} + le16(hc) + le16(0x0030) + le16(0) + le16(0x0200)));
    EXPECT_EQ(get16(up->params(), 2), hp);
    // Parameters the Core forbids: supervision time-out shorter than the interval allows.
    EXPECT_EQ(c.statusCommand(0x2013, le16(hc) + le16(0x0C80) + le16(0x0C80) + le16(0) + le16(0x000A) +
                                          le16(0) + le16(0)),
              0x12);

    // Data length and PHY.
    EXPECT_EQ(c.command(0x2022, le16(hc) + le16(251) + le16(2120)), Bytes{0} + le16(hc));
    auto dl = c.leEvent(0x07), dlp = p.leEvent(0x07);
    ASSERT_TRUE(dl && dlp);
    EXPECT_EQ(dl->params(), Bytes{0x07} + le16(hc) + le16(251) + le16(2120) + le16(27) + le16(328));
    EXPECT_EQ(dlp->params(), Bytes{0x07} + le16(hp) + le16(27) + le16(328) + le16(251) + le16(2120));
    EXPECT_EQ(c.statusCommand(0x2032, le16(hc) + Bytes{0, 2, 2} + le16(0)), 0);
    auto phy = c.leEvent(0x0C), phyP = p.leEvent(0x0C);
    ASSERT_TRUE(phy && phyP);
    EXPECT_EQ(phy->params(), (Bytes{0x0C, 0} + le16(hc) + Bytes{2, 2}));
    EXPECT_EQ(c.command(0x2030, le16(hc)), (Bytes{0} + le16(hc) + Bytes{2, 2}));

    EXPECT_EQ(p.statusCommand(0x0406, le16(hp) + Bytes{0x13}), 0);
    auto dp = p.event(0x05), dc = c.event(0x05);
    ASSERT_TRUE(dp && dc);
    EXPECT_EQ(dp->params(), Bytes{0} + le16(hp) + Bytes{0x16});
    EXPECT_EQ(dc->params(), Bytes{0} + le16(hc) + Bytes{0x13});
}

TEST_F(VControllerLe, MismatchedKeysDropTheLink) {
    auto [hc, hp] = connect();
    ASSERT_TRUE(hc && hp);
    EXPECT_EQ(c.statusCommand(0x2019, le16(hc) + fill(8) + le16(0) + fill(16, 1)), 0);
    ASSERT_TRUE(p.leEvent(0x05));
    p.command(0x201A, le16(hp) + fill(16, 2));
    auto dc = c.event(0x05);
    ASSERT_TRUE(dc);
    EXPECT_EQ(dc->params()[3], 0x3D);

    // Without a key at the peripheral, the central learns the key is missing.
    std::tie(hc, hp) = connect();
    EXPECT_EQ(c.statusCommand(0x2019, le16(hc) + fill(8) + le16(0) + fill(16, 1)), 0);
    ASSERT_TRUE(p.leEvent(0x05));
    EXPECT_EQ(p.command(0x201B, le16(hp)), Bytes{0} + le16(hp));
    auto ec = c.event(0x08);
    ASSERT_TRUE(ec);
    EXPECT_EQ(ec->params(), Bytes{0x06} + le16(hc) + Bytes{0});
}

TEST_F(VControllerLe, CreateConnectionCancelAndEnhancedCompletion) {
    EXPECT_EQ(c.statusCommand(0x200D, createConnection(0, addrP)), 0);
    EXPECT_EQ(c.statusCommand(0x200D, createConnection(0, addrP)), 0x0C);  // already initiating
    EXPECT_EQ(c.command(0x200E), Bytes{0});
    auto e = c.leEvent(0x01);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->params().size(), 19u);
    EXPECT_EQ(e->params()[1], 0x02);

    // With the enhanced event unmasked, both sides get it instead.
    for (TestHost* h : {&p, &c}) h->command(0x2001, {0x5F, 0x0A, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(c.command(0x2024, le16(200) + le16(1712)), Bytes{0});
    EXPECT_EQ(c.command(0x2024, le16(252) + le16(1712)), Bytes{0x12});
    advertise();
    EXPECT_EQ(c.statusCommand(0x200D, createConnection(0, addrP)), 0);
    auto ec = c.leEvent(0x0A), ep = p.leEvent(0x0A);
    ASSERT_TRUE(ec && ep);
    EXPECT_EQ(ec->params().size(), 31u);
    EXPECT_EQ(ec->params()[1], 0);
    EXPECT_EQ(slice(ep->params(), 6, 6), addrC);
    EXPECT_FALSE(c.leEvent(0x01, ms(30)));

    // The suggested default data length is negotiated right after connecting.
    auto dl = c.leEvent(0x07);
    ASSERT_TRUE(dl);
    EXPECT_EQ(dl->params(),
              Bytes{0x07} + slice(ec->params(), 2, 2) + le16(200) + le16(1712) + le16(27) + le16(328));
}

TEST_F(VControllerLe, DirectedAdvertisingAndWhiteListInitiator) {
    vc::Controller& co = air.addController();
    TestHost other(co.openSocketPair());
    other.command(0x0C03);
    other.command(0x2001, {0x5F, 0x08, 0, 0, 0, 0, 0, 0});
    // Low duty cycle directed advertising to C: C's scanner reports it, a third scanner does not.
    ASSERT_EQ(p.command(0x2006, le16(0x0020) + le16(0x0020) + Bytes{0x04, 0, 0} + addrC + Bytes{7, 0}),
              Bytes{0});
    ASSERT_EQ(p.command(0x200A, {1}), Bytes{0});
    for (TestHost* h : {&c, &other}) ASSERT_EQ(h->command(0x200C, {1, 0}), Bytes{0});
    auto direct = c.leEvent(0x02);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->params()[2], 0x01);  // ADV_DIRECT_IND
    EXPECT_EQ(direct->params()[10], 0);    // no data
    EXPECT_FALSE(other.leEvent(0x02, ms(60)));
    for (TestHost* h : {&c, &other}) ASSERT_EQ(h->command(0x200C, {0, 0}), Bytes{0});

    // An initiator using its white list connects to an advertiser on it.
    ASSERT_EQ(c.command(0x2011, Bytes{0} + addrP), Bytes{0});
    Bytes params = createConnection(0, fill(6));
    params[4] = 1;  // initiator filter policy: white list
    EXPECT_EQ(c.statusCommand(0x200D, params), 0);
    auto cc = c.leEvent(0x01);
    ASSERT_TRUE(cc);
    EXPECT_EQ(cc->params()[1], 0);
    EXPECT_EQ(slice(cc->params(), 6, 6), addrP);

    // High duty cycle directed advertising that nobody answers gives up with 0x3C.
    ASSERT_EQ(
        p.command(0x2006, le16(0) + le16(0) + Bytes{0x01, 0, 0} + Bytes{9, 9, 9, 9, 9, 9} + Bytes{7, 0}),
        Bytes{0});
    ASSERT_EQ(p.command(0x200A, {1}), Bytes{0});
    auto timeout = p.wait([](const HciPacket& e) {
        return e.type == 4 && e.code() == 0x3E && e.subevent() == 0x01 && e.params()[1] != 0;
    });
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->params()[1], 0x3C);
    EXPECT_EQ(timeout->params().size(), 19u);
}

TEST_F(VControllerLe, HostsPreferring2MGetTheirLinkMovedToItByTheControllers) {
    // Without a preference the link stays on LE 1M.
    {
        auto [hc, hp] = connect();
        ASSERT_TRUE(hc && hp);
        EXPECT_FALSE(c.leEvent(0x0C, ms(60)));
        EXPECT_EQ(c.command(0x2030, le16(hc)), (Bytes{0} + le16(hc) + Bytes{1, 1}));
        // The remote version can be read on an LE link.
        EXPECT_EQ(c.statusCommand(0x041D, le16(hc)), 0);
        auto v = c.event(0x0C);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->params().at(3), 0x09);
        EXPECT_EQ(p.statusCommand(0x0406, le16(hp) + Bytes{0x13}), 0);
        ASSERT_TRUE(c.event(0x05) && p.event(0x05));
    }
    // Only one host asks for 2M: nothing changes either.
    ASSERT_EQ(c.command(0x2031, {0, 2, 2}), Bytes{0});
    {
        auto [hc, hp] = connect();
        ASSERT_TRUE(hc && hp);
        EXPECT_FALSE(c.leEvent(0x0C, ms(60)));
        EXPECT_EQ(p.statusCommand(0x0406, le16(hp) + Bytes{0x13}), 0);
        ASSERT_TRUE(c.event(0x05) && p.event(0x05));
    }
    // Both do: each side hears one PHY Update Complete and the link runs on LE 2M.
    ASSERT_EQ(p.command(0x2031, {0, 2, 2}), Bytes{0});
    auto [hc, hp] = connect();
    ASSERT_TRUE(hc && hp);
    auto phy = c.leEvent(0x0C), phyP = p.leEvent(0x0C);
    ASSERT_TRUE(phy && phyP);
    EXPECT_EQ(phy->params(), (Bytes{0x0C, 0} + le16(hc) + Bytes{2, 2}));
    EXPECT_EQ(phyP->params(), (Bytes{0x0C, 0} + le16(hp) + Bytes{2, 2}));
    EXPECT_EQ(c.command(0x2030, le16(hc)), (Bytes{0} + le16(hc) + Bytes{2, 2}));
    EXPECT_FALSE(c.leEvent(0x0C, ms(60)));
}

namespace {

// The two vendor families' advertising instance commands: the same parameters under their own
// opcodes.
struct VendorAdvOpcodes {
    const char* family;
    bool familyA;
    uint16_t create, remove, params, data, scanResponse, enable, address;
};
const VendorAdvOpcodes kVendorAdvFamilies[] = {
    {"FamilyA", true, 0xFD48, 0xFD49, 0xFD4A, 0xFD4B, 0xFD4C, 0xFD4D, 0xFD4E},
    {"FamilyB", false, 0xFD3A, 0xFD3B, 0xFD3C, 0xFD3D, 0xFD3E, 0xFD3F, 0xFD41},
};

struct VControllerVendorAdv : VControllerLe, ::testing::WithParamInterface<VendorAdvOpcodes> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Families, VControllerVendorAdv, ::testing::ValuesIn(kVendorAdvFamilies),
                         [](const auto& info) { return std::string(info.param.family); });

TEST_P(VControllerVendorAdv, InstancesAdvertiseOnTheirOwnAddresses) {
    const VendorAdvOpcodes& op = GetParam();
    if (op.familyA)
        cp.setFamilyA(true);
    else
        cp.setFamilyB(true);
    const Bytes addrA = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, addrB = {0x11, 0x12, 0x13, 0x14, 0x15, 0xC6};
    const Bytes dataA = {2, 0x01, 0x04, 3, 0xFF, 0xAA, 0xBB}, dataB = {2, 0x01, 0x06};
    auto bringUp = [&](uint8_t id, const Bytes& addr, uint8_t type, const Bytes& data) {
        ASSERT_EQ(p.command(op.create, Bytes{id} + addr), (Bytes{0, id}));
        ASSERT_EQ(p.command(op.params, Bytes{id} + le16(0x0020) + le16(0x0020) + Bytes{type, 7, 0}),
                  Bytes{0});
        ASSERT_EQ(p.command(op.data, Bytes{id} + padded(data)), Bytes{0});
        ASSERT_EQ(p.command(op.scanResponse, Bytes{id} + padded({})), Bytes{0});
        ASSERT_EQ(p.command(op.enable, Bytes{id, 1, 0, 0, 0, 0, 0}), Bytes{0});
    };
    bringUp(1, addrA, 3, dataA);
    bringUp(2, addrB, 0, dataB);
    // The host's errors: an instance that exists, one that does not, parameters while enabled,
    // a directed type (no peer address in this command).
    EXPECT_EQ(p.command(op.create, Bytes{1} + addrB), (Bytes{0x0C, 1}));
    EXPECT_EQ(p.command(op.enable, Bytes{9, 1, 0, 0, 0, 0, 0}), Bytes{0x42});
    EXPECT_EQ(p.command(op.params, Bytes{1} + le16(0x0020) + le16(0x0020) + Bytes{3, 7, 0}), Bytes{0x0C});
    EXPECT_EQ(p.command(op.address, Bytes{1, 1} + addrB), Bytes{0x0C});

    // A passive scanner hears both, each on its own random address with its own data.
    ASSERT_EQ(c.command(0x200B, Bytes{0} + le16(0x0010) + le16(0x0010) + Bytes{0, 0}), Bytes{0});
    ASSERT_EQ(c.command(0x200C, {1, 1}), Bytes{0});
    std::map<Bytes, Bytes> seen;
    for (int i = 0; i < 20 && seen.size() < 2; ++i) {
        auto adv = c.leEvent(0x02);
        ASSERT_TRUE(adv);
        Bytes r = adv->params();
        ASSERT_GE(r.size(), 11u);
        EXPECT_EQ(r[3], 1) << "random";
        seen[slice(r, 4, 6)] = Bytes{r[2]} + slice(r, 11, r[10]);
    }
    EXPECT_EQ(seen[addrA], Bytes{0x03} + dataA);  // ADV_NONCONN_IND
    EXPECT_EQ(seen[addrB], Bytes{0x00} + dataB);  // ADV_IND
    ASSERT_EQ(c.command(0x200C, {0, 0}), Bytes{0});
    while (c.leEvent(0x02, ms(20))) {
    }

    // Connecting to the connectable instance ends that instance only.
    EXPECT_EQ(c.statusCommand(0x200D, createConnection(1, addrB)), 0);
    auto ec = c.leEvent(0x01), ep = p.leEvent(0x01);
    ASSERT_TRUE(ec && ep);
    EXPECT_EQ(ec->params()[1], 0);
    EXPECT_EQ(slice(ec->params(), 6, 6), addrB);
    // Without duplicate filtering, ten reports at the two instances' common interval would hold
    // the connected one if it still advertised.
    ASSERT_EQ(c.command(0x200C, {1, 0}), Bytes{0});
    std::set<Bytes> after;
    for (int i = 0; i < 10; ++i) {
        auto adv = c.leEvent(0x02);
        ASSERT_TRUE(adv);
        after.insert(slice(adv->params(), 4, 6));
    }
    EXPECT_EQ(after, (std::set<Bytes>{addrA}));
    ASSERT_EQ(c.command(0x200C, {0, 0}), Bytes{0});
    // Removed, the instance is gone.
    EXPECT_EQ(p.command(op.remove, {1}), Bytes{0});
    EXPECT_EQ(p.command(op.enable, Bytes{1, 1, 0, 0, 0, 0, 0}), Bytes{0x42});
}

TEST_F(VControllerLe, ResolvingListCommands) {
    EXPECT_EQ(c.command(0x202A), (Bytes{0, 8}));
    auto entry = [](uint8_t type, uint8_t last) {
        return Bytes{type, 1, 2, 3, 4, 5, last} + fill(16, 0x11) + fill(16, 0x22);
    };
    auto identity = [](uint8_t type, uint8_t last) { return Bytes{type, 1, 2, 3, 4, 5, last}; };
    struct Step {
        const char* what;
        uint16_t opcode;
        Bytes params;
        uint8_t status;
    };
    const Step steps[] = {
        {"add", 0x2027, entry(0, 0), 0},
        {"same identity again", 0x2027, entry(0, 0), 0x12},
        {"same address, other type", 0x2027, entry(1, 0), 0},
        {"identity type out of range", 0x2027, entry(2, 1), 0x12},
        {"add 3", 0x2027, entry(0, 3), 0},
        {"add 4", 0x2027, entry(0, 4), 0},
        {"add 5", 0x2027, entry(0, 5), 0},
        {"add 6", 0x2027, entry(0, 6), 0},
        {"add 7", 0x2027, entry(0, 7), 0},
        {"add 8", 0x2027, entry(0, 8), 0},
        {"list full", 0x2027, entry(0, 9), 0x07},
        {"remove one not listed", 0x2028, identity(0, 9), 0x02},
        {"remove one listed", 0x2028, identity(1, 0), 0},
        {"room again", 0x2027, entry(0, 9), 0},
        {"clear", 0x2029, {}, 0},
        {"removed by clear", 0x2028, identity(0, 0), 0x02},
        {"resolution value out of range", 0x202D, {2}, 0x12},
        {"resolution on", 0x202D, {1}, 0},
        {"resolution off", 0x202D, {0}, 0},
    };
    for (const Step& s : steps) EXPECT_EQ(c.command(s.opcode, s.params), Bytes{s.status}) << s.what;

    // While resolution is on, scanning keeps the list and the switch fixed.
    ASSERT_EQ(c.command(0x202D, {1}), Bytes{0});
    ASSERT_EQ(c.command(0x200C, {1, 0}), Bytes{0});
    EXPECT_EQ(c.command(0x2027, entry(0, 0)), Bytes{0x0C});
    EXPECT_EQ(c.command(0x2029), Bytes{0x0C});
    EXPECT_EQ(c.command(0x202D, {0}), Bytes{0x0C});
    ASSERT_EQ(c.command(0x200C, {0, 0}), Bytes{0});
    EXPECT_EQ(c.command(0x2027, entry(0, 0)), Bytes{0});
}

// The peripheral advertises on a resolvable private address made from its IRK (the ah() sample
// values: IRK ec0234a357c8ad05341010a60a397d9b, prand 708194, hash 0dfbaa); the central knows it by
// its identity address only.
TEST_F(VControllerLe, PeersOnPrivateAddressesAreFoundByTheirIdentityWhenResolutionIsOn) {
    const Bytes rpa = {0xAA, 0xFB, 0x0D, 0x94, 0x81, 0x70};
    const Bytes irk = {0x9B, 0x7D, 0x39, 0x0A, 0xA6, 0x10, 0x10, 0x34,
                       0x05, 0xAD, 0xC8, 0x57, 0xA3, 0x34, 0x02, 0xEC};
    ASSERT_EQ(p.command(0x2005, rpa), Bytes{0});
    advertise(0x00, 1);
    ASSERT_EQ(c.command(0x2027, Bytes{0} + addrP + irk + fill(16)), Bytes{0});
    ASSERT_EQ(c.command(0x2011, Bytes{0} + addrP), Bytes{0});
    Bytes byWhiteList = createConnection(0, fill(6));
    byWhiteList[4] = 1;

    // Resolution off: the private address matches neither the white list nor the identity.
    for (const Bytes& params : {byWhiteList, createConnection(0, addrP)}) {
        EXPECT_EQ(c.statusCommand(0x200D, params), 0);
        EXPECT_FALSE(c.leEvent(0x01, ms(300)));
        EXPECT_EQ(c.command(0x200E), Bytes{0});
        auto cancelled = c.leEvent(0x01);
        ASSERT_TRUE(cancelled);
        EXPECT_EQ(cancelled->params()[1], 0x02);
    }

    // Resolution on: reports name the identity as resolved (type 2).
    ASSERT_EQ(c.command(0x202D, {1}), Bytes{0});
    ASSERT_EQ(c.command(0x200C, {1, 1}), Bytes{0});
    auto report = c.leEvent(0x02);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->params()[3], 0x02);
    EXPECT_EQ(slice(report->params(), 4, 6), addrP);
    ASSERT_EQ(c.command(0x200C, {0, 0}), Bytes{0});

    // A white-list connection completes, the enhanced event carrying identity and private address.
    c.command(0x2001, {0x5F, 0x0A, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(c.statusCommand(0x200D, byWhiteList), 0);
    auto ec = c.leEvent(0x0A), ep = p.leEvent(0x01);
    ASSERT_TRUE(ec && ep);
    EXPECT_EQ(ec->params()[1], 0);
    EXPECT_EQ(ec->params()[5], 0x02);
    EXPECT_EQ(slice(ec->params(), 6, 6), addrP);
    EXPECT_EQ(slice(ec->params(), 18, 6), rpa);
    EXPECT_EQ(slice(ep->params(), 6, 6), addrC);  // the peripheral does not resolve
}

// The chip vendor's IRK offload resolves on its own, with HCI address resolution left off.
TEST_F(VControllerLe, VendorIrkOffloadResolvesWithoutTheHciSwitch) {
    const Bytes rpa = {0xAA, 0xFB, 0x0D, 0x94, 0x81, 0x70};
    const Bytes irk = {0x9B, 0x7D, 0x39, 0x0A, 0xA6, 0x10, 0x10, 0x34,
                       0x05, 0xAD, 0xC8, 0x57, 0xA3, 0x34, 0x02, 0xEC};
    cc.setFamilyA(true);
    ASSERT_EQ(p.command(0x2005, rpa), Bytes{0});
    advertise(0x00, 1);
    EXPECT_EQ(c.command(0xFCE9, Bytes{0x02} + irk + Bytes{2} + addrP), (Bytes{0x12, 0x02}));
    EXPECT_EQ(c.command(0xFCE9, Bytes{0x02} + irk + Bytes{0} + addrP), (Bytes{0, 0x02}));
    ASSERT_EQ(c.command(0x2011, Bytes{0} + addrP), Bytes{0});
    Bytes byWhiteList = createConnection(0, fill(6));
    byWhiteList[4] = 1;
    EXPECT_EQ(c.statusCommand(0x200D, byWhiteList), 0);
    auto ec = c.leEvent(0x01);
    ASSERT_TRUE(ec);
    EXPECT_EQ(ec->params()[1], 0);
    EXPECT_EQ(ec->params()[5], 0x00);  // the identity's own type in the legacy event
    EXPECT_EQ(slice(ec->params(), 6, 6), addrP);
}
