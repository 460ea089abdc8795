// Transmit power of the streaming link: the external amplifier's powers and RSSI threshold, or
// PER-based power control, set when audio starts, re-set when the cellular transmitter changes
// and undone when streaming stops; and the ACL packet types of a new A2DP link.

#include <limits>
#include <mutex>

#include "Server/audio/A2DPProfile.h"
#include "Server/audio/A2DPProfileInternal.h"
#include "Server/core/Managers.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "stack/classic/devmgr.h"
#include "stack/hci/hci_api.h"

namespace {

using namespace a2dpprofile;

constexpr const char* kSection = "ePA";

std::mutex hookLock;
A2DPProfile::TelephonyListenerHook& telephonyHook() {
    static A2DPProfile::TelephonyListenerHook hook;
    return hook;
}

bool debugFlag(const char* key) {
    bool on = false;
    DebugSettings* s = DebugSettings::instance();
    return s && s->getBool(kSection, key, on) && on;
}

ChipsetBase* chipsetBase() {
    return dynamic_cast<ChipsetBase*>(Chipset::instance());
}

void telephonyListener(TelephonyEventListener* listener, bool add) {
    if (const A2DPProfile::TelephonyListenerHook hook = A2DPProfile::telephonyListenerHook()) hook(listener, add);
}

}  // namespace

void A2DPProfile::setTelephonyListenerHook(TelephonyListenerHook hook) {
    std::lock_guard<std::mutex> g(hookLock);
    telephonyHook() = std::move(hook);
}

A2DPProfile::TelephonyListenerHook A2DPProfile::telephonyListenerHook() {
    std::lock_guard<std::mutex> g(hookLock);
    return telephonyHook();
}

int8_t A2DPProfile::defaultEpaThreshold(Device* device) {
    if (!device) return -69;
    if (device->supportsZelkoFeature(0)) return -62;
    const uint32_t type = device->getDeviceType();
    return type == 17 || type == 22 ? -75 : -69;
}

uint16_t A2DPProfile::aclPacketTypes(bool powerControl) {
    return powerControl ? kPacketTypesPowerControl : kPacketTypesBasicRate;
}

int8_t A2DPProfile::getEPASettings(int8_t* high, int8_t* low, int8_t* threshold) {
    const int8_t t = epaThreshold_.load();
    if (high) *high = epaHighTxPower_.load();
    if (low) *low = epaLowTxPower_.load();
    if (threshold) *threshold = t;
    return t;
}

void A2DPProfile::updateEPA(Device* device, uint8_t transmitState, bool withListener) {
    MutexGuard g(lock_);
    ChipsetBase* chip = chipsetBase();
    if (!chip || !device) return;
    const bool disabled = debugFlag("DisableA2DP");
    if (disabled) platform::log::logDefault(a2dpLog(), "ePA for A2DP disabled by defaults write");
    if (!chip->supportsEpa() || disabled) {
        if (chip->supportsPerBasedPowerControl() && !disabled) {
            platform::log::logDefault(a2dpLog(), "Enable EPA for Tesslar");
            chip->enableHighPower(device->address(), 2, 0, 30, 10);
        }
        return;
    }
    const int8_t high = static_cast<int8_t>(chip->epaHighTxPower());
    const int8_t low = static_cast<int8_t>(chip->epaLowTxPower());
    int8_t used = low;
    const bool medium = transmitState == 0 && chip->hasEpaDeviceModel();
    if (medium) used = static_cast<int8_t>(chip->epaMidTxPower());
    int8_t threshold = defaultEpaThreshold(device);
    int32_t user = 0;
    if (DebugSettings* s = DebugSettings::instance(); s && s->getInt(kSection, "ePAThreshold", user)) {
        // The threshold is a signed byte on the wire: anything else would wrap to another one.
        if (user < std::numeric_limits<int8_t>::min() || user > std::numeric_limits<int8_t>::max()) {
            platform::log::logError(a2dpLog(), "Ignoring ePA threshold %d dBm from defaults write: not a signed byte",
                                    user);
        } else {
            threshold = static_cast<int8_t>(user);
            platform::log::logDefault(a2dpLog(), "Setting user defined ePA threshold to %d dBm through defaults write",
                                      threshold);
        }
    }
    epaHighTxPower_ = high;
    epaLowTxPower_ = used;
    epaThreshold_ = threshold;
    chip->setSarLocation(1, 0);
    const bool wirelessCharging = isWirelessCharging();
    chip->setHighPowerClassic(wirelessCharging ? 5 : 0, static_cast<uint8_t>(high), static_cast<uint8_t>(used),
                              static_cast<uint8_t>(threshold));
    if (!withListener) return;
    int policy = 3;
    if (debugFlag("DisableReTxEPA")) {
        policy = 1;
        platform::log::logDefault(a2dpLog(), "Disabling retransmission based ePA policy through defaults write");
    }
    if (debugFlag("DisableThresholdEPA")) {
        policy &= ~1;
        platform::log::logDefault(a2dpLog(), "Disabling threshold based ePA policy through defaults write");
    }
    if (medium)
        platform::log::logDefault(a2dpLog(),
                                  "Enabling ePA for A2DP, policy: %#x, Threshold: %d dBm, Tx power high: %d dBm, "
                                  "medium: %d dBm, low (unused): %d dBm",
                                  policy, threshold, high, used, low);
    else
        platform::log::logDefault(a2dpLog(),
                                  "Enabling ePA for A2DP, policy: %#x, Threshold: %d dBm, Tx power high: %d dBm, low: %d dBm",
                                  policy, threshold, high, used);
    chip->setHighPowerForConnection(device->address(), policy, static_cast<uint8_t>(high), static_cast<uint8_t>(used),
                                    static_cast<uint8_t>(threshold));
    SystemInfo* info = SystemInfo::instance();
    if (info && info->followsCellularTransmitState()) {
        // The telephony layer's listener list changes only on its queue; added once however
        // often audio starts.
        telephonyQueue().sync([this] {
            if (!telephonyListening_.exchange(true)) telephonyListener(&telephony_, true);
        });
    }
    chip->enableEpaVendorEvents(1);
}

void A2DPProfile::stopEPA(Device* device) {
    MutexGuard g(lock_);
    // Nothing follows the transmitter once streaming stopped, whatever the chipset now says.
    if (telephonyListening_)
        telephonyQueue().sync([this] {
            if (telephonyListening_.exchange(false)) telephonyListener(&telephony_, false);
        });
    ChipsetBase* chip = chipsetBase();
    if (!chip || !device) return;
    if (chip->supportsEpa() && !debugFlag("DisableA2DP")) {
        chip->setHighPowerForConnection(device->address(), 0, 0, 0, static_cast<uint8_t>(int8_t{-69}));
        chip->enableEpaVendorEvents(0);
    } else if (chip->supportsPerBasedPowerControl() && !debugFlag("DisableA2DP")) {
        chip->enableHighPower(device->address(), 0, 0, 0, 0);
    }
}

void A2DPProfile::transmitStateChanged(bool started) {
    mediaQueue().async([this, started] {
        MutexGuard g(lock_);
        Device* device = findStreamingDevice();
        if (!device) return;
        platform::log::logDefault(a2dpLog(), "Telephony transmit state changed : %d", started ? 1 : 0);
        updateEPA(device, started ? 1 : 0, false);
    });
}

Device* A2DPProfile::findStreamingDevice() {
    MutexGuard g(lock_);
    std::vector<uint16_t> handles;
    streamConfigs_.getActiveHandles(handles);
    if (handles.empty()) {
        platform::log::logError(a2dpLog(), "No active stream handles were retrieved by GetActiveStreamHandles");
        return nullptr;
    }
    for (uint16_t h : handles) {
        if (h == 0)
            platform::log::logError(a2dpLog(), "Handle value is %d, number of active stream handles is: %lu", h,
                                    static_cast<unsigned long>(handles.size()));
        A2DPAudioContext* context = streamConfigs_.getAudioContext(h);
        if (!context || !(context->sendThread || context->timedSendThread)) continue;
        A2DPAudioDeviceInterface* audio = context->entries.empty() ? nullptr : context->entries.front().device;
        if (!audio || h == 0) {
            platform::log::logError(a2dpLog(), "Could not find an active handle for a2dp audio device");
            return nullptr;
        }
        for (const A2DPAudioContext::Entry& e : context->entries) {
            if (e.device != audio) continue;
            if (e.handle != h) {
                platform::log::logError(a2dpLog(), "Handle found (%d) does not match with audio device handle", e.handle);
                return nullptr;
            }
            break;
        }
        Device* device = streamConfigs_.getDeviceForHandle(h);
        if (device)
            platform::log::logDefault(a2dpLog(), "Actively streaming audio device is : %{private}s",
                                      device->description().c_str());
        return device;
    }
    return nullptr;
}

void A2DPProfile::setAclPacketTypes(const BD_ADDR& address) {
    SystemInfo* info = SystemInfo::instance();
    if (!info || !info->isWristDevice()) return;
    Chipset* chip = Chipset::instance();
    const uint16_t types = aclPacketTypes(chip && chip->supportsEpaOrPerPowerControl());
    StackLockGuard stack;
    OI_HCI_CONNECTION* link = nullptr;
    // Failures are not reported: the link keeps the types it has.
    if (OI_DEVMGR_GetAclHandleFromAddr(&address, &link) == OI_OK && link)
        OI_HCI_ChangeConnectionPacketType(link, types);
}
