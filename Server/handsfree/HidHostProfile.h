#pragma once

// The daemon's HID host: the profile through which keyboards and other Bluetooth HID devices
// connect. Each connected device gets a virtual HID device (InputDevice) through which the
// system sees it; input reports go to it, its report requests go to the device. The maker's
// HID devices are suspended while the system is idle, and their virtual cable is unplugged
// before they are unpaired.

#include <cstdint>
#include <map>

#include "Server/core/Locks.h"
#include "Server/handsfree/InputDevice.h"
#include "Server/managers/Profile.h"
#include "Server/managers/ServiceManager.h"
#include "Server/pairing/PairingEvents.h"
#include "stack/profiles/hid_host.h"

class HidHostProfile : public Profile,
                       public HidReportRequests,
                       public SdpQueryListener,
                       public PairingEventListener {
  public:
    static constexpr uint8_t kControlSuspend = 3;
    static constexpr uint8_t kControlExitSuspend = 4;
    static constexpr uint8_t kControlVirtualCableUnplug = 5;
    static constexpr uint64_t kUnplugWaitMs = 2000;

    static HidHostProfile* instance();

    unsigned getMaxConnections() override { return 5; }
    int initialize() override;
    int registerProfile() override;
    int deregisterProfile() override;
    int cleanup() override;
    int connect(Device* device) override;
    int disconnect(Device* device) override;

    // From a virtual HID device's queue; they take the stack lock.
    bool getReport(InputDevice* device, uint8_t reportType, uint8_t reportId) override;
    bool setReport(InputDevice* device, uint8_t reportType, uint8_t reportId, const uint8_t* data,
                   size_t length) override;

    // Under the stack lock.
    int suspendAll();
    int virtualCableUnplug(Device* device);
    void refreshInputDevice(Device* device);

    // Pairing listener: told before the unpaired device's link goes.
    void pairingComplete(Device*, int32_t) override {}
    void deviceUnpaired(Device* device, int32_t result) override { deviceWillUnpair(device, result); }
    void deviceWillUnpair(Device* device, int result);
    void sdpQueryComplete(Device* device, int result) override;

    // The link's virtual device (null without a link); under the stack lock.
    InputDevice* inputDeviceForDevice(Device* device);
    bool isSuspended(Device* device);
    // Tests shorten the unplug wait.
    void setUnplugWaitForTests(uint64_t ms) { unplugWaitMs_ = ms; }

    // The stack's callbacks, with the stack lock held.
    void connectInd(const BD_ADDR* address, OI_HIDHOST_HANDLE handle);
    void connectCfm(OI_HIDHOST_HANDLE handle, OI_STATUS status);
    void disconnectInd(OI_HIDHOST_HANDLE handle, OI_STATUS reason);
    void virtualCableUnplugInd(OI_HIDHOST_HANDLE handle);
    void getReportCfm(OI_HIDHOST_HANDLE handle, OI_UINT8 error, OI_UINT8 reportType, const OI_BYTE* data,
                      OI_UINT16 length, OI_BOOL first, OI_BOOL last);
    void setReportCfm(OI_HIDHOST_HANDLE handle, OI_UINT8 handshake, const OI_BYTE* data, OI_UINT16 length,
                      OI_STATUS status);
    void setProtocolCfm(OI_HIDHOST_HANDLE handle, OI_UINT8 result, OI_STATUS status);
    void inputReport(OI_HIDHOST_HANDLE handle, const OI_BYTE* data, OI_UINT16 length, OI_BOOL first,
                     OI_BOOL last);
    void outputReportCfm(OI_HIDHOST_HANDLE handle, OI_UINT16 length, OI_STATUS status);
    void idle(OI_HIDHOST_HANDLE handle);

  private:
    struct Link {
        InputDevice* inputDevice = nullptr;
        bool suspended = false;
    };

    HidHostProfile();
    // True on failure.
    bool handshake(Device* device, OI_HIDHOST_HANDLE handle);
    void suspend(OI_HIDHOST_HANDLE handle);
    void exitSuspend(OI_HIDHOST_HANDLE handle);
    OI_HIDHOST_HANDLE handleForInputDevice(InputDevice* device);
    Link* linkFor(OI_HIDHOST_HANDLE handle);

    RecursiveMutex unplugLock_;
    Condition unplugCondition_;
    OI_HIDHOST_HANDLE pendingUnplugHandle_ = 0;
    bool unplugConfirmed_ = false;
    uint64_t unplugWaitMs_ = kUnplugWaitMs;
    std::map<OI_HIDHOST_HANDLE, Link> links_;
};
