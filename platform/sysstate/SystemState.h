#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/notify/Notify.h"
#include "platform/objects/Value.h"
#include "platform/queue/Queue.h"

// The operating system's state that the daemons watch, each in a real Linux form or as a
// file below the root together with a named notification (platform/notify) that announces
// each change, so that a test or a tool can stand in for the system's own writer.
namespace platform::sysstate {

// ---- Configuration store -------------------------------------------------------------
// A small store of named values ("/Library/Preferences/com.zelko.SystemConfiguration.plist"
// below the root, written through platform/prefs); every change posts the key's notification.
inline constexpr const char* kConfigStoreDomain = "com.zelko.SystemConfiguration";
inline constexpr const char* kComputerNameKey = "ComputerName";  // string
inline constexpr const char* kInternetSharingKey =
    "InternetSharing";  // {"State", "Hosts": {"Current", "Max"}}

std::optional<Value> copyConfigValue(std::string_view key);
bool setConfigValue(std::string_view key, const Value& value);
bool removeConfigValue(std::string_view key);
std::string configNotificationName(std::string_view key);
// The kernel's host name (empty when it cannot be read).
std::string kernelHostName();

// Tells `handler` (on `queue`) the key of every change to one of the watched keys.
class ConfigStoreSession {
  public:
    using Handler = std::function<void(const std::string& key)>;
    ConfigStoreSession(std::shared_ptr<queue::Queue> queue, Handler handler);
    ~ConfigStoreSession();
    ConfigStoreSession(const ConfigStoreSession&) = delete;
    ConfigStoreSession& operator=(const ConfigStoreSession&) = delete;
    // Replaces the watched keys; false when a registration failed.
    bool setNotificationKeys(const std::vector<std::string>& keys);

  private:
    void cancelAll();
    std::shared_ptr<queue::Queue> queue_;
    std::shared_ptr<Handler> handler_;
    std::vector<notify::Token> tokens_;
};

// ---- Radios preferences --------------------------------------------------------------
// "AirplaneMode" and "LowPowerMode" in the domain "com.zelko.radios" (any user); a writer
// posts kRadiosApplyNotification once its change is complete.
inline constexpr const char* kRadiosDomain = "com.zelko.radios";
inline constexpr const char* kAirplaneModeKey = "AirplaneMode";
inline constexpr const char* kLowPowerModeKey = "LowPowerMode";
inline constexpr const char* kRadiosApplyNotification = "com.zelko.radios.apply";
// Sets the keys given and posts "apply".
bool applyRadios(std::optional<bool> airplaneMode, std::optional<bool> lowPowerMode);

// ---- Network reachability ------------------------------------------------------------
// Whether the kernel's main routing table holds a default route, and whether that route
// leaves over a cellular interface, read through rtnetlink.
struct DefaultRoute {
    bool present = false;
    bool cellular = false;
};
std::optional<DefaultRoute> readDefaultRoute();
// Interface names of cellular modems: "rmnet*", "wwan*", "ccmni*", "pdp_ip*".
bool isCellularInterface(std::string_view name);

// Calls `handler` on `queue` after each change of routes, addresses or links.
class RouteWatcher {
  public:
    static std::unique_ptr<RouteWatcher> create(std::shared_ptr<queue::Queue> queue,
                                                std::function<void()> handler);
    ~RouteWatcher();
    RouteWatcher(const RouteWatcher&) = delete;
    RouteWatcher& operator=(const RouteWatcher&) = delete;

  private:
    RouteWatcher() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- Power supplies ("/sys/class/power_supply" below the root) ------------------------
inline constexpr const char* kPowerSupplyDirectory = "/sys/class/power_supply";
inline constexpr const char* kBatteryPercentNotification = "com.zelko.system.powersources.percent";
inline constexpr const char* kPowerSourceNotification = "com.zelko.system.powersources.source";
enum PowerSourceKind : int { kPowerSourceBattery = 0, kPowerSourceExternal = 1, kPowerSourceWireless = 2 };
struct BatteryReading {
    bool charging = false;
    unsigned percent = 0;
};
bool hasBattery();
// Nothing without a battery or when its capacity cannot be read.
std::optional<BatteryReading> readBattery();
// An online wireless charger, else an online wired supply, else the battery; nothing when
// there is no supply at all.
std::optional<int> readPowerSource();

// ---- System sleep and wake -----------------------------------------------------------
// The sleeper sets the state of a message's notification to a fresh question number and posts
// it. Every registration (a record file in kSleepRegistrationDirectory below the root, named
// "<pid>-<serial>") answers the two messages that need one, at once or later, in its file
// "<record>.answer" ("<question> <1|2>") and posts kSleepAnswerNotification; the sleeper waits
// until every live registration answered that question or its time is up.
enum SystemPowerMessage : uint32_t {
    kCanSystemSleep = 0xE0000270,
    kSystemWillSleep = 0xE0000280,
    kSystemWillNotSleep = 0xE0000290,
    kSystemHasPoweredOn = 0xE0000300,
    kSystemWillPowerOn = 0xE0000320,
};
inline constexpr const char* kCanSleepNotification = "com.zelko.system.power.canSleep";
inline constexpr const char* kWillSleepNotification = "com.zelko.system.power.willSleep";
inline constexpr const char* kWillNotSleepNotification = "com.zelko.system.power.willNotSleep";
inline constexpr const char* kHasPoweredOnNotification = "com.zelko.system.power.hasPoweredOn";
inline constexpr const char* kWillPowerOnNotification = "com.zelko.system.power.willPowerOn";
inline constexpr const char* kSleepAnswerNotification = "com.zelko.system.power.answer";
inline constexpr const char* kSleepRegistrationDirectory = "/run/zelko/sleepregistrations";
inline constexpr uint64_t kSleepAllow = 1;
inline constexpr uint64_t kSleepCancel = 2;

// A process's registration for the system-power messages.
class SystemPowerRegistration {
  public:
    // Answers at once whether the sleep may go on (ignored for messages that need no answer).
    using Handler = std::function<bool(SystemPowerMessage)>;
    // Answers through `answer`, now or later; only the first call counts.
    using Answer = std::function<void(bool allow)>;
    using AsyncHandler = std::function<void(SystemPowerMessage, Answer answer)>;
    static std::unique_ptr<SystemPowerRegistration> create(std::shared_ptr<queue::Queue> queue,
                                                           Handler handler);
    static std::unique_ptr<SystemPowerRegistration> createAsync(std::shared_ptr<queue::Queue> queue,
                                                                AsyncHandler handler);
    ~SystemPowerRegistration();
    SystemPowerRegistration(const SystemPowerRegistration&) = delete;
    SystemPowerRegistration& operator=(const SystemPowerRegistration&) = delete;

  private:
    SystemPowerRegistration() = default;
    std::shared_ptr<AsyncHandler> handler_;
    std::vector<notify::Token> tokens_;
    std::string record_;
};

// The sleeper's side: true when every registration allowed, false when one refused, nothing
// when none is registered or not all answered within `timeoutMs` (and none refused).
std::optional<bool> askCanSystemSleep(int timeoutMs);
std::optional<bool> announceSystemWillSleep(int timeoutMs);
void announceSystemWillNotSleep();
void announceSystemHasPoweredOn();
void announceSystemWillPowerOn();

// ---- Other named states --------------------------------------------------------------
// Linux has no key bag: the device counts as unlocked since boot, and the notification is
// posted by whoever stands for the first unlock.
inline constexpr const char* kKeybagFirstUnlockNotification = "com.zelko.keybag.firstUnlock";
// The state of that notification while the device has not been unlocked since boot; any
// other state (0 when never set) counts as unlocked.
inline constexpr uint64_t kKeybagLockedSinceBootState = 1;
inline constexpr const char* kScreenBlankedNotification = "com.zelko.lanvis.hasBlankedScreen";
// 64-bit state of a named notification; nothing when it cannot be read.
std::optional<uint64_t> notificationState(std::string_view name);
bool setNotificationState(std::string_view name, uint64_t state, bool postToo = true);

// ---- Idle-sleep power assertions ------------------------------------------------------
// An assertion of the kind kPreventUserIdleSystemSleep at level 255 keeps the system from
// sleeping while its user is idle, for as long as it is held (level 0 is held but asserts
// nothing). Each held assertion is a record "<pid>-<id>.plist" in kPowerAssertionDirectory
// below the root (a dictionary of "Kind", "Level", "Name" and "PID"), removed at release;
// where a system bus runs, an asserting one also holds logind's idle inhibitor, closed at
// release. A process's records go with its assertions, and those a dead process left
// behind are not listed.
inline constexpr const char* kPowerAssertionDirectory = "/run/zelko/powerassertions";
inline constexpr const char* kPreventUserIdleSystemSleep = "PreventUserIdleSystemSleep";
inline constexpr uint32_t kPowerAssertionLevelOn = 255;
inline constexpr uint32_t kPowerAssertionLevelOff = 0;
using PowerAssertionId = uint32_t;
// The new assertion's id (never 0); nothing for another kind, a level other than on or off,
// an empty name or one over 128 bytes, or a record that could not be written.
std::optional<PowerAssertionId> createPowerAssertion(std::string_view kind, uint32_t level,
                                                     std::string_view name);
// False when this process holds no assertion with that id.
bool releasePowerAssertion(PowerAssertionId id);
struct PowerAssertionRecord {
    int pid = 0;
    PowerAssertionId id = 0;
    std::string kind;
    uint32_t level = 0;
    std::string name;
};
// Every live process's held assertions, by process and id.
std::vector<PowerAssertionRecord> listPowerAssertions();


// ---- Accessory power sources ---------------------------------------------------------
// The batteries of connected accessories that the system shows beside its own. Each source a
// process publishes is a record "<pid>-<id>.plist" in kPowerSourceRegistryDirectory below the
// root holding its details dictionary, written only by the publishing daemon (atomically, never
// through a link) and removed at release; every creation, change and release posts
// kAccessoryPowerSourceNotification. Records a dead process left behind are not listed.
inline constexpr const char* kPowerSourceRegistryDirectory = "/run/zelko/powersources";
inline constexpr const char* kAccessoryPowerSourceNotification = "com.zelko.system.powersources.accessory";
using PowerSourceId = uint32_t;
// The new source's id (never 0), registered with empty details; nothing when its record could
// not be written.
std::optional<PowerSourceId> createPowerSource();
// Replaces the source's details (a dictionary); false for a source this process does not hold,
// a value that is not a dictionary, or a record that could not be written.
bool setPowerSourceDetails(PowerSourceId id, const Value& details);
// False when this process holds no source with that id.
bool releasePowerSource(PowerSourceId id);
struct PowerSourceRecord {
    int pid = 0;
    PowerSourceId id = 0;
    Value details;
};
// Every live process's published sources, by process and id.
std::vector<PowerSourceRecord> listPowerSources();

}  // namespace platform::sysstate
