// Received traffic through the virtual controller's named pipes, the transport's framing, the
// receive path, the data path and flow control, against the same bytes through the same pipes
// read by a bare reader (the floor).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_config.h"
#include "stack/hci/hci_flow.h"
#include "stack/hci/hci_init.h"
#include "stack/hci/hci_recv.h"
#include "stack/hci/transport/transport.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace vc = zelko::testing::vcontroller;

namespace {

constexpr int kBatch = 2000;
constexpr int kAclPayload = 60;

// Deliveries, each counted by the receive thread in a field of its own and published to the
// waiting thread every kPublishEvery of them, about as often as the floor's reader publishes
// its byte count (once a 4096-byte read, some 60 ACL packets). A store per packet to the line
// the waiting thread keeps reading costs a transfer of that line between processors per packet:
// that measured the bench's own signalling, not the stack. Batches are whole multiples, so the
// count a batch waits for is always published.
constexpr long kPublishEvery = 50;
static_assert(kBatch % (2 * kPublishEvery) == 0, "every batch, and half of one, ends on a publication");
struct Counter {
    alignas(64) std::atomic<long> published{0};
    alignas(64) long own = 0;
    void add() {
        if (++own % kPublishEvery == 0) published.store(own, std::memory_order_release);
    }
    long load() const { return published.load(std::memory_order_acquire); }
};
Counter aclDelivered, eventsDelivered, readyCalls;
OI_HCI_CONNECTION* link;

const OI_HCI_CALLBACKS callbacks = {
    [](OI_HCI_CONNECTION*) {},
    [](OI_HCI_CONNECTION*, OI_UINT8, OI_UINT8, const OI_BYTE*, OI_UINT16) { aclDelivered.add(); },
    [](OI_UINT32, OI_UINT8) { readyCalls.add(); },
    [](OI_HCI_CONNECTION*) {},
};

std::string tempDir() {
    char t[] = "/tmp/bench_hci_XXXXXX";
    return mkdtemp(t) ? std::string(t) : std::string("/tmp");
}

struct Stack {
    vc::Air air;
    vc::Controller* controller = nullptr;
    std::string dir = tempDir();

    Stack() {
        OI_MEMMGR_Init(nullptr);
        OI_ConfigTable_Init();
        OI_HCI_RegisterDefaultConfig();
        OI_Dispatch_Init(nullptr, [](OI_UINT32) {});
        OI_StackWrapperToken_Init();
        OI_HCIAPI_Init(nullptr);
        controller = &air.addController();
        controller->openFifos(dir + "/ctrl");
        setenv("BT_HCI_TRANSPORT", ("VIRT:VIRT:" + dir + "/ctrl").c_str(), 1);
        OI_StackLock();
        OI_HCIIfc_Init();
        OI_StackUnlock();
        while (true) {
            OI_StackLock();
            OI_Dispatch_Run();
            bool up = OI_HCIIfc_PollInit() == OI_OK;
            OI_StackUnlock();
            if (up) break;
            usleep(10000);
        }
        OI_StackLock();
        OI_HCI_SetState(OI_HCI_STATE_READY);
        OI_HCIFlow_Init(1021, 64, 251, 8, 8, 8, FALSE);
        OI_HCI_SetCallbackTable(&callbacks, nullptr);
        OI_HCI_SetEventHandler(OI_HCIEV_DATA_BUFFER_OVERFLOW,
                               [](OI_UINT8, const OI_HCI_EVENT_PARAM*, OI_UINT16) { eventsDelivered.add(); });
        static const BD_ADDR peer = {{1, 2, 3, 4, 5, 6}};
        link = OI_HCI_AllocAclConnection(&peer, OI_HCI_CONNECTED);
        link->lmHandle = 0x42;
        OI_StackUnlock();
    }
};

Stack& stack() {
    static Stack* s = new Stack;  // threads of the transport live until the process ends
    return *s;
}

vc::Bytes aclBatch() {
    vc::Bytes b;
    for (int i = 0; i < kBatch; ++i) {
        vc::Bytes p = {0x02, 0x42, 0x20, kAclPayload, 0x00};
        p.resize(p.size() + kAclPayload, 0x5A);
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

// Data Buffer Overflow events (unsolicited, routed to their owner) and Number Of Completed
// Packets, half each.
vc::Bytes eventBatch() {
    vc::Bytes b;
    for (int i = 0; i < kBatch; ++i) {
        if (i % 2) {
            vc::Bytes e = {0x04, 0x13, 0x05, 0x01, 0x42, 0x00, 0x01, 0x00};
            b.insert(b.end(), e.begin(), e.end());
        } else {
            vc::Bytes e = {0x04, 0x1A, 0x01, 0x01};
            b.insert(b.end(), e.begin(), e.end());
        }
    }
    return b;
}

double cpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

void waitFor(const Counter& counter, long target) {
    while (counter.load() < target) std::this_thread::yield();
}

void BM_AclThroughStack(benchmark::State& state) {
    Stack& s = stack();
    vc::Bytes batch = aclBatch();
    double cpu = 0;
    for (auto _ : state) {
        long target = aclDelivered.load() + kBatch;
        double c0 = cpuSeconds();
        s.controller->injectToHost(batch);
        waitFor(aclDelivered, target);
        cpu += cpuSeconds() - c0;
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["cpu_ns_per_packet"] = cpu * 1e9 / (double)(state.iterations() * kBatch);
}

void BM_EventsThroughStack(benchmark::State& state) {
    Stack& s = stack();
    vc::Bytes batch = eventBatch();
    double cpu = 0;
    for (auto _ : state) {
        OI_StackLock();
        // Packets the completions account for.
        OI_HCI_FLOW* f = OI_HCIFlow_State();
        link->outstandingPackets = kBatch / 2;
        f->totalNumOutstandingTransmits = kBatch / 2;
        f->totalNumAclSlots = kBatch / 2;
        f->curNumAclSlotsAvail = 0;
        OI_StackUnlock();
        long target = eventsDelivered.load() + kBatch / 2;
        long readyTarget = readyCalls.load() + kBatch / 2;
        double c0 = cpuSeconds();
        s.controller->injectToHost(batch);
        waitFor(eventsDelivered, target);
        waitFor(readyCalls, readyTarget);
        cpu += cpuSeconds() - c0;
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["cpu_ns_per_packet"] = cpu * 1e9 / (double)(state.iterations() * kBatch);
}

// The floor: the same bytes from the same controller through its pipes, read by a thread that
// only counts them.
void rawFloor(benchmark::State& state, const vc::Bytes& batch) {
    static vc::Air air;
    static vc::Controller* c = &air.addController();
    static std::string base = tempDir() + "/raw";
    static std::atomic<long> bytes{0};
    static bool started = false;
    if (!started) {
        started = true;
        c->openFifos(base);
        int w = ::open((base + "-in").c_str(), O_WRONLY | O_NONBLOCK);
        int r = ::open((base + "-out").c_str(), O_RDONLY | O_NONBLOCK);
        int hold = ::open((base + "-out").c_str(), O_WRONLY | O_NONBLOCK);
        // The controller takes its host as present from the host's first bytes: a Reset.
        const uint8_t reset[] = {0x01, 0x03, 0x0C, 0x00};
        (void)!::write(w, reset, sizeof reset);
        std::thread([r, hold] {
            (void)hold;
            fcntl(r, F_SETFL, fcntl(r, F_GETFL) & ~O_NONBLOCK);
            uint8_t buf[4096];
            for (;;) {
                ssize_t n = ::read(r, buf, sizeof buf);
                if (n > 0) bytes.fetch_add(n);
            }
        }).detach();
        usleep(100000);
    }
    for (auto _ : state) {
        long target = bytes.load() + (long)batch.size();
        c->injectToHost(batch);
        while (bytes.load() < target) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_AclRawFloor(benchmark::State& state) {
    rawFloor(state, aclBatch());
}
void BM_EventsRawFloor(benchmark::State& state) {
    rawFloor(state, eventBatch());
}

}  // namespace

BENCHMARK(BM_AclThroughStack)->UseRealTime();
BENCHMARK(BM_AclRawFloor)->UseRealTime();
BENCHMARK(BM_EventsThroughStack)->UseRealTime();
BENCHMARK(BM_EventsRawFloor)->UseRealTime();
BENCHMARK_MAIN();
