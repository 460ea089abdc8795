/*
 * Stores pairing secrets in the keychain through the BTKC calls. Per-device entries use the text
 * of the device's Bluetooth address as account name and a type constant to pick the item, and link
 * and quasp keys are turned into hyphenated hex text on writing and parsed back on reading. The
 * cloud master key and its hint are a single global value kept as raw bytes. Per-device writes and
 * deletes hand back the keychain's own status codes, while reads translate failures into kKeyStore
 * codes. A singleton owns the keychain session, and a statedump hook reports item counts.
 */
#include "Server/pairing/KeyStore.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "Server/core/Singleton.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/LocalDevice.h"
#include "Server/pairing/KeychainStore.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"
#include "platform/keychain/Keychain.h"
#include "platform/log/Log.h"

namespace {

platform::log::Log* securityLog() {
    return logHandle(LogCategory::Security);
}

// The position in this table is the numeric key type, and the name is what gets stored: type 4 is
// written as "UnAuthenticated" and read back as 4. Renaming an entry makes keys already stored
// under the old name malformed, and reordering changes the type they come back with.
constexpr const char* kLinkKeyTypeNames[] = {"Combo",        "Local",           "Remote",
                                             "DebugCombo",   "UnAuthenticated", "Authenticated",
                                             "ChangedCombo", "UnAuthComboP256", "AuthComboP256"};

struct QuaspKind {
    int typeBit;
    size_t size;
};

// Indexed directly by the quasp kind number, so the order of the rows must follow that numbering.
// The size is in bytes and tells the reader how many hex pairs to expect.
constexpr QuaspKind kQuaspKinds[] = {{kBTKCQuaspAccKey, 16},
                                     {kBTKCQuaspAccHint, 16},
                                     {kBTKCQuaspAccIRK, 16},
                                     {kBTKCQuaspAccEncKey, 16},
                                     {kBTKCQuaspAccRachet, 5}};

// The device as log lines name it.
std::string named(Device* device) {
    return device ? device->description() : std::string("NULL");
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The longest key text is 16 bytes as hex with hyphens, 47 characters, so a zero-filled buffer of
// this size still has a NUL after it. Parsing and strcmp on the read paths depend on that
// terminator.
constexpr size_t kTextBuffer = 64;

}  // namespace

// A null pointer skips the copy; otherwise keyBytes must point to at least bytes.size() readable
// bytes.
LinkKey::LinkKey(const uint8_t* keyBytes, uint8_t keyType) : type(keyType) {
    if (keyBytes) std::copy(keyBytes, keyBytes + bytes.size(), bytes.begin());
}

// Looks at the bytes alone, not the type: a key of all zeros counts as no key, and writeLinkKey
// turns it into a delete.
bool LinkKey::isEmpty() const {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Parses exactly count hex pairs after leading blanks and returns 1, or 0 at the first character
// that does not fit. With count 2, "0A-1f" gives 0*16+10 = 10 and 1*16+15 = 31. Text after the
// last pair is ignored. On failure the earlier bytes of out have already been overwritten, so
// callers parse into a local buffer first.
int hexTextToBytes(const char* text, uint8_t* out, size_t count) {
    if (!text || !out) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    for (size_t i = 0; i < count; ++i) {
        // A NUL ends the text: hexDigit refuses it, so nothing past it is read.
        int high = hexDigit(text[0]);
        if (high < 0) return 0;
        // Read only once the first character has proved to be a digit, so text[1] is at worst the
        // terminator.
        int low = hexDigit(text[1]);
        if (low < 0) return 0;
        out[i] = uint8_t(high * 16 + low);
        text += 2;
        // The hyphen is optional, so "0A1F" and "0A-1F" parse alike, but only one is skipped
        // between pairs.
        if (*text == '-') ++text;
    }
    return 1;
}

std::string keyText(const uint8_t b[16]) {
    // Exact fit: 16 pairs are 32 characters, plus 15 hyphens and the NUL makes 48. A longer format
    // would be cut off by snprintf.
    char text[48];
    std::snprintf(
        text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::string ratchetText(const uint8_t b[5]) {
    // Five pairs, four hyphens and the NUL: 10 + 4 + 1 = 15. The last pair is printed in lower
    // case, which hexDigit accepts as well.
    char text[15];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02x", b[0], b[1], b[2], b[3], b[4]);
    return text;
}

const char* linkKeyTypeName(uint8_t type) {
    // Types 0 to 8 have a name; from 9 up the result is null rather than an empty string.
    return type < std::size(kLinkKeyTypeNames) ? kLinkKeyTypeNames[type] : nullptr;
}

// Opens the keychain session that the destructor closes, so the calls below rely on this object
// being alive.
KeyStore::KeyStore() {
    BTKCInitialize();
}

KeyStore::~KeyStore() {
    BTKCTerminate();
}

KeyStore* KeyStore::instance() {
    return singletonInstance<KeyStore>();
}

int KeyStore::getPairedDevices(std::vector<Device*>& devices) {
    BTKCCopyPairedDevices(devices);
    return kKeyStoreSuccess;
}

// Every failure, a null device included, gives the same code and leaves pin unchanged.
int KeyStore::readPincode(Device* device, PinCode& pin) {
    if (!device) return kKeyStorePinUnreadable;
    // Room for the 16 characters of the longest PIN and the terminating NUL.
    char text[17] = {};
    // Passed in as the buffer's capacity; afterwards it gives the number of characters taken for
    // the PIN.
    size_t length = sizeof text;
    if (BTKCGetData(kBTKCPincode, bdAddrToString(device->address()).c_str(), text, &length) != kBTKCSuccess)
        return kKeyStorePinUnreadable;
    pin = PinCode::fromText(std::string(text, length));
    return kKeyStoreSuccess;
}

int KeyStore::writePincode(Device* device, const PinCode& pin) {
    if (!device) return kBTKCInvalidType;
    return BTKCSetData(kBTKCPincode, bdAddrToString(device->address()).c_str(), pin.text().c_str());
}

int KeyStore::deletePincode(Device* device) {
    if (!device) return kBTKCInvalidType;
    return BTKCDeleteData(bdAddrToString(device->address()).c_str(), kBTKCPincode);
}

// The status is constant and does not tell whether anything was stored.
int KeyStore::deleteAllPincodes() {
    BTKCDeleteAllData(kBTKCPincode);
    return kKeyStoreSuccess;
}

int KeyStore::unsupportedOperation1() {
    return kKeyStoreUnsupported;
}

int KeyStore::unsupportedOperation2() {
    return kKeyStoreUnsupported;
}

// Needs both the key and its type to be readable, and compares the local address if one is stored.
// The output key is assigned only at the very end, so a failure leaves the caller's value as it
// was. Text that cannot be interpreted yields kKeyStoreMalformedKey; the other failures yield
// kKeyStoreNoKey.
int KeyStore::readLinkKey(const BD_ADDR& local, Device* device, LinkKey& key) {
    if (!device) return kKeyStoreNoKey;
    const std::string account = bdAddrToString(device->address());
    const std::string who = named(device);
    char text[kTextBuffer] = {};
    size_t length = sizeof text;
    int r = BTKCGetData(kBTKCLinkKey, account.c_str(), text, &length);
    // A missing value is the ordinary case of an unpaired device, so it passes on to the quieter
    // log line below instead of being reported as an error.
    if (r != kBTKCSuccess && r != kBTKCNoValue) {
        platform::log::logError(
            securityLog(),
            "Call to retrieve keychain link key data for device %{private}s failed with result %d",
            who.c_str(), r);
        return kKeyStoreNoKey;
    }
    if (r != kBTKCSuccess || length == 0) {
        platform::log::logDefault(securityLog(), "Link key was empty for device %{private}s", who.c_str());
        return kKeyStoreNoKey;
    }
    uint8_t bytes[16];
    if (!hexTextToBytes(text, bytes, sizeof bytes)) {
        platform::log::logError(securityLog(), "Stored link key for device %{private}s is malformed",
                                who.c_str());
        return kKeyStoreMalformedKey;
    }
    char typeText[kTextBuffer] = {};
    // The previous call may have changed length, so the capacity has to be set again before each
    // lookup.
    length = sizeof typeText;
    r = BTKCGetData(kBTKCLinkKeyType, account.c_str(), typeText, &length);
    if (r != kBTKCSuccess) {
        platform::log::logError(
            securityLog(),
            "Call to retrieve keychain link key type for device %{private}s failed with result %d",
            who.c_str(), r);
        return kKeyStoreNoKey;
    }
    auto type = std::find_if(std::begin(kLinkKeyTypeNames), std::end(kLinkKeyTypeNames),
                             [&](const char* name) { return std::strcmp(name, typeText) == 0; });
    if (type == std::end(kLinkKeyTypeNames)) {
        platform::log::logError(securityLog(), "Invalid link key type for device %{private}s - %s",
                                who.c_str(), typeText);
        return kKeyStoreMalformedKey;
    }
    char stored[kTextBuffer] = {};
    length = sizeof stored;
    // A key belongs to the local address it was made with, so a mismatch is treated as having no
    // key. When no local address can be read, the comparison is skipped and the key is still
    // returned.
    if (BTKCGetData(kBTKCLocalAddress, account.c_str(), stored, &length) == kBTKCSuccess) {
        const std::string current = bdAddrToString(local);
        if (current != stored) {
            platform::log::logError(
                securityLog(), "We have a link key for the wrong local device : %{private}s != %{private}s.",
                current.c_str(), stored);
            return kKeyStoreNoKey;
        }
    }
    // The distance from the start of the table is the type number: "Authenticated" is at index 5,
    // so the type is 5.
    key = LinkKey(bytes, uint8_t(type - std::begin(kLinkKeyTypeNames)));
    return kKeyStoreSuccess;
}

int KeyStore::writeLinkKey(const BD_ADDR& local, Device* device, const LinkKey& key) {
    // Comes before the null check because deleteLinkKey does that check itself.
    if (key.isEmpty()) return deleteLinkKey(local, device);
    if (!device) return kBTKCInvalidType;
    const std::string account = bdAddrToString(device->address());
    const std::string who = named(device);
    // The key, its type and the local address go in one write: a key stored without its type
    // is not a usable key, and each write to the store waits for the disk.
    const std::string keyData = keyText(key.bytes.data()), localText = bdAddrToString(local);
    int r = BTKCSetDataValues(account.c_str(), {{kBTKCLinkKeyType, linkKeyTypeName(key.getType())},
                                                {kBTKCLinkKey, keyData.c_str()},
                                                {kBTKCLocalAddress, localText.c_str()}});
    if (r != kBTKCSuccess)
        platform::log::logError(
            securityLog(), "Failed to write link key data for device %{private}s to keychain with result %d",
            who.c_str(), r);
    return r;
}

int KeyStore::deleteLinkKey(const BD_ADDR&, Device* device) {
    if (!device) return kBTKCInvalidType;
    // The type constants are bits, so one call covers both the key and its type.
    return BTKCDeleteData(bdAddrToString(device->address()).c_str(), kBTKCLinkKey | kBTKCLinkKeyType);
}

int KeyStore::deleteAllLinkKeys() {
    BTKCDeleteAllData(kBTKCLinkKey | kBTKCLinkKeyType);
    return kKeyStoreSuccess;
}

int KeyStore::consumeSandboxExtension(const char* path, const char* token) {
    // Nothing to consume without both: that is a refusal, not a success.
    if (!path || !token || !*path || !*token) return kKeyStoreFailed;
    // The path decides the outcome: an empty result from allowedTraceDirectory is a refusal. The
    // token only has to be present.
    return LocalDevice::allowedTraceDirectory(path).empty() ? kKeyStoreFailed : kKeyStoreSuccess;
}

int KeyStore::releaseSandboxExtension(const char*) {
    return kKeyStoreSuccess;
}

// bytes must hold 5 bytes for kQuaspRatchet and 16 for the other kinds, since the formatter chosen
// below reads that many.
int KeyStore::writeQuaspKeys(Device* device, int kind, const uint8_t* bytes) {
    // The range check must precede any use of kind as a table index.
    if (kind < 0 || kind > kQuaspRatchet) return kKeyStoreBadQuaspKind;
    if (!device || !bytes) return kBTKCInvalidType;
    const std::string text = kind == kQuaspRatchet ? ratchetText(bytes) : keyText(bytes);
    int r = BTKCSetData(kQuaspKinds[kind].typeBit, bdAddrToString(device->address()).c_str(), text.c_str());
    if (r != kBTKCSuccess)
        platform::log::logError(
            securityLog(),
            "Failed to write quaspKey data for device %{private}s to keychain with result %d for keyType %d",
            named(device).c_str(), r, kind);
    return r;
}

// Writes as many bytes as the kind's table row states, 5 or 16, so the caller's buffer must be
// that large. It stays untouched unless the whole text parses.
int KeyStore::readQuaspKeys(Device* device, int kind, uint8_t* bytes) {
    if (kind < 0 || kind > kQuaspRatchet) return kKeyStoreBadQuaspKind;
    if (!device || !bytes) return kKeyStoreNoKey;
    const std::string who = named(device);
    char text[kTextBuffer] = {};
    size_t length = sizeof text;
    int r = BTKCGetData(kQuaspKinds[kind].typeBit, bdAddrToString(device->address()).c_str(), text, &length);
    if (r != kBTKCSuccess) {
        platform::log::logDebug(securityLog(),
                                "Call to retrieve key chain quasp key data of type %d for device %{private}s "
                                "failed with result %d",
                                kind, who.c_str(), r);
        return kKeyStoreNoKey;
    }
    if (length == 0) {
        platform::log::logDefault(securityLog(), "quasp key was empty for device %{private}s", who.c_str());
        return kKeyStoreNoKey;
    }
    // Sized for the largest kind in the table; a kind with a bigger size would need this buffer
    // enlarged.
    uint8_t parsed[16];
    if (!hexTextToBytes(text, parsed, kQuaspKinds[kind].size)) {
        platform::log::logError(securityLog(), "Stored quasp key for device %{private}s is malformed",
                                who.c_str());
        return kKeyStoreMalformedKey;
    }
    std::copy(parsed, parsed + kQuaspKinds[kind].size, bytes);
    return kKeyStoreSuccess;
}

int KeyStore::deleteQuaspKeys(Device* device) {
    if (!device) return kBTKCInvalidType;
    return BTKCDeleteData(bdAddrToString(device->address()).c_str(), 0x1F0);
}

// The stored value is 32 bytes, the key in 0 to 15 and the hint in 16 to 31, the layout
// writeCloudMasterKeys builds. A shorter value is refused, and then neither output is written.
int KeyStore::readCloudMasterKeys(uint8_t key[16], uint8_t hint[16]) {
    uint8_t value[32];
    size_t length = 0;
    int r = BTKCCopyGlobalData(kBTKCGlobalCloudMasterKey, value, sizeof value, &length);
    platform::log::logDefault(securityLog(), "readCloudMasterKeys res = %d, %d", r, int(length));
    if (r != kBTKCSuccess || length < sizeof value || !key || !hint) return kKeyStoreFailed;
    std::copy(value, value + 16, key);
    std::copy(value + 16, value + 32, hint);
    return kKeyStoreSuccess;
}

int KeyStore::writeCloudMasterKeys(const uint8_t key[16], const uint8_t hint[16]) {
    if (!key || !hint) return kKeyStoreFailed;
    uint8_t value[32];
    std::copy(key, key + 16, value);
    std::copy(hint, hint + 16, value + 16);
    // The new value replaces the old one in place: there is never a moment without a key.
    return BTKCSetGlobalData(kBTKCGlobalCloudMasterKey, value, sizeof value) == kBTKCSuccess
               ? kKeyStoreSuccess
               : kKeyStoreFailed;
}

// Returns the raw keychain status, unlike the read and write of the same value, which return
// kKeyStore codes.
int KeyStore::deleteCloudMasterKeys() {
    int r = BTKCDeleteGlobalData(kBTKCGlobalCloudMasterKey);
    platform::log::logDefault(securityLog(), "deleteCloudMasterKeys result %d", r);
    return r;
}

void KeyStore::statedump() {
    namespace keychain = platform::keychain;
    // Counts and root names only: no key, address or identifier.
    auto itemsOf = [](const char* service, std::vector<keychain::FoundItem>& found) {
        int r =
            keychain::copyMatching({service, std::nullopt, kBTKCAccessGroup, std::nullopt}, false, 0, found);
        // Finding nothing is a valid answer and shows as a count, while other errors show as
        // "unreadable" with the code, so an empty store can be told from a failing one.
        return r == kBTKCSuccess || r == kBTKCItemNotFound ? std::to_string(found.size())
                                                           : "unreadable (" + std::to_string(r) + ")";
    };
    platform::log::logDefault(securityLog(),
                              "statedump: -------------------- Key Store ---------------------");
    for (const char* service : {kBTKCClassicService, kBTKCLeService, kBTKCLeSyncService}) {
        // A fresh vector for each service keeps one service's items out of the next one's count.
        std::vector<keychain::FoundItem> found;
        platform::log::logDefault(securityLog(), "statedump: %{public}s items: %{public}s", service,
                                  itemsOf(service, found).c_str());
    }
    std::vector<keychain::FoundItem> globals;
    // Has to run before the loop below, because it also fills globals.
    const std::string count = itemsOf(kBTKCGlobalService, globals);
    std::string roots;
    for (const auto& item : globals) roots += (roots.empty() ? "" : ", ") + item.attributes.account;
    platform::log::logDefault(securityLog(), "statedump: %{public}s items: %{public}s (%{public}s)",
                              kBTKCGlobalService, count.c_str(), roots.c_str());
}

void installKeyStore() {
    // Creates the store now, so the keychain is initialised at installation and not at the first
    // dump. The callback captures nothing and looks the instance up when it runs.
    KeyStore::instance();
    setStatedumpFunction(StatedumpSlot::KeyStore, [] { KeyStore::instance()->statedump(); });
}
