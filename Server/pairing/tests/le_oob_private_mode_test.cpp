// Out-of-band pairing data (the client's serialized form, the manager's per-session entries and
// the stack's OOB table they drive) and the private address mode's hold timing under a clock the
// test moves.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Server/core/Session.h"
#include "Server/core/apps/LeServices.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/pairing/LeSecurityManager.h"
#include "stack/le/le_adv.h"
#include "stack/le/le_security.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

std::vector<uint8_t> record(char tag, uint8_t fill) {
    std::vector<uint8_t> r(17, fill);
    r[0] = static_cast<uint8_t>(tag);
    return r;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LeOobBlob, ReadsBothRecordsInEitherOrderAndRejectsAnyOtherShape) {
    const std::vector<uint8_t> r = record('r', 0x11), c = record('c', 0x22), both = r + c;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool present;
    } cases[] = {
        {"r then c", r + c, true},
        {"c then r", c + r, true},
        {"33 bytes", std::vector<uint8_t>(both.begin(), both.end() - 1), false},
        {"35 bytes", r + c + std::vector<uint8_t>{0}, false},
        {"empty", {}, false},
        {"unknown first tag", record('x', 0x11) + c, false},
        {"unknown second tag", r + record('C', 0x22), false},
        {"r twice", r + record('r', 0x33), false},
        {"c twice", c + record('c', 0x33), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const LeOOBData data = LeOOBData::deserialize(k.bytes.data(), k.bytes.size());
        EXPECT_EQ(data.present, k.present);
        if (!k.present) {
            // A rejected blob carries nothing that could reach the stack.
            EXPECT_EQ(data.random, (std::array<uint8_t, 16>{}));
            EXPECT_EQ(data.confirm, (std::array<uint8_t, 16>{}));
            continue;
        }
        for (uint8_t b : data.random) EXPECT_EQ(b, 0x11);
        for (uint8_t b : data.confirm) EXPECT_EQ(b, 0x22);
        // Written back, 'r' always comes first.
        EXPECT_EQ(data.serialize(), r + c);
    }
}

LeDeviceAddress addressOf(uint8_t n) {
    LeDeviceAddress a;
    a.type = 0;
    a.bytes = {0x10, 0x20, 0x30, 0x40, 0x50, n};
    return a;
}

std::array<OI_UINT8, OI_LE_ADDR_SIZE> raw(const LeDeviceAddress& a) {
    std::array<OI_UINT8, OI_LE_ADDR_SIZE> out{};
    out[0] = a.type;
    std::copy(a.bytes.begin(), a.bytes.end(), out.begin() + 1);
    return out;
}

// A manager that was never started (no pairing runs), the LE device manager's records of a few
// peers, and two client sessions.
class LeOobEntries : public ::testing::Test {
  protected:
    void SetUp() override {
        devices = LeDeviceManager::instance();
        devices->protectedCacheLoaded(0, 0);
        installLeDeviceManager(devices);
        for (uint8_t n = 1; n <= 3; ++n) ids.push_back(devices->getDeviceForAddress(addressOf(n), true, false));
    }
    void TearDown() override {
        // Whatever the sessions enabled in the stack's table goes with them.
        manager.removeSessionOOBData(&first);
        manager.removeSessionOOBData(&second);
        installLeDeviceManager(nullptr);
    }
    bool stackEnabled(uint8_t n) {
        const auto a = raw(addressOf(n));
        OI_StackLock();
        const bool on = LE_Security_IsOobEnabled(a.data(), nullptr);
        OI_StackUnlock();
        return on;
    }

    zelko::testing::ScratchRoot root;
    LeDeviceManager* devices = nullptr;
    std::vector<LeDeviceId> ids;
    LeSecurityManager manager;
    Session first{"first"}, second{"second"};
};

TEST_F(LeOobEntries, GeneratingAgainReplacesTheSessionsBundle) {
    const std::optional<LeOOBData> a = manager.generateOOBData(&first, ids[0]);
    ASSERT_TRUE(a && a->present);
    EXPECT_NE(a->confirm, (std::array<uint8_t, 16>{}));
    const std::optional<LeOOBData> b = manager.generateOOBData(&first, ids[0]);
    ASSERT_TRUE(b && b->present);
    EXPECT_NE(a->random, b->random);
    EXPECT_EQ(manager.oobEntryCount(&first), 1u);
    EXPECT_EQ(manager.oobBundleOf(&first, ids[0])->confirm, b->confirm);
    // Generating does not enable: the stack table is untouched.
    EXPECT_FALSE(stackEnabled(1));
}

TEST_F(LeOobEntries, ADeviceStaysEnabledWhileAnySessionWantsIt) {
    EXPECT_EQ(manager.enableOOBPairing(ids[0], &first, true), 0);
    EXPECT_EQ(manager.enableOOBPairing(ids[0], &second, true), 0);
    EXPECT_TRUE(stackEnabled(1));
    EXPECT_EQ(manager.enableOOBPairing(ids[0], &first, false), 0);
    EXPECT_TRUE(stackEnabled(1)) << "the second session still wants it";
    EXPECT_EQ(manager.oobEntryCount(&first), 0u) << "a disabled entry without a bundle goes";
    manager.removeSessionOOBData(&second);
    EXPECT_FALSE(stackEnabled(1));
    EXPECT_EQ(manager.oobEntryCount(&second), 0u);
}

TEST_F(LeOobEntries, DisablingKeepsAGeneratedBundleAndRemovingTheSessionDropsIt) {
    ASSERT_TRUE(manager.generateOOBData(&first, ids[1]));
    EXPECT_EQ(manager.enableOOBPairing(ids[1], &first, true), 0);
    EXPECT_EQ(manager.enableOOBPairing(ids[1], &first, false), 0);
    EXPECT_FALSE(stackEnabled(2));
    EXPECT_TRUE(manager.oobBundleOf(&first, ids[1]));
    manager.removeSessionOOBData(&first);
    EXPECT_FALSE(manager.oobBundleOf(&first, ids[1]));
}

TEST_F(LeOobEntries, TheAllDevicesEntryEnablesEveryDevice) {
    EXPECT_EQ(manager.enableOOBPairing(LeDeviceId{}, &first, true), 0);
    EXPECT_TRUE(stackEnabled(3));
    EXPECT_EQ(manager.enableOOBPairing(LeDeviceId{}, &first, false), 0);
    EXPECT_FALSE(stackEnabled(3));
}

// The stack's table holds 20 addresses: a session gets no more entries, but keeps using the
// ones it has.
TEST_F(LeOobEntries, ASessionHoldsAtMostTwentyEntries) {
    std::vector<LeDeviceId> many;
    for (uint8_t n = 100; n < 100 + LeSecurityManager::kMaxOobEntriesPerSession; ++n) {
        many.push_back(devices->getDeviceForAddress(addressOf(n), true, false));
        ASSERT_TRUE(manager.generateOOBData(&first, many.back())) << int(n);
    }
    const LeDeviceId oneMore = devices->getDeviceForAddress(addressOf(200), true, false);
    EXPECT_FALSE(manager.generateOOBData(&first, oneMore));
    EXPECT_NE(manager.enableOOBPairing(oneMore, &first, true), 0);
    EXPECT_EQ(manager.oobEntryCount(&first), LeSecurityManager::kMaxOobEntriesPerSession);
    EXPECT_TRUE(manager.generateOOBData(&first, many.front()));
    EXPECT_EQ(manager.enableOOBPairing(many.front(), &first, true), 0);
    EXPECT_TRUE(manager.generateOOBData(&second, oneMore)) << "the bound is per session";
}

TEST_F(LeOobEntries, AcceptingDoesNothingBeforeTheStackRuns) {
    ASSERT_TRUE(manager.generateOOBData(&first, LeDeviceId{}));
    EXPECT_EQ(manager.acceptOOBPairing(&first, ids[0], true, LeOOBData{}), 0);
    EXPECT_EQ(manager.acceptOOBPairing(&first, ids[0], false, LeOOBData{}), 0);
    EXPECT_TRUE(manager.oobBundleOf(&first, LeDeviceId{}));
}

// A clock the test moves: timers are kept with their due time and run when it passes.
class ManualTimers {
  public:
    LeSecurityManager::TimerScheduler scheduler() {
        return [this](uint64_t ms, std::function<void()> task) { pending_.emplace(now_ + ms, std::move(task)); };
    }
    void advance(uint64_t ms) {
        const uint64_t until = now_ + ms;
        while (!pending_.empty() && pending_.begin()->first <= until) {
            auto it = pending_.begin();
            now_ = it->first;
            auto task = std::move(it->second);
            pending_.erase(it);
            task();
        }
        now_ = until;
    }
    size_t pending() const { return pending_.size(); }

  private:
    uint64_t now_ = 0;
    std::multimap<uint64_t, std::function<void()>> pending_;
};

class LePrivateMode : public LeOobEntries {
  protected:
    void SetUp() override {
        LeOobEntries::SetUp();
        manager.setTimerScheduler(timers.scheduler());
    }
    void TearDown() override {
        OI_StackLock();
        LE_GAP_HoldPrivateAddress(FALSE);
        OI_StackUnlock();
        LeOobEntries::TearDown();
    }
    // Seconds the hold lasts from now, to the second.
    uint64_t holdLasts() {
        uint64_t s = 0;
        while (manager.privateModeSeconds() != 0 && s < 200000) {
            timers.advance(1000);
            ++s;
        }
        return s;
    }
    ManualTimers timers;
};

TEST_F(LePrivateMode, ARenewalDuringTheHoldExtendsItByItsOwnLength) {
    EXPECT_EQ(manager.renewPrivateMode(60), 0);
    timers.advance(10000);
    EXPECT_EQ(manager.renewPrivateMode(30), 0);
    EXPECT_TRUE(manager.privateModeRenewPending());
    EXPECT_EQ(timers.pending(), 1u) << "a renewal posts no timer of its own";
    EXPECT_EQ(holdLasts(), 50u + 30u);
    EXPECT_EQ(timers.pending(), 0u);
}

// A third request while a renewal is pending only changes the renewal's length: a timer of its
// own would end the renewed hold early.
TEST_F(LePrivateMode, RequestsWhileARenewalIsPendingKeepOneTimer) {
    EXPECT_EQ(manager.renewPrivateMode(60), 0);
    EXPECT_EQ(manager.renewPrivateMode(30), 0);
    EXPECT_EQ(manager.renewPrivateMode(90), 0);
    EXPECT_EQ(timers.pending(), 1u);
    EXPECT_EQ(holdLasts(), 60u + 90u);
}

TEST_F(LePrivateMode, TheEndUntagsPairedDevicesOnly) {
    auto keys = std::make_shared<LeSecurityKeyMap>();
    const uint8_t ltk[16] = {1};
    keys->set(kLeKeyRemoteLtk, ltk, sizeof ltk);
    manager.setPairedKeys(ids[0], keys);
    for (const LeDeviceId& d : {ids[0], ids[1]}) devices->addTag(d, "PrivateModeDevice");
    EXPECT_EQ(manager.renewPrivateMode(5), 0);
    EXPECT_EQ(holdLasts(), 5u);
    EXPECT_FALSE(devices->hasTag(ids[0], "PrivateModeDevice"));
    EXPECT_TRUE(devices->hasTag(ids[1], "PrivateModeDevice")) << "an unpaired device keeps its tag";
    // Off again: the next request starts a fresh hold with its own timer.
    EXPECT_EQ(manager.renewPrivateMode(7), 0);
    EXPECT_FALSE(manager.privateModeRenewPending());
    EXPECT_EQ(holdLasts(), 7u);
    manager.setPairedKeys(ids[0], nullptr);
    devices->removeTag(ids[1], "PrivateModeDevice");
}

// Unpairing a tagged device ends the hold at once; the old timer must not cut short the hold
// a later request starts.
TEST_F(LePrivateMode, AnUnpairingEndsTheHoldAndItsTimerWithIt) {
    devices->addTag(ids[2], "PrivateModeDevice");
    EXPECT_EQ(manager.renewPrivateMode(60), 0);
    timers.advance(20000);
    EXPECT_EQ(manager.unpairDevice(ids[2]), 0);
    EXPECT_EQ(manager.privateModeSeconds(), 0);
    EXPECT_FALSE(devices->hasTag(ids[2], "PrivateModeDevice"));
    EXPECT_EQ(manager.renewPrivateMode(60), 0);
    EXPECT_EQ(holdLasts(), 60u);
}

}  // namespace
