#include "Server/core/ClassicServices.h"

#include <cstdio>

#include "Server/core/ServiceSlot.h"

namespace {
ServiceSlot<ClassicDeviceManagerApi> g_devices;
ServiceSlot<ClassicSecurityApi> g_security;
ServiceSlot<HxlpProfileApi> g_hxlp;
ServiceSlot<ChipsetApi> g_chipset;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

bool parseBdAddrText(std::string_view text, BdAddr& out) {
    if (text.size() != 17) return false;
    BdAddr parsed{};
    for (size_t i = 0; i < 6; ++i) {
        int hi = hexDigit(text[i * 3]), lo = hexDigit(text[i * 3 + 1]);
        if (hi < 0 || lo < 0) return false;
        if (i < 5 && text[i * 3 + 2] != ':') return false;
        parsed[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    out = parsed;
    return true;
}

std::string bdAddrText(const BdAddr& a) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

ClassicServices classicServices() {
    return {g_devices.get(), g_security.get(), g_hxlp.get(), g_chipset.get()};
}
std::vector<std::string> uninstalledClassicServices() {
    std::vector<std::string> out;
    if (!g_devices.installed) out.push_back("devices");
    if (!g_security.installed) out.push_back("security");
    if (!g_hxlp.installed) out.push_back("hxlp");
    if (!g_chipset.installed) out.push_back("chipset");
    return out;
}
void installClassicDeviceManager(ClassicDeviceManagerApi* m) {
    g_devices.installed = m;
}
void installClassicSecurity(ClassicSecurityApi* m) {
    g_security.installed = m;
}
void installHxlpProfile(HxlpProfileApi* m) {
    g_hxlp.installed = m;
}
void installChipset(ChipsetApi* m) {
    g_chipset.installed = m;
}
