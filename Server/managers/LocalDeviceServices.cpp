// The services sessions announce through the local device, and the EIR record that advertises
// their keys.

#include <cstring>

#include "Server/managers/DeviceAddress.h"
#include "Server/managers/LocalDevice.h"
#include "Server/managers/ServiceManager.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/LogCategories.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

bool sameBytes(const std::vector<uint8_t>& a, const uint8_t* b, size_t length) {
    return a.size() == length && std::memcmp(a.data(), b, length) == 0;
}

bool badArguments(const uint8_t* key, size_t keyLength, const uint8_t* value, size_t valueLength) {
    return !key || !value || keyLength == 0 || valueLength == 0 || keyLength > LocalDevice::kMaxServiceKey ||
           valueLength > LocalDevice::kMaxServiceValue;
}

}  // namespace

int LocalDevice::addService(uint32_t handle, const uint8_t* key, size_t keyLength, const uint8_t* value,
                            size_t valueLength) {
    if (badArguments(key, keyLength, value, valueLength)) return 3;
    {
        MutexGuard g(servicesLock_);
        // Whole keys and values: a key that is only the start of a registered one is another key.
        for (const LocalServiceRecord& r : services_)
            if (sameBytes(r.key, key, keyLength) && sameBytes(r.value, value, valueLength)) return 1;
        if (services_.size() >= kMaxServices) {
            platform::log::logError(coreLog(), "Too many registered services");
            return 1;
        }
        ++serviceCounter_;
        services_.push_back({handle, std::vector<uint8_t>(key, key + keyLength),
                             std::vector<uint8_t>(value, value + valueLength)});
    }
    if (stack()->postEirUpdate() == 0 && ServiceManager::instance()->updateSdpRecords() == 0) return 0;
    {
        MutexGuard g(servicesLock_);
        for (auto it = services_.begin(); it != services_.end(); ++it) {
            if (it->owner == handle && sameBytes(it->key, key, keyLength) &&
                sameBytes(it->value, value, valueLength)) {
                services_.erase(it);
                break;
            }
        }
    }
    stack()->postEirUpdate();
    return 1;
}

int LocalDevice::removeService(uint32_t handle, const uint8_t* key, size_t keyLength, const uint8_t* value,
                               size_t valueLength) {
    if (badArguments(key, keyLength, value, valueLength)) return 3;
    {
        MutexGuard g(servicesLock_);
        for (auto it = services_.begin(); it != services_.end(); ++it) {
            if (it->owner == handle && sameBytes(it->key, key, keyLength) &&
                sameBytes(it->value, value, valueLength)) {
                services_.erase(it);
                break;
            }
        }
        // Peers learn of every change the sessions asked for, found or not.
        ++serviceCounter_;
    }
    if (stack()->postEirUpdate() != 0) platform::log::logError(coreLog(), "Could not update EIR");
    if (ServiceManager::instance()->updateSdpRecords() != 0)
        platform::log::logError(coreLog(), "Could not update SDP");
    return 0;
}

int LocalDevice::buildServiceEIR(uint8_t* out, size_t* length) {
    MutexGuard g(servicesLock_);
    out[0] = 0x02;
    out[1] = 0x24;
    out[2] = 0x02;
    out[3] = serviceCounter_;
    std::memset(out + 4, 0, kServiceRecordSize - 4);
    for (const LocalServiceRecord& r : services_) bloomFilterAdd(out + 4, 256, r.key.data(), r.key.size());
    *length = kServiceRecordSize;
    return 1;
}

bool LocalDevice::removeServicesOf(const std::vector<uint32_t>& handles) {
    MutexGuard g(servicesLock_);
    size_t before = services_.size();
    std::erase_if(services_, [&](const LocalServiceRecord& r) {
        for (uint32_t h : handles)
            if (r.owner == h) return true;
        return false;
    });
    return services_.size() != before;
}
