// An LE reconnection of a paired device until its link is encrypted, between two host stacks
// over the virtual air (the peer in a second process, its keys kept by the stack's test
// security owner): our side's keys answered by the daemon's LE security manager (stack callbacks
// posted to the LE queue, the answer made there under the stack lock) beside the same owner
// answering on the stack thread at once. Each side pairs once; each iteration connects, waits
// for the encryption change our side reports and disconnects. run.sh sets the two as a ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Server/core/WorkQueue.h"
#include "Server/core/apps/LeServices.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/pairing/LeSecurityManager.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_smp.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/bench_harness.h"
#include "testing/stack/le_security_owner.h"

namespace {

using namespace l2captest;

const bool kVerbs = leowner::registerPeerVerbs();

LeDeviceAddress leAddress(const std::vector<OI_UINT8>& raw) {
    LeDeviceAddress a;
    a.type = raw[0];
    std::copy(raw.begin() + 1, raw.end(), a.bytes.begin());
    return a;
}

// The connection manager's part the flows use: the peer's device and link by its address.
class Connections : public LeConnectionManagerApi {
  public:
    std::vector<OI_UINT8> address;
    LeDeviceId device{};
    std::optional<LeDeviceId> deviceForAddress(const LeDeviceAddress& a) override {
        if (a == leAddress(address)) return device;
        return std::nullopt;
    }
    OI_HCI_CONNECTION* linkOf(const LeDeviceId& d) override {
        if (d != device) return nullptr;
        OI_StackLock();
        OI_HCI_CONNECTION* l = OI_HCI_LeConnectionFromAddr(address.data());
        OI_StackUnlock();
        return l;
    }
};

// Takes every pairing and confirms at once, on the LE queue.
class Agent : public LePairingAgent {
  public:
    LeSecurityManager* manager = nullptr;
    bool isPairingAgentFor(const LeDeviceId&, bool*) override { return true; }
    void pairingRequest(const LeDeviceId& device, uint32_t, uint32_t passkey) override {
        (void)manager->respondToPairingRequest(device, true, passkey);
    }
};

class Listener : public LeSecurityListener {
  public:
    std::atomic<int> paired{0}, encrypted{0};
    void pairingCompleted(const LeDeviceId&, int result) override {
        if (result == 0) ++paired;
    }
    void encryptionChanged(const LeDeviceId&, bool on) override {
        if (on) ++encrypted;
    }
};

class Harness : public BenchHarness {
  public:
    Harness() {
        (void)kVerbs;
        withLe = true;
    }
    void close() override {
        if (manager) {
            manager->stackWillStop();
            lowEnergyQueue().sync([] {});
        }
        leSecurityListeners().removeListener(&listener);
        lowEnergyQueue().sync([] {
            installLeSecurityManager(nullptr);
            installLeConnectionManager(nullptr);
            installLeDeviceManager(nullptr);
        });
        manager.reset();
        OI_StackLock();
        leowner::leaveOwner();
        OI_StackUnlock();
    }
    Connections connections;
    Agent agent;
    Listener listener;
    std::unique_ptr<LeSecurityManager> manager;
};

Harness& harness() {
    return benchHarness<Harness>();
}

bool connect(Harness& h, const std::vector<OI_UINT8>& peer) {
    if (h.peer("adv on") != std::vector<std::string>{"status 0"}) return false;
    OI_StackLock();
    const OI_STATUS s = LE_GAP_CreateConnection(peer.data(), 0x60, 0x30, 30, 0, 12);
    OI_StackUnlock();
    return s == OI_OK;
}

bool disconnect(Harness& h) {
    OI_HCI_CONNECTION* link = h.ourLeLink();
    if (!link) return false;
    OI_StackLock();
    const OI_STATUS s = LE_GAP_Disconnect(link);
    OI_StackUnlock();
    const OI_UINT8* address = h.connections.address.data();
    return s == OI_OK && h.waitOursUntil([&] { return OI_HCI_LeConnectionFromAddr(address) == nullptr; }, 10000) &&
           !h.waitPeer("ledisc ", 10000).empty();
}

// Pairs once through `pair`, then times reconnections until `encrypted` counts one more.
template <typename Pair, typename Count>
void reconnections(benchmark::State& state, Harness& h, Pair pair, Count encrypted) {
    const std::vector<OI_UINT8> peer = leAddressOf(h.peerAddr);
    OI_StackLock();
    recorder.clear();  // an earlier benchmark's link lines
    OI_StackUnlock();
    if (!connect(h, peer) || !h.waitOurs("leready ", 10000) || !pair() || !disconnect(h)) {
        state.SkipWithError("no first pairing");
        return;
    }
    double busy = 0;
    size_t runs = 0;
    for (auto _ : state) {
        const int before = encrypted();
        const auto t0 = std::chrono::steady_clock::now();
        if (!connect(h, peer) || !h.waitOursUntil([&] { return encrypted() > before; }, 10000)) {
            state.SkipWithError("the link was not encrypted");
            return;
        }
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++runs;
        if (!disconnect(h)) {
            state.SkipWithError("the link did not go down");
            return;
        }
    }
    state.counters["seconds"] = runs ? busy / static_cast<double>(runs) : 0;
}

// The stack's test owner on our side: keys answered on the stack thread.
void BM_ReconnectEncryptedOwner(benchmark::State& state) {
    Harness& h = harness();
    h.connections.address = leAddressOf(h.peerAddr);
    OI_StackLock();
    leowner::leaveOwner();
    const OI_STATUS s = leowner::becomeOwner(1, 16, 1, 1);
    OI_StackUnlock();
    h.peer("noowner");
    if (s != OI_OK || h.peer("owner 1 16 1 65") != std::vector<std::string>{"status 0"}) {
        state.SkipWithError("no security owners");
        return;
    }
    // Asked under the stack lock; the lines have a lock of their own.
    auto count = [&] {
        int n = 0;
        for (const std::string& l : recorder.events.snapshot()) n += l.rfind("enc 0 1", 0) == 0;
        return n;
    };
    auto pair = [&] {
        OI_HCI_CONNECTION* link = h.ourLeLink();
        OI_StackLock();
        const OI_STATUS p = link ? LE_SMP_StartPairing(link, 0) : OI_STATUS_NOT_CONNECTED;
        OI_StackUnlock();
        return p == OI_OK && h.waitOurs("paired ", 10000) && h.waitPeer("paired ", 10000) == "paired 0";
    };
    reconnections(state, h, pair, count);
    OI_StackLock();
    leowner::leaveOwner();
    OI_StackUnlock();
}
BENCHMARK(BM_ReconnectEncryptedOwner)->Unit(benchmark::kMillisecond)->Iterations(10);

// The daemon's LE security manager on our side.
void BM_ReconnectEncryptedManager(benchmark::State& state) {
    Harness& h = harness();
    h.connections.address = leAddressOf(h.peerAddr);
    h.peer("noowner");
    if (h.peer("owner 1 16 1 66") != std::vector<std::string>{"status 0"}) {
        state.SkipWithError("no peer owner");
        return;
    }
    LeDeviceManager* devices = LeDeviceManager::instance();
    devices->protectedCacheLoaded(0, 0);
    installLeDeviceManager(devices);
    h.connections.device = devices->getDeviceForAddress(leAddress(h.connections.address), true, false);
    installLeConnectionManager(&h.connections);
    h.manager = std::make_unique<LeSecurityManager>();
    h.agent.manager = h.manager.get();
    h.manager->setPairingAgent(&h.agent);
    installLeSecurityManager(h.manager.get());
    leSecurityListeners().addListener(&h.listener);
    h.manager->stackWillStart();
    if (!h.manager->isStarted()) {
        state.SkipWithError("the manager did not start");
        return;
    }
    auto pair = [&] {
        int result = 1;
        const int before = h.listener.paired;
        lowEnergyQueue().sync([&] { result = h.manager->pairDevice(h.connections.device, false, true); });
        return result == 0 && h.waitOursUntil([&] { return h.listener.paired > before; }, 10000);
    };
    reconnections(state, h, pair, [&] { return h.listener.encrypted.load(); });
}
BENCHMARK(BM_ReconnectEncryptedManager)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    return l2captest::benchMain(argc, argv);
}
