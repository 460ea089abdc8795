/*
 * Checks that object graphs survive archiving and unarchiving, and that archives which cannot be
 * decoded end in a defined error. Values built in memory go through archive calls that yield
 * either a property-list value or its bytes, then back through the matching unarchive call. Round
 * trips compare the result with the input, while the layout and malformed cases work on the `$top`
 * and `$objects` tables directly, where a reference is an index into `$objects`. Refusals are
 * judged by error domain and code as well as by the missing result.
 */
#include "platform/plist/KeyedArchive.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using platform::Date;
using platform::Error;
using platform::URL;
using platform::UUID;
using platform::Value;
using platform::plist::Format;
namespace plist = platform::plist;

// Builds an object of an own class holding the UUID's raw bytes. The parse result is dereferenced
// unchecked, so the text must be a well-formed UUID.
Value btuuid(const char* text) {
    const UUID::Bytes b = UUID::parse(text)->bytes();
    return plist::archiveObject("BTUUID", {{"uuidBytes", Value::data(b.data(), b.size())}});
}

TEST(KeyedArchive, EveryKindAndCustomObjectsRoundTrip) {
    // The errors nest: this one sits in the user info of the next, which in turn becomes a member
    // of the metadata object. Decoding has to rebuild both levels.
    Error cause = Error::posix(ENOENT, "lstat of /x failed");
    Error err("PVInstallerErrorDomain", 130,
              {{Error::kLocalizedDescriptionKey, "Failed to read bundle metadata"},
               {Error::kUnderlyingErrorKey, Value(cause)},
               {"SourceFileLine", 42}});
    Value metadata = plist::archiveObject("PVBundleMetadata", {{"installDate", Date{700000000.5}},
                                                               {"installBuildVersion", "21R123"},
                                                               {"installType", 3u},
                                                               {"placeholderFailureReason", 0u},
                                                               {"placeholderFailureUnderlyingError", err},
                                                               {"flag", true}});
    // Mixes values that are easy to lose on the way: an integer above the signed 64-bit range, a
    // negative one, a real, equal strings side by side, an empty array, and false as opposed to
    // absent.
    Value root = Value::dictionary({
        {"metadata", metadata},
        {"services", Value::set({btuuid("0000180D-0000-1000-8000-00805F9B34FB"),
                                 btuuid("0000180F-0000-1000-8000-00805F9B34FB")})},
        {"peripherals", Value::set({UUID::random(), UUID::random()})},
        {"list", Value::array({1, -2, 2.5, "two", "two", Value::data("\x01"), Value::array({})})},
        {"url", URL::fileURL("/var/mobile/a b.plist")},
        {"big", UINT64_MAX},
        {"nested", Value::dictionary({{"inner", Value::dictionary({{"k", false}})}})},
    });
    for (Format f : {Format::Binary, Format::XML}) {
        Error e;
        auto data = plist::archivedData(root, &e, f);
        ASSERT_TRUE(data) << e.description();
        auto back = plist::unarchive(*data, &e);
        ASSERT_TRUE(back) << e.description();
        EXPECT_EQ(*back, root);
        EXPECT_EQ(*plist::archiveClassName((*back)["metadata"]), "PVBundleMetadata");
        // Equality alone would not show that the typed accessors work on decoded objects, so the
        // error chain is followed by hand, with each pointer asserted before its use.
        const Error* decoded = (*back)["metadata"].getError("placeholderFailureUnderlyingError");
        ASSERT_NE(decoded, nullptr);
        ASSERT_NE(decoded->underlyingError(), nullptr);
        EXPECT_EQ(decoded->underlyingError()->localizedDescription(), "lstat of /x failed");
    }
}

TEST(KeyedArchive, ArchiveLayout) {
    auto plistValue = plist::archiveTopLevel({{"bundleIdentifier", "com.zelko.app"},
                                              {"isScanning", true},
                                              {"servicesToScan", Value::set({})},
                                              {"absent", Value()}});
    ASSERT_TRUE(plistValue);
    const Value& a = *plistValue;
    EXPECT_EQ(*a.getString("$archiver"), "ZKKeyedArchiver");
    EXPECT_EQ(a.getInt("$version"), 100000);
    const Value& top = a["$top"];
    EXPECT_EQ(top["isScanning"], Value(true));  // scalars stay inline
    // A null value is left out of `$top` altogether, which is why the decoded dictionary further
    // down has three entries and not four.
    EXPECT_FALSE(top.contains("absent"));
    const Value& objects = a["$objects"];
    EXPECT_EQ(*objects.at(0), Value("$null"));
    // A string is stored in `$objects`, and `$top` holds just a dictionary whose `CF$UID` is its
    // index there. Slot 0 is taken by `$null`.
    auto ref = top["bundleIdentifier"].getUInt("CF$UID");
    ASSERT_TRUE(ref);
    EXPECT_EQ(*objects.at(*ref), Value("com.zelko.app"));
    // The set is an object whose class is described by name.
    const Value* set = objects.at(*top["servicesToScan"].getUInt("CF$UID"));
    // Two references are followed here: `$top` leads to the set, and the set's own `$class` leads
    // to the entry that names its class.
    const Value* cls = objects.at(*(*set)["$class"].getUInt("CF$UID"));
    EXPECT_EQ(*cls->getString("$classname"), "ZKSet");

    auto decoded = plist::unarchiveTopLevel(a);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(Value(*decoded), Value::dictionary({{"bundleIdentifier", "com.zelko.app"},
                                                  {"isScanning", true},
                                                  {"servicesToScan", Value::set({})}}));
}

TEST(KeyedArchive, SecureDecodingRefusesOtherClasses) {
    auto data = plist::archivedData(Value::array({btuuid("0000180D-0000-1000-8000-00805F9B34FB")}));
    ASSERT_TRUE(data);
    Error e;
    // The array around the object passes without being listed, so the list needs to name just the
    // own classes. With another class listed, the same bytes are refused and the message names the
    // class that was found.
    EXPECT_TRUE(plist::unarchive(*data, &e, {{"BTUUID"}}));
    EXPECT_FALSE(plist::unarchive(*data, &e, {{"PVBundleMetadata"}}));
    EXPECT_TRUE(e.is(Error::kGeneralDomain, Error::kCoderReadCorrupt));
    EXPECT_NE(e.localizedDescription().find("BTUUID"), std::string::npos);
}

TEST(KeyedArchive, SharedContainersAreArchivedOnceAndExpansionIsBounded) {
    Value shared = Value::array({"x", Value::dictionary({{"k", 1}})});
    Value root = shared;
    // Each round puts the previous array in both slots, so 40 rounds give 2^40 paths through about
    // 40 distinct arrays. An archiver that wrote each path separately would never finish; the
    // bound of 200 objects holds only if shared storage is written once.
    for (int i = 0; i < 40; ++i) root = Value::array({root, root});
    auto plistValue = plist::archiveTopLevel({{"root", root}});
    ASSERT_TRUE(plistValue);
    EXPECT_LT((*plistValue)["$objects"].size(), 200u);
    // Decoded, 2^40 places would have to be walked by whoever uses the result.
    Error e;
    EXPECT_FALSE(plist::unarchiveTopLevel(*plistValue, &e));
    EXPECT_TRUE(e.is(Error::kGeneralDomain, Error::kCoderReadCorrupt));

    root = shared;
    // Ten rounds give 1024 paths to the shared array, few enough to be accepted, so the limit does
    // not forbid sharing as such.
    for (int i = 0; i < 10; ++i) root = Value::array({root, root});
    plistValue = plist::archiveTopLevel({{"root", root}});
    ASSERT_TRUE(plistValue);
    auto back = plist::unarchiveTopLevel(*plistValue, &e);
    ASSERT_TRUE(back) << e.description();
    EXPECT_EQ(back->at("root"), root);
    // The decoded graph shares as the archived one did.
    const Value* level = &back->at("root");
    // Goes down one level per round and compares the storage of both slots. Equal contents would
    // not be enough, since separately decoded copies are equal too.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(level->size(), 2u);
        EXPECT_EQ(level->at(0)->storageIdentity(), level->at(1)->storageIdentity());
        level = level->at(0);
    }
}

TEST(KeyedArchive, MalformedArchivesAreErrors) {
    auto uid = [](uint64_t n) { return Value::dictionary({{"CF$UID", n}}); };
    // Wraps an object table in an otherwise valid archive. Callers put `$null` first, so the
    // object under test is at index 1, where `root1` points.
    auto archive = [&](Value::Array objects, Value top) {
        return Value::dictionary({{"$archiver", "ZKKeyedArchiver"},
                                  {"$version", 100000},
                                  {"$top", top},
                                  {"$objects", Value(objects)}});
    };
    Value arrayClass =
        Value::dictionary({{"$classname", "ZKArray"}, {"$classes", Value::array({"ZKArray"})}});
    Value root1 = Value::dictionary({{"root", uid(1)}});
    struct Case {
        const char* what;
        Value plist;
    };
    // From the out-of-range reference on, the envelope is valid and the fault lies in the object
    // table. In the self cycle, object 1 lists `uid(1)` as its member. In the key case, object 2
    // is the integer 7 and serves as both key and value, so the value is fine and the key alone is
    // at fault.
    const Case cases[] = {
        {"not a dictionary", Value::array({})},
        {"wrong archiver",
         Value::dictionary(
             {{"$archiver", "Other"}, {"$top", Value::dictionary({})}, {"$objects", Value::array({})}})},
        {"no objects",
         Value::dictionary({{"$archiver", "ZKKeyedArchiver"}, {"$top", Value::dictionary({})}})},
        {"reference out of range", archive({"$null"}, root1)},
        {"self cycle",
         archive({"$null", Value::dictionary({{"$class", uid(2)}, {"ZK.objects", Value::array({uid(1)})}}),
                  arrayClass},
                 root1)},
        {"object without class",
         archive({"$null", Value::dictionary({{"ZK.objects", Value::array({})}})}, root1)},
        {"class reference to $null", archive({"$null", Value::dictionary({{"$class", uid(0)}})}, root1)},
        {"malformed class", archive({"$null", Value::dictionary({{"$class", uid(2)}}), "notaclass"}, root1)},
        {"member not a reference",
         archive({"$null", Value::dictionary({{"$class", uid(2)}, {"ZK.objects", Value::array({5})}}),
                  arrayClass},
                 root1)},
        {"array without members",
         archive({"$null", Value::dictionary({{"$class", uid(2)}}), arrayClass}, root1)},
        {"UUID of 3 bytes",
         archive({"$null", Value::dictionary({{"$class", uid(2)}, {"ZK.uuidbytes", Value::data("abc")}}),
                  Value::dictionary({{"$classname", "ZKUUID"}})},
                 root1)},
        {"dictionary key not a string", archive({"$null",
                                                 Value::dictionary({{"$class", uid(3)},
                                                                    {"ZK.keys", Value::array({uid(2)})},
                                                                    {"ZK.objects", Value::array({uid(2)})}}),
                                                 7, Value::dictionary({{"$classname", "ZKDictionary"}})},
                                                root1)},
        {"error without domain", archive({"$null", Value::dictionary({{"$class", uid(2)}, {"ZKCode", 1}}),
                                          Value::dictionary({{"$classname", "ZKError"}})},
                                         root1)},
    };
    // One code covers all these faults, so callers need not tell a bad envelope from a bad object.
    for (const auto& c : cases) {
        Error e;
        EXPECT_FALSE(plist::unarchiveTopLevel(c.plist, &e)) << c.what;
        EXPECT_TRUE(e.is(Error::kGeneralDomain, Error::kCoderReadCorrupt))
            << c.what << ": " << e.description();
    }

    Error e;
    // Here the bytes fail before any archive structure is looked at; the error has the same code
    // but carries an underlying error.
    EXPECT_FALSE(plist::unarchive("not a plist", &e));
    EXPECT_TRUE(e.is(Error::kGeneralDomain, Error::kCoderReadCorrupt));
    EXPECT_NE(e.underlyingError(), nullptr);
    // A well-formed archive whose top level has no `root` entry gives a different code, so a
    // missing value can be told from damaged data.
    auto noRoot = plist::archivedTopLevelData({{"other", 1}});
    ASSERT_TRUE(noRoot);
    EXPECT_FALSE(plist::unarchive(*noRoot, &e));
    EXPECT_TRUE(e.is(Error::kGeneralDomain, Error::kCoderValueNotFound));
}

}  // namespace
