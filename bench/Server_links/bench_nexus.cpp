// Packets of 2000 bytes from the stack's side to an application thread: through the pipe
// platform's nexus pipes (counting the ring syncs the application is woken for, per packet) and,
// as the floor, written straight into a socket pair and read on the other side.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Server/links/PipePlatform.h"
#include "Server/platform/Chipset.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

constexpr size_t kPacket = 2000;
constexpr int kBatch = 256;

// No stack and no controller under the bench: nothing is written back, nothing is tagged.
struct IdleStack : PipeStackPort {
    OI_STATUS clSendData(OI_L2CAP_WRITE_CFM, OI_HCI_CONNECTION*, uint16_t, uint8_t*, uint16_t,
                         bool) override {
        return OI_STATUS_SEND_COMPLETE;
    }
    void logPipeStats(uint16_t, uint16_t, bool) override {}
    bool deviceAddress(OI_HCI_CONNECTION*, BD_ADDR*) override { return false; }
};
struct IdleChipset : Chipset {};

void nexusPipe(benchmark::State& state, int priority) {
    zelko::testing::ScratchRoot root;
    IdleChipset chipset;
    Chipset::install(&chipset);
    PipePlatform* pp = PipePlatform::instance();
    pp->setStackPortForTesting(std::make_unique<IdleStack>());
    platform::nexus::Uuid uuid{};
    if (pp->createNexusPipe(nullptr, 1, ::getpid(), &uuid, priority) != 0) {
        state.SkipWithError("no nexus pipe");
        return;
    }
    auto app = platform::nexus::openClientChannel(uuid);
    if (!app) {
        state.SkipWithError("no channel");
        return;
    }
    std::vector<uint8_t> packet(kPacket, 0x5a);
    uint64_t syncs = 0, packets = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) pp->deliverFromStack(1, packet.data(), packet.size(), false);
        int got = 0;
        while (got < kBatch) {
            uint32_t length;
            int slot;
            int last = -1;
            while ((slot = app->nextRxSlot(&length)) >= 0) {
                benchmark::DoNotOptimize(app->rxBuffer(slot)[length - 1]);
                last = slot;
                ++got;
            }
            if (last >= 0) {
                app->advanceRx(last);
                app->sync(platform::nexus::Channel::Ring::Rx);
                continue;
            }
            pollfd p{app->descriptor(), POLLIN, 0};
            ::poll(&p, 1, 1000);
            syncs += app->clearWake();
        }
        packets += static_cast<uint64_t>(got);
    }
    syncs += app->clearWake();
    state.counters["syncs_per_packet"] =
        packets ? static_cast<double>(syncs) / static_cast<double>(packets) : 0;
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.SetBytesProcessed(static_cast<int64_t>(packets * kPacket));
    pp->destroyAllForTesting();
    pp->setStackPortForTesting(nullptr);
    Chipset::install(nullptr);
}

void BM_NexusPipeBulk(benchmark::State& state) {
    nexusPipe(state, 0);
}
void BM_NexusPipeIsochronous(benchmark::State& state) {
    nexusPipe(state, 3);
}

void BM_RawSocketPair(benchmark::State& state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::vector<uint8_t> packet(kPacket, 0x5a);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> received{0};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(65536);
        while (!done.load()) {
            const ssize_t n = ::read(sv[1], buffer.data(), buffer.size());
            if (n <= 0) break;
            received += static_cast<uint64_t>(n);
        }
    });
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            size_t off = 0;
            while (off < kPacket)
                off += static_cast<size_t>(::write(sv[0], packet.data() + off, kPacket - off));
        }
        sent += kBatch * kPacket;
        while (received.load() < sent) std::this_thread::yield();
    }
    done = true;
    ::shutdown(sv[0], SHUT_WR);
    reader.join();
    ::close(sv[0]);
    ::close(sv[1]);
    state.SetItemsProcessed(static_cast<int64_t>(sent / kPacket));
    state.SetBytesProcessed(static_cast<int64_t>(sent));
}

BENCHMARK(BM_NexusPipeBulk)->UseRealTime();
BENCHMARK(BM_NexusPipeIsochronous)->UseRealTime();
BENCHMARK(BM_RawSocketPair)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
