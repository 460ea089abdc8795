#include "platform/hid/HID.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "testing/scratch/ScratchRoot.h"

namespace hid = platform::hid;
using platform::Value;
using Bytes = std::vector<uint8_t>;

namespace {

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

Value deviceProperties(Bytes descriptor) {
    return Value::dictionary({{"ReportDescriptor", Value::data(descriptor.data(), descriptor.size())},
                              {"VendorID", Value(76)},
                              {"ProductID", Value(614)},
                              {"Product", Value(std::string("pad"))}});
}

TEST(HIDSink, EventsOfSeveralThreadsArriveWholeAndEachThreadsInOrder) {
    zelko::testing::ScratchRoot root;
    hid::EventSystemClient client;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t)
        threads.emplace_back([&client, t] {
            for (uint32_t i = 0; i < 50; ++i)
                EXPECT_TRUE(client.dispatch(hid::KeyboardEvent{7, t, i % 2 == 0, 0, i}));
        });
    for (auto& t : threads) t.join();
    auto lines = readLines(root("/var/run/hid/events"));
    ASSERT_EQ(lines.size(), 200u);
    uint64_t next[4] = {0, 0, 0, 0};
    for (const auto& line : lines) {
        unsigned usage = 0, down = 0;
        unsigned long long time = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "keyboard page=7 usage=%u down=%u options=0 time=%llu", &usage, &down,
                              &time),
                  3)
            << line;
        ASSERT_LT(usage, 4u);
        EXPECT_EQ(time, next[usage]++);
        EXPECT_EQ(down, time % 2 == 0 ? 1u : 0u);
    }
}

TEST(HIDSink, ApplicationDeliveryRefusesNamesThatAreNoBundleIdentifier) {
    zelko::testing::ScratchRoot root;
    hid::UnicodeEvent text{{'o', 'k'}, 0, 0, 9};
    EXPECT_TRUE(hid::deliverToApplication("com.example.app", 12, text));
    EXPECT_EQ(readLines(root("/var/run/hid/apps/com.example.app")),
              std::vector<std::string>{"pid=12 unicode encoding=0 options=0 length=2 bytes=6f6b time=9"});
    for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                  std::string("../../etc/x"), std::string("a\0b", 3), std::string(256, 'a')})
        EXPECT_FALSE(hid::deliverToApplication(bad, 1, text)) << bad;
    size_t entries = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(root.path());
         it != std::filesystem::recursive_directory_iterator(); ++it)
        entries += it->is_regular_file();
    EXPECT_EQ(entries, 1u);
}

TEST(HIDSink, VirtualDeviceKeepsItsDescriptorAndReportsAndGoesWithIt) {
    zelko::testing::ScratchRoot root;
    std::string error;
    auto device = hid::VirtualDevice::create(deviceProperties({0x05, 0x01, 0xC0}), &error);
    ASSERT_NE(device, nullptr) << error;
    std::string folder = device->sinkPath();
    EXPECT_EQ(folder.rfind(root("/var/run/hid/devices/"), 0), 0u);
    EXPECT_EQ(readFile(folder + "/descriptor"), (Bytes{0x05, 0x01, 0xC0}));
    uint8_t report[3] = {1, 2, 3};
    EXPECT_EQ(device->handleReport(report, 3, 0x0102030405060708ull), 0);
    EXPECT_EQ(device->handleReport(report, 1, 1), 0);
    EXPECT_EQ(device->handleReport(report, 0, 1), EINVAL);
    std::vector<uint8_t> huge(hid::VirtualDevice::kMaxReportSize + 1);
    EXPECT_EQ(device->handleReport(huge.data(), huge.size(), 1), EINVAL);
    EXPECT_EQ(readFile(folder + "/reports"),
              (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 3, 0, 1, 2, 3, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}));
    device.reset();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(HIDSink, UnusablePropertiesMakeNoDevice) {
    zelko::testing::ScratchRoot root;
    const Value cases[] = {
        Value(std::string("not a dictionary")),
        Value::dictionary({{"VendorID", Value(1)}}),
        deviceProperties({}),
        deviceProperties(Bytes(hid::VirtualDevice::kMaxReportDescriptorSize + 1, 0)),
        Value::dictionary({{"ReportDescriptor", Value(std::string("text"))}}),
    };
    for (const auto& properties : cases) {
        std::string error;
        EXPECT_EQ(hid::VirtualDevice::create(properties, &error), nullptr);
        EXPECT_FALSE(error.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(root("/var/run/hid/devices")) &&
                 !std::filesystem::is_empty(root("/var/run/hid/devices")));
}

}  // namespace
