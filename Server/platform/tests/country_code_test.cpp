/*
 * Checks what a country code lookup answers for a property list placed under a scratch root.
 * Python writes the list, as XML or binary, so the bytes parsed come from a separate writer. The
 * singleton serves both tests, whose expectations hold only when a lookup follows the file now
 * under the root. Its return value tells whether a usable table was found, not whether the code is
 * in it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "Server/platform/CountryCodeTable.h"
#include "platform/paths/paths.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

// The table as Python's plistlib writes it, in the given format.
void writeTable(const zelko::testing::ScratchRoot& root, const char* format) {
    std::string path = root("/Library/Application Support/Kavrix/countryCodes.plist");
    platform::paths::makeDirectories(path.substr(0, path.rfind('/')), 0755);
    std::string script = std::string("import plistlib,sys\n") +
                         "t={'US':{'CC':3,'LEFlag':True},'FR':{'CC':-2},'JP':{'LEFlag':True},"
                         "'DE':{'CC':'seven','LEFlag':'yes'},'XX':'junk'}\n"
                         "plistlib.dump(t,open(sys.argv[1],'wb'),fmt=plistlib." +
                         format + ")\n";
    std::string py = root("/tmp/write.py");
    platform::paths::makeDirectories(root("/tmp"), 0755);
    FILE* f = std::fopen(py.c_str(), "w");
    // A failed assertion returns from this helper only; the calling test goes on to its lookups
    // without a table.
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(std::system(("python3 '" + py + "' '" + path + "'").c_str()), 0);
}

TEST(CountryCodeTable, LooksCodesUpInAnyCaseInBothFormats) {
    for (const char* format : {"FMT_XML", "FMT_BINARY"}) {
        SCOPED_TRACE(format);
        zelko::testing::ScratchRoot root;
        writeTable(root, format);
        struct Case {
            const char* code;
            int32_t cc;
            bool flag;
        };
        // Missing keys read as 0 and false, keys of another type likewise; an unknown code
        // gives the defaults (0, true).
        for (const Case& c : {Case{"us", 3, true}, Case{"Us", 3, true}, Case{"US", 3, true}, Case{"fr", -2, false},
                              Case{"jp", 0, true}, Case{"de", 0, false}, Case{"xx", 0, false},
                              Case{"zz", 0, true}}) {
            // No case expects 99, so a lookup that returned true without writing cc fails in each
            // of them.
            int32_t cc = 99;
            bool flag = false;
            EXPECT_TRUE(CountryCodes::instance()->lookup(c.code, cc, flag)) << c.code;
            EXPECT_EQ(cc, c.cc) << c.code;
            EXPECT_EQ(flag, c.flag) << c.code;
        }
    }
}

TEST(CountryCodeTable, WithoutAReadableTableTheOutputsStay) {
    zelko::testing::ScratchRoot root;
    int32_t cc = 99;
    bool flag = false;
    EXPECT_FALSE(CountryCodes::instance()->lookup("us", cc, flag));
    // First a well-formed list whose top level is an array, then text that is no list. The outputs
    // are compared once at the end, which covers the three failed lookups together.
    root.writeFile("/Library/Application Support/Kavrix/countryCodes.plist", "<plist><array/></plist>");
    EXPECT_FALSE(CountryCodes::instance()->lookup("us", cc, flag));
    root.writeFile("/Library/Application Support/Kavrix/countryCodes.plist", "garbage");
    EXPECT_FALSE(CountryCodes::instance()->lookup("us", cc, flag));
    EXPECT_EQ(cc, 99);
    EXPECT_FALSE(flag);
}

}  // namespace
