/*
 * Checks how status codes become text, with the fixture switching between internal and other
 * builds. In an internal build a code takes its name from the table or from an added hook, and
 * falls back to a text formed from its numeric range. In other builds the range text is used even
 * for codes that have a name. The name table is also walked entry by entry, so that each row can
 * be found through the lookup function.
 */
#include <set>
#include <string>

#include "stack/runtime/status.h"
#include "stack/runtime/status_names.h"
#include "testing/stack/runtime_fixture.h"

using runtime_test::RuntimeTest;

class StatusTest : public RuntimeTest {};

TEST_F(StatusTest, DefaultTextByRange) {
    // The cases sit on the edges of the ranges: 5101 is the last code with the QN5 prefix, 5102
    // and 9999 have an empty prefix and so begin with a space, and APP starts at 10000. The two
    // extremes, 0 and 0xFFFF, have fixed names instead.
    struct Case {
        OI_STATUS code;
        const char* text;
    } cases[] = {
        {0, "OI_OK"},
        {0xFFFF, "OI_STATUS_NONE"},
        {101, "QN5 STATUS 101"},
        {123, "QN5 STATUS 123"},
        {5101, "QN5 STATUS 5101"},
        {5102, " STATUS 5102"},
        {9999, " STATUS 9999"},
        {10000, "APP STATUS 10000"},
        {10001, "APP STATUS 10001"},
        {65534, "APP STATUS 65534"},
        {1, "QN5 STATUS 1"},
    };
    for (const Case& c : cases) EXPECT_STREQ(OI_StatusText_Default(c.code), c.text) << c.code;
}

TEST_F(StatusTest, TextDependsOnBuildKind) {
    setInternalBuild(true);
    EXPECT_STREQ(OI_StatusText(101), "OI_STATUS_INVALID_PARAMETERS");
    EXPECT_STREQ(OI_StatusText(3702), "QN5 STATUS 3702");  // unnamed: default text
    EXPECT_STREQ(OI_StatusText(0), "OI_OK");
    EXPECT_STREQ(OI_StatusText(0xFFFF), "OI_STATUS_NONE");
    setInternalBuild(false);
    EXPECT_STREQ(OI_StatusText(101), "QN5 STATUS 101");
    EXPECT_STREQ(OI_StatusText(0), "OI_OK");
    EXPECT_STREQ(OI_StatusText(0xFFFF), "OI_STATUS_NONE");
}

TEST_F(StatusTest, NameTableIsCompleteSortedAndUnique) {
    EXPECT_EQ(OI_StatusName_Count(), 755);
    std::set<std::string> names;
    for (OI_UINT16 i = 0; i < OI_StatusNameTableSize; ++i) {
        // Strictly ascending codes rule out duplicates as well as disorder. The first entry has no
        // predecessor to compare with.
        if (i) {
            EXPECT_LT(OI_StatusNameTable[i - 1].code, OI_StatusNameTable[i].code);
        }
        EXPECT_TRUE(names.insert(OI_StatusNameTable[i].name).second) << OI_StatusNameTable[i].name;
        EXPECT_STREQ(OI_StatusName(OI_StatusNameTable[i].code), OI_StatusNameTable[i].name);
    }
    struct Case {
        OI_STATUS code;
        const char* name;
    } samples[] = {
        {0, "OI_OK"},
        {151, "OI_CONDITIONAL_TIMEOUT"},
        {621, "OI_HCI_EXPECTED_EVENT_TIMEOUT"},
        {701, "OI_HCIERR_UNKNOWN_HCI_COMMAND"},
        {763, "OI_HCIERR_MAC_CONNECTION_FAILED"},
        {769, "OI_HCIERR_UNKNOWN_ERROR"},
        {1023, "OI_SUPPORT_CMDCHAIN_INITIATE_ERROR"},
        {3703, "BT_CONTROLLER_CORE_DUMP"},
        {5101, "OI_MAX_QN5_STATUS_VAL"},
        {9500, "BD_VSC_WAIT_TIMEOUT"},
        {9501, "BD_GATT_UPDATE_GAP_NAME_ERROR"},
        {65535, "OI_STATUS_NONE"},
    };
    for (const Case& c : samples) EXPECT_STREQ(OI_StatusName(c.code), c.name);
    // A code without a name gives null here, not a default text. 764 falls in the gap between the
    // named 763 and 769, and 5102 lies just past 5101.
    for (OI_STATUS unnamed : {1, 100, 3702, 764, 5102, 10000}) EXPECT_EQ(OI_StatusName(unnamed), nullptr) << unnamed;
}

TEST_F(StatusTest, ConstantsMatchTheirNames) {
    EXPECT_EQ(OI_STATUS_OUT_OF_MEMORY, 106);
    EXPECT_EQ(OI_DISPATCH_TABLE_OVERFLOW, 1002);
    EXPECT_EQ(OI_HCIERR_UNKNOWN_ERROR, 769);
    EXPECT_EQ(OI_STATUS_NONE, 0xFFFF);
}

namespace {
// Null means this hook has no answer, so the code is left to the other sources.
const char* extraHook(OI_STATUS s) { return s == 3702 ? "EXTRA_3702" : nullptr; }
}  // namespace

TEST_F(StatusTest, LaterHooksAnswerWhatTheNameTableDoesNot) {
    setInternalBuild(true);
    ASSERT_TRUE(OI_StatusText_AddHook(extraHook));
    EXPECT_STREQ(OI_StatusText(3702), "EXTRA_3702");
    EXPECT_STREQ(OI_StatusText(101), "OI_STATUS_INVALID_PARAMETERS");
    // The hook is not removed, yet 3702 gets its range text again: hook answers count only in an
    // internal build.
    setInternalBuild(false);
    EXPECT_STREQ(OI_StatusText(3702), "QN5 STATUS 3702");
}
