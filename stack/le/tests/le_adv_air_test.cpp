// Advertising between two complete stacks over the virtual air: our stack advertises through
// LE GAP (its address chosen by LE_GAP_Init), the peer stack's scan finds it and reports what
// went out on the air.

#include <gtest/gtest.h>

#include <cstring>

#include "stack/le/le_adv.h"
#include "stack/le/le_roles.h"
#include "stack/le/le_security.h"
#include "stack/le/le_smp.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::hex;

std::vector<std::string> started;
void onStarted(OI_STATUS s, void*) {
    started.push_back(std::to_string(s));
}

class LeAdvAir : public l2captest::TwoStackFixture {
  public:
    LeAdvAir() { withLe = true; }
    void SetUp() override {
        TwoStackFixture::SetUp();
        started.clear();
    }

    OI_STATUS locked(const std::function<OI_STATUS()>& f) {
        OI_StackLock();
        OI_STATUS s = f();
        OI_StackUnlock();
        return s;
    }
    bool waitStarted() {
        return waitOursUntil([] { return !started.empty(); }, 10000) && started.front() == "0";
    }
    std::string ourAddressText() {
        OI_UINT8 a[7];
        OI_StackLock();
        LE_GAP_GetLocalAddress(a);
        OI_StackUnlock();
        return hex(a, 1) + ":" + hex(a + 1, 6);
    }
    // The first report of the peer's scan of that event type from that address.
    std::string reportFrom(const std::string& address, int eventType) {
        const std::string prefix = "lereport " + std::to_string(eventType) + " " + address + " ";
        for (int i = 0; i < 50; ++i) {
            std::string line = waitPeer("lereport ", 10000);
            if (line.empty()) return "";
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        }
        return "";
    }
};

TEST_F(LeAdvAir, ConnectableAdvertisementWithFlagsTxPowerAndScanResponse) {
    ASSERT_EQ(locked([] { return LE_GAP_Init(LE_ADDR_PUBLIC, 0, 0, nullptr); }), OI_OK);
    LE_ADV_INSTANCE_PARAMS p{};
    p.interval = 0x20;
    p.includeTxPower = 1;
    const OI_UINT8 name[] = {0x05, 0x09, 'W', 'a', 't', 'c'};
    std::memcpy(p.advData, name, sizeof name);
    p.advDataLength = sizeof name;
    const OI_UINT8 rsp[] = {0x03, 0x03, 0x0F, 0x18};
    std::memcpy(p.scanRspData, rsp, sizeof rsp);
    p.scanRspDataLength = sizeof rsp;
    ASSERT_EQ(locked([&] { return LE_GAP_StartAdvertising(&p, 1, nullptr, onStarted, nullptr); }), OI_OK);
    ASSERT_TRUE(waitStarted());
    ASSERT_EQ(peer("lescan active"), (std::vector<std::string>{"status 0"}));

    OI_StackLock();
    const std::string flags = hex(std::vector<OI_BYTE>{LE_GAP_GetADFlags()});
    const std::string tx = hex(std::vector<OI_BYTE>{(OI_BYTE)LE_GAP_GetAdvertisingTxPower()});
    OI_StackUnlock();
    EXPECT_EQ(flags, "1a") << "general discoverable, LE and BR/EDR together";
    const std::string ours = ourAddressText();
    EXPECT_EQ(ours.substr(0, 3), "00:");
    // ADV_IND (0) with Flags, then Tx Power, then the caller's data; SCAN_RSP (4).
    EXPECT_EQ(reportFrom(ours, 0), "0201" + flags + "020a" + tx + hex(name, sizeof name));
    EXPECT_EQ(reportFrom(ours, 4), hex(rsp, sizeof rsp));

    ASSERT_EQ(locked([] { return LE_GAP_StopAdvertising(); }), OI_OK);
    ASSERT_TRUE(waitOursUntil([] { return started.size() == 2; }, 10000)) << "the stop is reported";
    EXPECT_TRUE(LE_IsAdvertisingIdle());
}

TEST_F(LeAdvAir, BroadcasterOnAResolvablePrivateAddress) {
    OI_UINT8 irk[16];
    for (OI_UINT8 i = 0; i < 16; ++i) irk[i] = (OI_UINT8)(0x5A ^ i);
    ASSERT_EQ(locked([&] {
                  const OI_UINT8 ir[16] = {1}, er[16] = {2}, dhk[16] = {3};
                  OI_STATUS s = LE_Security_SetRootKeys(ir, irk, er, dhk);
                  if (s == OI_OK) s = LE_GAP_ClearRole(LE_GAP_GetRoles());
                  if (s == OI_OK) s = LE_GAP_SetRole(LE_ROLE_BROADCASTER);
                  return s == OI_OK ? LE_GAP_Init(LE_ADDR_RESOLVABLE, 1, 0, nullptr) : s;
              }),
              OI_OK);
    LE_ADV_INSTANCE_PARAMS p{};
    p.advertisingType = 3;
    p.interval = 0x20;
    const OI_UINT8 data[] = {0x03, 0xFF, 0x4C, 0x00};
    std::memcpy(p.advData, data, sizeof data);
    p.advDataLength = sizeof data;
    ASSERT_EQ(locked([&] { return LE_GAP_StartAdvertising(&p, 1, nullptr, onStarted, nullptr); }), OI_OK);
    ASSERT_TRUE(waitStarted());
    ASSERT_EQ(peer("lescan passive"), (std::vector<std::string>{"status 0"}));

    const std::string ours = ourAddressText();
    ASSERT_EQ(ours.substr(0, 3), "01:");
    // ADV_NONCONN_IND (3), not discoverable: Flags hold only the controller bits.
    EXPECT_EQ(reportFrom(ours, 3), "020118" + hex(data, sizeof data));
    OI_UINT8 seen[7] = {1};
    const l2captest::Bytes bytes = l2captest::unhex(ours.substr(3));
    ASSERT_EQ(bytes.size(), 6u);
    std::memcpy(seen + 1, bytes.data(), 6);
    EXPECT_EQ(seen[1] & 0xC0, 0x40);
    OI_StackLock();
    EXPECT_TRUE(LE_Security_ResolveAddressWithIrk(seen, irk)) << "the address on the air resolves with our IRK";
    OI_StackUnlock();
    ASSERT_EQ(locked([] { return LE_GAP_StopAdvertising(); }), OI_OK);
    ASSERT_TRUE(waitOursUntil([] { return started.size() == 2; }, 10000));
}

}  // namespace
