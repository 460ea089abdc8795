#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>

#include "installation/lib/PVErrors.h"
#include "installation/lib/PVUtilities.h"
#include "installation/lib/tests/TestLog.h"
#include "platform/launch/Launch.h"
#include "platform/plist/PropertyList.h"

#include <future>

namespace {

using platform::Error;
using platform::Value;

TEST(InstallationErrors, BuilderKeysReplaceTheCallersAndNothingIsLogged) {
    zelko::testing::ScratchRoot root;
    TestLog log(root);
    Value::Dictionary info{{"FunctionName", "caller"}, {"LegacyErrorString", "PackageInspectionFailed"}};
    Error e =
        _CreateError("builder", 42, PVInstallerErrorDomain, 35, nullptr, &info, "bad %s %d", "thing", 7);
    EXPECT_EQ(e.domain(), "PVInstallerErrorDomain");
    EXPECT_EQ(e.code(), 35);
    EXPECT_EQ(*e.userInfo().at("FunctionName").asString(), "builder");
    EXPECT_EQ(e.userInfo().at("SourceFileLine").asInt(), 42);
    EXPECT_EQ(*e.userInfo().at("LegacyErrorString").asString(), "PackageInspectionFailed");
    EXPECT_EQ(e.localizedDescription(), "bad thing 7");
    EXPECT_EQ(e.underlyingError(), nullptr);
    EXPECT_TRUE(log.lines().empty());

    Error bare = _CreateError("f", 1, PVInstallerErrorDomain, 4, nullptr, nullptr, nullptr);
    EXPECT_FALSE(bare.userInfo().count(Error::kLocalizedDescriptionKey));
}

TEST(InstallationErrors, LoggedErrorWritesOneLineWithTheUnderlyingError) {
    zelko::testing::ScratchRoot root;
    TestLog log(root);
    Error u = Error::make("POSIXErrorDomain", 2, "No such file or directory");
    Error e = _CreateAndLogError("copyThing", 77, PVInstallerErrorDomain, 4, &u, nullptr, "copy of %s failed",
                                 "/a");
    ASSERT_NE(e.underlyingError(), nullptr);
    EXPECT_EQ(e.underlyingError()->code(), 2);
    auto lines = log.grep("copy of /a failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("copyThing"), std::string::npos);
    EXPECT_NE(lines[0].find("77: copy of /a failed (POSIXErrorDomain:2 No such file or directory)"),
              std::string::npos);

    _CreateAndLogError("plain", 9, PVInstallerErrorDomain, 4, nullptr, nullptr, "no cause");
    auto plain = log.grep("9: no cause");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].substr(plain[0].size() - 11), "9: no cause");
}

TEST(InstallationErrors, LoggedErrorRespectsTheLogLevel) {
    zelko::testing::ScratchRoot root;
    TestLog log(root, 2);  // below error level: nothing is admitted
    _CreateAndLogError("f", 1, PVInstallerErrorDomain, 4, nullptr, nullptr, "hidden");
    EXPECT_TRUE(log.grep("hidden").empty());
}

// A debug line's arguments are only worked out when the log keeps debug lines.
TEST(InstallationErrors, DebugLinesAreFormattedOnlyWhenKept) {
    int made = 0;
    auto described = [&] {
        ++made;
        return "the bundle";
    };
    zelko::testing::ScratchRoot root;
    {
        TestLog log(root, platform::log::RotatingLog::kNotice);
        PVLOG_DEBUG("dropped %s", described());
        EXPECT_EQ(made, 0);
        EXPECT_TRUE(log.lines().empty());
    }
    TestLog log(root);
    PVLOG_DEBUG("kept %s", described());
    EXPECT_EQ(made, 1);
    EXPECT_EQ(log.grep("kept the bundle").size(), 1u);
}

TEST(InstallationUtilities, ValueCoercions) {
    using K = Value::Kind;
    Value strings = Value::set({"a", "b"});
    auto a = PVArrayifyThing(&strings, K::String);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), 2u);
    Value number(5);
    EXPECT_FALSE(PVArrayifyThing(&number, K::String));
    EXPECT_FALSE(PVArrayifyThing(nullptr, K::String));
    Value one("x");
    EXPECT_EQ(PVArrayifyThing(&one, K::String)->size(), 1u);
    Value mixed = Value::array({"a", 1});
    EXPECT_FALSE(PVArrayifyThing(&mixed, K::String));

    EXPECT_TRUE(PVArrayContainsOnlyClass({}, K::String));
    EXPECT_FALSE(PVArrayContainsOnlyClass({Value("a"), Value(1)}, K::String));

    Value yes(true), zero(0), str("true"), half(0.5);
    EXPECT_TRUE(PVBooleanValue(&yes, false));
    EXPECT_FALSE(PVBooleanValue(&zero, true));
    EXPECT_TRUE(PVBooleanValue(&half, false));
    EXPECT_TRUE(PVBooleanValue(&str, true));
    EXPECT_FALSE(PVBooleanValue(nullptr, false));

    EXPECT_FALSE(PVStringifyObject(nullptr));
    EXPECT_EQ(*PVStringifyObject(&one), "x");
    EXPECT_EQ(*PVStringifyObject(&number), "5");
}

TEST(InstallationUtilities, DotDotComponents) {
    struct Case {
        const char* path;
        bool has;
    } cases[] = {{"/a/../b", true},  {"..", true},      {"a/..", true},
                 {"/a..b/c", false}, {"/a/...", false}, {"/a/b", false}};
    for (auto c : cases) EXPECT_EQ(containsDotDotPathComponents(c.path), c.has) << c.path;
}

std::string hexSHA256(const std::string& data) {
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    char out[65];
    for (int i = 0; i < 32; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

TEST(InstallationUtilities, SHA256DigestOfFiles) {
    zelko::testing::ScratchRoot root;
    TestLog log(root);
    for (size_t size : {size_t(0), size_t(65536), size_t(65537), size_t(200000)}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = char(i * 31 + 7);
        std::string path = root.writeFile("/f" + std::to_string(size), data);
        auto digest = PVCreateSHA256Digest(PVFileURL(path, false));
        ASSERT_TRUE(digest) << size;
        EXPECT_EQ(*digest, hexSHA256(data)) << size;
    }
    EXPECT_FALSE(PVCreateSHA256Digest(PVFileURL(root("/missing"), false)));
    EXPECT_EQ(log.grep("failed to open").size(), 1u);
}

TEST(InstallationUtilities, InfoPlistsAndDictionaryFiles) {
    zelko::testing::ScratchRoot root;
    TestLog log(root);
    Value info(Value::Dictionary{
        {"QMBundleIdentifier", "com.x"}, {"QMBundleVersion", "2"}, {"QMBundleInfoPlistURL", "file:///x"}});
    root.writeFile("/B.app/Info.plist", *platform::plist::serialize(info, platform::plist::Format::Binary));
    platform::URL bundle = PVFileURL(root("/B.app"), true);
    auto whole = PVLoadInfoPlist(bundle, nullptr);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 2u);
    EXPECT_FALSE(whole->contains("QMBundleInfoPlistURL"));
    std::set<std::string> keys{"QMBundleVersion", "Absent"};
    EXPECT_EQ(*PVLoadInfoPlist(bundle, &keys), Value(Value::Dictionary{{"QMBundleVersion", "2"}}));
    EXPECT_FALSE(PVLoadInfoPlist(PVFileURL(root("/None.app"), true), nullptr));
    EXPECT_EQ(log.grep("Missing Info.plist at").size(), 1u);

    // Each way an Info.plist can fail has its own line; a filtered load and a whole load differ.
    root.writeFile("/Garbage.app/Info.plist", "not a property list");
    root.writeFile("/Array.app/Info.plist",
                   *platform::plist::serialize(Value::array({1}), platform::plist::Format::XML));
    std::filesystem::create_directories(root("/Dir.app/Info.plist"));
    struct Case {
        const char* bundle;
        bool filtered;
        std::string line;
    } cases[] = {
        {"/Garbage.app", true, "Failed to get filtered Info.plist with keys "},
        {"/Garbage.app", false, "QMBundleGetInfoDictionary failed for bundle " + root("/Garbage.app")},
        {"/Array.app", true,
         "Object returned from _QMBundleCreateFilteredInfoPlist was not a dictionary, was type "},
        {"/Array.app", false, "QMBundleGetInfoDictionary failed for bundle " + root("/Array.app")},
        {"/Dir.app", false, "Failed to create QMBundle from URL " + root("/Dir.app")},
    };
    for (const auto& c : cases) {
        size_t before = log.grep(c.line).size();
        EXPECT_FALSE(PVLoadInfoPlist(PVFileURL(root(c.bundle), true), c.filtered ? &keys : nullptr))
            << c.bundle;
        EXPECT_EQ(log.grep(c.line).size(), before + 1) << c.line;
    }
    auto filteredLine = log.grep("Failed to get filtered Info.plist with keys ");
    ASSERT_EQ(filteredLine.size(), 1u);
    EXPECT_NE(filteredLine[0].find("QMBundleVersion"), std::string::npos);
    EXPECT_NE(filteredLine[0].find(root("/Garbage.app")), std::string::npos);

    Error e;
    auto dict = PV_dictionaryWithContentsOfURL(bundle.appendingPathComponent("Info.plist"), &e);
    ASSERT_TRUE(dict);
    root.writeFile("/array.plist",
                   *platform::plist::serialize(Value::array({1, 2}), platform::plist::Format::XML));
    EXPECT_FALSE(PV_dictionaryWithContentsOfURL(PVFileURL(root("/array.plist"), false), &e));
    EXPECT_TRUE(e.is(Error::kGeneralDomain, 2048));
    EXPECT_FALSE(PV_dictionaryWithContentsOfURL(PVFileURL(root("/none.plist"), false), &e));
    EXPECT_TRUE(e.is(Error::kGeneralDomain, Error::kFileReadNoSuchFile));
    ASSERT_TRUE(PV_writeToURL(*dict, PVFileURL(root("/copy.plist"), false), PVPropertyListFormat::XML,
                              PVWriteAtomic, &e));
    EXPECT_EQ(root.readFile("/copy.plist").rfind("<?xml", 0), 0u);
    EXPECT_EQ(*PV_dictionaryWithContentsOfURL(PVFileURL(root("/copy.plist"), false), &e), *dict);
}

TEST(InstallationUtilities, ResourceAssertionCountsHolders) {
    EXPECT_FALSE(PVCPUUsageMonitorIsSuspended());
    PVAssertHighResourceUsage();
    PVAssertHighResourceUsage();
    PVClearResourceAssertion();
    EXPECT_TRUE(PVCPUUsageMonitorIsSuspended());
    PVClearResourceAssertion();
    EXPECT_FALSE(PVCPUUsageMonitorIsSuspended());
}

TEST(InstallationUtilities, TransactionalTaskKeepsTheProcessBusyUntilDone) {
    auto queue = platform::queue::Queue::createSerial("test.transactional");
    std::promise<void> release, ran;
    std::shared_future<void> gate = release.get_future().share();
    size_t during = 0;
    PVRunTransactionalTask(queue, [&] {
        gate.wait();
        during = platform::launch::openTransactionCount();
        ran.set_value();
    });
    EXPECT_EQ(platform::launch::openTransactionCount(), 1u) << "the transaction spans the wait";
    release.set_value();
    ran.get_future().wait();
    queue->sync([] {});
    EXPECT_EQ(during, 1u);
    EXPECT_EQ(platform::launch::openTransactionCount(), 0u);
}

TEST(InstallationUtilities, CrashTextNamesTheException) {
    std::string text = PVCrashTextForException(std::runtime_error("boom"));
    EXPECT_EQ(text.rfind("** INTERNAL ERROR: Uncaught Exception **\nException: ", 0), 0u);
    EXPECT_NE(text.find(": boom\nStack:\n"), std::string::npos);
}

TEST(InstallationUtilitiesDeathTest, CrashOnExceptionEndsTheProcess) {
    EXPECT_DEATH(PVCrashOnException(std::runtime_error("fatal thing")), "fatal thing");
}

}  // namespace
