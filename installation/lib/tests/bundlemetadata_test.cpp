#include <gtest/gtest.h>

#include <cstdlib>

#include "installation/lib/PVBundleMetadata.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVUtilities.h"
#include "installation/lib/tests/TestLog.h"
#include "platform/plist/KeyedArchive.h"
#include "testing/scratch/FifoTrap.h"

namespace {

using platform::Value;

class BundleMetadata : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    TestLog log{root};
    platform::URL url(const std::string& p) { return PVFileURL(root(p), false); }

    PVBundleMetadata sample() {
        PVBundleMetadata m;
        m.setInstallDate(platform::Date{750000000});
        m.setInstallBuildVersion(std::string("21A5277h"));
        m.setInstallType(7);
        m.setPlaceholderFailureReason(3);
        m.setPlaceholderFailureUnderlyingError(
            platform::Error::make("PVInstallerErrorDomain", 13, "verification failed"));
        m.setPlaceholderFailureUnderlyingErrorSource(2);
        return m;
    }
};

TEST_F(BundleMetadata, WrittenRecordReadsBackEqual) {
    root.writeFile("/c/placeholder", "");
    platform::Error e;
    PVBundleMetadata m = sample();
    ASSERT_TRUE(m.serializeToURL(url("/c/BundleMetadata.plist"), &e)) << e.description();
    auto back = PVBundleMetadata::metadataFromURL(url("/c/BundleMetadata.plist"), &e);
    ASSERT_TRUE(back) << e.description();
    EXPECT_TRUE(*back == m);
    ASSERT_TRUE(back->placeholderFailureUnderlyingError());
    EXPECT_EQ(back->placeholderFailureUnderlyingError()->code(), 13);

    // An empty record round-trips to an empty record, and replaces the old file whole.
    ASSERT_TRUE(PVBundleMetadata().serializeToURL(url("/c/BundleMetadata.plist"), &e));
    back = PVBundleMetadata::metadataFromURL(url("/c/BundleMetadata.plist"), &e);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == PVBundleMetadata());
    EXPECT_FALSE(back->installDate());
    EXPECT_EQ(back->placeholderFailureReason(), 0u);
}

TEST_F(BundleMetadata, PythonReadsTheArchive) {
    root.writeFile("/c/x", "");
    ASSERT_TRUE(sample().serializeToURL(url("/c/BundleMetadata.plist"), nullptr));
    std::string script = root.writeFile("/check.py", R"(
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    archive = plistlib.load(f)
objects = archive['$objects']
root = objects[archive['$top']['root'].data]
cls = objects[root['$class'].data]
assert cls['$classname'] == 'PVBundleMetadata', cls
assert root['installType'] == 7, root
assert root['placeholderFailureReason'] == 3
assert objects[root['installBuildVersion'].data] == '21A5277h'
print('ok')
)");
    std::string cmd = "python3 " + script + " " + root("/c/BundleMetadata.plist");
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
}

TEST_F(BundleMetadata, ReadFailures) {
    platform::Error e;
    size_t before = log.lines().size();
    EXPECT_FALSE(PVBundleMetadata::metadataFromURL(url("/missing.plist"), &e));
    EXPECT_TRUE(e.is(platform::Error::kGeneralDomain, platform::Error::kFileReadNoSuchFile))
        << e.description();
    EXPECT_EQ(log.lines().size(), before) << "a missing file is not logged";

    root.writeFile("/corrupt.plist", "not an archive");
    EXPECT_FALSE(PVBundleMetadata::metadataFromURL(url("/corrupt.plist"), &e));
    EXPECT_EQ(e.domain(), PVInstallerErrorDomain);
    EXPECT_EQ(e.code(), 130);

    // An archive of another class reads as nothing, without an error.
    auto other = platform::plist::archivedData(
        platform::plist::archiveObject("PVSomethingElse", {{"installType", 1}}));
    ASSERT_TRUE(other);
    root.writeFile("/other.plist", *other);
    platform::Error untouched = platform::Error::make("marker", 1, "untouched");
    EXPECT_FALSE(PVBundleMetadata::metadataFromURL(url("/other.plist"), &untouched));
    EXPECT_EQ(untouched.domain(), "marker");

    // A field of the wrong kind is an undecodable archive.
    auto wrong = platform::plist::archivedData(
        platform::plist::archiveObject("PVBundleMetadata", {{"installType", "seven"}}));
    root.writeFile("/wrong.plist", *wrong);
    EXPECT_FALSE(PVBundleMetadata::metadataFromURL(url("/wrong.plist"), &e));
    EXPECT_EQ(e.code(), 130);

    EXPECT_FALSE(sample().serializeToURL(url("/no/such/dir/BundleMetadata.plist"), &e));
    EXPECT_EQ(e.code(), 4);

    // A FIFO in place of the record fails at once.
    zelko::testing::FifoTrap trap(root("/fifo.plist"));
    EXPECT_FALSE(PVBundleMetadata::metadataFromURL(url("/fifo.plist"), &e));
    EXPECT_EQ(e.code(), 130);
    EXPECT_NE(e.description().find("Reading " + root("/fifo.plist") + " failed: not a regular file"),
              std::string::npos)
        << e.description();
    EXPECT_FALSE(trap.sprung());
}

}  // namespace
