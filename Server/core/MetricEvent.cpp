/*
 * Builds metric records and hands them, with other reports from the daemon, to the functions the
 * metrics component installs. Factory methods set the tag and the payload fields it uses, leaving
 * the rest at their defaults. Tables map a tag or kind to its metric id. Each submit function
 * copies its receiver under the shared mutex and calls it after unlocking, on the raiser's thread;
 * with no receiver the report is dropped.
 */
#include "Server/core/MetricEvent.h"

#include <mutex>

namespace {

struct Metric {
    const char* name;
    uint32_t id;
};
// Indexed by tag, so the rows must stand in the order of MetricEvent::Tag. The ids do not follow
// the tags in sequence: tag 11 has 0xB0034 and tag 12 has 0xB0021, so an id cannot be computed
// from its tag.
const Metric kMetrics[] = {
    {"BluetoothLeSessionRegister", 0xB0013},
    {"BluetoothLeSessionUnregister", 0xB0014},
    {"BluetoothLeSessionScanStart", 0xB0015},
    {"BluetoothLeSessionScanStop", 0xB0016},
    {"BluetoothLeSessionDeviceConnectionRequest", 0xB0017},
    {"BluetoothLeSessionDeviceConnectionResult", 0xB0018},
    {"BluetoothLeSessionDeviceDisconnectionRequest", 0xB0019},
    {"BluetoothLeSessionDeviceDisconnectionResult", 0xB001A},
    {"BluetoothLeSessionDeviceDiscoverServices", 0xB001B},
    {"BluetoothLeDeviceServicesDiscovered", 0xB001C},
    {"BluetoothLeDevicePaired", 0xB0033},
    {"BluetoothLeDeviceUnpaired", 0xB0034},
    {"BluetoothFennixConnection", 0xB0021},
    {"BluetoothFennixDisconnection", 0xB0022},
    {"BluetoothFennixUpgrade", 0xB0023},
    {"BluetoothFennixGenericError", 0xB0024},
    {"BluetoothFennixState", 0xB0025},
    {"BluetoothCloudPairingInitiated", 0xB0035},
    {"BluetoothCloudPairingSendFailure", 0xB0027},
    {"BluetoothCloudPairingReceiveFailure", 0xB0028},
    {"BluetoothCloudPairingRoleFailure", 0xB0029},
    {"BluetoothCloudPairingPairFailure", 0xB002A},
};
// Catches a tag added without its row, or the reverse. It compares counts alone, so two swapped
// rows would still compile.
static_assert(sizeof(kMetrics) / sizeof(kMetrics[0]) == MetricEvent::TagCount);

// Guards both g_submitter and g_receivers.
std::mutex g_m;
MetricSubmitter g_submitter;
MetricReceivers g_receivers;

// The common start of the session events that carry an application state. The scan and service
// discovery events do not go through here and leave applicationState at 0.
MetricEvent withSession(MetricEvent::Tag tag, std::string session, int32_t appState) {
    MetricEvent e(tag);
    e.sessionName = std::move(session);
    e.applicationState = appState;
    return e;
}

}  // namespace

MetricEvent MetricEvent::sessionRegister(std::string session, int32_t appState, int32_t background) {
    MetricEvent e = withSession(LeSessionRegister, std::move(session), appState);
    // Reduces any non-zero background value to 1, so 2 and -1 are both stored as 1.
    e.flags[0] = background != 0 ? 1 : 0;
    return e;
}
MetricEvent MetricEvent::sessionUnregister(std::string session, int32_t appState) {
    return withSession(LeSessionUnregister, std::move(session), appState);
}
// The filter is taken by value and moved into the record, so the event owns its list and the
// caller's own vector is not tied to it.
MetricEvent MetricEvent::scanStart(std::string session, int32_t value, std::vector<BluetoothUUID> filter,
                                   uint8_t flag1, uint8_t flag2) {
    MetricEvent e(LeSessionScanStart);
    e.sessionName = std::move(session);
    e.values[0] = value;
    e.services = std::move(filter);
    e.flags[0] = flag1;
    e.flags[1] = flag2;
    return e;
}
// Shares values[0] with scanStart but sets no filter or flags, so a reader has to look at the tag
// before interpreting the slots.
MetricEvent MetricEvent::scanStop(std::string session, int32_t value1, int32_t value2) {
    MetricEvent e(LeSessionScanStop);
    e.sessionName = std::move(session);
    e.values[0] = value1;
    e.values[1] = value2;
    return e;
}
MetricEvent MetricEvent::connectionRequest(std::string session, int32_t appState, const Identifier& device) {
    MetricEvent e = withSession(LeSessionDeviceConnectionRequest, std::move(session), appState);
    e.identifier = device;
    return e;
}
MetricEvent MetricEvent::connectionResult(std::string session, int32_t appState, const Identifier& device,
                                          int32_t result) {
    MetricEvent e = withSession(LeSessionDeviceConnectionResult, std::move(session), appState);
    e.identifier = device;
    // The outcome has its own field; values stays zero for connection and disconnection events.
    e.result = result;
    return e;
}
MetricEvent MetricEvent::disconnectionRequest(std::string session, int32_t appState,
                                              const Identifier& device) {
    MetricEvent e = withSession(LeSessionDeviceDisconnectionRequest, std::move(session), appState);
    e.identifier = device;
    return e;
}
MetricEvent MetricEvent::disconnectionResult(std::string session, int32_t appState, const Identifier& device,
                                             int32_t result) {
    MetricEvent e = withSession(LeSessionDeviceDisconnectionResult, std::move(session), appState);
    e.identifier = device;
    e.result = result;
    return e;
}
// The two numbers surround the device in the argument list but go to neighbouring slots, value1 to
// values[0] and value2 to values[1].
MetricEvent MetricEvent::discoverServices(std::string session, int32_t value1, const Identifier& device,
                                          int32_t value2) {
    MetricEvent e(LeSessionDeviceDiscoverServices);
    e.sessionName = std::move(session);
    e.values[0] = value1;
    e.identifier = device;
    e.values[1] = value2;
    return e;
}
// No session is involved, so sessionName stays empty; the same holds for the paired and unpaired
// events.
MetricEvent MetricEvent::servicesDiscovered(const Identifier& device, int32_t value) {
    MetricEvent e(LeDeviceServicesDiscovered);
    e.identifier = device;
    e.values[0] = value;
    return e;
}
MetricEvent MetricEvent::devicePaired(const Identifier& device, int32_t value1, int32_t value2) {
    MetricEvent e(LeDevicePaired);
    e.identifier = device;
    e.values[0] = value1;
    e.values[1] = value2;
    return e;
}
MetricEvent MetricEvent::deviceUnpaired(const Identifier& device) {
    MetricEvent e(LeDeviceUnpaired);
    e.identifier = device;
    return e;
}

// From this tag on, the payload goes by position into numbers and strings instead of the named
// fields. The first value, a byte, is widened to 64 bits in numbers[0].
MetricEvent MetricEvent::fennixConnection(uint8_t pipeType, uint64_t msSinceLeConnection) {
    MetricEvent e(FennixConnection);
    e.numbers[0] = pipeType;
    e.numbers[1] = msSinceLeConnection;
    return e;
}
// The parameter is a reference to an array of exactly eight, so a shorter or longer array does not
// compile and the loop fills numbers completely.
MetricEvent MetricEvent::fennixDisconnection(const uint64_t (&values)[8]) {
    MetricEvent e(FennixDisconnection);
    for (int i = 0; i < 8; ++i) e.numbers[i] = values[i];
    return e;
}
MetricEvent MetricEvent::fennixUpgrade(const uint64_t (&values)[8]) {
    MetricEvent e(FennixUpgrade);
    for (int i = 0; i < 8; ++i) e.numbers[i] = values[i];
    return e;
}
// Uses the first three positions; numbers[3] to numbers[7] remain 0.
MetricEvent MetricEvent::fennixGenericError(uint32_t value1, uint32_t value2, uint32_t value3) {
    MetricEvent e(FennixGenericError);
    e.numbers[0] = value1;
    e.numbers[1] = value2;
    e.numbers[2] = value3;
    return e;
}
// Four arguments are stored as they come and two values are derived. With timeA 1000, timeB 5000,
// timeD 500 and periodC 1000, numbers[3] is 4000 and numbers[6] is (4000 - 500) / 1000, which is 3
// because the division drops the remainder.
MetricEvent MetricEvent::fennixState(bool active, uint64_t timeA, uint64_t timeB, uint32_t periodC, uint64_t timeD,
                                     int8_t rssi) {
    MetricEvent e(FennixState);
    e.numbers[0] = active ? 1 : 0;
    e.numbers[1] = timeA;
    e.numbers[2] = timeB;
    // Gives 0 when timeB lies before timeA, so a reader cannot tell reversed times from equal ones
    // by this value alone.
    e.numbers[3] = timeB >= timeA ? timeB - timeA : 0;
    e.numbers[4] = periodC;
    e.numbers[5] = timeD;
    // Unsigned arithmetic would wrap to a huge count when the link's times are out of order.
    e.numbers[6] = periodC != 0 && timeB >= timeA && timeB - timeA >= timeD ? (timeB - timeA - timeD) / periodC : 0;
    // Widened through int64_t to keep the sign: -60 is stored as 0xFFFFFFFFFFFFFFC4, and a
    // receiver that casts it back to a signed type reads -60 again.
    e.numbers[7] = static_cast<uint64_t>(static_cast<int64_t>(rssi));
    return e;
}
// All four positions are texts, which fills strings; numbers is not used.
MetricEvent MetricEvent::cloudPairingInitiated(std::string model, std::string product, std::string version,
                                               std::string fourth) {
    MetricEvent e(CloudPairingInitiated);
    e.strings[0] = std::move(model);
    e.strings[1] = std::move(product);
    e.strings[2] = std::move(version);
    e.strings[3] = std::move(fourth);
    return e;
}
// Numbers and text share one numbering. The text is the second value, so it goes to strings[1],
// while numbers[1] and strings[0] stay empty.
MetricEvent MetricEvent::cloudPairingSendFailure(uint8_t failurePoint, std::string messageType, uint64_t error) {
    MetricEvent e(CloudPairingSendFailure);
    e.numbers[0] = failurePoint;
    e.strings[1] = std::move(messageType);
    e.numbers[2] = error;
    return e;
}
MetricEvent MetricEvent::cloudPairingReceiveFailure(std::string text) {
    MetricEvent e(CloudPairingReceiveFailure);
    e.strings[0] = std::move(text);
    return e;
}
MetricEvent MetricEvent::cloudPairingRoleFailure(bool localLacksIdentifier) {
    MetricEvent e(CloudPairingRoleFailure);
    e.numbers[0] = localLacksIdentifier ? 1 : 0;
    return e;
}
// As the first position is a number, the texts start at strings[1]; strings[0] is left empty.
MetricEvent MetricEvent::cloudPairingPairFailure(bool rejectedLocally, std::string text1, std::string text2) {
    MetricEvent e(CloudPairingPairFailure);
    e.numbers[0] = rejectedLocally ? 1 : 0;
    e.strings[1] = std::move(text1);
    e.strings[2] = std::move(text2);
    return e;
}

// The range check protects the table access: tag 21 reads the last row, while 22 and -1 give the
// empty string, not a null pointer.
const char* metricNameForTag(int32_t tag) {
    return tag >= 0 && tag < MetricEvent::TagCount ? kMetrics[tag].name : "";
}
uint32_t metricIdForTag(int32_t tag) {
    return tag >= 0 && tag < MetricEvent::TagCount ? kMetrics[tag].id : 0;
}

// Here too the ids have a gap: kind 3 gives 0xB002F but kind 4 gives 0xB0038. Other kinds give 0,
// so a caller can take 0 as having no metric.
uint32_t metricIdForHXLPKind(int32_t kind) {
    static const uint32_t ids[] = {0xB002C, 0xB002D, 0xB002E, 0xB002F, 0xB0038};
    return kind >= 0 && kind < 5 ? ids[kind] : 0;
}
uint32_t metricIdForLinkInfoKind(int32_t kind) {
    return kind == 0 ? 0xB003A : kind == 1 ? 0xB003B : 0;
}

// Replaces the earlier submitter; an empty function makes later events drop. A submission that
// already copied the old one may still call it after this returns.
void setMetricSubmitter(MetricSubmitter submitter) {
    std::lock_guard<std::mutex> lock(g_m);
    g_submitter = std::move(submitter);
}

void submitMetricEvent(const MetricEvent& event) {
    MetricSubmitter s;
    {
        std::lock_guard<std::mutex> lock(g_m);
        s = g_submitter;
    }
    // Called without g_m held, so the submitter may raise another event or install a new submitter
    // without deadlock.
    if (s) s(event);
}

// Replaces the whole set at once. A member left empty drops its kind of report, even if the
// previous set had a function there.
void setMetricReceivers(MetricReceivers receivers) {
    std::lock_guard<std::mutex> lock(g_m);
    g_receivers = std::move(receivers);
}

void submitFirmwareError(uint32_t kind, uint32_t detail) {
    std::function<void(uint32_t, uint32_t)> f;
    {
        std::lock_guard<std::mutex> lock(g_m);
        // Copies just the member needed, since the other receivers play no part in this call.
        f = g_receivers.firmwareError;
    }
    if (f) f(kind, detail);
}

// The record is passed on by reference and its event bytes are not copied, so both must stay valid
// until this returns.
void submitLinkInfo(const LinkInfoMetricRecord& report) {
    std::function<void(const LinkInfoMetricRecord&)> f;
    {
        std::lock_guard<std::mutex> lock(g_m);
        f = g_receivers.linkInfo;
    }
    if (f) f(report);
}

void submitQuaspPairingEvent(uint32_t kind) {
    std::function<void(uint32_t)> f;
    {
        std::lock_guard<std::mutex> lock(g_m);
        f = g_receivers.quaspPairingEvent;
    }
    if (f) f(kind);
}

// Has its own receiver, apart from that of submitQuaspPairingEvent, so installing one of them does
// not cover the other. A count of 0 is passed on like any other.
void submitQuaspPairingCount(uint32_t kind, uint64_t count) {
    std::function<void(uint32_t, uint64_t)> f;
    {
        std::lock_guard<std::mutex> lock(g_m);
        f = g_receivers.quaspPairingCount;
    }
    if (f) f(kind, count);
}
