/*
 * Presents the braille profile as a service: the constructor registers the profile, and the
 * methods answer questions about a device from its cached record or its open terminal.
 */
#include "Server/serial/BrailleService.h"

#include <mutex>

#include "Server/managers/Device.h"
#include "Server/managers/ServiceManager.h"
#include "Server/serial/BrailleProfile.h"

BrailleService* BrailleService::instance() {
    static std::once_flag once;
    static BrailleService* service = nullptr;
    std::call_once(once, [] { service = new BrailleService(); });
    return service;
}

BrailleService::BrailleService()
    : Service("BrailleService", kServiceMask), profile_(BrailleProfile::instance()) {
    registerProfile(profile_);
}

// Support depends on the record alone. A record without an RFCOMM channel still counts as
// supported, although connect will refuse it.
void BrailleService::updateServiceSupport(Device* device) {
    if (!device) return;
    bool hasRecord = false;
    BrailleProfile::rfcommChannel(device, &hasRecord);
    device->setServiceSupport(kServiceMask, hasRecord ? kServiceSupportSupported : kServiceSupportUnsupported,
                              PropertyTime::now());
}

std::string BrailleService::getDeviceInfoString(Device* device) {
    return profile_->getPtyName(device);
}

// Each property reads as 0 with a success result, and value may be null.
int BrailleService::getDeviceCustomProperty(Device*, int, int* value) {
    if (value) *value = 0;
    return 0;
}

void installBrailleComponent() {
    if (ServiceManager* services = ServiceManager::instance())
        services->addService(BrailleService::instance());
}
