#include "Server/handsfree/ATCommand.h"

#include <cstdio>
#include <cstring>

#include "Server/core/SystemInfo.h"
#include "Server/handsfree/ATVendor.h"
#include "Server/handsfree/TelephonyManager.h"
#include "Server/managers/Device.h"
#include "Server/managers/LocalDevice.h"
#include "Server/managers/SystemMonitor.h"
#include "Server/platform/LogCategories.h"

namespace {

platform::log::Log* pbLog() {
    return logHandle(LogCategory::Phonebook);
}

// Command numbers.
enum : uint32_t {
    kCGMI = 0,
    kCGMM = 1,
    kCGMR = 2,
    kCGSN = 3,
    kCIMI = 5,
    kCREG = 7,
    kCOPS = 8,
    kCPAS = 9,
    kCPIN = 10,
    kCBC = 11,
    kCSQ = 12,
    kCPBS = 13,
    kCPBR = 14,
    kCCLK = 15,
    kCMEE = 16,
    kCGATT = 17,
    kVTS = 18,
    kVTD = 19,
};

constexpr uint32_t kPhonebookServiceMask = 2;

TelephonyManager* telephony() {
    return TelephonyManager::instance();
}

}  // namespace

// ---- shapes and values -----------------------------------------------------------------------

std::string ATCommand::information(const std::string& text) {
    return "\r\n" + text + "\r\n" + ok();
}

std::string ATCommand::ok() {
    return "\r\nOK\r\n";
}

std::string ATCommand::error() {
    return "\r\nERROR\r\n";
}

std::string ATCommand::clean(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c < 0x20 || c == 0x7F) continue;
        out.push_back(ch);
    }
    return out;
}

int ATCommand::signalQuality(int32_t dBm) {
    const int64_t shifted = static_cast<int64_t>(dBm) + 113;
    if (shifted < 2) return 0;
    const int64_t q = shifted >> 1;
    return q > 31 ? 31 : static_cast<int>(q);
}

ATParsedCommand ATParsedCommand::fromParser(const OI_AT_COMMAND& c) {
    ATParsedCommand p;
    p.form = c.form;
    if (c.name) p.name.assign(c.name, strnlen(c.name, c.nameLength));
    if (c.params && c.end && c.end > c.params) {
        const size_t n = static_cast<size_t>(c.end - c.params);
        p.params.assign(c.params, strnlen(c.params, n));
    }
    return p;
}

// ---- the commands ----------------------------------------------------------------------------

namespace {

// +CGMI, +CGMM, +CGMR, +CGSN and their short names: one value of the device, answered under
// the name the unit used.
class ATCommandIdentity : public ATCommand {
  public:
    ATCommandIdentity(uint32_t number, const char* fullName, const char* shortName, bool errorWhenEmpty = false)
        : ATCommand(number, CMD), fullName_(fullName), shortName_(shortName), errorWhenEmpty_(errorWhenEmpty) {}
    void clearFullPrefix() { fullPrefix_ = false; }
    std::string response(Device*) override {
        if (errorWhenEmpty_ && value_.empty()) return error();
        return information(std::string(fullPrefix_ ? fullName_ : shortName_) + ": " + value_);
    }

  protected:
    std::string value_;

  private:
    const char* fullName_;
    const char* shortName_;
    bool errorWhenEmpty_;
    bool fullPrefix_ = true;
};

LocalDevice* local() {
    return LocalDevice::instance();
}

}  // namespace

class ATCommandCGMI : public ATCommandIdentity {
  public:
    ATCommandCGMI() : ATCommandIdentity(kCGMI, "+CGMI", "+GMI") {}
    bool execute(ATSession&) override {
        value_ = "\"" + clean(local() ? local()->getManufacturer() : std::string()) + "\"";
        return true;
    }
};

class ATCommandCGMM : public ATCommandIdentity {
  public:
    ATCommandCGMM() : ATCommandIdentity(kCGMM, "+CGMM", "+GMM") {}
    bool execute(ATSession&) override {
        value_ = clean(local() ? local()->getModel() : std::string());
        return true;
    }
};

class ATCommandCGMR : public ATCommandIdentity {
  public:
    ATCommandCGMR() : ATCommandIdentity(kCGMR, "+CGMR", "+GMR") {}
    bool execute(ATSession&) override {
        value_ = clean(local() ? local()->getSoftwareVersion() : std::string());
        return true;
    }
};

class ATCommandCGSN : public ATCommandIdentity {
  public:
    ATCommandCGSN() : ATCommandIdentity(kCGSN, "+CGSN", "+GSN", true) {}
    bool execute(ATSession&) override {
        std::string imei;
        TelephonyManager* t = telephony();
        if (!t || t->getMobileEquipmentIdentity(&imei) != 0) return false;
        value_ = clean(imei);
        return true;
    }
};

class ATCommandCIMI : public ATCommand {
  public:
    ATCommandCIMI() : ATCommand(kCIMI, CMD) {}
    bool execute(ATSession&) override {
        std::string imsi;
        TelephonyManager* t = telephony();
        if (!t || t->getMobileSubscriberIdentity(&imsi) != 0) return false;
        value_ = clean(imsi);
        return true;
    }
    std::string response(Device*) override { return value_.empty() ? error() : information("+CIMI: " + value_); }

  private:
    std::string value_;
};

class ATCommandCREG : public ATCommand {
  public:
    explicit ATCommandCREG(uint32_t form) : ATCommand(kCREG, form) {}
    bool execute(ATSession&) override { return true; }
    std::string response(Device*) override {
        switch (form()) {
            case TEST:
                return information("+CREG: 1");
            case READ:
                return information("+CREG: 1,1");
            case CMD:
                return ok();
            default:
                return error();
        }
    }
};

class ATCommandCOPS : public ATCommand {
  public:
    explicit ATCommandCOPS(uint32_t form) : ATCommand(kCOPS, form) {}
    bool execute(ATSession& session) override {
        characterSet_ = session.characterSet;
        OperatorStatus status;
        TelephonyManager* t = telephony();
        if (!t || t->getOperatorStatus(&status) != 0) return false;
        value_ = clean(status.name);
        return true;
    }
    std::string response(Device* device) override {
        // The name in the unit's character set, without quotes of its own.
        ATSession session;
        session.characterSet = characterSet_;
        if (form() == READ) return information("+COPS: 0,0," + convertTextForDevice(value_, device, session));
        if (form() == CMD) return ok();
        return error();
    }

  private:
    std::string value_;
    uint32_t characterSet_ = 4;
};

class ATCommandFixed : public ATCommand {
  public:
    ATCommandFixed(uint32_t number, const char* text) : ATCommand(number, CMD), text_(text) {}
    bool execute(ATSession&) override { return true; }
    std::string response(Device*) override { return text_ ? information(text_) : ok(); }

  private:
    const char* text_;
};

class ATCommandCPAS : public ATCommandFixed {
  public:
    ATCommandCPAS() : ATCommandFixed(kCPAS, "+CPAS: READY") {}
};
class ATCommandCPIN : public ATCommandFixed {
  public:
    ATCommandCPIN() : ATCommandFixed(kCPIN, "+CPIN: READY") {}
};
class ATCommandCMEE : public ATCommandFixed {
  public:
    ATCommandCMEE() : ATCommandFixed(kCMEE, nullptr) {}
};
class ATCommandCGATT : public ATCommandFixed {
  public:
    ATCommandCGATT() : ATCommandFixed(kCGATT, "+CGATT: 0") {}
};
class ATCommandVTS : public ATCommandFixed {
  public:
    ATCommandVTS()
        : ATCommandFixed(kVTS,
                         "+VTS: (\"0\",\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\",\"9\",\"*\",\"#\"),(0 - 600)") {}
};
class ATCommandVTD : public ATCommandFixed {
  public:
    ATCommandVTD() : ATCommandFixed(kVTD, nullptr) {}
};

class ATCommandCBC : public ATCommand {
  public:
    ATCommandCBC() : ATCommand(kCBC, CMD) {}
    bool execute(ATSession&) override {
        bool charging = false;
        uint8_t percent = 0;
        SystemMonitor* m = SystemMonitor::instance();
        if (m && m->getBatteryState(&charging, &percent) == 0)
            value_ = std::string(charging ? "1" : "0") + "," + std::to_string(percent);
        return true;
    }
    std::string response(Device*) override { return information("+CBC: " + value_); }

  private:
    std::string value_ = "0,0";
};

class ATCommandCSQ : public ATCommand {
  public:
    ATCommandCSQ() : ATCommand(kCSQ, CMD) {}
    bool execute(ATSession&) override {
        int32_t dBm = 0;
        TelephonyManager* t = telephony();
        if (!t || t->getSignalStrength(&dBm, 1) != 0) {
            // Without a reading the strength is unknown (99), not the best there is.
            value_ = "99";
        } else {
            const int q = signalQuality(dBm);
            char text[8];
            std::snprintf(text, sizeof text, "%2d", q);
            value_ = text;
            platform::log::logDefault(pbLog(), "Reporting signal quality %i (== %{public}s == %{public}s)", q, text,
                                      value_.c_str());
        }
        return true;
    }
    std::string response(Device*) override { return information("+CSQ: " + value_ + ",99"); }

  private:
    std::string value_ = "0";
};

class ATCommandCCLK : public ATCommand {
  public:
    explicit ATCommandCCLK(uint32_t form) : ATCommand(kCCLK, form) {}
    bool execute(ATSession&) override {
        SystemInfo* info = SystemInfo::instance();
        std::string now;
        if (!info || info->getDateString(now, true) != 0) return false;
        value_ = clean(now);
        return true;
    }
    std::string response(Device*) override {
        if (form() == READ) return information("+CCLK: \"" + value_ + "\"");
        if (form() == CMD) return ok();
        return error();
    }

  private:
    std::string value_;
};

// ---- the factory -----------------------------------------------------------------------------

namespace {

template <class T>
ATCommandHolder shortName() {
    auto c = std::make_unique<T>();
    c->clearFullPrefix();
    return c;
}

struct Row {
    const char* prefix;
    ATCommandHolder (*make)(uint32_t form);
    // Commands that take the link's device and the parameter text as well.
    ATCommandHolder (*makeFor)(Device* device, uint32_t form, const char* params) = nullptr;
};

// In comparison order: each prefix is compared over its own length, so a longer name that
// begins with one (+CBCX) is that command. +CPBF and +CPBW make no object (yet): the unit
// hears ERROR; the accessory rows' objects come from their own table.
const Row kRows[] = {
    {"+CGMI", [](uint32_t) -> ATCommandHolder { return std::make_unique<ATCommandCGMI>(); }},
    {"+CGMM", [](uint32_t) -> ATCommandHolder { return std::make_unique<ATCommandCGMM>(); }},
    {"+CGMR", [](uint32_t) -> ATCommandHolder { return std::make_unique<ATCommandCGMR>(); }},
    {"+CGSN", [](uint32_t) -> ATCommandHolder { return std::make_unique<ATCommandCGSN>(); }},
    {"+CSCS", nullptr, makeATCommandCSCS},
    {"+CIMI", [](uint32_t) -> ATCommandHolder { return std::make_unique<ATCommandCIMI>(); }},
    {"+GMI", [](uint32_t) { return shortName<ATCommandCGMI>(); }},
    {"+GMM", [](uint32_t) { return shortName<ATCommandCGMM>(); }},
    {"+GMR", [](uint32_t) { return shortName<ATCommandCGMR>(); }},
    {"+GSN", [](uint32_t) { return shortName<ATCommandCGSN>(); }},
    {"+CREG", [](uint32_t f) -> ATCommandHolder { return std::make_unique<ATCommandCREG>(f); }},
    {"+COPS", [](uint32_t f) -> ATCommandHolder { return std::make_unique<ATCommandCOPS>(f); }},
    {"+CPAS", [](uint32_t) -> ATCommandHolder { return std::make_unique<ATCommandCPAS>(); }},
    {"+CPIN", [](uint32_t) -> ATCommandHolder { return std::make_unique<ATCommandCPIN>(); }},
    {"+CBC", [](uint32_t) -> ATCommandHolder { return std::make_unique<ATCommandCBC>(); }},
    {"+CSQ", [](uint32_t) -> ATCommandHolder { return std::make_unique<ATCommandCSQ>(); }},
    {"+CPBS", nullptr, makeATCommandCPBS},
    {"+CPBR", nullptr, makeATCommandCPBR},
    {"+CPBF", nullptr},
    {"+CPBW", nullptr},
    {"+CCLK", [](uint32_t f) -> ATCommandHolder { return std::make_unique<ATCommandCCLK>(f); }},
    {"+CMEE", [](uint32_t) -> ATCommandHolder { return std::make_unique<ATCommandCMEE>(); }},
    {"+CGATT", [](uint32_t) -> ATCommandHolder { return std::make_unique<ATCommandCGATT>(); }},
    {"+VTS", [](uint32_t) -> ATCommandHolder { return std::make_unique<ATCommandVTS>(); }},
    {"+VTD", [](uint32_t) -> ATCommandHolder { return std::make_unique<ATCommandVTD>(); }},
    {"+XZLK", nullptr},
    {"+TORVIKACCEV", nullptr},
    {"+TORVIKEV", nullptr},
    {"+TORVIKACCINDICATOR", nullptr},
    {"+TORVIKACCNAME", nullptr},
    {"+ZLKKALU", nullptr},
    {"+ZLKNRSTAT", nullptr},
    {"+ZLKEFM", nullptr},
};

}  // namespace

ATCommandHolder ATCommandFactory::create(Device* device, const ATParsedCommand& command) {
    const char* formName = nullptr;
    switch (command.form) {
        case TEST:
            formName = "TEST";
            break;
        case READ:
            formName = "READ";
            break;
        case CMD:
            formName = "CMD";
            break;
        case 3:
            return nullptr;
        default:
            platform::log::logError(pbLog(), "Unknown command type.");
            return nullptr;
    }
    char params[kParameterBufferSize] = {};
    size_t length = command.params.size();
    if (length >= kParameterBufferSize) {
        platform::log::logDebug(pbLog(), "Truncating data when copying into params");
        length = kParameterBufferSize - 1;
    }
    // A text copy: it stops at a NUL byte.
    std::strncpy(params, command.params.c_str(), length);
    // Parameters are the unit's input (numbers, names): private.
    platform::log::logDefault(pbLog(), "Received AT %{public}s command %{public}s %{private}s", formName,
                              command.name.c_str(), params);
    const uint32_t form = static_cast<uint32_t>(command.form);
    for (const Row& row : kRows) {
        if (command.name.compare(0, std::strlen(row.prefix), row.prefix) != 0) continue;
        if (row.makeFor) return row.makeFor(device, form, params);
        return row.make ? row.make(form) : createVendorCommand(device, command.name, params);
    }
    return nullptr;
}

bool runATCommand(ATCommandHolder& holder, Device* device, ATSession& session) {
    if (!holder) return false;
    if ((holder->number() == kCPBS || holder->number() == kCPBR) && device) {
        SystemInfo* info = SystemInfo::instance();
        if (info && info->isServiceSupported(kPhonebookServiceMask) && !device->supportsPhonebookSync()) {
            device->setSupportsPhonebookSync();
            device->saveSettings();
        }
    }
    return holder->execute(session);
}

std::string getATResponse(ATCommandHolder& holder, Device* device) {
    if (!holder || !device) return ATCommand::error();
    return holder->response(device);
}
