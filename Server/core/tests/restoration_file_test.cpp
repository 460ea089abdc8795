/*
 * Checks when the restoration file is written, kept, removed or refused, and what the daemon makes
 * of it at the next start. Live sessions registered with AppManager cause the file to be written,
 * while writeArchive() puts one in place as input for restoreAppSessions() or the keybag unlock.
 * Results are read from the manager's records, the log, the file itself and the calls the doubles
 * record. AppManager and DaemonCore are singletons, so each test has to leave them reset, and work
 * on the manager's records goes through the LE queue.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Server/core/DaemonCore.h"
#include "Server/core/Session.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/apps/StateRestoration.h"
#include "Server/core/messaging/LeScanOptions.h"
#include "Server/core/tests/AppRegistration.h"
#include "Server/core/tests/FakeLeEvents.h"
#include "Server/core/tests/LeDoubles.h"
#include "Server/core/tests/Plistlib.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/plist/PropertyList.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::Value;
using tethrad_test::deviceId;
using tethrad_test::FakeEvents;
using tethrad_test::LeDoubles;
using tethrad_test::LogCapture;
using tethrad_test::readWithPlistlib;

// The doubles, with the backgrounding marks of recreated records ("central <session name>").
struct RestoreDoubles : LeDoubles {
    // Filled while a restore runs on the LE queue; the tests read it after le() has returned, so
    // it needs no lock.
    std::vector<std::string> backgrounding;
    void setCentralBackgroundingSupported(Session* s) override {
        backgrounding.push_back("central " + s->getName());
    }
    void setPeripheralBackgroundingSupported(Session* s) override {
        backgrounding.push_back("peripheral " + s->getName());
    }
};

// Gives each test its own file tree, log and doubles around the shared AppManager. The two bundles
// installed in SetUp are the ones whose archived records can be restored.
class RestorationFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The apps of the records below are installed; records of apps that are not are dropped.
        for (const char* bundle : {"com.example.app", "com.example.live"})
            root.writeFile(
                std::string("/etc/tavel/entitlements.d/") + bundle + ".plist",
                std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key>"
                            "<string>/usr/bin/true</string><key>BundleIdentifier</key><string>") +
                    bundle + "</string></dict></plist>");
    }
    void TearDown() override {
        // Both objects outlive the fixture: a terminating flag or records left behind would change
        // the next test.
        DaemonCore::instance()->setTerminating(false);
        AppManager::instance()->resetForTesting();
    }
    template <typename F>
    void le(F f) {
        // Blocks until f has run, so the lambdas may capture locals by reference and their results
        // can be read on the next line.
        lowEnergyQueue().sync(f);
    }
    AppManager& manager() { return *AppManager::instance(); }
    Session* registerApp(FakeEvents& events, uint32_t kind, const std::string& bundle,
                         const std::string& restore) {
        // The counter keeps session names apart even for the same bundle: the first app registered
        // in a test gets "-1", the next "-2".
        return tethrad_test::registerTestApp(events, kind, bundle, bundle + "-" + std::to_string(++counter),
                                             restore);
    }
    // Goes through the LE queue itself, so the tests call it, and the helpers built on it, from
    // outside le().
    std::string path() {
        std::string p;
        le([&] { p = manager().restorationFileURL(); });
        return p;
    }
    bool fileExists() { return std::filesystem::exists(path()); }
    // A file as an earlier run of the daemon left it.
    void writeArchive(const std::vector<const AppSession*>& records) {
        // The daemon may not have made the directory yet, and the write needs it to exist.
        std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
        ASSERT_TRUE(restoration::write(path(), restoration::archive(records)));
    }
    zelko::testing::ScratchRoot root;
    LogCapture log{root};
    RestoreDoubles doubles;
    int counter = 0;
};

TEST_F(RestorationFileTest, TheFileLivesInTheSystemGroupContainer) {
    std::string p = path();
    EXPECT_EQ(p.rfind(root.path(), 0), 0u) << p;
    const std::string tail = "/Library/Database/com.zelko.bluetooth-restoration-v1.plist";
    // Keeps the subtraction below from wrapping round if the path were shorter than the expected
    // tail.
    ASSERT_GE(p.size(), tail.size());
    EXPECT_EQ(p.substr(p.size() - tail.size()), tail);
    EXPECT_EQ(path(), p);  // resolved once
}

// Follows one record through scanning, tracking a device, losing its app and being dropped, and
// compares the file after each step. The two other apps stay registered throughout and must not
// show up in it.
TEST_F(RestorationFileTest, TheFileFollowsTheRestorableRecords) {
    FakeEvents background, plain, peripheral;
    background.background = true;
    Session* b = registerApp(background, 0, "com.example.background", "scanner");
    registerApp(plain, 0, "com.example.plain", "scanner");  // no background entitlement
    registerApp(peripheral, 1, "com.example.peripheral", "beacon");  // peripherals never qualify live

    LeScanOptions options;
    options.services.push_back(BluetoothUUID::fromBytes(std::vector<uint8_t>{0x18, 0x0F}.data(), 2));
    // Starting the scan is enough to have the file written; nothing here asks for it.
    le([&] { EXPECT_EQ(manager().startScan(b, options), 0); });
    ASSERT_TRUE(fileExists());
    struct stat st{};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    // The mask drops the file type bits. The owner alone may read and write the file, which goes
    // with the refusal of files writable by others in a test below.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readWithPlistlib(path()), "centralSessions com.example.background - scanner data\n");

    // Still active through a tracked device; the entry stays after the scan stops.
    le([&] {
        // The device is added before the scan stops, so the record has some activity at every
        // moment and its entry has no reason to go.
        manager().central(b)->peripherals.insert(deviceId(1));
        manager().stopScan(b);
    });
    EXPECT_EQ(readWithPlistlib(path()), "centralSessions com.example.background - scanner data\n");

    // The app goes: its record is kept as a zombie and so is its entry; dropped, both go.
    le([&] { manager().unregisterSession(b, false); });
    EXPECT_TRUE(fileExists());
    // With true the record is dropped, not kept as a zombie. It was the last restorable one, so
    // the file is removed instead of being left empty.
    le([&] { manager().unregisterSession(b, true); });
    EXPECT_FALSE(fileExists());
}

TEST_F(RestorationFileTest, PowerOffRemovesTheFileButTerminationDoesNot) {
    FakeEvents e;
    e.background = true;
    Session* s = registerApp(e, 0, "com.example.app", "r");
    le([&] {
        manager().central(s)->peripherals.insert(deviceId(1));
        // Inserting into the set directly tells the manager nothing, so the write has to be asked
        // for.
        manager().writeRestorationFile();
    });
    ASSERT_TRUE(fileExists());
    DaemonCore::instance()->setTerminating(true);
    // The same power change is sent twice with just the terminating flag different: the first must
    // leave the file for the next daemon, the second must remove it.
    le([&] { manager().powerStateChanged(1, 0); });
    EXPECT_TRUE(fileExists());
    DaemonCore::instance()->setTerminating(false);
    le([&] { manager().powerStateChanged(1, 0); });
    EXPECT_FALSE(fileExists());
}

TEST_F(RestorationFileTest, AFileThatIsNotOursIsRefused) {
    CentralSession c(nullptr, true);
    c.bundleIdentifier = "com.example.app";
    c.restoreIdentifier = "r";
    c.peripherals.insert(deviceId(1));
    writeArchive({&c});
    // Shows that a file from restoration::write() is accepted at this path, so the refusals below
    // come from what each case puts there.
    ASSERT_TRUE(restoration::read(path()));

    const std::string p = path();
    auto plist = [](const Value& v) { return *platform::plist::serialize(v, platform::plist::Format::XML); };
    // Starts from a new file each time. The mode is set with chmod because the one given at
    // creation is subject to the umask: with 022, a requested 0620 would end up as 0600 and the
    // case would test nothing.
    auto rewrite = [&](const std::string& bytes, unsigned mode) {
        ::unlink(p.c_str());
        std::ofstream(p, std::ios::binary) << bytes;
        ::chmod(p.c_str(), mode);
    };
    // Each case leaves one kind of bad file at p. The modes 0620 and 0602 each add a single write
    // bit for someone other than the owner, and the large file is one byte over the limit.
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"missing", [&] { ::unlink(p.c_str()); }},
        {"group-writable", [&] { rewrite(plist(Value::dictionary({})), 0620); }},
        {"writable by others", [&] { rewrite(plist(Value::dictionary({})), 0602); }},
        {"a symbolic link to a good file",
         [&] {
             // The target is a regular file with mode 0600, so the link itself is what this case
             // is about.
             std::string good = p + ".good";
             std::ofstream(good) << plist(Value::dictionary({}));
             ::chmod(good.c_str(), 0600);
             ::unlink(p.c_str());
             ASSERT_EQ(::symlink(good.c_str(), p.c_str()), 0);
         }},
        {"a directory", [&] { ::unlink(p.c_str()); std::filesystem::create_directory(p); }},
        {"not a property list", [&] { rewrite("not a plist", 0600); }},
        {"an array at the top", [&] { rewrite(plist(Value::array({Value(1)})), 0600); }},
        {"sessions that are not a dictionary",
         [&] { rewrite(plist(Value::dictionary({{"centralSessions", Value("x")}})), 0600); }},
        {"an entry that is not data",
         [&] {
             rewrite(plist(Value::dictionary(
                         {{"peripheralSessions", Value::dictionary({{"a - b", Value("text")}})}})),
                     0600);
         }},
        {"too large", [&] { rewrite(std::string(restoration::kMaxFileSize + 1, ' '), 0600); }},
    };
    // Copied into a vector so that the case needing root can be added at run time.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Only root can give the file to another user.
    if (::geteuid() == 0)
        all.push_back({"owned by another user", [&] {
                           rewrite(plist(Value::dictionary({})), 0600);
                           ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                       }});
    for (const auto& c : all) {
        SCOPED_TRACE(c.what);
        c.make();
        platform::Error error;
        EXPECT_FALSE(restoration::read(p, &error));
        // Clears whatever the case left, the directory included. For the symbolic link it removes
        // the link and not its target, and a path that does not exist is no error.
        std::filesystem::remove_all(p);
    }
}

// Archives six kinds of outcome in one file: a central and a peripheral that can be restored, one
// that is already live, one that does not decode and one whose app is not installed. Then it
// restores, checks the records and reaps them.
TEST_F(RestorationFileTest, RecordsComeBackAsZombiesAndLeaveTheFileWhenReaped) {
    CentralSession c(nullptr, true);
    c.bundleIdentifier = "com.example.app";
    c.restoreIdentifier = "central";
    c.peripherals.insert(deviceId(1));
    PeripheralSession p(nullptr, 7);
    // The peripheral's constructor is not given the background flag as the central's is, so it is
    // set here.
    p.setBackground(true);
    p.bundleIdentifier = "com.example.app";
    p.restoreIdentifier = "peripheral";
    p.advertising = true;
    // Has the bundle and restore identifier of the session registered live further down, so
    // restoring it must fail.
    CentralSession duplicate(nullptr, true);
    duplicate.bundleIdentifier = "com.example.live";
    duplicate.restoreIdentifier = "taken";
    duplicate.peripherals.insert(deviceId(2));
    writeArchive({&c, &p, &duplicate});
    // An entry that does not decode does not keep the others out.
    {
        auto top = *restoration::read(path());
        Value::Dictionary centrals = *top["centralSessions"].asDictionary();
        // This is data, as an entry must be, but its content is no record. An entry of another
        // type makes read() refuse the whole file, while this one fails alone.
        centrals["com.example.broken - x"] = Value::data(std::string("garbage"));
        CentralSession gone(nullptr, true);
        gone.bundleIdentifier = "com.example.gone";
        gone.restoreIdentifier = "x";
        gone.peripherals.insert(deviceId(3));
        // Archived separately to get a properly encoded entry, so that the missing bundle is the
        // sole reason for it to fail.
        auto goneTop = restoration::archive({&gone});
        centrals["com.example.gone - x"] =
            goneTop["centralSessions"].asDictionary()->at("com.example.gone - x");
        // The edits were made on a copy of the dictionary, which has to be put back before
        // writing.
        top["centralSessions"] = Value(centrals);
        ASSERT_TRUE(restoration::write(path(), top));
    }
    FakeEvents live;
    live.background = true;
    // Registered before the restore, so that the archived record with the same identifiers finds
    // its place taken.
    Session* liveSession = registerApp(live, 0, "com.example.live", "taken");
    le([&] { manager().central(liveSession)->peripherals.insert(deviceId(2)); });

    le([&] { manager().restoreAppSessions(); });
    EXPECT_TRUE(log.contains("restoreAppSessions - Failed: Restoring Data com.example.broken - x"));
    EXPECT_TRUE(log.contains("restoreAppSessions - Failed: Already Exists com.example.live - taken"));
    EXPECT_TRUE(log.contains("restoreAppSessions - Failed: Missing Bundle com.example.gone x 1"));

    std::vector<Session*> zombies;
    le([&] {
        // The live session and the two restored records; the other three entries add none.
        EXPECT_EQ(manager().recordCount(), 3u);
        for (Session* s : manager().registeredSessions()) {
            AppSession* r = manager().sessionObject(s, 2);
            // Skips the live session, which is no zombie.
            if (r->bundleIdentifier != "com.example.app") continue;
            EXPECT_TRUE(r->isZombie());
            EXPECT_TRUE(r->background());
            EXPECT_EQ(r->applicationState, 2);
            zombies.push_back(s);
        }
    });
    ASSERT_EQ(zombies.size(), 2u);
    std::vector<std::string> names{zombies[0]->getName(), zombies[1]->getName()};
    // The order in which the manager lists its sessions is not part of the check; sorted,
    // "central" comes before "peripheral".
    std::sort(names.begin(), names.end());
    // One counter across both passes: the broken, missing and duplicate entries each used no
    // number, the central comes first.
    EXPECT_EQ(names, (std::vector<std::string>{"com.example.app-central-restore-0",
                                               "com.example.app-peripheral-restore-1"}));
    EXPECT_EQ(doubles.backgrounding,
              (std::vector<std::string>{"central com.example.app-central-restore-0",
                                        "peripheral com.example.app-peripheral-restore-1"}));
    // The central connects again to its device; the peripheral asks for its app at once.
    EXPECT_EQ(doubles.connectCalls, (std::vector<LeDeviceId>{deviceId(1)}));
    // The central's restore launches nothing by itself here: a single launch is recorded for the
    // app's two records.
    EXPECT_EQ(doubles.launches, (std::vector<std::string>{"com.example.app"}));

    // Reaped, the recreated records leave the file: they do not come back at every start.
    for (Session* s : zombies) le([&] { manager().unregisterSession(s, true); });
    // The rewritten file holds the live session alone, so the entries that failed to restore are
    // gone as well.
    EXPECT_EQ(readWithPlistlib(path()), "centralSessions com.example.live - taken data\n");
}

TEST_F(RestorationFileTest, AReapedRecreatedRecordIsNotRestoredAgain) {
    // No restorable app has checked in since the start: only the recreated record may
    // change the file.
    CentralSession c(nullptr, true);
    c.bundleIdentifier = "com.example.app";
    c.restoreIdentifier = "central";
    c.peripherals.insert(deviceId(1));
    writeArchive({&c});
    // Restoring is the sole source of records here, unlike in the test above, where a live app's
    // activity could account for a rewrite.
    le([&] { manager().restoreAppSessions(); });
    std::vector<Session*> sessions;
    le([&] { sessions = manager().registeredSessions(); });
    ASSERT_EQ(sessions.size(), 1u);
    le([&] { manager().unregisterSession(sessions[0], true); });
    EXPECT_FALSE(fileExists());
}

}  // namespace

namespace {

// Goes through four situations in turn: still locked, unlocked without a file, unlocked with the
// normal delay, and unlocked twice with a short one. The reset between them makes the next unlock
// count as the first again.
TEST_F(RestorationFileTest, TheFirstUnlockReadsTheFileOnceAfterTheDelay) {
    // Still locked: nothing is read, and a later unlock is still the first.
    le([&] { manager().keybagUnlocked(false); });
    EXPECT_TRUE(
        log.contains("Received a system keybag unlocked notification, but the system is still locked"));

    // No file: only the directory is made.
    std::filesystem::remove_all(std::filesystem::path(path()).parent_path());
    le([&] { manager().keybagUnlocked(true); });
    EXPECT_TRUE(log.contains("No restoration data to read"));
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(path()).parent_path()));
    AppManager::instance()->resetForTesting();

    CentralSession c(nullptr, true);
    c.bundleIdentifier = "com.example.app";
    c.restoreIdentifier = "central";
    c.peripherals.insert(deviceId(1));
    writeArchive({&c});
    // With the real delay nothing is read at once.
    le([&] { manager().keybagUnlocked(true); });
    // The unlock call has returned and the file is in place, yet no record exists: the read is put
    // off, not done within the call.
    le([&] { EXPECT_EQ(manager().recordCount(), 0u); });
    AppManager::instance()->resetForTesting();

    le([&] {
        // Set after the reset and before the unlock that schedules the read.
        manager().setRestorationReadDelayForTesting(5);
        manager().keybagUnlocked(true);
        manager().keybagUnlocked(true);  // the monitor's notification after the start-up check
    });
    // Four calls reported an unlocked keybag, and three are logged: the second of the last pair
    // finds the first unlock already dealt with. The call with false logs a different text.
    EXPECT_EQ(log.count("System Keybag was unlocked"), 3u);
    bool restored = false;
    for (int i = 0; i < 1000 && !restored; ++i) {
        // The read happens later on the LE queue, so the count is polled there, up to 1000 times
        // with 10 ms between tries.
        le([&] { restored = manager().recordCount() == 1; });
        if (!restored) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(restored);
    // One connection attempt for the single archived device, though the unlock was reported twice.
    EXPECT_EQ(doubles.connectCalls, (std::vector<LeDeviceId>{deviceId(1)}));
}

}  // namespace
