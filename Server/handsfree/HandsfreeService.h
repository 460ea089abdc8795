#pragma once

// The service through which the service manager offers hands-free (service bit 0x1): it owns
// the hands-free gateway profile, tells how likely a device is to be a hands-free unit, and
// offers the per-device text properties of the gateway.

#include <cstdint>
#include <string>

#include "Server/managers/Service.h"

class HandsfreeAGProfile;

class HandsfreeService : public Service {
  public:
    static constexpr uint32_t kServiceMask = 0x1;
    static constexpr const char* kAllowScoForTBTKey = "BT_KEY_ALLOW_SCO_FOR_TBT";
    static constexpr const char* kVoiceCommandStateKey = "com.zelko.BT.VoiceCommand.State";
    static constexpr const char* kEcnrStateKey = "BT_KEY_HFP_AG_ECNR_STATE";
    static constexpr const char* kEyesFreeModeKey = "BT_KEY_KALU_EYESFREE_MODE";
    static constexpr const char* kAudioStateKey = "BT_KEY_KALU_AUDIO_STATE";

    static HandsfreeService* instance();

    void updateServiceSupport(Device* device) override;
    void isDeviceClassMatch(Device* device, bool& match);
    // Text keys (compared by prefix): 0 done or not a key of this service, 1 refused. Setting
    // needs the caller to hold the devices entitlement (3 without it).
    int setDeviceCustomProperty(Device* device, const char* key, const char* value, bool devicesEntitled);
    // 0 with "1" or "0" in value; 1 for a missing or unknown key, or the EC/NR state of a
    // device without a hands-free link.
    int getDeviceCustomProperty(Device* device, const char* key, std::string* value);
    using Service::getDeviceCustomProperty;
    using Service::setDeviceCustomProperty;
    // The link's end also ends what the unit's accessory commands set up: its reported battery
    // (for an accessory that reported one) and the accessory-command flags.
    void disconnectionResult(Device* device, ProfileId id, int status, int reason) override;
    // Whether the device's queued connection request is one the profile retries after an SLC
    // time-out.
    bool isPendingRetry(Device* device);

    // The class-of-device rule of a likely hands-free unit.
    static bool isHandsfreeClassOfDevice(uint32_t classOfDevice);

  private:
    HandsfreeService();
    // The support evidence a device has: SDP records, else the EIR.
    bool unitRecordOrEir(Device* device, bool& fromSdp, bool& fromEir);

    HandsfreeAGProfile* profile_;
};

// Adds the hands-free service to the service manager when the device offers it.
void installHandsfreeComponent();
