// The controller-facing half of the debug settings: firmware and driver trace options,
// antenna-diversity overrides, firmware log streaming, driver log and core dumps over the
// controller driver's debug service, and the firmware log capture switch.

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <thread>

#include "Server/platform/Chipset.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "Server/platform/StackLock.h"
#include "Server/platform/vsc/vsc.h"
#include "platform/prefs/Preferences.h"
#include "platform/queue/Queue.h"
#include "platform/runloop/RunLoop.h"
#include "stack/hci/transport/KDBTDebug.h"
#include "stack/hci/transport/transport.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/stackwrapper.h"


namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

platform::prefs::Domain domain() {
    return DebugSettings::preferencesDomain();
}

// Guards the two process-wide hooks below, which the static setters may replace while another
// thread is about to call them.
std::mutex g_hooksMutex;
DebugCapabilities g_capabilities;
DebugSettings::TapToFixlogHandler g_tapToFixlog;

// Copies the chosen function under the lock and calls it after the lock is released, so a hook may
// take its time, or even call setCapabilities, without a deadlock.
bool capability(const std::function<bool()> DebugCapabilities::*which) {
    std::function<bool()> f;
    {
        std::lock_guard<std::mutex> l(g_hooksMutex);
        f = g_capabilities.*which;
    }
    return f && f();
}

constexpr uint64_t kPcieCoreDumpSize = 557056;
// The waits the settings make on the controller or its driver; none may hang the caller.
constexpr uint32_t kTriggerCaptureWaitSeconds = 5;
constexpr auto kCoreDumpWait = std::chrono::seconds(3);
constexpr auto kCleanupWait = std::chrono::seconds(5);
// A vendor command's parameter block holds at most this many bytes.
constexpr size_t kMaxGeneralDebugValue = 255;

std::string hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // The high half comes first, so the byte 10 is written as "0a".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Reads an integer option: a number in [0, bound), or a name of the table (any case), or a
// text parsed with automatic base. Answers the value, or the default (logged when illegal).
int64_t readDebugOption(const char* key, int64_t fallback, int64_t bound, const char* const* names = nullptr,
                        size_t nameCount = 0) {
    platform::log::logDefault(coreLog(), "Checking for %s", key);
    // These options are top-level keys that merely have a dot in their name. They are not looked
    // up inside a section dictionary, as the "Diversity" and "FWStreamLogging" settings are.
    auto v = platform::prefs::copyValue(key, domain());
    // The callers pass -1 as the fallback. No accepted value can be negative, so they read it as
    // "send nothing".
    if (!v) return fallback;
    std::string shown;
    int64_t value = 0;
    bool ok = false;
    if (v->isInteger() || v->isBool()) {
        // A boolean stands for 0 or 1, which lets true and false be used for the on/off options
        // with a bound of 2.
        auto i = v->isBool() ? std::optional<int64_t>(*v->asBool() ? 1 : 0) : v->asInt();
        value = i ? *i : -1;  // above the signed range: out of every bound
        ok = i.has_value() && value >= 0 && value < bound;
        // A name is looked up only for a value that passed the bound and lies inside the table;
        // otherwise the log shows "int".
        shown = ok && names && static_cast<size_t>(value) < nameCount ? names[value] : "int";
    } else if (const std::string* s = v->asString()) {
        shown = *s;
        for (size_t i = 0; names && i < nameCount; ++i)
            if (strcasecmp(s->c_str(), names[i]) == 0) {
                // The position in the table is the value, so "capture" gives 1 in either trace
                // mode table.
                value = static_cast<int64_t>(i);
                ok = true;
                break;
            }
        // Empty text has to be kept away from strtoll, which could take it for 0 with end already
        // at the terminator.
        if (!ok && !s->empty()) {
            errno = 0;
            char* end = nullptr;
            // Base 0 goes by the prefix: "0x10" is 16, "010" is 8 and "10" is 10.
            long long parsed = std::strtoll(s->c_str(), &end, 0);
            value = parsed;
            // errno shows an overflow and *end shows trailing text, as in "5x". The bound also
            // keeps the narrowing casts in the callers from losing bits.
            ok = errno == 0 && end && *end == 0 && parsed >= 0 && parsed < bound;
        }
    } else {
        shown = platform::Value::kindName(v->kind());
    }
    if (!ok) {
        platform::log::logDefault(coreLog(), "\tIllegal %s value %s(%lld), ignoring!", key, shown.c_str(),
                                  static_cast<long long>(value));
        return fallback;
    }
    platform::log::logDefault(coreLog(), "\t%s = %s(%lld)", key, shown.c_str(), static_cast<long long>(value));
    return value;
}

// Reads a data option of exactly `length` bytes into `buffer`; true when it is to be used.
bool readDebugDataOption(const char* key, uint8_t* buffer, size_t length) {
    platform::log::logDefault(coreLog(), "Checking for %s", key);
    auto v = platform::prefs::copyValue(key, domain());
    if (!v) return false;
    const platform::Value::Data* d = v->asData();
    if (!d) {
        platform::log::logDefault(coreLog(), "\tIllegal %s data type %lu should be Data, ignoring!", key,
                                  static_cast<unsigned long>(v->kind()));
        return false;
    }
    // Empty data counts as not set and is passed over without a complaint in the log.
    if (d->empty()) return false;
    platform::log::logDefault(coreLog(), "\t%s = <%s>", key, hex(d->data(), d->size()).c_str());
    // Nothing is copied unless the length is exact, so the buffer never holds part of a mask.
    if (d->size() != length) {
        platform::log::logDefault(coreLog(), "\t\tIllegal %s value len %d expecting %d, ignoring!", key,
                                  static_cast<int>(d->size()), static_cast<int>(length));
        return false;
    }
    std::memcpy(buffer, d->data(), length);
    return true;
}

// Sends each well-formed entry of the array under `key` through the sender.
void applyGeneralDebugEntries(GeneralDebugSender& sender, const char* key) {
    platform::log::logDefault(coreLog(), "Checking for %s", key);
    auto v = platform::prefs::copyValue(key, domain());
    if (!v) return;
    const platform::Value::Array* entries = v->asArray();
    if (!entries) {
        platform::log::logDefault(coreLog(), "\tIllegal %s data type %lu should be Array, ignoring!", key,
                                  static_cast<unsigned long>(v->kind()));
        return;
    }
    // Any opcode the entries name goes to the controller or its driver: never from a
    // customer build's user-writable domain.
    if (!OI_IsInternalBuild()) {
        platform::log::logError(coreLog(), "\t%s is only applied on internal builds, ignoring!", key);
        return;
    }
    platform::log::logDefault(coreLog(), "\t%s = (", key);
    for (const platform::Value& entry : *entries) {
        platform::log::logDefault(coreLog(), "\t\t{");
        if (const platform::Value* description = entry.get("Description"))
            if (const std::string* text = description->asString())
                platform::log::logDefault(coreLog(), "\t\t\tDescription: %s;", text->c_str());
        const platform::Value* code = entry.get("Code");
        const platform::Value::Data* codeBytes = code ? code->asData() : nullptr;
        // Exactly two bytes are required because the lines below index both of them.
        if (!codeBytes || codeBytes->size() != 2) {
            platform::log::logDefault(coreLog(), "\t\t\tCode: missing or wrong type or len, ignoring this entry!");
            platform::log::logDefault(coreLog(), "\t\t}");
            continue;
        }
        // The low byte comes first: the stored bytes 34 12 make the opcode 0x1234, while the log
        // line below shows them in stored order as <3412>.
        const uint16_t opcode = static_cast<uint16_t>((*codeBytes)[0] | ((*codeBytes)[1] << 8));
        platform::log::logDefault(coreLog(), "\t\t\tCode: <%02X%02X>;", (*codeBytes)[0], (*codeBytes)[1]);
        const platform::Value* value = entry.get("Value");
        // An entry without "Value" is valid and stays null here; an entry whose "Value" is of the
        // wrong kind is skipped.
        const platform::Value::Data* valueBytes = nullptr;
        if (value) {
            valueBytes = value->asData();
            if (!valueBytes) {
                platform::log::logDefault(coreLog(), "\t\t\tValue: wrong type, ignoring this entry!");
                continue;
            }
            // The limit applies to both senders, although only the firmware one narrows the length
            // to eight bits.
            if (valueBytes->size() > kMaxGeneralDebugValue) {
                platform::log::logDefault(coreLog(), "\t\t\tValue: longer than %u bytes, ignoring this entry!",
                                          static_cast<unsigned>(kMaxGeneralDebugValue));
                continue;
            }
            platform::log::logDefault(coreLog(), "\t\t\tValue: <%s>;",
                                      hex(valueBytes->data(), valueBytes->size()).c_str());
        } else {
            platform::log::logDefault(coreLog(), "\t\t\tValue: <empty>;");
        }
        platform::log::logDefault(coreLog(), "\t\t}");
        const uint16_t length = valueBytes ? static_cast<uint16_t>(valueBytes->size()) : 0;
        // A missing value and an empty one look the same to the sender: null with length 0. The
        // result is not looked at, so one failed entry does not stop those after it.
        sender.generalDebug(opcode, valueBytes && length ? valueBytes->data() : nullptr, length);
    }
    platform::log::logDefault(coreLog(), "\t)");
}

// ---- firmware keys: one completion logger per command (the callbacks are plain functions) ----

enum FirmwareCommand {
    kSetTraceMode,
    kSetTraceLevel,
    kSetTraceMask,
    kSetPhyTraceMask,
    kSetPhyTraceLevel,
    kSetCaptureTimeout,
    kTriggerCapture,
    kEnableTapToFixlog,
    kGeneralDebug,
};
// Indexed by FirmwareCommand, so a command added or moved there needs the same change here.
const char* const kFirmwareCommandNames[] = {
    "BT_VSC_SetTraceMode",      "BT_VSC_SetTraceLevel",   "BT_VSC_SetTraceMask",
    "BT_VSC_SetPhyTraceMask",   "BT_VSC_SetPhyTraceLevel", "BT_VSC_SetCaptureTimeout",
    "BT_VSC_TriggerCapture",    "BT_VSC_EnableTapToFixlog", "BT_VSC_GeneralDebug",
};

// Links the capture's completion to the thread waiting for it: logCompletion raises it,
// waitTriggerCapture consumes it, and it is lowered before each new trigger is sent.
std::atomic<bool> g_triggerCaptureDone{false};

// Waits, in real time, for the capture's completion; false after the limit.
bool waitTriggerCapture() {
    // The steady clock keeps the limit the same when the wall clock is set during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTriggerCaptureWaitSeconds);
    // The exchange tests and clears the flag in one step, so one completion ends one wait. The
    // flag is looked at before the deadline, so a completion already there counts even after a
    // late wake-up.
    while (!g_triggerCaptureDone.exchange(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

template <FirmwareCommand C>
void logCompletion(OI_STATUS status, const BT_VSC_RESULT*) {
    platform::log::logDefault(coreLog(), "%s completed with status 0x%08X", kFirmwareCommandNames[C],
                              static_cast<unsigned>(status));
    // Only the capture has a thread waiting for it. The flag is raised whatever the status, so a
    // capture that ends in an error ends the wait too.
    if (C == kTriggerCapture) g_triggerCaptureDone.store(true);
}

// Sends one firmware command under the stack lock; its completion is only logged.
template <FirmwareCommand C, typename Send>
OI_STATUS sendFirmwareCommand(Send send) {
    OI_STATUS s;
    {
        // Held for the send alone. The block ends before anything is logged, and the wait that may
        // follow a capture trigger runs without this lock.
        StackLock stack;
        s = send(&logCompletion<C>);
    }
    if (s != OI_OK)
        platform::log::logDefault(coreLog(), "%s not implemented for current chipset!", kFirmwareCommandNames[C]);
    // This is the status of the send; the outcome of the command itself reaches logCompletion
    // separately.
    return s;
}

// The position of a name is the value sent, so the order matters and the two mode tables cannot be
// exchanged: "CONTINUOUS" is 3 for the firmware but 2 for the driver.
const char* const kFwTraceModes[] = {"NO_LOGS", "CAPTURE", "CAPTURE_DRAM_WAKE", "CONTINUOUS",
                                     "UART",    "UART_CONTINUOUS", "HYBRID"};
const char* const kDriverTraceModes[] = {"NO_LOGS", "CAPTURE", "CONTINUOUS", "SYSLOG", "SYSLOG_CONTINUOUS"};
const char* const kTraceLevels[] = {"NONE", "DEBUG", "INFO", "NOTICE", "WARNING", "ERROR", "FATAL"};
// The bound is exclusive and so needs 64 bits: 4294967295 is accepted and 4294967296 is not.
constexpr int64_t kU32Bound = int64_t(UINT32_MAX) + 1;

// ---- diversity value sets ----

struct NamedValue {
    const char* name;
    int value;
    const char* log;
};
// The value is spelled out in each row because, unlike in the trace tables, it does not follow the
// position; no name here stands for 2.
const NamedValue kDiversityModes[] = {
    {"FORCE_ANT0", 0, "Diversity mode override: Force Antenna 0"},
    {"FORCE_ANT1", 1, "Diversity mode override: Force Antenna 1"},
    {"DISABLED", 3, "Diversity mode override: Disabled"},
    {"AUTO_NO_COEX", 4, "Diversity mode override: Auto with no cellular coex support"},
    {"AUTO", 5, "Diversity mode override: Auto"},
};
const NamedValue kDiversityLogModes[] = {
    {"LOG_DENIALS", 3, "Diversity log mode override: Log Denials"},
    {"LOG_CHANNELS", 4, "Diversity log mode override: Log Channels"},
    {"DISABLED", 0, "Diversity log mode override: Log Disabled"},
};
const NamedValue kDiversityCellOverrides[] = {
    {"CELL_OFF", 0, "Diversity coex cell override: Cell off"},
    {"CELL_ON_ANT_0", 1, "Diversity coex cell override: Cell on antenna 0"},
    {"CELL_ON_ANT_1", 2, "Diversity coex cell override: Cell on antenna 1"},
    {"DISABLED", 3, "Diversity coex cell override: Disabled"},
};

// Maps a present string by its table (exact match); false, with the table's invalid line, when
// it is not one of them.
template <size_t N>
bool mapNamed(const std::string& text, const NamedValue (&table)[N], const char* invalid, int& out) {
    // The comparison heeds case, unlike that of the trace option names. When no row matches, out
    // is left alone and the callers put their default back.
    for (const NamedValue& row : table)
        if (text == row.name) {
            out = row.value;
            platform::log::logDefault(coreLog(), "%s", row.log);
            return true;
        }
    platform::log::logDefault(coreLog(), "%s", invalid);
    return false;
}

}  // namespace

// ---- hooks ----

void DebugSettings::setCapabilities(DebugCapabilities capabilities) {
    std::lock_guard<std::mutex> l(g_hooksMutex);
    g_capabilities = std::move(capabilities);
}

void DebugSettings::setTapToFixlogHandler(TapToFixlogHandler handler) {
    std::lock_guard<std::mutex> l(g_hooksMutex);
    g_tapToFixlog = std::move(handler);
}

void DebugSettings::forwardTapToFixlog(int kind, const char* description, const char* componentId,
                                       const char* componentName, const char* componentVersion) {
    // The handler is copied under the lock and called outside it, so it may block or install
    // another handler without a deadlock.
    TapToFixlogHandler handler;
    {
        std::lock_guard<std::mutex> l(g_hooksMutex);
        handler = g_tapToFixlog;
    }
    if (!handler) {
        platform::log::logError(coreLog(), "No one asks the user for a problem report (kind %d)", kind);
        return;
    }
    // The texts come as C pointers that may be null, and building a std::string from null is
    // undefined, so null is passed on as empty text.
    handler(kind, description ? description : "", componentId ? componentId : "", componentName ? componentName : "",
            componentVersion ? componentVersion : "");
}

// ---- companions ----

int FirmwareDebugSender::generalDebug(uint16_t code, const uint8_t* value, uint16_t length) {
    // Checked before the cast to OI_UINT8 below, which would turn a length of 256 into 0.
    if (length > kMaxGeneralDebugValue) return 101;
    // The lambda can capture by reference because sendFirmwareCommand calls it before returning
    // and keeps no copy of it.
    return sendFirmwareCommand<kGeneralDebug>(
        [&](BT_VSC_CB cb) { return BT_VSC_GeneralDebug(code, value, static_cast<OI_UINT8>(length), cb); });
}

// Logs a driver that is already bound but leaves driver_ null. currentDriver then looks up the
// bound one at each use, so a driver that is bound later is found as well.
DriverDebugSettings::DriverDebugSettings() {
    HciDriver_t* bound = HciDriver_IsBound() ? HciDriver_Bound() : nullptr;
    if (bound)
        platform::log::logDefault(coreLog(), "BT driver=0x%08llX",
                                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(bound)));
}

namespace {

// Calls one driver operation when the record has it, logging what happened.
template <typename Op, typename Call>
void driverCall(const char* name, Op op, Call call) {
    // op is the function pointer from the driver's record and serves only for this test; the call
    // itself, with its arguments, is in the lambda.
    if (!op) {
        platform::log::logDefault(coreLog(), "HciDriver_t::%s not implemented for current chipset!", name);
        return;
    }
    OI_STATUS s = call();
    if (s != OI_OK)
        platform::log::logDefault(coreLog(), "Calling HciDriver_t::%s failed with status 0x%08X!", name,
                                  static_cast<unsigned>(s));
}

// A driver given to the constructor wins over the bound one. The result may be null and has to be
// checked, since the answer can differ from one call to the next.
HciDriver_t* currentDriver(HciDriver_t* fixed) {
    if (fixed) return fixed;
    return HciDriver_IsBound() ? HciDriver_Bound() : nullptr;
}

}  // namespace

int DriverDebugSettings::generalDebug(uint16_t code, const uint8_t* value, uint16_t length) {
    HciDriver_t* d = currentDriver(driver_);
    if (!d) return 102;
    driverCall("generalDebug", d->generalDebug, [&] { return d->generalDebug(code, value, length); });
    // Reports only that there was a driver to ask. An operation the driver lacks, or one that
    // returns an error, is logged by driverCall and still ends in 0.
    return 0;
}

void DriverDebugSettings::apply() {
    platform::log::logDefault(coreLog(), "Driver Debug Settings");
    HciDriver_t* d = currentDriver(driver_);
    if (!d) {
        platform::log::logDefault(coreLog(), "BT driver not ready yet!, skipping");
        return;
    }
    int64_t v = readDebugOption("driver.TraceMode", -1, 5, kDriverTraceModes, 5);
    // A negative value means the key is absent or was refused, and then no call is made. Removing
    // a key therefore does not reset anything: the driver keeps what it was last given.
    if (v >= 0) driverCall("setTraceMode", d->setTraceMode, [&] { return d->setTraceMode(static_cast<OI_UINT32>(v)); });
    v = readDebugOption("driver.TraceLevel", -1, 7, kTraceLevels, 7);
    if (v >= 0)
        driverCall("setTraceLevel", d->setTraceLevel, [&] { return d->setTraceLevel(static_cast<OI_UINT32>(v)); });
    // Left uninitialised because it is used only after readDebugDataOption has filled all 32
    // bytes.
    uint8_t mask[32];
    if (readDebugDataOption("driver.TraceMask", mask, sizeof mask))
        driverCall("setTraceMask", d->setTraceMask, [&] { return d->setTraceMask(mask); });
    // Any 32-bit value is accepted, but only the low 16 bits are handed to the driver, so 65537
    // arrives as 1. The firmware's key of the same name passes all 32 bits.
    v = readDebugOption("driver.CaptureTimeout", -1, kU32Bound);
    if (v >= 0)
        driverCall("setCaptureTimeout", d->setCaptureTimeout,
                   [&] { return d->setCaptureTimeout(static_cast<OI_UINT32>(v) & 0xFFFF); });
    v = readDebugOption("driver.TriggerCapture", -1, kU32Bound);
    if (v >= 0)
        driverCall("triggerCapture", d->triggerCapture, [&] { return d->triggerCapture(static_cast<OI_UINT32>(v)); });
    v = readDebugOption("driver.TapToFixlog", -1, 2);
    if (v >= 0)
        driverCall("enableTapToFixlog", d->enableTapToFixlog, [&] { return d->enableTapToFixlog(v != 0); });
    // This object is itself the sender, so each entry goes through generalDebug above, which looks
    // up the driver again.
    applyGeneralDebugEntries(*this, "driver.GeneralDebug");
}

// ---- firmware keys ----

void DebugSettings::applyFirmwareDebugSettings() {
    platform::log::logDefault(coreLog(), "Firmware Debug Settings");
    // As with the driver's keys, an option that is absent or refused sends no command, and the
    // firmware's present setting stays.
    int64_t v = readDebugOption("fw.TraceMode", -1, 7, kFwTraceModes, 7);
    if (v >= 0) {
        sendFirmwareCommand<kSetTraceMode>(
            [&](BT_VSC_CB cb) { return BT_VSC_SetTraceMode(static_cast<OI_UINT8>(v), cb); });
    }
    v = readDebugOption("fw.TraceLevel", -1, 7, kTraceLevels, 7);
    if (v >= 0) {
        sendFirmwareCommand<kSetTraceLevel>(
            [&](BT_VSC_CB cb) { return BT_VSC_SetTraceLevel(static_cast<OI_UINT8>(v), cb); });
    }
    uint8_t mask[32];
    if (readDebugDataOption("fw.TraceMask", mask, sizeof mask))
        sendFirmwareCommand<kSetTraceMask>([&](BT_VSC_CB cb) { return BT_VSC_SetTraceMask(mask, cb); });
    if (readDebugDataOption("phy.TraceMask", mask, sizeof mask))
        sendFirmwareCommand<kSetPhyTraceMask>([&](BT_VSC_CB cb) { return BT_VSC_SetPhyTraceMask(mask, cb); });
    // There is no name table here. The bound of 256 admits just what fits the one byte sent, 0 to
    // 255.
    v = readDebugOption("phy.TraceLevel", -1, 256);
    if (v >= 0) {
        sendFirmwareCommand<kSetPhyTraceLevel>(
            [&](BT_VSC_CB cb) { return BT_VSC_SetPhyTraceLevel(static_cast<OI_UINT8>(v), cb); });
    }
    v = readDebugOption("fw.CaptureTimeout", -1, kU32Bound);
    if (v >= 0) {
        sendFirmwareCommand<kSetCaptureTimeout>(
            [&](BT_VSC_CB cb) { return BT_VSC_SetCaptureTimeout(static_cast<OI_UINT32>(v), cb); });
    }
    v = readDebugOption("fw.TriggerCapture", -1, kU32Bound);
    if (v >= 0) {
        platform::log::logDefault(coreLog(), "initiating FW triggerCapture");
        // Lowered before the send for two reasons. A completion that came after an earlier wait
        // had given up would otherwise end this wait at once, and lowering the flag after the send
        // could wipe out this capture's own completion.
        g_triggerCaptureDone.store(false);
        OI_STATUS s = sendFirmwareCommand<kTriggerCapture>(
            [&](BT_VSC_CB cb) { return BT_VSC_TriggerCapture(static_cast<OI_UINT32>(v), cb); });
        // A send that failed is not waited for, so it does not cost the caller the full 5 seconds.
        if (s == OI_OK) {
            platform::log::logDefault(coreLog(), "waiting for FW triggerCapture completion...");
            if (waitTriggerCapture())
                platform::log::logDefault(coreLog(), "FW triggerCapture Completed");
            else
                platform::log::logError(coreLog(), "FW triggerCapture did not complete within %u s",
                                        kTriggerCaptureWaitSeconds);
        }
    }
    v = readDebugOption("fw.TapToFixlog", -1, 2);
    if (v >= 0) {
        sendFirmwareCommand<kEnableTapToFixlog>(
            [&](BT_VSC_CB cb) { return BT_VSC_EnableTapToFixlog(static_cast<OI_UINT8>(v != 0), cb); });
    }
    applyGeneralDebugEntries(firmwareDebugSender_, "fw.GeneralDebug");
}

// ---- antenna diversity ----

bool DebugSettings::readMapOverride(const char* key, const char* label, std::array<uint8_t, 10>& map) {
    // Cleared first, so that a map whose key has been removed does not keep the bytes of an
    // earlier reload.
    map.fill(0);
    std::string text;
    if (!getString("Diversity", key, text)) return false;
    // Ten bytes are written as twenty hex digits without prefix or separators; a text that starts
    // with "0f" gives 15 in map[0].
    bool ok = text.size() == 20;
    for (size_t i = 0; ok && i < 10; ++i) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        char* end = nullptr;
        // strtoul on its own would also take a sign or a leading space, so that " 5" or "+5" would
        // pass as 5. Both characters must be hex digits.
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
            ok = false;
            break;
        }
        map[i] = static_cast<uint8_t>(std::strtoul(pair, &end, 16));
        ok = end && *end == 0;
    }
    if (!ok) {
        // Wipes the bytes converted before the bad digit was met, so a refused map is all zero and
        // not half filled.
        map.fill(0);
        platform::log::logDefault(coreLog(), "Diversity coex %s override: Invalid.  Override disabled.", label);
        return false;
    }
    platform::log::logDefault(coreLog(), "Diversity coex %s override: %s", label, text.c_str());
    return true;
}

void DebugSettings::applyDiversityOverrides() {
    // Without antenna diversity the method ends before any field is changed and before the chipset
    // is called.
    if (!capability(&DebugCapabilities::antennaDiversity)) return;
    std::string text;
    diversityMode_ = 5;
    // The flag ends up true only if the key is there and its name is in the table. In every other
    // case the mode is 5, the value "AUTO" stands for. The log mode and the cell override below
    // follow the same pattern with their own defaults.
    diversityModeOverridden_ = getString("Diversity", "DiversityMode", text);
    if (diversityModeOverridden_)
        diversityModeOverridden_ =
            mapNamed(text, kDiversityModes, "Diversity mode override: Invalid.  Using default diversity mode.",
                     diversityMode_);
    if (!diversityModeOverridden_) diversityMode_ = 5;
    diversityLogMode_ = 0;
    diversityLogModeOverridden_ = getString("Diversity", "DiversityLogMode", text);
    if (diversityLogModeOverridden_)
        diversityLogModeOverridden_ = mapNamed(
            text, kDiversityLogModes, "Diversity log mode override: Invalid.  Override disabled.", diversityLogMode_);
    if (!diversityLogModeOverridden_) diversityLogMode_ = 0;
    bool flag = false;
    // flag keeps its false when the key is missing or unusable, so taking the key away ends the
    // override at the next pass.
    getBool("Diversity", "DiversitySlaveOverride", flag);
    diversitySlaveOverride_ = flag;
    if (flag)
        platform::log::logDefault(coreLog(),
                                  "Diversity slave override: Enabled.  Diversity can now be enabled when role is slave.");
    flag = false;
    getBool("Diversity", "DiversityCoexLogEnabled", flag);
    diversityCoexLogEnabled_ = flag;
    if (flag) platform::log::logDefault(coreLog(), "Diversity coex log: Enabled");
    diversityCellMode_ = 3;
    diversityCellOverridden_ = getString("Diversity", "DiversityCoexCellOverride", text);
    if (diversityCellOverridden_)
        diversityCellOverridden_ =
            mapNamed(text, kDiversityCellOverrides, "Diversity coex cell override: Invalid.  Override disabled.",
                     diversityCellMode_);
    if (!diversityCellOverridden_) diversityCellMode_ = 3;

    afhMapSet_ = readMapOverride("DiversityCoexAFHMapOverride", "AFH map", afhMap_);
    static const char* const kHaaKeys[4] = {"DiversityCoexHAAMapC0B0Override", "DiversityCoexHAAMapC0B1Override",
                                            "DiversityCoexHAAMapC1B0Override", "DiversityCoexHAAMapC1B1Override"};
    static const char* const kHaaLabels[4] = {"HAA map C0B0", "HAA map C0B1", "HAA map C1B0", "HAA map C1B1"};
    // All four maps are read even if one is refused, so each bad key gets its own line in the log.
    for (int i = 0; i < 4; ++i) haaMapSet_[i] = readMapOverride(kHaaKeys[i], kHaaLabels[i], haaMap_[i]);

    // The cell settings are sent even when no override is set, so after a key has been removed the
    // chipset is given the defaults: cell mode 3 and a zeroed map with its flag false. Having no
    // chipset is logged like a failed call.
    Chipset* chipset = Chipset::instance();
    if (!chipset || chipset->setDiversityCellCoex(diversityCoexLogEnabled_, static_cast<uint8_t>(diversityCellMode_),
                                                  afhMapSet_, afhMap_.data()) != 0)
        platform::log::logError(coreLog(), "Failed to set diversity cell coex configuration");

    // Each bool adds 0 or 1, so the sum is the number of valid maps. They are sent together or not
    // at all: with three of them nothing goes out and haaMapsApplied_ is false.
    const int set = haaMapSet_[0] + haaMapSet_[1] + haaMapSet_[2] + haaMapSet_[3];
    haaMapsApplied_ = set == 4;
    if (haaMapsApplied_) {
        uint8_t block[48];
        for (uint8_t i = 0; i < 4; ++i) {
            // The block is four records of 12 bytes, each a zero byte, the map's index and its ten
            // bytes. The record of map 2 starts at offset 24 with the bytes 0 and 2, and its map
            // fills offsets 26 to 35.
            block[12 * i] = 0x00;
            block[12 * i + 1] = i;
            std::memcpy(block + 12 * i + 2, haaMap_[i].data(), 10);
        }
        if (!chipset || chipset->setDiversityAfhMaps(4, block) != 0)
            platform::log::logError(coreLog(), "Failed to set diversity coex HAA maps");
    } else if (set > 0) {
        platform::log::logDefault(coreLog(), "Diversity coex HAA maps ignored: all 4 HAA maps must be set");
    }
}

// ---- stream logging, dumps, capture ----

void DebugSettings::configureFwStreamLogging(bool force) {
    Chipset* chipset = Chipset::instance();
    // Without a chipset that can stream, the remembered streaming values stay as they are; the
    // core dump and trigger keys further down are still handled.
    if (chipset && chipset->supportsFwLogStreaming()) {
        bool changed = false;
        bool enable = isInternalBuild();
        getBool("FWStreamLogging", "FWStreamLoggingEnable", enable);
        if (enable != fwStreamLoggingEnabled_) {
            fwStreamLoggingEnabled_ = enable;
            changed = true;
        }
        if (enable) {
            // Size and reads are looked at only while streaming is enabled. A change made while it
            // is off is picked up when it is turned on, and that switch counts as a change by
            // itself.
            uint32_t size = 2048, reads = 4;
            getUInt("FWStreamLogging", "FWStreamLoggingBufferSize", size);
            getUInt("FWStreamLogging", "FWStreamLoggingNumReads", reads);
            if (size != fwStreamLoggingBufferSize_) {
                fwStreamLoggingBufferSize_ = size;
                changed = true;
            }
            if (reads != fwStreamLoggingNumReads_) {
                fwStreamLoggingNumReads_ = reads;
                changed = true;
            }
        }
        // A reload that alters nothing leaves a running stream alone; force sends the
        // configuration regardless, as is done when the stack has just started.
        if (changed || force) {
            // An enabled stream is first switched off, so that the call below starts it afresh
            // with the new size and reads. When streaming is to be off, the call below alone does
            // it.
            if (fwStreamLoggingEnabled_) chipset->enableFwLogStreaming(false, 0, 0);
            chipset->enableFwLogStreaming(fwStreamLoggingEnabled_, fwStreamLoggingBufferSize_, fwStreamLoggingNumReads_);
        }
    }
    // A customer build keeps its default off; the key may only turn dumps off there.
    bool coreDumps = isInternalBuild();
    bool asked = coreDumps;
    // On a customer build coreDumps is already false, so the result is false whatever the key
    // says.
    if (getBool("FWStreamLogging", "FWCoreDumpEnable", asked)) coreDumps = isInternalBuild() ? asked : coreDumps && asked;
    // Kept as well as passed to the stack, because triggerPcieCoreDump tests it later.
    fwCoreDumpEnabled_ = coreDumps;
    OI_FirmwareCoreDump_SetEnabled(coreDumps);

    bool trigger = false;
    if (getBool("FWStreamLogging", "FWStreamLoggingTriggerLogDump", trigger) && trigger) {
        // The trigger works once: the key is set back to false before the dump starts, so a reload
        // during or after the dump does not repeat it.
        setBool("FWStreamLogging", "FWStreamLoggingTriggerLogDump", false);
        std::string reason = "Manually triggered log dump";
        // getString leaves reason alone when the key is missing, so the text above is the default.
        getString("FWStreamLogging", "FWStreamLoggingLogDumpReason", reason);
        dumpDriverLogs(reason);
    }
    trigger = false;
    if (getBool("FWStreamLogging", "FWCoreDumpTrigger", trigger) && trigger) {
        setBool("FWStreamLogging", "FWCoreDumpTrigger", false);
        std::string reason = "Manually triggered core dump";
        getString("FWStreamLogging", "FWCoreDumpReason", reason);
        // The reset is handed to another queue, so this method does not wait for it. The reason is
        // captured by value because the local string is gone by the time the block may run.
        platform::queue::Queue::global()->async([reason] { ChipsetHost::instance()->requestControllerReset(3703, reason); });
    }
}

void DebugSettings::dumpDriverLogs(const std::string& reason) {
    // Both the trigger key above and the fallback of a failed core dump come through here, so
    // neither yields driver logs while streaming is off.
    if (!fwStreamLoggingEnabled_) {
        platform::log::logDefault(coreLog(), "FW log stream disabled, skipping BTDriver log dump");
        return;
    }
    // No run loop is given, as no completion is awaited here; the core dump below needs one to
    // have its completion delivered.
    std::unique_ptr<KDBTDebug> client = KDBTDebug::create(nullptr);
    if (!client) {
        platform::log::logError(coreLog(), "Failed to attach to BTDebug service");
        return;
    }
    client->dumpLogs(reason.c_str());
}

namespace {

// The core dump's completion, delivered on the main run loop.
struct CoreDumpWait {
    // Guards done and status, which the completion writes on the main loop while the triggering
    // thread waits for them.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Starts as a timeout, so a dump whose completion never comes, or whose request was refused,
    // reads as timed out without further bookkeeping.
    kd_return_t status = kKDReturnTimeout;
};

void coreDumpCompleted(void* context, kd_return_t result) {
    auto* wait = static_cast<CoreDumpWait*>(context);
    platform::log::logDefault(coreLog(), "PCIe core dump complete: 0x%08X", static_cast<unsigned>(result));
    std::lock_guard<std::mutex> l(wait->m);
    wait->status = result;
    wait->done = true;
    // Notified with the lock still held, so the waiter, on whose stack the object lies, cannot get
    // on and drop it while notify_all is using it.
    wait->cv.notify_all();
}

}  // namespace

bool DebugSettings::triggerPcieCoreDump(const std::string& reason) {
    // The completion is delivered on the main loop, so waiting for it there would block the very
    // loop that has to run it.
    if (platform::runloop::RunLoop::isMainThread()) {
        platform::log::logError(coreLog(), "Can't trigger a PCIe core dump from the main run loop");
        return false;
    }
    // False until configureFwStreamLogging has run for the first time, so no dump can be triggered
    // before that.
    if (!fwCoreDumpEnabled_) {
        platform::log::logDefault(coreLog(), "FW PCIe core dumps disabled, skipping core dump");
        return false;
    }
    std::shared_ptr<platform::runloop::RunLoop> mainLoop = platform::runloop::RunLoop::main();
    std::unique_ptr<KDBTDebug> client = KDBTDebug::create(mainLoop);
    if (!client) {
        platform::log::logError(coreLog(), "Failed to attach to BTDebug service, skipping PCIe core dump");
        return false;
    }
    platform::log::logDefault(coreLog(), "Triggering PCIe core dump with size %llu",
                              static_cast<unsigned long long>(kPcieCoreDumpSize));
    // The client's teardown waits on the main loop, so no completion runs once it is gone.
    CoreDumpWait wait;
    // The completion is given the address of a local variable, so the client must be gone before
    // this function returns, even after a timeout.
    kd_return_t r = client->coreDump(kPcieCoreDumpSize, reason.c_str(), coreDumpCompleted, &wait);
    if (r != KD_SUCCESS) {
        platform::log::logError(coreLog(), "Issuing PCIe core dump request failed with 0x%08X", static_cast<unsigned>(r));
    } else {
        std::unique_lock<std::mutex> l(wait.m);
        // The predicate covers a completion that arrived before the wait began, which the
        // notification alone would miss, and wake-ups without cause.
        if (!wait.cv.wait_for(l, kCoreDumpWait, [&] { return wait.done; }))
            platform::log::logError(coreLog(), "Timeout waiting for PCIe core dump completion");
    }
    // Has to come before status is read. A completion that slips in after the timeout but before
    // the teardown ends is then still counted, and none can write to wait afterwards.
    client.reset();
    kd_return_t status;
    {
        std::lock_guard<std::mutex> l(wait.m);
        status = wait.status;
    }
    // Also true when the request was refused, because status then still has its initial value.
    if (status == kKDReturnTimeout && mainLoop) {
        // Let the main loop run what the closed client still had queued before going on.
        auto cleaned = std::make_shared<CoreDumpWait>();
        // The block holds a shared pointer, where the dump itself used a local variable: it may
        // run after the wait below has given up and this function has returned.
        mainLoop->perform([cleaned] {
            std::lock_guard<std::mutex> l(cleaned->m);
            cleaned->done = true;
            cleaned->cv.notify_all();
        });
        std::unique_lock<std::mutex> l(cleaned->m);
        if (!cleaned->cv.wait_for(l, kCleanupWait, [&] { return cleaned->done; }))
            platform::log::logError(coreLog(), "Failed to create cleanup group for PCIe core dump");
    }
    // Every outcome but success falls back to the driver's logs, including a request that was
    // refused.
    if (status != KD_SUCCESS) dumpDriverLogs(reason);
    // Says that a dump was attempted, not that it succeeded; false is kept for the cases turned
    // away before any request was made.
    return true;
}

bool DebugSettings::updateFwLogCapture() {
    // The capability is asked only on internal builds, as the second operand is not evaluated
    // otherwise.
    bool enabled = isInternalBuild() && capability(&DebugCapabilities::firmwareLogCapture);
    if (enabled) {
        bool disabled = false;
        getBool("Firmware", "DisableZelkoFwLogsCapture", disabled);
        const uint32_t chip = BT_VSC_GetChipsetId();
        // Both ends belong to the range: 2000 and 3999 pass, 4000 does not. The "Firmware" key can
        // only switch the capture off, never on for a chipset outside the range.
        enabled = !disabled && chip >= 2000 && chip <= 3999;
    }
    // Called with false as well, so that a reload after the key has been set stops a capture
    // enabled earlier.
    OI_SetFirmwareLogCaptureEnabled(enabled);
    return enabled;
}
