/*
 * Checks the system monitor from two sides. The tests built on FixedSystemMonitor call its notify
 * methods directly and look at listener bookkeeping, the combined sleep answer and the log text.
 * Those built on PlatformMonitorTest run the real platform monitor against a scratch root: they
 * change stored settings, files or notification states, then wait for the resulting callback. Both
 * kinds use Recorder, which turns callbacks into text lines that a test can wait for or count.
 * Callbacks may arrive on another thread, so listeners have to be removed, and work already under
 * way finished, before the objects they use are destroyed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Server/core/WorkQueue.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "Server/managers/tests/FixedSystemMonitor.h"
#include "Server/platform/Chipset.h"
#include "platform/log/Log.h"
#include "platform/prefs/Preferences.h"
#include "platform/sysstate/SystemState.h"
#include "testing/scratch/ScratchRoot.h"

namespace ss = platform::sysstate;
using platform::Value;

namespace {

// Records every notification as a line of text and lets the test wait for a given line.
struct Recorder : HostnameListener,
                  TetheringListener,
                  WifiListener,
                  PowerModeListener,
                  PowerManagementListener,
                  BatteryListener,
                  SystemKeybagUnlockListener,
                  PowerSourceListener,
                  MicrophoneListener,
                  ScreenStateListener {
    // Guards lines, which callbacks append to while the test thread searches. Code that reads
    // lines directly has to hold it too, unless the notifications ran on the test's own thread.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
    // Not guarded by m, so set it before the recorder is registered as a listener.
    bool sleepAnswer = true;

    void add(std::string line) {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(std::move(line));
        cv.notify_all();
    }
    // Searches the whole history, not just new lines: a line recorded before the call satisfies it
    // at once. It therefore cannot prove that something happened a second time; use count for
    // that. Returns false once ms milliseconds pass without the line.
    bool waitFor(const std::string& line, int ms = 5000) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
    }
    size_t count(const std::string& line) {
        std::lock_guard<std::mutex> lock(m);
        return std::count(lines.begin(), lines.end(), line);
    }
    void hostnameChanged(std::string name) override { add("host " + name); }
    void tetheringChanged(bool e, uint8_t c, uint8_t x) override {
        // The uint8_t counts promote to int, so they print as digits rather than characters: true,
        // 2, 5 gives "tether 1 2/5".
        add("tether " + std::to_string(e) + " " + std::to_string(c) + "/" + std::to_string(x));
    }
    void wifiChanged(bool a) override { add("wifi " + std::to_string(a)); }
    // The two flags are joined without a separator, airplane mode first: "modes 10" is airplane
    // on, low power off.
    void powerModesChanged(bool a, bool l) override { add("modes " + std::to_string(a) + std::to_string(l)); }
    bool canSystemSleep() override {
        add("canSleep");
        return sleepAnswer;
    }
    void systemWillSleep() override { add("willSleep"); }
    void systemHasPoweredOn() override { add("poweredOn"); }
    void batteryChanged(bool c, uint8_t p) override {
        add("battery " + std::to_string(c) + " " + std::to_string(p));
    }
    void keybagUnlocked(bool u) override { add("keybag " + std::to_string(u)); }
    void powerSourceChanged(int s) override { add("source " + std::to_string(s)); }
    void microphoneChanged(bool a) override { add("mic " + std::to_string(a)); }
    void screenStateChanged(bool on) override { add("screen " + std::to_string(on)); }
};

TEST(SystemMonitorLists, SourceRunsExactlyWhileTheListHasListeners) {
    FixedSystemMonitor monitor;
    Recorder a, b;
    monitor.addWifiListener(&a);
    // Adding the same listener again neither starts the source again nor stores a second entry,
    // since the single removal of a further down is enough to stop it.
    monitor.addWifiListener(&a);
    EXPECT_EQ(monitor.starts[kMonitorWifi], 1);
    monitor.addWifiListener(&b);
    monitor.removeWifiListener(&b);
    // Removing a listener that is no longer in the list must change nothing. If removals were
    // merely counted, this one would stop the source while a is still registered.
    monitor.removeWifiListener(&b);
    EXPECT_EQ(monitor.stops[kMonitorWifi], 0);
    monitor.removeWifiListener(&a);
    EXPECT_EQ(monitor.stops[kMonitorWifi], 1);
    monitor.addWifiListener(&a);
    // starts and stops are running totals, so a restart after the list was empty shows as 2.
    EXPECT_EQ(monitor.starts[kMonitorWifi], 2);
    monitor.removeWifiListener(&a);

    // Each list has its own delegate; the host-name list's is the monitor itself.
    monitor.addHostnameListener(&a);
    monitor.addScreenStateListener(&a);
    EXPECT_EQ(monitor.starts[kMonitorHostname], 1);
    EXPECT_EQ(monitor.starts[kMonitorScreen], 1);
    EXPECT_EQ(monitor.starts[kMonitorWifi], 2);
    monitor.removeHostnameListener(&a);
    monitor.removeScreenStateListener(&a);
}

TEST(SystemMonitorLists, SleepIsAllowedOnlyWhenEveryListenerAllows) {
    FixedSystemMonitor monitor;
    Recorder yes, no;
    no.sleepAnswer = false;
    monitor.addPowerManagementListener(&yes);
    EXPECT_TRUE(monitor.notifyPowerManagement(kCanSystemSleepEvent));
    monitor.addPowerManagementListener(&no);
    EXPECT_FALSE(monitor.notifyPowerManagement(kCanSystemSleepEvent));
    // The other events ask nothing and always answer true.
    EXPECT_TRUE(monitor.notifyPowerManagement(kSystemWillSleepEvent));
    EXPECT_TRUE(monitor.notifyPowerManagement(kSystemHasPoweredOnEvent));
    // An unknown event number also answers true, and the list checked next shows that it reaches
    // no listener.
    EXPECT_TRUE(monitor.notifyPowerManagement(7));
    // Two "canSleep" lines, because yes was asked once alone and once together with no.
    EXPECT_EQ(yes.lines, (std::vector<std::string>{"canSleep", "canSleep", "willSleep", "poweredOn"}));
    monitor.removePowerManagementListener(&yes);
    monitor.removePowerManagementListener(&no);
}

TEST(SystemMonitorLists, NotificationLogs) {
    zelko::testing::ScratchRoot root;
    // The log settings are shared by the whole process. They are saved here and put back before
    // the checks, so later tests do not keep logging to this test's file.
    platform::log::Settings saved = platform::log::settings();
    platform::log::Settings s;
    s.info = true;
    s.file = "/var/log/monitor.log";
    platform::log::configure(s);
    FixedSystemMonitor monitor;
    // No listener is registered in this test: the log lines are written even when nobody is
    // listening.
    monitor.notifyBattery(false, 42);
    monitor.notifyBattery(true, 100);
    monitor.notifyPowerModes(true, true);
    monitor.notifyWifi(false);
    // 3 lies outside the sources 0 to 2 that the platform monitor reports below, so it is logged
    // as unknown.
    monitor.notifyPowerSource(3);
    monitor.notifyHostname("Ada's watch");
    platform::log::configure(saved);
    std::string log = root.readFile("/var/log/monitor.log");
    EXPECT_NE(log.find("Battery capacity is now at 42% (discharging)"), std::string::npos) << log;
    EXPECT_NE(log.find("Battery capacity is now at 100% (charging)"), std::string::npos);
    EXPECT_NE(log.find("Power Modes are now: Airplane LowPower"), std::string::npos);
    EXPECT_NE(log.find("WiFi is now not associated"), std::string::npos);
    EXPECT_NE(log.find("Power source is now unknown"), std::string::npos);
    // Names are private.
    EXPECT_NE(log.find("Hostname has been set to \"<private>\""), std::string::npos);
}

// A controller whose statistics say whether it slept.
struct SleepyChipset : Chipset {
    uint32_t id = 0;
    bool slept = false;
    // Counts both kinds of statistics read, so a test can tell that the controller was not
    // consulted at all.
    int reads = 0;
    uint32_t chipId() const override { return id; }
    int readProfilingStats(bool, uint16_t (&v)[4]) override {
        ++reads;
        // Sets just the element that tells whether the chip slept; the others keep what the caller
        // put there. The detailed variant below uses element 3 instead.
        v[2] = slept ? 1 : 0;
        return 0;
    }
    int readDetailedProfileStats(uint32_t (&v)[14]) override {
        ++reads;
        v[3] = slept ? 1 : 0;
        return 0;
    }
};

class ClockedMonitor : public PlatformSystemMonitor {
  public:
    // In seconds. Time moves only when a test changes this value, so minutes of sleep can be
    // tested without waiting.
    double now = 1000;

  protected:
    double absoluteTime() override { return now; }
};

class PlatformMonitorTest : public ::testing::Test {
  protected:
    // Runs before the fixture's members are destroyed, so callbacks still queued find monitor and
    // r alive. An empty sync returns once the work queued ahead of it is done; repeating it also
    // covers jobs that queue further jobs.
    void TearDown() override {
        for (int i = 0; i < 3; ++i) rootQueue().sync([] {});
    }
    zelko::testing::ScratchRoot root;
    ClockedMonitor monitor;
    // Members are destroyed in reverse order, so r goes before monitor. A test that registers r
    // must remove it again, or monitor would be left with a dangling pointer.
    Recorder r;
};

TEST_F(PlatformMonitorTest, HostnameFromTheStoreElseTheKernel) {
    std::string name;
    // The fresh scratch root holds no computer name yet, so the kernel's name is returned.
    ASSERT_EQ(monitor.getHostname(name), 0);
    EXPECT_EQ(name, ss::kernelHostName());
    monitor.addHostnameListener(&r);
    ASSERT_TRUE(ss::setConfigValue(ss::kComputerNameKey, Value("Lab Watch")));
    EXPECT_TRUE(r.waitFor("host Lab Watch"));
    ASSERT_EQ(monitor.getHostname(name), 0);
    EXPECT_EQ(name, "Lab Watch");
    monitor.removeHostnameListener(&r);
}

TEST_F(PlatformMonitorTest, Tethering) {
    // The starting values are deliberately not the expected ones: the checks show that a read
    // which fails with 1 still resets its outputs.
    bool enabled = true;
    uint8_t current = 9, max = 9;
    EXPECT_EQ(monitor.getTetheringState(&enabled, &current, &max), 1);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(current, 0);
    monitor.addTetheringListener(&r);
    // A change of the host name is not a change of the sharing state.
    monitor.addHostnameListener(&r);
    // Without "State" the read fails, so nobody is told.
    ss::setConfigValue(ss::kInternetSharingKey, Value::dictionary({{"Hosts", Value::dictionary({})}}));
    // The absence of a callback cannot be waited for, so the test gives a wrong one time to
    // arrive. The count has to be zero here because the same line is awaited later, and waitFor
    // would accept an early one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(r.count("tether 0 0/0"), 0u);
    ss::setConfigValue(ss::kInternetSharingKey,
                       Value::dictionary({{"State", Value(int64_t(1023))},
                                          {"Hosts", Value::dictionary({{"Current", Value(int64_t(2))},
                                                                       {"Max", Value(int64_t(5))}})}}));
    EXPECT_TRUE(r.waitFor("tether 1 2/5"));
    // State 1022 counts as off although it is not zero, and without "Hosts" both counts are
    // reported as 0.
    ss::setConfigValue(ss::kInternetSharingKey, Value::dictionary({{"State", Value(int64_t(1022))}}));
    EXPECT_TRUE(r.waitFor("tether 0 0/0"));
    monitor.removeHostnameListener(&r);
    monitor.removeTetheringListener(&r);
    std::lock_guard<std::mutex> lock(r.m);
    // rfind with position 0 is a prefix test. r also listened for host names, so a "host" line
    // here would mean that a sharing change was reported to the wrong list.
    for (const std::string& l : r.lines) EXPECT_EQ(l.rfind("tether", 0), 0u) << l;
}

TEST_F(PlatformMonitorTest, PowerModesFollowApply) {
    bool a = true, l = true;
    EXPECT_EQ(monitor.getPowerModes(&a, &l), 0);
    EXPECT_FALSE(a);
    EXPECT_FALSE(l);
    monitor.addPowerModeListener(&r);
    ASSERT_TRUE(ss::applyRadios(true, false));
    EXPECT_TRUE(r.waitFor("modes 10"));
    // nullopt leaves airplane mode as it was, hence 11 and not 01.
    ASSERT_TRUE(ss::applyRadios(std::nullopt, true));
    EXPECT_TRUE(r.waitFor("modes 11"));
    // A key of another kind makes the read fail; the listeners keep their last value.
    platform::prefs::setValue(ss::kLowPowerModeKey, Value("yes"),
                              platform::prefs::Domain(ss::kRadiosDomain, platform::prefs::User::Any));
    EXPECT_EQ(monitor.getPowerModes(&a, &l), 1);
    // Airplane mode goes off while the low power key still holds a string, so the read fails and
    // no line is added. A monitor that reused the old low power value would report "modes 01"
    // here. The next call replaces the string with a boolean, and reading works again.
    ASSERT_TRUE(ss::applyRadios(false, std::nullopt));
    ASSERT_TRUE(ss::applyRadios(false, false));
    EXPECT_TRUE(r.waitFor("modes 00"));
    EXPECT_EQ(r.count("modes 01"), 0u);
    monitor.removePowerModeListener(&r);
}

TEST_F(PlatformMonitorTest, CanSleepIsAskedOncePerCycle) {
    Recorder other;
    other.sleepAnswer = false;
    monitor.addPowerManagementListener(&r);
    monitor.addPowerManagementListener(&other);
    // r allows sleep but other refuses, and one refusal decides the answer.
    EXPECT_EQ(ss::askCanSystemSleep(5000), std::optional<bool>(false));
    // The same cycle: allowed without asking again.
    EXPECT_EQ(ss::askCanSystemSleep(5000), std::optional<bool>(true));
    EXPECT_EQ(r.count("canSleep"), 1u);
    EXPECT_EQ(ss::announceSystemWillSleep(5000), std::optional<bool>(true));
    EXPECT_TRUE(r.waitFor("willSleep"));
    // Will-sleep started a new cycle.
    EXPECT_EQ(ss::askCanSystemSleep(5000), std::optional<bool>(false));
    EXPECT_EQ(r.count("canSleep"), 2u);
    ss::announceSystemHasPoweredOn();
    // Nobody answers this one: the monitor may still be telling the second listener when the
    // first has heard it, and removing a listener does not wait for a call already on its way.
    EXPECT_TRUE(r.waitFor("poweredOn"));
    // other is local to this test and is gone before TearDown drains the queue, so its last
    // callback has to be awaited here.
    EXPECT_TRUE(other.waitFor("poweredOn"));
    monitor.removePowerManagementListener(&r);
    monitor.removePowerManagementListener(&other);
    // Tests that the optional is empty, meaning nobody answered within 200 ms, and not that the
    // answer was false.
    EXPECT_FALSE(ss::askCanSystemSleep(200));
}

TEST_F(PlatformMonitorTest, MissedSleepResetsTheController) {
    SleepyChipset chip;
    Chipset::install(&chip);
    std::vector<int> resets;
    // The handler keeps a reference to the local resets, so no power event may reach the monitor
    // after this test's body ends.
    monitor.setControllerResetHandler([&](int status) { resets.push_back(status); });
    root.writeFile(std::string(ss::kPowerSupplyDirectory) + "/BAT0/type", "Battery\n");
    root.writeFile(std::string(ss::kPowerSupplyDirectory) + "/BAT0/capacity", "80\n");

    // The first two rows pin the limit: 180 seconds of sleep is not checked, 181 is. Beyond it, a
    // reset is expected only if the chip belongs to a known family and its statistics say it
    // stayed awake.
    struct Case {
        double sleptSeconds;
        uint32_t chip;
        bool slept;
        bool reset;
    } cases[] = {
        {180, 0, false, false},                               // not long enough
        {181, 0, false, true},                                // first family, stayed awake
        {300, 0, true, false},                                // it slept
        {300, 2500, false, true},                             // second family
        {300, 2500, true, false}, {300, 4000, false, false},  // unknown family: no check
    };
    for (const Case& c : cases) {
        chip.id = c.chip;
        chip.slept = c.slept;
        resets.clear();
        // Statistics reads are limited to about one a minute, so 120 seconds between cycles keeps
        // one case from blocking the next. The first case sleeps at 1120 and wakes at 1300,
        // exactly 180 seconds; the second sleeps at 1420 and wakes at 1601, which is 181.
        monitor.now += 120;  // the power statistics may be read again
        monitor.handleSystemPower(ss::kSystemWillSleep);
        monitor.now += c.sleptSeconds;
        monitor.handleSystemPower(ss::kSystemHasPoweredOn);
        EXPECT_EQ(resets, c.reset ? std::vector<int>{769} : std::vector<int>{})
            << c.sleptSeconds << " " << c.chip;
    }
    // A wake without a sleep before it checks nothing.
    chip.reads = 0;
    monitor.handleSystemPower(ss::kSystemHasPoweredOn);
    EXPECT_EQ(chip.reads, 0);
    // The installed pointer refers to the local chip, so it must be cleared before chip goes out
    // of scope.
    Chipset::install(nullptr);
}

TEST_F(PlatformMonitorTest, PowerStatisticsThrottle) {
    EXPECT_TRUE(monitor.canReadPowerStatistics(true));
    monitor.now += 30;
    // The read at 1000 was 30 seconds ago. This refusal does not move the last read: at 1061 the
    // interval still counts from 1000, giving 61 seconds.
    EXPECT_FALSE(monitor.canReadPowerStatistics(true));
    monitor.now += 31;
    // Without update the last read does not move, so it stays readable.
    EXPECT_TRUE(monitor.canReadPowerStatistics(false));
    EXPECT_TRUE(monitor.canReadPowerStatistics(true));
    EXPECT_FALSE(monitor.canReadPowerStatistics(true));
    // The clock went back: the interval starts again from there.
    monitor.now -= 500;
    // The clock is now at 561, before the last read at 1061. The interval restarts at 561, so 620
    // is still too early (59 seconds) and 622 is allowed (61). Without the restart, reading would
    // stay blocked until the clock had caught up with the old time.
    EXPECT_FALSE(monitor.canReadPowerStatistics(true));
    monitor.now += 59;
    EXPECT_FALSE(monitor.canReadPowerStatistics(true));
    monitor.now += 2;
    EXPECT_TRUE(monitor.canReadPowerStatistics(true));
}

TEST_F(PlatformMonitorTest, BatteryAndPowerSource) {
    bool charging = false;
    uint8_t percent = 0;
    // Without a battery (capability A absent): full and charging.
    ASSERT_EQ(monitor.getBatteryState(&charging, &percent), 0);
    EXPECT_TRUE(charging);
    EXPECT_EQ(percent, 100);
    int source = -1;
    EXPECT_EQ(monitor.getPowerSource(&source), 1);

    const std::string base = ss::kPowerSupplyDirectory;
    root.writeFile(base + "/BAT0/type", "Battery\n");
    root.writeFile(base + "/BAT0/capacity", "31\n");
    root.writeFile(base + "/BAT0/status", "Discharging\n");
    monitor.addBatteryListener(&r);
    monitor.addPowerSourceListener(&r);
    // The files have to be complete before the notification is posted, because the callback
    // reports what they hold when the monitor reads them.
    platform::notify::post(ss::kBatteryPercentNotification);
    EXPECT_TRUE(r.waitFor("battery 0 31"));
    platform::notify::post(ss::kPowerSourceNotification);
    EXPECT_TRUE(r.waitFor("source 0"));
    // BAT0 is still present and discharging, but a charger that is online takes precedence over
    // it.
    root.writeFile(base + "/charger/type", "Wireless\n");
    root.writeFile(base + "/charger/online", "1\n");
    platform::notify::post(ss::kPowerSourceNotification);
    EXPECT_TRUE(r.waitFor("source 2"));
    // Only the type is rewritten; online stays 1 from before, so the source moves straight from 2
    // to 1.
    root.writeFile(base + "/charger/type", "USB\n");
    platform::notify::post(ss::kPowerSourceNotification);
    EXPECT_TRUE(r.waitFor("source 1"));
    monitor.removeBatteryListener(&r);
    monitor.removePowerSourceListener(&r);
}

TEST_F(PlatformMonitorTest, NamedStates) {
    bool v = true;
    EXPECT_EQ(monitor.isKeybagUnlocked(&v), 0);
    EXPECT_TRUE(v);
    EXPECT_EQ(monitor.isKaluEnabled(&v), 1);
    EXPECT_EQ(monitor.getSpareFlag(&v), 0);
    EXPECT_FALSE(v);

    monitor.addMicrophoneListener(&r);
    monitor.addScreenStateListener(&r);
    monitor.addKeybagUnlockListener(&r);
    ss::setNotificationState(PlatformSystemMonitor::microphoneNotificationName(), 3);
    EXPECT_TRUE(r.waitFor("mic 1"));
    // 2 is not zero yet means off, while 3 means on, so the state cannot be treated as a plain
    // nonzero flag.
    ss::setNotificationState(PlatformSystemMonitor::microphoneNotificationName(), 2);
    EXPECT_TRUE(r.waitFor("mic 0"));
    // The state says whether the screen is blanked, the callback whether it is on, so the value is
    // inverted: 1 gives "screen 0".
    ss::setNotificationState(ss::kScreenBlankedNotification, 1);
    EXPECT_TRUE(r.waitFor("screen 0"));
    ss::setNotificationState(ss::kScreenBlankedNotification, 0);
    EXPECT_TRUE(r.waitFor("screen 1"));
    platform::notify::post(ss::kKeybagFirstUnlockNotification);
    EXPECT_TRUE(r.waitFor("keybag 1"));
    monitor.removeMicrophoneListener(&r);
    monitor.removeScreenStateListener(&r);
    monitor.removeKeybagUnlockListener(&r);
}

TEST_F(PlatformMonitorTest, WifiAndContainerPath) {
    bool associated = false;
    // Just the success of the call is checked, not whether the machine is associated.
    EXPECT_EQ(monitor.isWifiAssociated(&associated), 0);
    std::string path;
    EXPECT_EQ(monitor.getContainerPath(path), 0);
    ASSERT_FALSE(path.empty());
    // The path must begin with the scratch root, so that the test leaves the real system's
    // directories alone.
    EXPECT_EQ(path.rfind(root.path(), 0), 0u) << path;
    std::string again;
    monitor.getContainerPath(again);
    EXPECT_EQ(again, path);
    // No callback is awaited: this runs the real source's start and stop back to back.
    monitor.addWifiListener(&r);
    monitor.removeWifiListener(&r);
}

}  // namespace
