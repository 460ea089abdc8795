// The transmit scheduler under load.
//
// BM_UrgentLatencyUnderBulk: a bulk channel keeps its queue full of 1000-byte PDUs on an ACL
// link while a "controller" thread completes the link's packets every 200 us and refills the
// bulk queue; each iteration writes one 20-byte PDU on a channel of reserved priority and
// measures the time until its first piece reaches the transport, sent by the TxLoop thread.
// The bulk PDUs that went meanwhile are counted as bulk_pdus_per_s. The figure includes the
// operating system's wake-up of a thread waiting on a condition, which on a loaded virtual
// machine alone can take hundreds of microseconds.
//
// BM_UrgentPassUnderBulk: the scheduler's own share, without threads: with the bulk queue full
// and two buffers kept free for the reserved channel, one urgent PDU is written and one pass
// is run inline; the time until that pass has handed it to the transport, then the controller
// completes it.
//
// Goodput benchmarks of the connected paths belong in this folder too.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "stack/classic/policymgr.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_config.h"
#include "stack/hci/hci_connection.h"
#include "stack/hci/hci_expev.h"
#include "stack/hci/hci_flow.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/l2cap_init.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

constexpr OI_UINT16 kUrgentRemoteCid = 0x0051;
OI_BYTE sink[1100];
std::atomic<bool> urgentSent{false};
std::atomic<long> bulkSent{0};

OI_STATUS transport(OI_UINT8, OI_UINT16 header, OI_UINT16 length) {
    OI_HciIfc_CopyPayload(sink);
    bool first = ((header >> 12) & 3) != 1;
    if (first && length >= 4) {
        if (L2CAP_GetLE16(sink + 2) == kUrgentRemoteCid) urgentSent.store(true, std::memory_order_release);
        else bulkSent.fetch_add(1, std::memory_order_relaxed);
    }
    return OI_HCI_TX_COMPLETE;
}

int quietTimer;
const OI_WATCHDOG_TIMER_OPS kQuietWatchdog = {
    [](void*, void (*)(void*), void (*)(void*), void*) -> void* { return &quietTimer; },
    [](void*, void*, OI_UINT32, OI_UINT32, OI_UINT32) {},
    [](void*, void*) {},
    [](void*, void*) {},
    nullptr,
};

OI_STATUS write(OI_L2CAP_CHANNEL* c, const OI_BYTE* payload, OI_UINT16 length) {
    OI_BYTE header[L2CAP_HEADER_SIZE];
    L2CAP_WriteBasicHeader(header, length, c->conn->remoteCid);
    OI_MBUF_STORAGE storage;
    OI_MBUF_Init(&storage.mbuf, 2);
    OI_MBUF_Append(&storage.mbuf, header, L2CAP_HEADER_SIZE, MBUF_COPY);
    OI_MBUF_Append(&storage.mbuf, payload, length, MBUF_KEEP);
    L2CAP_PACKET_REQUEST r{};
    r.channel = c;
    r.mbuf = &storage.mbuf;
    return BT_L2CAP_Queue_WritePacket(&r, c->conn->link, 0, c->cid);
}

struct Stack {
    zelko::testing::ScratchRoot root;
    OI_HCI_CONNECTION* link = nullptr;
    OI_L2CAP_CHANNEL* bulk = nullptr;
    OI_L2CAP_CHANNEL* urgent = nullptr;
    OI_BYTE bulkPayload[1000] = {};
    std::atomic<bool> stop{false};
    std::thread controller;

    OI_L2CAP_CHANNEL* channel(OI_UINT8 priority, OI_UINT16 remoteCid, OI_UINT8 maxPackets) {
        OI_L2CAP_CHANNEL* c = nullptr;
        OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_CONNECTION, &c, FALSE);
        c->conn->link = link;
        c->conn->state = L2CAP_STATE_OPEN;
        c->conn->remoteCid = remoteCid;
        L2CAP_TX_QUEUE* q = nullptr;
        BT_L2CAP_Queue_Register(c->cid, maxPackets, priority, nullptr, &q, L2CAP_NO_LATENCY);
        c->txQueue = q;
        return c;
    }

    void refill() {
        while (write(bulk, bulkPayload, sizeof bulkPayload) == OI_STATUS_SEND_COMPLETE) {
        }
    }

    explicit Stack(bool withController = true) {
        OI_StackWrapper_SetWatchdogTimer(&kQuietWatchdog);
        OI_StackWrapperToken_Init();
        OI_StackLock();
        OI_MEMMGR_Init(nullptr);
        OI_ConfigTable_Init();
        OI_HCI_RegisterDefaultConfig();
        OI_Dispatch_Init(nullptr, [](OI_UINT32) {});
        OI_HCI_ResetConnectionLists();
        OI_HCIAPI_ResetState();
        OI_HCI_ResetSupportedCommands();
        OI_HCIExpEvQ_Init();
        HciCmdQueue_Init();
        OI_HCIIfc_SetTransportSend(transport);
        OI_InitFlags_Set(OI_MODULE_HCI, TRUE);
        OI_HCI_SetState(OI_HCI_STATE_READY);
        OI_HCIFlow_Init(1021, 64, 251, 8, 8, 8, FALSE);
        OI_HCIFlow_State()->MaxAclDataPacketSize = 1021;
        OI_POLICYMGR_RegisterDefaultConfig();
        OI_POLICYMGR_Init(nullptr);
        OI_L2CAP_RegisterDefaultConfig();
        OI_L2CAP_Init(nullptr);
        BD_ADDR addr{{0x10, 0x20, 0x30, 0x40, 0x50, 0x60}};
        link = OI_HCI_AllocAclConnection(&addr, OI_HCI_CONNECTED);
        link->lmHandle = 0x0042;
        link->acl.state = OI_HCI_CONNECTED;
        bulk = channel(3, 0x0050, 20);
        urgent = channel(12, kUrgentRemoteCid, 4);
        refill();
        OI_StackUnlock();
        if (!withController) return;
        controller = std::thread([this] {
            while (!stop.load()) {
                OI_StackLock();
                OI_UINT16 n = link->outstandingPackets;
                if (n) {
                    OI_BYTE ev[7] = {0x13, 5, 1, (OI_BYTE)link->lmHandle, (OI_BYTE)(link->lmHandle >> 8), (OI_BYTE)n,
                                     (OI_BYTE)(n >> 8)};
                    OI_HCIFlow_NumCompletedPackets(ev, sizeof ev);
                }
                refill();
                while (OI_Dispatch_Run() > 0) {
                }
                OI_StackUnlock();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~Stack() {
        stop.store(true);
        if (controller.joinable()) controller.join();
        OI_StackLock();
        OI_L2CAP_TerminateTxLoop();
        OI_POLICYMGR_Terminate();
        OI_InitFlags_Set(OI_MODULE_HCI, FALSE);
        OI_HCIIfc_SetTransportSend(nullptr);
        OI_Dispatch_Terminate();
        OI_MEMMGR_Terminate();
        OI_InitFlags_ClearAll();
        OI_StackUnlock();
    }
};

void BM_UrgentLatencyUnderBulk(benchmark::State& state) {
    Stack stack;
    OI_BYTE payload[20] = {};
    long bulkBefore = bulkSent.load();
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        urgentSent.store(false);
        auto t0 = std::chrono::steady_clock::now();
        OI_StackLock();
        write(stack.urgent, payload, sizeof payload);
        OI_StackUnlock();  // wakes the TxLoop
        while (!urgentSent.load(std::memory_order_acquire)) {
        }
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["bulk_pdus_per_s"] = (double)(bulkSent.load() - bulkBefore) / seconds;
}
BENCHMARK(BM_UrgentLatencyUnderBulk)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void completeAll(OI_HCI_CONNECTION* link) {
    OI_UINT16 n = link->outstandingPackets;
    if (!n) return;
    OI_BYTE ev[7] = {0x13, 5, 1, (OI_BYTE)link->lmHandle, (OI_BYTE)(link->lmHandle >> 8), (OI_BYTE)n,
                     (OI_BYTE)(n >> 8)};
    OI_HCIFlow_NumCompletedPackets(ev, sizeof ev);
}

void BM_UrgentPassUnderBulk(benchmark::State& state) {
    Stack stack(false);
    OI_BYTE payload[20] = {};
    OI_StackLock();
    BT_L2CAP_Queue_Schedule();  // the bulk fills the buffers it may
    for (auto _ : state) {
        write(stack.urgent, payload, sizeof payload);
        BT_L2CAP_Queue_Schedule();
        if (!urgentSent.exchange(false)) {
            state.SkipWithError("the urgent PDU did not go");
            break;
        }
        state.PauseTiming();
        completeAll(stack.link);
        while (OI_Dispatch_Run() > 0) {
        }
        stack.refill();
        BT_L2CAP_Queue_Schedule();
        state.ResumeTiming();
    }
    OI_StackUnlock();
}
BENCHMARK(BM_UrgentPassUnderBulk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
