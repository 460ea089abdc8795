/*
 * Turns the SDP records cached in a device's stored settings into printable text. The address is
 * checked and rewritten in one spelling, which is the key for the settings lookup; the cached
 * bytes are then parsed into records, and each element goes through the stack's own printer and a
 * filter for terminal output. A failure at any stage returns nothing and leaves its reason in
 * `why`, which success does not touch.
 */
#include "tools/tethradctl/SdpText.h"

#include <cstdio>
#include <vector>

#include "Server/managers/Device.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "platform/containers/ContainerManager.h"
#include "platform/prefs/Preferences.h"
#include "stack/profiles/sdp_dataelem.h"

namespace tethradctl {

namespace {

// One element in the stack's one-line-per-element form.
std::string elementText(const OI_DATAELEM& element, OI_UINT8 indent) {
    // 65535 is the largest length the OI_UINT16 cast below can carry; a larger buffer would have
    // its size cut.
    std::vector<OI_CHAR> storage(65535);
    OI_STRBUF buffer;
    OI_StrBuf_InitFixed(&buffer, storage.data(), static_cast<OI_UINT16>(storage.size()));
    OI_DataElement_Print(&buffer, &element, indent);
    // Without the debug form's left margin; bytes of texts that are not printable (a HID
    // descriptor is held as text) as \xNN, so that nothing reaches the terminal as control.
    std::string text;
    for (const char* p = OI_StrBuf_CStr(&buffer); *p; ++p) {
        // Unsigned, so that bytes from 0x80 up compare as above 0x7f and not as negative; UTF-8
        // text is therefore escaped byte by byte.
        const unsigned char c = static_cast<unsigned char>(*p);
        // Drops a '|' only at the start of a line; one inside a text stays.
        if (c == '|' && (p == storage.data() || p[-1] == '\n')) continue;
        if ((c < 0x20 && c != '\n' && c != '\t') || c >= 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            text += escaped;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

// The device's settings: in the Bluetooth system group container, else where tethrad keeps
// devices stored before the container existed.
std::optional<platform::Value> deviceEntry(const std::string& key) {
    platform::Error error;
    if (auto container = platform::containers::ContainerManager::shared().systemGroupContainer(
            PlatformSystemMonitor::kBluetoothGroupContainer, &error))
        if (auto v = platform::prefs::copyValue(
                key, platform::prefs::Domain::inContainer(DeviceSettings::kDomain, container->path())))
            return v;
    // Reached also when the container exists but has no entry for this key. Entries are not
    // merged: one found in the container hides the older one even if it lacks "SdpCache".
    return platform::prefs::copyValue(key, platform::prefs::Domain(DeviceSettings::kDomain));
}

}  // namespace

bool isDeviceAddress(const std::string& text) {
    BD_ADDR a{};
    // The length test comes first, so the separator loop (indexes 2, 5, 8, 11, 14) stays within
    // the text.
    if (text.size() != 17 || !bdAddrFromString(a, text.c_str())) return false;
    for (size_t i = 2; i < 17; i += 3)
        if (text[i] != ':') return false;
    return true;
}

std::optional<std::string> cachedSdpRecordsText(const std::string& address, std::string& why) {
    BD_ADDR a{};
    if (!isDeviceAddress(address) || !bdAddrFromString(a, address.c_str())) {
        why = "not a device address: \"" + address + "\"";
        return std::nullopt;
    }
    // Input in any case finds the same entry: "02:00:5e:00:00:01" is looked up as
    // "02:00:5E:00:00:01".
    const std::string key = bdAddrToString(a);
    std::optional<platform::Value> entry = deviceEntry(key);
    // Points into `entry`, which must outlive `cache` and `bytes`.
    const platform::Value* cache = entry ? entry->get("SdpCache") : nullptr;
    if (!cache || !cache->isData() || cache->asData()->empty()) {
        why = "tethrad keeps no SDP records for " + key;
        return std::nullopt;
    }
    const auto& bytes = *cache->asData();
    SdpRecordSet records;
    if (!DeviceSettings::parseSdpCache(bytes.data(), bytes.size(), records)) {
        why = "the SDP records kept for " + key + " cannot be read";
        return std::nullopt;
    }
    std::string text;
    for (const SdpRecordSet::Record& r : records.records) {
        text += "record " + elementText(r.uuid, 0);
        for (const auto& [id, value] : r.attributes) {
            char line[32];
            std::snprintf(line, sizeof line, "  attribute 0x%04X\n", unsigned(id));
            text += line + elementText(value, 4);
        }
    }
    return text;
}

}  // namespace tethradctl
