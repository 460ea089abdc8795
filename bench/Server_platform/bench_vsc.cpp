// Vendor commands through the chipset, against the stack over a virtual controller of the
// maker's family.
//
// BM_SenderRoundTrip / BM_PlainCommandRoundTrip: one chipset sender (bracket, vendor command
// layer, HCI, completion, wait) beside a plain HCI command sent and waited for alike.
// BM_FourQueues / BM_OneQueue: four callers on threads of their own sending at once beside one
// caller sending as many; the senders take turns, so four should cost what one does.
// BM_FamilyACommandRoundTrip: a family-A settings command sent through the vendor command
// layer and waited for, beside BM_PlainCommandRoundTrip.
// BM_FamilyAEventDecoded / BM_PlainEventDecoded: a family-A flag report of two links through
// the vendor event filter, beside a Number of Completed Packets event of two links through the
// HCI layer's event handling.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Server/platform/Chipset.h"
#include "Server/platform/vsc/vsc.h"
#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_internal.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_recv.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/transport_fixture.h"

namespace {

struct Harness : hcitest::TransportFixture {
    void TestBody() override {}
};

// The stack manager's part of a sender: completions wake the waiter of their command.
struct Host : ChipsetHost {
    std::mutex m;
    std::condition_variable cv;
    std::map<uint32_t, OI_STATUS> status;
    bool isStackReady() override { return true; }
    OI_STATUS waitForVscCompletion(uint32_t index) override {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(15), [&] { return !Chipset::instance()->isVscPending(index); });
        return status[index];
    }
    void vscCommandComplete(OI_STATUS s, uint32_t index) override {
        std::lock_guard<std::mutex> l(m);
        Chipset::instance()->endVsc(index);
        status[index] = s;
        cv.notify_all();
    }
};

Harness* g_harness;
Host g_host;
LeChipset* g_chip;

std::mutex g_plainMutex;
std::condition_variable g_plainCv;
bool g_plainDone = false;
void plainDone(OI_STATUS) {
    std::lock_guard<std::mutex> l(g_plainMutex);
    g_plainDone = true;
    g_plainCv.notify_all();
}

void setUp() {
    OI_DEVMGR_RegisterDefaultConfig();
    g_harness = new Harness;
    g_harness->SetUp();
    g_harness->controller->setFamilyB(true);
    std::string base = g_harness->root.path() + "/ctrl";
    g_harness->controller->openFifos(base);
    g_harness->startTransport("VIRT:VIRT:" + base);
    g_harness->runInitChain();
    OI_StackLock();
    devmgr = DEVMGR_STATE{};
    OI_DEVMGR_Init(nullptr);
    OI_StackUnlock();
    ChipsetHost::install(&g_host);
    g_chip = new LeChipset(2000);
    g_chip->initSupportedVscs();
    Chipset::install(g_chip);
    OI_StackLock();
    g_chip->registerVendorCallbacks();
    OI_StackUnlock();
}

void BM_SenderRoundTrip(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(g_chip->configPageScanResponse(1, true));
}
BENCHMARK(BM_SenderRoundTrip)->UseRealTime();

void BM_PlainCommandRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> l(g_plainMutex);
            g_plainDone = false;
        }
        OI_StackLock();
        OI_HCI_WritePageTimeout(plainDone, 0x2000);
        OI_StackUnlock();
        std::unique_lock<std::mutex> l(g_plainMutex);
        g_plainCv.wait(l, [] { return g_plainDone; });
    }
}
BENCHMARK(BM_PlainCommandRoundTrip)->UseRealTime();

void vscDone(OI_STATUS, const BT_VSC_RESULT*) {
    plainDone(OI_OK);
}

// Runs `body` with family A selected, then gives the chipset its own family back.
template <typename F>
void underFamilyA(F body) {
    g_harness->controller->setFamilyA(true);
    OI_StackLock();
    BT_VSC_SelectFamily(9, nullptr);
    OI_StackUnlock();
    body();
    OI_StackLock();
    BT_VSC_SelectFamily(2000, nullptr);
    OI_StackUnlock();
    g_harness->controller->setFamilyA(false);
}

void BM_FamilyACommandRoundTrip(benchmark::State& state) {
    underFamilyA([&] {
        for (auto _ : state) {
            {
                std::lock_guard<std::mutex> l(g_plainMutex);
                g_plainDone = false;
            }
            OI_StackLock();
            BT_VSC_RssiThresh(0x11223344, 5, vscDone);
            OI_StackUnlock();
            std::unique_lock<std::mutex> l(g_plainMutex);
            g_plainCv.wait(l, [] { return g_plainDone; });
        }
    });
}
BENCHMARK(BM_FamilyACommandRoundTrip)->UseRealTime();

void BM_FamilyAEventDecoded(benchmark::State& state) {
    const OI_BYTE event[] = {0xFF, 10, 0x5A, 2, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00};
    underFamilyA([&] {
        for (auto _ : state) {
            OI_StackLock();
            BT_VSC_FilterEvent(event, sizeof event, 0);
            OI_StackUnlock();
        }
    });
}
BENCHMARK(BM_FamilyAEventDecoded)->UseRealTime();

void BM_PlainEventDecoded(benchmark::State& state) {
    const OI_BYTE event[] = {0x13, 9, 2, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
    for (auto _ : state) {
        OI_StackLock();
        OI_HCI_EventReceived(event, sizeof event);
        OI_StackUnlock();
    }
}
BENCHMARK(BM_PlainEventDecoded)->UseRealTime();

void sendMany(int n) {
    for (int i = 0; i < n; ++i) g_chip->setTraceMode(0);
}

// Per command: 4 x 16 commands from four threads, or 64 from one.
void BM_FourQueues(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::thread> t;
        for (int i = 0; i < 4; ++i) t.emplace_back(sendMany, 16);
        for (auto& x : t) x.join();
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_FourQueues)->UseRealTime();

void BM_OneQueue(benchmark::State& state) {
    for (auto _ : state) {
        std::thread t(sendMany, 64);
        t.join();
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_OneQueue)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    setUp();
    benchmark::RunSpecifiedBenchmarks();
    g_harness->stopTransport();
    return 0;
}
