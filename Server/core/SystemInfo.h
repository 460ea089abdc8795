#pragma once

#include <cstdint>
#include <string>

// Device facts: names, versions, the services this device offers, its class of device and
// the model-dependent capability tests. Defaults can be overridden by the debug settings.
class SystemInfo {
  public:
    static SystemInfo* instance();
    virtual ~SystemInfo() = default;

    virtual int getMachineName(std::string& out);
    virtual int getDeviceName(std::string& out);
    virtual int getOSVersionString(std::string& out);
    virtual int getDateString(std::string& out, bool force24Hour);
    virtual int isServiceSupported(uint32_t mask);
    virtual bool modelCodeOutside46To54();
    virtual bool modelCodeOutside46To54Again() { return modelCodeOutside46To54(); }
    virtual int getClassOfDevice();
    virtual int modelSupportLevel();
    virtual bool platformFlag9() { return platformFlag19(); }
    virtual bool supportsScalablePipes() { return platformFlag21(); }
    virtual bool platformFlag11() { return platformFlag21(); }
    virtual bool platformFlag12() { return false; }
    virtual bool modelCapability13();
    virtual bool modelCapability14();
    virtual bool modelCapability15();
    // The link manager's feature checks: antenna diversity on audio links, HFP link-quality
    // reports, the wireless-charging power mode.
    virtual bool supportsLinkDiversity() { return modelIn14To19(); }
    virtual bool supportsHfpLinkQuality() { return modelIn14To19(); }
    virtual bool supportsWirelessChargingPowerMode() { return modelIn14To19(); }
    virtual bool platformFlag19() { return false; }
    virtual bool platformFlag20() { return false; }
    virtual bool platformFlag21() { return true; }
    virtual bool enableCrossTransportKeyDerivation3rdParty();
    // The LE input capability of this device class: 1 none, 2 yes/no, 3 keyboard.
    virtual uint8_t defaultLeInputCapability();
    virtual int platformValue23() { return 60; }
    // Device-to-device scans are not offered on this system.
    virtual bool restrictsDeviceToDeviceScans() { return true; }
    // The device class of this system: a wrist device, not the maker's TV box.
    virtual bool isWristDevice() { return true; }
    // Whether a cellular radio shares the controller's band, so that the stack manager follows
    // its transmitter: no model of this device family is known to have one.
    virtual bool hasCellularCoexistence() { return false; }
    // The A2DP transmit power follows the cellular transmitter's state on this model.
    virtual bool followsCellularTransmitState() { return true; }
    virtual bool isTVBox() { return false; }
    // An AAC stream's encoder bitrate may follow the link's quality on this model.
    virtual bool supportsAdaptiveAacBitrate() { return true; }
    // The host of the companion link's peripheral side (a wrist device is).
    virtual bool isWristHost() { return true; }
    // LE transmit power follows the system's country-code table rather than "us" alone.
    virtual bool usesCountryCodeTable() { return true; }
    // Hands-free: AAC-ELD voice is not offered to units on this system, nor in-band ring tones
    // (the watch rings itself) nor voice recognition from the unit.
    virtual bool allowsAacEldForHfp() { return supportsAVRCPBrowsing(); }
    // The AVRCP target offers neither browsing nor several media players on this device class
    // (its features are 0x0011 and it asks for no browsing channel).
    virtual bool supportsAVRCPBrowsing() { return false; }
    virtual bool supportsInBandRing() { return false; }
    virtual bool supportsVoiceRecognition() { return false; }
    // Controller features the device's hardware description names ("antenna-diversity",
    // "bluetooth-firmware-log-capture").
    virtual bool supportsAntennaDiversity();
    virtual bool supportsFirmwareLogCapture();

    int32_t deviceClassNumber() const { return deviceClass_; }
    // The default service set of a device class.
    uint32_t defaultServiceMask();

  protected:
    SystemInfo();
    friend SystemInfo* makeSystemInfo();

  private:
    bool modelIn14To19();
    int32_t deviceClass_ = 0;
};

// The service name of a mask, for debug-setting overrides ("" for other masks).
const char* serviceNameForMask(uint32_t mask);

// Device model code: decided once by the device-type queries and then cached; 67 when no
// query answers true.
unsigned getDeviceModelCode();
// Forgets the cached model code (tests).
void resetDeviceModelCode();
uint16_t getDeviceIdVendorId();
uint16_t getDeviceIdProductId();
uint16_t getOSVersionForDeviceId();
bool getDeviceIdPrimaryRecord();
// The maker's Bluetooth SIG company identifier: the Device ID record's vendor id (source 1,
// the SIG) and the manufacturer-data filters. One value wherever it is used.
constexpr uint16_t kCompanyIdentifier = 76;
