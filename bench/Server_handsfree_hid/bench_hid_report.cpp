// A keyboard's input report from the air to the consumer, beside a bare L2CAP SDU on the same
// link:
//
// BM_HidReportToReader: the second stack plays a HID keyboard on raw L2CAP channels (control
// and interrupt) and is told to write one input report (DATA|Input, 9 report bytes) on the
// interrupt channel; the time runs until a reader of the virtual HID device (its socket form,
// on a thread of its own) has the report: the host stack, the HID host profile, the virtual
// device and the socket to the reader.
// BM_L2capDelivery: the peer is told to write the same 10 bytes on a basic-mode channel of the
// same link; the time runs until our channel's receive callback has them.
// Both include the command to the peer and its answer, so the ratio is what the HID layers and
// the virtual device add to an SDU's trip.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Server/handsfree/HidHostProfile.h"
#include "Server/handsfree/HidService.h"
#include "Server/handsfree/InputDevice.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "Server/managers/Restart.h"
#include "Server/managers/ServiceManager.h"
#include "Server/platform/DebugSettings.h"
#include "platform/hid/UserDevice.h"
#include "stack/profiles/sdp_dataelem.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/bench_harness.h"
#include "testing/stack/service_stack.h"

namespace {

using namespace l2captest;
namespace hid = platform::hid;

constexpr OI_UINT16 kBarePsm = 0x1005;
// A keyboard report (report id 1, 8 bits of modifiers): the reader gets the 9 bytes after the
// DATA|Input header.
const std::vector<uint8_t> kDescriptor = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x05,
                                          0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
                                          0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xC0};

// The keyboard's HID record as an SDP query of it would have stored it: the protocol list and
// the descriptor list.
void giveRecords(Device* device) {
    static OI_DATAELEM l2cap[2], protocols[1], pair[2], list[1];
    static std::string text;
    l2cap[0] = OI_ELEMENT_UUID16(0x0100);
    l2cap[1] = OI_ELEMENT_UINT16(0x0011);
    protocols[0] = OI_ELEMENT_SEQ(l2cap, 2);
    text.assign(kDescriptor.begin(), kDescriptor.end());
    pair[0] = OI_ELEMENT_UINT8(0x22);
    pair[1] = OI_ELEMENT_TEXT(text.data(), static_cast<OI_UINT16>(text.size()));
    list[0] = OI_ELEMENT_SEQ(pair, 2);
    device->setSdpAttributes(OI_ELEMENT_UUID16(0x1124),
                             {{0x0004, OI_ELEMENT_SEQ(protocols, 1)}, {0x0206, OI_ELEMENT_SEQ(list, 1)}});
}

class Harness : public BenchHarness {
  public:
    bool open() override {
        SystemMonitor::install(monitor.get());
        settings = std::make_unique<DeviceSettings>();
        DeviceSettings::install(settings.get());
        manager = std::make_unique<DeviceManager>();
        DeviceManager::install(manager.get());
        DevicePeers peers;
        peers.isPaired = [](Device*) { return true; };
        setDevicePeers(peers);
        DebugSettings::instance()->setBool("ServiceSettings", "hid", true);
        service_test::installServiceManagers(stack, power, connections, services, events);
        setRestartHandler([](OI_STATUS) {});
        services->workQueue().start();
        if (!services->addService(HidService::instance())) return false;
        device = manager->getDevice(peerAddr, true);
        if (!device) return false;
        device->setServiceSupport(HidService::kServiceMask, kServiceSupportSupported, PropertyTime::now());
        services->stackDidStart();
        if (!until([] { return HidHostProfile::instance()->state() == kProfileStarted; })) return false;
        giveRecords(device);
        if (HidService::instance()->parseReportDescriptor(device) != 0) return false;

        // The keyboard opens control, then interrupt, as a device does.
        std::vector<std::string> c = peer("connect 17");
        if (c.empty() || c[0].rfind("cid ", 0) != 0) return false;
        const std::string control = std::to_string(field(c[0], 1));
        if (waitPeer("cfm " + control + " ", 10000).empty()) return false;
        std::vector<std::string> i = peer("connect 19");
        if (i.empty() || i[0].rfind("cid ", 0) != 0) return false;
        interruptCid = static_cast<OI_UINT16>(field(i[0], 1));
        // Waited for here, so that the bare channel's set-up below finds its own confirmation.
        if (waitPeer("cfm " + std::to_string(interruptCid) + " ", 10000).empty()) return false;
        std::string path;
        if (!until([&] { return !(path = socketPath()).empty(); })) return false;
        reader = hid::UserDeviceReader::connect(path);
        if (!reader) return false;
        std::vector<uint8_t> descriptor;
        std::string name, uniq;
        std::atomic<int> created{-1};
        std::thread create([&] { created = reader->readCreate(descriptor, name, uniq, 10000) ? 1 : 0; });
        until([&] { return created.load() >= 0; });
        create.join();
        if (created != 1 || descriptor != kDescriptor) return false;
        consumer = std::thread([this] {
            std::vector<uint8_t> report;
            while (!stopping) {
                if (reader->readInput(report, 200)) reports.fetch_add(1);
            }
        });
        return openChannel(kBarePsm);
    }
    void close() override {
        stopping = true;
        if (consumer.joinable()) consumer.join();
        reader.reset();
        peer("drop");
        until([&] { return socketPath().empty(); });
        // The profile's disconnection report is a task on the service's queue that calls into the
        // service manager: it is waited for, and the queue drained, while the queue still runs
        // (stopping the service drops its queue, not the task in flight).
        until([&] {
            for (const std::string& e : events.services())
                if (e.rfind("12:32:", 0) == 0) return true;
            return false;
        });
        drain(*HidService::instance()->getWorkQueue());
        services->stackWillStop();
        until([] { return HidHostProfile::instance()->state() == kProfileStopped; });
        service_test::removeServiceManagers(connections, services, {HidService::instance()});
        setDevicePeers({});
        DeviceManager::install(nullptr);
        manager.reset();
        DeviceSettings::install(nullptr);
        settings.reset();
        SystemMonitor::install(nullptr);
    }
    template <typename F>
    bool until(F done) {
        return runFlatOutUntil(done, 20);
    }
    // Waits for the tasks queued on `queue` before it, the one running included, to have
    // finished: a task queued behind them runs after them.
    void drain(WorkQueue& queue) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        if (queue.async([done] { *done = true; })) until([&done] { return done->load(); });
    }
    std::string socketPath() {
        StackLockGuard lock;
        InputDevice* input = HidHostProfile::instance()->inputDeviceForDevice(device);
        return input ? input->socketPath() : std::string();
    }

    std::unique_ptr<PlatformSystemMonitor> monitor = std::make_unique<PlatformSystemMonitor>();
    std::unique_ptr<DeviceSettings> settings;
    std::unique_ptr<DeviceManager> manager;
    StackManager stack;
    service_test::FixedPower power;
    std::unique_ptr<ConnectionManager> connections;
    std::unique_ptr<ServiceManager> services;
    service_test::EventLog events;
    Device* device = nullptr;
    OI_UINT16 interruptCid = 0;
    std::unique_ptr<hid::UserDeviceReader> reader;
    std::thread consumer;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> reports{0};  // input reports the reader has had
};

Harness& harness() { return benchHarness<Harness>(); }

void BM_HidReportToReader(benchmark::State& state) {
    Harness& h = harness();
    const std::string command = "write " + std::to_string(h.interruptCid) + " a1";
    unsigned key = 0;
    for (auto _ : state) {
        const size_t before = h.reports.load();
        // A new key each time: every report differs from the one before.
        char report[32];
        snprintf(report, sizeof report, "010000%02x0000000000", 4 + key++ % 26);
        h.peer(command + report);
        if (!h.until([&] { return h.reports.load() > before; })) {
            state.SkipWithError("the report did not reach the reader");
            return;
        }
    }
}
BENCHMARK(BM_HidReportToReader)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

void BM_L2capDelivery(benchmark::State& state) {
    Harness& h = harness();
    for (auto _ : state) {
        if (!h.bareSduArrives("a1010000040000000000")) {
            state.SkipWithError("the SDU did not arrive");
            return;
        }
    }
}
BENCHMARK(BM_L2capDelivery)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

}  // namespace

int main(int argc, char** argv) { return benchMain(argc, argv); }
