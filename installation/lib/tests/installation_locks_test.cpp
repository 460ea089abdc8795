#include "installation/lib/installation_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "installation/lib/tests/TestLog.h"

namespace {

using platform::Value;
using namespace std::chrono_literals;

// Long enough for a thread that is not blocked to get its lock.
constexpr auto kSettle = 50ms;

void expectIdle() {
    auto s = installation_locks_state();
    EXPECT_EQ(s.recordCount, 0u);
    EXPECT_EQ(s.identifierReaderCount, 0);
    EXPECT_EQ(s.identifierWriterCount, 0);
    EXPECT_EQ(s.allReaderWriterState, 0);
}

// A thread that runs `lock`, raises its flag and then waits to be told to unlock.
class Holder {
  public:
    template <class Lock, class Unlock>
    Holder(Lock lock, Unlock unlock)
        : thread_([this, lock, unlock] {
              lock();
              got_ = true;
              while (!release_) std::this_thread::sleep_for(1ms);
              unlock();
          }) {}
    ~Holder() {
        release_ = true;
        thread_.join();
    }
    bool got() const { return got_; }
    bool waitForGot() {
        for (int i = 0; i < 2000 && !got_; ++i) std::this_thread::sleep_for(1ms);
        return got_;
    }
    void release() { release_ = true; }

  private:
    std::atomic<bool> got_{false}, release_{false};
    std::thread thread_;
};

auto writer(const char* id) {
    return std::pair{[id] { lock_identifier_for_writing(Value(id)); },
                     [id] { unlock_identifiers(Value(id)); }};
}
auto reader(const char* id) {
    return std::pair{[id] { lock_identifier_for_reading(Value(id)); },
                     [id] { unlock_identifiers(Value(id)); }};
}

TEST(InstallationLocks, ArrayIsTakenAscendingOnceAndReleasedDescending) {
    zelko::testing::ScratchRoot root;
    TestLog log(root);
    Value ids = Value::array({"b", "a", "b"});
    lock_identifier_for_writing(ids);
    EXPECT_EQ(installation_locks_state().recordCount, 2u);
    EXPECT_EQ(installation_locks_state().identifierWriterCount, 2);
    EXPECT_EQ(installation_lock_record_state("a")->lockState, -1);
    EXPECT_EQ(installation_lock_record_state("b")->holderCount, 1u);
    unlock_identifiers(ids);
    expectIdle();
    std::vector<std::string> order;
    for (auto& l : log.lines()) {
        for (const char* k : {"Got lock on identifier ", "Destroying lock for identifier "}) {
            auto at = l.find(k);
            if (at != std::string::npos)
                order.push_back(std::string(k).substr(0, 3) + l.substr(at + strlen(k)));
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Gota", "Gotb", "Desb", "Desa"}));
}

TEST(InstallationLocks, OppositeOrdersFromTwoThreadsBothComplete) {
    std::atomic<int> done{0};
    auto run = [&](Value ids) {
        for (int i = 0; i < 500; ++i) {
            lock_identifier_for_writing(ids);
            unlock_identifiers(ids);
        }
        ++done;
    };
    std::thread t1(run, Value::array({"a", "b"})), t2(run, Value::array({"b", "a"}));
    t1.join();
    t2.join();
    EXPECT_EQ(done, 2);
    expectIdle();
}

TEST(InstallationLocks, ReadersShareAndAWriterWaitsForBoth) {
    auto [rl, ru] = reader("x");
    auto r1 = std::make_unique<Holder>(rl, ru);
    auto r2 = std::make_unique<Holder>(rl, ru);
    ASSERT_TRUE(r1->waitForGot() && r2->waitForGot());
    EXPECT_EQ(installation_lock_record_state("x")->lockState, 2);
    EXPECT_EQ(installation_lock_record_state("x")->holderCount, 2u);
    auto [wl, wu] = writer("x");
    Holder w(wl, wu);
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(w.got());
    r1.reset();
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(w.got());
    r2.reset();
    EXPECT_TRUE(w.waitForGot());
    EXPECT_EQ(installation_lock_record_state("x")->lockState, -1);
    w.release();
}

TEST(InstallationLocks, AllReadersLetIdentifierReadersPassAndHoldWriters) {
    auto all = std::make_unique<Holder>([] { lock_all_identifiers_for_reading(); },
                                        [] { unlock_all_identifier_locks(); });
    ASSERT_TRUE(all->waitForGot());
    auto [rl, ru] = reader("r");
    Holder r(rl, ru);
    EXPECT_TRUE(r.waitForGot());
    auto [wl, wu] = writer("w");
    Holder w(wl, wu);
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(w.got());
    all.reset();
    EXPECT_TRUE(w.waitForGot());
}

TEST(InstallationLocks, AllWriterHoldsEverybodyUntilItUnlocks) {
    auto all = std::make_unique<Holder>([] { lock_all_identifiers_for_writing(); },
                                        [] { unlock_all_identifier_locks(); });
    ASSERT_TRUE(all->waitForGot());
    EXPECT_EQ(installation_locks_state().allReaderWriterState, -1);
    auto [rl, ru] = reader("r");
    auto [wl, wu] = writer("w");
    Holder r(rl, ru), w(wl, wu);
    Holder allReader([] { lock_all_identifiers_for_reading(); }, [] { unlock_all_identifier_locks(); });
    Holder allWriter([] { lock_all_identifiers_for_writing(); }, [] { unlock_all_identifier_locks(); });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(r.got() || w.got() || allReader.got() || allWriter.got());
    all.reset();
    // The identifier reader and the all-reader may share; the writers follow as they free up.
    r.release();
    w.release();
    allReader.release();
    allWriter.release();
    EXPECT_TRUE(r.waitForGot());
    EXPECT_TRUE(w.waitForGot());
    EXPECT_TRUE(allReader.waitForGot());
    EXPECT_TRUE(allWriter.waitForGot());
}

TEST(InstallationLocks, LockAllWaitsForAQueuedIdentifierWriter) {
    auto [wl, wu] = writer("busy");
    auto first = std::make_unique<Holder>(wl, wu);
    ASSERT_TRUE(first->waitForGot());
    auto second = std::make_unique<Holder>(wl, wu);
    std::this_thread::sleep_for(kSettle);
    ASSERT_FALSE(second->got());
    EXPECT_EQ(installation_locks_state().identifierWriterCount, 2);
    std::atomic<bool> secondWasDone{false};
    Holder all(
        [&] {
            lock_all_identifiers_for_writing();
            secondWasDone = installation_locks_state().identifierWriterCount == 0;
        },
        [] { unlock_all_identifier_locks(); });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(all.got());
    first.reset();
    ASSERT_TRUE(second->waitForGot());
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(all.got());
    second.reset();
    EXPECT_TRUE(all.waitForGot());
    EXPECT_TRUE(secondWasDone);
}

TEST(InstallationLocksDeathTest, OtherArgumentTypesStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(lock_identifier_for_writing(Value(5)), "Unknown parameter type!");
    EXPECT_DEATH(lock_identifier_for_reading(Value::dictionary({{"a", "b"}})), "Unknown parameter type!");
    EXPECT_DEATH(unlock_one_lock("never-locked"), "assertion failed");
}

}  // namespace
