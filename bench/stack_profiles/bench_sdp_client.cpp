// The SDP client's carry-over: a ServiceSearchAttribute answer over 32 records (about 4,000
// attribute bytes) arriving in 256-byte responses, each cut wherever the 246 attribute bytes end
// (inside texts and record lists), parsed by the client's receive path into the sequences it
// hands up, every continuation asked for from the callback.
//
// BM_SdpClientCarryOver: every response of one answer through OI_SDPClient_ReceivedResponse.
// BM_MemcpyAttributeBytes: the same attribute bytes of every response copied into one buffer,
// the floor of the above; run.sh prints the ratio.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stack/l2cap/l2cap_init.h"
#include "stack/profiles/sdp_client_internal.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

namespace {

using Bytes = std::vector<OI_BYTE>;
// The same value cuts the answer in Answer and fills the client's configuration in Setup. A full
// response is 5 + 2 + 246 + 3 = 256 bytes, the size passed to SDPClient_AddTestClient().
constexpr OI_UINT16 kLimit = 246;  // a 256-byte PDU: header 5, count 2, state 3
// Volatile, so the compiler has to keep the callback's stores. It keeps growing across iterations,
// unlike `records`.
volatile OI_UINT32 delivered;

void put16(Bytes& b, unsigned v) {
    b.push_back(OI_BYTE(v >> 8));
    b.push_back(OI_BYTE(v));
}
// The value must already be an encoded data element, since it is appended as it stands; 0x09
// introduces the 16-bit attribute id.
void pair(Bytes& b, unsigned id, const Bytes& value) {
    b.push_back(0x09);
    put16(b, id);
    b.insert(b.end(), value.begin(), value.end());
}
// Up to 255 content bytes take a one-byte length after 0x35, anything longer a big-endian two-byte
// length after 0x36. The content must stay below 65536 bytes, or the length loses its high bits.
Bytes seq(const Bytes& content) {
    Bytes b = content.size() > 255 ? Bytes{0x36, OI_BYTE(content.size() >> 8), OI_BYTE(content.size())}
                                   : Bytes{0x35, OI_BYTE(content.size())};
    b.insert(b.end(), content.begin(), content.end());
    return b;
}

// One record's attribute list: handle, classes, protocols, browse group, profiles, name.
Bytes record(unsigned n) {
    Bytes b;
    pair(b, 0x0000, {0x0a, 0x00, 0x01, OI_BYTE(n >> 8), OI_BYTE(n)});
    pair(b, 0x0001, seq({0x19, 0x11, 0x01}));
    // The last byte cycles through 1 to 30: record 29 gets 30 and record 30 starts again at 1.
    pair(b, 0x0004, seq(Bytes{0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, OI_BYTE(n % 30 + 1)}));
    pair(b, 0x0005, seq({0x19, 0x10, 0x02}));
    pair(b, 0x0009, seq(Bytes{0x35, 0x06, 0x19, 0x11, 0x01, 0x09, 0x01, 0x02}));
    const std::string name = "Serial port service number " + std::to_string(n) + " of the bench";
    // A one-byte length is enough: the name is 41 characters for n below 10 and 42 up to 31.
    Bytes text = {0x25, OI_BYTE(name.size())};
    text.insert(text.end(), name.begin(), name.end());
    pair(b, 0x0100, text);
    return seq(b);
}

// The pointers in attributeBytes lead into the buffers owned by pdus, so a copied Answer would
// still point into the original. Both benchmarks keep theirs static.
struct Answer {
    std::vector<Bytes> pdus;
    std::vector<std::pair<const OI_BYTE*, size_t>> attributeBytes;
    size_t total = 0;
    Answer() {
        Bytes all;
        for (unsigned n = 0; n < 32; ++n) {
            Bytes r = record(n);
            all.insert(all.end(), r.begin(), r.end());
        }
        // Records 0 to 9 take 102 bytes each and the other 22 take 103, so the list is 3286 bytes
        // and 3289 with this outer header. That makes 13 full pieces and a last one of 91 bytes.
        all = seq(all);
        total = all.size();
        for (size_t at = 0, k = 0; at < all.size(); at += kLimit, ++k) {
            const size_t n = std::min<size_t>(kLimit, all.size() - at);
            const bool last = at + n == all.size();
            Bytes p = {0x07, 0, 0};
            // The length covers the count, the attribute bytes and the continuation state: 2 + 246
            // + 3 = 251 for a full piece, 2 + 91 + 1 = 94 for the last.
            put16(p, unsigned(2 + n + (last ? 1 : 3)));
            put16(p, unsigned(n));
            p.insert(p.end(), all.begin() + long(at), all.begin() + long(at + n));
            if (last) {
                p.push_back(0);
            } else {
                // Two bytes of state follow, holding the number of the next piece, so the first
                // response carries 1. The last response has a lone zero instead, which ends the
                // answer.
                p.push_back(2);
                put16(p, unsigned(k + 1));
            }
            pdus.push_back(p);
        }
        for (const Bytes& p : pdus) attributeBytes.push_back({p.data() + 7, size_t(p[5] << 8 | p[6])});
    }
};

// Accepts each request and drops it. The confirmation callback is not called here; the benchmark
// loop calls SDPClient_WriteDone() itself.
OI_STATUS writer(OI_L2CAP_WRITE_CFM, OI_UINT16, const BD_ADDR*, const OI_BYTE*, OI_UINT16) {
    return OI_OK;
}

int records;
bool answerFailed;
// Adds up the elements of each sequence handed up, which must come to 32 per answer. On a failure
// status it neither reads the attributes nor asks for more.
void onAttributes(const OI_DATAELEM* attributes, OI_BOOL more, OI_STATUS status) {
    if (status != OI_OK) {
        answerFailed = true;
        return;
    }
    records += attributes->size;
    delivered = delivered + attributes->size;
    if (more) OI_SDPClient_ContinueRequest();
}

// The pattern and range only make up a valid request: the responses are prebuilt and do not depend
// on them.
const OI_DATAELEM kUuid[1] = {OI_ELEMENT_UUID16(0x1101)};
const OI_DATAELEM kPattern = OI_ELEMENT_SEQ(kUuid, 1);
// A 32-bit range holds the first id in its upper half and the last in its lower, so this one spans
// 0x0000 to 0xFFFF.
const OI_DATAELEM kRange[1] = {OI_ELEMENT_UINT32(0x0000FFFF)};
const OI_DATAELEM kAll = OI_ELEMENT_SEQ(kRange, 1);

struct Setup {
    bool ok = false;
    Setup() {
        // Static, so the address given to the configuration table stays valid after the
        // constructor returns.
        static const OI_CONFIG_SDP_CLIENT config = {kLimit, 256};
        OI_MEMMGR_Init(nullptr);
        OI_L2CAP_RegisterDefaultConfig();
        OI_SDPClient_RegisterDefaultConfig();
        OI_ConfigTable_Init();
        OI_ConfigTable_SetConfig(&config, OI_MODULE_SDP_CLI);
        OI_Dispatch_Init(nullptr, nullptr);
        SDPClient_SetWriter(writer);
        // The id 0x40 must match the one given to OI_SDPClient_ReceivedResponse() in the loop.
        ok = SDPClient_AddTestClient(0x40, 256, 256) == OI_OK;
    }
};

void BM_SdpClientCarryOver(benchmark::State& state) {
    // The library may call this function several times while it settles the iteration count;
    // static objects keep the stack from being set up again.
    static Setup setup;
    static Answer answer;
    // A private copy, because the loop writes transaction ids into the responses.
    std::vector<Bytes> pdus = answer.pdus;
    if (!setup.ok) return state.SkipWithError("no test client");
    for (auto _ : state) {
        records = 0;
        answerFailed = false;
        if (OI_SDPClient_ServiceSearchAttributeRequest(onAttributes, &kPattern, &kAll) != OI_OK) {
            state.SkipWithError("the request was refused");
            break;
        }
        for (Bytes& p : pdus) {
            // Read afresh for every response, since the callback may have sent a continuation
            // request during the previous one. The id goes into bytes 1 and 2, high byte first.
            const OI_UINT16 tid = SDPClient_LastTransactionId();
            p[1] = OI_BYTE(tid >> 8);
            p[2] = OI_BYTE(tid);
            SDPClient_WriteDone();
            OI_SDPClient_ReceivedResponse(0x40, p.data(), OI_UINT16(p.size()));
        }
        // Guards the timing: an iteration that lost records or ended in an error must not count as
        // a measured answer.
        if (answerFailed || records != 32) {
            state.SkipWithError("the answer did not carry the 32 records");
            break;
        }
    }
    state.counters["bytes"] = double(answer.total);
    state.counters["pdus"] = double(answer.pdus.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(answer.total));
}
BENCHMARK(BM_SdpClientCarryOver);

void BM_MemcpyAttributeBytes(benchmark::State& state) {
    static Answer answer;
    // The pieces add up to exactly `total`, so the copies fill this buffer without passing its
    // end.
    Bytes out(answer.total);
    for (auto _ : state) {
        size_t at = 0;
        for (const auto& [data, n] : answer.attributeBytes) {
            memcpy(out.data() + at, data, n);
            at += n;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = double(answer.total);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(answer.total));
}
BENCHMARK(BM_MemcpyAttributeBytes);

}  // namespace

BENCHMARK_MAIN();
