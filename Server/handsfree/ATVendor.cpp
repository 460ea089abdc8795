/*
 * Handles the vendor commands by which an accessory introduces itself, reports events and switches
 * eyes-free features. createVendorCommand picks a table row by name prefix, and the row builds an
 * object that parses the parameters in its constructor. Then execute applies them to the device,
 * the accessory peers or the eyes-free table, and response builds the answer. +XZLK has to come
 * first on a link: it marks the device as custom command compliant, and the other commands refuse
 * a device without that mark. The objects keep a plain Device pointer, so the device must outlive
 * them.
 */
#include "Server/handsfree/ATVendor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Server/handsfree/EyesFreeTable.h"
#include "Server/handsfree/HandsfreeAccessories.h"
#include "Server/managers/Device.h"
#include "Server/platform/LogCategories.h"

namespace {

platform::log::Log* pbLog() {
    return logHandle(LogCategory::Phonebook);
}

enum : uint32_t {
    kXZLK = 20,
    kTORVIKACCEV = 21,
    kTORVIKACCNAME = 22,
    kTORVIKEV = 23,
    kTORVIKACCINDICATOR = 24,
    kZLKKALU = 25,
    kZLKEFM = 26,
    kZLKNRSTAT = 27,
};

// The HXLP service's bit in the service mask: where its profile reports the battery itself.
constexpr uint32_t kHxlpServiceMask = 0x80000;
constexpr int32_t kServiceSupportSupported = 4;
// The feature value from which the accessory asks to hear the voice assistant's availability.
constexpr int32_t kVoiceAssistantFeatures = 8;
// The size of the fixed event arrays. A command with 65 pairs stops at 64 stored, no longer
// matches its declared count and is refused.
constexpr size_t kMaxEvents = 64;

// The parameter split at ","; empty tokens do not count.
std::vector<std::string> tokens(const std::string& params) {
    // Because empty tokens are left out, "2,1,,9" gives 2, 1 and 9, and a token always has a first
    // character; the event parser indexes it without checking. An empty parameter gives an empty
    // vector.
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= params.size()) {
        size_t end = params.find(',', start);
        if (end == std::string::npos) end = params.size();
        if (end > start) out.push_back(params.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

int32_t decimal(const std::string& text) {
    // Trailing text is ignored, and text that does not start with a number gives 0.
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// A null device counts as not compliant, so code behind this check may dereference the device.
bool compliant(Device* device) {
    return device && device->isCustomCommandCompliant();
}

EyesFreeTable* eyesFree() {
    return EyesFreeTable::instance();
}

class ATCommandXZLK : public ATCommand {
  public:
    ATCommandXZLK(Device* device, const std::string& params) : ATCommand(kXZLK, CMD), device_(device) {
        // Both arguments are required. valid_ is set only at the very end, so an early return
        // leaves the command invalid and the answer becomes ERROR.
        const std::vector<std::string> t = tokens(params);
        if (t.empty()) {
            platform::log::logError(pbLog(), "Missing first argument in +XZLK command: %{public}s", params.c_str());
            return;
        }
        identification_ = t[0];
        if (t.size() < 2) {
            platform::log::logError(pbLog(), "Missing second argument +XZLK command: %{public}s", params.c_str());
            return;
        }
        features_ = decimal(t[1]);
        valid_ = true;
    }
    bool execute(ATSession&) override {
        // An invalid command changes nothing but still returns true; the ERROR comes from
        // response, which looks at valid_ itself.
        if (!valid_ || !device_) return true;
        device_->setCustomCommandCompliant(true);
        device_->setCustomEventsEnabled(true);
        // Either of the two lowest bits makes the device an accessory. A value of 10 (8 + 2)
        // registers it and also reaches the voice assistant threshold used in response, while 8
        // alone does not register it.
        if (features_ & 0x3) {
            HandsfreeAccessoryPeers peers = handsfreeAccessoryPeers();
            // A unit that names itself an accessory is never a docked one: docked accessories
            // pair without asking the user, so a new registration starts unplugged.
            if (!peers.isAccessory(device_)) device_->setAccessoryState(kHandsfreeAccessoryUnplugged);
            peers.registerAccessory(device_);
        }
        return true;
    }
    std::string response(Device* device) override {
        if (!valid_) return error();
        EyesFreeTable* table = eyesFree();
        if (features_ >= kVoiceAssistantFeatures && table && table->addDevice(device) != 0) {
            platform::log::logDefault(pbLog(), "AT+ZLKKALU response enabled");
            return information("+XZLK=Torvik,15");
        }
        platform::log::logDefault(pbLog(), "AT+ZLKKALU response disabled");
        return information("+XZLK=Torvik,7");
    }

  private:
    Device* device_;
    bool valid_ = false;
    std::string identification_;
    int32_t features_ = 0;
};

// +TORVIKACCEV and +TORVIKACCINDICATOR: a declared count, then key/value pairs.
class ATCommandAccessoryEvents : public ATCommand {
  public:
    ATCommandAccessoryEvents(uint32_t number, Device* device, const std::string& params)
        : ATCommand(number, CMD), device_(device), name_(number == kTORVIKACCEV ? "+TORVIKACCEV" : "+TORVIKACCINDICATOR") {
        const std::vector<std::string> t = tokens(params);
        if (t.empty()) {
            platform::log::logError(pbLog(), "Incorrect argument in %{public}s command: %{public}s", name_,
                                    params.c_str());
            valid_ = false;
            return;
        }
        // In "2,1,9,2,0" the declared count is 2 and the pairs are key 1 with value 9 and key 2
        // with value 0. Only the first character of each key and value is used.
        const int32_t declared = decimal(t[0]);
        // +TORVIKACCEV knows the keys 1 to 5, the other command only 1 to 3.
        const char lastKey = number == kTORVIKACCEV ? '5' : '3';
        // A key without a value is not stored, so it shows up below as a wrong count.
        for (size_t i = 1; i + 1 < t.size() && count_ < kMaxEvents; i += 2) {
            const char key = t[i][0];
            if (key < '1' || key > lastKey) {
                platform::log::logError(pbLog(), "Unknown event in %{public}s command: %{public}s", name_,
                                        params.c_str());
                break;
            }
            keys_[count_] = static_cast<uint32_t>(key - '0');
            values_[count_] = t[i + 1][0];
            ++count_;
        }
        // Compared in 64 bits so that a negative declared count simply fails to match instead of
        // being converted to a large unsigned number.
        if (static_cast<int64_t>(count_) != declared) {
            platform::log::logError(pbLog(), "Incorrect event count in %{public}s command: %{public}s", name_,
                                    params.c_str());
            valid_ = false;
        }
    }
    bool execute(ATSession&) override {
        if (!compliant(device_)) {
            platform::log::logError(pbLog(), "Error in %{public}s command - device is not custom command compliant",
                                    name_);
            return false;
        }
        if (!valid_) return false;
        // Where the HXLP profile carries the accessory's battery, it is the one to report it.
        if (number() == kTORVIKACCEV && device_->getServiceSupport(kHxlpServiceMask) == kServiceSupportSupported)
            return false;
        HandsfreeAccessoryPeers peers = handsfreeAccessoryPeers();
        // Events are applied in the order received. If one turns out invalid, those before it
        // remain applied although the command is answered with ERROR.
        for (size_t i = 0; i < count_; ++i) {
            const char value = values_[i];
            switch (keys_[i]) {
                case 1:
                    // The value is one digit, 0-9 for 10-100 %; anything else is no level.
                    if (value < '0' || value > '9') return invalidEvent();
                    // The same as (digit + 1) * 10, worked on the character code: '0' is 48, and
                    // 480 + 42 = 522, which leaves 10 modulo 256; '9' is 57 and 612 leaves 100. It
                    // holds only for the digits let through above.
                    device_->setBatteryLevel((value * 10 + 42) % 256);
                    peers.batteryLevelChanged(device_);
                    break;
                case 2:
                    // '0' means the accessory has lost its power source, so the device is also
                    // unplugged from its peers. Values other than '0' and '1' are ignored without
                    // an error.
                    if (value == '1') {
                        device_->setBatteryCharging(true);
                    } else if (value == '0') {
                        device_->setBatteryCharging(false);
                        peers.unplugDevice(device_);
                    }
                    break;
                // Keys 3 to 5 are accepted and logged but change no state.
                case 3:
                    platform::log::logDebug(pbLog(), "Accessory is rebooting");
                    break;
                case 4:
                    platform::log::logDebug(pbLog(), "Button 1 action");
                    break;
                case 5:
                    platform::log::logDebug(pbLog(), "Button 2 action");
                    break;
                default:
                    return invalidEvent();
            }
        }
        return true;
    }
    std::string response(Device*) override {
        // Checked again rather than remembered from execute, so the answer follows the device's
        // state at this moment.
        const bool isCompliant = compliant(device_);
        if (isCompliant && valid_) return ok();
        if (number() == kTORVIKACCEV) {
            if (!isCompliant)
                platform::log::logError(pbLog(),
                                        "Error in +TORVIKACCEV command - device is not custom command compliant");
            else
                platform::log::logError(pbLog(), "Error in +TORVIKACCEV command - invalid command received");
        }
        return error();
    }

  private:
    bool invalidEvent() {
        platform::log::logError(pbLog(), "Error in %{public}s command - invalid command", name_);
        // Tells response about a value that the constructor could not judge, since it checks only
        // keys and count.
        valid_ = false;
        return false;
    }

    Device* device_;
    const char* name_;
    bool valid_ = true;
    size_t count_ = 0;
    uint32_t keys_[kMaxEvents] = {};
    char values_[kMaxEvents] = {};
};

// +TORVIKEV, +TORVIKACCNAME: accepted from a compliant device only, with the same error line
// in execute and response.
class ATCommandCompliantOnly : public ATCommand {
  public:
    ATCommandCompliantOnly(uint32_t number, Device* device, const char* name)
        : ATCommand(number, CMD), device_(device), name_(name) {}
    bool execute(ATSession&) override {
        if (!compliant(device_)) {
            refusal();
            return false;
        }
        // Runs only after the compliance check, so an override may use device_ without testing it
        // for null.
        apply();
        return true;
    }
    std::string response(Device*) override {
        if (compliant(device_)) return ok();
        refusal();
        return error();
    }

  protected:
    // Does nothing by default: a command that only has to be accepted needs no override.
    virtual void apply() {}
    Device* device_;

  private:
    void refusal() {
        platform::log::logError(pbLog(), "Error in %{public}s command - device is not custom command compliant", name_);
    }
    // Only the pointer is kept, so it must refer to text that outlives the command; the derived
    // classes pass string literals.
    const char* name_;
};

class ATCommandTORVIKEV : public ATCommandCompliantOnly {
  public:
    ATCommandTORVIKEV(Device* device, const std::string& params)
        : ATCommandCompliantOnly(kTORVIKEV, device, "+TORVIKEV"), eventsOn_(!params.empty() && params[0] == '1') {}

  private:
    // Only a parameter starting with '1' turns the events on; an empty or different one turns them
    // off.
    void apply() override { device_->setCustomEventsEnabled(eventsOn_); }
    bool eventsOn_;
};

class ATCommandTORVIKACCNAME : public ATCommandCompliantOnly {
  public:
    // The name is kept with the command only: nothing else uses it.
    ATCommandTORVIKACCNAME(Device* device, const std::string& params)
        : ATCommandCompliantOnly(kTORVIKACCNAME, device, "+TORVIKACCNAME"), name_(params) {}

  private:
    std::string name_;
};

class ATCommandZLKKALU : public ATCommand {
  public:
    explicit ATCommandZLKKALU(Device* device) : ATCommand(kZLKKALU, CMD), device_(device) {}
    bool execute(ATSession&) override {
        if (!compliant(device_)) {
            platform::log::logError(pbLog(), "Error in +ZLKKALU command - device is not custom command complaint");
            return false;
        }
        EyesFreeTable* table = eyesFree();
        // The table's own result is what the unit is told; without a table it is 0.
        status_ = table ? table->addDevice(device_) : 0;
        return true;
    }
    std::string response(Device*) override {
        if (!compliant(device_)) return error();
        // The prefix takes nine characters and the terminator one, which leaves six for the
        // number; snprintf cuts anything longer instead of overrunning the buffer. A status of 1
        // gives "+ZLKKALU:1".
        char text[16];
        std::snprintf(text, sizeof text, "+ZLKKALU:%1d", status_);
        return information(text);
    }

  private:
    Device* device_;
    int32_t status_ = 0;
};

// +ZLKEFM and +ZLKNRSTAT: one flag for the eyes-free table, each with its own log lines.
class ATCommandEyesFreeFlag : public ATCommand {
  public:
    struct Texts {
        const char* constructionError;
        const char* executeError;
        const char* okLine;
    };
    ATCommandEyesFreeFlag(uint32_t number, Device* device, const std::string& params, const Texts& texts)
        : ATCommand(number, CMD), device_(device), flag_(!params.empty() && params[0] == '1'), texts_(texts) {
        // Only logged here; the refusal itself comes from execute and response, which check again.
        if (!compliant(device_)) platform::log::logError(pbLog(), "%{public}s", texts_.constructionError);
    }
    bool execute(ATSession&) override {
        // The command number decides which of the table's two settings the flag goes to, so a
        // further command sharing this class would land in the audio state unless it gets its own
        // branch.
        const bool eyesFreeMode = number() == kZLKEFM;
        if (eyesFreeMode)
            platform::log::logDefault(pbLog(), "Kalu eyes free mode set to %s", flag_ ? "enabled" : "disabled");
        if (!compliant(device_)) {
            platform::log::logError(pbLog(), "%{public}s", texts_.executeError);
            return false;
        }
        // A missing table is not an error: the flag is dropped and the unit still gets OK.
        if (EyesFreeTable* table = eyesFree()) {
            if (eyesFreeMode)
                table->setEyesFreeMode(device_, flag_);
            else
                table->setAudioState(device_, flag_);
        }
        return true;
    }
    std::string response(Device*) override {
        if (!compliant(device_)) return error();
        platform::log::logDefault(pbLog(), "%{public}s", texts_.okLine);
        return ok();
    }

  private:
    Device* device_;
    bool flag_;
    Texts texts_;
};

const ATCommandEyesFreeFlag::Texts kZLKEFMTexts = {
    "Error in ZLKEFM command", "Error in ZLKEFM  command - device is not custom command complaint",
    "Responding with AT_OK for ZLKEFM"};
const ATCommandEyesFreeFlag::Texts kZLKNRSTATTexts = {
    "Error in +ZLKNRSTAT", "Error in +ZLKNRSTAT  command - device is not custom command complaint",
    "Responsding with AT_OK for ZLKNRSTAT"};

struct VendorRow {
    const char* prefix;
    // A plain function pointer, so the lambdas in the table cannot capture anything; what a row
    // needs beyond device and parameter is written into its body.
    ATCommandHolder (*make)(Device*, const std::string&);
};

// In the dispatch order, each prefix compared over its own length.
const VendorRow kVendorRows[] = {
    {"+XZLK", [](Device* d, const std::string& p) -> ATCommandHolder { return std::make_unique<ATCommandXZLK>(d, p); }},
    {"+TORVIKACCEV",
     [](Device* d, const std::string& p) -> ATCommandHolder {
         return std::make_unique<ATCommandAccessoryEvents>(kTORVIKACCEV, d, p);
     }},
    {"+TORVIKEV",
     [](Device* d, const std::string& p) -> ATCommandHolder { return std::make_unique<ATCommandTORVIKEV>(d, p); }},
    {"+TORVIKACCINDICATOR",
     [](Device* d, const std::string& p) -> ATCommandHolder {
         return std::make_unique<ATCommandAccessoryEvents>(kTORVIKACCINDICATOR, d, p);
     }},
    {"+TORVIKACCNAME",
     [](Device* d, const std::string& p) -> ATCommandHolder { return std::make_unique<ATCommandTORVIKACCNAME>(d, p); }},
    {"+ZLKKALU", [](Device* d, const std::string&) -> ATCommandHolder { return std::make_unique<ATCommandZLKKALU>(d); }},
    {"+ZLKNRSTAT",
     [](Device* d, const std::string& p) -> ATCommandHolder {
         return std::make_unique<ATCommandEyesFreeFlag>(kZLKNRSTAT, d, p, kZLKNRSTATTexts);
     }},
    {"+ZLKEFM",
     [](Device* d, const std::string& p) -> ATCommandHolder {
         return std::make_unique<ATCommandEyesFreeFlag>(kZLKEFM, d, p, kZLKEFMTexts);
     }},
};

}  // namespace

ATCommandHolder createVendorCommand(Device* device, const std::string& name, const char* params) {
    // A null parameter is treated as an empty one: +XZLK and the two event commands then become
    // invalid, and the on/off commands read it as off.
    const std::string text = params ? params : "";
    // The first match wins and only the prefix is compared, so a longer name starting with "+XZLK"
    // also lands in that row. A new prefix that begins with an existing one must therefore stand
    // before it. A name shorter than the prefix does not match.
    for (const VendorRow& row : kVendorRows)
        if (name.compare(0, std::strlen(row.prefix), row.prefix) == 0) return row.make(device, text);
    // An empty holder tells the caller that the name is none of these commands, as opposed to a
    // command that was recognized but refused.
    return nullptr;
}
