/*
 * Drives the controller through scripts of the test-tool service and answers for its address,
 * stored default power states and wake-ups. boot, powerOn and powerOff go through
 * runBuiltinScript, which sends the request with exchange, passes the reply to the reporter, maps
 * the result to a status and keeps the firmware text for getFirmwareVersion. lock_ guards that
 * text, the absence flag and the wake timer; it is not held while a reply is awaited. The reporter
 * is process-wide and has its own lock.
 */
#include "Server/platform/Platform.h"

#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "Server/platform/LogCategories.h"
#include "Server/platform/Replaceable.h"
#include "platform/kdriver/DeviceTree.h"
#include "platform/prefs/Preferences.h"
#include "platform/tavel/Connection.h"
#include "platform/tavel/Socket.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

platform::prefs::Domain kavrix() {
    return platform::prefs::Domain(Platform::kDomain);
}

// The controller's own node of the device tree, then the generic one.
const char* const kAddressNodes[] = {"tesslar-bt", "bluetooth"};

// Texts from the test tool are outside input: kept to a sane length.
constexpr size_t kMaxFirmwareText = 127;

}  // namespace

Platform* makeDefaultPlatform() {
    return new Platform();
}

Platform* Platform::instance() {
    return Replaceable<Platform, makeDefaultPlatform>::get();
}

void Platform::install(Platform* platform) {
    Replaceable<Platform, makeDefaultPlatform>::install(platform);
}

// ---- the test tool ----

platform::tavel::Object Platform::exchange(const std::string& name, platform::tavel::Object arguments) {
    using platform::tavel::Object;
    std::string path = platform::tavel::socket::servicePath(kTestToolService);
    struct stat st;
    // The socket's file stands for the service: when stat fails, for whatever reason, the exchange
    // answers at once and no connection is tried.
    if (::stat(path.c_str(), &st) != 0) {
        // No test tool on this system: the controller needs no scripts.
        std::lock_guard<std::mutex> l(lock_);
        if (!absenceLogged_) {
            absenceLogged_ = true;
            platform::log::logDefault(coreLog(), "No %{public}s service: the controller scripts are not needed",
                                      kTestToolService);
        }
        Object reply = Object::dictionary();
        // Result 0 makes runBuiltinScript return 0. The reply has no "firmware" entry, so the
        // stored version stays as it was.
        reply.set("result", Object::int64(0));
        return reply;
    }
    auto connection = platform::tavel::Connection::createServiceConnection(kTestToolService);
    connection->setEventHandler([](const Object&) {});
    connection->resume();
    Object message = Object::dictionary();
    message.set("kMsgId", Object::string(name));
    message.set("kMsgArgs", std::move(arguments));
    // Blocks the calling thread for up to 30 seconds; a reset, which runs two scripts, can take
    // twice that. The connection serves this one request and is cancelled afterwards.
    Object reply = connection->sendWithReplySync(message, std::chrono::milliseconds(30000));
    connection->cancel();
    return reply;
}

namespace {

std::mutex g_reporterLock;
Platform::ScriptReplyReporter g_reporter;

void reportScriptReply(const platform::tavel::Object& reply, const char* script) {
    Platform::ScriptReplyReporter reporter;
    {
        // The reporter is copied under the lock and called after its release, so a callback may
        // itself call setScriptReplyReporter without deadlocking on this mutex.
        std::lock_guard<std::mutex> l(g_reporterLock);
        reporter = g_reporter;
    }
    if (!reporter) return;
    if (!reply.isDictionary()) {
        reporter("UNKNOWN", 1, script);
        return;
    }
    // Manufacturer 15 with firmware "abc" gives "15/abc". A dictionary with none of the three
    // entries gives "0/" and result 1.
    char text[Platform::kMaxHardwareFailureText];
    std::string firmware(reply.getString("firmware").value_or(""));
    // snprintf cuts a long firmware name at the buffer's end, always terminated.
    std::snprintf(text, sizeof text, "%lld/%s", static_cast<long long>(reply.getInt64("manufacturer").value_or(0)),
                  firmware.c_str());
    reporter(text, static_cast<int32_t>(reply.getInt64("result").value_or(1)), script);
}

}  // namespace

void Platform::setScriptReplyReporter(ScriptReplyReporter reporter) {
    std::lock_guard<std::mutex> l(g_reporterLock);
    g_reporter = std::move(reporter);
}

int Platform::runBuiltinScript(const char* script) {
    using platform::tavel::Object;
    Object args = Object::dictionary();
    args.set("script", Object::string(script));
    Object reply = exchange("RunBuiltinScript", std::move(args));
    reportScriptReply(reply, script);
    if (!reply.isDictionary()) {
        platform::log::logError(coreLog(), "Vexlo timed out running %{public}s script!", script);
        return 1;
    }
    // Only an integer result counts; anything else is a failure of the exchange.
    auto result = reply.getInt64("result");
    // A missing or non-integer result becomes 1 and takes the last branch. Result 0 returns 0, 10
    // returns 2, and any other, such as 7, returns 1.
    int64_t code = result ? *result : 1;
    int status;
    if (code == 0) {
        platform::log::logDefault(coreLog(), "Vexlo finished running %{public}s script", script);
        status = 0;
    } else if (code == 10) {
        platform::log::logFault(coreLog(),
                                "Couldn't find a platform / chipset / firmware combination for the HW. Please file a "
                                "bug with syslog, full ioreg output and result of `uname -a`.");
        platform::log::logError(coreLog(), "Vexlo failed to run %{public}s script with result %ld", script,
                                static_cast<long>(code));
        status = 2;
    } else {
        platform::log::logError(coreLog(), "Vexlo failed to run %{public}s script with result %ld", script,
                                static_cast<long>(code));
        status = 1;
    }
    // Taken from failed scripts too, as long as the reply is a dictionary. A reply without the
    // entry keeps the earlier text.
    if (auto firmware = reply.getString("firmware")) {
        std::lock_guard<std::mutex> l(lock_);
        firmwareVersion_ = std::string(firmware->substr(0, kMaxFirmwareText));
    }
    return status;
}

int Platform::boot() {
    platform::log::logDefault(coreLog(), "Booting chipset");
    return runBuiltinScript("boot");
}

int Platform::powerOn() {
    platform::log::logDefault(coreLog(), "Powering on chipset");
    return runBuiltinScript("init");
}

int Platform::powerOff() {
    platform::log::logDefault(coreLog(), "Powering off chipset");
    return runBuiltinScript("deepsleep");
}

int Platform::reset() {
    platform::log::logDefault(coreLog(), "Resetting chipset");
    if (int r = powerOff()) return r;
    return powerOn();
}

// A dictionary reply counts as success: its "result" is not looked at, and a return of 1 means
// only that no such reply came.
int Platform::runCommand(const std::string& command, char* buffer, size_t size) {
    using platform::tavel::Object;
    Object args = Object::dictionary();
    args.set("command", Object::string(command));
    Object reply = exchange("RunCommand", std::move(args));
    if (!reply.isDictionary()) {
        platform::log::logFault(coreLog(), "Vexlo timed out running \"%{public}s\" command", command.c_str());
        return 1;
    }
    if (buffer && size > 0) {
        std::string out = std::string(reply.getString("output").value_or(""));
        // One byte is kept for the terminator: with a size of 8, an output of 20 bytes is cut to 7
        // and the null goes to index 7. A null buffer or a size of 0 skips the copy, which also
        // keeps size - 1 from wrapping round.
        size_t n = std::min(out.size(), size - 1);
        std::memcpy(buffer, out.data(), n);
        buffer[n] = '\0';
        buffer[size - 1] = '\0';
    }
    platform::log::logDefault(coreLog(), "Vexlo finished running \"%{public}s\" command - output was \"%{public}s\"",
                              command.c_str(), buffer && size ? buffer : "");
    return 0;
}

int Platform::getFirmwareVersion(std::string& out) {
    std::lock_guard<std::mutex> l(lock_);
    if (firmwareVersion_.empty()) return 203;
    out = firmwareVersion_;
    return 0;
}

// ---- the device tree ----

int Platform::readLocalAddress(uint8_t (&address)[6]) {
    // The first node that yields at least six bytes wins. A node whose property is missing, of
    // another type or too short only passes the search on to the next.
    for (const char* node : kAddressNodes) {
        auto v = platform::kdriver::nodeProperty(node, "local-mac-address");
        if (!v) continue;
        const auto* data = v->asData();
        // A property too short to be an address is no address.
        if (!data || data->size() < 6) continue;
        std::memcpy(address, data->data(), 6);
        platform::log::logDefault(coreLog(), "DeviceTree address = %{private,bluetooth:BD_ADDR}.6P", address);
        return 0;
    }
    return 1;
}

// ---- default power states ----

bool Platform::getDefaultPoweredState() {
    auto v = platform::prefs::copyValue("defaultPoweredState", kavrix());
    // On unless the stored value is exactly the string "off": an absent setting, another type or
    // other text all mean on.
    bool on = !(v && v->asString() && *v->asString() == "off");
    platform::log::logDebug(coreLog(), "Default power state : %d", on ? 1 : 0);
    return on;
}

void Platform::setDefaultPoweredState(int state) {
    platform::log::logDebug(coreLog(), "Write default power state : %d", state);
    // Removing the setting, for a state such as 2, makes the getter fall back to its default, here
    // on.
    if (state == 1 || state == 0)
        platform::prefs::setValue("defaultPoweredState", platform::Value(state ? "on" : "off"), kavrix());
    else
        platform::prefs::removeValue("defaultPoweredState", kavrix());
    platform::prefs::synchronize(kavrix());
}

bool Platform::getDefaultAirplaneModePowerState() {
    auto v = platform::prefs::copyValue("defaultAirplaneModePowerState", kavrix());
    // The default is the reverse of defaultPoweredState: only the exact string "on" gives true, so
    // a removed or malformed setting means off.
    bool on = v && v->asString() && *v->asString() == "on";
    platform::log::logDebug(coreLog(), "Default airplane mode power state : %d", on ? 1 : 0);
    return on;
}

void Platform::setDefaultAirplaneModePowerState(int state) {
    platform::log::logDebug(coreLog(), "Write default airplane mode power state : %d", state);
    if (state == 1 || state == 0)
        platform::prefs::setValue("defaultAirplaneModePowerState", platform::Value(state ? "on" : "off"), kavrix());
    else
        platform::prefs::removeValue("defaultAirplaneModePowerState", kavrix());
    platform::prefs::synchronize(kavrix());
}

// ---- wake-ups ----

// The system's power manager is a real-time alarm timer here: it wakes the system from suspend
// at its expiry. Holding it needs the wake-alarm capability; without it nothing is scheduled.
int Platform::scheduleWake(int32_t seconds, int32_t leeway) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        platform::log::logError(coreLog(), "Could not create date");
        return 1;
    }
    platform::log::logDefault(coreLog(), "Wake request scheduledby BT_Wakeup in %d s%s", seconds,
                              leeway > 0 ? " with leeway" : "");
    std::lock_guard<std::mutex> l(lock_);
    // The timer is created on first use and its descriptor kept open, since closing it would drop
    // the armed wake. There is one timer, so a new request replaces the one still pending. A
    // failed creation leaves -1, and the next call tries again.
    if (wakeTimer_ < 0) wakeTimer_ = timerfd_create(CLOCK_REALTIME_ALARM, TFD_CLOEXEC);
    if (wakeTimer_ < 0) {
        platform::log::logError(coreLog(), "Could not schedule a wakeup (%{public}s)", std::strerror(errno));
        return 1;
    }
    struct itimerspec at{};
    // The expiry is an absolute time on the realtime clock: at 1000.5 s, a request for 60 s arms
    // 1060.5 s. A time already past expires at once.
    at.it_value.tv_sec = now.tv_sec + seconds;
    at.it_value.tv_nsec = now.tv_nsec;
    if (timerfd_settime(wakeTimer_, TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
        platform::log::logError(coreLog(), "Could not schedule a wakeup (%{public}s)", std::strerror(errno));
        return 1;
    }
    return 0;
}
