// An accessory's report to the profile's handler, beside a bare L2CAP SDU on the same link:
//
// BM_HxlpReportToHandler: the scripted accessory on the second stack is told to send an in-ear
// report (opcode 6, 4 bytes); the time runs until the profile's handler, on the service's queue,
// has stored the new state: the accessory transport, the message layer's parse, the callback's
// task and the handler.
// BM_L2capRoundTrip: the peer is told to write the same 4 bytes on a basic-mode channel of the
// same link; the time runs until our channel's receive callback has them.
// Both include the command to the peer and its answer, so the ratio is what the accessory
// layers and the profile add to an SDU's trip.

#include <benchmark/benchmark.h>

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "Server/accessory/hxlp/HXLPProfile.h"
#include "Server/accessory/hxlp/hxlp.h"
#include "Server/accessory/hxlp/hxp.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "stack/profiles/sdp_client.h"
#include "stack/profiles/sdp_server.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/accessory/hxlp_accessory.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/stack/bench_harness.h"

namespace {

using namespace l2captest;

constexpr OI_UINT16 kBarePsm = 0x1003;

void peerSetUp() {
    OI_SDPServer_RegisterDefaultConfig();
    OI_SDPServer_Init(nullptr);
    acctest::setUpAccessory(acctest::kDefaultPsm, [](const std::string& line) { recorder.events.push_back(line); });
}
bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR&, std::vector<std::string>& out) {
    return acctest::serve(verb, in, out);
}
const PeerVerbs kVerbs = {peerSetUp, peerServe};
const bool kVerbsAdded = addPeerVerbs(&kVerbs);

class Harness : public BenchHarness {
  public:
    void SetUp() override {
        (void)kVerbsAdded;
        SystemMonitor::install(monitor.get());
        settings = std::make_unique<DeviceSettings>();
        DeviceSettings::install(settings.get());
        manager = std::make_unique<DeviceManager>();
        DeviceManager::install(manager.get());
        OI_SDPClient_RegisterDefaultConfig();
        BenchHarness::SetUp();
    }
    bool open() override {
        profile = HXLPProfile::instance();
        accessory = manager->getDevice(peerAddr, true);
        OI_StackLock();
        const int r = profile->connect(accessory);
        OI_StackUnlock();
        if (r != 0 || !until([&] { return profile->connectionCount() == 1; })) return false;
        return openChannel(kBarePsm);
    }
    void close() override {
        MutexGuard g(profile->connectionsMutex);
        profile->connections().clear();
    }
    // Runs our stack until `done` holds, asked with the stack lock released (the profile's
    // mutex comes before it); false after ten seconds.
    template <typename F>
    bool until(F done) {
        return runFlatOutUntil(done);
    }

    zelko::testing::ScratchRoot root;
    std::unique_ptr<PlatformSystemMonitor> monitor = std::make_unique<PlatformSystemMonitor>();
    std::unique_ptr<DeviceSettings> settings;
    std::unique_ptr<DeviceManager> manager;
    HXLPProfile* profile = nullptr;
    Device* accessory = nullptr;
};

Harness& harness() { return benchHarness<Harness>(); }

void BM_HxlpReportToHandler(benchmark::State& state) {
    Harness& h = harness();
    uint8_t inEar = 0;
    for (auto _ : state) {
        inEar ^= 1;  // 0 in ear, 1 out of ear: every report changes the state
        const std::string hex = inEar ? "01" : "00";
        h.peer("hxlp 0600" + hex + hex);
        if (!h.until([&] { return h.profile->getPrimaryInEarStatus(h.accessory) == inEar; })) {
            state.SkipWithError("the report did not reach the handler");
            return;
        }
    }
}
BENCHMARK(BM_HxlpReportToHandler)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

void BM_L2capRoundTrip(benchmark::State& state) {
    Harness& h = harness();
    for (auto _ : state) {
        if (!h.bareSduArrives("06000101")) {
            state.SkipWithError("the SDU did not arrive");
            return;
        }
    }
}
BENCHMARK(BM_L2capRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

}  // namespace

int main(int argc, char** argv) { return benchMain(argc, argv); }
