#pragma once

// Timed rounds of pipe writes for the companion-link benchmarks: kTotalBytes through
// CL_SendData or bare OI_L2CAP_WriteMBUF on one pipe, each next write going out from the
// previous one's completion (at once while the channel's queue took a copy); a round runs from
// the first write until the peer counted every byte.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/Server_links_companion/harness.h"
#include "stack/runtime/stackwrapper.h"

namespace clbench {

constexpr size_t kTotalBytes = 2 * 1024 * 1024;

enum class Path { Mbuf, SendData };

struct WriteState {
    Path path = Path::Mbuf;
    OI_HCI_CONNECTION* link = nullptr;
    OI_UINT16 pipe = 0;
    std::vector<OI_BYTE> sdu;
    size_t remaining = 0;
    bool waiting = false;  // a write's completion is still to come
    bool failed = false;
};
inline WriteState g_write;

inline void writeDone(OI_UINT16, void*, OI_UINT16, OI_STATUS status);

inline OI_STATUS writeOne(OI_UINT16 n) {
    if (g_write.path == Path::SendData)
        return CL_SendData(writeDone, g_write.link, g_write.pipe, g_write.sdu.data(), n, FALSE);
    OI_MBUF_STORAGE storage;
    OI_STATUS s = OI_MBUF_Init(&storage.mbuf, 1);
    if (s == OI_OK) s = OI_MBUF_Append(&storage.mbuf, g_write.sdu.data(), n, MBUF_KEEP);
    if (s == OI_OK) s = OI_L2CAP_WriteMBUF(writeDone, g_write.pipe, g_write.link, &storage.mbuf, TRUE);
    OI_MBUF_Clear(&storage.mbuf);
    return s;
}

// Writes until the queue holds one back (its completion writes on) or everything is written.
inline void writeOn() {
    while (g_write.remaining > 0 && !g_write.waiting && !g_write.failed) {
        const OI_UINT16 n = static_cast<OI_UINT16>(std::min(g_write.sdu.size(), g_write.remaining));
        const OI_STATUS s = writeOne(n);
        if (s == OI_OK) {
            g_write.waiting = true;
        } else if (s != OI_STATUS_SEND_COMPLETE) {
            g_write.failed = true;
            return;
        }
        g_write.remaining -= n;
    }
}

inline void writeDone(OI_UINT16, void*, OI_UINT16, OI_STATUS status) {
    if (status != OI_OK) g_write.failed = true;
    g_write.waiting = false;
    writeOn();
}

inline bool handedOver() {
    return g_write.failed || (g_write.remaining == 0 && !g_write.waiting);
}

// One round: kTotalBytes through `path`, from the first write until the peer counted them all;
// its seconds, or a negative number when a write failed or the bytes did not arrive.
inline double round(Harness& h, Path path, OI_UINT16 pipe, size_t sduSize) {
    const size_t start = h.peerCount("benchcount");
    const auto t0 = std::chrono::steady_clock::now();
    OI_StackLock();
    g_write = WriteState{};
    g_write.path = path;
    g_write.link = h.link;
    g_write.pipe = pipe;
    g_write.sdu.assign(sduSize, 0xA5);
    g_write.remaining = kTotalBytes;
    writeOn();
    OI_StackUnlock();
    if (!h.waitPeerCount("benchcount", 1, start + kTotalBytes, handedOver) || g_write.failed) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The pipe's goodput through CL_SendData beside the basic-mode pipe's through bare
// OI_L2CAP_WriteMBUF on the same link (LE, or classic once upgraded), in alternating rounds. "ratio" is the pipe's goodput
// divided by basic mode's.
inline void pipeBesideBasic(benchmark::State& state, Harness& h) {
    const size_t sduSize = static_cast<size_t>(state.range(0));
    if (round(h, Path::Mbuf, h.basicPipe, sduSize) < 0 || round(h, Path::SendData, h.pipe, sduSize) < 0) {
        state.SkipWithError("writes failed");
        return;
    }
    double basic = 0, pipe = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const double b = round(h, Path::Mbuf, h.basicPipe, sduSize), p = round(h, Path::SendData, h.pipe, sduSize);
        if (b < 0 || p < 0) {
            state.SkipWithError("writes failed");
            return;
        }
        basic += b;
        pipe += p;
        bytes += kTotalBytes;
    }
    state.counters["basic_Bps"] = static_cast<double>(bytes) / basic;
    state.counters["goodput_Bps"] = static_cast<double>(bytes) / pipe;
    state.counters["ratio"] = basic / pipe;
}
}  // namespace clbench
