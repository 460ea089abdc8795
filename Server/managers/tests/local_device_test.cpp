/*
 * Exercises a local device object directly, with no Bluetooth stack running, through the handles
 * that sessions get from it. Sessions register callbacks, cast votes, announce services or ask for
 * power statistics, and the tests compare result codes, log lines and the events each session
 * recorded as "event:result" texts. Chipset, platform and LE managers are replaced by small fakes
 * installed through process-wide pointers, so a fake has to be uninstalled before it is destroyed.
 * Event lists grow over a test and reading them does not empty them, so later expectations repeat
 * the earlier entries.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server/core/apps/LeServices.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/tests/LocalDeviceEvents.h"
#include "Server/managers/tests/ServiceFixture.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/tests/FirmwarePlatform.h"
#include "platform/paths/paths.h"

namespace {

using namespace local_device_test;
using Texts = std::vector<std::string>;

// A local device of its own over the service fixture, with no stack running.
class LocalDeviceTest : public service_test::ServiceFixture {
  protected:
    // The service fixture comes up first because the local device is built over its stack. The
    // device is installed as the process-wide instance before init runs, so code reached from init
    // can already look it up.
    void SetUp() override {
        ServiceFixture::SetUp();
        LocalDevice::install(&local);
        local.init();
    }
    // Undoes SetUp in reverse: the device shuts down while it is still installed and the fixture's
    // services still exist, and the global pointer is cleared before the member is destroyed.
    void TearDown() override {
        local.shutdown();
        LocalDevice::install(nullptr);
        ServiceFixture::TearDown();
    }
    LocalDevice local{&stack};
};

// Session numbers and handles are separate kinds of number. getHandle accepts either and answers 0
// for anything unknown, while fromHandle accepts a handle alone, so passing it a session number
// gives null.
TEST_F(LocalDeviceTest, OneHandlePerSession) {
    EventSession a(local, "first"), b(local, "second");
    EXPECT_NE(a.handle, 0u);
    EXPECT_EQ(local.getHandle(a.session), a.handle);
    EXPECT_EQ(local.getHandle(a.handle), a.handle);
    EXPECT_NE(b.handle, a.handle);
    EXPECT_EQ(LocalDevice::fromHandle(a.handle), &local);
    EXPECT_EQ(LocalDevice::fromHandle(0), nullptr);
    EXPECT_EQ(LocalDevice::fromHandle(a.session), nullptr);
    EXPECT_EQ(local.getHandle(0), 0u);
    EXPECT_EQ(local.getHandle(0x7777), 0u);
}

// The state description (the statedump's and the LE retrieve-state answer's) has its firmware
// line, between the address and the scan states, only while the platform names a firmware.
TEST_F(LocalDeviceTest, TheStateDescriptionNamesTheFirmwareOnlyWhenThePlatformKnowsOne) {
    tethrad_test::FirmwarePlatform platform;
    Platform::install(&platform);
    // With no stack there is no controller address, hence the zeros. The expected text runs across
    // the line breaks on purpose: it proves that no blank line is left where the firmware line
    // would be.
    const std::string without = local.stateDescription();
    EXPECT_EQ(without.find("FW Version"), std::string::npos) << without;
    EXPECT_NE(without.find("\nAddress: 00:00:00:00:00:00\nDiscoverable: No Connectable: No\n"),
              std::string::npos)
        << without;
    platform.text = "fw-7.1";
    const std::string with = local.stateDescription();
    EXPECT_NE(with.find("\nAddress: 00:00:00:00:00:00\nFW Version: fw-7.1\nDiscoverable: "),
              std::string::npos)
        << with;
    EXPECT_EQ(with, local.buildStatedumpText());
    // The platform object lives on this test's stack, so the global pointer must be cleared before
    // the function returns.
    Platform::install(nullptr);
}

// The session helper has already registered this same pair of callbacks, so adding the pair again
// leaves one registration and one "0:0" per event. A different callback on the same handle is a
// second registration, and removing it by its callbacks leaves the first in place, which is why
// event 9 arrives once.
TEST_F(LocalDeviceTest, RegistrationsCollapseByHandleAndCallbacks) {
    EventSession s(local);
    BTLocalDeviceCallbacks same;
    same.statusCallback = reinterpret_cast<BTCallback>(&statusCallback);
    same.leTestStoppedCallback = reinterpret_cast<BTCallback>(&leTestStoppedCallback);
    EXPECT_EQ(local.addCallbacks(s.handle, same, 0), 0);
    BTLocalDeviceCallbacks other;
    other.statusCallback = reinterpret_cast<BTCallback>(&otherCallback);
    EXPECT_EQ(local.addCallbacks(s.handle, other, 0), 0);
    EXPECT_EQ(local.addCallbacks(0x7777, other, 0), kLocalDeviceResultUnknownHandle);
    local.sendEvent(kLocalDevicePowerChanged, 0);
    EXPECT_EQ(s.events(), (Texts{"0:0", "other 0:0"}));
    EXPECT_EQ(local.removeCallbacks(s.handle, other), 0);
    local.sendEvent(kLocalDeviceAirplaneModeChanged, 0);
    EXPECT_EQ(s.events(), (Texts{"0:0", "other 0:0", "9:0"}));
}

// Detaching a session must also clear what the local device keeps under its handle. A vote left
// behind would keep the device connectable or discoverable with nobody able to withdraw it.
TEST_F(LocalDeviceTest, ADetachedSessionGetsNothingAndLosesItsHandleAndVotes) {
    EventSession s(local);
    uint32_t handle = s.handle;
    local.setSessionWantsConnectable(handle, true);
    local.setSessionWantsDiscoverable(handle, true);
    SessionManager::instance()->detach(s.session);
    // The session number is spent after the detach, so the helper must not go on holding it.
    s.session = 0;
    local.sendEvent(kLocalDevicePowerChanged, 0);
    EXPECT_TRUE(s.events().empty());
    EXPECT_FALSE(local.ownsHandle(handle));
    EXPECT_FALSE(local.anySessionWantsConnectable());
    EXPECT_FALSE(local.anySessionWantsDiscoverable());
}

// A vote is a flag per handle and not a count: the first session votes twice, yet its single
// withdrawal takes it out, leaving the second session's vote to hold the result true until that
// goes too.
TEST_F(LocalDeviceTest, VotesCountOncePerHandle) {
    EventSession a(local, "first"), b(local, "second");
    // No stack runs: the votes are kept, the stack manager answers 111.
    EXPECT_EQ(local.setSessionWantsConnectable(a.handle, true), kStackResultNotReady);
    local.setSessionWantsConnectable(a.handle, true);
    local.setSessionWantsConnectable(b.handle, true);
    local.setSessionWantsConnectable(a.handle, false);
    EXPECT_TRUE(local.anySessionWantsConnectable());
    local.setSessionWantsConnectable(b.handle, false);
    EXPECT_FALSE(local.anySessionWantsConnectable());
    EXPECT_TRUE(log.contains("Session \"first\" wants connectability on"));
    EXPECT_TRUE(log.contains("Session \"first\" wants connectability off"));
}

// Events follow changes of the combined mode, not calls. Switching on gives two events, repeating
// the same vote gives none, so the total stays 2, and withdrawing the last vote brings it to 4.
TEST_F(LocalDeviceTest, BlacklistingIsTheLastVoteAndIsAnnouncedTwice) {
    EventSession s(local);
    EXPECT_EQ(local.setSessionWantsBlacklisting(s.handle, true), 0);
    EXPECT_TRUE(local.isBlacklistModeEnabled());
    // The stack manager's own event, and the local device's.
    EXPECT_EQ(s.events(), (Texts{"10:0", "10:0"}));
    local.setSessionWantsBlacklisting(s.handle, true);
    EXPECT_EQ(s.events().size(), 2u);
    local.setSessionWantsBlacklisting(s.handle, false);
    EXPECT_FALSE(local.isBlacklistModeEnabled());
    EXPECT_EQ(s.events().size(), 4u);
}

// The attempt itself is silent: the three connection calls yield two events, one for the
// successful result and one for the disconnection.
TEST_F(LocalDeviceTest, ConnectionsAndPowerBecomeEvents) {
    EventSession s(local);
    Device* d = device();
    connections->connectionAttempt(d, kServiceA2DP, kProfileA2dpSource, false);
    connections->connectionResult(d, kServiceA2DP, kProfileA2dpSource, 0);
    connections->disconnectionResult(d, kServiceA2DP, kProfileA2dpSource, 0, 0x13);
    // Pending connection work has to finish before the power event is sent, otherwise the order of
    // the recorded events would not be fixed.
    settle();
    local.powerEvent(kPowerEventStateChanged, kPowerOn);
    EXPECT_EQ(s.events(), (Texts{"5:0", "5:0", "0:0"}));
    // Starts as true so that the false below can come only from the call writing its answer.
    bool connected = true;
    local.hasConnections(&connected);
    EXPECT_FALSE(connected);
}

// The fixture starts powered on, so the first request is turned down. Switching the fake power
// state off is all that changes before the second one succeeds.
TEST_F(LocalDeviceTest, APowerPromptOnlyWhilePoweredOff) {
    EXPECT_EQ(local.showPowerPrompt("com.example.app"), kLocalDeviceResultPowerPromptWhilePowered);
    power.state = kPowerOff;
    EXPECT_EQ(local.showPowerPrompt("com.example.app"), 0);
    EXPECT_TRUE(log.contains("Displaying power prompt on behalf of application \"com.example.app\""));
}

// Seven devices connect against room for six names, so the seventh is dropped with a log line.
// Names come back in connection order: a user-defined name wins over the device's own, as for
// device 3 at index 2, and the 300-character name of device 4 is cut to 247 bytes.
TEST_F(LocalDeviceTest, BlacklistNamesStopAtTheCapacity) {
    std::vector<Device*> devices;
    for (uint8_t i = 1; i <= 7; ++i) {
        Device* d = device(i);
        d->setName("Device " + std::to_string(i), PropertyTime::now());
        connections->connectionAttempt(d, kServiceA2DP, kProfileA2dpSource, false);
        connections->connectionResult(d, kServiceA2DP, kProfileA2dpSource, 0);
    }
    device(3)->setUserDefinedName("Kitchen");
    device(4)->setName(std::string(300, 'x'), PropertyTime::now());
    std::vector<std::string> names;
    local.getBlacklistNames(names, 6);
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0], "Device 1");
    EXPECT_EQ(names[2], "Kitchen");
    EXPECT_EQ(names[3].size(), 247u);
    EXPECT_TRUE(log.contains("More than 6 classicdevices connected, skipping blacklist name return"));
}

// Result 3 means the directory was turned down, and 1 means the call got past that check and
// failed later. The rows need real directories and links on disk, because the check must look at
// where a path leads and not just at its text.
TEST_F(LocalDeviceTest, TraceDirectoriesStayBelowTheAllowedRootsWithoutLinks) {
    std::string logs = LocalDevice::traceDirectoryRoots()[0];
    ASSERT_TRUE(platform::paths::makeDirectories(logs + "/kept"));
    ASSERT_TRUE(platform::paths::makeDirectories(root.path() + "/elsewhere"));
    ASSERT_EQ(::symlink((root.path() + "/elsewhere").c_str(), (logs + "/link").c_str()), 0);
    // This link leads to an allowed place, yet its row expects a refusal: a path has to reach the
    // root without passing through a link, whatever the target is.
    ASSERT_EQ(::symlink(logs.c_str(), (root.path() + "/to-logs").c_str()), 0);
    struct Row {
        std::string directory;
        int result;
    } rows[] = {
        {"relative/dir", 3},
        {logs + "/missing", 3},
        {root.path() + "/elsewhere", 3},
        {logs + "/link", 3},                         // a link out of the root
        {root.path() + "/to-logs/kept", 3},          // a link into it
        {logs + "/kept/../../../../../../tmp", 3},  // climbing out
        {"/tmp", 3},
    };
    for (const Row& r : rows) {
        // Preset so that a refused call can be shown to leave the caller's string alone.
        std::string name = "untouched";
        EXPECT_EQ(local.stopHCITraces(r.directory, &name), r.result) << r.directory;
        EXPECT_EQ(name, "untouched");
    }
    EXPECT_TRUE(log.contains("Refusing HCI trace directory"));
    // An allowed directory passes the check; with no trace running the stop then fails (1).
    EXPECT_EQ(local.stopHCITraces(logs + "/kept", nullptr), 1);
    // A "." component and a trailing slash do not matter; the path still names the allowed
    // directory.
    EXPECT_EQ(local.stopHCITraces(logs + "/kept/./", nullptr), 1);
    // With the power off, "/tmp" gives 1 where the table above expects 3, so the power state
    // decides before the directory is looked at.
    power.state = kPowerOff;
    EXPECT_EQ(local.stopHCITraces("/tmp", nullptr), 1);
    EXPECT_EQ(local.startHCITraces(), 1);
}

// ---- Local services and the EIR record of their keys ----------------------------------------

using Record = std::vector<uint8_t>;
// Builds the current record, which is 4 header bytes, the last of them the change counter,
// followed by 32 bytes of key bits. The buffer starts as 0xEE so that a byte the builder fails to
// write does not pass for a zero.
Record serviceRecord(LocalDevice& local) {
    Record r(LocalDevice::kServiceRecordSize, 0xEE);
    size_t length = 0;
    EXPECT_EQ(local.buildServiceEIR(r.data(), &length), 1);
    EXPECT_EQ(length, LocalDevice::kServiceRecordSize);
    return r;
}
// Finds the key's bit the way a reader of the record would. Bits count from the low end of each
// byte after the 4 header bytes: bit 77, for example, is bit 5 of record byte 13, since 77 / 8 is
// 9 with 5 left over. An 8-bit number reaches exactly the 256 bits of the 32 bytes.
bool bloomHas(const Record& r, const std::string& key) {
    uint8_t bit = bloomFilterBit(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    return (r[4 + bit / 8] >> (bit % 8)) & 1;
}
// Passes the strings as pointer and length, so no terminator takes part in the comparison of keys
// and values. The result is 0 when registered and 1 when refused.
int addService(LocalDevice& local, uint32_t handle, const std::string& key, const std::string& value) {
    return local.addService(handle, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                            reinterpret_cast<const uint8_t*>(value.data()), value.size());
}
int removeService(LocalDevice& local, uint32_t handle, const std::string& key, const std::string& value) {
    return local.removeService(handle, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                               reinterpret_cast<const uint8_t*>(value.data()), value.size());
}

// The counter in byte 3 tells readers that the record changed. Here three accepted registrations
// bring it to 3 while the two refused duplicates leave it alone. The two removals then bring it to
// 5, although the first one matched no record.
TEST_F(LocalDeviceTest, ServiceKeysAreAdvertisedInTheBloomRecordWithAChangeCounter) {
    EventSession s(local);
    Record empty = serviceRecord(local);
    EXPECT_EQ(Record(empty.begin(), empty.begin() + 4), (Record{0x02, 0x24, 0x02, 0x00}));
    EXPECT_EQ(Record(empty.begin() + 4, empty.end()), Record(32, 0));

    EXPECT_EQ(addService(local, s.handle, "com.example.chat", "v1"), 0);
    Record one = serviceRecord(local);
    EXPECT_EQ(one[3], 1);
    EXPECT_TRUE(bloomHas(one, "com.example.chat"));
    // A single key sets a single bit, so just one of the 32 bytes differs from zero.
    EXPECT_EQ(std::count_if(one.begin() + 4, one.end(), [](uint8_t b) { return b != 0; }), 1);

    // Whole keys and values decide what is already registered: a key that is only the start of
    // a registered one, or the same key with a longer value, is a service of its own.
    EXPECT_EQ(addService(local, s.handle, "com.example.chat", "v1"), 1);
    EXPECT_EQ(serviceRecord(local)[3], 1) << "a refused registration leaves the counter";
    EXPECT_EQ(addService(local, s.handle, "com.example", "v1"), 0);
    EXPECT_EQ(addService(local, s.handle, "com.example.chat", "v12"), 0);
    EXPECT_EQ(addService(local, 0x5555, "com.example.chat", "v1"), 1) << "the owner takes no part in the comparison";
    Record three = serviceRecord(local);
    EXPECT_EQ(three[3], 3);
    EXPECT_TRUE(bloomHas(three, "com.example"));

    // Removal needs the owner, key and value; a missing record still counts as a change.
    EXPECT_EQ(removeService(local, 0x5555, "com.example", "v1"), 0);
    EXPECT_TRUE(bloomHas(serviceRecord(local), "com.example"));
    EXPECT_EQ(removeService(local, s.handle, "com.example", "v1"), 0);
    Record after = serviceRecord(local);
    EXPECT_EQ(after[3], 5);
    const std::string gone = "com.example", kept = "com.example.chat";
    // Two different keys may fall on the same bit, and then the bit has to stay set for the key
    // that is still registered. Its absence can be checked only when the bits differ.
    if (bloomFilterBit(reinterpret_cast<const uint8_t*>(gone.data()), gone.size()) !=
        bloomFilterBit(reinterpret_cast<const uint8_t*>(kept.data()), kept.size())) {
        EXPECT_FALSE(bloomHas(after, gone));
    }
    EXPECT_TRUE(bloomHas(after, "com.example.chat"));
}

// Null pointers, zero lengths and oversized data give 3 from both adding and removing. The
// oversized buffer is one byte longer than the longest key and is refused as a value as well.
TEST_F(LocalDeviceTest, ServiceArgumentsAreChecked) {
    EventSession s(local);
    const uint8_t byte = 1;
    std::vector<uint8_t> big(LocalDevice::kMaxServiceKey + 1, 7);
    struct Row {
        const uint8_t* key;
        size_t keyLength;
        const uint8_t* value;
        size_t valueLength;
    } rows[] = {
        {nullptr, 1, &byte, 1}, {&byte, 0, &byte, 1},          {&byte, 1, nullptr, 1},
        {&byte, 1, &byte, 0},   {big.data(), big.size(), &byte, 1}, {&byte, 1, big.data(), big.size()},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(local.addService(s.handle, r.key, r.keyLength, r.value, r.valueLength), 3) << r.keyLength;
        EXPECT_EQ(local.removeService(s.handle, r.key, r.keyLength, r.value, r.valueLength), 3) << r.keyLength;
    }
    // Unlike the removal of an absent record, a removal with bad arguments does not count as a
    // change.
    EXPECT_EQ(serviceRecord(local)[3], 0) << "bad arguments change nothing";
}

// The 31 registrations take the counter to 31 and the refused one leaves it there. Then 225
// removals of an absent key add one each, and 31 + 225 = 256 wraps to 0 in the one-byte counter,
// so a reader can test it for difference but not for order.
TEST_F(LocalDeviceTest, ThirtyOneServicesAtMostAndTheCounterWraps) {
    EventSession s(local);
    for (int i = 0; i < 31; ++i) ASSERT_EQ(addService(local, s.handle, "key" + std::to_string(i), "v"), 0) << i;
    EXPECT_EQ(addService(local, s.handle, "one too many", "v"), 1);
    EXPECT_TRUE(log.contains("Too many registered services"));
    EXPECT_EQ(serviceRecord(local)[3], 31);
    for (int i = 0; i < 225; ++i) removeService(local, s.handle, "absent", "v");
    EXPECT_EQ(serviceRecord(local)[3], 0) << "256 changes bring the counter back";
}

// Held by pointer so that this session can end in the middle of the test while the other one lives
// on.
TEST_F(LocalDeviceTest, ADetachedSessionsServicesGoWithoutAChange) {
    auto s = std::make_unique<EventSession>(local, "announcer");
    EventSession other(local, "other");
    ASSERT_EQ(addService(local, s->handle, "mine", "v"), 0);
    ASSERT_EQ(addService(local, other.handle, "theirs", "v"), 0);
    s.reset();
    Record r = serviceRecord(local);
    // Two registrations were counted, and dropping the detached session's record adds nothing.
    EXPECT_EQ(r[3], 2);
    EXPECT_TRUE(bloomHas(r, "theirs"));
    // An identical key and value would be refused with 1 if the old record were still held, so the
    // 0 proves that it went.
    EXPECT_EQ(addService(local, other.handle, "mine", "v"), 0) << "the detached session's record is gone";
}

// Events 0 and 10 are the ends of the known range. The first number past it must still give a
// printable text and not a null pointer.
TEST(LocalDeviceEventText, NamesEveryEvent) {
    EXPECT_STREQ(localDeviceEventText(0), "power changed");
    EXPECT_STREQ(localDeviceEventText(10), "blacklist mode changed");
    EXPECT_STREQ(localDeviceEventText(11), "unknown");
}

}  // namespace

namespace {

// A controller with power statistics: each read answers its own numbers and is counted.
class StatisticsChipset : public Chipset {
  public:
    // Installs itself for exactly its own lifetime. The tests declare it ahead of their sessions,
    // so it is destroyed after them.
    StatisticsChipset() { Chipset::install(this); }
    ~StatisticsChipset() override { Chipset::install(nullptr); }
    int consumptionReads = 0, transportClears = 0, detailedClears = 0;
    // Records the calls in the order they arrive. The order of read and clear differs between the
    // statistics, and calls refused further up must not show here at all.
    std::vector<std::string> calls;
    int getPowerConsumption(uint32_t& out) override {
        ++consumptionReads;
        out = 42;
        return 0;
    }
    // Sets a single element and leaves the rest untouched, which is enough to see that the
    // caller's own array is the one filled.
    int readProfilingStats(bool record, uint16_t (&out)[4]) override {
        calls.push_back("profiling " + std::to_string(record ? 1 : 0));
        out[2] = 7;
        return 0;
    }
    int readTransportSwitchStats(uint32_t (&out)[4]) override {
        calls.push_back("transport read");
        out[0] = 3;
        return 0;
    }
    int clearTransportSwitchStats() override {
        calls.push_back("transport clear");
        return 0;
    }
    int readDetailedProfileStats(uint32_t (&out)[14]) override {
        calls.push_back("detailed read");
        out[13] = 14;
        return 0;
    }
    int clearDetailedProfileStats() override {
        calls.push_back("detailed clear");
        return 0;
    }
};

// There is one registration slot for the whole local device, shared by both kinds of registration
// and both sessions. Once the first handle has it, every further attempt is refused, even from the
// same handle, and reads through the other handle fail as unknown.
TEST_F(LocalDeviceTest, OnePowerStatisticsRegistrationServesItsHandleOnly) {
    StatisticsChipset chip;
    EventSession a(local, "first"), b(local, "second");
    EXPECT_EQ(local.registerForPowerUpdates(a.handle, 0, 0), 0);
    EXPECT_EQ(chip.consumptionReads, 1);  // read once as it registers
    EXPECT_EQ(local.registerForPowerProfileStatistics(b.handle, 0, 0), kLocalDeviceResultAlreadyRegistered);
    EXPECT_EQ(local.registerForPowerUpdates(a.handle, 0, 0), kLocalDeviceResultAlreadyRegistered);
    uint32_t value = 0;
    EXPECT_EQ(local.readPowerConsumption(b.handle, &value), kLocalDeviceResultUnknownHandle);
    EXPECT_EQ(local.readPowerConsumption(a.handle, &value), 0);
    EXPECT_EQ(value, 42u);

    // A recorded profiling read holds the next one back for the interval; an unrecorded one
    // does not move it.
    uint32_t four[4] = {};
    uint32_t fourteen[14] = {};
    EXPECT_EQ(local.readPowerProfileStatistics(a.handle, false, four), 0);
    EXPECT_EQ(local.readPowerProfileStatistics(a.handle, true, four), 0);
    EXPECT_EQ(four[2], 7u);
    // The recorded read just before started the interval. It also holds back the detailed
    // statistics on the next line, even unrecorded, while the transport switch statistics after
    // them are not held back.
    EXPECT_EQ(local.readPowerProfileStatistics(a.handle, true, four), kLocalDeviceResultTooSoon);
    EXPECT_EQ(local.readDetailedPowerProfileStatistics(a.handle, false, fourteen), kLocalDeviceResultTooSoon);
    EXPECT_EQ(local.readTransportSwitchStatistics(a.handle, true, four), 0);
    EXPECT_EQ(four[0], 3u);
    // The two reads that came too soon never reached the chipset. A recorded transport read clears
    // first and reads afterwards, so it sees a fresh count.
    EXPECT_EQ(chip.calls, (std::vector<std::string>{"profiling 0", "profiling 1", "transport clear", "transport read"}));

    // Either unregistration ends it, for its own handle only; a detached session's goes with it.
    EXPECT_EQ(local.unregisterForPowerUpdates(b.handle), kLocalDeviceResultUnknownHandle);
    // The slot was taken by the power update registration and is given up here through the other
    // kind's call.
    EXPECT_EQ(local.unregisterForPowerProfileStatistics(a.handle), 0);
    EXPECT_EQ(local.readTransportSwitchStatistics(a.handle, false, four), kLocalDeviceResultUnknownHandle);
    EXPECT_EQ(local.registerForPowerProfileStatistics(b.handle, 0, 0), 0);
    // The two reads are the one made at registration and the first handle's successful explicit
    // read; the second handle's refused read did not reach the chipset.
    EXPECT_EQ(chip.consumptionReads, 2);  // the profile registration reads nothing
    // The second session still holds the slot. Its detach has to free it, or the registration
    // below would be refused as already taken.
    SessionManager::instance()->detach(b.session);
    b.session = 0;
    EXPECT_EQ(local.registerForPowerUpdates(a.handle, 0, 0), 0);
}

// Here the order is the reverse of the transport switch statistics: clearing first would throw
// away the values that are about to be returned.
TEST_F(LocalDeviceTest, DetailedStatisticsAreClearedAfterTheirRead) {
    StatisticsChipset chip;
    EventSession a(local);
    ASSERT_EQ(local.registerForPowerProfileStatistics(a.handle, 0, 0), 0);
    uint32_t fourteen[14] = {};
    EXPECT_EQ(local.readDetailedPowerProfileStatistics(a.handle, true, fourteen), 0);
    EXPECT_EQ(fourteen[13], 14u);
    EXPECT_EQ(chip.calls, (std::vector<std::string>{"detailed read", "detailed clear"}));
}

// What the callback received, one inner list per call. The lock is needed because the callback and
// the test body may run on different threads.
struct AfhReceived {
    std::mutex m;
    std::vector<std::vector<uint32_t>> maps;
};
// Allocated once and never freed, so a callback that arrives while the process exits still finds a
// live object.
AfhReceived& afhReceived() {
    static AfhReceived* r = new AfhReceived();
    return *r;
}
// Keeps the five middle arguments: the result, the device handle and the map packed into three
// words. The session and context arguments are dropped.
void afhCallback(uint32_t, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, void*) {
    std::lock_guard<std::mutex> l(afhReceived().m);
    afhReceived().maps.push_back({a, b, c, d, e});
}

TEST_F(LocalDeviceTest, AfhMapsReachEveryAfhCallbackWithTheSessionsDeviceHandle) {
    {
        // The list outlives a single test run, so entries from an earlier run are removed before
        // anything is counted.
        std::lock_guard<std::mutex> l(afhReceived().m);
        afhReceived().maps.clear();
    }
    EventSession a(local, "first"), b(local, "second");
    BTLocalDeviceCallbacks afh;
    afh.afhMapCallback = reinterpret_cast<BTCallback>(&afhCallback);
    ASSERT_EQ(local.addCallbacks(a.handle, afh, 0), 0);
    ASSERT_EQ(local.addCallbacks(b.handle, afh, 0), 0);
    Device* d = device();
    const uint8_t map[10] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x7F};
    local.sendAfhMapChangedEvent(0, d, map);
    // Waits until the queued callbacks have run; without it the copy below could be taken too
    // early.
    EventSession::drain();
    std::vector<std::vector<uint32_t>> maps;
    {
        std::lock_guard<std::mutex> l(afhReceived().m);
        maps = afhReceived().maps;
    }
    ASSERT_EQ(maps.size(), 2u);
    std::vector<uint32_t> handles;
    for (const auto& m : maps) {
        EXPECT_EQ(m[0], 0u);
        // The ten bytes are packed low byte first: 0x11, 0x22, 0x33, 0x44 become 0x44332211, the
        // next four fill the second word, and the last two, 0x99 and 0x7F, become 0x7F99.
        EXPECT_EQ(m[2], 0x44332211u);
        EXPECT_EQ(m[3], 0x88776655u);
        EXPECT_EQ(m[4], 0x7F99u);
        handles.push_back(m[1]);
    }
    // Each session names the device by its own handle.
    EXPECT_NE(handles[0], handles[1]);
    EXPECT_EQ(DeviceManager::instance()->deviceFromHandle(handles[0]), d);
    EXPECT_EQ(DeviceManager::instance()->deviceFromHandle(handles[1]), d);
    EXPECT_TRUE(a.events().empty());  // status callbacks are not told
}

// Both requests are turned down on the power state, ahead of any work with the map or the device.
TEST_F(LocalDeviceTest, AfhNeedsPower) {
    power.state = kPowerOff;
    const uint8_t map[10] = {};
    EXPECT_EQ(local.setAFHMap(map), kLocalDeviceResultNotPowered);
    EXPECT_EQ(local.readAFHMap(device()), kLocalDeviceResultNotPowered);
}

// LE managers as the test describes them.
class TestLeConnections : public LeConnectionManagerApi {
  public:
    std::vector<LeDeviceId> connected;
    std::vector<LeDeviceId> getConnectedDevices() override { return connected; }
};
// Looking up an unknown id creates an empty entry, so a device the test did not describe has an
// empty name, no cloud identifier and no tags.
class TestLeDevices : public LeDeviceManagerApi {
  public:
    std::map<LeDeviceId, std::string> names, cloud;
    std::map<std::string, std::vector<LeDeviceId>> tags;
    std::string getName(const LeDeviceId& id) override { return names[id]; }
    std::string getHelvarIdentifier(const LeDeviceId& id) override { return cloud[id]; }
    std::vector<LeDeviceId> devicesWithTag(const std::string& tag) override { return tags[tag]; }
};
// One object stands in for three managers, so it is installed three times and has to be
// uninstalled three times.
class TestLeState : public LeBroadcasterApi, public LeObserverApi, public LeSecurityManagerApi {
  public:
    bool advertising = false, scanning = false, paired = false;
    bool isAdvertising() override { return advertising; }
    bool isScanning() override { return scanning; }
    bool hasPairedDevices() override { return paired; }
};

class LocalDeviceLeTest : public LocalDeviceTest {
  protected:
    // The base comes first, so the local device is already initialised when the LE managers
    // appear. It therefore has to look them up when asked and not once at init.
    void SetUp() override {
        LocalDeviceTest::SetUp();
        installLeConnectionManager(&leConnections);
        installLeDeviceManager(&leDevices);
        installLeBroadcaster(&leState);
        installLeObserver(&leState);
        installLeSecurityManager(&leState);
    }
    void TearDown() override {
        installLeConnectionManager(nullptr);
        installLeDeviceManager(nullptr);
        installLeBroadcaster(nullptr);
        installLeObserver(nullptr);
        installLeSecurityManager(nullptr);
        // The query is static and survives the fixture, so one left by a test that ended early
        // would change the answers of later tests.
        LocalDevice::setDiscoveryScanningQuery({});
        LocalDeviceTest::TearDown();
    }
    // Makes distinct ids that differ in the last byte, with the other bytes zero.
    static LeDeviceId id(uint8_t n) {
        LeDeviceId i{};
        i[15] = n;
        return i;
    }
    TestLeConnections leConnections;
    TestLeDevices leDevices;
    TestLeState leState;
};

// Three devices drop out by a tag and the fourth by its non-empty cloud identifier, which leaves 5
// and 6. Classic names come first and share the limit with the LE ones, so a limit of 2 leaves
// room for just one LE name.
TEST_F(LocalDeviceLeTest, LeDevicesOfThisSystemsOwnKindsAreNotNamedForTheBlacklist) {
    for (uint8_t n = 1; n <= 6; ++n) {
        leConnections.connected.push_back(id(n));
        leDevices.names[id(n)] = "LE " + std::to_string(n);
    }
    leDevices.tags["IsZelkoWatch"] = {id(1)};
    leDevices.tags["HasTS"] = {id(2)};
    leDevices.tags["Q7734"] = {id(3)};
    leDevices.cloud[id(4)] = "cloud-4";
    Device* classic = device(1);
    classic->setName("Classic", PropertyTime::now());
    connections->connectionAttempt(classic, kServiceA2DP, kProfileA2dpSource, false);
    connections->connectionResult(classic, kServiceA2DP, kProfileA2dpSource, 0);
    std::vector<std::string> names;
    local.getBlacklistNames(names, 6);
    EXPECT_EQ(names, (std::vector<std::string>{"Classic", "LE 5", "LE 6"}));
    // Emptied so that the second result holds this call's names alone, whether the call appends or
    // replaces.
    names.clear();
    local.getBlacklistNames(names, 2);
    EXPECT_EQ(names, (std::vector<std::string>{"Classic", "LE 5"}));
}

// Each answer is true as soon as either side says so. The tests switch one side at a time and
// begin with the flag set to true, so that a false shows the call really wrote it.
TEST_F(LocalDeviceLeTest, LeAnswersAndNewsJoinTheClassicOnes) {
    EventSession s(local);
    bool v = true;
    local.hasConnections(&v);
    EXPECT_FALSE(v);
    leConnections.connected = {id(1)};
    local.hasConnections(&v);
    EXPECT_TRUE(v);

    local.isAdvertising(&v);
    EXPECT_FALSE(v);
    leState.advertising = true;
    local.isAdvertising(&v);
    EXPECT_TRUE(v);
    EXPECT_FALSE(local.isScanning());
    LocalDevice::setDiscoveryScanningQuery([] { return true; });
    EXPECT_TRUE(local.isScanning());
    LocalDevice::setDiscoveryScanningQuery({});
    leState.scanning = true;
    EXPECT_TRUE(local.isScanning());

    // Paired: the pairing side's list and answer, in its order, or an LE pairing.
    local.hasPairedDevices(&v);
    EXPECT_FALSE(v);
    leState.paired = true;
    local.hasPairedDevices(&v);
    EXPECT_TRUE(v);
    leState.paired = false;
    Device* d = device(2);
    Device* e = device(3);
    std::vector<Device*> classic;
    // The queries refer to this test's local list, so they must be taken out again before the test
    // ends.
    LocalDevice::setPairedDeviceQueries({[&](std::vector<Device*>& out) {
                                             out = classic;
                                             return 0;
                                         },
                                         [&] { return !classic.empty(); }});
    local.hasPairedDevices(&v);
    EXPECT_FALSE(v);
    classic = {e, d};
    local.hasPairedDevices(&v);
    EXPECT_TRUE(v);
    // Starts with one device in it to show that the answer replaces the list and does not append
    // to it. With no query installed the call still succeeds and empties the list.
    std::vector<Device*> list{d};
    EXPECT_EQ(local.getPairedDevices(list), 0);
    EXPECT_EQ(list, (std::vector<Device*>{e, d}));
    LocalDevice::setPairedDeviceQueries({});
    EXPECT_EQ(local.getPairedDevices(list), 0);
    EXPECT_TRUE(list.empty());

    leConnectionListeners().notify([](LeConnectionListener* l) { l->deviceConnected(id(1)); });
    leConnectionListeners().notify([](LeConnectionListener* l) { l->deviceDisconnected(id(1), 0x13); });
    leBroadcasterListeners().notify([](LeBroadcasterListener* l) { l->advertisingStateChanged(); });
    // Connecting and disconnecting an LE device give the same event 5 as classic connections, and
    // the advertising change gives event 8. The questions asked earlier in this test produced no
    // events.
    EXPECT_EQ(s.events(), (Texts{"5:0", "5:0", "8:0"}));
}

}  // namespace
