// Whole LE pairings between two host stacks over the virtual air (the peer in a second
// process), each side with a security owner that answers at once: Secure Connections Just
// Works, Secure Connections numeric comparison and legacy Just Works, from LE_SMP_StartPairing
// on the master to both sides' pairingCompleted (keys distributed). Each iteration pairs on a
// fresh link with no stored keys. run.sh sets the times beside both sides' cryptography
// through the library's own calls (bench_stack_le_smp) as ratios.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "stack/le/le_gap.h"
#include "stack/le/le_smp.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/bench_harness.h"
#include "testing/stack/le_security_owner.h"

namespace {

using namespace l2captest;

const bool kVerbs = leowner::registerPeerVerbs();

class Harness : public BenchHarness {
  public:
    Harness() {
        (void)kVerbs;
        withLe = true;
    }
    void close() override {
        OI_StackLock();
        leowner::leaveOwner();
        OI_StackUnlock();
    }
};

Harness& harness() {
    return benchHarness<Harness>();
}

struct Io {
    OI_UINT8 input, output;
};

// Owners with these capabilities on both stacks, in place of earlier ones.
bool owners(Harness& h, Io io, OI_UINT8 sc) {
    OI_StackLock();
    leowner::leaveOwner();
    const OI_STATUS s = leowner::becomeOwner(io.input, io.output, sc, 1);
    OI_StackUnlock();
    std::ostringstream cmd;
    cmd << "owner " << unsigned(io.input) << " " << unsigned(io.output) << " " << unsigned(sc) << " 65";
    h.peer("noowner");
    return s == OI_OK && h.peer(cmd.str()) == std::vector<std::string>{"status 0"};
}

void pairings(benchmark::State& state, Io io, OI_UINT8 sc, OI_UINT8 mitm) {
    Harness& h = harness();
    if (!owners(h, io, sc)) {
        state.SkipWithError("no security owners");
        return;
    }
    const std::vector<OI_UINT8> peer = leAddressOf(h.peerAddr);
    double busy = 0;
    size_t runs = 0;
    for (auto _ : state) {
        OI_StackLock();
        recorder.clear();
        leowner::state().keys = LE_SECURITY_KEYS{};
        OI_StackUnlock();
        h.peer("forget");
        if (h.peer("adv on") != std::vector<std::string>{"status 0"}) {
            state.SkipWithError("the peer does not advertise");
            return;
        }
        OI_StackLock();
        OI_STATUS s = LE_GAP_CreateConnection(peer.data(), 0x60, 0x30, 30, 0, 12);
        OI_StackUnlock();
        if (s != OI_OK || !h.waitOurs("leready ", 10000) || h.waitPeer("leready ", 10000).empty()) {
            state.SkipWithError("no ready LE link");
            return;
        }
        OI_HCI_CONNECTION* link = h.ourLeLink();
        const auto t0 = std::chrono::steady_clock::now();
        OI_StackLock();
        s = LE_SMP_StartPairing(link, mitm);
        OI_StackUnlock();
        if (s != OI_OK || !h.waitOurs("paired ", 10000) || h.waitPeer("paired ", 10000) != "paired 0") {
            state.SkipWithError("the pairing did not complete");
            return;
        }
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++runs;
        OI_StackLock();
        s = LE_GAP_Disconnect(link);
        OI_StackUnlock();
        if (s != OI_OK || !h.waitOurs("ledisc ", 10000) || h.waitPeer("ledisc ", 10000).empty()) {
            state.SkipWithError("the link did not go down");
            return;
        }
    }
    state.counters["seconds"] = runs ? busy / static_cast<double>(runs) : 0;
}

// input 1 none, 2 yes/no; output 16 none, 32 display.
void BM_PairScJustWorks(benchmark::State& state) {
    pairings(state, {1, 16}, 1, 0);
}
BENCHMARK(BM_PairScJustWorks)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PairScNumericComparison(benchmark::State& state) {
    pairings(state, {2, 32}, 1, 1);
}
BENCHMARK(BM_PairScNumericComparison)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PairLegacyJustWorks(benchmark::State& state) {
    pairings(state, {1, 16}, 0, 0);
}
BENCHMARK(BM_PairLegacyJustWorks)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    return l2captest::benchMain(argc, argv);
}
