// Received ACL packets through the USB transport (bulk completions on the notification thread,
// reassembly into pooled packet objects, the delivery thread, the receive path and flow
// control), against the same transfers from the same fake bus to a reader that only counts
// their bytes (the floor).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/runloop/RunLoop.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_config.h"
#include "stack/hci/hci_flow.h"
#include "stack/hci/hci_init.h"
#include "stack/hci/hci_recv.h"
#include "stack/hci/transport/transport.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/usb/FakeUsb.h"

namespace tu = zelko::testing::usb;
namespace pk = platform::kdriver::usb;

namespace {

constexpr int kBatch = 2000;
constexpr int kAclPayload = 60;
constexpr size_t kTransfer = 2048;  // a bulk read holds whole packets up to this
// Transfers fed before waiting for their packets: a window below the transport's delivery list
// of 100, as a controller's flow keeps it (more at once would be dropped, as it should).
constexpr size_t kWindow = 3;
constexpr int kPacketsPerTransfer = (int)(kTransfer / (4 + kAclPayload));

std::atomic<long> aclDelivered{0};

const OI_HCI_CALLBACKS callbacks = {
    [](OI_HCI_CONNECTION*) {},
    [](OI_HCI_CONNECTION*, OI_UINT8, OI_UINT8, const OI_BYTE*, OI_UINT16) { aclDelivered.fetch_add(1); },
    [](OI_UINT32, OI_UINT8) {},
    [](OI_HCI_CONNECTION*) {},
};

pk::DeviceInfo info() {
    pk::DeviceInfo i;
    i.productName = "Bluetooth USB Host Controller";
    i.vendorId = 0x1234;
    i.productId = 0x5678;
    i.deviceClass = 0xE0;
    return i;
}

// The batch as the bus hands it over: packets back to back, cut into bulk transfers.
std::vector<tu::Bytes> transfers() {
    tu::Bytes all;
    for (int i = 0; i < kBatch; ++i) {
        tu::Bytes p = {0x42, 0x20, kAclPayload, 0x00};
        p.resize(p.size() + kAclPayload, 0x5A);
        all.insert(all.end(), p.begin(), p.end());
    }
    std::vector<tu::Bytes> out;
    for (size_t at = 0; at < all.size(); at += kTransfer)
        out.emplace_back(all.begin() + (long)at, all.begin() + (long)std::min(all.size(), at + kTransfer));
    return out;
}

struct Stack {
    std::shared_ptr<tu::FakeBus> bus = std::make_shared<tu::FakeBus>();
    std::shared_ptr<tu::FakeDevice> device = std::make_shared<tu::FakeDevice>(
        info(), std::vector<pk::ConfigurationDescriptor>{tu::FakeDevice::bluetoothConfiguration()});

    Stack() {
        OI_MEMMGR_Init(nullptr);
        OI_ConfigTable_Init();
        OI_HCI_RegisterDefaultConfig();
        OI_Dispatch_Init(nullptr, [](OI_UINT32) {});
        OI_StackWrapperToken_Init();
        OI_HCIAPI_Init(nullptr);
        bus->install();
        bus->plug(device);
        setenv("BT_HCI_TRANSPORT", "USB", 1);
        OI_StackLock();
        OI_HCIIfc_Init();
        OI_HCI_SetState(OI_HCI_STATE_READY);
        OI_HCIFlow_Init(1021, 64, 251, 8, 8, 8, FALSE);
        OI_HCI_SetCallbackTable(&callbacks, nullptr);
        static const BD_ADDR peer = {{1, 2, 3, 4, 5, 6}};
        OI_HCI_CONNECTION* link = OI_HCI_AllocAclConnection(&peer, OI_HCI_CONNECTED);
        link->lmHandle = 0x42;
        OI_StackUnlock();
    }
};

Stack& stack() {
    static Stack* s = new Stack;  // the transport's threads live until the process ends
    return *s;
}

void BM_UsbAclThroughStack(benchmark::State& state) {
    Stack& s = stack();
    std::vector<tu::Bytes> batch = transfers();
    for (auto _ : state) {
        long base = aclDelivered.load();
        long fed = 0;
        for (size_t i = 0; i < batch.size(); ++i) {
            s.device->feed(0x82, batch[i]);
            fed += std::min<long>(kPacketsPerTransfer, kBatch - (long)i * kPacketsPerTransfer);
            if ((i + 1) % kWindow == 0 || i + 1 == batch.size()) {
                while (aclDelivered.load() < base + fed) std::this_thread::yield();
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The floor: a reader on a run loop of its own that keeps one bulk read posted and counts bytes.
void BM_UsbAclRawFloor(benchmark::State& state) {
    static auto bus = std::make_shared<tu::FakeBus>();
    static auto device = std::make_shared<tu::FakeDevice>(
        info(), std::vector<pk::ConfigurationDescriptor>{tu::FakeDevice::bluetoothConfiguration()});
    static std::atomic<long> bytes{0};
    static bool started = false;
    if (!started) {
        started = true;
        bus->plug(device);
        device->open();
        std::atomic<bool> up{false};
        std::thread([&up] {
            auto loop = platform::runloop::RunLoop::current();
            bus->attach(loop, nullptr, nullptr);
            static uint8_t buffer[kTransfer];
            static std::function<void()> post = [] {
                device->transfer(0x82, buffer, sizeof buffer, [](pk::Result, size_t n) {
                    bytes.fetch_add((long)n);
                    post();
                });
            };
            loop->perform(post);
            up = true;
            loop->run();
        }).detach();
        while (!up) std::this_thread::yield();
    }
    std::vector<tu::Bytes> batch = transfers();
    for (auto _ : state) {
        long base = bytes.load();
        long fed = 0;
        for (size_t i = 0; i < batch.size(); ++i) {
            device->feed(0x82, batch[i]);
            fed += (long)batch[i].size();
            if ((i + 1) % kWindow == 0 || i + 1 == batch.size()) {
                while (bytes.load() < base + fed) std::this_thread::yield();
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_UsbAclThroughStack)->UseRealTime();
BENCHMARK(BM_UsbAclRawFloor)->UseRealTime();
BENCHMARK_MAIN();
