#include "Server/handsfree/HidHostProfile.h"

#include <mutex>

#include "Server/core/WorkQueue.h"
#include "Server/handsfree/HidService.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/SdpDataElement.h"
#include "Server/managers/SdpManager.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/LogCategories.h"
#include "platform/log/Log.h"
#include "stack/profiles/sdp_dataelem.h"

namespace {

platform::log::Log* hidLog() {
    return logHandle(LogCategory::HID);
}

constexpr uint16_t kHidServiceClass = 0x1124;
constexpr uint16_t kAttrBootDevice = 0x020E;
constexpr int kConnectResultBase = 20000;
constexpr OI_STATUS kInvalidParameters = 101;

const OI_L2CAP_CONNECT_PARAMS kChannelParams = {672, 0xFFFF, 5000, 1, 8, 0, 0, 0, nullptr, 0};
// The stack keeps no use for the shared word; the two channels get the same parameters.
const OI_HIDHOST_CONNECT_PARAMS kConnectParams = {kChannelParams, 0, kChannelParams};

const uint8_t kSpecialUnplugReport[] = {0x40, 0x03};
const uint8_t kUnplugReport[] = {0x41};

const char* yesNo(OI_BOOL b) {
    return b ? "yes" : "no";
}

std::string described(Device* device) {
    return device ? device->description() : std::string("(null)");
}

HidHostProfile* hid() {
    return HidHostProfile::instance();
}

const OI_HIDHOST_CALLBACKS kCallbacks = {
    [](const BD_ADDR* a, OI_HIDHOST_HANDLE h) { hid()->connectInd(a, h); },
    [](OI_HIDHOST_HANDLE h, OI_STATUS s) { hid()->connectCfm(h, s); },
    [](OI_HIDHOST_HANDLE h, OI_STATUS r) { hid()->disconnectInd(h, r); },
    [](OI_HIDHOST_HANDLE h) { hid()->virtualCableUnplugInd(h); },
    [](OI_HIDHOST_HANDLE h, OI_UINT8 e, OI_UINT8 t, const OI_BYTE* d, OI_UINT16 l, OI_BOOL f, OI_BOOL last) {
        hid()->getReportCfm(h, e, t, d, l, f, last);
    },
    [](OI_HIDHOST_HANDLE h, OI_UINT8 hs, const OI_BYTE* d, OI_UINT16 l, OI_STATUS s) {
        hid()->setReportCfm(h, hs, d, l, s);
    },
    nullptr,
    [](OI_HIDHOST_HANDLE h, OI_UINT8 r, OI_STATUS s) { hid()->setProtocolCfm(h, r, s); },
    nullptr,
    nullptr,
    [](OI_HIDHOST_HANDLE h, const OI_BYTE* d, OI_UINT16 l, OI_BOOL f, OI_BOOL last) {
        hid()->inputReport(h, d, l, f, last);
    },
    [](OI_HIDHOST_HANDLE h, const OI_BYTE*, OI_UINT16 l, OI_STATUS s) { hid()->outputReportCfm(h, l, s); },
    [](OI_HIDHOST_HANDLE, OI_UINT8, const OI_BYTE*) {
        platform::log::logDebug(hidLog(), "Received boot-mode keyboard report");
    },
    nullptr,
    [](OI_HIDHOST_HANDLE h) { hid()->idle(h); },
};

}  // namespace

HidHostProfile* HidHostProfile::instance() {
    static std::once_flag once;
    static HidHostProfile* profile = nullptr;
    std::call_once(once, [] { profile = new HidHostProfile(); });
    return profile;
}

HidHostProfile::HidHostProfile() : Profile(kProfileHidHost) {}

int HidHostProfile::initialize() {
    static std::once_flag once;
    std::call_once(once, [this] { pairingEventListeners().addListener(this); });
    return 0;
}

int HidHostProfile::registerProfile() {
    static const OI_HIDHOST_CONFIG kConfig = {5};
    OI_STATUS s = OI_HIDHost_Register(&kConfig, &kCallbacks);
    if (s != OI_OK) {
        platform::log::logError(hidLog(), "HID host registration failed - result was %{bluetooth:OI_STATUS}u",
                                s);
        return 1;
    }
    return 0;
}

int HidHostProfile::deregisterProfile() {
    OI_STATUS s = OI_HIDHost_Deregister();
    if (s != OI_OK) {
        platform::log::logError(hidLog(),
                                "HID host deregistration failed - result was %{bluetooth:OI_STATUS}u", s);
        return 1;
    }
    return 0;
}

int HidHostProfile::cleanup() {
    StackLockGuard stack;
    // Links the stack never reported gone (it stopped under them) leave with their devices.
    for (auto& [handle, link] : links_) {
        if (!link.inputDevice) continue;
        link.inputDevice->close();
        link.inputDevice->release();
    }
    links_.clear();
    return 0;
}

int HidHostProfile::connect(Device* device) {
    if (!device) return 1;
    OI_HIDHOST_HANDLE handle = 0;
    OI_STATUS s = OI_HIDHost_Connect(&device->address(), &kConnectParams, &handle);
    if (s != OI_OK) {
        platform::log::logError(hidLog(), "Failed to connect - result was %{bluetooth:OI_STATUS}u", s);
        return 1;
    }
    setDeviceHandle(device, handle);
    return 0;
}

int HidHostProfile::disconnect(Device* device) {
    if (!device) return 1;
    if (!device->isPaired()) return virtualCableUnplug(device);
    OI_STATUS s = OI_HIDHost_Disconnect(getDeviceHandle(device));
    if (s != OI_OK) {
        platform::log::logError(hidLog(), "Failed to disconnect - result was %{bluetooth:OI_STATUS}u", s);
        return 1;
    }
    return 0;
}

HidHostProfile::Link* HidHostProfile::linkFor(OI_HIDHOST_HANDLE handle) {
    auto it = links_.find(handle);
    return it == links_.end() ? nullptr : &it->second;
}

OI_HIDHOST_HANDLE HidHostProfile::handleForInputDevice(InputDevice* device) {
    for (const auto& [handle, link] : links_)
        if (link.inputDevice == device) return handle;
    return 0;
}

InputDevice* HidHostProfile::inputDeviceForDevice(Device* device) {
    Link* link = linkFor(getDeviceHandle(device));
    return link ? link->inputDevice : nullptr;
}

bool HidHostProfile::isSuspended(Device* device) {
    Link* link = linkFor(getDeviceHandle(device));
    return link && link->suspended;
}

// ---- Connections ------------------------------------------------------------------------

void HidHostProfile::connectInd(const BD_ADDR* address, OI_HIDHOST_HANDLE handle) {
    Device* device = address ? DeviceManager::instance()->getDevice(*address, true) : nullptr;
    platform::log::logDefault(hidLog(), "Received incoming connection attempt from device %{private}s",
                              described(device).c_str());
    const bool accept = device && acceptIncomingConnection(device);
    if (!accept) platform::log::logDefault(hidLog(), "Denying connection attempt");
    OI_STATUS s = OI_HIDHost_ConnectResponse(handle, &kConnectParams, accept ? TRUE : FALSE);
    if (s == OI_OK && accept) {
        setDeviceHandle(device, handle);
        setDeviceConnecting(device, true);
    }
}

void HidHostProfile::connectCfm(OI_HIDHOST_HANDLE handle, OI_STATUS status) {
    Device* device = getDeviceForHandle(handle);
    if (!device) return;
    if (status != OI_OK) {
        platform::log::logError(
            hidLog(), "Connection to device %{private}s failed - result was %{bluetooth:OI_STATUS}u",
            described(device).c_str(), status);
        setDeviceHandle(device, 0);
        setDeviceConnected(device, StackManager::resultFromStatus(status, kConnectResultBase));
        return;
    }
    setDeviceConnected(device, 0);
    links_[handle] = Link{new InputDevice(this), false};
    if (device->hasSdpRecords()) {
        if (handshake(device, handle)) {
            platform::log::logError(hidLog(),
                                    "Handshake failed to complete on device %{private}s, disconnecting",
                                    described(device).c_str());
            OI_HIDHost_Disconnect(handle);
        }
        return;
    }
    platform::log::logDefault(hidLog(), "Delaying handshake for device %{private}s as SDP is missing",
                              described(device).c_str());
    // Asked off the stack thread: the answer may come at once (the stack stopping), and it
    // takes the stack lock.
    rootQueue().async([this, device] { SdpManager::instance()->runSdpOnDevice(device, this, true); });
}

bool HidHostProfile::handshake(Device* device, OI_HIDHOST_HANDLE handle) {
    Link* link = linkFor(handle);
    if (!link || !link->inputDevice) return true;
    link->inputDevice->create(device);
    std::vector<OI_DATAELEM> boot;
    bool bootDevice = device->getSdpAttribute(OI_ELEMENT_UUID16(kHidServiceClass), kAttrBootDevice, boot) &&
                      boot.size() == 1 && boot[0].type == OI_DATAELEM_BOOL && boot[0].value.uint != 0;
    for (auto& e : boot) freeSdpDataElement(&e);
    if (bootDevice) {
        // A boot device may start in boot protocol; the full reports need report protocol.
        OI_STATUS s = OI_HIDHost_SetProtocol(handle, OI_HID_PROTOCOL_REPORT);
        if (s != OI_OK) {
            platform::log::logError(hidLog(),
                                    "Failed to set HID protocol with result %{bluetooth:OI_STATUS}u", s);
            return true;
        }
        return false;
    }
    link->inputDevice->schedule();
    return false;
}

void HidHostProfile::sdpQueryComplete(Device* device, int result) {
    StackLockGuard stack;
    OI_HIDHOST_HANDLE handle = getDeviceHandle(device);
    if (!handle || !linkFor(handle)) return;
    bool failed = result != 0;
    if (!failed) {
        HidService::instance()->updateServiceSupport(device);
        failed = handshake(device, handle);
    }
    if (failed)
        platform::log::logError(
            hidLog(), "SDP failed to complete on device %{private}s with result %{bluetooth:OI_STATUS}u",
            described(device).c_str(), static_cast<OI_STATUS>(result));
}

void HidHostProfile::setProtocolCfm(OI_HIDHOST_HANDLE handle, OI_UINT8 result, OI_STATUS status) {
    if (result != OI_HID_HANDSHAKE_SUCCESSFUL)
        platform::log::logError(hidLog(), "HID device handshake was unsuccessful");
    if (status != OI_OK) {
        platform::log::logError(
            hidLog(), "Failed to set protocol with error %{bluetooth:OI_STATUS}u - disconnecting", status);
        OI_HIDHost_Disconnect(handle);
        return;
    }
    if (Link* link = linkFor(handle); link && link->inputDevice) link->inputDevice->schedule();
}

void HidHostProfile::disconnectInd(OI_HIDHOST_HANDLE handle, OI_STATUS reason) {
    Device* device = getDeviceForHandle(handle);
    if (Link* link = linkFor(handle)) {
        if (link->inputDevice) {
            link->inputDevice->close();
            link->inputDevice->release();
        }
        links_.erase(handle);
    }
    {
        MutexGuard g(unplugLock_);
        if (pendingUnplugHandle_ == handle) pendingUnplugHandle_ = 0;
    }
    if (!device) return;
    setDeviceHandle(device, 0);
    setDeviceDisconnected(device, 0, static_cast<int>(reason));
}

void HidHostProfile::virtualCableUnplugInd(OI_HIDHOST_HANDLE handle) {
    Device* device = getDeviceForHandle(handle);
    OI_STATUS s = OI_HIDHost_Disconnect(handle);
    if (s != OI_OK)
        platform::log::logError(hidLog(), "Failed to disconnect - result was %{bluetooth:OI_STATUS}u", s);
    if (device) device->reset();
}

// ---- Reports ----------------------------------------------------------------------------

void HidHostProfile::inputReport(OI_HIDHOST_HANDLE handle, const OI_BYTE* data, OI_UINT16 length,
                                 OI_BOOL first, OI_BOOL last) {
    platform::log::logDebug(
        hidLog(),
        "Received input report indication: handle=%d, length=%d, first=%{public}s, final=%{public}s", handle,
        length, yesNo(first), yesNo(last));
    Link* link = linkFor(handle);
    if (!link) return;
    exitSuspend(handle);
    if (link->inputDevice) link->inputDevice->handleInputReport(data, length);
}

void HidHostProfile::getReportCfm(OI_HIDHOST_HANDLE handle, OI_UINT8 error, OI_UINT8 reportType,
                                  const OI_BYTE* data, OI_UINT16 length, OI_BOOL first, OI_BOOL last) {
    platform::log::logDefault(
        hidLog(),
        "Received get report confirmation: reportType=%d, length=%d, first=%{public}s, final=%{public}s",
        reportType, length, yesNo(first), yesNo(last));
    if (error != 0) platform::log::logError(hidLog(), "HID handshake failed with error %d", error);
    Link* link = linkFor(handle);
    if (link && link->inputDevice) link->inputDevice->getReportCompleted(error == 0, data, length);
}

void HidHostProfile::setReportCfm(OI_HIDHOST_HANDLE handle, OI_UINT8 handshake, const OI_BYTE* data,
                                  OI_UINT16 length, OI_STATUS status) {
    platform::log::logDefault(hidLog(),
                              "Received set report confirmation: handle=%d, handshake=%d, status=%d", handle,
                              handshake, static_cast<int>(status));
    if (handshake != 0) {
        platform::log::logError(hidLog(), "HID handshake failed with error %d", handshake);
    } else {
        const bool unplugReport =
            data && ((length == 1 && data[0] == 0x41) || (length == 2 && data[0] == 0x40 && data[1] == 0x03));
        MutexGuard g(unplugLock_);
        if (pendingUnplugHandle_ != 0 && pendingUnplugHandle_ == handle && unplugReport) {
            pendingUnplugHandle_ = 0;
            unplugConfirmed_ = true;
            unplugCondition_.broadcast();
        }
    }
    // A handshake error is a failed request too, whatever the status says.
    Link* link = linkFor(handle);
    if (link && link->inputDevice) link->inputDevice->setReportCompleted(status == OI_OK && handshake == 0);
}

void HidHostProfile::outputReportCfm(OI_HIDHOST_HANDLE handle, OI_UINT16 length, OI_STATUS status) {
    platform::log::logDebug(
        hidLog(), "Received output report confirmation: handle=%d, length=%d, status=%{bluetooth:OI_STATUS}u",
        handle, length, status);
    Link* link = linkFor(handle);
    if (link && link->inputDevice) link->inputDevice->setReportCompleted(status == OI_OK);
}

bool HidHostProfile::getReport(InputDevice* device, uint8_t reportType, uint8_t reportId) {
    StackLockGuard stack;
    OI_HIDHOST_HANDLE handle = handleForInputDevice(device);
    // Handle 0 names no link: nothing may be sent on it.
    if (handle == 0) return false;
    exitSuspend(handle);
    platform::log::logDebug(hidLog(), "Getting report (handle=%d, type=%d, ID=%d)", handle, reportType,
                            reportId);
    return OI_HIDHost_GetReport(handle, reportType, reportId, 0xFFFF) == OI_OK;
}

bool HidHostProfile::setReport(InputDevice* device, uint8_t reportType, uint8_t reportId, const uint8_t* data,
                               size_t length) {
    StackLockGuard stack;
    OI_HIDHOST_HANDLE handle = handleForInputDevice(device);
    if (handle == 0 || length > 0xFFFF) return false;
    exitSuspend(handle);
    platform::log::logDebug(hidLog(), "Setting report (handle=%d, type=%d, ID=%d size=%zu", handle,
                            reportType, reportId, length);
    OI_STATUS s = kInvalidParameters;
    const auto n = static_cast<OI_UINT16>(length);
    if (reportType == OI_HID_REPORT_FEATURE)
        s = OI_HIDHost_SetReport(handle, OI_HID_REPORT_FEATURE, data, n);
    else if (reportType == OI_HID_REPORT_OUTPUT)
        s = OI_HIDHost_SendData(handle, OI_HID_REPORT_OUTPUT, data, n);
    return s == OI_OK;
}

// ---- Suspend, unplug --------------------------------------------------------------------

void HidHostProfile::suspend(OI_HIDHOST_HANDLE handle) {
    Link* link = linkFor(handle);
    Device* device = getDeviceForHandle(handle);
    if (!link || link->suspended || !device || !device->isZelkoHIDDevice()) return;
    platform::log::logDefault(hidLog(), "Sending SUSPEND command to device %{private}s as we are idle",
                              described(device).c_str());
    OI_HIDHost_SendControl(handle, kControlSuspend);
    link->suspended = true;
}

void HidHostProfile::exitSuspend(OI_HIDHOST_HANDLE handle) {
    Link* link = linkFor(handle);
    if (!link || !link->suspended) return;
    Device* device = getDeviceForHandle(handle);
    if (device && device->isZelkoHIDDevice()) {
        platform::log::logDefault(hidLog(), "Sending EXIT_SUSPEND command to device %{private}s",
                                  described(device).c_str());
        OI_HIDHost_SendControl(handle, kControlExitSuspend);
    }
    link->suspended = false;
}

void HidHostProfile::idle(OI_HIDHOST_HANDLE handle) {
    suspend(handle);
}

int HidHostProfile::suspendAll() {
    StackLockGuard stack;
    std::vector<OI_HIDHOST_HANDLE> handles;
    for (const auto& entry : links_) handles.push_back(entry.first);
    for (OI_HIDHOST_HANDLE h : handles) suspend(h);
    return 1;
}

int HidHostProfile::virtualCableUnplug(Device* device) {
    if (!device) return 1;
    platform::log::logDefault(hidLog(), "Unplugging virtual cable to device %{private}s",
                              described(device).c_str());
    OI_HIDHOST_HANDLE handle = getDeviceHandle(device);
    // Handle 0 names no link: nothing may be sent on it.
    if (handle == 0) return 1;
    OI_STATUS s;
    if (device->isZelkoHIDDevice()) {
        const bool special = device->isSpecialZelkoHIDProduct();
        {
            MutexGuard g(unplugLock_);
            pendingUnplugHandle_ = handle;
            unplugConfirmed_ = false;
        }
        s = special ? OI_HIDHost_SetReport(handle, OI_HID_REPORT_FEATURE, kSpecialUnplugReport, 2)
                    : OI_HIDHost_SetReport(handle, OI_HID_REPORT_FEATURE, kUnplugReport, 1);
        if (s != OI_OK) {
            MutexGuard g(unplugLock_);
            pendingUnplugHandle_ = 0;
        }
    } else {
        s = OI_HIDHost_SendControl(handle, kControlVirtualCableUnplug);
    }
    if (s != OI_OK) return 1;
    device->reset();
    return 0;
}

void HidHostProfile::refreshInputDevice(Device* device) {
    StackLockGuard stack;
    if (InputDevice* input = inputDeviceForDevice(device)) input->recreate(device);
}

void HidHostProfile::deviceWillUnpair(Device* device, int result) {
    if (!device) return;
    const bool connected = isDeviceConnected(device);
    platform::log::logDefault(hidLog(), "%{public}s HID %s will unpair",
                              connected ? "Connected" : "Not Connected", described(device).c_str());
    if (result != 0 || !connected) return;
    bool waiting = false;
    {
        StackLockGuard stack;
        waiting = virtualCableUnplug(device) == 0;
        MutexGuard g(unplugLock_);
        waiting = waiting && pendingUnplugHandle_ != 0;
    }
    // The confirmation that ends the wait runs on the stack thread under the stack lock, which
    // is released by now.
    MutexGuard g(unplugLock_);
    if (waiting) {
        bool signalled = unplugConfirmed_;
        while (!signalled && pendingUnplugHandle_ != 0) {
            if (!unplugCondition_.waitFor(g, unplugWaitMs_)) break;
            signalled = unplugConfirmed_;
        }
        signalled = signalled || unplugConfirmed_;
        if (signalled)
            platform::log::logDefault(hidLog(), "HID recanted Successfully");
        else
            platform::log::logError(hidLog(), "HID timedout waiting to recant");
    }
    pendingUnplugHandle_ = 0;
}
