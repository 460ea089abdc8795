/*
 * Reads debug switches from a preference domain and turns them into the running HCI trace and
 * audio logging state. The constructor applies them once, and a settings-changed notification or a
 * direct reload applies them again; this work is serialised on one queue, which also carries the
 * timer that ends unlimited tracing. Controller settings wait behind a flag that stackDidStart
 * raises and stackWillStop lowers. The typed getters go through lookup and section to the
 * preferences each time, so a read sees the current value and not a cached one.
 */
#include "Server/platform/DebugSettings.h"

#include <ctime>
#include <mutex>

#include "Server/platform/LogCategories.h"
#include "Server/platform/Platform.h"
#include "Server/platform/Replaceable.h"
#include "platform/notify/Notify.h"
#include "platform/prefs/Preferences.h"
#include "stack/hci/hci_trace.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/fatal.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

platform::prefs::Domain domain() {
    return DebugSettings::preferencesDomain();
}

// Guards g_software, which the static setter may write on one thread while stackDidStart reads it
// on another.
std::mutex g_softwareMutex;
std::string g_software;

constexpr int32_t kDefaultMaxTraces = 5;
constexpr int32_t kDefaultMaxFileSize = 3000000;
constexpr uint32_t kUnlimitedFileSize = 1000000000;

}  // namespace

platform::prefs::Domain DebugSettings::preferencesDomain() {
    // It holds the PIN docked accessories are answered with.
    return platform::prefs::Domain(kDomain).withMode(0600);
}

DebugSettings* makeDefaultDebugSettings() {
    return new DebugSettings();
}

DebugSettings* DebugSettings::instance() {
    return Replaceable<DebugSettings, makeDefaultDebugSettings>::get();
}

void DebugSettings::install(DebugSettings* settings) {
    Replaceable<DebugSettings, makeDefaultDebugSettings>::install(settings);
}

void DebugSettings::setSoftwareVersion(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_softwareMutex);
    g_software = text;
}

DebugSettings::DebugSettings() {
    HciTrace_Init(nullptr);
    logDirectory_ = OI_LogDirectory();
    // The queue has to exist before the notification is registered, because a change may be
    // announced at once and reload() waits on this queue.
    queue_ = platform::queue::Queue::createSerial("com.zelko.Harbolt.debugSettings");
    platform::notify::registerDispatch(kManagedSettingsChanged, notifyToken_, platform::queue::Queue::global(),
                                       [this](int) { reload(); });
    OI_SetDiagHook(&DebugSettings::forwardTapToFixlog);
    // The first application is waited for, so that a trace started right after the object
    // exists is not closed by a configuration still queued.
    queue_->sync([this] { applyAudioSettings(); });
}

DebugSettings::~DebugSettings() {
    OI_SetDiagHook(nullptr);
    if (notifyToken_) platform::notify::cancel(notifyToken_);
    // Nothing queued may run on a destroyed object.
    queue_->sync([this] {
        if (autoDisableTimer_) autoDisableTimer_->cancel();
    });
    // An empty block on a serial queue returns only after the work queued before it has run, which
    // covers whatever the cancel above left there.
    queue_->sync([] {});
}

// ---- typed access ----

std::optional<platform::Value::Dictionary> DebugSettings::section(const std::string& name) {
    // The caller gets its own dictionary, so edits to it reach the preferences only through an
    // explicit prefs::setValue.
    auto v = platform::prefs::copyValue(name, domain());
    if (!v || !v->isDictionary()) return std::nullopt;
    return *v->asDictionary();
}

std::optional<platform::Value> DebugSettings::lookup(const std::string& sectionName, const std::string& key) {
    auto s = section(sectionName);
    if (!s) return std::nullopt;
    auto it = s->find(key);
    if (it == s->end()) return std::nullopt;
    return it->second;
}

bool DebugSettings::isInternalBuild() {
    return OI_IsInternalBuild();
}

bool DebugSettings::getString(const std::string& sectionName, const std::string& key, std::string& out) {
    auto v = lookup(sectionName, key);
    if (!v || !v->asString()) return false;
    out = *v->asString();
    return true;
}

bool DebugSettings::getBool(const std::string& sectionName, const std::string& key, bool& out) {
    auto v = lookup(sectionName, key);
    if (!v) return false;
    if (v->isBool()) {
        out = *v->asBool();
        return true;
    }
    if (v->isNumber()) {
        // The test is made on the double, so 0.5 counts as true although it would be 0 as an
        // integer.
        out = v->asDouble().value_or(0) != 0;
        return true;
    }
    if (const std::string* s = v->asString()) {
        if (*s == "TRUE" || *s == "YES") {
            out = true;
            return true;
        }
        if (*s == "FALSE" || *s == "NO") {
            out = false;
            return true;
        }
    }
    return false;
}

bool DebugSettings::getInt(const std::string& sectionName, const std::string& key, int32_t& out) {
    auto v = lookup(sectionName, key);
    if (!v || !v->isNumber()) return false;
    auto i = v->asInt();
    // A number for which asInt has no answer goes through double and is cut toward zero, so 2.9
    // taken this way gives 2.
    out = static_cast<int32_t>(i ? *i : static_cast<int64_t>(v->asDouble().value_or(0)));
    return true;
}

bool DebugSettings::getUInt(const std::string& sectionName, const std::string& key, uint32_t& out) {
    auto v = lookup(sectionName, key);
    if (!v || !v->isNumber()) return false;
    auto i = v->asInt();
    out = static_cast<uint32_t>(i ? *i : static_cast<int64_t>(v->asDouble().value_or(0)));
    return true;
}

void DebugSettings::setValue(const std::string& sectionName, const std::string& key, const platform::Value& value) {
    // A section is stored as one preference value, so a single key is changed by reading the whole
    // dictionary, editing it and writing it back. The other keys survive; a section that is
    // missing or of another kind is replaced by one holding just this key.
    platform::Value::Dictionary d = section(sectionName).value_or(platform::Value::Dictionary{});
    d[key] = value;
    platform::prefs::setValue(sectionName, platform::Value(std::move(d)), domain());
    platform::prefs::synchronize(domain());
}

void DebugSettings::setBool(const std::string& sectionName, const std::string& key, bool value) {
    setValue(sectionName, key, platform::Value(value));
}

void DebugSettings::setUInt(const std::string& sectionName, const std::string& key, uint32_t value) {
    setValue(sectionName, key, platform::Value(value));
}

// ---- reloads and the stack ----

void DebugSettings::reload() {
    // Waited for: nothing of a reload runs on after it returned (the work is short).
    queue_->sync([this] { applyAudioSettings(); });
    // Nothing is lost by leaving here: stackDidStart reads the preferences again and applies them
    // with force.
    if (!stackUp_.load()) return;
    applyControllerSettings(false);
}

// Runs on the caller's thread, not on the queue. With force, as after a stack start, the streaming
// configuration is sent even if it equals the remembered one.
void DebugSettings::applyControllerSettings(bool force) {
    applyFirmwareDebugSettings();
    driverDebugSettings_.apply();
    configureFwStreamLogging(force);
    if (isInternalBuild()) applyDiversityOverrides();
    updateFwLogCapture();
}

void DebugSettings::stackDidStart() {
    // Raised first, so that a settings change arriving while this method is still at work is
    // applied and not dropped.
    stackUp_.store(true);
    std::string header;
    std::string firmware;
    if (Platform::instance()->getFirmwareVersion(firmware) == 0 && !firmware.empty())
        header += "Firmware Version: " + firmware + "\n";
    {
        std::lock_guard<std::mutex> lock(g_softwareMutex);
        if (!g_software.empty()) header += "Software: " + g_software + "\n";
    }
    // Passed on even when both texts are unknown and the header is empty.
    HciTrace_SetHeader(header.c_str());
    applyControllerSettings(true);
}

void DebugSettings::stackWillStop() {
    stackUp_.store(false);
}

// ---- HCI traces and audio logging (on the queue) ----

void DebugSettings::applyAudioSettings() {
    // Tracing is configured on every build, while the audio switches below keep their initial
    // false on customer builds.
    configureHciTracing();
    if (!isInternalBuild()) return;
    struct Flag {
        const char* key;
        std::atomic<bool>* field;
        const char* text;
    };
    const Flag flags[] = {
        {"EnableAudioLogging", &audioLoggingEnabled_, "Audio Logging %{public}s"},
        {"DisableEnhancedAudioLogging", &enhancedAudioLoggingDisabled_, "Audio Enhanced Logging %{public}s"},
        {"DisableAdaptiveEncoderBitrate", &adaptiveEncoderBitrateDisabled_, "Audio Adaptive Encoder Bitrate %{public}s"},
    };
    for (const Flag& f : flags) {
        // Starts from false for each flag, so that removing a key turns its switch off at the next
        // reload.
        bool value = false;
        getBool("Audio", f.key, value);
        f.field->store(value);
        platform::log::logDefault(coreLog(), f.text, value ? "enabled" : "disabled");
    }
}

void DebugSettings::configureHciTracing() {
    const char* s = "HCITraces";
    // The build decides only the default of enabled; "StackDebugEnabled" can turn tracing on or
    // off on either kind of build.
    bool enabled = isInternalBuild(), unlimited = false, rawAudio = false, hid = false;
    int32_t maxTraces = kDefaultMaxTraces, maxFileSize = kDefaultMaxFileSize;
    std::string autoDisable;
    getBool(s, "StackDebugEnabled", enabled);
    getBool(s, "UnlimitedHCIFileSize", unlimited);
    getBool(s, "RawAudioTrace", rawAudio);
    getBool(s, "HIDTrace", hid);
    getInt(s, "MaxTraces", maxTraces);
    getInt(s, "MaxFileSize", maxFileSize);
    bool haveAutoDisable = getString(s, "AutoDisableTime", autoDisable);
    // Raw audio and HID reports (keystrokes) stay out of the traces of customer builds.
    if (!isInternalBuild()) rawAudio = hid = false;
    // One bad value discards both: MaxTraces 10 with MaxFileSize 500000 gives 5 and 3000000. The
    // smallest size accepted is 1000000, and the check is made even when the unlimited size will
    // replace it.
    if (maxTraces < 0 || maxFileSize <= 999999) {
        platform::log::logError(coreLog(), "Invalid HCI tracing parameters specified.  Using defaults");
        maxTraces = kDefaultMaxTraces;
        maxFileSize = kDefaultMaxFileSize;
    }
    uint32_t fileSize = unlimited ? kUnlimitedFileSize : static_cast<uint32_t>(maxFileSize);
    platform::log::logDefault(coreLog(), "Set HCI config raw:%d HID:%d size:%d files:%d", rawAudio ? 1 : 0, hid ? 1 : 0,
                              static_cast<int>(fileSize), maxTraces);
    HciTrace_SetConfig(rawAudio, hid, fileSize, static_cast<uint32_t>(maxTraces));

    if (haveAutoDisable && !autoDisable.empty()) {
        std::tm tm{};
        const char* end = strptime(autoDisable.c_str(), "%H:%M:%S %m-%d-%Y", &tm);
        // strptime stops at the first character it cannot use, so text left over after the year
        // makes the whole time invalid.
        if (end && *end == '\0') {
            // Lets mktime work out whether daylight saving applies at that moment; the 0 from tm{}
            // would deny it and could shift the time by an hour.
            tm.tm_isdst = -1;
            std::time_t at = std::mktime(&tm);
            if (at != static_cast<std::time_t>(-1)) {
                if (!autoDisableTimer_) {
                    autoDisableTimer_ = platform::queue::TimerSource::create(queue_);
                    // The timer holds its handler, so a strong pointer captured in it would be a
                    // cycle that keeps the timer alive.
                    std::weak_ptr<platform::queue::TimerSource> weak = autoDisableTimer_;
                    autoDisableTimer_->setEventHandler([this, weak] {
                        if (auto t = weak.lock()) t->cancel();
                        onHciTraceAutoDisable();
                    });
                    autoDisableTimer_->setCancelHandler([this] { autoDisableTimer_.reset(); });
                } else {
                    // The timer is paused while its time changes; the resume below serves both
                    // this path and a timer just created.
                    autoDisableTimer_->suspend();
                }
                platform::log::logDefault(coreLog(), "Enabling HCI unlimited tracing auto-disable for %s",
                                          autoDisable.c_str());
                double seconds = std::difftime(at, std::time(nullptr));
                // A time already past gives a zero delay, so unlimited tracing also ends when the
                // moment went by while the daemon was not running.
                auto delay = seconds > 0 ? std::chrono::duration_cast<platform::queue::Duration>(
                                               std::chrono::duration<double>(seconds))
                                         : platform::queue::Duration::zero();
                autoDisableTimer_->setTimer(delay, platform::queue::kForever, std::chrono::milliseconds(500));
                autoDisableTimer_->resume();
            }
        }
    }

    if (enabled) {
        if (HciTrace_StartLogging())
            platform::log::logDefault(coreLog(), "Successfully started HCI tracing");
        else
            platform::log::logError(coreLog(), "Failed to start HCI tracing");
    } else {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        // localtime_r fills a buffer of our own, where localtime would use one shared with other
        // threads.
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof(stamp), "%Y_%m_%d-%H_%M_%S", &local);
        std::string path = logDirectory_ + "/tethrad-hci-" + stamp + ".trlg";
        HciTrace_StopAndRotate(path.c_str());
        platform::log::logDefault(coreLog(), "Successfully stopped HCI tracing");
    }
}

void DebugSettings::onHciTraceAutoDisable() {
    platform::log::logDefault(coreLog(), "HCI tracing timer expired - disabling unlimited tracing");
    auto s = section("HCITraces");
    if (s) {
        // Both keys must go. If the time stayed, the configuration below would find it in the
        // past, arm the timer with no delay and come back here again and again.
        s->erase("UnlimitedHCIFileSize");
        s->erase("AutoDisableTime");
        platform::prefs::setValue("HCITraces", platform::Value(std::move(*s)), domain());
    } else {
        platform::prefs::removeValue("HCITraces", domain());
    }
    platform::prefs::synchronize(domain());
    // Called directly because the timer's handler is already on the queue; a sync onto the same
    // serial queue would wait for itself.
    configureHciTracing();
}
