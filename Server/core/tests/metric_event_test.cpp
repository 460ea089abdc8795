#include <gtest/gtest.h>

#include <memory>

#include "Server/core/MetricEvent.h"

namespace {

TEST(MetricEvents, RecordsCarryTheirTagAndMetric) {
    MetricEvent::Identifier device{};
    device[0] = 7;
    struct Case {
        MetricEvent event;
        int32_t tag;
        uint32_t metric;
    } cases[] = {
        {MetricEvent::sessionRegister("s", 16, 1), 0, 0xB0013},
        {MetricEvent::connectionResult("s", 16, device, 311), 5, 0xB0018},
        {MetricEvent::deviceUnpaired(device), 11, 0xB0034},
        {MetricEvent(MetricEvent::CloudPairingPairFailure), 21, 0xB002A},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.event.tag, c.tag);
        EXPECT_EQ(metricIdForTag(c.event.tag), c.metric);
    }
    EXPECT_STREQ(metricNameForTag(4), "BluetoothLeSessionDeviceConnectionRequest");
    EXPECT_EQ(metricIdForTag(22), 0u);
    EXPECT_EQ(metricIdForHXLPKind(4), 0xB0038u);
    EXPECT_EQ(metricIdForLinkInfoKind(1), 0xB003Bu);
}

TEST(MetricEvents, SubmissionIsSynchronousAndKeepsNothing) {
    std::vector<std::string> seen;
    setMetricSubmitter([&](const MetricEvent& e) {
        std::string filter;
        for (const auto& u : e.services) filter += u.toString() + ",";
        seen.push_back(std::string(metricNameForTag(e.tag)) + " " + e.sessionName + " [" + filter + "]");
    });
    {
        auto event = std::make_unique<MetricEvent>(MetricEvent::scanStart("app", 1, {}, 0, 1));
        submitMetricEvent(*event);
        event.reset();  // destroyed right after the call
    }
    submitMetricEvent(MetricEvent::scanStart("app", 1, {BluetoothUUID::fromUInt16(0x180D)}, 0, 0));
    setMetricSubmitter(nullptr);
    submitMetricEvent(MetricEvent::scanStop("app", 0, 0));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "BluetoothLeSessionScanStart app []");
    EXPECT_EQ(seen[1], "BluetoothLeSessionScanStart app [0x180D,]");
}

}  // namespace
