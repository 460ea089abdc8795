// Interoperability with Python's plistlib as an independent reader and writer.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/plist/PropertyList.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::Date;
using platform::Error;
using platform::Value;
using platform::plist::Format;
namespace plist = platform::plist;

// The same document on both sides. "uid" exists in the binary form only (XML has no UID type
// in plistlib's writer).
const char* kScript = R"PY(
import datetime, plistlib, sys

def document(binary):
    doc = {
        "string": "hello <&> world",
        "unicode": "gr\u00fc\u00dfe \u65e5\u672c \U0001F600",
        "empty": "",
        "spaces": "  two  ",
        "int": 42, "neg": -7, "max": 2**63 - 1, "min": -2**63, "big": 2**64 - 1,
        "sizes": [0, 255, 256, 65535, 65536, 2**32 - 1, 2**32],
        "real": 2.5, "tiny": 5e-324, "huge": 1.7976931348623157e308,
        "t": True, "f": False,
        "data": b"\x00\x01\xfe\xff", "nodata": b"",
        "date": datetime.datetime(2024, 2, 29, 12, 30, 15),
        "old": datetime.datetime(1970, 1, 1, 0, 0, 0),
        "array": [1, "two", [3.0], {}],
        "dict": {"nested": {"k": [True, {"deeper": "yes"}]}},
        "long": "x" * 300,
        "many": list(range(300)),
    }
    if binary:
        doc["uid"] = plistlib.UID(300)
    return doc

mode, folder = sys.argv[1], sys.argv[2]
for name, fmt in (("xml", plistlib.FMT_XML), ("binary", plistlib.FMT_BINARY)):
    path = folder + "/" + name + ".plist"
    expected = document(fmt == plistlib.FMT_BINARY)
    if mode == "write":
        with open(path, "wb") as f:
            plistlib.dump(expected, f, fmt=fmt)
    else:
        with open(path, "rb") as f:
            data = f.read()
        got = plistlib.loads(data)
        if got != expected:
            for k in sorted(set(got) | set(expected)):
                if got.get(k) != expected.get(k):
                    print(name, k, repr(got.get(k)), "!=", repr(expected.get(k)))
            sys.exit(1)
print("OK")
)PY";

// Native twin of the script's document(): both tests compare whole documents by equality, so a key
// or value changed on one side must change on the other. Byte data that begins with NUL needs its
// explicit length of 4, since a plain C string would end at once.
Value document(bool binary) {
    Value doc = Value::dictionary({
        {"string", "hello <&> world"},
        {"unicode", "gr\u00fc\u00dfe \u65e5\u672c \U0001F600"},
        {"empty", ""},
        {"spaces", "  two  "},
        {"int", 42},
        {"neg", -7},
        {"max", INT64_MAX},
        {"min", INT64_MIN},
        {"big", UINT64_MAX},
        {"sizes", Value::array({0, 255, 256, 65535, 65536, int64_t(UINT32_MAX), int64_t(UINT32_MAX) + 1})},
        {"real", 2.5},
        {"tiny", 5e-324},
        {"huge", 1.7976931348623157e308},
        {"t", true},
        {"f", false},
        {"data", Value::data(std::string("\x00\x01\xfe\xff", 4))},
        {"nodata", Value::data("")},
        {"date", *Date::parseISO8601("2024-02-29T12:30:15Z")},
        {"old", Date::fromUnixTime(0)},
        {"array", Value::array({1, "two", Value::array({3.0}), Value::dictionary({})})},
        {"dict",
         Value::dictionary(
             {{"nested",
               Value::dictionary({{"k", Value::array({true, Value::dictionary({{"deeper", "yes"}})})}})}})},
        {"long", std::string(300, 'x')},
    });
    // Holds 0 to 299, matching list(range(300)) in the script; 300 elements are more than a
    // one-byte count can state.
    Value::Array many;
    for (int i = 0; i < 300; ++i) many.push_back(i);
    doc.setValue("many", Value(many));
    // A UID has no kind of its own here: the dictionary with the single key CF$UID stands for
    // plistlib.UID(300). It is added for the binary form only, as the script does.
    if (binary) doc.setValue("uid", Value::dictionary({{"CF$UID", 300}}));
    return doc;
}

// Both directions meet in one scratch folder: the script and the tests use the same two names,
// xml.plist and binary.plist, so a rename must be made in both places.
class Plistlib : public ::testing::Test {
  protected:
    void SetUp() override { script_ = root_.writeFile("/plistlib_peer.py", kScript); }

    // Runs the peer; returns its output, and whether it succeeded.
    bool runPeer(const char* mode, std::string* output) {
        // Quoting keeps a folder with spaces as one argument. Joining stderr to stdout puts a
        // Python traceback into the output that a failed assertion prints.
        std::string cmd = "python3 '" + script_ + "' " + mode + " '" + root_.path() + "' 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return false;
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) output->append(buf, n);
        // Closing comes first, so the process is reaped whatever it printed. Both conditions
        // count: a mismatch makes the script exit with 1, and OK is printed only after both
        // formats have passed.
        return ::pclose(p) == 0 && output->find("OK") != std::string::npos;
    }

    zelko::testing::ScratchRoot root_;
    std::string script_;
};

TEST_F(Plistlib, WeReadWhatItWrites) {
    std::string out;
    // Fatal on failure, because the loop below needs both files.
    ASSERT_TRUE(runPeer("write", &out)) << out;
    for (Format f : {Format::XML, Format::Binary}) {
        bool binary = f == Format::Binary;
        Error e;
        Format seen;
        auto v = plist::readFile(root_(binary ? "/binary.plist" : "/xml.plist"), &e, &seen);
        ASSERT_TRUE(v) << e.description();
        EXPECT_EQ(seen, f);
        // The expected document depends on the format: the binary one has the extra uid entry, so
        // comparing against the wrong one fails.
        EXPECT_EQ(*v, document(binary)) << (binary ? "binary" : "xml") << ": " << v->description();
    }
}

TEST_F(Plistlib, ItReadsWhatWeWrite) {
    // Both files must be written before the peer runs, since one "check" call opens the XML and
    // the binary file in turn.
    for (Format f : {Format::XML, Format::Binary}) {
        bool binary = f == Format::Binary;
        Error e;
        ASSERT_TRUE(plist::writeFile(root_(binary ? "/binary.plist" : "/xml.plist"), document(binary), f, &e))
            << e.description();
    }
    std::string out;
    EXPECT_TRUE(runPeer("check", &out)) << out;
}

}  // namespace
