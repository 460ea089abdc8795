#include <gtest/gtest.h>

#include <map>

#include "installation/lib/PVCapabilitiesManager.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/tests/TestLog.h"

namespace {

using platform::Value;

class Capabilities : public ::testing::Test {
  protected:
    void SetUp() override {
        PVCapabilitiesManager::defaultManager().setPropertyQuery(
            [this](const std::string& name) -> std::optional<Value> {
                asked.push_back(name);
                auto it = device.find(name);
                if (it == device.end()) return std::nullopt;
                return it->second;
            });
    }
    void TearDown() override { PVCapabilitiesManager::defaultManager().setPropertyQuery(nullptr); }
    std::optional<Value> check(const Value& req, const Value* options = nullptr,
                               platform::Error* error = nullptr) {
        return PVCapabilitiesManager::defaultManager().checkCapabilities(req, options, error);
    }
    zelko::testing::ScratchRoot root;
    TestLog log{root};
    std::map<std::string, Value> device{{"armv7", true}, {"wifi", true}, {"gps", false}, {"screen", "round"}};
    std::vector<std::string> asked;
};

TEST_F(Capabilities, MatchesBothForms) {
    struct Case {
        Value requirements;
        bool match;
        Value::Dictionary mismatched;
    } cases[] = {
        {Value::array({}), true, {}},
        {Value(Value::Dictionary{}), true, {}},
        {Value::array({"armv7", "wifi"}), true, {}},
        {Value::array({"armv7", "nfc"}), false, {{"nfc", false}}},
        {Value(Value::Dictionary{{"nfc", false}, {"gps", false}}), true, {}},
        {Value(Value::Dictionary{{"screen", "round"}, {"wifi", false}}), false, {{"wifi", true}}},
    };
    for (auto& c : cases) {
        auto r = check(c.requirements);
        ASSERT_TRUE(r) << c.requirements.description();
        EXPECT_EQ(r->getBool("CapabilitiesMatch"), c.match) << c.requirements.description();
        if (c.match) {
            EXPECT_FALSE(r->contains("MismatchedCapabilities"));
        } else {
            EXPECT_EQ(*r->get("MismatchedCapabilities"), Value(c.mismatched));
        }
        EXPECT_FALSE(r->contains("AppBlacklisted"));
    }
}

TEST_F(Capabilities, BlacklistedAppFailsWithoutAskingTheDevice) {
    Value options(Value::Dictionary{{"QMBundleIdentifier", "com.zelko.Korvel6Updater"}});
    auto r = check(Value::array({"armv7", "wifi"}), &options);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getBool("CapabilitiesMatch"), false);
    EXPECT_EQ(r->getBool("AppBlacklisted"), true);
    EXPECT_EQ(*r->get("MismatchedCapabilities"), Value(Value::Dictionary{{"armv7", false}, {"wifi", false}}));
    EXPECT_TRUE(asked.empty());
    auto d = check(Value(Value::Dictionary{{"gps", false}}), &options);
    EXPECT_EQ(*d->get("MismatchedCapabilities"), Value(Value::Dictionary{{"gps", true}}));
    EXPECT_EQ(log.grep("App com.zelko.Korvel6Updater is blacklisted").size(), 2u);
}

TEST_F(Capabilities, MalformedRequirementsAreCode66) {
    for (const Value& bad : {Value("armv7"), Value::array({"armv7", 5})}) {
        platform::Error e;
        EXPECT_FALSE(check(bad, nullptr, &e)) << bad.description();
        EXPECT_EQ(e.domain(), PVInstallerErrorDomain);
        EXPECT_EQ(e.code(), 66);
        EXPECT_FALSE(e.userInfo().count("LegacyErrorString"));
    }
}

}  // namespace
