/*
 * Turns events, link statistics and service queries into metric records and hands them to the
 * metrics connection. A submission loads the shared connection once, gets a box for the record's
 * identifier from container(), fills it and passes it to SubmitMetric. submit() does this for a
 * record type fixed at compile time, while serviceEvent, submitMetricEvent and submitHxlpMetric
 * first map a runtime code to an identifier. init() publishes connection_ and joins the listener
 * lists; shutdown() undoes both.
 */
#include "Server/platform/clients/Metrics.h"

#include <cstdio>

#include "Server/core/SystemInfo.h"
#include "Server/core/messaging/ScalablePipeApi.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/managers/Device.h"
#include "Server/managers/PowerManager.h"
#include "Server/platform/Platform.h"

using namespace zelko::metrics;
using platform::metrics::MetricContainer;
using platform::metrics::ServerConnection;

namespace {

constexpr uint32_t kZelkoAccessoryFeature = 12;

// Looks up the LE device an event refers to. Other events get default facts, so their identifier
// is never used for a lookup.
LeDeviceFacts leFactsOf(const MetricEvent& event) {
    LeDeviceFacts facts;
    // Compares by enumerator order: the tags about a device must stay contiguous between these
    // two, or their records lose the device details.
    if (event.tag < MetricEvent::LeSessionDeviceConnectionRequest || event.tag > MetricEvent::LeDeviceUnpaired)
        return facts;
    LeDeviceManager* le = LeDeviceManager::instance();
    LeDeviceAddress address = le->getDeviceAddress(event.identifier);
    facts.addressType = address.type;
    facts.address = address.bytes;
    facts.name = le->getName(event.identifier);
    facts.cloudIdentifier = le->getHelvarIdentifier(event.identifier);
    facts.hasBuiltinServices = le->hasTag(event.identifier, "HasBuiltinServices");
    return facts;
}

}  // namespace

Metrics* Metrics::createInstance() {
    return new Metrics();
}

Metrics* Metrics::instance() {
    // Built once, on first use, and never deleted, so the `this` held by callbacks and listener
    // lists stays valid until the process ends.
    static Metrics* metrics = createInstance();
    return metrics;
}

// Copies what the records need out of the device, so the builders work on plain values and never
// touch a Device. A null device gives default facts, not a failure.
ClassicDeviceFacts Metrics::factsOf(Device* device) {
    ClassicDeviceFacts f;
    if (!device) return f;
    std::copy(device->address().addr, device->address().addr + 6, f.address.begin());
    f.name = device->getName();
    f.deviceType = static_cast<int32_t>(device->getDeviceType());
    f.makerDevice = device->supportsZelkoFeature(kZelkoAccessoryFeature);
    f.hasDeviceId = device->getDeviceId(f.vendorIdSource, f.vendorId, f.productId, f.version);
    // After a failed lookup the four numbers are zero, whatever the call may have left in them.
    if (!f.hasDeviceId) f.vendorIdSource = f.vendorId = f.productId = f.version = 0;
    f.hasClassOfDevice = device->getClassOfDevice(f.classOfDevice);
    return f;
}

uint32_t Metrics::productIdOfOwnDevice(Device* device) {
    return device ? factsOf(device).ownProductId() : 0;
}

// Registers the query callbacks before the connection is published and the listeners after it, so
// the first listener event already finds a connection.
void Metrics::init() {
    auto connection = std::make_shared<ServerConnection>(kComponent);
    connection->RegisterQueriableMetricCallbackForIdentifier([this](uint32_t) { submitPowerState(); },
                                                             MetricIdentifier<BluetoothPowerState>::value);
    connection->RegisterQueriableMetricCallbackForIdentifier([this](uint32_t) { submitPairedDevices(); },
                                                             MetricIdentifier<BluetoothPairedDevices>::value);
    // The pipe manager answers later with a FennixState metric event.
    connection->RegisterQueriableMetricCallbackForIdentifier([](uint32_t) { scalablePipeManager()->readLeRssi(); },
                                                             MetricIdentifier<BluetoothFennixState>::value);
    // From here isConnected() is true and submissions go through.
    connection_.store(std::move(connection));
    PowerManager::instance()->addListener(this);
    pairingEventListeners().addListener(this);
    ServiceManager::instance()->addServiceEventListener(this);
}

void Metrics::shutdown() {
    // Makes a second shutdown, or one without init, do nothing.
    if (!connection()) return;
    // The listeners leave in the reverse of init's order and before the connection is cleared.
    ServiceManager::instance()->removeServiceEventListener(this);
    pairingEventListeners().removeListener(this);
    PowerManager::instance()->removeListener(this);
    // Whoever still holds the connection finishes with it; it goes when the last one lets go.
    connection_.store(nullptr);
}

std::unique_ptr<MetricContainer> Metrics::container(const std::shared_ptr<ServerConnection>& connection,
                                                    uint32_t identifier) {
    // A null connection gives a null box, so callers that got a box may use their connection
    // without testing it again.
    if (!connection) return nullptr;
    return platform::metrics::MetricFactory::getSharedMetricFactory()->newMetricContainerWithIdentifier(identifier);
}

// Build fills an empty record by reference and runs before submit returns, so callers may capture
// their arguments by reference. Without a box it is not called at all, which also skips the
// lookups inside it.
template <typename Record, typename Build>
void Metrics::submit(Build build) {
    // Loaded once and kept: a second load for SubmitMetric could return null if shutdown ran in
    // between.
    std::shared_ptr<ServerConnection> c = connection();
    auto box = container(c, MetricIdentifier<Record>::value);
    if (!box) return;
    {
        // The record ends with this scope, before the box is submitted, so the box must not depend
        // on it afterwards.
        Record record;
        build(record);
        storeMetricRecord(box.get(), &record);
    }
    c->SubmitMetric(std::move(box));
}

void Metrics::submitPowerState() {
    // Any state other than kPowerOn is reported as not powered.
    submit<BluetoothPowerState>(
        [](BluetoothPowerState& r) { buildPowerState(r, PowerManager::instance()->getPowerState() == kPowerOn); });
}

void Metrics::submitPairedDevices() {
    submit<BluetoothPairedDevices>([](BluetoothPairedDevices& r) {
        std::vector<ClassicDeviceFacts> devices;
        for (Device* d : pairedClassicDevices()) devices.push_back(factsOf(d));
        buildPairedDevices(r, devices);
    });
}

// The record carries the state read now, not the arguments of the power event.
void Metrics::powerStateChanged() {
    submitPowerState();
}

void Metrics::pairingComplete(Device* device, int32_t result) {
    submit<BluetoothPairing>([&](BluetoothPairing& r) { buildPairing(r, factsOf(device), result); });
}

void Metrics::deviceUnpaired(Device* device, int32_t result) {
    submit<BluetoothUnpairing>([&](BluetoothUnpairing& r) { buildUnpairing(r, factsOf(device), result); });
}

// Identifier 0 means the event code has no record: code 3 stops here, code 11 goes on.
void Metrics::serviceEvent(Device* device, uint32_t mask, int event, int result) {
    uint32_t identifier = serviceEventIdentifier(event);
    if (identifier == 0) return;
    std::shared_ptr<ServerConnection> c = connection();
    auto box = container(c, identifier);
    if (!box) return;
    // A box the store function could not fill is dropped unsent.
    if (storeServiceEvent(box.get(), factsOf(device), mask, event, result)) c->SubmitMetric(std::move(box));
}

void Metrics::submitMetricEvent(const MetricEvent& event) {
    uint32_t identifier = metricIdForTag(event.tag);
    if (identifier == 0) return;
    std::shared_ptr<ServerConnection> c = connection();
    auto box = container(c, identifier);
    if (!box) return;
    // leFactsOf runs here, after the box exists, so no device is looked up while disconnected.
    if (storeMetricEvent(box.get(), event, leFactsOf(event))) c->SubmitMetric(std::move(box));
}

void Metrics::submitHxlpMetric(const HXLPMetricRecord& record) {
    uint32_t identifier = hxlpIdentifier(record.kind);
    if (identifier == 0) return;
    std::shared_ptr<ServerConnection> c = connection();
    auto box = container(c, identifier);
    if (!box) return;
    if (storeHxlpMetric(box.get(), record, factsOf(record.device))) c->SubmitMetric(std::move(box));
}

void Metrics::submitHardwareFailure(const char* text, int32_t result, const char* script) {
    submit<BluetoothHwFailure>([&](BluetoothHwFailure& r) { buildHwFailure(r, text, result, script); });
}

void Metrics::submitA2dpLinkInfo(const A2dpLinkStatistics& statistics) {
    submit<BluetoothA2DPAudioLinkInfo>([&](BluetoothA2DPAudioLinkInfo& r) {
        ClassicDeviceFacts facts = factsOf(statistics.device);
        // A null pointer leaves the device fields out of the record; default facts would have
        // reported zeros as if they were known.
        buildA2dpLinkInfo(r, statistics, statistics.device ? &facts : nullptr, SystemInfo::instance()->supportsLinkDiversity());
    });
}

void Metrics::submitHfpLinkInfo(const HfpLinkStatistics& statistics) {
    submit<BluetoothHFPAudioLinkInfo>([&](BluetoothHFPAudioLinkInfo& r) {
        ClassicDeviceFacts facts = factsOf(statistics.device);
        buildHfpLinkInfo(r, statistics, statistics.device ? &facts : nullptr, SystemInfo::instance()->supportsLinkDiversity());
    });
}

void Metrics::submitFirmwareError(uint32_t kind, uint32_t detail) {
    submit<BluetoothFWError>([&](BluetoothFWError& r) {
        std::string firmware;
        // Zero means the version was read; otherwise the record goes out without a firmware name.
        bool known = Platform::instance()->getFirmwareVersion(firmware) == 0;
        buildFirmwareError(r, known ? &firmware : nullptr, kind, detail);
    });
}

void Metrics::submitQuaspPairingEvent(uint32_t event) {
    submit<BluetoothQuaspPairing>([&](BluetoothQuaspPairing& r) { buildQuaspPairing(r, event, nullptr); });
}

// The count travels as a pointer so that null can mean "no count", as in submitQuaspPairingEvent.
void Metrics::submitQuaspPairingCount(uint32_t event, uint64_t count) {
    submit<BluetoothQuaspPairing>([&](BluetoothQuaspPairing& r) { buildQuaspPairing(r, event, &count); });
}

void Metrics::submitQobLinkInfo(const LinkInfoMetricRecord& report) {
    if (report.kind == LinkInfoMetricRecord::AudioLinkInfo) {
        // Checked before submit() because submit() ignores the builder's result and would send an
        // empty record for a refused report. Reports of another kind match neither branch and are
        // dropped.
        if (!report.event || report.eventLength < LinkInfoMetricRecord::kAudioLinkInfoLength) return;
        submit<BluetoothQOBAudioLinkInfo>([&](BluetoothQOBAudioLinkInfo& r) {
            buildQobAudioLinkInfo(r, report.event, report.eventLength);
        });
    } else if (report.kind == LinkInfoMetricRecord::FennixLinkInfo) {
        if (!report.event || report.eventLength < LinkInfoMetricRecord::kFennixLinkInfoLength) return;
        submit<BluetoothQOBFennixLinkInfo>([&](BluetoothQOBFennixLinkInfo& r) {
            buildQobFennixLinkInfo(r, report.event, report.eventLength);
        });
    }
}
