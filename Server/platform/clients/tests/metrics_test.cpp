#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Server/core/MetricEvent.h"
#include "Server/managers/Device.h"
#include "Server/platform/clients/Metrics.h"
#include "platform/notify/Notify.h"
#include "testing/scratch/ScratchRoot.h"

using namespace zelko::metrics;
using platform::metrics::StoredRecord;

namespace {

// A metrics manager of its own over a scratch root; what it submitted is read back from the
// component's records file, as the metrics service's readers do.
class MetricsManager : public ::testing::Test {
  protected:
    void SetUp() override {
        setMetricSubmitter([this](const MetricEvent& e) { metrics.submitMetricEvent(e); });
    }
    void TearDown() override {
        metrics.shutdown();
        setMetricSubmitter({});
    }
    std::vector<StoredRecord> records() {
        std::vector<StoredRecord> out;
        std::string error;
        EXPECT_TRUE(platform::metrics::readRecords(Metrics::kComponent, out, &error)) << error;
        return out;
    }
    std::vector<uint32_t> identifiers() {
        std::vector<uint32_t> ids;
        for (const StoredRecord& r : records()) ids.push_back(r.identifier);
        return ids;
    }
    // Waits for the records file to hold `count` records (a query is answered on the
    // connection's own queue).
    bool waitForRecords(size_t count) {
        for (int i = 0; i < 2000; ++i) {
            if (records().size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void everyOperation(Device* device) {
        metrics.submitMetricEvent(MetricEvent::sessionRegister("app", 1, 0));
        metrics.submitHxlpMetric(HXLPMetricRecord{});
        metrics.submitHardwareFailure("UNKNOWN", 1, "init");
        metrics.submitA2dpLinkInfo(A2dpLinkStatistics{});
        metrics.submitHfpLinkInfo(HfpLinkStatistics{});
        metrics.submitFirmwareError(0, 0x42);
        metrics.submitQuaspPairingEvent(0);
        metrics.submitQuaspPairingCount(1, 3);
        std::vector<uint8_t> report(251, 1);
        metrics.submitQobLinkInfo(LinkInfoMetricRecord{0, report.data(), report.size()});
        metrics.powerStateChanged();
        metrics.pairingComplete(device, 0);
        metrics.deviceUnpaired(device, 0);
        metrics.serviceEvent(device, 16, 1, 0);
    }

    zelko::testing::ScratchRoot root;
    Metrics metrics;
    BD_ADDR address{{1, 2, 3, 4, 5, 6}};
    Device device{address};
};

TEST_F(MetricsManager, NothingIsWrittenBeforeInitOrAfterShutdown) {
    everyOperation(&device);
    EXPECT_FALSE(metrics.isConnected());
    EXPECT_TRUE(records().empty());

    metrics.init();
    ASSERT_TRUE(metrics.isConnected());
    everyOperation(&device);
    EXPECT_EQ(identifiers(), (std::vector<uint32_t>{0xB0013, 0xB002C, 0xB0020, 0xB002B, 0xB0032, 0xB0030, 0xB0037,
                                                    0xB0037, 0xB003A, 0xB0001, 0xB0003, 0xB0004, 0xB000F}));
    metrics.shutdown();
    metrics.shutdown();  // a second stop does nothing
    everyOperation(&device);
    EXPECT_EQ(records().size(), 13u);
}

TEST_F(MetricsManager, ServiceEventsTagsAndKindsOutsideTheirTablesAreIgnored) {
    metrics.init();
    struct Row {
        int code;
        uint32_t identifier;  // 0: none
    };
    const Row rows[] = {{1, 0xB000F}, {2, 0xB0011}, {11, 0xB0010}, {12, 0xB0012}, {101, 0xB0007}, {102, 0xB0008},
                        {201, 0xB0009}, {202, 0xB000A}, {0, 0}, {3, 0}, {13, 0}, {103, 0}, {203, 0}, {-1, 0}};
    std::vector<uint32_t> expected;
    for (const Row& r : rows) {
        metrics.serviceEvent(&device, 4, r.code, 0);
        if (r.identifier) expected.push_back(r.identifier);
    }
    EXPECT_EQ(identifiers(), expected);

    metrics.submitMetricEvent(MetricEvent(static_cast<MetricEvent::Tag>(22)));
    metrics.submitMetricEvent(MetricEvent(static_cast<MetricEvent::Tag>(-1)));
    HXLPMetricRecord kind5;
    kind5.kind = 5;
    metrics.submitHxlpMetric(kind5);
    std::vector<uint8_t> report(251, 0);
    metrics.submitQobLinkInfo(LinkInfoMetricRecord{2, report.data(), report.size()});
    // Reports shorter than their layouts are not read at all.
    metrics.submitQobLinkInfo(LinkInfoMetricRecord{0, report.data(), 250});
    metrics.submitQobLinkInfo(LinkInfoMetricRecord{1, report.data(), 235});
    metrics.submitQobLinkInfo(LinkInfoMetricRecord{1, nullptr, 300});
    EXPECT_EQ(identifiers(), expected);

    metrics.submitQobLinkInfo(LinkInfoMetricRecord{1, report.data(), 236});
    expected.push_back(0xB003B);
    EXPECT_EQ(identifiers(), expected);
}

TEST_F(MetricsManager, AConnectionResultCarriesTheDeviceAndItsResult) {
    metrics.init();
    device.setDeviceId(1, 76, 8194, 1);
    metrics.serviceEvent(&device, 16, 11, 0);
    auto all = records();
    ASSERT_EQ(all.size(), 1u);
    BluetoothServiceConnectionResult r;
    ASSERT_TRUE(r.ParseFromString(all[0].bytes));
    EXPECT_TRUE(r.has_timestamp());
    EXPECT_EQ(r.result(), 0);
    EXPECT_TRUE(r.has_result());
    EXPECT_EQ(r.service_mask(), 16u);
    EXPECT_EQ(r.address(), std::string("\x01\x02\x03\x04\x05\x06", 6));
    EXPECT_EQ(r.vendor_id(), 76u);
    EXPECT_EQ(r.product_id(), 8194u);
    // The maker's vendor id makes it one of the maker's accessories.
    EXPECT_TRUE(r.maker_device());
    EXPECT_EQ(Metrics::productIdOfOwnDevice(&device), 8194u);
    Device other{BD_ADDR{{9, 9, 9, 9, 9, 9}}};
    other.setDeviceId(1, 10, 77, 1);
    EXPECT_EQ(Metrics::productIdOfOwnDevice(&other), 0u);
    EXPECT_EQ(Metrics::productIdOfOwnDevice(nullptr), 0u);
}

TEST_F(MetricsManager, TheServicesQueriesAnswerWithTheirRecords) {
    metrics.init();
    ASSERT_EQ(platform::notify::post(platform::metrics::queryNotificationName(0xB0002)), platform::notify::kStatusOK);
    ASSERT_TRUE(waitForRecords(1));
    ASSERT_EQ(platform::notify::post(platform::metrics::queryNotificationName(0xB0001)), platform::notify::kStatusOK);
    ASSERT_TRUE(waitForRecords(2));
    // The companion-link query submits nothing itself: the pipe manager answers with a metric
    // event (its stand-in reports the link inactive).
    ASSERT_EQ(platform::notify::post(platform::metrics::queryNotificationName(0xB0025)), platform::notify::kStatusOK);
    ASSERT_TRUE(waitForRecords(3));
    auto all = records();
    EXPECT_EQ(all[0].identifier, 0xB0002u);
    BluetoothPairedDevices paired;
    ASSERT_TRUE(paired.ParseFromString(all[0].bytes));
    EXPECT_EQ(paired.address_size(), 0);  // no pairing manager yet: no paired devices
    EXPECT_EQ(all[1].identifier, 0xB0001u);
    BluetoothPowerState power;
    ASSERT_TRUE(power.ParseFromString(all[1].bytes));
    EXPECT_TRUE(power.has_powered());
    EXPECT_EQ(all[2].identifier, 0xB0025u);
    BluetoothFennixState state;
    ASSERT_TRUE(state.ParseFromString(all[2].bytes));
    EXPECT_FALSE(state.active());
}

TEST_F(MetricsManager, ShutdownWhileOtherThreadsSubmitLosesNoRecordItStarted) {
    metrics.init();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!stop.load()) metrics.submitFirmwareError(5, 1);
        });
    while (records().size() < 20) std::this_thread::yield();
    metrics.shutdown();
    size_t after = records().size();
    stop.store(true);
    for (auto& t : threads) t.join();
    // A submission that read the connection before it went finishes with it; none starts after.
    EXPECT_LE(records().size(), after + 4);
    for (const StoredRecord& r : records()) {
        BluetoothFWError e;
        EXPECT_TRUE(e.ParseFromString(r.bytes));
        EXPECT_EQ(e.kind(), 5u);
    }
}

}  // namespace
