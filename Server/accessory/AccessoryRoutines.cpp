// The accessory manager's client routines: each checks its handles, then asks the manager or
// the HXLP profile. Boolean answers are 32-bit words, all ones for true.
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Server/accessory/AccessoryManager.h"
#include "Server/core/RpcInterface.h"
#include "Server/core/SessionManager.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceDefaults.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/ServiceMask.h"
#include "Server/pairing/KeyStore.h"
#include "Server/pairing/SecurityManager.h"
#include "Server/platform/LogCategories.h"

namespace {

using platform::machrpc::CallContext;
using platform::machrpc::FieldValues;

constexpr uint32_t kTrue = 0xFFFFFFFF;
// Bounds sizes that a client chooses: the device count in getDevices, the text lengths of the
// firmware query and the zero-filled buffer.
constexpr uint32_t kReservedBufferCap = 512;
constexpr size_t kMaxPincode = 16;
constexpr uint32_t kServiceSupported = 4;

platform::log::Log* accessoryLog() {
    return logHandle(LogCategory::Accessory);
}

// A field that is absent or of another type reads as 0, so callers need no check of their own; as
// a device handle, 0 is then refused by checkDevice.
uint32_t word(const FieldValues& in, size_t i) {
    return i < in.size() && std::holds_alternative<uint32_t>(in[i]) ? std::get<uint32_t>(in[i]) : 0;
}
// The same leniency for word arrays: an absent or mistyped field is an empty array.
std::vector<uint32_t> words(const FieldValues& in, size_t i) {
    return i < in.size() && std::holds_alternative<std::vector<uint32_t>>(in[i])
               ? std::get<std::vector<uint32_t>>(in[i])
               : std::vector<uint32_t>{};
}
// Null tells an absent text from an empty one, which registerDevice relies on. The pointer aims
// into the request's fields and is good only as long as they are.
const std::string* text(const FieldValues& in, size_t i) {
    return i < in.size() ? std::get_if<std::string>(&in[i]) : nullptr;
}
// Bytes are packed lowest first, four to a word: 0x44332211 and 0x00006655 give 11 22 33 44 55 66.
// Missing words leave their bytes zero, and the upper half of the second word is ignored.
BD_ADDR addressOf(const std::vector<uint32_t>& w) {
    BD_ADDR a{};
    for (size_t i = 0; i < 6 && i / 4 < w.size(); ++i) a.addr[i] = static_cast<uint8_t>(w[i / 4] >> (8 * (i % 4)));
    return a;
}
bool allZero(const BD_ADDR& a) {
    return std::all_of(std::begin(a.addr), std::end(a.addr), [](uint8_t b) { return b == 0; });
}

AccessoryManager* manager() {
    return AccessoryManager::instance();
}

// M: the handle names the manager. 7 (logged where `log`) when it does not.
bool checkManager(uint32_t handle, bool log) {
    if (manager()->managerForHandle(handle)) return true;
    if (log) platform::log::logError(accessoryLog(), "Failed to get accessory manager handle");
    return false;
}

// D: 3 for the handles of no device, 7 for a handle that names none.
int checkDevice(uint32_t handle, Device*& device, bool log = false) {
    // These values are refused before the lookup, and the caller's pointer is left as it was; it
    // may be used only after a result of 0.
    if (handle == 0 || handle == SessionManager::kNoDeviceHandle || handle == SessionManager::kReservedHandle2) {
        if (log) platform::log::logError(accessoryLog(), "Invalid argument");
        return 3;
    }
    device = DeviceManager::instance()->deviceFromHandle(handle);
    if (!device) {
        if (log) platform::log::logError(accessoryLog(), "Failed to get device handle");
        return 7;
    }
    return 0;
}

bool supportsHxlp(Device* device) {
    // The support value must be exactly 4; any other value counts as unsupported.
    return device->getServiceSupport(kServiceHXLP) == static_cast<int32_t>(kServiceSupported);
}

// The line of the privacy logger for a request that changes an accessory.
void privacyLine(uint32_t handle, Device* device, const char* what) {
    auto* sm = SessionManager::instance();
    // The client's external handle is first turned into a session handle. Without a session the
    // line is skipped, and the request itself still goes on.
    Session* session = sm->sessionForHandle(sm->sessionHandleForExternalHandle(handle));
    if (!session) return;
    // The phrase becomes part of the format string, so it must contain no percent sign; callers
    // pass fixed literals.
    const std::string format = std::string("Session \"%{public}s\" is asking to ") + what + " device \"%{private}s\"";
    platform::log::logDefault(logHandle(LogCategory::Privacy), format.c_str(), session->getName().c_str(),
                              device->description().c_str());
}

// The checks in the order D, H, M-with-log, shared by the HXLP settings.
int checkSetting(const FieldValues& in, Device*& device) {
    // Field 0 is the manager handle and field 1 the device. The order decides the answer when
    // several things are wrong: a bad manager handle with a device lacking HXLP gives 108, not 7.
    if (int r = checkDevice(word(in, 1), device)) return r;
    if (!supportsHxlp(device)) return 108;
    if (!checkManager(word(in, 0), true)) return 7;
    return 0;
}

// M, D, H: the sends.
int checkSend(uint32_t handle, uint32_t deviceHandle, Device*& device) {
    // Here the manager comes first, so the same pair of faults that gives 108 in checkSetting
    // gives 7.
    if (!checkManager(handle, false)) return 7;
    if (int r = checkDevice(deviceHandle, device)) return r;
    if (!supportsHxlp(device)) return 108;
    return 0;
}

// The handle belongs to the client's session, which is why the manager handle goes along with the
// device; callers that test it treat 0 as failure.
uint32_t sessionDeviceHandle(uint32_t handle, Device* device) {
    return DeviceManager::instance()->getDeviceHandle(handle, device);
}

// Registers an accessory from its address, name, class of device and PIN, and answers a device
// handle. All arguments are checked before a device record is looked up or changed, and the zero
// handle set first stays in place on each failing path.
int32_t registerDevice(const FieldValues& in, FieldValues& out) {
    out = {0u};
    const uint32_t handle = word(in, 0);
    const BD_ADDR address = addressOf(words(in, 1));
    const std::string* name = text(in, 2);
    const uint32_t cod = word(in, 3);
    const std::string* pin = text(in, 4);
    // Absent and empty differ: an empty PIN is accepted and simply not stored, while an absent one
    // is an error. The log tells whether a PIN came, not its digits.
    if (!name || !pin) {
        platform::log::logError(accessoryLog(), "Invalid argument - %s %s %s %s", name ? name->c_str() : "(NULL)",
                                pin ? "(pincode given)" : "(no pincode)", bdAddrToString(address).c_str(),
                                "(Valid Handle)");
        return 3;
    }
    // A PIN longer than the 16 bytes of a PIN code would be cut short without a word.
    if (pin->size() > kMaxPincode) {
        platform::log::logError(accessoryLog(), "Invalid argument - %s %s %s %s", name->c_str(),
                                "(pincode too long)", bdAddrToString(address).c_str(), "(Valid Handle)");
        return 3;
    }
    if (!checkManager(handle, true)) return 7;
    // An absent address field also ends up here, since addressOf turns it into zeros.
    if (allZero(address)) {
        platform::log::logError(accessoryLog(), "Address %{private}s not valid or device has disconnected",
                                bdAddrToString(address).c_str());
        return 8;
    }
    Device* device = DeviceManager::instance()->getDevice(address, true);
    if (!device) {
        platform::log::logError(accessoryLog(), "Failed to get device %{private}s", bdAddrToString(address).c_str());
        return 8;
    }
    // Class, name and PIN are in place before registerAccessory runs. They are not rolled back if
    // it then fails.
    DeviceManager::instance()->setClassOfDevice(device, cod);
    device->setName(*name, PropertyTime::now());
    if (!pin->empty()) SecurityManager::instance()->writePincode(device, PinCode::fromText(*pin));
    int r = manager()->registerAccessory(device);
    // 601 is treated as success along with 0, and the client receives 0 for both.
    if (r == 0 || r == 601) {
        uint32_t h = sessionDeviceHandle(handle, device);
        if (h == 0) {
            platform::log::logError(accessoryLog(), "Failed to get device handle for device %{private}s",
                                    device->description().c_str());
            return 7;
        }
        out = {h};
        return 0;
    }
    platform::log::logError(accessoryLog(), "Failed to register device %{private}s - result was %d",
                            device->description().c_str(), r);
    return r;
}

// Stores a link key that the client supplies, together with the device's name, class and supported
// services. The key arrives as four words and has to be exactly 16 bytes long.
int32_t setDeviceLinkKey(const FieldValues& in, FieldValues& out) {
    out = {0u};
    const uint32_t handle = word(in, 0);
    const BD_ADDR address = addressOf(words(in, 1));
    const std::string* name = text(in, 2);
    const uint32_t cod = word(in, 3);
    const uint32_t mask = word(in, 4);
    const std::vector<uint32_t> keyWords = words(in, 5);
    if (!name || keyWords.size() != 4) {
        platform::log::logError(accessoryLog(), "Invalid argument - %s %p %s", name ? name->c_str() : "(NULL)",
                                static_cast<const void*>(&address), "(Valid Handle)");
        return 3;
    }
    uint8_t bytes[16];
    // The same lowest-first packing as in addressOf: a first word of 0x04030201 gives key bytes 01
    // 02 03 04.
    for (size_t i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(keyWords[i / 4] >> (8 * (i % 4)));
    LinkKey key(bytes, 5);  // authenticated combination key
    // The local copy is wiped as soon as the key object exists, ahead of the early returns below.
    // OPENSSL_cleanse is used because a memset on a buffer that is not read again may be optimised
    // away.
    OPENSSL_cleanse(bytes, sizeof bytes);
    if (!checkManager(handle, true)) return 7;
    Device* device = DeviceManager::instance()->getDevice(address, true);
    if (!device) {
        platform::log::logError(accessoryLog(), "Failed to get device %{private}s", bdAddrToString(address).c_str());
        return 8;
    }
    DeviceManager::instance()->setClassOfDevice(device, cod);
    device->setName(*name, PropertyTime::now());
    // Each set bit names a service by its own mask value: 0x5 marks services 0x1 and 0x4 as
    // supported. Bit 31 is not looked at, and clear bits leave the stored support unchanged.
    for (int bit = 0; bit <= 30; ++bit)
        if (mask & (1u << bit)) device->setServiceSupport(1u << bit, kServiceSupported, PropertyTime::now());
    int r = SecurityManager::instance()->setLinkKey(device, key);
    // The handle is answered whatever setLinkKey returned, so success must be read from the result
    // code.
    out = {sessionDeviceHandle(handle, device)};
    return r;
}

// Answers the accessories as a byte string of 32-bit handles plus their count. The capacity counts
// devices, not bytes, so the cap of 512 allows up to 2048 bytes.
int32_t getDevices(const FieldValues& in, FieldValues& out) {
    out = {std::vector<uint8_t>{}, 0u};
    const uint32_t handle = word(in, 0);
    const uint32_t capacity = std::min(word(in, 1), kReservedBufferCap);
    if (!checkManager(handle, false)) return 7;
    std::vector<Device*> list;
    manager()->getAccessories(list);
    std::vector<uint8_t> bytes;
    uint32_t count = 0;
    for (Device* d : list) {
        // Testing before the append makes a capacity of 0 return an empty list with success.
        // Accessories beyond the capacity are left out without an error.
        if (count == capacity) break;
        uint32_t h = sessionDeviceHandle(handle, d);
        // One missing handle fails the whole call; the output still holds the empty list and zero
        // count from the start, not a partial list.
        if (h == 0) return 7;
        // Handles are written lowest byte first: 0x01020304 becomes 04 03 02 01.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(h >> (8 * i)));
        ++count;
    }
    out = {bytes, count};
    return 0;
}

// Carries out one routine, chosen by its id. Cases that answer values mostly set a default output
// first, so that an early return still gives the client the fields it expects. The returned number
// is the client's result code, with 0 for success.
int32_t body(uint32_t id, const FieldValues& in, FieldValues& out) {
    const uint32_t handle = word(in, 0);
    Device* device = nullptr;
    switch (id) {
        case 0xFA364: {  // GetDefault
            // Here field 0 is passed on as a session, since this is the call that yields the
            // manager handle the others ask for.
            uint32_t h = manager()->getHandleForSession(handle);
            out = {h};
            return h == 0 ? 7 : 0;
        }
        case 0xFA365:
        case 0xFA366: {  // Add/RemoveCallbacks
            const auto table = words(in, 1);
            // The callback table goes back to the client even when the handle check fails. Its
            // first word identifies the callback, and an empty table stands for 0.
            out = {table};
            if (!checkManager(handle, false)) return 7;
            const BTCallback cb = table.empty() ? 0 : table[0];
            return id == 0xFA365 ? manager()->addCallbacks(handle, cb, word(in, 2))
                                 : manager()->removeCallbacks(handle, cb);
        }
        case 0xFA367: return registerDevice(in, out);
        case 0xFA368: {  // PlugDevice
            if (!checkManager(handle, true)) return 7;
            if (int r = checkDevice(word(in, 1), device, true)) return r;
            // The privacy line comes after the checks, so a request refused by them leaves none.
            privacyLine(handle, device, "plug");
            return manager()->plugDevice(device);
        }
        case 0xFA369: {  // UnplugDevice
            if (!checkManager(handle, false)) return 7;
            if (int r = checkDevice(word(in, 1), device)) return r;
            return manager()->unplugDevice(device);
        }
        case 0xFA36A: {  // GetPlugState
            out = {0u};
            if (!checkManager(handle, false)) return 7;
            if (int r = checkDevice(word(in, 1), device)) return r;
            int32_t state = 0;
            int r = manager()->getPlugState(device, state);
            // The state is answered along with the result code; it is 0 if the manager did not set
            // it.
            out = {static_cast<uint32_t>(state)};
            return r;
        }
        case 0xFA36B: return getDevices(in, out);
        case 0xFA36C: {  // GetDeviceValue: the battery level
            out = {0u};
            if (!checkManager(handle, false)) return 7;
            if (int r = checkDevice(word(in, 1), device)) return r;
            uint8_t level = 0;
            int r = manager()->getBatteryLevel(device, level);
            // The level is a single byte, widened because the answer field is a 32-bit word.
            out = {uint32_t{level}};
            return r;
        }
        case 0xFA36D: {  // IsAccessory
            out = {0u};
            if (!checkManager(handle, false)) return 7;
            if (int r = checkDevice(word(in, 1), device)) return r;
            out = {manager()->isAccessory(device) ? kTrue : 0u};
            return 0;
        }
        case 0xFA36E: {  // GetLinkKey: a fresh random key, stored nowhere
            platform::log::logDefault(accessoryLog(), "BTAccessoryManagerGetLinkKey");
            out = {std::vector<uint32_t>(4, 0)};
            if (!checkManager(handle, false)) return 7;
            uint8_t key[16];
            // RAND_bytes reports success only with 1; on anything else the buffer must not be used
            // as a key, and the client gets zeros with result 1.
            if (RAND_bytes(key, sizeof key) != 1) return 1;
            std::vector<uint32_t> w(4, 0);
            // Packs the bytes the way setDeviceLinkKey unpacks them, so a client can hand the
            // words straight back to it.
            for (size_t i = 0; i < 16; ++i) w[i / 4] |= uint32_t{key[i]} << (8 * (i % 4));
            OPENSSL_cleanse(key, sizeof key);
            out = {w};
            return 0;
        }
        case 0xFA36F: return setDeviceLinkKey(in, out);
        case 0xFA370: {  // SetMicMode
            if (int r = checkSetting(in, device)) return r;
            // Asking for the mode already in force succeeds at once, with no privacy line and no
            // call to the manager. The other setters below follow the same pattern.
            if (device->getMicMode() == word(in, 2)) return 0;
            privacyLine(handle, device, "set Mic mode for");
            return manager()->setMicMode(device, word(in, 2));
        }
        case 0xFA371: {  // SetInEarDetectionEnable
            if (int r = checkSetting(in, device)) return r;
            // Any nonzero word means on, so the all-ones value that the getter returns is accepted
            // too.
            const bool enable = word(in, 2) != 0;
            if (device->getInEarDetection() == enable) return 0;
            privacyLine(handle, device, "set in ear detection mode for");
            return manager()->setInEarDetection(device, enable);
        }
        case 0xFA372:
        case 0xFA373: {  // GetMicMode, GetInEarDetectionEnable
            out = {0u};
            if (int r = checkSetting(in, device)) return r;
            // The mic mode goes out as its number, in-ear detection as a Boolean word.
            out = {id == 0xFA372 ? device->getMicMode() : (device->getInEarDetection() ? kTrue : 0u)};
            return 0;
        }
        case 0xFA374: {  // unsettled: a zero-filled buffer of the asked length, at most 512 bytes
            // The cap keeps a client from choosing the size of the allocation: a request for 4000
            // bytes gets 512. The result is 2 in all cases.
            out = {std::vector<uint8_t>(std::min(word(in, 2), kReservedBufferCap), 0)};
            return 2;
        }
        case 0xFA375: {  // SendCustomData
            const uint32_t type = word(in, 1);
            if (int r = checkSend(handle, word(in, 2), device)) return r;
            const auto* data = 3 < in.size() ? std::get_if<std::vector<uint8_t>>(&in[3]) : nullptr;
            const uint32_t length = word(in, 4);
            // The length may not exceed the bytes received, because the profile is given a bare
            // pointer and this length. Both numbers must fit 16 bits, or the casts below would cut
            // them: 0x10000 would become 0.
            if (!data || length > data->size() || length > 0xFFFF || type > 0xFFFF) return 3;
            privacyLine(handle, device, "send custom data to");
            return accessoryProfileOps().sendCustomMessage(device, static_cast<uint16_t>(type),
                                                           static_cast<uint16_t>(length), data->data());
        }
        case 0xFA376: {  // AddTestDataCallback
            // Field 1 is the message type here, so the table sits in field 2; in the removal below
            // it is field 1.
            const auto table = words(in, 2);
            out = {table};
            if (!checkManager(handle, false)) return 7;
            return accessoryProfileOps().addTestDataCallback(handle, static_cast<uint16_t>(word(in, 1)),
                                                             table.empty() ? 0 : table[0], word(in, 3));
        }
        case 0xFA377: {  // RemoveTestDataCallback
            const auto table = words(in, 1);
            out = {table};
            if (!checkManager(handle, false)) return 7;
            return accessoryProfileOps().removeTestDataCallback(handle, table.empty() ? 0 : table[0]);
        }
        case 0xFA378:
        // Both ids answer 2 without reading their fields or setting an output.
        case 0xFA379: return 2;
        case 0xFA37A: {  // SendControlCommand
            // The device is field 1 here, whereas SendCustomData has it in field 2 after the type.
            if (int r = checkSend(handle, word(in, 1), device)) return r;
            privacyLine(handle, device, "send control command to");
            return accessoryProfileOps().sendControlCommand(device, word(in, 2), word(in, 3));
        }
        case 0xFA37B: {  // IsHXLPCapable
            if (!checkManager(handle, false)) return 7;
            if (int r = checkDevice(word(in, 1), device)) return r;
            // The answer is the result code itself, 0 or 108, and there is no output word.
            return supportsHxlp(device) ? 0 : 108;
        }
        case 0xFA37C: {  // GetDoubleTapAction
            out = {0u};
            if (int r = checkSetting(in, device)) return r;
            // Both actions travel in one word, the left one in the high byte and the right one in
            // the low byte.
            out = {device->getDoubleTapAction() & 0xFFFF};
            return 0;
        }
        case 0xFA37D: {  // GetDoubleTapActionEx
            out = {std::vector<uint32_t>{0, 0}};
            if (int r = checkSetting(in, device)) return r;
            const uint32_t v = device->getDoubleTapAction();
            // A stored value of 0x0203 gives left 2 and right 3.
            const uint32_t left = (v >> 8) & 0xFF, right = v & 0xFF;
            platform::log::logDefault(accessoryLog(), "Double tap values read from device, left = %d, rght = %d",
                                      static_cast<int>(left), static_cast<int>(right));
            out = {std::vector<uint32_t>{left, right}};
            return 0;
        }
        case 0xFA37E: {  // SetDoubleTapAction
            if (int r = checkSetting(in, device)) return r;
            const uint32_t action = word(in, 2) & 0xFFFF;
            // Both sides are cut to 16 bits before comparing, so higher bits in the stored value
            // do not make an unchanged action look new.
            if ((device->getDoubleTapAction() & 0xFFFF) == action) return 0;
            privacyLine(handle, device, "set double tap action for");
            return manager()->setDoubleTapAction(device, action);
        }
        case 0xFA37F: {  // SetDoubleTapActionEx
            if (int r = checkSetting(in, device)) return r;
            const uint8_t left = static_cast<uint8_t>(word(in, 2)), right = static_cast<uint8_t>(word(in, 3));
            const uint32_t v = device->getDoubleTapAction();
            // The call is skipped only if both sides match; a change to one side sends both.
            if (((v >> 8) & 0xFF) == left && (v & 0xFF) == right) return 0;
            privacyLine(handle, device, "set advanced double tap action for");
            return manager()->setDoubleTapActionEx(device, left, right);
        }
        case 0xFA380: {  // IsFeatureSupported
            out = {0u};
            if (int r = checkSetting(in, device)) return r;
            out = {device->supportsZelkoFeature(14) ? kTrue : 0u};
            return 0;
        }
        case 0xFA381: {  // GetFeatureBitMask
            out = {0u};
            if (!checkManager(handle, true)) return 7;
            if (int r = checkDevice(word(in, 1), device)) return r;
            uint32_t mask = 0;
            // Each supported feature adds its own bits, and none overlap: 12 gives 1, 1 gives 0x1A
            // and 14 gives 4, so a device with all three answers 0x1F.
            if (device->supportsZelkoFeature(12)) mask |= 1;
            if (device->supportsZelkoFeature(1)) mask |= 0x1A;
            if (device->supportsZelkoFeature(14)) mask |= 4;
            platform::log::logDefault(accessoryLog(), "Setting Feature BitMask : settingFeatureBitMask %8x", mask);
            out = {mask};
            return 0;
        }
        case 0xFA382: {  // GetFirmwareVersions: by address, no handle
            // The address comes as two separate words in fields 0 and 1, joined here into the
            // array that addressOf expects.
            const BD_ADDR address = addressOf({word(in, 0), word(in, 1)});
            const auto lengthWords = words(in, 2);
            uint32_t lengths[7] = {};
            // Lengths the client left out stay 0, which later empties the matching text.
            for (size_t i = 0; i < 7 && i < lengthWords.size(); ++i) lengths[i] = std::min(lengthWords[i], kReservedBufferCap);
            std::string texts[7];
            int r = accessoryProfileOps().getFirmwareVersion(address, lengths, texts);
            out.clear();
            // All seven texts are answered even when the query fails, so the reply keeps its
            // shape. With a length of 4, "1.2.3" is cut to "1.2", leaving one byte for the
            // terminator.
            for (size_t i = 0; i < 7; ++i) {
                // Each text fits its buffer with the NUL a client's buffer needs.
                if (lengths[i] == 0) texts[i].clear();
                else if (texts[i].size() >= lengths[i]) texts[i].resize(lengths[i] - 1);
                out.push_back(texts[i]);
            }
            return r;
        }
        case 0xFA383: {  // GetDeviceColor
            out = {0u};
            if (!checkManager(handle, true)) return 7;
            if (int r = checkDevice(word(in, 1), device)) return r;
            out = {device->getColorInfo()};
            return 0;
        }
        default: return 1;
    }
}

}  // namespace

void installAccessoryRoutines() {
    // The range is inclusive and covers 32 ids. The id is captured by value because the loop
    // variable changes and is gone by the time a routine runs.
    for (uint32_t id = 0xFA364; id <= 0xFA383; ++id)
        rpc::setRoutineBody(id, [id](const FieldValues& in, FieldValues& out, const CallContext&) {
            return body(id, in, out);
        });
}
