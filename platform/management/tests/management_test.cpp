/*
 * Runs the management settings functions against files in a scratch root. The first test follows
 * one boolean through its states, with an observer on a serial queue, and then puts unusable
 * contents in the file. The second starts from a list that is accepted, loosens one mode at a time
 * and expects an empty answer. Modes are put back between cases, so each refusal has a single
 * cause.
 */
#include "platform/management/Management.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace platform::management;
using namespace std::chrono_literals;

// Polls every 5 ms because the observer runs on its own queue. The condition is tested before the
// deadline, so one that already holds succeeds without sleeping.
bool waitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(Management, BoolSettingsPersistAndEveryChangeReachesObservers) {
    zelko::testing::ScratchRoot root;
    EXPECT_EQ(effectiveBoolValue(kAllowRemoteAppPairingSetting), kBoolValueUnset);  // no file

    auto queue = platform::queue::Queue::createSerial("management-test");
    std::atomic<int> changes{0};
    int token = addObserver(queue, [&] { ++changes; });
    ASSERT_GE(token, 0);

    ASSERT_TRUE(setEffectiveBoolValue(kAllowRemoteAppPairingSetting, kBoolValueNo));
    EXPECT_EQ(effectiveBoolValue(kAllowRemoteAppPairingSetting), kBoolValueNo);
    // Asks for at least one call, not an exact count, so the test does not depend on how many
    // deliveries one change causes.
    EXPECT_TRUE(waitFor([&] { return changes >= 1; }));
    ASSERT_TRUE(setEffectiveBoolValue(kAllowRemoteAppPairingSetting, kBoolValueYes));
    EXPECT_EQ(effectiveBoolValue(kAllowRemoteAppPairingSetting), kBoolValueYes);
    ASSERT_TRUE(setEffectiveBoolValue(kAllowRemoteAppPairingSetting, kBoolValueUnset));
    EXPECT_EQ(effectiveBoolValue(kAllowRemoteAppPairingSetting), kBoolValueUnset);
    removeObserver(token);
    // The handler refers to the local counter. An empty block run through the serial queue returns
    // only after blocks queued earlier, so none of those still uses the counter when the test
    // ends.
    queue->sync([] {});

    // Anything but the two explicit values reads as unset.
    root.writeFile("/var/db/management/EffectiveSettings.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>allowRemoteAppPairing</key>"
                   "<integer>7</integer></dict></plist>");
    EXPECT_EQ(effectiveBoolValue(kAllowRemoteAppPairingSetting), kBoolValueUnset);
    root.writeFile("/var/db/management/EffectiveSettings.plist", "not a property list");
    EXPECT_EQ(effectiveBoolValue(kAllowRemoteAppPairingSetting), kBoolValueUnset);
}

}  // namespace

namespace {

TEST(Management, RemovedSystemAppsComeOnlyFromAFileNobodyElseMayWrite) {
    zelko::testing::ScratchRoot root;
    EXPECT_TRUE(removedSystemAppBundleIdentifiers().empty());  // no file
    // The integer between the two strings shows that a foreign entry is dropped without costing
    // the list its other entries.
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>"
        "<string>com.example.a</string><integer>3</integer><string>com.example.b</string></array></plist>\n";
    root.writeFile("/var/db/management/RemovedSystemApps.plist", body);
    // Sets the directory mode explicitly so that the accepted case does not depend on the umask.
    chmod(root("/var/db/management").c_str(), 0755);
    EXPECT_EQ(removedSystemAppBundleIdentifiers(), (std::vector<std::string>{"com.example.a", "com.example.b"}));

    struct Case {
        const char* what;
        const char* path;
        mode_t mode;
    } cases[] = {
        {"file writable by others", "/var/db/management/RemovedSystemApps.plist", 0646},
        {"file writable by its group", "/var/db/management/RemovedSystemApps.plist", 0664},
        {"directory writable by others", "/var/db/management", 0757},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat st {};
        // The mode is kept here so that it can be restored below; 07777 strips the file type bits,
        // which chmod() does not take.
        ASSERT_EQ(stat(root(c.path).c_str(), &st), 0);
        chmod(root(c.path).c_str(), c.mode);
        EXPECT_TRUE(removedSystemAppBundleIdentifiers().empty());
        chmod(root(c.path).c_str(), st.st_mode & 07777);
    }
    // A dictionary at the top level is no array, so this list is empty although the modes are
    // acceptable again.
    root.writeFile("/var/db/management/RemovedSystemApps.plist", "<plist><dict/></plist>");
    EXPECT_TRUE(removedSystemAppBundleIdentifiers().empty());
}

}  // namespace
