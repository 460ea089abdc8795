// LE GAP's addresses and advertising, and the advertising manager under it, against the test
// controller: which commands go out with which bytes, what the caller hears, and the vendor
// instance commands of multi-instance mode through a recording set of operations.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "stack/hci/hci_init.h"
#include "stack/le/le_adv.h"
#include "stack/le/le_multiadv.h"
#include "stack/le/le_roles.h"
#include "stack/le/le_security.h"
#include "stack/le/le_smp.h"
#include "stack/le/tests/le_fixture.h"
#include "stack/runtime/dispatch.h"

namespace {

using letest::Bytes;

constexpr OI_UINT16 kSetRandomAddress = 0x2005, kSetAdvParams = 0x2006, kSetAdvData = 0x2008,
                    kSetScanRsp = 0x2009, kSetAdvEnable = 0x200A;

// Random bytes handed out in order; the platform's generator once they run out.
std::deque<Bytes> draws;
void scriptedRandom(OI_UINT8* out, OI_UINT16 n) {
    if (draws.empty()) {
        for (OI_UINT16 i = 0; i < n; ++i) out[i] = (OI_UINT8)(0x11 * (i + 1));
        return;
    }
    Bytes b = draws.front();
    draws.pop_front();
    ASSERT_EQ(b.size(), n);
    std::memcpy(out, b.data(), n);
}

std::vector<std::string> completions;
void recordCompletion(OI_STATUS s, void* context) {
    completions.push_back(std::to_string(s) + (context ? " ctx" : ""));
}

std::vector<std::string> inits;
void recordInit(OI_STATUS s, const OI_UINT8* handles, OI_UINT8 count) {
    std::string l = "init " + std::to_string(s) + " " + std::to_string(count);
    for (OI_UINT8 i = 0; i < count && handles; ++i) l += " h" + std::to_string(handles[i]);
    inits.push_back(l);
}

Bytes address6(const OI_UINT8* entry7) {
    return Bytes(entry7 + 1, entry7 + 7);
}

Bytes prefix(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + (long)std::min(n, b.size()));
}

// The 6 address bytes of an HCI command, most significant first.
Bytes wireAddress(const Bytes& params, size_t at) {
    Bytes a(params.begin() + (long)at, params.begin() + (long)at + 6);
    return Bytes(a.rbegin(), a.rend());
}

class LeAdv : public letest::LeFixture {
  public:
    void SetUp() override {
        LeFixture::SetUp();
        draws.clear();
        completions.clear();
        inits.clear();
        LE_GAP_SetRandomSource(scriptedRandom);
        LE_GAP_StoreAdvertisingTxPower((OI_UINT8)-6);
    }

    static LE_ADV_INSTANCE_PARAMS instance(OI_UINT8 type, OI_UINT16 interval = 0x40, OI_UINT8 dataLength = 3) {
        LE_ADV_INSTANCE_PARAMS p{};
        p.advertisingType = type;
        p.interval = interval;
        p.advDataLength = dataLength;
        for (OI_UINT8 i = 0; i < dataLength; ++i) p.advData[i] = (OI_UINT8)(0x30 + i);
        return p;
    }

    void setLocalIrk() {
        const OI_UINT8 ir[16] = {1, 2, 3}, er[16] = {4, 5, 6}, dhk[16] = {7};
        for (OI_UINT8 i = 0; i < 16; ++i) irk[i] = (OI_UINT8)(0xA0 + i);
        ASSERT_EQ(LE_Security_SetRootKeys(ir, irk, er, dhk), OI_OK);
    }

    // Answers the advertising start chain of single-instance mode, each step with status 0.
    void completeStartChain(OI_UINT8 enableStatus = 0) {
        commandComplete(kSetAdvParams, 0);
        commandComplete(kSetAdvData, 0);
        commandComplete(kSetScanRsp, 0);
        commandComplete(kSetAdvEnable, enableStatus);
    }

    void onlyRoles(OI_UINT8 roles) {
        ASSERT_EQ(LE_GAP_ClearRole(LE_GAP_GetRoles()), OI_OK);
        if (roles) {
            ASSERT_EQ(LE_GAP_SetRole(roles), OI_OK);
        }
    }

    OI_UINT8 irk[16] = {};
};

// ---- addresses -----------------------------------------------------------------------------

TEST_F(LeAdv, PrivateAddressChecksRunAfterTheTopBitsAreForced) {
    // A public address with top bits 00, so that a draw whose forcing yields it is possible.
    auto* info = const_cast<OI_HCI_LOCAL_INFO*>(OI_HCI_GetLocalInfo());
    const OI_UINT8 pub[6] = {0x20, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    std::memcpy(info->localBdAddr.addr, pub, 6);
    ASSERT_EQ(LE_GAP_GenerateAddress(LE_ADDR_PUBLIC), OI_OK);

    struct Case {
        const char* what;
        OI_UINT8 type;
        std::vector<Bytes> rejected;
        Bytes accepted;
        Bytes expected;
    } cases[] = {
        {"non-resolvable: zeros below the top bits, ones below them, the public address once forced",
         LE_ADDR_NON_RESOLVABLE,
         {{0xC0, 0, 0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}},
         {0xC1, 0x02, 0x03, 0x04, 0x05, 0x06},
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
        {"static: all ones once forced", LE_ADDR_STATIC_RANDOM,
         {{0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xC0, 0, 0, 0, 0, 0}},
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06},
         {0xC1, 0x02, 0x03, 0x04, 0x05, 0x06}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        draws.assign(c.rejected.begin(), c.rejected.end());
        draws.push_back(c.accepted);
        ASSERT_EQ(LE_GAP_GenerateAddress(c.type), OI_OK);
        EXPECT_TRUE(draws.empty()) << "every rejected draw was drawn again";
        EXPECT_EQ(LE_GAP_AddressEntry(c.type)[0], 1);
        EXPECT_EQ(address6(LE_GAP_AddressEntry(c.type)), c.expected);
    }
}

TEST_F(LeAdv, ResolvableAddressHashesItsRandomPartWithTheLocalIrk) {
    // Without a local IRK there is no address to make.
    EXPECT_EQ(LE_GAP_GenerateAddress(LE_ADDR_RESOLVABLE), LE_SMP_CRYPTO_IRK_ERROR);
    setLocalIrk();
    // 0x00 0x00 0x00 and 0xFF 0xFF 0xFF below the forced 01 are drawn again.
    draws = {{0x80, 0x00, 0x00}, {0xBF, 0xFF, 0xFF}, {0x92, 0x34, 0x56}};
    ASSERT_EQ(LE_GAP_GenerateAddress(LE_ADDR_RESOLVABLE), OI_OK);
    EXPECT_TRUE(draws.empty());
    const OI_UINT8* a = LE_GAP_AddressEntry(LE_ADDR_RESOLVABLE);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(Bytes(a + 1, a + 4), (Bytes{0x52, 0x34, 0x56}));
    EXPECT_TRUE(LE_Security_ResolveAddressWithIrk(a, irk));
    OI_UINT8 other[16] = {9};
    EXPECT_FALSE(LE_Security_ResolveAddressWithIrk(a, other));

    const int before = assertions();
    EXPECT_EQ(LE_GAP_GenerateAddress(4), LE_GAP_UNKNOWN_RANDOM_ADDR_ERROR);
    EXPECT_EQ(assertions(), before + 1);
    EXPECT_TRUE(logged("Could not generate a new address of type 4."));
}

TEST_F(LeAdv, InitChoosesTheAddressAndWritesARandomOne) {
    const int before = assertions();
    EXPECT_EQ(LE_GAP_Init(4, 1, 0, recordInit), LE_GAP_INIT_ADVERTISING_WRONG_ADDR_ERROR);
    EXPECT_EQ(assertions(), before + 1);
    EXPECT_EQ(LE_GAP_GetCurrentAddressType(), LE_ADDR_PUBLIC);
    EXPECT_EQ(countCommands(kSetRandomAddress), 0u);
    // A resolvable address needs the local IRK.
    EXPECT_EQ(LE_GAP_Init(LE_ADDR_RESOLVABLE, 1, 0, recordInit), LE_GAP_GEN_ADDR_ERROR);

    // The public address: nothing to write; the callback comes from a zero-delay timer.
    ASSERT_EQ(LE_GAP_Init(LE_ADDR_PUBLIC, 1, 0, recordInit), OI_OK);
    EXPECT_TRUE(inits.empty());
    runDispatcher();
    EXPECT_EQ(inits, (std::vector<std::string>{"init 0 0"}));
    EXPECT_EQ(countCommands(kSetRandomAddress), 0u);
    EXPECT_FALSE(LE_GAP_PeripheralPrivacyEnabled());

    // The non-resolvable address goes to the controller and is the local address from then on.
    ASSERT_EQ(LE_GAP_Init(LE_ADDR_NON_RESOLVABLE, 0, 0, nullptr), OI_OK);
    const OI_UINT8* nrpa = LE_GAP_AddressEntry(LE_ADDR_NON_RESOLVABLE);
    EXPECT_EQ(wireAddress(lastCommand(kSetRandomAddress), 0), address6(nrpa));
    EXPECT_TRUE(LE_GAP_PeripheralPrivacyEnabled());
    OI_UINT8 local[7];
    LE_GAP_GetLocalAddress(local);
    EXPECT_EQ(Bytes(local, local + 7), Bytes(nrpa, nrpa + 7));
    OI_UINT8 pub[7];
    LE_GAP_GetPublicAddress(pub);
    EXPECT_EQ(pub[0], 0);
    EXPECT_NE(address6(pub), address6(nrpa));
}

TEST_F(LeAdv, PrivateAddressRotatesEveryFifteenMinutesUnlessHeld) {
    LE_GAP_SetRandomSource(nullptr);
    setLocalIrk();
    int changes = 0;
    static int* counter;
    counter = &changes;
    auto changed = [] { ++*counter; };
    ASSERT_EQ(LE_GAP_RegisterAddressChangeCallback(changed), OI_OK);
    ASSERT_EQ(LE_GAP_Init(LE_ADDR_RESOLVABLE, 1, 0, nullptr), OI_OK);
    ASSERT_EQ(countCommands(kSetRandomAddress), 1u);
    Bytes first = wireAddress(lastCommand(kSetRandomAddress), 0);
    commandComplete(kSetRandomAddress, 0);
    EXPECT_EQ(changes, 1);

    // The timer starts at the write's completion.
    advanceMs(15 * 60 * 1000 - 100);
    EXPECT_EQ(countCommands(kSetRandomAddress), 1u);
    advanceMs(100);
    ASSERT_EQ(countCommands(kSetRandomAddress), 2u);
    Bytes second = wireAddress(lastCommand(kSetRandomAddress), 0);
    EXPECT_NE(second, first);
    OI_UINT8 rpa[7] = {1};
    std::memcpy(rpa + 1, second.data(), 6);
    EXPECT_TRUE(LE_Security_ResolveAddressWithIrk(rpa, irk));
    // A failed write re-arms rotation as well.
    commandComplete(kSetRandomAddress, 0x0C);
    EXPECT_EQ(changes, 2);

    LE_GAP_HoldPrivateAddress(1);
    advanceMs(2 * 15 * 60 * 1000);
    EXPECT_EQ(countCommands(kSetRandomAddress), 2u) << "held";
    LE_GAP_HoldPrivateAddress(0);
    EXPECT_EQ(countCommands(kSetRandomAddress), 3u) << "released: at once";
    commandComplete(kSetRandomAddress, 0);
    LE_GAP_UnregisterAddressChangeCallback(changed);

    // Without automatic refresh the address stays.
    ASSERT_EQ(LE_GAP_Init(LE_ADDR_NON_RESOLVABLE, 0, 0, nullptr), OI_OK);
    commandComplete(kSetRandomAddress, 0);
    const size_t sent = countCommands(kSetRandomAddress);
    advanceMs(16 * 60 * 1000);
    EXPECT_EQ(countCommands(kSetRandomAddress), sent);
}

// ---- advertising data and modes --------------------------------------------------------------

TEST_F(LeAdv, AdvertisingDataStartsWithFlagsAndTxPowerAndFitsOnePdu) {
    struct Case {
        OI_UINT8 dataLength;
        OI_UINT8 txPower;
        OI_UINT8 scanLength;
        OI_STATUS expected;
    } cases[] = {
        {25, 1, 0, OI_OK},                          // 3 + 3 + 25 = 31
        {26, 1, 0, OI_STATUS_INVALID_PARAMETERS},   // 32
        {28, 0, 31, OI_OK},                         // 3 + 28 = 31, a full scan response
        {29, 0, 0, OI_STATUS_INVALID_PARAMETERS},
        {0, 0, 32, OI_STATUS_INVALID_PARAMETERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dataLength) + " bytes, tx power " + std::to_string(c.txPower));
        transport.packets.clear();
        completions.clear();
        LE_ADV_INSTANCE_PARAMS p = instance(0, 0x40, c.dataLength);
        p.includeTxPower = c.txPower;
        p.scanRspDataLength = c.scanLength;
        std::memset(p.scanRspData, 0x5C, sizeof p.scanRspData);
        ASSERT_EQ(LE_GAP_StartAdvertising(&p, 1, nullptr, recordCompletion, nullptr), c.expected);
        if (c.expected != OI_OK) {
            EXPECT_TRUE(transport.packets.empty()) << "refused before anything is sent";
            continue;
        }
        completeStartChain();
        EXPECT_EQ(completions, (std::vector<std::string>{"0"}));
        Bytes data = lastCommand(kSetAdvData);
        ASSERT_EQ(data.size(), 32u);
        Bytes expected = {(OI_BYTE)(3 + (c.txPower ? 3 : 0) + c.dataLength), 0x02, 0x01, 0x1A};
        if (c.txPower) expected.insert(expected.end(), {0x02, 0x0A, 0xFA});
        expected.insert(expected.end(), p.advData, p.advData + c.dataLength);
        expected.resize(32, 0);
        EXPECT_EQ(data, expected);
        Bytes scan = lastCommand(kSetScanRsp);
        ASSERT_EQ(scan.size(), 32u);
        EXPECT_EQ(scan[0], c.scanLength);
        ASSERT_EQ(LE_GAP_StopAdvertising(), OI_OK);
        commandComplete(kSetAdvEnable, 0);
    }
}

TEST_F(LeAdv, ConnectableUndirectedGeneralAndLimited) {
    // General, interval 0: the default pair, own address public, all channels, no filter.
    LE_ADV_INSTANCE_PARAMS p = instance(0, 0);
    ASSERT_EQ(LE_GAP_StartAdvertising(&p, 1, nullptr, recordCompletion, this), OI_OK);
    EXPECT_EQ(lastCommand(kSetAdvParams), (Bytes{0x00, 0x08, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0}));
    EXPECT_EQ(LE_GAP_GetADFlags() & 0x03, 0x02);
    completeStartChain();
    EXPECT_EQ(completions, (std::vector<std::string>{"0 ctx"}));
    EXPECT_EQ(transport.opcodes().size(), 4u);
    EXPECT_TRUE(LE_IsConnectableAdvertising());
    // Advertising once is enough: a second start while the first runs is refused.
    EXPECT_EQ(LE_GAP_StartAdvertising(&p, 1, nullptr, recordCompletion, this), OI_BUSY_FAIL);
    // The completion also reports the stop.
    ASSERT_EQ(LE_GAP_StopAdvertising(), OI_OK);
    EXPECT_EQ(lastCommand(kSetAdvEnable), (Bytes{0}));
    EXPECT_EQ(LE_GAP_GetADFlags() & 0x03, 0);
    commandComplete(kSetAdvEnable, 0);
    EXPECT_EQ(completions.back(), "0 ctx");
    EXPECT_TRUE(LE_IsAdvertisingIdle());

    // Limited: 400 to 800, Flags bit 0, stopped after 30 s.
    p.limited = 1;
    completions.clear();
    ASSERT_EQ(LE_GAP_StartAdvertising(&p, 1, nullptr, recordCompletion, nullptr), OI_OK);
    EXPECT_EQ(prefix(lastCommand(kSetAdvParams), 4),
              (Bytes{0x90, 0x01, 0x20, 0x03}));
    completeStartChain();
    EXPECT_EQ(lastCommand(kSetAdvData)[3], 0x19);
    const size_t enables = countCommands(kSetAdvEnable);
    advanceMs(29900);
    EXPECT_EQ(countCommands(kSetAdvEnable), enables);
    advanceMs(100);
    ASSERT_EQ(countCommands(kSetAdvEnable), enables + 1);
    EXPECT_EQ(lastCommand(kSetAdvEnable), (Bytes{0}));
    commandComplete(kSetAdvEnable, 0);
    EXPECT_EQ(completions, (std::vector<std::string>{"0", "0"}));
}

TEST_F(LeAdv, DirectedAndNonConnectableAdvertising) {
    // Directed: the peer's type and address go with the parameters.
    LE_ADV_INSTANCE_PARAMS p = instance(1);
    ASSERT_EQ(LE_GAP_StartAdvertising(&p, 1, kPeer2, recordCompletion, nullptr), OI_OK);
    Bytes params = lastCommand(kSetAdvParams);
    ASSERT_EQ(params.size(), 15u);
    EXPECT_EQ(params[4], 1);
    EXPECT_EQ(params[6], 1);
    EXPECT_EQ(wireAddress(params, 7), Bytes(kPeer2 + 1, kPeer2 + 7));
    completeStartChain();
    ASSERT_EQ(LE_GAP_StopAdvertising(), OI_OK);
    commandComplete(kSetAdvEnable, 0);

    // Non-connectable as a broadcaster: not discoverable.
    onlyRoles(LE_ROLE_BROADCASTER);
    p = instance(3);
    ASSERT_EQ(LE_GAP_StartAdvertising(&p, 1, nullptr, recordCompletion, nullptr), OI_OK);
    EXPECT_EQ(lastCommand(kSetAdvParams)[4], 3);
    commandComplete(kSetAdvParams, 0);
    EXPECT_EQ(lastCommand(kSetAdvData)[3], 0x18);
    commandComplete(kSetAdvData, 0);
    commandComplete(kSetScanRsp, 0);
    commandComplete(kSetAdvEnable, 0);
    EXPECT_FALSE(LE_IsConnectableAdvertising());
    ASSERT_EQ(LE_GAP_StopAdvertising(), OI_OK);
    commandComplete(kSetAdvEnable, 0);
}

TEST_F(LeAdv, StartsRefusedByRolesStatesAndCounts) {
    LE_ADV_INSTANCE_PARAMS connectable = instance(0), scannable = instance(2);
    LE_ADV_INSTANCE_PARAMS two[2] = {instance(0), instance(3)};
    LE_ADV_INSTANCE_PARAMS skipped = instance(0, 0x4000);
    EXPECT_EQ(LE_GAP_StartAdvertising(&connectable, 0, nullptr, recordCompletion, nullptr),
              OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(LE_GAP_StartAdvertising(two, 3, nullptr, recordCompletion, nullptr), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(LE_GAP_StartAdvertising(two, 2, nullptr, recordCompletion, nullptr), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_TRUE(logged("numOfInstances can not be greater than 1, using regular advertising"));
    EXPECT_EQ(LE_GAP_StartAdvertising(&skipped, 1, nullptr, recordCompletion, nullptr),
              OI_STATUS_INVALID_PARAMETERS);

    const OI_UINT8 noScannable[8] = {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0, 0};
    LE_GAP_SetSupportedStates(noScannable);
    EXPECT_EQ(LE_GAP_StartAdvertising(&scannable, 1, nullptr, recordCompletion, nullptr), OI_DEVMGR_NO_SUPPORT);
    EXPECT_TRUE(logged("Device does not support discoverable advertising."));

    onlyRoles(LE_ROLE_BROADCASTER);
    EXPECT_EQ(LE_GAP_StartAdvertising(&connectable, 1, nullptr, recordCompletion, nullptr),
              LE_GAP_START_ADVERTISING_ERROR);
    EXPECT_EQ(LE_GAP_SetDiscoverableMode(2), LE_GAP_SET_DISCOVERABLE_STATE_ERROR);
    onlyRoles(LE_ROLE_CENTRAL);
    EXPECT_EQ(LE_GAP_StartAdvertising(&connectable, 1, nullptr, recordCompletion, nullptr), OI_STATUS_INVALID_ROLE);
    EXPECT_EQ(countCommands(kSetAdvParams), 0u);
    EXPECT_TRUE(completions.empty());
}

// ---- the manager ---------------------------------------------------------------------------

TEST_F(LeAdv, ManagerChecksItsParameters) {
    const OI_UINT8 data[3] = {2, 1, 6};
    struct Case {
        const char* what;
        OI_UINT16 min, max;
        OI_UINT8 type, map, filter, instance;
        OI_STATUS expected;
    } cases[] = {
        {"equal intervals", 0x20, 0x20, 0, 7, 0, 0, OI_OK},
        {"the top interval", 0x4000, 0x4000, 0, 7, 0, 0, OI_OK},
        {"minimum 0x1F", 0x1F, 0x40, 0, 7, 0, 0, OI_STATUS_INVALID_PARAMETERS},
        {"maximum 0x4001", 0x20, 0x4001, 0, 7, 0, 0, OI_STATUS_INVALID_PARAMETERS},
        {"type 4", 0x20, 0x40, 4, 7, 0, 0, OI_STATUS_INVALID_PARAMETERS},
        {"directed without address", 0x20, 0x40, 1, 7, 0, 0, OI_STATUS_INVALID_PARAMETERS},
        {"channel map 0", 0x20, 0x40, 0, 0, 0, 0, OI_STATUS_INVALID_PARAMETERS},
        {"channel map 8", 0x20, 0x40, 0, 8, 0, 0, OI_STATUS_INVALID_PARAMETERS},
        {"filter 4", 0x20, 0x40, 0, 7, 4, 0, OI_STATUS_INVALID_PARAMETERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        transport.packets.clear();
        ASSERT_EQ(LE_StartAdvertising(recordCompletion, nullptr, c.min, c.max, c.type, nullptr, c.map, c.filter, 3,
                                      data, 0, nullptr, c.instance),
                  c.expected);
        if (c.expected != OI_OK) {
            EXPECT_TRUE(transport.packets.empty());
            continue;
        }
        completeStartChain();
        ASSERT_EQ(LE_StopAdvertising(), OI_OK);
        commandComplete(kSetAdvEnable, 0);
    }
    EXPECT_EQ(LE_StartAdvertising(nullptr, nullptr, 0x20, 0x20, 0, nullptr, 7, 0, 0, nullptr, 0, nullptr, 0),
              OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(LE_StartAdvertising(recordCompletion, nullptr, 0x20, 0x20, 0, nullptr, 7, 0, 3, nullptr, 0, nullptr, 0),
              OI_STATUS_INVALID_PARAMETERS);
    const int before = assertions();
    EXPECT_EQ(LE_StartAdvertising(recordCompletion, nullptr, 0x20, 0x20, 0, nullptr, 7, 0, 0, nullptr, 0, nullptr, 1),
              OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(assertions(), before + 1);
    EXPECT_TRUE(logged("We're doing legacy advertising, why did we try to set handle to 1"));
}

TEST_F(LeAdv, FailedStepsEndTheChainIdle) {
    const OI_UINT8 data[3] = {2, 1, 6};
    // An enable that fails: the caller hears the error, the instance is idle and cleared.
    ASSERT_EQ(LE_StartAdvertising(recordCompletion, nullptr, 0x20, 0x20, 0, nullptr, 7, 0, 3, data, 0, nullptr, 0),
              OI_OK);
    completeStartChain(0x0C);
    EXPECT_EQ(completions, (std::vector<std::string>{std::to_string(OI_HCI_ErrorToStatus(0x0C))}));
    EXPECT_EQ(LE_GetAdvInstanceState(0), LE_ADV_STATE_IDLE);
    EXPECT_TRUE(logged("Could not start advertising"));

    // Without a scan response, a scan-response command that cannot be sent is skipped.
    completions.clear();
    OI_HCI_SetSupportedCommandBit(26, 0, FALSE);
    ASSERT_EQ(LE_StartAdvertising(recordCompletion, nullptr, 0x20, 0x20, 0, nullptr, 7, 0, 3, data, 0, nullptr, 0),
              OI_OK);
    commandComplete(kSetAdvParams, 0);
    commandComplete(kSetAdvData, 0);
    EXPECT_EQ(countCommands(kSetScanRsp), 1u) << "only the first start's";
    commandComplete(kSetAdvEnable, 0);
    EXPECT_EQ(completions, (std::vector<std::string>{"0"}));
    EXPECT_EQ(LE_GetAdvInstanceState(0), LE_ADV_STATE_ADVERTISING);
}

TEST_F(LeAdv, RestartIsSilentAndFollowsTheFilterPolicy) {
    const OI_UINT8 data[3] = {2, 1, 6};
    ASSERT_EQ(LE_StartAdvertising(recordCompletion, nullptr, 0x30, 0x30, 0, nullptr, 7, 0, 3, data, 0, nullptr, 0),
              OI_OK);
    completeStartChain();
    completions.clear();
    transport.packets.clear();
    // Filter policy 0: a white-list change does not touch it.
    EXPECT_EQ(LE_RestartAdvertising(1), OI_OK);
    EXPECT_TRUE(transport.packets.empty());
    // Any restart: stopped and started again with the same settings, the caller hearing nothing.
    EXPECT_EQ(LE_RestartAdvertising(0), OI_OK);
    EXPECT_EQ(lastCommand(kSetAdvEnable), (Bytes{0}));
    commandComplete(kSetAdvEnable, 0);
    EXPECT_EQ(prefix(lastCommand(kSetAdvParams), 2), (Bytes{0x30, 0}));
    completeStartChain();
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(LE_GetAdvInstanceState(0), LE_ADV_STATE_ADVERTISING);
    EXPECT_EQ(lastCommand(kSetAdvData)[0], 3);
    // A slave link ends advertising; the caller hears it.
    LE_StopAdvertisingOnConnect();
    EXPECT_EQ(completions, (std::vector<std::string>{"0"}));
    EXPECT_TRUE(LE_IsAdvertisingIdle());
}

// ---- multi-instance mode over recorded vendor commands -------------------------------------

std::vector<std::string> vendor;
LE_MULTIADV_CREATE_CB pendingCreate;
LE_MULTIADV_STATUS_CB pendingStatus;
OI_STATUS vendorSendStatus = OI_OK;
OI_UINT8 nextHandle = 0x20;

std::string hexOf(const OI_UINT8* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

const LE_MULTIADV_VENDOR_OPS kRecordedOps = {
    [](OI_UINT8 id, const OI_UINT8* a, LE_MULTIADV_CREATE_CB done) {
        vendor.push_back("create " + std::to_string(id) + " " + hexOf(a, 7));
        pendingCreate = done;
        return vendorSendStatus;
    },
    [](OI_UINT8 h) {
        vendor.push_back("remove " + std::to_string(h));
        return OI_OK;
    },
    [](OI_UINT8 h, OI_UINT16 min, OI_UINT16 max, OI_UINT8 type, OI_UINT8 map, OI_UINT8 filter,
       LE_MULTIADV_STATUS_CB done) {
        vendor.push_back("params " + std::to_string(h) + " " + std::to_string(min) + " " + std::to_string(max) + " " +
                         std::to_string(type) + " " + std::to_string(map) + " " + std::to_string(filter));
        pendingStatus = done;
        return vendorSendStatus;
    },
    [](OI_UINT8 h, OI_UINT8 n, const OI_UINT8* d, LE_MULTIADV_STATUS_CB done) {
        vendor.push_back("data " + std::to_string(h) + " " + hexOf(d, n));
        pendingStatus = done;
        return vendorSendStatus;
    },
    [](OI_UINT8 h, OI_UINT8 n, const OI_UINT8* d, LE_MULTIADV_STATUS_CB done) {
        vendor.push_back("scan " + std::to_string(h) + " " + hexOf(d, n));
        pendingStatus = done;
        return vendorSendStatus;
    },
    [](OI_UINT8 h, OI_UINT8 enable, OI_UINT32, OI_UINT8, LE_MULTIADV_STATUS_CB done) {
        vendor.push_back("enable " + std::to_string(h) + " " + std::to_string(enable));
        if (done) pendingStatus = done;
        return vendorSendStatus;
    },
    [](OI_UINT8 h, const OI_UINT8* a, LE_MULTIADV_STATUS_CB) {
        vendor.push_back("address " + std::to_string(h) + " " + hexOf(a, 7));
        return OI_OK;
    },
};

class LeMultiAdv : public LeAdv {
  public:
    void SetUp() override {
        LeAdv::SetUp();
        vendor.clear();
        pendingCreate = nullptr;
        pendingStatus = nullptr;
        vendorSendStatus = OI_OK;
        nextHandle = 0x20;
        LE_SetMultiAdvVendorOps(&kRecordedOps);
    }
    void created(OI_STATUS s = OI_OK) {
        ASSERT_NE(pendingCreate, nullptr);
        auto done = std::exchange(pendingCreate, nullptr);
        done(s, nextHandle++);
    }
    // Completes the vendor command in flight; false when none waits.
    bool step(OI_STATUS s = OI_OK) {
        if (!pendingStatus) return false;
        auto done = std::exchange(pendingStatus, nullptr);
        done(s);
        return true;
    }
    void steps() {
        for (int i = 0; i < 20 && step();) ++i;
    }
    void bringUp() {
        ASSERT_EQ(LE_GAP_Init(LE_ADDR_NON_RESOLVABLE, 0, 1, recordInit), OI_OK);
        created();
        created();
        ASSERT_EQ(inits, (std::vector<std::string>{"init 0 2 h32 h33"}));
        vendor.clear();
    }
};

TEST_F(LeMultiAdv, InitCreatesTwoInstancesWithTheirOwnAddresses) {
    ASSERT_EQ(LE_GAP_Init(LE_ADDR_NON_RESOLVABLE, 0, 1, recordInit), OI_OK);
    const OI_UINT8* nrpa = LE_GAP_AddressEntry(LE_ADDR_NON_RESOLVABLE);
    ASSERT_EQ(vendor.size(), 1u);
    EXPECT_EQ(vendor[0], "create 0 " + hexOf(nrpa, 7));
    EXPECT_EQ(LE_InitMultipleAdvertising(recordInit, nrpa), OI_STATUS_INVALID_STATE) << "already initialising";
    created();
    ASSERT_EQ(vendor.size(), 2u);
    const OI_UINT8* second = LE_GetAdvInstanceAddress();
    EXPECT_EQ(vendor[1], "create 1 " + hexOf(second, 7));
    EXPECT_EQ(second[0], 1);
    EXPECT_EQ(second[1] & 0xC0, 0) << "non-resolvable";
    created();
    EXPECT_EQ(inits, (std::vector<std::string>{"init 0 2 h32 h33"}));
    EXPECT_EQ(LE_GAP_GetNumAdvertisingInstances(), 2);
    EXPECT_EQ(LE_DeinitMultipleAdvertising(), OI_OK);
    EXPECT_EQ(vendor.back(), "remove 33");
    EXPECT_EQ(LE_DeinitMultipleAdvertising(), OI_STATUS_NOT_INITIALIZED);

    // The second create failing: one instance stays, and a new initialisation is refused.
    inits.clear();
    ASSERT_EQ(LE_InitMultipleAdvertising(recordInit, nrpa), OI_OK);
    created();
    created(OI_HCI_ErrorToStatus(0x07));
    EXPECT_EQ(inits, (std::vector<std::string>{"init " + std::to_string(OI_HCI_ErrorToStatus(0x07)) + " 1 h34"}));
    EXPECT_EQ(LE_NumOfAdvInstances(), 1);
    EXPECT_EQ(LE_InitMultipleAdvertising(recordInit, nrpa), OI_STATUS_ALREADY_INITIALIZED);

    // Without vendor commands there is no multi-instance mode.
    LE_SetMultiAdvVendorOps(nullptr);
    EXPECT_EQ(LE_DeinitMultipleAdvertising(), OI_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(LE_InitMultipleAdvertising(recordInit, nrpa), BT_VSC_NOT_IMPLEMENTED_ERROR);
}

TEST_F(LeMultiAdv, TwoInstancesStartOneAfterTheOtherAndStopTogether) {
    bringUp();
    LE_ADV_INSTANCE_PARAMS two[2] = {instance(0, 0x40, 2), instance(0, 0x80, 1)};
    ASSERT_EQ(LE_GAP_StartAdvertising(two, 2, nullptr, recordCompletion, nullptr), OI_OK);
    steps();
    EXPECT_EQ(vendor, (std::vector<std::string>{
                          "params 32 64 64 0 7 0", "data 32 02011A3031",
                          "scan 32 ", "enable 32 1",
                          // The second: non-connectable, Flags with both discoverable bits.
                          "params 33 128 128 3 7 0", "data 33 02011B30", "scan 33 ", "enable 33 1"}));
    EXPECT_EQ(completions, (std::vector<std::string>{"0"})) << "one completion for the pair";
    EXPECT_EQ(LE_GetAdvInstanceState(1), LE_ADV_STATE_ADVERTISING);

    // A restart (the local address changed) brings both back, silently.
    vendor.clear();
    ASSERT_EQ(LE_RestartAdvertising(0), OI_OK);
    steps();
    EXPECT_EQ(vendor, (std::vector<std::string>{"enable 32 0", "enable 33 0", "params 32 64 64 0 7 0",
                                                 "data 32 02011A3031", "scan 32 ", "enable 32 1",
                                                 "params 33 128 128 3 7 0", "data 33 02011B30", "scan 33 ",
                                                 "enable 33 1"}));
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_EQ(LE_GetAdvInstanceState(0), LE_ADV_STATE_ADVERTISING);
    EXPECT_EQ(LE_GetAdvInstanceState(1), LE_ADV_STATE_ADVERTISING);

    // Stop: both disabled in one chain, one completion.
    vendor.clear();
    ASSERT_EQ(LE_GAP_StopAdvertising(), OI_OK);
    steps();
    EXPECT_EQ(vendor, (std::vector<std::string>{"enable 32 0", "enable 33 0"}));
    EXPECT_EQ(completions, (std::vector<std::string>{"0", "0"}));
    EXPECT_TRUE(LE_IsAdvertisingIdle());
}

TEST_F(LeMultiAdv, AFailedSecondInstanceStopsTheFirstAndReportsTheFailure) {
    bringUp();
    LE_ADV_INSTANCE_PARAMS two[2] = {instance(0), instance(3)};
    ASSERT_EQ(LE_GAP_StartAdvertising(two, 2, nullptr, recordCompletion, nullptr), OI_OK);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(step());  // instance 0 up, instance 1's parameters sent
    ASSERT_TRUE(step(OI_HCI_ErrorToStatus(0x12)));
    steps();
    EXPECT_EQ(vendor.back(), "enable 32 0") << "the first instance is stopped";
    EXPECT_EQ(completions.front(), std::to_string(OI_HCI_ErrorToStatus(0x12)));
    EXPECT_TRUE(LE_IsAdvertisingIdle());
}

TEST_F(LeMultiAdv, ConnectionStopsTheOtherInstancesWithoutWaiting) {
    bringUp();
    LE_ADV_INSTANCE_PARAMS two[2] = {instance(0), instance(3)};
    ASSERT_EQ(LE_GAP_StartAdvertising(two, 2, nullptr, recordCompletion, nullptr), OI_OK);
    steps();
    vendor.clear();
    completions.clear();
    LE_StopAdvertisingOnConnect();
    EXPECT_EQ(vendor, (std::vector<std::string>{"enable 33 0"})) << "instance 0 ended with the connection";
    EXPECT_EQ(completions, (std::vector<std::string>{"0"}));
    EXPECT_EQ(LE_GetAdvInstanceState(1), LE_ADV_STATE_IDLE);
    // A new random address goes to instance 0 before the Core's command.
    ASSERT_EQ(LE_GAP_Init(LE_ADDR_STATIC_RANDOM, 0, 0, nullptr), OI_OK);
    EXPECT_EQ(vendor.back(), "address 32 " + hexOf(LE_GAP_AddressEntry(LE_ADDR_STATIC_RANDOM), 7));
}

}  // namespace

namespace {

TEST_F(LeAdv, DeviceUnderTestModeStopsAdvertisingAndDisablesLeGap) {
    ASSERT_EQ(LE_GAP_Init(LE_ADDR_NON_RESOLVABLE, 0, 0, nullptr), OI_OK);
    commandComplete(kSetRandomAddress, 0);
    LE_ADV_INSTANCE_PARAMS p = instance(0);
    ASSERT_EQ(LE_GAP_StartAdvertising(&p, 1, nullptr, recordCompletion, nullptr), OI_OK);
    completeStartChain();
    const size_t enables = countCommands(kSetAdvEnable);
    LE_GAP_SetDeviceUnderTest(TRUE);
    EXPECT_FALSE(LE_GAP_IsEnabled());
    EXPECT_EQ(countCommands(kSetAdvEnable), enables + 1);
    EXPECT_EQ(lastCommand(kSetAdvEnable), (Bytes{0}));
    EXPECT_EQ(LE_GAP_GetCurrentAddressType(), LE_ADDR_PUBLIC);
    EXPECT_EQ(LE_GAP_StartAdvertising(&p, 1, nullptr, recordCompletion, nullptr), OI_STATUS_NOT_INITIALIZED);
    commandComplete(kSetAdvEnable, 0);
    LE_GAP_SetDeviceUnderTest(FALSE);
    EXPECT_TRUE(LE_GAP_IsEnabled());
    ASSERT_EQ(LE_GAP_StartAdvertising(&p, 1, nullptr, recordCompletion, nullptr), OI_OK);
    completeStartChain();
    EXPECT_EQ(completions.back(), "0");
}

}  // namespace
