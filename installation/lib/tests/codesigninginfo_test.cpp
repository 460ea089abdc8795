#include <gtest/gtest.h>

#include "installation/lib/PVCodeSigningInfo.h"
#include "installation/lib/tests/TestLog.h"

namespace {

using platform::Value;

TEST(CodeSigningInfo, AdHocRoundTripLeavesOutTheSigner) {
    PVCodeSigningInfo info(std::nullopt, std::nullopt, std::string("com.example.app"),
                           Value(Value::Dictionary{{"get-task-allow", true}}), false, false, true, false);
    Value d = info.dictionaryRepresentation();
    EXPECT_FALSE(d.contains("SignerIdentity"));
    EXPECT_FALSE(d.contains("SignerOrganization"));
    EXPECT_EQ(d.getBool("AdHocSigned"), true);
    EXPECT_EQ(*d.getString("CodeInfoIdentifier"), "com.example.app");
    auto back = PVCodeSigningInfo::initWithDictionaryRepresentation(&d);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->dictionaryRepresentation(), d);
    EXPECT_TRUE(back->isAdHocSigned());
    EXPECT_FALSE(back->signerIdentity());
}

TEST(CodeSigningInfo, WrongTypesAndMissingFlagsReadAsAbsent) {
    Value d(Value::Dictionary{{"SignerIdentity", 5},
                              {"SignerOrganization", "Org"},
                              {"CodeInfoIdentifier", "id"},
                              {"com.zelko.Holdvane.Entitlements", "not a dictionary"}});
    auto info = PVCodeSigningInfo::initWithDictionaryRepresentation(&d);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->signerIdentity());
    EXPECT_EQ(*info->signerOrganization(), "Org");
    EXPECT_FALSE(info->entitlements());
    EXPECT_FALSE(info->validatedByProfile() || info->validatedByUPP() || info->isAdHocSigned() ||
                 info->validatedByFreeProfile());
    Value full = PVCodeSigningInfo(std::string("CN"), std::string("Org"), std::string("id"), std::nullopt,
                                   true, true, false, true)
                     .dictionaryRepresentation();
    EXPECT_EQ(full.getBool("ValidatedByFreeProfile"), true);
    EXPECT_FALSE(full.contains("com.zelko.Holdvane.Entitlements"));
}

TEST(CodeSigningInfo, NonDictionaryIsRejectedWithOneLine) {
    zelko::testing::ScratchRoot root;
    TestLog log(root);
    Value array = Value::array({1, 2});
    EXPECT_FALSE(PVCodeSigningInfo::initWithDictionaryRepresentation(&array));
    EXPECT_FALSE(PVCodeSigningInfo::initWithDictionaryRepresentation(nullptr));
    EXPECT_EQ(log.grep("Dictionary parameter was nil or not a dictionary").size(), 2u);
}

}  // namespace
