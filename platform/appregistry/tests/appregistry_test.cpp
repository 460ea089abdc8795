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

namespace {

TEST(AppRegistry, RecordsAnswerWhatTheyAreAndOnlyTheDefaultWorkspaceIsEnumerated) {
    zelko::testing::ScratchRoot root;
    root.writeFile("/apps/A.app/Info.plist", "");
    const std::string bundle = root("/apps/A.app");
    struct Case {
        const char* what;
        Value record;
        bool application, valid, installed, system;
    } cases[] = {
        {"built-in app", Value::dictionary({{"QMBundleIdentifier", "a"}, {"Path", bundle}, {"ApplicationType", "System"}}),
         true, true, true, true},
        {"placeholder",
         Value::dictionary({{"QMBundleIdentifier", "b"}, {"Path", bundle}, {"ApplicationType", "System"},
                            {"IsPlaceholder", true}}),
         true, true, false, true},
        {"user app, bundle gone",
         Value::dictionary({{"QMBundleIdentifier", "c"}, {"Path", root("/apps/Gone.app")}, {"ApplicationType", "User"}}),
         true, false, false, false},
        {"plug-in", Value::dictionary({{"QMBundleIdentifier", "d"}, {"Path", bundle}, {"ApplicationType", "ExtensoPlugin"}}),
         false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reg::ApplicationRecord r(c.record);
        EXPECT_EQ(r.isApplication(), c.application);
        EXPECT_EQ(r.isValid(), c.valid);
        EXPECT_EQ(r.isInstalled(), c.installed);
        EXPECT_EQ(r.isSystemApp(), c.system);
        platform::Error e;
        ASSERT_TRUE(reg::registerApplicationDictionary(c.record, &e));
    }
    EXPECT_FALSE(reg::ApplicationRecord(Value::dictionary({{"Path", bundle}})).isValid());
    EXPECT_EQ(reg::enumerateBundles(reg::kEnumerationKindDefaultWorkspace).size(), 4u);
    EXPECT_TRUE(reg::enumerateBundles(2).empty());
    EXPECT_FALSE(reg::applicationRecord("a")->dataContainerURL());
    platform::Error e;
    ASSERT_TRUE(reg::registerApplicationDictionary(
        Value::dictionary({{"QMBundleIdentifier", "a"}, {"Path", bundle}, {"Container", root("/data/a")}}), &e));
    EXPECT_EQ(reg::applicationRecord("a")->dataContainerURL()->path(), root("/data/a"));
    EXPECT_FALSE(reg::applicationRecord("zzz"));
}

}  // namespace
