// The host stack's start-up to readiness against the virtual controller: the stack lock, the
// thread, every module, the transport's link set-up, the HCI initialisation chain and the
// default device configuration, until OI_StackWrapper_Init returns. Termination is timed
// apart. The counter "commands" is the number of HCI commands one start sends; the time per
// command beside the transport's own link set-up shows where a start spends its time.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "stack/core/stack_init.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace {

namespace vc = zelko::testing::vcontroller;

struct Bench {
    zelko::testing::ScratchRoot root;
    vc::Air air;
    vc::Controller* controller = nullptr;
    Bench() {
        std::string home = root.path() + "/home";
        setenv("HOME", home.c_str(), 1);
        controller = &air.addController();
        std::string base = root.path() + "/ctrl";
        controller->openFifos(base);
        setenv("BT_HCI_TRANSPORT", ("VIRT:VIRT:" + base).c_str(), 1);
    }
    size_t commandsSent() const {
        size_t n = 0;
        for (const auto& p : controller->received()) n += p.type == 1;
        return n;
    }
};

void BM_StartupToReady(benchmark::State& state) {
    Bench b;
    size_t commands = 0;
    double terminateSeconds = 0;
    for (auto _ : state) {
        size_t before = b.commandsSent();
        if (OI_StackWrapper_Init(1, nullptr) != 0) {
            state.SkipWithError("start-up failed");
            break;
        }
        state.PauseTiming();
        commands = b.commandsSent() - before;
        auto t0 = std::chrono::steady_clock::now();
        OI_StackWrapper_Terminate();
        terminateSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.ResumeTiming();
    }
    state.counters["commands"] = static_cast<double>(commands);
    state.counters["terminate_ms"] = state.iterations() ? terminateSeconds * 1000 / state.iterations() : 0;
}
BENCHMARK(BM_StartupToReady)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    // The stack logs every step; keep the records out of the benchmark's output.
    setenv("ZELKO_LOG_FILE", "/var/log/bench_stack_startup.log", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
