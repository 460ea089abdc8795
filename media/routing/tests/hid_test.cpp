// Remote input as HID: touch reports of the virtual digitizer and key and text events, read
// back from the HID sink below a scratch root (no uhid or uinput there).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/routing/SVDHIDEventManager.h"
#include "media/routing/SVDVirtualTouchDevice.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A report descriptor parser written from the HID 1.11 rules (section 6.2.2): short items only,
// the global items that shape a report, the local usages, and Input main items, which lay out
// fields in report order.
struct Field {
    uint32_t usagePage = 0;
    uint32_t usage = 0;
    uint32_t bitOffset = 0;
    uint32_t bitSize = 0;
    bool constant = false;
    int64_t logicalMaximum = 0;
};
struct Decoded {
    bool ok = true;
    std::vector<Field> fields;
    uint32_t reportBits = 0;
    int openCollections = 0;
};

Decoded decodeDescriptor(const uint8_t* d, size_t n) {
    Decoded out;
    uint32_t page = 0, size = 0, count = 0;
    int64_t logicalMax = 0;
    std::vector<uint32_t> usages;
    size_t i = 0;
    while (i < n) {
        uint8_t prefix = d[i++];
        if (prefix == 0xFE) return out.ok = false, out;  // long items: none here
        size_t len = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + len > n) return out.ok = false, out;
        uint32_t u = 0;
        for (size_t k = 0; k < len; ++k) u |= static_cast<uint32_t>(d[i + k]) << (8 * k);
        // Logical extents are signed, two's complement in the item's own size (6.2.2.7).
        int64_t s = len == 0 ? 0 : (u & (1u << (8 * len - 1))) ? static_cast<int64_t>(u) - (int64_t(1) << (8 * len)) : u;
        i += len;
        uint8_t type = (prefix >> 2) & 3, tag = prefix >> 4;
        if (type == 0) {  // main
            if (tag == 0x8) {
                bool constant = u & 1;
                for (uint32_t c = 0; c < count; ++c) {
                    Field f;
                    f.usagePage = page;
                    if (!usages.empty()) f.usage = usages[std::min<size_t>(c, usages.size() - 1)];
                    f.bitOffset = out.reportBits;
                    f.bitSize = size;
                    f.constant = constant;
                    f.logicalMaximum = logicalMax;
                    out.fields.push_back(f);
                    out.reportBits += size;
                }
            } else if (tag == 0xA) {
                ++out.openCollections;
            } else if (tag == 0xC) {
                if (--out.openCollections < 0) out.ok = false;
            }
            usages.clear();
        } else if (type == 1) {  // global
            if (tag == 0x0) page = u;
            else if (tag == 0x2) logicalMax = s;
            else if (tag == 0x7) size = u;
            else if (tag == 0x8) out.ok = false;  // no report IDs in this descriptor
            else if (tag == 0x9) count = u;
        } else if (type == 2 && tag == 0x0) {
            usages.push_back(u);
        }
    }
    if (out.openCollections != 0) out.ok = false;
    return out;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Waits until a sink file has at least `n` lines (the managers deliver on their own queues).
std::vector<std::string> waitForLines(const std::string& path, size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto lines = readLines(path);
    while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        lines = readLines(path);
    }
    return lines;
}

// The sink's report records: 8-byte timestamp, 2-byte length, the report.
struct Report {
    uint64_t timestamp;
    Bytes bytes;
};
std::vector<Report> readReports(const std::string& folder) {
    Bytes data = readFile(folder + "/reports");
    std::vector<Report> out;
    for (size_t i = 0; i + 10 <= data.size();) {
        Report r{0, {}};
        for (int k = 0; k < 8; ++k) r.timestamp |= static_cast<uint64_t>(data[i + k]) << (8 * k);
        size_t len = data[i + 8] | data[i + 9] << 8;
        r.bytes.assign(data.begin() + static_cast<long>(i + 10), data.begin() + static_cast<long>(i + 10 + len));
        out.push_back(r);
        i += 10 + len;
    }
    return out;
}

SVHIDTouchEvent touch(uint32_t finger, uint32_t phase, float x, float y, uint64_t timestamp = 1) {
    SVHIDTouchEvent e;
    e.point.x = x;
    e.point.y = y;
    e.phase = phase;
    e.timestamp = timestamp;
    e.finger = finger;
    return e;
}

// A report's slot as the descriptor lays it out.
struct Slot {
    uint8_t index, touching;
    uint16_t x, y;
    bool operator==(const Slot&) const = default;
};
Slot slotOf(const Bytes& r, int slot) {
    const uint8_t* p = &r[static_cast<size_t>(slot) * 6];
    return {p[0], p[1], static_cast<uint16_t>(p[2] | p[3] << 8), static_cast<uint16_t>(p[4] | p[5] << 8)};
}

class TouchDeviceTest : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root_;
    SVDVirtualTouchDevice device_{SVVirtualTouchDeviceDescriptor{320, 240, false}};

    std::string folder() { return device_.ioDevice()->sinkPath(); }
    Bytes send(const SVHIDTouchEvent& e) {
        EXPECT_TRUE(device_.handleTouchEvent(e));
        auto reports = readReports(folder());
        return reports.empty() ? Bytes{} : reports.back().bytes;
    }
};

TEST_F(TouchDeviceTest, OneFingerDownThenLiftedReportsItTouchingThenNotThenGone) {
    ASSERT_NE(device_.ioDevice(), nullptr);
    EXPECT_EQ(send(touch(0, 1, 10.7f, 20.2f, 77)),
              (Bytes{0x01, 0x01, 0x0A, 0x00, 0x14, 0x00, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(readReports(folder()).back().timestamp, 77u);
    EXPECT_EQ(send(touch(0, 4, 11, 21)), (Bytes{0x01, 0x00, 0x0B, 0x00, 0x15, 0x00, 0, 0, 0, 0, 0, 0, 0}));
    // Lifted: another finger's report no longer holds it.
    EXPECT_EQ(send(touch(1, 1, 5, 6)), (Bytes{0x01, 0x01, 0x05, 0x00, 0x06, 0x00, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(TouchDeviceTest, PhaseFiveFlagsTheReportAndEndsTheTouch) {
    send(touch(2, 1, 100, 50));
    Bytes r = send(touch(2, 5, 100, 50));
    EXPECT_EQ(r[12], 1);
    EXPECT_EQ(slotOf(r, 0), (Slot{1, 0, 100, 50}));
    r = send(touch(3, 2, 1, 2));
    EXPECT_EQ(r[12], 0);
    EXPECT_EQ(slotOf(r, 0), (Slot{1, 1, 1, 2}));
    EXPECT_EQ(slotOf(r, 1), (Slot{0, 0, 0, 0}));
}

TEST_F(TouchDeviceTest, FingersKeepTheirSlotsWhileDownAndAThirdWaitsForAFreeOne) {
    // Finger 7 first, then finger 3: ordering by finger number would swap them.
    send(touch(7, 1, 70, 70));
    Bytes r = send(touch(3, 1, 30, 30));
    EXPECT_EQ(slotOf(r, 0), (Slot{1, 1, 70, 70}));
    EXPECT_EQ(slotOf(r, 1), (Slot{2, 1, 30, 30}));
    // A third finger is not reported while both slots are held.
    r = send(touch(1, 1, 10, 10));
    EXPECT_EQ(slotOf(r, 0), (Slot{1, 1, 70, 70}));
    EXPECT_EQ(slotOf(r, 1), (Slot{2, 1, 30, 30}));
    EXPECT_EQ(r[12], 0);
    r = send(touch(3, 2, 31, 31));
    EXPECT_EQ(slotOf(r, 1), (Slot{2, 1, 31, 31}));
    // Finger 7 lifts: its last report holds it not touching; then finger 1 takes its slot and
    // finger 3 stays where it was.
    r = send(touch(7, 4, 71, 71));
    EXPECT_EQ(slotOf(r, 0), (Slot{1, 0, 71, 71}));
    r = send(touch(3, 2, 32, 32));
    EXPECT_EQ(slotOf(r, 0), (Slot{1, 1, 10, 10}));
    EXPECT_EQ(slotOf(r, 1), (Slot{2, 1, 32, 32}));
}

TEST_F(TouchDeviceTest, FingersDownAtOnceAreBounded) {
    for (uint32_t f = 0; f < SVDVirtualTouchDevice::kMaxActiveFingers; ++f)
        EXPECT_TRUE(device_.handleTouchEvent(touch(f, 1, 1, 1))) << f;
    size_t reports = readReports(folder()).size();
    EXPECT_FALSE(device_.handleTouchEvent(touch(100, 1, 1, 1)));
    EXPECT_EQ(readReports(folder()).size(), reports);
    // A finger already down still moves, and once one lifts a new one is taken.
    EXPECT_TRUE(device_.handleTouchEvent(touch(4, 2, 2, 2)));
    EXPECT_TRUE(device_.handleTouchEvent(touch(4, 4, 2, 2)));
    EXPECT_TRUE(device_.handleTouchEvent(touch(100, 1, 1, 1)));
}

TEST_F(TouchDeviceTest, CoordinatesAreClampedNotWrapped) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float in;
        uint16_t out;
    } cases[] = {{10.7f, 10},  {0.99f, 0},    {-0.5f, 0},      {-1e30f, 0}, {-inf, 0},  {nan, 0},
                 {65534.9f, 65534}, {65535, 65535}, {65536, 65535}, {70000.5f, 65535}, {1e30f, 65535}, {inf, 65535}};
    for (const auto& c : cases) {
        Bytes r = send(touch(0, 2, c.in, c.in));
        EXPECT_EQ(slotOf(r, 0), (Slot{1, 1, c.out, c.out})) << c.in;
    }
}

TEST_F(TouchDeviceTest, ReleaseRemovesTheDeviceAndIdentifiersIncrease) {
    std::string first;
    uint64_t id = 0;
    {
        SVDVirtualTouchDevice device(SVVirtualTouchDeviceDescriptor{10, 10, true});
        ASSERT_NE(device.ioDevice(), nullptr);
        first = device.ioDevice()->sinkPath();
        id = device.uniqueIdentifier();
        EXPECT_GT(id, device_.uniqueIdentifier());
        Bytes text = readFile(first + "/properties");
        std::string props(text.begin(), text.end());
        EXPECT_NE(props.find("vendor=76\nproduct=614\nintegrated=1"), std::string::npos) << props;
    }
    EXPECT_FALSE(std::ifstream(first + "/descriptor").good());
    SVDVirtualTouchDevice next(SVVirtualTouchDeviceDescriptor{10, 10, false});
    EXPECT_EQ(next.uniqueIdentifier(), id + 1);
}

TEST(TouchEventBoxing, AnotherTypeUnboxesToZerosWhichReportNotTouchingAtTheOrigin) {
    SVHIDTouchEvent e = touch(9, 2, 3.5f, 4.5f, 1234);
    SVBoxedValue boxed = SVValueWithSVHIDTouchEvent(e);
    SVHIDTouchEvent back = SVHIDTouchEventValue(boxed);
    EXPECT_EQ(back.point.x, 3.5f);
    EXPECT_EQ(back.point.v[1], 4.5f);
    EXPECT_EQ(back.phase, 2u);
    EXPECT_EQ(back.timestamp, 1234u);
    EXPECT_EQ(back.finger, 9u);
    for (SVBoxedValue other : {SVBoxedValue{"{CGPoint=dd}", boxed.bytes},
                               SVBoxedValue{kSVHIDTouchEventTypeEncoding, Bytes(31, 0xFF)}}) {
        SVHIDTouchEvent zero = SVHIDTouchEventValue(other);
        EXPECT_EQ(zero.point.x, 0.0f);
        EXPECT_EQ(zero.point.y, 0.0f);
        EXPECT_EQ(zero.phase, 0u);
        EXPECT_EQ(zero.finger, 0u);
        EXPECT_FALSE(SVHIDTouchPhaseIsTouching(zero.phase));
    }
}

TEST(TouchDescriptor, DecodesToTwoFingersAndAFlagInThirteenBytesForEachScreenSize) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float width, height;
        int64_t maxX, maxY;
    } cases[] = {
        {320, 240, 320, 240},    {1280, 720, 1280, 720}, {800.9f, 480.2f, 800, 480},
        {0, 0, 0, 0},            {-5, nan, 0, 0},        {40000, 1e9f, 32767, 32767},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        auto d = SVDVirtualTouchDevice::reportDescriptor(c.width, c.height);
        ASSERT_EQ(d.size(), 148u);
        Decoded decoded = decodeDescriptor(d.data(), d.size());
        ASSERT_TRUE(decoded.ok);
        EXPECT_EQ((decoded.reportBits + 7) / 8, 13u);
        ASSERT_EQ(decoded.fields.size(), 11u);
        for (int finger = 0; finger < 2; ++finger) {
            const Field* f = &decoded.fields[static_cast<size_t>(finger) * 5];
            uint32_t base = static_cast<uint32_t>(finger) * 48;
            EXPECT_EQ(f[0].usagePage, 0x0Du);  // Digitizers
            EXPECT_EQ(f[0].usage, 0x38u);      // Transducer Index
            EXPECT_EQ(f[0].bitOffset, base);
            EXPECT_EQ(f[0].bitSize, 8u);
            EXPECT_EQ(f[1].usage, 0x33u);  // Touch
            EXPECT_EQ(f[1].bitOffset, base + 8);
            EXPECT_EQ(f[1].bitSize, 1u);
            EXPECT_TRUE(f[2].constant);
            EXPECT_EQ(f[2].bitSize, 7u);
            EXPECT_EQ(f[3].usagePage, 0x01u);  // Generic Desktop
            EXPECT_EQ(f[3].usage, 0x30u);      // X
            EXPECT_EQ(f[3].bitOffset, base + 16);
            EXPECT_EQ(f[3].bitSize, 16u);
            EXPECT_EQ(f[3].logicalMaximum, c.maxX);
            EXPECT_EQ(f[4].usage, 0x31u);  // Y
            EXPECT_EQ(f[4].bitOffset, base + 32);
            EXPECT_EQ(f[4].logicalMaximum, c.maxY);
        }
        EXPECT_EQ(decoded.fields[10].usagePage, 0xFF60u);
        EXPECT_EQ(decoded.fields[10].usage, 5u);
        EXPECT_EQ(decoded.fields[10].bitOffset, 96u);
        EXPECT_EQ(decoded.fields[10].bitSize, 1u);
    }
    auto wide = SVDVirtualTouchDevice::reportDescriptor(1280, 1);
    EXPECT_EQ((Bytes{wide[47], wide[48], wide[110], wide[111]}), (Bytes{0x00, 0x05, 0x00, 0x05}));
}

TEST_F(TouchDeviceTest, TheDeviceIsMadeFromItsPropertiesDescriptor) {
    const platform::Value& props = device_.deviceProperties();
    EXPECT_EQ(props.getUInt("ProductID"), 614u);
    EXPECT_EQ(props.getUInt("VendorID"), 76u);
    EXPECT_EQ(props.getBool("DisplayIntegrated"), false);
    auto expected = SVDVirtualTouchDevice::reportDescriptor(320, 240);
    EXPECT_EQ(readFile(folder() + "/descriptor"), Bytes(expected.begin(), expected.end()));
    ASSERT_NE(props.getData("ReportDescriptor"), nullptr);
    EXPECT_EQ(*props.getData("ReportDescriptor"), Bytes(expected.begin(), expected.end()));
}

// Names from the HID Usage Tables (keyboard page 0x07, consumer page 0x0C), to check that each
// remote key becomes the key it means.
std::string usageName(const std::string& line) {
    static const std::map<std::string, std::string> names = {
        {"page=7 usage=40", "Keyboard Return (ENTER)"},
        {"page=7 usage=42", "Keyboard DELETE (Backspace)"},
        {"page=7 usage=156", "Keyboard Clear"},
        {"page=12 usage=547", "AC Home"},
    };
    for (const auto& [key, name] : names)
        if (line.find(key + " ") != std::string::npos) return name;
    return "?";
}

class KeyEventTest : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root_;
    std::string events_ = root_("/var/run/hid/events");
};

TEST_F(KeyEventTest, KeysBecomeTheirUsagesPressedAndReleasedAndOtherNumbersNothing) {
    SVDSystemHIDEventManager manager;
    manager.dispatchKeypressEvent(4);
    manager.dispatchKeypressEvent(0);
    manager.dispatchKeypressEvent(1);
    manager.dispatchKeypressEvent(2);
    manager.dispatchKeypressEvent(3);
    manager.dispatchHomeButton();
    auto lines = waitForLines(events_, 8);
    ASSERT_EQ(lines.size(), 8u);
    const char* expected[] = {"Keyboard DELETE (Backspace)", "Keyboard Clear", "Keyboard Return (ENTER)",
                              "AC Home"};
    uint64_t last = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(usageName(lines[i]), expected[i / 2]);
        EXPECT_NE(lines[i].find(i % 2 == 0 ? " down=1 options=0 " : " down=0 options=0 "), std::string::npos);
        uint64_t time = std::stoull(lines[i].substr(lines[i].find("time=") + 5));
        EXPECT_GE(time, last);
        last = time;
    }
}

TEST_F(KeyEventTest, TextIsOneUnicodeEventOfItsUtf8BytesAndEventsKeepCallOrder) {
    SVDSystemHIDEventManager manager;
    manager.dispatchUnicodeEventWithText("h\xC3\xA9!");
    for (int i = 0; i < 100; ++i) {
        if (i % 2) manager.dispatchHomeButton();
        else manager.dispatchUnicodeEventWithText(std::to_string(i));
    }
    auto lines = waitForLines(events_, 151);
    ASSERT_EQ(lines.size(), 151u);
    EXPECT_EQ(lines[0].rfind("unicode encoding=0 options=0 length=4 bytes=68c3a921 time=", 0), 0u) << lines[0];
    size_t at = 1;
    for (int i = 0; i < 100; ++i) {
        if (i % 2) {
            EXPECT_EQ(usageName(lines[at++]), "AC Home");
            EXPECT_EQ(usageName(lines[at++]), "AC Home");
        } else {
            std::string hex;
            for (char c : std::to_string(i)) hex += "3" + std::string(1, c);
            EXPECT_NE(lines[at++].find(" bytes=" + hex + " "), std::string::npos) << i;
        }
    }
}

TEST_F(KeyEventTest, AnAppsEventsReachOnlyItAndEachResetsTheIdleTimer) {
    {
        SVDProcessHIDEventManager manager("com.example.remoteapp", 4242);
        manager.dispatchKeypressEvent(3);
        SVDProcessHIDEventManager unnamed("../escape", 1);
        unnamed.dispatchKeypressEvent(3);
    }
    auto lines = waitForLines(root_("/var/run/hid/apps/com.example.remoteapp"), 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("pid=4242 keyboard page=7 usage=40 down=1 ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("pid=4242 keyboard page=7 usage=40 down=0 ", 0), 0u) << lines[1];
    // Four resets: the refused app's events reset the timer too, as they were handled.
    EXPECT_EQ(waitForLines(root_("/var/run/hid/idle"), 4).size(), 4u);
    EXPECT_FALSE(std::ifstream(root_("/var/run/hid/escape")).good());
    EXPECT_FALSE(std::ifstream(events_).good());
}

}  // namespace
