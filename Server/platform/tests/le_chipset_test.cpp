// The LE chipset's operations at a virtual controller of the maker's family: what each sends,
// byte for byte, and what it answers.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Server/platform/Chipset.h"
#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_internal.h"
#include "stack/hci/transport/kd_service.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/TestHost.h"
#include "testing/stack/bd_addr.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/transport_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Sent = std::vector<std::pair<uint16_t, Bytes>>;

Bytes ff(size_t n) {
    return Bytes(n, 0xFF);
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Resizing also cuts, so n must be at least the size of b for the whole of it to be kept.
Bytes zeroPad(Bytes b, size_t n) {
    b.resize(n, 0);
    return b;
}
// The family's feature command for a feature word.
Bytes features(uint32_t word) {
    // The word goes out low byte first: 0x80000001 becomes 01 00 00 80. A fixed four-byte group
    // and eight 0xFF bytes follow, sixteen bytes in all.
    return Bytes{uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24), 0x07, 0, 0, 0x80} +
           ff(8);
}

class LeChipsetTest;

// The stack manager's part: the stack is up and a wait runs the dispatcher until the
// command's completion came.
struct PumpingHost : ChipsetHost {
    // Must be set before the first wait, which pumps through it; SetUp does so before it installs
    // the host.
    hcitest::TransportFixture* fixture = nullptr;
    // One slot for each vendor command index, so completions of different commands do not mix.
    std::array<int, Chipset::kVscCount> done{};
    std::array<OI_STATUS, Chipset::kVscCount> status{};
    bool isStackReady() override { return true; }
    // Called from the dispatcher with the index of the finished command, which must be below
    // kVscCount. It only records; the wait below picks the result up.
    void vscCommandComplete(OI_STATUS s, uint32_t index) override {
        done[index] = 1;
        status[index] = s;
    }
    // Pumps the fixture until the completion for this index is recorded and returns its status, or
    // 9500 when pumping ends without one. Clearing the flag makes the next command with the same
    // index wait for its own completion rather than take this one.
    OI_STATUS waitForVscCompletion(uint32_t index) override {
        if (!fixture->pumpUntil([&] { return done[index] != 0; })) return 9500;
        done[index] = 0;
        return status[index];
    }
    // The LE link of every device, when set.
    std::optional<uint16_t> leHandle;
    // Without a link the handle is left untouched and the answer is false, whichever device is
    // asked for.
    bool leHandleOf(const std::array<uint8_t, 16>&, uint16_t& handle) override {
        if (leHandle) handle = *leHandle;
        return leHandle.has_value();
    }
};

class LeChipsetTest : public hcitest::TransportFixture {
  protected:
    // The order matters: the controller gets its family and opens its FIFOs before the transport
    // starts on the same base path, and the init chain must reach the ready state before the
    // device manager and the vendor command layer are initialised.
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
        // The device manager's state is global, so it is set to a fresh value before its
        // initialisation, with the stack lock held.
        devmgr = DEVMGR_STATE{};
        OI_STATUS s = OI_DEVMGR_Init(nullptr);
        VscVendorEventCallbacks table{};
        if (s == OI_OK) s = BT_VSC_Init(2000, &table);
        OI_StackUnlock();
        // Checked only after the unlock: a failed ASSERT returns at once and would otherwise leave
        // the stack lock held.
        ASSERT_EQ(s, OI_OK);
        host.fixture = this;
        ChipsetHost::install(&host);
    }
    void TearDown() override {
        // The host is a member of this fixture, so the global pointer to it is withdrawn first.
        // The transport is then stopped before the state it works on is reset.
        ChipsetHost::install(nullptr);
        stopTransport();
        BT_VSC_Reset();
        devmgr = DEVMGR_STATE{};
        TransportFixture::TearDown();
    }
    // Counts the packets of type 1, the commands, received so far. A test keeps the number as a
    // mark and later hands it to vendorCommandsSince.
    size_t commandsSoFar() const {
        size_t n = 0;
        for (const auto& p : controller->received()) n += p.type == 1;
        return n;
    }
    // The vendor commands the controller received after the first `from` commands, each with
    // its parameters.
    Sent vendorCommandsSince(size_t from) const {
        Sent out;
        size_t n = 0;
        for (const auto& p : controller->received()) {
            // The order of the conditions counts: n advances for commands only, because the type
            // is tested first. With from at 5, the commands numbered 0 to 4 are passed over.
            // Standard commands advance n too but are dropped by the opcode limit 0xFC00, where
            // the vendor range starts.
            if (p.type != 1 || n++ < from || p.opcode() < 0xFC00 || p.data.size() < 3) continue;
            // A command starts with two opcode bytes and one length byte, so its parameters begin
            // at offset 3.
            out.emplace_back(p.opcode(), Bytes(p.data.begin() + 3, p.data.end()));
        }
        return out;
    }
    PumpingHost host;
};

const BD_ADDR kAddress{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
// HCI carries addresses low byte first, so kAddress shows up in the commands in this order.
const Bytes kReversed{0x66, 0x55, 0x44, 0x33, 0x22, 0x11};

// One sender call: what it answers and the vendor commands it sends.
struct SenderCase {
    const char* name;
    // Answers an int so that one case can fold two answers into a number, such as the first times
    // 10 plus the second.
    std::function<int(LeChipset&)> op;
    int result;
    Sent sent;
};

TEST_F(LeChipsetTest, OperationsByteForByte) {
    OI_BYTE irk[16];
    for (int i = 0; i < 16; ++i) irk[i] = OI_BYTE(i);
    Bytes irkReversed;
    // Keys are sent last byte first, like addresses, so the block expected for 0 to 15 runs from
    // 15 down to 0.
    for (int i = 15; i >= 0; --i) irkReversed.push_back(OI_BYTE(i));
    const uint8_t zone[3] = {1, 2, 3};
    const uint8_t payload[2] = {0xA1, 0xA2}, mask[4] = {0xB1, 0xB2, 0xB3, 0xB4};
    const uint8_t uuid16[2] = {0x0D, 0x18};
    const std::array<uint8_t, 16> device{};
    // The zone's three bytes padded to 22, then a mask with 0xFF for each byte in use padded to
    // 21: 43 bytes in all. The two widths differ.
    const Bytes zoneBlock = zeroPad({1, 2, 3}, 22) + zeroPad(ff(3), 21);
    // One byte, the payload and the mask padded to 22 bytes each, and the last two arguments: 47
    // bytes. The unequal lengths of payload and mask, 2 and 4, show that each is padded on its
    // own.
    const Bytes ruleBlock = Bytes{2} + zeroPad({0xA1, 0xA2}, 22) + zeroPad({0xB1, 0xB2, 0xB3, 0xB4}, 22) + Bytes{7, 8};
    using Case = SenderCase;
    // Each case runs on a chipset of its own, so one that needs an earlier selection makes it
    // inside its operation, and the commands of that step belong to the expected list too.
    const Case cases[] = {
        {"features", [](LeChipset& c) { return c.leEnableFeatures(true); }, 0, {{0xFDBD, features(0)}}},
        {"add key", [&](LeChipset& c) { return c.leAddIrkToList(1, kAddress, irk, true); }, 0,
         {{0xFEFF, Bytes{0} + kReversed + irkReversed}}},
        {"remove key", [](LeChipset& c) { return c.leRemoveIrkFromList(1, kAddress, true); }, 0,
         {{0xFEFF, Bytes{1} + kReversed}}},
        {"clear keys", [](LeChipset& c) { return c.leClearIrkList(true); }, 0, {{0xFEFA, {}}}},
        {"select the content filter", [](LeChipset& c) { return c.leSelectAdvPcfFeatures(true); }, 0,
         {{0xFDBD, features(0x80000001)}}},
        {"content filter UUID before a selection", [&](LeChipset& c) {
             // Both calls answer 1 while the content filter is not selected, which folds to 11,
             // and neither sends anything.
             return c.leAddAdvPcfServiceUuid(uuid16, 2, true) * 10 + c.leRemoveAdvPcfServiceUuid(uuid16, 2, true);
         }, 11, {}},
        {"content filter UUID", [&](LeChipset& c) {
             // The selection has to come first, and its feature command is therefore the first one
             // expected. The UUID bytes 0D 18 then go out reversed, as 18 0D.
             c.leSelectAdvPcfFeatures(true);
             return c.leAddAdvPcfServiceUuid(uuid16, 2, true);
         }, 0, {{0xFDBD, features(0x80000001)}, {0xFDE6, Bytes{0, 1, 2, 0, 0x18, 0x0D} + ff(8)}}},
        {"content filter cleared", [](LeChipset& c) {
             c.leSelectAdvPcfFeatures(true);
             // The sum is 0 only if the call succeeded and the filter is no longer selected. The
             // feature word goes back to 0 before the command that clears the filter is sent.
             return c.leSetAdvPcfFeatureAndServiceUuid(true) * 10 + c.pcfSelected();
         }, 0, {{0xFDBD, features(0x80000001)}, {0xFDBD, features(0)}, {0xFDE6, Bytes{2, 1, 2, 0, 0, 0} + ff(8)}}},
        {"nothing to clear", [](LeChipset& c) { return c.leSetAdvPcfFeatureAndServiceUuid(true); }, 0, {}},
        {"zone monitor on twice", [](LeChipset& c) {
             // The second call also answers 0 but finds the feature on already, so a single
             // command is expected for the two.
             return c.leSetZoneMonitorFeatureEnabled(true) * 10 + c.leSetZoneMonitorFeatureEnabled(true);
         }, 0, {{0xFDBD, features(0x80000002)}}},
        {"zone entry", [&](LeChipset& c) { return c.leAddZoneMonitorEntry(zone, 3, 5); }, 0,
         {{0xFDD8, Bytes{87} + ff(8)}, {0xFDE0, zoneBlock + Bytes{5} + ff(8)}, {0xFDBD, features(0x80000002)}}},
        {"zone removed", [&](LeChipset& c) { return c.leRemoveZoneMonitorEntry(zone, 3, true); }, 0,
         {{0xFDBB, zoneBlock + ff(8)}}},
        {"zone monitor reset", [](LeChipset& c) {
             c.leSetZoneMonitorFeatureEnabled(true);
             // Bit 16 of the enabled features must be clear after the reset; if it were still set,
             // the result would be 1 instead of 0.
             return c.leResetZoneMonitorFeature() * 10 + ((c.enabledFeatures() >> 16) & 1);
         }, 0, {{0xFDBD, features(0x80000002)}, {0xFDD9, ff(8)}}},
        {"zone capability", [](LeChipset& c) {
             // 0xEE marks the output as not yet written. A result of 0 needs a successful call and
             // a changed value: success with 0xEE still in place would give 1.
             uint8_t capability = 0xEE;
             return c.leGetZoneMonitorCapability(capability) * 1000 + (capability == 0xEE ? 1 : 0);
         }, 0, {{0xFDE1, ff(8)}}},
        {"matching rule added", [&](LeChipset& c) {
             // The handle only receives the output and is not compared. What counts is that the
             // rule is sent before the feature word that switches matching on.
             uint8_t handle = 0;
             return c.leAddAdvMatchingRule(payload, 2, mask, 4, 7, 8, false, handle);
         }, 0, {{0xFDD7, ruleBlock + Bytes{0, 0} + ff(8)}, {0xFDBD, features(0x80000004)}}},
        {"matching rule removed", [&](LeChipset& c) { return c.leRemoveAdvMatchingRule(payload, 2, mask, 4, 7, 8, 0); },
         0, {{0xFDD6, ruleBlock + ff(8)}}},
        {"matching rules reset", [](LeChipset& c) { return c.leResetAdvMatchingRules(); }, 0, {{0xFDB2, ff(8)}}},
        {"white list", [](LeChipset& c) { return c.leAddToWhiteList(kAddress.addr, 1, 12, 12, 0, 200, 12, 12); }, 0,
         {{0xFEFE, Bytes{1} + kReversed + Bytes{12, 0, 12, 0, 0, 0, 200, 0, 12, 0, 12, 0}}}},
        {"white list without an address",
         [](LeChipset& c) { return c.leAddToWhiteList(nullptr, 1, 12, 12, 0, 200, 12, 12); }, 3, {}},
        {"local state on", [](LeChipset& c) { return c.remoteApWriteLocalState(1, true); }, 0, {{0xFDA0, {0, 0}}}},
        {"local state off", [](LeChipset& c) { return c.remoteApWriteLocalState(0, true); }, 0, {{0xFDA0, {1, 0}}}},
        {"asymmetric latency", [](LeChipset& c) { return c.leEnableAsymmetricLatency(true); }, 0,
         {{0xFDBE, {0xFF, 0xFF, 1, 2}}}},
        {"LE settings", [](LeChipset& c) { return c.changeLeSettings(9, true); }, 0, {{0xFDAD, {9}}}},
        {"completed packets", [](LeChipset& c) { return c.readLeNumCompletedPackets(4, true); }, 0,
         {{0xFEFD, {4, 0xFF, 0xFF}}}},
        {"pairs", [](LeChipset& c) { return c.setMaxTxRxPairs(2, true); }, 0, {{0xFD46, {2}}}},
        {"300 kHz", [](LeChipset& c) { return c.select300KhzDeviation(0x0102, 5, true); }, 0,
         {{0xFFA6, {0x02, 0x01, 5}}}},
        {"duplicate filter", [](LeChipset& c) { return c.enableExtendedDuplicateFilter(true); }, 0,
         {{0xFDC0, Bytes{0, 0, 1} + ff(3)}}},
        // Commands this family does not have: nothing reaches the controller.
        {"LE audio", [](LeChipset& c) { return c.setLeAudio(1, 1, 0, true); }, 2, {}},
        {"read LE settings", [](LeChipset& c) {
             // Only a place for the output. The answer 2 comes back without a command on the wire,
             // as for the other cases of this group.
             int32_t v = 0;
             return c.readLeSettings(v);
         }, 2, {}},
        {"remote public address", [](LeChipset& c) { return c.writeLeRemotePublicAddress(0, kAddress, true); }, 2, {}},
        {"high-priority LE link", [](LeChipset& c) { return c.writeHighPriorityLeConnection(0x40, 1); }, 2, {}},
        {"prioritization threshold", [](LeChipset& c) { return c.setPrioritizationThreshold(0x40, 6); }, 2, {}},
        {"minimum AFH channels", [](LeChipset& c) { return c.setMinAfhLeChannels(10); }, 2, {}},
        {"duplicate filter bypass", [](LeChipset& c) { return c.setAdvDuplicateFilterBypass(3); }, 2, {}},
        {"matching address", [](LeChipset& c) { return c.leAddAdvMatchingAddress({0, 1, 2, 3, 4, 5, 6}); }, 2, {}},
        {"RSSI history", [](LeChipset& c) { return c.leReadConnRssiHistory(0x40, 1, true); }, 2, {}},
        {"RSSI proximity", [](LeChipset& c) { return c.leMonitorRssiForProximity(0x40, true); }, 2, {}},
        {"update instant without a link",
         [&](LeChipset& c) { return c.setMaxConnectionUpdateInstant(device, 6); }, 7, {}},
        // Bluetooth sync is the outside vendor's command only.
        {"sync", [&](LeChipset& c) { return c.btSync(device, 100); }, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LeChipset chipset(2000);
        chipset.initSupportedVscs();
        const size_t before = commandsSoFar();
        // The mark was taken after construction and initSupportedVscs, so only what the operation
        // itself sends is compared.
        EXPECT_EQ(c.op(chipset), c.result);
        EXPECT_EQ(vendorCommandsSince(before), c.sent);
        // No command may be left pending, whether the operation succeeded or was refused; a flag
        // left set would mean that a path skipped its clean-up.
        for (uint32_t i = 0; i < Chipset::kVscCount; ++i) EXPECT_FALSE(chipset.isVscPending(i)) << i;
    }
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});
}

// Under the outside vendor's family the chip's commands go out on that family's opcodes and
// the operation succeeds.
TEST_F(LeChipsetTest, CommandsOfTheOutsideVendorsFamily) {
    // SetUp has already brought the stack up as the maker's family. The controller is switched
    // here, and the vendor layer is initialised again so that both ends agree on the new one.
    controller->setFamilyA(true);
    {
        // The scope gives the lock back even when the assertion inside it fails and returns from
        // the test.
        stacktest::StackLockScope stackLock;
        VscVendorEventCallbacks table{};
        ASSERT_EQ(BT_VSC_Init(9, &table), OI_OK);
    }
    const uint8_t zone[3] = {1, 2, 3};
    struct Case {
        const char* name;
        std::function<int(LeChipset&)> op;
        int result;
        uint16_t opcode;
    };
    // Only the opcode of the last command is compared, so an operation may send others before it.
    // The feature switch and both zone cases end on the same opcode, 0xFCE9.
    const Case cases[] = {
        {"features", [](LeChipset& c) { return c.leEnableFeatures(true); }, 0, 0xFCE9},
        {"prioritization threshold", [](LeChipset& c) { return c.setPrioritizationThreshold(0x40, 6); }, 0, 0xFDC1},
        {"high-priority LE link", [](LeChipset& c) { return c.writeHighPriorityLeConnection(0x40, 1); }, 0, 0xFC57},
        {"zone entry", [&](LeChipset& c) { return c.leAddZoneMonitorEntry(zone, 3, 5); }, 0, 0xFCE9},
        {"zone monitor switch", [](LeChipset& c) { return c.leSetZoneMonitorFeatureEnabled(true); }, 0, 0xFCE9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LeChipset chipset(9);
        chipset.initSupportedVscs();
        const size_t before = commandsSoFar();
        EXPECT_EQ(c.op(chipset), c.result);
        Sent sent = vendorCommandsSince(before);
        // An operation that sent nothing has to stop the test here, because back() on an empty
        // list is undefined.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().first, c.opcode);
        for (uint32_t i = 0; i < Chipset::kVscCount; ++i) EXPECT_FALSE(chipset.isVscPending(i)) << i;
    }
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});
}

// The antenna-diversity senders of the outside vendor's chip 10, byte for byte: the request's
// values in the command's record, the maps and the coexistence block whole, Bluetooth sync on
// the device's LE link.
TEST_F(LeChipsetTest, DiversitySendersOfTheOutsideVendorsFamily) {
    controller->setFamilyA(true);
    {
        stacktest::StackLockScope stackLock;
        VscVendorEventCallbacks table{};
        ASSERT_EQ(BT_VSC_Init(10, &table), OI_OK);
    }
    const std::array<uint8_t, 16> device{};
    uint8_t entries[48];
    // The values run from 0x80 to 0xAF without a repeat, so a byte that is moved or dropped shows
    // in the comparison.
    for (int i = 0; i < 48; ++i) entries[i] = uint8_t(0x80 + i);
    const uint8_t map[10] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0x7F};
    const Bytes mapBytes(map, map + 10);
    std::array<uint8_t, 26> response{};
    uint16_t responseLength = 0;
    auto diversity = [&](LeChipset& c, uint16_t action, uint8_t handle, uint8_t enable) {
        // The length works both ways: the buffer's size going in, the number of bytes written
        // coming out. It has to be set again before each call, or the last reply's length would
        // serve as the size.
        responseLength = response.size();
        // Signed values go out as two's complement bytes, -70 as 0xBA and -50 as 0xCE, and the
        // 16-bit ones low byte first, 0x0102 as 02 01. The first -60 is the threshold that is not
        // sent.
        return c.setAntennaDiversity(action, handle, enable, -60, -70, 0x0102, 0x0304, 5, -50, -55, -52, -57,
                                     responseLength, response.data());
    };
    using Case = SenderCase;
    const Case cases[] = {
        // The diversity RSSI threshold (-60) is never sent; its byte stays 0.
        {"diversity on", [&](LeChipset& c) { return diversity(c, 1, 0x0B, 1); }, 0,
         {{0xFD21, {0x0B, 1, 0, 1, 0, 0xBA, 0x02, 0x01, 0x04, 0x03, 5, 0xCE, 0xC9, 0xCC, 0xC7}}}},
        {"diversity read back", [&](LeChipset& c) { return diversity(c, 2, 0, 0); }, 0, {{0xFD21, {0, 2, 0}}}},
        {"afh maps", [&](LeChipset& c) { return c.setDiversityAfhMaps(4, entries); }, 0,
         {{0xFDD1, Bytes{4} + Bytes(entries, entries + 48)}}},
        {"afh maps of another value, all four sent", [&](LeChipset& c) { return c.setDiversityAfhMaps(1, entries); },
         0, {{0xFDD1, Bytes{1} + Bytes(entries, entries + 48)}}},
        {"afh maps without entries", [](LeChipset& c) { return c.setDiversityAfhMaps(4, nullptr); }, 1, {}},
        {"cell on antenna 1, logged, map set", [&](LeChipset& c) { return c.setDiversityCellCoex(1, 2, 1, map); }, 0,
         {{0xFDDE, Bytes{1, 1, 1, 1, 1, 1} + mapBytes}}},
        {"cell on antenna 0", [&](LeChipset& c) { return c.setDiversityCellCoex(0, 1, 0, map); }, 0,
         {{0xFDDE, Bytes{1, 0, 1, 1, 0, 0} + mapBytes}}},
        {"cell off", [&](LeChipset& c) { return c.setDiversityCellCoex(0, 0, 0, map); }, 0,
         {{0xFDDE, Bytes{1, 0, 1, 0, 0, 0} + mapBytes}}},
        {"no cell override", [&](LeChipset& c) { return c.setDiversityCellCoex(0, 3, 0, map); }, 0,
         {{0xFDDE, Bytes{1, 0, 0, 0, 0, 0} + mapBytes}}},
        {"cell coex without a map", [](LeChipset& c) { return c.setDiversityCellCoex(0, 3, 0, nullptr); }, 1, {}},
        {"sync", [&](LeChipset& c) {
             // Gives the device a link through the host. The handle and the second argument both
             // go out low byte first: 0x0040 as 40 00 and 0x0028 as 28 00.
             host.leHandle = 0x0040;
             return c.btSync(device, 0x0028);
         }, 0, {{0xFD73, {0x40, 0x00, 0x28, 0x00}}}},
        {"sync without a link", [&](LeChipset& c) {
             // The host is shared by the cases and still holds the handle set by the one before,
             // so the link has to be taken away explicitly.
             host.leHandle.reset();
             return c.btSync(device, 0x0028);
         }, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LeChipset chipset(10);
        chipset.initSupportedVscs();
        const size_t before = commandsSoFar();
        EXPECT_EQ(c.op(chipset), c.result);
        EXPECT_EQ(vendorCommandsSince(before), c.sent);
        for (uint32_t i = 0; i < Chipset::kVscCount; ++i) EXPECT_FALSE(chipset.isVscPending(i)) << i;
    }
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});

    // The client reads the completion's parameters from the credits byte on: the opcode, the
    // status, then the link's handle the controller echoed.
    LeChipset chipset(10);
    chipset.initSupportedVscs();
    ASSERT_EQ(diversity(chipset, 1, 0x0B, 1), 0);
    // Six bytes are expected: the credits byte 1, the opcode 0xFD21 as 21 FD, the status 0 and the
    // handle 0x000B as 0B 00. The length is checked too, because the comparison ends where it
    // says.
    EXPECT_EQ(Bytes(response.begin(), response.begin() + responseLength), (Bytes{1, 0x21, 0xFD, 0, 0x0B, 0}));
    // A buffer too small for them gets nothing.
    responseLength = 3;
    // Three bytes cannot hold the six of the reply. The operation still succeeds, since the
    // command itself went through, and reports a length of 0 instead of a cut reply.
    ASSERT_EQ(chipset.setAntennaDiversity(1, 0x0B, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, responseLength, response.data()), 0);
    EXPECT_EQ(responseLength, 0);
}

// The controller driver's debug service as a stand-in: one service, "BTDebug", whose methods
// are recorded with their scalars.
class DebugServiceStandIn : public KDServiceInterface {
  public:
    std::vector<std::pair<uint32_t, std::vector<uint64_t>>> calls;
    // Any other name gets 0, which stands for no service. The 7 here and the 8 for the connection
    // are just non-zero handles.
    kd_object_t matchService(const char* name) override { return std::string(name) == "BTDebug" ? 7 : 0; }
    void releaseService(kd_object_t) override {}
    kd_return_t openService(kd_object_t, uint32_t, kd_object_t* c) override {
        *c = 8;
        return KD_SUCCESS;
    }
    kd_return_t closeConnection(kd_object_t) override { return KD_SUCCESS; }
    kd_return_t callMethod(kd_object_t, uint32_t selector, const uint64_t* scalars, uint32_t n, const void*,
                           size_t) override {
        // The scalars are copied into a vector, since the caller's array need not outlive the
        // call.
        calls.emplace_back(selector, std::vector<uint64_t>(scalars, scalars + n));
        return KD_SUCCESS;
    }
    kd_return_t callAsyncMethod(kd_object_t, uint32_t, const std::shared_ptr<KDNotificationPort>&,
                                KDAsyncCompletion, const uint64_t*, uint32_t, const void*, size_t) override {
        return KERN_FAILURE;
    }
};

// The SCO routes and the firmware log stream of the outside vendor's chip 10 reach its
// controller: the baseband PCM path and its PCM configuration; PCM configuration 2, the I2S
// interface of the rate and the voice route of the device's link; and the log stream once the
// driver's debug service is attached.
TEST_F(LeChipsetTest, ScoRoutesAndLogStreamingOfTheOutsideVendorsFamily) {
    controller->setFamilyA(true);
    {
        stacktest::StackLockScope stackLock;
        VscVendorEventCallbacks table{};
        ASSERT_EQ(BT_VSC_Init(10, &table), OI_OK);
    }

    // A device with a link to us, which we paged.
    namespace vc = zelko::testing::vcontroller;
    // A second controller on the same air plays the remote device, driven by a host of its own
    // over a socket pair.
    vc::Controller& device = air.addController();
    vctest::TestHost peer(device.openSocketPair());
    // The peer is reset, has its events unmasked and then turns on page scan only. Without page
    // scan it would not answer our page, and no connection request would arrive.
    peer.command(0x0C03);
    peer.command(0x0C01, vctest::fill(7, 0xFF) + vctest::Bytes{0x3F});
    peer.command(0x0C1A, {0x02});
    const BD_ADDR deviceAddr = stacktest::toBdAddr(device.address());
    // Static because the callback captures nothing and still has to reach it. It therefore keeps
    // its value between runs and is cleared explicitly before each.
    static bool connected;
    connected = false;
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(
            OI_DEVMGR_CreateConnection(
                [](OI_STATUS s, const BD_ADDR*, OI_HCI_CONNECTION*) { connected = s == OI_OK; }, &deviceAddr),
            OI_OK);
    }
    // The predicate never holds, so this pumps for its full allowance. That lets our page go out
    // before the peer is asked for the request event.
    pumpUntil([] { return false; }, 20);
    auto request = peer.event(0x04);
    ASSERT_TRUE(request);
    // The first six bytes of the connection request are the caller's address, which the accept
    // command repeats. The final 1 keeps the peer in the peripheral role, so our side stays
    // central.
    ASSERT_EQ(peer.statusCommand(0x0409, vctest::slice(request->params(), 0, 6) + vctest::Bytes{1}), 0);
    ASSERT_TRUE(pumpUntil([] { return connected; }));
    OI_StackLock();
    // The connection record belongs to the stack, so the handle is copied out while the lock is
    // held and only the copy is used later.
    const uint16_t handle = OI_HCI_AclConnectionFromAddr(&deviceAddr)->lmHandle;
    OI_StackUnlock();
    // The link's handle sits in the third and fourth bytes, low byte first. It is known only at
    // run time, so the expected block is built here.
    const Bytes route = Bytes{0x00, 0x01, uint8_t(handle), uint8_t(handle >> 8), 0, 0, 0};

    DebugServiceStandIn debug;
    using Case = SenderCase;
    const Case cases[] = {
        {"baseband PCM",
         [&](LeChipset& c) { return c.setScoRoute(1, deviceAddr); },
         0,
         {{0xFC61, {0x01, 0x09, 0x09, 0x08, 0x09}}, {0xFC1C, {0, 0, 1, 0, 0}}}},
        {"I2S at 8 kHz",
         [&](LeChipset& c) { return c.setScoRoute(3, deviceAddr); },
         0,
         {{0xFC1C, {0, 2, 0, 0, 0}}, {0xFC6D, {0x01, 0x00, 0x00, 0x01}}, {0xFC83, route}}},
        {"I2S at 16 kHz",
         [&](LeChipset& c) { return c.setScoRoute(4, deviceAddr); },
         0,
         {{0xFC1C, {0, 2, 0, 0, 0}}, {0xFC6D, {0x01, 0x00, 0x01, 0x02}}, {0xFC83, route}}},
        {"I2S for a device without a link",
         [&](LeChipset& c) { return c.setScoRoute(4, kAddress); },
         1,
         {{0xFC1C, {0, 2, 0, 0, 0}}, {0xFC6D, {0x01, 0x00, 0x01, 0x02}}}},
        {"log streaming without the debug service",
         [](LeChipset& c) { return c.enableFwLogStreaming(true, 32, 4); },
         1,
         {}},
        {"log streaming on",
         [&](LeChipset& c) {
             // Attached inside the operation, because the case before needs the service to be
             // absent: there the call answers 1 and sends nothing to the controller.
             KD_SetServiceInterface(&debug);
             return c.enableFwLogStreaming(true, 32, 4);
         },
         0,
         {{0xFD1C, {0x51, 0x01, 0x40, 0x00, 0x70, 0x17, 0x00, 0x00, 0x00, 0x00, 0x48, 0x04}}}},
        {"log streaming off",
         [&](LeChipset& c) {
             // Needed again, since the loop detaches the service after each case and this one runs
             // on a new chipset.
             KD_SetServiceInterface(&debug);
             return c.enableFwLogStreaming(false, 0, 0);
         },
         0,
         {{0xFD1C, {0x51, 0x00}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LeChipset chipset(10);
        chipset.initSupportedVscs();
        const size_t before = commandsSoFar();
        const int result = c.op(chipset);
        KD_SetServiceInterface(nullptr);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(vendorCommandsSince(before), c.sent);
        for (uint32_t i = 0; i < Chipset::kVscCount; ++i) EXPECT_FALSE(chipset.isVscPending(i)) << i;
    }
    // The driver collects the stream: asked to with the buffer size and reads, then told to stop.
    EXPECT_EQ(debug.calls, (std::vector<std::pair<uint32_t, std::vector<uint64_t>>>{{1, {32, 4}}, {2, {}}}));
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});
}

// A baseband PCM path the controller refuses fails the route and is not kept as the route in
// use: the PCM configuration still goes out, and the next request sends the path again.
TEST_F(LeChipsetTest, ARefusedScoPathIsSentAgainOnTheNextRequest) {
    controller->setFamilyA(true);
    {
        stacktest::StackLockScope stackLock;
        VscVendorEventCallbacks table{};
        ASSERT_EQ(BT_VSC_Init(10, &table), OI_OK);
    }
    LeChipset chipset(10);
    chipset.initSupportedVscs();
    const Sent pathAndPcm{{0xFC61, {0x01, 0x09, 0x09, 0x08, 0x09}}, {0xFC1C, {0, 0, 1, 0, 0}}};
    // Arms one refusal of the path command with status 0x0C, command disallowed. The second
    // request below is accepted without anything being reset, so the refusal is used up by the
    // first.
    controller->failCommand(0xFC61, 0x0C);
    size_t before = commandsSoFar();
    // The answer is 1 although the PCM configuration was accepted, so the refused path decides the
    // result. The address has no link here, which this route does not need: the same call succeeds
    // next.
    EXPECT_EQ(chipset.setScoRoute(1, kAddress), 1);
    EXPECT_EQ(vendorCommandsSince(before), pathAndPcm);

    before = commandsSoFar();
    // It has to be the same chipset object, because the route in use is remembered there. Had the
    // refused path been recorded, this call would send less than both commands.
    EXPECT_EQ(chipset.setScoRoute(1, kAddress), 0);
    EXPECT_EQ(vendorCommandsSince(before), pathAndPcm);

    // Accepted now: the route is in use and a further request has nothing to send.
    before = commandsSoFar();
    EXPECT_EQ(chipset.setScoRoute(1, kAddress), 0);
    EXPECT_EQ(vendorCommandsSince(before), Sent{});
    for (uint32_t i = 0; i < Chipset::kVscCount; ++i) EXPECT_FALSE(chipset.isVscPending(i)) << i;
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});
}

}  // namespace
