#include "platform/hid/UserDevice.h"

#include <linux/uhid.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "testing/scratch/ScratchRoot.h"

namespace hid = platform::hid;
using platform::Value;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int kWaitMs = 10000;

Value properties(const Bytes& descriptor) {
    return Value::dictionary({{"ReportDescriptor", Value::data(descriptor.data(), descriptor.size())},
                              {"SerialNumber", Value(std::string("00:11:22:AA:BB:CC"))},
                              {"Product", Value(std::string("Keys"))},
                              {"VendorID", Value(0x05AC)},
                              {"ProductID", Value(0x0255)}});
}

// The device in its socket form (a scratch root has no /dev/uhid) with a handler that answers
// every request at once, recording what it was asked.
struct SocketDevice : ::testing::Test {
    zelko::testing::ScratchRoot root;
    std::unique_ptr<hid::UserDevice> device;
    std::mutex m;
    std::vector<hid::ReportRequest> seen;
    std::condition_variable seenChanged;

    void SetUp() override {
        std::string error;
        device = hid::UserDevice::create(properties({0x05, 0x01, 0x09, 0x06, 0xC0}), &error);
        ASSERT_NE(device, nullptr) << error;
        device->schedule([this](hid::ReportRequest r) {
            if (r.type == hid::ReportRequest::Type::GetReport)
                device->replyGetReport(r.id, r.reportId == 9 ? EIO : 0, Bytes{r.reportId, 0x55}.data(), 2);
            else if (r.type == hid::ReportRequest::Type::SetReport)
                device->replySetReport(r.id, 0);
            std::lock_guard<std::mutex> g(m);
            seen.push_back(std::move(r));
            seenChanged.notify_all();
        });
    }
    void TearDown() override { device.reset(); }

    bool waitSeen(size_t n) {
        std::unique_lock<std::mutex> g(m);
        return seenChanged.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] { return seen.size() >= n; });
    }
};

TEST_F(SocketDevice, ReaderGetsDescriptorAndIdentityFirstThenReportsByteForByte) {
    auto reader = hid::UserDeviceReader::connect(device->socketPath());
    ASSERT_NE(reader, nullptr);
    Bytes descriptor;
    std::string name, uniq;
    ASSERT_TRUE(reader->readCreate(descriptor, name, uniq, kWaitMs));
    EXPECT_EQ(descriptor, (Bytes{0x05, 0x01, 0x09, 0x06, 0xC0}));
    EXPECT_EQ(name, "Keys");
    EXPECT_EQ(uniq, "00:11:22:AA:BB:CC");
    Bytes report{0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(device->handleReport(report.data(), report.size()), 0);
    Bytes got;
    ASSERT_TRUE(reader->readInput(got, kWaitMs));
    EXPECT_EQ(got, report);
    EXPECT_EQ(device->handleReport(report.data(), 0), EINVAL);
    Bytes huge(hid::UserDevice::kMaxReportSize + 1);
    EXPECT_EQ(device->handleReport(huge.data(), huge.size()), EINVAL);
}

TEST_F(SocketDevice, SocketAndFolderAreTheOwnersOnly) {
    struct stat s {};
    ASSERT_EQ(::stat(device->socketPath().c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISSOCK(s.st_mode));
    ASSERT_EQ(::stat(root("/var/run/hid/uhid").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0700u);
    EXPECT_EQ(device->socketPath(), root("/var/run/hid/uhid/001122aabbcc"));
}

// uhid numbers feature 0, output 1, input 2: the owner must see the kind, not the number.
TEST_F(SocketDevice, RequestsCarryTheirKindAndAnswersReachTheReaderThatAsked) {
    auto a = hid::UserDeviceReader::connect(device->socketPath());
    auto b = hid::UserDeviceReader::connect(device->socketPath());
    ASSERT_TRUE(a && b);
    struct Case {
        hid::ReportKind kind;
        uint8_t id;
        int err;
    } cases[] = {{hid::ReportKind::Feature, 3, 0},
                 {hid::ReportKind::Output, 4, 0},
                 {hid::ReportKind::Input, 5, 0},
                 {hid::ReportKind::Feature, 9, EIO}};
    for (const Case& c : cases) {
        Bytes data;
        int err = -1;
        ASSERT_TRUE(b->getReport(c.kind, c.id, data, err, kWaitMs));
        EXPECT_EQ(err, c.err);
        if (c.err == 0) {
            EXPECT_EQ(data, (Bytes{c.id, 0x55}));
        }
    }
    int err = -1;
    ASSERT_TRUE(a->setReport(hid::ReportKind::Feature, 2, {0x02, 0x07}, err, kWaitMs));
    EXPECT_EQ(err, 0);
    ASSERT_TRUE(a->output({0x01, 0x02}));
    ASSERT_TRUE(waitSeen(6));
    std::lock_guard<std::mutex> g(m);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(seen[i].type, hid::ReportRequest::Type::GetReport);
        EXPECT_EQ(seen[i].kind, cases[i].kind);
        EXPECT_EQ(seen[i].reportId, cases[i].id);
    }
    EXPECT_EQ(seen[4].type, hid::ReportRequest::Type::SetReport);
    EXPECT_EQ(seen[4].kind, hid::ReportKind::Feature);
    EXPECT_EQ(seen[4].data, (Bytes{0x02, 0x07}));
    EXPECT_EQ(seen[5].type, hid::ReportRequest::Type::Output);
    EXPECT_EQ(seen[5].kind, hid::ReportKind::Output);
    EXPECT_EQ(seen[5].data, (Bytes{0x01, 0x02}));
}

TEST_F(SocketDevice, ReaderSeesTheDeviceGoAndTheSocketIsRemoved) {
    auto reader = hid::UserDeviceReader::connect(device->socketPath());
    ASSERT_NE(reader, nullptr);
    Bytes descriptor;
    std::string name, uniq;
    ASSERT_TRUE(reader->readCreate(descriptor, name, uniq, kWaitMs));
    std::string path = device->socketPath();
    device.reset();
    uhid_event ev{};
    EXPECT_FALSE(reader->next(ev, kWaitMs));
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(UserDevice, UnusableDescriptorsAreRefused) {
    zelko::testing::ScratchRoot root;
    for (const Bytes& bad : {Bytes{}, Bytes(hid::UserDevice::kMaxReportDescriptorSize + 1, 0x05)}) {
        std::string error;
        EXPECT_EQ(hid::UserDevice::create(properties(bad), &error), nullptr);
        EXPECT_FALSE(error.empty());
    }
    EXPECT_NE(hid::UserDevice::create(properties(Bytes(hid::UserDevice::kMaxReportDescriptorSize, 0x05))),
              nullptr);
}

TEST(UserDevice, MalformedEventsCarryNoRequest) {
    auto event = [](uint32_t type, uint8_t rtype, uint16_t size) {
        Bytes e(sizeof(uhid_event), 0);
        auto* ev = reinterpret_cast<uhid_event*>(e.data());
        ev->type = type;
        ev->u.set_report.rtype = rtype;
        ev->u.set_report.size = size;
        ev->u.output.rtype = rtype;
        ev->u.output.size = size;
        return e;
    };
    EXPECT_FALSE(hid::parseUhidEvent(nullptr, 0));
    EXPECT_FALSE(hid::parseUhidEvent(event(UHID_GET_REPORT, 0, 0).data(), 5));  // short
    EXPECT_FALSE(
        hid::parseUhidEvent(event(UHID_GET_REPORT, 7, 0).data(), sizeof(uhid_event)));  // no such kind
    EXPECT_FALSE(hid::parseUhidEvent(event(UHID_SET_REPORT, 0, 5000).data(), sizeof(uhid_event)));
    EXPECT_FALSE(hid::parseUhidEvent(event(UHID_SET_REPORT, 0, 8).data(), 4 + 8 + 7));  // data cut off
    EXPECT_FALSE(hid::parseUhidEvent(event(UHID_OUTPUT, 1, 0).data(), sizeof(uhid_event)));
    EXPECT_FALSE(hid::parseUhidEvent(event(UHID_START, 0, 0).data(), sizeof(uhid_event)));
    EXPECT_TRUE(hid::parseUhidEvent(event(UHID_SET_REPORT, 0, 8).data(), 4 + 8 + 8));
}

}  // namespace
