/*
 * Connects the LE session code to the managers that do the work, through one slot per interface.
 * Start-up code fills the slots with the install functions, and leServices() reads them all into
 * one bundle for callers. Around that sit the interfaces' default answers, the process-wide
 * listener lists, the byte form of OOB pairing data, and the clock and device ID text that LE code
 * shares.
 */
#include "Server/core/apps/LeServices.h"

#include "Server/core/ServiceSlot.h"
#include "Server/core/messaging/LeL2capChannelEvents.h"
#include "Server/core/messaging/LeScanOptions.h"
#include "Server/core/messaging/TavelGattRequest.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "Server/platform/LogCategories.h"

namespace {

ServiceSlot<LeConnectionManagerApi> g_connections;
ServiceSlot<LeDeviceManagerApi> g_devices;
ServiceSlot<LeSecurityManagerApi> g_security;
ServiceSlot<GattGatewayApi> g_gateway;
ServiceSlot<GattServerApi> g_server;
ServiceSlot<LeObserverApi> g_observer;
ServiceSlot<LeBroadcasterApi> g_broadcaster;
ServiceSlot<LeL2capChannelManagerApi> g_l2cap;
ServiceSlot<AppInteractionApi> g_appInteraction;
ServiceSlot<LePowerApi> g_power;
ServiceSlot<LocalDeviceStateApi> g_localDevice;
ServiceSlot<ControllerDebugApi> g_controllerDebug;
ServiceSlot<LePowerLogApi> g_powerLog;

// Whole seconds only: an uptime of 12.9 s reads as 12. The zeroed timespec makes a failed call
// read as 0 rather than as stack garbage.
int64_t bootClock() {
    // Boot time counts through suspend and never jumps when the wall clock is set.
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return ts.tv_sec;
}
// Null selects bootClock(). It is atomic so that a replacement can be set while other threads read
// the time.
std::atomic<int64_t (*)()> g_clock{nullptr};

}  // namespace

// Only these exact UUIDs match. The list is wider than GattServerApi::isBuiltinService: 0x1812 is
// restricted here but not built in there, while 0x1800 is both.
bool GattGatewayApi::isRestrictedService(const BluetoothUUID& uuid) {
    for (uint16_t restricted : {0x1800, 0x1801, 0x1812, 0x181E})
        if (uuid == BluetoothUUID::fromUInt16(restricted)) return true;
    return false;
}

bool GattServerApi::isBuiltinService(const BluetoothUUID& uuid) {
    return uuid == BluetoothUUID::fromUInt16(0x1800) || uuid == BluetoothUUID::fromUInt16(0x1801);
}

// These four defaults answer at once through the events object, so a requester still hears back
// when no override handles the call. The callback runs before the call returns, so callers must be
// ready for it; null events means no answer at all.
void LeL2capChannelManagerApi::publishPsm(Session*, LeL2capChannelEvents* events, int, uint16_t psm, bool,
                                          const LeL2capChannelOptions&) {
    if (events) events->channelPublished(psm, 1);
}

void LeL2capChannelManagerApi::unpublishPsm(Session*, LeL2capChannelEvents* events, uint16_t psm) {
    if (events) events->channelUnpublished(psm, 1);
}

// A connect that goes nowhere is reported as a disconnection, with the same arguments that
// disconnect() uses.
void LeL2capChannelManagerApi::connect(Session*, LeL2capChannelEvents* events, int, uint16_t psm,
                                       const LeL2capChannelOptions&, const LeDeviceId& device) {
    if (events) events->channelDisconnected(device, 1, psm, 0);
}

void LeL2capChannelManagerApi::disconnect(Session*, LeL2capChannelEvents* events, uint16_t psm,
                                          const LeDeviceId& device) {
    if (events) events->channelDisconnected(device, 1, psm, 0);
}

// Writes tag 'r' with the random value, then tag 'c' with the confirm value. The present flag
// isn't written; deserialize() sets it again once it has found both values.
std::vector<uint8_t> LeOOBData::serialize() const {
    std::vector<uint8_t> out;
    out.reserve(kSerializedSize);
    out.push_back('r');
    out.insert(out.end(), random.begin(), random.end());
    out.push_back('c');
    out.insert(out.end(), confirm.begin(), confirm.end());
    return out;
}

// Callers must check present on the result: it is set only after both values were read, and each
// failure is logged and returns an object without it. A null pointer is logged as length 0.
LeOOBData LeOOBData::deserialize(const uint8_t* bytes, size_t length) {
    LeOOBData data;
    if (!bytes || length != kSerializedSize) {
        platform::log::logError(logHandle(LogCategory::LE), "Ignoring serialized OOB data of invalid length %u",
                                static_cast<unsigned>(bytes ? length : 0));
        return data;
    }
    // Two 17-byte records in either order; a repeated tag overwrites, and then the other value
    // is missing. A tag of neither kind makes the whole blob unusable.
    bool haveRandom = false, haveConfirm = false;
    // With the usual order, the tag at 0 covers bytes 1 to 16 and the tag at 17 covers bytes 18 to
    // 33. The exact length check above keeps both copies inside the input.
    for (size_t at = 0; at < kSerializedSize; at += 17) {
        const uint8_t* value = bytes + at + 1;
        if (bytes[at] == 'r') {
            std::copy(value, value + 16, data.random.begin());
            haveRandom = true;
        } else if (bytes[at] == 'c') {
            std::copy(value, value + 16, data.confirm.begin());
            haveConfirm = true;
        } else {
            platform::log::logError(logHandle(LogCategory::LE), "Ignoring serialized OOB data with unknown tag 0x%02x",
                                    bytes[at]);
            // A fresh object, because data may already hold the value from the first record.
            return LeOOBData{};
        }
    }
    // Two 'r' records, for example, pass the loop but leave haveConfirm false, so the confirm
    // value is named as missing.
    if (!haveRandom || !haveConfirm) {
        platform::log::logError(logHandle(LogCategory::LE), "Ignoring serialized OOB data without its %s",
                                haveRandom ? "confirm value" : "random value");
        return LeOOBData{};
    }
    data.present = true;
    return data;
}

std::vector<GattService> GattGatewayApi::cachedServices(const LeDeviceId&) {
    return {};
}

std::optional<LeScanOptions> LeObserverApi::scanRequestForSession(Session*) {
    return std::nullopt;
}

// The default finds nothing and leaves the caller's device list as it was.
std::optional<GattService> GattServerApi::publishedService(uint32_t,
                                                           std::vector<std::pair<LeDeviceId, uint32_t>>&) {
    return std::nullopt;
}

// Like the two lists below, built on first use, so code that registers during static
// initialization in another source file still finds a constructed list. All callers share the one
// instance.
ListenerList<LeConnectionListener>& leConnectionListeners() {
    static ListenerList<LeConnectionListener> list;
    return list;
}

ListenerList<LeSecurityListener>& leSecurityListeners() {
    static ListenerList<LeSecurityListener> list;
    return list;
}

ListenerList<LeBroadcasterListener>& leBroadcasterListeners() {
    static ListenerList<LeBroadcasterListener> list;
    return list;
}

// The values are matched to the members of LeServices by position, so a new service must go in the
// same place in both. Slots are read on each call; a bundle fetched earlier doesn't pick up a
// later install.
LeServices leServices() {
    return {g_connections.get(),    g_devices.get(),  g_security.get(),    g_gateway.get(),
            g_server.get(),         g_observer.get(), g_broadcaster.get(), g_l2cap.get(),
            g_appInteraction.get(), g_power.get(),    g_localDevice.get(), g_controllerDebug.get(),
            g_powerLog.get()};
}

// This and the installers below store the pointer without taking ownership, so a manager must
// outlive its time in the slot. A second install replaces the first.
void installLeConnectionManager(LeConnectionManagerApi* m) {
    g_connections.installed = m;
}
void installLeDeviceManager(LeDeviceManagerApi* m) {
    g_devices.installed = m;
}
void installLeSecurityManager(LeSecurityManagerApi* m) {
    g_security.installed = m;
}
void installGattGateway(GattGatewayApi* m) {
    g_gateway.installed = m;
}
void installGattServer(GattServerApi* m) {
    g_server.installed = m;
}
void installLeObserver(LeObserverApi* m) {
    g_observer.installed = m;
}
void installLeBroadcaster(LeBroadcasterApi* m) {
    g_broadcaster.installed = m;
}
void installLeL2capChannelManager(LeL2capChannelManagerApi* m) {
    g_l2cap.installed = m;
}
void installAppInteraction(AppInteractionApi* m) {
    g_appInteraction.installed = m;
}
void installLePower(LePowerApi* m) {
    g_power.installed = m;
}
void installLocalDeviceState(LocalDeviceStateApi* m) {
    g_localDevice.installed = m;
}
void installControllerDebug(ControllerDebugApi* m) {
    g_controllerDebug.installed = m;
}
void installLePowerLog(LePowerLogApi* m) {
    g_powerLog.installed = m;
}

// The pointer is loaded once, so the null check and the call see the same function even if it is
// changed in between.
int64_t leClockSeconds() {
    auto clock = g_clock.load();
    return clock ? clock() : bootClock();
}

// Passing null brings the boot clock back.
void setLeClockForTesting(int64_t (*clock)()) {
    g_clock = clock;
}

// The buffer fits 32 hex digits, 4 hyphens and the terminating null. Bytes 0x00 to 0x0F in order
// give 00010203-0405-0607-0809-0A0B0C0D0E0F; the digits are upper case, which matters when
// comparing the text.
std::string leDeviceIdString(const LeDeviceId& id) {
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11],
                  id[12], id[13], id[14], id[15]);
    return text;
}
