/*
 * Collects battery facts about an accessory in one dictionary and hands the whole dictionary to
 * the system registry. The setters write single entries, and publish() creates the system entry if
 * there is none yet, refreshes what it can read from the device, then sends everything. State set
 * before the first publish is therefore kept and goes out with it. The destructor gives the system
 * entry back.
 */
#include "Server/accessory/AccessoryPowerSource.h"

#include "Server/managers/DeviceAddress.h"
#include "Server/platform/LogCategories.h"

namespace ss = platform::sysstate;
using platform::Value;

namespace {
constexpr uint32_t kDeviceTypeSpeaker = 19;
constexpr uint32_t kDeviceTypeHeadphone = 20;
}  // namespace

// The details start on battery power, so a publish made before any charging report still carries a
// power state.
AccessoryPowerSource::AccessoryPowerSource(Device* device)
    : device_(device), details_(Value::dictionary({{"Power Source State", Value("Battery Power")}})) {}

// An object that was never successfully published holds no id, so there is nothing to release.
AccessoryPowerSource::~AccessoryPowerSource() {
    if (registered_) ss::releasePowerSource(*registered_);
}

std::unique_ptr<BatteryPowerSource> AccessoryPowerSource::createForDevice(Device* device) {
    return std::make_unique<AccessoryPowerSource>(device);
}

void AccessoryPowerSource::publish() {
    publish(device_ ? device_->getName() : std::string());
}

void AccessoryPowerSource::publish(const std::string& name) {
    if (!registered_) {
        // A failed creation leaves the source unregistered; the next publish tries again.
        registered_ = ss::createPowerSource();
        if (registered_) {
            // These entries are written once, when the system entry is created; later publishes
            // reuse them from the dictionary.
            details_.setValue("Type", Value("Accessory Source"));
            details_.setValue("Transport Type", Value("Bluetooth"));
            details_.setValue("Max Capacity", Value(int32_t{100}));
            details_.setValue("Accessory Identifier",
                              Value(device_ ? bdAddrToString(device_->address()) : std::string()));
        }
    }
    // An empty name takes the key out, so a name from an earlier publish does not linger.
    if (name.empty())
        details_.removeValue("Name");
    else
        details_.setValue("Name", Value(name));
    // getDeviceId fills four values; the version is read but not published.
    uint32_t source = 0, vendor = 0, product = 0, version = 0;
    if (device_ && device_->getDeviceId(source, vendor, product, version)) {
        details_.setValue("Vendor ID Source", Value(static_cast<uint8_t>(source)));
        details_.setValue("Vendor ID", Value(static_cast<uint16_t>(vendor)));
        details_.setValue("Product ID", Value(static_cast<uint16_t>(product)));
    } else {
        details_.removeValue("Vendor ID Source");
        details_.removeValue("Vendor ID");
        details_.removeValue("Product ID");
    }
    const uint32_t type = device_ ? device_->getDeviceType() : 0;
    if (type == kDeviceTypeHeadphone)
        details_.setValue("Accessory Category", Value("Headphone"));
    else if (type == kDeviceTypeSpeaker)
        details_.setValue("Accessory Category", Value("Speaker"));
    else
        details_.removeValue("Accessory Category");
    // This has to follow the choice by device type, because the case shares its device with the
    // earbuds and must replace their category.
    if (const std::string* part = details_.getString("Part Identifier"); part && *part == "Case")
        details_.setValue("Accessory Category", Value("Audio Battery Case"));
    platform::log::logDefault(logHandle(LogCategory::Core), "Publishing remote battery report %s",
                              details_.description().c_str());
    if (registered_) ss::setPowerSourceDetails(*registered_, details_);
}

void AccessoryPowerSource::setGroupIdentifier(const std::string& group) {
    details_.setValue("Group Identifier", Value(group));
}

// Left is the starting text, so it serves kPartLeft and also a number outside the enum, such as 9.
void AccessoryPowerSource::setPartIdentifier(uint32_t part) {
    const char* text = "Left";
    switch (part) {
        case kPartRight: text = "Right"; break;
        case kPartCase: text = "Case"; break;
        case kPartSingle: text = "Single"; break;
        case kPartOther: text = "Other"; break;
        default: break;
    }
    details_.setValue("Part Identifier", Value(text));
}

void AccessoryPowerSource::setCurrentCapacity(int capacity) {
    BatteryPowerSource::setCurrentCapacity(capacity);
    details_.setValue("Current Capacity", Value(static_cast<int32_t>(capacity)));
}

// Until a capacity has been stored this returns false and leaves the caller's variable untouched.
bool AccessoryPowerSource::getCurrentCapacity(int& capacity) const {
    auto v = details_.getInt("Current Capacity");
    if (!v) return false;
    capacity = static_cast<int>(*v);
    return true;
}

void AccessoryPowerSource::setCharging(int state) {
    // The qualified call matters: the bool overload of this class forwards to this method, so an
    // unqualified call would recurse without end. A state of 2 is stored as not charging, on
    // battery power.
    BatteryPowerSource::setCharging(state == 1);
    details_.setValue("Is Charging", Value(state == 1));
    details_.setValue("Power Source State", Value(state == 1 ? "AC Power" : "Battery Power"));
}

void AccessoryPowerSource::setPartName(const std::string& name) {
    details_.setValue("Part Name", Value(name));
}
