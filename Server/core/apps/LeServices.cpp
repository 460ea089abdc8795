#include "Server/core/apps/LeServices.h"

#include "Server/core/ServiceSlot.h"

#include <time.h>

#include <atomic>
#include <cstdio>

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

int64_t bootClock() {
    // Boot time counts through suspend and never jumps when the wall clock is set.
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return ts.tv_sec;
}
std::atomic<int64_t (*)()> g_clock{nullptr};

}  // namespace

bool GattGatewayApi::isRestrictedService(const BluetoothUUID& uuid) {
    for (uint16_t restricted : {0x1800, 0x1801, 0x1812, 0x181E})
        if (uuid == BluetoothUUID::fromUInt16(restricted)) return true;
    return false;
}

ListenerList<LeConnectionListener>& leConnectionListeners() {
    static ListenerList<LeConnectionListener> list;
    return list;
}

ListenerList<LeBroadcasterListener>& leBroadcasterListeners() {
    static ListenerList<LeBroadcasterListener> list;
    return list;
}

LeServices leServices() {
    return {g_connections.get(),    g_devices.get(),  g_security.get(),    g_gateway.get(),
            g_server.get(),         g_observer.get(), g_broadcaster.get(), g_l2cap.get(),
            g_appInteraction.get(), g_power.get(),    g_localDevice.get(), g_controllerDebug.get()};
}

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

int64_t leClockSeconds() {
    auto clock = g_clock.load();
    return clock ? clock() : bootClock();
}

void setLeClockForTesting(int64_t (*clock)()) {
    g_clock = clock;
}

std::string leDeviceIdString(const LeDeviceId& id) {
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11],
                  id[12], id[13], id[14], id[15]);
    return text;
}
