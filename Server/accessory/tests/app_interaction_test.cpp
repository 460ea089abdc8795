#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Server/accessory/AppInteraction.h"
#include "Server/accessory/BTAppInteraction.h"
#include "Server/core/Session.h"
#include "Server/core/SessionManager.h"
#include "Server/core/WorkQueue.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/appregistry/AppRegistry.h"
#include "platform/apps/Apps.h"
#include "platform/notify/Notify.h"
#include "platform/paths/paths.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace std::chrono_literals;
using tethrad_test::LogCapture;

// What the app services reported, as text ("launched <bundle>", "terminated <bundle> 0").
struct Recorder : AppInteractionListener {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    bool waitFor(const std::string& e) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s,
                           [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
    }
    void applicationStateChanged(const std::string& b, int state) override {
        add("state " + b + " " + std::to_string(state));
    }
    void applicationLaunched(const std::string& b) override { add("launched " + b); }
    void applicationTerminated(const std::string& b, int reason) override {
        add("terminated " + b + " " + std::to_string(reason));
    }
    void pairingRequestPending(const std::array<uint8_t, 16>& d) override { add("pending " + leDeviceIdString(d)); }
    size_t count(const std::string& e) {
        std::lock_guard<std::mutex> lock(m);
        return std::count(events.begin(), events.end(), e);
    }
};

class AppInteractionTest : public ::testing::Test {
  protected:
    void TearDown() override {
        BTAppInteraction::instance()->resetForTesting();
        AppInteraction::instance()->resetForTesting();
        BTAppInteraction::instance()->setListener(AppInteraction::instance());
        // Whatever was posted for the listener has run before it goes.
        rootQueue().sync([] {});
    }
    BTAppInteraction& apps() { return *BTAppInteraction::instance(); }
    // An app in the registry whose executable is `exe`.
    void registerApp(const std::string& bundle, const std::string& exe) {
        root.writeFile("/etc/tavel/entitlements.d/" + bundle + ".plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>" +
                           exe + "</string><key>BundleIdentifier</key><string>" + bundle +
                           "</string></dict></plist>");
    }
    // The installation daemon's record of an app whose bundle declares `modes` (none: no key).
    void installApp(const std::string& bundle, const std::vector<std::string>& modes, bool withKey = true) {
        std::string dir = "/var/containers/Bundle/" + bundle + "/App.app";
        std::string list;
        for (const auto& m : modes) list += "<string>" + m + "</string>";
        root.writeFile(dir + "/Info.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" +
                           (withKey ? "<key>YKBackgroundModes</key><array>" + list + "</array>" : std::string()) +
                           "</dict></plist>");
        platform::Error error;
        ASSERT_TRUE(platform::appregistry::registerApplicationDictionary(
            platform::Value::dictionary(
                {{"QMBundleIdentifier", bundle}, {"Path", root(dir)}, {"ApplicationType", "User"}}),
            &error));
    }
    // A private copy of a program, so that no other process on the machine counts as the app.
    std::string privateCopy(const std::string& program, const std::string& name) {
        std::string exe = root("/Applications/" + name);
        platform::paths::makeDirectories(root("/Applications"));
        std::filesystem::copy_file(program, exe);
        return exe;
    }
    // The app's executable `exe`, run for 30 s (the case kills it before).
    pid_t startApp(const std::string& exe) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }
    Session* session(const std::string& name) {
        uint32_t handle = 0;
        EXPECT_EQ(SessionManager::instance()->attach(name, &handle), 0);
        sessions.push_back(handle);
        return SessionManager::instance()->sessionForHandle(handle);
    }
    ~AppInteractionTest() override {
        for (uint32_t h : sessions) SessionManager::instance()->detach(h);
    }
    bool waitUntil(const std::function<bool()>& f) {
        for (int i = 0; i < 1000; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    zelko::testing::ScratchRoot root;
    LogCapture log{root};
    std::vector<uint32_t> sessions;
};

TEST_F(AppInteractionTest, AnAppStaysRegisteredUntilItsLastSessionGoes) {
    registerApp("com.example.app", "/usr/bin/true");
    AppInteraction& facade = *AppInteraction::instance();
    Session* a = session("a");
    Session* b = session("b");
    Session* stranger = session("stranger");
    facade.registerApplication(a, "com.example.app", 41);
    facade.registerApplication(b, "com.example.app", 42);  // the first pid stays
    EXPECT_EQ(apps().pidForIdentifier("com.example.app"), 41);
    facade.unregisterApplication(a, "com.example.app");
    EXPECT_EQ(apps().pidForIdentifier("com.example.app"), 41);
    facade.unregisterApplication(stranger, "com.example.app");  // not one of its sessions
    EXPECT_EQ(apps().pidForIdentifier("com.example.app"), 41);
    facade.unregisterApplication(b, "com.example.app");
    EXPECT_EQ(apps().pidForIdentifier("com.example.app"), 0);
}

TEST_F(AppInteractionTest, StatesOfAppsOfOtherClientsAndOfStrangers) {
    std::string exe = privateCopy("/usr/bin/sleep", "Sleeper");
    registerApp("com.example.sleeper", exe);
    AppInteraction& facade = *AppInteraction::instance();
    Session* app = session("app");
    Session* tool = session("tool");
    Session* stranger = session("stranger");
    facade.registerApplication(app, "com.example.sleeper", 0);
    facade.registerApplication(tool, "com.example.tool", 7);  // not in the app registry
    EXPECT_EQ(facade.applicationStateForProcess(app), BTAppInteraction::kStateTerminated);
    EXPECT_EQ(facade.applicationStateForProcess(tool), BTAppInteraction::kStateDaemon);
    EXPECT_EQ(facade.applicationStateForProcess(stranger), BTAppInteraction::kStateUnknown);
    EXPECT_TRUE(log.contains("Application \"\" wasn't registered!"));

    // Backgrounding is a mark of registered apps only.
    EXPECT_FALSE(facade.isBackgroundingSupported(app, true));
    facade.setCentralBackgroundingSupported(app);
    facade.setPeripheralBackgroundingSupported(stranger);
    EXPECT_TRUE(facade.isBackgroundingSupported(app, true));
    EXPECT_FALSE(facade.isBackgroundingSupported(app, false));
    EXPECT_FALSE(facade.isBackgroundingSupported(stranger, false));

    Recorder recorder;
    apps().setListener(&recorder);
    pid_t child = startApp(exe);
    // An app seen starting is launched, not changed; its end is a termination.
    EXPECT_TRUE(recorder.waitFor("launched com.example.sleeper"));
    EXPECT_EQ(facade.applicationStateForProcess(app), BTAppInteraction::kStateForegroundRunning);
    EXPECT_EQ(apps().pidForIdentifier("com.example.sleeper"), child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(recorder.waitFor("terminated com.example.sleeper 0"));
    EXPECT_EQ(apps().pidForIdentifier("com.example.sleeper"), 0);
    apps().resetForTesting();
    apps().setListener(AppInteraction::instance());
    rootQueue().sync([] {});
}

// A process that ends closes its sessions first: its last session can go before the process
// watch hears of the exit, and the app's end is still told, once.
TEST_F(AppInteractionTest, AnAppWhoseLastSessionGoesBeforeItsExitIsHeardStillEnds) {
    std::string exe = privateCopy("/usr/bin/sleep", "Sleeper");
    registerApp("com.example.sleeper", exe);
    pid_t child = startApp(exe);
    ASSERT_TRUE(waitUntil([&] { return platform::apps::processIDForApplication("com.example.sleeper") == child; }));
    Recorder recorder;
    apps().setListener(&recorder);
    apps().registerApplication("com.example.sleeper", child);
    ASSERT_EQ(apps().pidForIdentifier("com.example.sleeper"), child);
    // The unregistration is queued before the exit happens, so it runs before the watch's report.
    apps().runOnQueueForTesting([&] {
        apps().unregisterApplication("com.example.sleeper");
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    });
    EXPECT_TRUE(recorder.waitFor("terminated com.example.sleeper 0"));
    EXPECT_TRUE(log.contains("Application \"com.example.sleeper\" has been terminated"));
    EXPECT_EQ(apps().pidForIdentifier("com.example.sleeper"), 0);
    // A session that goes while its process runs on is no end of the app.
    pid_t other = startApp(exe);
    ASSERT_TRUE(waitUntil([&] { return platform::apps::processIDForApplication("com.example.sleeper") == other; }));
    apps().registerApplication("com.example.sleeper", other);
    ASSERT_EQ(apps().pidForIdentifier("com.example.sleeper"), other);
    apps().unregisterApplication("com.example.sleeper");
    EXPECT_EQ(apps().pidForIdentifier("com.example.sleeper"), 0);  // waits for the unregistration
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    apps().pidForIdentifier("com.example.sleeper");
    rootQueue().sync([] {});
    EXPECT_EQ(recorder.count("terminated com.example.sleeper 0"), 1u);
    apps().resetForTesting();
    apps().setListener(AppInteraction::instance());
    rootQueue().sync([] {});
}

TEST_F(AppInteractionTest, ARestorationLaunchStartsTheAppAndAFailedOneIsTriedThreeTimes) {
    // The app records that it ran.
    std::string exe = root("/Applications/Marker");
    root.writeFile("/Applications/Marker", "#!/bin/sh\necho ran >> " + root("/var/run/marker") + "\n");
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    registerApp("com.example.marker", exe);
    registerApp("com.example.gone", root("/Applications/Gone"));
    AppInteraction& facade = *AppInteraction::instance();
    Session* marker = session("marker");
    Session* gone = session("gone");
    Session* tool = session("tool");
    facade.registerApplication(marker, "com.example.marker", 0);
    facade.registerApplication(gone, "com.example.gone", 0);
    facade.registerApplication(tool, "com.example.tool", 0);
    apps().setTimingForTesting(5000, 1);

    facade.launchApplicationForRestoration("com.example.marker", {"scanner"}, {});
    EXPECT_TRUE(waitUntil([&] { return root.readFile("/var/run/marker") == "ran\n"; }));
    EXPECT_TRUE(log.contains("YKApplicationLaunchOptionsBluetoothCentralsKey = (scanner);"));
    EXPECT_FALSE(log.contains("YKApplicationLaunchOptionsBluetoothPeripheralsKey"));

    facade.launchApplicationForRestoration("com.example.gone", {}, {"beacon"});
    EXPECT_TRUE(waitUntil([&] { return log.contains("Cancelling Launch Attempt, Retry Limit Reached"); }));
    EXPECT_EQ(log.count("Failed To Launch Application com.example.gone"), 3u);
    EXPECT_TRUE(
        log.contains("Attempting To Launch Bundle: com.example.gone Options: { activateSuspended = 1; "
                     "payload = { YKApplicationLaunchOptionsBluetoothPeripheralsKey = (beacon); }; } "
                     "Attempt: 2"));

    // Only apps are launched; an unregistered one is refused with a log.
    facade.launchApplication("com.example.tool");
    facade.launchApplication("com.example.unknown");
    apps().pidForIdentifier("");  // waits for the queue
    EXPECT_FALSE(log.contains("Attempting To Launch Bundle: com.example.tool"));
    EXPECT_TRUE(log.contains("Application \"com.example.unknown\" wasn't registered!"));
}

TEST_F(AppInteractionTest, AssertionsAreCappedRenewedAndCountedDown) {
    registerApp("com.example.app", "/usr/bin/true");
    AppInteraction& facade = *AppInteraction::instance();
    Session* app = session("app");
    Session* tool = session("tool");
    facade.registerApplication(app, "com.example.app", 0);
    facade.registerApplication(tool, "com.example.tool", 0);
    // The countdown is held off while the caps are looked at.
    apps().setTimingForTesting(600000, 3000);
    facade.takeAssertionForProcess(app, 10);
    EXPECT_EQ(apps().assertionSecondsLeft("com.example.app"), 10);
    facade.takeAssertionForProcess(app, 10);
    EXPECT_EQ(apps().assertionSecondsLeft("com.example.app"), 10);
    facade.takeAssertionForProcess(tool, 5);
    EXPECT_EQ(apps().assertionSecondsLeft("com.example.tool"), -1);
    EXPECT_TRUE(
        log.contains("Attempting to take process assertion for untracked process \"com.example.tool\""));
    // Unregistering the app ends its assertion.
    facade.unregisterApplication(app, "com.example.app");
    EXPECT_EQ(apps().assertionSecondsLeft("com.example.app"), -1);

    // Two 5-second ticks end a 10-second assertion.
    apps().resetForTesting();
    apps().setTimingForTesting(5, 3000);
    facade.registerApplication(app, "com.example.app", 0);
    facade.takeAssertionForProcess(app, 10);
    EXPECT_TRUE(waitUntil([&] { return apps().assertionSecondsLeft("com.example.app") == -1; }));
    EXPECT_TRUE(log.contains("Removing expired process assertion for application \"com.example.app\""));
}

TEST_F(AppInteractionTest, AnAssertionTakenAfterTheLastOneWentJoinsThePendingCountdown) {
    registerApp("com.example.app", "/usr/bin/true");
    AppInteraction& facade = *AppInteraction::instance();
    Session* app = session("app");
    facade.registerApplication(app, "com.example.app", 0);
    apps().setTimingForTesting(0, 3000);  // ticks run only when the test says
    facade.takeAssertionForProcess(app, 10);
    // Gone before its first tick (as an invalidation removes it), then taken again: the tick
    // already scheduled serves it, and no second chain counts it down twice as fast.
    facade.unregisterApplication(app, "com.example.app");
    facade.registerApplication(app, "com.example.app", 0);
    facade.takeAssertionForProcess(app, 10);
    EXPECT_EQ(apps().runTicksForTesting(), 1);
    EXPECT_EQ(apps().assertionSecondsLeft("com.example.app"), 5);
    EXPECT_EQ(apps().runTicksForTesting(), 1);
    EXPECT_EQ(apps().assertionSecondsLeft("com.example.app"), -1);
    // The countdown stops once nothing is left.
    EXPECT_EQ(apps().runTicksForTesting(), 0);
}

TEST_F(AppInteractionTest, BackgroundModesComeFromTheInstalledBundle) {
    struct Case {
        const char* bundle;
        std::vector<std::string> modes;
        bool withKey, central, peripheral;
    } cases[] = {
        {"com.example.both", {"audio", "bluetooth-central", "bluetooth-peripheral"}, true, true, true},
        {"com.example.central", {"bluetooth-central"}, true, true, false},
        {"com.example.peripheral", {"bluetooth-peripheral"}, true, false, true},
        {"com.example.neither", {"location"}, true, false, false},
        {"com.example.nokey", {}, false, false, false},
    };
    AppInteraction& facade = *AppInteraction::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle);
        registerApp(c.bundle, root(std::string("/Applications/") + c.bundle));  // one executable each
        installApp(c.bundle, c.modes, c.withKey);
        Session* s = session(c.bundle);
        facade.registerApplication(s, c.bundle, 0);
        EXPECT_EQ(facade.isBackgroundingSupported(s, true), c.central);
        EXPECT_EQ(facade.isBackgroundingSupported(s, false), c.peripheral);
    }
    // A client that is not an app declares nothing, whatever a record says.
    installApp("com.example.tool", {"bluetooth-central"});
    Session* tool = session("tool");
    facade.registerApplication(tool, "com.example.tool", 0);
    EXPECT_FALSE(facade.isBackgroundingSupported(tool, true));
}

TEST_F(AppInteractionTest, AnAppWhoseRecordTheUninstallRemovedEndsWithReasonTwo) {
    apps().resetForTesting();  // listens for uninstalls below this test's root
    for (const char* bundle : {"com.example.gone", "com.example.kept", "com.example.builtin"})
        registerApp(bundle, root(std::string("/Applications/") + bundle));
    // The built-in one has no installation record at all.
    installApp("com.example.gone", {});
    installApp("com.example.kept", {});
    AppInteraction& facade = *AppInteraction::instance();
    Session* gone = session("gone");
    facade.registerApplication(gone, "com.example.gone", 0);
    facade.registerApplication(session("kept"), "com.example.kept", 0);
    facade.registerApplication(session("builtin"), "com.example.builtin", 0);
    Recorder recorder;
    apps().setListener(&recorder);
    auto uninstall = [&](const std::string& bundle) {
        platform::Error error;
        ASSERT_TRUE(platform::appregistry::unregisterApplication(
            platform::URL::fileURL(root("/var/containers/Bundle/" + bundle + "/App.app"), true), &error));
        platform::notify::post("com.zelko.mobile.application_deletion_complete");
    };
    uninstall("com.example.gone");
    EXPECT_TRUE(recorder.waitFor("terminated com.example.gone 2"));
    EXPECT_TRUE(log.contains("applicationsDidUninstall - Application com.example.gone has been uninstalled!"));
    // The next uninstall reports only its own app: not the first again, never an app that
    // had no installation record. Here the daemon removed the bundle and left the record.
    std::filesystem::remove_all(root("/var/containers/Bundle/com.example.kept"));
    platform::notify::post("com.zelko.mobile.application_deletion_complete");
    EXPECT_TRUE(recorder.waitFor("terminated com.example.kept 2"));
    rootQueue().sync([] {});
    EXPECT_EQ(recorder.count("terminated com.example.gone 2"), 1u);
    EXPECT_EQ(recorder.count("terminated com.example.builtin 2"), 0u);
    // It stays registered until its sessions go.
    EXPECT_EQ(apps().pidForIdentifier("com.example.gone"), 0);
    EXPECT_EQ(facade.applicationStateForProcess(gone), BTAppInteraction::kStateTerminated);
    apps().resetForTesting();
    apps().setListener(AppInteraction::instance());
    rootQueue().sync([] {});
}

}  // namespace
