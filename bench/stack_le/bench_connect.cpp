// LE connection set-up over the virtual air:
//
// BM_BareLeConnect: bare HCI hosts at both ends: one advertises (connectable, 20 ms), the
// other sends LE Create Connection; the time to its LE Connection Complete. This is what the
// controllers and the air take, with no host work at all.
//
// BM_StackLeConnectReady: the same with a host stack at each end (the peer in a second
// process advertising through raw HCI commands): from LE_GAP_CreateConnection to LE GAP's
// connectionReady, so it includes the setup sequence (remote version, remote features, the
// controllers' PHY update). The counter "ratio" is its time divided by the bare hosts' time.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "stack/le/le_gap.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/TestHost.h"
#include "testing/stack/bench_harness.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace {

using namespace l2captest;
using vctest::operator+;

class Harness : public BenchHarness {
  public:
    Harness() { withLe = true; }
};

Harness& harness() {
    return benchHarness<Harness>();
}

double g_bareSeconds = 0;

void BM_BareLeConnect(benchmark::State& state) {
    namespace vc = zelko::testing::vcontroller;
    BareHosts hosts(true);
    vctest::TestHost &a = hosts.a, &b = hosts.b;
    const vc::Address addrB = hosts.cb.address();
    const vctest::Bytes peer(addrB.wire.begin(), addrB.wire.end());
    double busy = 0;
    size_t runs = 0;
    for (auto _ : state) {
        b.command(0x2006, vctest::le16(0x0020) + vctest::le16(0x0020) + vctest::Bytes{0, 0, 0} + vctest::fill(6) +
                              vctest::Bytes{7, 0});
        b.command(0x200A, {1});
        auto t0 = std::chrono::steady_clock::now();
        a.statusCommand(0x200D, vctest::le16(0x0060) + vctest::le16(0x0030) + vctest::Bytes{0, 0} + peer +
                                    vctest::Bytes{0} + vctest::le16(16) + vctest::le16(24) + vctest::le16(0) +
                                    vctest::le16(72) + vctest::le16(2) + vctest::le16(12));
        auto complete = a.leEvent(0x01);
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        auto other = b.leEvent(0x01);
        if (!complete || !other || complete->params()[1] != 0) {
            state.SkipWithError("no LE link");
            return;
        }
        ++runs;
        const unsigned handle = vctest::get16(complete->params(), 2);
        a.statusCommand(0x0406, vctest::le16(handle) + vctest::Bytes{0x13});
        if (!a.event(0x05) || !b.event(0x05)) {
            state.SkipWithError("the link did not go down");
            return;
        }
    }
    g_bareSeconds = runs ? busy / static_cast<double>(runs) : 0;
    state.counters["seconds"] = g_bareSeconds;
}
BENCHMARK(BM_BareLeConnect)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_StackLeConnectReady(benchmark::State& state) {
    Harness& h = harness();
    const std::vector<OI_UINT8> peer = leAddressOf(h.peerAddr);
    double busy = 0;
    size_t runs = 0;
    for (auto _ : state) {
        recorder.clear();
        if (h.peer("adv on") != std::vector<std::string>{"status 0"}) {
            state.SkipWithError("the peer does not advertise");
            return;
        }
        auto t0 = std::chrono::steady_clock::now();
        OI_StackLock();
        OI_STATUS s = LE_GAP_CreateConnection(peer.data(), 0x60, 0x30, 30, 0, 12);
        OI_StackUnlock();
        if (s != OI_OK || !h.waitOurs("leready ", 10000)) {
            state.SkipWithError("no ready LE link");
            return;
        }
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++runs;
        OI_HCI_CONNECTION* link = h.ourLeLink();
        OI_StackLock();
        s = LE_GAP_Disconnect(link);
        OI_StackUnlock();
        if (s != OI_OK || !h.waitOurs("ledisc ", 10000) || h.waitPeer("ledisc ", 10000).empty()) {
            state.SkipWithError("the link did not go down");
            return;
        }
    }
    const double seconds = runs ? busy / static_cast<double>(runs) : 0;
    state.counters["seconds"] = seconds;
    if (g_bareSeconds > 0) state.counters["ratio"] = seconds / g_bareSeconds;
}
BENCHMARK(BM_StackLeConnectReady)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    return l2captest::benchMain(argc, argv);
}
