// The controller-facing debug settings: firmware trace keys as the vendor commands a virtual
// controller of the maker's family receives, driver keys through a stand-in driver record,
// diversity overrides through a stand-in chipset, and the dumps over a stand-in of the
// controller driver's debug service.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Server/platform/Chipset.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/tests/LogCapture.h"
#include "Server/platform/vsc/vsc.h"
#include "platform/prefs/Preferences.h"
#include "platform/runloop/RunLoop.h"
#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_internal.h"
#include "stack/hci/transport/kd_service.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/stack/transport_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using platform::Value;
using tethrad_test::LogCapture;

platform::prefs::Domain debugDomain() {
    return platform::prefs::Domain(DebugSettings::kDomain);
}
void setKey(const std::string& key, const Value& value) {
    ASSERT_TRUE(platform::prefs::setValue(key, value, debugDomain()));
}
void clearKey(const std::string& key) {
    platform::prefs::setValue(key, Value(), debugDomain());
}

std::atomic<bool> g_internal{true};
OI_BOOL internalBuild() {
    return g_internal.load() ? TRUE : FALSE;
}

// ---- firmware keys at a virtual controller of the maker's family ----

class FirmwareDebugKeys : public hcitest::TransportFixture {
  protected:
    void SetUp() override {
        OI_DEVMGR_RegisterDefaultConfig();
        TransportFixture::SetUp();
        BT_VSC_Reset();
        controller->setFamilyB(true);
        std::string base = root.path() + "/ctrl";
        ASSERT_TRUE(controller->openFifos(base));
        startTransport("VIRT:VIRT:" + base);
        ASSERT_EQ(runInitChain(), OI_HCI_STATE_READY);
        OI_StackLock();
        devmgr = DEVMGR_STATE{};
        OI_STATUS s = OI_DEVMGR_Init(nullptr);
        VscVendorEventCallbacks table{};
        if (s == OI_OK) s = BT_VSC_Init(2000, &table);
        OI_StackUnlock();
        ASSERT_EQ(s, OI_OK);
        g_internal = true;
        OI_SetBuildKindQuery(internalBuild);
    }
    void TearDown() override {
        OI_SetBuildKindQuery(nullptr);
        stopTransport();
        BT_VSC_Reset();
        devmgr = DEVMGR_STATE{};
        TransportFixture::TearDown();
    }
    size_t commands() const {
        size_t n = 0;
        for (const auto& p : controller->received()) n += p.type == 1;
        return n;
    }
    // The vendor commands received after the first `from` commands, with their parameters.
    std::vector<std::pair<uint16_t, Bytes>> vendorSince(size_t from) const {
        std::vector<std::pair<uint16_t, Bytes>> out;
        size_t n = 0;
        for (const auto& p : controller->received()) {
            if (p.type != 1 || n++ < from || p.opcode() < 0xFC00 || p.data.size() < 3) continue;
            out.emplace_back(p.opcode(), Bytes(p.data.begin() + 3, p.data.end()));
        }
        return out;
    }
    // Applies the firmware keys and lets the commands reach the controller.
    std::vector<std::pair<uint16_t, Bytes>> apply() {
        const size_t from = commands();
        DebugSettings::instance()->applyFirmwareDebugSettings();
        pumpUntil([] { return false; }, 150);
        return vendorSince(from);
    }
    LogCapture log{root};
};

TEST_F(FirmwareDebugKeys, IntegerOptionsTakeNamesNumbersAndTextsInRange) {
    struct Case {
        const char* name;
        Value value;
        int sent;  // -1: refused
    };
    const Case cases[] = {
        {"name in any case", Value("capture"), 1},
        {"hexadecimal text", Value("0x3"), 3},
        {"octal text", Value("06"), 6},
        {"number", Value(int64_t(2)), 2},
        {"upper name", Value("HYBRID"), 6},
        {"past the table", Value("7"), -1},
        {"trailing garbage", Value("3x"), -1},
        {"negative", Value(int64_t(-1)), -1},
        {"wrong type", Value::data("\x01", 1), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setKey("fw.TraceMode", c.value);
        auto sent = apply();
        if (c.sent < 0) {
            EXPECT_TRUE(sent.empty());
            EXPECT_TRUE(log.contains("\tIllegal fw.TraceMode value"));
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].first, 0xFFF0);
            EXPECT_EQ(sent[0].second, (Bytes{0xFF, 0x01, uint8_t(c.sent)}));
        }
    }
}

// The debug domain holds the docked accessories' PIN: the controller's half opens it with its
// file's mode, so a file left open to others is narrowed when the firmware keys are read.
TEST_F(FirmwareDebugKeys, ReadingTheKeysNarrowsADebugFileLeftOpen) {
    DebugSettings::instance();  // the settings' own half has read the domain already
    setKey("fw.TraceMode", Value(int64_t(2)));
    const std::string path = platform::prefs::filePath(debugDomain());
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(apply().size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FirmwareDebugKeys, MasksMustHoldThirtyTwoBytesAndEmptyOnesAreIgnoredQuietly) {
    Bytes mask(32);
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = uint8_t(i);
    setKey("fw.TraceMask", Value::data(mask.data(), mask.size()));
    auto sent = apply();
    ASSERT_EQ(sent.size(), 1u);
    Bytes want = mask;
    want.push_back(0xFF);
    EXPECT_EQ(sent[0].first, 0xFD7A);
    EXPECT_EQ(sent[0].second, want);

    for (size_t n : {31u, 33u}) {
        Bytes wrong(n, 0xAA);
        setKey("fw.TraceMask", Value::data(wrong.data(), wrong.size()));
        EXPECT_TRUE(apply().empty()) << n;
    }
    EXPECT_EQ(log.count("Illegal fw.TraceMask value len"), 2u);
    setKey("fw.TraceMask", Value::data("", 0));
    EXPECT_TRUE(apply().empty());
    EXPECT_EQ(log.count("Illegal fw.TraceMask"), 2u);
}

TEST_F(FirmwareDebugKeys, GeneralDebugSkipsBadEntriesAndSendsTheRestOnInternalBuildsOnly) {
    Value entries = Value::array({
        Value::dictionary({{"Description", "no code"}, {"Value", Value::data("\x01", 1)}}),
        Value::dictionary({{"Code", Value::data("\x90", 1)}}),
        Value::dictionary({{"Description", "good"}, {"Code", Value::data("\x90\xFC", 2)},
                           {"Value", Value::data("\x01\x02\x03", 3)}}),
        Value::dictionary({{"Code", Value::data("\x91\xFC", 2)}, {"Value", "text"}}),
        Value::dictionary({{"Code", Value::data("\x92\xFC", 2)}, {"Value", Value::data(std::string(256, 'x'))}}),
        Value::dictionary({{"Code", Value::data("\x93\xFC", 2)}}),
    });
    setKey("fw.GeneralDebug", entries);
    auto sent = apply();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (std::pair<uint16_t, Bytes>{0xFC90, Bytes{1, 2, 3}}));
    EXPECT_EQ(sent[1], (std::pair<uint16_t, Bytes>{0xFC93, Bytes{}}));
    EXPECT_EQ(log.count("Code: missing or wrong type or len, ignoring this entry!"), 2u);
    EXPECT_TRUE(log.contains("Value: wrong type, ignoring this entry!"));
    EXPECT_TRUE(log.contains("\t\t\tCode: <90FC>;"));

    // A customer build's domain may not send opcodes of its choosing.
    g_internal = false;
    EXPECT_TRUE(apply().empty());
}

TEST_F(FirmwareDebugKeys, CommandsTheFamilyLacksAreLoggedAndSkipped) {
    // Under the vendor's family the trace slots are empty.
    OI_StackLock();
    VscVendorEventCallbacks table{};
    BT_VSC_Init(10, &table);
    OI_StackUnlock();
    setKey("fw.TraceLevel", "warning");
    EXPECT_TRUE(apply().empty());
    EXPECT_TRUE(log.contains("BT_VSC_SetTraceLevel not implemented for current chipset!"));
}

TEST_F(FirmwareDebugKeys, TriggerCaptureWaitsForItsCompletion) {
    setKey("fw.TriggerCapture", int64_t(7));
    const size_t from = commands();
    std::atomic<bool> done{false};
    std::thread applier([&] {
        DebugSettings::instance()->applyFirmwareDebugSettings();
        done = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return done.load(); }, 8000));
    applier.join();
    auto sent = vendorSince(from);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (std::pair<uint16_t, Bytes>{0xFFF2, Bytes{7, 0, 0, 0}}));
    EXPECT_TRUE(log.contains("FW triggerCapture Completed"));
}

// ---- driver keys through a stand-in driver record ----

std::vector<std::string> g_driverCalls;
OI_STATUS g_driverResult = OI_OK;
OI_STATUS driverTraceMode(OI_UINT32 v) {
    g_driverCalls.push_back("mode " + std::to_string(v));
    return g_driverResult;
}
OI_STATUS driverTimeout(OI_UINT32 v) {
    g_driverCalls.push_back("timeout " + std::to_string(v));
    return g_driverResult;
}
OI_STATUS driverGeneral(OI_UINT32 code, const OI_BYTE*, OI_UINT32 length) {
    g_driverCalls.push_back("general " + std::to_string(code) + " " + std::to_string(length));
    return g_driverResult;
}

class ControllerDebugTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_internal = true;
        OI_SetBuildKindQuery(internalBuild);
        g_driverCalls.clear();
        g_driverResult = OI_OK;
        Chipset::install(&chipset);
        ChipsetHost::install(&host);
    }
    void TearDown() override {
        ChipsetHost::install(nullptr);
        Chipset::install(nullptr);
        DebugSettings::setCapabilities({});
        KD_SetServiceInterface(nullptr);
        OI_SetBuildKindQuery(nullptr);
    }
    void section(const std::string& name, Value value) { setKey(name, value); }

    struct FakeChipset : Chipset {
        std::vector<std::string> calls;
        bool streaming = true;
        uint32_t chipId() const override { return 2000; }
        bool supportsFwLogStreaming() const override { return streaming; }
        int setDiversityCellCoex(uint8_t log, uint8_t type, uint8_t, const uint8_t* map) override {
            calls.push_back("cell " + std::to_string(log) + " " + std::to_string(type) + " " +
                            std::to_string(map[0]));
            return 0;
        }
        int setDiversityAfhMaps(uint8_t count, const uint8_t* block) override {
            calls.push_back("haa " + std::to_string(count) + " " + std::to_string(block[13]) + " " +
                            std::to_string(block[14]));
            return 0;
        }
        int enableFwLogStreaming(bool on, uint32_t size, uint32_t reads) override {
            calls.push_back("stream " + std::to_string(on) + " " + std::to_string(size) + " " + std::to_string(reads));
            return 0;
        }
    };
    struct ResetHost : ChipsetHost {
        std::vector<std::pair<OI_STATUS, std::string>> resets;
        std::mutex m;
        void requestControllerReset(OI_STATUS s, const std::string& reason) override {
            std::lock_guard<std::mutex> l(m);
            resets.emplace_back(s, reason);
        }
        size_t count() {
            std::lock_guard<std::mutex> l(m);
            return resets.size();
        }
    };

    zelko::testing::ScratchRoot root;
    LogCapture log{root};
    FakeChipset chipset;
    ResetHost host;
    DebugSettings* settings = DebugSettings::instance();
};

TEST_F(ControllerDebugTest, DriverKeysReachTheDriversOperationsThatExist) {
    HciDriver_t record{};
    record.setTraceMode = driverTraceMode;
    record.setCaptureTimeout = driverTimeout;
    record.generalDebug = driverGeneral;
    setKey("driver.TraceMode", "syslog");
    setKey("driver.TraceLevel", int64_t(2));
    setKey("driver.CaptureTimeout", int64_t(0x12345));
    setKey("driver.GeneralDebug", Value::array({Value::dictionary({{"Code", Value::data("\x01\x02", 2)}})}));
    DriverDebugSettings driver(&record);
    driver.apply();
    EXPECT_EQ(g_driverCalls, (std::vector<std::string>{"mode 3", "timeout " + std::to_string(0x2345), "general 513 0"}));
    EXPECT_TRUE(log.contains("HciDriver_t::setTraceLevel not implemented for current chipset!"));

    g_driverCalls.clear();
    g_driverResult = 5;
    setKey("driver.GeneralDebug", Value());
    driver.apply();
    EXPECT_TRUE(log.contains("Calling HciDriver_t::setTraceMode failed with status 0x00000005!"));

    DriverDebugSettings none(nullptr);
    g_driverCalls.clear();
    none.apply();
    EXPECT_TRUE(g_driverCalls.empty());
    EXPECT_TRUE(log.contains("BT driver not ready yet!, skipping"));
    for (const char* k : {"driver.TraceMode", "driver.TraceLevel", "driver.CaptureTimeout", "driver.GeneralDebug"})
        clearKey(k);
}

TEST_F(ControllerDebugTest, DiversityOverridesNeedAllFourHaaMapsAndWellFormedOnes) {
    DebugSettings::setCapabilities({[] { return true; }, nullptr});
    const std::string good = "00112233445566778899";
    struct Case {
        const char* name;
        std::vector<std::string> haa;  // C0B0, C0B1, C1B0, C1B1; "" = absent
        bool applied;
        const char* line;
    };
    const Case cases[] = {
        {"all four", {good, good, good, good}, true, nullptr},
        {"three of four", {good, good, good, ""}, false, "Diversity coex HAA maps ignored: all 4 HAA maps must be set"},
        {"a short map", {good, good, good, good.substr(1)}, false, "Diversity coex HAA map C1B1 override: Invalid."},
        {"a long map", {good + "0", good, good, good}, false, "Diversity coex HAA map C0B0 override: Invalid."},
        {"not hexadecimal", {good, "0011223344556677889g", good, good}, false,
         "Diversity coex HAA map C0B1 override: Invalid."},
        {"none", {"", "", "", ""}, false, nullptr},
    };
    const char* keys[4] = {"DiversityCoexHAAMapC0B0Override", "DiversityCoexHAAMapC0B1Override",
                           "DiversityCoexHAAMapC1B0Override", "DiversityCoexHAAMapC1B1Override"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Value::Dictionary d{{"DiversityCoexCellOverride", Value("CELL_ON_ANT_1")},
                            {"DiversityCoexLogEnabled", Value(true)},
                            {"DiversityCoexAFHMapOverride", Value("ff000000000000000000")}};
        for (int i = 0; i < 4; ++i)
            if (!c.haa[i].empty()) d[keys[i]] = Value(c.haa[i]);
        section("Diversity", Value(std::move(d)));
        chipset.calls.clear();
        settings->applyDiversityOverrides();
        ASSERT_FALSE(chipset.calls.empty());
        EXPECT_EQ(chipset.calls[0], "cell 1 2 255");
        EXPECT_EQ(settings->areDiversityHaaMapsApplied(), c.applied);
        if (c.applied) {
            ASSERT_EQ(chipset.calls.size(), 2u);
            // The second entry starts 0x00, its index, then the map.
            EXPECT_EQ(chipset.calls[1], "haa 4 1 0");
        } else {
            EXPECT_EQ(chipset.calls.size(), 1u);
        }
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
    }
    section("Diversity", Value::dictionary({{"DiversityMode", "FORCE_ANT1"}, {"DiversityLogMode", "bogus"}}));
    settings->applyDiversityOverrides();
    EXPECT_TRUE(settings->hasDiversityModeOverride());
    EXPECT_EQ(settings->getDiversityModeOverride(), 1);
    EXPECT_FALSE(settings->hasDiversityLogModeOverride());
    EXPECT_TRUE(log.contains("Diversity log mode override: Invalid.  Override disabled."));

    // A device without antenna diversity reads nothing.
    DebugSettings::setCapabilities({});
    chipset.calls.clear();
    settings->applyDiversityOverrides();
    EXPECT_TRUE(chipset.calls.empty());
}

TEST_F(ControllerDebugTest, TriggerKeysActOnceAndAreClearedFirst) {
    section("FWStreamLogging", Value::dictionary({{"FWCoreDumpTrigger", true}, {"FWCoreDumpReason", "by hand"}}));
    settings->configureFwStreamLogging(false);
    settings->configureFwStreamLogging(false);
    for (int i = 0; i < 200 && host.count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(host.count(), 1u);
    EXPECT_EQ(host.resets[0], (std::pair<OI_STATUS, std::string>{3703, "by hand"}));
    bool still = true;
    EXPECT_TRUE(settings->getBool("FWStreamLogging", "FWCoreDumpTrigger", still));
    EXPECT_FALSE(still);
}

TEST_F(ControllerDebugTest, StreamLoggingIsResentOnlyOnChangeOrWhenForced) {
    section("FWStreamLogging", Value::dictionary({{"FWStreamLoggingEnable", true}, {"FWStreamLoggingBufferSize", int64_t(4096)}}));
    settings->configureFwStreamLogging(false);
    EXPECT_EQ(chipset.calls, (std::vector<std::string>{"stream 0 0 0", "stream 1 4096 4"}));
    chipset.calls.clear();
    settings->configureFwStreamLogging(false);
    EXPECT_TRUE(chipset.calls.empty());
    settings->configureFwStreamLogging(true);
    EXPECT_EQ(chipset.calls.size(), 2u);
    section("FWStreamLogging", Value::dictionary({{"FWStreamLoggingEnable", false}}));
    chipset.calls.clear();
    settings->configureFwStreamLogging(false);
    EXPECT_EQ(chipset.calls, (std::vector<std::string>{"stream 0 4096 4"}));
    EXPECT_FALSE(settings->isFwStreamLoggingEnabled());
}

TEST_F(ControllerDebugTest, CoreDumpsStayOffOnCustomerBuildsWhateverTheKeySays) {
    struct Case {
        bool internal;
        std::optional<bool> key;
        bool enabled;
    };
    for (const Case& c : {Case{true, std::nullopt, true}, Case{true, false, false}, Case{false, true, false},
                          Case{false, std::nullopt, false}}) {
        g_internal = c.internal;
        Value::Dictionary d;
        if (c.key) d["FWCoreDumpEnable"] = Value(*c.key);
        section("FWStreamLogging", Value(std::move(d)));
        settings->configureFwStreamLogging(false);
        EXPECT_EQ(settings->isFwCoreDumpEnabled(), c.enabled) << c.internal << " " << c.key.value_or(2);
        EXPECT_EQ(OI_FirmwareCoreDump_IsEnabled() != 0, c.enabled);
    }
    OI_FirmwareCoreDump_SetEnabled(FALSE);
}

// The controller driver's debug service: one named service whose core dump completes with
// a set status from another thread, and whose other methods are recorded.
class FakeDebugService : public KDServiceInterface {
  public:
    std::atomic<int> matches{0};
    std::vector<uint32_t> selectors;
    std::mutex m;
    kd_return_t dumpResult = KD_SUCCESS;
    bool complete = true;
    std::vector<std::thread> completers;
    ~FakeDebugService() override {
        for (auto& t : completers) t.join();
    }
    kd_object_t matchService(const char* name) override {
        ++matches;
        return std::string(name) == "BTDebug" ? 7 : 0;
    }
    void releaseService(kd_object_t) override {}
    kd_return_t openService(kd_object_t, uint32_t, kd_object_t* c) override {
        *c = 8;
        return KD_SUCCESS;
    }
    kd_return_t closeConnection(kd_object_t) override { return KD_SUCCESS; }
    kd_return_t callMethod(kd_object_t, uint32_t selector, const uint64_t*, uint32_t, const void*, size_t) override {
        std::lock_guard<std::mutex> l(m);
        selectors.push_back(selector);
        return KD_SUCCESS;
    }
    kd_return_t callAsyncMethod(kd_object_t, uint32_t selector, const std::shared_ptr<KDNotificationPort>& port,
                                KDAsyncCompletion completion, const uint64_t*, uint32_t, const void*, size_t) override {
        {
            std::lock_guard<std::mutex> l(m);
            selectors.push_back(selector);
        }
        if (!complete) return KD_SUCCESS;
        std::weak_ptr<KDNotificationPort> weak = port;
        kd_return_t r = dumpResult;
        completers.emplace_back([weak, completion, r] {
            if (auto p = weak.lock()) p->post([completion, r] { completion(r); });
        });
        return KD_SUCCESS;
    }
    std::vector<uint32_t> calls() {
        std::lock_guard<std::mutex> l(m);
        return selectors;
    }
};

TEST_F(ControllerDebugTest, PcieCoreDumpsRunOffTheMainLoopAndFallBackToADriverLogDump) {
    FakeDebugService service;
    KD_SetServiceInterface(&service);
    section("FWStreamLogging", Value::dictionary({{"FWStreamLoggingEnable", true}}));
    settings->configureFwStreamLogging(false);
    ASSERT_TRUE(settings->isFwCoreDumpEnabled());

    // On the main run loop's thread nothing is asked of the service.
    auto main = platform::runloop::RunLoop::main();
    ASSERT_TRUE(platform::runloop::RunLoop::isMainThread());
    EXPECT_FALSE(settings->triggerPcieCoreDump("main"));
    EXPECT_EQ(service.matches.load(), 0);

    struct Case {
        const char* name;
        kd_return_t result;
        bool complete;
        std::vector<uint32_t> calls;  // 0 core dump, 3 driver log dump
    };
    const Case cases[] = {
        {"completes", KD_SUCCESS, true, {0}},
        {"fails", KERN_FAILURE, true, {0, 3}},
        {"never completes", KD_SUCCESS, false, {0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.dumpResult = c.result;
        service.complete = c.complete;
        service.selectors.clear();
        std::promise<bool> answered;
        auto answer = answered.get_future();
        std::thread worker([&] {
            answered.set_value(settings->triggerPcieCoreDump("reason"));
            main->perform([main] { main->stop(); });
        });
        // The main loop carries the service's completions and the client's teardown.
        main->runFor(std::chrono::seconds(15));
        worker.join();
        EXPECT_TRUE(answer.get());
        EXPECT_EQ(service.calls(), c.calls);
    }
}

TEST_F(ControllerDebugTest, FirmwareLogCaptureNeedsAnInternalBuildTheFeatureAndTheMakersChip) {
    DebugSettings::setCapabilities({nullptr, [] { return true; }});
    OI_StackLock();
    VscVendorEventCallbacks table{};
    BT_VSC_SelectFamily(2000, &table);
    OI_StackUnlock();
    EXPECT_TRUE(settings->updateFwLogCapture());
    section("Firmware", Value::dictionary({{"DisableZelkoFwLogsCapture", true}}));
    EXPECT_FALSE(settings->updateFwLogCapture());
    section("Firmware", Value::dictionary({}));
    g_internal = false;
    EXPECT_FALSE(settings->updateFwLogCapture());
    g_internal = true;
    OI_StackLock();
    BT_VSC_SelectFamily(10, &table);
    OI_StackUnlock();
    EXPECT_FALSE(settings->updateFwLogCapture());
    BT_VSC_Reset();
}

TEST_F(ControllerDebugTest, TheStacksProblemReportRequestReachesTheInstalledHandler) {
    std::vector<std::string> heard;
    // The settings install the hook when made; a stack reset of another test may have cleared it.
    OI_SetDiagHook(&DebugSettings::forwardTapToFixlog);
    DebugSettings::setTapToFixlogHandler([&](int kind, const std::string& reason, const std::string& id,
                                             const std::string& name, const std::string& version) {
        heard.push_back(std::to_string(kind) + "|" + reason + "|" + id + "|" + name + "|" + version);
    });
    OI_CallDiagHook(1, "title", "123", "Bluetooth", "All");
    DebugSettings::setTapToFixlogHandler(nullptr);
    OI_CallDiagHook(1, "again", "", "", "");
    EXPECT_EQ(heard, (std::vector<std::string>{"1|title|123|Bluetooth|All"}));
}

}  // namespace
