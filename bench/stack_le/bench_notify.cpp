// ATT notification goodput over the virtual air:
//
// BM_BareLeAcl: the virtual LE link's raw ACL rate: bare HCI hosts at both ends (data length
// 251 asked for on both), full LE buffers of the controller, as fast as they come back.
//
// BM_StackNotifyGoodput: our host stack sends Handle Value Notifications of 244 value octets
// (one 251-octet LE packet each) through its ATT bearer to a peer stack in a second process,
// which counts the value octets it receives; value octets per second. The counter "ratio" is
// the goodput divided by the raw rate measured before it.
//
// BM_StackWriteCommandGoodput: our GATT client writes without response (Write Commands of 244
// value octets) through its session to the same peer, which counts their value octets; the
// same counters against the same raw rate.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <istream>
#include <string>
#include <thread>
#include <vector>

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/sar.h"
#include "stack/le/le_att.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_gatt_client.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/TestHost.h"
#include "testing/stack/bench_harness.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace {

using namespace l2captest;
using vctest::operator+;

constexpr size_t kValue = 244;           // 247-octet notification, 251 with the L2CAP header
constexpr size_t kNotifications = 4096;  // 1 MB of values per iteration

// ---- The peer: ATT on its own, counting notification and Write Command values ---------------

size_t g_peerValueBytes = 0;  // peer process, stack lock

void peerReceive(OI_HCI_CONNECTION*, const OI_BYTE* data, OI_UINT16 length) {
    if (length > 3 && (data[0] == 0x1B || data[0] == 0x52)) g_peerValueBytes += length - 3;
}

void peerSetUp() {
    OI_L2CAP_CHANNEL* channel = nullptr;
    if (OI_ChanMan_AllocateFixedChannel(LE_ATT_CID, 2, 16, 3, &channel, peerReceive) == OI_OK)
        channel->fixed->mtu = LE_ATT_MAX_MTU;
}

bool peerServe(const std::string& verb, std::istream&, const BD_ADDR& target, std::vector<std::string>& out) {
    if (verb == "attgrow") {
        const std::vector<OI_UINT8> a = leAddressOf(target);
        OI_HCI_CONNECTION* le = OI_HCI_LeConnectionFromAddr(a.data());
        out.push_back("status " + std::to_string(le ? OI_Sar_SetMTU(le) : OI_STATUS_NOT_CONNECTED));
        return true;
    }
    if (verb == "attcount") {
        out.push_back("bytes " + std::to_string(g_peerValueBytes));
        return true;
    }
    return false;
}

const PeerVerbs kVerbs = {peerSetUp, peerServe};
const bool kRegistered = addPeerVerbs(&kVerbs);

class Harness : public BenchHarness {
  public:
    Harness() { withLe = true; }
    OI_HCI_CONNECTION* link = nullptr;
    OI_UINT16 session = 0;
    bool open() override {
        (void)kRegistered;
        OI_StackLock();
        const OI_STATUS s = LE_ATT_Init();
        OI_StackUnlock();
        if (s != OI_OK || peer("adv on") != std::vector<std::string>{"status 0"}) return false;
        const std::vector<OI_UINT8> a = leAddressOf(peerAddr);
        OI_StackLock();
        const OI_STATUS c = LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 30, 0, 12);
        OI_StackUnlock();
        if (c != OI_OK || !waitOurs("leready ", 10000) || waitPeer("leready ", 10000).empty()) return false;
        link = ourLeLink();
        if (!link || peer("attgrow") != std::vector<std::string>{"status 0"}) return false;
        // The client's session; the raw peer takes 527-octet PDUs without an exchange.
        OI_StackLock();
        session = LE_GATT_CreateSession(link);
        const OI_STATUS m = session ? LE_GATT_SetMtu(session, 3 + kValue) : OI_STATUS_NOT_CONNECTED;
        OI_StackUnlock();
        return m == OI_OK;
    }
    void close() override {
        OI_StackLock();
        LE_ATT_Terminate();
        OI_StackUnlock();
    }
    // The notification and write bytes the peer's ATT counted.
    size_t peerBytes() { return peerCount("attcount"); }
};

Harness& harness() {
    return benchHarness<Harness>();
}

double g_rawRate = 0;

void BM_BareLeAcl(benchmark::State& state) {
    namespace vc = zelko::testing::vcontroller;
    BareHosts hosts(true);
    vctest::TestHost &a = hosts.a, &b = hosts.b;
    const vc::Address addrB = hosts.cb.address();
    const vctest::Bytes peer(addrB.wire.begin(), addrB.wire.end());
    b.command(0x2006, vctest::le16(0x0020) + vctest::le16(0x0020) + vctest::Bytes{0, 0, 0} + vctest::fill(6) +
                          vctest::Bytes{7, 0});
    b.command(0x200A, {1});
    a.statusCommand(0x200D, vctest::le16(0x0060) + vctest::le16(0x0030) + vctest::Bytes{0, 0} + peer +
                                vctest::Bytes{0} + vctest::le16(24) + vctest::le16(24) + vctest::le16(0) +
                                vctest::le16(72) + vctest::le16(2) + vctest::le16(12));
    auto complete = a.leEvent(0x01);
    b.leEvent(0x01);
    if (!complete || complete->params()[1] != 0) {
        state.SkipWithError("no LE link");
        return;
    }
    const unsigned handle = vctest::get16(complete->params(), 2) & 0x0FFF;
    a.command(0x2022, vctest::le16(handle) + vctest::le16(251) + vctest::le16(2120));
    const vc::ControllerConfig config = hosts.ca.config();
    const vctest::Bytes payload(config.leAclLength, 0x5A);
    const size_t packets = kNotifications;
    // One packet through first: the link is up at both ends before the clock starts.
    a.sendAcl(handle, 0, payload);
    if (!b.acl() || !a.event(0x13)) {
        state.SkipWithError("the first packet did not arrive");
        return;
    }
    double busy = 0;
    size_t bytes = 0;
    size_t lost = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto last = t0;
        size_t outstanding = 0, received = 0;
        // The receiving host reads on its own thread, as a host's transport would; the time
        // runs to the last packet that arrived (the virtual air may drop one now and then).
        std::thread reader([&] {
            while (received < packets && b.acl(std::chrono::milliseconds(500))) {
                ++received;
                last = std::chrono::steady_clock::now();
            }
        });
        for (size_t sent = 0; sent < packets; ++sent) {
            while (outstanding >= config.leAclCount) {
                auto done = a.event(0x13);  // Number Of Completed Packets
                if (!done) break;
                const vctest::Bytes p = done->params();
                for (size_t i = 0; i < p[0] && 3 + 4 * i + 1 < p.size(); ++i)
                    outstanding -= vctest::get16(p, 3 + 4 * i);
            }
            if (outstanding >= config.leAclCount) break;
            a.sendAcl(handle, 0, payload);
            ++outstanding;
        }
        reader.join();
        if (received < packets / 2) {
            state.SkipWithError("most packets did not arrive");
            return;
        }
        lost += packets - received;
        busy += std::chrono::duration<double>(last - t0).count();
        bytes += received * config.leAclLength;
    }
    state.counters["lost"] = static_cast<double>(lost);
    g_rawRate = busy > 0 ? static_cast<double>(bytes) / busy : 0;
    state.counters["raw_Bps"] = g_rawRate;
}
BENCHMARK(BM_BareLeAcl)->Unit(benchmark::kMillisecond)->Iterations(3);

// Value octets per second for `send`, which puts one PDU of kValue octets on the way (OI_OK) and
// is called while `room` says the bearer takes more.
template <typename Send, typename Room>
void measure(benchmark::State& state, Send send, Room room) {
    Harness& h = harness();
    double busy = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const size_t start = h.peerBytes(), target = start + kNotifications * kValue;
        auto t0 = std::chrono::steady_clock::now();
        auto nextAsk = t0;
        const auto until = t0 + std::chrono::seconds(60);
        size_t sent = 0;
        for (;;) {
            OI_StackLock();
            while (sent < kNotifications && room()) {
                if (send() != OI_OK) break;
                ++sent;
            }
            h.runDispatcher();
            OI_StackUnlock();
            const auto now = std::chrono::steady_clock::now();
            if (sent < kNotifications || now < nextAsk) continue;
            if (h.peerBytes() >= target) break;
            if (now > until) {
                state.SkipWithError("the peer did not get every value");
                return;
            }
            nextAsk = now + std::chrono::milliseconds(2);
        }
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bytes += kNotifications * kValue;
    }
    const double rate = busy > 0 ? static_cast<double>(bytes) / busy : 0;
    state.counters["goodput_Bps"] = rate;
    if (g_rawRate > 0) state.counters["ratio"] = rate / g_rawRate;
}

void BM_StackNotifyGoodput(benchmark::State& state) {
    Harness& h = harness();
    OI_BYTE pdu[3 + kValue];
    pdu[0] = 0x1B;
    pdu[1] = 0x03;
    pdu[2] = 0x00;
    for (size_t i = 0; i < kValue; ++i) pdu[3 + i] = static_cast<OI_BYTE>(i);
    measure(
        state, [&] { return LE_ATT_SendBytes(h.link, pdu, sizeof pdu, 1, nullptr); },
        // A few PDUs ahead of the bearer's transmissions, never near its queue's cap.
        [] { return LE_ATT_QueuedCount() < 16; });
}
BENCHMARK(BM_StackNotifyGoodput)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StackWriteCommandGoodput(benchmark::State& state) {
    Harness& h = harness();
    OI_BYTE value[kValue];
    for (size_t i = 0; i < kValue; ++i) value[i] = static_cast<OI_BYTE>(i);
    const OI_UINT16 session = h.session;
    measure(
        state, [&] { return LE_GATT_WriteCharacteristicValue(session, nullptr, 0x0003, value, kValue, nullptr); },
        // Well inside the bearer's limit of Write Commands waiting for the channel.
        [] { return LE_ATT_UnconfirmedCount() < 16; });
}
BENCHMARK(BM_StackWriteCommandGoodput)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return l2captest::benchMain(argc, argv);
}
