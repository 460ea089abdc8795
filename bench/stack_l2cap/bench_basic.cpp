// Basic mode between two host stacks (the peer in a second process) over the virtual air:
//
// BM_BasicRawAcl: the link's raw rate: basic-mode PDUs of one controller buffer each, handed to
// HCI directly (no L2CAP transmit queue, no SDU framing) as fast as the controller's buffers
// come back, counted by the peer's channel owner.
//
// BM_BasicSduGoodput/<SDU bytes>: the same channel written through OI_L2CAP_Write, one write
// at a time as the API allows, each next one from the previous one's completion. The counter
// "ratio" is the goodput divided by the raw rate of the same run.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "stack/hci/hci_data.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/tests/two_stack_fixture.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/stackwrapper.h"

namespace {

using namespace l2captest;

constexpr OI_UINT16 kPsm = 0x1001;
constexpr size_t kTotalBytes = 2 * 1024 * 1024;

class Harness : public TwoStackFixture {
  public:
    void TestBody() override {}
    bool open() {
        peer("quiet");
        peer("listen " + std::to_string(kPsm) + " accept 2048");
        OI_L2CAP_CONNECT_PARAMS params = paramsWith(2048, 0, 0);
        return openToPeer(kPsm, &cid, &peerCid, &params);
    }
    size_t peerBytes() {
        std::vector<std::string> r = peer("count");
        return r.empty() ? 0 : field(r[0], 1);
    }
    // Runs our stack flat out (as its own thread would) until the peer counted `bytes`.
    bool waitPeerBytes(size_t bytes) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto nextAsk = std::chrono::steady_clock::now();
        for (;;) {
            OI_StackLock();
            runDispatcher();
            OI_StackUnlock();
            auto now = std::chrono::steady_clock::now();
            if (now < nextAsk) continue;
            if (peerBytes() >= bytes) return true;
            if (now > until) return false;
            nextAsk = now + std::chrono::milliseconds(2);
        }
    }
    OI_UINT16 cid = 0, peerCid = 0;
};

Harness* g_harness = nullptr;
Harness& harness() {
    if (!g_harness) {
        g_harness = new Harness;
        g_harness->SetUp();
        if (!g_harness->open()) std::abort();
    }
    return *g_harness;
}

double g_rawRate = 0;

void BM_BasicRawAcl(benchmark::State& state) {
    Harness& h = harness();
    OI_StackLock();
    OI_L2CAP_CHANNEL* channel = nullptr;
    OI_ChanMan_GetChannel(h.cid, &channel);
    OI_HCI_CONNECTION* link = channel->conn->link;
    OI_UINT16 aclSize = 0;
    OI_HCIAPI_GetMaxAclDataPacketSize(&aclSize);
    const OI_UINT16 remote = channel->conn->remoteCid;
    OI_StackUnlock();
    const OI_UINT16 payload = static_cast<OI_UINT16>(aclSize - L2CAP_HEADER_SIZE);
    std::vector<OI_BYTE> pdu(aclSize, 0x5A);
    L2CAP_WriteBasicHeader(pdu.data(), payload, remote);
    double busy = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const size_t start = h.peerBytes();
        auto t0 = std::chrono::steady_clock::now();
        size_t sent = 0;
        while (sent < kTotalBytes) {
            // As many packets as the controller has buffers for, under one hold of the lock
            // (as the TxLoop sends), then the stack runs until buffers come back.
            OI_StackLock();
            OI_STATUS s = OI_OK;
            while (s == OI_OK && sent < kTotalBytes) {
                OI_MBUF_STORAGE storage;
                OI_MBUF* m = &storage.mbuf;
                OI_MBUF_Init(m, 1);
                OI_MBUF_Append(m, pdu.data(), aclSize, MBUF_KEEP);
                s = OI_HCIAPI_WriteAclData(link, 2, 0, m);
                if (s == OI_OK) sent += payload;
            }
            h.runDispatcher();
            OI_StackUnlock();
            // Room for the receive thread, which brings the freed buffers in.
            if (s != OI_OK) std::this_thread::yield();
        }
        if (!h.waitPeerBytes(start + sent)) state.SkipWithError("the peer did not get every packet");
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bytes += sent;
    }
    g_rawRate = busy > 0 ? static_cast<double>(bytes) / busy : 0;
    state.counters["raw_Bps"] = g_rawRate;
}
BENCHMARK(BM_BasicRawAcl)->Unit(benchmark::kMillisecond)->Iterations(3);
struct WriteState {
    std::vector<OI_BYTE> sdu;
    size_t remaining = 0;
    size_t written = 0;
    OI_UINT16 cid = 0;
    bool failed = false;
};
WriteState g_write;

void writeNext(OI_UINT16 cid, void*, OI_UINT16, OI_STATUS status);

void startWrite() {
    if (g_write.remaining == 0) return;
    const OI_UINT16 n = static_cast<OI_UINT16>(std::min(g_write.sdu.size(), g_write.remaining));
    OI_STATUS s = OI_L2CAP_Write(writeNext, g_write.cid, nullptr, g_write.sdu.data(), n);
    if (s != OI_OK) {
        g_write.failed = true;
        g_write.remaining = 0;
        return;
    }
    g_write.remaining -= n;
    g_write.written += n;
}

void writeNext(OI_UINT16, void*, OI_UINT16, OI_STATUS status) {
    if (status != OI_OK) g_write.failed = true;
    startWrite();
}

void BM_BasicSduGoodput(benchmark::State& state) {
    Harness& h = harness();
    const size_t sduSize = static_cast<size_t>(state.range(0));
    size_t bytes = 0;
    double busy = 0;
    for (auto _ : state) {
        const size_t start = h.peerBytes();
        auto t0 = std::chrono::steady_clock::now();
        g_write = WriteState{};
        g_write.sdu.assign(sduSize, 0xA5);
        g_write.remaining = kTotalBytes;
        g_write.cid = h.cid;
        OI_StackLock();
        startWrite();
        OI_StackUnlock();
        if (!h.waitPeerBytes(start + kTotalBytes) || g_write.failed) state.SkipWithError("writes failed");
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bytes += kTotalBytes;
    }
    const double goodput = busy > 0 ? static_cast<double>(bytes) / busy : 0;
    state.counters["goodput_Bps"] = goodput;
    if (g_rawRate > 0) state.counters["ratio"] = goodput / g_rawRate;
}

BENCHMARK(BM_BasicSduGoodput)->Arg(100)->Arg(672)->Arg(2048)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (getenv("L2CAP_PEER_SERVE")) return runPeerStack();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_harness) {
        g_harness->TearDown();
        delete g_harness;
    }
    return 0;
}
