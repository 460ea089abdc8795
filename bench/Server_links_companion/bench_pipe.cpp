// A companion-link pipe between two host stacks over the virtual LE air (the peer in a second
// process, both running the companion link and the transport switch, classic not allowed so the
// pipe stays on LE for the whole run):
//
// BM_PipeSendData/<SDU bytes>: SDUs through CL_SendData, which also feeds every write to the
// transport switch's algorithm and the pipe statistics ("goodput_Bps"), beside the floor: the
// same SDUs written straight into the pipe's ERTM channel through OI_L2CAP_WriteMBUF, as
// CL_SendData does without its bookkeeping ("floor_Bps"). "ratio" is CL_SendData's time
// divided by the floor's.
//
// Each next write goes out from the previous one's completion (at once while the channel's
// queue took a copy); the time runs from the first write until the peer counted every byte.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/Server_links_companion/pipe_rounds.h"
#include "stack/runtime/stackwrapper.h"

namespace {

using clbench::Harness;
using clbench::kTotalBytes;
using clbench::Path;

Harness& harness() {
    return l2captest::benchHarness<Harness>();
}

// Each iteration is one round of the floor and one of CL_SendData, one after the other, so
// that both see the same machine; an untimed pair first lets the link settle.
void BM_PipeSendData(benchmark::State& state) {
    Harness& h = harness();
    const size_t sduSize = static_cast<size_t>(state.range(0));
    if (clbench::round(h, Path::Mbuf, h.pipe, sduSize) < 0 || clbench::round(h, Path::SendData, h.pipe, sduSize) < 0) {
        state.SkipWithError("writes failed");
        return;
    }
    double floor = 0, ours = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const double f = clbench::round(h, Path::Mbuf, h.pipe, sduSize), o = clbench::round(h, Path::SendData, h.pipe, sduSize);
        if (f < 0 || o < 0) {
            state.SkipWithError("writes failed");
            return;
        }
        floor += f;
        ours += o;
        bytes += kTotalBytes;
    }
    state.counters["floor_Bps"] = static_cast<double>(bytes) / floor;
    state.counters["goodput_Bps"] = static_cast<double>(bytes) / ours;
    state.counters["ratio"] = ours / floor;
}
BENCHMARK(BM_PipeSendData)->Arg(100)->Arg(600)->Unit(benchmark::kMillisecond)->Iterations(10);

// The pipe's goodput through CL_SendData beside the basic-mode pipe's through bare
// OI_L2CAP_WriteMBUF on the same LE link, in alternating rounds. "ratio" is the pipe's goodput
// divided by basic mode's.
void BM_PipeBesideBasic(benchmark::State& state) {
    clbench::pipeBesideBasic(state, harness());
}
BENCHMARK(BM_PipeBesideBasic)->Arg(600)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    return l2captest::benchMain(argc, argv);
}
