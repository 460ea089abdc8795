// The alerts of the app interaction, answered by the real dialogctl in a process of its own
// (registered as the dialog service), the way a user answers them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "Server/accessory/AppInteraction.h"
#include "Server/accessory/BTAppInteraction.h"
#include "Server/core/Session.h"
#include "Server/core/SessionManager.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/dialogs/Dialogs.h"
#include "platform/shell/Shell.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace std::chrono_literals;
using tethrad_test::LogCapture;
using DeviceId = BTAppInteraction::DeviceId;

// Drives the power, launch, pairing and problem-report alerts end to end: a test calls the facade
// or the debug hook, a child dialogctl prints a line for the dialog, and the test answers it by id
// through the child's input. The outcome is read from the fake security manager and listener, the
// captured log, the opened URLs or the launched script's marker. The fixture installs the fakes
// before it starts the child and removes them after the singletons are reset and the child has
// ended. Answers arrive on other threads, so expected results are awaited with a time limit, and
// settle() comes before counting dialogs that must not have appeared.
std::string buildPath(const std::string& relative) {
    const char* dir = std::getenv("ZELKO_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/" + relative;
}

// dialogctl --hold in a process of its own: every dialog waits for an answer by id.
class DialogCtl {
  public:
    explicit DialogCtl(const std::string& exe) {
        int in[2], out[2];
        // Close-on-exec keeps the parent's ends out of the child; the dup2 copies on 0 and 1 don't
        // inherit the flag. Were the child to keep a write end of its own input, closing input_
        // would never give it end of file.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl(exe.c_str(), exe.c_str(), "--hold", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        // Collects the child's output on its own thread, so lines that arrive while no test is
        // waiting are kept for later waits.
        reader_ = std::thread([this, fd = out[0]] {
            std::string pending;
            char buf[512];
            // A read may stop in the middle of a line: "dia" followed by "log 4: x\n" yields one
            // line, because the unfinished part stays in pending. The loop ends when the child's
            // side of the pipe is closed.
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
                pending.append(buf, n);
                for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                    std::lock_guard<std::mutex> lock(m_);
                    lines_.push_back(pending.substr(0, nl));
                    cv_.notify_all();
                }
            }
            ::close(fd);
        });
        // Holds the test until the child prints its ready line. If the exec fails, the child exits
        // with 127, no such line comes, and this fails after 20 seconds.
        EXPECT_TRUE(waitFor("^ready$").has_value());
    }
    ~DialogCtl() {
        ::close(input_);  // the end of its input ends it
        int status = 0;
        // Polls for up to 2000 times 10 ms, about 20 seconds, for the child to leave by itself.
        for (int i = 0; i < 2000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
        // Returns 0 only for a child that is still running. One already reaped by the loop gives
        // -1 here, so the kill is never sent to a pid that is no longer ours.
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        // Must follow the child's end: the reader leaves its loop only once the output pipe
        // reports end of file.
        reader_.join();
    }
    // The first line not yet taken that matches (taking it); its match groups.
    std::optional<std::vector<std::string>> waitFor(const std::string& pattern) {
        std::regex re(pattern);
        std::unique_lock<std::mutex> lock(m_);
        std::optional<std::vector<std::string>> found;
        // The predicate runs under the lock, first on the lines already stored and then after each
        // notification, so a line printed before the call is found too. After 20 seconds without a
        // match the result is empty.
        cv_.wait_for(lock, 20s, [&] {
            for (size_t i = 0; i < lines_.size(); ++i) {
                std::smatch m;
                // A taken line is marked and not erased, which keeps the indices stable and leaves
                // the full history to count(). The search is not anchored, so patterns carry their
                // own ^ and $ where they need them.
                if (taken_.count(i) || !std::regex_search(lines_[i], m, re)) continue;
                taken_.insert(i);
                found.emplace();
                // The groups are copied as strings while the lock is held, since the match points
                // into lines_, which may be reallocated by the next push.
                for (const auto& g : m) found->push_back(g.str());
                return true;
            }
            return false;
        });
        return found;
    }
    // The id of the next dialog whose line matches.
    int dialog(const std::string& pattern) {
        // From "dialog 7: Power Off | ..." group 1 is "7", so 7 is returned. The line is taken
        // with it, so asking again with the same pattern gives the next dialog and not this one.
        auto m = waitFor("^dialog ([0-9]+): .*" + pattern);
        EXPECT_TRUE(m.has_value()) << pattern;
        // Ids are unsigned digits in the pattern, so -1 can't be mistaken for a real one.
        return m ? std::stoi((*m)[1]) : -1;
    }
    // Sends "ID BUTTON" or "ID BUTTON TEXT" and returns once the child has acknowledged the id: "3
    // 1 123456" waits for "answered 3". This confirms only that dialogctl took the answer; its
    // effect in the daemon code has to be awaited separately.
    void answer(const std::string& line) {
        std::string l = line + "\n";
        EXPECT_EQ(::write(input_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
        EXPECT_TRUE(waitFor("^answered " + line.substr(0, line.find(' ')) + "$").has_value());
    }
    // Counts over every line received so far, taken or not, so "^dialog " gives the number of
    // dialogs shown since the child started.
    size_t count(const std::string& pattern) {
        std::regex re(pattern);
        std::lock_guard<std::mutex> lock(m_);
        return std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) { return std::regex_search(l, re); });
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::thread reader_;
    // Guards lines_ and taken_, which the reader thread and the test share.
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    // Indices into lines_, valid because that vector only ever grows.
    std::set<size_t> taken_;
};

// What the alerts asked of the LE security manager and the application manager.
struct Security : LeSecurityManagerApi {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> answers;  // "DEVICE accept PASSKEY" or "DEVICE reject"
    // Records the verdict as text. The passkey is printed as a number, so leading zeros vanish:
    // 000042 is heard as "accept 42".
    int respondToPairingRequest(const LeDeviceId& d, bool accept, uint32_t passkey) override {
        std::lock_guard<std::mutex> lock(m);
        answers.push_back(leDeviceIdString(d) + (accept ? " accept " + std::to_string(passkey) : " reject"));
        cv.notify_all();
        return 0;
    }
    // Takes the oldest answer, waiting up to 20 seconds for one. "none" stands for no answer, so a
    // comparison fails with a readable value.
    std::string next() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, 20s, [&] { return !answers.empty(); });
        if (answers.empty()) return "none";
        std::string a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
};

// Names only devices whose first id byte is 1; the others get an empty name. All of them share one
// address.
struct Devices : LeDeviceManagerApi {
    std::string getName(const LeDeviceId& d) override { return d[0] == 1 ? "Ring" : ""; }
    bool getAddress(const LeDeviceId&, LeDeviceAddress& a) override {
        a = {1, {0x66, 0x55, 0x44, 0x33, 0x22, 0xC1}};
        return true;
    }
};

// Remembers each device announced as pending. Entries are not removed, so waitFor() also succeeds
// for an announcement made before the call.
struct Pending : AppInteractionListener {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> devices;
    void applicationStateChanged(const std::string&, int) override {}
    void applicationLaunched(const std::string&) override {}
    void applicationTerminated(const std::string&, int) override {}
    void pairingRequestPending(const std::array<uint8_t, 16>& d) override {
        std::lock_guard<std::mutex> lock(m);
        devices.push_back(leDeviceIdString(d));
        cv.notify_all();
    }
    bool waitFor(const std::string& d) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 20s, [&] { return std::find(devices.begin(), devices.end(), d) != devices.end(); });
    }
};

// Ids built here differ in their first byte alone, so device(1) and device(2) are distinct while
// two calls of device(1) compare equal.
DeviceId device(uint8_t first) {
    DeviceId d{};
    d[0] = first;
    d[15] = 0x42;
    return d;
}

// Gives each test a scratch root, a captured log, fake managers and a running dialogctl. The
// singletons outlive a test, so TearDown has to undo whatever was installed in them.
class AppAlertsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string exe = buildPath("tools/dialogctl/dialogctl");
        ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
        // Ties the dialog service's signing identifier to this executable by its canonical path.
        // It is written before the child starts, so the entry is there when the child registers.
        root.writeFile("/etc/tavel/entitlements.d/dialogs.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>" +
                           std::filesystem::canonical(exe).string() + "</string><key>SigningIdentifier</key><string>" +
                           platform::dialogs::kServiceSigningIdentifier + "</string></dict></plist>");
        installLeSecurityManager(&security);
        installLeDeviceManager(&devices);
        // Without this the settings and report tests couldn't observe URLs, so the setup stops
        // here if it fails.
        ASSERT_TRUE(platform::shell::setOpenURLAvailable(true));
        dialogs = std::make_unique<DialogCtl>(exe);
    }
    void TearDown() override {
        BTAppInteraction::instance()->resetForTesting();
        AppInteraction::instance()->resetForTesting();
        // Undoes a listener that a test put in place of the facade.
        BTAppInteraction::instance()->setListener(AppInteraction::instance());
        // The empty block makes TearDown wait for the root queue before the dialogs and fakes go
        // away.
        rootQueue().sync([] {});
        dialogs.reset();
        // The fakes are members of the fixture; leaving their addresses installed would let later
        // code reach destroyed objects.
        installLeSecurityManager(nullptr);
        installLeDeviceManager(nullptr);
        for (uint32_t h : sessions) SessionManager::instance()->detach(h);
    }
    BTAppInteraction& apps() { return *BTAppInteraction::instance(); }
    // Maps an executable to a bundle identifier through an entitlements entry, one file per
    // bundle, so a second call for the same bundle replaces the first.
    void registerApp(const std::string& bundle, const std::string& exe) {
        root.writeFile("/etc/tavel/entitlements.d/" + bundle + ".plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>" + exe +
                           "</string><key>BundleIdentifier</key><string>" + bundle + "</string></dict></plist>");
    }
    // Attaches a session and keeps its handle, so that TearDown can detach it whatever the test
    // did with it.
    Session* session(const std::string& name) {
        uint32_t handle = 0;
        EXPECT_EQ(SessionManager::instance()->attach(name, &handle), 0);
        sessions.push_back(handle);
        return SessionManager::instance()->sessionForHandle(handle);
    }
    std::vector<std::string> opened() { return platform::shell::openedURLs().value_or(std::vector<std::string>{}); }
    // Tries up to 2000 times with 10 ms between, about 20 seconds. The condition is called
    // repeatedly, so it must be free of side effects.
    bool waitUntil(const std::function<bool()>& f) {
        for (int i = 0; i < 2000; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Waits for the app-interaction queue.
    void settle() { apps().pidForIdentifier(""); }

    // Declared first because the log capture is built from it and must be destroyed before it.
    zelko::testing::ScratchRoot root;
    LogCapture log{root};
    Security security;
    Devices devices;
    std::unique_ptr<DialogCtl> dialogs;
    std::vector<uint32_t> sessions;
};

TEST_F(AppAlertsTest, PowerAlertOpensBluetoothSettingsOnlyFromItsSettingsButton) {
    registerApp("com.example.app", "/usr/bin/true");
    AppInteraction& facade = *AppInteraction::instance();
    Session* app = session("app");
    Session* stranger = session("stranger");
    facade.registerApplication(app, "com.example.app", 0);

    // Nothing for the settings app itself, nor (validated) for a session of no app.
    facade.showPowerAlertForBundle("com.zelko.Preferences");
    facade.showPowerAlert(stranger);
    facade.showPowerAlert(app);
    facade.showPowerAlert(app);  // while one is up: nothing more
    // Buttons are answered by their place in this list: 1 is OK, 2 is Settings.
    int first = dialogs->dialog("Power Off \\| .*buttons: OK, Settings");
    settle();
    // Four calls have been made and one dialog exists, which covers the settings app, the stranger
    // and the repeated request together.
    EXPECT_EQ(dialogs->count("^dialog "), 1u);
    dialogs->answer(std::to_string(first) + " 1");
    // OK is logged as the cancel button. Waiting for that line first makes the next check
    // meaningful, since the answer has been handled by then.
    EXPECT_TRUE(waitUntil([&] { return log.contains("with cancel button"); }));
    EXPECT_TRUE(opened().empty());

    // The unvalidated form shows it for any app; "Settings" opens the Bluetooth settings.
    facade.showPowerAlertForBundle("com.example.other");
    // The first power dialog also matches this pattern, but its line is already taken.
    int second = dialogs->dialog("Power Off");
    dialogs->answer(std::to_string(second) + " 2");
    EXPECT_TRUE(waitUntil([&] { return opened() == std::vector<std::string>{"prefs:root=Bluetooth"}; }));
    EXPECT_TRUE(log.contains(
        "User responded to power notification callback for application \"com.example.other\" with settings button"));
}

TEST_F(AppAlertsTest, LaunchAlertsAreSuppressedReplacedAndLaunchFromView) {
    std::string exe = root("/Applications/Marker");
    // The script appends a line each time it runs, so the marker's content tells how often the app
    // was launched.
    root.writeFile("/Applications/Marker", "#!/bin/sh\necho ran >> " + root("/var/run/marker") + "\n");
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    registerApp("com.example.marker", exe);
    AppInteraction& facade = *AppInteraction::instance();
    Session* app = session("marker");
    Session* stranger = session("stranger");
    facade.registerApplication(app, "com.example.marker", 0);

    facade.showAppLaunchAlert(stranger, device(1), 2);  // no app: nothing
    facade.showAppLaunchAlert(app, device(1), 2);
    int connected = dialogs->dialog("Marker \\| .*buttons: View, Close");
    // The event differs, 3 after 2, yet the alert is still a duplicate: what counts is the app and
    // the device.
    facade.showAppLaunchAlert(app, device(1), 3);  // the same device: suppressed
    settle();
    EXPECT_TRUE(log.contains("Suppressing duplicate notification for application \"com.example.marker\""));
    // A disconnection of the same device replaces the alert; so does another device's event.
    facade.showAppLaunchAlert(app, device(1), 1);
    int disconnected = dialogs->dialog("Marker");
    EXPECT_TRUE(dialogs->waitFor("^closed " + std::to_string(connected) + "$").has_value());
    facade.showAppLaunchAlert(app, device(2), 2);
    int other = dialogs->dialog("Marker");
    EXPECT_TRUE(dialogs->waitFor("^closed " + std::to_string(disconnected) + "$").has_value());

    // "Close" launches nothing; "View" launches the app.
    dialogs->answer(std::to_string(other) + " 2");
    EXPECT_TRUE(waitUntil([&] { return log.contains("with cancel button"); }));
    // Device 2 was shown just before, but its alert has been answered, so it no longer suppresses
    // a new one.
    facade.showAppLaunchAlert(app, device(2), 2);
    int view = dialogs->dialog("Marker");
    dialogs->answer(std::to_string(view) + " 1");
    // Exactly one "ran" proves both halves: "View" started the script, and the earlier "Close" did
    // not.
    EXPECT_TRUE(waitUntil([&] { return root.readFile("/var/run/marker") == "ran\n"; }));
    EXPECT_TRUE(log.contains("Attempting to launch application \"com.example.marker\""));

    // The app coming to the front takes its alert away.
    facade.showAppLaunchAlert(app, device(3), 3);
    int cancelled = dialogs->dialog("Marker");
    facade.cancelAppLaunchAlert(app);
    EXPECT_TRUE(dialogs->waitFor("^closed " + std::to_string(cancelled) + "$").has_value());
}

// An app's launch alert stays while any of its sessions is registered and goes with the last.
TEST_F(AppAlertsTest, TheLastSessionOfAnAppTakesItsLaunchAlertWithIt) {
    root.writeFile("/Applications/Marker", "#!/bin/sh\n");
    registerApp("com.example.marker", root("/Applications/Marker"));
    AppInteraction& facade = *AppInteraction::instance();
    Session* first = session("marker.1");
    Session* second = session("marker.2");
    facade.registerApplication(first, "com.example.marker", 0);
    facade.registerApplication(second, "com.example.marker", 0);
    // Raised through the first session on purpose, so that unregistering that very session shows
    // whether the alert belongs to the session or to the app.
    facade.showAppLaunchAlert(first, device(1), 2);
    int shown = dialogs->dialog("Marker");

    facade.unregisterApplication(first, "com.example.marker");
    // Still up: the same device's next event is suppressed as a duplicate of it.
    facade.showAppLaunchAlert(second, device(1), 3);
    settle();
    EXPECT_TRUE(log.contains("Suppressing duplicate notification for application \"com.example.marker\""));

    facade.unregisterApplication(second, "com.example.marker");
    EXPECT_TRUE(dialogs->waitFor("^closed " + std::to_string(shown) + "$").has_value());
}

// The same through the daemon's composition: the application manager registers and ends the
// app's LE session, as the LE attribute service asks it to at check-in and when the app goes.
TEST_F(AppAlertsTest, TheManagerEndingAnAppsLastSessionTakesItsLaunchAlert) {
    root.writeFile("/Applications/Marker", "#!/bin/sh\n");
    registerApp("com.example.marker", root("/Applications/Marker"));
    installAppInteractionComponent();
    AppManager::Registration r;
    r.bundleIdentifier = "com.example.marker";
    r.sessionName = "com.example.marker-central";
    Session* app = nullptr;
    // Registration and its end both run on the low-energy queue; sync makes the session pointer
    // available here when the call returns.
    lowEnergyQueue().sync([&] {
        int32_t power = 0;
        bool blacklist = false;
        app = AppManager::instance()->registerSession(r, power, blacklist);
    });
    // Stops the test before the null pointer would be used as a session.
    ASSERT_NE(app, nullptr);
    AppInteraction::instance()->showAppLaunchAlert(app, device(1), 2);
    int shown = dialogs->dialog("Marker");

    lowEnergyQueue().sync([&] { AppManager::instance()->unregisterSession(app, false); });
    EXPECT_TRUE(dialogs->waitFor("^closed " + std::to_string(shown) + "$").has_value());
    // The component and its handler are process-wide, so they are taken out again for the tests
    // that follow.
    AppManager::instance()->resetForTesting();
    DebugSettings::setTapToFixlogHandler(nullptr);
    installAppInteraction(nullptr);
}

TEST_F(AppAlertsTest, PairingAnswersReachTheSecurityManager) {
    // type, dialogctl's answer ("1 TEXT" or "2"), what the security manager hears.
    struct Case {
        // Types 0 and 4 offer Pair and Cancel, type 1 only Cancel, and type 2 a field for the
        // passkey.
        int type;
        const char* answer;
        // A pattern for the dialog's line, so the bars and brackets in it are escaped.
        const char* shown;
        const char* heard;
    } cases[] = {
        {0, "1", "Pairing \\| Body \\| buttons: Pair, Cancel", "accept 777"},
        {0, "2", "Pairing", "reject"},
        // Its only button cancels: the pairing goes on through the device.
        {1, "1", "Pairing \\| Body \\| buttons: Cancel \\|", "reject"},
        {2, "1 123456", "field:  \\(secure\\)", "accept 123456"},
        {2, "1 000042", "field", "accept 42"},
        {2, "1", "field", "accept 777"},  // nothing typed: the request's passkey
        {2, "1 1000000", "field", "reject"},
        {2, "1 12ab", "field", "reject"},
        {2, "1 -5", "field", "reject"},
        {2, "2 123456", "field", "reject"},
        {4, "1", "Pairing \\| Body \\| buttons: Pair, Cancel", "accept 777"},
        {4, "2", "Pairing", "reject"},
    };
    AppInteraction& facade = *AppInteraction::instance();
    LeDeviceId d = device(1);
    std::string id = leDeviceIdString(d);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.answer);
        // 777 is the request's own passkey, heard back when the user accepts without typing one. A
        // typed text replaces it if it is a whole number in range: 123456 passes, while 1000000,
        // "12ab" and "-5" turn the acceptance into a rejection.
        facade.showPairingAlert(nullptr, &d, c.type, 777);
        int shown = dialogs->dialog(c.shown);
        dialogs->answer(std::to_string(shown) + " " + c.answer);
        // Taking the verdict before the next round keeps the cases apart, as a second request
        // would queue behind a dialog still shown.
        EXPECT_EQ(security.next(), id + " " + c.heard);
    }
    // The passkey is never logged, typed or given.
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);) {
        // Only the message: the time and thread ids before it may hold the digits by chance.
        const size_t level = line.find("> ");
        // Keeps what follows the first "> "; a line without that mark is checked whole.
        const std::string message = level == std::string::npos ? line : line.substr(level + 2);
        if (message.find("pairing") != std::string::npos || message.find("passkey") != std::string::npos) {
            // 123456 was typed in the field and 777 came with the request, so the two checks cover
            // both sources.
            EXPECT_EQ(message.find("123456"), std::string::npos) << line;
            EXPECT_EQ(message.find("777"), std::string::npos) << line;
        }
    }

    // A type no alert knows is refused at once, shown to no one.
    facade.showPairingAlert(nullptr, &d, 3, 0);
    EXPECT_EQ(security.next(), id + " reject");
    settle();
    // One dialog for each case in the table, twelve in all, so the type 3 request added none.
    EXPECT_EQ(dialogs->count("^dialog "), std::size(cases));
}

TEST_F(AppAlertsTest, PairingRequestsWaitTheirTurnAndAreCancelledWhereTheyStand) {
    // The facade makes itself the listener when it is first made: made first, then replaced.
    AppInteraction& facade = *AppInteraction::instance();
    Pending pending;
    apps().setListener(&pending);
    LeDeviceId a = device(1), b = device(2), c = device(3);
    facade.showPairingAlert(nullptr, &a, 0, 0);
    int first = dialogs->dialog("Pairing");
    facade.showPairingAlert(nullptr, &b, 0, 0);
    facade.showPairingAlert(nullptr, &c, 0, 0);
    settle();
    // Three requests, one dialog: b and c wait in the queue.
    EXPECT_EQ(dialogs->count("^dialog "), 1u);
    // A queued one leaves without touching the one shown.
    facade.cancelPairingAlert(c);
    settle();
    EXPECT_TRUE(log.contains("Clearing queued pairing notification for device \"" + leDeviceIdString(c) + "\""));
    // The queue still holds the request being shown, so a and b make two after c has left.
    EXPECT_EQ(apps().pairingQueueForTesting().size(), 2u);

    // Answering the first tells the listener of the next, which shows only when asked.
    dialogs->answer(std::to_string(first) + " 1");
    EXPECT_EQ(security.next(), leDeviceIdString(a) + " accept 0");
    EXPECT_TRUE(pending.waitFor(leDeviceIdString(b)));
    // Starts as true so that the false expected below must have been written by the call.
    bool shown = true;
    EXPECT_EQ(apps().pairingQueueForTesting(&shown).size(), 1u);
    EXPECT_FALSE(shown);
    facade.showNextPairingAlert();
    int second = dialogs->dialog("Pairing");
    // Cancelling the one shown withdraws it, and its late answer would count for nothing.
    facade.cancelPairingAlert(b);
    EXPECT_TRUE(dialogs->waitFor("^closed " + std::to_string(second) + "$").has_value());
    EXPECT_TRUE(log.contains("Clearing active pairing notification"));
    facade.showNextPairingAlert();  // an empty queue shows nothing
    settle();
    EXPECT_EQ(dialogs->count("^dialog "), 2u);
    // The verdict on a was taken earlier, so an empty list shows that cancelling b and c sent the
    // security manager nothing.
    EXPECT_TRUE(security.answers.empty());
}

TEST_F(AppAlertsTest, WithoutTheDialogServiceAPairingIsRejected) {
    // Resetting waits for the child to end, so the service is gone before the request is made.
    // TearDown's own reset then finds nothing to do.
    dialogs.reset();  // no one serves the dialogs
    LeDeviceId a = device(1);
    AppInteraction::instance()->showPairingAlert(nullptr, &a, 0, 0);
    EXPECT_EQ(security.next(), leDeviceIdString(a) + " reject");
}

// Python's percent-encoding of every byte but letters and digits.
std::string pythonQuote(const std::string& text) {
    // The text travels as hex, so quotes, spaces, newlines and NUL bytes need no shell escaping.
    // The bytes are read as unsigned, so 0xff becomes "ff", two digits that fit the buffer with
    // its terminator.
    std::string hex;
    for (unsigned char ch : text) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", ch);
        hex += b;
    }
    // Python's quote leaves - . _ ~ alone even with no safe characters, so they are replaced
    // afterwards: "-._~" becomes "%2D%2E%5F%7E". An empty text is passed as a quoted empty
    // argument, or argv[1] would not exist.
    std::string command = "python3 -c \"import sys, urllib.parse; s = bytes.fromhex(sys.argv[1]); "
                          "q = urllib.parse.quote(s, safe=''); "
                          "print(q.replace('-', '%2D').replace('.', '%2E').replace('_', '%5F').replace('~', '%7E'))\" " +
                          (hex.empty() ? std::string("''") : hex);
    FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    // Drops the newline that print adds, which is not part of the encoding.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(ProblemReport, EncodingMatchesPython) {
    // The last string has six written bytes and a length of 7, so its terminating NUL is encoded
    // too. The accented one checks that encoding goes byte by byte, not by character.
    for (std::string s : std::vector<std::string>{"", "plain09AZaz", "a b&c=d?e/f#g%h+i", "-._~", "héllo wörld ✓", "100% \"q\" <x>",
                          std::string("nul\x01\x7f\xff", 7)}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(BTAppInteraction::percentEncode(s), pythonQuote(s));
    }
}

TEST(ProblemReport, QueriesEncodeEveryPartAndRefuseUnknownTypes) {
    // Type 0 has a fixed title and drops the detail text. The & and = inside the component id are
    // encoded, so they can't start a parameter of their own.
    EXPECT_EQ(BTAppInteraction::problemReportQuery(0, "ignored", "7&x=1", "Blue tooth", "1.0"),
              "Title=BT%20Controller%20Crashed&Classification=Crash%2FHang%2FData%20Loss"
              "&ComponentID=7%26x%3D1&ComponentName=Blue%20tooth&ComponentVersion=1%2E0");
    // Type 1 appends the detail to its title. An empty part keeps its key, as ComponentID= shows.
    EXPECT_EQ(BTAppInteraction::problemReportQuery(1, "fw: 0x12", "", "BT", "All"),
              "Title=BT%20Controller%20Error%20Found%3A%20fw%3A%200x12&Classification=Crash%2FHang%2FData%20Loss"
              "&ComponentID=&ComponentName=BT&ComponentVersion=All");
    // An unknown type gives an empty query instead of a partial one.
    EXPECT_EQ(BTAppInteraction::problemReportQuery(2, "", "", "", ""), "");
}

TEST_F(AppAlertsTest, TheStacksProblemReportPromptOpensTheReportFormFromItsOwnQueue) {
    // The file ends in a newline, yet the URL expected below has "?" straight after the address,
    // so the line end must be stripped.
    root.writeFile("/etc/tethrad/problem-report-url", "fixlog://new\n", 0644);
    installAppInteractionComponent();
    // As the stack calls it: the hook returns at once, the prompt waits on its own queue.
    DebugSettings::forwardTapToFixlog(1, "chip error 3", "1234", "Bluetooth", "All");
    int prompt = dialogs->dialog("Your device has BT Crashes \\| File a fixlog now\\? \\| buttons: OK, Cancel");
    dialogs->answer(std::to_string(prompt) + " 1");
    std::string expected = "fixlog://new?Title=BT%20Controller%20Error%20Found%3A%20chip%20error%203"
                           "&Classification=Crash%2FHang%2FData%20Loss&ComponentID=1234&ComponentName=Bluetooth"
                           "&ComponentVersion=All";
    EXPECT_TRUE(waitUntil([&] { return opened() == std::vector<std::string>{expected}; }));

    // "Cancel" and an unknown type open nothing.
    DebugSettings::forwardTapToFixlog(0, "", "", "", "");
    dialogs->answer(std::to_string(dialogs->dialog("BT Crashes")) + " 2");
    DebugSettings::forwardTapToFixlog(2, "", "", "", "");
    // An unknown type still brings up the prompt; it is refused only after OK, when the report
    // would be opened.
    dialogs->answer(std::to_string(dialogs->dialog("BT Crashes")) + " 1");
    EXPECT_TRUE(waitUntil([&] { return log.contains("Invalid Tap-To-Fixlog Type 2"); }));
    // The one URL is from the first prompt, so neither the cancelled nor the invalid report added
    // another.
    EXPECT_EQ(opened().size(), 1u);

    // An address others may change is not used.
    root.writeFile("/etc/tethrad/problem-report-url", "http://elsewhere/\n", 0666);
    ::chmod(root("/etc/tethrad/problem-report-url").c_str(), 0666);
    // Mode 0644 was accepted above; with 0666 the address reads as empty although the file has
    // content.
    EXPECT_EQ(BTAppInteraction::problemReportAddress(), "");
    // Removes the handler and the interaction that the component installed, so that later tests
    // don't inherit them.
    DebugSettings::setTapToFixlogHandler(nullptr);
    installAppInteraction(nullptr);
}

}  // namespace
