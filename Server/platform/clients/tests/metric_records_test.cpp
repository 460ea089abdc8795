/*
 * Checks the metric record builders by their output: a record is filled, stored in a
 * MetricContainer, and its bytes are decoded by protoc against the schema or parsed back. The
 * helpers car, buds and tag supply fixed devices, and a2dpStream and hfpCall supply statistics
 * whose quotients do not all divide evenly, so that rounding shows. The table kCases joins a
 * record name, a way to make its bytes and the expected text. Later tests take the edges: absent
 * fields, zero divisors, short reports, unknown codes and names.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <unistd.h>

#include "Server/platform/clients/MetricRecords.h"
#include "testing/scratch/ScratchRoot.h"

using namespace zelko::metrics;
using platform::metrics::MetricContainer;

namespace {

// What protoc makes of a record's bytes against the schema, without the timestamp line.
std::string decode(const std::string& type, const std::string& bytes) {
    // mkstemp writes the unique name into this array, so it must be a writable buffer and not a
    // string literal.
    char path[] = "/tmp/metric-record-XXXXXX";
    int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    // The two METRICS macros are string literals that the compiler joins to their neighbours.
    // Standard error is merged into the output, so a protoc complaint appears in the failed
    // comparison.
    std::string command = "protoc --decode=zelko.metrics." + type + " -I " METRICS_PROTO_DIR " " METRICS_PROTO " < " +
                          path + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    ::unlink(path);
    // The timestamp differs from run to run and would spoil the comparison. It is removed only
    // when it is the first line.
    if (out.rfind("timestamp: ", 0) == 0) out.erase(0, out.find('\n') + 1);
    return out;
}

// Stores the record the way Metrics::submit does and returns the container's bytes. The record is
// taken by reference because storing it also stamps it.
template <typename Record>
std::string stored(Record& r) {
    MetricContainer c(MetricIdentifier<Record>::value);
    storeMetricRecord(&c, &r);
    EXPECT_TRUE(c.hasRecord());
    EXPECT_EQ(c.recordIdentifier(), MetricIdentifier<Record>::value);
    return c.bytes();
}

// For records whose type is known at compile time: starts from an empty one, lets build fill it,
// then stores it.
template <typename Record, typename Build>
std::string built(Build build) {
    Record r;
    build(r);
    return stored(r);
}

// For records chosen by a runtime identifier; the store function makes the record itself and must
// report success.
template <typename Store>
std::string storedBy(uint32_t identifier, Store store) {
    MetricContainer c(identifier);
    EXPECT_TRUE(store(&c));
    return c.bytes();
}

// A device of another maker, with a class of device but no Device ID. Its records carry a name
// class and the four Device ID numbers as zeros. The class 0x200404 prints as 2098180.
ClassicDeviceFacts car() {
    ClassicDeviceFacts d;
    d.address = {'A', 'B', 'C', 'D', 'E', 'F'};
    d.name = "BMW";
    d.deviceType = 5;
    d.hasClassOfDevice = true;
    d.classOfDevice = 0x200404;
    return d;
}

// A device of the maker's own, with a Device ID. Its pairing and service records carry
// own_product_id 8194 in place of the name class and the four numbers.
ClassicDeviceFacts buds() {
    ClassicDeviceFacts d;
    d.address = {'a', 'b', 'c', 'd', 'e', 'f'};
    d.name = "Pod";
    d.deviceType = 9;
    d.makerDevice = true;
    d.hasDeviceId = true;
    d.vendorIdSource = 1, d.vendorId = 76, d.productId = 8194, d.version = 256;
    return d;
}

// Address type 1 is what makes the records say public_address: false; the default type gives true.
LeDeviceFacts tag() {
    LeDeviceFacts d;
    d.addressType = 1;
    d.address = {'u', 'v', 'w', 'x', 'y', 'z'};
    d.name = "Tag";
    d.cloudIdentifier = "cloud-1";
    d.hasBuiltinServices = true;
    return d;
}

// The identifier stands for a device but does not appear in the decoded text; the device fields
// come from the facts passed beside the event.
MetricEvent::Identifier someDevice() {
    MetricEvent::Identifier id{};
    id[0] = 9;
    return id;
}

// Follows Metrics::submitMetricEvent, from tag to identifier to store function, with the facts
// given here and not looked up.
std::string metric(const MetricEvent& e, const LeDeviceFacts& d = {}) {
    return storedBy(metricIdForTag(e.tag), [&](MetricContainer* c) { return storeMetricEvent(c, e, d); });
}

// The same two steps as Metrics::serviceEvent.
std::string service(int code, const ClassicDeviceFacts& d, uint32_t mask, int32_t result) {
    return storedBy(serviceEventIdentifier(code),
                    [&](MetricContainer* c) { return storeServiceEvent(c, d, mask, code, result); });
}

std::string hxlp(const HXLPMetricRecord& h, const ClassicDeviceFacts& d) {
    return storedBy(hxlpIdentifier(h.kind), [&](MetricContainer* c) { return storeHxlpMetric(c, h, d); });
}

// Fills values from index 0; entries not listed keep their defaults. The list must not be longer
// than the values array.
HXLPMetricRecord hxlpRecord(int32_t kind, std::initializer_list<uint32_t> values) {
    HXLPMetricRecord h;
    h.kind = kind;
    int i = 0;
    for (uint32_t v : values) h.values[i++] = v;
    return h;
}

// An A2DP stream of two link-quality reports on a device with antenna diversity.
A2dpLinkStatistics a2dpStream() {
    A2dpLinkStatistics s;
    // With two reports these sums average to -90.5, -85.5 and -80.5. The record shows -90, -85 and
    // -80, so averages are cut toward zero.
    s.quality.noiseFloorSum[0] = -181, s.quality.noiseFloorSum[1] = -171, s.quality.noiseFloorSum[2] = -161;
    s.quality.noiseFloorMax[0] = -88, s.quality.noiseFloorMax[1] = -83, s.quality.noiseFloorMax[2] = -78;
    s.quality.reportCount = 2;
    // 75 over two reports is 37.5, stored as 37.
    s.quality.channelCountSum = 75;
    s.quality.fewestChannels = 30;
    s.quality.antenna0Packets = 2, s.quality.antenna1Packets = 1;  // 66.67% and 33.33%
    s.quality.reportSeconds = 4, s.quality.switches = 5;            // 1.25 a second
    // The good-packet sums 11 and 6 come out as 3 and 2, and three packets over five switches as
    // 1: these quotients are rounded up, unlike the averages.
    s.quality.maxGoodSum = 11, s.quality.minGoodSum = 6;
    s.firstPacketCounter = 2, s.transmittedPackets = 3;  // 66.67% truncated
    s.purgedDataEvents = 1;
    s.localSlave = true;
    s.aclConnections = 2;
    // The first time needs 33 bits and the record keeps the low 32, so 0x100000005 is expected as
    // 5.
    s.samples = {{0x100000005ull, -60}, {12, 1}};
    s.retransmissionPercentages = {3, 0};
    s.bitrate160 = 1, s.bitrate222 = 0, s.bitrate256 = 2;
    return s;
}

HfpLinkStatistics hfpCall() {
    HfpLinkStatistics s;
    s.quality.reportCount = 3;
    // Over three reports: -270 gives -90, -262 gives -87 and -250 gives -83, again cut toward
    // zero.
    s.quality.noiseFloorSum[0] = -270, s.quality.noiseFloorSum[1] = -262, s.quality.noiseFloorSum[2] = -250;
    s.quality.noiseFloorMax[0] = -85, s.quality.noiseFloorMax[1] = -80, s.quality.noiseFloorMax[2] = -75;
    s.quality.channelCountSum = 100;
    s.quality.fewestChannels = 20;
    // The divisors of the shares below: first transmissions are measured against 3 slots,
    // retransmissions against 7.
    s.txSlots = 3, s.retransmissionSlots = 7;
    // 1 and 2 of 3 give 33 and 66 percent, 5 of 7 gives 71, 3 of 3 gives 100 and 1 of 7 gives 14,
    // with fractions dropped.
    s.cpuTransmission = 1, s.transmission = 2, s.retransmissionSent = 5, s.reception = 3, s.retransmissionReceived = 1;
    // The packet share counts both kinds of slot, (1 + 2) of (3 + 7) = 30 percent; the call time
    // share uses 1 of 3 = 33.
    s.epaTxSlots = 1, s.epaRetransmissionSlots = 2;
    s.aclConnections = 1;
    s.durationSeconds = 42;
    return s;
}

// Byte i holds i, so a value read back names its own offset. The sizes used stay below 256, so no
// byte value repeats.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}

struct Case {
    const char* record;
    // A function, so the bytes are made when the test runs and a failed expectation is reported
    // inside that test.
    std::function<std::string()> bytes;
    // Null means that the text need only be non-empty; the values of those records are checked
    // separately.
    const char* decoded;
};

// Attempt records have no result line, which is the one difference from kCarResult. The lines
// stand in field-number order, as protoc prints them.
const char kCarService[] =
    "address_prefix: \"ABC\"\nservice_mask: 16\nmaker_device: false\nname_class: \"bmw\"\nproduct_id: 0\n"
    "vendor_id: 0\nvendor_id_source: 0\nversion: 0\naddress: \"ABCDEF\"\ndevice_name: \"BMW\"\n";
const char kCarResult[] =
    "address_prefix: \"ABC\"\nservice_mask: 16\nresult: -3\nmaker_device: false\nname_class: \"bmw\"\nproduct_id: 0\n"
    "vendor_id: 0\nvendor_id_source: 0\nversion: 0\naddress: \"ABCDEF\"\ndevice_name: \"BMW\"\n";
// The audio start and stop records take no service mask, although the cases pass one.
const char kBudsAudio[] =
    "address_prefix: \"abc\"\nresult: 0\nmaker_device: true\nown_product_id: 8194\naddress: \"abcdef\"\n"
    "device_name: \"Pod\"\n";
// Shared by the connection and disconnection requests; kTagResult adds the result line.
const char kTagRequest[] =
    "session_name: \"app\"\napplication_state: 8\naddress_prefix: \"uvw\"\npublic_address: false\n"
    "address: \"uvwxyz\"\ndevice_name: \"Tag\"\n";
const char kTagResult[] =
    "session_name: \"app\"\napplication_state: 8\naddress_prefix: \"uvw\"\nresult: 14\npublic_address: false\n"
    "address: \"uvwxyz\"\ndevice_name: \"Tag\"\n";

// Eight different values, so that two swapped fields show up. The expected lines are not in
// numeric order because the schema numbers these fields differently.
const uint64_t kEight[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// One row for each record type. A new record needs a row here, since the test compares the number
// of distinct names with kMetricRecordCount.
const Case kCases[] = {
    {"BluetoothPowerState", [] { return built<BluetoothPowerState>([](auto& r) { buildPowerState(r, true); }); },
     "powered: true\n"},
    {"BluetoothPairedDevices",
     [] { return built<BluetoothPairedDevices>([](auto& r) { buildPairedDevices(r, {car(), buds()}); }); },
     "address_prefix: \"ABC\"\naddress_prefix: \"abc\"\nmaker_device: false\nmaker_device: true\n"
     "own_product_id: 0\nown_product_id: 8194\ndevice_type: 5\ndevice_type: 9\naddress: \"ABCDEF\"\n"
     "address: \"abcdef\"\ndevice_name: \"BMW\"\ndevice_name: \"Pod\"\n"},
    {"BluetoothPairing", [] { return built<BluetoothPairing>([](auto& r) { buildPairing(r, car(), 0); }); },
     "address_prefix: \"ABC\"\nresult: 0\nclass_of_device: 2098180\nmaker_device: false\nproduct_id: 0\n"
     "vendor_id: 0\nvendor_id_source: 0\nversion: 0\nname_class: \"bmw\"\naddress: \"ABCDEF\"\n"
     "device_name: \"BMW\"\n"},
    {"BluetoothUnpairing", [] { return built<BluetoothUnpairing>([](auto& r) { buildUnpairing(r, buds(), 5); }); },
     "address_prefix: \"abc\"\nresult: 5\nmaker_device: true\nown_product_id: 8194\naddress: \"abcdef\"\n"
     "device_name: \"Pod\"\n"},
    {"BluetoothServiceConnectionAttempt", [] { return service(1, car(), 16, 0); }, kCarService},
    {"BluetoothServiceDisconnectionAttempt", [] { return service(2, car(), 16, 0); }, kCarService},
    {"BluetoothServiceConnectionResult", [] { return service(11, car(), 16, -3); }, kCarResult},
    {"BluetoothServiceDisconnectionResult", [] { return service(12, car(), 16, -3); }, kCarResult},
    {"BluetoothSCOAudioStart", [] { return service(101, buds(), 1, 0); }, kBudsAudio},
    {"BluetoothSCOAudioStop", [] { return service(102, buds(), 1, 0); }, kBudsAudio},
    {"BluetoothA2DPAudioStart", [] { return service(201, buds(), 2, 0); }, kBudsAudio},
    {"BluetoothA2DPAudioStop", [] { return service(202, buds(), 2, 0); }, kBudsAudio},
    {"BluetoothLeSessionRegister", [] { return metric(MetricEvent::sessionRegister("app", 8, 1)); },
     "session_name: \"app\"\napplication_state: 8\nbackground_central: true\n"},
    {"BluetoothLeSessionUnregister", [] { return metric(MetricEvent::sessionUnregister("app", 1)); },
     "session_name: \"app\"\napplication_state: 1\n"},
    {"BluetoothLeSessionScanStart",
     [] {
         // The last two arguments, 1 and 0, come out as allow_duplicates: true and
         // background_central: false.
         return metric(MetricEvent::scanStart("app", 8, {BluetoothUUID::fromUInt16(0x180D)}, 1, 0));
     },
     "session_name: \"app\"\napplication_state: 8\nservices: \"0x180D\"\nallow_duplicates: true\n"
     "background_central: false\n"},
    {"BluetoothLeSessionScanStop", [] { return metric(MetricEvent::scanStop("app", 8, 12)); },
     "session_name: \"app\"\napplication_state: 8\ndevice_count: 12\n"},
    {"BluetoothLeSessionDeviceConnectionRequest",
     [] { return metric(MetricEvent::connectionRequest("app", 8, someDevice()), tag()); }, kTagRequest},
    {"BluetoothLeSessionDeviceConnectionResult",
     [] { return metric(MetricEvent::connectionResult("app", 8, someDevice(), 14), tag()); }, kTagResult},
    {"BluetoothLeSessionDeviceDisconnectionRequest",
     [] { return metric(MetricEvent::disconnectionRequest("app", 8, someDevice()), tag()); }, kTagRequest},
    {"BluetoothLeSessionDeviceDisconnectionResult",
     [] { return metric(MetricEvent::disconnectionResult("app", 8, someDevice(), 14), tag()); }, kTagResult},
    {"BluetoothLeSessionDeviceDiscoverServices",
     [] {
         MetricEvent e = MetricEvent::discoverServices("app", 1, someDevice(), 0);
         // The list is put on the event directly, and the record takes its services line from
         // there.
         e.services = {BluetoothUUID::fromUInt16(0x180F)};
         return metric(e, tag());
     },
     "session_name: \"app\"\nvalue: 1\naddress_prefix: \"uvw\"\nservices: \"0x180F\"\npublic_address: false\n"
     "address: \"uvwxyz\"\ndevice_name: \"Tag\"\n"},
    {"BluetoothLeDeviceServicesDiscovered",
     [] {
         MetricEvent e = MetricEvent::servicesDiscovered(someDevice(), 0);
         // A repeated field prints one line per entry, in the order given.
         e.services = {BluetoothUUID::fromUInt16(0x1800), BluetoothUUID::fromUInt16(0x1801)};
         return metric(e, tag());
     },
     "address_prefix: \"uvw\"\nservices: \"0x1800\"\nservices: \"0x1801\"\npublic_address: false\n"
     "address: \"uvwxyz\"\ndevice_name: \"Tag\"\n"},
    {"BluetoothLeDevicePaired", [] { return metric(MetricEvent::devicePaired(someDevice(), 3, 0), tag()); },
     "value: 3\nhas_builtin_services: true\ncloud_identifier: \"cloud-1\"\naddress: \"uvwxyz\"\n"
     "device_name: \"Tag\"\n"},
    {"BluetoothLeDeviceUnpaired", [] { return metric(MetricEvent::deviceUnpaired(someDevice()), tag()); },
     "cloud_identifier: \"cloud-1\"\naddress: \"uvwxyz\"\ndevice_name: \"Tag\"\n"},
    {"BluetoothFennixConnection", [] { return metric(MetricEvent::fennixConnection(2, 350)); },
     "connection_delay_ms: 350\npipe_type: 2\n"},
    {"BluetoothFennixDisconnection", [] { return metric(MetricEvent::fennixDisconnection(kEight)); },
     "value2: 2\nvalue3: 3\nvalue1: 1\nvalue6: 6\nvalue4: 4\nvalue5: 5\nvalue7: 7\nvalue8: 8\n"},
    {"BluetoothFennixUpgrade", [] { return metric(MetricEvent::fennixUpgrade(kEight)); },
     "value1: 1\nvalue3: 3\nvalue2: 2\nvalue6: 6\nvalue4: 4\nvalue5: 5\nvalue7: 7\nvalue8: 8\n"},
    {"BluetoothFennixGenericError", [] { return metric(MetricEvent::fennixGenericError(58, 1640, 0xF1)); },
     "value1: 58\nvalue2: 1640\nvalue3: 241\n"},
    // B - A = 900, B - D - A = 800: four whole periods of 200 ms; RSSI -42 as a 64-bit value.
    {"BluetoothFennixState", [] { return metric(MetricEvent::fennixState(true, 100, 1000, 200, 100, -42)); },
     "active: true\ntime_a: 100\ntime_b: 1000\nb_minus_a: 900\ntime_d: 100\nperiods: 4\n"
     "rssi: 18446744073709551574\nperiod_c: 200\n"},
    {"BluetoothCloudPairingInitiated",
     [] { return metric(MetricEvent::cloudPairingInitiated("Watch1,1", "Watch", "1.0", "")); },
     "model: \"Watch1,1\"\nproduct: \"Watch\"\nversion: \"1.0\"\nfourth: \"\"\n"},
    {"BluetoothCloudPairingSendFailure", [] { return metric(MetricEvent::cloudPairingSendFailure(3, "keys", 77)); },
     "message_type: \"keys\"\nerror_code: 77\nfailure_point: 3\n"},
    {"BluetoothCloudPairingReceiveFailure", [] { return metric(MetricEvent::cloudPairingReceiveFailure("bad")); },
     "text: \"bad\"\n"},
    {"BluetoothCloudPairingRoleFailure", [] { return metric(MetricEvent::cloudPairingRoleFailure(true)); },
     "local_lacks_identifier: true\n"},
    {"BluetoothCloudPairingPairFailure", [] { return metric(MetricEvent::cloudPairingPairFailure(false, "a", "b")); },
     "text1: \"a\"\ntext2: \"b\"\nrejected_locally: false\n"},
    {"BluetoothA2DPAudioLinkInfo",
     [] {
         return built<BluetoothA2DPAudioLinkInfo>([](auto& r) {
             ClassicDeviceFacts d = buds();
             // Facts and the diversity flag are both given, so the Device ID numbers and the
             // antenna fields appear. "Pod" is not a known name, so name_class is present but
             // empty.
             buildA2dpLinkInfo(r, a2dpStream(), &d, true);
         });
     },
     "local_role_slave: true\npurged_data_events: 1\nsample_times: 5\nsample_times: 12\nsample_values: -60\n"
     "sample_values: 1\nacl_connections: 2\nretransmission_percentages: 3\nretransmission_percentages: 0\n"
     "name_class: \"\"\nproduct_id: 8194\nvendor_id: 76\nvendor_id_source: 1\nversion: 256\n"
     "packet_counter_share: 66\nnoise_floor_max_50: -88\nnoise_floor_max_75: -83\nnoise_floor_max_90: -78\n"
     "noise_floor_average_50: -90\nnoise_floor_average_75: -85\nnoise_floor_average_90: -80\n"
     "average_channels: 37\nfewest_channels: 30\nbitrate_160: 1\nbitrate_222: 0\nbitrate_256: 2\n"
     "antenna0_share: 67\nantenna1_share: 33\nswitch_rate: 2\npackets_per_switch: 1\nmin_good_packets: 2\n"
     "max_good_packets: 3\n"},
    {"BluetoothHFPAudioLinkInfo",
     [] {
         // No device and no diversity: the name class, Device ID and antenna lines are missing
         // altogether.
         return built<BluetoothHFPAudioLinkInfo>([](auto& r) { buildHfpLinkInfo(r, hfpCall(), nullptr, false); });
     },
     "local_role_slave: false\nacl_connections: 1\ndurations: 42\ncpu_transmission_share: 33\n"
     "transmission_share: 66\nretransmission_sent_share: 71\nreception_share: 100\n"
     "retransmission_received_share: 14\nepa_packet_share: 30\nepa_call_time_share: 33\nnoise_floor_max_50: -85\n"
     "noise_floor_max_75: -80\nnoise_floor_max_90: -75\nnoise_floor_average_50: -90\nnoise_floor_average_75: -87\n"
     "noise_floor_average_90: -83\naverage_channels: 33\nfewest_channels: 20\n"},
    {"BluetoothHXLPCrash", [] { return hxlp(hxlpRecord(0, {}), buds()); },
     "own_product_id: 8194\naddress: \"abcdef\"\ndevice_name: \"Pod\"\n"},
    {"BluetoothHXLPStatistics",
     [] {
         // The numbers at index 2 and 3 become value3 and value4; value1 and value2 come from the
         // byte triples set below.
         HXLPMetricRecord h = hxlpRecord(1, {0, 0, 9, 10});
         h.triples[0][0] = 'x', h.triples[0][1] = 'y', h.triples[0][2] = 'z';
         h.triples[1][0] = 'p', h.triples[1][1] = 'q', h.triples[1][2] = 'r';
         return hxlp(h, car());
     },
     "value1: \"xyz\"\nvalue2: \"pqr\"\nvalue3: 9\nvalue4: 10\nown_product_id: 0\n"},
    {"BluetoothHXLPEarState", [] { return hxlp(hxlpRecord(2, {2, 1}), buds()); },
     "bud_side: 2\nin_ear_state: 1\nown_product_id: 8194\n"},
    {"BluetoothHXLPBattery", [] { return hxlp(hxlpRecord(3, {80}), {}); }, "level: 80\n"},
    {"BluetoothHXLPDoubleTapSetting", [] { return hxlp(hxlpRecord(4, {3, 3}), buds()); },
     "left_action: 3\nright_action: 3\nown_product_id: 8194\n"},
    {"BluetoothHwFailure",
     [] { return built<BluetoothHwFailure>([](auto& r) { buildHwFailure(r, "UNKNOWN", 1, "init"); }); },
     "text: \"UNKNOWN\"\nresult: 1\nscript_name: \"init\"\n"},
    {"BluetoothFWError",
     [] {
         return built<BluetoothFWError>([](auto& r) {
             // Lives as long as the build call, which is when the builder reads it through the
             // pointer. The detail 0x20C03 prints as 134147.
             std::string fw = "fw-1";
             buildFirmwareError(r, &fw, 5, 0x20C03);
         });
     },
     "firmware_name: \"fw-1\"\nkind: 5\ndetail: 134147\n"},
    {"BluetoothQuaspPairing",
     [] {
         return built<BluetoothQuaspPairing>([](auto& r) {
             uint64_t n = 4;
             buildQuaspPairing(r, 1, &n);
         });
     },
     "event: 1\ncount: 4\n"},
    {"BluetoothQOBAudioLinkInfo",
     [] {
         // 251 bytes is the shortest audio report that is accepted.
         std::vector<uint8_t> b = pattern(251);
         return built<BluetoothQOBAudioLinkInfo>([&](auto& r) { buildQobAudioLinkInfo(r, b.data(), b.size()); });
     },
     nullptr},
    {"BluetoothQOBFennixLinkInfo",
     [] {
         // 236 bytes is the shortest length for this layout.
         std::vector<uint8_t> b = pattern(236);
         return built<BluetoothQOBFennixLinkInfo>([&](auto& r) { buildQobFennixLinkInfo(r, b.data(), b.size()); });
     },
     nullptr},
};

TEST(MetricRecords, EveryRecordDecodesAgainstTheSchemaWithItsFieldsInOrder) {
    // A set, so a name listed twice counts once and cannot hide a missing record from the final
    // count.
    std::set<std::string> seen;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.record);
        seen.insert(c.record);
        // Zero would mean that the name in the table is not a known record.
        EXPECT_NE(metricRecordIdentifier(c.record), 0u);
        std::string text = decode(c.record, c.bytes());
        if (c.decoded) EXPECT_EQ(text, c.decoded);
        else EXPECT_FALSE(text.empty());
    }
    // Fails when a record type has no row, even if the rows that exist all pass.
    EXPECT_EQ(seen.size(), kMetricRecordCount);
}

TEST(MetricRecords, LinkReportsAreReadAtTheirOffsetsLittleEndian) {
    std::vector<uint8_t> b = pattern(251);
    BluetoothQOBAudioLinkInfo audio;
    ASSERT_TRUE(buildQobAudioLinkInfo(audio, b.data(), b.size()));
    ASSERT_EQ(audio.list1_size(), 22);
    // Element 1 covers bytes 4 to 7, lowest byte first.
    EXPECT_EQ(audio.list1(1), 0x07060504u);
    EXPECT_EQ(audio.list2(0), 0x5B5A5958u);  // offset 88
    EXPECT_EQ(audio.list3(4), 0x7F7E7D7Cu);  // offset 124
    ASSERT_EQ(audio.list4_size(), 10);
    // The entries are five bytes apart from offset 128: one byte, then 16-bit values at 1 and 3.
    // Entry 1 is at 128 + 5 = 133, so its 16-bit values are not aligned.
    EXPECT_EQ(audio.list4(1), 133u);     // entry 1 starts at 133
    EXPECT_EQ(audio.list5(1), 0x8786u);  // its 16-bit value at 1
    EXPECT_EQ(audio.list6(9), 0xB1B0u);  // entry 9 at 173, value at 176
    EXPECT_EQ(audio.list7(0), 0xB3B2u);
    EXPECT_EQ(audio.list8(3), 0xC5C4u);
    // The last group has four bytes per entry: single bytes at 234 and 235 and a 16-bit value at
    // 236 for entry 9.
    EXPECT_EQ(audio.list9(9), 234u);
    EXPECT_EQ(audio.list10(9), 235u);
    EXPECT_EQ(audio.list11(9), 0xEDECu);
    // Read from offset 246, right before the final byte at 250.
    EXPECT_EQ(audio.scalar3(), 0xF9F8F7F6u);
    EXPECT_EQ(audio.scalar4(), 250u);

    std::vector<uint8_t> f = pattern(236);
    BluetoothQOBFennixLinkInfo fennix;
    ASSERT_TRUE(buildQobFennixLinkInfo(fennix, f.data(), f.size()));
    // The pattern value 0x0C shows that this field starts at offset 12.
    EXPECT_EQ(fennix.scalar4(), 0x0F0E0D0Cu);
    ASSERT_EQ(fennix.list1_size(), 20);
    EXPECT_EQ(fennix.list2(19), 0xAFAEADACu);
    ASSERT_EQ(fennix.list3_size(), 8);
    EXPECT_EQ(fennix.list3(7), 0xBFBEu);
    ASSERT_EQ(fennix.list4_size(), 10);
    // The last four bytes, 232 to 235, so the layout ends exactly at 236.
    EXPECT_EQ(fennix.scalar5(), 0xEBEAE9E8u);

    // One byte short of either layout: nothing is read.
    BluetoothQOBAudioLinkInfo shortAudio;
    EXPECT_FALSE(buildQobAudioLinkInfo(shortAudio, b.data(), 250));
    EXPECT_EQ(shortAudio.list1_size(), 0);
    BluetoothQOBFennixLinkInfo shortFennix;
    EXPECT_FALSE(buildQobFennixLinkInfo(shortFennix, f.data(), 235));
    EXPECT_FALSE(shortFennix.has_scalar1());
    // A null report is refused even when the length given is long enough.
    EXPECT_FALSE(buildQobFennixLinkInfo(shortFennix, nullptr, 300));
}

TEST(MetricRecords, AStreamWithoutReportsHasNoAveragesAndRawDiversityTotals) {
    // Default statistics have no reports, seconds or switches, so the divisors of the averages and
    // rates are zero.
    A2dpLinkStatistics s;
    s.quality.antenna0Packets = 7;
    s.quality.minGoodSum = 3, s.quality.maxGoodSum = 9;
    BluetoothA2DPAudioLinkInfo r;
    buildA2dpLinkInfo(r, s, nullptr, true);
    // With no report seen, the maxima stay at -150.
    EXPECT_EQ(r.noise_floor_max_50(), -150);
    EXPECT_EQ(r.noise_floor_max_90(), -150);
    // An average over no reports is left out, so it cannot be mistaken for a measured zero.
    EXPECT_FALSE(r.has_noise_floor_average_50());
    EXPECT_FALSE(r.has_average_channels());
    EXPECT_EQ(r.fewest_channels(), 0u);
    // No transmitted packets means no divisor for this share.
    EXPECT_FALSE(r.has_packet_counter_share());
    EXPECT_FALSE(r.has_name_class());
    EXPECT_FALSE(r.has_product_id());
    // The share needs no reports: 7 of 7 packets is 100 percent.
    EXPECT_EQ(r.antenna0_share(), 100u);
    EXPECT_EQ(r.antenna1_share(), 0u);
    EXPECT_EQ(r.switch_rate(), 0u);
    EXPECT_EQ(r.packets_per_switch(), 7u);  // no switch: the raw totals
    EXPECT_EQ(r.min_good_packets(), 3u);
    EXPECT_EQ(r.max_good_packets(), 9u);

    // The same statistics with the diversity flag off: the antenna fields are absent, although the
    // counters are not zero.
    BluetoothA2DPAudioLinkInfo without;
    buildA2dpLinkInfo(without, s, nullptr, false);
    EXPECT_FALSE(without.has_antenna0_share());
    EXPECT_FALSE(without.has_max_good_packets());
}

TEST(MetricRecords, AVoiceLinkWithoutRetransmissionSlotsKeepsOnlyItsTxShares) {
    HfpLinkStatistics s = hfpCall();
    // Removes the divisor of the retransmission shares while the three transmit slots remain.
    s.retransmissionSlots = 0;
    BluetoothHFPAudioLinkInfo r;
    buildHfpLinkInfo(r, s, nullptr, false);
    EXPECT_TRUE(r.has_cpu_transmission_share());
    EXPECT_TRUE(r.has_reception_share());
    EXPECT_TRUE(r.has_epa_call_time_share());
    EXPECT_FALSE(r.has_retransmission_sent_share());
    EXPECT_FALSE(r.has_retransmission_received_share());
    // Left out although the transmit slots alone would give a divisor: this share needs
    // retransmission slots as well.
    EXPECT_FALSE(r.has_epa_packet_share());
    s.txSlots = 0;
    // A fresh record, because fields set in the first one would still count as present.
    BluetoothHFPAudioLinkInfo none;
    buildHfpLinkInfo(none, s, nullptr, false);
    EXPECT_FALSE(none.has_cpu_transmission_share());
    EXPECT_FALSE(none.has_epa_call_time_share());
}

TEST(MetricRecords, UnsetFieldsStayAbsentAndAStoredRecordKeepsItsTimestamp) {
    BluetoothPairing noClass;
    ClassicDeviceFacts d = car();
    // The class number is still in the facts; the flag alone decides whether it is recorded.
    d.hasClassOfDevice = false;
    buildPairing(noClass, d, 0);
    EXPECT_FALSE(noClass.has_class_of_device());
    EXPECT_TRUE(noClass.has_product_id());  // no Device ID record: present with 0
    EXPECT_EQ(noClass.vendor_id(), 0u);

    BluetoothHwFailure none;
    // Null strings leave their fields absent, which a reader of the record can tell from empty
    // text.
    buildHwFailure(none, nullptr, 2, nullptr);
    EXPECT_FALSE(none.has_text());
    EXPECT_FALSE(none.has_script_name());
    BluetoothFWError noFirmware;
    buildFirmwareError(noFirmware, nullptr, 0, 1);
    EXPECT_FALSE(noFirmware.has_firmware_name());
    BluetoothQuaspPairing event;
    buildQuaspPairing(event, 2, nullptr);
    EXPECT_FALSE(event.has_count());
    BluetoothPairedDevices empty;
    buildPairedDevices(empty, {});
    // An empty list leaves just the timestamp, and decode() removes that line.
    EXPECT_EQ(decode("BluetoothPairedDevices", stored(empty)), "");

    BluetoothPowerState r;
    buildPowerState(r, false);
    MetricContainer first(MetricIdentifier<BluetoothPowerState>::value);
    // The first store stamps the record itself, so r changes here.
    storeMetricRecord(&first, &r);
    ASSERT_TRUE(r.has_timestamp());
    uint64_t stamp = r.timestamp();
    EXPECT_EQ(first.timestamp(), stamp);
    MetricContainer second(MetricIdentifier<BluetoothPowerState>::value);
    storeMetricRecord(&second, &r);
    // The second store finds a timestamp and keeps it, so both containers carry the same moment.
    EXPECT_EQ(second.timestamp(), stamp);
    // The type is spelled out because a bare nullptr gives the compiler nothing to deduce it from.
    storeMetricRecord<BluetoothPowerState>(&second, nullptr);  // ignored
    // A null container is tolerated as well.
    storeMetricRecord(static_cast<MetricContainer*>(nullptr), &r);
}

TEST(MetricRecords, CodesTagsAndKindsWithoutARecordBuildNothing) {
    // One container for the three refused stores, so a single hasRecord() check at the end covers
    // them.
    MetricContainer c(0);
    EXPECT_FALSE(storeServiceEvent(&c, car(), 1, 3, 0));
    // Zero is the answer that makes Metrics return before it asks for a container.
    EXPECT_EQ(serviceEventIdentifier(3), 0u);
    EXPECT_EQ(serviceEventIdentifier(11), 0xB0010u);
    // The cast makes a tag value that has no record.
    MetricEvent tag22(static_cast<MetricEvent::Tag>(22));
    EXPECT_FALSE(storeMetricEvent(&c, tag22, {}));
    EXPECT_EQ(metricIdForTag(22), 0u);
    EXPECT_EQ(metricIdForTag(-1), 0u);
    EXPECT_FALSE(storeHxlpMetric(&c, hxlpRecord(5, {}), {}));
    EXPECT_EQ(hxlpIdentifier(-1), 0u);
    EXPECT_FALSE(c.hasRecord());
    EXPECT_STREQ(metricRecordName(0xB0037), "BluetoothQuaspPairing");
    // An identifier without a record gives an empty string, not null.
    EXPECT_STREQ(metricRecordName(0xB0005), "");
}

TEST(MetricRecords, AnUnknownLeDeviceGivesZeroAddressAPublicFlagAndNoName) {
    BluetoothLeSessionDeviceConnectionRequest r;
    MetricContainer c(0xB0017);
    // Default facts are also what a caller has when nothing is known about the device.
    ASSERT_TRUE(storeMetricEvent(&c, MetricEvent::connectionRequest("app", 1, someDevice()), LeDeviceFacts{}));
    ASSERT_TRUE(r.ParseFromString(c.bytes()));
    // The address is present as six zero bytes. The length is given explicitly because a plain
    // literal would end at its first zero.
    EXPECT_EQ(r.address(), std::string(6, '\0'));
    EXPECT_EQ(r.address_prefix(), std::string(3, '\0'));
    EXPECT_TRUE(r.public_address());
    EXPECT_EQ(r.device_name(), "");
}

TEST(MetricRecords, TheStateOfTheCompanionLinkNeverWraps) {
    struct Row {
        // The inputs a to d in the order fennixState takes them, followed by the two results
        // expected.
        uint64_t a, b;
        uint32_t c;
        uint64_t d;
        uint64_t bMinusA, periods;
    };
    // First row: 1000 - 100 = 900, less 100 is 800, and 800 / 200 = 4 periods. The later rows
    // would divide by zero or take an unsigned difference below zero; they must give 0 periods.
    const Row rows[] = {
        {100, 1000, 200, 100, 900, 4},
        {100, 1000, 0, 100, 900, 0},  // no period
        {1000, 100, 200, 0, 0, 0},    // B before A
        {100, 1000, 200, 950, 900, 0},  // D past B - A
    };
    for (const Row& r : rows) {
        MetricEvent e = MetricEvent::fennixState(true, r.a, r.b, r.c, r.d, -1);
        // Index 3 holds B minus A and index 6 the whole periods.
        EXPECT_EQ(e.numbers[3], r.bMinusA);
        EXPECT_EQ(e.numbers[6], r.periods);
    }
    MetricContainer c(0xB0025);
    ASSERT_TRUE(storeMetricEvent(&c, MetricEvent::fennixState(false, 0, 0, 0, 0, -5), {}));
    BluetoothFennixState state;
    ASSERT_TRUE(state.ParseFromString(c.bytes()));
    EXPECT_FALSE(state.active());
    EXPECT_EQ(state.rssi(), 0u);  // inactive: no RSSI
}

TEST(MetricRecords, OnlyTheKnownNamesClassifyExactlyAndInAnyAsciiCase) {
    // Pins the size of the list, so adding or removing a name means changing this number too.
    ASSERT_EQ(knownDeviceNames().size(), 65u);
    for (const std::string& name : knownDeviceNames()) {
        // A listed name must map to itself, so the list has to be kept in the form that the
        // records report.
        EXPECT_EQ(classifyDeviceByName(name), name);
        std::string upper = name;
        // Converted to unsigned char first, since toupper is undefined for negative char values.
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // The match ignores case, but the result is the listed spelling, not the caller's.
        EXPECT_EQ(classifyDeviceByName(upper), name) << upper;
    }
    struct Miss {
        const char* name;
    };
    // The whole name has to match: an added word, a space at either end, a missing or an extra
    // letter each give no class.
    const Miss misses[] = {{"My BMW"}, {"bmw "}, {" bmw"}, {"bm"}, {"bmwx"}, {"sync by 5"}, {""},
                           {"Audi\xC3\x84"}, {"\xC3\x84UDI"}};
    for (const Miss& m : misses) EXPECT_EQ(classifyDeviceByName(m.name), "") << m.name;
    // Bytes outside ASCII are not folded, whatever the locale would do with them.
    EXPECT_EQ(classifyDeviceByName("SUBAR\xD5"), "");
    // Spaces inside a name belong to it, and folding applies to each of its words.
    EXPECT_EQ(classifyDeviceByName("Hands Free System"), "hands free system");
}

}  // namespace
