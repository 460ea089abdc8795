// The daemon as main composes it: every component installed by the same call main makes, its
// process brought up on a virtual controller, and every hook one component leaves to another
// and every listener list one joins looked at once the stack runs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Server/accessory/AccessoryManager.h"
#include "Server/accessory/AppInteraction.h"
#include "Server/accessory/hxlp/HXLPProfile.h"
#include "Server/audio/A2DPProfile.h"
#include "Server/audio/A2DPService.h"
#include "Server/audio/RemoteClient.h"
#include "Server/audio/EarbudState.h"
#include "Server/core/CallbackMgr.h"
#include "Server/core/ClassicServices.h"
#include "Server/core/Composition.h"
#include "Server/core/Locks.h"
#include "Server/core/Managers.h"
#include "Server/core/MetricEvent.h"
#include "Server/core/PeerSlots.h"
#include "Server/core/TethradMain.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/apps/LeServices.h"
#include "Server/core/tests/AppRegistration.h"
#include "Server/core/tests/FakeLeEvents.h"
#include "Server/gatt/GattGateway.h"
#include "Server/gatt/GattServer.h"
#include "Server/handsfree/HandsfreeAccessories.h"
#include "Server/handsfree/HandsfreeService.h"
#include "Server/handsfree/HidService.h"
#include "Server/handsfree/TelephonyManager.h"
#include "Server/le/AmpvaneReporter.h"
#include "Server/le/LeBroadcaster.h"
#include "Server/le/LeConnectionManager.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/le/LeL2capChannelManager.h"
#include "Server/le/LeObserver.h"
#include "Server/links/BTLinkManager.h"
#include "Server/links/ScalablePipe.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceDefaultsDatabase.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceRoutines.h"
#include "Server/managers/tests/DefaultsDatabaseFixture.h"
#include "Server/managers/DiscoveryManager.h"
#include "Server/managers/LocalDevice.h"
#include "Server/managers/SystemMonitor.h"
#include "Server/managers/PowerManager.h"
#include "Server/managers/SdpManager.h"
#include "Server/managers/ServiceManager.h"
#include "Server/managers/SdpQueryClient.h"
#include "Server/managers/StackManager.h"
#include "Server/pairing/KeychainStore.h"
#include "Server/pairing/LeSecurityManager.h"
#include "Server/pairing/PairingAgent.h"
#include "Server/pairing/PairingEvents.h"
#include "Server/pairing/PairingManager.h"
#include "Server/pairing/QuaspPairingManager.h"
#include "Server/pairing/SecurityManager.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/clients/CoexManagerClient.h"
#include "Server/platform/clients/MetricRecords.h"
#include "Server/platform/clients/Metrics.h"
#include "Server/serial/BrailleService.h"
#include "platform/log/Log.h"
#include "platform/metrics/Metrics.h"
#include "platform/paths/paths.h"
#include "platform/sysstate/SystemState.h"
#include "stack/le/le_events.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/stack/TestHost.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace {

using namespace std::chrono_literals;

// Slots nothing in this daemon fills, each with why.
const std::map<std::string, std::string> kMeantToStayEmpty = {
    {"DeviceRoutinePeers.issueSandboxExtension",
     "the platform issues no sandbox extensions, so a service path's token stays empty"},
};

// Every slot of one peer struct, named "Struct.slot"; a struct whose list misses a field is a
// fault of its own, since that field would never be looked at.
template <typename Peers>
void collect(const char* name, const Peers& peers, std::vector<std::string>& unset,
             std::vector<std::string>& faults) {
    size_t visited = 0;
    peers.forEachSlot([&](const char* slot, bool isSet) {
        ++visited;
        if (!isSet) unset.push_back(std::string(name) + "." + slot);
    });
    if (visited != peer_slots::fieldCount<Peers>())
        faults.push_back(std::string(name) + " lists " + std::to_string(visited) + " of its " +
                         std::to_string(peer_slots::fieldCount<Peers>()) + " slots");
}

void collectFrom(const char* name, const std::function<void(const SlotVisitor&)>& forEach,
                 std::vector<std::string>& unset) {
    forEach([&](const char* slot, bool isSet) {
        if (!isSet) unset.push_back(std::string(name) + "." + slot);
    });
}

// What is wrong with the running composition, one line each; empty when every slot is filled
// or listed above and every listener joined.
std::vector<std::string> compositionFaults() {
    std::vector<std::string> unset, faults;
    collect("DevicePeers", devicePeers(), unset, faults);
    collect("PairingAccessoryPeers", PairingManager::accessoryPeers(), unset, faults);
    collect("PairingAgentPeers", pairingAgentPeers(), unset, faults);
    collect("QuaspProfilePeers", quaspProfilePeers(), unset, faults);
    collect("AccessoryManagerPeers", AccessoryManager::instance()->peers(), unset, faults);
    collect("SdpQueryClientPeers", SdpQueryClient::peers(), unset, faults);
    collect("SdpManagerPeers", SdpManager::instance()->peers(), unset, faults);
    collect("DeviceRoutinePeers", deviceRoutinePeers(), unset, faults);
    collect("HandsfreeAccessoryPeers", handsfreeAccessoryPeers(), unset, faults);
    collect("EarbudStateSource", earbudStateSource(), unset, faults);
    collectFrom("ConnectionManager", ConnectionManager::forEachHandlerSlot, unset);
    collectFrom(
        "LeObserver", [](const SlotVisitor& v) { LeObserver::instance()->forEachHookSlot(v); }, unset);

    std::set<std::string> stillEmpty;
    for (const std::string& slot : unset) {
        if (kMeantToStayEmpty.count(slot))
            stillEmpty.insert(slot);
        else
            faults.push_back(slot + " is set by nothing");
    }
    for (const auto& [slot, why] : kMeantToStayEmpty)
        if (!stillEmpty.count(slot))
            faults.push_back(slot + " is filled now: take it off the list of empty slots");

    ConnectionManager* connections = ConnectionManager::instance();
    const std::pair<const char*, ConnectionEventListener*> connectionListeners[] = {
        {"DeviceManager", DeviceManager::instance()},
        {"LocalDevice", LocalDevice::instance()},
        {"PairingManager", PairingManager::instance()},
        {"DiscoveryManager", DiscoveryManager::instance()},
        {"AccessoryManager", AccessoryManager::instance()},
    };
    for (const auto& [name, listener] : connectionListeners)
        if (!connections->hasListener(listener))
            faults.push_back(std::string(name) + " hears no connections");
    const std::pair<const char*, SecurityEventListener*> securityListeners[] = {
        {"DeviceManager", deviceManagerSecurityBridge()},
        {"PairingManager", PairingManager::instance()},
    };
    for (const auto& [name, listener] : securityListeners)
        if (!SecurityManager::instance()->hasListener(listener))
            faults.push_back(std::string(name) + " hears no pairings from the security manager");
    if (const StackManager::TelephonyLink link = StackManager::getTelephonyLink();
        !link.listen || !link.getTransmitState)
        faults.push_back("StackManager has no way to the telephony manager");
    // No model of this system has the link manager's wireless-charging power mode, so its
    // answer is always false and only the query's presence can be seen.
    if (!hasWirelessChargingQuery())
        faults.push_back("the profiles cannot ask whether the device charges wirelessly");
    if (!pairingEventListeners().contains(localDevicePairingBridge()))
        faults.push_back("LocalDevice hears no pairing events");
    for (const std::string& slot : uninstalledClassicServices())
        faults.push_back("ClassicServices." + slot + " is installed by nothing");
    if (!leConnectionListeners().contains(GattServer::instance()))
        faults.push_back("GattServer hears no LE connections");
    return faults;
}

// Where each slot leads, one line per slot that leads elsewhere than to the component it is
// meant for: a filled slot is not enough, since any callable would fill it.
std::vector<std::string> misledSlots() {
    std::vector<std::string> faults;

    // The stack manager's telephony link: a listener it joins is the telephony manager's, and
    // the transmit state it reads is the telephony manager's answer.
    struct TransmitProbe : TelephonyEventListener {
        void callStatusChanged(const UUID&) override {}
        void operatorStatusChanged() override {}
        void wirelessTechnologyChanged() override {}
        void registrationStatusChanged() override {}
        void signalStrengthChanged(uint8_t) override {}
        void transmitStateChanged(bool started) override { heard = started ? 1 : 0; }
        int heard = -1;
    } transmitProbe;
    const StackManager::TelephonyLink link = StackManager::getTelephonyLink();
    bool linkJoined = false, linkLeft = false, same = false;
    if (link.listen && link.getTransmitState)
        telephonyQueue().sync([&] {
            link.listen(&transmitProbe, true);
            TelephonyManager* telephony = TelephonyManager::instance();
            linkJoined = telephony->hasListener(&transmitProbe);
            telephony->transmitStateChanged(true);
            link.listen(&transmitProbe, false);
            linkLeft = !telephony->hasListener(&transmitProbe);
            bool viaLink = false, direct = false;
            same =
                link.getTransmitState(&viaLink) == telephony->getTransmitState(&direct) && viaLink == direct;
        });
    if (!linkJoined || !linkLeft || transmitProbe.heard != 1)
        faults.push_back("the stack manager's telephony listener is not the telephony manager's");
    if (!same) faults.push_back("the stack manager's transmit state is not the telephony manager's");

    // A battery the HXLP profile makes for an accessory's report is published among the
    // system's power sources as the accessory's.
    BD_ADDR budsAddress{};
    const uint8_t buds[6] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x44};
    std::copy(buds, buds + 6, budsAddress.addr);
    Device* budsDevice = DeviceManager::instance()->getDevice(budsAddress, true);
    std::unique_ptr<AccessoryBattery> battery;
    if (const AccessoryBatteryFactory factory = HXLPProfile::instance()->batteryFactory();
        factory && budsDevice)
        battery = factory(budsDevice);
    bool published = false;
    if (battery) {
        battery->publish("Composed Buds");
        for (const platform::sysstate::PowerSourceRecord& r : platform::sysstate::listPowerSources()) {
            const std::string* name = r.details.getString("Name");
            const std::string* type = r.details.getString("Type");
            published |= r.pid == ::getpid() && name && *name == "Composed Buds" && type &&
                         *type == "Accessory Source";
        }
    }
    if (!published)
        faults.push_back("the HXLP profile's batteries are not published as accessory power sources");

    // A hands-free unit registering itself becomes one of the accessory manager's accessories
    // (its answer is the event's: no client listens here).
    BD_ADDR unitAddress{};
    const uint8_t unit[6] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x45};
    std::copy(unit, unit + 6, unitAddress.addr);
    Device* unitDevice = DeviceManager::instance()->getDevice(unitAddress, true);
    if (unitDevice) handsfreeAccessoryPeers().registerAccessory(unitDevice);
    if (!unitDevice || !AccessoryManager::instance()->isAccessory(unitDevice))
        faults.push_back("a hands-free unit's registration does not reach the accessory manager");
    // Nothing streams here, so the link manager's record of purged media shows only as its handler.
    if (!A2DPProfile::instance()->mediaTiming().hasPurgedDataHandler())
        faults.push_back("the A2DP media timing reports purged media to nobody");

    // A controller that stayed awake through a long system sleep can be reset: the system
    // monitor is the platform's, and it has somebody to ask (no sleep happens here).
    if (!SystemMonitor::instance()->hasControllerResetHandler())
        faults.push_back("the system monitor cannot have the controller reset");

    // The classic services this device offers by default are the service manager's.
    const std::tuple<const char*, uint32_t, Service*> classic[] = {
        {"A2DP", A2DPService::kServiceMask, A2DPService::instance()},
        {"Remote", RemoteService::kServiceMask, RemoteService::instance()},
        {"HID", HidService::kServiceMask, HidService::instance()},
    };
    for (const auto& [name, mask, service] : classic)
        if (ServiceManager::instance()->serviceForMask(mask) != service)
            faults.push_back(std::string("the ") + name + " service is not the service manager's");

    // The LE side's services, each the running instance of its manager.
    const LeServices le = leServices();
    const std::pair<const char*, bool> leSlots[] = {
        {"connections", le.connections == LeConnectionManager::instance()},
        {"devices", le.devices == LeDeviceManager::instance()},
        {"security", le.security == LeSecurityManager::instance()},
        {"gattGateway", le.gattGateway == GattGateway::instance()},
        {"gattServer", le.gattServer == GattServer::instance()},
        {"observer", le.observer == LeObserver::instance()},
        {"broadcaster", le.broadcaster == LeBroadcaster::instance()},
        {"l2cap", le.l2cap == LeL2capChannelManager::instance()},
        {"appInteraction", le.appInteraction == AppInteraction::instance()},
        {"powerLog", le.powerLog == AmpvaneReporter::instance()},
        // The power manager's own state; the stand-in answers "transitioning".
        {"power", le.power->powerState() == PowerManager::instance()->getPowerState()},
    };
    for (const auto& [slot, right] : leSlots)
        if (!right) faults.push_back(std::string("LeServices.") + slot + " is not its manager");

    // Each manager the session manager started joined the lists its start joins.
    StackManager* stack = StackManager::instance();
    const std::pair<const char*, StackEventListener*> stackListeners[] = {
        {"CallbackMgr", CallbackMgr::instance()},
        {"ConnectionManager", ConnectionManager::instance()},
        {"SecurityManager", SecurityManager::instance()},
        {"PairingManager", PairingManager::instance()},
        {"DiscoveryManager", DiscoveryManager::instance()},
        {"SdpManager", SdpManager::instance()},
        {"LeSecurityManager", LeSecurityManager::instance()},
        {"LeDeviceManager", LeDeviceManager::instance()},
        {"LeConnectionManager", LeConnectionManager::instance()},
        {"LeObserver", LeObserver::instance()},
        {"LeBroadcaster", LeBroadcaster::instance()},
        {"LeL2capChannelManager", LeL2capChannelManager::instance()},
        {"GattGateway", GattGateway::instance()},
        {"GattServer", GattServer::instance()},
        {"ScalablePipe", ScalablePipe::instance()},
        {"BTLinkManager", BTLinkManager::instance()},
    };
    for (const auto& [name, listener] : stackListeners)
        if (!stack->hasListener(listener)) faults.push_back(std::string(name) + " hears no stack events");
    PowerManager* power = PowerManager::instance();
    const std::pair<const char*, PowerEventListener*> powerListeners[] = {
        {"LocalDevice", LocalDevice::instance()},
        {"DeviceManager", DeviceManager::instance()},
        {"AccessoryManager", AccessoryManager::instance()},
        {"Metrics", Metrics::instance()},
        {"CoexManagerClient", CoexManagerClient::instance()},
    };
    for (const auto& [name, listener] : powerListeners)
        if (!power->hasListener(listener)) faults.push_back(std::string(name) + " hears no power events");
    // The LE security manager's pairings and unpairings reach the LE device records (and their
    // metric records), the GATT server and the apps.
    const std::pair<const char*, LeSecurityListener*> leSecurity[] = {
        {"LeDeviceManager", LeDeviceManager::instance()},
        {"GattServer", GattServer::instance()},
        {"AppManager", AppManager::instance()},
    };
    for (const auto& [name, listener] : leSecurity)
        if (!leSecurityListeners().contains(listener))
            faults.push_back(std::string(name) + " hears no LE pairings");
    if (!pairingEventListeners().contains(Metrics::instance()))
        faults.push_back("Metrics hears no pairing events");
    // The A2DP profile follows the cellular transmitter as one of the telephony manager's
    // listeners, joined and left through its hook.
    struct TelephonyProbe : TelephonyEventListener {
        void callStatusChanged(const UUID&) override {}
        void operatorStatusChanged() override {}
        void wirelessTechnologyChanged() override {}
        void registrationStatusChanged() override {}
        void signalStrengthChanged(uint8_t) override {}
        void transmitStateChanged(bool) override {}
    } probe;
    bool joined = false, left = false;
    if (const A2DPProfile::TelephonyListenerHook hook = A2DPProfile::telephonyListenerHook())
        telephonyQueue().sync([&] {
            hook(&probe, true);
            joined = TelephonyManager::instance()->hasListener(&probe);
            hook(&probe, false);
            left = !TelephonyManager::instance()->hasListener(&probe);
        });
    if (!joined || !left) faults.push_back("the A2DP profile's telephony listener is not the telephony manager's");
    if (stack->state() != STACK_READY) faults.push_back("the stack manager did not start the stack");
    if (!Metrics::instance()->isConnected()) faults.push_back("the metrics link was never started");

    // The metric sink and the metrics component's other inputs each add their record to the
    // metrics component's file, which only that component writes.
    auto records = [] {
        std::vector<platform::metrics::StoredRecord> out;
        platform::metrics::readRecords(Metrics::kComponent, out);
        return out;
    };
    struct MetricInput {
        const char* name;
        const char* record;
        std::function<void()> submit;
    };
    // An LE peer's pairing and unpairing, told to the LE security manager's listeners on the LE
    // queue as it tells them: the LE device manager's records of them are metric records.
    LeDeviceAddress peer;
    peer.bytes = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x43};
    const LeDeviceId peerId = LeDeviceManager::instance()->getDeviceForAddress(peer, true, false);
    auto toLeSecurityListeners = [](const std::function<void(LeSecurityListener*)>& event) {
        lowEnergyQueue().sync([&] { leSecurityListeners().notify(event); });
    };
    const MetricInput metricInputs[] = {
        {"metric events", "BluetoothLeDeviceUnpaired",
         [] { submitMetricEvent(MetricEvent::deviceUnpaired(MetricEvent::Identifier{})); }},
        {"LE pairings", "BluetoothLeDevicePaired",
         [&] { toLeSecurityListeners([&](LeSecurityListener* l) { l->pairingCompleted(peerId, 0); }); }},
        {"LE unpairings", "BluetoothLeDeviceUnpaired",
         [&] { toLeSecurityListeners([&](LeSecurityListener* l) { l->deviceUnpaired(peerId); }); }},
        {"firmware errors", "BluetoothFWError", [] { submitFirmwareError(0, 1); }},
        {"Quasp pairing events", "BluetoothQuaspPairing", [] { submitQuaspPairingEvent(1); }},
        {"Quasp pairing counts", "BluetoothQuaspPairing", [] { submitQuaspPairingCount(1, 2); }},
        {"audio link reports", "BluetoothQOBAudioLinkInfo",
         [] {
             const std::vector<uint8_t> event(LinkInfoMetricRecord::kAudioLinkInfoLength, 0);
             LinkInfoMetricRecord report;
             report.kind = LinkInfoMetricRecord::AudioLinkInfo;
             report.event = event.data();
             report.eventLength = event.size();
             submitLinkInfo(report);
         }},
    };
    for (const MetricInput& input : metricInputs) {
        const size_t before = records().size();
        input.submit();
        const std::vector<platform::metrics::StoredRecord> after = records();
        const uint32_t identifier = metricRecordIdentifier(input.record);
        if (identifier == 0 || std::none_of(after.begin() + std::min(before, after.size()), after.end(),
                                            [&](const auto& r) { return r.identifier == identifier; }))
            faults.push_back(std::string(input.name) + " reach no " + input.record + " record");
    }

    // The roots are read once at start-up on the daemon's main thread, not only when a stack
    // start reads them on the stack's thread.
    {
        std::ifstream log(platform::paths::resolve("/var/log/tethrad.log"));
        const std::string mainThread =
            "[" + std::to_string(::getpid()) + ":" + std::to_string(::getpid()) + "]";
        bool read = false;
        for (std::string line; std::getline(log, line);)
            read |= line.find(mainThread) != std::string::npos &&
                    line.find("Root keys loaded") != std::string::npos;
        if (!read) faults.push_back("the roots are not read at start-up");
    }

    // The state dump: each slot's dump is its manager's, in the slots' order. A mark in the log
    // first, so only this dump's lines are read.
    const std::string mark = "composition: state dump follows";
    platform::log::logDefault(nullptr, "%s", mark.c_str());
    statedumpAll(0);
    // The GATT gateway and the scalable pipes dump on the LE queue, after the others.
    lowEnergyQueue().sync([] {});
    std::vector<std::string> lines;
    {
        std::ifstream log(platform::paths::resolve("/var/log/tethrad.log"));
        bool after = false;
        for (std::string line; std::getline(log, line);) {
            if (line.find(mark) != std::string::npos) after = true, lines.clear();
            if (after) lines.push_back(line);
        }
    }
    // A manager whose lock is held at that moment says so in place of its dump.
    struct Dump {
        StatedumpSlot slot;
        const char* heading;
        const char* busy;
    };
    const Dump dumps[] = {
        {StatedumpSlot::LocalDevice, "statedump: Model: ", nullptr},
        {StatedumpSlot::PowerManager, "- Power Manager -", nullptr},
        {StatedumpSlot::ServiceManager, "- Service Manager -", nullptr},
        {StatedumpSlot::SessionManager, "- Session Manager -", nullptr},
        {StatedumpSlot::SecurityManager, "- Security Manager -", nullptr},
        {StatedumpSlot::KeyStore, "- Key Store -", nullptr},
        {StatedumpSlot::ConnectionManager, "- Connection Manager -", nullptr},
        {StatedumpSlot::DeviceManager, "- Device Manager -", nullptr},
        {StatedumpSlot::LinkManager, "- Bluetooth Link Manager -", nullptr},
        {StatedumpSlot::HXLPProfile, "- HXLP  connections-", "statedump: HXLPProfile is busy"},
        {StatedumpSlot::PairingManager, "PairingManager STATUS", "statedump: PairingManager busy"},
        {StatedumpSlot::LeL2capChannelManager, "- LE L2CAP Channels -", "statedump: LE L2CAP Channels busy"},
        {StatedumpSlot::ApplicationManager, "- Application Manager -", nullptr},
        {StatedumpSlot::AppInteraction, "- Application Interaction Manager -", nullptr},
        {StatedumpSlot::GattServer, "- GATT Server -", "statedump: GATT Server busy"},
        {StatedumpSlot::LeBroadcaster, "- LE Broadcaster -", "statedump: LE Broadcaster busy"},
        {StatedumpSlot::LeConnectionManager, "- LE Connection Manager -",
         "statedump: LE Connection Manager busy"},
        {StatedumpSlot::LeObserver, "- LE Observer -", "statedump: LE Observer busy"},
        {StatedumpSlot::LeSecurityManager, "- LE Security Manager -",
         "statedump: LE Security Manager is busy"},
        {StatedumpSlot::LeDeviceManager, "- LE Device Manager -", "statedump: LE Device Manager busy"},
    };
    size_t at = 0;
    for (const Dump& dump : dumps) {
        auto found = std::find_if(lines.begin() + at, lines.end(), [&](const std::string& l) {
            return l.find(dump.heading) != std::string::npos ||
                   (dump.busy && l.find(dump.busy) != std::string::npos);
        });
        if (found == lines.end()) {
            faults.push_back("state dump slot " + std::to_string(static_cast<int>(dump.slot)) +
                             " does not dump \"" + dump.heading + "\" in its place");
            continue;
        }
        at = static_cast<size_t>(found - lines.begin()) + 1;
    }
    for (const char* queued : {"- GATT Gateway -", "- LE Scalable Pipes -"})
        if (std::none_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(queued) != std::string::npos; }))
            faults.push_back(std::string("no state dump slot dumps \"") + queued + "\"");
    return faults;
}

// The daemon's process on a virtual controller: main's composition, then main's process body
// on this thread; a second thread runs `check` once the power is on and ends the process with
// the number of faults it found, which it writes first.
// `prepare` writes what the daemon should find in its root before it starts.
using Check = std::function<std::vector<std::string>(zelko::testing::vcontroller::Air& air)>;
using Prepare = std::function<void(zelko::testing::ScratchRoot& root)>;
[[noreturn]] void runComposedDaemon(const Check& check, const Prepare& prepare = {}) {
    zelko::testing::ScratchRoot root;
    root.writeFile("/dev/uart.bluetooth", "");
    if (prepare) prepare(root);
    zelko::testing::vcontroller::Air air;
    zelko::testing::vcontroller::Controller& controller = air.addController();
    if (!controller.openFifos(root.path() + "/ctrl")) std::_Exit(100);
    ::setenv("BT_HCI_TRANSPORT", ("VIRT:VIRT:" + root.path() + "/ctrl").c_str(), 1);
    ::setenv("BT_DEVICE_ADDRESS", "02:00:00:00:00:01", 1);
    ::setenv("ZELKO_LOG_FILE", "/var/log/tethrad.log", 1);
    installTethradComponents();
    std::thread([&air, check] {
        // Powered on once the stack has started and told every stack listener.
        for (int i = 0; i < 6000 && PowerManager::instance()->getPowerState() != kPowerOn; ++i)
            std::this_thread::sleep_for(5ms);
        const std::vector<std::string> faults = PowerManager::instance()->getPowerState() == kPowerOn
                                                    ? check(air)
                                                    : std::vector<std::string>{"the daemon never powered on"};
        for (const std::string& f : faults) std::fprintf(stderr, "composition: %s\n", f.c_str());
        std::fprintf(stderr, "composition: %zu faults\n", faults.size());
        std::fflush(stderr);
        std::_Exit(faults.empty() ? 0 : 1);
    }).detach();
    tethradMain(0, nullptr);
    std::_Exit(101);
}

class Composition : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Composition, EveryHookIsFilledAndEveryListenerJoined) {
    EXPECT_EXIT(runComposedDaemon([](zelko::testing::vcontroller::Air&) { return compositionFaults(); }),
                ::testing::ExitedWithCode(0), "composition: 0 faults");
}

TEST_F(Composition, EverySlotLeadsToItsComponent) {
    EXPECT_EXIT(runComposedDaemon([](zelko::testing::vcontroller::Air&) { return misledSlots(); }),
                ::testing::ExitedWithCode(0), "composition: 0 faults");
}

// A profile reports an incoming connection of a device the daemon knows no name of: the
// connection manager has discovery ask the controller, and the peer's name comes back over the
// air into the device record.
TEST_F(Composition, AConnectedDeviceWithoutANameIsAskedForIt) {
    EXPECT_EXIT(runComposedDaemon([](zelko::testing::vcontroller::Air& air) {
                    std::vector<std::string> faults;
                    zelko::testing::vcontroller::Controller& peer = air.addController();
                    vctest::TestHost host{peer.openSocketPair()};
                    host.command(0x0C03);
                    vctest::Bytes name(248, 0);
                    const std::string text = "Composed Peer";
                    std::copy(text.begin(), text.end(), name.begin());
                    host.command(0x0C13, name);
                    host.command(0x0C1A, {0x03});
                    const zelko::testing::vcontroller::Address theirs = peer.address();
                    BD_ADDR address{};
                    std::copy(theirs.wire.rbegin(), theirs.wire.rend(), address.addr);
                    Device* device = DeviceManager::instance()->getDevice(address, true);
                    if (!device || !device->getName().empty())
                        return std::vector<std::string>{"no nameless device"};
                    ConnectionManager::instance()->connectionResult(device, 0x10, 0, 0);
                    // The answer arrives within the controller's name request; a daemon that never
                    // asks leaves the name empty.
                    std::string got;
                    for (int i = 0; i < 2000 && got.empty(); ++i) {
                        std::this_thread::sleep_for(5ms);
                        got = device->getName();
                    }
                    if (got != text) faults.push_back("the device's name is \"" + got + "\"");
                    return faults;
                }),
                ::testing::ExitedWithCode(0), "composition: 0 faults");
}

// A classic discovery scan is one of the local device's scans: while the discovery manager
// scans, the local device (and so BTLocalDeviceIsScanning) says it is scanning, and no longer
// once the scan is stopped.
TEST_F(Composition, AClassicDiscoveryScanIsTheLocalDevicesScan) {
    EXPECT_EXIT(runComposedDaemon([](zelko::testing::vcontroller::Air& air) {
                    // The controller's inquiry lasts as long as the check needs.
                    air.setTimeScale(1000);
                    std::vector<std::string> faults;
                    LocalDevice* local = LocalDevice::instance();
                    DiscoveryManager* discovery = DiscoveryManager::instance();
                    if (local->isScanning()) faults.push_back("the local device scans before any scan");
                    auto agent = std::make_shared<DiscoveryAgent>(0);
                    if (agent->startScan(0, 0xffffffff) != 0)
                        return std::vector<std::string>{"no classic scan"};
                    auto waitFor = [](const std::function<bool()>& done) {
                        for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
                        return done();
                    };
                    if (!waitFor([&] { return discovery->isScanning(); }))
                        faults.push_back("the classic scan never ran");
                    else if (!local->isScanning())
                        faults.push_back("the local device does not see the classic scan");
                    agent->stopScan();
                    if (!waitFor([&] { return !discovery->isScanning(); }))
                        faults.push_back("the classic scan never stopped");
                    else if (local->isScanning())
                        faults.push_back("the local device still scans");
                    return faults;
                }),
                ::testing::ExitedWithCode(0), "composition: 0 faults");
}

// A pairing the agent has not answered yet, and the one profile the device connects fails (as a
// profile service reports it): the connection manager ends the pairing through the pairing
// manager, and the agent hears it complete with the profile's result.
TEST_F(Composition, AProfileThatFailsDuringAPairingEndsIt) {
    EXPECT_EXIT(runComposedDaemon([](zelko::testing::vcontroller::Air&) {
                    struct HoldingAgent : PairingAgentInterface {
                        std::atomic<int> started{0}, completed{-1};
                        int pairingAttemptStarted(Device*) override { return ++started, 0; }
                        int pairingAttemptComplete(int result) override { return completed = result, 0; }
                        int sendPincodeRequest() override { return 0; }
                        int sendUserConfirmationRequest(uint32_t, bool) override { return 0; }
                        int sendPasskeyDisplayRequest(uint32_t) override { return 0; }
                        int getCachedPincode(Device*, ::PinCode&) override { return 1; }
                        int getPincodeUseCount(Device*, const ::PinCode&) override { return 0; }
                        void countPincodeUse(Device*, const ::PinCode&) override {}
                        void removeClient(uint32_t) override {}
                        void statedump(std::string&) override {}
                    };
                    auto owned = std::make_unique<HoldingAgent>();
                    HoldingAgent* agent = owned.get();
                    PairingManager* pairing = PairingManager::instance();
                    pairing->setAgent(std::move(owned));
                    BD_ADDR address{};
                    const uint8_t bytes[6] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x42};
                    std::copy(bytes, bytes + 6, address.addr);
                    Device* device = DeviceManager::instance()->getDevice(address, true);
                    if (!device) return std::vector<std::string>{"no device"};
                    pairing->postUserConfirmationRequest(UserConfirmationPairingAttempt(device, 123456, true));
                    auto waitFor = [](const std::function<bool()>& done) {
                        for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
                        return done();
                    };
                    if (!waitFor([&] { return agent->started > 0 && pairing->isPairing(device); }))
                        return std::vector<std::string>{"the agent was never asked"};
                    ConnectionManager* connections = ConnectionManager::instance();
                    connections->connectionAttempt(device, 0x10, 0, true);
                    connections->connectionResult(device, 0x10, 0, 4);
                    std::vector<std::string> faults;
                    if (!waitFor([&] { return agent->completed != -1; }))
                        faults.push_back("the pairing never ended");
                    else if (agent->completed != 4)
                        faults.push_back("the pairing ended with " + std::to_string(agent->completed.load()));
                    if (pairing->isPairing(device)) faults.push_back("the device is still pairing");
                    return faults;
                }),
                ::testing::ExitedWithCode(0), "composition: 0 faults");
}

// The services outside this device's service set are the service manager's once the debug
// settings turn them on.
TEST_F(Composition, ServicesTurnedOnByTheDebugSettingsAreTheServiceManagers) {
    EXPECT_EXIT(runComposedDaemon(
                    [](zelko::testing::vcontroller::Air&) {
                        std::vector<std::string> faults;
                        const std::tuple<const char*, uint32_t, Service*> optional[] = {
                            {"hands-free", HandsfreeService::kServiceMask, HandsfreeService::instance()},
                            {"Braille", BrailleService::kServiceMask, BrailleService::instance()},
                        };
                        for (const auto& [name, mask, service] : optional)
                            if (ServiceManager::instance()->serviceForMask(mask) != service)
                                faults.push_back(std::string("the ") + name + " service is not the service manager's");
                        return faults;
                    },
                    [](zelko::testing::ScratchRoot& root) {
                        root.writeFile("/var/mobile/Library/Preferences/com.zelko.Harbolt.debug.plist",
                                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ServiceSettings</key>"
                                       "<dict><key>handsfree</key><true/><key>braille</key><true/></dict></dict></plist>");
                    }),
                ::testing::ExitedWithCode(0), "composition: 0 faults");
}

// A device whose name the defaults database knows for its maker takes that row's defaults
// when it changes: the device manager asks the database.
TEST_F(Composition, ADeviceTakesItsDefaultsFromTheDatabase) {
    EXPECT_EXIT(runComposedDaemon(
                    [](zelko::testing::vcontroller::Air&) {
                        BD_ADDR address{};
                        const uint8_t bytes[6] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x47};
                        std::copy(bytes, bytes + 6, address.addr);
                        Device* device = DeviceManager::instance()->getDevice(address, true);
                        if (!device) return std::vector<std::string>{"no device"};
                        device->setName("Kit One", PropertyTime::now());
                        DeviceManager::instance()->notifyDeviceChanged(device);
                        DeviceDefaults defaults;
                        if (!device->getDeviceDefaults(defaults) || defaults.defaultName != "Kit One")
                            return std::vector<std::string>{"the device has not the database's defaults"};
                        return std::vector<std::string>{};
                    },
                    [](zelko::testing::ScratchRoot& root) {
                        if (defaults_test::makeDefaultsDatabase(root, DeviceDefaultsDatabase::kDefaultPath).empty())
                            std::_Exit(102);
                    }),
                ::testing::ExitedWithCode(0), "composition: 0 faults");
}

// The stack's news of a new local address reaches the checked-in apps.
TEST_F(Composition, ANewLocalAddressReachesTheApps) {
    EXPECT_EXIT(runComposedDaemon([](zelko::testing::vcontroller::Air&) {
                    tethrad_test::FakeEvents events;
                    if (!tethrad_test::registerTestApp(events, 0, "com.example.composed", "com.example.composed-central"))
                        return std::vector<std::string>{"the app was not checked in"};
                    {
                        StackLockGuard lock;
                        LE_GAP_NotifyAddressChange();
                    }
                    // The news goes to the apps on the LE queue.
                    bool heard = false;
                    for (int i = 0; i < 2000 && !heard; ++i) {
                        lowEnergyQueue().sync([&] {
                            const std::vector<int64_t> ids = events.ids();
                            heard = std::find(ids.begin(), ids.end(), 37) != ids.end();
                        });
                        if (!heard) std::this_thread::sleep_for(5ms);
                    }
                    if (!heard) return std::vector<std::string>{"the app never heard of the new address"};
                    return std::vector<std::string>{};
                }),
                ::testing::ExitedWithCode(0), "composition: 0 faults");
}

// An LE device tagged as a watch has its IRK copied from the local keychain into the
// synchronised one, and an unpaired watch untagged has it removed from both: the device
// manager's tag changes reach the LE security manager.
TEST_F(Composition, TaggingAWatchMovesItsIrkThroughTheSynchronisedKeychain) {
    EXPECT_EXIT(runComposedDaemon([](zelko::testing::vcontroller::Air&) {
                    LeDeviceAddress watch;
                    watch.bytes = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x46};
                    LeDeviceManager* devices = LeDeviceManager::instance();
                    const LeDeviceId id = devices->getDeviceForAddress(watch, true, false);
                    const std::vector<uint8_t> irk(16, 0x5A);
                    if (BTKCSetLEData(watch, id, kLeKeyRemoteIrk, irk.data(), irk.size(), false) != kBTKCSuccess)
                        return std::vector<std::string>{"the local keychain takes no IRK"};
                    // Empty when that keychain holds no IRK of the watch.
                    auto stored = [&](bool synced) {
                        std::vector<uint8_t> local, sync;
                        size_t localLength = 0, syncLength = 0;
                        int localStatus = -1, syncStatus = -1;
                        BTKCCopyLEData(watch, kLeKeyRemoteIrk, &local, &localLength, &localStatus, &sync,
                                       &syncLength, &syncStatus);
                        if (synced) return syncStatus == 0 ? sync : std::vector<uint8_t>();
                        return localStatus == 0 ? local : std::vector<uint8_t>();
                    };
                    std::vector<std::string> faults;
                    devices->addTag(id, kLeWristDeviceTag);
                    if (stored(true) != irk) faults.push_back("a tagged watch's IRK is not synchronised");
                    devices->removeTag(id, kLeWristDeviceTag);
                    if (!stored(true).empty() || !stored(false).empty())
                        faults.push_back("an untagged unpaired watch's IRK is still kept");
                    return faults;
                }),
                ::testing::ExitedWithCode(0), "composition: 0 faults");
}

}  // namespace
