// The transport switch's link changes between two host stacks over the virtual air (the peer in
// a second process), both allowing classic and holding one classic link key:
//
// BM_BarePageEncrypt: the floor: bare HCI hosts at both ends of a fresh air page (Create
// Connection to Connection Complete), authenticate with the shared key and turn encryption on
// (to Encryption Change); disconnected again between iterations, untimed.
//
// BM_UpgradeDowngrade: from a rate requirement the LE link cannot meet until our pipes run over
// the new classic link ("tsup"), and from clearing it until they are back on LE ("tsdown"); the
// counters "upgrade_s" and "downgrade_s" and each one's ratio to the floor. A 900-byte write over
// the upgraded pipe between the two is untimed. No real-time pipe is opened here: one would keep
// the algorithm on classic. The harness looks for the event every millisecond or so. While it
// waits, its injected clocks move 100 ms every 25 ms of real time, so a timer on the way counts
// at a quarter of its length here.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/Server_links_companion/harness.h"
#include "stack/runtime/stackwrapper.h"

namespace {

using namespace std::chrono;
using vctest::operator+;

struct UpgradeHarness : clbench::Harness {
    UpgradeHarness() : Harness(TS_ALLOW_CLASSIC, false) {}
};

UpgradeHarness& harness() {
    return l2captest::benchHarness<UpgradeHarness>();
}

double g_floor = 0;

void BM_BarePageEncrypt(benchmark::State& state) {
    l2captest::BareHosts hosts(false);
    vctest::TestHost &a = hosts.a, &b = hosts.b;
    b.command(0x0C1A, {0x02});  // page scan
    const auto wire = [](const zelko::testing::vcontroller::Address& x) {
        return vctest::Bytes(x.wire.begin(), x.wire.end());
    };
    const vctest::Bytes addrA = wire(hosts.ca.address()), addrB = wire(hosts.cb.address());
    const vctest::Bytes key(16, 0x42);
    double busy = 0;
    size_t rounds = 0;
    for (auto _ : state) {
        const auto t0 = steady_clock::now();
        a.statusCommand(0x0405, addrB + vctest::le16(0xCC18) + vctest::Bytes{1, 0} + vctest::le16(0) +
                                    vctest::Bytes{1});
        auto request = b.event(0x04);
        if (!request) return state.SkipWithError("no connection request");
        b.statusCommand(0x0409, addrA + vctest::Bytes{1});
        auto complete = a.event(0x03);
        if (!complete || complete->params()[0] != 0 || !b.event(0x03)) return state.SkipWithError("no link");
        const unsigned handle = vctest::get16(complete->params(), 1) & 0x0FFF;
        a.statusCommand(0x0411, vctest::le16(static_cast<uint16_t>(handle)));
        if (!a.event(0x17)) return state.SkipWithError("no link key request");
        a.command(0x040B, addrB + key);
        if (!b.event(0x17)) return state.SkipWithError("no link key request at the responder");
        b.command(0x040B, addrA + key);
        auto auth = a.event(0x06);
        if (!auth || auth->params()[0] != 0) return state.SkipWithError("not authenticated");
        a.statusCommand(0x0413, vctest::le16(static_cast<uint16_t>(handle)) + vctest::Bytes{1});
        auto enc = a.event(0x08);
        if (!enc || enc->params()[0] != 0 || enc->params()[3] == 0) return state.SkipWithError("not encrypted");
        busy += duration<double>(steady_clock::now() - t0).count();
        ++rounds;
        a.statusCommand(0x0406, vctest::le16(static_cast<uint16_t>(handle)) + vctest::Bytes{0x13});
        if (!a.event(0x05) || !b.event(0x05)) return state.SkipWithError("no disconnection");
    }
    g_floor = busy / static_cast<double>(rounds);
    state.counters["seconds"] = g_floor;
}
BENCHMARK(BM_BarePageEncrypt)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_UpgradeDowngrade(benchmark::State& state) {
    UpgradeHarness& h = harness();
    double up = 0, down = 0;
    size_t rounds = 0;
    for (auto _ : state) {
        const size_t ups = h.countOurs("tsup "), downs = h.countOurs("tsdown ");
        const auto t0 = steady_clock::now();
        OI_StackLock();
        TSAlgorithm_SetRateRequirement(h.link, 200, 0, 0);
        OI_StackUnlock();
        if (!h.waitOursUntil([&] { return h.countOurs("tsup 2") > ups; }, 30000))
            return state.SkipWithError("no upgrade");
        // Some bytes over the upgraded pipe, untimed, as a client would send.
        const size_t counted = h.peerCount("benchcount");
        OI_BYTE data[900] = {};
        OI_StackLock();
        const OI_STATUS sent = CL_SendData(nullptr, h.link, h.pipe, data, sizeof data, FALSE);
        OI_StackUnlock();
        if ((sent != OI_OK && sent != OI_STATUS_SEND_COMPLETE) ||
            !h.waitPeerCount("benchcount", 1, counted + sizeof data))
            return state.SkipWithError("no data over the upgraded pipe");
        const auto t1 = steady_clock::now();
        OI_StackLock();
        TSAlgorithm_ClearRequirements();
        OI_StackUnlock();
        if (!h.waitOursUntil([&] { return h.countOurs("tsdown 1") > downs; }, 30000))
            return state.SkipWithError("no downgrade");
        const auto t2 = steady_clock::now();
        up += duration<double>(t1 - t0).count();
        down += duration<double>(t2 - t1).count();
        ++rounds;
        // The classic link is released after the downgrade: the next page starts from none.
        if (!h.waitOursUntil([] { return TS_GetPeer(0) && TS_GetPeer(0)->nbTransportHandles == 0; }, 30000))
            return state.SkipWithError("the classic link stayed");
    }
    up /= static_cast<double>(rounds);
    down /= static_cast<double>(rounds);
    state.counters["upgrade_s"] = up;
    state.counters["downgrade_s"] = down;
    if (g_floor > 0) {
        state.counters["upgrade_ratio"] = up / g_floor;
        state.counters["downgrade_ratio"] = down / g_floor;
    }
}
BENCHMARK(BM_UpgradeDowngrade)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    return l2captest::benchMain(argc, argv);
}
