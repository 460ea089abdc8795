/*
 * Supplies the bodies behind the daemon's device and service RPC routines, turning typed request
 * fields into manager calls and their results into a status and reply fields.
 * installDeviceRoutines registers the bodies by name in four groups. Many go through
 * setDeviceBody, which presets the reply and resolves the handle in the first field before the
 * body runs; routines with other rules for the handle resolve it themselves. The hooks sit in one
 * lock-guarded set, and bodies copy them out at each call, so they can be replaced while routines
 * are in use.
 */
#include "Server/managers/DeviceRoutines.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "Server/core/RpcInterface.h"
#include "Server/core/SessionManager.h"
#include "Server/core/apps/LeServices.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/LocalDevice.h"
#include "Server/managers/ServiceManager.h"
#include "Server/platform/LogCategories.h"

namespace {

using platform::machrpc::CallContext;
using platform::machrpc::FieldValues;

// True is all bits set, not 1, so a caller must test a boolean reply for nonzero instead of
// comparing it with 1.
constexpr uint32_t kApiTrue = 0xFFFFFFFF;
// Answered for an LE target, which has no Device to ask. The named types of deviceTypeName end at
// 46, so 48 cannot be mistaken for one of them.
constexpr uint32_t kLeDeviceType = 48;
constexpr uint32_t kLeServiceBit = 0x8000;
constexpr uint32_t kNoDeviceHandles[] = {SessionManager::kNoDeviceHandle, SessionManager::kReservedHandle2};
// A service's path text, at most, as the reply's string carries it.
constexpr uint32_t kMaxPathSize = 512;

// Guards the hooks, including their first construction. It is not recursive, so no hook may run
// with it held: one that called deviceRoutinePeers or a setter would deadlock.
std::mutex g_peersLock;
// g_peersLock must be held, also while the returned reference is in use. The object is never
// deleted, so a call arriving during process exit does not meet a destroyed static.
DeviceRoutinePeers& peersLocked() {
    static DeviceRoutinePeers* peers = new DeviceRoutinePeers();
    return *peers;
}
// Returns a copy made under the lock, so a caller can run a hook unlocked and keeps a valid one
// even when a setter replaces it meanwhile.
DeviceRoutinePeers peers() {
    std::lock_guard<std::mutex> lock(g_peersLock);
    return peersLocked();
}

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

// An absent field or one of another type reads as 0, which a routine cannot tell from a 0 that was
// sent. As a buffer size, 0 makes textReply answer 5.
uint32_t word(const FieldValues& in, size_t i) {
    return i < in.size() && std::holds_alternative<uint32_t>(in[i]) ? std::get<uint32_t>(in[i]) : 0;
}

// The pointer reaches into the request's own fields and is valid only as long as they are. Null
// means absent or of another type, as distinct from an empty vector.
const std::vector<uint32_t>* wordsAt(const FieldValues& in, size_t i) {
    return i < in.size() && std::holds_alternative<std::vector<uint32_t>>(in[i])
               ? &std::get<std::vector<uint32_t>>(in[i])
               : nullptr;
}

const std::vector<uint8_t>* bytesAt(const FieldValues& in, size_t i) {
    return i < in.size() && std::holds_alternative<std::vector<uint8_t>>(in[i])
               ? &std::get<std::vector<uint8_t>>(in[i])
               : nullptr;
}

std::string textAt(const FieldValues& in, size_t i) {
    return i < in.size() && std::holds_alternative<std::string>(in[i]) ? std::get<std::string>(in[i])
                                                                       : std::string();
}

uint32_t apiBool(bool v) {
    return v ? kApiTrue : 0;
}

// Six address bytes travel in place as two words, in order from the first word's low byte.
BD_ADDR addressFromWords(const std::vector<uint32_t>* w) {
    // The size test is part of the loop condition, so a null or short field leaves the address all
    // zero. Words 0x04030201 and 0x00000605 give the bytes 01 02 03 04 05 06; the upper half of
    // the second word is ignored.
    BD_ADDR a{};
    for (int i = 0; w && w->size() >= 2 && i < 6; ++i)
        a.addr[i] = static_cast<uint8_t>((*w)[static_cast<size_t>(i / 4)] >> (8 * (i % 4)));
    return a;
}

// Inverse of addressFromWords. Widening each byte to uint32_t before the shift keeps a byte of
// 0x80 or more, moved up by 24, out of an int's sign bit.
std::vector<uint32_t> addressWords(const BD_ADDR& a) {
    std::vector<uint32_t> w(2, 0);
    for (int i = 0; i < 6; ++i) w[static_cast<size_t>(i / 4)] |= uint32_t{a.addr[i]} << (8 * (i % 4));
    return w;
}

// b must point at six readable bytes. Six pairs of digits and five colons make 17 characters, so
// 18 holds the text with its NUL and nothing is cut.
std::string addressText(const uint8_t* b) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

// A text result: copied only when the caller's buffer holds it with its NUL.
int32_t textReply(const std::string& text, uint32_t size, FieldValues& out) {
    // Adding 1 to the length, not taking 1 from size, keeps a size of 0 from wrapping round. A
    // 17-character address needs a size of at least 18; on 5 the reply stays as the caller preset
    // it.
    if (size < text.size() + 1) return 5;
    out = {text};
    return 0;
}

// What a device handle names: a classic device the device manager knows, or else (for the
// routines with the LE fallback) the LE device the LE device manager knows for it.
struct Target {
    // Bodies registered without the LE fallback may use this unchecked, because target then yields
    // classic devices only.
    Device* device = nullptr;
    // Set exactly when device is null, so a body that has ruled out device can dereference it.
    std::optional<LeDeviceId> le;
};

// Handle 0 is turned away before the LE device manager is asked, and an identifier of all zero
// bytes counts as none even when the look-up succeeded.
std::optional<LeDeviceId> leIdentifier(uint32_t handle) {
    LeDeviceId id{};
    if (handle == 0 || !leServices().devices->identifierForHandle(handle, id)) return std::nullopt;
    if (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
    return id;
}

// The classic device wins: a handle that both managers know never reaches the LE look-up here.
std::optional<Target> target(uint32_t handle, bool leFallback) {
    if (Device* d = DeviceManager::instance()->deviceFromHandle(handle)) return Target{d, std::nullopt};
    if (!leFallback) return std::nullopt;
    if (auto id = leIdentifier(handle)) return Target{nullptr, id};
    return std::nullopt;
}

// Walks the id range name by name; the cost falls on installation, not on calls. 0 means that no
// routine has the name.
uint32_t routineId(const char* name) {
    for (uint32_t id = rpc::kBase; id < rpc::kBase + rpc::kRoutineCount; ++id)
        if (rpc::routineName(id) == name) return id;
    return 0;
}

// A name that routineId does not find installs nothing and reports nothing, so check the spelling
// against the routine table when adding one.
void setBody(const char* name, platform::machrpc::RoutineBody body) {
    if (uint32_t id = routineId(name)) rpc::setRoutineBody(id, std::move(body));
}

// A routine over a device handle: the device check (with the LE fallback when asked for) runs
// first and answers 7, with `emptyReply` as the reply until the body fills it.
using DeviceBody = int32_t (*)(const Target&, const FieldValues&, FieldValues&, const CallContext&);
// body is a plain function pointer, so the lambdas passed here cannot capture; what varies must
// come from the request or from shared state. emptyReply is captured by value and so outlives the
// installing call.
void setDeviceBody(const char* name, DeviceBody body, FieldValues emptyReply, bool leFallback = false) {
    setBody(name,
            [body, emptyReply, leFallback](const FieldValues& in, FieldValues& out, const CallContext& call) {
                out = emptyReply;
                auto t = target(word(in, 0), leFallback);
                if (!t) return int32_t{7};
                return body(*t, in, out, call);
            });
}

// The state-changing requests are logged to the daemon's log and the regional user-action
// log; the device's description holds its name, which stays private.
void logRequest(uint32_t handle, Device* device, const char* format) {
    // device must not be null, and format must take exactly two strings, the session name and then
    // the description, as both logs use it. Without a session the name is empty and the
    // user-action log gets no entry.
    Session* session = SessionManager::instance()->sessionForHandle(handle);
    std::string name = session ? session->getName() : std::string();
    std::string description = device->description();
    platform::log::logDefault(coreLog(), format, name.c_str(), description.c_str());
    if (session)
        platform::log::logInfo(logHandle(LogCategory::Privacy), format, name.c_str(), description.c_str());
}

// ---- Addresses and names ---------------------------------------------------------------

// The session's handle for the device at an address (made only once the handle is had).
int32_t handleReply(const BD_ADDR& address, uint32_t session, FieldValues& out) {
    // Starts at 0 so that the reply holds a defined word even if the call fails without setting
    // it. The manager's status passes through unchanged.
    uint32_t handle = 0;
    const int result = DeviceManager::instance()->handleForAddress(session, address, handle);
    out = {handle};
    return result;
}

void installAddressRoutines() {
    setBody("BTDeviceAddressToString", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = {std::string()};
        BD_ADDR a = addressFromWords(wordsAt(in, 0));
        return textReply(addressText(a.addr), word(in, 1), out);
    });
    setBody("BTDeviceAddressFromString", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = {std::vector<uint32_t>(2, 0)};
        BD_ADDR a{};
        std::string text = textAt(in, 0);
        if (!bdAddrFromString(a, text.c_str())) return int32_t{8};
        out = {addressWords(a)};
        return int32_t{0};
    });
    setBody("BTDeviceFromAddress", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        // Field 0 is the session and field 1 the address, the reverse of handleReply's parameters.
        return handleReply(addressFromWords(wordsAt(in, 1)), word(in, 0), out);
    });
    // Only a public LE address names a classic device.
    setBody("BTDeviceFromIdentifier", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = {uint32_t{0}};
        const std::vector<uint32_t>* w = wordsAt(in, 1);
        // Unpacked like an address, low byte first; with fewer than four words the identifier
        // stays zero.
        LeDeviceId id{};
        for (size_t i = 0; w && w->size() >= 4 && i < id.size(); ++i)
            id[i] = static_cast<uint8_t>((*w)[i / 4] >> (8 * (i % 4)));
        LeDeviceAddress le;
        // Three cases answer 8: no address for the identifier, an address that is not public, and
        // one of all zeros. le is read only after getAddress has succeeded, since the tests stop
        // at the first that holds.
        if (!leServices().devices->getAddress(id, le) || le.type != 0 ||
            std::all_of(le.bytes.begin(), le.bytes.end(), [](uint8_t b) { return b == 0; }))
            return int32_t{8};
        BD_ADDR a{};
        std::copy(le.bytes.begin(), le.bytes.end(), a.addr);
        return handleReply(a, word(in, 0), out);
    });
    const FieldValues noText = {std::string()};
    setDeviceBody(
        "BTDeviceGetAddressString",
        [](const Target& t, const FieldValues& in, FieldValues& out, const CallContext&) {
            if (t.device) return textReply(t.device->addressString(), word(in, 1), out);
            LeDeviceAddress le;
            // The handle gave an identifier, but its address can still be missing, which answers 7
            // like an unknown handle.
            if (!leServices().devices->getAddress(*t.le, le)) return int32_t{7};
            // The LE text names the kind of address first: "Public " or "Random " is 7 characters
            // and the address 17, so the caller's size must be at least 25.
            std::string text =
                std::string(le.type == 0 ? "Public" : "Random") + " " + addressText(le.bytes.data());
            return textReply(text, word(in, 1), out);
        },
        noText, true);
    setDeviceBody(
        "BTDeviceGetName",
        [](const Target& t, const FieldValues& in, FieldValues& out, const CallContext&) {
            std::string name = t.device ? t.device->getRemoteName() : "Peripheral";
            // The size is tested before emptiness, so an empty name answers 408 only when the size
            // is at least 1, and 5 when it is 0. The fixed LE name has 10 characters and needs a
            // size of 11.
            if (word(in, 1) < name.size() + 1) return int32_t{5};
            if (name.empty()) return int32_t{408};
            out = {name};
            return int32_t{0};
        },
        noText, true);
    setDeviceBody(
        "BTDeviceGetDisplayName",
        [](const Target& t, const FieldValues& in, FieldValues& out, const CallContext&) {
            std::string name = t.device ? t.device->getName() : leServices().devices->getName(*t.le);
            int32_t r = textReply(name, word(in, 1), out);
            // An empty name that fits has already gone into the reply; only the status turns into
            // 408. A size that is too small keeps its 5.
            return r == 0 && name.empty() ? int32_t{408} : r;
        },
        noText, true);
    // An unknown handle is "no device for a name change".
    setBody("BTDeviceSetUserName", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = {};
        Device* d = DeviceManager::instance()->deviceFromHandle(word(in, 0));
        if (!d) return int32_t{408};
        std::string name = textAt(in, 1);
        // Taken before the name is set, so the log line describes the device as it was until now.
        std::string description = d->description();
        platform::log::logDefault(coreLog(), "Set user-defined name for %{private}s to %{private}s",
                                  description.c_str(), name.c_str());
        d->setUserDefinedName(name);
        return int32_t{0};
    });
}

// ---- Device facts -----------------------------------------------------------------------

constexpr uint32_t kPhonebookSupported = 1u << 0;
// This bit and the two below can be written back. The supported bit is only reported, and the
// setter ignores it.
constexpr uint32_t kPhonebookEnabled = 1u << 1;
constexpr uint32_t kPhonebookRecents = 1u << 2;
constexpr uint32_t kPhonebookFavorites = 1u << 3;

void installFactRoutines() {
    const FieldValues zero = {uint32_t{0}};
    setDeviceBody(
        "BTDeviceGetDeviceType",
        [](const Target& t, const FieldValues&, FieldValues& out, const CallContext&) {
            out = {t.device ? t.device->getDeviceType() : kLeDeviceType};
            return int32_t{0};
        },
        zero, true);
    setDeviceBody(
        "BTDeviceGetDeviceClass",
        [](const Target& t, const FieldValues&, FieldValues& out, const CallContext&) {
            uint32_t cod = 0;
            if (!t.device->getClassOfDevice(cod)) return int32_t{408};
            out = {cod};
            return int32_t{0};
        },
        zero);
    setDeviceBody(
        "BTDeviceGetPhonebookSyncSettings",
        [](const Target& t, const FieldValues&, FieldValues& out, const CallContext&) {
            Device* d = t.device;
            // A device with support, syncing enabled and recents, but without favorites, reads 1 +
            // 2 + 4 = 7.
            uint32_t flags = (d->supportsPhonebookSync() ? kPhonebookSupported : 0u) |
                             (d->isPhonebookSyncEnabled() ? kPhonebookEnabled : 0u) |
                             (d->getSyncRecents() ? kPhonebookRecents : 0u) |
                             (d->getSyncFavorites() ? kPhonebookFavorites : 0u);
            out = {flags};
            return int32_t{0};
        },
        zero);
    setDeviceBody("BTDeviceSetPhonebookSyncSettings",
                  [](const Target& t, const FieldValues& in, FieldValues&, const CallContext&) {
                      // The word is the whole new state, not a change: a missing bit switches its
                      // setting off. A 2 enables syncing and clears recents and favorites, so a
                      // caller that wants to change one bit must read the flags first.
                      uint32_t flags = word(in, 1);
                      t.device->setPhonebookSyncEnabled(flags & kPhonebookEnabled);
                      t.device->setSyncRecents(flags & kPhonebookRecents);
                      t.device->setSyncFavorites(flags & kPhonebookFavorites);
                      t.device->saveSettings();
                      return int32_t{0};
                  },
                  {});
    // As many identifiers as whole fit in the byte size.
    setDeviceBody("BTDeviceGetSyncGroupIds",
                  [](const Target& t, const FieldValues& in, FieldValues& out, const CallContext&) {
                      std::vector<int32_t> ids = t.device->getSyncGroupIds();
                      // The division drops a partial identifier: three identifiers with a size of
                      // 10 give min(3, 2) = 2 of them, 8 bytes.
                      size_t n = std::min<size_t>(ids.size(), word(in, 1) / 4);
                      std::vector<uint8_t> bytes;
                      // Low byte first whatever the host's order. The cast to unsigned makes
                      // shifting a negative identifier plain bit work, so -2 becomes FE FF FF FF.
                      for (size_t i = 0; i < n; ++i)
                          for (int b = 0; b < 4; ++b)
                              bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(ids[i]) >> (8 * b)));
                      out = {bytes};
                      return int32_t{0};
                  },
                  {std::vector<uint8_t>()});
    setDeviceBody("BTDeviceAddSyncGroupId",
                  [](const Target& t, const FieldValues& in, FieldValues&, const CallContext&) {
                      std::vector<int32_t> ids = t.device->getSyncGroupIds();
                      // Field 2 chooses: nonzero appends the identifier in field 1, while 0
                      // appends -2 and ignores field 1.
                      ids.push_back(word(in, 2) != 0 ? static_cast<int32_t>(word(in, 1)) : -2);
                      t.device->setSyncGroupIds(ids);
                      t.device->saveSettings();
                      return int32_t{0};
                  },
                  {});
    setDeviceBody(
        "BTDeviceIsPaired",
        [](const Target& t, const FieldValues&, FieldValues& out, const CallContext&) {
            out = {apiBool(t.device ? t.device->isPaired() : leServices().security->isDevicePaired(*t.le))};
            return int32_t{0};
        },
        zero, true);
    // Both answer 0 with a zero word for a known device without reading any state; an unknown
    // handle still gets 7.
    for (const char* reserved : {"BTDeviceGetReservedFlag", "BTDeviceGetReservedFlag2"})
        setDeviceBody(
            reserved,
            [](const Target&, const FieldValues&, FieldValues&, const CallContext&) { return int32_t{0}; },
            zero);
    setDeviceBody(
        "BTDeviceIsQuaspDevice",
        [](const Target& t, const FieldValues&, FieldValues& out, const CallContext&) {
            // While no hook is set the answer is false with status 0, not an error.
            auto query = peers().isQuaspDevice;
            out = {apiBool(query && query(t.device))};
            return int32_t{0};
        },
        zero);
    setDeviceBody(
        "BTDeviceIsConnected",
        [](const Target& t, const FieldValues&, FieldValues& out, const CallContext&) {
            // There is no LE fallback here: a handle that names only an LE device answers 7,
            // unlike in BTDeviceIsPaired.
            out = {apiBool(ConnectionManager::instance()->isDeviceConnected(t.device))};
            return int32_t{0};
        },
        zero);
    setDeviceBody(
        "BTDeviceSupportsFeature12",
        [](const Target& t, const FieldValues&, FieldValues& out, const CallContext&) {
            out = {apiBool(t.device->supportsZelkoFeature(12))};
            return int32_t{0};
        },
        zero);
    setDeviceBody("BTDeviceGetDeviceId",
                  [](const Target& t, const FieldValues&, FieldValues& out, const CallContext&) {
                      uint32_t source = 0, vendor = 0, product = 0, version = 0;
                      // The four zero words stay in the reply, so only the status tells a missing
                      // device id from one made of zeros.
                      if (!t.device->getDeviceId(source, vendor, product, version)) return int32_t{1};
                      out = {std::vector<uint32_t>{source, vendor, product, version}};
                      return int32_t{0};
                  },
                  {std::vector<uint32_t>(4, 0)});
    // The device's one clearable state flag is its association with a WRulo gateway; the
    // device record keeps it, so clearing a set flag stores the record.
    setDeviceBody("BTDeviceClearStateFlag",
                  [](const Target& t, const FieldValues&, FieldValues&, const CallContext&) {
                      if (t.device->getWRuloAssociation()) {
                          t.device->setWRuloAssociation(false);
                          DeviceSettings::instance()->setWRuloAssoc(t.device, 0);
                      }
                      return int32_t{0};
                  },
                  {});
}

// ---- Service records ------------------------------------------------------------------

void installServiceRecordRoutines() {
    setDeviceBody("BTDeviceQueryServiceRecord",
                  [](const Target& t, const FieldValues& in, FieldValues& out, const CallContext&) {
                      const std::vector<uint8_t>* key = bytesAt(in, 1);
                      // A missing key counts as not found, with status 0, whereas
                      // BTDeviceReadServiceRecord answers 1 for it.
                      out = {apiBool(key && t.device->hasSdpKey(key->data(), key->size()))};
                      return int32_t{0};
                  },
                  {uint32_t{0}});
    // The values of the cached records for the key, each as a 16-bit length and its bytes; only
    // whole values, as many as fit in the output size.
    setDeviceBody(
        "BTDeviceReadServiceRecord",
        [](const Target& t, const FieldValues& in, FieldValues& out, const CallContext&) {
            const std::vector<uint8_t>* key = bytesAt(in, 1);
            if (!key) return int32_t{1};
            size_t total = 0;
            // The first pass has no buffer and only measures: total becomes the size of all the
            // values with their length prefixes.
            t.device->lookupSdpKeyValue(key->data(), key->size(), nullptr, &total, 0);
            if (total == 0) return int32_t{1};
            std::vector<uint8_t> all(total, 0);
            size_t cursor = 0;
            // The second pass must end exactly at the measured size. If the cached records change
            // between the two calls the sizes can differ, and the bytes are then not handed out.
            if (!t.device->lookupSdpKeyValue(key->data(), key->size(), all.data(), &cursor, all.size()) ||
                cursor != total)
                return int32_t{1};
            size_t kept = 0;
            // kept is the end of the last whole value that fits. Values of 3 and 10 bytes take 5
            // and 12 with their prefixes; with an output size of 16 the first ends at 5 and is
            // kept, while the second would end at 17 and stops the loop. The loop condition
            // ensures that both length bytes exist before they are read.
            for (size_t at = 0; at + 2 <= total;) {
                size_t next = at + 2 + (all[at] | (size_t{all[at + 1]} << 8));
                if (next > word(in, 2) || next > total) break;
                kept = at = next;
            }
            // Not even the first value fits, which answers 1 just as a key without records does.
            if (kept == 0) return int32_t{1};
            all.resize(kept);
            out = {all};
            return int32_t{0};
        },
        {std::vector<uint8_t>()});
}

// ---- Services and connections -------------------------------------------------------------

// A handle of no device passes for the service routines that allow it (the device is then
// null); any other must be a device the device manager knows.
bool deviceOrNone(uint32_t handle, Device*& device) {
    // device is null both for a permitted handle of no device and for a refused one, so callers
    // must test the result, not the pointer.
    device = DeviceManager::instance()->deviceFromHandle(handle);
    return device || std::find(std::begin(kNoDeviceHandles), std::end(kNoDeviceHandles), handle) !=
                         std::end(kNoDeviceHandles);
}

int32_t devicePath(const FieldValues& in, std::string& path) {
    Device* d = nullptr;
    if (!deviceOrNone(word(in, 0), d)) return 7;
    // The caller's size is capped at this buffer's: a request for 4096 bytes passes on 512. path
    // changes only on success.
    char buffer[kMaxPathSize] = {};
    int32_t r = ServiceManager::instance()->getDeviceInfoString(d, word(in, 1), buffer,
                                                                std::min(word(in, 2), kMaxPathSize));
    if (r == 0) path = buffer;
    return r;
}

void installServiceRoutines() {
    // The registration belongs to the session of the first word (a session or any handle of it).
    setBody("BTServiceAddCallbacks", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        const std::vector<uint32_t>* table = wordsAt(in, 1);
        // The reply echoes the caller's table, or one zero word without it, and is set before the
        // checks so that a refused call returns it too.
        out = {table ? *table : std::vector<uint32_t>(1, 0)};
        uint32_t session = SessionManager::instance()->sessionHandleForExternalHandle(word(in, 0));
        if (session == 0 || !table || table->empty()) return int32_t{7};
        // The table's first word identifies the registration: BTServiceRemoveCallbacks passes the
        // same word to take it back. The test for an empty table above is what makes reading it
        // valid.
        return int32_t{
            ServiceManager::instance()->addSessionCallback(session, (*table)[0], word(in, 3), word(in, 2))};
    });
    setBody("BTServiceRemoveCallbacks", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        const std::vector<uint32_t>* table = wordsAt(in, 1);
        out = {table ? *table : std::vector<uint32_t>(1, 0)};
        uint32_t session = SessionManager::instance()->sessionHandleForExternalHandle(word(in, 0));
        if (session == 0 || !table || table->empty()) return int32_t{7};
        return int32_t{ServiceManager::instance()->removeSessionCallback(session, (*table)[0])};
    });
    setDeviceBody("BTDeviceConnect",
                  [](const Target& t, const FieldValues& in, FieldValues&, const CallContext&) {
                      // Logged before the attempt, so the request is on record whatever
                      // connectServices answers.
                      logRequest(word(in, 0), t.device,
                                 "Session \"%{public}s\" is asking to connect device \"%{private}s\"");
                      LocalDevice::instance()->setSessionWantsBlacklisting(0, false);
                      return int32_t{ServiceManager::instance()->connectServices(t.device, word(in, 1))};
                  },
                  {});
    setDeviceBody("BTDeviceDisconnect",
                  [](const Target& t, const FieldValues& in, FieldValues&, const CallContext&) {
                      logRequest(word(in, 0), t.device,
                                 "Session \"%{public}s\" is asking to disconnect device \"%{private}s\"");
                      return int32_t{ServiceManager::instance()->disconnectServices(t.device, word(in, 1))};
                  },
                  {});
    setDeviceBody(
        "BTDeviceDisconnectPhysicalLink",
        [](const Target& t, const FieldValues& in, FieldValues&, const CallContext&) {
            logRequest(
                word(in, 0), t.device,
                "Session \"%{public}s\" is asking to disconnect physical link for device \"%{private}s\"");
            ServiceManager::instance()->disconnectPhysicalLink(t.device);
            return int32_t{0};
        },
        {});
    // A handle may name a classic device, an LE device, or both; the LE part is one bit.
    for (bool connected : {true, false})
        setBody(connected ? "BTDeviceGetConnectedServices" : "BTDeviceGetSupportedServices",
                [connected](const FieldValues& in, FieldValues& out, const CallContext&) {
                    out = {uint32_t{0}};
                    Device* d = DeviceManager::instance()->deviceFromHandle(word(in, 0));
                    // Looked up even when a classic device was found, unlike in target, because
                    // both parts contribute to the mask.
                    auto le = leIdentifier(word(in, 0));
                    if (!d && !le) return int32_t{7};
                    ServiceManager* services = ServiceManager::instance();
                    uint32_t mask = !d          ? 0
                                    : connected ? services->getConnectedServices(d)
                                                : services->getSupportedServices(d);
                    // For supported services an LE identity is enough; for connected ones the LE
                    // link must be up. A classic mask of 0x21 then becomes 0x8021.
                    if (le && (!connected || leServices().connections->isConnected(*le)))
                        mask |= kLeServiceBit;
                    out = {mask};
                    return int32_t{0};
                });
    setBody("BTDeviceSetCustomProperty", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = {};
        Device* d = nullptr;
        // For a handle of no device, d stays null and goes on to the ServiceManager as such.
        if (!deviceOrNone(word(in, 0), d)) return int32_t{7};
        return int32_t{ServiceManager::instance()->setDeviceCustomProperty(
            d, word(in, 1), static_cast<int>(word(in, 2)), static_cast<int>(word(in, 3)))};
    });
    setBody("BTDeviceGetCustomProperty", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = {std::string()};
        Device* d = nullptr;
        if (!deviceOrNone(word(in, 0), d)) return int32_t{7};
        int value = 0;
        int32_t r = ServiceManager::instance()->getDeviceCustomProperty(
            d, word(in, 1), static_cast<int>(word(in, 2)), &value);
        // The number travels as decimal text, 42 as "42". On failure the preset empty string
        // stays.
        if (r == 0) out = {std::to_string(value)};
        return r;
    });
    setBody("BTServiceGetDevicePath", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = {std::string()};
        std::string path;
        int32_t r = devicePath(in, path);
        if (r == 0) out = {path};
        return r;
    });
    // The token opens exactly the path the service returned, and only to a caller entitled to
    // the devices; any other caller gets the path alone.
    setBody("BTServiceGetDevicePathWithSandboxExtension",
            [](const FieldValues& in, FieldValues& out, const CallContext& call) {
                out = {std::string(), std::string()};
                std::string path;
                int32_t r = devicePath(in, path);
                if (r != 0) return r;
                std::string token;
                auto issue = peers().issueSandboxExtension;
                // Without a hook, an audit token or the entitlement, the token stays empty and the
                // status is still 0, so a caller must check the token itself.
                if (issue && call.auditToken && call.auditToken->isEntitled(rpc::kEntitlementDevices))
                    token = issue(path);
                // A longer token is dropped whole, since a shortened one would no longer be the
                // token that was issued. The path still goes back.
                if (token.size() > 511) token.clear();
                out = {path, token};
                return int32_t{0};
            });
    setDeviceBody("BTDeviceHidRequest",
                  [](const Target& t, const FieldValues& in, FieldValues&, const CallContext&) {
                      auto request = peers().hidRequest;
                      // Status 1 when no handler is set, otherwise the handler's own result. The
                      // reply word stays 0 either way, as the body does not write it.
                      return int32_t{request ? request(t.device, word(in, 1), word(in, 2)) : 1};
                  },
                  {uint32_t{0}});
}

}  // namespace

// A snapshot: changes to it take effect only through setDeviceRoutinePeers. Reading, changing and
// setting back can lose a hook set in between, which the single-hook setters avoid.
DeviceRoutinePeers deviceRoutinePeers() {
    return peers();
}

// Replaces the whole set, so a hook left empty in p removes one that a single-hook setter
// installed earlier. Calls that already took their copy go on with the old hook.
void setDeviceRoutinePeers(DeviceRoutinePeers p) {
    std::lock_guard<std::mutex> lock(g_peersLock);
    peersLocked() = std::move(p);
}

// Replaces this hook alone and leaves the others. An empty function makes BTDeviceHidRequest
// answer 1 again.
void setDeviceRoutineHidRequest(std::function<int(Device*, uint32_t, uint32_t)> request) {
    std::lock_guard<std::mutex> lock(g_peersLock);
    peersLocked().hidRequest = std::move(request);
}

// The query runs without g_peersLock, so it must guard whatever state it shares. An empty function
// brings back the answer false.
void setDeviceRoutineQuaspQuery(std::function<bool(Device*)> query) {
    std::lock_guard<std::mutex> lock(g_peersLock);
    peersLocked().isQuaspDevice = std::move(query);
}

// The groups install different names, so their order does not matter. Hooks may be set before or
// after this, since bodies fetch them at each call.
void installDeviceRoutines() {
    installAddressRoutines();
    installFactRoutines();
    installServiceRecordRoutines();
    installServiceRoutines();
}
