// RFCOMM between two host stacks (the peer in a second process) over the virtual air, beside
// L2CAP basic mode on the same link, and the frame check sequences beside a slicing-by-8 CRC:
//
// BM_RfcommGoodput: one RFCOMM link with credit-based flow control, asked for frame size 1018,
// written through OI_RFCOMM_Write with writes of 8 frames, each next one from the previous
// one's confirmation; the peer's RFCOMM counts what it receives. Counters: goodput, the frame
// size the session settled on, and "ratio" = goodput / the basic-mode goodput below.
// BM_L2capBasicGoodput: a basic-mode channel on the same link written with SDUs of that frame
// size through OI_L2CAP_Write, one at a time.
// BM_Crc8Fcs, BM_Crc16Fcs, BM_SlicingBy8Crc32: bytes per second over the same 32 KiB.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "stack/l2cap/l2cap_fcs.h"
#include "stack/profiles/rfcomm.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/bench_harness.h"

namespace {

using namespace l2captest;

constexpr OI_UINT16 kPsm = 0x1003;
constexpr OI_UINT8 kChannel = 1;
constexpr OI_UINT16 kFrameSize = 1018;
constexpr size_t kTotalBytes = 2 * 1024 * 1024;

// ---- The peer: an RFCOMM server that counts what it receives ----
void peerDisconnect(OI_RFCOMM_LINK_HANDLE, OI_STATUS) {}
void peerData(OI_RFCOMM_LINK_HANDLE, const OI_BYTE*, OI_UINT16 length) {
    // Adds to a running count that this callback does not reset, so the sender has to measure each
    // transfer against a baseline.
    recorder.bytesReceived += length;
}
const OI_RFCOMM_SERVER_CALLBACKS kPeerCallbacks = {peerDisconnect, peerData, nullptr, nullptr, nullptr};
void peerAccepted(OI_RFCOMM_LINK_HANDLE, OI_UINT16, OI_STATUS) {}
void peerConnectInd(const BD_ADDR*, OI_UINT8, OI_UINT16, OI_RFCOMM_LINK_HANDLE h) {
    OI_RFCOMM_Accept(peerAccepted, h, TRUE);
}
bool peerServe(const std::string& verb, std::istream&, const BD_ADDR&, std::vector<std::string>& out) {
    // Returning false leaves verbs other than this one unhandled; the status line below is matched
    // word for word by Harness::open, which goes on with "status 0" and nothing else.
    if (verb != "rfcomm-listen") return false;
    OI_UINT8 channel = kChannel;
    OI_STATUS s = OI_RFCOMM_RegisterServer(peerConnectInd, &kPeerCallbacks, kFrameSize, 0, &channel,
                                           &OI_RFCOMM_ConnectPolicy);
    out.push_back("status " + std::to_string(s));
    return true;
}
const PeerVerbs kPeerVerbs = {OI_RFCOMM_RegisterDefaultConfig, peerServe};
// Registration happens as a side effect of initialising this constant, before main calls
// benchMain.
const bool kRegistered = addPeerVerbs(&kPeerVerbs);

// ---- Our side ----
struct Link {
    OI_RFCOMM_LINK_HANDLE handle = 0;
    OI_UINT16 frameSize = 0;
    // 1 marks a connection still pending: open() waits until ourConnected overwrites it, then
    // tests for OI_OK. Both a timeout and a refused connection therefore end in failure.
    OI_STATUS status = 1;
} g_link;

void ourDisconnect(OI_RFCOMM_LINK_HANDLE, OI_STATUS) {}
void ourData(OI_RFCOMM_LINK_HANDLE, const OI_BYTE*, OI_UINT16) {}
const OI_RFCOMM_SERVER_CALLBACKS kOurCallbacks = {ourDisconnect, ourData, nullptr, nullptr, nullptr};
void ourConnected(OI_RFCOMM_LINK_HANDLE, OI_UINT16 frameSize, OI_STATUS status) {
    g_link.frameSize = frameSize;
    g_link.status = status;
}

// Brings up both paths once for the two goodput benchmarks. The peer has to be listening before
// OI_RFCOMM_Connect is called, and the basic-mode channel is opened last, when the RFCOMM link is
// known to be up.
class Harness : public BenchHarness {
  public:
    bool open() override {
        OI_StackLock();
        OI_RFCOMM_RegisterDefaultConfig();
        OI_StackUnlock();
        peer("quiet");
        if (peer("rfcomm-listen") != std::vector<std::string>{"status 0"}) return false;
        OI_StackLock();
        OI_STATUS s = OI_RFCOMM_Connect(ourConnected, &kOurCallbacks, &peerAddr, kChannel, kFrameSize, 0,
                                        &g_link.handle, &OI_RFCOMM_ConnectPolicy);
        OI_StackUnlock();
        // OI_OK from the connect call isn't the outcome; that arrives in ourConnected together
        // with the frame size, on which both benchmarks base their write sizes.
        if (s != OI_OK || !waitOursUntil([] { return g_link.status != 1; }, 10000) || g_link.status != OI_OK)
            return false;
        return openChannel(kPsm);
    }
};

Harness& harness() {
    return benchHarness<Harness>();
}

// State of the transfer in progress, shared by the RFCOMM and L2CAP write chains. transfer()
// replaces it for each iteration, so two transfers can't overlap.
struct Writer {
    std::vector<OI_BYTE> buffer;
    size_t remaining = 0;
    bool failed = false;
} g_writer;

void rfcommNext(OI_RFCOMM_LINK_HANDLE, const OI_BYTE*, OI_UINT16, OI_STATUS status);
// Sends one chunk and returns; rfcommNext calls it again on confirmation until remaining is 0.
// With a frame size of 1018 a chunk is 8144 bytes, so 2097152 bytes take 257 full writes and a
// last one of 4144.
void rfcommWrite() {
    if (!g_writer.remaining) return;
    const OI_UINT16 n = static_cast<OI_UINT16>(std::min(g_writer.buffer.size(), g_writer.remaining));
    if (OI_RFCOMM_Write(rfcommNext, g_link.handle, g_writer.buffer.data(), n) != OI_OK) {
        g_writer.failed = true;
        // A rejected write ends the chain here: clearing remaining makes a later call return at
        // once.
        g_writer.remaining = 0;
        return;
    }
    g_writer.remaining -= n;
}
void rfcommNext(OI_RFCOMM_LINK_HANDLE, const OI_BYTE*, OI_UINT16, OI_STATUS status) {
    // A failed confirmation marks the run as failed but doesn't stop the chain; transfer() looks
    // at the flag once its wait is over.
    if (status != OI_OK) g_writer.failed = true;
    rfcommWrite();
}

void l2capNext(OI_UINT16 cid, void*, OI_UINT16, OI_STATUS status);
// Same chain as rfcommWrite, with the channel id handed on through each confirmation. At a frame
// size of 1018 it makes 2060 full SDUs and a last one of 72 bytes.
void l2capWrite(OI_UINT16 cid) {
    if (!g_writer.remaining) return;
    const OI_UINT16 n = static_cast<OI_UINT16>(std::min(g_writer.buffer.size(), g_writer.remaining));
    if (OI_L2CAP_Write(l2capNext, cid, nullptr, g_writer.buffer.data(), n) != OI_OK) {
        g_writer.failed = true;
        g_writer.remaining = 0;
        return;
    }
    g_writer.remaining -= n;
}
void l2capNext(OI_UINT16 cid, void*, OI_UINT16, OI_STATUS status) {
    if (status != OI_OK) g_writer.failed = true;
    l2capWrite(cid);
}

// Filled by BM_L2capBasicGoodput, which is registered first so that the RFCOMM run can divide by
// it. If that benchmark is filtered out this stays 0 and no ratio is reported.
double g_basicRate = 0;

// Runs one transfer of kTotalBytes through `start`; the rate in bytes/s.
template <typename Start>
void transfer(benchmark::State& state, size_t chunk, Start start, double* rate) {
    Harness& h = harness();
    size_t bytes = 0;
    double busy = 0;
    for (auto _ : state) {
        // Must be read before the first write, or bytes already counted would shift the target.
        const size_t before = h.peerBytes();
        auto t0 = std::chrono::steady_clock::now();
        g_writer = Writer{};
        g_writer.buffer.assign(chunk, 0xA5);
        g_writer.remaining = kTotalBytes;
        OI_StackLock();
        // Only the first write is made from this thread, hence the lock; the confirmations drive
        // the rest.
        start();
        OI_StackUnlock();
        if (!h.waitPeerBytes(before + kTotalBytes) || g_writer.failed) {
            state.SkipWithError("writes failed");
            break;
        }
        // The clock stops when the peer's count reaches the target, not at the last local
        // confirmation, so data still in flight is included. A failed iteration adds neither time
        // nor bytes.
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bytes += kTotalBytes;
    }
    *rate = busy > 0 ? static_cast<double>(bytes) / busy : 0;
}

void BM_L2capBasicGoodput(benchmark::State& state) {
    Harness& h = harness();
    transfer(
        state, g_link.frameSize, [&] { l2capWrite(h.cid); }, &g_basicRate);
    state.counters["goodput_Bps"] = g_basicRate;
    state.counters["sdu"] = g_link.frameSize;
}
BENCHMARK(BM_L2capBasicGoodput)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RfcommGoodput(benchmark::State& state) {
    // Needed before the call below: its chunk argument reads g_link.frameSize, which Harness::open
    // obtains, before transfer() reaches its own harness().
    harness();
    double rate = 0;
    transfer(
        state, 8u * g_link.frameSize, [] { rfcommWrite(); }, &rate);
    state.counters["goodput_Bps"] = rate;
    state.counters["frame_size"] = g_link.frameSize;
    if (g_basicRate > 0) state.counters["ratio"] = rate / g_basicRate;
}
BENCHMARK(BM_RfcommGoodput)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- Frame check sequences ----
std::vector<OI_BYTE> bytes() {
    std::vector<OI_BYTE> b(32 * 1024);
    // 131 is odd, so every run of 256 bytes holds each byte value once: 7, 138, 13 and so on. The
    // 32768 bytes also fit the 16-bit length BM_Crc8Fcs casts to.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<OI_BYTE>(i * 131 + 7);
    return b;
}

void BM_Crc8Fcs(benchmark::State& state) {
    const auto b = bytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(OI_RFCOMM_CrcRemainder(b.data(), static_cast<OI_UINT16>(b.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_Crc8Fcs);

void BM_Crc16Fcs(benchmark::State& state) {
    const auto b = bytes();
    for (auto _ : state) {
        OI_UINT16 fcs = 0;
        OI_FCS_Update(b.data(), static_cast<OI_UINT32>(b.size()), &fcs);
        benchmark::DoNotOptimize(fcs);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_Crc16Fcs);

// The reflected CRC-32 eight bytes a step, the usual fast software CRC: the floor.
struct Slicing {
    // t[s][i] is the table remainder of byte i followed by s zero bytes, which lets eight lookups
    // be combined in one step.
    std::array<std::array<uint32_t, 256>, 8> t{};
    Slicing() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Example: i = 128 is shifted down to 1 in seven rounds, and the eighth gives
            // t[0][128] = 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[0][i] = c;
        }
        // Needs t[0] complete, since the inner lookup can hit any of its entries.
        for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
    uint32_t crc(const OI_BYTE* p, size_t n) const {
        uint32_t c = 0xFFFFFFFFu;
        for (; n >= 8; n -= 8, p += 8) {
            // Assembles the bytes low first whatever the host's byte order: 1, 2, 3, 4 give
            // 0x04030201. The cast keeps p[3] from being shifted into the sign bit of an int.
            const uint32_t lo = c ^ (p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
            // The earliest byte has seven more behind it in the step and so uses t[7]; p[7] has
            // none and uses t[0].
            c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
                t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        }
        while (n--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
        return ~c;
    }
};

void BM_SlicingBy8Crc32(benchmark::State& state) {
    const auto b = bytes();
    // Built once, ahead of the loop, so table construction is not timed.
    static const Slicing slicing;
    for (auto _ : state) benchmark::DoNotOptimize(slicing.crc(b.data(), b.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_SlicingBy8Crc32);

}  // namespace

int main(int argc, char** argv) {
    return l2captest::benchMain(argc, argv);
}
