#include <gtest/gtest.h>

#include <algorithm>

#include "installation/lib/PVEntitlements.h"
#include "installation/lib/PVUtilities.h"
#include "installation/lib/tests/TestLog.h"
#include "platform/plist/PropertyList.h"

namespace {

using platform::Value;

std::vector<std::string> sorted(std::optional<std::vector<std::string>> v) {
    std::vector<std::string> out = v.value_or(std::vector<std::string>{});
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Entitlements, BooleanRules) {
    zelko::testing::ScratchRoot root;
    TestLog log(root);
    Value e(Value::Dictionary{{"com.zelko.private.security.container-required", "yes"},
                              {"platform-application", 0},
                              {"com.zelko.private.security.no-sandbox", true},
                              {"beta-reports-active", "true"}});
    EXPECT_TRUE(PVHasContainerRequiredEntitlement(&e)) << "a string takes that accessor's default";
    EXPECT_FALSE(PVHasBetaReportsActiveEntitlement(&e));
    EXPECT_FALSE(PVHasPlatformApplicationEntitlement(&e));
    EXPECT_FALSE(PVGetBooleanEntitlement(&e, "platform-application", true)) << "0 is NO whatever the default";
    EXPECT_TRUE(PVHasNoSandboxEntitlement(&e));
    Value empty(Value::Dictionary{});
    EXPECT_FALSE(PVHasContainerRequiredEntitlement(&empty))
        << "the default does not apply to a missing entry";
    EXPECT_FALSE(PVHasContainerRequiredEntitlement(nullptr));
    EXPECT_EQ(log.grep("Found non-boolean value for boolean entitlement").size(), 2u);
}

TEST(Entitlements, PresenceAndIdentifiers) {
    Value e(Value::Dictionary{{"com.zelko.networking.filtering.configuration", false},
                              {"application-identifier", "TEAM.com.x"},
                              {"previous-application-identifiers", "OLD.com.x"},
                              {"keychain-access-groups", "TEAM.single"}});
    EXPECT_TRUE(PVHasVPNEntitlement(&e)) << "presence counts, not the value";
    EXPECT_FALSE(PVHasHarnixProfilesEntitlement(&e));
    EXPECT_EQ(*PVCopyApplicationIdentifierEntitlement(&e), "TEAM.com.x");
    EXPECT_EQ(sorted(PVCopyPreviousApplicationIdentifiersEntitlement(&e)),
              std::vector<std::string>{"OLD.com.x"});
    EXPECT_FALSE(PVCopyKeychainAccessGroupEntitlement(&e)) << "only arrays are accepted";
    Value arr(Value::Dictionary{{"keychain-access-groups", Value::array({"a", "b"})},
                                {"previous-application-identifiers", Value::array({"a", 1})}});
    EXPECT_EQ(sorted(PVCopyKeychainAccessGroupEntitlement(&arr)), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(PVCopyPreviousApplicationIdentifiersEntitlement(&arr));
}

TEST(Entitlements, GroupRules) {
    zelko::testing::ScratchRoot root;
    TestLog log(root);
    struct Case {
        Value value;
        std::optional<std::vector<std::string>> expected;
    } cases[] = {
        {Value("group.one"), std::vector<std::string>{"group.one"}},
        {Value::array({"g.a", "g.b", "g.a"}), std::vector<std::string>{"g.a", "g.b"}},
        {Value::array({}), std::vector<std::string>{}},
        {Value::array({"g.a", 3}), std::nullopt},
        {Value(7), std::nullopt},
    };
    for (auto& c : cases) {
        Value e(Value::Dictionary{{"com.zelko.security.application-groups", c.value}});
        auto got = PVCopyApplicationGroupEntitlement(&e);
        EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.value.description();
        if (got) {
            EXPECT_EQ(sorted(got), *c.expected);
        }
        EXPECT_EQ(PVHasAnyApplicationGroupEntitlements(&e), c.expected.has_value());
    }
    EXPECT_EQ(log.grep("contains non-string values; ignoring.").size(), 2u);
    EXPECT_EQ(log.grep("does not contain supported types; ignoring.").size(), 2u);

    Value fallback(
        Value::Dictionary{{"com.zelko.security.system-groups", Value::array({})},
                          {"com.zelko.security.system-group-containers", Value::array({"sys.c"})}});
    EXPECT_EQ(sorted(PVCopySystemGroupEntitlement(&fallback)), std::vector<std::string>{"sys.c"});
    EXPECT_TRUE(PVHasAnySystemGroupEntitlements(&fallback));
}

TEST(Entitlements, PlaceholderEntitlementsFile) {
    zelko::testing::ScratchRoot root;
    TestLog log(root);
    std::string bundle = root("/P.app");
    ASSERT_EQ(mkdir(bundle.c_str(), 0755), 0);
    platform::URL url = PVFileURL(bundle, true);
    EXPECT_FALSE(PVCopyPlaceholderEntitlements(url));
    Value e(Value::Dictionary{{"application-identifier", "T.com.p"},
                              {"keychain-access-groups", Value::array({"T.g"})}});
    platform::Error error;
    ASSERT_TRUE(PVWritePlaceholderEntitlements(url, e, &error)) << error.description();
    std::string bytes = root.readFile("/P.app/PlaceholderEntitlements.plist");
    EXPECT_EQ(bytes.rfind("bplist00", 0), 0u);
    EXPECT_EQ(*PVCopyPlaceholderEntitlements(url), e);
    root.writeFile("/P.app/PlaceholderEntitlements.plist",
                   *platform::plist::serialize(Value::array({1}), platform::plist::Format::XML));
    EXPECT_FALSE(PVCopyPlaceholderEntitlements(url));
    EXPECT_FALSE(PVWritePlaceholderEntitlements(PVFileURL(root("/missing.app"), true), e, &error));
}

}  // namespace
