// The eyes-free table: registration against the voice assistant's availability (a named state
// the assistant posts, read by the platform monitor), the stored values, and the availability
// change sent to every registered device without the table's lock held.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "Server/handsfree/EyesFreeTable.h"
#include "Server/managers/Device.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "Server/managers/tests/FixedSystemMonitor.h"
#include "platform/sysstate/SystemState.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

namespace ss = platform::sysstate;

// The assistant as the test sets it: 0 no assistant (the query fails), 1 available, 2 not.
class AssistantMonitor : public FixedSystemMonitor {
  public:
    int assistant = 0;
    int isKaluEnabled(bool* enabled) override {
        if (assistant != 1 && assistant != 2) return 1;
        *enabled = assistant == 1;
        return 0;
    }
};

class EyesFreeTableTest : public ::testing::Test {
  protected:
    void SetUp() override { SystemMonitor::install(&monitor); }
    void TearDown() override { SystemMonitor::install(nullptr); }
    AssistantMonitor monitor;
    Device a{BD_ADDR{{1, 1, 1, 1, 1, 1}}};
    Device b{BD_ADDR{{2, 2, 2, 2, 2, 2}}};
    std::vector<std::pair<Device*, std::string>> sent;
};

TEST_F(EyesFreeTableTest, RegistrationFollowsTheAssistantsAvailability) {
    EyesFreeTable table([&](Device* d, const std::string& t) { sent.emplace_back(d, t); });
    EXPECT_EQ(table.addDevice(&a), 0) << "no assistant state: the query fails";
    EXPECT_FALSE(table.contains(&a));
    EXPECT_EQ(table.getEyesFreeMode(&a), 0);
    table.setEyesFreeMode(&a, 3);
    EXPECT_EQ(table.getEyesFreeMode(&a), 0) << "no entry, nothing stored";

    monitor.assistant = 2;
    EXPECT_EQ(table.addDevice(&a), 2);
    monitor.assistant = 1;
    table.setEyesFreeMode(&a, 1);
    table.setAudioState(&a, 2);
    EXPECT_EQ(table.addDevice(&a), 1);
    EXPECT_EQ(table.getEyesFreeMode(&a), 1) << "a second registration keeps the values";
    EXPECT_EQ(table.getAudioState(&a), 2);
    EXPECT_EQ(table.addDevice(nullptr), 0);
    table.removeDevice(nullptr);
    table.removeDevice(&b);
    table.removeDevice(&a);
    EXPECT_FALSE(table.contains(&a));
    EXPECT_EQ(table.getAudioState(&a), 0);
}

// Every registered device hears the change; the sends run without the table's lock, so a
// sender that needs the table from another thread (the profile's lock order) goes on.
TEST_F(EyesFreeTableTest, AnAvailabilityChangeGoesToEveryDeviceOutsideTheLock) {
    EyesFreeTable* self = nullptr;
    EyesFreeTable table([&](Device* d, const std::string& t) {
        auto other = std::async(std::launch::async, [&] { return self->contains(d); });
        ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "sent under the table's lock";
        EXPECT_TRUE(other.get());
        sent.emplace_back(d, t);
    });
    self = &table;
    monitor.assistant = 1;
    ASSERT_EQ(table.addDevice(&a), 1);
    ASSERT_EQ(table.addDevice(&b), 1);
    table.onAvailabilityChanged(false);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& [d, text] : sent) EXPECT_EQ(text, "\r\n+ZLKKALU:2\r\n");
    EXPECT_NE(sent[0].first, sent[1].first);
    sent.clear();
    table.removeDevice(&b);
    table.kaluChanged(true);
    EXPECT_EQ(sent, (std::vector<std::pair<Device*, std::string>>{{&a, "\r\n+ZLKKALU:1\r\n"}}));
}

// The platform monitor reads the state the assistant posts and tells its listeners.
TEST(EyesFreePlatformTest, ThePostedStateReachesTheTable) {
    zelko::testing::ScratchRoot root;
    PlatformSystemMonitor monitor;
    SystemMonitor::install(&monitor);
    Device a{BD_ADDR{{1, 1, 1, 1, 1, 1}}};
    auto heard = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::atomic<bool>>(false);
    {
        EyesFreeTable table([heard, once](Device*, const std::string& t) {
            if (!once->exchange(true)) heard->set_value(t);
        });
        bool enabled = true;
        EXPECT_EQ(monitor.isKaluEnabled(&enabled), 1) << "no state posted: no assistant";
        ASSERT_TRUE(ss::setNotificationState(ss::kVoiceAssistantNotification, ss::kVoiceAssistantUnavailable, false));
        ASSERT_EQ(table.addDevice(&a), 2);
        ASSERT_TRUE(ss::setNotificationState(ss::kVoiceAssistantNotification, ss::kVoiceAssistantAvailable, true));
        auto f = heard->get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(f.get(), "\r\n+ZLKKALU:1\r\n");
    }
    SystemMonitor::install(nullptr);
}

}  // namespace
