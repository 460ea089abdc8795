#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Server/accessory/hxlp/HXLPProfile.h"
#include "Server/managers/Device.h"
#include "platform/objects/Value.h"
#include "platform/sysstate/SystemState.h"

// The battery of one component of a connected accessory (an earbud, the case, a single-part
// headset), published to the system's power-source registry so that it shows like any other
// battery. Setters change the details only; they reach the system at the next publish.
class AccessoryPowerSource : public AccessoryBattery {
  public:
    enum PartIdentifier : uint32_t { kPartLeft = 0, kPartRight = 1, kPartCase = 2, kPartSingle = 3, kPartOther = 4 };

    explicit AccessoryPowerSource(Device* device);
    ~AccessoryPowerSource() override;
    AccessoryPowerSource(const AccessoryPowerSource&) = delete;
    AccessoryPowerSource& operator=(const AccessoryPowerSource&) = delete;

    // The device's battery, for the factory of BatteryPowerSource.
    static std::unique_ptr<BatteryPowerSource> createForDevice(Device* device);

    // With the device's current display name.
    virtual void publish();
    void publish(const std::string& name) override;
    void setGroupIdentifier(const std::string& group) override;
    void setPartIdentifier(uint32_t part) override;
    void setCurrentCapacity(int capacity) override;
    bool getCurrentCapacity(int& capacity) const override;
    // Charging only for state 1.
    virtual void setCharging(int state);
    void setCharging(bool charging) override { setCharging(charging ? 1 : 0); }
    void setPartName(const std::string& name) override;

    void republish() override { publish(); }
    void deviceInfoChanged() override {
        if (registered_) publish();
    }

    bool isRegistered() const { return registered_.has_value(); }
    const platform::Value& details() const { return details_; }

  private:
    Device* device_;
    std::optional<platform::sysstate::PowerSourceId> registered_;
    platform::Value details_;
};
