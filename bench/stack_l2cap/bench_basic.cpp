// Basic mode between two host stacks (the peer in a second process) over the virtual air:
//
// BM_BasicRawAcl: the virtual link's raw ACL rate: bare HCI hosts at both ends, full controller
// buffers, as fast as the controller's buffers come back.
//
// BM_BasicSduGoodput/<SDU bytes>/<queue>: a channel written through OI_L2CAP_Write, each next
// write from the previous one's completion (which comes at once while the channel's transmit
// queue has room). <queue> is the queue's maxPackets as the channel asked for it at set-up: 0
// is the default (4), 16 room for twice the controller's 8 ACL buffers. The counter "ratio" is
// the goodput divided by the raw rate measured before it. Both ends of the time are the same
// as the raw rate's: from the first write until the peer has every byte.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "stack/l2cap/chanman.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/TestHost.h"
#include "testing/stack/bench_harness.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace {

using namespace l2captest;
using vctest::operator+;

constexpr OI_UINT16 kPsm = 0x1001;
constexpr size_t kTotalBytes = 2 * 1024 * 1024;
constexpr OI_UINT8 kDeepQueue = 16;

class Harness : public BenchHarness {
  public:
    bool open() override {
        peer("quiet");
        if (!openChannel(kPsm, kDeepQueue)) return false;
        deepCid = cid;
        return openChannel(kPsm);
    }
    OI_UINT16 deepCid = 0;  // the channel with the deeper queue; `cid` has the default one
};

Harness& harness() {
    return benchHarness<Harness>();
}

double g_rawRate = 0;

// Bare HCI hosts at both ends of a link between two virtual controllers, full controller
// buffers, never more outstanding than the controller has: what the link itself carries.
void BM_BasicRawAcl(benchmark::State& state) {
    namespace vc = zelko::testing::vcontroller;
    BareHosts hosts(false);
    vctest::TestHost &a = hosts.a, &b = hosts.b;
    b.command(0x0C1A, {0x02});  // page scan
    const vc::Address addrB = hosts.cb.address();
    a.statusCommand(0x0405, vctest::Bytes(addrB.wire.begin(), addrB.wire.end()) + vctest::le16(0xCC18) +
                                vctest::Bytes{1, 0} + vctest::le16(0) + vctest::Bytes{1});
    auto request = b.event(0x04);
    if (!request) {
        state.SkipWithError("no connection request");
        return;
    }
    b.statusCommand(0x0409, vctest::slice(request->params(), 0, 6) + vctest::Bytes{1});
    auto complete = a.event(0x03);
    b.event(0x03);
    if (!complete || complete->params()[0] != 0) {
        state.SkipWithError("no link");
        return;
    }
    const unsigned handle = vctest::get16(complete->params(), 1) & 0x0FFF;
    const vc::ControllerConfig config = hosts.ca.config();
    const vctest::Bytes payload(config.aclLength, 0x5A);
    const size_t packets = kTotalBytes / config.aclLength;
    double busy = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        size_t outstanding = 0, received = 0;
        for (size_t sent = 0; sent < packets; ++sent) {
            while (outstanding >= config.aclCount) {
                auto done = a.event(0x13);  // Number Of Completed Packets
                if (!done) {
                    state.SkipWithError("no buffers came back");
                    return;
                }
                const vctest::Bytes p = done->params();
                for (size_t i = 0; i < p[0] && 3 + 4 * i + 1 < p.size(); ++i) outstanding -= vctest::get16(p, 3 + 4 * i);
            }
            a.sendAcl(handle, 2, payload);
            ++outstanding;
            while (b.wait([](const vctest::HciPacket& pk) { return pk.type == 2; }, std::chrono::milliseconds(0)))
                ++received;
        }
        while (received < packets && b.acl()) ++received;
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bytes += packets * config.aclLength;
    }
    g_rawRate = busy > 0 ? static_cast<double>(bytes) / busy : 0;
    state.counters["raw_Bps"] = g_rawRate;
}
BENCHMARK(BM_BasicRawAcl)->Unit(benchmark::kMillisecond)->Iterations(10);
struct WriteState {
    std::vector<OI_BYTE> sdu;
    size_t remaining = 0;
    size_t written = 0;
    size_t writes = 0, completions = 0;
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
    ++g_write.writes;
}

void writeNext(OI_UINT16, void*, OI_UINT16, OI_STATUS status) {
    if (status != OI_OK) g_write.failed = true;
    ++g_write.completions;
    startWrite();
}

// Every SDU written and its write completed: what is left to wait for is in flight.
bool handedOver() {
    return g_write.failed || (g_write.remaining == 0 && g_write.completions == g_write.writes);
}

void BM_BasicSduGoodput(benchmark::State& state) {
    Harness& h = harness();
    const size_t sduSize = static_cast<size_t>(state.range(0));
    const OI_UINT16 cid = state.range(1) ? h.deepCid : h.cid;
    size_t bytes = 0;
    double busy = 0;
    for (auto _ : state) {
        const size_t start = h.peerBytes();
        auto t0 = std::chrono::steady_clock::now();
        g_write = WriteState{};
        g_write.sdu.assign(sduSize, 0xA5);
        g_write.remaining = kTotalBytes;
        g_write.cid = cid;
        OI_StackLock();
        startWrite();
        OI_StackUnlock();
        if (!h.waitPeerBytes(start + kTotalBytes, handedOver) || g_write.failed) state.SkipWithError("writes failed");
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bytes += kTotalBytes;
    }
    const double goodput = busy > 0 ? static_cast<double>(bytes) / busy : 0;
    state.counters["goodput_Bps"] = goodput;
    if (g_rawRate > 0) state.counters["ratio"] = goodput / g_rawRate;
}

BENCHMARK(BM_BasicSduGoodput)
    ->ArgsProduct({{100, 672, 2048}, {0, kDeepQueue}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    return l2captest::benchMain(argc, argv);
}
