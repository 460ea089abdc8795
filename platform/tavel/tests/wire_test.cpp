#include "platform/tavel/Wire.h"

#include "platform/objects/Error.h"
#include "platform/tavel/ValueBridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace platform::tavel;

Object everyType() {
    UuidBytes u;
    for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(i + 1);
    Object nested = Object::dictionary();
    nested.set("deep", Object::array({Object::int64(-1), Object::null(), Object::string("")}));
    Object m = Object::dictionary();
    m.set("i", Object::int64(INT64_MIN));
    m.set("i2", Object::int64(-300));
    m.set("u", Object::uint64(UINT64_MAX));
    m.set("d", Object::real(-2.5e-300));
    m.set("b", Object::boolean(true));
    m.set("f", Object::boolean(false));
    m.set("s", Object::string("h\xC3\xA9llo"));
    m.set("data", Object::data(std::vector<uint8_t>{0, 1, 2, 255}));
    m.set("uuid", Object::uuid(u));
    m.set("date", Object::date(1234.5));
    m.set("null", Object::null());
    m.set("nested", nested);
    return m;
}

TEST(TavelWire, RoundTripsEveryValueType) {
    Object m = everyType();
    wire::Encoded enc;
    std::string error;
    ASSERT_TRUE(wire::encode(m, enc, error)) << error;
    std::vector<int> fds;
    Object back;
    ASSERT_TRUE(wire::decode(enc.body.data(), enc.body.size(), fds, back, error)) << error;
    EXPECT_EQ(back, m) << back.description();
    // Typed reads are strict.
    EXPECT_FALSE(back.getInt64("b"));
    EXPECT_FALSE(back.getInt64("u"));
    EXPECT_FALSE(back.getUInt64("i"));
    EXPECT_EQ(*back.getInt64("i"), INT64_MIN);
}

// The body grows ahead of large runs of bytes: each layout decodes to what was encoded, whether
// a run lands on the first allocation's edge, is followed by more values, or is one of many.
TEST(TavelWire, BodiesOfEverySizeRoundTrip) {
    struct Case {
        const char* name;
        std::vector<size_t> blobs;  // data values of these sizes, each followed by an integer
    };
    const Case cases[] = {
        {"empty data", {0}},
        {"around the first allocation", {200, 230, 240, 250, 256, 300}},
        {"one large run, then more values", {64 * 1024}},
        {"two large runs", {100 * 1024, 70 * 1024}},
        {"many medium runs", std::vector<size_t>(300, 700)},
    };
    for (const Case& c : cases) {
        Object m = Object::dictionary();
        Object items = Object::array({});
        for (size_t i = 0; i < c.blobs.size(); ++i) {
            items.append(Object::data(std::vector<uint8_t>(c.blobs[i], static_cast<uint8_t>(i + 1))));
            items.append(Object::int64(static_cast<int64_t>(i)));
        }
        m.set("items", items);
        m.set("tail", Object::string("after"));
        wire::Encoded enc;
        std::string error;
        ASSERT_TRUE(wire::encode(m, enc, error)) << c.name << ": " << error;
        std::vector<int> fds;
        Object back;
        ASSERT_TRUE(wire::decode(enc.body.data(), enc.body.size(), fds, back, error)) << c.name << ": " << error;
        EXPECT_EQ(back, m) << c.name;
    }
}

TEST(TavelWire, DescriptorsAreReferencedByIndex) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    Object m = Object::dictionary();
    m.set("fd", Object::fileDescriptor(p[1]));
    wire::Encoded enc;
    std::string error;
    ASSERT_TRUE(wire::encode(m, enc, error));
    ASSERT_EQ(enc.fds.size(), 1u);
    std::vector<int> fds = enc.fds;
    enc.fds.clear();
    Object back;
    ASSERT_TRUE(wire::decode(enc.body.data(), enc.body.size(), fds, back, error)) << error;
    ASSERT_GE(back.get("fd")->fd(), 0);
    ASSERT_EQ(::write(back.get("fd")->fd(), "x", 1), 1);
    char c = 0;
    ASSERT_EQ(::read(p[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    ::close(p[0]);
}

TEST(TavelWire, RejectsWhatCannotTravel) {
    wire::Encoded enc;
    std::string error;
    Object m = Object::dictionary();
    m.set("e", Object::error(ErrorKind::ConnectionInvalid));
    EXPECT_FALSE(wire::encode(m, enc, error));
    Object big = Object::dictionary();
    big.set("d", Object::data(std::vector<uint8_t>(wire::kMaxBodySize + 1)));
    EXPECT_FALSE(wire::encode(big, enc, error));
    EXPECT_EQ(error, "message too large");
}

TEST(TavelWire, StrictDecodingRejectsMalformedBodies) {
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        int fds;
    };
    const Case cases[] = {
        {"empty", {}, 0},
        {"unknown tag", {0x7f}, 0},
        {"trailing bytes", {0, 0}, 0},
        {"truncated string", {6, 5, 'a'}, 0},
        {"invalid utf8", {6, 2, 0xC3, 0x28}, 0},
        {"overlong utf8", {6, 2, 0xC0, 0x80}, 0},
        {"count beyond frame", {10, 0xff, 0xff, 0xff, 0xff, 0x0f}, 0},
        {"duplicate key", {11, 2, 1, 'a', 0, 1, 'a', 0}, 0},
        {"fd index out of range", {12, 0}, 0},
        {"fd referenced twice", {10, 2, 12, 0, 12, 0}, 1},
        {"fd sent but unused", {0}, 1},
        {"varint too long", {4, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, 0},
        {"truncated uuid", {8, 1, 2, 3}, 0},
    };
    for (const auto& c : cases) {
        std::vector<int> fds;
        for (int i = 0; i < c.fds; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        Object out;
        std::string error;
        EXPECT_FALSE(wire::decode(c.body.data(), c.body.size(), fds, out, error)) << c.what;
        EXPECT_TRUE(fds.empty()) << c.what;
    }
    // Nesting is bounded.
    std::vector<uint8_t> deep;
    for (int i = 0; i < wire::kMaxDepth + 2; ++i) deep.insert(deep.end(), {10, 1});
    deep.push_back(0);
    std::vector<int> none;
    Object out;
    std::string error;
    EXPECT_FALSE(wire::decode(deep.data(), deep.size(), none, out, error));
}

TEST(TavelWire, HeaderLimits) {
    wire::Header h;
    h.bodySize = 10;
    h.kind = wire::Kind::Request;
    h.fdCount = 2;
    h.serial = 7;
    uint8_t buf[wire::kHeaderSize];
    wire::writeHeader(h, buf);
    wire::Header back;
    std::string error;
    ASSERT_TRUE(wire::readHeader(buf, back, error));
    EXPECT_EQ(back.serial, 7u);
    EXPECT_EQ(back.fdCount, 2);
    h.bodySize = wire::kMaxBodySize + 1;
    wire::writeHeader(h, buf);
    EXPECT_FALSE(wire::readHeader(buf, back, error));
    buf[0] ^= 1;
    EXPECT_FALSE(wire::readHeader(buf, back, error));
}

}  // namespace

namespace {

TEST(TavelValueBridge, CoreValuesSurviveTheWire) {
    using platform::Value;
    Value v = Value::dictionary({
        {"url", Value(platform::URL::fileURL("/var/mobile/x.ipa"))},
        {"set", Value::set({Value("a"), Value("b")})},
        {"error", Value(platform::Error::make("PVInstallerErrorDomain", 25, "bad argument"))},
        {"n", Value(int64_t{-3})},
        {"u", Value(uint64_t{3})},
        {"uuid", Value(platform::UUID::random())},
        {"date", Value(platform::Date{12.5})},
        {"list", Value::array({Value(true), Value(), Value(1.5)})},
    });
    Object o = toObject(v);
    wire::Encoded enc;
    std::string error;
    ASSERT_TRUE(wire::encode(o, enc, error)) << error;
    std::vector<int> fds;
    Object back;
    ASSERT_TRUE(wire::decode(enc.body.data(), enc.body.size(), fds, back, error)) << error;
    Value result = toValue(back);
    EXPECT_EQ(result, v) << result.description();
    EXPECT_EQ(result.get("u")->kind(), Value::Kind::UInt);
    ASSERT_TRUE(result.getError("error"));
    EXPECT_EQ(result.getError("error")->localizedDescription(), "bad argument");
}

}  // namespace
