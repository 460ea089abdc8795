/*
 * Answers questions about the device the daemon runs on: its model code, names and versions, and
 * which Bluetooth services it offers. The model code is found once through capability queries and
 * cached behind a mutex, and the model checks are ranges over it. The service mask and class of
 * device depend on the device class read at construction. Debug settings can override several of
 * these answers.
 */
#include "Server/core/SystemInfo.h"

#include <langinfo.h>
#include <sys/utsname.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "platform/devprops/DeviceProperties.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

// The device-type queries behind the model code, in query order: the first one answered
// true decides.
struct ModelQuery {
    const char* key;
    unsigned code;
};
const ModelQuery kModelQueries[] = {
    {"BluetoothModelA", 49}, {"BluetoothModelB", 50}, {"BluetoothModelC", 53}, {"BluetoothModelD", 54},
    {"BluetoothModelE", 51}, {"BluetoothModelF", 52}, {"BluetoothModelG", 55}, {"BluetoothModelH", 56},
    {"BluetoothModelI", 58}, {"BluetoothModelJ", 57},
};
// The models whose class-6 service set includes hands-free.
const char* const kHandsfreeModelKey = "BluetoothModelHandsfree";

// Guards the two variables below. It is not recursive, so code holding it must not call
// getDeviceModelCode or anything built on it.
std::mutex g_modelMutex;
bool g_modelDecided = false;
unsigned g_modelCode = 67;

// Product identifiers by model code (0 for models without a Device ID record of their own).
uint16_t productIdForModel(unsigned code) {
    if (code > 67) return 0;
    // Code 49 gives 0x2031, and 67, the code used when no query matches, gives 0x2043.
    if (code >= 46) return static_cast<uint16_t>(0x2000 + code);
    return 0;
}

bool isModel(std::initializer_list<std::pair<unsigned, unsigned>> ranges) {
    unsigned m = getDeviceModelCode();
    // Both ends of a range are included.
    for (auto [lo, hi] : ranges)
        if (m >= lo && m <= hi) return true;
    return false;
}

}  // namespace

SystemInfo* makeSystemInfo() {
    return new SystemInfo();
}

SystemInfo* SystemInfo::instance() {
    static SystemInfo* s = makeSystemInfo();
    return s;
}

SystemInfo::SystemInfo() {
    // Without an answer the member keeps its initial value.
    if (auto n = platform::devprops::intAnswer("DeviceClassNumber")) deviceClass_ = static_cast<int32_t>(*n);
}

// Matches exactly one bit; a mask with several bits set has no name here.
const char* serviceNameForMask(uint32_t mask) {
    switch (mask) {
        case 0x1:
            return "handsfree";
        case 0x2:
            return "phonebook";
        case 0x8:
            return "avrcp";
        case 0x10:
            return "a2dp";
        case 0x20:
            return "hid";
        case 0x2000:
            return "braille";
        case 0x80000:
            return "hxlp";
        default:
            return "";
    }
}

unsigned getDeviceModelCode() {
    std::lock_guard<std::mutex> lock(g_modelMutex);
    if (!g_modelDecided) {
        for (const auto& q : kModelQueries) {
            if (platform::devprops::hasCapability(q.key)) {
                g_modelCode = q.code;
                break;
            }
        }
        // Set even when no query matched, so code 67 is cached as well and the queries are not
        // repeated.
        g_modelDecided = true;
    }
    return g_modelCode;
}

void resetDeviceModelCode() {
    std::lock_guard<std::mutex> lock(g_modelMutex);
    g_modelDecided = false;
    // The code must go back to 67 along with the flag; otherwise a new round without a match would
    // keep the previous model.
    g_modelCode = 67;
}

uint16_t getDeviceIdVendorId() {
    return kCompanyIdentifier;
}
uint16_t getDeviceIdProductId() {
    return productIdForModel(getDeviceModelCode());
}
bool getDeviceIdPrimaryRecord() {
    return true;
}

uint16_t getOSVersionForDeviceId() {
    auto version = platform::devprops::stringAnswer(platform::devprops::kProductVersion);
    // An unknown version is reported as 0x120.
    if (!version || version->empty()) return 0x120;
    double v = std::atof(version->c_str());
    int major = static_cast<int>(v);
    // Packs the major number into the high byte, the first decimal into the next four bits and the
    // extra number into the lowest. "14.5" without an extra gives 14 and 5, so 0x0E50. The small
    // addition keeps a product that lands just below a whole number from being rounded down a
    // step.
    int tenths = static_cast<int>(std::floor(v * 10 + 1e-9)) % 10;
    int extra = 0;
    if (auto e = platform::devprops::stringAnswer("ProductVersionExtra")) extra = std::atoi(e->c_str());
    return static_cast<uint16_t>((major << 8) | (tenths << 4) | extra);
}

int SystemInfo::getMachineName(std::string& out) {
    utsname u;
    out.clear();
    if (uname(&u) == 0) out = u.machine;
    return out.empty() ? 1 : 0;
}

int SystemInfo::getDeviceName(std::string& out) {
    auto name = platform::devprops::stringAnswer(platform::devprops::kDeviceName);
    // On failure the caller's string is left untouched, unlike getMachineName, which clears it
    // first.
    if (!name) return 1;
    out = *name;
    return 0;
}

int SystemInfo::getOSVersionString(std::string& out) {
    if (auto v = platform::devprops::stringAnswer(platform::devprops::kProductVersion)) {
        out = *v;
        return 0;
    }
    // Falls back to the kernel release, which is numbered differently from the product version.
    // The method returns 0 on either path.
    utsname u;
    out = uname(&u) == 0 ? u.release : "";
    return 0;
}

int SystemInfo::getDateString(std::string& out, bool force24Hour) {
    // The locale's time format decides only between 12 and 24 hours; the layout of the text is
    // fixed. %T and %R count because they are shorthands for 24-hour times.
    std::string timeFormat = nl_langinfo(T_FMT);
    bool h24 = force24Hour || timeFormat.find("%H") != std::string::npos ||
               timeFormat.find("%k") != std::string::npos || timeFormat.find("%T") != std::string::npos ||
               timeFormat.find("%R") != std::string::npos;
    std::time_t now = std::time(nullptr);
    std::tm local;
    if (!localtime_r(&now, &local)) return 1;
    char text[64];
    if (std::strftime(text, sizeof text, h24 ? "%y/%m/%d, %H:%M:%S" : "%y/%m/%d, %I:%M:%S", &local) == 0)
        return 1;
    out = text;
    return 0;
}

uint32_t SystemInfo::defaultServiceMask() {
    switch (deviceClass_) {
        case 1:
            return 0xF3BBB;
        case 2:
            return 0x93AB9;
        case 3:
            // The two masks differ only in bit 0x100.
            return platform::devprops::hasCapability("cellular-data") ? 0xF3BB9 : 0xF3AB9;
        case 4:
            return 0x820B8;
        case 6: {
            bool hf = false;
            // The override can only add hands-free, bit 0x1. When it is unset or false, the
            // capability query still decides between 0x82019 and 0x82018.
            if (DebugSettings::instance()->getBool("StackSettings", "HFServiceEnable", hf) && hf) {
                platform::log::logDefault(
                    coreLog(), "Enabling HF Service using override, serviceMask is now 0x%x", 0x82019);
                return 0x82019;
            }
            return platform::devprops::hasCapability(kHandsfreeModelKey) ? 0x82019 : 0x82018;
        }
        case 7:
            return 0x20000;
        default:
            platform::log::logFault(coreLog(), "Unknown device class %d.  Using default service set",
                                    deviceClass_);
            return 0xC0AB8;
    }
}

int SystemInfo::isServiceSupported(uint32_t mask) {
    const char* name = serviceNameForMask(mask);
    bool value = false;
    // An override wins in both directions, so it can also hide a service that the default mask
    // contains.
    if (DebugSettings::instance()->getBool("ServiceSettings", name, value)) {
        platform::log::logDefault(coreLog(), "Using override value %d for service %{public}s", value ? 1 : 0,
                                  name);
        return value ? 1 : 0;
    }
    // Device class 4 has mask 0x820B8: bit 0x20 is set, so "hid" is supported, while bit 0x2 is
    // clear, so "phonebook" is not.
    return (defaultServiceMask() & mask) != 0 ? 1 : 0;
}

bool SystemInfo::modelCodeOutside46To54() {
    unsigned m = getDeviceModelCode();
    return m < 46 || m > 54;
}

int SystemInfo::getClassOfDevice() {
    int cod;
    switch (deviceClass_) {
        case 1:
            cod = 12;
            break;
        case 2:
            cod = 21;
            break;
        case 3:
            cod = 8;
            break;
        case 4:
            cod = 38;
            break;
        case 6:
            cod = 21;
            break;
        default:
            cod = 0;
            break;
    }
    int32_t overrideValue = 0;
    // The override replaces the value completely, and 0 is accepted as an override too.
    if (DebugSettings::instance()->getInt("Device", "ClassOfDevice", overrideValue)) {
        cod = static_cast<int>(overrideValue);
        platform::log::logDebug(coreLog(), "Class of device set to %d", cod);
    }
    return cod;
}

int SystemInfo::modelSupportLevel() {
    unsigned m = getDeviceModelCode();
    if (m < 46 || m > 67) return 3;
    // Of the codes the queries can produce, 49 to 58 give 1, and the default 67 gives 2.
    return (m == 47 || m == 48 || m == 67) ? 2 : 1;
}

bool SystemInfo::modelCapability13() {
    // Of the codes in the query table, only 55 and 56 fall into these ranges.
    return isModel({{4, 7},
                    {10, 19},
                    {32, 32},
                    {34, 34},
                    {36, 36},
                    {40, 40},
                    {42, 42},
                    {44, 44},
                    {55, 56},
                    {59, 60},
                    {63, 64}});
}

bool SystemInfo::modelCapability14() {
    return isModel({{4, 7}});
}

bool SystemInfo::modelCapability15() {
    return isModel({{6, 7}, {10, 19}, {35, 36}, {39, 40}});
}

bool SystemInfo::modelIn14To19() {
    return isModel({{14, 19}});
}

uint8_t SystemInfo::defaultLeInputCapability() {
    const int32_t c = deviceClass_;
    if (c < 46 || c > 67) return 3;
    if (c == 47 || c == 48 || c == 67) return 2;
    return 1;
}

bool SystemInfo::enableCrossTransportKeyDerivation3rdParty() {
    bool value = false;
    if (DebugSettings::instance()->getBool("LE", "EnableCrossTransportKeyDeriv3rdParty", value)) {
        platform::log::logDefault(coreLog(), "Enabling EnableCrossTransportKeyDeriv3rdParty");
        return value;
    }
    return false;
}

// Asks the platform on each call instead of caching. SessionManager::init passes this and the next
// query to the debug settings as callbacks.
bool SystemInfo::supportsAntennaDiversity() {
    return platform::devprops::hasCapability("antenna-diversity");
}

bool SystemInfo::supportsFirmwareLogCapture() {
    return platform::devprops::hasCapability("bluetooth-firmware-log-capture");
}
