/*
 * Exercises the sysstate calls end to end, with the test itself playing the system's writer: it
 * puts supply files below a scratch root, changes stored values, asks the sleep questions and then
 * reads back what the library reports. Handlers run on a serial queue while the test body runs on
 * its own thread, so what they record is kept under a mutex, and the test waits with a time limit
 * before it compares. Two cases need more than one process: the route check starts this same
 * binary again in a network namespace, and the assertion check forks a child that ends while still
 * holding its record.
 */
#include "platform/sysstate/SystemState.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/plist/PropertyList.h"
#include "platform/prefs/Preferences.h"
#include "testing/scratch/ScratchRoot.h"

namespace ss = platform::sysstate;
using platform::Value;

namespace {

// Counts calls and lets a test wait for the next one.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    // Runs up over the whole life of the object and is never reset, so a second event is awaited
    // with waitFor(2), not with another waitFor(1).
    int count = 0;
    std::vector<std::string> keys;
    void hit(const std::string& key = {}) {
        std::lock_guard<std::mutex> lock(m);
        ++count;
        keys.push_back(key);
        cv.notify_all();
    }
    bool waitFor(int n, int ms = 5000) {
        std::unique_lock<std::mutex> lock(m);
        // The predicate is tested before sleeping, so a hit that came before the wait is not
        // missed. The result is false when fewer than n hits arrived in time.
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return count >= n; });
    }
};

class SysStateTest : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    // Declared after the root, so this reference to the queue is dropped before the scratch root
    // is torn down.
    std::shared_ptr<platform::queue::Queue> q = platform::queue::Queue::createSerial("sysstate.test");
};

TEST_F(SysStateTest, ConfigStoreKeepsValuesAndAnnouncesEachChangedKey) {
    Waiter w;
    // The handler refers to the waiter, so the session is declared after it and is destroyed
    // first.
    ss::ConfigStoreSession session(q, [&](const std::string& key) { w.hit(key); });
    ASSERT_TRUE(session.setNotificationKeys({ss::kComputerNameKey}));

    EXPECT_FALSE(ss::copyConfigValue(ss::kComputerNameKey));
    ASSERT_TRUE(ss::setConfigValue(ss::kComputerNameKey, Value("Lab Watch")));
    ASSERT_TRUE(w.waitFor(1));
    EXPECT_EQ(w.keys[0], std::string(ss::kComputerNameKey));
    auto v = ss::copyConfigValue(ss::kComputerNameKey);
    ASSERT_TRUE(v && v->isString());
    EXPECT_EQ(*v->asString(), "Lab Watch");

    // A key that is not watched is stored but not announced to this session.
    ASSERT_TRUE(
        ss::setConfigValue(ss::kInternetSharingKey, Value::dictionary({{"State", Value(int64_t(1023))}})));
    // Removing a watched key is a change as well and makes the second hit. Had the sharing key
    // been announced, the count would reach 3.
    ASSERT_TRUE(ss::removeConfigValue(ss::kComputerNameKey));
    ASSERT_TRUE(w.waitFor(2));
    // waitFor(2) returns as soon as two hits are in, so it cannot show a surplus one. The pause
    // gives a third announcement time to arrive before the exact count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(w.count, 2);
    EXPECT_FALSE(ss::copyConfigValue(ss::kComputerNameKey));
    EXPECT_TRUE(ss::copyConfigValue(ss::kInternetSharingKey));

    // No keys: nothing is announced any more.
    ASSERT_TRUE(session.setNotificationKeys({}));
    // The key was removed above, so this is a real change; the count may stay at 2 only because
    // the session no longer watches it.
    ss::setConfigValue(ss::kComputerNameKey, Value("Other"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(w.count, 2);
}

TEST_F(SysStateTest, KernelHostNameIsRead) {
    EXPECT_FALSE(ss::kernelHostName().empty());
}

TEST_F(SysStateTest, RadiosApplyStoresTheGivenKeysOnly) {
    Waiter w;
    platform::notify::Token token = -1;
    // Registered before the change is applied, so that the post cannot come ahead of the listener.
    // The call gives 0 on success.
    ASSERT_EQ(platform::notify::registerDispatch(ss::kRadiosApplyNotification, token, q,
                                                 [&](platform::notify::Token) { w.hit(); }),
              0u);
    ASSERT_TRUE(ss::applyRadios(true, std::nullopt));
    ASSERT_TRUE(w.waitFor(1));
    // Reads the preferences domain directly, so the check covers what other readers of that domain
    // would find.
    platform::prefs::Domain d(ss::kRadiosDomain, platform::prefs::User::Any);
    EXPECT_EQ(platform::prefs::copyValue(ss::kAirplaneModeKey, d)->asBool(), std::optional<bool>(true));
    // A key passed as nullopt stays absent; it is not stored as false.
    EXPECT_FALSE(platform::prefs::copyValue(ss::kLowPowerModeKey, d));
    platform::notify::cancel(token);
}

TEST(CellularInterface, Names) {
    // "rmne" is one letter short of the "rmnet" prefix, and the empty name is shorter than any
    // prefix; both must be turned down without a match.
    struct Case {
        const char* name;
        bool cellular;
    } cases[] = {
        {"rmnet0", true}, {"rmnet_data1", true}, {"wwan0", true}, {"ccmni2", true}, {"pdp_ip0", true},
        {"wlan0", false}, {"eth0", false},       {"lo", false},   {"rmne", false},  {"", false}};
    for (const Case& c : cases) EXPECT_EQ(ss::isCellularInterface(c.name), c.cellular) << c.name;
}

// The route checks run again inside a fresh network namespace (through unshare), where the
// test itself adds and removes the default route. The inner run leaves a mark as it starts,
// so that a namespace that could not be made (the machine's limits) skips instead of failing.
struct NamespaceRun {
    // Tells "the namespace never came up" (skip) from "the inner test ran and failed" (failure);
    // the exit status alone cannot, as both are nonzero.
    bool started = false;
    // Stays -1 when the command was not run or did not exit normally.
    int status = -1;
    std::string output;
};

// Runs one RouteInNamespace test in a child copy of this binary and collects its exit code, its
// output and whether it began. An early return leaves started false, which the caller turns into a
// skip.
NamespaceRun runInNamespace(const char* testName) {
    NamespaceRun run;
    char exe[4096] = {};
    // readlink writes no terminating zero. The zeroed buffer and the size less one keep the path
    // terminated, even when it fills the buffer.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return run;
    char dir[] = "/tmp/sysstate-ns-XXXXXX";
    if (!::mkdtemp(dir)) return run;
    std::string mark = std::string(dir) + "/started";
    std::string out = std::string(dir) + "/output";
    // The variable set in front of unshare is inherited by the inner run. The options -r and -n
    // map the user to root in a new user namespace and give a new network namespace, which lets
    // the inner test change routes without touching the machine's own.
    std::string command = std::string("SYSSTATE_IN_NAMESPACE='") + mark + "' unshare -rn '" + exe +
                          "' --gtest_filter=RouteInNamespace." + testName + " >'" + out + "' 2>&1";
    int status = std::system(command.c_str());
    // std::system returns a wait status, not an exit code, so it has to be unpacked first.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.started = ::access(mark.c_str(), F_OK) == 0;
    std::ifstream in(out);
    run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The mark and the output live in this directory, so both must have been read by now.
    std::filesystem::remove_all(dir);
    return run;
}

// One variable does two jobs: being set at all means this is the inner run, and its value is the
// path of the mark file. It is null in an ordinary run.
const char* namespaceMark() {
    return std::getenv("SYSSTATE_IN_NAMESPACE");
}

TEST(RouteInNamespace, DefaultRouteComesAndGoes) {
    if (!namespaceMark()) GTEST_SKIP() << "runs inside RouteWatch.DefaultRouteInAFreshNamespace";
    // Written ahead of the first check, so that a failing check below is reported as a failure and
    // not taken for a missing namespace.
    std::ofstream(namespaceMark()) << "started\n";
    auto r = ss::readDefaultRoute();
    ASSERT_TRUE(r);
    // A new network namespace starts without routes. The result must hold a value with present
    // false: "no default route" is an answer, unlike a failed read.
    EXPECT_FALSE(r->present);

    auto q = platform::queue::Queue::createSerial("route.test");
    Waiter w;
    // Has to exist before the route is added, or the change could pass unseen.
    auto watcher = ss::RouteWatcher::create(q, [&] { w.hit(); });
    ASSERT_TRUE(watcher);
    // The loopback link starts down in a new namespace and must be up before a route can go over
    // it.
    ASSERT_EQ(std::system("ip link set lo up && ip route add default dev lo"), 0);
    // Bringing the link up may already cause the hit. The read that follows is still sound,
    // because both commands had finished before the wait began.
    EXPECT_TRUE(w.waitFor(1));
    r = ss::readDefaultRoute();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->present);
    EXPECT_FALSE(r->cellular);

    ASSERT_EQ(std::system("ip route del default dev lo"), 0);
    // Needs no wait: the command has ended, and the table is read afresh and not through the
    // watcher.
    r = ss::readDefaultRoute();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->present);
}

TEST(RouteWatch, DefaultRouteInAFreshNamespace) {
    // Keeps an inner run from starting yet another one.
    if (namespaceMark()) GTEST_SKIP();
    NamespaceRun run = runInNamespace("DefaultRouteComesAndGoes");
    // Must come before the status check, since a failed unshare also gives a nonzero status.
    if (!run.started) GTEST_SKIP() << "no network namespace could be made here: " << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
}

TEST(RouteWatch, HostRoutesAreReadable) {
    // Whatever the machine's routes are, the dump is read to its end.
    EXPECT_TRUE(ss::readDefaultRoute());
}

TEST_F(SysStateTest, PowerSupplies) {
    // The scratch root holds no supply directory yet, so all three readers must cope with its
    // absence.
    EXPECT_FALSE(ss::hasBattery());
    EXPECT_FALSE(ss::readBattery());
    EXPECT_FALSE(ss::readPowerSource());

    const std::string base = ss::kPowerSupplyDirectory;
    // The values end in a newline, as they do in the real sysfs files, so the readers must accept
    // it.
    root.writeFile(base + "/BAT0/type", "Battery\n");
    root.writeFile(base + "/BAT0/capacity", "57\n");
    root.writeFile(base + "/BAT0/status", "Discharging\n");
    EXPECT_TRUE(ss::hasBattery());
    auto b = ss::readBattery();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->percent, 57u);
    EXPECT_FALSE(b->charging);
    EXPECT_EQ(ss::readPowerSource(), ss::kPowerSourceBattery);

    root.writeFile(base + "/AC/type", "Mains\n");
    root.writeFile(base + "/AC/online", "1\n");
    root.writeFile(base + "/BAT0/status", "Charging\n");
    EXPECT_TRUE(ss::readBattery()->charging);
    // The battery is still there and charging, but an online mains supply outranks it.
    EXPECT_EQ(ss::readPowerSource(), ss::kPowerSourceExternal);

    root.writeFile(base + "/qi/type", "Wireless\n");
    root.writeFile(base + "/qi/online", "1\n");
    // Both chargers are online here, so this checks the order between them: wireless comes before
    // wired.
    EXPECT_EQ(ss::readPowerSource(), ss::kPowerSourceWireless);

    // Supplies that are listed but offline do not count, which leaves the battery as the source.
    root.writeFile(base + "/qi/online", "0\n");
    root.writeFile(base + "/AC/online", "0\n");
    EXPECT_EQ(ss::readPowerSource(), ss::kPowerSourceBattery);

    // A capacity that is not a number gives no reading at all, not 0 percent.
    root.writeFile(base + "/BAT0/capacity", "lots\n");
    EXPECT_FALSE(ss::readBattery());
}

TEST_F(SysStateTest, SleepQuestionsAreAnsweredByTheRegisteredProcess) {
    // Atomic because the test thread sets it while the handler reads it on the queue.
    std::atomic<bool> allow{false};
    std::mutex m;
    std::vector<ss::SystemPowerMessage> seen;
    auto reg = ss::SystemPowerRegistration::create(q, [&](ss::SystemPowerMessage msg) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(msg);
        return allow.load();
    });
    ASSERT_TRUE(reg);
    // Compared with a held false on purpose: a refusal is a definite answer and differs from the
    // empty result of a timeout.
    EXPECT_EQ(ss::askCanSystemSleep(5000), std::optional<bool>(false));
    allow = true;
    EXPECT_EQ(ss::askCanSystemSleep(5000), std::optional<bool>(true));
    EXPECT_EQ(ss::announceSystemWillSleep(5000), std::optional<bool>(true));
    ss::announceSystemHasPoweredOn();
    // The powered-on message takes no answer, so nothing above waits for its delivery. This polls
    // for up to 100 times 20 ms, about two seconds.
    for (int i = 0; i < 100; ++i) {
        {
            // Held just for the size check; keeping it through the sleep would block the handler
            // that is to add the fourth entry.
            std::lock_guard<std::mutex> lock(m);
            if (seen.size() == 4) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(seen, (std::vector<ss::SystemPowerMessage>{ss::kCanSystemSleep, ss::kCanSystemSleep,
                                                         ss::kSystemWillSleep, ss::kSystemHasPoweredOn}));
}

// The sleeper waits for every registration, however late it answers, and a refusal from any
// one of them wins.
TEST_F(SysStateTest, TheSleeperWaitsForEveryRegistration) {
    enum class Late { Allow, Cancel, Never };
    for (Late late : {Late::Allow, Late::Cancel, Late::Never}) {
        auto prompt = ss::SystemPowerRegistration::create(q, [](ss::SystemPowerMessage) { return true; });
        std::atomic<bool> lateAnswered{false};
        auto later = platform::queue::Queue::createSerial("late");
        // Captures late by value, along with references to the flag and the queue, which are
        // declared earlier and so outlive this registration.
        auto slow = ss::SystemPowerRegistration::createAsync(
            q, [&, late](ss::SystemPowerMessage, ss::SystemPowerRegistration::Answer answer) {
                // Drops the answer unused, so this registration stays open and the sleeper runs
                // into its time limit.
                if (late == Late::Never) return;
                later->after(std::chrono::milliseconds(100), [&, late, answer] {
                    // Set before answering, so the flag is already true when the sleeper wakes and
                    // the test looks at it.
                    lateAnswered = true;
                    answer(late == Late::Allow);
                    // Matters in the Cancel round, where this later "true" must not overturn the
                    // refusal just given.
                    answer(true);  // only the first answer counts
                });
            });
        ASSERT_TRUE(prompt && slow);
        // The Never round uses up its whole limit, hence the short 300 ms. In the other rounds
        // 20000 is just a ceiling, as the answer comes after about 100 ms.
        auto result = ss::askCanSystemSleep(late == Late::Never ? 300 : 20000);
        switch (late) {
            case Late::Allow:
                EXPECT_EQ(result, std::optional<bool>(true));
                EXPECT_TRUE(lateAnswered);
                break;
            case Late::Cancel:
                EXPECT_EQ(result, std::optional<bool>(false));
                EXPECT_TRUE(lateAnswered);
                break;
            case Late::Never:
                // Tests for an empty optional. One holding false would count as true here, so a
                // refusal would fail this check.
                EXPECT_FALSE(result);
                break;
        }
        // The sleeper can wake while the late block is still making its second call. An empty
        // block on the same serial queue waits for it to end before the variables it refers to go
        // away.
        later->sync([] {});
    }
}

TEST_F(SysStateTest, WillNotSleepAndWillPowerOnReachRegistrations) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<ss::SystemPowerMessage> seen;
    auto reg = ss::SystemPowerRegistration::create(q, [&](ss::SystemPowerMessage msg) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(msg);
        cv.notify_all();
        return true;
    });
    ASSERT_TRUE(reg);
    ss::announceSystemWillNotSleep();
    {
        std::unique_lock<std::mutex> lock(m);
        // The first message is awaited before the second is sent, so the order compared at the end
        // is fixed.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() == 1; }));
    }
    ss::announceSystemWillPowerOn();
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<ss::SystemPowerMessage>{ss::kSystemWillNotSleep, ss::kSystemWillPowerOn}));
}

TEST_F(SysStateTest, NobodyRegisteredLeavesTheSleeperUnanswered) {
    // With nobody to ask, the result is empty and not a silent yes.
    EXPECT_FALSE(ss::askCanSystemSleep(200));
}

TEST_F(SysStateTest, NotificationStates) {
    // A state that was never set reads as 0, not as unreadable.
    EXPECT_EQ(ss::notificationState(ss::kScreenBlankedNotification), std::optional<uint64_t>(0));
    ASSERT_TRUE(ss::setNotificationState(ss::kScreenBlankedNotification, 1));
    EXPECT_EQ(ss::notificationState(ss::kScreenBlankedNotification), std::optional<uint64_t>(1));
}

TEST_F(SysStateTest, IdleSleepAssertionsAreRecordedWhileHeld) {
    const std::string kind = ss::kPreventUserIdleSystemSleep;
    // Each row breaks a single rule: another kind, a level that is neither 0 nor 255, an empty
    // name, and a name of 129 bytes, one over the limit.
    const struct {
        std::string kind;
        uint32_t level;
        std::string name;
    } refused[] = {
        {"PreventSystemSleep", 255, "com.example.a"},
        {kind, 1, "com.example.a"},
        {kind, 255, ""},
        {kind, 255, std::string(129, 'n')},
    };
    for (const auto& r : refused)
        EXPECT_FALSE(ss::createPowerAssertion(r.kind, r.level, r.name)) << r.kind << " " << r.level << " " << r.name;
    EXPECT_TRUE(ss::listPowerAssertions().empty());

    auto on = ss::createPowerAssertion(kind, 255, "com.example.scan");
    // A level of 0 asserts nothing but is still held, so it gets an id and a record like the
    // other.
    auto off = ss::createPowerAssertion(kind, 0, "com.example.quiet");
    ASSERT_TRUE(on && off);
    EXPECT_NE(*on, 0u);
    EXPECT_NE(*on, *off);
    auto held = ss::listPowerAssertions();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].pid, ::getpid());
    // The list is sorted by process and id, so this relies on the assertion created first having
    // the lower id.
    EXPECT_EQ(held[0].id, *on);
    EXPECT_EQ(held[0].kind, kind);
    EXPECT_EQ(held[0].level, 255u);
    EXPECT_EQ(held[0].name, "com.example.scan");
    EXPECT_EQ(held[1].level, 0u);
    // The record is a property list other tools can read.
    auto value = platform::plist::readFile(root(std::string(ss::kPowerAssertionDirectory) + "/" +
                                                std::to_string(::getpid()) + "-" + std::to_string(*on) + ".plist"));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->getInt("PID"), std::optional<int64_t>(::getpid()));

    EXPECT_TRUE(ss::releasePowerAssertion(*on));
    EXPECT_FALSE(ss::releasePowerAssertion(*on)) << "released twice";
    // Zero is never handed out as an id, so it can never be held.
    EXPECT_FALSE(ss::releasePowerAssertion(0));
    held = ss::listPowerAssertions();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].id, *off);
    EXPECT_TRUE(ss::releasePowerAssertion(*off));
    EXPECT_TRUE(ss::listPowerAssertions().empty());
}

// Another process's assertion is listed while it lives, and not once it died holding it.
TEST_F(SysStateTest, AnAssertionOfAProcessThatDiedIsNotListed) {
    // The child reports over the first pipe once its record exists, then blocks on the second
    // until the parent closes it.
    int ready[2], finish[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(finish), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child drops its own copy of the write end of "finish"; otherwise its read would never
    // see the end of the pipe. It leaves through _exit, which runs no destructors or exit
    // handlers, so the assertion is never released.
    if (child == 0) {
        ::close(finish[1]);
        bool ok = ss::createPowerAssertion(ss::kPreventUserIdleSystemSleep, 255, "com.example.child").has_value();
        char c = ok ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(finish[0], &c, 1);
        ::_exit(0);
    }
    ::close(finish[0]);
    ::close(ready[1]);
    char c = 0;
    // Blocks until the child has reported. The parent has closed its own write end, so a child
    // that died early gives 0 bytes instead of a hang.
    const bool answered = ::read(ready[0], &c, 1) == 1;
    // Taken while the child is still blocked, and so alive; after the pipe is closed it would be
    // too late.
    const auto held = ss::listPowerAssertions();
    // The child ends on this, holding its assertion.
    ::close(finish[1]);
    int status = 0;
    // Reaps the child, so its process id no longer exists at the last listing. The checks on the
    // child's report wait until after this, so that a failed one cannot leave a child behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(answered);
    EXPECT_EQ(c, 'y');
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].pid, child);
    EXPECT_EQ(held[0].name, "com.example.child");
    EXPECT_TRUE(ss::listPowerAssertions().empty());
    ::close(ready[0]);
}

}  // namespace

// Accessory power sources: a record per source while it is held, each change announced, and a
// record that cannot be redirected through a link planted in its place.
TEST_F(SysStateTest, PowerSourcesArePublishedAsRecordsUntilReleased) {
    platform::notify::Token token = 0;
    ASSERT_EQ(platform::notify::registerCheck(ss::kAccessoryPowerSourceNotification, token), 0u);
    bool posted = false;
    platform::notify::check(token, posted);  // the first check reports the registration

    auto left = ss::createPowerSource();
    auto right = ss::createPowerSource();
    ASSERT_TRUE(left && right);
    EXPECT_NE(*left, *right);
    // Two creations lie between the checks, yet they show as one flag: a check tells whether
    // anything was posted since the last one, not how often.
    ASSERT_EQ(platform::notify::check(token, posted), 0u);
    EXPECT_TRUE(posted);
    EXPECT_FALSE(ss::setPowerSourceDetails(*left, Value("not a dictionary")));
    // An id this process does not hold is refused, even with valid details.
    EXPECT_FALSE(ss::setPowerSourceDetails(*left + 100, Value(Value::Dictionary{})));
    ASSERT_TRUE(ss::setPowerSourceDetails(*left, Value::dictionary({{"Current Capacity", Value(80)}})));
    platform::notify::check(token, posted);
    EXPECT_TRUE(posted);

    auto listed = ss::listPowerSources();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, *left);
    EXPECT_EQ(listed[0].pid, static_cast<int>(::getpid()));
    EXPECT_EQ(listed[0].details.getInt("Current Capacity"), 80);
    // The second source was never given details, so it is listed with an empty dictionary.
    EXPECT_EQ(listed[1].details.size(), 0u);

    // A link planted where the record is: the next write replaces the link, the target stays.
    const std::string record = root(std::string(ss::kPowerSourceRegistryDirectory) + "/" +
                                    std::to_string(::getpid()) + "-" + std::to_string(*right) + ".plist");
    // The writing stream sits in its own block, so the text is flushed and closed before the link
    // is made.
    const std::string target = root("/victim");
    { std::ofstream(target) << "untouched"; }
    std::filesystem::remove(record);
    std::filesystem::create_symlink(target, record);
    // Opening the record's path for writing would follow the link and overwrite the target, so the
    // unchanged text below shows that the link itself was replaced.
    ASSERT_TRUE(ss::setPowerSourceDetails(*right, Value::dictionary({{"Name", Value("Case")}})));
    EXPECT_FALSE(std::filesystem::is_symlink(record));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");

    EXPECT_TRUE(ss::releasePowerSource(*left));
    EXPECT_FALSE(ss::releasePowerSource(*left)) << "released twice";
    // The last check cleared the flag, so a true here comes from the writes and the release since
    // then.
    platform::notify::check(token, posted);
    EXPECT_TRUE(posted);
    ASSERT_EQ(ss::listPowerSources().size(), 1u);
    EXPECT_TRUE(ss::releasePowerSource(*right));
    EXPECT_TRUE(ss::listPowerSources().empty());
    platform::notify::cancel(token);
}

// A registry directory that is a link is refused rather than written through.
TEST_F(SysStateTest, APowerSourceRegistryBehindALinkIsRefused) {
    const std::string directory = root(ss::kPowerSourceRegistryDirectory);
    // Makes the parents real directories, so that the last component alone is a link.
    std::filesystem::create_directories(std::filesystem::path(directory).parent_path());
    // The link's target exists and is writable, so a refusal cannot be put down to a dangling
    // link.
    std::filesystem::create_directories(root("/elsewhere"));
    std::filesystem::create_directory_symlink(root("/elsewhere"), directory);
    EXPECT_FALSE(ss::createPowerSource());
    // Shows that creation stopped before anything was written to the far side of the link.
    EXPECT_TRUE(std::filesystem::is_empty(root("/elsewhere")));
}
