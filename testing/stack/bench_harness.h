#pragma once

// The two-stack fixture as a benchmark binary's harness, and the binary's main. The harness is
// made, set up and opened by the first benchmark that asks for it (a binary has one kind of
// harness), and closed and torn down once the benchmarks are done. The peer stack is this
// binary again: started so, main serves the peer's side instead.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stack/runtime/stackwrapper.h"
#include "testing/stack/TestHost.h"
#include "testing/stack/two_stack_fixture.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace l2captest {

class BenchHarness : public TwoStackFixture {
  public:
    void TestBody() override {}
    // What the benchmarks need beyond two stacks (channels, sessions, links); false ends the
    // binary, as its figures would mean nothing.
    virtual bool open() { return true; }
    // Undoes what open() set up that the fixture's TearDown does not.
    virtual void close() {}

    // The number at `index` of the peer's answer to `command` (0 without an answer).
    size_t peerCount(const std::string& command, size_t index = 1) {
        std::vector<std::string> r = peer(command);
        return r.empty() ? 0 : field(r[0], index);
    }
    // Runs our stack flat out (as its own thread would) until the peer's count reaches `n`;
    // false after a minute. The peer is asked every 2 ms; with `handedOver` given (called under
    // the stack lock), only once it is true (everything is written on our side), then after
    // 50 us, 100 us, ... up to every 2 ms: the wait ends close to the last byte's arrival
    // rather than up to 2 ms after it, and the peer is not kept busy answering meanwhile.
    bool waitPeerCount(const std::string& command, size_t index, size_t n,
                       const std::function<bool()>& handedOver = nullptr) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto nextAsk = std::chrono::steady_clock::now();
        std::chrono::microseconds step(handedOver ? 50 : 2000);
        for (;;) {
            OI_StackLock();
            runDispatcher();
            const bool mayAsk = !handedOver || handedOver();
            OI_StackUnlock();
            auto now = std::chrono::steady_clock::now();
            if (now > until) return false;
            if (!mayAsk || now < nextAsk) continue;
            if (peerCount(command, index) >= n) return true;
            nextAsk = now + step;
            step = std::min(step * 2, std::chrono::microseconds(2000));
        }
    }
    // A basic-mode channel to the peer's PSM, which it accepts, with 2048-byte MTUs and a
    // transmit queue of `maxPackets` (0: the default).
    bool openChannel(OI_UINT16 psm, OI_UINT8 maxPackets = 0) {
        peer("listen " + std::to_string(psm) + " accept 2048");
        OI_L2CAP_CONNECT_PARAMS params = paramsWith(2048, 0, 0);
        params.maxPackets = maxPackets;
        return openToPeer(psm, &cid, &peerCid, &params);
    }
    OI_UINT16 cid = 0, peerCid = 0;  // the channel's, ours and the peer's

    // Runs our stack flat out until `done` holds, asked with the stack lock released; false
    // after `seconds`.
    bool runFlatOutUntil(const std::function<bool()>& done, int seconds = 10) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            OI_StackLock();
            runDispatcher();
            OI_StackUnlock();
        }
        return true;
    }
    // Tells the peer to write `hex` on the channel openChannel opened and runs our stack until
    // our receive callback has it; false after ten seconds.
    bool bareSduArrives(const std::string& hex) {
        // Our recorder's newest line: counting every line it holds would grow with the run.
        OI_StackLock();
        const size_t before = recorder.events.size();
        OI_StackUnlock();
        peer("write " + std::to_string(peerCid) + " " + hex);
        return runFlatOutUntil([&] {
            OI_StackLock();
            const bool got = recorder.events.size() > before && recorder.events.back().rfind("data ", 0) == 0;
            OI_StackUnlock();
            return got;
        });
    }

    // The SDU bytes the peer counted in "quiet" mode, and the wait for them.
    size_t peerBytes() { return peerCount("count"); }
    bool waitPeerBytes(size_t bytes, const std::function<bool()>& handedOver = nullptr) {
        return waitPeerCount("count", 1, bytes, handedOver);
    }
};

inline std::unique_ptr<BenchHarness>& benchHarnessSlot() {
    static std::unique_ptr<BenchHarness> harness;
    return harness;
}

// The binary's harness, made on first use.
template <typename H>
H& benchHarness() {
    std::unique_ptr<BenchHarness>& slot = benchHarnessSlot();
    if (!slot) {
        slot = std::make_unique<H>();
        slot->SetUp();
        if (!slot->open()) abort();
    }
    return static_cast<H&>(*slot);
}

// Two bare HCI hosts on the two controllers of one air, for the floor a benchmark sets the
// stacks beside: both controllers reset, and with `le` every event and LE event unmasked.
struct BareHosts {
    explicit BareHosts(bool le) {
        for (vctest::TestHost* h : {&a, &b}) {
            h->command(0x0C03);
            if (!le) continue;
            using vctest::operator+;
            h->command(0x0C01, vctest::fill(7, 0xFF) + vctest::Bytes{0x3F});
            h->command(0x2001, {0x5F, 0x08, 0, 0, 0, 0, 0, 0});
        }
    }
    zelko::testing::vcontroller::Air air;
    zelko::testing::vcontroller::Controller& ca = air.addController();
    zelko::testing::vcontroller::Controller& cb = air.addController();
    vctest::TestHost a{ca.openSocketPair()}, b{cb.openSocketPair()};
};

// A two-stack benchmark binary's main.
inline int benchMain(int argc, char** argv) {
    if (getenv("L2CAP_PEER_SERVE")) return runPeerStack();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (std::unique_ptr<BenchHarness>& harness = benchHarnessSlot()) {
        harness->close();
        harness->TearDown();
        harness.reset();
    }
    return 0;
}

}  // namespace l2captest
