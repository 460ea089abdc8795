// Costs of the host stack's runtime beside their natural floors: the stack lock beside a
// bare mutex, MBUF reads and copies beside memcpy, the print engine beside snprintf, and the
// dispatcher with a full table beside an empty one.
// g++ 12 at -O2 warns falsely about the vector inserts that build the flat packet.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "stack/runtime/support.h"

namespace {

struct Runtime {
    Runtime() {
        OI_MEMMGR_Init(nullptr);
        OI_ConfigTable_Init();
        OI_StackWrapper_SetRunning(TRUE);
        OI_StackWrapperToken_Init();
        OI_Dispatch_Init(nullptr, nullptr);
    }
};
Runtime& runtime() {
    static Runtime r;
    return r;
}

void BM_StackLockUnlock(benchmark::State& state) {
    runtime();
    for (auto _ : state) {
        OI_StackLock();
        OI_StackUnlock();
    }
}
BENCHMARK(BM_StackLockUnlock);

void BM_PthreadMutexLockUnlock(benchmark::State& state) {
    static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&m);
    }
}
BENCHMARK(BM_PthreadMutexLockUnlock);

void noop(OI_DISPATCH_ARG*) {}

// Register and cancel the last free entry: the scan walks the whole table.
void BM_DispatchRegisterCancel(benchmark::State& state) {
    runtime();
    const int occupied = static_cast<int>(state.range(0));
    std::vector<OI_CALLBACK_HANDLE> held(occupied);
    for (int i = 0; i < occupied; ++i) OI_Dispatch_RegisterTimedFunc(noop, nullptr, 1000, &held[i]);
    for (auto _ : state) {
        OI_CALLBACK_HANDLE h;
        OI_Dispatch_RegisterTimedFunc(noop, nullptr, 500, &h);
        OI_Dispatch_CancelFunc(h);
    }
    for (OI_CALLBACK_HANDLE h : held) OI_Dispatch_CancelFunc(h);
}
BENCHMARK(BM_DispatchRegisterCancel)->Arg(0)->Arg(95);

// Fill the table with due work and run it.
void BM_DispatchRunFullTable(benchmark::State& state) {
    runtime();
    for (auto _ : state) {
        for (int i = 0; i < 96; ++i) OI_Dispatch_RegisterFunc(noop, nullptr, nullptr);
        benchmark::DoNotOptimize(OI_Dispatch_Run());
    }
    state.SetItemsProcessed(state.iterations() * 96);
}
BENCHMARK(BM_DispatchRunFullTable);

// A 4-byte header, a 1000-byte payload and a 2-byte trailer, cut into 27-byte fragments.
struct Packet {
    OI_BYTE header[4] = {1, 2, 3, 4};
    std::vector<OI_BYTE> payload = std::vector<OI_BYTE>(1000, 0x5A);
    OI_BYTE trailer[2] = {9, 9};
    // The packet as a layer builds it: small pieces copied into cells, the payload referenced.
    void build(OI_MBUF_STORAGE* s) {
        OI_MBUF_Init(&s->mbuf, 3);
        OI_MBUF_Append(&s->mbuf, header, 4, MBUF_COPY);
        OI_MBUF_Append(&s->mbuf, payload.data(), 1000, MBUF_KEEP);
        OI_MBUF_Append(&s->mbuf, trailer, 2, MBUF_COPY);
    }
};

void BM_MbufPullFragments(benchmark::State& state) {
    runtime();
    Packet p;
    OI_MBUF_STORAGE s;
    p.build(&s);
    OI_BYTE out[27];
    for (auto _ : state) {
        OI_UINT16 n = OI_MBUF_SetWindow(&s.mbuf, sizeof out);
        while (n) {
            OI_MBUF_PullBytes(out, &s.mbuf, n);
            benchmark::DoNotOptimize(out);
            n = OI_MBUF_Advance(&s.mbuf, sizeof out);
        }
    }
    state.SetBytesProcessed(state.iterations() * 1006);
}
BENCHMARK(BM_MbufPullFragments);

void BM_MemcpyFragments(benchmark::State& state) {
    Packet p;
    std::vector<OI_BYTE> flat(p.header, p.header + 4);
    flat.insert(flat.end(), p.payload.begin(), p.payload.end());
    flat.insert(flat.end(), p.trailer, p.trailer + 2);
    OI_BYTE out[27];
    for (auto _ : state) {
        for (size_t off = 0; off < flat.size(); off += sizeof out) {
            size_t n = std::min(sizeof out, flat.size() - off);
            memcpy(out, flat.data() + off, n);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(state.iterations() * 1006);
}
BENCHMARK(BM_MemcpyFragments);

void BM_MbufCopy(benchmark::State& state) {
    runtime();
    Packet p;
    OI_MBUF_STORAGE s;
    p.build(&s);
    for (auto _ : state) {
        OI_MBUF* copy = nullptr;
        OI_MBUF_Copy(&s.mbuf, 1, &copy);
        benchmark::DoNotOptimize(copy);
        OI_MBUF_Free(copy);
    }
    state.SetBytesProcessed(state.iterations() * 1006);
}
BENCHMARK(BM_MbufCopy);

void BM_MallocMemcpy(benchmark::State& state) {
    Packet p;
    for (auto _ : state) {
        OI_BYTE* copy = static_cast<OI_BYTE*>(malloc(1006));
        memcpy(copy, p.header, 4);
        memcpy(copy + 4, p.payload.data(), 1000);
        memcpy(copy + 1004, p.trailer, 2);
        benchmark::DoNotOptimize(copy);
        free(copy);
    }
    state.SetBytesProcessed(state.iterations() * 1006);
}
BENCHMARK(BM_MallocMemcpy);

// A typical stack log message with the conversions both engines have.
void BM_PrintEngine(benchmark::State& state) {
    runtime();
    char buf[OI_DEBUG_BUFFER_SIZE];
    for (auto _ : state) {
        OI_STRBUF b;
        OI_StrBuf_InitFixed(&b, buf, sizeof buf);
        OI_StrBuf_Printf(&b, "HCI cmd %s opcode 0x%4x handle %d len %u state %s", "Write_Scan_Enable", 0x0C1A, 11,
                         27u, "pending");
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_PrintEngine);

void BM_Snprintf(benchmark::State& state) {
    char buf[OI_DEBUG_BUFFER_SIZE];
    for (auto _ : state) {
        snprintf(buf, sizeof buf, "HCI cmd %s opcode 0x%04X handle %d len %u state %s", "Write_Scan_Enable", 0x0C1A, 11,
                 27u, "pending");
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_Snprintf);

// The whole formatting step of the logging idiom, with a status and an address.
void BM_DebugFormatMessage(benchmark::State& state) {
    runtime();
    BD_ADDR addr = {{1, 2, 3, 4, 5, 6}};
    for (auto _ : state) {
        OI_Debug_FormatMessage("Connect to %: failed: %! handle %d", &addr, OI_HCIERR_PAGE_TIMEOUT, 11);
        benchmark::DoNotOptimize(OI_Debug_GetBuffer());
    }
}
BENCHMARK(BM_DebugFormatMessage);

}  // namespace

BENCHMARK_MAIN();
