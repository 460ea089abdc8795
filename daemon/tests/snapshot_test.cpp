// The daemon sides of snapshots and disk usage wait for an installation of the same app: its
// write lock is held by the test while the request runs on a thread of its own; the helper
// service runs as a real process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "daemon/PVDiskUsageGatherer.h"
#include "daemon/PVTockitAppSnapshot.h"
#include "installation/lib/installation_locks.h"

#include "daemon/tests/HelperBackedTest.h"

namespace {

using platform::Value;

class WaitsForInstall : public HelperBackedTest {
  protected:
    // Holds the identifier's write lock, as an installation does, until a second holder (the
    // request under test) is waiting for it; then lets it go and waits for the request.
    void expectToWaitForTheWriteLock(const std::string& id, const std::function<void()>& request) {
        lock_identifier_for_writing(Value(id));
        std::atomic<bool> done{false};
        std::thread t([&] {
            request();
            done = true;
        });
        bool waiting = false;
        for (int i = 0; i < 3000 && !waiting; ++i) {
            auto state = installation_lock_record_state(id);
            waiting = state && state->holderCount == 2;
            if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(waiting);
        EXPECT_FALSE(done.load()) << "ran while the app's write lock was held";
        unlock_identifiers(Value(id));
        t.join();
        EXPECT_TRUE(done.load());
        EXPECT_FALSE(installation_lock_record_state(id)) << "a lock was left behind";
    }
};

TEST_F(WaitsForInstall, ASnapshotStartsOnlyOnceTheInstallationReleasedItsLock) {
    platform::Error e;
    bool ok = true;
    PVTockitAppSnapshot snapshot("com.example.phone", platform::URL::fileURL(root("/snap")), false, false);
    expectToWaitForTheWriteLock("com.example.phone", [&] { ok = snapshot.createSnapshotWithError(&e); });
    // No such app: the helper's error, and nothing kept.
    EXPECT_FALSE(ok);
    EXPECT_NE(e.code(), 0);
    EXPECT_FALSE(snapshot.resultDict());
    EXPECT_FALSE(snapshot.identifierLocked());
}

TEST_F(WaitsForInstall, DiskUsageIsMeasuredOnlyOnceTheInstallationReleasedItsLock) {
    std::optional<Value> usage;
    PVDiskUsageGatherer gatherer(Value::array({Value("com.example.a")}),
                                 Value::dictionary({{"StaticDiskUsage", true}}));
    expectToWaitForTheWriteLock("com.example.a", [&] { usage = gatherer.gatherUsageInfoWithError(nullptr); });
    ASSERT_TRUE(usage);
    EXPECT_EQ(*usage, Value(Value::Dictionary{}));
}

}  // namespace
