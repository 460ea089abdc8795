// The device manager.
//
// BM_ConnectToLinkUp: from OI_DEVMGR_CreateConnection to the link reported up (page, Connection
// Complete and the post-connect sequence: packet type, features, extended features, role
// discovery, link policy), the stack on its own virtual-controller transport and a peer
// controller in the same air whose host accepts every connection. The air's radio timings run
// at a tenth of real time; run.sh sets the result beside the controller's own page time.
//
// BM_InquiryCacheLookup*: look-ups in a full 64-entry inquiry cache, of the entry written last,
// of the entry written first, and of an address not in it.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_internal.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_config.h"
#include "stack/hci/hci_init.h"
#include "stack/hci/hci_recv.h"
#include "stack/hci/transport/transport.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace {

namespace vc = zelko::testing::vcontroller;

// Repeats until a pass reports no work, so work queued by a callback is run as well. pumpUntil
// calls it with the stack lock held.
void runDispatcher() {
    while (OI_Dispatch_Run() > 0) {
    }
}

// Each turn drains the dispatcher and evaluates done under one hold of the lock, so done can read
// what the callbacks have just written. The lock is released before the sleep to let other threads
// in. The deadline is checked after done, so the condition is tested at least once, even with
// realMs at 0.
template <typename F>
bool pumpUntil(F done, int realMs = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
    for (;;) {
        OI_StackLock();
        runDispatcher();
        bool ok = done();
        OI_StackUnlock();
        if (ok) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// A raw host for the peer controller: page scan on, every connection request accepted (the
// peer stays slave).
class AcceptingPeer {
  public:
    // Members are initialised in declaration order: fd_, stop_, then thread_. thread_ has to stay
    // last, since loop() starts at once and uses the other two.
    explicit AcceptingPeer(int fd) : fd_(fd), thread_([this] { loop(); }) {
        send(0x0C03, {});
        send(0x0C16, {0x40, 0xB5});
        send(0x0C1A, {0x02});
    }
    // The join comes before the close so that loop() never polls a closed descriptor. The object
    // owns the descriptor it was given.
    ~AcceptingPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

  private:
    // Frames a command as type byte 1, the opcode low byte first, a one-byte length and the
    // parameters, which therefore must not exceed 255 bytes. Opcode 0x0C1A with {0x02} goes out as
    // 01 1A 0C 01 02.
    void send(OI_UINT16 opcode, const std::vector<OI_BYTE>& params) {
        std::vector<OI_BYTE> b = {1, (OI_BYTE)opcode, (OI_BYTE)(opcode >> 8), (OI_BYTE)params.size()};
        b.insert(b.end(), params.begin(), params.end());
        // A peer that cannot answer leaves the connection unaccepted: the benchmark reports it.
        if (::write(fd_, b.data(), b.size()) != (ssize_t)b.size()) stop_ = true;
    }
    // Reads a byte stream with no packet boundaries: one read may bring part of a packet or
    // several. Whatever is incomplete stays in the buffer for the next read.
    void loop() {
        std::vector<OI_BYTE> in;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms timeout bounds how long the destructor waits, as stop_ is looked at again
            // even when nothing arrives.
            if (::poll(&p, 1, 20) <= 0) continue;
            OI_BYTE buf[2048];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return;
            in.insert(in.end(), buf, buf + n);
            for (;;) {
                if (in.empty()) break;
                // The header size excludes the type byte: 4 for type 2, 3 for type 3, otherwise 2.
                // The length is then two bytes, low first, for type 2 and one byte for the rest.
                // An event starting 04 04 0A has a header of 2 and a length of 10, so 13 bytes are
                // consumed.
                size_t header = in[0] == 2 ? 4 : in[0] == 3 ? 3 : 2;
                if (in.size() < 1 + header) break;
                size_t len = in[0] == 2 ? (size_t)(in[3] | in[4] << 8) : in[0] == 3 ? in[3] : in[2];
                if (in.size() < 1 + header + len) break;
                // For a connection request, bytes 3 to 8 are the caller's address. They are echoed
                // in the order received, followed by the role byte 1, which keeps this side slave.
                if (in[0] == 4 && in[1] == 0x04) {
                    std::vector<OI_BYTE> accept(in.begin() + 3, in.begin() + 9);
                    accept.push_back(1);
                    send(0x0409, accept);
                }
                in.erase(in.begin(), in.begin() + (long)(1 + header + len));
            }
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Both flags are false while an attempt is pending, and onConnect makes exactly one of them true.
// upLink is what the benchmark later disconnects.
bool connected, connectFailed;
OI_HCI_CONNECTION* upLink;
void onConnect(OI_STATUS status, const BD_ADDR*, OI_HCI_CONNECTION* link) {
    connected = status == OI_OK;
    connectFailed = status != OI_OK;
    upLink = link;
}

void BM_ConnectToLinkUp(benchmark::State& state) {
    zelko::testing::ScratchRoot root;
    // The benchmark library may call this function more than once in a process. The lock is made
    // only the first time, while the rest of the stack is brought up and torn down on each call.
    static bool lockMade = false;
    if (!lockMade) {
        OI_StackWrapperToken_Init();
        lockMade = true;
    }
    OI_MEMMGR_Init(nullptr);
    OI_HCI_RegisterDefaultConfig();
    OI_DEVMGR_RegisterDefaultConfig();
    OI_ConfigTable_Init();
    OI_Dispatch_Init(nullptr, [](OI_UINT32) {});
    OI_HCIAPI_Init(nullptr);
    vc::Air air;
    vc::Controller& ours = air.addController();
    vc::Controller& theirs = air.addController();
    // Declared after air, so it is destroyed first: its thread is joined and its socket closed
    // before the controllers go.
    AcceptingPeer peer(theirs.openSocketPair());
    std::string base = root.path() + "/ctrl";
    if (!ours.openFifos(base)) return state.SkipWithError("the controller's FIFOs could not be made");
    setenv("BT_HCI_TRANSPORT", ("VIRT:VIRT:" + base).c_str(), 1);
    OI_StackLock();
    OI_STATUS s = OI_HCIIfc_Init();
    OI_StackUnlock();
    // A pending result is not an error: start-up then completes while pumpUntil polls
    // OI_HCIIfc_PollInit below.
    if (s != OI_OK && s != OI_STATUS_INITIALIZATION_PENDING) {
        unsetenv("BT_HCI_TRANSPORT");
        return state.SkipWithError("the HCI transport did not start");
    }
    // Errors from here on are reported once the stack is shut down again.
    const char* error = [&]() -> const char* {
        pumpUntil([] { return OI_HCIIfc_PollInit() == OI_OK; });
        OI_StackLock();
        OI_HCIAPI_StartInit(nullptr);
        OI_StackUnlock();
        if (!pumpUntil([] { return OI_HCI_GetState() == OI_HCI_STATE_READY; }))
            return "HCI did not become ready";
        OI_StackLock();
        devmgr = DEVMGR_STATE{};
        OI_DEVMGR_Init(nullptr);
        OI_StackUnlock();
        BD_ADDR peerAddr;
        // The two address forms run in opposite directions: wire[5] becomes addr[0] and wire[0]
        // becomes addr[5].
        for (int i = 0; i < 6; ++i) peerAddr.addr[i] = theirs.address().wire[5 - i];

        for (auto _ : state) {
            // Without this reset the previous iteration's success would end the wait at once.
            connected = connectFailed = false;
            OI_StackLock();
            OI_DEVMGR_CreateConnection(onConnect, &peerAddr);
            OI_StackUnlock();
            // A failure callback also ends the wait, so a refused connection is reported without
            // sitting out the five seconds.
            if (!pumpUntil([] { return connected || connectFailed; }) || !connected) return "no link";
            // Disconnecting is not timed, but it must finish before the next iteration, which
            // connects to the same address again.
            state.PauseTiming();
            OI_StackLock();
            OI_DEVMGR_DisconnectLink(upLink, 0x13);
            OI_StackUnlock();
            if (!pumpUntil([&] { return OI_HCI_AclConnectionFromAddr(&peerAddr) == nullptr; }))
                return "the link did not go down";
            state.ResumeTiming();
        }
        return nullptr;
    }();

    // Reached on success and on every error from the lambda, so the global state is cleared for
    // the next run either way.
    OI_StackLock();
    OI_HCIIfc_Shutdown();
    OI_HCIIfc_Terminate();
    OI_StackUnlock();
    unsetenv("BT_HCI_TRANSPORT");
    devmgr = DEVMGR_STATE{};
    OI_Dispatch_Terminate();
    OI_MEMMGR_Terminate();
    OI_InitFlags_ClearAll();
    if (error) state.SkipWithError(error);
}
// Wall time is needed because this thread sleeps between polls, and CPU time would leave those
// waits out.
BENCHMARK(BM_ConnectToLinkUp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Reports every packet as sent and drops it, so the cache benchmarks need no controller.
OI_STATUS discardingTransport(OI_UINT8, OI_UINT16, OI_UINT16) {
    return OI_HCI_TX_COMPLETE;
}

// Puts the low 16 bits of i in the last two bytes: 63 ends in 00 3F and 500 in 01 F4, so 500
// matches none of the entries 0 to 63.
BD_ADDR cacheAddr(int i) {
    return BD_ADDR{{0x00, 0x1B, 0xDC, 0x07, (OI_UINT8)(i >> 8), (OI_UINT8)i}};
}

// A device manager whose 64-entry inquiry cache holds 64 different devices, 0 written first.
struct FullCache {
    // Resets the HCI modules one by one and sets the ready state by hand, in place of the start-up
    // exchange with a controller.
    FullCache() {
        OI_MEMMGR_Init(nullptr);
        OI_HCI_RegisterDefaultConfig();
        OI_DEVMGR_RegisterDefaultConfig();
        OI_ConfigTable_Init();
        OI_Dispatch_Init(nullptr, [](OI_UINT32) {});
        OI_HCI_ResetConnectionLists();
        OI_HCIAPI_ResetState();
        OI_HCI_ResetSupportedCommands();
        OI_HCIExpEvQ_Init();
        HciCmdQueue_Init();
        OI_HCIIfc_SetTransportSend(discardingTransport);
        OI_InitFlags_Set(OI_MODULE_HCI, TRUE);
        OI_HCI_SetState(OI_HCI_STATE_READY);
        devmgr = DEVMGR_STATE{};
        OI_DEVMGR_Init(nullptr);
        OI_DEVMGR_StartInquiry(
            0x9E8B33, 8, 0, [](const OI_HCI_INQUIRY_RESPONSE*, OI_UINT32) {}, nullptr, 0);
        // Results go straight to the event handler, in ascending order. That order is what makes
        // 63 the newest entry and 0 the oldest for the look-ups.
        for (int i = 0; i < 64; ++i) {
            OI_HCI_INQUIRY_RESPONSE r{};
            r.addr = cacheAddr(i);
            r.clockOffset = (OI_UINT16)i;
            OI_HCIEventHandler_InquiryResult(&r);
        }
    }
    ~FullCache() {
        devmgr = DEVMGR_STATE{};
        OI_HCIIfc_SetTransportSend(nullptr);
        OI_Dispatch_Terminate();
        OI_MEMMGR_Terminate();
        OI_InitFlags_ClearAll();
    }
};

// The cache is filled before the loop, so only the look-up is timed. root is declared first and so
// outlives the cache.
void lookups(benchmark::State& state, int which) {
    zelko::testing::ScratchRoot root;
    FullCache cache;
    const BD_ADDR a = cacheAddr(which);
    OI_DEVMGR_INQUIRY_CACHE_ENTRY e;
    for (auto _ : state) benchmark::DoNotOptimize(OI_DEVMGR_GetInquiryCacheEntry(&a, &e));
}

void BM_InquiryCacheLookupNewest(benchmark::State& state) {
    lookups(state, 63);
}
void BM_InquiryCacheLookupOldest(benchmark::State& state) {
    lookups(state, 0);
}
void BM_InquiryCacheLookupMissing(benchmark::State& state) {
    lookups(state, 500);
}
BENCHMARK(BM_InquiryCacheLookupNewest);
BENCHMARK(BM_InquiryCacheLookupOldest);
BENCHMARK(BM_InquiryCacheLookupMissing);

}  // namespace

BENCHMARK_MAIN();
