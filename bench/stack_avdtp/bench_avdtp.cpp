// AVDTP media between two host stacks (the peer in a second process) over the virtual air,
// beside L2CAP basic mode carrying the same bytes in the same run:
//
// BM_L2capBasicSdus: SBC-sized SDUs (608 bytes: a 12-byte RTP header, a payload header, five
// frames of 119 bytes) through OI_L2CAP_Write on a plain channel, one write at a time as the
// API allows; SDUs per second.
// BM_AvdtpMediaPackets: the same 608 bytes as media packets of a streaming stream through
// OI_AVDTP_SendMediaPacket; packets per second, their ratio to the L2CAP rate, the stack lock's
// hold time per packet, and the memory-zone allocations each packet costs on both paths (all
// of them L2CAP's, which copies every PDU it queues: AVDTP sends from the stream's embedded
// scatter buffer and allocates nothing per packet).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "stack/profiles/avdtp.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/avdtp_peer.h"
#include "testing/stack/bench_harness.h"

namespace {

using namespace l2captest;

constexpr OI_UINT16 kPsm = 0x1001;
constexpr OI_UINT16 kPayload = 595;      // five SBC frames of 119 bytes
constexpr size_t kPacketBytes = 12 + 1 + kPayload;
constexpr size_t kPackets = 3000;

class Harness : public BenchHarness {
  public:
    bool open() override {
        OI_StackLock();
        OI_AVDTP_RegisterDefaultConfig();
        OI_StackUnlock();
        peer("quiet");
        if (!openChannel(kPsm)) return false;
        if (peer("avdtp register 1 0 1024") != std::vector<std::string>{"status 0"}) return false;
        if (peer("avdtp endpoint 1 1") != std::vector<std::string>{"seid 1"}) return false;
        peer("avdtp quiet");
        OI_StackLock();
        OI_L2CAP_CONNECT_PARAMS media = paramsWith(1024, 0, 0);
        bool ok = OI_AVDTP_Register(&avdtptest::kRecording, 0, nullptr, &media) == OI_OK;
        OI_UINT8 seid = 0;
        ok = ok && OI_AVDTP_RegisterEndpoint(0, 0, avdtptest::kSbcCaps, 2, 1, &seid) == OI_OK;
        ok = ok && OI_AVDTP_Connect(&peerAddr) == OI_OK;
        OI_StackUnlock();
        if (!ok || !waitOurs("av.connectCfm 0")) return false;
        OI_StackLock();
        ok = OI_AVDTP_SetConfiguration(&peerAddr, 1, 1, avdtptest::kSbcConfig, 2, nullptr, &stream) == OI_OK;
        OI_StackUnlock();
        if (!ok || !waitOurs("av.setConfigCfm ")) return false;
        OI_StackLock();
        ok = OI_AVDTP_Open(stream, nullptr) == OI_OK;
        OI_StackUnlock();
        if (!ok || !waitOurs("av.openCfm ")) return false;
        OI_StackLock();
        ok = OI_AVDTP_Start(&stream, 1, nullptr) == OI_OK;
        OI_StackUnlock();
        return ok && waitOurs("av.startCfm ");
    }
    OI_AVDTP_STREAM_HANDLE stream = 0;
};

Harness& harness() {
    return benchHarness<Harness>();
}

// The fewest zone allocations `send` needs to succeed (each later one made to fail).
template <typename Send>
int allocationsOf(Send send) {
    for (int k = 0; k < 16; ++k) {
        OI_StackLock();
        OI_MEMMGR_FailAfter(k);
        const OI_STATUS s = send();
        OI_MEMMGR_FailAfter(-1);
        harness().runDispatcher();
        OI_StackUnlock();
        if (s == OI_OK) return k;
    }
    return -1;
}

std::vector<OI_BYTE> g_sdu(kPacketBytes, 0xA5);
size_t g_writes = 0;
bool g_failed = false;
double g_l2capRate = 0;
int g_l2capAllocations = -1;

void writeNext(OI_UINT16 cid, void*, OI_UINT16, OI_STATUS status);
void startWrite(OI_UINT16 cid) {
    if (g_writes == 0) return;
    if (OI_L2CAP_Write(writeNext, cid, nullptr, g_sdu.data(), static_cast<OI_UINT16>(g_sdu.size())) != OI_OK) {
        g_failed = true;
        return;
    }
    --g_writes;
}
void writeNext(OI_UINT16 cid, void*, OI_UINT16, OI_STATUS status) {
    if (status != OI_OK) g_failed = true;
    startWrite(cid);
}
void countedWrite(OI_UINT16, void*, OI_UINT16, OI_STATUS) {}

void BM_L2capBasicSdus(benchmark::State& state) {
    Harness& h = harness();
    double busy = 0;
    size_t sdus = 0;
    for (auto _ : state) {
        const size_t start = h.peerCount("count", 1);
        auto t0 = std::chrono::steady_clock::now();
        g_writes = kPackets;
        g_failed = false;
        OI_StackLock();
        startWrite(h.cid);
        OI_StackUnlock();
        if (!h.waitPeerCount("count", 1, start + kPackets * kPacketBytes) || g_failed) {
            state.SkipWithError("writes failed");
            break;
        }
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        sdus += kPackets;
    }
    g_l2capRate = busy > 0 ? static_cast<double>(sdus) / busy : 0;
    g_l2capAllocations = allocationsOf([&] {
        return OI_L2CAP_Write(countedWrite, h.cid, nullptr, g_sdu.data(), static_cast<OI_UINT16>(g_sdu.size()));
    });
    h.waitPeerCount("count", 1, h.peerCount("count", 1));
    state.counters["sdus_per_s"] = g_l2capRate;
    state.counters["allocations_per_sdu"] = g_l2capAllocations;
}
BENCHMARK(BM_L2capBasicSdus)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AvdtpMediaPackets(benchmark::State& state) {
    Harness& h = harness();
    avdtptest::MediaPacket packet;
    double busy = 0, held = 0;
    size_t packets = 0;
    OI_UINT16 sequence = 0;
    for (auto _ : state) {
        const size_t start = h.peerCount("avdtp count", 1);
        auto t0 = std::chrono::steady_clock::now();
        for (size_t sent = 0; sent < kPackets;) {
            ++sequence;
            packet.build(sequence, sequence * 640u, kPayload);
            for (;;) {
                OI_StackLock();
                auto l0 = std::chrono::steady_clock::now();
                const OI_STATUS s = OI_AVDTP_SendMediaPacket(h.stream, &packet.packet);
                held += std::chrono::duration<double>(std::chrono::steady_clock::now() - l0).count();
                if (s != OI_OK) h.runDispatcher();
                OI_StackUnlock();
                if (s == OI_OK) break;
                if (s != OI_STATUS_WRITE_IN_PROGRESS && s != OI_STATUS_INVALID_STATE) {
                    state.SkipWithError("send failed");
                    return;
                }
            }
            ++sent;
        }
        if (!h.waitPeerCount("avdtp count", 1, start + kPackets)) {
            state.SkipWithError("packets lost");
            break;
        }
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        packets += kPackets;
    }
    const double rate = busy > 0 ? static_cast<double>(packets) / busy : 0;
    state.counters["packets_per_s"] = rate;
    state.counters["lock_ns_per_packet"] = packets ? held * 1e9 / static_cast<double>(packets) : 0;
    if (g_l2capRate > 0) state.counters["ratio"] = rate / g_l2capRate;
    const int avdtpAllocations = allocationsOf([&] {
        ++sequence;
            packet.build(sequence, sequence * 640u, kPayload);
        return OI_AVDTP_SendMediaPacket(h.stream, &packet.packet);
    });
    state.counters["allocations_per_packet"] = avdtpAllocations;
}
BENCHMARK(BM_AvdtpMediaPackets)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return l2captest::benchMain(argc, argv);
}
