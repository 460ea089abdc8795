#include "Server/handsfree/HandsfreeAGProfile.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>

#include "Server/core/SystemInfo.h"
#include "Server/handsfree/EyesFreeTable.h"
#include "Server/handsfree/HandsfreeCommon.h"
#include "Server/handsfree/HandsfreeService.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/SdpDataElement.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "stack/classic/sco.h"
#include "stack/profiles/sdp_dataelem.h"

namespace {

using handsfree::hfLog;
using handsfree::describe;

std::vector<uint8_t> key(const BD_ADDR& a) {
    return std::vector<uint8_t>(a.addr, a.addr + sizeof a.addr);
}

bool wideband() {
    Chipset* c = Chipset::instance();
    return c && c->supportsWidebandSpeech();
}

bool aacEld() {
    Chipset* c = Chipset::instance();
    SystemInfo* info = SystemInfo::instance();
    return c && c->supportsUwbsAacEldForHfp() && info && info->allowsAacEldForHfp();
}

// One AG event, deep-copied: the stack's record and its payload are gone once the callback
// returns.
class HandsfreeEventTask : public Task {
  public:
    explicit HandsfreeEventTask(const OI_HANDSFREE_AG_EVENT& e) : event_(e) {
        if ((e.event == OI_HFAG_EVENT_CONNECT_IND || e.event == OI_HFAG_EVENT_CONNECT_COMPLETE) && e.a1) {
            address_ = *reinterpret_cast<const BD_ADDR*>(e.a1);
            event_.a1 = reinterpret_cast<OI_HANDSFREE_AG_ARG>(&address_);
        } else if (e.event == OI_HFAG_EVENT_DIAL && e.a1) {
            text_ = reinterpret_cast<const char*>(e.a1);
            event_.a1 = reinterpret_cast<OI_HANDSFREE_AG_ARG>(text_.c_str());
        } else if (e.event == OI_HFAG_EVENT_CONNECT_IND || e.event == OI_HFAG_EVENT_CONNECT_COMPLETE) {
            event_.a1 = 0;
        }
    }
    void run() override { HandsfreeAGProfile::instance()->handleEvent(event_); }

  private:
    OI_HANDSFREE_AG_EVENT event_;
    BD_ADDR address_{};
    std::string text_;
};

// An AT command the AG layer passed on, copied: the parser's pointers die with the callback.
class HandsfreeVendorCommandTask : public Task {
  public:
    HandsfreeVendorCommandTask(uint16_t handle, const OI_AT_COMMAND& c)
        : handle_(handle), command_(ATParsedCommand::fromParser(c)) {}
    void run() override { HandsfreeAGProfile::instance()->handleVendorCommand(handle_, command_); }

  private:
    uint16_t handle_;
    ATParsedCommand command_;
};

class HandsfreeDisconnectTask : public Task {
  public:
    explicit HandsfreeDisconnectTask(const BD_ADDR& a) : address_(a) {}
    void run() override { HandsfreeAGProfile::instance()->disconnectByAddress(address_); }

  private:
    BD_ADDR address_;
};

class HandsfreeBlockTask : public Task {
  public:
    explicit HandsfreeBlockTask(std::function<void()> work) : work_(std::move(work)) {}
    void run() override { work_(); }

  private:
    std::function<void()> work_;
};

}  // namespace

int HandsfreeAGProfile::vvmSleepMicros = 420000;

HandsfreeAGProfile* HandsfreeAGProfile::instance() {
    static std::once_flag once;
    static HandsfreeAGProfile* profile = nullptr;
    std::call_once(once, [] { profile = new HandsfreeAGProfile(); });
    return profile;
}

HandsfreeAGProfile::HandsfreeAGProfile() : Profile(kProfileHandsfreeGateway) {
    bool hack = false;
    if (DebugSettings* s = DebugSettings::instance(); s && s->getBool("PTS", "PhoneNumberHack", hack) && hack) {
        ptsPhoneNumberHack_ = true;
        platform::log::logDefault(hfLog(), "PTS phone number hack enabled");
    }
}

// ---- life of the profile ---------------------------------------------------------------------

int HandsfreeAGProfile::initialize() {
    int32_t sleep = 0;
    if (DebugSettings* s = DebugSettings::instance(); s && s->getInt("Handsfree", "VVMSleep", sleep))
        vvmSleepMicros = sleep;
    if (StackManager* m = StackManager::instance()) m->addListener(&stackEvents_);
    if (SystemMonitor* m = SystemMonitor::instance()) m->addBatteryListener(&battery_);
    telephonyQueue().sync([this] { primeCallState(); });
    if (DeviceManager* m = DeviceManager::instance()) m->addDeviceListener(&deviceEvents_);
    return 0;
}

void HandsfreeAGProfile::primeCallState() {
    TelephonyManager::instance()->addListener(&telephony_);
    computeSupportedFeatures();
    readNetworkState();
    readCurrentCalls();
}

void HandsfreeAGProfile::computeSupportedFeatures() {
    SystemInfo* info = SystemInfo::instance();
    uint16_t features = kBaseFeatures;
    if (info && info->supportsInBandRing()) features |= OI_HFAG_FEATURE_INBAND_RING;
    if (info && info->supportsVoiceRecognition()) features |= OI_HFAG_FEATURE_VOICE_RECOGNITION;
    if (TelephonyManager::instance()->supports3WC()) features |= OI_HFAG_FEATURE_ENHANCED_CONTROL;
    MutexGuard g(lock_);
    callState_.supportedFeatures = features;
    callState_.callHoldMask = kCallHoldMask;
}

void HandsfreeAGProfile::readNetworkState() {
    TelephonyManager* t = TelephonyManager::instance();
    OperatorStatus op;
    RegistrationStatus reg;
    int32_t bars = 0;
    const bool haveOp = t->getOperatorStatus(&op) == kTelephonySuccess;
    if (!haveOp) platform::log::logError(hfLog(), "getOperatorStatus failed");
    const bool haveReg = t->getRegistrationStatus(&reg) == kTelephonySuccess;
    if (!haveReg) platform::log::logError(hfLog(), "getRegistrationStatus failed");
    // Mode 0: the graded strength, the bars +CIND shows.
    const bool haveSignal = t->getSignalStrength(&bars, 0) == kTelephonySuccess;
    if (!haveSignal) platform::log::logError(hfLog(), "getSignalStrength failed");
    bool charging = false;
    uint8_t percent = 0;
    SystemMonitor* monitor = SystemMonitor::instance();
    const bool haveBattery = monitor && monitor->getBatteryState(&charging, &percent) == 0;
    MutexGuard g(lock_);
    if (haveOp) callState_.operatorStatus = op;
    if (haveReg) {
        callState_.service = reg.registered ? 1 : 0;
        callState_.roaming = reg.roaming ? 1 : 0;
    }
    if (haveSignal) callState_.signal = HandsfreeCallState::signalLevel(bars);
    if (haveBattery) callState_.battery = HandsfreeCallState::batteryLevel(percent);
}

void HandsfreeAGProfile::readCurrentCalls() {
    CallList calls;
    if (TelephonyManager::instance()->getCurrentCalls(&calls) != kTelephonySuccess) {
        platform::log::logError(hfLog(), "getCurrentCalls failed");
        return;
    }
    MutexGuard g(lock_);
    callState_.setCallList(calls);
}

uint8_t HandsfreeAGProfile::codecMask() {
    DebugSettings* settings = DebugSettings::instance();
    const bool internal = settings && settings->isInternalBuild();
    uint8_t mask = OI_HFAG_CODEC_CVSD;
    bool off = false;
    if (internal && settings->getBool("HFP", "DisableWBS", off) && off)
        platform::log::logDefault(hfLog(), "WBS / mSBC for HFP disabled by defaults write");
    else if (wideband())
        mask |= OI_HFAG_CODEC_MSBC;
    off = false;
    if (internal && settings->getBool("HFP", "DisableUWBS", off) && off)
        platform::log::logDefault(hfLog(), "UWBS / AAC-ELD for HFP disabled by defaults write");
    else if (aacEld())
        mask |= OI_HFAG_CODEC_128;
    return mask;
}

// Called by Profile::start with the stack lock held.
int HandsfreeAGProfile::registerProfile() {
    MutexGuard g(lock_);
    static const char kName[] = "Handsfree Gateway";
    static const OI_SDP_ATTRIBUTE kAttributes[] = {
        {0x0100, OI_ELEMENT_TEXT(kName, sizeof kName - 1)},
    };
    OI_STATUS s = OI_HandsfreeAG_Register(kAttributes, 1, nullptr, callState_.supportedFeatures, codecMask(),
                                          onStackEvent, FALSE);
    if (s != OI_OK) {
        platform::log::logError(hfLog(), "Handsfree AG registration failed with result %{bluetooth:OI_STATUS}u", s);
        if (s != OI_STATUS_ALREADY_INITIALIZED) return 1;
    }
    OI_HandsfreeAG_SetCallHoldFeatures(callState_.callHoldMask);
    s = OI_HandsfreeAG_RegisterVendorCallback(onVendorCommand, FALSE);
    if (s != OI_OK) {
        platform::log::logError(
            hfLog(), "Handsfree AG vendor callback registration failed with result %{bluetooth:OI_STATUS}u", s);
        OI_HandsfreeAG_Deregister();
        return 1;
    }
    OI_HandsfreeAG_SetIndicatorValues(callState_.service, callState_.roaming, callState_.signal,
                                      callState_.battery);
    // The AG layer's call state starts from the calls there are now.
    telephonyQueue().async([this] { updateCallStatus(callState_.getCallList()); });
    return 0;
}

int HandsfreeAGProfile::deregisterProfile() {
    OI_STATUS s = OI_HandsfreeAG_Deregister();
    if (s != OI_OK) {
        platform::log::logError(hfLog(), "Handsfree AG deregistration failed with result %{bluetooth:OI_STATUS}u",
                                s);
        return 1;
    }
    return 0;
}

int HandsfreeAGProfile::cleanup() {
    telephonyQueue().sync([this] { TelephonyManager::instance()->removeListener(&telephony_); });
    if (SystemMonitor* m = SystemMonitor::instance()) m->removeBatteryListener(&battery_);
    if (StackManager* m = StackManager::instance()) m->removeListener(&stackEvents_);
    if (DeviceManager* m = DeviceManager::instance()) m->removeDeviceListener(&deviceEvents_);
    return 0;
}

// ---- connections -----------------------------------------------------------------------------

int HandsfreeAGProfile::findRfcommChannel(Device* device) {
    std::vector<OI_DATAELEM> elements;
    // The attribute comes back as deep copies, which are ours to free.
    struct Release {
        std::vector<OI_DATAELEM>& v;
        ~Release() {
            for (OI_DATAELEM& e : v) freeSdpDataElement(&e);
        }
    } release{elements};
    int channel = -1;
    if (device && device->getSdpAttribute(OI_ELEMENT_UUID16(kHandsfreeUnitClass), 0x0004, elements)) {
        std::function<void(const OI_DATAELEM&)> walk = [&](const OI_DATAELEM& e) {
            if (channel != -1 || e.type != OI_DATAELEM_SEQ || !e.value.list) return;
            const OI_DATAELEM* l = e.value.list;
            if (e.size == 2 && l[0].type == OI_DATAELEM_UUID && l[0].size <= 4 && l[0].value.uint == 0x0003 &&
                l[1].type == OI_DATAELEM_UINT) {
                channel = static_cast<int>(l[1].value.uint);
                return;
            }
            for (unsigned i = 0; i < e.size; ++i) walk(l[i]);
        };
        for (const OI_DATAELEM& e : elements) walk(e);
    }
    if (channel == -1)
        platform::log::logError(hfLog(), "Could not find valid RFCOMM channel in SDP record of device %{private}s",
                                describe(device).c_str());
    return channel;
}

int HandsfreeAGProfile::connect(Device* device) {
    {
        std::lock_guard<std::mutex> g(attemptsLock_);
        attempts_[key(device->address())] = 0;
    }
    return connectAttempt(device);
}

int HandsfreeAGProfile::connectAttempt(Device* device) {
    platform::log::logDefault(hfLog(), "Attempting to connect handsfree to device %{private}s",
                              describe(device).c_str());
    {
        std::lock_guard<std::mutex> g(attemptsLock_);
        uint8_t& attempts = attempts_[key(device->address())];
        if (attempts >= kMaxAttempts) {
            platform::log::logError(
                hfLog(), "Can't connect to device %{private}s as it would exceed the maximum number of retries (%d)",
                describe(device).c_str(), kMaxAttempts);
            return kAttemptFailed;
        }
        ++attempts;
    }
    const int channel = findRfcommChannel(device);
    if (channel == -1) return kNoChannel;
    OI_STATUS s = OI_HandsfreeAG_Connect(&device->address(), static_cast<OI_UINT8>(channel));
    if (s != OI_OK) {
        platform::log::logError(hfLog(),
                                "Failed to connect handsfree profile on channel %d with result %{bluetooth:OI_STATUS}u",
                                channel, s);
        return kAttemptFailed;
    }
    return 0;
}

uint8_t HandsfreeAGProfile::attemptsFor(const BD_ADDR& address) {
    std::lock_guard<std::mutex> g(attemptsLock_);
    auto it = attempts_.find(key(address));
    return it == attempts_.end() ? 0 : it->second;
}

int HandsfreeAGProfile::disconnect(Device* device) {
    telephonyQueue().post(new HandsfreeDisconnectTask(device->address()));
    return 0;
}

void HandsfreeAGProfile::disconnectByAddress(const BD_ADDR& address) {
    MutexGuard g(lock_);
    const uint16_t handle = getHandleForAddress(address);
    StackLockGuard stack;
    OI_STATUS s = OI_HandsfreeAG_Disconnect(handle);
    if (s != OI_OK)
        platform::log::logError(
            hfLog(),
            "Failed to disconnect handsfree profile from addr %{private,bluetooth:BD_ADDR}.6P with result "
            "%{bluetooth:OI_STATUS}u",
            &address, s);
}

// ---- tracking --------------------------------------------------------------------------------

void HandsfreeAGProfile::trackDevice(Device* device, uint16_t handle) {
    MutexGuard g(lock_);
    platform::log::logDefault(hfLog(), "Now tracking handle %d for device %{private}s", handle,
                              describe(device).c_str());
    if (deviceStates_.count(handle)) {
        platform::log::logError(hfLog(), "This device handle is already in use.");
        return;
    }
    auto state = std::make_unique<HandsfreeDeviceState>(device, handle, device->address());
    HandsfreeDeviceState* st = state.get();
    deviceStates_[handle] = std::move(state);
    st->connected = true;
    DeviceDefaults defaults;
    if (device->getDeviceDefaults(defaults)) {
        if (defaults.flag(10))
            if (Chipset* c = Chipset::instance()) c->setRssiThreshold(true, true);
        if (defaults.flag(18)) {
            platform::log::logDefault(hfLog(), "device (%s) is set to disable sco!", describe(device).c_str());
            st->scoDisabled = true;
        }
    }
    OI_UINT32 features = 0;
    {
        StackLockGuard stack;
        features = OI_HandsfreeAG_GetRemoteFeatures(handle);
    }
    st->remoteVolumeControl = (features & OI_HF_FEATURE_REMOTE_VOLUME) != 0;
    st->threeWayCalling = (features & OI_HF_FEATURE_THREE_WAY) != 0;
    st->enhancedCallStatus = (features & 0x0020) != 0;
    if ((features & OI_HF_FEATURE_BOTH_CODEC_128) && aacEld()) {
        platform::log::logDefault(hfLog(), "Local and remote device supports UWBS");
        st->uwbs = true;
    }
    if ((features & OI_HF_FEATURE_BOTH_MSBC) && wideband()) {
        platform::log::logDefault(hfLog(), "Local and remote device supports WBS");
        st->wbs = true;
    }
    st->voiceRecognition = (features & 0x0008) != 0;
    if (!st->scoDisabled) createAudioDevice(device, st);
}

void HandsfreeAGProfile::untrackDevice(Device* device, uint16_t handle) {
    MutexGuard g(lock_);
    auto it = deviceStates_.find(handle);
    if (it == deviceStates_.end()) {
        platform::log::logError(hfLog(), "Device state is NULL for handle %d but device is still being tracked!",
                                handle);
        return;
    }
    // The link's sender ends by itself once it is out of the context; the context closes the
    // link's audio device.
    if (it->second->audioContext) it->second->audioContext->dropSendThread();
    deviceStates_.erase(it);
    if (!device) return;
    StackLockGuard stack;
    OI_STATUS s = OI_DEVMGR_DeregisterScoDataApplication(&device->address());
    if (s != OI_OK)
        platform::log::logError(hfLog(), "DeregisterScoDataApplication failed with %{bluetooth:OI_STATUS}u", s);
}

void HandsfreeAGProfile::linkDisconnected(uint16_t handle, int status) {
    MutexGuard g(lock_);
    Device* device = getDeviceForHandle(handle);
    untrackDevice(device, handle);
    if (device) {
        if (EyesFreeTable* table = EyesFreeTable::existing()) table->removeDevice(device);
        DeviceDefaults defaults;
        if (device->getDeviceDefaults(defaults) && defaults.flag(10))
            if (Chipset* c = Chipset::instance()) c->setRssiThreshold(false, true);
        StackLockGuard stack;
        setDeviceDisconnected(device, 0, status);
    }
    if (deviceStates_.empty()) {
        stopRing();
        callState_.voiceSessionActive = false;
    }
}

// ---- lookups ---------------------------------------------------------------------------------

HandsfreeDeviceState* HandsfreeAGProfile::getDeviceStateForHandle(uint16_t handle) {
    MutexGuard g(lock_);
    auto it = deviceStates_.find(handle);
    if (it == deviceStates_.end()) {
        platform::log::logDefault(hfLog(), "Unable to find device state for HFP handle %d", handle);
        return nullptr;
    }
    return it->second.get();
}

HandsfreeDeviceState* HandsfreeAGProfile::getDeviceStateForDevice(Device* device) {
    MutexGuard g(lock_);
    for (auto& [h, s] : deviceStates_)
        if (s->device == device) return s.get();
    return nullptr;
}

Device* HandsfreeAGProfile::getStreamingDevice() {
    MutexGuard g(lock_);
    for (auto& [h, s] : deviceStates_)
        if (s->audioContext && s->audioContext->sendThread) return s->device;
    return nullptr;
}

uint16_t HandsfreeAGProfile::getHandleForAddress(const BD_ADDR& address) {
    MutexGuard g(lock_);
    for (auto& [h, s] : deviceStates_)
        if (std::memcmp(s->address.addr, address.addr, sizeof address.addr) == 0) return h;
    return 0;
}

uint16_t HandsfreeAGProfile::getHandleForDevice(Device* device) {
    HandsfreeDeviceState* s = getDeviceStateForDevice(device);
    return s ? s->handle : 0;
}

Device* HandsfreeAGProfile::getDeviceForHandle(uint16_t handle) {
    MutexGuard g(lock_);
    auto it = deviceStates_.find(handle);
    return it == deviceStates_.end() ? nullptr : it->second->device;
}

std::string HandsfreeAGProfile::getAudioDeviceUID(uint16_t handle) {
    MutexGuard g(lock_);
    auto it = deviceStates_.find(handle);
    return it == deviceStates_.end() ? std::string("null") : bdAddrToString(it->second->address) + "-tsco";
}

size_t HandsfreeAGProfile::trackedCount() {
    MutexGuard g(lock_);
    return deviceStates_.size();
}

void HandsfreeAGProfile::getEPASettings(int8_t* high, int8_t* medium, int8_t* threshold) {
    MutexGuard g(lock_);
    if (high) *high = epaHighPower_;
    if (medium) *medium = epaMediumPower_;
    if (threshold) *threshold = epaThreshold_;
}

void HandsfreeAGProfile::setLocalClock(OI_STATUS status, uint16_t handle, uint32_t clock) {
    if (status != OI_OK) {
        platform::log::logError(hfLog(), "Local BT Clk read error %{bluetooth:OI_STATUS}u", status);
        return;
    }
    MutexGuard g(lock_);
    auto it = handle ? deviceStates_.find(handle) : deviceStates_.end();
    if (it != deviceStates_.end()) it->second->localClock = clock;
}

void HandsfreeAGProfile::exitVoiceRecognition(uint16_t handle, HandsfreeDeviceState* state) {
    MutexGuard g(lock_);
    if (!state || !state->voiceRecognitionActive) return;
    state->setVoiceRecognitionActive(false);
    StackLockGuard stack;
    if (OI_HandsfreeAG_SetVoiceRecognition(handle, FALSE) != OI_OK)
        platform::log::logError(hfLog(), "Could not get out of VC mode.");
}

void HandsfreeAGProfile::deviceNameChanged(Device* device) {
    // The plug-in shows the link's audio device by the device's name and category.
    telephonyQueue().post(new HandsfreeBlockTask([this, device] {
        MutexGuard g(lock_);
        HandsfreeDeviceState* state = getDeviceStateForDevice(device);
        if (!state) return;
        HFPAudioDeviceInterface* audio = state->audioContext ? state->audioContext->deviceFor(state->handle) : nullptr;
        if (!audio) {
            platform::log::logDebug(hfLog(), "Could not find HFP audio context.");
            return;
        }
        audio->setName(device->getName());
        audio->setCategory(deviceCategory(device));
    }));
}

HandsfreeCallState HandsfreeAGProfile::callState() {
    MutexGuard g(lock_);
    return callState_;
}

// ---- the AG layer's events -------------------------------------------------------------------

void HandsfreeAGProfile::onStackEvent(const OI_HANDSFREE_AG_EVENT* event) {
    if (!event) return;
    telephonyQueue().post(new HandsfreeEventTask(*event));
}

void HandsfreeAGProfile::onVendorCommand(OI_HANDSFREE_AG_HANDLE handle, OI_AT_COMMAND* command) {
    if (!command) return;
    telephonyQueue().post(new HandsfreeVendorCommandTask(handle, *command));
}

// ---- listeners -------------------------------------------------------------------------------

// The network events' handlers are in HandsfreeNetworkIndicators.cpp.
void HandsfreeAGProfile::Telephony::callStatusChanged(const UUID& identifier) {
    p_->callListChanged(identifier);
}
