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

    // Tags 12 to 21: the raiser fills the fields.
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
};

// The metric name and id of a tag ("" and 0 outside 0..21).
const char* metricNameForTag(int32_t tag);
uint32_t metricIdForTag(int32_t tag);

// The metrics component's submission; until it installs one, events are dropped.
using MetricSubmitter = std::function<void(const MetricEvent& event)>;
void setMetricSubmitter(MetricSubmitter submitter);
// Synchronous; `event` may be destroyed as soon as it returns.
void submitMetricEvent(const MetricEvent& event);

struct HXLPMetricRecord {
    enum Kind : int32_t { Crash = 0, Statistics, EarState, Battery, DoubleTapSetting };
    int32_t kind = 0;
    uint32_t device = 0;
    std::vector<int32_t> values;
};
struct LinkInfoMetricRecord {
    enum Kind : int32_t { AudioLinkInfo = 0, FennixLinkInfo };
    int32_t kind = 0;
    const uint8_t* event = nullptr;  // valid during the call only
    size_t eventLength = 0;
};
uint32_t metricIdForHXLPKind(int32_t kind);
uint32_t metricIdForLinkInfoKind(int32_t kind);
