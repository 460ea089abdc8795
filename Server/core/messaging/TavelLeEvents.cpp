// The events an LE session forwards to its client from the LE managers: link parameters,
// names, RSSI, zones, pairing, readiness, time synchronisation, host state and the restore
// state of a relaunched app. Each builds a new argument dictionary; all run on the LE queue.

#include <algorithm>

#include "Server/core/messaging/LeScanOptions.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelGattRequest.h"
#include "Server/core/messaging/TavelLeSession.h"
#include "Server/platform/LogCategories.h"

using platform::tavel::Object;

namespace {

platform::log::Log* tavelLog() {
    return logHandle(LogCategory::Tavel);
}

Object deviceObject(const LeDeviceId& id) {
    platform::tavel::UuidBytes u;
    std::copy(id.begin(), id.end(), u.bytes.begin());
    return Object::uuid(u);
}

Object deviceDictionary(const LeDeviceId& device) {
    Object d = Object::dictionary();
    d.set("kRKMsgArgDeviceUUID", deviceObject(device));
    return d;
}

}  // namespace

void TavelLeSession::addDeviceArgs(Object& arguments, const LeDeviceId& device) {
    arguments.set("kRKMsgArgDeviceUUID", deviceObject(device));
    arguments.set("kRKMsgArgATTMTU", Object::int64(leServices().gattServer->getAttMtu(device)));
}

void TavelLeSession::removeRestrictedServices(std::vector<GattService>& services) const {
    if (permissions_.allowRestrictedServices) return;
    GattGatewayApi* gateway = leServices().gattGateway;
    services.erase(std::remove_if(services.begin(), services.end(),
                                  [&](const GattService& s) { return gateway->isRestrictedService(s.uuid); }),
                   services.end());
}

void TavelLeSession::deviceNameUpdated(const LeDeviceId& device) {
    platform::log::logDefault(
        tavelLog(), "Sending 'device name updated' event for device \"%s\" to session \"%{public}s\"",
        leDeviceIdString(device).c_str(), sessionName().c_str());
    Object d = deviceDictionary(device);
    d.set("kRKMsgArgName", Object::string(leServices().devices->getName(device)));
    sendMessage(69, d);
}

void TavelLeSession::rssiUpdated(const LeDeviceId& device, int64_t result, int8_t rssi) {
    Object d = deviceDictionary(device);
    d.set("kRKMsgArgData", Object::int64(rssi));
    d.set("kRKMsgArgResult", Object::int64(result));
    sendMessage(71, d);
}

void TavelLeSession::zoneLost(const std::vector<uint8_t>& zone, const std::vector<uint8_t>& mask) {
    Object d = Object::dictionary();
    d.set("kRKMsgArgLeZone", Object::data(zone));
    d.set("kRKMsgArgLeZoneMask", Object::data(mask));
    sendMessage(53, d);
}

void TavelLeSession::pairingRequested(const LeDeviceId& device, uint32_t pairingType, uint32_t passkey) {
    // The passkey goes to this client alone and never into a log.
    Object d = deviceDictionary(device);
    d.set("kRKMsgArgPairingType", Object::uint64(pairingType));
    d.set("kRKMsgArgPairingPasskey", Object::uint64(passkey));
    sendMessage(13, d);
}

void TavelLeSession::pairingCompleted(const LeDeviceId& device, int64_t result) {
    Object d = deviceDictionary(device);
    d.set("kRKMsgArgResult", Object::int64(result));
    if (result == 168)
        d.set("kRKMsgArgDeviceOriginalUUID",
              deviceObject(leServices().devices->getOriginalIdentifier(device)));
    if (result == 0) d.set("kRKMsgArgPairingState", Object::int64(pairingStateForDevice(device)));
    sendMessage(14, d);
}

void TavelLeSession::deviceUnpaired(const LeDeviceId& device) {
    sendMessage(15, deviceDictionary(device));
}

void TavelLeSession::unpairRefused(const LeDeviceId& device, int64_t result) {
    Object d = deviceDictionary(device);
    d.set("kRKMsgArgResult", Object::int64(result));
    sendMessage(15, d);
}

void TavelLeSession::linkEncryptionChanged(const LeDeviceId& device, bool encrypted) {
    if (!receiveSystemEvents_) return;
    Object d = deviceDictionary(device);
    d.set("kRKMsgArgState", Object::boolean(encrypted));
    sendMessage(59, d);
}

void TavelLeSession::readyForUpdates() {
    sendMessage(34, Object());
}

void TavelLeSession::mtuChanged(const LeDeviceId& device) {
    Object d = Object::dictionary();
    addDeviceArgs(d, device);
    sendMessage(57, d);
}

void TavelLeSession::solicitedServicesFound(const LeDeviceId& device,
                                            const std::vector<BluetoothUUID>& uuids) {
    Object d = Object::dictionary();
    addDeviceArgs(d, device);
    d.set("kRKMsgArgUUIDs", uuidListToArray(uuids));
    sendMessage(36, d);
}

void TavelLeSession::connectionParametersUpdated(const LeDeviceId& device, uint16_t interval,
                                                 uint16_t latency, uint16_t supervisionTimeout) {
    if (!receiveSystemEvents_) return;
    Object d = deviceDictionary(device);
    d.set("kRKMsgArgConnectionInterval", Object::real(interval * 1.25));
    d.set("kRKMsgArgConnectionLatency", Object::int64(latency));
    d.set("kRKMsgArgSupervisionTimeout", Object::real(supervisionTimeout * 10.0));
    sendMessage(60, d);
}

void TavelLeSession::timeSyncDataReceived(const LeDeviceId& device, uint64_t timeOfDay,
                                          uint64_t localReferenceTime, uint64_t remoteReferenceTime,
                                          uint64_t timeToSend, int64_t gmtDelta) {
    Object d = deviceDictionary(device);
    d.set("kRKMsgArgTimeOfDay", Object::uint64(timeOfDay));
    d.set("kRKMsgArgLocalRefTime", Object::uint64(localReferenceTime));
    d.set("kRKMsgArgRemoteRefTime", Object::uint64(remoteReferenceTime));
    d.set("kRKMsgArgTimeToSend", Object::uint64(timeToSend));
    d.set("kRKMsgArgGMTDelta", Object::int64(gmtDelta));
    sendMessage(73, d);
}

void TavelLeSession::hostStateUpdated(const LeDeviceId& device, bool flag) {
    if (!receiveSystemEvents_) return;
    platform::log::logDefault(
        tavelLog(), "Sending 'host state updated' event for device \"%s\" to session \"%{public}s\"",
        leDeviceIdString(device).c_str(), sessionName().c_str());
    Object d = deviceDictionary(device);
    d.set("kRKMsgArgState", Object::int64(flag ? 2 : 1));
    sendMessage(58, d);
}

void TavelLeSession::sendCentralRestoreState(const std::vector<CentralRestoreDevice>& devices,
                                             const LeScanOptions* scanOptions) {
    Object d = Object::dictionary();
    if (scanOptions) {
        Object options = Object::dictionary();
        if (!scanOptions->services.empty())
            options.set("kRKMsgArgUUIDs", uuidListToArray(scanOptions->services));
        if (scanOptions->allowDuplicates) options.set("kRKScanOptionAllowDuplicates", Object::boolean(true));
        d.set("kRKMsgArgOptions", std::move(options));
        if (!scanOptions->solicitedServices.empty())
            d.set("kRKScanOptionSolicitedServiceUUIDs", uuidListToArray(scanOptions->solicitedServices));
    }
    Object list = Object::array();
    for (const auto& device : devices) {
        Object entry = Object::dictionary();
        std::string name = leServices().devices->getName(device.device);
        if (!name.empty()) entry.set("kRKMsgArgName", Object::string(name));
        addDeviceArgs(entry, device.device);
        entry.set("kRKMsgArgState", Object::boolean(device.state));
        Object handles = Object::array();
        for (uint16_t h : device.subscribedHandles) handles.append(Object::int64(h));
        entry.set("kRKMsgArgSubscribedHandles", std::move(handles));
        std::vector<GattService> services = device.services;
        removeRestrictedServices(services);
        entry.set("kRKMsgArgServices", serviceListToTavel(services));
        list.append(std::move(entry));
    }
    d.set("kRKMsgArgDevices", std::move(list));
    sendMessage(55, d);
}

void TavelLeSession::sendPeripheralRestoreState(const PeripheralRestoreState& state,
                                                const AdvertisingData* advertisingData) {
    Object d = Object::dictionary();
    if (advertisingData) {
        Object ad = Object::dictionary();
        if (!advertisingData->localName.empty())
            ad.set("kRKAdvDataLocalName", Object::string(advertisingData->localName));
        if (!advertisingData->serviceUuids.empty())
            ad.set("kRKAdvDataServiceUUIDs", uuidListToArray(advertisingData->serviceUuids));
        if (!advertisingData->manufacturerData.empty() && permissions_.zelkoMfgDataAdvertising)
            ad.set("kRKAdvDataZelkoMfgData", Object::data(advertisingData->manufacturerData));
        d.set("kRKMsgArgAdvertisementData", std::move(ad));
    }
    if (!state.services.empty()) d.set("kRKMsgArgServices", serviceListToTavel(state.services));
    if (!state.subscriptions.empty()) {
        Object list = Object::array();
        for (const auto& [central, attribute] : state.subscriptions) {
            Object entry = Object::dictionary();
            addDeviceArgs(entry, central);
            entry.set("kRKMsgArgAttributeID", Object::int64(attribute));
            list.append(std::move(entry));
        }
        d.set("kRKMsgArgSubscribedHandles", std::move(list));
    }
    sendMessage(35, d);
}
