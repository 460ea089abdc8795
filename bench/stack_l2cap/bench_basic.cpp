// Basic mode between two host stacks (the peer in a second process) over the virtual air:
//
// BM_BasicRawAcl/<SDU bytes>: the floor: the virtual link's best raw rate (the fastest of its
// rounds) for the ACL packets a basic-mode channel sends for SDUs of that size (bare HCI hosts
// at both ends, as many packets outstanding as the controller has buffers, the receiver reading
// on its own thread).
//
// BM_BasicSduGoodput/<SDU bytes>/<queue>: a channel written through OI_L2CAP_Write, each next
// write from the previous one's completion (which comes at once while the channel's transmit
// queue has room). <queue> is the queue's maxPackets as the channel asked for it at set-up: 0
// is the default (4), 16 room for twice the controller's 8 ACL buffers. The counter "ratio" is
// the goodput divided by the floor of the same SDU size measured before it. Both ends of the
// time are the same as the raw rate's: from the first write until the peer has every byte.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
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

// H4 packets read from a transport in large reads; each is handed over as (type, the bytes after
// the type byte) straight from the read buffer.
class H4Reader {
  public:
    explicit H4Reader(int fd) : fd_(fd), buf_(64 * 1024) {}

    // Waits up to `timeoutMs` for bytes, reads what is there and calls `onPacket` for every
    // whole packet; false when nothing came or the transport ended.
    template <typename F>
    bool readSome(int timeoutMs, F&& onPacket) {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
        const ssize_t n = ::read(fd_, buf_.data() + have_, buf_.size() - have_);
        if (n <= 0) return false;
        have_ += static_cast<size_t>(n);
        size_t at = 0;
        for (;;) {
            const size_t left = have_ - at;
            if (left < 1) break;
            const uint8_t* p = buf_.data() + at;
            size_t header = p[0] == 2 ? 4 : p[0] == 3 ? 3 : 2;
            if (left < 1 + header) break;
            const size_t len = p[0] == 2 ? (p[3] | p[4] << 8) : p[header];
            if (left < 1 + header + len) break;
            onPacket(p[0], p + 1, header + len);
            at += 1 + header + len;
        }
        std::memmove(buf_.data(), buf_.data() + at, have_ - at);
        have_ -= at;
        return true;
    }

  private:
    int fd_;
    std::vector<uint8_t> buf_;
    size_t have_ = 0;
};

// The floor of each SDU size, in SDU bytes per second.
std::map<size_t, double> g_rawRate;

// Bare HCI hosts at both ends of a link between two virtual controllers, sending the very ACL
// packets a basic-mode channel sends for SDUs of the size given (the 4-byte basic header and
// the SDU, cut at the controller's buffer length), never more outstanding than the controller
// has buffers. The receiving host reads on a thread of its own, as the peer stack reads in its
// own process, in large reads. Nothing a host stack does can carry the same SDUs faster.
void BM_BasicRawAcl(benchmark::State& state) {
    namespace vc = zelko::testing::vcontroller;
    const size_t sduSize = static_cast<size_t>(state.range(0));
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

    // The H4 packets of one SDU of `n` bytes on the peer's channel 0x0040.
    auto sduPackets = [&](size_t n) {
        const vctest::Bytes pdu = vctest::le16(static_cast<unsigned>(n)) + vctest::le16(0x0040) + vctest::Bytes(n, 0xA5);
        std::vector<vctest::Bytes> packets;
        for (size_t off = 0; off < pdu.size(); off += config.aclLength) {
            const size_t chunk = std::min<size_t>(config.aclLength, pdu.size() - off);
            packets.push_back(vctest::TestHost::aclBytes(
                handle, off == 0 ? 0 : 1, vctest::Bytes(pdu.begin() + long(off), pdu.begin() + long(off + chunk))));
        }
        return packets;
    };
    const std::vector<vctest::Bytes> full = sduPackets(sduSize);
    const std::vector<vctest::Bytes> last = sduPackets(kTotalBytes % sduSize);
    const size_t sdus = kTotalBytes / sduSize;
    const size_t expected = kTotalBytes + 4 * (sdus + (kTotalBytes % sduSize ? 1 : 0));  // ACL payload bytes

    H4Reader completions(a.fd()), incoming(b.fd());
    double busy = 0, best = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        std::atomic<bool> failed{false};
        std::chrono::steady_clock::time_point lastByte;
        const auto t0 = std::chrono::steady_clock::now();
        std::thread receiver([&] {
            size_t received = 0;
            while (received < expected) {
                if (!incoming.readSome(30000, [&](uint8_t type, const uint8_t*, size_t n) {
                        if (type == 2) received += n - 4;
                    })) {
                    failed = true;
                    return;
                }
            }
            lastByte = std::chrono::steady_clock::now();
        });
        size_t outstanding = 0;
        // Number Of Completed Packets gives buffers back.
        auto returned = [&](uint8_t type, const uint8_t* p, size_t n) {
            if (type != 4 || p[0] != 0x13 || n < 3) return;
            for (size_t i = 0; i < p[2] && 3 + 4 * i + 4 <= n; ++i) outstanding -= p[5 + 4 * i] | p[6 + 4 * i] << 8;
        };
        auto send = [&](const vctest::Bytes& packet) {
            while (outstanding >= config.aclCount && !failed) {
                if (!completions.readSome(30000, returned)) failed = true;
            }
            for (size_t off = 0; off < packet.size() && !failed;) {
                const ssize_t w = ::write(a.fd(), packet.data() + off, packet.size() - off);
                if (w <= 0) failed = true;
                off += w > 0 ? size_t(w) : 0;
            }
            ++outstanding;
        };
        for (size_t i = 0; i < sdus && !failed; ++i)
            for (const vctest::Bytes& packet : full) send(packet);
        if (kTotalBytes % sduSize)
            for (const vctest::Bytes& packet : last) send(packet);
        receiver.join();
        if (failed) {
            state.SkipWithError("the link stopped carrying packets");
            return;
        }
        // The buffers still out come back before the next round.
        while (outstanding > 0 && completions.readSome(30000, returned)) {
        }
        const double took = std::chrono::duration<double>(lastByte - t0).count();
        busy += took;
        bytes += kTotalBytes;
        if (took > 0) best = std::max(best, static_cast<double>(kTotalBytes) / took);
    }
    // The best round, not the mean: on a shared machine a slow moment of the floor's own would
    // let a stack measured at a quieter one look faster than the link.
    g_rawRate[sduSize] = best;
    state.counters["raw_Bps"] = best;
    state.counters["raw_mean_Bps"] = busy > 0 ? static_cast<double>(bytes) / busy : 0;
}
BENCHMARK(BM_BasicRawAcl)->Arg(100)->Arg(672)->Arg(2048)->Unit(benchmark::kMillisecond)->Iterations(20);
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
    double busy = 0, best = 0;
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
        if (!h.waitPeerBytes(start + kTotalBytes, handedOver) || g_write.failed) {
            state.SkipWithError("writes failed");
            break;
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        busy += took;
        bytes += kTotalBytes;
        if (took > 0) best = std::max(best, static_cast<double>(kTotalBytes) / took);
    }
    const double goodput = busy > 0 ? static_cast<double>(bytes) / busy : 0;
    state.counters["goodput_Bps"] = goodput;
    if (g_rawRate[sduSize] > 0) {
        state.counters["ratio"] = goodput / g_rawRate[sduSize];
        // Best round against best round: what is left once the machine's slow moments are not.
        state.counters["best_ratio"] = best / g_rawRate[sduSize];
    }
}

BENCHMARK(BM_BasicSduGoodput)
    ->ArgsProduct({{100, 672, 2048}, {0, kDeepQueue}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    return l2captest::benchMain(argc, argv);
}
