#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/appregistry/AppRegistry.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::Value;
namespace reg = platform::appregistry;

Value record(const std::string& id, const std::string& path) {
    return Value::dictionary({{"QMBundleIdentifier", id}, {"Path", path}, {"ApplicationType", "User"}});
}

TEST(AppRegistry, RegisterLookUpReplaceAndUnregisterAtTheBundlePath) {
    zelko::testing::ScratchRoot root;
    platform::Error e;
    ASSERT_TRUE(reg::registerApplicationDictionary(record("com.example.a", "/apps/A.app"), &e));
    ASSERT_TRUE(reg::registerApplicationDictionary(record("com.example.b", "/apps/B.app"), &e));
    EXPECT_EQ(reg::lookup("com.example.a"), record("com.example.a", "/apps/A.app"));
    // The same identifier at a new path replaces its record.
    ASSERT_TRUE(reg::registerApplicationDictionary(record("com.example.a", "/other/A.app"), &e));
    EXPECT_EQ(*reg::lookup("com.example.a")->get("Path"), Value("/other/A.app"));
    EXPECT_EQ(reg::enumerate().size(), 2u);

    EXPECT_FALSE(reg::unregisterApplication(platform::URL::fileURL("/apps/A.app"), &e));
    EXPECT_EQ(e.code(), ENOENT);
    ASSERT_TRUE(reg::unregisterApplication(platform::URL::fileURL("/other/A.app", true), &e));
    EXPECT_FALSE(reg::lookup("com.example.a"));
    EXPECT_TRUE(reg::lookup("com.example.b"));

    EXPECT_FALSE(reg::registerApplicationDictionary(Value::dictionary({{"Path", "/x"}}), &e));
    EXPECT_EQ(e.code(), EINVAL);
}

TEST(AppRegistry, TwoProcessesRegisteringAtOnceLoseNothing) {
    zelko::testing::ScratchRoot root;
    constexpr int kEach = 40;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    const std::string who = child == 0 ? "child" : "parent";
    bool ok = true;
    for (int i = 0; i < kEach; ++i)
        ok &= reg::registerApplicationDictionary(
            record("com.example." + who + std::to_string(i), "/apps/" + who + std::to_string(i) + ".app"), nullptr);
    if (child == 0) _exit(ok ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(reg::enumerate().size(), size_t(2 * kEach));
}

}  // namespace
