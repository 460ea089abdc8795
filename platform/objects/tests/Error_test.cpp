/*
 * Checks how an Error words itself, how it carries an underlying error and how it behaves once
 * held by a Value. Each case builds its own errors and shares no state with the others.
 */
#include "platform/objects/Error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using platform::Error;
using platform::Value;

TEST(ObjectsError, LocalizedDescription) {
    EXPECT_EQ(Error::make("D", 3, "It broke").localizedDescription(), "It broke");
    EXPECT_EQ(Error("MyDomain", -7).localizedDescription(),
              "The operation couldn\u2019t be completed. (MyDomain error -7.)");
    // A POSIX error without a description of its own ends in the system's message for the code,
    // not in the domain and number.
    EXPECT_EQ(Error::posix(ENOENT).localizedDescription(),
              "The operation couldn\u2019t be completed. No such file or directory");
    EXPECT_EQ(Error::posix(ENOENT, "lstat of /x failed").localizedDescription(), "lstat of /x failed");
    // A description of the wrong type is ignored.
    EXPECT_EQ(Error("D", 1, {{Error::kLocalizedDescriptionKey, 5}}).localizedDescription(),
              "The operation couldn\u2019t be completed. (D error 1.)");
}

TEST(ObjectsError, UnderlyingErrorAndDescription) {
    Error cause = Error::posix(EACCES);
    Error e = Error::make("PVInstallerErrorDomain", 4, "Failed to write", &cause);
    ASSERT_NE(e.underlyingError(), nullptr);
    EXPECT_EQ(*e.underlyingError(), cause);
    EXPECT_EQ(e.underlyingError()->domain(), Error::kPOSIXDomain);
    EXPECT_EQ(e.underlyingError()->code(), EACCES);
    EXPECT_TRUE(e.is("PVInstallerErrorDomain", 4));
    EXPECT_FALSE(e.is("PVInstallerErrorDomain", 5));
    EXPECT_EQ(cause.underlyingError(), nullptr);

    std::string d = e.description();
    // rfind() with position 0 can match only at the very start, so this is a prefix test that does
    // not scan the long rest.
    EXPECT_EQ(d.rfind("Error Domain=PVInstallerErrorDomain Code=4 \"Failed to write\" UserInfo={", 0), 0u)
        << d;
    // 13 is the number of EACCES on Linux.
    EXPECT_NE(d.find("UnderlyingError=Error Domain=POSIXErrorDomain Code=13"), std::string::npos) << d;
    EXPECT_EQ(d.find('\n'), std::string::npos);
    EXPECT_EQ(Error("D", 1).description(),
              "Error Domain=D Code=1 \"The operation couldn\u2019t be completed. (D error 1.)\"");
}

TEST(ObjectsError, IsAValue) {
    Error e("D", 1, {{"LegacyErrorString", "LookupFailed"}});
    Value v = e;
    ASSERT_NE(v.asError(), nullptr);
    EXPECT_EQ(*v.asError(), e);
    EXPECT_EQ(v, Value(Error("D", 1, {{"LegacyErrorString", "LookupFailed"}})));
    // Equality covers the user info and the code: this value lacks only the entry, the next
    // differs only in its code.
    EXPECT_NE(v, Value(Error("D", 1)));
    EXPECT_NE(v, Value(Error("D", 2, {{"LegacyErrorString", "LookupFailed"}})));
    EXPECT_EQ(v.errorPtr()->userInfo().at("LegacyErrorString"), Value("LookupFailed"));
    // An empty pointer becomes the null Value, not an Error value with nothing behind it.
    EXPECT_EQ(Value(platform::ErrorPtr()), Value());
}

}  // namespace
