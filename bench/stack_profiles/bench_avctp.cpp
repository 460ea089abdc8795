// AVCTP reassembly: the largest message AVRCP sends (515 octets: an AV/C frame of 512
// operands) arriving as a start packet, three continue packets and an end packet over a
// 128-octet MTU, put together by AVCTP's receive path and handed to the profile.
//
// BM_AvctpReassembly: the five packets through AVCTP_RecvDataInd, per message.
// BM_MemcpyFragments: the same five payloads copied into one buffer with memcpy, the floor of
// the above; run.sh prints the ratio.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "stack/l2cap/l2cap_init.h"
#include "stack/profiles/avctp.h"
#include "stack/runtime/config.h"
#include "stack/runtime/osport.h"

namespace {

constexpr OI_UINT16 kMtu = 128;
volatile OI_UINT32 delivered;

void recv(const BD_ADDR*, OI_UINT8, OI_UINT8, OI_UINT8, const OI_BYTE* data, OI_UINT16 length) {
    delivered = delivered + length + data[length - 1];
}

const OI_AVCTP_CALLBACKS kCallbacks = {nullptr, nullptr, nullptr, recv,   nullptr,
                                       nullptr, nullptr, recv,    nullptr};

// The packets of one message: header octets and payloads.
struct Message {
    std::vector<std::vector<OI_BYTE>> packets;
    std::vector<std::pair<const OI_BYTE*, size_t>> payloads;
    size_t total = 0;
    Message() {
        std::vector<OI_BYTE> body(OI_AVCTP_MAX_MESSAGE);
        for (size_t i = 0; i < body.size(); ++i) body[i] = OI_BYTE(i * 31 + 7);
        size_t at = 0;
        const size_t first = kMtu - 4, later = kMtu - 1;
        size_t count = 1 + (body.size() - first + later - 1) / later;
        for (size_t k = 0; k < count; ++k) {
            std::vector<OI_BYTE> p;
            size_t n;
            if (k == 0) {
                p = {0x14, OI_BYTE(count), 0x11, 0x0E};
                n = first;
            } else {
                p = {OI_BYTE(k + 1 == count ? 0x1C : 0x18)};
                n = later;
            }
            if (n > body.size() - at) n = body.size() - at;
            p.insert(p.end(), body.begin() + long(at), body.begin() + long(at + n));
            at += n;
            packets.push_back(p);
        }
        for (const auto& p : packets) {
            const size_t head = p[0] == 0x14 ? 4 : 1;
            payloads.push_back({p.data() + head, p.size() - head});
            total += p.size() - head;
        }
    }
};

struct Setup {
    BD_ADDR addr{{1, 2, 3, 4, 5, 6}};
    bool ok = false;
    Setup() {
        OI_MEMMGR_Init(nullptr);
        OI_L2CAP_RegisterDefaultConfig();
        OI_ConfigTable_Init();
        ok = OI_AVCTP_RegisterProfile(0x110E, &kCallbacks) == OI_OK &&
             AVCTP_AddTestConnection(&addr, 0x40, 0, kMtu, kMtu) == OI_OK;
    }
};

void BM_AvctpReassembly(benchmark::State& state) {
    static Setup setup;
    static Message m;
    if (!setup.ok) return state.SkipWithError("no AVCTP connection");
    for (auto _ : state) {
        for (const auto& p : m.packets) AVCTP_RecvDataInd(0x40, p.data(), OI_UINT16(p.size()));
    }
    state.counters["bytes"] = double(m.total);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.total));
}
BENCHMARK(BM_AvctpReassembly);

void BM_MemcpyFragments(benchmark::State& state) {
    static Message m;
    std::vector<OI_BYTE> out(m.total);
    for (auto _ : state) {
        size_t at = 0;
        for (const auto& [data, n] : m.payloads) {
            memcpy(out.data() + at, data, n);
            at += n;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = double(m.total);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.total));
}
BENCHMARK(BM_MemcpyFragments);

}  // namespace

BENCHMARK_MAIN();
