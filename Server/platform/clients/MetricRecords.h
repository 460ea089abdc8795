#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Server/core/MetricEvent.h"
#include "Server/platform/clients/metrics.pb.h"
#include "platform/metrics/Metrics.h"

// The Bluetooth records of the metrics service: their identifiers, one store function per
// record type, and the builders that fill a record from what the daemon knows. The builders
// take plain facts, gathered by the metrics manager from the device managers, so that what a
// record holds does not depend on where the facts came from.

// Every record type with its identifier (component 0x0B in the upper 16 bits).
#define ZELKO_METRIC_RECORDS(X)                          \
    X(BluetoothPowerState, 0x000B0001)                   \
    X(BluetoothPairedDevices, 0x000B0002)                \
    X(BluetoothPairing, 0x000B0003)                      \
    X(BluetoothUnpairing, 0x000B0004)                    \
    X(BluetoothSCOAudioStart, 0x000B0007)                \
    X(BluetoothSCOAudioStop, 0x000B0008)                 \
    X(BluetoothA2DPAudioStart, 0x000B0009)               \
    X(BluetoothA2DPAudioStop, 0x000B000A)                \
    X(BluetoothServiceConnectionAttempt, 0x000B000F)     \
    X(BluetoothServiceConnectionResult, 0x000B0010)      \
    X(BluetoothServiceDisconnectionAttempt, 0x000B0011)  \
    X(BluetoothServiceDisconnectionResult, 0x000B0012)   \
    X(BluetoothLeSessionRegister, 0x000B0013)            \
    X(BluetoothLeSessionUnregister, 0x000B0014)          \
    X(BluetoothLeSessionScanStart, 0x000B0015)           \
    X(BluetoothLeSessionScanStop, 0x000B0016)            \
    X(BluetoothLeSessionDeviceConnectionRequest, 0x000B0017)    \
    X(BluetoothLeSessionDeviceConnectionResult, 0x000B0018)     \
    X(BluetoothLeSessionDeviceDisconnectionRequest, 0x000B0019) \
    X(BluetoothLeSessionDeviceDisconnectionResult, 0x000B001A)  \
    X(BluetoothLeSessionDeviceDiscoverServices, 0x000B001B)     \
    X(BluetoothLeDeviceServicesDiscovered, 0x000B001C)          \
    X(BluetoothHwFailure, 0x000B0020)                    \
    X(BluetoothFennixConnection, 0x000B0021)             \
    X(BluetoothFennixDisconnection, 0x000B0022)          \
    X(BluetoothFennixUpgrade, 0x000B0023)                \
    X(BluetoothFennixGenericError, 0x000B0024)           \
    X(BluetoothFennixState, 0x000B0025)                  \
    X(BluetoothCloudPairingSendFailure, 0x000B0027)      \
    X(BluetoothCloudPairingReceiveFailure, 0x000B0028)   \
    X(BluetoothCloudPairingRoleFailure, 0x000B0029)      \
    X(BluetoothCloudPairingPairFailure, 0x000B002A)      \
    X(BluetoothA2DPAudioLinkInfo, 0x000B002B)            \
    X(BluetoothHXLPCrash, 0x000B002C)                    \
    X(BluetoothHXLPStatistics, 0x000B002D)               \
    X(BluetoothHXLPEarState, 0x000B002E)                 \
    X(BluetoothHXLPBattery, 0x000B002F)                  \
    X(BluetoothFWError, 0x000B0030)                      \
    X(BluetoothHFPAudioLinkInfo, 0x000B0032)             \
    X(BluetoothLeDevicePaired, 0x000B0033)               \
    X(BluetoothLeDeviceUnpaired, 0x000B0034)             \
    X(BluetoothCloudPairingInitiated, 0x000B0035)        \
    X(BluetoothQuaspPairing, 0x000B0037)                 \
    X(BluetoothHXLPDoubleTapSetting, 0x000B0038)         \
    X(BluetoothQOBAudioLinkInfo, 0x000B003A)             \
    X(BluetoothQOBFennixLinkInfo, 0x000B003B)

template <typename Record>
struct MetricIdentifier;
#define ZELKO_METRIC_IDENTIFIER(name, id)                              \
    template <>                                                        \
    struct MetricIdentifier<zelko::metrics::name> {                    \
        static constexpr uint32_t value = id;                          \
    };
ZELKO_METRIC_RECORDS(ZELKO_METRIC_IDENTIFIER)
#undef ZELKO_METRIC_IDENTIFIER

// The record name of an identifier ("" for none of ours), and back (0 for none).
const char* metricRecordName(uint32_t identifier);
uint32_t metricRecordIdentifier(const std::string& name);
constexpr size_t kMetricRecordCount = 46;

// Stamps a record that has no timestamp yet and copies it into the container under the
// container's identifier. A null record or container is ignored. Defined for the record
// types above and no other.
template <typename Record>
void storeMetricRecord(platform::metrics::MetricContainer* container, Record* record);

// ---- the facts the builders take ----

// A classic device as the records see it.
struct ClassicDeviceFacts {
    std::array<uint8_t, 6> address{};
    std::string name;  // the user-defined name when set, else the reported one
    int32_t deviceType = 0;
    bool makerDevice = false;  // one of the maker's own accessories
    bool hasDeviceId = false;
    uint32_t productId = 0, vendorId = 0, vendorIdSource = 0, version = 0;
    bool hasClassOfDevice = false;
    uint32_t classOfDevice = 0;
    // The Device ID product id of a maker device, 0 for any other.
    uint32_t ownProductId() const { return makerDevice && hasDeviceId ? productId : 0; }
};

// An LE device as the records see it; an unknown identifier gives the defaults (zero
// address, public, no name).
struct LeDeviceFacts {
    uint8_t addressType = 0;
    std::array<uint8_t, 6> address{};
    std::string name;
    std::string cloudIdentifier;
    bool hasBuiltinServices = false;
};

// The link manager's statistics of one A2DP stream or one voice link.
struct LinkQualityAccumulators {
    int64_t noiseFloorSum[3] = {0, 0, 0};  // 50th, 75th, 90th percentile
    int32_t noiseFloorMax[3] = {-150, -150, -150};
    uint32_t reportCount = 0;
    uint64_t channelCountSum = 0;
    uint32_t fewestChannels = 0;  // smallest non-zero channel count, 0 for none
    // Antenna diversity: packets on antenna 0 and 1, report seconds, switches, and the sums
    // of the most and of the fewest good packets between switches.
    uint64_t antenna0Packets = 0, antenna1Packets = 0, reportSeconds = 0, switches = 0, maxGoodSum = 0,
             minGoodSum = 0;
};
struct A2dpLinkStatistics {
    LinkQualityAccumulators quality;
    Device* device = nullptr;
    uint16_t streamHandle = 0;
    uint64_t startTime = 0, endTime = 0;
    uint64_t firstPacketCounter = 0;
    uint64_t transmittedPackets = 0;
    uint32_t purgedDataEvents = 0;
    bool localSlave = false;
    uint32_t aclConnections = 0;
    struct Sample {
        uint64_t value;
        int8_t signedByte;
    };
    std::vector<Sample> samples;
    std::vector<uint32_t> retransmissionPercentages;
    uint32_t bitrate160 = 0, bitrate222 = 0, bitrate256 = 0;
};
struct HfpLinkStatistics {
    LinkQualityAccumulators quality;
    Device* device = nullptr;
    uint16_t handle = 0;
    uint64_t startTime = 0, endTime = 0;
    uint64_t txSlots = 0, retransmissionSlots = 0;
    uint64_t cpuTransmission = 0, cpuRetransmission = 0, transmission = 0, retransmissionSent = 0, reception = 0,
             retransmissionReceived = 0, epaTxSlots = 0, epaRetransmissionSlots = 0;
    bool localSlave = false;
    uint32_t aclConnections = 0;
    uint32_t durationSeconds = 0;
};

// ---- builders ----

// The reportable form of a device name: the name itself when it is one of the known generic
// names of car kits, cars and headsets (compared lower-cased, ASCII only), else "".
std::string classifyDeviceByName(const std::string& name);
// The 65 known names, in their table's order.
const std::vector<std::string>& knownDeviceNames();

void buildPowerState(zelko::metrics::BluetoothPowerState& r, bool powered);
void buildPairedDevices(zelko::metrics::BluetoothPairedDevices& r, const std::vector<ClassicDeviceFacts>& devices);
void buildPairing(zelko::metrics::BluetoothPairing& r, const ClassicDeviceFacts& d, int32_t result);
void buildUnpairing(zelko::metrics::BluetoothUnpairing& r, const ClassicDeviceFacts& d, int32_t result);

// The identifier of a service event's record, 0 for an event code that has none.
uint32_t serviceEventIdentifier(int eventCode);
// Builds and stores the service event's record; false when the code has none.
bool storeServiceEvent(platform::metrics::MetricContainer* container, const ClassicDeviceFacts& d, uint32_t mask,
                       int eventCode, int32_t result);

// The record of a metric event (tag 0..21; false for others), built and stored; `device` is
// the LE device the event names, if any.
bool storeMetricEvent(platform::metrics::MetricContainer* container, const MetricEvent& event,
                      const LeDeviceFacts& device);

void buildA2dpLinkInfo(zelko::metrics::BluetoothA2DPAudioLinkInfo& r, const A2dpLinkStatistics& s,
                       const ClassicDeviceFacts* device, bool diversity);
void buildHfpLinkInfo(zelko::metrics::BluetoothHFPAudioLinkInfo& r, const HfpLinkStatistics& s,
                      const ClassicDeviceFacts* device, bool diversity);

// The identifier of an HXLP kind (0 outside 0..4) and the record, built and stored; `device`
// is the accessory's.
uint32_t hxlpIdentifier(int32_t kind);
bool storeHxlpMetric(platform::metrics::MetricContainer* container, const HXLPMetricRecord& record,
                     const ClassicDeviceFacts& device);

void buildHwFailure(zelko::metrics::BluetoothHwFailure& r, const char* text, int32_t result, const char* script);
void buildFirmwareError(zelko::metrics::BluetoothFWError& r, const std::string* firmware, uint32_t kind,
                        uint32_t detail);
void buildQuaspPairing(zelko::metrics::BluetoothQuaspPairing& r, uint64_t event, const uint64_t* count);

// False (the record untouched) for a report shorter than its layout.
bool buildQobAudioLinkInfo(zelko::metrics::BluetoothQOBAudioLinkInfo& r, const uint8_t* report, size_t length);
bool buildQobFennixLinkInfo(zelko::metrics::BluetoothQOBFennixLinkInfo& r, const uint8_t* report, size_t length);
