// The companion link's pipes after the transport switch moved them to classic, between two host
// stacks over the virtual air (the peer in a second process), both allowing classic and holding
// one classic link key:
//
// BM_UpgradedPipeBesideBasic/<SDU bytes>: a rate requirement LE cannot meet moves the pipes
// onto a new classic link (once, untimed). Then the pipe's goodput through CL_SendData
// (enhanced retransmission, "goodput_Bps") beside the real-time priority's basic-mode pipe's
// through bare OI_L2CAP_WriteMBUF ("basic_Bps") on that same classic link, in alternating
// rounds. "ratio" is the pipe's goodput divided by basic mode's. The requirement stays set and
// the basic-mode pipe keeps the switch on classic for the whole run.

#include <benchmark/benchmark.h>

#include "bench/Server_links_companion/pipe_rounds.h"
#include "stack/l2cap/chanman.h"
#include "stack/runtime/stackwrapper.h"

namespace {

struct ClassicHarness : clbench::Harness {
    ClassicHarness() : Harness(TS_ALLOW_CLASSIC, true) {}
};

ClassicHarness& harness() {
    return l2captest::benchHarness<ClassicHarness>();
}

// Both pipes' channels run over one classic (ACL) link.
bool onClassic(ClassicHarness& h) {
    OI_StackLock();
    OI_L2CAP_CHANNEL* ertm = nullptr;
    OI_L2CAP_CHANNEL* basic = nullptr;
    const bool up = TS_GetPeer(0) && TS_GetPeer(0)->currenTech == TS_TECH_BT &&
                    OI_ChanMan_GetChannel(h.pipe, &ertm) == OI_OK &&
                    OI_ChanMan_GetChannel(h.basicPipe, &basic) == OI_OK && ertm->conn->link == basic->conn->link &&
                    OI_HCI_IsAclConnection(ertm->conn->link);
    OI_StackUnlock();
    return up;
}

bool upgrade(ClassicHarness& h) {
    if (onClassic(h)) return true;
    OI_StackLock();
    TSAlgorithm_SetRateRequirement(h.link, 200, 0, 0);
    OI_StackUnlock();
    return h.waitOursUntil([&] { return h.countOurs("tsup 2") > 0; }, 30000) && onClassic(h);
}

void BM_UpgradedPipeBesideBasic(benchmark::State& state) {
    ClassicHarness& h = harness();
    if (!upgrade(h)) return state.SkipWithError("no upgrade to classic");
    clbench::pipeBesideBasic(state, h);
    if (!onClassic(h)) state.SkipWithError("the pipes left classic during the run");
}
BENCHMARK(BM_UpgradedPipeBesideBasic)->Arg(600)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    return l2captest::benchMain(argc, argv);
}
