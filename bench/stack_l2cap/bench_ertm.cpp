// Enhanced retransmission: SDU goodput beside the virtual link's raw ACL rate.
//
// BM_VirtualLinkRawAcl: ACL packets of 208 bytes from one virtual controller's host to the
// other's over an established link, bare HCI hosts at both ends (the link's raw rate).
//
// BM_ErtmGoodput/<loss per mille>/<window>: two enhanced-retransmission engines (TxWindow 63 or
// 32 both ways, MPS 200) back to back over a wire that loses frames, one side sending 3000 SDUs of 1 to 900 bytes.
// Two host stacks cannot share one process, so the engines run in one channel table and the
// wire is a queue in which every frame, either way, takes its size at the raw rate measured
// above; the engines' timers run on that simulated time (their clock is injected). The
// counter "ratio" is the SDU goodput so reached divided by the raw rate.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/flow.h"
#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"
#include "testing/stack/ertm_loopback.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace {

namespace vc = zelko::testing::vcontroller;
using Bytes = std::vector<uint8_t>;

// ---- a bare HCI host on a socket --------------------------------------------------------

class RawHost {
  public:
    explicit RawHost(int fd) : fd_(fd) {}
    ~RawHost() { close(fd_); }
    void write(const Bytes& b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::write(fd_, b.data() + off, b.size() - off);
            if (n <= 0) return;
            off += size_t(n);
        }
    }
    void command(uint16_t opcode, const Bytes& params = {}) {
        Bytes b = {1, uint8_t(opcode), uint8_t(opcode >> 8), uint8_t(params.size())};
        b.insert(b.end(), params.begin(), params.end());
        write(b);
    }
    void acl(unsigned handle, const Bytes& data) {
        Bytes b = {2, uint8_t(handle), uint8_t(((handle >> 8) & 0x0F) | 0x20), uint8_t(data.size()),
                   uint8_t(data.size() >> 8)};
        b.insert(b.end(), data.begin(), data.end());
        write(b);
    }
    // The next packet (type byte first); empty after 3 s.
    Bytes next() {
        for (;;) {
            Bytes p;
            if (take(&p)) return p;
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, 3000) <= 0) return {};
            uint8_t buf[4096];
            ssize_t n = read(fd_, buf, sizeof(buf));
            if (n <= 0) return {};
            in_.insert(in_.end(), buf, buf + n);
        }
    }
    // The next event with this code; other packets are dropped.
    Bytes event(uint8_t code) {
        for (;;) {
            Bytes p = next();
            if (p.empty() || (p[0] == 4 && p[1] == code)) return p;
        }
    }

  private:
    bool take(Bytes* out) {
        if (in_.empty()) return false;
        size_t need;
        if (in_[0] == 4) {
            if (in_.size() < 3) return false;
            need = 3 + in_[2];
        } else if (in_[0] == 2) {
            if (in_.size() < 5) return false;
            need = 5 + (in_[3] | in_[4] << 8);
        } else {
            in_.erase(in_.begin());
            return false;
        }
        if (in_.size() < need) return false;
        out->assign(in_.begin(), in_.begin() + long(need));
        in_.erase(in_.begin(), in_.begin() + long(need));
        return true;
    }
    int fd_;
    Bytes in_;
};

constexpr int kBurstPackets = 200;
constexpr size_t kPayload = 208;
// The raw rate of the last BM_VirtualLinkRawAcl run, bytes per second.
double g_rawRate = 0;

// An ACL link from a's controller to b's, b accepting.
bool connectHosts(vc::Controller& ca, vc::Controller& cb, RawHost& a, RawHost& b, unsigned* handle) {
    for (RawHost* h : {&a, &b}) {
        h->command(0x0C03);
        h->event(0x0E);
    }
    b.command(0x0C1A, {0x03});  // page scan
    b.event(0x0E);
    const vc::Address addrA = ca.address(), addrB = cb.address();
    Bytes create(addrB.wire.begin(), addrB.wire.end());
    create.insert(create.end(), {0x18, 0xCC, 1, 0, 0, 0, 1});
    a.command(0x0405, create);
    if (b.event(0x04).empty()) return false;
    Bytes accept(addrA.wire.begin(), addrA.wire.end());
    accept.push_back(0x01);
    b.command(0x0409, accept);
    Bytes ccA = a.event(0x03);
    b.event(0x03);
    if (ccA.size() < 6 || ccA[3] != 0) return false;
    *handle = ccA[4] | ccA[5] << 8;
    return true;
}

bool completed(RawHost& a, int* outstanding) {
    Bytes e = a.event(0x13);
    if (e.size() < 4) return false;
    for (unsigned i = 0; i < e[3] && 7 + 4 * i < e.size(); ++i)
        *outstanding -= e[6 + 4 * i] | e[7 + 4 * i] << 8;
    return true;
}

// kBurstPackets packets from a to b, never more outstanding than the controller's buffers.
bool sendBurst(RawHost& a, RawHost& b, unsigned handle, unsigned buffers) {
    static const Bytes payload(kPayload, 0x5A);
    int outstanding = 0, received = 0;
    for (int sent = 0; sent < kBurstPackets; ++sent) {
        while (outstanding >= int(buffers)) {
            if (!completed(a, &outstanding)) return false;
        }
        a.acl(handle, payload);
        ++outstanding;
    }
    while (received < kBurstPackets) {
        Bytes p = b.next();
        if (p.empty()) return false;
        if (p[0] == 2) ++received;
    }
    while (outstanding > 0 && completed(a, &outstanding)) {
    }
    return true;
}

void BM_VirtualLinkRawAcl(benchmark::State& state) {
    vc::Air air{vc::Air::Options{0.01}};
    vc::Controller& ca = air.addController();
    vc::Controller& cb = air.addController();
    RawHost a(ca.openSocketPair()), b(cb.openSocketPair());
    unsigned handle = 0;
    if (!connectHosts(ca, cb, a, b, &handle)) {
        state.SkipWithError("no link");
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!sendBurst(a, b, handle, ca.config().aclCount)) {
            state.SkipWithError("data lost");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBurstPackets * int64_t(kPayload));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (state.iterations() > 0)
        g_rawRate = double(state.iterations()) * kBurstPackets * double(kPayload) / seconds;
}
BENCHMARK(BM_VirtualLinkRawAcl)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the engines back to back -----------------------------------------------------------

OI_UINT64 g_clockNs = 1000ull * 1000 * 1000 * 1000;
OI_UINT64 clockAbsolute(void*) {
    return g_clockNs;
}
void clockTimebase(void*, OI_UINT32* n, OI_UINT32* d) {
    *n = *d = 1;
}
int clockWait(void*, pthread_cond_t*, pthread_mutex_t*, OI_UINT32) {
    return ETIMEDOUT;
}
void quiet(void*, const OI_LOG_RECORD*) {}
void runDue() {
    while (OI_Dispatch_Run() > 0) {
    }
}

// The raw rate the wire is given: the virtual link's, from its benchmark, or measured here
// when that one did not run.
double rawRate() {
    double& rate = g_rawRate;
    if (rate == 0) {
        vc::Air air{vc::Air::Options{0.01}};
        vc::Controller& ca = air.addController();
        vc::Controller& cb = air.addController();
        RawHost a(ca.openSocketPair()), b(cb.openSocketPair());
        unsigned handle = 0;
        if (!connectHosts(ca, cb, a, b, &handle)) return 0;
        const auto start = std::chrono::steady_clock::now();
        constexpr int kRounds = 20;
        for (int i = 0; i < kRounds; ++i) {
            if (!sendBurst(a, b, handle, ca.config().aclCount)) return 0;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rate = kRounds * kBurstPackets * double(kPayload) / s;
    }
    return rate;
}

// Side a sends 3000 SDUs of 1 to 900 bytes to side b; both sides' frames share the wire, each
// taking its size at the raw rate, and the engines' timers run on that time.
void BM_ErtmGoodput(benchmark::State& state) {
    const double loss = double(state.range(0)) / 1000.0;
    const auto window = static_cast<OI_UINT8>(state.range(1));
    const double rate = rawRate();
    if (rate == 0) {
        state.SkipWithError("no virtual link");
        return;
    }
    static const OI_PORT_CLOCK clock = {clockAbsolute, clockTimebase, clockWait, nullptr};
    OI_Port_SetClock(&clock);
    OI_Log_SetObserver(quiet, nullptr);
    OI_MEMMGR_Init(nullptr);
    OI_ConfigTable_Init();
    OI_L2CAP_RegisterDefaultConfig();
    OI_Dispatch_Init(nullptr, [](OI_UINT32) {});
    OI_ChanMan_Init();

    std::vector<Bytes> sdus;
    int64_t sduBytes = 0;
    for (int i = 0; i < 3000; ++i) {
        Bytes sdu(1 + (i * 211) % 900, OI_BYTE(i));
        sduBytes += int64_t(sdu.size());
        sdus.push_back(std::move(sdu));
    }
    double simulated = 0, frames = 0, lost = 0, wire = 0, idle = 0;
    uint32_t seed = 1;
    for (auto _ : state) {
        const OI_UINT64 start = g_clockNs;
        l2caploop::Loopback loop(
            loss, seed++,
            [] {
                g_clockNs += 100ull * 1000 * 1000;
                runDue();
            },
            window, 200);
        loop.onWire = [rate](size_t bytes) {
            const OI_UINT64 before = g_clockNs / 100000000ull;
            g_clockNs += OI_UINT64(double(bytes) / rate * 1e9);
            if (g_clockNs / 100000000ull != before) runDue();
        };
        for (const Bytes& sdu : sdus) loop.write(0, sdu);
        if (!loop.run(100000)) {
            state.SkipWithError("not every SDU arrived");
            break;
        }
        simulated += double(g_clockNs - start) / 1e9;
        frames += double(loop.framesSent);
        lost += double(loop.framesLost);
        wire += double(loop.bytesOnWire);
        idle += double(loop.ticks);
    }
    const double n = double(state.iterations());
    state.counters["frames"] = frames / n;
    state.counters["lost"] = lost / n;
    state.counters["wire_bytes"] = wire / n;
    state.counters["link_s"] = simulated / n;
    // 100 ms ticks spent with nothing to send: waits for a time-out.
    state.counters["idle_ticks"] = idle / n;
    state.counters["raw_Bps"] = rate;
    state.counters["goodput_Bps"] = double(sduBytes) / (simulated / n);
    state.counters["ratio"] = double(sduBytes) / (simulated / n) / rate;
    OI_ChanMan_Terminate();
    OI_Dispatch_Terminate();
    OI_MEMMGR_Terminate();
    OI_Log_SetObserver(nullptr, nullptr);
    OI_Port_SetClock(nullptr);
}
BENCHMARK(BM_ErtmGoodput)
    ->ArgsProduct({{0, 10, 50}, {63, 32}})
    ->ArgNames({"loss", "window"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
