// The phone-call rule's count of active calls, kept between commands and read again on a change.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "media/core/SVDPhoneCallObserver.h"
#include "platform/telephony/CallObserver.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::telephony::Call;
using platform::telephony::CallObserver;

// Until the calls file's change time is past the window in which a rewrite may not show in it.
void letTheFileSettle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
}

TEST(PhoneCallObserverTest, TheCountFollowsEveryChangeOfTheCallsFile) {
    zelko::testing::ScratchRoot root;
    SVDPhoneCallObserver observer;
    EXPECT_EQ(observer.activePhoneCalls(), 0u);  // no file yet
    // {"a", active} and {"ab", ended} are files of the same size: only their times and
    // contents differ.
    const std::vector<Call> oneActive{{"a", false}}, oneEnded{{"ab", true}};
    struct Step {
        const char* what;
        std::vector<Call> calls;
        bool remove;
        bool settle;
        size_t expected;
    } steps[] = {
        {"a call begins", oneActive, false, false, 1},
        {"it ends in a same-size rewrite at once", oneEnded, false, false, 0},
        {"another begins, asked once settled", oneActive, false, true, 1},
        {"the same-size rewrite once the count was kept", oneEnded, false, true, 0},
        {"two calls", {{"a", false}, {"b", false}}, false, true, 2},
        {"the file removed", {}, true, true, 0},
        {"written again after the removal", oneActive, false, false, 1},
    };
    for (const auto& s : steps) {
        if (s.remove) {
            ASSERT_EQ(::unlink(CallObserver::path().c_str()), 0) << s.what;
        } else {
            ASSERT_TRUE(CallObserver::publishCalls(s.calls)) << s.what;
        }
        if (s.settle) letTheFileSettle();
        // Asked twice: the second answer is the kept one.
        EXPECT_EQ(observer.activePhoneCalls(), s.expected) << s.what;
        EXPECT_EQ(observer.activePhoneCalls(), s.expected) << s.what << " (kept)";
    }
}

TEST(PhoneCallObserverTest, ARewriteInPlaceIsSeenThoughTheFileKeepsItsInode) {
    zelko::testing::ScratchRoot root;
    SVDPhoneCallObserver observer;
    ASSERT_TRUE(CallObserver::publishCalls({{"a", false}}));
    letTheFileSettle();
    EXPECT_EQ(observer.activePhoneCalls(), 1u);
    struct stat before {};
    ASSERT_EQ(::stat(CallObserver::path().c_str(), &before), 0);
    // Another writer's in-place rewrite of the same size, with the ended call.
    const std::string path = CallObserver::path();
    ASSERT_TRUE(CallObserver::publishCalls({{"ab", true}}));
    std::string ended;
    {
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        size_t n = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
        ended.assign(buf, n);
    }
    ASSERT_TRUE(CallObserver::publishCalls({{"a", false}}));
    letTheFileSettle();
    EXPECT_EQ(observer.activePhoneCalls(), 1u);
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(ended.data(), 1, ended.size(), f), ended.size());
    std::fclose(f);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(observer.activePhoneCalls(), 0u);
}

}  // namespace
