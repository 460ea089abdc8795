/*
 * Turns scan results and raw bytes into short strings that a test can compare in one check.
 * recordText walks one LE_ADV_REPORT and passes its UUID lists to uuidsText, which joins the
 * uuidText of each entry, while raw payloads go through hexText. unhexSpaced goes the other way,
 * from written hex to bytes. The functions share no state and build their results in locals.
 */
#include "stack/le/tests/le_scan_text.h"

#include <cstdio>

namespace letest {

std::string hexText(const OI_UINT8* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

std::vector<OI_BYTE> unhexSpaced(const std::string& text) {
    std::vector<OI_BYTE> b;
    // The bound i + 1 < size() keeps two characters available for substr, so a lone last digit is
    // dropped: "18 0f 1" gives 18 and 0f. Empty text gives an empty vector.
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        b.push_back((OI_BYTE)std::stoul(text.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return b;
}

std::string uuidText(const LE_UUID& u) {
    char b[16];
    if (u.size == 2) {
        // A 2-byte UUID is read from uuid32 too, zero-padded to four digits: 0x000a gives 000a.
        snprintf(b, sizeof b, "%04x", (unsigned)u.value.uuid32);
    } else if (u.size == 4) {
        snprintf(b, sizeof b, "%08x", (unsigned)u.value.uuid32);
    } else {
        return u.size == 16 ? hexText(u.value.uuid128, 16) : "?";
    }
    return b;
}

namespace {

std::string uuidsText(const LE_UUID* list, OI_UINT8 count) {
    std::string s;
    for (OI_UINT8 i = 0; i < count; ++i) s += (i ? "," : "") + uuidText(list[i]);
    return s;
}

}  // namespace

std::string recordText(const LE_ADV_REPORT& r) {
    std::string s;
    auto add = [&s](const std::string& part) { s += (s.empty() ? "" : " ") + part; };
    char b[64];
    if (r.flags) add("flags=" + std::to_string(r.flags));
    if (r.serviceUuidCount) add("uuids=" + uuidsText(r.serviceUuids, r.serviceUuidCount));
    if (r.nameKind) add("name" + std::to_string(r.nameKind) + "=" + r.name);
    if (r.txPowerPresent) add("tx=" + std::to_string(r.txPower));
    if (r.advertisingInterval) add("advint=" + std::to_string(r.advertisingInterval));
    if (r.appearance) {
        snprintf(b, sizeof b, "app=%04x", r.appearance);
        add(b);
    }
    // One nonzero end is enough to print both, so 0 and 40 give slave=0-40.
    if (r.slaveIntervalMin || r.slaveIntervalMax)
        add("slave=" + std::to_string(r.slaveIntervalMin) + "-" + std::to_string(r.slaveIntervalMax));
    if (r.solicitedUuidCount) add("sol=" + uuidsText(r.solicitedUuids, r.solicitedUuidCount));
    for (OI_UINT8 i = 0; i < r.serviceDataCount; ++i)
        add("sd=" + uuidText(r.serviceData[i].uuid) + ":" + hexText(r.serviceData[i].data, r.serviceData[i].length));
    if (r.manufacturerDataLength) add("mfr=" + hexText(r.manufacturerData, r.manufacturerDataLength));
    return s;
}

}  // namespace letest
