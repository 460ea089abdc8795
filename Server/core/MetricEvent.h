#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Server/core/BluetoothUUID.h"

// Usage and failure events for the wireless metrics service. The raiser builds a record on
// its stack and hands it over; the receiver keeps nothing of it after the call.
struct MetricEvent {
    enum Tag : int32_t {
        LeSessionRegister = 0,
        LeSessionUnregister,
        LeSessionScanStart,
        LeSessionScanStop,
        LeSessionDeviceConnectionRequest,
        LeSessionDeviceConnectionResult,
        LeSessionDeviceDisconnectionRequest,
        LeSessionDeviceDisconnectionResult,
        LeSessionDeviceDiscoverServices,
        LeDeviceServicesDiscovered,
        LeDevicePaired,
        LeDeviceUnpaired,
        FennixConnection,
        FennixDisconnection,
        FennixUpgrade,
        FennixGenericError,
        FennixState,
        CloudPairingInitiated,
        CloudPairingSendFailure,
        CloudPairingReceiveFailure,
        CloudPairingRoleFailure,
        CloudPairingPairFailure,
        TagCount
    };
    using Identifier = std::array<uint8_t, 16>;

    int32_t tag = 0;
    // The payload fields; each tag uses the ones its metric needs, in this order.
    std::string sessionName;
    int32_t applicationState = 0;
    Identifier identifier{};
    std::vector<BluetoothUUID> services;
    int32_t values[4] = {0, 0, 0, 0};
    uint8_t flags[2] = {0, 0};
    int32_t result = 0;
    std::string text;  // the string some raisers of the later tags start with
    // Tags 12 to 21: value n of the tag's layout is numbers[n - 1] when it is a number (a
    // byte, a 32- or 64-bit value) and strings[n - 1] when it is a text.
    uint64_t numbers[8] = {};
    std::string strings[4];

    explicit MetricEvent(Tag t) : tag(t) {}

    static MetricEvent sessionRegister(std::string session, int32_t appState, int32_t background);
    static MetricEvent sessionUnregister(std::string session, int32_t appState);
    static MetricEvent scanStart(std::string session, int32_t value, std::vector<BluetoothUUID> filter,
                                 uint8_t flag1, uint8_t flag2);
    static MetricEvent scanStop(std::string session, int32_t value1, int32_t value2);
    static MetricEvent connectionRequest(std::string session, int32_t appState, const Identifier& device);
    static MetricEvent connectionResult(std::string session, int32_t appState, const Identifier& device,
                                        int32_t result);
    static MetricEvent disconnectionRequest(std::string session, int32_t appState, const Identifier& device);
    static MetricEvent disconnectionResult(std::string session, int32_t appState, const Identifier& device,
                                           int32_t result);
    static MetricEvent discoverServices(std::string session, int32_t value1, const Identifier& device,
                                        int32_t value2);
    static MetricEvent servicesDiscovered(const Identifier& device, int32_t value);
    static MetricEvent devicePaired(const Identifier& device, int32_t value1, int32_t value2);
    static MetricEvent deviceUnpaired(const Identifier& device);

    static MetricEvent fennixConnection(uint8_t pipeType, uint64_t msSinceLeConnection);
    // Tags 13 and 14 carry their eight values in the order of their layouts.
    static MetricEvent fennixDisconnection(const uint64_t (&values)[8]);
    static MetricEvent fennixUpgrade(const uint64_t (&values)[8]);
    static MetricEvent fennixGenericError(uint32_t value1, uint32_t value2, uint32_t value3);
    // From one query of the companion LE link: times A, B and D and the period C in
    // milliseconds; B - A and the whole periods in B - D - A are derived here (0 when C is 0
    // or B - D - A would be negative).
    static MetricEvent fennixState(bool active, uint64_t timeA, uint64_t timeB, uint32_t periodC, uint64_t timeD,
                                   int8_t rssi);
    static MetricEvent cloudPairingInitiated(std::string model, std::string product, std::string version,
                                             std::string fourth);
    static MetricEvent cloudPairingSendFailure(uint8_t failurePoint, std::string messageType, uint64_t error);
    static MetricEvent cloudPairingReceiveFailure(std::string text);
    static MetricEvent cloudPairingRoleFailure(bool localLacksIdentifier);
    static MetricEvent cloudPairingPairFailure(bool rejectedLocally, std::string text1, std::string text2);
};

// The metric name and id of a tag ("" and 0 outside 0..21).
const char* metricNameForTag(int32_t tag);
uint32_t metricIdForTag(int32_t tag);

// The metrics component's submission; until it installs one, events are dropped.
using MetricSubmitter = std::function<void(const MetricEvent& event)>;
void setMetricSubmitter(MetricSubmitter submitter);
// Synchronous; `event` may be destroyed as soon as it returns.
void submitMetricEvent(const MetricEvent& event);

class Device;

// An accessory's HXLP metric. Kind 1 carries two 3-byte values in place of values[0] and
// values[1].
struct HXLPMetricRecord {
    enum Kind : int32_t { Crash = 0, Statistics, EarState, Battery, DoubleTapSetting };
    int32_t kind = 0;
    Device* device = nullptr;  // the accessory; none for kind 3
    uint32_t values[4] = {0, 0, 0, 0};
    uint8_t triples[2][3] = {{0, 0, 0}, {0, 0, 0}};
};
// A controller link report as the vendor event decoded it; a report shorter than its kind's
// layout (251 and 236 bytes) is not read.
struct LinkInfoMetricRecord {
    enum Kind : int32_t { AudioLinkInfo = 0, FennixLinkInfo };
    static constexpr size_t kAudioLinkInfoLength = 251;
    static constexpr size_t kFennixLinkInfoLength = 236;
    int32_t kind = 0;
    const uint8_t* event = nullptr;  // valid during the call only
    size_t eventLength = 0;
};
uint32_t metricIdForHXLPKind(int32_t kind);
uint32_t metricIdForLinkInfoKind(int32_t kind);

// The metrics component's other inputs from the daemon's lower components; until it installs
// them, reports are dropped. Synchronous, like submitMetricEvent.
struct MetricReceivers {
    // A firmware error of kind 0..6 with its detail.
    std::function<void(uint32_t kind, uint32_t detail)> firmwareError;
    // A controller link report (its bytes are valid during the call only).
    std::function<void(const LinkInfoMetricRecord& report)> linkInfo;
    // A Quasp pairing event, and one that carries a count.
    std::function<void(uint32_t kind)> quaspPairingEvent;
    std::function<void(uint32_t kind, uint64_t count)> quaspPairingCount;
};
void setMetricReceivers(MetricReceivers receivers);
void submitFirmwareError(uint32_t kind, uint32_t detail);
void submitLinkInfo(const LinkInfoMetricRecord& report);
void submitQuaspPairingEvent(uint32_t kind);
void submitQuaspPairingCount(uint32_t kind, uint64_t count);
