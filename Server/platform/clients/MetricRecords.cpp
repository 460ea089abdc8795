/*
 * Fills typed metric records from Bluetooth events, device facts and link statistics, and hands
 * them to a metric container. The store functions pick the record type from an event code, tag or
 * kind, fill it and pass it through storeMetricRecord, which adds a timestamp if there is none; a
 * code they do not know gives false and stores nothing. The build functions only fill a record the
 * caller owns and leave the storing to the caller. The one list ZELKO_METRIC_RECORDS feeds both
 * the name table and the template instantiations, so a record type has to be in it to be found by
 * name and stored.
 */
#include "Server/platform/clients/MetricRecords.h"

#include <cctype>
#include <cmath>
#include <set>

using namespace zelko::metrics;

namespace {

// Pairs a record's class name with its identifier; the two lookup functions below search the same
// table in opposite directions.
struct RecordName {
    const char* name;
    uint32_t identifier;
};
// The # operator turns the class name itself into the string, so the names in the table are
// spelled exactly like the types.
#define ZELKO_METRIC_NAME(name, id) {#name, id},
const RecordName kRecordNames[] = {ZELKO_METRIC_RECORDS(ZELKO_METRIC_NAME)};
#undef ZELKO_METRIC_NAME
// Stops the build when the list and the declared count disagree, for example after a record was
// added to only one of them.
static_assert(sizeof(kRecordNames) / sizeof(kRecordNames[0]) == kMetricRecordCount);

// The length is passed explicitly, so zero bytes inside an address are kept. n must not exceed 6;
// the callers use 3 for the prefix and 6 for the whole address.
std::string bytes(const std::array<uint8_t, 6>& a, size_t n) {
    return std::string(reinterpret_cast<const char*>(a.data()), n);
}

// A zero denominator would give infinity or NaN, and casting those to an integer is undefined. The
// callers therefore test the denominator, or a count that is part of it, before they come here.
double quotient(uint64_t numerator, uint64_t denominator) {
    return static_cast<double>(numerator) / static_cast<double>(denominator);
}
// Cuts the fraction off: 2 of 3 gives 66, where roundedPercent gives 67. The link info shares use
// this one, the antenna shares the rounded one.
uint32_t percent(uint64_t numerator, uint64_t denominator) {
    return static_cast<uint32_t>(quotient(numerator, denominator) * 100.0);
}
// Rounds to the nearest whole number, halves upward: 1 of 8 is 12.5 and gives 13.
uint32_t roundedPercent(uint64_t numerator, uint64_t denominator) {
    return static_cast<uint32_t>(std::round(quotient(numerator, denominator) * 100.0));
}
// Rounds up, so that any numerator above zero gives at least 1: 7 over 2 gives 4, and 1 over 60
// gives 1, not 0.
uint32_t ceiling(uint64_t numerator, uint64_t denominator) {
    return static_cast<uint32_t>(std::ceil(quotient(numerator, denominator)));
}

// Little-endian: the bytes 0x34, 0x12 give 0x1234. There is no length here, so the caller must
// have checked that at + 1 lies inside the buffer.
uint32_t u16At(const uint8_t* p, size_t at) {
    return static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8;
}
// The low half comes first: 0x78, 0x56, 0x34, 0x12 gives 0x12345678. Reading byte by byte also
// means that the offset need not be aligned.
uint32_t u32At(const uint8_t* p, size_t at) {
    return u16At(p, at) | u16At(p, at + 2) << 16;
}

// The fields every audio link record shares, in their common order.
template <typename Record>
void setDeviceId(Record& r, const ClassicDeviceFacts& d) {
    // Without a Device ID all four fields are still set, to 0, whatever the facts hold in them. A
    // zero source therefore goes with "not known".
    r.set_product_id(d.hasDeviceId ? d.productId : 0);
    r.set_vendor_id(d.hasDeviceId ? d.vendorId : 0);
    r.set_vendor_id_source(d.hasDeviceId ? d.vendorIdSource : 0);
    r.set_version(d.hasDeviceId ? d.version : 0);
}

template <typename Record>
void setNoiseFloors(Record& r, const LinkQualityAccumulators& q) {
    r.set_noise_floor_max_50(q.noiseFloorMax[0]);
    r.set_noise_floor_max_75(q.noiseFloorMax[1]);
    r.set_noise_floor_max_90(q.noiseFloorMax[2]);
    // With no reports there is nothing to divide by, so the averages stay unset, while the maxima
    // and the fewest channels are set regardless.
    if (q.reportCount > 0) {
        // The signed count keeps the division of a signed sum signed: -270 over 3 reports gives
        // -90. An unsigned 64-bit divisor would first turn the negative sum into a huge positive
        // number.
        int64_t n = q.reportCount;
        r.set_noise_floor_average_50(static_cast<int32_t>(q.noiseFloorSum[0] / n));
        r.set_noise_floor_average_75(static_cast<int32_t>(q.noiseFloorSum[1] / n));
        r.set_noise_floor_average_90(static_cast<int32_t>(q.noiseFloorSum[2] / n));
        r.set_average_channels(static_cast<uint32_t>(q.channelCountSum / q.reportCount));
    }
    r.set_fewest_channels(q.fewestChannels);
}

template <typename Record>
void setDiversity(Record& r, const LinkQualityAccumulators& q) {
    uint64_t total = q.antenna0Packets + q.antenna1Packets;
    // Testing the antenna's own count also covers a total of 0. The shares are rounded separately
    // and need not add up to 100: 1 and 7 packets give 13 and 88.
    r.set_antenna0_share(q.antenna0Packets == 0 ? 0 : roundedPercent(q.antenna0Packets, total));
    r.set_antenna1_share(q.antenna1Packets == 0 ? 0 : roundedPercent(q.antenna1Packets, total));
    // Switches per second, rounded up: 5 switches in 60 seconds report 1, and 0 is left for links
    // that never switched or have no report time.
    r.set_switch_rate(q.reportSeconds == 0 ? 0 : ceiling(q.switches, q.reportSeconds));
    // Without a switch there is no divisor, so the whole link counts as one stretch and the plain
    // totals are reported. With 1000 packets, no switch gives 1000 and 3 switches give 334.
    if (q.switches == 0) {
        r.set_packets_per_switch(static_cast<uint32_t>(total));
        r.set_min_good_packets(static_cast<uint32_t>(q.minGoodSum));
        r.set_max_good_packets(static_cast<uint32_t>(q.maxGoodSum));
    } else {
        r.set_packets_per_switch(ceiling(total, q.switches));
        r.set_min_good_packets(ceiling(q.minGoodSum, q.switches));
        r.set_max_good_packets(ceiling(q.maxGoodSum, q.switches));
    }
}

template <typename Record>
void setServiceTexts(Record& r, const std::vector<BluetoothUUID>& services,
                     void (Record::*add)(const std::string&)) {
    for (const BluetoothUUID& u : services) (r.*add)(u.toString());
}

// The LE device fields of tags 4 to 9: prefix, (the record's own fields), public, address, name.
template <typename Record>
void setLePrefix(Record& r, const LeDeviceFacts& d) {
    r.set_address_prefix(bytes(d.address, 3));
}
template <typename Record>
void setLeTail(Record& r, const LeDeviceFacts& d) {
    // Address type 0 is Bluetooth's public address type; every other value is reported as not
    // public.
    r.set_public_address(d.addressType == 0);
    r.set_address(bytes(d.address, 6));
    r.set_device_name(d.name);
}

// The true says that the event had a record type, not that the container took it:
// storeMetricRecord returns nothing, and a null container also ends in true here.
template <typename Record>
bool store(platform::metrics::MetricContainer* container, Record& record) {
    storeMetricRecord(container, &record);
    return true;
}

// Serves both connection and disconnection requests, which differ only in the record type. A
// request has no outcome yet, so the event's result is not used.
template <typename Record>
bool storeConnectionRequest(platform::metrics::MetricContainer* c, const MetricEvent& e, const LeDeviceFacts& d) {
    Record r;
    r.set_session_name(e.sessionName);
    r.set_application_state(e.applicationState);
    setLePrefix(r, d);
    setLeTail(r, d);
    return store(c, r);
}
// The same as the request form, with the result set between the address prefix and the rest of the
// device fields.
template <typename Record>
bool storeConnectionResult(platform::metrics::MetricContainer* c, const MetricEvent& e, const LeDeviceFacts& d) {
    Record r;
    r.set_session_name(e.sessionName);
    r.set_application_state(e.applicationState);
    setLePrefix(r, d);
    r.set_result(e.result);
    setLeTail(r, d);
    return store(c, r);
}

// Serves connection and disconnection attempts. It takes no result, so one passed to
// storeServiceEvent with an attempt code is dropped.
template <typename Record>
void buildAttempt(Record& r, const ClassicDeviceFacts& d, uint32_t mask) {
    r.set_address_prefix(bytes(d.address, 3));
    r.set_service_mask(mask);
    r.set_maker_device(d.makerDevice);
    r.set_name_class(classifyDeviceByName(d.name));
    setDeviceId(r, d);
    r.set_address(bytes(d.address, 6));
    r.set_device_name(d.name);
}
// The fields of an attempt plus the result, so the two records of one connection can be compared
// field by field.
template <typename Record>
void buildResult(Record& r, const ClassicDeviceFacts& d, uint32_t mask, int32_t result) {
    r.set_address_prefix(bytes(d.address, 3));
    r.set_service_mask(mask);
    r.set_result(result);
    r.set_maker_device(d.makerDevice);
    r.set_name_class(classifyDeviceByName(d.name));
    setDeviceId(r, d);
    r.set_address(bytes(d.address, 6));
    r.set_device_name(d.name);
}
// Audio start and stop have the same fields (stop leaves one number unused).
template <typename Record>
void buildAudio(Record& r, const ClassicDeviceFacts& d, int32_t result) {
    // Audio records identify the product by ownProductId() and carry neither the service mask nor
    // the four Device ID fields.
    r.set_address_prefix(bytes(d.address, 3));
    r.set_result(result);
    r.set_maker_device(d.makerDevice);
    r.set_own_product_id(d.ownProductId());
    r.set_address(bytes(d.address, 6));
    r.set_device_name(d.name);
}

}  // namespace

// Gives an empty string, never null, for an unknown identifier. The names are string literals, so
// the pointer stays valid and must not be freed.
const char* metricRecordName(uint32_t identifier) {
    for (const RecordName& r : kRecordNames)
        if (r.identifier == identifier) return r.name;
    return "";
}

// The comparison is exact, including case. 0 means that the name was not found.
uint32_t metricRecordIdentifier(const std::string& name) {
    for (const RecordName& r : kRecordNames)
        if (name == r.name) return r.identifier;
    return 0;
}

// A null container or record makes this a silent no-op, so callers without a container need no
// test of their own.
template <typename Record>
void storeMetricRecord(platform::metrics::MetricContainer* container, Record* record) {
    if (!container || !record) return;
    // A timestamp the caller has set is kept. One added here is written into the caller's record,
    // so storing the same object again reuses the first time.
    if (!record->has_timestamp()) record->set_timestamp(platform::metrics::getTallyoTimestamp());
    container->storeMetric(record->timestamp(), container->identifier(), *record);
}
// The template's body is in this source file, so other source files can link only against the
// instantiations made here, one for each record in the list.
#define ZELKO_METRIC_STORE(name, id) \
    template void storeMetricRecord<name>(platform::metrics::MetricContainer*, name*);
ZELKO_METRIC_RECORDS(ZELKO_METRIC_STORE)
#undef ZELKO_METRIC_STORE

const std::vector<std::string>& knownDeviceNames() {
    // Entries must be in lower case, because classifyDeviceByName lowers the device's name before
    // it compares; an entry with a capital letter would never match. The vector is built on the
    // first call and the returned reference stays valid afterwards.
    static const std::vector<std::string> names = {
        "accent", "audi", "azera", "blue&me", "bmw", "buick", "cadillac", "car m_media", "car multimedia",
        "chevrolet", "elantra", "ferrari", "genesis", "gmc", "handsfreelink", "hands free system", "jaguar",
        "kia motors", "lexus", "mazda", "mb bluetooth", "my-car", "my altima", "my armada", "my car", "my maxima",
        "my murano", "my pathfinder", "my rogue", "my sentra", "my titan", "my versa", "my quest", "pcm",
        "range rover", "santa fe", "sonata", "subaru", "sync", "tesla", "toyota", "tucson", "uconnect", "veloster",
        "vw", "aukey ep-b4", "bluebuds x", "dr-bt50", "freedom sprint", "hesh 2 wireless", "jabra rox wireless",
        "jaybird bluebud x", "jbl micro wireless", "koss bt540i", "lg hbs760", "marsee one x", "mdr-1rbt",
        "motorola s9-hd", "parrot zik 3", "pdx-b11 yamaha", "plt_m70", "presence", "s11-flex hd", "sb2 wireless",
        "sync by 50"};
    return names;
}

// Matches the whole name, not a part of it: "My Car" gives "my car", while "My Car 2" gives an
// empty string. The result is thus either an entry of the fixed list or nothing.
std::string classifyDeviceByName(const std::string& name) {
    // Built once, on the first call. The two iterators belong to the same vector only because
    // knownDeviceNames() returns a reference; returning a copy would break this line.
    static const std::set<std::string> known(knownDeviceNames().begin(), knownDeviceNames().end());
    std::string lower = name;
    // ASCII only, whatever the process locale: bytes of other encodings stay as they are.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return known.count(lower) ? lower : std::string();
}

void buildPowerState(BluetoothPowerState& r, bool powered) {
    r.set_powered(powered);
}

// The record holds parallel lists in which index i means the same device throughout. Every device
// must therefore add to each list, even an empty name; skipping one would shift all entries after
// it.
void buildPairedDevices(BluetoothPairedDevices& r, const std::vector<ClassicDeviceFacts>& devices) {
    for (const ClassicDeviceFacts& d : devices) {
        r.add_address_prefix(bytes(d.address, 3));
        r.add_maker_device(d.makerDevice);
        r.add_own_product_id(d.ownProductId());
        r.add_device_type(d.deviceType);
        r.add_address(bytes(d.address, 6));
        r.add_device_name(d.name);
    }
}

void buildPairing(BluetoothPairing& r, const ClassicDeviceFacts& d, int32_t result) {
    r.set_address_prefix(bytes(d.address, 3));
    r.set_result(result);
    // An unknown class of device leaves the field unset, unlike the Device ID fields, which are
    // set to 0 when not known.
    if (d.hasClassOfDevice) r.set_class_of_device(d.classOfDevice);
    r.set_maker_device(d.makerDevice);
    setDeviceId(r, d);
    r.set_name_class(classifyDeviceByName(d.name));
    r.set_address(bytes(d.address, 6));
    r.set_device_name(d.name);
}

// Carries ownProductId() where the pairing record has the four Device ID fields, and neither the
// class of device nor the name class.
void buildUnpairing(BluetoothUnpairing& r, const ClassicDeviceFacts& d, int32_t result) {
    r.set_address_prefix(bytes(d.address, 3));
    r.set_result(result);
    r.set_maker_device(d.makerDevice);
    r.set_own_product_id(d.ownProductId());
    r.set_address(bytes(d.address, 6));
    r.set_device_name(d.name);
}

// Gives the identifier of the record storeServiceEvent would store for the same code, so the two
// switches must be changed together. 0 means that the code has no record.
uint32_t serviceEventIdentifier(int eventCode) {
    switch (eventCode) {
        case 1: return MetricIdentifier<BluetoothServiceConnectionAttempt>::value;
        case 2: return MetricIdentifier<BluetoothServiceDisconnectionAttempt>::value;
        case 11: return MetricIdentifier<BluetoothServiceConnectionResult>::value;
        case 12: return MetricIdentifier<BluetoothServiceDisconnectionResult>::value;
        case 101: return MetricIdentifier<BluetoothSCOAudioStart>::value;
        case 102: return MetricIdentifier<BluetoothSCOAudioStop>::value;
        case 201: return MetricIdentifier<BluetoothA2DPAudioStart>::value;
        case 202: return MetricIdentifier<BluetoothA2DPAudioStop>::value;
        default: return 0;
    }
}

// Which arguments count depends on the code: attempts (1, 2) use the mask but not the result,
// results (11, 12) use both, and audio events (101 to 202) use the result but not the mask.
bool storeServiceEvent(platform::metrics::MetricContainer* c, const ClassicDeviceFacts& d, uint32_t mask,
                       int eventCode, int32_t result) {
    switch (eventCode) {
        case 1: {
            BluetoothServiceConnectionAttempt r;
            buildAttempt(r, d, mask);
            return store(c, r);
        }
        case 2: {
            BluetoothServiceDisconnectionAttempt r;
            buildAttempt(r, d, mask);
            return store(c, r);
        }
        case 11: {
            BluetoothServiceConnectionResult r;
            buildResult(r, d, mask, result);
            return store(c, r);
        }
        case 12: {
            BluetoothServiceDisconnectionResult r;
            buildResult(r, d, mask, result);
            return store(c, r);
        }
        case 101: {
            BluetoothSCOAudioStart r;
            buildAudio(r, d, result);
            return store(c, r);
        }
        case 102: {
            BluetoothSCOAudioStop r;
            buildAudio(r, d, result);
            return store(c, r);
        }
        case 201: {
            BluetoothA2DPAudioStart r;
            buildAudio(r, d, result);
            return store(c, r);
        }
        case 202: {
            BluetoothA2DPAudioStop r;
            buildAudio(r, d, result);
            return store(c, r);
        }
        default:
            return false;
    }
}

// The event's generic slots (values, flags, numbers, strings) have no meaning of their own: the
// tag decides what each one holds. Whoever fills an event must follow the case for its tag. An
// unknown tag stores nothing and gives false.
bool storeMetricEvent(platform::metrics::MetricContainer* c, const MetricEvent& e, const LeDeviceFacts& d) {
    const uint64_t* n = e.numbers;
    switch (e.tag) {
        case MetricEvent::LeSessionRegister: {
            BluetoothLeSessionRegister r;
            r.set_session_name(e.sessionName);
            r.set_application_state(e.applicationState);
            r.set_background_central(e.flags[0] != 0);
            return store(c, r);
        }
        case MetricEvent::LeSessionUnregister: {
            BluetoothLeSessionUnregister r;
            r.set_session_name(e.sessionName);
            r.set_application_state(e.applicationState);
            return store(c, r);
        }
        case MetricEvent::LeSessionScanStart: {
            BluetoothLeSessionScanStart r;
            r.set_session_name(e.sessionName);
            // The scan records take the application state from values[0], while the register and
            // connection records take it from e.applicationState.
            r.set_application_state(e.values[0]);
            for (const BluetoothUUID& u : e.services) r.add_services(u.toString());
            // Here flags[0] is the duplicates setting and the background flag is in flags[1]; in a
            // session registration the background flag is in flags[0].
            r.set_allow_duplicates(e.flags[0] != 0);
            r.set_background_central(e.flags[1] != 0);
            return store(c, r);
        }
        case MetricEvent::LeSessionScanStop: {
            BluetoothLeSessionScanStop r;
            r.set_session_name(e.sessionName);
            r.set_application_state(e.values[0]);
            r.set_device_count(static_cast<uint32_t>(e.values[1]));
            return store(c, r);
        }
        // Requests and results go through the shared templates, so a field added there appears in
        // the connection and the disconnection record alike.
        case MetricEvent::LeSessionDeviceConnectionRequest:
            return storeConnectionRequest<BluetoothLeSessionDeviceConnectionRequest>(c, e, d);
        case MetricEvent::LeSessionDeviceConnectionResult:
            return storeConnectionResult<BluetoothLeSessionDeviceConnectionResult>(c, e, d);
        case MetricEvent::LeSessionDeviceDisconnectionRequest:
            return storeConnectionRequest<BluetoothLeSessionDeviceDisconnectionRequest>(c, e, d);
        case MetricEvent::LeSessionDeviceDisconnectionResult:
            return storeConnectionResult<BluetoothLeSessionDeviceDisconnectionResult>(c, e, d);
        // Both the services and the device are recorded here, but no application state; values[0]
        // goes into the record's value field instead.
        case MetricEvent::LeSessionDeviceDiscoverServices: {
            BluetoothLeSessionDeviceDiscoverServices r;
            r.set_session_name(e.sessionName);
            r.set_value(e.values[0]);
            setLePrefix(r, d);
            for (const BluetoothUUID& u : e.services) r.add_services(u.toString());
            setLeTail(r, d);
            return store(c, r);
        }
        // Belongs to a device, not to a session: the event's session name and application state
        // are not used.
        case MetricEvent::LeDeviceServicesDiscovered: {
            BluetoothLeDeviceServicesDiscovered r;
            setLePrefix(r, d);
            for (const BluetoothUUID& u : e.services) r.add_services(u.toString());
            setLeTail(r, d);
            return store(c, r);
        }
        // The two LE pairing records have the full address and name but no address prefix and no
        // public address flag, so they do not use the shared LE helpers.
        case MetricEvent::LeDevicePaired: {
            BluetoothLeDevicePaired r;
            r.set_value(static_cast<uint32_t>(e.values[0]));
            r.set_has_builtin_services(d.hasBuiltinServices);
            r.set_cloud_identifier(d.cloudIdentifier);
            r.set_address(bytes(d.address, 6));
            r.set_device_name(d.name);
            return store(c, r);
        }
        case MetricEvent::LeDeviceUnpaired: {
            BluetoothLeDeviceUnpaired r;
            r.set_cloud_identifier(d.cloudIdentifier);
            r.set_address(bytes(d.address, 6));
            r.set_device_name(d.name);
            return store(c, r);
        }
        case MetricEvent::FennixConnection: {
            BluetoothFennixConnection r;
            r.set_connection_delay_ms(n[1]);
            // Only the low 8 bits are kept: 3 stays 3, while 256 would become 0.
            r.set_pipe_type(static_cast<uint8_t>(n[0]));
            return store(c, r);
        }
        // The calls are not in numeric order, but the mapping is regular: value K comes from
        // n[K-1]. Value 1 is cut to 8 bits and values 2 and 6 to 32.
        case MetricEvent::FennixDisconnection: {
            BluetoothFennixDisconnection r;
            r.set_value2(static_cast<uint32_t>(n[1]));
            r.set_value3(n[2]);
            r.set_value1(static_cast<uint8_t>(n[0]));
            r.set_value6(static_cast<uint32_t>(n[5]));
            r.set_value4(n[3]);
            r.set_value5(n[4]);
            r.set_value7(n[6]);
            r.set_value8(n[7]);
            return store(c, r);
        }
        // The same mapping of value K to n[K-1] as for a disconnection, but other widths: here
        // value 2 is the one cut to 8 bits, and value 1 is passed uncut.
        case MetricEvent::FennixUpgrade: {
            BluetoothFennixUpgrade r;
            r.set_value1(n[0]);
            r.set_value3(n[2]);
            r.set_value2(static_cast<uint8_t>(n[1]));
            r.set_value6(static_cast<uint32_t>(n[5]));
            r.set_value4(n[3]);
            r.set_value5(n[4]);
            r.set_value7(n[6]);
            r.set_value8(n[7]);
            return store(c, r);
        }
        case MetricEvent::FennixGenericError: {
            BluetoothFennixGenericError r;
            r.set_value1(static_cast<uint32_t>(n[0]));
            r.set_value2(static_cast<uint32_t>(n[1]));
            r.set_value3(static_cast<uint32_t>(n[2]));
            return store(c, r);
        }
        case MetricEvent::FennixState: {
            BluetoothFennixState r;
            r.set_active(n[0] != 0);
            r.set_time_a(n[1]);
            r.set_time_b(n[2]);
            // The difference is taken as the event delivers it in n[3]; it is not worked out from
            // the two times, so the sender must keep the three consistent.
            r.set_b_minus_a(n[3]);
            r.set_time_d(n[5]);
            r.set_periods(n[6]);
            // The signal strength is reported only for an active state; otherwise the field is set
            // to 0 whatever n[7] holds.
            r.set_rssi(n[0] != 0 ? n[7] : 0);
            r.set_period_c(static_cast<uint32_t>(n[4]));
            return store(c, r);
        }
        // The four strings go in by position, so the sender's order alone decides which text ends
        // up as the model and which as the product.
        case MetricEvent::CloudPairingInitiated: {
            BluetoothCloudPairingInitiated r;
            r.set_model(e.strings[0]);
            r.set_product(e.strings[1]);
            r.set_version(e.strings[2]);
            r.set_fourth(e.strings[3]);
            return store(c, r);
        }
        case MetricEvent::CloudPairingSendFailure: {
            BluetoothCloudPairingSendFailure r;
            // The message type is the second string, the error code the third number and the
            // failure point the low 8 bits of the first number.
            r.set_message_type(e.strings[1]);
            r.set_error_code(n[2]);
            r.set_failure_point(static_cast<uint8_t>(n[0]));
            return store(c, r);
        }
        case MetricEvent::CloudPairingReceiveFailure: {
            BluetoothCloudPairingReceiveFailure r;
            r.set_text(e.strings[0]);
            return store(c, r);
        }
        case MetricEvent::CloudPairingRoleFailure: {
            BluetoothCloudPairingRoleFailure r;
            r.set_local_lacks_identifier(n[0] != 0);
            return store(c, r);
        }
        case MetricEvent::CloudPairingPairFailure: {
            BluetoothCloudPairingPairFailure r;
            r.set_text1(e.strings[1]);
            r.set_text2(e.strings[2]);
            // Only the low 8 bits decide: 1 gives true, 256 gives false. The role failure above
            // tests all 64 bits of its number.
            r.set_rejected_locally(static_cast<uint8_t>(n[0]) != 0);
            return store(c, r);
        }
        default:
            return false;
    }
}

// Fills the record without storing it. A null device leaves the name class and the Device ID
// fields unset, which differs from a known device without a Device ID, whose fields are 0.
void buildA2dpLinkInfo(BluetoothA2DPAudioLinkInfo& r, const A2dpLinkStatistics& s, const ClassicDeviceFacts* device,
                       bool diversity) {
    r.set_local_role_slave(s.localSlave);
    r.set_purged_data_events(s.purgedDataEvents);
    // Times and values go into two lists, each filled from the same samples in the same order, so
    // entry i of one belongs to entry i of the other.
    for (const auto& sample : s.samples) r.add_sample_times(static_cast<uint32_t>(sample.value));
    for (const auto& sample : s.samples) r.add_sample_values(sample.signedByte);
    r.set_acl_connections(s.aclConnections);
    for (uint32_t p : s.retransmissionPercentages) r.add_retransmission_percentages(p);
    if (device) {
        r.set_name_class(classifyDeviceByName(device->name));
        setDeviceId(r, *device);
    }
    // Unset means that no packet was transmitted; a share of 0 means that packets were sent but
    // none, or less than one percent, fell under the first counter.
    if (s.transmittedPackets != 0) r.set_packet_counter_share(percent(s.firstPacketCounter, s.transmittedPackets));
    setNoiseFloors(r, s.quality);
    r.set_bitrate_160(s.bitrate160);
    r.set_bitrate_222(s.bitrate222);
    r.set_bitrate_256(s.bitrate256);
    // The antenna fields are filled only when the caller asks for diversity; without it they stay
    // unset and do not read as zero shares.
    if (diversity) setDiversity(r, s.quality);
}

// The hands-free counterpart of the A2DP record, with the same treatment of a null device and of
// diversity. Its shares are measured against two separate slot counts, transmit and
// retransmission, each of which may be 0.
void buildHfpLinkInfo(BluetoothHFPAudioLinkInfo& r, const HfpLinkStatistics& s, const ClassicDeviceFacts* device,
                      bool diversity) {
    r.set_local_role_slave(s.localSlave);
    r.set_acl_connections(s.aclConnections);
    // The duration goes into a list, and this call appends one entry; filling the same record
    // twice would leave two durations in it.
    r.add_durations(s.durationSeconds);
    if (device) {
        r.set_name_class(classifyDeviceByName(device->name));
        setDeviceId(r, *device);
    }
    // A link without transmit slots leaves these shares unset, which also keeps a zero denominator
    // away from percent().
    if (s.txSlots != 0) {
        r.set_cpu_transmission_share(percent(s.cpuTransmission, s.txSlots));
        r.set_transmission_share(percent(s.transmission, s.txSlots));
    }
    if (s.retransmissionSlots != 0) r.set_retransmission_sent_share(percent(s.retransmissionSent, s.retransmissionSlots));
    if (s.txSlots != 0) r.set_reception_share(percent(s.reception, s.txSlots));
    if (s.retransmissionSlots != 0)
        r.set_retransmission_received_share(percent(s.retransmissionReceived, s.retransmissionSlots));
    // Both kinds of slots are pooled before dividing, so the larger group weighs more: 30 of 100
    // transmit and 10 of 50 retransmission slots give 40 of 150, which is 26. With either count at
    // 0 the share stays unset.
    if (s.txSlots != 0 && s.retransmissionSlots != 0)
        r.set_epa_packet_share(percent(s.epaTxSlots + s.epaRetransmissionSlots, s.txSlots + s.retransmissionSlots));
    // Looks at the transmit slots alone, so it is set even when there were no retransmission
    // slots: 30 of 100 gives 30 here.
    if (s.txSlots != 0) r.set_epa_call_time_share(percent(s.epaTxSlots, s.txSlots));
    setNoiseFloors(r, s.quality);
    if (diversity) setDiversity(r, s.quality);
}

uint32_t hxlpIdentifier(int32_t kind) {
    return metricIdForHXLPKind(kind);
}

// As with the tagged events, the kind decides what each entry of values means. An unknown kind
// gives false and stores nothing.
bool storeHxlpMetric(platform::metrics::MetricContainer* c, const HXLPMetricRecord& h, const ClassicDeviceFacts& d) {
    switch (h.kind) {
        case HXLPMetricRecord::Crash: {
            BluetoothHXLPCrash r;
            r.set_own_product_id(d.ownProductId());
            r.set_address(bytes(d.address, 6));
            r.set_device_name(d.name);
            return store(c, r);
        }
        case HXLPMetricRecord::Statistics: {
            BluetoothHXLPStatistics r;
            // A triple is three raw bytes without a terminator, so the length is passed; reading
            // it as a C string could run past its end or stop at a zero byte.
            r.set_value1(std::string(reinterpret_cast<const char*>(h.triples[0]), 3));
            r.set_value2(std::string(reinterpret_cast<const char*>(h.triples[1]), 3));
            r.set_value3(h.values[2]);
            r.set_value4(h.values[3]);
            r.set_own_product_id(d.ownProductId());
            return store(c, r);
        }
        // This record identifies the product but not the single device: it has neither address nor
        // name.
        case HXLPMetricRecord::EarState: {
            BluetoothHXLPEarState r;
            r.set_bud_side(h.values[0]);
            r.set_in_ear_state(h.values[1]);
            r.set_own_product_id(d.ownProductId());
            return store(c, r);
        }
        // Only the level is stored; nothing from the device facts goes into this record.
        case HXLPMetricRecord::Battery: {
            BluetoothHXLPBattery r;
            r.set_level(h.values[0]);
            return store(c, r);
        }
        case HXLPMetricRecord::DoubleTapSetting: {
            BluetoothHXLPDoubleTapSetting r;
            r.set_left_action(h.values[0]);
            r.set_right_action(h.values[1]);
            r.set_own_product_id(d.ownProductId());
            return store(c, r);
        }
        default:
            return false;
    }
}

// A null text or script name leaves its field unset, so "not given" stays distinct from an empty
// string. The result is set in every case.
void buildHwFailure(BluetoothHwFailure& r, const char* text, int32_t result, const char* script) {
    if (text) r.set_text(text);
    r.set_result(result);
    if (script) r.set_script_name(script);
}

// The firmware name is optional and passed by pointer; null leaves the field unset.
void buildFirmwareError(BluetoothFWError& r, const std::string* firmware, uint32_t kind, uint32_t detail) {
    if (firmware) r.set_firmware_name(*firmware);
    r.set_kind(kind);
    r.set_detail(detail);
}

// The count is a pointer so that "no count" (null, field unset) can be told from a count of 0.
void buildQuaspPairing(BluetoothQuaspPairing& r, uint64_t event, const uint64_t* count) {
    r.set_event(event);
    if (count) r.set_count(*count);
}

// Decodes a packed little-endian report by fixed offsets. Each group starts where the one before
// it ends, so changing the size of one means moving all offsets after it. A null or short buffer
// gives false before anything is added to the record.
bool buildQobAudioLinkInfo(BluetoothQOBAudioLinkInfo& r, const uint8_t* p, size_t length) {
    // The last read is the byte at offset 250, so the required length has to cover at least 251
    // bytes. Bytes beyond the layout are ignored.
    if (!p || length < LinkInfoMetricRecord::kAudioLinkInfoLength) return false;
    // The upper bound is the offset of the last value, not the end of the group: 0 to 84 in steps
    // of 4 is 22 values, filling bytes 0 to 87.
    for (size_t at = 0; at <= 84; at += 4) r.add_list1(u32At(p, at));
    for (size_t at = 88; at <= 104; at += 4) r.add_list2(u32At(p, at));
    for (size_t at = 108; at <= 124; at += 4) r.add_list3(u32At(p, at));
    // Ten entries of five bytes, each one byte followed by two 16-bit values, spread over three
    // lists; the first entry takes 128, 129 to 130 and 131 to 132. Entry i is found again at index
    // i of each list.
    for (size_t e = 128; e < 178; e += 5) {
        r.add_list4(p[e]);
        r.add_list5(u16At(p, e + 1));
        r.add_list6(u16At(p, e + 3));
    }
    // Six 16-bit values up to byte 189, then four more up to byte 197, after which the next table
    // begins.
    for (size_t at = 178; at <= 188; at += 2) r.add_list7(u16At(p, at));
    for (size_t at = 190; at <= 196; at += 2) r.add_list8(u16At(p, at));
    // Ten entries of four bytes, two single bytes and one 16-bit value, again split into parallel
    // lists; the last entry starts at 234 and ends at 237.
    for (size_t e = 198; e < 238; e += 4) {
        r.add_list9(p[e]);
        r.add_list10(p[e + 1]);
        r.add_list11(u16At(p, e + 2));
    }
    r.set_scalar1(u32At(p, 238));
    r.set_scalar2(u32At(p, 242));
    r.set_scalar3(u32At(p, 246));
    r.set_scalar4(p[250]);
    return true;
}

// Works like the audio report with a layout of its own: four scalars, four lists and a closing
// scalar. The record is left untouched when the buffer is null or too short.
bool buildQobFennixLinkInfo(BluetoothQOBFennixLinkInfo& r, const uint8_t* p, size_t length) {
    // The last value covers bytes 232 to 235, so the required length has to be at least 236.
    if (!p || length < LinkInfoMetricRecord::kFennixLinkInfoLength) return false;
    r.set_scalar1(u32At(p, 0));
    r.set_scalar2(u32At(p, 4));
    r.set_scalar3(u32At(p, 8));
    r.set_scalar4(u32At(p, 12));
    // Two lists of 20 values each follow one another: bytes 16 to 95 and 96 to 175.
    for (size_t at = 16; at <= 92; at += 4) r.add_list1(u32At(p, at));
    for (size_t at = 96; at <= 172; at += 4) r.add_list2(u32At(p, at));
    // The only 16-bit group in this report: eight values in bytes 176 to 191. The step of 2 has to
    // match u16At, or values would overlap or be skipped.
    for (size_t at = 176; at <= 190; at += 2) r.add_list3(u16At(p, at));
    for (size_t at = 192; at <= 228; at += 4) r.add_list4(u32At(p, at));
    r.set_scalar5(u32At(p, 232));
    return true;
}
