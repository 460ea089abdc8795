// The link manager: the adaptive bitrate's steps, the report's percentiles, the statistics
// of a stream, and the power-target dump of both chip kinds, with the tables and the reports
// coming from a virtual controller of each family.

#include "Server/links/BTLinkManager.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Server/managers/Device.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/tests/LogCapture.h"
#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_internal.h"
#include "stack/classic/devmgr_settings.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/transport_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- the bitrate ----

TEST(LinkManagerBitrate, StepsFollowTheRetransmissionRate) {
    // The rates are retransmission percentages, one per report, and after holds the bitrate
    // expected once the same-numbered report is evaluated. Both lists must therefore be equally
    // long, which the loop asserts before it indexes them.
    struct Case {
        const char* name;
        uint32_t start;
        bool upgradeAllowed;
        std::vector<uint32_t> rates;
        // The bitrate after each report.
        std::vector<uint32_t> after;
    };
    const std::vector<uint32_t> ten5(10, 5);
    // Joins two lists. The first is taken by value, so the shared ten5 and stay lists are not
    // changed and calls can be nested inside the table.
    auto with = [](std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<uint32_t> stay222(10, 222), stay160(10, 160);
    // The count cases turn on the eleventh report. At 222, ten reports of 5 % change nothing and
    // the next gives 256. With a 15 % report in sixth place the count begins again, so the step
    // comes at report 17: six, then ten, then one. At 160 a report of 40 % still counts, while 41
    // % in eleventh place leaves only ten good ones after it, too few for a step within the 21
    // reports.
    const Case cases[] = {
        {"eleventh good report at 222 steps up", 222, true, with(ten5, {5}), with(stay222, {256})},
        {"a 15 % report restarts the count", 222, true, with({5, 5, 5, 5, 5, 15}, with(ten5, {5})),
         with(std::vector<uint32_t>(16, 222), {256})},
        {"no step up when the stream is configured at 222", 222, false, with(ten5, ten5),
         std::vector<uint32_t>(20, 222)},
        {"45 % at 256 sets 222 at once", 256, true, {45}, {222}},
        {"75 % at 256 sets 160 at once", 256, true, {75}, {160}},
        {"39 % at 256 keeps it", 256, true, {39, 0}, {256, 256}},
        {"75 % at 222 sets 160", 222, true, {75}, {160}},
        {"eleventh report at 160 up to 40 % steps to 222", 160, true, with(std::vector<uint32_t>(10, 40), {40}),
         with(stay160, {222})},
        {"41 % at 160 restarts the count", 160, true, with(std::vector<uint32_t>(10, 0), with({41}, ten5)),
         std::vector<uint32_t>(21, 160)},
        {"another bitrate is left alone", 240, true, {75, 0}, {160, 160}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state for each case, because evaluateBitrate keeps its count of good reports
        // there between calls and a count left over would bring the next step too early.
        BTLinkManager::BitrateState s;
        s.current = c.start;
        s.upgradeAllowed = c.upgradeAllowed;
        ASSERT_EQ(c.rates.size(), c.after.size());
        for (size_t i = 0; i < c.rates.size(); ++i) {
            // Zero means no change. Any other value is the new bitrate, which the caller has to
            // store itself, since the next report is judged against s.current.
            if (uint32_t target = BTLinkManager::evaluateBitrate(s, c.rates[i])) s.current = target;
            EXPECT_EQ(s.current, c.after[i]) << "report " << i;
        }
    }
}

// ---- the report ----

LinkQualityReport reportWith(const std::array<int8_t, 79>& floors, const std::array<uint8_t, 10>& map) {
    LinkQualityReport r;
    // The 79 floors fill bytes 86 to 164, directly after the ten map bytes at 76 to 85. The cast
    // keeps the two's complement pattern, so -22 is stored as 0xEA and i8() can read it back as
    // negative.
    for (size_t i = 0; i < 79; ++i) r.bytes[86 + i] = static_cast<uint8_t>(floors[i]);
    for (size_t i = 0; i < 10; ++i) r.bytes[76 + i] = map[i];
    return r;
}

// Checks the four values that complete() derives from the raw bytes: the 50th, 75th and 90th
// percentile of the noise floors at 175 to 177, and the number of channels in use at 178.
TEST(LinkManagerReport, PercentilesAndChannels) {
    std::array<int8_t, 79> descending{}, flat{}, mixed{};
    for (size_t i = 0; i < 79; ++i) {
        // Sorted upwards these run from -100 at place 0 to -22 at place 78. The expected -60, -41
        // and -29 are therefore places 40, 59 and 71, and because the input is in descending
        // order, reading it unsorted would give other values.
        descending[i] = static_cast<int8_t>(-22 - static_cast<int>(i));  // -22 .. -100
        flat[i] = -90;
        // Forty floors of -80 take the sorted places 0 to 39, so a median of -60 is right only if
        // place 40 is read. One place lower would give -80.
        mixed[i] = static_cast<int8_t>(i < 40 ? -80 : -60);
    }
    struct Case {
        const char* name;
        std::array<int8_t, 79> floors;
        std::array<uint8_t, 10> map;
        int p50, p75, p90;
        int channels;
    };
    // The channel count is the number of bits set in the map. Nine bytes of 0xFF and one of 0x7F
    // give 72 + 7 = 79, and 0x01, 0x03 and 0x80 give 1 + 2 + 1 = 4.
    const Case cases[] = {
        {"spread floors, every channel", descending, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         -60, -41, -29, 79},
        {"one floor, no channel", flat, {}, -90, -90, -90, 0},
        {"two levels, some channels", mixed, {0x01, 0x03, 0, 0, 0, 0, 0, 0, 0x80, 0}, -60, -60, -60, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkQualityReport r = reportWith(c.floors, c.map);
        // Has to run before the checks, as reportWith fills in only the map and the floors.
        r.complete();
        EXPECT_EQ(r.i8(175), c.p50);
        EXPECT_EQ(r.i8(176), c.p75);
        EXPECT_EQ(r.i8(177), c.p90);
        EXPECT_EQ(r.bytes[178], c.channels);
    }
}

// ---- the power targets ----

std::vector<uint8_t> tableOf(size_t n, int8_t fill) {
    // The fill is signed so that a power below 0 dBm can be given too; the table holds its bit
    // pattern as an unsigned byte.
    return std::vector<uint8_t>(n, static_cast<uint8_t>(fill));
}

// Two lower-case digits per byte without separators, the form in which the dump shows a table that
// is too short. A byte of 28 becomes 1c.
std::string hexOf(const std::vector<uint8_t>& bytes) {
    std::string out;
    // Room for two digits and the terminating zero that snprintf writes.
    char two[3];
    for (uint8_t b : bytes) {
        snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// powerTargetLines gets the chip number and the tables as arguments, so both dump formats can be
// checked here without a manager or a controller.
TEST(LinkManagerDump, PowerTargetsOfBothChipKinds) {
    const std::string banner = "statedump: ------------------- Bluetooth Link Manager -------------------";
    // The vendor table in quarter dB: caps of antenna 0 at 8 and 31 and of use case u at 46+u.
    BTLinkManager::PowerTables vendor;
    vendor.vendor = tableOf(425, 80);  // 20 dBm
    vendor.vendor[8] = 60;             // 15 dBm: the smallest first cap of antenna 0
    vendor.vendor[54 + 5] = 40;        // 10 dBm: antenna 1's third cap in use case 5
    // In quarter dB these are 12, 13 and -2 dBm. The BDR line expects 12.00(-2.00), so the byte
    // holding -8 has to be read as signed; as unsigned it would be 248, or 62 dBm.
    vendor.vendor[3] = 48, vendor.vendor[26] = 52, vendor.vendor[5] = static_cast<uint8_t>(-8);
    // The three tables in half dB.
    BTLinkManager::PowerTables b;
    // Halved, the first five entries are 10, 0, 11, 13 and 9 dBm. The dump shows 10 for BDR, 11
    // for EDR, 9 for both LE lines, and 13 as the first cap of the two cellular lines.
    b.ppr = {20, 0, 22, 26, 18, 0, 0, 0};
    b.regulatory = tableOf(128, 30);
    // 12 dBm at one place only, with 15 dBm everywhere else, so the 12.00 in the dump shows that
    // place 5 was the one read.
    b.regulatory[5] = 24;
    // 14 dBm applies with cellular off and 8 dBm with it on. The target is the smallest of the
    // three caps: min(13, 12, 14) = 12 and min(13, 12, 8) = 8.
    b.sar = {28, 16};
    BTLinkManager::PowerTables shortVendor;
    shortVendor.vendor = {0x81, 0x04, 0x01};
    BTLinkManager::PowerTables shortB = b;
    // One byte in place of two: the table is present but has no value for cellular on, which is a
    // different case from an empty table.
    shortB.sar = {28};

    struct Case {
        const char* name;
        uint32_t chip;
        BTLinkManager::PowerTables tables;
        size_t lines;
        // Lines that must be among them (by index).
        std::vector<std::pair<size_t, std::string>> expected;
    };
    const Case cases[] = {
        {"chip 10",
         10,
         vendor,
         16,
         {{3, "statedump: Cell Inactive/WiFi5G Inactive/B          15.00(20.00) dBm          "
              "[15.00(20.00),20.00(20.00),20.00(20.00)]"},
          {8, "statedump: Cell Active/WiFi5G Inactive/H          15.00(10.00) dBm          "
              "[15.00(20.00),20.00(20.00),20.00(10.00)]"},
          {12, "statedump:                              BDR                         12.00(-2.00) dBm"},
          {15, "statedump: ================================== End of bluetooth power targets dump "
               "===================================="}}},
        {"chips 2000 to 3999",
         2000,
         b,
         11,
         {{3, "statedump:     Cellular Off          12.00 dBm                   [13.00,12.00,14.00]"},
          {4, "statedump:     Cellular On           8.00 dBm                   [13.00,12.00,8.00]"},
          {6, "statedump:                              BDR                         10.00 dBm"},
          {7, "statedump:                              EDR                         11.00 dBm"},
          {8, "statedump:                             LEData                       9.00 dBm"},
          {9, "statedump:                             LEAdv                        9.00 dBm"}}},
        {"chip 10 without a table", 10, {}, 1, {}},
        {"chip 2000 with a table missing", 2000, [&] {
             // An empty table leaves the banner alone, one line in all. A table that is present
             // but too short adds a second line with its bytes, as the last two cases expect.
             auto t = b;
             t.sar.clear();
             return t;
         }(), 1, {}},
        {"another chip", 7, vendor, 1, {}},
        {"a short vendor table shows the bytes read", 10, shortVendor, 2,
         {{1, "statedump: Vendor power table of 3 bytes, too short for the power targets: 810401"}}},
        {"a short SAR table shows the bytes read", 2000, shortB, 2,
         {{1, "statedump: Power tables too short for the power targets: PPR " + hexOf(shortB.ppr) + ", regulatory " +
                  hexOf(shortB.regulatory) + ", SAR 1c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines = BTLinkManager::powerTargetLines(c.chip, c.tables);
        // An assertion that ends the test, because the lines are indexed below and a shorter dump
        // would be read past its end.
        ASSERT_EQ(lines.size(), c.lines);
        EXPECT_EQ(lines[0], banner);
        for (const auto& [at, text] : c.expected) {
            EXPECT_EQ(lines[at], text);
        }
    }
}

// ---- the manager with a stand-in for the audio profiles ----

struct StreamFacts {
    // Guards what the host methods and the test may touch at the same time: aac, configured,
    // applied, submitted and now. The host reads features and master without it, so these are to
    // be set before a manager is built on the facts.
    std::mutex m;
    bool aac = true;
    uint32_t configured = 256;
    // The bitrates passed to applyEncoderBitrate, in the order of the calls.
    std::vector<uint32_t> applied;
    std::vector<A2dpLinkStatistics> submitted;
    // The manager's clock in seconds. It stands still unless a test advances it, which makes a
    // stream's duration exact.
    double now = 1000;
    bool features = false;  // the device class has diversity, HFP reports and wireless charging
    bool master = true;
};

// The stack and the A2DP stream as the manager reads them; no AAC stream runs on the virtual
// air, so its codec and configured bitrate come from here.
class StreamHost : public LinkManagerHost {
  public:
    // Holds a reference only, so the facts must outlive the manager that owns this host. The tests
    // declare the facts first, which makes them the last to be destroyed.
    explicit StreamHost(StreamFacts& facts) : f_(facts) {}
    bool isStackReady() override { return true; }
    bool supportsLinkDiversity() override { return f_.features; }
    bool supportsHfpLinkQuality() override { return f_.features; }
    bool supportsWirelessChargingPowerMode() override { return f_.features; }
    bool isMaster(const BD_ADDR&) override { return f_.master; }
    bool aclHandle(const BD_ADDR&, uint16_t& handle) override {
        // 64 in decimal, the handle that the diversity log lines name.
        handle = 0x0040;
        return true;
    }
    bool scoHandle(const BD_ADDR&, uint16_t&) override { return false; }
    uint8_t aclConnectionCount() override { return 1; }
    bool registerRoleChange(OI_DEVMGR_ROLE_CHANGE_CB) override { return true; }
    // The handle under which the tests report purged data and which they expect to find in the
    // statistics.
    uint16_t a2dpStreamHandle(const Device*) override { return 7; }
    Device* a2dpDevice(uint16_t) override { return nullptr; }
    uint32_t a2dpBitrate(uint16_t) override {
        std::lock_guard<std::mutex> g(f_.m);
        return f_.configured;
    }
    bool a2dpAacActive(uint16_t) override {
        std::lock_guard<std::mutex> g(f_.m);
        return f_.aac;
    }
    void applyEncoderBitrate(uint16_t, uint32_t kbps) override {
        std::lock_guard<std::mutex> g(f_.m);
        f_.applied.push_back(kbps);
    }
    uint16_t hfpHandle(Device*) override { return 0; }
    std::array<uint8_t, 3> epaSettings(int) override { return {1, 2, 3}; }
    int powerSource() override { return 0; }
    void submit(const A2dpLinkStatistics& s) override {
        std::lock_guard<std::mutex> g(f_.m);
        f_.submitted.push_back(s);
    }
    void submit(const HfpLinkStatistics&) override {}
    double now() override {
        std::lock_guard<std::mutex> g(f_.m);
        return f_.now;
    }

  private:
    StreamFacts& f_;
};

// A report with tx transmitted and retx retransmitted packets and a flat noise floor.
Bytes rawReport(uint16_t tx, uint16_t retx, uint16_t shareCount = 0) {
    // 179 bytes is a whole report, offsets 0 to 178. A record even one byte shorter is not
    // delivered to the manager, which the family A test relies on.
    Bytes r(179, 0);
    r[12] = static_cast<uint8_t>(shareCount), r[13] = static_cast<uint8_t>(shareCount >> 8);
    // The 16-bit fields are little-endian: 300 packets would be stored as 0x2C, 0x01.
    r[16] = static_cast<uint8_t>(tx), r[17] = static_cast<uint8_t>(tx >> 8);
    r[18] = static_cast<uint8_t>(retx), r[19] = static_cast<uint8_t>(retx >> 8);
    for (size_t i = 0; i < 79; ++i) r[86 + i] = static_cast<uint8_t>(-70);
    // Four bits set, hence the four channels expected in the statistics.
    r[76] = 0x0F;
    return r;
}

const BD_ADDR kSink{{0x02, 0x00, 0x5E, 0x00, 0x00, 0x02}};

// Each case runs a whole stream with its own facts and manager: start, reports, a look at the live
// statistics, stop, and a look at the statistics handed to the host. The reports are given as
// packet counts, so the percentage is worked out by the manager; 45 of 100 is 45 %.
TEST(LinkManagerStream, StatisticsAndBitrateOfAnA2dpStream) {
    struct Case {
        const char* name;
        bool aac;
        uint32_t configured;
        std::vector<std::pair<uint16_t, uint16_t>> reports;  // tx, retx
        bool active;
        uint32_t current;
        std::vector<uint32_t> applied;
    };
    // Eleven reports at 5 % are just enough for a step from 222 to 256, so a stream configured at
    // 222 that stays there shows that the upgrade is barred and not merely that the count fell
    // short.
    const auto fivePercent = std::vector<std::pair<uint16_t, uint16_t>>(11, {100, 5});
    // With adaptive bitrate off, current stays at its initial 256 whatever bitrate was configured,
    // as in the case with 200. A report with more retransmitted than sent packets does not touch
    // the bitrate but is still counted in the statistics.
    const Case cases[] = {
        {"256: 45 % steps down to 222", true, 256, {{100, 45}}, true, 222, {222}},
        {"222: eleven good reports stay at 222", true, 222, fivePercent, true, 222, {}},
        {"200: adaptive bitrate stays off", true, 200, {{100, 75}}, false, 256, {}},
        {"SBC: adaptive bitrate stays off", false, 256, {{100, 75}}, false, 256, {}},
        {"more retransmitted than sent: ignored", true, 256, {{10, 45}}, true, 256, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamFacts facts;
        facts.aac = c.aac;
        facts.configured = c.configured;
        BTLinkManager manager(std::make_unique<StreamHost>(facts));
        Device sink(kSink);
        // The last argument selects the kind of audio: 2 is the A2DP stream, 1 the call used by
        // the scan test.
        manager.audioStreamingChanged(&sink, true, 2);
        // The report is a temporary that is gone when the statement ends, so the pointer is good
        // only during the call.
        for (auto [tx, retx] : c.reports) manager.linkQualityReport(rawReport(tx, retx, 3).data());
        // Waits until the work queued by the calls above is done. Without it the checks below
        // could see the state from before the reports.
        manager.drain();
        EXPECT_EQ(manager.adaptiveBitrateActive(), c.active);
        EXPECT_EQ(manager.bitrate().current, c.current);
        // There are statistics only while a stream runs. The pointer is null again after the stop
        // below, so the reference s must not be used past that point.
        ASSERT_NE(manager.a2dpStatistics(), nullptr);
        const A2dpLinkStatistics& s = *manager.a2dpStatistics();
        EXPECT_EQ(s.streamHandle, 7);
        EXPECT_EQ(s.quality.reportCount, c.reports.size());
        EXPECT_EQ(s.quality.noiseFloorMax[0], -70);
        EXPECT_EQ(s.quality.fewestChannels, 4u);
        {
            // The block releases the mutex before the stop. The host's methods lock the same
            // mutex, so draining the manager while holding it would deadlock.
            std::lock_guard<std::mutex> g(facts.m);
            EXPECT_EQ(facts.applied, c.applied);
            // The clock moves between start and stop, so the duration has to come out as exactly
            // 42.
            facts.now += 42;
        }
        manager.audioStreamingChanged(&sink, false, 2);
        manager.drain();
        EXPECT_EQ(manager.a2dpStatistics(), nullptr);
        EXPECT_EQ(manager.bitrate().current, 256u);
        EXPECT_FALSE(manager.adaptiveBitrateActive());
        std::lock_guard<std::mutex> g(facts.m);
        ASSERT_EQ(facts.submitted.size(), 1u);
        const A2dpLinkStatistics& done = facts.submitted[0];
        ASSERT_FALSE(done.samples.empty());
        EXPECT_EQ(done.samples.back().value, 42u);  // the duration closes the samples
        EXPECT_EQ(done.bitrate256, 1u);
        // Only a step that was applied counts for 222. The stream configured at 222 applies none,
        // so it expects 0 here although its current bitrate was 222.
        EXPECT_EQ(done.bitrate222, c.applied.empty() ? 0u : 1u);
    }
}

TEST(LinkManagerStream, ReportsWithoutStatisticsKeepTheTenNewest) {
    StreamFacts facts;
    BTLinkManager manager(std::make_unique<StreamHost>(facts));
    // No stream has been started, so there are no statistics to take the reports and they wait in
    // the manager. Two more than the limit are sent to show that the list stops growing at ten.
    for (int i = 0; i < 12; ++i) manager.linkQualityReport(rawReport(100, static_cast<uint16_t>(i)).data());
    manager.drain();
    EXPECT_EQ(manager.pendingReports(), 10u);
    // A purged-data call logs and drops them.
    manager.collectPurgedData(7, 1);
    manager.drain();
    EXPECT_EQ(manager.pendingReports(), 0u);
}

TEST(LinkManagerStream, PurgedDataIsSampledOncePerMinute) {
    StreamFacts facts;
    BTLinkManager manager(std::make_unique<StreamHost>(facts));
    Device sink(kSink);
    manager.audioStreamingChanged(&sink, true, 2);
    // Six calls, 30 s apart, with times in microseconds that begin at 1 s. The calls at 30, 90 and
    // 150 s come only 30 s after the last sample and add none, which leaves 1000000, 61000000 and
    // 121000000.
    for (uint64_t t = 0; t <= 150; t += 30) manager.collectPurgedData(7, 1000000 + t * 1000000);
    manager.drain();
    ASSERT_NE(manager.a2dpStatistics(), nullptr);
    const A2dpLinkStatistics& s = *manager.a2dpStatistics();
    // Every call counts as an event, also those that add no sample.
    EXPECT_EQ(s.purgedDataEvents, 6u);
    ASSERT_EQ(s.samples.size(), 3u);  // at 0, 60 and 120 s
    EXPECT_EQ(s.samples[0].value, 1000000u);
    EXPECT_EQ(s.samples[1].value, 61000000u);
    EXPECT_EQ(s.samples[2].value, 121000000u);
    manager.audioStreamingChanged(&sink, false, 2);
    manager.drain();
}

// ---- at a virtual controller of each family ----

struct PumpingHost : ChipsetHost {
    // Must be set before the first wait, which pumps the transport through it; bringUp does so
    // before it installs the host.
    hcitest::TransportFixture* fixture = nullptr;
    std::array<std::atomic<int>, Chipset::kVscCount> done{};
    std::array<OI_STATUS, Chipset::kVscCount> status{};
    bool isStackReady() override { return true; }
    void vscCommandComplete(OI_STATUS s, uint32_t index) override {
        // The status is stored before the flag, so a waiter that sees the flag finds the status
        // that belongs to it.
        status[index] = s;
        done[index] = 1;
    }
    OI_STATUS waitForVscCompletion(uint32_t index) override {
        // The completion arrives over the transport, so the wait has to keep pumping it; merely
        // blocking would hold up the answer. 9500 is returned if no completion comes within the
        // limit.
        if (!fixture->pumpUntil([&] { return done[index] != 0; }, 20000)) return 9500;
        // Clears the flag for the next command with this index, whose wait would otherwise end at
        // once with the old status.
        done[index] = 0;
        return status[index];
    }
};

// Runs the manager against the real stack and a virtual controller. The order in bringUp matters:
// the family is chosen before the transport starts, the init chain has to reach the ready state
// before the chipset and the vendor layer are set up, and the global host and chipset are
// installed last, once everything they need exists.
class LinkManagerControllerTest : public hcitest::TransportFixture {
  protected:
    // The controller of the chip's family, the chip installed as the process's chipset.
    void bringUp(uint32_t chipId) {
        OI_DEVMGR_RegisterDefaultConfig();
        TransportFixture::SetUp();
        BT_VSC_Reset();
        if (chipId == 10)
            controller->setFamilyA(true);
        else
            controller->setFamilyB(true);
        std::string base = root.path() + "/ctrl";
        // The transport is given the same base path, so the FIFOs must be there before it starts.
        ASSERT_TRUE(controller->openFifos(base));
        startTransport("VIRT:VIRT:" + base);
        ASSERT_EQ(runInitChain(), OI_HCI_STATE_READY);
        chipset = std::make_unique<LeChipset>(chipId);
        chipset->initSupportedVscs();
        OI_StackLock();
        // The device manager's state is global. Clearing it keeps an earlier test's state out of
        // this one.
        devmgr = DEVMGR_STATE{};
        OI_STATUS s = OI_DEVMGR_Init(nullptr);
        VscVendorEventCallbacks table{};
        chipset->getVendorEventCallbacks(&table);
        // Runs only if the device manager came up, so s keeps the first failure for the assertion
        // below.
        if (s == OI_OK) s = BT_VSC_Init(chipId, &table);
        OI_StackUnlock();
        // Checked only after the unlock: a failing ASSERT returns from the function and would
        // leave the stack locked.
        ASSERT_EQ(s, OI_OK);
        host.fixture = this;
        ChipsetHost::install(&host);
        Chipset::install(chipset.get());
    }
    // Left empty because the fixture's own SetUp has to run with the chip chosen. Each test calls
    // bringUp with its chip id, and that calls the base SetUp.
    void SetUp() override {}
    void TearDown() override {
        // The installed pointers refer to members of this fixture, so they are withdrawn before
        // those members are destroyed.
        Chipset::install(nullptr);
        ChipsetHost::install(nullptr);
        // bringUp can fail before the transport has started, and then there is nothing to stop.
        if (transportUp) stopTransport();
        BT_VSC_Reset();
        devmgr = DEVMGR_STATE{};
        TransportFixture::TearDown();
    }
    // The vendor commands since the first `from` commands, with their parameters.
    std::vector<std::pair<uint16_t, Bytes>> vendorCommandsWithParameters(size_t from) const {
        std::vector<std::pair<uint16_t, Bytes>> out;
        size_t n = 0;
        for (const auto& p : controller->received()) {
            // The order of the conditions matters: n is raised only for commands, type 1, so from
            // counts in the same unit as commandsSoFar(). Opcodes from 0xFC00 up are the vendor
            // group. The parameters start at byte 3, after two bytes of opcode and one of length.
            if (p.type != 1 || n++ < from || p.opcode() < 0xFC00 || p.data.size() < 3) continue;
            out.emplace_back(p.opcode(), Bytes(p.data.begin() + 3, p.data.end()));
        }
        return out;
    }
    // The vendor commands since the first `from` commands.
    std::vector<uint16_t> vendorOpcodesSince(size_t from) const {
        std::vector<uint16_t> out;
        size_t n = 0;
        for (const auto& p : controller->received()) {
            if (p.type != 1 || n++ < from || p.opcode() < 0xFC00) continue;
            out.push_back(p.opcode());
        }
        return out;
    }
    size_t commandsSoFar() const {
        size_t n = 0;
        // Adds 1 for each command packet. Tests take the sum as a mark and later look only at what
        // was sent after it.
        for (const auto& p : controller->received()) n += p.type == 1;
        return n;
    }
    void checkTables(uint32_t chip);
    std::unique_ptr<LeChipset> chipset;
    PumpingHost host;
};

// The tables a chip reads back at stack start, each cut to its buffer's capacity, and the
// dump of what was read.
void LinkManagerControllerTest::checkTables(uint32_t chip) {
    bringUp(chip);
    StreamFacts facts;
    BTLinkManager manager(std::make_unique<StreamHost>(facts));
    // Taken after bringUp, so the commands of the init chain are not counted as table reads.
    const size_t before = commandsSoFar();
    manager.stackDidStart();
    manager.drain();
    EXPECT_TRUE(manager.isStackStarted());
    BTLinkManager::PowerTables t = manager.powerTables();
    if (chip == 10) {
        EXPECT_FALSE(t.vendor.empty());
        EXPECT_TRUE(t.ppr.empty() && t.regulatory.empty() && t.sar.empty());
        // One vendor command fetches chip 10's single table; the other family needs one for each
        // of its three.
        EXPECT_EQ(vendorOpcodesSince(before).size(), 1u);
    } else {
        EXPECT_TRUE(t.vendor.empty());
        EXPECT_FALSE(t.ppr.empty());
        EXPECT_LE(t.ppr.size(), BTLinkManager::kPprTableCapacity);
        // The virtual controller answers the three reads alike, so equal tables show that each
        // answer was stored in its own place.
        EXPECT_EQ(t.regulatory, t.ppr);
        EXPECT_EQ(t.sar, t.ppr);
        EXPECT_EQ(vendorOpcodesSince(before).size(), 3u);
    }
    // The virtual controller's tables are long enough for the targets (chip 10: the whole
    // vendor table 81).
    std::vector<std::string> lines = BTLinkManager::powerTargetLines(chip, t);
    ASSERT_GE(lines.size(), 2u);
    // A table that is too short gives two lines as well, so the count alone would not show that
    // the targets were worked out. The heading does.
    EXPECT_NE(lines[1].find("Bluetooth Tx Power Targets (CC0)"), std::string::npos) << lines[1];
    if (chip == 10) {
        EXPECT_EQ(t.vendor.size(), 64u);
    }
    manager.statedump();
    manager.stackWillStop();
    EXPECT_FALSE(manager.isStackStarted());
}

TEST_F(LinkManagerControllerTest, TablesOfChip10) {
    checkTables(10);
}

// 2000 is the lowest number of the range and stands for all of it.
TEST_F(LinkManagerControllerTest, TablesOfChips2000To3999) {
    checkTables(2000);
}

TEST_F(LinkManagerControllerTest, FamilyAReportsReachAStreamAndStepItsBitrate) {
    bringUp(10);
    StreamFacts facts;
    BTLinkManager manager(std::make_unique<StreamHost>(facts));
    Device sink(kSink);
    const size_t before = commandsSoFar();
    manager.audioStreamingChanged(&sink, true, 2);
    manager.drain();
    // Link-quality mode went to the controller.
    EXPECT_FALSE(vendorOpcodesSince(before).empty());
    // Puts the byte 0x88 in front of the report, as the family A vendor event carries it.
    auto event = [](const Bytes& report) {
        Bytes e{0x88};
        e.insert(e.end(), report.begin(), report.end());
        return e;
    };
    // A short record is not delivered; a whole one is.
    Bytes shortReport = rawReport(100, 45);
    // One byte less than a whole report. It is sent first, so by the time the whole one takes
    // effect it has been dealt with, and a count of 1 below shows that it was dropped.
    shortReport.resize(178);
    controller->vendorEventA(event(shortReport));
    controller->vendorEventA(event(rawReport(100, 45)));
    // Draining alone is not enough here, because the event must first travel through the transport
    // before the manager has any work. The new bitrate at the host is the sign that it has
    // arrived.
    ASSERT_TRUE(pumpUntil(
        [&] {
            std::lock_guard<std::mutex> g(facts.m);
            return !facts.applied.empty();
        },
        20000));
    // The host hears of the bitrate while the report is still being handled, so the rest of that
    // work is awaited before the state is read.
    manager.drain();
    EXPECT_EQ(manager.bitrate().current, 222u);
    ASSERT_NE(manager.a2dpStatistics(), nullptr);
    EXPECT_EQ(manager.a2dpStatistics()->quality.reportCount, 1u);
    manager.audioStreamingChanged(&sink, false, 2);
    manager.drain();
}

// Whether the lines appear in the text in this order.
bool inOrder(const std::string& text, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& l : lines) {
        at = text.find(l, at);
        if (at == std::string::npos) return false;
        // The search goes on behind the match, so a line listed twice must also appear twice.
        // Other text may stand in between, and an empty list is in order.
        at += l.size();
    }
    return true;
}

TEST_F(LinkManagerControllerTest, DiversityOfAnA2dpStreamFollowsTheRole) {
    bringUp(10);
    struct Case {
        const char* name;
        bool master;
        std::vector<std::string> lines;
        // For the master this is one command for each of the three mode lines: mode 3 and mode 5
        // on handle 64 at the start, and mode 3 on 4095 at the end.
        size_t antennaCommands;  // after the two defaults of the stack start
    };
    const Case cases[] = {
        {"master: mode 3, then the default mode on the link; off on no link at the end",
         true,
         {"A2DP stream started: Enabling diversity", "Diversity mode 3 set on handle 64",
          "Diversity mode 5 set on handle 64", "A2DP stream stopped: Disabling diversity",
          "Diversity mode 3 set on handle 4095"},
         3},
        {"slave: diversity stays off",
         false,
         {"A2DP stream started: Diversity inactive since role is slave",
          "A2DP stream stopped: Diversity inactive since role is slave"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tethrad_test::LogCapture log(root);
        StreamFacts facts;
        facts.features = true;
        facts.master = c.master;
        BTLinkManager manager(std::make_unique<StreamHost>(facts));
        manager.stackDidStart();
        manager.drain();
        EXPECT_TRUE(inOrder(log.text(), {"Default diversity antenna set to 0", "Diversity follow mode set to 1"}));
        // The log is the scratch root's: only what this case's stream wrote counts.
        const size_t mark = log.text().size();
        Device sink(kSink);
        manager.audioStreamingChanged(&sink, true, 2);
        manager.drain();
        manager.audioStreamingChanged(&sink, false, 2);
        manager.drain();
        // Cuts off the start-up lines and those of the case before, which would spoil the order
        // check and the counts.
        const std::string text = log.text().substr(mark);
        EXPECT_TRUE(inOrder(text, c.lines)) << text;
        auto count = [&text](const std::string& what) {
            size_t n = 0;
            for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count("Sending: BD_VSC_VARNEL_ANTENNA_PREF_B"), c.antennaCommands);
        // inOrder can only show that lines are there. That diversity was not switched on for a
        // slave needs a count of zero.
        if (!c.master) {
            EXPECT_EQ(count("Enabling diversity"), 0u);
        }
    }
}

TEST_F(LinkManagerControllerTest, WirelessChargingLiftsThePowerCapsOfARunningStream) {
    bringUp(10);
    tethrad_test::LogCapture log(root);
    StreamFacts facts;
    facts.features = true;
    BTLinkManager manager(std::make_unique<StreamHost>(facts));
    manager.stackDidStart();
    manager.drain();
    // Without a stream only the flag follows the power source.
    size_t before = commandsSoFar();
    // 2 is the wireless source; 1 and 0 are sources that do not count as wireless charging.
    manager.powerSourceChanged(2);
    manager.drain();
    EXPECT_TRUE(manager.isWirelessCharging());
    EXPECT_TRUE(vendorOpcodesSince(before).empty());
    Device sink(kSink);
    manager.audioStreamingChanged(&sink, true, 2);
    manager.drain();
    // The stream's ePA values (1, 2, 3) with mode 0 when charging stops, 5 when it starts again.
    before = commandsSoFar();
    manager.powerSourceChanged(1);
    manager.drain();
    EXPECT_FALSE(manager.isWirelessCharging());
    manager.powerSourceChanged(2);
    manager.drain();
    EXPECT_TRUE(manager.isWirelessCharging());
    auto sent = vendorCommandsWithParameters(before);
    // Exactly one command per change. Both have the same opcode and differ only in their
    // parameters, mode 0 against mode 5 with the same ePA values.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, sent[1].first);
    EXPECT_NE(sent[0].second, sent[1].second);
    EXPECT_TRUE(log.contains("Wireless charging stopped: PCAP limits enforced"));
    EXPECT_TRUE(log.contains("Wireless charging started: PCAP limits bypassed"));
    // Another source while not charging changes nothing.
    manager.powerSourceChanged(1);
    manager.powerSourceChanged(0);
    manager.drain();
    // The change to 1 above ended charging and sent its own command. The mark is taken after that
    // has been drained, so only the last call is measured.
    before = commandsSoFar();
    manager.powerSourceChanged(0);
    manager.drain();
    EXPECT_TRUE(vendorOpcodesSince(before).empty());
    manager.audioStreamingChanged(&sink, false, 2);
    manager.drain();
}

// A call switches the stack's inquiry and page scans to interlaced (the configured type) and
// its end back to standard (0).
TEST_F(LinkManagerControllerTest, CallsInterlaceTheScans) {
    bringUp(10);
    // Static because only a pointer is passed to a write that finishes later. The two scan types
    // of 1 are the interlaced setting that the call is expected to apply.
    static const OI_DEVMGR_STATIC_SETTINGS kSettings{.connectionAcceptTimeout = 0x1FA0,
                                                     .pageTimeout = 0x2000,
                                                     .pageScanInterval = 0x800,
                                                     .pageScanWindow = 0x12,
                                                     .inquiryScanInterval = 0x1000,
                                                     .inquiryScanWindow = 0x12,
                                                     .voiceSetting = 0x60,
                                                     .numBroadcastRetransmissions = 1,
                                                     .holdModeActivity = 0,
                                                     .scoFlowControlEnable = 0,
                                                     .pageScanPeriodMode = 1,
                                                     .inquiryScanType = 1,
                                                     .inquiryMode = 0,
                                                     .pageScanType = 1,
                                                     .afhChannelAssessmentMode = 1};
    // The callback is a plain function pointer, so its lambda cannot capture a local; a static is
    // reachable without a capture.
    static std::atomic<bool> written;
    // A static keeps its value when the test is repeated in the same process, and a leftover true
    // would end the wait below too early.
    written = false;
    OI_StackLock();
    OI_STATUS s = OI_DEVMGR_WriteStaticSettings([](OI_STATUS, const OI_DEVMGR_STATIC_SETTINGS*) { written = true; },
                                                &kSettings);
    OI_StackUnlock();
    ASSERT_EQ(s, OI_OK);
    // The settings must have been written before the manager starts, since the call takes its scan
    // type from them. The stack lock is already released here, as pumping runs the callback.
    ASSERT_TRUE(pumpUntil([] { return written.load(); }, 20000));
    tethrad_test::LogCapture log(root);
    StreamFacts facts;
    BTLinkManager manager(std::make_unique<StreamHost>(facts));
    manager.stackDidStart();
    manager.drain();
    auto scanTypes = [this](size_t from) {
        std::vector<std::pair<uint16_t, uint8_t>> out;
        size_t n = 0;
        for (const auto& p : controller->received()) {
            if (p.type != 1 || n++ < from) continue;
            // 0x0C43 writes the inquiry scan type and 0x0C47 the page scan type. Byte 3 is their
            // only parameter, after the opcode and the length, hence the minimum of four bytes.
            if ((p.opcode() == 0x0C43 || p.opcode() == 0x0C47) && p.data.size() >= 4)
                out.emplace_back(p.opcode(), p.data[3]);
        }
        return out;
    };
    const size_t before = commandsSoFar();
    Device unit(kSink);
    manager.audioStreamingChanged(&unit, true, 1);
    manager.drain();
    // Both commands of the call's start must have reached the controller before the call ends.
    // That fixes the order of the four: type 1 twice, then type 0 twice.
    ASSERT_TRUE(pumpUntil([&] { return scanTypes(before).size() >= 2; }, 20000));
    manager.audioStreamingChanged(&unit, false, 1);
    manager.drain();
    ASSERT_TRUE(pumpUntil([&] { return scanTypes(before).size() >= 4; }, 20000));
    using Sent = std::vector<std::pair<uint16_t, uint8_t>>;
    EXPECT_EQ(scanTypes(before), (Sent{{0x0C43, 1}, {0x0C47, 1}, {0x0C43, 0}, {0x0C47, 0}}));
    EXPECT_FALSE(log.contains("Failed to configure interlaced"));
    // The call is over, so its statistics are gone, just as a stream's are after its stop.
    EXPECT_EQ(manager.hfpStatistics(), nullptr);
}

}  // namespace
